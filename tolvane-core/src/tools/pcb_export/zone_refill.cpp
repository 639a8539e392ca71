// refill_zones: KiCad refills every copper zone of the board it has open and
// is waited for until it answers item queries again. The board is not saved;
// the refill stays in the editor. A refill that may or may not have happened
// is reported as uncertain, never as done or as not done.
#include <exception>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_ipc/blocking_job.hpp"
#include "tolvane_ipc/document_commands.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_core/board/drc.hpp"
#include "tools/pcb_export/pcb_export_tools.hpp"

namespace tolvane::core::pcb_export {

// Splits a refill into blocking work and its answer: refill_zones_job talks to KiCad and packs the
// ending into a ZoneRefillOutcome, which refill_zones then translates. Binding the board is the
// dividing point. A failure there becomes Refused or IpcFailure, and both go through
// refill_refusal, because no refill was requested yet. A failure after it becomes Done with an
// uncertain answer inside, and Done without an answer means success.
ZoneRefillOutcome refill_zones_job(ZoneRefillJob job) {
  ipc::IpcClient client = ipc::client_from_env(std::string_view(job.ipc_address));
  auto bound = bind_board_at_its_kicad(client, job.ipc_address, platform::utf8_path(job.board));
  if (!bound) {
    // Returns ahead of warn_ipc_unreachable, so a status refusal is not logged as an unreachable
    // KiCad.
    if (const auto* status = endpoint_refusal_status(bound.error()))
      return {ZoneRefillOutcome::Refused{status->code == kStatusUnimplemented, bound.error().describe(": ")}};
    warn_ipc_unreachable(job.ipc_address, bound.error());
    return {ZoneRefillOutcome::IpcFailure{ipc::classify_ipc_error(std::move(bound).error())}};
  }
  job.session->remember_live_board(platform::utf8_path(job.board));
  // The wait runs only if the request succeeded, and a failure of either ends in the same
  // uncertain answer, since zones may already have changed.
  Status refilled = ipc::refill_zones_request(client, job.ready_limit);
  if (refilled) refilled = ipc::wait_for_board_ready(client, job.ready_limit);
  if (!refilled)
    return {ZoneRefillOutcome::Done{refusal_answer(
        *refusal_of(board::drc_unverified_error(job.board, "refill_zones", refilled.error().describe(": "))))}};
  return {ZoneRefillOutcome::Done{std::nullopt}};
}

Error refill_refusal(const ipc::IpcFailureClass& failure) {
  // The kind alone is not enough: the binding is optional and is dereferenced on the next line.
  if (failure.kind == ipc::IpcFailureClass::Kind::DocumentBinding && failure.binding)
    return board_target_refusal(*failure.binding);
  // The text can say that no zone was refilled because only failures from before the request lead
  // here.
  return refuse(ToolError::editor_unavailable("pcb", failure.text),
                "Cannot refill zones on the requested board: " + failure.text +
                    ". No zone was refilled; open that board in KiCad with IPC enabled and retry.");
}

Result<RefillZonesRequest> read_refill_zones(const json& args) {
  RefillZonesRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(args, "board"));
  return r;
}

ToolAnswer refill_zones(const RefillZonesRequest& request, const ServerContext& ctx) {
  LiveBoardContext live = live_board_context(ctx);
  ZoneRefillOutcome outcome;
  try {
    // The job holds its own copies of the board and address, and ready_limit is left at its
    // default.
    outcome = ipc::run_blocking_job([job = ZoneRefillJob{request.board, live.ipc_address, live.session}] {
      return refill_zones_job(job);
    });
  } catch (const std::exception& e) {
    return fail(std::string("Thread error: ") + e.what());
  }
  if (auto* failed = std::get_if<ZoneRefillOutcome::IpcFailure>(&outcome.value))
    return std::unexpected(refill_refusal(failed->failure));
  // Only the text is carried over. Kind Other without a binding sends it to the editor-unavailable
  // refusal.
  if (auto* refusal = std::get_if<ZoneRefillOutcome::Refused>(&outcome.value))
    return std::unexpected(refill_refusal({ipc::IpcFailureClass::Kind::Other, refusal->text, std::nullopt}));
  auto& done = std::get<ZoneRefillOutcome::Done>(outcome.value);
  if (done.result) return std::move(*done.result);
  return text_result(json{{"board", request.board},
                          {"method", "ipc"},
                          {"saved", false},
                          {"success", true},
                          {"zones_refilled", true}}
                         .dump());
}

}  // namespace tolvane::core::pcb_export
