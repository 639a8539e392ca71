// One DRC run: the flags and the report destination are judged before
// anything is saved, refilled or started; a synchronised run is proven
// afterwards to have checked the file it saved.
#include <exception>

#include "tolvane_core/kicad/cli/outputs.hpp"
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

EngineOutcome run_drc_engine(const std::string& board, const ServerContext& ctx, const json& args) {
  auto sync_flag = drc_flag_arg(args, "sync_live_board");
  auto refill_flag = drc_flag_arg(args, "refill_zones");
  if (auto* refused = std::get_if<CallToolResult>(&sync_flag)) return {std::move(*refused)};
  if (auto* refused = std::get_if<CallToolResult>(&refill_flag)) return {std::move(*refused)};
  const bool sync = std::get<bool>(sync_flag);
  const bool refill = std::get<bool>(refill_flag);

  if (auto output = args.find("output");
      output != args.end() && output->is_string() &&
      report_destination_refused(platform::utf8_path(output->get<std::string>()), platform::utf8_path(board)))
    return {tool_error_result(
        ToolError::invalid_argument("output", "destination '" + output->get<std::string>() +
                                                  "' aliases the source board, is a directory or has a "
                                                  "non-directory ancestor"),
        "Choose a writable report file path in place of " + output->get<std::string>() +
            ". No refill, save or CLI DRC was started.")};

  std::shared_ptr<cli::ExportStagingDir> report_staging;
  if (auto output = args.find("output"); output != args.end() && output->is_string()) {
    const fs::path path = platform::utf8_path(output->get<std::string>());
    Status checked = cli::check_output(path, {".json", ".rpt", ".txt"});
    if (checked) {
      auto staging = cli::create_export_staging_dir(path);
      if (staging) report_staging = std::make_shared<cli::ExportStagingDir>(std::move(*staging));
      else checked = std::unexpected(std::move(staging).error());
    }
    if (!checked)
      return {tool_error_result(ToolError::invalid_argument("output", checked.error().message()),
                                checked.error().message() + ". No refill, save or CLI DRC was started.")};
  }

  std::optional<std::string> saved_text;
  if (sync) {
    SyncOutcome outcome;
    try {
      LiveBoardContext live = live_board_context(ctx);
      outcome = ipc::run_blocking_job([board, refill, address = live.ipc_address, session = live.session] {
        return sync_drc_source(board, refill, address, session);
      });
    } catch (const std::exception& e) {
      return {Error(std::string("Thread error: ") + e.what())};
    }
    if (auto* refused = std::get_if<SyncOutcome::Refused>(&outcome.value))
      return {drc_board_sync_refused({ipc::IpcFailureClass::Kind::Other, refused->message, std::nullopt})};
    if (auto* failed = std::get_if<SyncOutcome::IpcFailed>(&outcome.value))
      return {drc_board_sync_refused(failed->failure)};
    if (auto* unverified = std::get_if<SyncOutcome::Unverified>(&outcome.value))
      return {std::move(unverified->result)};
    saved_text = std::move(std::get<SyncOutcome::Synced>(outcome.value).saved_text);
  }

  // With a synchronisation KiCad has refilled and saved already; kicad-cli
  // refills only a check that works on the file as it is.
  auto report = cli::run_cli_drc(ctx.options.kicad_cli, platform::utf8_path(board), refill && !sync,
                                 cli::saved_board_owner_index_reader());
  if (!report) {
    if (sync) return {drc_unverified_error(board, "drc_after_save", report.error().message())};
    return {std::move(report).error()};
  }

  if (saved_text) {
    auto after = cli::read_utf8_file(platform::utf8_path(board));
    if (!after) return {drc_unverified_error(board, "verify_drc_source", after.error().describe(": "))};
    if (*after != *saved_text)
      return {drc_unverified_error(board, "verify_drc_source", "saved PCB changed during CLI DRC")};
  }

  DrcSourceEvidence evidence{sync, refill, std::nullopt};
  if (refill) evidence.zone_refill_source = sync ? "ipc" : "kicad_cli";
  return {DrcRun{std::move(*report), std::move(evidence), std::move(report_staging)}};
}

std::optional<std::variant<Error, CallToolResult>> publish_drc_report(const DrcRun& run, std::string_view board,
                                                                      const json& args) {
  auto output = args.find("output");
  if (output == args.end() || !output->is_string()) return std::nullopt;
  const std::string path = output->get<std::string>();
  std::string report_text = cli::drc_report_indented(run.report);
  Status written = [&]() -> Status {
    // The report replaces only a report: a user's data.json stays.
    TOLVANE_TRY(cli::check_report_output(platform::utf8_path(path), report_text, {".json", ".rpt", ".txt"}));
    if (!run.report_staging) return fail("the report's staging folder was not made before the run");
    try {
      return ipc::run_blocking_job([staging = run.report_staging, path, text = std::move(report_text)] {
        return write_report_job(*staging, platform::utf8_path(path), text);
      });
    } catch (const std::exception& e) {
      return fail(std::string("Thread error: ") + e.what());
    }
  }();
  if (written) return std::nullopt;
  return drc_result_json(run.evidence, board, path, std::move(written).error());
}

}  // namespace tolvane::core::board
