// How a board tool answers a live attempt that did not end in data. Every tool
// that works on the board KiCad holds open takes one of these, so the same
// failure reads the same across toolsets. A commit whose outcome is unknown or
// was recovered is always answered structurally: reported as a plain failure
// it would invite a retry that applies the change twice.
#pragma once

#include <string_view>

#include "tolvane_core/board/live_board.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

// For a tool with no saved-file road: an unreachable KiCad is "KiCAD must be
// running with the board loaded (IPC error: <text>)", a board KiCad does not
// hold (or holds under another identity) the board-target error, an unknown
// or recovered outcome its structured error, anything else the failure's text.
// A job that did not complete is the handler failure, carrying no refusal.
// Not for Kind::Live.
Error live_only_failure(const LiveBoardOutcome& outcome);

// For a batch tool whose failures are words after a fixed prefix ("IPC align
// error: "): the prefix and the failure's text, except an unknown or
// recovered outcome, which keeps its structured error; a job that did not
// complete is the handler failure. Not for Kind::Live.
Error prefixed_failure(std::string_view prefix, const LiveBoardOutcome& outcome);
// The answer when the KiCad reached has no PCB editor (its project manager
// alone), given KiCad's own refusal text.
std::string no_editor_holds_board(std::string_view answer);

}  // namespace tolvane::core
