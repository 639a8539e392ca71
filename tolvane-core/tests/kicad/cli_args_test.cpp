/*
 * Compares the argument lists built for kicad-cli with the expected ones, word by word and in
 * order; the checks look at returned values and start no process. Builders that always give a list
 * share one table. The 3D export can refuse its input, so it is checked separately for both the
 * list and the error text. The remaining tests cover how format names and the drill folder are
 * normalised, and how a parsed kicad-cli version decides whether a feature may be used.
 */
#include <gtest/gtest.h>

#include "tolvane_core/kicad/cli/args.hpp"

using namespace tolvane::core::cli;

namespace {
// The got list is computed while the table is being filled, so all builders have run before the
// first comparison.
struct Case {
  const char* name;
  ArgList got;
  ArgList want;
};

// Puts each argument in its own brackets, which keeps empty arguments and spaces visible in a
// failure: "--labels" followed by an empty text prints as [--labels][].
std::string show(const ArgList& a) {
  std::string s;
  for (const auto& x : a) s += "[" + x + "]";
  return s;
}
}  // namespace

TEST(KicadCliArgs, EveryBuilderGivesItsExactList) {
  // Each option set leaves the other fields at their defaults, and an unset field must add no flag
  // at all.
  BomOptions only_delimiter;
  only_delimiter.ref_range_delimiter = "-";
  BomOptions all;
  all.fields = "Reference,Value";
  // Empty but set: the flag is still passed, followed by an empty argument. The gerber layers text
  // differs, since an empty one there drops --layers.
  all.labels = "";
  all.group_by = "Value";
  all.exclude_dnp = true;
  all.ref_range_delimiter = "";
  // Set without the other options to pin down the order: --exclude-dnp comes before
  // --ref-range-delimiter.
  BomOptions dnp_and_delimiter;
  dnp_and_delimiter.exclude_dnp = true;
  dnp_and_delimiter.ref_range_delimiter = "~";

  // The input file comes last in each list. The position export leaves out --units only for the
  // exact spelling "gerber"; "Gerber" and "GERBER" keep it and are passed on as written. A PDF
  // that is not for all sheets gets --pages 1, and an empty layer list drops --layers. The dash
  // rule covers output paths as well as inputs.
  std::vector<Case> cases{
      {"gerber no layers", gerber_export_args("out", "b.kicad_pcb", ""),
       {"pcb", "export", "gerbers", "--output", "out", "b.kicad_pcb"}},
      {"gerber layers", gerber_export_args("out", "b.kicad_pcb", "F.Cu,B.Cu"),
       {"pcb", "export", "gerbers", "--output", "out", "--layers", "F.Cu,B.Cu", "b.kicad_pcb"}},
      {"pos gerber", position_export_args("p.gbr", "b.kicad_pcb", "gerber", "front", "mm", false),
       {"pcb", "export", "pos", "--output", "p.gbr", "--format", "gerber", "--side", "front", "b.kicad_pcb"}},
      {"pos Gerber", position_export_args("p", "b.kicad_pcb", "Gerber", "both", "in", true),
       {"pcb", "export", "pos", "--output", "p", "--format", "Gerber", "--side", "both", "--units", "in",
        "--exclude-dnp", "b.kicad_pcb"}},
      {"pos GERBER", position_export_args("p", "b", "GERBER", "back", "mm", false),
       {"pcb", "export", "pos", "--output", "p", "--format", "GERBER", "--side", "back", "--units", "mm", "b"}},
      {"pdf both false", schematic_pdf_args("o.pdf", "s.kicad_sch", false, false),
       {"sch", "export", "pdf", "--output", "o.pdf", "--pages", "1", "s.kicad_sch"}},
      {"pdf all sheets bw", schematic_pdf_args("o.pdf", "s.kicad_sch", true, true),
       {"sch", "export", "pdf", "--output", "o.pdf", "--black-and-white", "s.kicad_sch"}},
      {"svg plain", schematic_svg_args("dir", "s.kicad_sch", false, std::nullopt),
       {"sch", "export", "svg", "--output", "dir", "s.kicad_sch"}},
      {"svg bw theme", schematic_svg_args("dir", "s.kicad_sch", true, std::string("dark")),
       {"sch", "export", "svg", "--output", "dir", "--black-and-white", "--theme", "dark", "s.kicad_sch"}},
      {"plot layers", pcb_plot_args("svg", "o.svg", "b", {"F.Cu", "B.Cu"}, false),
       {"pcb", "export", "svg", "--output", "o.svg", "--mode-single", "--layers", "F.Cu,B.Cu", "b"}},
      {"plot no layers bw", pcb_plot_args("pdf", "o.pdf", "b", {}, true),
       {"pcb", "export", "pdf", "--output", "o.pdf", "--mode-single", "--black-and-white", "b"}},
      {"plot no layers", pcb_plot_args("pdf", "o.pdf", "b", {}, false),
       {"pcb", "export", "pdf", "--output", "o.pdf", "--mode-single", "b"}},
      {"bom delimiter only", bom_export_args("bom.csv", "s", only_delimiter),
       {"sch", "export", "bom", "--output", "bom.csv", "--ref-range-delimiter", "-", "s"}},
      {"bom dnp before delimiter", bom_export_args("bom.csv", "s", dnp_and_delimiter),
       {"sch", "export", "bom", "--output", "bom.csv", "--exclude-dnp", "--ref-range-delimiter", "~", "s"}},
      {"bom all, empty texts count as given", bom_export_args("bom.csv", "s", all),
       {"sch", "export", "bom", "--output", "bom.csv", "--fields", "Reference,Value", "--labels", "", "--group-by",
        "Value", "--exclude-dnp", "--ref-range-delimiter", "", "s"}},
      {"bom none", bom_export_args("bom.csv", "s", {}), {"sch", "export", "bom", "--output", "bom.csv", "s"}},
      {"drc", drc_args("r.json", "b.kicad_pcb", false),
       {"pcb", "drc", "--output", "r.json", "--format", "json", "--schematic-parity", "b.kicad_pcb"}},
      {"drc refill", drc_args("r.json", "b.kicad_pcb", true),
       {"pcb", "drc", "--output", "r.json", "--format", "json", "--schematic-parity", "--refill-zones",
        "b.kicad_pcb"}},
      {"erc", erc_args("/t/report.json", "s.kicad_sch"),
       {"sch", "erc", "--output", "/t/report.json", "--format", "json", "--units", "mm", "s.kicad_sch"}},
      {"netlist KiCad", netlist_args("o.net", "s.kicad_sch", "KiCad"),
       {"sch", "export", "netlist", "--output", "o.net", "--format", "kicadsexpr", "s.kicad_sch"}},
      {"drill", drill_args("out", "b.kicad_pcb"),
       {"pcb", "export", "drill", "--excellon-separate-th", "--output", "out/", "b.kicad_pcb"}},
      // A path that starts with "-" is passed as "./-…": kicad-cli must never
      // read a file name as one of its options.
      {"netlist dash paths", netlist_args("-o.kicad_sch", "-s.kicad_sch", "KiCad"),
       {"sch", "export", "netlist", "--output", "./-o.kicad_sch", "--format", "kicadsexpr", "./-s.kicad_sch"}},
      {"gerber dash paths", gerber_export_args("-out", "--b.kicad_pcb", ""),
       {"pcb", "export", "gerbers", "--output", "./-out", "./--b.kicad_pcb"}},
      {"drc dash paths", drc_args("-r.json", "-b.kicad_pcb", false),
       {"pcb", "drc", "--output", "./-r.json", "--format", "json", "--schematic-parity", "./-b.kicad_pcb"}},
  };
  // EXPECT lets the loop go on, so one run reports every list that differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name << "\n got " << show(c.got);
}

