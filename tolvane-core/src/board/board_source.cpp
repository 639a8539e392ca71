/*
 * Settles whether a question about a board is answered from a running KiCad, from the saved file,
 * or not at all. resolve_board_source is the way in: a request for the saved file is settled there
 * without trying KiCad, and otherwise attempt_live_board's outcome goes to decide_board_source.
 * The decision then carries a kind with a matching payload: a reason for Saved, an error for
 * Refused or Failed. A fallback to the saved file states why it was taken, and sibling-lock
 * evidence is added where KiCad could not say whether it holds the board.
 */
#include "tolvane_core/board/board_source.hpp"

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

using Kind = LiveBoardOutcome::Kind;
using Decision = BoardSourceDecision;

// The base codes whose refinement depends on KiCad's sibling lock.
bool lock_dependent(std::string_view code) {
  return code == "kicad_ipc_unreachable" || code == "no_pcb_editor_at_endpoint" ||
         code == "open_documents_unimplemented_at_endpoint";
}

// Fills in the kind and reason only; the refusal and error fields keep their defaults, so a reader
// must look at kind first.
Decision saved(SavedFallbackReason reason) {
  Decision out;
  out.kind = Decision::Kind::Saved;
  out.reason = std::move(reason);
  return out;
}

Decision refused(Error result) {
  Decision out;
  out.kind = Decision::Kind::Refused;
  out.refusal = std::move(result);
  return out;
}

Error kicad_did_not_complete(std::string_view what, std::string_view text) {
  return refuse(ToolError::editor_unavailable("pcb", std::string(text)),
                "KiCad did not complete the " + std::string(what) + " for this board: " + std::string(text) +
                    ". Tolvane did not substitute the saved board file, which may be older than the editor's state. "
                    "Retry, or ask for board_source='saved' to inspect the last saved snapshot.");
}

// `detail` has to be a whole sentence with its own full stop, because the fixed text continues
// with a space and a capital letter.
Error previously_observed_live_error(const fs::path& board, std::string_view detail) {
  return refuse(
      ToolError::unsafe_file_fallback(platform::display_path(board), "board_previously_observed_live"),
      std::string(detail) +
          " The saved board file may be older than the editor state that was lost, so Tolvane did not report it as "
          "current and did not read it as this board's live state. Reopen the board in KiCad, or ask for "
          "board_source='saved' to inspect the last saved snapshot with its freshness limitation stated.");
}

// Here `detail` lands in mid-sentence and the fixed text adds the full stop, so it should come
// without one.
Error live_board_required_error(std::string_view what, std::string_view detail) {
  return refuse(ToolError::editor_unavailable("pcb", std::string(detail)),
                "board_source='live' requires the exact board open in a reachable KiCad, and the " + std::string(what) +
                    " did not reach one: " + std::string(detail) +
                    ". Open the board with the KiCad IPC API enabled, or ask for board_source='saved'.");
}

}  // namespace

// The match is exact and case-sensitive. Any other name, the empty string included, means Auto and
// is not reported as an error.
BoardSource board_source_named(std::string_view name) {
  if (name == "live") return BoardSource::Live;
  if (name == "saved") return BoardSource::Saved;
  return BoardSource::Auto;
}

// Builds the reason by extending the base message according to the lock. `base_message` must be a
// clause without a full stop, since each case goes on with ", and". With "kicad_ipc_unreachable"
// and a lock present, the code becomes "kicad_ipc_unreachable_with_editor_lock"; with no lock it
// stays as it was.
SavedFallbackReason saved_fallback_reason(const LiveBoardContext& context, const fs::path& board,
                                          std::string_view base_code, std::string_view base_message) {
  sexp::KicadLockState lock = context.inspect_lock(board);
  const bool refine = lock_dependent(base_code);
  SavedFallbackReason out{std::string(base_code), std::string(base_message)};
  switch (lock.kind) {
    case sexp::KicadLockState::Kind::absent:
      out.message += ", and no exact-board sibling lock was present, so Tolvane read the saved board file.";
      break;
    case sexp::KicadLockState::Kind::present:
      if (refine) out.code += "_with_editor_lock";
      out.message += ", and the sibling lock '" + platform::display_path(lock.lock_path) +
                     "' is present; its contents cannot prove whether an editor still holds newer unsaved state.";
      break;
    // A lock that cannot be inspected is kept apart from an absent one: failing to look proves
    // nothing about an editor, so the code and the message both say so.
    case sexp::KicadLockState::Kind::unreadable:
      if (refine) out.code += "_with_uninspectable_lock";
      out.message += ", and the sibling lock '" + platform::display_path(lock.lock_path) +
                     "' could not be inspected (" + lock.error_text + "), so its absence cannot be established.";
      break;
  }
  return out;
}

