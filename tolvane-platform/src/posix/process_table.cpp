/*
 * Lists the running processes by walking the numbered folders of /proc and reading two things for
 * each: its comm text and the last part of its exe link. A process can end between the listing and
 * the reads, so either may come back empty without ending the walk; a row with neither is dropped.
 */
#include "tolvane_platform/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace tolvane::platform {
namespace {

std::string read_small_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[256];
  ssize_t got = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : std::string();
}

}  // namespace

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = ::readdir(proc)) {
    const std::string id = entry->d_name;
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessEntry row;
    row.pid = std::strtol(id.c_str(), nullptr, 10);
    const std::string base = "/proc/" + id;
    row.name = read_small_file(base + "/comm");
    while (!row.name.empty() && (row.name.back() == '\n' || row.name.back() == '\r')) row.name.pop_back();
    char target[4096];
    // readlink writes no terminator, so the string is built from the returned length. It fails for
    // kernel threads and often for other users' processes, which then keep only their comm name.
    ssize_t len = ::readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (len > 0) {
      std::string exe(target, static_cast<std::size_t>(len));
      // A replaced or removed executable reads "<path> (deleted)".
      constexpr std::string_view kDeleted = " (deleted)";
      if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
      auto slash = exe.rfind('/');
      row.executable = slash == std::string::npos ? exe : exe.substr(slash + 1);
    }
    if (row.name.empty() && row.executable.empty()) continue;
    out.push_back(std::move(row));
  }
  ::closedir(proc);
  return out;
}

}  // namespace tolvane::platform
