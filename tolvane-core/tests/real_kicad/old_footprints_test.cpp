// Footprint files that KiCad 4 and 5 wrote (`(module …)`, bare names, inch
// model offsets, arcs by centre and angle), judged by pcbnew 9 and 10: the
// read tools answer what FootprintLoad holds, every footprint edit refuses
// the file naming its format and leaves it byte for byte as it was, and a
// part placed from such a library on a board of today is written in the
// board's form and found by KiCad's DRC equal to its library copy.
#include <gtest/gtest.h>

#include <cmath>

#include "kicad_tools_support.hpp"

namespace {

using kicad_tools::json;
using kicad_tools::ToolRig;
namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;

// Climbs three levels from this suite's fixtures to reach the tolvane-sexp ones. The last test
// takes this path's parent twice to land on the common `fixtures` folder, so the library must stay
// exactly two levels below it.
const fs::path kLegacyLibrary = fs::path(TOLVANE_TEST_FIXTURES) / ".." / ".." / ".." / "tolvane-sexp" / "tests" /
                                "fixtures" / "kicad5-fp-legacy" / "Legacy.pretty";
// File stems without `.kicad_mod`. They serve as FootprintLoad's names, as the keys of the JSON
// that footprint_load returns and as the names placed on the board, so a new library file needs an
// entry here as well as in the expected listing below.
const char* const kNames[] = {"R_0805_K4", "LED_D3.0mm_K5"};

// What FootprintLoad holds for each footprint of the library: pads, fields,
// models and shapes, in millimetres.
json footprint_load(const kit::Kicad& kicad, const fs::path& library) {
  // The script takes the library folder and then the names, and prints one object keyed by name.
  // Texts among the graphical items are skipped, so `shapes` lines up with the tool's graphics
  // alone. An arc carries its mid point too, since start and end do not fix which way it bends.
  // `reference` and `value` are [text, x, y] and each model is [file, x, y, z], so coordinates
  // start at index 1 in both.
  const std::string script = R"(
import json, sys, pcbnew
mm = pcbnew.ToMM
def pt(p): return [mm(p.x), mm(p.y)]
out = {}
for name in sys.argv[2:]:
    fp = pcbnew.FootprintLoad(sys.argv[1], name)
    shapes = []
    for g in fp.GraphicalItems():
        if g.GetClass() != 'PCB_SHAPE': continue
        s = {'shape': g.ShowShape(), 'layer': g.GetLayerName(), 'start': pt(g.GetStart()), 'end': pt(g.GetEnd())}
        if g.ShowShape() == 'Arc': s['mid'] = pt(g.GetArcMid())
        shapes.append(s)
    out[name] = {
        'reference': [fp.GetReference()] + pt(fp.Reference().GetPosition()),
        'value': [fp.GetValue()] + pt(fp.Value().GetPosition()),
        'pads': [{'number': p.GetNumber(), 'at': pt(p.GetPosition()), 'size': pt(p.GetSize(pcbnew.F_Cu)),
                  'drill': mm(p.GetDrillSize().x)} for p in fp.Pads()],
        'models': [[m.m_Filename, m.m_Offset.x, m.m_Offset.y, m.m_Offset.z] for m in fp.Models()],
        'shapes': shapes,
        'smd': bool(fp.GetAttributes() & pcbnew.FP_SMD),
    }
print(json.dumps(out))
)";
  std::vector<std::string> args{library.string()};
  for (const char* name : kNames) args.emplace_back(name);
  kit::Run run = kit::run_python(kicad, script, args);
  EXPECT_TRUE(run.ok()) << run.describe();
  // Skips whatever the Python run prints ahead of the object, such as a notice from pcbnew. With
  // exceptions off, malformed JSON comes back as a discarded value, which the next check reports
  // together with the raw output.
  json parsed = json::parse(run.out.substr(run.out.find("{\"")), nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << run.out;
  return parsed;
}

// Compares two [x, y] arrays in millimetres. The tolerance of 2e-6 mm is two of KiCad's internal
// units: 1.270001 against 1.27 passes, 1.270003 does not.
void expect_point(const json& got, const json& want, const std::string& what) {
  // KiCad holds nanometres; the files are written to the micrometre or finer.
  EXPECT_NEAR(got[0].get<double>(), want[0].get<double>(), 2e-6) << what << " " << got << " " << want;
  EXPECT_NEAR(got[1].get<double>(), want[1].get<double>(), 2e-6) << what << " " << got << " " << want;
}

// The tools answer points and sizes as objects with `x` and `y`, while the pcbnew script prints
// pairs. This brings the former into the form expect_point takes.
json xy(const json& point) { return json::array({point["x"], point["y"]}); }

// Runs each test once per KiCad version. GoogleTest builds a new fixture object for every run, so
// no test sees files that another one left in `dir_`.
class OldFootprintFiles : public ::testing::TestWithParam<kit::Version> {
 protected:
  // A copy of the library in a folder of its own (KiCad 10 sees only the
  // shared temporary folder).
  fs::path copy_library(const fs::path& into) {
    // The folder name matters: the library table written in the placement test points at
    // `${KIPRJMOD}/Legacy.pretty`, and that test reads the copy back under the same name.
    const fs::path to = into / "Legacy.pretty";
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(kLegacyLibrary)) {
      fs::copy_file(entry.path(), to / entry.path().filename(), fs::copy_options::overwrite_existing);
      // copy_file carries the source's permissions along. Were a copy read-only, an edit could
      // fail for that reason alone, and the unchanged bytes would say nothing about the tool's own
      // refusal.
      fs::permissions(to / entry.path().filename(), fs::perms::owner_write, fs::perm_options::add);
    }
    return to;
  }
  tolvane::test::TempDir dir_;
};

