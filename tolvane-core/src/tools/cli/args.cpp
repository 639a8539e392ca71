/*
 * Builds the argument lists for kicad-cli's board and schematic commands without running them; the
 * program name is not in the list. Each builder starts with the subcommand words, adds an option
 * and its value as separate entries, and puts the input file last. 3D and netlist format names are
 * lowercased and matched against accepted aliases first. The 3D builder is the one that can fail,
 * on a format it does not know.
 */
#include "tolvane_core/cli/args.hpp"

#include <array>
#include <cwctype>
#include <utility>

#include "tolvane_platform/text.hpp"

namespace tolvane::core::cli {
namespace {

using tolvane::text::append_utf8;

// A string_view does not convert to std::string implicitly, so the lists below need this explicit
// copy.
std::string s(std::string_view v) { return std::string(v); }

// Decodes one code point (the input is taken as valid UTF-8; a stray byte
// passes through as itself).
char32_t next_code_point(std::string_view t, size_t& i) {
  auto c = static_cast<unsigned char>(t[i]);
  // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. For 0xC3 0x89
  // the lead keeps 3 and the next byte adds 9, so (3 << 6) | 9 = 0xC9.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single byte, which keeps the loop below
  // within the view.
  if (i + len > t.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
  i += len;
  return cp;
}

}  // namespace

// ASCII letters are lowered by arithmetic and so do not depend on the locale; from 0x80 up the
// result is what towlower gives in the current C locale.
std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = next_code_point(text, i);
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    else if (cp >= 0x80) cp = static_cast<char32_t>(std::towlower(static_cast<wint_t>(cp)));
    append_utf8(out, cp);
  }
  return out;
}

// An empty layer selection leaves "--layers" out, and the choice of layers falls to kicad-cli.
ArgList gerber_export_args(std::string_view output_dir, std::string_view board,
                           std::string_view layer_selection) {
  ArgList a{"pcb", "export", "gerbers", "--output", s(output_dir)};
  if (!layer_selection.empty()) {
    a.push_back("--layers");
    a.push_back(s(layer_selection));
  }
  a.push_back(s(board));
  return a;
}

ArgList position_export_args(std::string_view output, std::string_view board, std::string_view format,
                             std::string_view side, std::string_view units, bool exclude_dnp) {
  ArgList a{"pcb", "export", "pos", "--output", s(output), "--format", s(format), "--side", s(side)};
  // A Gerber placement file has no unit choice; kicad-cli refuses "--units" with it.
  if (format != "gerber") {
    a.push_back("--units");
    a.push_back(s(units));
  }
  if (exclude_dnp) a.push_back("--exclude-dnp");
  a.push_back(s(board));
  return a;
}

Result<ArgList> pcb_3d_export_args(std::string_view output, std::string_view board,
                                   std::string_view format, bool include_unspecified) {
  // Pairs an accepted name with the kicad-cli subcommand it stands for: "WRL" is lowered to "wrl"
  // and becomes "vrml". The empty last pair fills the array and is skipped in the search, so an
  // empty format is refused.
  static const std::array<std::pair<std::string_view, std::string_view>, 15> kFormats{{
      {"step", "step"}, {"stp", "step"}, {"vrml", "vrml"}, {"wrl", "vrml"}, {"glb", "glb"},
      {"gltf", "glb"}, {"brep", "brep"}, {"stl", "stl"}, {"ply", "ply"}, {"stpz", "stpz"},
      {"u3d", "u3d"}, {"xao", "xao"}, {"3dpdf", "3dpdf"}, {"pdf3d", "3dpdf"}, {"", ""}}};
  std::string name = unicode_lower(format);
  // Views a string literal from the table, so it stays valid after the loop.
  std::string_view canonical;
  for (const auto& [accepted, canon] : kFormats)
    if (!accepted.empty() && accepted == name) canonical = canon;
  if (canonical.empty())
    return fail("Unsupported 3D format: '" + name +
                "'. Supported: step, vrml, glb, brep, stl, ply, stpz, u3d, xao, 3dpdf");
  ArgList a{"pcb", "export", s(canonical), "--output", s(output)};
  if (!include_unspecified) a.push_back("--no-unspecified");
  a.push_back(s(board));
  return a;
}

