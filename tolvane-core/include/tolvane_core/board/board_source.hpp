// Where a board-reading tool reads a board: the board open in KiCad, asked
// over IPC (unsaved edits included), or the saved .kicad_pcb. Decided per
// call from the `board_source` argument and one live attempt, with evidence
// that tells the client where the data came from and why.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_core/board/live_board.hpp"

namespace tolvane::core {

enum class BoardSource { Auto, Live, Saved };

// The words a client chooses a source by, in the order refusals list them;
// a tool reads the argument with choice_arg over them, "auto" when not given.
inline const std::initializer_list<std::string_view> kBoardSourceNames = {"auto", "live", "saved"};
// The source one of those words names.
BoardSource board_source_named(std::string_view name);

// Why a call reads the saved file.
struct SavedFallbackReason {
  std::string code;
  std::string message;
};

// Looks at KiCad's sibling lock: the lock-dependent base codes gain
// "_with_editor_lock" or "_with_uninspectable_lock", and the message says
// what the lock showed. The saved file is read in every case.
SavedFallbackReason saved_fallback_reason(const LiveBoardContext& context, const std::filesystem::path& board,
                                          std::string_view base_code, std::string_view base_message);


struct BoardSourceDecision {
  enum class Kind { Live, Saved, Refused, Failed };
  Kind kind = Kind::Refused;
  std::optional<SavedFallbackReason> reason;  // Saved
  std::optional<Error> refusal;               // Refused: an Error carrying its Refusal
  std::optional<Error> error;                 // Failed
};

// The decision from an outcome already obtained (auto and live only).
BoardSourceDecision decide_board_source(const LiveBoardContext& context, const std::filesystem::path& board,
                                        std::string_view what, BoardSource source, const LiveBoardOutcome& outcome);

// saved: no IPC request and no lock inspection; auto and live: one live
// attempt with the job, then the decision. `what` names the reading in
// messages ("layer list", "board extents").
BoardSourceDecision resolve_board_source(const LiveBoardContext& context, const std::filesystem::path& board,
                                         std::string_view what, BoardSource source, const LiveBoardJob& job);

// The decision with the live data of a job that yields a value.
template <typename T>
struct BoardSourceRead {
  BoardSourceDecision decision;
  std::optional<T> data;  // set exactly when decision.kind is Live
};

template <typename T, typename Job>
BoardSourceRead<T> resolve_board_source_for(const LiveBoardContext& context, const std::filesystem::path& board,
                                            std::string_view what, BoardSource source, Job&& job) {
  std::optional<T> data;
  BoardSourceDecision decision = resolve_board_source(
      context, board, what, source,
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) -> Status {
        TOLVANE_ASSIGN_OR_RETURN(T got, job(client, document));
        data.emplace(std::move(got));
        return ok();
      });
  if (decision.kind != BoardSourceDecision::Kind::Live) data.reset();
  return {std::move(decision), std::move(data)};
}

}  // namespace tolvane::core
