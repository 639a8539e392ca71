// One live attempt on a board in KiCad, classified, and the guard that decides
// from it whether a saved-file write may go ahead. Editing the saved file
// while an editor holds newer unsaved state would be undone by the editor's
// next save, or would silently discard that state; so a write goes ahead only
// when KiCad has shown that it does not hold the board (it answered, and the
// board is not among its open documents) or when KiCad cannot be reached and
// its sibling lock of the board is absent, and never for a board that this
// process has already seen live.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tolvane_core/board/board_session.hpp"
#include "tolvane_ipc/client.hpp"
#include "tolvane_ipc/errors.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

struct ServerContext;

// KiCad's API status codes that mean "no handler here" rather than a failure
// of the request itself.
inline constexpr std::int32_t kStatusUnhandled = 5;
inline constexpr std::int32_t kStatusUnimplemented = 8;
// The first status error in the chain with one of those two codes.
const ipc::ApiStatusError* endpoint_refusal_status(const Error& error);

// What a live attempt needs: where KiCad listens, the board session, and how
// the sibling lock is looked at.
struct LiveBoardContext {
  std::string ipc_address;  // empty: the IPC client's own defaults
  BoardSession* session = &board_session();
  KicadLockInspector inspect_lock = default_kicad_lock_inspector();
};
LiveBoardContext live_board_context(const ServerContext& context);

// The classified result of one live attempt.
struct LiveBoardOutcome {
  enum class Kind {
    Live,
    Failed,           // an IPC failure of no other class (busy, late, undecodable, ...)
    OutcomeUnknown,
    BatchRecovered,
    EndpointRefused,  // binding answered AS_UNHANDLED or AS_UNIMPLEMENTED
    NotOpen,          // KiCad answered without the board; not remembered
    TargetMismatch,   // ambiguous, unresolved or stale binding
    Unreachable,      // transport unreachable; not remembered
    PreviouslyObservedLive,
    JobFailed,        // the job itself did not complete
  };
  Kind kind = Kind::Live;
  // The failure text; the fixed detail for PreviouslyObservedLive; the
  // internal error's text for JobFailed.
  std::string text;
  bool unimplemented = false;      // EndpointRefused
  bool remembered = false;         // EndpointRefused
  bool after_unreachable = false;  // PreviouslyObservedLive
  // Failed: tolvane declined the request before sending it, so KiCad never
  // saw it.
  bool refused_before_sending = false;
  // NotOpen, TargetMismatch; PreviouslyObservedLive after a board KiCad no
  // longer shows.
  std::optional<ipc::DocumentBindingError> binding;
  // PreviouslyObservedLive: the failure's own text, which a live-only tool
  // reports in place of the refusal of a saved-file write.
  std::string failure_text;
};

// Binds `client` (made for `configured`, the address the server was given)
// to `board`. With no address configured and none in KICAD_API_SOCKET, a
// board not open at the first KiCad found is looked for at every other
// KiCad instance (api-<pid>.sock), and `client` moves to the one that holds
// it; a configured address is used as given.
Result<ipc::DocumentSpecifier> bind_board_at_its_kicad(ipc::IpcClient& client, std::string_view configured,
                                                       const std::filesystem::path& board);

// The tool's own requests on the bound board (the framework has already built
// the client, bound the board and remembered it).
using LiveBoardJob = std::function<Status(const ipc::IpcClient& client, const ipc::DocumentSpecifier& board)>;

// Builds the client, binds the exact board, remembers it at once, runs the
// job, and classifies what happened. Nothing is retried.
LiveBoardOutcome attempt_live_board(const LiveBoardContext& context, const std::filesystem::path& board,
                                    const LiveBoardJob& job);

// The attempt together with the data of a job that yields a value.
template <typename T>
struct LiveBoardAttempt {
  LiveBoardOutcome outcome;
  std::optional<T> data;  // set exactly when outcome.kind is Live
};

template <typename T, typename Job>
LiveBoardAttempt<T> attempt_live_board_for(const LiveBoardContext& context, const std::filesystem::path& board,
                                           Job&& job) {
  std::optional<T> data;
  LiveBoardOutcome outcome = attempt_live_board(
      context, board, [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) -> Status {
        TOLVANE_ASSIGN_OR_RETURN(T got, job(client, document));
        data.emplace(std::move(got));
        return ok();
      });
  if (outcome.kind != LiveBoardOutcome::Kind::Live) data.reset();
  return {std::move(outcome), std::move(data)};
}

// ---- the guard ----

// Why a direct edit of the saved board was allowed.
struct BoardAuthority {
  enum class Kind { transport_unreachable, board_not_open };
  Kind kind = Kind::transport_unreachable;
  std::string text;  // board_not_open: the binding failure's text
};

// The note that tells the user to reload the file in KiCad.
std::string closed_board_edit_note(const BoardAuthority& authority);
// "KiCad IPC is unreachable." or "KiCad is reachable but <text>."
std::string ipc_reachability_phrase(const BoardAuthority& authority);

// The refusals below are Errors that carry their answer (tool/refusal.hpp).

// unsafe_file_fallback {path, reason}; the detail followed by the standard
// explanation that the saved file may be older than the editor's state.
Error unsafe_file_fallback_refusal(const std::filesystem::path& board, std::string reason, std::string detail);

// kicad_lock_present / kicad_lock_unreadable, or none when the lock is absent.
std::optional<Error> kicad_lock_refusal(const LiveBoardContext& context, const std::filesystem::path& board);
// board_previously_observed_live, after the lock refusal when asked to check it first.
Error previously_observed_live_refusal(const LiveBoardContext& context, const std::filesystem::path& board,
                                       std::string detail, bool check_lock_first);

// "KiCAD rejected the <what> over IPC: <text>. The board file was not modified — ..."
Error rejected_over_ipc(std::string_view what, std::string_view text);

// A failed live attempt's refusal: the rejection above, or, when tolvane
// declined the request itself, "Tolvane did not send the <what> to KiCad:
// <text>. ..." (KiCad never saw it, so it cannot have rejected it).
Error live_failure_refusal(std::string_view what, const LiveBoardOutcome& outcome);

// What a tool with a live road and a closed-board road does after its attempt.
struct BoardWriteDecision {
  enum class Kind { Live, ClosedBoard, Refused, Failed };
  Kind kind = Kind::Refused;
  std::optional<BoardAuthority> authority;  // ClosedBoard
  std::optional<Error> refusal;             // Refused: carries its answer
  std::optional<Error> error;               // Failed: carries none
};
BoardWriteDecision admit_closed_board_edit(const LiveBoardContext& context, const std::filesystem::path& board,
                                           std::string_view what, const LiveBoardOutcome& outcome);

// For a saved-file writer with no live road: ok when the write may go ahead;
// else a refusal, or the internal error (carrying no refusal) of a job that
// did not complete.
Status resolve_live_board(const LiveBoardContext& context, const std::filesystem::path& board, std::string_view what);

}  // namespace tolvane::core
