// File access of the guidance commands (internal to install/).
#pragma once

#include <filesystem>
#include <string>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_platform/fileio.hpp"

namespace tolvane::install {

// The whole file, or the operating system's error number (a missing file is
// told apart from an unreadable one by it).
platform::SysResult<std::string> read_file_bytes(const std::filesystem::path& path);
// Whether anything (a file, a folder, a link) has the name.
bool path_exists(const std::filesystem::path& path);
Error os_error(int error);
// The JSON of a settings file; a byte-order mark is refused as well.
Result<core::json> parse_settings_text(const std::string& text);

}  // namespace tolvane::install
