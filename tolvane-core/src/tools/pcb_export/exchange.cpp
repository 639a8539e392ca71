// Exchange formats for mechanical CAD and CAM: DXF, 3D models, ODB++, GenCAD
// and IPC-2581. kicad-cli writes each requested path itself; nothing here
// stages or inspects what it wrote.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "tolvane_core/args.hpp"
#include "tolvane_core/cli/args.hpp"
#include "tolvane_core/cli/publish.hpp"
#include "tolvane_core/tool_error.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tools/pcb_export/frame.hpp"
#include "tools/pcb_export/pcb_export_tools.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::pcb_export {
namespace {

// Every entry's name, files and folders alike, whoever wrote it. A folder
// that cannot be read gives what was read so far: the export itself succeeded.
std::vector<std::string> folder_entry_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(cli::decode_utf8_lossy(it->path().filename().native()));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<CallToolResult> export_dxf(const json& args, const ServerContext& ctx) {
  auto board = get_string_arg(args, "board");
  if (!board) return std::unexpected(std::move(board).error());
  auto output_dir = get_string_arg(args, "output_dir");
  if (!output_dir) return std::unexpected(std::move(output_dir).error());
  auto layers = args.find("layers");
  if (layers == args.end() || !layers->is_array())
    return invalid_argument_result("layers", "missing or not an array");
  const std::string joined = join_commas(string_elements(args, "layers"));

  const fs::path folder(*output_dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(cli::io_error("cannot create " + folder.string(), ec));

  cli::ArgList a{"pcb", "export", "dxf", "--output", cli::path_operand(*output_dir)};
  if (!joined.empty()) {
    a.push_back("--layers");
    a.push_back(joined);
  }
  a.push_back("--mode-multi");
  a.push_back(cli::path_operand(*board));
  TOLVANE_TRY(run_cli(ctx, std::move(a)));
  return json_text_result(
      json{{"files", folder_entry_names(folder)}, {"output_dir", *output_dir}, {"success", true}});
}

Result<CallToolResult> export_3d(const json& args, const ServerContext& ctx) {
  auto board = get_string_arg(args, "board");
  if (!board) return std::unexpected(std::move(board).error());
  auto output = get_string_arg(args, "output");
  if (!output) return std::unexpected(std::move(output).error());
  const std::string format = text_or(args, "format", "step");
  const bool include_unspecified = flag_or(args, "include_unspecified", false);
  TOLVANE_TRY(sexp::check_output_target(*output, {".step", ".stp", ".stpz", ".wrl", ".vrml", ".glb", ".gltf", ".brep",
                                                  ".stl", ".ply", ".u3d", ".xao", ".pdf"}));
  auto a = cli::pcb_3d_export_args(*output, *board, format, include_unspecified,
                                   cli::installed_kicad_cli_version(ctx.options.kicad_cli));
  if (!a) return std::unexpected(std::move(a).error());
  TOLVANE_TRY(run_cli(ctx, std::move(*a)));
  return json_text_result(json{
      {"format", format}, {"include_unspecified", include_unspecified}, {"output", *output}, {"success", true}});
}

Result<CallToolResult> export_odb(const json& args, const ServerContext& ctx) {
  auto board = get_string_arg(args, "board");
  if (!board) return std::unexpected(std::move(board).error());
  auto output = get_string_arg(args, "output");
  if (!output) return std::unexpected(std::move(output).error());
  const std::string units = text_or(args, "units", "mm");
  const std::string compression = text_or(args, "compression", "zip");
  // Without compression the output is a folder, named without an extension.
  TOLVANE_TRY(sexp::check_output_target(*output, {".zip", ".tgz", ""}));
  TOLVANE_TRY(run_cli(ctx, {"pcb", "export", "odb", "--output", cli::path_operand(*output), "--units", units,
                            "--compression", compression, cli::path_operand(*board)}));
  return json_text_result(
      json{{"compression", compression}, {"output", *output}, {"success", true}, {"units", units}});
}

Result<CallToolResult> export_gencad(const json& args, const ServerContext& ctx) {
  auto board = get_string_arg(args, "board");
  if (!board) return std::unexpected(std::move(board).error());
  auto output = get_string_arg(args, "output");
  if (!output) return std::unexpected(std::move(output).error());
  TOLVANE_TRY(sexp::check_output_target(*output, {".cad"}));
  TOLVANE_TRY(run_cli(ctx, {"pcb", "export", "gencad", "--output", cli::path_operand(*output), cli::path_operand(*board)}));
  return json_text_result(json{{"output", *output}, {"success", true}});
}

Result<CallToolResult> export_ipc2581(const json& args, const ServerContext& ctx) {
  auto board = get_string_arg(args, "board");
  if (!board) return std::unexpected(std::move(board).error());
  auto output = get_string_arg(args, "output");
  if (!output) return std::unexpected(std::move(output).error());
  const std::string units = text_or(args, "units", "mm");
  const bool compress = flag_or(args, "compress", false);
  TOLVANE_TRY(sexp::check_output_target(*output, {".xml", ".zip"}));
  cli::ArgList a{"pcb", "export", "ipc2581", "--output", cli::path_operand(*output), "--units", units};
  if (compress) a.push_back("--compress");
  a.push_back(cli::path_operand(*board));
  TOLVANE_TRY(run_cli(ctx, std::move(a)));
  return json_text_result(json{{"compress", compress}, {"output", *output}, {"success", true}, {"units", units}});
}

}  // namespace tolvane::core::pcb_export
