// Reading the Windows registry, for finding installed programs. Nothing here
// writes. Linux has no registry: every key is missing there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

enum class RegistryHive { current_user, local_machine };
// A 64-bit system keeps a separate registry tree for 32-bit programs.
enum class RegistryView { bits64, bits32 };

// The names of a key's subkeys, in registry order; none when the key cannot
// be opened for reading. Key paths are UTF-8 with backslashes
// ("SOFTWARE\\KiCad\\9.0").
std::optional<std::vector<std::string>> registry_subkeys(RegistryHive hive, RegistryView view,
                                                         std::string_view key);

// A string value (REG_SZ, or REG_EXPAND_SZ as stored, unexpanded) as UTF-8;
// an empty name is the key's default value. None when the key or the value is
// missing or the value is not a string.
std::optional<std::string> registry_string(RegistryHive hive, RegistryView view, std::string_view key,
                                           std::string_view name);

// Whether the system's named-pipe namespace ("\\.\pipe") holds a pipe of
// this name, compared without regard to letter case (full Unicode
// lowercasing, as Windows compares names). False where the listing cannot be
// read, and always on Linux, which has no such namespace.
bool named_pipe_exists(std::string_view name);

}  // namespace tolvane::platform
