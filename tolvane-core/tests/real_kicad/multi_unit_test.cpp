// A two-unit part whose units stand on several sheets: U1's unit A on the
// root and its unit B on a sheet placed twice, whose other use makes that
// symbol U2's unit B, and U2's unit A on a third sheet. A change of a field
// the units share reaches every unit of both parts, wherever it stands, and
// a rename reaches the units of the part renamed; KiCad's netlist then reads
// the change. A change that cannot reach one of the units writes nothing and
// names its sheet. And a part whose units show different embedded copies of
// its symbol, which every tool takes as the one part KiCad reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kicad_tools_support.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;
using tolvane::core::CallToolResult;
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

// A two-unit part whose unit 2 carries a lib_name of its own (the copy of
// its symbol that the sheet embeds for it differs from the library's, so
// KiCad names that copy apart): KiCad reads the two units as one U1, and
// every tool that takes a reference takes U1 as that part; what a tool wrote
// is what KiCad then reads.
class UnitsWithTheirOwnLibName : public kicad_tools::FixtureCopies {};

TEST_P(UnitsWithTheirOwnLibName, EveryToolTakesThemAsOnePart) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path fixture = fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad9-sch-20250114" / "lib_name_unit";
  using Check = std::function<void(const kit::Netlist&, const json&)>;
  struct Case {
    const char* tool;
    json args;
    Check check;
  };
  const std::vector<std::string> pins = {"1", "2", "3", "5", "6", "7"};
  const auto pins_of = [](const kit::Netlist& n, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& [pin, net] : n.pin_net())
      if (pin.starts_with(part + ".")) out.push_back(pin.substr(part.size() + 1));
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto same_net = [](const kit::Netlist& n, const char* a, const char* b) {
    const auto nets = n.pin_net();
    return nets.contains(a) && nets.contains(b) && nets.at(a) == nets.at(b);
  };
  const auto valued = [](const char* value) {
    return [value](const kit::Netlist& n, const json&) {
      ASSERT_TRUE(n.component("U1"));
      EXPECT_EQ(n.component("U1")->value, value);
    };
  };
  const Check gone = [](const kit::Netlist& n, const json&) {
    EXPECT_FALSE(n.component("U1"));
    EXPECT_TRUE(n.components.empty());
  };
  // Both units moved: no output pin stays on its label.
  const Check moved = [](const kit::Netlist& n, const json&) {
    const auto nets = n.pin_net();
    EXPECT_NE(nets.at("U1.1"), "/OUTA");
    EXPECT_NE(nets.at("U1.7"), "/OUTB");
  };
  // An answer of every pin of both units.
  const Check every_pin = [&](const kit::Netlist& n, const json& answer) {
    EXPECT_EQ(pins_of(n, "U1"), pins);
    for (const std::string& pin : pins)
      EXPECT_NE(answer.dump().find("\"" + pin + "\""), std::string::npos) << pin << " " << answer.dump();
  };
  const std::vector<Case> cases = {
      {"edit_schematic_component", {{"reference", "U1"}, {"value", "TL082"}}, valued("TL082")},
      {"batch_edit_schematic_components", {{"edits", {{{"reference", "U1"}, {"value", "NE5532"}}}}},
       valued("NE5532")},
      {"edit_schematic_component", {{"reference", "U1"}, {"new_reference", "U5"}},
       [&](const kit::Netlist& n, const json&) {
         EXPECT_FALSE(n.component("U1"));
         EXPECT_EQ(pins_of(n, "U5"), pins);
       }},
      {"move_schematic_component", {{"reference", "U1"}, {"x", 50.8}, {"y", 50.8}}, moved},
      {"rotate_schematic_component", {{"reference", "U1"}, {"rotation", 180}}, moved},
      {"bulk_move_schematic_components", {{"references", {"U1"}}, {"dx", 12.7}, {"dy", 12.7}}, moved},
      {"delete_schematic_component", {{"reference", "U1"}}, gone},
      {"batch_delete_schematic_components", {{"references", {"U1"}}}, gone},
      {"connect_to_net", {{"reference", "U1"}, {"pin_number", "5"}, {"net", "IN5"}},
       [](const kit::Netlist& n, const json&) { EXPECT_EQ(n.pin_net().at("U1.5"), "/IN5"); }},
      {"connect_pins", {{"ref1", "U1"}, {"pin1", "2"}, {"ref2", "U1"}, {"pin2", "5"}},
       [&](const kit::Netlist& n, const json&) { EXPECT_TRUE(same_net(n, "U1.2", "U1.5")); }},
      {"batch_connect_pins", {{"connections", {{{"ref1", "U1"}, {"pin1", "2"}, {"ref2", "U1"}, {"pin2", "5"}}}}},
       [&](const kit::Netlist& n, const json&) { EXPECT_TRUE(same_net(n, "U1.2", "U1.5")); }},
      {"get_schematic_pin_locations", {{"reference", "U1"}}, every_pin},
      {"batch_get_schematic_pin_locations", {{"references", {"U1"}}}, every_pin},
      {"get_component_nets", {{"reference", "U1"}}, every_pin},
      {"annotate_schematic", json::object(),
       [&](const kit::Netlist& n, const json& answer) {
         EXPECT_EQ(pins_of(n, "U1"), pins);
         EXPECT_EQ(answer["unresolved"], json::array()) << answer.dump();
         EXPECT_EQ(answer["duplicates_before"], json::array()) << answer.dump();
       }},
  };
  kicad_tools::ToolRig rig(kicad, {"sch_components", "sch_batch", "sch_wiring", "sch_analysis"});
  int copies = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    const fs::path folder = copy(fixture, "pair " + std::to_string(copies++));
    const fs::path sheet = folder / "pair.kicad_sch";
    auto before = kit::netlist(kicad, sheet);
    ASSERT_TRUE(before) << before.error();
    ASSERT_EQ(before->components.size(), 1u);
    ASSERT_EQ(pins_of(*before, "U1"), pins);
    json args = c.args;
    args["schematic"] = sheet.string();
    CallToolResult r = rig.call(c.tool, args);
    const std::string answer = *r.first_text();
    const json body = json::parse(answer, nullptr, false);
    EXPECT_FALSE(r.is_error) << answer;
    EXPECT_FALSE(body.is_object() && body.contains("errors") && body["errors"].is_array() && !body["errors"].empty())
        << answer;
    auto after = kit::netlist(kicad, sheet);
    ASSERT_TRUE(after) << after.error();
    c.check(*after, body.is_discarded() ? json(answer) : body);
  }

  // Both units unannotated: annotation numbers them as one part.
  const fs::path folder = copy(fixture, "unannotated");
  const fs::path sheet = folder / "pair.kicad_sch";
  std::string text = read_text(sheet);
  for (const std::string from : {"(property \"Reference\" \"U1\"", "(reference \"U1\")"})
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
      text.replace(at, from.size(), std::string(from).replace(from.find("U1"), 2, "U?"));
  tolvane::test::write_text(sheet, text);
  json annotated = rig.ok("annotate_schematic", {{"schematic", sheet.string()}});
  EXPECT_EQ(annotated["unresolved"], json::array()) << annotated.dump();
  auto numbered = kit::netlist(kicad, sheet);
  ASSERT_TRUE(numbered) << numbered.error();
  ASSERT_EQ(numbered->components.size(), 1u);
  EXPECT_EQ(pins_of(*numbered, "U1"), pins);
}

INSTANTIATE_TEST_SUITE_P(Versions, UnitsWithTheirOwnLibName, TOLVANE_KICAD_VERSIONS);

INSTANTIATE_TEST_SUITE_P(Versions, MultiUnitAcrossSheets, TOLVANE_KICAD_VERSIONS);

}  // namespace
