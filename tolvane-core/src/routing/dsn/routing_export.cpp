// The built-in export: the project's minimum track width, the routing model
// of one snapshot with its DSN text and manifest, and the capture of a
// snapshot and its net classes from KiCad that the export is built from.
#include "tolvane_core/routing/dsn/routing_export.hpp"

#include <cmath>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/routing/dsn/dsn_writer.hpp"
#include "tolvane_core/routing/dsn/routing_manifest.hpp"
#include "tolvane_ipc/board_records.hpp"
#include "tolvane_ipc/client.hpp"
#include "tolvane_ipc/document_commands.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_core/kicad/project_settings.hpp"

namespace tolvane::core::routing {

namespace {

// The largest double below 2^63: nanometres beyond it have no 64-bit count.
constexpr double kMaxWidthNm = 9.223372036854775e18;

}  // namespace

// Returns the value just as the project states it, with no rounding and no upper limit;
// read_project_min_track_width adds both. There is no fallback width: a missing file, bad JSON or
// an unusable value each comes back as an error. The displayed path travels in the result so that
// later messages can name the source.
Result<ProjectMinTrackWidth> read_project_min_track_width_mm(const std::filesystem::path& board_path) {
  const std::filesystem::path project = core::design_rules::project_file_for_board(board_path);
  const std::string shown = sexp::display_path(project);

  // Tested ahead of the read so that a missing project, or a directory at that path, is refused
  // with the reason the value is needed.
  auto info = platform::file_system().path_info(project);
  if (!info || !info->is_regular()) {
    return fail("No project file at " + shown +
                " \u2014 the board's minimum track width lives in board.design_settings.rules.min_track_width of "
                "the .kicad_pro, and routing can't be held to a floor Tolvane can't read");
  }
  auto text = sexp::read_file_string(project);
  if (!text) return std::unexpected(text.error().context("read project file " + shown));

  core::json doc;
  // The JSON library reports bad syntax by throwing; the catch turns that into a returned error
  // like the others here.
  try {
    doc = core::json::parse(*text);
  } catch (const core::json::exception& e) {
    return fail(Error("project file " + shown + " is not valid JSON").caused_by(Error(core::parse_failure_text(*text, e))));
  }
  // Goes down one key at a time and gives null at the first level that is absent or not an object,
  // so a "rules" that holds a string ends the same way as a missing one.
  const auto* value = [&]() -> const core::json* {
    const core::json* at = &doc;
    for (const char* key : {"board", "design_settings", "rules", "min_track_width"}) {
      if (!at->is_object()) return nullptr;
      auto it = at->find(key);
      if (it == at->end()) return nullptr;
      at = &*it;
    }
    return at;
  }();
  // Null and non-numeric values such as the string "0.2" become NaN, so the one test below refuses
  // them along with negative numbers. Zero passes.
  double v = value && value->is_number() ? value->get<double>() : std::nan("");
  if (!std::isfinite(v) || v < 0) {
    return fail("project file " + shown + " has no finite, non-negative board.design_settings.rules.min_track_width");
  }
  return ProjectMinTrackWidth{shown, v};
}

Result<BoardMinTrackWidth> read_project_min_track_width(const std::filesystem::path& board_path) {
  TOLVANE_ASSIGN_OR_RETURN(auto read, read_project_min_track_width_mm(board_path));
  const std::string& shown = read.rules_source;
  const double v = read.millimetres;
  // This has to precede the cast below, because converting a double outside the range of int64 is
  // undefined behaviour.
  if (v * 1'000'000.0 > kMaxWidthNm) {
    return fail(Error("board.design_settings.rules.min_track_width in " + shown)
                    .caused_by(Error(sexp::shortest_decimal(v) + " mm is outside the supported width range")));
  }
  // Whole nanometres first, then up to whole micrometres: a floor never
  // becomes narrower on its way into the DSN.
  const auto nm = static_cast<std::int64_t>(std::round(v * 1'000'000.0));
  // Adding 999 makes the integer division round up: 127500 nm gives 128499 / 1000 = 128 um, while
  // 200000 nm stays 200. The sum can't overflow, since the limit above lies 1024 below 2^63.
  return BoardMinTrackWidth{shown, (nm + 999) / 1000};
}

// The DSN and the manifest are both built from one model, which keeps their names in step. The
// document is consumed by the writer, but the model must stay whole for the manifest and the
// counts. The first step to fail ends the export.
Result<RoutingExport> build_routing_model(std::string board_path, std::string_view snapshot_text,
                                          NetRulesByNet net_rules, BoardMinTrackWidth board_min_track_width) {
  TOLVANE_ASSIGN_OR_RETURN(auto model, read_routing_model(std::move(board_path), snapshot_text, std::move(net_rules),
                                  std::move(board_min_track_width)));
  TOLVANE_ASSIGN_OR_RETURN(auto document, build_dsn_document(model));
  TOLVANE_ASSIGN_OR_RETURN(auto dsn, write_dsn_text(std::move(document)));
  TOLVANE_ASSIGN_OR_RETURN(auto manifest, build_routing_manifest(model));

  RoutingExport out;
  out.dsn_text = std::move(dsn);
  out.manifest_json = std::move(manifest);
  out.source_sha256 = model.source_sha256;
  out.component_count = model.components.size();
  for (const RoutingComponent& c : model.components) out.pad_count += c.pads.size();
  out.net_count = model.net_pins.size();
  out.class_count = model.rule_classes.size();
  return out;
}

// The net classes come by a call of their own and could belong to another board revision than the
// snapshot. The board is therefore captured on both sides of that call, and any difference refuses
// the export instead of retrying.
Result<CapturedRoutingExport> capture_live_routing_export_with_revision(const ipc::IpcClient& client,
                                                                        const std::filesystem::path& board_path,
                                                                        BoardMinTrackWidth board_min_track_width) {
  TOLVANE_ASSIGN_OR_RETURN(auto board, ipc::bind_live_board(client, board_path));
  TOLVANE_ASSIGN_OR_RETURN(auto before, ipc::capture_board_snapshot(client, board));
  TOLVANE_ASSIGN_OR_RETURN(auto classes, ipc::get_net_class_for_nets(client, board));
  TOLVANE_ASSIGN_OR_RETURN(auto after, ipc::capture_board_snapshot(client, board));
  if (before != after) return fail(std::string(kBoardChangedDuringCapture));

  NetRulesByNet rules;
  // The reference is not const so that the class name can be moved out; nothing reads `classes`
  // after this loop.
  for (auto& [net, cls] : classes) {
    rules.emplace(net, NetRules{cls.track_width_mm, cls.clearance_mm, cls.via_diameter_mm, cls.via_drill_mm,
                                std::move(cls.class_name)});
  }
  // The snapshot is only lent as a view here and is moved into the result on the next statement,
  // so the two steps can't be merged or swapped.
  TOLVANE_ASSIGN_OR_RETURN(auto exported, build_routing_model(sexp::display_path(board_path), before, std::move(rules),
                                      std::move(board_min_track_width)));
  return CapturedRoutingExport{std::move(exported), std::move(before)};
}

}  // namespace tolvane::core::routing
