// The fab-house rules shared by the manufacturing checks and the design
// review.
#include "tolvane_core/tools/fab_rules.hpp"

#include "tolvane_core/specctra/routing_export.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core::manufacturing {

double fab_min_trace_width_mm(std::string_view fab_house) {
  if (fab_house == "jlcpcb") return 0.127;
  if (fab_house == "pcbway") return 0.1;
  if (fab_house == "oshpark") return 0.152;
  return 0.15;
}

std::optional<double> board_text_number(std::string_view board_text, std::string_view key) {
  const std::string pattern = "(" + std::string(key) + " ";
  const std::size_t at = board_text.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + pattern.size();
  const std::size_t close = board_text.find(')', from);
  if (close == std::string_view::npos) return std::nullopt;
  return sexp::parse_sexp_number(text::trim_unicode(board_text.substr(from, close - from)));
}

std::optional<BoardMinTraceWidth> board_min_trace_width(std::string_view board_text,
                                                        const std::filesystem::path& board) {
  for (std::string_view key : {"min_trace_width", "trace_min"}) {
    if (auto width = board_text_number(board_text, key)) return BoardMinTraceWidth{*width, std::string(key)};
  }
  // A board without a readable project minimum has no floor to hold the fab
  // house's against, which is not a finding.
  auto project = specctra::read_project_min_track_width_mm(board);
  if (!project) return std::nullopt;
  return BoardMinTraceWidth{project->millimetres, project->rules_source};
}

}  // namespace tolvane::core::manufacturing
