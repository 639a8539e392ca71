// The bill of materials, the pick-and-place position file and the netlist.
#include <filesystem>
#include <optional>
#include <system_error>

#include "tolvane_core/kicad/cli/outputs.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/kicad/cli/exports.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/cli/export_args.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tolvane_sexp/legacy_design.hpp"
#include "tolvane_core/kicad/cli/export_frame.hpp"
#include "tools/pcb_export/pcb_export_tools.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::pcb_export {

// Turns tool arguments into typed requests and runs kicad-cli exports from them: a parts list from
// a schematic, a placement file from a board, and a netlist from whichever of the two its format
// needs. A reader stops at the first argument it refuses and fills in defaults for those not
// given, so its exporter works on a complete request. The exporters check the output path before
// kicad-cli starts, return a failure at once, and build the JSON answer only after the run has
// succeeded. The context supplies the kicad-cli path.
Result<BomRequest> read_bom(const json& args) {
  BomRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(r.output, text_arg(args, "output"));
  TOLVANE_ASSIGN_OR_RETURN(const auto format, optional_text_arg(args, "format"));
  r.format = format.value_or("csv");
  // The comparison is exact, so "CSV" is refused just as "xml" is; an absent format has already
  // become "csv" here.
  if (r.format != "csv")
    return std::unexpected(refuse_argument("format", "only 'csv' is supported, got '" + r.format + "'"));
  // These three stay empty optionals when not given, so no default is made up here and the
  // exporter can still tell absent from given.
  TOLVANE_ASSIGN_OR_RETURN(r.options.fields, optional_text_arg(args, "fields"));
  TOLVANE_ASSIGN_OR_RETURN(r.options.labels, optional_text_arg(args, "labels"));
  TOLVANE_ASSIGN_OR_RETURN(r.options.group_by, optional_text_arg(args, "group_by"));
  TOLVANE_ASSIGN_OR_RETURN(r.options.exclude_dnp, flag_arg(args, "exclude_dnp", true, FlagRefusal::UseFallback));
  return r;
}

ToolAnswer export_bom(const BomRequest& r, const ServerContext& ctx) {
  // The extension does not choose the format: r.format is "csv" for a .tsv or .xml name too.
  TOLVANE_TRY(cli::check_output(platform::utf8_path(r.output), {".csv", ".tsv", ".txt", ".xml"}));
  TOLVANE_TRY(cli::run_bom_export(ctx.options.kicad_cli, platform::utf8_path(r.schematic),
                                  platform::utf8_path(r.output), r.options));
  // Fields not given are answered as an explicit null, so the key is there in either case.
  return json_text_result(json{{"exclude_dnp", r.options.exclude_dnp},
                               {"fields", r.options.fields ? json(*r.options.fields) : json(nullptr)},
                               {"format", r.format},
                               {"output", r.output},
                               {"success", true}});
}

Result<PositionFileRequest> read_position_file(const json& args) {
  PositionFileRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(r.output, text_arg(args, "output"));
  TOLVANE_ASSIGN_OR_RETURN(const auto format, optional_text_arg(args, "format"));
  TOLVANE_ASSIGN_OR_RETURN(const auto side, optional_text_arg(args, "side"));
  TOLVANE_ASSIGN_OR_RETURN(const auto units, optional_text_arg(args, "units"));
  // Defaults go in before the check below, which therefore judges the values the export will use:
  // with none of the three given, "csv", "both" and "mm".
  r.options.format = format.value_or("csv");
  r.options.side = side.value_or("both");
  r.options.units = units.value_or("mm");
  // The position file keeps do-not-populate parts; only the BOM leaves them out.
  r.options.exclude_dnp = false;
  if (auto problem = check_position_file_options(r.options.format, r.options.side, r.options.units))
    return std::unexpected(refuse_argument(std::move(problem->field), std::move(problem->problem)));
  return r;
}

ToolAnswer export_position_file(const PositionFileRequest& r, const ServerContext& ctx) {
  TOLVANE_TRY(cli::check_output(platform::utf8_path(r.output), {".pos", ".csv", ".gbr", ".txt"}));
  TOLVANE_TRY(cli::run_position_export(ctx.options.kicad_cli, platform::utf8_path(r.board),
                                       platform::utf8_path(r.output), r.options));
  json result{{"format", r.options.format}, {"output", r.output}, {"side", r.options.side}, {"success", true}};
  // A gerber answer carries no units key at all; for "csv" the units used are echoed.
  if (r.options.format != "gerber") result["units"] = r.options.units;
  return json_text_result(result);
}

