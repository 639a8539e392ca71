// Where the sheet view of a schematic goes: a fixed folder per schematic path
// under the system temporary folder, so that the next view of the same
// schematic replaces the last one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tolvane::core {

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(std::string_view bytes);

// The views root (tolvane-schematic-views in the temporary folder) joined with
// 16 lower-case hex digits hashed from the path's components exactly as
// given: "/" and "\" both separate and repeated separators do not count, but
// a relative and an absolute spelling, or another letter case, differ.
std::filesystem::path schematic_view_dir(std::string_view schematic);

}  // namespace tolvane::core
