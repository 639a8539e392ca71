// A two-unit part whose units stand on several sheets: U1's unit A on the
// root and its unit B on a sheet placed twice, whose other use makes that
// symbol U2's unit B, and U2's unit A on a third sheet. A change of a field
// the units share reaches every unit of both parts, wherever it stands, and
// a rename reaches the units of the part renamed; KiCad's netlist then reads
// the change. A change that cannot reach one of the units writes nothing and
// names its sheet.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "kicad_tools_support.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;
using tolvane::core::json;
using tolvane::test::read_text;

namespace {

const fs::path kMultiUnit = fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad9-sch-20250114" / "multi_unit";

class MultiUnitAcrossSheets : public kicad_tools::FixtureCopies {
 protected:
  std::map<std::string, std::string> texts(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const char* f : {"dual.kicad_sch", "half.kicad_sch", "other.kicad_sch"}) out[f] = read_text(folder / f);
    return out;
  }
};

TEST_P(MultiUnitAcrossSheets, SharedFieldsAndDesignatorsReachEveryUnitOrNothingIsWritten) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = copy(kMultiUnit, "dual");
  const fs::path root = folder / "dual.kicad_sch";
  kicad_tools::ToolRig rig(kicad, {"sch_components"});
  auto before = kit::netlist(kicad, root);
  ASSERT_TRUE(before) << before.error();
  const std::map<std::string, std::string> nets = before->pin_net();

  // The value asked of U1 on the root: U1's unit on the sheet placed twice is
  // U2's too, so both parts read it, on every sheet.
  json value = rig.ok("edit_schematic_component", {{"schematic", root.string()}, {"reference", "U1"}, {"value", "TL082"}});
  EXPECT_EQ(value["parts_reached"], (json{"U1", "U2"})) << value.dump();
  ASSERT_EQ(value["other_sheets"].size(), 2u) << value.dump();
  // The footprint and a field of its own asked of U2 where its unit A stands.
  rig.ok("edit_schematic_component", {{"schematic", (folder / "other.kicad_sch").string()},
                                      {"reference", "U2"},
                                      {"footprint", "Package_SO:SOIC-8_5.3x5.3mm_P1.27mm"},
                                      {"fields", {{"MPN", "TL082CDR"}}}});
  auto after = kit::netlist(kicad, root);
  ASSERT_TRUE(after) << after.error();
  for (const char* part : {"U1", "U2"}) {
    const kit::NetlistComponent* c = after->component(part);
    ASSERT_TRUE(c) << part;
    EXPECT_EQ(c->value, "TL082") << part;
    EXPECT_EQ(c->footprint, "Package_SO:SOIC-8_5.3x5.3mm_P1.27mm") << part;
    EXPECT_EQ(c->fields.count("MPN") ? c->fields.at("MPN") : std::string(), "TL082CDR") << part;
  }
  EXPECT_EQ(after->pin_net(), nets);

  // U1 renamed from the sheet placed twice: its two units, and U2 as it was.
  rig.ok("edit_schematic_component",
         {{"schematic", (folder / "half.kicad_sch").string()}, {"reference", "U1"}, {"new_reference", "U7"}});
  auto renamed = kit::netlist(kicad, root);
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_FALSE(renamed->component("U1"));
  ASSERT_TRUE(renamed->component("U7"));
  ASSERT_TRUE(renamed->component("U2"));
  std::map<std::string, std::string> expected;
  for (const auto& [pin, net] : nets) expected[pin.starts_with("U1.") ? "U7." + pin.substr(3) : pin] = net;
  std::map<std::string, std::string> read = renamed->pin_net();
  // KiCad names a net of one open pin after its part.
  std::erase_if(read, [](const auto& p) { return p.second.starts_with("unconnected-"); });
  std::erase_if(expected, [](const auto& p) { return p.second.starts_with("unconnected-"); });
  EXPECT_EQ(read, expected);

  // A unit of U2 that shares its uuid with another item of its sheet, which
  // KiCad reads, cannot be addressed: the value asked of U7 reaches it, so
  // nothing is written, and the sheet is named.
  const fs::path other = folder / "other.kicad_sch";
  std::string text = read_text(other);
  const std::size_t symbol = text.find("\t(symbol\n\t\t(lib_id");
  ASSERT_NE(symbol, std::string::npos);
  const std::size_t uuid_at = text.find("(uuid \"", symbol) + 7;
  const std::string unit_uuid = text.substr(uuid_at, 36);
  text.insert(text.find("\t(embedded_fonts no)\n)"),
              "\t(junction\n\t\t(at 50.8 50.8)\n\t\t(diameter 0)\n\t\t(color 0 0 0 0)\n\t\t(uuid \"" + unit_uuid +
                  "\")\n\t)\n");
  tolvane::test::write_text(other, text);
  EXPECT_FALSE(kit::load_problem(kicad, root)) << "KiCad reads the repeated uuid";
  const auto held = texts(folder);
  const std::string refusal =
      rig.refused_text("edit_schematic_component", {{"schematic", root.string()}, {"reference", "U7"}, {"value", "NE5532"}});
  EXPECT_NE(refusal.find(other.string()), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("Nothing was changed"), std::string::npos) << refusal;
  EXPECT_EQ(texts(folder), held);
}

// Units that disagree (as a hand edit leaves them): KiCad reads each shared
// field from the lowest unit that gives it, and so does the component's
// answer on every sheet where a unit of it stands.
TEST_P(MultiUnitAcrossSheets, TheComponentIsAnsweredAsKicadReadsItFromEverySheet) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = copy(kMultiUnit, "dual");
  for (const auto& [file, value] : {std::pair{"half.kicad_sch", "HALF"}, std::pair{"other.kicad_sch", "OTHER"}}) {
    std::string text = read_text(folder / file);
    const std::string field = "(property \"Value\" \"TL072\"";
    text.replace(text.find(field), field.size(), "(property \"Value\" \"" + std::string(value) + "\"");
    tolvane::test::write_text(folder / file, text);
  }
  kicad_tools::ToolRig rig(kicad, {"sch_components"});
  auto netlist = kit::netlist(kicad, folder / "dual.kicad_sch");
  ASSERT_TRUE(netlist) << netlist.error();
  for (const auto& [file, part] : {std::pair{"dual.kicad_sch", "U1"}, std::pair{"half.kicad_sch", "U1"},
                                   std::pair{"half.kicad_sch", "U2"}, std::pair{"other.kicad_sch", "U2"}}) {
    ASSERT_TRUE(netlist->component(part)) << part;
    json answer = rig.ok("get_schematic_component", {{"schematic", (folder / file).string()}, {"reference", part}});
    EXPECT_EQ(answer["value"], netlist->component(part)->value) << file << " " << part;
    EXPECT_EQ(answer["other_sheets"].size(), 1u) << file << " " << part << " " << answer.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, MultiUnitAcrossSheets, TOLVANE_KICAD_VERSIONS);

}  // namespace
