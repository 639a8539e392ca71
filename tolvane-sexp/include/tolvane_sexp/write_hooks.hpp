// Tests only: a call at the start of every write_document_if_unchanged,
// before the lock, so a test can change the file between a tool's read and
// its write. Null (the default) turns it off.
#pragma once

#include <filesystem>

namespace tolvane::sexp {

using ConditionalWriteHook = void (*)(const std::filesystem::path& document);
void set_conditional_write_hook_for_testing(ConditionalWriteHook hook) noexcept;

}  // namespace tolvane::sexp

namespace tolvane::sexp {

// Tests only: a call each time a tool call first holds a document's folder
// (document_folder.hpp), with the folder as the call named it, so a test
// can swap the folder once the call has read it. Null turns it off.
using FolderHeldHook = void (*)(const std::filesystem::path& folder);
void set_folder_held_hook_for_testing(FolderHeldHook hook) noexcept;

}  // namespace tolvane::sexp