TEST_P(OldFootprintFiles, ReadToolsAnswerWhatFootprintLoadHolds) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path library = copy_library(dir_.path());
  const json want = footprint_load(kicad, library);
  ToolRig rig(kicad, {"library"});
  const json listed = rig.ok("list_library_footprints", {{"library_path", library.string()}});
  // Compared as a whole array, so an extra file, a missing one or another order fails. The names
  // are expected in alphabetical order, which is not the order of kNames.
  EXPECT_EQ(listed["footprints"], json::array({"LED_D3.0mm_K5", "R_0805_K4"})) << listed.dump();
  for (const char* name : kNames) {
    SCOPED_TRACE(std::string(name) + " in " + kit::name_of(kicad.version));
    const json& w = want[name];
    const json info = rig.ok("get_footprint_info", {{"footprint_path", (library / (std::string(name) + ".kicad_mod")).string()},
                                                    {"include_pads", true},
                                                    {"include_graphics", true}});
    EXPECT_EQ(info["name"], name) << info.dump();
    EXPECT_EQ(info["pad_count"], w["pads"].size());
    EXPECT_TRUE(info["has_courtyard"].get<bool>());
    EXPECT_EQ(info["has_3d_model"].get<bool>(), !w["models"].empty());
    // Stops here on a difference, because the loop below pairs pads by index. That pairing also
    // requires the tool to list pads in the order pcbnew holds them.
    ASSERT_EQ(info["pads"].size(), w["pads"].size()) << info.dump();
    for (std::size_t i = 0; i < w["pads"].size(); ++i) {
      const json& pad = info["pads"][i];
      const json& wp = w["pads"][i];
      EXPECT_EQ(pad["number"], wp["number"]) << pad.dump();
      expect_point(json::array({pad["x"], pad["y"]}), wp["at"], "pad position");
      expect_point(xy(pad["size"]), wp["size"], "pad size");
      // pcbnew gives a pad without a hole a drill size of 0, where the tool answers null. Only the
      // x size is compared.
      if (wp["drill"].get<double>() > 0) {
        EXPECT_NEAR(pad["drill"]["size"]["x"].get<double>(), wp["drill"].get<double>(), 1e-6) << pad.dump();
      } else {
        EXPECT_TRUE(pad["drill"].is_null()) << pad.dump();
      }
    }
    ASSERT_EQ(info["graphics"].size(), w["shapes"].size()) << info.dump();
    for (std::size_t i = 0; i < w["shapes"].size(); ++i) {
      const json& shape = info["graphics"][i];
      const json& ws = w["shapes"][i];
      // Circles need their own branch: the tool answers a centre and a radius, pcbnew a start and
      // an end. The distance between those two is the radius, so a start of (1, 0) and an end of
      // (2.5, 0) must match 1.5.
      if (ws["shape"] == "Circle") {
        // KiCad holds a circle by its centre and a point on it.
        expect_point(xy(shape["center"]), ws["start"], "circle centre");
        const double dx = ws["end"][0].get<double>() - ws["start"][0].get<double>();
        const double dy = ws["end"][1].get<double>() - ws["start"][1].get<double>();
        EXPECT_NEAR(shape["radius_mm"].get<double>(), std::hypot(dx, dy), 2e-6) << shape.dump();
        continue;
      }
      expect_point(xy(shape["start"]), ws["start"], "shape start " + shape.dump());
      expect_point(xy(shape["end"]), ws["end"], "shape end " + shape.dump());
      // Only arcs have `mid` in the script's output. An arc converted from centre and angle with
      // its direction reversed would keep its end points and be caught here.
      if (ws.contains("mid")) expect_point(xy(shape["mid"]), ws["mid"], "arc mid " + shape.dump());
    }
  }
}