namespace {

// Only the file's side is lowercased, so the extension passed in must be lowercase and start with
// its dot: "Amp.KICAD_PCB" matches ".kicad_pcb".
bool has_extension(const fs::path& file, std::string_view extension) {
  return text::ascii_lower(platform::path_bytes(file.extension())) == extension;
}

// The project file beside `design` with another extension, when it exists.
std::optional<fs::path> sibling(const fs::path& design, std::string_view extension) {
  fs::path other = design;
  // Only the last extension is swapped: "amp.v2.kicad_pcb" becomes "amp.v2.kicad_sch".
  other.replace_extension(platform::utf8_path(extension));
  if (!platform::is_regular_file(other)) return std::nullopt;
  return other;
}

}  // namespace

// IPC-D-356 is a board's netlist (`pcb export ipcd356`); every other format
// is the schematic's (`sch export netlist`). A board stands for its
// project's root schematic, which carries the project's name; a schematic
// stands for its project's board the same way.
Result<BoardNetlistRequest> read_board_netlist(const json& args) {
  BoardNetlistRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(r.output, text_arg(args, "output"));
  TOLVANE_ASSIGN_OR_RETURN(const auto format, optional_text_arg(args, "format"));
  // The format is not checked here and keeps the client's spelling.
  r.format = format.value_or("kicad");
  return r;
}

// Picks the source file first, then checks the output, then runs kicad-cli, so a missing sibling
// is reported before a bad output path.
ToolAnswer export_netlist(const BoardNetlistRequest& r, const ServerContext& ctx) {
  const std::string& format = r.format;
  // The lowercased copy serves only to recognise the IPC names, so "IPC-D-356" counts as one; the
  // answer echoes the original spelling.
  const std::string name = cli::unicode_lower(format);
  const bool ipc = name == "ipc" || name == "ipcd356" || name == "ipc-d-356" || name == "d356";
  const fs::path design = platform::utf8_path(r.board);
  const bool is_board = has_extension(design, ".kicad_pcb");
  const bool is_schematic = has_extension(design, ".kicad_sch");

  // The source changes only when the file's kind does not suit the format. A matching file, or one
  // with neither extension, is passed on as given.
  fs::path source = design;
  if (ipc && is_schematic) {
    auto found = sibling(design, ".kicad_pcb");
    if (!found)
      return invalid_argument_result("board", "an IPC-D-356 netlist is made from a board, and no " +
                                                  platform::path_bytes(design.stem()) + ".kicad_pcb lies beside " + r.board +
                                                  "; pass the project's .kicad_pcb");
    source = *found;
  } else if (!ipc && is_board) {
    auto found = sibling(design, ".kicad_sch");
    // With no .kicad_sch beside the board, a legacy schematic found for the project gets its own
    // refusal; the general one below covers the rest.
    if (!found)
      if (auto legacy = sexp::legacy_project_schematic(design)) {
        const std::string text = sexp::legacy_schematic_refusal(*legacy);
        return tool_error_result(ToolError::invalid_argument("board", text), text);
      }
    if (!found)
      return invalid_argument_result("board", "a " + format + " netlist is made from the schematic, and no root "
                                                  "schematic " + platform::path_bytes(design.stem()) + ".kicad_sch lies beside " +
                                                  r.board + "; pass the project's root .kicad_sch, or format 'ipc' "
                                                  "for the board's IPC-D-356 netlist");
    source = *found;
  }
  TOLVANE_TRY(cli::check_netlist_output(platform::utf8_path(r.output)));
  // The converted path is used both as the kicad-cli operand and as "source" in the answer.
  TOLVANE_ASSIGN_OR_RETURN(auto source_arg, cli::path_text(source, "design path"));
  // The arguments are built around the staged path handed in, not r.output. The IPC command takes
  // no format, while netlist_args receives it as the client wrote it.
  TOLVANE_TRY(cli::run_cli_staged(ctx.options.kicad_cli, r.output, "netlist", [&](const std::string& staged) {
    return ipc ? cli::ArgList{"pcb", "export", "ipcd356", "--output", staged, source_arg}
               : cli::netlist_args(staged, source_arg, format);
  }));
  // "source" can differ from the file sent: amp.kicad_pcb with format "kicad" answers with
  // amp.kicad_sch.
  return json_text_result(json{{"format", format}, {"output", r.output}, {"source", source_arg}, {"success", true}});
}

}  // namespace tolvane::core::pcb_export
