// The fab-house rules shared by the manufacturing checks and the design
// review.
#include "tolvane_core/routing/fab_rules.hpp"

#include <algorithm>
#include <array>

#include "tolvane_core/routing/dsn/routing_export.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core::routing {

// Names are matched exactly, letter case included, so "JLCPCB" gets the general 0.15 and not
// 0.127.
double fab_min_trace_width_mm(std::string_view fab_house) {
  if (fab_house == "jlcpcb") return 0.127;
  if (fab_house == "pcbway") return 0.1;
  if (fab_house == "oshpark") return 0.152;
  return 0.15;
}

// This is a plain text search, not a parse: the first "(key " found at any depth counts. The space
// in the pattern keeps a longer key that starts the same from matching. For "(trace_min 0.2)" the
// text between that space and the next ')' is "0.2", which is then read as a number.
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
    if (auto width = board_text_number(board_text, key)) {
      // A zero or negative value settles the matter: neither the second key nor the project's
      // minimum is tried after it.
      if (*width <= 0) return std::nullopt;
      return BoardMinTraceWidth{*width, std::string(key)};
    }
  }
  // A board without a readable project minimum has no floor to hold the fab
  // house's against, which is not a finding; nor has one whose minimum is the
  // 0 KiCad writes when no minimum is set.
  auto project = read_project_min_track_width_mm(board);
  if (!project || project->millimetres <= 0) return std::nullopt;
  return BoardMinTraceWidth{project->millimetres, project->rules_source};
}

bool has_edge_cuts_graphic(sexp::SexpNode root, bool footprint_graphics) {
  constexpr std::array<std::string_view, 6> kShapes = {"line", "arc", "circle", "rect", "poly", "curve"};
  auto on_edge_cuts = [&](sexp::SexpNode item, std::string_view prefix) {
    auto head = item.is_list() ? item.head() : std::nullopt;
    if (!head || !head->starts_with(prefix)) return false;
    // The prefix test above makes this cut valid. "gr_line" leaves "line" and counts, while
    // "gr_text" leaves "text", so lettering on Edge.Cuts is not taken for an outline.
    if (std::find(kShapes.begin(), kShapes.end(), head->substr(prefix.size())) == kShapes.end()) return false;
    return sexp::sexp_child_value(item, "layer") == std::string_view("Edge.Cuts");
  };
  for (sexp::SexpNode item : root) {
    if (on_edge_cuts(item, "gr_")) return true;
    // Only direct children of a footprint are looked at, and only when the caller asks for them.
    if (!footprint_graphics || !sexp::is_footprint_node(item)) continue;
    for (sexp::SexpNode child : item)
      if (on_edge_cuts(child, "fp_")) return true;
  }
  return false;
}

}  // namespace tolvane::core::routing