// Turns a finished live attempt into a decision. `source` matters only for EndpointRefused,
// NotOpen and Unreachable, where Auto may fall back to the saved file and Live must refuse. Saved
// would be treated like Auto here, but resolve_board_source settles it beforehand.
BoardSourceDecision decide_board_source(const LiveBoardContext& context, const fs::path& board,
                                        std::string_view what, BoardSource source, const LiveBoardOutcome& outcome) {
  const bool live_only = source == BoardSource::Live;
  switch (outcome.kind) {
    case Kind::Live: {
      Decision out;
      out.kind = Decision::Kind::Live;
      return out;
    }
    // This kind and the next two refuse under Auto as well. The attempt did not end in a clear
    // answer that KiCad lacks the board, so reading the file could pass off older content as
    // current.
    case Kind::Failed: return refused(kicad_did_not_complete(what, outcome.text));
    case Kind::OutcomeUnknown: return refused(ipc_outcome_unknown(outcome.text));
    case Kind::BatchRecovered: return refused(ipc_batch_recovered(outcome.text));
    case Kind::EndpointRefused: {
      // Worded to follow both "KiCad now " and "KiCad is running but ", the two places it is
      // joined below.
      const std::string phrase = outcome.unimplemented
                                     ? "does not implement the command that names its open documents, so whether a "
                                       "PCB editor holds this board was never established"
                                     : "reports no PCB editor at this endpoint";
      // Tested before live_only, so a board seen live earlier gets this refusal in both modes and
      // does not slip through to the saved file under Auto.
      if (outcome.remembered) {
        return refused(previously_observed_live_error(
            board, "Tolvane previously reached KiCad with this board open, and KiCad now " + phrase + "."));
      }
      if (live_only) return refused(live_board_required_error(what, outcome.text));
      const std::string_view code =
          outcome.unimplemented ? "open_documents_unimplemented_at_endpoint" : "no_pcb_editor_at_endpoint";
      return saved(saved_fallback_reason(context, board, code, "KiCad is running but " + phrase));
    }
    case Kind::NotOpen:
      if (live_only) {
        // A binding allows a refusal about the exact target; without one only the general live
        // requirement can be stated.
        if (outcome.binding) return refused(board_target_refusal(*outcome.binding));
        return refused(live_board_required_error(what, outcome.text));
      }
      // KiCad itself said it does not hold the board, so its lock file has
      // nothing to add.
      return saved(SavedFallbackReason{
          "board_not_open_in_kicad",
          "KiCad is reachable and " + outcome.text + ", so it holds no unsaved state for it."});
    case Kind::TargetMismatch:
      // A mismatch refuses in both modes, unlike NotOpen, which lets Auto read the saved file.
      if (outcome.binding) return refused(board_target_refusal(*outcome.binding));
      return refused(kicad_did_not_complete(what, outcome.text));
    case Kind::Unreachable:
      if (live_only) return refused(live_board_required_error(what, outcome.text));
      return saved(saved_fallback_reason(context, board, "kicad_ipc_unreachable", "KiCad IPC is unreachable"));
    case Kind::PreviouslyObservedLive: return refused(previously_observed_live_error(board, outcome.text));
    // Leaves the switch for the Failed decision below, which carries the job's text as an error of
    // its own and not as a refusal about the board's source.
    case Kind::JobFailed: break;
  }
  Decision out;
  out.kind = Decision::Kind::Failed;
  out.error = Error(outcome.text);
  return out;
}

// `context.session` is dereferenced for a Saved request, so it must be set. In that mode the job
// is not run.
BoardSourceDecision resolve_board_source(const LiveBoardContext& context, const fs::path& board,
                                         std::string_view what, BoardSource source, const LiveBoardJob& job) {
  if (source == BoardSource::Saved) {
    // An earlier live sighting does not block an explicit request for the saved file; it only
    // changes the code and adds the freshness warning. contains() is used and not observed_live(),
    // since it neither inspects the lock nor forgets the board.
    if (context.session->contains(board)) {
      return saved(SavedFallbackReason{
          "explicitly_requested_after_live_observation",
          "board_source='saved' was requested. Tolvane observed this board live in KiCad during this server "
          "session, so the saved file may be older than that editor's state."});
    }
    return saved(SavedFallbackReason{"explicitly_requested",
                                     "board_source='saved' was requested, so KiCad was not consulted and any "
                                     "unsaved editor changes are excluded."});
  }
  return decide_board_source(context, board, what, source, attempt_live_board(context, board, job));
}

}  // namespace tolvane::core
