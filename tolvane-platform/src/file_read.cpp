#include "tolvane_platform/fileio.hpp"

#include "tolvane_platform/error.hpp"

namespace tolvane::platform {

SysResult<std::string> read_to_end(FileHandle file, std::size_t expected_size) {
  auto& files = file_system();
  // Read straight into the string: a design of many megabytes is read several
  // times per edit, and going through a small buffer copied each read twice.
  std::string out;
  int failed = 0;
  bool ended = false;
  out.resize_and_overwrite(expected_size, [&](char* data, std::size_t room) {
    std::size_t got = 0;
    while (got < room) {
      auto n = files.read(file, data + got, room - got);
      if (!n) {
        failed = n.error();
        break;
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      got += *n;
    }
    return got;
  });
  if (failed != 0) return std::unexpected(failed);
  char buf[65536];
  while (!ended) {
    TOLVANE_ASSIGN_OR_RETURN(auto n, files.read(file, buf, sizeof buf));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

SysResult<std::string> read_file(const std::filesystem::path& path) {
  auto& files = file_system();
  TOLVANE_ASSIGN_OR_RETURN(auto handle, files.open(path, OpenMode::read));
  auto text = read_to_end(handle);
  (void)files.close(handle);
  return text;
}

}  // namespace tolvane::platform
