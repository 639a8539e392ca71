// Exchange formats for mechanical CAD and CAM: DXF, 3D models, ODB++, GenCAD
// and IPC-2581. kicad-cli writes each requested path itself (checked to be
// there after the run), except the 3D model, which is staged: KiCad 9 ends a STEP export whose footprints lack
// some 3D models with exit code 2 after writing a complete file, so only the
// finished run decides whether its file replaces the output.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "tolvane_core/kicad/cli/outputs.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/kicad/cli/runner.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tolvane_core/kicad/cli/export_frame.hpp"
#include "tools/pcb_export/pcb_export_tools.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::pcb_export {

using cli::join_commas;
using cli::run_cli_writing;

namespace {

// The names of the files published, sorted.
std::vector<std::string> published_names(const std::vector<fs::path>& files) {
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(cli::decode_utf8_lossy(platform::path_bytes(file.filename())));
  std::sort(names.begin(), names.end());
  return names;
}

// The footprints whose 3D model kicad-cli could not add, as it reports them:
// "Could not add 3D model for C1." then "File not found: <model path>".
std::vector<std::string> missing_3d_models(std::string_view output) {
  std::vector<std::string> warnings;
  constexpr std::string_view kCouldNot = "Could not add 3D model for ";
  constexpr std::string_view kNotFound = "File not found: ";
  auto lines = cli::split_stderr_lines(output);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = text::trim_unicode(lines[i]);
    if (!line.starts_with(kCouldNot)) continue;
    std::string_view reference = line.substr(kCouldNot.size());
    if (reference.ends_with('.')) reference.remove_suffix(1);
    std::string warning = "3D model of " + std::string(reference) + " was not added";
    if (i + 1 < lines.size()) {
      std::string_view next = text::trim_unicode(lines[i + 1]);
      if (next.starts_with(kNotFound)) {
        warning += ": file not found: " + std::string(next.substr(kNotFound.size()));
        ++i;
      }
    }
    warnings.push_back(std::move(warning));
  }
  return warnings;
}

}  // namespace

Result<BoardOutputRequest> read_board_output(const json& args) {
  BoardOutputRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(r.output, text_arg(args, "output"));
  return r;
}

// Of the layers only the texts count; an empty list is kicad-cli's to refuse.
Result<DxfRequest> read_dxf(const json& args) {
  DxfRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(r.output_dir, text_arg(args, "output_dir"));
  TOLVANE_TRY(array_arg(args, "layers"));
  TOLVANE_ASSIGN_OR_RETURN(auto named, text_list_arg(args, "layers", ListRefusal::SkipOthers));
  r.layers = std::move(named).value_or(std::vector<std::string>{});
  return r;
}

ToolAnswer export_dxf(const DxfRequest& r, const ServerContext& ctx) {
  const std::string joined = join_commas(r.layers);

  const fs::path folder = platform::utf8_path(r.output_dir);
  TOLVANE_TRY(cli::check_output_folder(folder));
  if (auto made = platform::file_system().create_directories(folder); !made)
    return fail(cli::io_error("cannot create " + platform::display_path(folder),
                              std::error_code(made.error(), std::generic_category())));

  // kicad-cli names the files itself, one per layer: they are staged and
  // each moves into the folder by the output rule, so kicad-cli never
  // writes through what stands there under those names.
  TOLVANE_ASSIGN_OR_RETURN(auto staging, cli::create_folder_export_staging_dir(folder));
  TOLVANE_ASSIGN_OR_RETURN(auto staging_arg, cli::path_text(staging.path(), "DXF staging folder path"));
  cli::ArgList a{"pcb", "export", "dxf", "--output", cli::path_operand(staging_arg)};
  if (!joined.empty()) {
    a.push_back("--layers");
    a.push_back(joined);
  }
  a.push_back("--mode-multi");
  a.push_back(cli::path_operand(r.board));
  TOLVANE_TRY(cli::run_cli(ctx.options.kicad_cli, std::move(a)));
  std::vector<fs::path> staged;
  if (auto names = staging.folder().list())
    for (const std::string& name : *names) staged.push_back(staging.path() / platform::utf8_path(name));
  if (staged.empty()) return fail("DXF export reported success but wrote nothing into " + platform::display_path(folder));
  TOLVANE_ASSIGN_OR_RETURN(auto published, cli::publish_staged_files(staging, staged, "DXF"));
  // The files this export wrote, not what the folder held before.
  return json_text_result(
      json{{"files", published_names(published)}, {"output_dir", r.output_dir}, {"success", true}});
}

Result<Export3dRequest> read_3d(const json& args) {
  Export3dRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(r.output, text_arg(args, "output"));
  TOLVANE_ASSIGN_OR_RETURN(const auto format, optional_text_arg(args, "format"));
  r.format = format.value_or("step");
  TOLVANE_ASSIGN_OR_RETURN(r.include_unspecified,
                           flag_arg(args, "include_unspecified", false, FlagRefusal::UseFallback));
  return r;
}

