/*
 * Finds out whether a running KiCad holds a board, and from that decides if the board's file may
 * be written. An attempt binds the board over IPC, runs an optional job on it and sorts the end
 * into one outcome, which the two deciding functions turn into permission or a refusal. The
 * session shared through the context remembers boards once bound, so a board that later disappears
 * from KiCad is not taken for one that was never open. Where KiCad cannot be reached, its lock
 * file is consulted before the file may be written.
 */
#include "tolvane_core/board/live_board.hpp"

#include <variant>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_ipc/endpoint.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

using Kind = LiveBoardOutcome::Kind;

// Only these two bindings show that the KiCad asked does not have the board. Another binding
// failure leaves that open and ends as a target mismatch.
bool binding_says_not_open(const ipc::DocumentBindingError& binding) {
  return std::holds_alternative<ipc::DocumentBindingError::NoOpenDocuments>(binding.value) ||
         std::holds_alternative<ipc::DocumentBindingError::WrongDocument>(binding.value);
}

LiveBoardOutcome outcome_of(Kind kind, std::string text) {
  LiveBoardOutcome out;
  out.kind = kind;
  out.text = std::move(text);
  return out;
}

// What the job itself ended with, before the board session is asked.
struct JobEnd {
  // Data covers a bound board whose job succeeded or was empty. EndpointRefusal comes from binding
  // alone; a job that meets the same status ends as Failure.
  enum class Kind { Data, EndpointRefusal, Failure };
  Kind kind = Kind::Data;
  bool unimplemented = false;
  std::string text;
  ipc::IpcFailureClass failure;
  // When this is set, only the text of the failure is filled in and its kind means nothing, so
  // this flag has to be tested before the kind is.
  bool refused_before_sending = false;
};

// A binding failure that says the KiCad asked does not hold the board.
bool not_held_here(const Error& error) {
  const auto* binding = error.find<ipc::DocumentBindingError>();
  return binding != nullptr && binding_says_not_open(*binding);
}

// Checks tolvane makes before it sends an edit: its own refusals, and a
// reference the board it read lacks or holds twice. KiCad never received the
// edit, so the refusal is tolvane's, not KiCad's.
bool declined_before_sending(const Error& error) {
  if (error.find<ipc::RefusedBeforeSending>() != nullptr) return true;
  // An unknown outcome in the same error means an edit may have reached KiCad, so the lookup error
  // then no longer proves that nothing was sent.
  return error.find<ipc::FootprintLookupError>() != nullptr && error.find<ipc::IpcOutcomeUnknown>() == nullptr;
}

// Binds first, then runs the job on the same client. The order matters because binding may replace
// the client with one for another KiCad, and the job has to talk to the instance that holds the
// board.
JobEnd run_live_job(const LiveBoardContext& context, const fs::path& board, const LiveBoardJob& job) {
  ipc::IpcClient client = ipc::client_from_env(std::string_view(context.ipc_address));
  auto bound = bind_board_at_its_kicad(client, context.ipc_address, board);
  if (!bound) {
    // Looked for before the failure is classified, since an endpoint that does not handle the
    // request has still answered and must not be reported as unreachable.
    if (const auto* status = endpoint_refusal_status(bound.error())) {
      return JobEnd{JobEnd::Kind::EndpointRefusal, status->code == kStatusUnimplemented,
                    bound.error().describe(": "), {}};
    }
    warn_ipc_unreachable(client.socket_address(), bound.error());
    return JobEnd{JobEnd::Kind::Failure, false, {}, ipc::classify_ipc_error(bound.error())};
  }
  // Remembered before any further request, so a board counts as seen live
  // even when the tool's own request fails.
  context.session->remember_live_board(board);
  // An empty job is allowed and makes this a pure probe: the board is bound and remembered, and
  // nothing further is asked of KiCad.
  if (job) {
    if (auto done = job(client, *bound); !done) {
      if (declined_before_sending(done.error())) {
        // This path skips both the classification and the unreachable warning, because the failure
        // says nothing about the connection to KiCad.
        JobEnd refused{JobEnd::Kind::Failure, false, {}, {}};
        refused.failure.text = done.error().describe(": ");
        refused.refused_before_sending = true;
        return refused;
      }
      // The job's requests name the board bound above without asking for
      // the open documents again: KiCad refuses one naming a board it no
      // longer holds, and the open documents then say why.
      Error error = ipc::explain_board_refusal(client, std::move(done).error());
      // The address is read from the client and not from the context, so the warning names the
      // KiCad that binding settled on.
      warn_ipc_unreachable(client.socket_address(), error);
      return JobEnd{JobEnd::Kind::Failure, false, {}, ipc::classify_ipc_error(std::move(error))};
    }
  }
  return JobEnd{};
}

