// The component tools on a KiCad 6 hierarchy, whose root sheet keeps every
// use's reference, unit, value and footprint in its table of part uses: the
// bytes each edit writes to the sheet and to the root, and what the tools
// that read one sheet answer. KiCad's own reading of the same edits is
// judged in tests/real_kicad/older_formats_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../../support/tool_context.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::core::test {
namespace {

namespace fs = std::filesystem;
using tolvane::test::read_text;

const fs::path kHierarchy = fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad6-sch-20211123" / "hierarchy";

class KicadSixComponents : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = ::tolvane::test::tool_context({"sch_components", "sch_batch", "sch_analysis"});
    for (const char* name : {"kicad6_hier.kicad_sch", "amp.kicad_sch", "kicad6_hier.kicad_pro"})
      fs::copy_file(kHierarchy / name, dir_.path() / name);
  }
  CallToolResult call(const std::string& name, json args) {
    return serve_tool_call(ctx_, CallToolParams{name, std::move(args)});
  }
  json ok(const std::string& name, json args) {
    CallToolResult r = call(name, args);
    EXPECT_FALSE(r.is_error) << name << " " << args.dump() << " -> " << *r.first_text();
    return json::parse(*r.first_text(), nullptr, false);
  }
  std::string root() const { return (dir_.path() / "kicad6_hier.kicad_sch").string(); }
  std::string amp() const { return (dir_.path() / "amp.kicad_sch").string(); }

  std::shared_ptr<ServerContext> ctx_;
  tolvane::test::TempDir dir_{"tolvane-kicad6-components"};
};

