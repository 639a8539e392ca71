// Tests only: a call at the start of every write_document_if_unchanged,
// before the lock, so a test can change the file between a tool's read and
// its write. Null (the default) turns it off.
#pragma once

#include <filesystem>

namespace tolvane::sexp {

using ConditionalWriteHook = void (*)(const std::filesystem::path& document);
void set_conditional_write_hook_for_testing(ConditionalWriteHook hook) noexcept;

}  // namespace tolvane::sexp