constexpr std::string_view kSeenLiveThenUnreachable =
    "Tolvane previously reached KiCad with this board open, but IPC is now unreachable.";
constexpr std::string_view kSeenLiveThenClosed =
    "Tolvane previously reached KiCad with this board open, and KiCad no longer has it open.";

constexpr std::string_view kFallbackAdvice =
    " The saved board file may be older than unsaved editor state, so Tolvane did not modify it. Reopen or recover "
    "the board in KiCad, reconcile it, and save the authoritative state.";
// What this server saw is forgotten when it restarts, so a restart is what
// lets the file be edited again.
constexpr std::string_view kSeenLiveTail =
    " If KiCad was deliberately closed cleanly, restart Tolvane only after confirming that the saved file is "
    "authoritative.";

// KiCad's lock outlives a crash and a restart of this server alike: only its
// removal lets the file be edited again.
std::string stale_lock_tail(const fs::path& lock) {
  return " If KiCad is no longer running (a crash leaves its lock behind), delete '" + platform::display_path(lock) +
         "' only after confirming that the saved file is authoritative.";
}

}  // namespace

// Walks from the outermost error down its causes and returns the first matching status; other
// status codes are passed over. The pointer leads into the given error, so it is valid only as
// long as that error lives.
const ipc::ApiStatusError* endpoint_refusal_status(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (const auto* status = e->payload<ipc::ApiStatusError>()) {
      if (status->code == kStatusUnhandled || status->code == kStatusUnimplemented) return status;
    }
  }
  return nullptr;
}

// Sets the configured address alone; the session and the lock inspector stay as LiveBoardContext
// initialises them.
LiveBoardContext live_board_context(const ServerContext& context) {
  LiveBoardContext out;
  out.ipc_address = context.options.ipc_address;
  return out;
}

// On success the client may have been replaced, so callers must send later requests through the
// same client object they passed in. On failure it is left as it was.
Result<ipc::DocumentSpecifier> bind_board_at_its_kicad(ipc::IpcClient& client, std::string_view configured,
                                                       const fs::path& board) {
  auto bound = ipc::bind_live_board(client, board);
  // With no address configured, the board may be open in another KiCad than
  // the first one found: a second instance listens on api-<pid>.sock.
  if (!bound && not_held_here(bound.error()) && ipc::endpoint_is_detected(configured)) {
    // The first other instance that binds the board wins. With a client on api.sock and the
    // sockets api.sock and api-4711.sock detected, the first is skipped as already asked and the
    // second is tried.
    for (const std::string& address : ipc::detect_kicad_sockets()) {
      if (address == client.socket_address()) continue;
      ipc::IpcClient other(address, client.token(), client.client_name());
      if (auto there = ipc::bind_live_board(other, board)) {
        client = std::move(other);
        return there;
      }
    }
  }
  // Failures of the other instances are dropped, so the caller sees the error of the KiCad asked
  // first.
  return bound;
}

