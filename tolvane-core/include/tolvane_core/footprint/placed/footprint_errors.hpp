// How the placed-footprint 3D-model and graphics tools answer a failure: the
// error of an operation on one footprint (unknown or duplicated reference, or
// anything else under the operation's label) and a live board that KiCad
// could not serve. They share these so one failure reads the same in all
// three tools.
#pragma once

#include <string>
#include <string_view>

#include "tolvane_core/board/live_board.hpp"
#include "tolvane_ipc/errors.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::footprint {

// Each is the refusal to answer with. An unknown reference is stale_target, a
// duplicated one ambiguous_target with candidates "match 0" ...; anything
// else handler_error with the message "<operation> failed: <error chain>".
Error footprint_error(const Error& error, const std::string& reference, std::string_view operation);

// KiCad answered the binding with AS_UNHANDLED or AS_UNIMPLEMENTED.
Error editor_not_serving(const std::string& text);
// A binding failure of the requested board is the board-target error; every
// other class is editor_unavailable.
Error ipc_failure(const ipc::IpcFailureClass& failure);

// The same two rows for a live attempt that did not reach its data; a job
// that did not complete is the handler failure itself, which carries no
// refusal. Not for Kind::Live.
Error live_board_failure(const LiveBoardOutcome& outcome);

}  // namespace tolvane::core::footprint