TEST_P(OldFootprintFiles, FootprintEditsRefuseTheFileNamingItsFormat) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path library = copy_library(dir_.path());
  ToolRig rig(kicad, {"library"});
  struct Edit {
    const char* tool;
    json args;
  };
  // One edit for each kind of content: pads, metadata, models and graphics. The file path is left
  // out because the loop below adds it for each footprint.
  const std::vector<Edit> edits = {
      {"edit_footprint_pad", {{"pad_number", "1"}, {"width", 1.0}}},
      {"set_footprint_metadata", {{"description", "changed"}}},
      {"set_footprint_models", {{"mode", "append"}, {"models", {{{"path", "x.step"}}}}}},
      {"set_footprint_graphics", {{"selector", {{"layer", "F.Fab"}}}, {"mode", "delete"}}},
  };
  for (const char* name : kNames) {
    const fs::path file = library / (std::string(name) + ".kicad_mod");
    // Read once, ahead of all the edits, so every comparison is with the file as copied. Reading
    // it again before each edit would hide damage done by an earlier one.
    const std::string before = kicad_tools::read_bytes(file);
    for (const Edit& e : edits) {
      SCOPED_TRACE(std::string(name) + " " + e.tool + " in " + kit::name_of(kicad.version));
      json args = e.args;
      args["footprint_path"] = file.string();
      const std::string text = rig.refused_text(e.tool, args);
      // The refusal has to say both what is wrong with the file and how the user gets past it, so
      // the two phrases are checked separately.
      EXPECT_NE(text.find("the format of KiCad 5 or older"), std::string::npos) << text;
      EXPECT_NE(text.find("open and save the library in KiCad"), std::string::npos) << text;
      EXPECT_EQ(kicad_tools::read_bytes(file), before) << "the file changed";
    }
  }
  EXPECT_EQ(kit::load_problem(kicad, library / "R_0805_K4.kicad_mod"), std::nullopt);
}

// A KiCad 9 board of its own project, whose library table names the old
// library.
const char* const kBoard =
    "(kicad_pcb\n\t(version 20241229)\n\t(generator \"pcbnew\")\n\t(generator_version \"9.0\")\n"
    "\t(general\n\t\t(thickness 1.6)\n\t\t(legacy_teardrops no)\n\t)\n\t(paper \"A4\")\n"
    "\t(layers\n\t\t(0 \"F.Cu\" signal)\n\t\t(2 \"B.Cu\" signal)\n\t\t(9 \"F.Adhes\" user \"F.Adhesive\")\n"
    "\t\t(11 \"B.Adhes\" user \"B.Adhesive\")\n\t\t(13 \"F.Paste\" user)\n\t\t(15 \"B.Paste\" user)\n"
    "\t\t(5 \"F.SilkS\" user \"F.Silkscreen\")\n\t\t(7 \"B.SilkS\" user \"B.Silkscreen\")\n\t\t(1 \"F.Mask\" user)\n"
    "\t\t(3 \"B.Mask\" user)\n\t\t(25 \"Edge.Cuts\" user)\n\t\t(31 \"F.CrtYd\" user \"F.Courtyard\")\n"
    "\t\t(29 \"B.CrtYd\" user \"B.Courtyard\")\n\t\t(35 \"F.Fab\" user)\n\t\t(33 \"B.Fab\" user)\n\t)\n"
    "\t(setup\n\t\t(pad_to_mask_clearance 0)\n\t)\n\t(net 0 \"\")\n"
    "\t(gr_rect\n\t\t(start 90 90)\n\t\t(end 130 120)\n\t\t(stroke\n\t\t\t(width 0.05)\n\t\t\t(type default)\n\t\t)\n"
    "\t\t(fill no)\n\t\t(layer \"Edge.Cuts\")\n\t\t(uuid \"0d7c1f7e-8a4e-4a53-9a35-3c2f6f0e6a01\")\n\t)\n)\n";