// Format names are matched without regard to case, and aliases map to the sub-command's word: STP
// gives step, wrl gives vrml, gltf gives glb and pdf3d gives 3dpdf.
TEST(KicadCliArgs, ThreeDFormatsAreCanonicalised) {
  struct F { const char* given; const char* word; };
  for (const F& f : std::vector<F>{{"STP", "step"}, {"step", "step"}, {"wrl", "vrml"}, {"VRML", "vrml"},
                                   {"gltf", "glb"}, {"glb", "glb"}, {"brep", "brep"}, {"Stl", "stl"},
                                   {"ply", "ply"}, {"stpz", "stpz"}, {"u3d", "u3d"}, {"xao", "xao"},
                                   {"pdf3d", "3dpdf"}, {"3DPDF", "3dpdf"}}) {
    // No version is passed, so stpz, u3d and 3dpdf are accepted here although a known KiCad 9
    // would refuse them.
    auto a = pcb_3d_export_args("o", "b.kicad_pcb", f.given, true);
    ASSERT_TRUE(a) << f.given;
    EXPECT_EQ(*a, (ArgList{"pcb", "export", f.word, "--output", "o", "b.kicad_pcb"})) << f.given;
  }
  // The last argument says whether to include unspecified parts. Leaving them out needs a flag,
  // while including them adds nothing to the list.
  auto no_unspecified = pcb_3d_export_args("o", "b", "step", false);
  ASSERT_TRUE(no_unspecified);
  EXPECT_EQ(*no_unspecified, (ArgList{"pcb", "export", "step", "--output", "o", "--no-unspecified", "b"}));
  auto bad = pcb_3d_export_args("o", "b", "OBJ", true);
  // ASSERT, because error() may be read only when the result holds no value.
  ASSERT_FALSE(bad);
  // The message quotes the name after lower-casing, so OBJ appears as 'obj', and it lists the
  // canonical words without their aliases.
  EXPECT_EQ(bad.error().message(),
            "Unsupported 3D format: 'obj'. Supported: step, vrml, glb, brep, stl, ply, stpz, u3d, xao, 3dpdf");
}

