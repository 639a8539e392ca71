// KiCad's design-rule check of a saved board, the one run that the
// verification and pcb_export toolsets both answer from: the run record and
// its refusals, the live-board synchronisation that saves the board open in
// KiCad and proves the saved file equal to it, and the engine that checks the
// report destination, synchronises when asked, runs kicad-cli and proves
// afterwards that the checked file did not change while it ran.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/kicad/cli/drc.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/board/board_session.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_ipc/errors.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::sexp {
class SexpNode;
}

namespace tolvane::core::board {

// Where the checked data came from: kicad-cli always reads the saved file.
struct DrcSourceEvidence {
  bool live_board_synced = false;
  bool zones_refilled = false;
  std::optional<std::string> zone_refill_source;  // "ipc", "kicad_cli" or none
};

struct DrcRun {
  cli::DrcReport report;
  DrcSourceEvidence evidence;
  // The staging folder of the report asked for, made when its output was
  // checked, before the run: the report is published into the folder held
  // since then.
  std::shared_ptr<cli::ExportStagingDir> report_staging;
};

// What one DRC run is asked to do: the saved board to check, whether the
// board open in KiCad is saved into it first (and its zones refilled), and
// the file the full report is published to.
struct DrcRequest {
  std::filesystem::path board;
  bool sync_live_board = false;
  bool refill_zones = false;
  std::optional<std::filesystem::path> output;
};

// A synchronisation KiCad would not do: the binding error of another board,
// or editor_unavailable when no KiCad holds this one.
Error drc_board_sync_refused(const ipc::IpcFailureClass& failure);
// mutation_outcome_uncertain: a step that may have changed the board could
// not be proven.
Error drc_unverified_error(std::string_view board, std::string_view step, std::string_view reason);

// True when a report at `output` could replace the board, or could not be a
// file at all: the same file (compared canonically, a path that does not
// exist yet through its nearest existing folder, so "..", "." and linked
// folders are seen through), an existing folder, or a path below a file.
bool report_destination_refused(const std::filesystem::path& output, const std::filesystem::path& board);

// Board trees equal node for node, ignoring the version, generator and
// generator_version lists directly inside footprints.
bool same_board_tree(const sexp::SexpNode& a, const sexp::SexpNode& b);

// Binds KiCad to the board, remembers it, refills when asked, saves through
// KiCad and proves the saved file equal to the live document: the saved
// text, or the refusal of the run. Blocking.
Result<std::string> sync_drc_source(std::filesystem::path board, bool refill_zones, std::string ipc_address,
                                    BoardSession* session);

// One DRC run: the report destination is judged before anything is saved,
// refilled or started; a synchronised run is proven afterwards to have
// checked the file it saved. Refusals are Errors carrying a Refusal.
Result<DrcRun> run_drc_check(const DrcRequest& request, const std::string& kicad_cli, const LiveBoardContext& live);

// "error" 2, "warning" 1, any other text 0; exact.
int drc_severity_rank(std::string_view severity);
// The findings of every reported category, in report order, whose rank reaches `minimum`.
std::vector<const cli::DrcViolation*> findings_at_least(const cli::DrcReport& report, int minimum);
std::size_t total_findings(const cli::DrcReport& report);

// Writes the full report to the request's output, when it names one. A
// failure is the write's: what it means after a synchronisation (that the
// save KiCad made stands) is the tools' to say.
Status publish_drc_report(const DrcRun& run, const DrcRequest& request);

}  // namespace tolvane::core::board
