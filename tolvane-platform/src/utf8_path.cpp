#include "tolvane_platform/utf8_path.hpp"

#include "tolvane_platform/text.hpp"

namespace tolvane::platform {

std::string display_path(const std::filesystem::path& path) {
#ifdef _WIN32
  // A path joined from a library table's "${KIPRJMOD}/libs/..." or from a
  // caller's "C:/proj/..." holds both separators; Windows (and KiCad's own
  // messages there) write every one as '\'. Its UTF-8 form is valid text.
  std::filesystem::path shown = path;
  shown.make_preferred();
  return path_bytes(shown);
#else
  return text::utf8_lossy(path_bytes(path));
#endif
}

}  // namespace tolvane::platform
