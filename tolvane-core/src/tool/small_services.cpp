/*
 * Two path helpers: one reports whether the file system can describe a path, the other turns a
 * path into a JSON string and fails when its bytes are not valid UTF-8.
 */
#include "tolvane_core/tool/small_services.hpp"

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::core {

bool path_metadata_ok(const std::filesystem::path& path) {
  return platform::file_system().link_info(path).has_value();
}

Result<json> path_to_utf8_str(const std::filesystem::path& path) {
  std::string bytes = platform::path_bytes(path);
  if (!text::is_valid_utf8(bytes)) return fail("path contains invalid UTF-8 characters");
  return json(std::move(bytes));
}

}  // namespace tolvane::core
