/*
 * Gives each file kind as a noun phrase with its article, ready to drop into a message; an
 * unlisted value gets the same general phrase as `other`.
 */
#include "tolvane_platform/fileio.hpp"

namespace tolvane::platform {

const char* file_kind_text(FileKind kind) noexcept {
  switch (kind) {
    case FileKind::regular: return "a regular file";
    case FileKind::directory: return "a folder";
    case FileKind::symlink: return "a symbolic link";
    case FileKind::fifo: return "a FIFO";
    case FileKind::socket: return "a socket";
    case FileKind::device: return "a device";
    case FileKind::other: break;
  }
  return "an entry of another kind";
}

}  // namespace tolvane::platform
