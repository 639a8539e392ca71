// The error results that the schematic and board tools share: a live board
// request that reached the wrong or an ambiguous document, a live batch commit
// that was recovered or whose outcome is unknown, a written schematic that its
// read-back did not prove. Each builder returns a finished failed result that
// the calling tool returns unchanged.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool_result.hpp"
#include "tolvane_ipc/errors.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::schematic {
struct ProjectOwnershipError;
}

namespace tolvane::core {

// The refusal for a schematic whose owning project could not be established:
// a folder that could not be listed is file_not_found {path: the folder}; a
// schematic that no single project owns is conflict {paths: its folder, then
// the candidate roots}; both with the error's own text. A stale schematic is
// stale_target with "Schematic '<path>' does not match its structurally
// observed target state: <reason>.".
CallToolResult schematic_error_result(const schematic::ProjectOwnershipError& error);

// The binding error's text followed by ". Tolvane did not read or modify
// another board.", with kind wrong_document, ambiguous_target,
// ambiguous_open_board or stale_target by case.
CallToolResult board_target_error_result(const ipc::DocumentBindingError& error);

// ipc_batch_recovered {board_state "unchanged", drop_confirmed, retry_safe false, reason}.
CallToolResult ipc_batch_recovered_result(std::string reason);
// ipc_outcome_unknown {board_state "unknown", retry_safe false, reason}.
CallToolResult ipc_outcome_unknown_result(std::string reason);

// mutation_outcome_uncertain after a schematic write whose read-back did not
// prove the requested result.
CallToolResult readback_uncertain_result(std::string operation, const std::filesystem::path& path,
                                         std::string detail);

// Logs "KiCad IPC unreachable, so the live board was not consulted" when the
// error's chain holds a transport-unreachable failure; otherwise nothing.
void warn_ipc_unreachable(std::string_view ipc_address, const Error& error);

// Lines joined by "\n": a "\r" right before a "\n" dropped, a final line
// break removed.
std::string normalize_newlines(std::string_view text);

// The folder part of a path as text; "." for an empty path or a bare root.
std::string parent_dir_text(std::string_view path);

// Appends an existing folder unless the list already holds it (compared
// component by component).
void push_existing_dir(std::vector<std::filesystem::path>& dirs, std::filesystem::path candidate);

}  // namespace tolvane::core
