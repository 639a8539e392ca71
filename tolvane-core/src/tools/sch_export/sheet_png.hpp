// The road from a saved sheet to pixels shared by the PNG render and the
// visual baselines: kicad-cli's SVG export into a private temporary folder,
// then the rasteriser.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_render/raster.hpp"

namespace tolvane::core::sch_export {

// The SVG kicad-cli draws for the sheet's own page (its other sheets' SVGs
// are removed with the temporary folder).
Result<std::string> export_sheet_svg(std::string_view kicad_cli, const std::filesystem::path& schematic,
                                     bool black_and_white);

// The sheet in colour at `width_px`; a refusal of the rasteriser keeps its own message.
Result<render::RenderedPng> render_sheet_png(std::string_view kicad_cli, const std::filesystem::path& schematic,
                                             std::uint32_t width_px);

// A JSON integer (not one written as a fraction) in 0..2^32-1.
std::optional<std::uint32_t> json_u32(const json& value);

// `width_px`: 1600 when absent; an integer 1..4096, else refused as an
// invalid_argument (null too: only an absent width is the default).
Result<std::uint32_t> width_px_arg(const json& args);

// The result object as text, and the PNG as a Base64 image item after it when asked.
CallToolResult png_tool_result(const json& result, bool inline_image, std::string_view png);


}  // namespace tolvane::core::sch_export
