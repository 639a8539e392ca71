// What the POSIX files of the platform layer share: a stat record as the
// platform's FileInfo.
#pragma once

#include <sys/stat.h>

#include "tolvane_platform/fileio.hpp"

namespace tolvane::platform {

FileInfo info_of_stat(const struct stat& st);

}  // namespace tolvane::platform