TEST_P(OldFootprintFiles, APartPlacedFromTheLibraryIsTheLibrarysInTheBoardsForm) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path project = dir_.path() / "project";
  fs::create_directories(project);
  copy_library(project);
  const fs::path board = project / "board.kicad_pcb";
  {
    // Each temporary stream is closed at the end of its own statement, so all three files are
    // complete on disk before pcbnew or the tool opens them.
    std::ofstream(board) << kBoard;
    std::ofstream(project / "board.kicad_pro") << "{\n  \"meta\": {\n    \"filename\": \"board.kicad_pro\",\n    \"version\": 1\n  }\n}\n";
    // The nickname `Legacy` is what the `Legacy:` prefix in the placement calls resolves to. KiCad
    // sets KIPRJMOD to the project's folder, where copy_library put the footprints.
    std::ofstream(project / "fp-lib-table")
        << "(fp_lib_table\n  (version 7)\n  (lib (name \"Legacy\")(type \"KiCad\")(uri \"${KIPRJMOD}/Legacy.pretty\")"
           "(options \"\")(descr \"\"))\n)\n";
  }
  const json want = footprint_load(kicad, project / "Legacy.pretty");
  ToolRig rig(kicad, {"pcb_components"});
  // Both positions lie inside the board outline, which runs from (90, 90) to (130, 120). `name`
  // looks up the library's facts and `reference` finds the placed part in the board's.
  struct Placed {
    const char* name;
    const char* reference;
    double x, y;
  } placed[] = {{"R_0805_K4", "R1", 100, 100}, {"LED_D3.0mm_K5", "D1", 115, 105}};
  for (const Placed& p : placed) {
    // The second call edits the board that the first one saved, so the checks below also show that
    // placing D1 kept R1.
    rig.ok("place_component", {{"board", board.string()},
                               {"footprint", std::string("Legacy:") + p.name},
                               {"reference", p.reference},
                               {"x", p.x},
                               {"y", p.y}});
  }
  const std::string text = kicad_tools::read_bytes(board);

  // `module` and an arc's `angle` are the old spellings. Finding either would mean that library
  // text was copied into the board without conversion, while the version line shows the board's
  // own format was left alone.
  EXPECT_EQ(text.find("(module"), std::string::npos) << text;
  EXPECT_EQ(text.find("(angle"), std::string::npos) << text;
  EXPECT_NE(text.find("(version 20241229)"), std::string::npos);
  ASSERT_EQ(kit::load_problem(kicad, board), std::nullopt);

  // Positions are taken relative to the footprint's own, which makes them comparable with the
  // library's, where the anchor is the origin. A pad at x 99 on a part placed at x 100 reads as
  // -1. This works without undoing a rotation because the parts are placed with none.
  auto held = kit::board_query(kicad, board, R"(
mm = pcbnew.ToMM
for fp in board.GetFootprints():
    o = fp.GetPosition()
    out[fp.GetReference()] = {
        'fpid': fp.GetFPIDAsString(),
        'pads': [[p.GetNumber(), mm(p.GetPosition().x - o.x), mm(p.GetPosition().y - o.y)] for p in fp.Pads()],
        'models': [[m.m_Offset.x, m.m_Offset.y, m.m_Offset.z] for m in fp.Models()],
        'reference': [mm(fp.Reference().GetPosition().x - o.x), mm(fp.Reference().GetPosition().y - o.y)],
    }
)");
  ASSERT_TRUE(held) << held.error();
  for (const Placed& p : placed) {
    SCOPED_TRACE(std::string(p.reference) + " in " + kit::name_of(kicad.version));
    const json& got = (*held)[p.reference];
    const json& w = want[p.name];
    EXPECT_EQ(got["fpid"], std::string("Legacy:") + p.name);
    ASSERT_EQ(got["pads"].size(), w["pads"].size()) << got.dump();
    for (std::size_t i = 0; i < w["pads"].size(); ++i) {
      EXPECT_EQ(got["pads"][i][0], w["pads"][i]["number"]);
      expect_point(json::array({got["pads"][i][1], got["pads"][i][2]}), w["pads"][i]["at"], "pad");
    }
    ASSERT_EQ(got["models"].size(), w["models"].size()) << got.dump();
    // The library's rows begin with the model's file name and the board's do not, hence `k + 1` on
    // one side. Old files give offsets in inches and pcbnew holds millimetres, so an offset of 0.1
    // copied unconverted would be compared with 2.54 and fail.
    for (std::size_t i = 0; i < w["models"].size(); ++i)
      for (std::size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(got["models"][i][k].get<double>(), w["models"][i][k + 1].get<double>(), 1e-6) << got.dump();
    expect_point(got["reference"], json::array({w["reference"][1], w["reference"][2]}), "reference");
  }

  auto report = kit::drc_report(kicad, board);
  ASSERT_TRUE(report) << report.error();
  // Other violations are let through, since this board is not meant to pass DRC as a whole. Both
  // library types have to be absent: a footprint KiCad cannot find in its library is reported as
  // an issue and never compared, so the lack of a mismatch alone would prove nothing.
  for (const auto& v : report->value("violations", json::array())) {
    const std::string type = v.value("type", "");
    EXPECT_TRUE(type != "lib_footprint_mismatch" && type != "lib_footprint_issues") << v.dump();
  }
}

