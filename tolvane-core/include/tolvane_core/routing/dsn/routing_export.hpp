// The built-in Specctra export of the board open in KiCad: the DSN text and
// its routing manifest, bound to the exact board revision they were built
// from. Nothing here writes a file; the export tool writes what it returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "tolvane_core/routing/dsn/routing_model.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::ipc {
class IpcClient;
}

namespace tolvane::core::routing {

inline constexpr std::string_view kBoardChangedDuringCapture =
    "KiCad board changed while routing rules were captured; retry from a stable editor revision";

struct RoutingExport {
  std::string dsn_text;
  std::string manifest_json;
  std::string source_sha256;
  std::uint64_t component_count = 0;
  std::uint64_t pad_count = 0;
  std::uint64_t net_count = 0;
  std::uint64_t class_count = 0;
};

using NetRulesByNet = std::map<std::string, NetRules, std::less<>>;

// The project's minimum track width for a board, from
// board.design_settings.rules.min_track_width of the sibling .kicad_pro.
// A board without a readable project file, or without a usable value in it,
// is refused: routing is never left without the floor the project sets.
Result<BoardMinTrackWidth> read_project_min_track_width(const std::filesystem::path& board_path);

// The same value in millimetres, as the project file writes it, with the file
// it came from; the same refusals, without the routing range check.
struct ProjectMinTrackWidth {
  std::string rules_source;
  double millimetres = 0;
};
Result<ProjectMinTrackWidth> read_project_min_track_width_mm(const std::filesystem::path& board_path);

// The export of one board snapshot: the routing model (which refuses every
// board outside the routing profile), its DSN text, its manifest and the
// counts the export tool reports.
Result<RoutingExport> build_routing_model(std::string board_path, std::string_view snapshot_text,
                                          NetRulesByNet net_rules, BoardMinTrackWidth board_min_track_width);

// The export of one board snapshot with the board text it was built from,
// which a later capture is held against byte for byte.
struct CapturedRoutingExport {
  RoutingExport exported;
  std::string board_revision_text;
};
// The capture job: binds the requested board in KiCad, takes its snapshot,
// asks for the effective net classes of its nets and takes the snapshot
// again; the rules belong to the snapshot only when both are byte-identical,
// so any difference is refused. IPC failures come back unchanged, so that
// the caller can still classify them. Blocking: run it as a job.
Result<CapturedRoutingExport> capture_live_routing_export_with_revision(const ipc::IpcClient& client,
                                                                        const std::filesystem::path& board_path,
                                                                        BoardMinTrackWidth board_min_track_width);

}  // namespace tolvane::core::routing
