// The bill of materials, the pick-and-place position file and the netlist.
#include "tolvane_core/args.hpp"
#include "tolvane_core/cli/exports.hpp"
#include "tolvane_core/tool_error.hpp"
#include "tolvane_core/tools/pcb_export_args.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tools/pcb_export/frame.hpp"
#include "tools/pcb_export/pcb_export_tools.hpp"

namespace tolvane::core::pcb_export {

Result<CallToolResult> export_bom(const json& args, const ServerContext& ctx) {
  auto schematic = get_string_arg(args, "schematic");
  if (!schematic) return std::unexpected(std::move(schematic).error());
  auto output = get_string_arg(args, "output");
  if (!output) return std::unexpected(std::move(output).error());
  const std::string format = text_or(args, "format", "csv");
  if (format != "csv") return invalid_argument_result("format", "only 'csv' is supported, got '" + format + "'");
  cli::BomOptions options;
  options.fields = text_or_none(args, "fields");
  options.labels = text_or_none(args, "labels");
  options.group_by = text_or_none(args, "group_by");
  options.exclude_dnp = flag_or(args, "exclude_dnp", true);
  TOLVANE_TRY(sexp::check_output_target(*output, {".csv", ".tsv", ".txt", ".xml"}));
  TOLVANE_TRY(cli::run_bom_export(ctx.options.kicad_cli, *schematic, *output, options));
  return json_text_result(json{{"exclude_dnp", options.exclude_dnp},
                               {"fields", options.fields ? json(*options.fields) : json(nullptr)},
                               {"format", format},
                               {"output", *output},
                               {"success", true}});
}

Result<CallToolResult> export_position_file(const json& args, const ServerContext& ctx) {
  auto board = get_string_arg(args, "board");
  if (!board) return std::unexpected(std::move(board).error());
  auto output = get_string_arg(args, "output");
  if (!output) return std::unexpected(std::move(output).error());
  cli::PositionOptions options;
  options.format = text_or(args, "format", "csv");
  options.side = text_or(args, "side", "both");
  options.units = text_or(args, "units", "mm");
  // The position file keeps do-not-populate parts; only the BOM leaves them out.
  options.exclude_dnp = false;
  if (auto problem = check_position_file_options(options.format, options.side, options.units))
    return invalid_argument_result(std::move(problem->field), std::move(problem->problem));
  TOLVANE_TRY(sexp::check_output_target(*output, {".pos", ".csv", ".gbr", ".txt"}));
  TOLVANE_TRY(cli::run_position_export(ctx.options.kicad_cli, *board, *output, options));
  json result{{"format", options.format}, {"output", *output}, {"side", options.side}, {"success", true}};
  if (options.format != "gerber") result["units"] = options.units;
  return json_text_result(result);
}

Result<CallToolResult> export_netlist(const json& args, const ServerContext& ctx) {
  auto board = get_string_arg(args, "board");
  if (!board) return std::unexpected(std::move(board).error());
  auto output = get_string_arg(args, "output");
  if (!output) return std::unexpected(std::move(output).error());
  const std::string format = text_or(args, "format", "kicad");
  TOLVANE_TRY(cli::check_netlist_output(*output));
  TOLVANE_TRY(run_cli(ctx, cli::netlist_args(*output, *board, format)));
  return json_text_result(json{{"format", format}, {"output", *output}, {"success", true}});
}

}  // namespace tolvane::core::pcb_export
