// SVG, PDF and netlist exports of a saved schematic. kicad-cli reads the
// schematic itself (these tools never open or lock it) and writes into a
// hidden staging folder beside the target; a produced file is checked and
// only then moved into place, so a failed or half-finished run never replaces
// an earlier export.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "tolvane_core/kicad/cli/outputs.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/kicad/cli/exports.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/kicad/cli/runner.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tools/sch_export/export_tools.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::sch_export {
namespace {

Status create_folder(const fs::path& folder) {
  if (folder.empty()) return ok();
  if (auto made = platform::file_system().create_directories(folder); !made)
    return fail(cli::io_error("cannot create " + platform::display_path(folder),
                              std::error_code(made.error(), std::generic_category())));
  return ok();
}

// The last component of a file target; none for a root or a path ending in
// "." or "..", which name a folder rather than a file.
std::optional<fs::path> target_file_name(const fs::path& target) {
  fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// The folder the SVGs of `output` go to: the folder of an .svg file (none,
// the working folder, for a bare file name), else `output` itself.
fs::path svg_output_folder(const fs::path& output) {
  if (platform::is_directory(output)) return output;
  if (tolvane::text::ascii_lower(platform::path_bytes(output.extension())) == ".svg") return output.parent_path();
  return output;
}

}  // namespace

Result<SchematicSvgRequest> read_schematic_svg(const json& args) {
  SchematicSvgRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.output, text_arg(args, "output"));
  TOLVANE_ASSIGN_OR_RETURN(request.black_and_white,
                           flag_arg(args, "black_and_white", false, FlagRefusal::UseFallback));
  TOLVANE_ASSIGN_OR_RETURN(request.theme, optional_text_arg(args, "theme"));
  return request;
}

ToolAnswer export_schematic_svg(const SchematicSvgRequest& request, const ServerContext& ctx) {
  const std::string& schematic = request.schematic;
  const std::string& output = request.output;
  const bool black_and_white = request.black_and_white;
  const std::optional<std::string>& theme = request.theme;

  // kicad-cli names the SVGs itself, one per sheet instance: an `output`
  // naming an .svg file gets the root sheet's SVG under that very name (a
  // name of kicad-cli's beside it could replace a user's file); any other
  // `output` is a folder that gets every sheet's, made when missing.
  const fs::path wanted = platform::utf8_path(output);
  const fs::path folder = svg_output_folder(wanted);
  TOLVANE_TRY(create_folder(folder));
  const bool one_file = folder != wanted;
  TOLVANE_ASSIGN_OR_RETURN(auto svgs, one_file ? cli::run_schematic_svg_export_to(ctx.options.kicad_cli, platform::utf8_path(schematic), wanted,
                                                          {black_and_white, theme})
                       : cli::run_schematic_svg_export_files(ctx.options.kicad_cli, platform::utf8_path(schematic),
                                                             folder, {black_and_white, theme}));
  json files = json::array();
  // The files as the system writes paths (the folder is the caller's text,
  // the names kicad-cli's).
  for (const fs::path& f : svgs.files) files.push_back(platform::display_path(f));
  return json_text_result(json{{"black_and_white", black_and_white},
                               {"exported", platform::display_path(svgs.root)},
                               {"files", std::move(files)},
                               {"theme", theme ? json(*theme) : json(nullptr)}});
}

Result<SchematicPdfRequest> read_schematic_pdf(const json& args) {
  SchematicPdfRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.output, text_arg(args, "output"));
  TOLVANE_ASSIGN_OR_RETURN(request.black_and_white,
                           flag_arg(args, "black_and_white", false, FlagRefusal::UseFallback));
  TOLVANE_ASSIGN_OR_RETURN(request.all_sheets, flag_arg(args, "all_sheets", true, FlagRefusal::UseFallback));
  return request;
}

ToolAnswer export_schematic_pdf(const SchematicPdfRequest& request, const ServerContext& ctx) {
  constexpr std::string_view kWhat = "schematic PDF";
  const std::string& schematic = request.schematic;
  const std::string& output = request.output;
  const bool black_and_white = request.black_and_white;
  const bool all_sheets = request.all_sheets;

  const fs::path target = platform::utf8_path(output);
  TOLVANE_TRY(cli::check_output(target, {".pdf"}));
  TOLVANE_TRY(create_folder(target.parent_path()));
  TOLVANE_ASSIGN_OR_RETURN(auto staging, cli::create_export_staging_dir(target));
  auto name = target_file_name(target);
  if (!name) return fail("schematic PDF output has no file name");
  const fs::path staged = staging.path() / *name;
  TOLVANE_TRY(cli::run_kicad_cli(
      {ctx.options.kicad_cli, cli::schematic_pdf_args(platform::path_bytes(staged), schematic, black_and_white, all_sheets),
       cli::kKicadCliTimeout}));
  TOLVANE_TRY(cli::publish_staged_artifact(staging, staged, target, kWhat));
  return json_text_result(
      json{{"all_sheets", all_sheets}, {"black_and_white", black_and_white}, {"exported", output}});
}

// kicad-cli would write the netlist straight over `output`, so a run that
// fails part-way would leave a broken file where a good netlist stood; it is
// staged and published like the other exports instead.
Result<NetlistRequest> read_netlist(const json& args) {
  NetlistRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.output, text_arg(args, "output"));
  TOLVANE_ASSIGN_OR_RETURN(auto format, optional_text_arg(args, "format"));
  if (format) request.format = std::move(*format);
  return request;
}

ToolAnswer generate_netlist(const NetlistRequest& request, const ServerContext& ctx) {
  constexpr std::string_view kWhat = "netlist";
  const std::string& schematic = request.schematic;
  const std::string& output = request.output;
  const std::string& format = request.format;

  const fs::path target = platform::utf8_path(output);
  TOLVANE_TRY(cli::check_netlist_output(target));
  TOLVANE_TRY(create_folder(target.parent_path()));
  TOLVANE_ASSIGN_OR_RETURN(auto staging, cli::create_export_staging_dir(target));
  auto name = target_file_name(target);
  if (!name) return fail("netlist output has no file name");
  const fs::path staged = staging.path() / *name;
  TOLVANE_TRY(cli::netlist_export_args(ctx.options.kicad_cli, platform::utf8_path(schematic), staged, format));
  TOLVANE_TRY(cli::publish_staged_artifact(staging, staged, target, kWhat));
  return json_text_result(json{{"exported", output}, {"format", format}});
}

}  // namespace tolvane::core::sch_export