ToolAnswer export_3d(const Export3dRequest& r, const ServerContext& ctx) {
  const std::string& format = r.format;
  const bool include_unspecified = r.include_unspecified;
  TOLVANE_TRY(cli::check_output(
      platform::utf8_path(r.output),
      {".step", ".stp", ".stpz", ".wrl", ".vrml", ".glb", ".gltf", ".brep", ".stl", ".ply", ".u3d", ".xao", ".pdf"}));
  const fs::path target = platform::utf8_path(r.output);
  const auto version = cli::installed_kicad_cli_version(ctx.options.kicad_cli);
  // The format is checked before anything is made on disk.
  TOLVANE_TRY(cli::pcb_3d_export_args(r.output, r.board, format, include_unspecified, version));
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return fail("3D model output has no file name");
  TOLVANE_ASSIGN_OR_RETURN(auto staging, cli::create_export_staging_dir(target));
  TOLVANE_ASSIGN_OR_RETURN(auto staged, cli::path_text(staging.path() / name, "3D model output path"));
  TOLVANE_ASSIGN_OR_RETURN(auto a, cli::pcb_3d_export_args(staged, r.board, format, include_unspecified, version));

  TOLVANE_ASSIGN_OR_RETURN(auto run, cli::run_kicad_cli_exit({ctx.options.kicad_cli, std::move(a), cli::kKicadCliTimeout}));
  std::vector<std::string> warnings = missing_3d_models(run.stdout_text + "\n" + run.stderr_text);
  const auto staged_size = platform::file_size(platform::utf8_path(staged));
  const bool written = staged_size && *staged_size > 0;
  // Exit code 2 with a written file and missing models reported is KiCad's
  // finished export; any other failure leaves the output as it was.
  if (run.exit_code != 0 && !(run.exit_code == 2 && written && !warnings.empty()))
    return fail(cli::kicad_cli_exit_error(run));
  TOLVANE_TRY(cli::publish_staged_artifact(staging, platform::utf8_path(staged), target, "3D model"));
  json result{{"format", format}, {"include_unspecified", include_unspecified}, {"output", r.output}, {"success", true}};
  if (!warnings.empty()) result["warnings"] = warnings;
  return json_text_result(result);
}

// The units and the compression are kicad-cli's to refuse.
Result<OdbRequest> read_odb(const json& args) {
  OdbRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(r.output, text_arg(args, "output"));
  TOLVANE_ASSIGN_OR_RETURN(const auto units, optional_text_arg(args, "units"));
  TOLVANE_ASSIGN_OR_RETURN(const auto compression, optional_text_arg(args, "compression"));
  r.units = units.value_or("mm");
  r.compression = compression.value_or("zip");
  return r;
}

ToolAnswer export_odb(const OdbRequest& r, const ServerContext& ctx) {
  const std::string& units = r.units;
  const std::string& compression = r.compression;
  // Without compression the output is a folder, named without an extension.
  if (compression == "none") TOLVANE_TRY(sexp::check_output_target(platform::utf8_path(r.output), {""}));
  else TOLVANE_TRY(cli::check_output(platform::utf8_path(r.output), {".zip", ".tgz"}));
  auto odb_args = [&](const std::string& out) {
    return cli::ArgList{"pcb", "export", "odb", "--output", cli::path_operand(out), "--units", units,
                        "--compression", compression, cli::path_operand(r.board)};
  };
  // Without compression kicad-cli writes a folder tree of its own, in place.
  if (compression == "none") TOLVANE_TRY(run_cli_writing(ctx.options.kicad_cli, odb_args(r.output), r.output, "ODB++"));
  else TOLVANE_TRY(cli::run_cli_staged(ctx.options.kicad_cli, r.output, "ODB++", odb_args));
  return json_text_result(
      json{{"compression", compression}, {"output", r.output}, {"success", true}, {"units", units}});
}

ToolAnswer export_gencad(const BoardOutputRequest& r, const ServerContext& ctx) {
  TOLVANE_TRY(cli::check_output(platform::utf8_path(r.output), {".cad"}));
  TOLVANE_TRY(cli::run_cli_staged(ctx.options.kicad_cli, r.output, "GenCAD", [&](const std::string& staged) {
    return cli::ArgList{"pcb", "export", "gencad", "--output", cli::path_operand(staged), cli::path_operand(r.board)};
  }));
  return json_text_result(json{{"output", r.output}, {"success", true}});
}

Result<Ipc2581Request> read_ipc2581(const json& args) {
  Ipc2581Request r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(r.output, text_arg(args, "output"));
  TOLVANE_ASSIGN_OR_RETURN(const auto units, optional_text_arg(args, "units"));
  r.units = units.value_or("mm");
  TOLVANE_ASSIGN_OR_RETURN(r.compress, flag_arg(args, "compress", false, FlagRefusal::UseFallback));
  return r;
}

ToolAnswer export_ipc2581(const Ipc2581Request& r, const ServerContext& ctx) {
  const std::string& units = r.units;
  const bool compress = r.compress;
  TOLVANE_TRY(cli::check_output(platform::utf8_path(r.output), {".xml", ".zip"}));
  TOLVANE_TRY(cli::run_cli_staged(ctx.options.kicad_cli, r.output, "IPC-2581", [&](const std::string& staged) {
    cli::ArgList a{"pcb", "export", "ipc2581", "--output", cli::path_operand(staged), "--units", units};
    if (compress) a.push_back("--compress");
    a.push_back(cli::path_operand(r.board));
    return a;
  }));
  return json_text_result(json{{"compress", compress}, {"output", r.output}, {"success", true}, {"units", units}});
}

}  // namespace tolvane::core::pcb_export
