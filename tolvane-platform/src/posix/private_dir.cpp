/*
 * Makes sure a folder exists that only its owner can enter: a new one is made with mode 0700, an
 * existing one must be a real directory of the effective user and loses its group and other
 * permissions.
 */
#include "tolvane_platform/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::platform {

Status ensure_private_dir(const std::filesystem::path& folder) {
  const std::string shown = display_path(folder);
  if (::mkdir(folder.c_str(), 0700) == 0) return ok();
  if (errno != EEXIST) return fail("cannot create " + shown + ": " + os_error_text(errno));
  struct stat st{};
  // lstat looks at a link itself, where stat would follow it and report its target.
  if (::lstat(folder.c_str(), &st) != 0) return fail("cannot inspect " + shown + ": " + os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return fail(shown + " is a symbolic link, not a private folder");
  if (!S_ISDIR(st.st_mode)) return fail(shown + " exists and is not a folder");
  // Checked and changed through one handle that refuses links, so the entry
  // cannot be swapped between the check and the change.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail("cannot open " + shown + ": " + os_error_text(errno));
  // From here a failure is stored, not returned, so that the descriptor gets closed. Mode 0755 &
  // 077 leaves 055, so it becomes 0700; 0500 leaves 0 and stays.
  Status result = ok();
  if (::fstat(fd, &st) != 0) result = fail("cannot inspect " + shown + ": " + os_error_text(errno));
  else if (st.st_uid != ::geteuid()) result = fail(shown + " belongs to another user");
  else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)
    result = fail("cannot make " + shown + " private: " + os_error_text(errno));
  ::close(fd);
  return result;
}

}  // namespace tolvane::platform
