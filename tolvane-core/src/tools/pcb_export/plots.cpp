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

Result<CallToolResult> export_gerber(const json& args, const ServerContext& ctx) {
  auto board = get_string_arg(args, "board");
  if (!board) return std::unexpected(std::move(board).error());
  auto output_dir = get_string_arg(args, "output_dir");
  if (!output_dir) return std::unexpected(std::move(output_dir).error());
  TOLVANE_ASSIGN_OR_RETURN(const bool drill_file, flag_arg(args, "drill_file", true, FlagRefusal::UseFallback));
  TOLVANE_ASSIGN_OR_RETURN(auto named, text_list_arg(args, "layers", ListRefusal::LayerNames));
  auto layers = std::move(named).value_or(std::vector<std::string>{});

  if (layers.empty()) {
    auto text = sexp::read_file_string(platform::utf8_path(*board));
    if (!text) return std::unexpected(std::move(text).error());
    auto defaults = default_fabrication_layers(*text);
    if (!defaults) return std::unexpected(std::move(defaults).error());
    layers = std::move(*defaults);
  }

  const fs::path folder = platform::utf8_path(*output_dir);
  if (auto made = platform::file_system().create_directories(folder); !made)
    return fail(cli::io_error("cannot create " + platform::display_path(folder),
                              std::error_code(made.error(), std::generic_category())));

  auto published = cli::run_gerber_export(ctx.options.kicad_cli, platform::utf8_path(*board), folder, layers);
  if (!published) return std::unexpected(std::move(published).error());
  // The Gerber files stay published when the drill export fails after them.
  if (drill_file) {
    auto drills = cli::run_drill_export(ctx.options.kicad_cli, platform::utf8_path(*board), folder);
    if (!drills) return std::unexpected(std::move(drills).error());
    published->insert(published->end(), drills->begin(), drills->end());
  }
  std::vector<std::string> files;
  for (const fs::path& p : *published)
    if (p.has_filename()) files.push_back(platform::path_bytes(p.filename()));
  std::sort(files.begin(), files.end());
  return json_text_result(json{{"files", files}, {"layers", layers}, {"output_dir", *output_dir}, {"success", true}});
}

namespace {

struct PlotArgs {
  std::string board;
  std::string output;
  std::vector<std::string> layers;
  bool black_and_white = false;
};

// No layers named means every layer the board enables.
Result<PlotArgs> read_plot_args(const json& args) {
  auto board = get_string_arg(args, "board");
  if (!board) return std::unexpected(std::move(board).error());
  auto output = get_string_arg(args, "output");
  if (!output) return std::unexpected(std::move(output).error());
  TOLVANE_ASSIGN_OR_RETURN(auto layers, text_list_arg(args, "layers", ListRefusal::SkipOthers));
  TOLVANE_ASSIGN_OR_RETURN(const bool black_and_white,
                           flag_arg(args, "black_and_white", false, FlagRefusal::UseFallback));
  PlotArgs plot{std::move(*board), std::move(*output), std::move(layers).value_or(std::vector<std::string>{}),
                black_and_white};
  if (plot.layers.empty()) {
    auto text = sexp::read_file_string(platform::utf8_path(plot.board));
    if (!text) return std::unexpected(std::move(text).error());
    auto enabled = board_enabled_layers(*text);
    if (!enabled) return std::unexpected(std::move(enabled).error());
    plot.layers = std::move(*enabled);
  }
  return plot;
}

CallToolResult plot_result(const PlotArgs& a) {
  return json_text_result(json{{"black_and_white", a.black_and_white}, {"output", a.output}, {"success", true}});
}

}  // namespace

Result<CallToolResult> export_pdf(const json& args, const ServerContext& ctx) {
  auto a = read_plot_args(args);
  if (!a) return std::unexpected(std::move(a).error());
  TOLVANE_TRY(cli::check_output(platform::utf8_path(a->output), {".pdf"}));
  TOLVANE_TRY(cli::run_pcb_pdf_export(ctx.options.kicad_cli, platform::utf8_path(a->board),
                                      platform::utf8_path(a->output), a->layers, a->black_and_white));
  return plot_result(*a);
}

Result<CallToolResult> export_svg(const json& args, const ServerContext& ctx) {
  auto a = read_plot_args(args);
  if (!a) return std::unexpected(std::move(a).error());
  TOLVANE_TRY(cli::check_output(platform::utf8_path(a->output), {".svg"}));
  TOLVANE_TRY(cli::run_cli_staged(ctx.options.kicad_cli, a->output, "board SVG", [&](const std::string& staged) {
    return cli::pcb_plot_args("svg", staged, a->board, a->layers, a->black_and_white);
  }));
  return plot_result(*a);
}

}  // namespace tolvane::core::pcb_export
