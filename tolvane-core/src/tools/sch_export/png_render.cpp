// PNG renders of a saved sheet: kicad-cli draws it as SVG (text as
// stroke-font paths), the rasteriser turns that into pixels without fonts.
#include <filesystem>
#include <string>

#include "tolvane_core/kicad/cli/outputs.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/base64.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/kicad/cli/exports.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tools/sch_export/export_tools.hpp"
#include "tools/sch_export/sheet_png.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::sch_export {

// Draws a saved sheet as SVG, turns that SVG into PNG bytes and, for the tool, publishes them as a
// file. The SVG passes between the two steps as bytes in memory, so the rasteriser needs nothing
// from the export's temporary folder. For a tool call, read_png checks the arguments first and
// render_schematic_png works from the typed request. That body calls export_sheet_svg itself
// instead of render_sheet_png, because it has a monochrome choice and words a rasteriser refusal
// its own way. The width reader and the image answer also serve the visual baselines.
Result<std::string> export_sheet_svg(std::string_view kicad_cli, const fs::path& schematic, bool black_and_white) {
  // Every call has a folder of its own, removed on every path when it ends.
  TOLVANE_ASSIGN_OR_RETURN(auto folder, cli::create_unique_dir(platform::temp_dir(), "tolvane-render-"));
  TOLVANE_ASSIGN_OR_RETURN(auto svg, cli::run_schematic_svg_export(kicad_cli, schematic, folder.path(), {black_and_white, std::nullopt}));
  // The bytes must be read here: `folder` is removed as this function returns, and the SVG with
  // it, so handing back the path would give the caller a file that is gone.
  return sexp::read_file_bytes(svg);
}

Result<render::RenderedPng> render_sheet_png(std::string_view kicad_cli, const fs::path& schematic,
                                             std::uint32_t width_px) {
  TOLVANE_ASSIGN_OR_RETURN(auto svg, export_sheet_svg(kicad_cli, schematic, false));
  return render::rasterize_svg_to_png(svg, width_px);
}

std::optional<std::uint32_t> json_u32(const json& value) {
  // The unsigned test comes first because is_number_integer is true for unsigned values too. A
  // parsed 1600 is stored as unsigned, while a json built from a C++ int is signed and takes the
  // second branch. 4294967296 fits neither cast and falls through to nullopt, as do -1 and any
  // fraction.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(v);
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0 && v <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

Result<std::uint32_t> width_px_arg(const json& args) {
  auto it = args.find("width_px");
  // The same default stands in the tool schemas, so the two numbers have to change together.
  if (it == args.end()) return 1600;
  // Only an integer written as one: 1600.0 or "1600" is refused like 0 and -1.
  if (auto value = json_u32(*it); value && *value >= 1 && *value <= 4096) return *value;
  return std::unexpected(refuse(ToolError::invalid_argument("width_px", "must be an integer in 1..=4096"),
                                "Argument 'width_px' must be an integer between 1 and 4096"));
}

CallToolResult png_tool_result(const json& result, bool inline_image, std::string_view png) {
  if (!inline_image) return json_text_result(result);
  return json_text_result_with_image(result, base64_encode(png), "image/png");
}

Result<PngRequest> read_png(const json& args) {
  PngRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.width_px, width_px_arg(args));
  TOLVANE_ASSIGN_OR_RETURN(request.inline_image, flag_arg(args, "inline", false, FlagRefusal::UseFallback));
  TOLVANE_ASSIGN_OR_RETURN(request.monochrome, flag_arg(args, "monochrome", false, FlagRefusal::UseFallback));
  TOLVANE_ASSIGN_OR_RETURN(request.output, optional_path_arg(args, "output"));
  return request;
}

ToolAnswer render_schematic_png(const PngRequest& request, const ServerContext& ctx) {
  const std::string& schematic = request.schematic;
  const std::uint32_t width = request.width_px;
  const bool inline_image = request.inline_image;
  const bool monochrome = request.monochrome;
  // Without an output, "sheets/power.kicad_sch" is drawn to "sheets/power.png".
  const fs::path output = request.output.value_or(platform::utf8_path(schematic).replace_extension("png"));
  TOLVANE_TRY(cli::check_output(output, {".png"}));
  const fs::path name = output.filename();
  // Staging stores the picture under this name, so it has to be a real entry name: "pictures/" has
  // an empty one.
  if (name.empty() || name == "." || name == "..") return fail("PNG output " + platform::display_path(output) + " has no file name");
  // The output's folder is held from here on: the picture moves into that
  // folder, whatever a link put at the output or above it while kicad-cli
  // ran points at.
  TOLVANE_ASSIGN_OR_RETURN(auto staging, cli::create_export_staging_dir(output));

  TOLVANE_ASSIGN_OR_RETURN(auto svg, export_sheet_svg(ctx.options.kicad_cli, platform::utf8_path(schematic), monochrome));
  // A failed export returns through the macro above, whereas a rasteriser refusal is answered as
  // error text that says the export itself worked.
  auto png = render::rasterize_svg_to_png(svg, width);
  if (!png) return error_text_result("kicad-cli exported the sheet but rasterization refused it: " + png.error().message());

  TOLVANE_ASSIGN_OR_RETURN(auto staged, cli::stage_bytes(staging, name, png->data));
  // The export and the rasterising are over by now, so a failure in either leaves an earlier
  // picture at `output` as it was.
  TOLVANE_TRY(cli::publish_staged_artifact(staging, staged, output, "PNG"));
  // Both sizes come from the finished picture, not from the width asked for.
  const json result{{"rendered", platform::display_path(output)},
                    {"width_px", png->width_px},
                    {"height_px", png->height_px},
                    {"png_bytes", png->data.size()},
                    {"monochrome", monochrome}};
  return png_tool_result(result, inline_image, png->data);
}

}  // namespace tolvane::core::sch_export
