// KiCad's own Specctra export, as the native bridge hands it over, held
// against the built-in export of the same board: on boards of KiCad's demos
// made routable by pcbnew (tracks and zones deleted) with copper layers the
// user renamed, KiCad 9's and 10's ExportSpecctraDSN writes oval pads as
// paths, rounded rectangles as polygons of its own arc steps, turned pads with
// their rotation, positions to the nanometre and copper layers by their user
// names, and the check must take what it writes and bind the manifest to its
// names. The net rules are the ones
// pcbnew gives each net, as KiCad's IPC API gives them to the live export.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tolvane_core/routing/dsn/dsn_validation.hpp"
#include "tolvane_core/routing/dsn/routing_export.hpp"
#include "tolvane_core/routing/dsn/routing_manifest.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;
namespace routing = tolvane::core::routing;
using json = nlohmann::json;

// The board with its tracks, vias and zones deleted and its outer copper
// renamed, saved by pcbnew over the copy; KiCad's DSN of it; each net's rules.
struct NativeExport {
  std::string dsn;
  json rules;
};

std::expected<NativeExport, std::string> export_with_kicad(const kit::Kicad& kicad, const fs::path& board,
                                                           const fs::path& dsn, double turn) {
  const std::string script = R"(
import json, sys, pcbnew
mm = pcbnew.ToMM
b = pcbnew.LoadBoard(sys.argv[1])
for t in [t for t in b.GetTracks()]: b.Delete(t)
for z in [z for z in b.Zones()]: b.Delete(z)
# The footprints the built-in export's first profile takes: on the front,
# every pad numbered, plated or SMD, a circle, rectangle, oval or rounded
# rectangle centred on its hole (KiCad 10's demo marks pin 1 of its DIPs with
# a rounded one).
plain = (pcbnew.PAD_SHAPE_CIRCLE, pcbnew.PAD_SHAPE_RECTANGLE, pcbnew.PAD_SHAPE_OVAL, pcbnew.PAD_SHAPE_ROUNDRECT)
def routable(fp):
    if fp.GetLayer() != pcbnew.F_Cu: return False
    for p in fp.Pads():
        if p.GetNumber() == '' or p.GetShape(pcbnew.F_Cu) not in plain: return False
        if p.GetAttribute() not in (pcbnew.PAD_ATTRIB_PTH, pcbnew.PAD_ATTRIB_SMD): return False
        if p.GetOffset(pcbnew.F_Cu).x != 0 or p.GetOffset(pcbnew.F_Cu).y != 0: return False
        if p.GetLocalClearance() is not None and p.GetLocalClearance() != 0: return False
    return True
for fp in [f for f in b.GetFootprints() if not routable(f)]: b.Delete(fp)
# Footprints turned by the degrees asked, off the right angles.
turn = float(sys.argv[3])
for fp in b.GetFootprints(): fp.SetOrientationDegrees(fp.GetOrientationDegrees() + turn)
b.SetLayerName(pcbnew.F_Cu, 'Top side')
b.SetLayerName(pcbnew.B_Cu, 'Bottom')
pcbnew.SaveBoard(sys.argv[1], b)
b = pcbnew.LoadBoard(sys.argv[1])
if not pcbnew.ExportSpecctraDSN(b, sys.argv[2]): raise SystemExit('ExportSpecctraDSN failed')
rules = {}
for name, net in b.GetNetsByName().items():
    if not str(name): continue
    nc = net.GetNetClassSlow()
    rules[str(name)] = {'track_width': mm(nc.GetTrackWidth()), 'clearance': mm(nc.GetClearance()),
                        'via_diameter': mm(nc.GetViaDiameter()), 'via_drill': mm(nc.GetViaDrill()),
                        'class': nc.GetName()}
print('RULES' + json.dumps(rules))
)";
  kit::Run run = kit::run_python(kicad, script, {board.string(), dsn.string(), std::to_string(turn)});
  if (!run.ok()) return std::unexpected(run.describe());
  const auto at = run.out.find("RULES");
  if (at == std::string::npos) return std::unexpected("no rules in: " + run.out);
  json rules = json::parse(run.out.substr(at + 5), nullptr, false);
  if (rules.is_discarded()) return std::unexpected("unreadable rules: " + run.out);
  return NativeExport{tolvane::test::read_text(dsn), std::move(rules)};
}

class NativeSpecctra : public ::testing::TestWithParam<kit::Version> {};

// One demo per case, with what KiCad's exporter writes of it and what the
// built-in export must write alike: pic_programmer's ovals, rounded
// rectangles and renamed copper, and the same turned by 30 degrees (pads
// then sit a nanometre off the whole micrometre, which KiCad prints to six
// digits); StickHub's footprints placed off the whole micrometre, which
// KiCad 9 and 10 write to the nanometre.
TEST_P(NativeSpecctra, KicadsOwnExportIsTakenAsKicadWritesIt) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  struct Case {
    const char* demo;
    double turn;                        // degrees added to every footprint's angle
    std::vector<std::string> native;    // in KiCad's DSN
    std::vector<std::string> built_in;  // in the built-in export
  };
  const std::vector<Case> cases = {
      {"pic_programmer", 0, {"(path \"Top side\"", "(polygon \"Top side\"", "(layer Bottom"}, {}},
      {"pic_programmer", 30, {" front 30"}, {" front 30)"}},
      {"stickhub", 0, {"(place D15 147152.792"}, {"(place D15 147152.792 -86150 front 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.demo) + " turned " + std::to_string(c.turn));
    tolvane::test::TempDir dir(std::string("specctra-native-") + c.demo);
    const fs::path board = *kit::board_file(kit::copy_demo(kicad, c.demo, dir.path()));
    auto native = export_with_kicad(kicad, board, dir.path() / "kicad.dsn", c.turn);
    ASSERT_TRUE(native) << native.error();
    for (const std::string& text : c.native) EXPECT_NE(native->dsn.find(text), std::string::npos) << text;

    routing::NetRulesByNet rules;
    for (const auto& [net, r] : native->rules.items())
      rules.emplace(net, routing::NetRules{r["track_width"].get<double>(), r["clearance"].get<double>(),
                                           r["via_diameter"].get<double>(), r["via_drill"].get<double>(),
                                           r["class"].get<std::string>()});
    auto min_width = routing::read_project_min_track_width(board);
    ASSERT_TRUE(min_width) << min_width.error().describe();
    auto text = tolvane::sexp::read_file_string(board);
    ASSERT_TRUE(text);
    auto base = routing::build_routing_model(board.string(), *text, std::move(rules), *min_width);
    ASSERT_TRUE(base) << base.error().describe();
    for (const std::string& text : c.built_in) EXPECT_NE(base->dsn_text.find(text), std::string::npos) << text;
    auto checked = routing::check_native_dsn(*base, native->dsn);
    ASSERT_TRUE(checked) << checked.error().describe(": ");
    EXPECT_EQ(checked->dsn_text, native->dsn);
    auto manifest = routing::read_manifest_json(checked->manifest_json);
    ASSERT_TRUE(manifest) << manifest.error().describe();
    std::map<std::string, std::string> layers;
    for (const auto& l : manifest->layers) layers[l.kicad_name] = l.dsn_name;
    EXPECT_EQ(layers.at("F.Cu"), "Top side");
    EXPECT_EQ(layers.at("B.Cu"), "Bottom");
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, NativeSpecctra, TOLVANE_KICAD_VERSIONS);

}  // namespace
