// The refusals that the schematic and board tools share: a live board request
// that reached the wrong or an ambiguous document, a live batch commit that
// was recovered or whose outcome is unknown, a written schematic that its
// read-back did not prove. Each builder returns an Error carrying the refusal
// the calling tool answers with, unchanged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_ipc/errors.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_schematic_editor/library.hpp"

namespace tolvane::schematic {
struct ProjectOwnershipError;
struct SchematicError;
}
namespace tolvane::sexp {
struct MutationOutcomeUncertain;
}

namespace tolvane::core {

// The refusal for a schematic whose owning project could not be established:
// a folder that could not be listed is file_not_found {path: the folder}; a
// schematic that no single project owns is conflict {paths: its folder, then
// the candidate roots}; both with the error's own text. A stale schematic is
// stale_target with "Schematic '<path>' does not match its structurally
// observed target state: <reason>.".
Error schematic_ownership_refusal(const schematic::ProjectOwnershipError& error);

// The binding error's text followed by ". Tolvane did not read or modify
// another board.", with kind wrong_document, ambiguous_target,
// ambiguous_open_board or stale_target by case.
Error board_target_refusal(const ipc::DocumentBindingError& error);

// ipc_batch_recovered {board_state "unchanged", drop_confirmed, retry_safe false, reason}.
Error ipc_batch_recovered(std::string reason);
// ipc_outcome_unknown {board_state "unknown", retry_safe false, reason}.
Error ipc_outcome_unknown(std::string reason);

// mutation_outcome_uncertain after a schematic write whose read-back did not
// prove the requested result.
Error readback_uncertain(std::string operation, const std::filesystem::path& path, std::string detail);

// The answer to a failed schematic write, when the failure came after the
// file was replaced (its read-back failed or showed other text): then the
// file may hold the change, and "conflict" or a plain handler error would
// tell the client that nothing happened. Every schematic writer passes its
// write failure through here; none for a failure that left the file as it was.
std::optional<Error> uncertain_write_refusal(std::string_view operation, const Error& failure);
// The record of such a failure anywhere in the chain (carried directly, or by
// the schematic model's error); null for a failure that left the file alone
// (KiCad's editor lock, a file that is read-only or changed since it was
// read), which a tool passes on as it is: the files are as they were.
const sexp::MutationOutcomeUncertain* find_uncertain_write(const Error& failure);
std::optional<Error> uncertain_write_refusal(std::string_view operation, const std::filesystem::path& schematic,
                                             const schematic::SchematicError& failure);

// The file whose KiCad editor lock the failure names first along its chain,
// of either document layer; none when no lock refused it.
std::optional<std::filesystem::path> editor_locked_path(const Error& failure);

// The one problem of a lib_id whose library symbol cannot be loaded: "Library
// symbol '<lib_id>' not found in library '<nickname>'." when the library
// exists, else the library-not-found text; followed by up to three similar
// names when there are any.
std::vector<std::string> library_symbol_missing_issue(std::string_view lib_id,
                                                      const schematic::SymbolLibraryResolver& resolver);

// The plain-text refusal of a placement whose library symbol cannot be
// embedded: that one problem as its whole text.
Error library_symbol_refusal(std::string_view lib_id, const schematic::SymbolLibraryResolver& resolver);

// Logs "KiCad IPC unreachable, so the live board was not consulted" when the
// error's chain holds a transport-unreachable failure; otherwise nothing.
void warn_ipc_unreachable(std::string_view ipc_address, const Error& error);

// Lines joined by "\n": a "\r" right before a "\n" dropped, a final line
// break removed.
std::string normalize_newlines(std::string_view text);

}  // namespace tolvane::core