// Exceptions from binding or from the job stop here and become JobFailed, so callers need only
// look at the outcome. The job's success carries no data in the outcome; a job has to hand its
// results out by itself.
LiveBoardOutcome attempt_live_board(const LiveBoardContext& context, const fs::path& board, const LiveBoardJob& job) {
  JobEnd end;
  try {
    end = run_live_job(context, board, job);
  } catch (const std::exception& e) {
    return outcome_of(Kind::JobFailed, std::string("Thread error: ") + e.what());
  } catch (...) {
    return outcome_of(Kind::JobFailed, "Thread error: the live job ended by an unknown exception");
  }
  switch (end.kind) {
    case JobEnd::Kind::Data: return outcome_of(Kind::Live, {});
    case JobEnd::Kind::EndpointRefusal: {
      LiveBoardOutcome out = outcome_of(Kind::EndpointRefused, std::move(end.text));
      out.unimplemented = end.unimplemented;
      out.remembered = context.session->contains(board);
      return out;
    }
    case JobEnd::Kind::Failure: break;
  }
  // Must stay ahead of the switch on the failure's kind, which was never set for this case. The
  // outcome is Failed with the flag copied, so that live_failure_refusal can word it as Tolvane's
  // own refusal.
  if (end.refused_before_sending) {
    LiveBoardOutcome out = outcome_of(Kind::Failed, std::move(end.failure.text));
    out.refused_before_sending = true;
    return out;
  }
  ipc::IpcFailureClass& failure = end.failure;
  switch (failure.kind) {
    case ipc::IpcFailureClass::Kind::Unreachable:
      // A board seen live may have unsaved edits that the file lacks, so it gets its own outcome.
      // The text then holds the fixed explanation and the IPC error moves to failure_text; the
      // flag later makes the lock be checked first.
      if (context.session->observed_live(board)) {
        LiveBoardOutcome out = outcome_of(Kind::PreviouslyObservedLive, std::string(kSeenLiveThenUnreachable));
        out.after_unreachable = true;
        out.failure_text = std::move(failure.text);
        return out;
      }
      return outcome_of(Kind::Unreachable, std::move(failure.text));
    case ipc::IpcFailureClass::Kind::Other: return outcome_of(Kind::Failed, std::move(failure.text));
    case ipc::IpcFailureClass::Kind::OutcomeUnknown: return outcome_of(Kind::OutcomeUnknown, std::move(failure.text));
    case ipc::IpcFailureClass::Kind::BatchRecovered: return outcome_of(Kind::BatchRecovered, std::move(failure.text));
    case ipc::IpcFailureClass::Kind::DocumentBinding: break;
  }
  // Without the binding there is no telling a board that is not open from a mismatch, so this
  // counts as a plain failure and not as permission to write.
  if (!failure.binding) return outcome_of(Kind::Failed, std::move(failure.text));
  if (binding_says_not_open(*failure.binding)) {
    // KiCad answered here, so after_unreachable stays unset and the later refusal rests on the
    // session's memory without a look at the lock.
    if (context.session->observed_live(board)) {
      LiveBoardOutcome out = outcome_of(Kind::PreviouslyObservedLive, std::string(kSeenLiveThenClosed));
      out.failure_text = std::move(failure.text);
      out.binding = std::move(failure.binding);
      return out;
    }
    LiveBoardOutcome out = outcome_of(Kind::NotOpen, std::move(failure.text));
    out.binding = std::move(failure.binding);
    return out;
  }
  LiveBoardOutcome out = outcome_of(Kind::TargetMismatch, std::move(failure.text));
  out.binding = std::move(failure.binding);
  return out;
}

// Meant for an edit that was admitted. The sentence about the missing lock holds because
// admit_closed_board_edit grants transport_unreachable only after kicad_lock_refusal has found no
// lock.
std::string closed_board_edit_note(const BoardAuthority& authority) {
  std::string note = authority.kind == BoardAuthority::Kind::transport_unreachable
                         ? std::string("KiCad IPC was unreachable, so Tolvane could not contact a live editor; no "
                                       "exact-board sibling lock was present.")
                         : "KiCad was reachable, and " + authority.text;
  note +=
      " This board has not been observed live during the current Tolvane server session, so Tolvane edited the "
      "saved board file directly. If KiCad crashed or was force-quit before this server started, reconcile any "
      "unsaved work before relying on this change. Reload the file in KiCad before editing it there.";
  return note;
}

