// Removing a folder with everything in it.
#pragma once

#include <filesystem>
#include <system_error>

namespace tolvane::platform {

// Removes `path` (a file, a link, or a folder with all it holds); an entry
// already gone is not an error. Every entry is tried once and the first
// failure is left in `ec`, the rest still removed where they can be.
// std::filesystem::remove_all is not used for this: in the Windows build's
// standard library it can retry an entry that another thread or process is
// removing at the same moment (pending deletion) without end.
void remove_tree(const std::filesystem::path& path, std::error_code& ec) noexcept;

}  // namespace tolvane::platform
