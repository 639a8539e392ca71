// The sheet view: one saved schematic rendered to SVG by kicad-cli into a
// fixed folder per schematic path under the system temporary folder, so that
// the next view of the same schematic replaces the last one. The schematic
// itself is never read, locked or changed here: only kicad-cli reads it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

struct ServerContext;

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(std::string_view bytes);

// The views root (tolvane-schematic-views in the temporary folder) joined with
// 16 lower-case hex digits hashed from the path's components exactly as
// given: "/" and "\" both separate and repeated separators do not count, but
// a relative and an absolute spelling, or another letter case, differ.
std::filesystem::path schematic_view_dir(std::string_view schematic);

// The body of get_schematic_view: {bytes, format "svg", schematic, svg}.
Result<CallToolResult> get_schematic_view(const json& arguments, std::shared_ptr<ServerContext> context);

}  // namespace tolvane::core