// Netlist formats are also matched without regard to case, and several spellings lead to one word:
// KiCad, sexp and KICADSEXPR all give kicadsexpr.
TEST(KicadCliArgs, NetlistFormatsAndDrillFolder) {
  struct N { const char* given; const char* passed; };
  for (const N& n : std::vector<N>{{"KiCad", "kicadsexpr"}, {"sexp", "kicadsexpr"}, {"KICADSEXPR", "kicadsexpr"},
                                   {"XML", "kicadxml"}, {"kicadxml", "kicadxml"}, {"OrCAD", "orcadpcb2"},
                                   {"orcadpcb2", "orcadpcb2"}, {"SPICE", "spice"}, {"Cadstar", "cadstar"},
                                   {"pads", "pads"}, {"Allegro", "allegro"}, {"Eagle", "eagle"}})
    EXPECT_EQ(netlist_format_name(n.given), n.passed) << n.given;
  // An unknown format does not shorten the list: three command words, --output with its path,
  // --format with its word, and the input make eight.
  EXPECT_EQ(netlist_args("o", "s", "x").size(), 8u);

  // A slash is added only when the path does not already end in a separator, so "out" and "out/"
  // give the same result.
  EXPECT_EQ(drill_output_dir_arg("out"), "out/");
  EXPECT_EQ(drill_output_dir_arg("out/"), "out/");
  // A trailing backslash counts as a separator too and is kept as it is.
  EXPECT_EQ(drill_output_dir_arg("out\\"), "out\\");
  // An empty path stays empty; adding a slash would turn it into the root folder.
  EXPECT_EQ(drill_output_dir_arg(""), "");
}

// KiCad 9's kicad-cli has no `pcb drc --refill-zones` and no STPZ, U3D or
// 3D-PDF export ("Unknown argument", no such sub-command): they are refused
// before anything runs, naming the kicad-cli that would have run. An unknown
// version lets kicad-cli answer for itself.
TEST(KicadCliArgs, ArgumentsOnlyKicad10AcceptsAreRefusedForKicad9) {
  // The refusals below name "9.0.8" in full, so the parsed version has to keep all of its parts,
  // not just the major number.
  const auto v9 = parse_kicad_cli_version("9.0.8");
  const auto v10 = parse_kicad_cli_version("10.0.7");
  // Pairs a feature with the whole message expected under version 9, including the command that
  // the older program does not have.
  struct F { CliFeature feature; std::string refusal; };
  for (const F& f : std::vector<F>{
           {CliFeature::drc_refill_zones,
            "kicad-cli 9.0.8 cannot refill zones before its DRC: `pcb drc --refill-zones` came with KiCad 10's kicad-cli"},
           {CliFeature::export_stpz, "kicad-cli 9.0.8 cannot export STPZ: `pcb export stpz` came with KiCad 10's kicad-cli"},
           {CliFeature::export_u3d, "kicad-cli 9.0.8 cannot export U3D: `pcb export u3d` came with KiCad 10's kicad-cli"},
           {CliFeature::export_3dpdf,
            "kicad-cli 9.0.8 cannot export a 3D PDF: `pcb export 3dpdf` came with KiCad 10's kicad-cli"}}) {
    auto refused = require_cli_feature(f.feature, v9);
    // ASSERT keeps error() from being read on a result that was accepted.
    ASSERT_FALSE(refused) << f.refusal;
    EXPECT_EQ(refused.error().message(), f.refusal);
    EXPECT_TRUE(require_cli_feature(f.feature, v10));
    // Without a version there is no ground for a refusal, so the call must succeed just as it does
    // for version 10.
    EXPECT_TRUE(require_cli_feature(f.feature, std::nullopt));
  }
  // The spellings are mixed on purpose: the version check has to work on the canonical word, or
  // "U3D" and "pdf3d" would slip past it.
  for (const char* format : {"stpz", "U3D", "pdf3d"}) {
    EXPECT_FALSE(pcb_3d_export_args("o", "b", format, true, v9)) << format;
    EXPECT_TRUE(pcb_3d_export_args("o", "b", format, true, v10)) << format;
  }
  // These seven formats must stay usable under version 9, so the check may not refuse 3D export as
  // a whole.
  for (const char* format : {"step", "vrml", "glb", "brep", "stl", "ply", "xao"})
    EXPECT_TRUE(pcb_3d_export_args("o", "b", format, true, v9)) << format;
}
