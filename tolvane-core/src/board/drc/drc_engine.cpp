// One DRC run: the report destination is judged before anything is saved,
// refilled or started; a synchronised run is proven afterwards to have
// checked the file it saved.
#include <exception>

#include "tolvane_core/kicad/cli/outputs.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/board/blocking_jobs.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_ipc/blocking_job.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tolvane_core/kicad/cli/files.hpp"
#include "tolvane_core/board/drc.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::board {

// Returns the report in memory, along with evidence of how the board was prepared and the staging
// folder. Nothing is written to the destination here; publish_drc_report does that afterwards from
// the returned run.
Result<DrcRun> run_drc_check(const DrcRequest& request, const std::string& kicad_cli, const LiveBoardContext& live) {
  const std::string board = platform::path_bytes(request.board);
  const bool sync = request.sync_live_board;
  const bool refill = request.refill_zones;

  // Shared because the publishing job holds its own reference later. It stays null when no output
  // was asked for.
  std::shared_ptr<cli::ExportStagingDir> report_staging;
  if (request.output) {
    const fs::path& path = *request.output;
    const std::string output = platform::path_bytes(path);
    if (report_destination_refused(path, request.board))
      return std::unexpected(refuse(
          ToolError::invalid_argument("output", "destination '" + output +
                                                    "' aliases the source board, is a directory or has a "
                                                    "non-directory ancestor"),
          "Choose a writable report file path in place of " + output + ". No refill, save or CLI DRC was started."));
    // Collects both ways the destination can fail, the path check and the making of the staging
    // folder, so that one refusal below covers them.
    Status checked = cli::check_output(path, {".json", ".rpt", ".txt"});
    if (checked) {
      auto staging = cli::create_export_staging_dir(path);
      if (staging) report_staging = std::make_shared<cli::ExportStagingDir>(std::move(*staging));
      else checked = std::unexpected(std::move(staging).error());
    }
    if (!checked)
      return std::unexpected(refuse(ToolError::invalid_argument("output", checked.error().message()),
                                    checked.error().message() + ". No refill, save or CLI DRC was started."));
  }

  std::optional<std::string> saved_text;
  if (sync) {
    Result<std::string> synced;
    try {
      // The job captures its own copies of the values, so it does not refer back to request or
      // live. An exception is turned into an ordinary failure.
      synced = ipc::run_blocking_job([board = request.board, refill, address = live.ipc_address, session = live.session] {
        return sync_drc_source(board, refill, address, session);
      });
    } catch (const std::exception& e) {
      return fail(std::string("Thread error: ") + e.what());
    }
    TOLVANE_TRY(synced);
    // The board text handed back by the synchronisation, kept to compare with the file once the
    // CLI has finished.
    saved_text = std::move(*synced);
  }

  // With a synchronisation KiCad has refilled and saved already; kicad-cli
  // refills only a check that works on the file as it is.
  auto report = cli::run_cli_drc(kicad_cli, request.board, refill && !sync, cli::saved_board_owner_index_reader());
  if (!report) {
    // After a synchronisation the board has already been saved, so a failed check is reported as
    // an unverified run; otherwise the CLI's own error is passed on.
    if (sync) return std::unexpected(drc_unverified_error(board, "drc_after_save", report.error().message()));
    return std::unexpected(std::move(report).error());
  }

  if (saved_text) {
    auto after = cli::read_utf8_file(request.board);
    if (!after)
      return std::unexpected(drc_unverified_error(board, "verify_drc_source", after.error().describe(": ")));
    // Compares the whole text, so any change to the file during the run voids the report, even one
    // that would not alter the result.
    if (*after != *saved_text)
      return std::unexpected(drc_unverified_error(board, "verify_drc_source", "saved PCB changed during CLI DRC"));
  }

  DrcSourceEvidence evidence{sync, refill, std::nullopt};
  // Names who refilled the zones: "ipc" with a synchronisation, "kicad_cli" without one. With no
  // refill it stays unset.
  if (refill) evidence.zone_refill_source = sync ? "ipc" : "kicad_cli";
  return DrcRun{std::move(*report), std::move(evidence), std::move(report_staging)};
}

// Takes the run made by run_drc_check for the same request. With no output there is nothing to
// write, and that counts as success.
Status publish_drc_report(const DrcRun& run, const DrcRequest& request) {
  if (!request.output) return {};
  const fs::path path = *request.output;
  std::string report_text = cli::drc_report_indented(run.report);
  // The report replaces only a report: a user's data.json stays.
  TOLVANE_TRY(cli::check_report_output(path, report_text, {".json", ".rpt", ".txt"}));
  // A run made without an output has no staging folder, so pairing it with a request that names
  // one ends here.
  if (!run.report_staging) return fail("the report's staging folder was not made before the run");
  try {
    // Capturing the shared pointer keeps the staging folder's owner alive until the job is done
    // with it.
    return ipc::run_blocking_job([staging = run.report_staging, path, text = std::move(report_text)] {
      return write_report_job(*staging, path, text);
    });
  } catch (const std::exception& e) {
    return fail(std::string("Thread error: ") + e.what());
  }
}

}  // namespace tolvane::core::board
