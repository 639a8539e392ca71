// A pad's fabrication property is written only where the KiCad served keeps
// it: each property is first written by hand into a copy of a stock footprint
// and loaded by that KiCad's pcbnew, which tells whether it keeps it; then
// edit_footprint_pad and create_footprint must write the ones it keeps (and
// pcbnew must read them back) and refuse the ones it drops, naming its
// version, with nothing written.
#include <gtest/gtest.h>

#include "kicad_tools_support.hpp"
#include "tolvane_core/footprint/pad_properties.hpp"

namespace {

using kicad_tools::json;
using kicad_tools::ToolRig;
namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;

// The property of pad 1 of each footprint file, as pcbnew's FootprintLoad
// holds it: the name of its PAD_PROP_ constant ("NONE", "PRESSFIT").
std::map<std::string, std::string> loaded_properties(const kit::Kicad& kicad, const fs::path& library,
                                                     const std::vector<std::string>& names) {
  const std::string script = R"(
import json, sys, pcbnew
props = {getattr(pcbnew, n): n[len('PAD_PROP_'):] for n in dir(pcbnew) if n.startswith('PAD_PROP_')}
out = {}
for name in sys.argv[2:]:
    fp = pcbnew.FootprintLoad(sys.argv[1], name)
    pad = [p for p in fp.Pads() if p.GetNumber() == '1'][0]
    out[name] = props.get(pad.GetProperty(), str(pad.GetProperty()))
print(json.dumps(out))
)";
  std::vector<std::string> args{library.string()};
  args.insert(args.end(), names.begin(), names.end());
  kit::Run run = kit::run_python(kicad, script, args);
  EXPECT_TRUE(run.ok()) << run.describe();
  std::map<std::string, std::string> out;
  const auto at = run.out.find("{\"");
  if (at == std::string::npos) return out;
  json parsed = json::parse(run.out.substr(at), nullptr, false);
  if (parsed.is_object())
    for (const auto& [k, v] : parsed.items()) out[k] = v.get<std::string>();
  return out;
}

class FabricationProperties : public ::testing::TestWithParam<kit::Version> {
 protected:
  tolvane::test::TempDir dir_;
};

TEST_P(FabricationProperties, OnlyWhatTheKicadServedKeepsIsWritten) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ToolRig rig(kicad, {"library"});
  const fs::path stock =
      kicad.footprints() / "Connector_PinHeader_2.54mm.pretty" / "PinHeader_1x02_P2.54mm_Vertical.kicad_mod";
  const std::string original = tolvane::test::read_text(stock);
  const std::string pad = "(pad \"1\" thru_hole rect";
  ASSERT_NE(original.find(pad), std::string::npos);

  // What the KiCad keeps: each token written by hand after pad 1's head.
  const fs::path by_hand = dir_.path() / "hand.pretty";
  fs::create_directories(by_hand);
  std::vector<std::string> names;
  for (const auto& row : tolvane::core::footprint::kFabricationProperties) {
    if (row.token.empty()) continue;
    std::string text = original;
    text.insert(text.find(pad) + pad.size(), " (property " + std::string(row.token) + ")");
    const std::string name = "P_" + std::string(row.name);
    text.replace(text.find("PinHeader_1x02_P2.54mm_Vertical"), 31, name);
    tolvane::test::write_text(by_hand / (name + ".kicad_mod"), text);
    names.push_back(name);
  }
  const auto kept = loaded_properties(kicad, by_hand, names);
  ASSERT_EQ(kept.size(), names.size());

  const fs::path mine = dir_.path() / "mine.pretty";
  fs::create_directories(mine);
  std::vector<std::string> written;
  std::map<std::string, std::string> expected;
  for (const auto& row : tolvane::core::footprint::kFabricationProperties) {
    if (row.token.empty()) continue;
    const std::string name(row.name);
    const bool keeps = kept.at("P_" + name) != "NONE";
    const fs::path edited = mine / ("E_" + name + ".kicad_mod");
    tolvane::test::write_text(edited, original);
    json pad_args = {{"number", "1"}, {"type", "thru_hole"}, {"shape", "circle"}, {"x", 0}, {"y", 0},
                     {"width", 1.7}, {"height", 1.7}, {"drill", 1.0}, {"layers", {"*.Cu", "*.Mask"}},
                     {"fabrication_property", name}};
    const fs::path made = mine / ("C_" + name + ".kicad_mod");
    const json edit = {{"footprint_path", edited.string()}, {"pad_number", "1"}, {"fabrication_property", name}};
    const json create = {{"output", made.string()}, {"name", "C_" + name}, {"pads", {pad_args}}};
    if (keeps) {
      rig.ok("edit_footprint_pad", edit);
      rig.ok("create_footprint", create);
      for (const char* prefix : {"E_", "C_"}) {
        written.push_back(prefix + name);
        expected[prefix + name] = kept.at("P_" + name);
      }
    } else {
      // Refused naming the KiCad's version, and nothing written.
      for (const auto& [tool, args] : {std::pair{"edit_footprint_pad", edit}, std::pair{"create_footprint", create}}) {
        const std::string refusal = rig.refused_text(tool, args);
        EXPECT_NE(refusal.find("KiCad " + kicad.version_text), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("unsupported_capability"), std::string::npos) << refusal;
      }
      EXPECT_EQ(tolvane::test::read_text(edited), original) << name;
      EXPECT_FALSE(fs::exists(made)) << name;
    }
  }
  EXPECT_EQ(loaded_properties(kicad, mine, written), expected);
}

INSTANTIATE_TEST_SUITE_P(Versions, FabricationProperties, TOLVANE_KICAD_VERSIONS);

}  // namespace
