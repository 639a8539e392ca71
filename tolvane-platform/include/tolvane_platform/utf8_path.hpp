// Paths and the UTF-8 text that names them. On Linux a path is bytes and
// these are the identity; on Windows a path is UTF-16, and a path built from
// a plain std::string would read the string in the system's code page, not
// as UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvane::platform {

// The path that UTF-8 text (an argument, a configuration value, a JSON
// field) names: the one way text becomes a path. On Windows invalid bytes
// become U+FFFD; on Linux they are kept as they are.
std::filesystem::path utf8_path(std::string_view text);

// The path as the byte string text-handling code works on: its bytes as they
// are on Linux; on Windows its UTF-8 form, an unpaired surrogate becoming
// U+FFFD (where path::string() would throw).
std::string path_bytes(const std::filesystem::path& path);

// The path for messages and answers: its bytes with every byte that is not
// valid UTF-8 shown as U+FFFD, so the text is UTF-8 on every system. On
// Windows every separator is written '\', as the system writes paths, however
// the path was joined ('/' from a table's URI or a caller's text included).
// Never for what is stored or handed on: path_bytes keeps the path's text.
std::string display_path(const std::filesystem::path& path);

}  // namespace tolvane::platform
