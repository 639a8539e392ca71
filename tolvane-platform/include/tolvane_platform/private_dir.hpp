// A folder only this user can enter, for temporary files that hold the user's
// designs. In a shared temporary folder another user may have created the name
// first (as a folder of theirs, or as a link to one): such an entry is refused,
// never written into.
#pragma once

#include <filesystem>

#include "tolvane_platform/error.hpp"

namespace tolvane::platform {

// Creates the folder (its parent must exist) readable and writable by this
// user alone, or accepts an existing one that is a real folder (not a link)
// owned by this user, taking away any access of others it grants.
Status ensure_private_dir(const std::filesystem::path& folder);

}  // namespace tolvane::platform
