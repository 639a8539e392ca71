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
#include <variant>
#include <vector>

#include "tolvane_core/kicad/cli/drc.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/board/board_session.hpp"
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
json evidence_json(const DrcSourceEvidence& evidence);

struct DrcRun {
  cli::DrcReport report;
  DrcSourceEvidence evidence;
  // The staging folder of the report asked for, made when its output was
  // checked, before the run: the report is published into the folder held
  // since then.
  std::shared_ptr<cli::ExportStagingDir> report_staging;
};

// Absent gives false; anything but a boolean (null too) is the refusal
// "<name> must be a boolean; no work was applied.".
std::variant<bool, CallToolResult> drc_flag_arg(const json& args, std::string_view name);

CallToolResult drc_board_sync_refused(const ipc::IpcFailureClass& failure);
CallToolResult drc_unverified_error(std::string_view board, std::string_view step, std::string_view reason);
// The publication failure unchanged for a run that saved nothing; after a
// synchronisation, the failed result that tells the client not to redo it.
std::variant<Error, CallToolResult> drc_result_json(const DrcSourceEvidence& evidence, std::string_view board,
                                                    std::string_view output, Error failure);

// True when a report at `output` could replace the board, or could not be a
// file at all: the same file (compared canonically, a path that does not
// exist yet through its nearest existing folder, so "..", "." and linked
// folders are seen through), an existing folder, or a path below a file.
bool report_destination_refused(const std::filesystem::path& output, const std::filesystem::path& board);

// Board trees equal node for node, ignoring the version, generator and
// generator_version lists directly inside footprints.
bool same_board_tree(const sexp::SexpNode& a, const sexp::SexpNode& b);

struct SyncOutcome {
  struct Synced {
    std::string saved_text;
  };
  struct Refused {
    std::string message;
  };
  struct Unverified {
    CallToolResult result;
  };
  struct IpcFailed {
    ipc::IpcFailureClass failure;
  };
  std::variant<Synced, Refused, Unverified, IpcFailed> value;
};

// Binds KiCad to the board, remembers it, refills when asked, saves through
// KiCad and proves the saved file equal to the live document. Blocking.
SyncOutcome sync_drc_source(std::string board, bool refill_zones, std::string ipc_address, BoardSession* session);

struct EngineOutcome {
  std::variant<DrcRun, CallToolResult, Error> value;
};
// One DRC run for `board` with the arguments' sync_live_board, refill_zones
// and output.
EngineOutcome run_drc_engine(const std::string& board, const ServerContext& ctx, const json& args);

// "error" 2, "warning" 1, any other text 0; exact.
int drc_severity_rank(std::string_view severity);
// The findings of every reported category, in report order, whose rank reaches `minimum`.
std::vector<const cli::DrcViolation*> findings_at_least(const cli::DrcReport& report, int minimum);
json finding_json(const cli::DrcViolation& finding);
std::size_t total_findings(const cli::DrcReport& report);

// Writes the full report to `output` when the arguments give it as a text;
// the outcome to return instead of the result, if any.
std::optional<std::variant<Error, CallToolResult>> publish_drc_report(const DrcRun& run, std::string_view board,
                                                                      const json& args);

}  // namespace tolvane::core::board