std::string ipc_reachability_phrase(const BoardAuthority& authority) {
  if (authority.kind == BoardAuthority::Kind::transport_unreachable) return "KiCad IPC is unreachable.";
  return "KiCad is reachable but " + authority.text + ".";
}

namespace {

// Joins the case's own detail, the common advice and a tail, in that order. The tail differs
// because the ways out differ: a restart clears what the session remembers, while a lock has to be
// deleted.
Error fallback_refusal(const fs::path& board, std::string reason, std::string detail, std::string_view tail) {
  detail += kFallbackAdvice;
  detail += tail;
  return refuse(ToolError::unsafe_file_fallback(platform::display_path(board), std::move(reason)), std::move(detail));
}

}  // namespace

Error unsafe_file_fallback_refusal(const fs::path& board, std::string reason, std::string detail) {
  return fallback_refusal(board, std::move(reason), std::move(detail), kSeenLiveTail);
}

// An empty result means the lock is known to be absent. A lock that cannot be inspected refuses
// just like one that is present, since failing to read it proves nothing.
std::optional<Error> kicad_lock_refusal(const LiveBoardContext& context, const fs::path& board) {
  sexp::KicadLockState lock = context.inspect_lock(board);
  switch (lock.kind) {
    case sexp::KicadLockState::Kind::absent: return std::nullopt;
    case sexp::KicadLockState::Kind::present:
      return fallback_refusal(board, "kicad_lock_present",
                              "KiCad sibling lock '" + platform::display_path(lock.lock_path) +
                                  "' is present; its contents cannot prove whether an editor still owns newer "
                                  "in-memory state.",
                              stale_lock_tail(lock.lock_path));
    case sexp::KicadLockState::Kind::unreadable: break;
  }
  return fallback_refusal(board, "kicad_lock_unreadable",
                          "KiCad sibling lock '" + platform::display_path(lock.lock_path) +
                              "' could not be inspected (" + lock.error_text + "); its absence cannot be established.",
                          stale_lock_tail(lock.lock_path));
}

// With check_lock_first a lock refusal takes precedence, because its advice names the file to
// delete; a restart alone would leave the lock to block the next attempt. Without a lock the
// refusal still stands, on the session's memory.
Error previously_observed_live_refusal(const LiveBoardContext& context, const fs::path& board, std::string detail,
                                       bool check_lock_first) {
  if (check_lock_first) {
    if (auto refusal = kicad_lock_refusal(context, board)) return std::move(*refusal);
  }
  return unsafe_file_fallback_refusal(board, "board_previously_observed_live", std::move(detail));
}

Error rejected_over_ipc(std::string_view what, std::string_view text) {
  return refuse_text("KiCAD rejected the " + std::string(what) + " over IPC: " + std::string(text) +
                     ". The board file was not modified — KiCAD is reachable and may hold this board open, so "
                     "editing the file directly could be silently overwritten.");
}

// The flag decides who is named as refusing: KiCad for an edit it turned down, Tolvane for one
// that was never sent.
Error live_failure_refusal(std::string_view what, const LiveBoardOutcome& outcome) {
  if (!outcome.refused_before_sending) return rejected_over_ipc(what, outcome.text);
  return refuse_text("Tolvane did not send the " + std::string(what) + " to KiCad: " + outcome.text +
                     ". Nothing was changed on the board KiCad holds open, and the board file was not modified.");
}

