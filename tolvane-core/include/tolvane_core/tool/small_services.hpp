// Small, stateless path services that the Specctra and Freerouting code
// shares with the schematic tools and the SES reader.
#pragma once

#include <filesystem>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

// Whether the file system reports anything at the path (file, folder, link,
// anything else); false on any failure, a missing parent folder included.
bool path_metadata_ok(const std::filesystem::path& path);

// The path as a JSON string, or "path contains invalid UTF-8 characters".
Result<json> path_to_utf8_str(const std::filesystem::path& path);

}  // namespace tolvane::core
