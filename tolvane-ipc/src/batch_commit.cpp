/*
 * Opens, publishes and drops KiCad commits, and can prove a rollback by comparing the board's
 * saved text with a snapshot taken beforehand. open_recovery_window stores the target and that
 * snapshot in a copy of the client, and recover_batch later reads them from the client it is
 * given. begin_commit yields the id that the ending calls need. When the edits or the publish
 * fail, the batch_detail functions choose by the kind of error between a proven recovery, a plain
 * drop and an outcome reported as unknown.
 */
#include "tolvane_ipc/batch_commit.hpp"

#include "tolvane_ipc/document_commands.hpp"

namespace tolvane::ipc {
namespace {

namespace cmd = kiapi::common::commands;

Result<std::optional<DocumentSpecifier>> bound_document(const IpcClient& client) {
  return current_bound_target(client);
}

Error unknown(std::string command, std::string reason) {
  return ipc_error(IpcOutcomeUnknown{std::move(command), std::move(reason)});
}

bool is_late_reply(const Error& e) { return e.find<LateReply>() != nullptr; }
bool is_outcome_unknown(const Error& e) { return e.find<IpcOutcomeUnknown>() != nullptr; }

}  // namespace

// The header names a document only when the lookup finds a bound one; otherwise the request goes
// out without it. A missing or empty id is an error, because the commit could then be neither
// published nor dropped.
Result<std::string> begin_commit(const IpcClient& client) {
  TOLVANE_ASSIGN_OR_RETURN(auto bound, bound_document(client));
  cmd::BeginCommit request;
  if (bound) *request.mutable_header()->mutable_document() = *bound;
  TOLVANE_ASSIGN_OR_RETURN(auto decoded, request_reply<cmd::BeginCommitResponse>(client, request));
  if (!decoded.has_id()) return fail("KiCad returned BeginCommit without a commit identifier");
  if (decoded.id().value().empty()) return fail("KiCad returned an empty commit identifier");
  return decoded.id().value();
}

// Publish and drop both end here and differ in the action and the message. The bound document is
// looked up afresh on each call, and EndCommit is not sent if that lookup fails. An empty message
// stays unset in the request.
Status end_commit(const IpcClient& client, const std::string& commit_id, int action, const std::string& message) {
  TOLVANE_ASSIGN_OR_RETURN(auto bound, bound_document(client));
  cmd::EndCommit request;
  request.mutable_id()->set_value(commit_id);
  request.set_action(static_cast<cmd::CommitAction>(action));
  if (!message.empty()) request.set_message(message);
  if (bound) *request.mutable_header()->mutable_document() = *bound;
  TOLVANE_TRY(request_reply<cmd::EndCommitResponse>(client, request));
  return ok();
}

Status publish_commit(const IpcClient& client, const std::string& commit_id, const std::string& message) {
  return end_commit(client, commit_id, kCommitPublish, message);
}

Status drop_commit(const IpcClient& client, const std::string& commit_id) {
  return end_commit(client, commit_id, kCommitDrop, "");
}

// Gives none when there is no window or the window has no deadline, a positive time while the
// deadline lies ahead, and an error once it has passed. That error is an IpcOutcomeUnknown, since
// running out of time does not show whether the rollback worked.
Result<std::optional<std::chrono::nanoseconds>> recovery_time_remaining(const IpcClient& client) {
  auto read = client.recovery().with([](std::optional<RecoveryWindow>& w) {
    std::optional<std::chrono::nanoseconds> left;
    if (w && w->deadline) {
      auto d = *w->deadline - Clock::now();
      // A passed deadline is clamped to zero so that the check below has one value to test: 5 ms
      // late gives 0, not -5 ms.
      left = d.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(d) : std::chrono::nanoseconds(0);
    }
    return left;
  });
  if (!read) return fail("recovery lock poisoned");
  if (*read && (*read)->count() == 0) return fail(unknown("batch recovery", "shared recovery deadline exhausted"));
  return *read;
}

// The text counts only if the reply names the same document and is not empty. recover_batch
// compares two such texts, and two empty ones would be equal and pass as proof of a rollback.
Result<std::string> capture_recovery_snapshot(const IpcClient& client, const DocumentSpecifier& board) {
  TOLVANE_ASSIGN_OR_RETURN(auto reply, save_document_to_string(client, board));
  TOLVANE_ASSIGN_OR_RETURN(auto saved, decode_saved_document_response(std::move(reply)));
  if (!saved.document || !document_specifier_eq(*saved.document, board))
    return fail("snapshot response names a different or missing document");
  if (saved.contents.empty()) return fail("KiCad returned an empty recovery snapshot");
  return std::move(saved.contents);
}

// Needs a client that holds a recovery window. Success means that the commit was dropped and the
// board's text now equals the snapshot byte for byte. An error after the drop has succeeded means
// that the rollback is unproven, not that it failed.
Status recover_batch(const IpcClient& client, const std::string& commit_id) {
  // Target and snapshot are copied out, so nothing below refers to the guarded window while the
  // requests run.
  auto window = client.recovery().with([](std::optional<RecoveryWindow>& w) {
    return w ? std::optional<std::pair<DocumentSpecifier, std::string>>({w->target, w->snapshot}) : std::nullopt;
  });
  if (!window) return fail("recovery lock poisoned");
  if (!*window) return fail("no batch recovery window");
  const auto& [target, snapshot] = **window;
  TOLVANE_TRY(recovery_time_remaining(client));
  TOLVANE_ASSIGN_OR_RETURN(auto before, resolve_bound_board(client));
  if (!document_specifier_eq(before, target)) return fail("recovery target changed before drop");
  TOLVANE_TRY(drop_commit(client, commit_id));
  // The board is resolved again because the client's target could have changed during the drop,
  // and the text of another board would say nothing about this rollback.
  TOLVANE_ASSIGN_OR_RETURN(auto after, resolve_bound_board(client));
  if (!document_specifier_eq(after, target)) return fail("recovery target changed after drop");
  TOLVANE_ASSIGN_OR_RETURN(auto now, capture_recovery_snapshot(client, target));
  // A snapshot that arrived after the deadline proves nothing.
  TOLVANE_TRY(recovery_time_remaining(client));
  if (now != snapshot) return fail("live snapshot differs after rollback");
  return ok();
}

namespace batch_detail {

// A late reply goes to recover_batch: with the old state proven, the error becomes
// IpcBatchRecovered, otherwise an unknown outcome with the late reply as its cause. Other errors
// get a plain drop with no snapshot comparison.
Error edits_failed(const IpcClient& client, const std::string& id, Error error) {
  if (is_late_reply(error)) {
    auto recovered = recover_batch(client, id);
    if (recovered) return ipc_error(IpcBatchRecovered{id});
    return unknown("batch recovery",
                   "commit " + id + ": recovery could not be confirmed (" + recovered.error().describe() + ")")
        .caused_by(std::move(error));
  }
  // A commit left open blocks every later commit of this client and keeps
  // its changes off the board. KiCad applies a commit's changes only when it
  // ends, so dropping it after an unknown outcome leaves the board as it was
  // before the batch.
  if (is_outcome_unknown(error)) {
    if (auto dropped = drop_commit(client, id); !dropped)
      return error.context("batch outcome unknown for commit " + id + "; its drop failed too (" +
                           dropped.error().describe() + ")");
    return error.context("batch outcome unknown for commit " + id + "; the commit was dropped");
  }
  // The remaining errors count as a definite failure, so a successful drop settles the matter and
  // the original error is kept. If the drop fails as well, the commit may still be open and the
  // result becomes an unknown outcome.
  if (auto dropped = drop_commit(client, id); !dropped)
    return unknown("EndCommit", "commit " + id + ": operation failed; rollback also failed (" +
                                    dropped.error().describe() + ")")
        .caused_by(std::move(error));
  return error.context("KiCad batch failed; changes dropped");
}

Error publish_failed(const IpcClient& client, const std::string& id, Error error) {
  // The publish may or may not have ended the commit. A drop of the same id
  // ends it if it is still open (KiCad refuses it when the publish went
  // through), so no commit is left open either way.
  if (is_outcome_unknown(error)) {
    (void)drop_commit(client, id);
    return error.context("publish outcome unknown for commit " + id + "; no blind rollback attempted");
  }
  // Any other error is treated as a commit that is still open and has to be dropped. A failed drop
  // turns the result into an unknown outcome that keeps the publish error as its cause.
  if (auto dropped = drop_commit(client, id); !dropped)
    return unknown("EndCommit", "commit " + id + ": publish failed; rollback also failed (" +
                                    dropped.error().describe() + ")")
        .caused_by(std::move(error));
  return error.context("failed to publish KiCad commit; changes dropped");
}

// None is the good result here: the drop succeeded and there is nothing to add. An error means
// that the commit may still be open.
std::optional<Error> edits_panicked(const IpcClient& client, const std::string& id) {
  auto dropped = drop_commit(client, id);
  if (dropped) return std::nullopt;
  return unknown("EndCommit",
                 "commit " + id + ": batch panicked and rollback failed (" + dropped.error().describe() + ")");
}

// Pass the returned copy, not the original client, to the later batch calls, because the window is
// set on that copy. Fails without opening a window if the bound board is no longer the expected
// one.
Result<IpcClient> open_recovery_window(const IpcClient& client, const DocumentSpecifier& expected,
                                       std::chrono::nanoseconds base, std::chrono::nanoseconds allowance) {
  TOLVANE_ASSIGN_OR_RETURN(auto resolved, resolve_bound_board(client));
  if (!document_specifier_eq(resolved, expected)) return fail("recovery target changed before batch");
  // Taken on the caller's client, before any window exists, so that no
  // deadline can cut the snapshot short.
  TOLVANE_ASSIGN_OR_RETURN(auto snapshot, capture_recovery_snapshot(client, expected));
  TOLVANE_ASSIGN_OR_RETURN(auto copy, client.copy_for_batch());
  // No deadline is set here, and recovery_time_remaining reports no limit while it is absent.
  RecoveryWindow window;
  window.target = expected;
  window.snapshot = std::move(snapshot);
  window.base_receive_timeout = base;
  window.late_reply_allowance = allowance;
  TOLVANE_TRY(copy.set_recovery_window(std::move(window)));
  return copy;
}

}  // namespace batch_detail
}  // namespace tolvane::ipc
