/*
 * Builds the argument lists for kicad-cli subcommands, without running the program. Each list
 * starts with the subcommand, goes on with its options and ends with the input file, and file and
 * folder paths go through path_operand. Features that came with KiCad 10 are checked by
 * require_cli_feature: pcb_3d_export_args calls it itself, but drc_args does not, so a caller that
 * wants zones refilled has to check first.
 */
#include "tolvane_core/kicad/cli/args.hpp"

#include <array>
#include <utility>

#include "tolvane_platform/text.hpp"

namespace tolvane::core::cli {
namespace {

std::string s(std::string_view v) { return std::string(v); }

}  // namespace

Status require_cli_feature(CliFeature feature, const std::optional<KicadCliVersion>& version) {
  struct Need { int major; const char* what; const char* how; };
  Need need{};
  switch (feature) {
    case CliFeature::drc_refill_zones: need = {10, "refill zones before its DRC", "`pcb drc --refill-zones`"}; break;
    case CliFeature::export_stpz: need = {10, "export STPZ", "`pcb export stpz`"}; break;
    case CliFeature::export_u3d: need = {10, "export U3D", "`pcb export u3d`"}; break;
    case CliFeature::export_3dpdf: need = {10, "export a 3D PDF", "`pcb export 3dpdf`"}; break;
  }
  // An unknown version passes, so a release that could not be read does not block the command;
  // only a version known to be too old is refused.
  if (!version || version->at_least(need.major)) return ok();
  return fail(kicad_cli_name(version) + " cannot " + need.what + ": " + need.how + " came with KiCad " +
              std::to_string(need.major) + "'s kicad-cli");
}

// Only a leading dash changes the path, so absolute paths and the empty path come back as they
// were.
std::string path_operand(std::string_view path) {
  // "./-o.kicad_sch" names the same file as "-o.kicad_sch", and no option
  // parser reads it as an option.
  if (path.starts_with('-')) return "./" + std::string(path);
  return std::string(path);
}

ArgList gerber_export_args(std::string_view output_dir, std::string_view board,
                           std::string_view layer_selection) {
  ArgList a{"pcb", "export", "gerbers", "--output", path_operand(output_dir)};
  // An empty selection leaves the option out, so kicad-cli picks the layers itself.
  if (!layer_selection.empty()) {
    a.push_back("--layers");
    a.push_back(s(layer_selection));
  }
  a.push_back(path_operand(board));
  return a;
}

ArgList position_export_args(std::string_view output, std::string_view board, std::string_view format,
                             std::string_view side, std::string_view units, bool exclude_dnp) {
  ArgList a{"pcb", "export", "pos", "--output", path_operand(output), "--format", s(format), "--side", s(side)};
  // A Gerber placement file has no unit choice; kicad-cli refuses "--units" with it.
  if (format != "gerber") {
    a.push_back("--units");
    a.push_back(s(units));
  }
  if (exclude_dnp) a.push_back("--exclude-dnp");
  a.push_back(path_operand(board));
  return a;
}

Result<ArgList> pcb_3d_export_args(std::string_view output, std::string_view board,
                                   std::string_view format, bool include_unspecified,
                                   const std::optional<KicadCliVersion>& version) {
  // Maps each accepted name to the kicad-cli subcommand that writes it, so "GLTF" is lowercased to
  // "gltf" and runs `pcb export glb`. The blank last row fills the array and is skipped by the
  // loop, so an empty format ends in the unsupported error.
  static const std::array<std::pair<std::string_view, std::string_view>, 15> kFormats{{
      {"step", "step"}, {"stp", "step"}, {"vrml", "vrml"}, {"wrl", "vrml"}, {"glb", "glb"},
      {"gltf", "glb"}, {"brep", "brep"}, {"stl", "stl"}, {"ply", "ply"}, {"stpz", "stpz"},
      {"u3d", "u3d"}, {"xao", "xao"}, {"3dpdf", "3dpdf"}, {"pdf3d", "3dpdf"}, {"", ""}}};
  std::string name = unicode_lower(format);
  std::string_view canonical;
  for (const auto& [accepted, canon] : kFormats)
    if (!accepted.empty() && accepted == name) canonical = canon;
  if (canonical.empty())
    return fail("Unsupported 3D format: '" + name +
                "'. Supported: step, vrml, glb, brep, stl, ply, stpz, u3d, xao, 3dpdf");
  // The checks test the canonical name, so an alias is held to the same release: "pdf3d" is
  // checked as "3dpdf".
  if (canonical == "stpz") TOLVANE_TRY(require_cli_feature(CliFeature::export_stpz, version));
  if (canonical == "u3d") TOLVANE_TRY(require_cli_feature(CliFeature::export_u3d, version));
  if (canonical == "3dpdf") TOLVANE_TRY(require_cli_feature(CliFeature::export_3dpdf, version));
  ArgList a{"pcb", "export", s(canonical), "--output", path_operand(output)};
  if (!include_unspecified) a.push_back("--no-unspecified");
  a.push_back(path_operand(board));
  return a;
}

ArgList schematic_pdf_args(std::string_view output, std::string_view schematic, bool black_and_white,
                           bool all_sheets) {
  ArgList a{"sch", "export", "pdf", "--output", path_operand(output)};
  if (black_and_white) a.push_back("--black-and-white");
  // Without all_sheets, only page 1 is plotted.
  if (!all_sheets) {
    a.push_back("--pages");
    a.push_back("1");
  }
  a.push_back(path_operand(schematic));
  return a;
}

// The output is a folder here, while schematic_pdf_args takes a file. A theme that is set but
// empty is still passed on.
ArgList schematic_svg_args(std::string_view output_dir, std::string_view schematic,
                           bool black_and_white, const std::optional<std::string>& theme) {
  ArgList a{"sch", "export", "svg", "--output", path_operand(output_dir)};
  if (black_and_white) a.push_back("--black-and-white");
  if (theme) {
    a.push_back("--theme");
    a.push_back(*theme);
  }
  a.push_back(path_operand(schematic));
  return a;
}

// The format is used as the subcommand without a check or alias lookup, so the caller must pass a
// name kicad-cli knows, in its own spelling.
ArgList pcb_plot_args(std::string_view plot_format, std::string_view output, std::string_view board,
                      const std::vector<std::string>& layers, bool black_and_white) {
  ArgList a{"pcb", "export", s(plot_format), "--output", path_operand(output), "--mode-single"};
  if (!layers.empty()) {
    a.push_back("--layers");
    a.push_back(text::joined(layers, ","));
  }
  if (black_and_white) a.push_back("--black-and-white");
  a.push_back(path_operand(board));
  return a;
}

ArgList bom_export_args(std::string_view output, std::string_view schematic, const BomOptions& o) {
  ArgList a{"sch", "export", "bom", "--output", path_operand(output)};
  // An unset option is left out, which leaves kicad-cli its default. An option set to an empty
  // string is still passed, as an empty argument.
  auto opt = [&a](const char* name, const std::optional<std::string>& v) {
    if (!v) return;
    a.push_back(name);
    a.push_back(*v);
  };
  opt("--fields", o.fields);
  opt("--labels", o.labels);
  opt("--group-by", o.group_by);
  if (o.exclude_dnp) a.push_back("--exclude-dnp");
  opt("--ref-range-delimiter", o.ref_range_delimiter);
  a.push_back(path_operand(schematic));
  return a;
}

// The report is always asked for as JSON, which parse_drc_report depends on. Parity is a separate
// flag because run_cli_drc has to leave it out for a board with a legacy schematic.
ArgList drc_args(std::string_view report, std::string_view board, bool refill_zones, bool schematic_parity) {
  ArgList a{"pcb", "drc", "--output", path_operand(report), "--format", "json"};
  if (schematic_parity) a.push_back("--schematic-parity");
  if (refill_zones) a.push_back("--refill-zones");
  a.push_back(path_operand(board));
  return a;
}

// Units are fixed to millimetres, so positions in the report do not depend on a default.
ArgList erc_args(std::string_view report, std::string_view schematic) {
  return {"sch", "erc", "--output", path_operand(report), "--format", "json", "--units", "mm", path_operand(schematic)};
}

// Folds the accepted aliases into kicad-cli's names, ignoring case: "XML" becomes "kicadxml". A
// name not listed here passes through in lower case, so "Spice" becomes "spice" and kicad-cli
// decides whether it is valid.
std::string netlist_format_name(std::string_view format) {
  std::string f = unicode_lower(format);
  if (f == "kicadsexpr" || f == "kicad" || f == "sexp") return "kicadsexpr";
  if (f == "kicadxml" || f == "xml") return "kicadxml";
  if (f == "orcadpcb2" || f == "orcad") return "orcadpcb2";
  return f;
}

ArgList netlist_args(std::string_view output, std::string_view schematic, std::string_view format) {
  return {"sch", "export", "netlist", "--output", path_operand(output), "--format", netlist_format_name(format),
          path_operand(schematic)};
}

// Ends the folder with a separator, so "out" becomes "out/" and "-out" becomes "./-out/". An empty
// folder stays empty, because adding the slash would turn it into the filesystem root.
std::string drill_output_dir_arg(std::string_view output_dir) {
  std::string out = path_operand(output_dir);
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out.push_back('/');
  return out;
}

ArgList drill_args(std::string_view output_dir, std::string_view board) {
  return {"pcb", "export", "drill", "--excellon-separate-th", "--output",
          drill_output_dir_arg(output_dir), path_operand(board)};
}

}  // namespace tolvane::core::cli
