#include "tolvane_platform/utf8_path.hpp"

#include "tolvane_platform/text.hpp"

namespace tolvane::platform {

std::string display_path(const std::filesystem::path& path) { return text::utf8_lossy(path_bytes(path)); }

}  // namespace tolvane::platform
