/*
 * Deletes a file or a whole folder tree, contents before the folder, carrying on past failures and
 * reporting the first one. Links are removed themselves and not followed, since the type comes
 * from symlink_status. An entry that is already gone counts as removed.
 */
#include "tolvane_platform/remove_tree.hpp"

#include <vector>

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;

bool gone(const std::error_code& e) {
  return e == std::errc::no_such_file_or_directory || e == std::errc::not_a_directory;
}

void remove_entry(const fs::path& path, std::error_code& first) {
  std::error_code e;
  const fs::file_status status = fs::symlink_status(path, e);
  if (e || status.type() == fs::file_type::not_found) {
    if (e && !gone(e) && !first) first = e;
    return;
  }
  if (status.type() == fs::file_type::directory) {
    // The folder's entries are listed first and removed after, so that no
    // listing is walked while its folder changes.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(path, e), end; !e && it != end; it.increment(e)) entries.push_back(it->path());
    if (e && !gone(e) && !first) first = e;
    for (const auto& entry : entries) remove_entry(entry, first);
  }
  e.clear();
  fs::remove(path, e);
  if (e && !gone(e) && !first) first = e;
}

}  // namespace

void remove_tree(const std::filesystem::path& path, std::error_code& ec) noexcept {
  ec.clear();
  try {
    remove_entry(path, ec);
  } catch (const std::bad_alloc&) {
    // Building the paths and the list can still allocate and throw; as the function is noexcept,
    // an escaping exception would end the program.
    ec = std::make_error_code(std::errc::not_enough_memory);
  }
}

}  // namespace tolvane::platform