// Turns an attempt's outcome into the right to edit the file. Only NotOpen, and Unreachable
// without a lock, lead to ClosedBoard; Live means the job already did its work in KiCad. The kind
// tells which of refusal, authority and error is filled in.
BoardWriteDecision admit_closed_board_edit(const LiveBoardContext& context, const fs::path& board,
                                           std::string_view what, const LiveBoardOutcome& outcome) {
  BoardWriteDecision out;
  auto refused = [&](Error refusal) {
    out.kind = BoardWriteDecision::Kind::Refused;
    out.refusal = std::move(refusal);
    return out;
  };
  auto allow = [&](BoardAuthority authority) {
    out.kind = BoardWriteDecision::Kind::ClosedBoard;
    out.authority = std::move(authority);
    return out;
  };
  switch (outcome.kind) {
    case Kind::Live: out.kind = BoardWriteDecision::Kind::Live; return out;
    case Kind::Failed:
    case Kind::EndpointRefused: return refused(live_failure_refusal(what, outcome));
    case Kind::OutcomeUnknown: return refused(ipc_outcome_unknown(outcome.text));
    case Kind::BatchRecovered: return refused(ipc_batch_recovered(outcome.text));
    // No lock check is made here, because a KiCad that answered has said it does not hold the
    // board.
    case Kind::NotOpen: return allow(BoardAuthority{BoardAuthority::Kind::board_not_open, outcome.text});
    case Kind::TargetMismatch:
      if (outcome.binding) return refused(board_target_refusal(*outcome.binding));
      return refused(rejected_over_ipc(what, outcome.text));
    // With nobody to ask, the lock beside the board is the only remaining sign of an open editor,
    // so it must be ruled out before the file is released.
    case Kind::Unreachable:
      if (auto refusal = kicad_lock_refusal(context, board)) return refused(std::move(*refusal));
      return allow(BoardAuthority{BoardAuthority::Kind::transport_unreachable, {}});
    case Kind::PreviouslyObservedLive:
      return refused(previously_observed_live_refusal(context, board, outcome.text, outcome.after_unreachable));
    case Kind::JobFailed: break;
  }
  // A job that threw is reported as an error and not as a refusal, and it gives no right to write
  // the file.
  out.kind = BoardWriteDecision::Kind::Failed;
  out.error = Error(outcome.text);
  return out;
}

// The check for tools that can only edit the file. Success means the file may be written; unlike
// admit_closed_board_edit, a live board is refused here, as no job has carried the edit to KiCad.
Status resolve_live_board(const LiveBoardContext& context, const fs::path& board, std::string_view what) {
  LiveBoardOutcome outcome = attempt_live_board(context, board, LiveBoardJob{});
  switch (outcome.kind) {
    case Kind::Live:
      return std::unexpected(
          refuse_text("KiCAD currently holds this board open, and a " + std::string(what) +
                      " written to the file would be discarded by KiCAD's next save. Close the board in KiCAD (or "
                      "make the edit there) and retry — this tool has no IPC path for a live board yet."));
    // Together with the unreachable case that finds no lock, this is the only way to success.
    case Kind::NotOpen: return ok();
    // A busy, late, undecodable or unhandled answer has not shown that KiCad
    // does not hold the board: writing now could be undone by its next save.
    case Kind::Failed:
    case Kind::EndpointRefused: return std::unexpected(live_failure_refusal(what, outcome));
    case Kind::OutcomeUnknown: return std::unexpected(ipc_outcome_unknown(outcome.text));
    case Kind::BatchRecovered: return std::unexpected(ipc_batch_recovered(outcome.text));
    case Kind::TargetMismatch:
      if (outcome.binding) return std::unexpected(board_target_refusal(*outcome.binding));
      return std::unexpected(rejected_over_ipc(what, outcome.text));
    // The lock is read at the time of this call, so the permission describes that moment and
    // should be used soon after.
    case Kind::Unreachable:
      if (auto refusal = kicad_lock_refusal(context, board)) return std::unexpected(std::move(*refusal));
      return ok();
    case Kind::PreviouslyObservedLive:
      return std::unexpected(
          previously_observed_live_refusal(context, board, outcome.text, outcome.after_unreachable));
    case Kind::JobFailed: break;
  }
  return fail(outcome.text);
}

}  // namespace tolvane::core
