// File reading shared by the kicad-cli runs.
#pragma once

#include <filesystem>
#include <string>

#include <string_view>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::cli {

// The whole file as UTF-8 text; fails when it cannot be read or is not valid UTF-8.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// The report kicad-cli was to write at `path`, as text; when it is not there,
// "<what> output file not found: kicad-cli finished without writing <path>",
// with a hint for a kicad-cli that does not see this machine's temporary
// folder at the same path (one in a container or chroot).
Result<std::string> read_cli_report(const std::filesystem::path& path, std::string_view what);

// The JSON value of a text; fails with `message`, the parser's error as cause.
Result<json> parse_json_text(std::string_view text, std::string_view message);

}  // namespace tolvane::core::cli