// Old files with a list nested where KiCad reads only words and numbers:
// KiCad loads none of them, and no tool reads one in part.
TEST_P(OldFootprintFiles, FilesKicadDoesNotLoadAreRefused) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  // From `Legacy.pretty` up to the common fixtures folder, then down into the sibling library of
  // files that must not load.
  const fs::path from = kLegacyLibrary.parent_path().parent_path() / "kicad5-fp-refused" / "Refused.pretty";
  const fs::path library = dir_.path() / "Refused.pretty";
  fs::create_directories(library);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(from)) {
    fs::copy_file(entry.path(), library / entry.path().filename(), fs::copy_options::overwrite_existing);
    names.push_back(entry.path().stem().string());
  }
  // With no files the loop below would run zero times and the test would pass without checking
  // anything.
  ASSERT_FALSE(names.empty());
  std::vector<std::string> args{library.string()};
  args.insert(args.end(), names.begin(), names.end());
  // A load that raises and one that returns nothing both print `refused`. Catching the exception
  // for each name keeps one bad file from ending the run before the others are tried.
  kit::Run run = kit::run_python(kicad, R"(
import sys, pcbnew
for name in sys.argv[2:]:
    try:
        fp = pcbnew.FootprintLoad(sys.argv[1], name)
    except Exception:
        fp = None
    print(name, 'loaded' if fp else 'refused')
)", args);
  ASSERT_TRUE(run.ok()) << run.describe();
  ToolRig rig(kicad, {"library"});
  for (const std::string& name : names) {
    SCOPED_TRACE(name + " in " + kit::name_of(kicad.version));
    // KiCad's own verdict is checked first, so a file that some KiCad version does load shows up
    // here as a wrong premise and not only as a disagreement with the tool.
    EXPECT_NE(run.out.find(name + " refused"), std::string::npos) << run.out;
    const std::string text =
        rig.refused_text("get_footprint_info", {{"footprint_path", (library / (name + ".kicad_mod")).string()},
                                           {"include_pads", true},
                                           {"include_graphics", true}});
    EXPECT_NE(text.find("the footprint cannot be read as KiCad reads it"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, OldFootprintFiles, TOLVANE_KICAD_VERSIONS);

}  // namespace
