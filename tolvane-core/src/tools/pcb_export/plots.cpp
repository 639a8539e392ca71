// Gerber and drill files, and board plots to PDF and SVG.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "tolvane_core/kicad/cli/outputs.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/kicad/cli/exports.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/kicad/cli/export_args.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_core/kicad/cli/export_frame.hpp"
#include "tools/pcb_export/pcb_export_tools.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::pcb_export {

Result<GerberRequest> read_gerber(const json& args) {
  GerberRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(r.output_dir, text_arg(args, "output_dir"));
  TOLVANE_ASSIGN_OR_RETURN(r.drill_file, flag_arg(args, "drill_file", true, FlagRefusal::UseFallback));
  TOLVANE_ASSIGN_OR_RETURN(auto named, text_list_arg(args, "layers", ListRefusal::LayerNames));
  r.layers = std::move(named).value_or(std::vector<std::string>{});
  return r;
}

ToolAnswer export_gerber(const GerberRequest& r, const ServerContext& ctx) {
  std::vector<std::string> layers = r.layers;
  if (layers.empty()) {
    TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(platform::utf8_path(r.board)));
    TOLVANE_ASSIGN_OR_RETURN(auto defaults, default_fabrication_layers(text));
    layers = std::move(defaults);
  }

  const fs::path folder = platform::utf8_path(r.output_dir);
  // What stands at the folder's path is judged before anything is made
  // there (a file is refused as the output it is, not failed on), and the
  // folder is held from here to the drill files: both land in the folder
  // named, whatever is put in place of its path meanwhile.
  TOLVANE_ASSIGN_OR_RETURN(auto staging, cli::create_folder_export_staging_dir(folder));
  TOLVANE_TRY(staging.output_folder());

  TOLVANE_ASSIGN_OR_RETURN(auto published, cli::run_gerber_export(ctx.options.kicad_cli, platform::utf8_path(r.board), staging, layers));
  // The Gerber files stay published when the drill export fails after them.
  if (r.drill_file) {
    TOLVANE_ASSIGN_OR_RETURN(auto drill_staging, staging.nested());
    TOLVANE_ASSIGN_OR_RETURN(auto drills, cli::run_drill_export(ctx.options.kicad_cli, platform::utf8_path(r.board), drill_staging));
    published.insert(published.end(), drills.begin(), drills.end());
  }
  std::vector<std::string> files;
  for (const fs::path& p : published)
    if (p.has_filename()) files.push_back(platform::path_bytes(p.filename()));
  std::sort(files.begin(), files.end());
  return json_text_result(json{{"files", files}, {"layers", layers}, {"output_dir", r.output_dir}, {"success", true}});
}

// Of the layers only the texts are plotted.
Result<PlotRequest> read_plot(const json& args) {
  PlotRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(r.output, text_arg(args, "output"));
  TOLVANE_ASSIGN_OR_RETURN(auto layers, text_list_arg(args, "layers", ListRefusal::SkipOthers));
  r.layers = std::move(layers).value_or(std::vector<std::string>{});
  TOLVANE_ASSIGN_OR_RETURN(r.black_and_white, flag_arg(args, "black_and_white", false, FlagRefusal::UseFallback));
  return r;
}

namespace {

// The layers plotted: those named, or else every layer the board enables.
Result<std::vector<std::string>> plotted_layers(const PlotRequest& r) {
  if (!r.layers.empty()) return r.layers;
  TOLVANE_ASSIGN_OR_RETURN(const std::string text, sexp::read_file_string(platform::utf8_path(r.board)));
  return board_enabled_layers(text);
}

CallToolResult plot_result(const PlotRequest& r) {
  return json_text_result(json{{"black_and_white", r.black_and_white}, {"output", r.output}, {"success", true}});
}

}  // namespace

ToolAnswer export_pdf(const PlotRequest& r, const ServerContext& ctx) {
  TOLVANE_ASSIGN_OR_RETURN(const auto layers, plotted_layers(r));
  TOLVANE_TRY(cli::check_output(platform::utf8_path(r.output), {".pdf"}));
  TOLVANE_TRY(cli::run_pcb_pdf_export(ctx.options.kicad_cli, platform::utf8_path(r.board),
                                      platform::utf8_path(r.output), layers, r.black_and_white));
  return plot_result(r);
}

ToolAnswer export_svg(const PlotRequest& r, const ServerContext& ctx) {
  TOLVANE_ASSIGN_OR_RETURN(const auto layers, plotted_layers(r));
  TOLVANE_TRY(cli::check_output(platform::utf8_path(r.output), {".svg"}));
  TOLVANE_TRY(cli::run_cli_staged(ctx.options.kicad_cli, r.output, "board SVG", [&](const std::string& staged) {
    return cli::pcb_plot_args("svg", staged, r.board, layers, r.black_and_white);
  }));
  return plot_result(r);
}

}  // namespace tolvane::core::pcb_export