// The text with each (from, to) replaced once, in order.
std::string replaced(std::string text, std::initializer_list<std::pair<std::string, std::string>> changes) {
  for (const auto& [from, to] : changes) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

TEST_F(KicadSixComponents, AValueIsWrittenToTheFieldAndEveryUsesEntry) {
  const std::string root_before = read_text(root()), amp_before = read_text(amp());
  ok("edit_schematic_component", {{"schematic", amp()}, {"reference", "R2"}, {"value", "12k"}});
  EXPECT_EQ(read_text(amp()), replaced(amp_before, {{"(property \"Value\" \"330k\"", "(property \"Value\" \"12k\""}}));
  EXPECT_EQ(read_text(root()), replaced(root_before, {{"(value \"470k\")", "(value \"12k\")"},
                                                      {"(value \"330k\")", "(value \"12k\")"}}));
}

TEST_F(KicadSixComponents, ARenameOfOneUseChangesThatUsesEntryAndComesBack) {
  const std::string root_before = read_text(root()), amp_before = read_text(amp());
  json done = ok("edit_schematic_component", {{"schematic", amp()}, {"reference", "R2"}, {"new_reference", "R7"}});
  EXPECT_FALSE(done.contains("errors")) << done.dump();
  EXPECT_EQ(read_text(amp()),
            replaced(amp_before, {{"(property \"Reference\" \"R2\"", "(property \"Reference\" \"R7\""}}));
  EXPECT_EQ(read_text(root()), replaced(root_before, {{"(reference \"R2\")", "(reference \"R7\")"}}));
  ok("edit_schematic_component", {{"schematic", amp()}, {"reference", "R7"}, {"new_reference", "R2"}});
  EXPECT_EQ(read_text(amp()), amp_before);
  EXPECT_EQ(read_text(root()), root_before);
}

TEST_F(KicadSixComponents, ABatchOfValuesOnTheRootIsOneWriteOfItsFieldsAndTable) {
  const std::string root_before = read_text(root());
  ok("batch_edit_schematic_components",
     {{"schematic", root()}, {"edits", {{{"reference", "R1"}, {"value", "47k"}}}}});
  EXPECT_EQ(read_text(root()), replaced(root_before, {{"(property \"Value\" \"10k\"", "(property \"Value\" \"47k\""},
                                                      {"(value \"10k\")", "(value \"47k\")"}}));
  ok("batch_edit_schematic_components",
     {{"schematic", root()}, {"edits", {{{"reference", "R1"}, {"value", "10k"}}}}});
  EXPECT_EQ(read_text(root()), root_before);
}

// A part placed on the sheet used twice gets an entry in the root's table
// for each use, the named one showing its reference and the other the next
// free one; the sheet keeps its format and its bare uuids, and the root
// changes by those two entries only.
TEST_F(KicadSixComponents, APlacedPartGetsAnEntryForEachUse) {
  const std::string root_before = read_text(root());
  json placed = ok("add_schematic_component", {{"schematic", amp()}, {"lib_id", "Device:R"}, {"reference", "R5"},
                                               {"value", "1k"}, {"x", 50.8}, {"y", 50.8}});
  const std::string uuid = placed.value("uuid", "");
  ASSERT_FALSE(uuid.empty()) << placed.dump();
  const std::string amp_after = read_text(amp());
  EXPECT_NE(amp_after.find("(kicad_sch (version 20211123)"), std::string::npos);
  EXPECT_EQ(amp_after.find("(uuid \""), std::string::npos);
  std::string root_after = read_text(root());
  std::set<std::string> references;
  for (const char* sheet : {"e4425e35-9392-4da4-93b7-dfb360d17d9e", "3f4dd9e7-6ba0-4ea9-a40e-9a6c9962ba3b"}) {
    const std::string head = "    (path \"/" + std::string(sheet) + "/" + uuid + "\"\n";
    const std::size_t at = root_after.find(head);
    ASSERT_NE(at, std::string::npos) << sheet << "\n" << root_after;
    const std::size_t end = root_after.find("\n    )\n", at);
    ASSERT_NE(end, std::string::npos);
    const std::string entry = root_after.substr(at, end + 7 - at);
    EXPECT_NE(entry.find("(unit 1) (value \"1k\") (footprint \""), std::string::npos) << entry;
    const std::size_t r = entry.find("(reference \"");
    ASSERT_NE(r, std::string::npos) << entry;
    references.insert(entry.substr(r + 12, entry.find('"', r + 12) - r - 12));
    root_after.erase(at, end + 7 - at);
  }
  EXPECT_EQ(root_after, root_before);
  EXPECT_EQ(references.size(), 2u);
  EXPECT_TRUE(references.contains("R5"));
  EXPECT_FALSE(references.contains("R2") || references.contains("R3"));
}

// The sheet's R reads R2 in one use and R3 in the other, from the root's
// table only (its own field says R2): the tools that find a part's pins and
// nets on the sheet find it by either, and the net names follow the use.
TEST_F(KicadSixComponents, PinsAndNetsAreFoundByEachUsesReference) {
  for (const char* reference : {"R2", "R3"}) {
    SCOPED_TRACE(reference);
    json where = ok("get_schematic_pin_locations", {{"schematic", amp()}, {"reference", reference}});
    EXPECT_EQ(where.value("pins", json::array()).size(), 2u) << where.dump();
    json nets = ok("get_component_nets", {{"schematic", amp()}, {"reference", reference}});
    ASSERT_EQ(nets.value("pins", json::array()).size(), 2u) << nets.dump();
  }
  json batch = ok("batch_get_schematic_pin_locations", {{"schematic", amp()}, {"references", {"R3", "U1"}}});
  ASSERT_EQ(batch["components"].size(), 2u);
  for (const json& row : batch["components"]) EXPECT_FALSE(row.contains("error")) << row.dump();
}

// The sheet's own field says 330k; KiCad reads the last use's entry, 470k,
// for the part in both uses, and each use's reference from its own entry.
TEST_F(KicadSixComponents, OneSheetsReadsAnswerTheTable) {
  json list = ok("list_schematic_components", {{"schematic", amp()}});
  bool seen = false;
  for (const json& row : list["components"])
    if (row["lib_id"] == "Device:R") {
      seen = true;
      EXPECT_EQ(row["value"], "470k");
      EXPECT_EQ(row["footprint"], "Resistor_SMD:R_0603_1608Metric");
    }
  EXPECT_TRUE(seen) << list.dump();
  for (const char* reference : {"R2", "R3"}) {
    json part = ok("get_schematic_component", {{"schematic", amp()}, {"reference", reference}});
    EXPECT_EQ(part["value"], "470k") << reference;
  }
  const std::string before = read_text(amp());
  ok("list_schematic_components", {{"schematic", amp()}});
  EXPECT_EQ(read_text(amp()), before);
}

// The KiCad 6 sheet used twice as an older writer left it: its R carrying
// records of its own beside the root's entries, a C placed with records of
// its own only, and a D on the root placed so (as templates were). KiCad 9
// and 10 read each use once, from the entry where there is one, else from
// the part's record (tests/real_kicad/older_formats_test.cpp): so does
// annotation, which numbers the C's two uses once each, plans in its dry run
// what it then writes, and finds nothing to change with duplicates resolved.
TEST_F(KicadSixComponents, AnnotationCountsEachUseOnceWhicheverRecordHoldsIt) {
  const std::string amp1 = "/3bebd297-d161-4f38-acae-d6c1c648aa41/e4425e35-9392-4da4-93b7-dfb360d17d9e";
  const std::string amp2 = "/3bebd297-d161-4f38-acae-d6c1c648aa41/3f4dd9e7-6ba0-4ea9-a40e-9a6c9962ba3b";
  const auto records = [](std::vector<std::pair<std::string, std::string>> uses) {
    std::string out = "    (instances\n      (project \"kicad6_hier\"\n";
    for (const auto& [path, reference] : uses)
      out += "        (path \"" + path + "\" (reference \"" + reference + "\") (unit 1))\n";
    return out + "      )\n    )\n";
  };
  const auto part = [&](const std::string& lib_id, const std::string& uuid, const std::string& reference, double x,
                        const std::string& own) {
    return "  (symbol (lib_id \"" + lib_id + "\") (at " + std::to_string(x) +
           " 50.8 0) (unit 1)\n    (in_bom yes) (on_board yes)\n    (uuid " + uuid + ")\n    (property \"Reference\" \"" +
           reference + "\" (id 0) (at 0 0 0))\n    (property \"Value\" \"1u\" (id 1) (at 0 0 0))\n" + own + "  )\n";
  };
  std::string amp_text = read_text(amp());
  const std::string r_pins = "    (pin \"2\" (uuid af1c5f5b-53a1-40da-bcfc-9ceb55f6c01b))\n";
  amp_text.insert(amp_text.find(r_pins) + r_pins.size(), records({{amp1, "R2"}, {amp2, "R3"}}));
  amp_text.insert(amp_text.rfind(")"),
                  part("Device:C", "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "C?", 40.64, records({{amp1, "C?"}, {amp2, "C?"}})));
  tolvane::test::write_text(amp(), amp_text);
  std::string root_text = read_text(root());
  root_text.insert(root_text.find("  (sheet (at 127 63.5)"),
                   part("Device:LED", "7b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e", "D1", 60.96,
                        records({{"/3bebd297-d161-4f38-acae-d6c1c648aa41", "D1"}})));
  tolvane::test::write_text(root(), root_text);

  json planned = ok("annotate_schematic", {{"schematic", amp()}, {"dry_run", true}});
  ASSERT_EQ(planned["assigned"].size(), 2u) << planned.dump();
  std::set<std::string> numbers, paths;
  for (const json& a : planned["assigned"]) {
    EXPECT_EQ(a["uuid"], "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d") << a.dump();
    numbers.insert(a["to"].get<std::string>());
    paths.insert(a["path"].get<std::string>());
  }
  EXPECT_EQ(numbers, (std::set<std::string>{"C1", "C2"}));
  EXPECT_EQ(paths.size(), 2u);
  EXPECT_EQ(planned["duplicates_before"], json::array());
  json done = ok("annotate_schematic", {{"schematic", amp()}});
  EXPECT_EQ(done["assigned"], planned["assigned"]);
  EXPECT_EQ(done["outcome"]["status"], "complete") << done.dump();
  const std::string amp_done = read_text(amp()), root_done = read_text(root());
  for (const char* file : {"amp", "root"}) {
    SCOPED_TRACE(file);
    json again = ok("annotate_schematic",
                    {{"schematic", std::string(file) == "amp" ? amp() : root()}, {"resolve_duplicates", true}, {"dry_run", true}});
    EXPECT_EQ(again["assigned"], json::array()) << again.dump();
    EXPECT_EQ(again["duplicates_before"], json::array()) << again.dump();
  }
  EXPECT_EQ(read_text(amp()), amp_done);
  EXPECT_EQ(read_text(root()), root_done);
}


}  // namespace
}  // namespace tolvane::core::test
