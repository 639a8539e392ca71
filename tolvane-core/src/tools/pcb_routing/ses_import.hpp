// The two SES import tools and their blocking jobs: the dry run that plans a
// Freerouting session against its manifest and the board open in KiCad, and
// the import that creates the plan as one undo step, proves it by a
// read-back, writes the routed board to a new candidate file, runs DRC on
// it, and undoes everything when any of that fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/routing/ses/ses_plan.hpp"
#include "tolvane_core/routing/ses/ses_session.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_platform/fileio.hpp"

namespace tolvane::core::pcb_routing {

// One imported track, arc or via as the SES import answers with it, a
// coordinate that is no finite number null.
json ses_row_json(const routing::SesTrackRow& row);
json ses_row_json(const routing::SesArcRow& row);
json ses_row_json(const routing::SesViaRow& row);
// One net class's width check of the import.
json width_row_json(const routing::NetclassWidthRow& row);

inline constexpr std::string_view kSesImportUndo = "Import Freerouting SES";
inline constexpr std::string_view kSesRollbackUndo = "Rollback failed Freerouting SES import";

// The plan job: the board's text before and after planning must be equal.
LiveBoardAttempt<routing::SesImportPlan> ses_plan_check_job(const LiveBoardContext& context,
                                                            const std::filesystem::path& board,
                                                            const std::string& manifest_text,
                                                            const std::string& ses_text);

// What a committed, verified and checked import reports.
struct SesImportOutcome {
  std::string source_sha256;
  std::string session_id;
  std::vector<routing::NetclassWidthRow> width_rows;
  std::uint64_t track_count = 0;
  std::uint64_t arc_count = 0;  // read back
  std::uint64_t via_count = 0;
  std::uint64_t created_count = 0;
  std::uint64_t repeated_segments_skipped = 0;
  std::uint64_t locked_track_count = 0;
  std::uint64_t locked_via_count = 0;
  std::uint64_t drc_violations = 0;
  std::uint64_t drc_unconnected_items = 0;
  std::uint64_t drc_schematic_parity = 0;
};

struct SesImportRequest {
  std::filesystem::path board;  // canonical
  std::string manifest_text;
  std::string ses_text;
  std::filesystem::path candidate;
  std::filesystem::path drc_output;
  std::string kicad_cli;
};

// The folders of `folder` that do not exist yet, the deepest first, as
// creating it with its parents would make them: nothing for a folder that
// exists or an empty path, ENOTDIR where the nearest existing one is not a
// folder.
platform::SysResult<std::vector<std::filesystem::path>> missing_folders(const std::filesystem::path& folder);

LiveBoardAttempt<SesImportOutcome> ses_import_job(const LiveBoardContext& context, const SesImportRequest& request);

// The KIIDs of the items CreateItems returned, in its order: every item a
// track, arc or via carrying a KIID of its own.
Result<std::vector<std::string>> read_created_route_items(const std::vector<google::protobuf::Any>& items);

// {checked, source, rules}: the width rule every imported wire met.
json track_width_check_report(const std::vector<routing::NetclassWidthRow>& rows);

}  // namespace tolvane::core::pcb_routing