ArgList schematic_pdf_args(std::string_view output, std::string_view schematic, bool black_and_white,
                           bool all_sheets) {
  ArgList a{"sch", "export", "pdf", "--output", s(output)};
  if (black_and_white) a.push_back("--black-and-white");
  // Without all_sheets just page 1 is exported.
  if (!all_sheets) {
    a.push_back("--pages");
    a.push_back("1");
  }
  a.push_back(s(schematic));
  return a;
}

ArgList schematic_svg_args(std::string_view output_dir, std::string_view schematic,
                           bool black_and_white, const std::optional<std::string>& theme) {
  ArgList a{"sch", "export", "svg", "--output", s(output_dir)};
  if (black_and_white) a.push_back("--black-and-white");
  // A theme that is set is passed on even when it is an empty text; no theme at all leaves the
  // option out.
  if (theme) {
    a.push_back("--theme");
    a.push_back(*theme);
  }
  a.push_back(s(schematic));
  return a;
}

// The plot format serves as the subcommand itself and is not checked here. Layers are joined into
// one argument, so {"F.Cu","B.Cu"} gives "F.Cu,B.Cu".
ArgList pcb_plot_args(std::string_view plot_format, std::string_view output, std::string_view board,
                      const std::vector<std::string>& layers, bool black_and_white) {
  ArgList a{"pcb", "export", s(plot_format), "--output", s(output), "--mode-single"};
  if (!layers.empty()) {
    std::string joined;
    for (size_t i = 0; i < layers.size(); ++i) {
      if (i) joined += ',';
      joined += layers[i];
    }
    a.push_back("--layers");
    a.push_back(std::move(joined));
  }
  if (black_and_white) a.push_back("--black-and-white");
  a.push_back(s(board));
  return a;
}

ArgList bom_export_args(std::string_view output, std::string_view schematic, const BomOptions& o) {
  ArgList a{"sch", "export", "bom", "--output", s(output)};
  // Adds the option and its value together, or neither. An empty text counts as a value, so it can
  // be used to ask for, say, an empty delimiter.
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
  a.push_back(s(schematic));
  return a;
}

// The report is always JSON and always includes the comparison with the schematic; refilling the
// zones first is up to the caller.
ArgList drc_args(std::string_view report, std::string_view board, bool refill_zones) {
  ArgList a{"pcb", "drc", "--output", s(report), "--format", "json", "--schematic-parity"};
  if (refill_zones) a.push_back("--refill-zones");
  a.push_back(s(board));
  return a;
}

ArgList erc_args(std::string_view report, std::string_view schematic) {
  // The unit is fixed, so whoever reads the positions in the report can take them as millimetres.
  return {"sch", "erc", "--output", s(report), "--format", "json", "--units", "mm", s(schematic)};
}

// Maps aliases to kicad-cli's names: "XML" gives "kicadxml". Unlike the 3D formats, an unknown
// name is not refused but passed on in lower case, leaving the verdict to kicad-cli.
std::string netlist_format_name(std::string_view format) {
  std::string f = unicode_lower(format);
  if (f == "kicadsexpr" || f == "kicad" || f == "sexp") return "kicadsexpr";
  if (f == "kicadxml" || f == "xml") return "kicadxml";
  if (f == "orcadpcb2" || f == "orcad") return "orcadpcb2";
  return f;
}

ArgList netlist_args(std::string_view output, std::string_view schematic, std::string_view format) {
  return {"sch", "export", "netlist", "--output", s(output), "--format", netlist_format_name(format),
          s(schematic)};
}

// Ends the folder with a separator: "out" becomes "out/", while "out/" and "out\" stay as they
// are. An empty text stays empty, since a lone "/" would mean the root folder.
std::string drill_output_dir_arg(std::string_view output_dir) {
  std::string out(output_dir);
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out.push_back('/');
  return out;
}

// Plated and non-plated holes go to separate Excellon files.
ArgList drill_args(std::string_view output_dir, std::string_view board) {
  return {"pcb", "export", "drill", "--excellon-separate-th", "--output",
          drill_output_dir_arg(output_dir), s(board)};
}

}  // namespace tolvane::core::cli
