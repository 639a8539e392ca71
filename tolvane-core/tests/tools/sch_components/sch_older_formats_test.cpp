// The component tools on a KiCad 6 hierarchy, whose root sheet keeps every
// use's reference, unit, value and footprint in its table of part uses: the
// bytes each edit writes to the sheet and to the root, and what the tools
// that read one sheet answer. KiCad's own reading of the same edits is
// judged in tests/real_kicad/older_formats_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../../support/tool_call.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/symbol_instances_table.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "tolvane_testing/faulty_file_system.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::core::test {
namespace {

namespace fs = std::filesystem;
using tolvane::test::read_text;

const fs::path kHierarchy = fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad6-sch-20211123" / "hierarchy";

class KicadSixComponents : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"kicad6_hier.kicad_sch", "amp.kicad_sch", "kicad6_hier.kicad_pro"})
      fs::copy_file(kHierarchy / name, dir_.path() / name);
  }
  // Small libraries of the parts the placing tools take from libraries (the
  // built-in templates' Device, power symbols) and a library of KiCad 10's
  // own format, in the project's table.
  void use_libraries() {
    const fs::path fixtures(TOLVANE_TEST_FIXTURES);
    for (const auto& entry : fs::directory_iterator(fixtures / "templates"))
      fs::copy(entry.path(), dir_.path() / entry.path().filename(), fs::copy_options::overwrite_existing);
    fs::copy_file(fixtures / "sch_wiring" / "power.kicad_sym", dir_.path() / "power.kicad_sym",
                  fs::copy_options::overwrite_existing);
    std::string table = read_text(dir_.path() / "sym-lib-table");
    const fs::path parts10 = fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad10-sym-20251024" / "Parts10.kicad_sym";
    table.insert(table.rfind(')'), "\t(lib (name \"power\")(type \"KiCad\")(uri \"${KIPRJMOD}/power.kicad_sym\")"
                                   "(options \"\")(descr \"\"))\n\t(lib (name \"Parts10\")(type \"KiCad\")(uri \"" +
                                       parts10.generic_string() + "\")(options \"\")(descr \"\"))\n");
    tolvane::test::write_text(dir_.path() / "sym-lib-table", table);
  }
  // The two files as given, then a placement on the sheet used twice cut
  // short at its n-th write, the disk failing from then on as at a loss of
  // power: false once the placement makes fewer writes than that.
  bool placement_cut_at(int n, const std::string& root_text, const std::string& amp_text) {
    tolvane::test::write_text(root(), root_text);
    tolvane::test::write_text(amp(), amp_text);
    tolvane::test::FaultyFileSystem faulty;
    faulty.fail_at = n;
    faulty.mode = tolvane::test::FaultyFileSystem::Mode::crash;
    platform::ScopedFileSystem scope(faulty);
    tools_.call("add_schematic_component", {{"schematic", amp()}, {"lib_id", "Device:C"}, {"x", 50.8}, {"y", 50.8}});
    return faulty.triggered;
  }
  std::string root() const { return (dir_.path() / "kicad6_hier.kicad_sch").string(); }
  std::string amp() const { return (dir_.path() / "amp.kicad_sch").string(); }

  tolvane::test::ToolCall tools_{{"sch_components", "sch_batch", "sch_analysis", "sch_wiring", "templates"}};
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
  tools_.ok("edit_schematic_component", {{"schematic", amp()}, {"reference", "R2"}, {"value", "12k"}});
  EXPECT_EQ(read_text(amp()), replaced(amp_before, {{"(property \"Value\" \"330k\"", "(property \"Value\" \"12k\""}}));
  EXPECT_EQ(read_text(root()), replaced(root_before, {{"(value \"470k\")", "(value \"12k\")"},
                                                      {"(value \"330k\")", "(value \"12k\")"}}));
}

TEST_F(KicadSixComponents, ARenameOfOneUseChangesThatUsesEntryAndComesBack) {
  const std::string root_before = read_text(root()), amp_before = read_text(amp());
  json done =
      tools_.ok("edit_schematic_component", {{"schematic", amp()}, {"reference", "R2"}, {"new_reference", "R7"}});
  EXPECT_FALSE(done.contains("errors")) << done.dump();
  EXPECT_EQ(read_text(amp()),
            replaced(amp_before, {{"(property \"Reference\" \"R2\"", "(property \"Reference\" \"R7\""}}));
  EXPECT_EQ(read_text(root()), replaced(root_before, {{"(reference \"R2\")", "(reference \"R7\")"}}));
  tools_.ok("edit_schematic_component", {{"schematic", amp()}, {"reference", "R7"}, {"new_reference", "R2"}});
  EXPECT_EQ(read_text(amp()), amp_before);
  EXPECT_EQ(read_text(root()), root_before);
}

// On the root, the part's fields stand before the table in the one file:
// a change of their length moves the table, whose entry changes all the same.
TEST_F(KicadSixComponents, AnEditOnTheRootChangesItsFieldAndItsTablesEntry) {
  struct Case {
    const char* what;
    json args;
    std::pair<std::string, std::string> field, entry;
  };
  const Case cases[] = {
      {"a longer value", {{"value", "100k"}}, {"(property \"Value\" \"10k\"", "(property \"Value\" \"100k\""},
       {"(value \"10k\")", "(value \"100k\")"}},
      {"a shorter value", {{"value", "1k"}}, {"(property \"Value\" \"10k\"", "(property \"Value\" \"1k\""},
       {"(value \"10k\")", "(value \"1k\")"}},
      {"a rename", {{"new_reference", "R100"}}, {"(property \"Reference\" \"R1\"", "(property \"Reference\" \"R100\""},
       {"(reference \"R1\")", "(reference \"R100\")"}},
  };
  const std::string root_before = read_text(root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json args = c.args;
    args["schematic"] = root();
    args["reference"] = "R1";
    tools_.ok("edit_schematic_component", args);
    EXPECT_EQ(read_text(root()), replaced(root_before, {c.field, c.entry}));
    write_text(root(), root_before);
  }
}

TEST_F(KicadSixComponents, ABatchOfValuesOnTheRootIsOneWriteOfItsFieldsAndTable) {
  const std::string root_before = read_text(root());
  tools_.ok("batch_edit_schematic_components",
     {{"schematic", root()}, {"edits", {{{"reference", "R1"}, {"value", "47k"}}}}});
  EXPECT_EQ(read_text(root()), replaced(root_before, {{"(property \"Value\" \"10k\"", "(property \"Value\" \"47k\""},
                                                      {"(value \"10k\")", "(value \"47k\")"}}));
  tools_.ok("batch_edit_schematic_components",
     {{"schematic", root()}, {"edits", {{{"reference", "R1"}, {"value", "10k"}}}}});
  EXPECT_EQ(read_text(root()), root_before);
}

// A part placed on the sheet used twice gets an entry in the root's table
// for each use, the named one showing its reference and the other the next
// free one; the sheet keeps its format and its bare uuids, and the root
// changes by those two entries only.
TEST_F(KicadSixComponents, APlacedPartGetsAnEntryForEachUse) {
  const std::string root_before = read_text(root());
  json placed = tools_.ok("add_schematic_component", {{"schematic", amp()}, {"lib_id", "Device:R"}, {"reference", "R5"},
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
    json where = tools_.ok("get_schematic_pin_locations", {{"schematic", amp()}, {"reference", reference}});
    EXPECT_EQ(where.value("pins", json::array()).size(), 2u) << where.dump();
    json nets = tools_.ok("get_component_nets", {{"schematic", amp()}, {"reference", reference}});
    ASSERT_EQ(nets.value("pins", json::array()).size(), 2u) << nets.dump();
  }
  json batch = tools_.ok("batch_get_schematic_pin_locations", {{"schematic", amp()}, {"references", {"R3", "U1"}}});
  ASSERT_EQ(batch["components"].size(), 2u);
  for (const json& row : batch["components"]) EXPECT_FALSE(row.contains("error")) << row.dump();
}

// The sheet's own field says 330k; KiCad reads the last use's entry, 470k,
// for the part in both uses, and each use's reference from its own entry.
TEST_F(KicadSixComponents, OneSheetsReadsAnswerTheTable) {
  json list = tools_.ok("list_schematic_components", {{"schematic", amp()}});
  bool seen = false;
  for (const json& row : list["components"])
    if (row["lib_id"] == "Device:R") {
      seen = true;
      EXPECT_EQ(row["value"], "470k");
      EXPECT_EQ(row["footprint"], "Resistor_SMD:R_0603_1608Metric");
    }
  EXPECT_TRUE(seen) << list.dump();
  for (const char* reference : {"R2", "R3"}) {
    json part = tools_.ok("get_schematic_component", {{"schematic", amp()}, {"reference", reference}});
    EXPECT_EQ(part["value"], "470k") << reference;
  }
  const std::string before = read_text(amp());
  tools_.ok("list_schematic_components", {{"schematic", amp()}});
  EXPECT_EQ(read_text(amp()), before);
}


// What of a sheet's text KiCad 6's format does not have, as the KiCad 6
// sheets of the corpus show it (none of theirs holds any of it): KiCad 8's
// (hide yes) and other booleans, KiCad 7's per-part records and short field
// names, KiCad 8's Description field, KiCad 9's flags, quoted uuids; and a
// field without the (id N) KiCad 6 reads every field by.
std::vector<std::string> foreign_to_kicad_six(const std::string& text) {
  static const std::regex foreign(
      R"--(\((hide|bold|italic|fields_autoplaced) (yes|no)\))--"
      R"--(|\((dnp|exclude_from_sim|show_name|do_not_autoplace|in_pos_files|embedded_fonts|generator_version|instances)[ \n)])--"
      R"--(|"(Sheetname|Sheetfile|Intersheetrefs)"|\(property "Description"|\(uuid ")--");
  static const std::regex field(R"--(\(property "((?:[^"\\]|\\.)*)" "(?:[^"\\]|\\.)*"\s*(\(\w+))--");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), foreign); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  for (auto it = std::sregex_iterator(text.begin(), text.end(), field); it != std::sregex_iterator(); ++it)
    if ((*it)[2] != "(id") out.push_back("field " + (*it)[1].str() + " without (id N)");
  return out;
}

// Each tool that writes into a sheet, on the KiCad 6 hierarchy: every file
// it leaves holds only what KiCad 6's format has, keeps its version, and
// still parses.
TEST_F(KicadSixComponents, EveryWriterWritesOnlyWhatKicadSixHolds) {
  struct Case {
    const char* tool;
    bool on_root;
    json args;
  };
  use_libraries();
  const std::vector<Case> cases = {
      {"add_schematic_component", false, {{"lib_id", "Device:C"}, {"x", 50.8}, {"y", 50.8}}},
      {"add_schematic_component", true, {{"lib_id", "Parts10:Trim"}, {"x", 50.8}, {"y", 50.8}}},
      {"add_power_symbol", true, {{"power_net", "GND"}, {"x", 101.6}, {"y", 106.68}}},
      {"batch_place_components", true, {{"components", {{{"lib_id", "Device:R"}, {"x", 30.48}, {"y", 30.48}}}}}},
      {"apply_template", true, {{"template_id", "led_indicator"}, {"position_x", 180}, {"position_y", 30}}},
      {"add_schematic_net_label", true, {{"net", "GLOB1"}, {"x", 76.2}, {"y", 60.96}, {"label_type", "global_label"}}},
      {"add_schematic_net_label", false,
       {{"net", "HIER1"}, {"x", 60.96}, {"y", 60.96}, {"label_type", "hierarchical_label"}}},
      {"add_schematic_text", true, {{"text", "note"}, {"x", 120}, {"y", 120}}},
      {"edit_schematic_component", true,
       {{"reference", "R1"}, {"fields", {{"MPN", "RC0805"}}}, {"field_placements", {{"Value", {{"hide", true}}}}}}},
      {"edit_schematic_component", true, {{"reference", "R1"}, {"field_placements", {{"Footprint", {{"hide", false}}}}}}},
      {"group_components", true, {{"references", {"R1"}}, {"group_name", "g"}}},
      {"replace_component", true, {{"reference", "R1"}, {"new_lib_id", "Device:C"}}},
      {"update_symbols_from_library", true, json::object()},
      {"connect_to_net", true, {{"reference", "R1"}, {"pin_number", "2"}, {"net", "NET_A"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    for (const char* name : {"kicad6_hier.kicad_sch", "amp.kicad_sch"})
      fs::copy_file(kHierarchy / name, dir_.path() / name, fs::copy_options::overwrite_existing);
    json args = c.args;
    args["schematic"] = c.on_root ? root() : amp();
    tools_.ok(c.tool, args);
    for (const std::string& file : {root(), amp()}) {
      const std::string text = read_text(file);
      EXPECT_EQ(foreign_to_kicad_six(text), std::vector<std::string>{}) << file;
      EXPECT_TRUE(text.starts_with("(kicad_sch (version 20211123) (generator eeschema)")) << file;
      EXPECT_TRUE(sexp::sexp_parse(text)) << file;
    }
  }
}

// While KiCad holds the sheet, or the root whose table a placement on the
// sheet writes too, every placing tool refuses and both files stay as they
// were. The tools that add one part or a batch answer as an edit of a held
// file is answered, word for word; the template's answer is its own, naming
// the file KiCad holds.
TEST_F(KicadSixComponents, APlacementWhileKicadHoldsTheSheetOrItsRootWritesNothing) {
  struct Case {
    const char* tool;
    json args;
    bool as_an_edit;
  };
  use_libraries();
  const std::vector<Case> cases = {
      {"add_schematic_component", {{"lib_id", "Device:R"}, {"x", 50.8}, {"y", 50.8}}, true},
      {"batch_place_components", {{"components", {{{"lib_id", "Device:R"}, {"x", 30.48}, {"y", 30.48}}}}}, true},
      {"add_power_symbol", {{"power_net", "GND"}, {"x", 101.6}, {"y", 106.68}}, true},
      {"apply_template", {{"template_id", "led_indicator"}, {"position_x", 180}, {"position_y", 30}}, false},
  };
  const auto names_in = [](const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
  };
  const std::set<std::string> names_before = names_in(dir_.path());
  const std::string root_before = read_text(root()), amp_before = read_text(amp());
  for (const std::string& held : {amp(), root()}) {
    const fs::path lock = fs::path(held).parent_path() / ("~" + fs::path(held).filename().string() + ".lck");
    tolvane::test::write_text(lock, "{\"hostname\":\"bench\",\"username\":\"eng\"}");
    const json edit =
        tools_.refused("edit_schematic_component", {{"schematic", amp()}, {"reference", "R2"}, {"value", "1k"}});
    ASSERT_EQ(edit["error"]["kind"], "conflict") << edit.dump();
    ASSERT_EQ(edit["error"]["paths"], json::array({held})) << edit.dump();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.tool) + " while KiCad holds " + held);
      json args = c.args;
      args["schematic"] = amp();
      const json refused = tools_.refused(c.tool, args);
      if (c.as_an_edit) {
        EXPECT_EQ(refused, edit);
      } else {
        EXPECT_EQ(refused["error"], (json{{"kind", "conflict"}, {"paths", {held}}})) << refused.dump();
        EXPECT_TRUE(refused["message"].get<std::string>().starts_with("Schematic '" + held + "' has a KiCad editor lock"))
            << refused.dump();
      }
      EXPECT_EQ(read_text(amp()), amp_before);
      EXPECT_EQ(read_text(root()), root_before);
    }
    fs::remove(lock);
  }
  EXPECT_EQ(names_in(dir_.path()), names_before) << "no journal or scratch file is left beside the design";
}

// A sheet, or the root a placement on it writes too, that cannot be written
// (read-only for this user) is refused before either file is replaced: every
// placing tool says so as an edit of that file does, never that the files
// may have changed, and both stay as they were.
TEST_F(KicadSixComponents, APlacementOnAFileThatCannotBeWrittenSaysNothingWasWritten) {
  use_libraries();
  const json cases[][2] = {
      {"add_schematic_component", {{"lib_id", "Device:R"}, {"x", 50.8}, {"y", 50.8}}},
      {"batch_place_components", {{"components", {{{"lib_id", "Device:R"}, {"x", 30.48}, {"y", 30.48}}}}}},
      {"add_power_symbol", {{"power_net", "GND"}, {"x", 101.6}, {"y", 106.68}}},
      {"apply_template", {{"template_id", "led_indicator"}, {"position_x", 180}, {"position_y", 30}}},
  };
  const std::string root_before = read_text(root()), amp_before = read_text(amp());
  for (const std::string& kept : {amp(), root()}) {
    const fs::perms perms = fs::status(kept).permissions();
    fs::permissions(kept, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const json edit =
        tools_.refused("edit_schematic_component", {{"schematic", amp()}, {"reference", "R2"}, {"value", "1k"}});
    for (const auto& c : cases) {
      const std::string tool = c[0].get<std::string>();
      SCOPED_TRACE(tool + " with " + kept + " read-only");
      json args = c[1];
      args["schematic"] = amp();
      const json refused = tools_.refused(tool, args);
      EXPECT_EQ(refused, edit);
      EXPECT_EQ(read_text(amp()), amp_before);
      EXPECT_EQ(read_text(root()), root_before);
    }
    fs::permissions(kept, perms);
  }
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

  json planned = tools_.ok("annotate_schematic", {{"schematic", amp()}, {"dry_run", true}});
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
  json done = tools_.ok("annotate_schematic", {{"schematic", amp()}});
  EXPECT_EQ(done["assigned"], planned["assigned"]);
  EXPECT_EQ(done["outcome"]["status"], "complete") << done.dump();
  const std::string amp_done = read_text(amp()), root_done = read_text(root());
  for (const char* file : {"amp", "root"}) {
    SCOPED_TRACE(file);
    json again = tools_.ok("annotate_schematic",
                    {{"schematic", std::string(file) == "amp" ? amp() : root()}, {"resolve_duplicates", true}, {"dry_run", true}});
    EXPECT_EQ(again["assigned"], json::array()) << again.dump();
    EXPECT_EQ(again["duplicates_before"], json::array()) << again.dump();
  }
  EXPECT_EQ(read_text(amp()), amp_done);
  EXPECT_EQ(read_text(root()), root_done);
}


// A use whose table entry reads "R?" while the part's own field shows the
// number it gets: the annotation writes the root's table alone, and the sheet
// stays as it stands.
TEST_F(KicadSixComponents, AnAnnotationOnlyTheTableNeedsWritesTheRootAlone) {
  tolvane::test::write_text(root(), replaced(read_text(root()), {{"(reference \"R2\")", "(reference \"R?\")"}}));
  const std::string amp_before = read_text(amp()), root_before = read_text(root());
  json done = tools_.ok("annotate_schematic", {{"schematic", amp()}});
  ASSERT_EQ(done["assigned"].size(), 1u) << done.dump();
  EXPECT_EQ(done["assigned"][0]["to"], "R2") << done.dump();
  EXPECT_EQ(done["outcome"]["status"], "complete") << done.dump();
  EXPECT_EQ(read_text(amp()), amp_before);
  EXPECT_EQ(read_text(root()), replaced(root_before, {{"(reference \"R?\")", "(reference \"R2\")"}}));
  json again = tools_.ok("annotate_schematic", {{"schematic", amp()}, {"dry_run", true}});
  EXPECT_EQ(again["assigned"], json::array()) << again.dump();
}

// add_schematic_component on the KiCad 6 sheet used twice writes the sheet
// and its root's table as one journaled change. Cut short at each write in
// turn, the disk failing from then on as at a loss of power, and recovered
// as the next run recovers: both files are then as they were, or both hold
// the part and its two uses' entries, never one without the other.
TEST_F(KicadSixComponents, APlacementCutShortAtAnyWriteLeavesBothFilesOldOrBothNew) {
  use_libraries();
  const std::string root_before = read_text(root()), amp_before = read_text(amp());
  const std::vector<std::string> uses = {"/e4425e35-9392-4da4-93b7-dfb360d17d9e/", "/3f4dd9e7-6ba0-4ea9-a40e-9a6c9962ba3b/"};
  int cuts = 0, old_pairs = 0, new_pairs = 0;
  std::vector<std::string> torn;
  for (int n = 1; n < 400; ++n) {
    if (!placement_cut_at(n, root_before, amp_before)) break;
    ++cuts;
    auto recovered = sexp::recover_pending_transactions(dir_.path());
    ASSERT_TRUE(recovered) << recovered.error().describe();
    const std::string root_after = read_text(root()), amp_after = read_text(amp());
    if (root_after == root_before && amp_after == amp_before) {
      ++old_pairs;
      continue;
    }
    // Both new: one part more on the sheet, and an entry for each of its
    // uses in the root's table, the root otherwise as it was.
    auto sheet = sexp::sexp_parse(amp_after);
    auto table = sexp::sexp_parse(root_after);
    std::vector<std::string> placed;
    if (sheet)
      for (const sexp::PlacedSymbolItem& p : sexp::read_placed_symbols(sheet->root()))
        if (p.lib_id == "Device:C" && p.uuid) placed.push_back(*p.uuid);
    std::size_t entries = 0;
    if (table && placed.size() == 1)
      for (const sexp::SymbolInstancesEntry& e : sexp::read_symbol_instances_table(table->root()))
        for (const std::string& use : uses) entries += e.path == use + placed.front() ? 1 : 0;
    if (placed.size() == 1 && entries == 2 && table &&
        sexp::read_symbol_instances_table(table->root()).size() ==
            sexp::read_symbol_instances_table(sexp::sexp_parse(root_before)->root()).size() + 2) {
      ++new_pairs;
      continue;
    }
    torn.push_back("cut at write " + std::to_string(n) + ": sheet " + (amp_after == amp_before ? "old" : "new") +
                   ", root " + (root_after == root_before ? "old" : "new"));
  }
  EXPECT_GT(cuts, 3);
  EXPECT_EQ(torn, std::vector<std::string>{}) << torn.size() << " of " << cuts << " cuts left the files torn";
  EXPECT_EQ(old_pairs + new_pairs, cuts);
  EXPECT_GT(new_pairs, 0) << "recovery finishes a change whose journal stands";
}

// A placement cut short once its journal is on disk, as a kill leaves it:
// the next edit of the design, a journaled change of the sheet and the root
// or a write of the sheet alone, finishes the placement and then makes its
// own change, in the one call.
TEST_F(KicadSixComponents, TheFirstEditAfterACutShortChangeFinishesItThenMakesItsOwn) {
  use_libraries();
  const std::string root_before = read_text(root()), amp_before = read_text(amp());
  const auto journals = [&] {
    std::vector<std::pair<fs::path, std::string>> found;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with(".tolvane-transaction-")) found.emplace_back(e.path(), read_text(e.path()));
    return found;
  };
  struct Edit {
    const char* what;
    std::string tool;
    json args;
    std::string sheet_shows;  // in the sheet afterwards
  };
  const std::vector<Edit> edits = {
      {"a value of the sheet and the root", "edit_schematic_component",
       {{"schematic", amp()}, {"reference", "R2"}, {"value", "12k"}}, "(property \"Value\" \"12k\""},
      {"a text on the sheet", "add_schematic_text",
       {{"schematic", amp()}, {"text", "after the cut"}, {"x", 60.96}, {"y", 60.96}}, "\"after the cut\""},
  };
  int journaled = 0;
  for (int n = 1; n < 400; ++n) {
    if (!placement_cut_at(n, root_before, amp_before)) break;
    const auto left = journals();
    if (left.empty()) continue;
    ++journaled;
    const std::string cut_root = read_text(root()), cut_amp = read_text(amp());
    for (const Edit& edit : edits) {
      SCOPED_TRACE(std::string(edit.what) + ", after the cut at write " + std::to_string(n));
      tolvane::test::write_text(root(), cut_root);
      tolvane::test::write_text(amp(), cut_amp);
      for (const auto& [path, text] : left) tolvane::test::write_text(path, text);
      tools_.ok(edit.tool, edit.args);
      EXPECT_TRUE(journals().empty());
      auto sheet = sexp::sexp_parse(read_text(amp()));
      ASSERT_TRUE(sheet);
      std::size_t placed = 0;
      for (const sexp::PlacedSymbolItem& p : sexp::read_placed_symbols(sheet->root())) placed += p.lib_id == "Device:C";
      EXPECT_EQ(placed, 1u) << "the placement was not finished";
      EXPECT_NE(read_text(amp()).find(edit.sheet_shows), std::string::npos) << "the edit was not made";
      // The placement's entries in the root: its two uses.
      auto table = sexp::sexp_parse(read_text(root()));
      ASSERT_TRUE(table);
      EXPECT_EQ(sexp::read_symbol_instances_table(table->root()).size(),
                sexp::read_symbol_instances_table(sexp::sexp_parse(root_before)->root()).size() + 2);
    }
  }
  EXPECT_GT(journaled, 0) << "no cut left a journal";
}


// The sheet's R with its Reference field cleared to "R?" while the root's
// table still gives it R2 and R3, as KiCad reads it: every tool that takes a
// reference finds it by those, and changes it alone.
TEST_F(KicadSixComponents, APartIsFoundByTheDesignatorsTheTableGivesIt) {
  std::string amp_text = read_text(amp());
  amp_text.replace(amp_text.find("(property \"Reference\" \"R2\""), 26, "(property \"Reference\" \"R?\"");
  tolvane::test::write_text(amp(), amp_text);
  const std::string r_uuid = "c81b83cf-09da-4b61-b9af-ff29ad8d5e91";
  json edited = tools_.ok("edit_schematic_component", {{"schematic", amp()}, {"reference", "R2"}, {"value", "1k"}});
  EXPECT_EQ(edited["uuid"], r_uuid) << edited.dump();
  json moved =
      tools_.ok("move_schematic_component", {{"schematic", amp()}, {"reference", "R3"}, {"x", 50.8}, {"y", 50.8}});
  EXPECT_EQ(moved["uuid"], r_uuid) << moved.dump();
  tools_.ok("rotate_schematic_component", {{"schematic", amp()}, {"reference", "R2"}, {"rotation", 90}});
  tools_.ok("connect_to_net", {{"schematic", amp()}, {"reference", "R3"}, {"pin_number", "1"}, {"net", "X"}});
  tools_.ok("edit_schematic_component", {{"schematic", amp()}, {"reference", "R3"}, {"new_reference", "R9"}});
  json batch = tools_.ok("batch_edit_schematic_components",
                  {{"schematic", amp()}, {"edits", {{{"reference", "R9"}, {"value", "2k2"}}}}});
  EXPECT_EQ(batch["errors"], json::array()) << batch.dump();
  const std::string root_text = read_text(root());
  EXPECT_NE(root_text.find("(reference \"R9\") (unit 1) (value \"2k2\")"), std::string::npos) << root_text;
  EXPECT_NE(root_text.find("(reference \"R2\") (unit 1) (value \"2k2\")"), std::string::npos) << root_text;
  EXPECT_NE(read_text(amp()).find("(property \"Reference\" \"R?\""), std::string::npos);
  EXPECT_NE(read_text(amp()).find("(property \"Value\" \"2k2\""), std::string::npos);
  json deleted = tools_.ok("delete_schematic_component", {{"schematic", amp()}, {"reference", "R9"}});
  EXPECT_EQ(deleted["deleted_unit_uuids"], json::array({r_uuid})) << deleted.dump();
}

// The sheet's R, its field "R?" and both its pins open, is R2 and R3 to
// KiCad by the root's table: its open pins are found by either, and named as
// asked; a reference that names no part, or "R?", is refused.
TEST_F(KicadSixComponents, OpenPinsAreFoundByTheDesignatorsTheTableGives) {
  std::string amp_text = read_text(amp());
  amp_text.replace(amp_text.find("(property \"Reference\" \"R2\""), 26, "(property \"Reference\" \"R?\"");
  const std::string placed = "(symbol (lib_id \"Device:R\") (at 88.9 80.01 0)";
  amp_text.replace(amp_text.find(placed), placed.size(), "(symbol (lib_id \"Device:R\") (at 50.8 50.8 0)");
  tolvane::test::write_text(amp(), amp_text);
  for (const char* reference : {"R2", "R3"}) {
    json r = tools_.ok("validate_component_connections", {{"schematic", amp()}, {"references", {reference}}});
    EXPECT_EQ(r["valid"], false) << r.dump();
    ASSERT_EQ(r["unconnected_pins"].size(), 2u) << r.dump();
    for (const json& pin : r["unconnected_pins"]) EXPECT_EQ(pin["reference"], reference) << r.dump();
  }
  json all = tools_.ok("validate_component_connections", {{"schematic", amp()}});
  for (const json& pin : all["unconnected_pins"]) EXPECT_NE(pin["reference"], "R?") << all.dump();
  for (const json& names : {json{"NOSUCH"}, json{"R2", "NOSUCH"}}) {
    json refused = tools_.refused("validate_component_connections", {{"schematic", amp()}, {"references", names}});
    EXPECT_EQ(refused["error"]["field"], "references") << refused.dump();
    EXPECT_NE(refused["message"].get<std::string>().find(names.back().get<std::string>() + "' names no part"),
              std::string::npos)
        << refused.dump();
  }
  // "R?" is the field KiCad does not read, refused naming what it reads.
  json refused = tools_.refused("validate_component_connections", {{"schematic", amp()}, {"references", {"R?"}}});
  EXPECT_NE(refused["message"].get<std::string>().find("'R?' is no designator KiCad reads"), std::string::npos)
      << refused.dump();
  EXPECT_NE(refused["message"].get<std::string>().find("R2, R3"), std::string::npos) << refused.dump();
}

// The root's table gives the sheet's R and U1 one designator, X1, in one use
// (their own fields say R2 and U1): KiCad reads X1 as one part, so every tool
// that takes a reference refuses X1 naming both by uuid and position, and
// writes nothing.
TEST_F(KicadSixComponents, ADesignatorTheTableGivesSeveralPartsIsRefused) {
  std::string root_text = read_text(root());
  for (const char* entry : {"(reference \"U1\") (unit 1)", "(reference \"R2\") (unit 1)"})
    root_text.replace(root_text.find(entry), std::string(entry).find(')') + 1, "(reference \"X1\")");
  tolvane::test::write_text(root(), root_text);
  const std::string amp_before = read_text(amp());
  struct Case {
    const char* tool;
    json args;
  };
  const std::vector<Case> cases = {
      {"edit_schematic_component", {{"reference", "X1"}, {"value", "2k"}}},
      {"move_schematic_component", {{"reference", "X1"}, {"x", 50.8}, {"y", 50.8}}},
      {"rotate_schematic_component", {{"reference", "X1"}, {"rotation", 90}}},
      {"delete_schematic_component", {{"reference", "X1"}}},
      {"connect_to_net", {{"reference", "X1"}, {"pin_number", "1"}, {"net", "A"}}},
      {"connect_pins", {{"ref1", "X1"}, {"pin1", "1"}, {"ref2", "R3"}, {"pin2", "2"}}},
      {"get_schematic_pin_locations", {{"reference", "X1"}}},
      {"batch_edit_schematic_components", {{"edits", {{{"reference", "X1"}, {"value", "2k"}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    json args = c.args;
    args["schematic"] = amp();
    const std::string answer = *tools_.call(c.tool, args).first_text();
    EXPECT_NE(answer.find("c81b83cf-09da-4b61-b9af-ff29ad8d5e91"), std::string::npos) << answer;
    EXPECT_NE(answer.find("8c3a25cb-c869-406b-b825-554af15c6c9e"), std::string::npos) << answer;
    EXPECT_NE(answer.find(" at (88.9, 80.01)"), std::string::npos) << answer;
    EXPECT_EQ(read_text(root()), root_text);
    EXPECT_EQ(read_text(amp()), amp_before);
  }
  // The other use's designators each name one part.
  tools_.ok("edit_schematic_component", {{"schematic", amp()}, {"reference", "R3"}, {"value", "2k"}});
}

// A designator stands once in the design: a rename onto the designator the
// other use of the sheet gives the part, or a part placed under one the root
// shows, is refused naming where it stands, and nothing is written.
TEST_F(KicadSixComponents, ADesignatorHeldElsewhereInTheDesignIsRefused) {
  const std::string root_before = read_text(root()), amp_before = read_text(amp());
  struct Case {
    const char* tool;
    json args;
    const char* where;
  };
  for (const Case& c : {Case{"edit_schematic_component", {{"reference", "R3"}, {"new_reference", "R2"}},
                             "/3bebd297-d161-4f38-acae-d6c1c648aa41/e4425e35-9392-4da4-93b7-dfb360d17d9e"},
                        Case{"edit_schematic_component", {{"reference", "R2"}, {"new_reference", "R1"}},
                             "kicad6_hier.kicad_sch /3bebd297-d161-4f38-acae-d6c1c648aa41"},
                        Case{"add_schematic_component",
                             {{"lib_id", "Device:R"}, {"reference", "R1"}, {"x", 50.8}, {"y", 50.8}},
                             "kicad6_hier.kicad_sch /3bebd297-d161-4f38-acae-d6c1c648aa41"}}) {
    SCOPED_TRACE(c.args.dump());
    json args = c.args;
    args["schematic"] = amp();
    CallToolResult r = tools_.call(c.tool, args);
    ASSERT_TRUE(r.is_error) << *r.first_text();
    const json answer = json::parse(*r.first_text());
    EXPECT_EQ(answer["error"]["kind"], "plan_blocked") << answer.dump();
    EXPECT_NE(answer.dump().find(c.where), std::string::npos) << answer.dump();
    EXPECT_EQ(read_text(root()), root_before);
    EXPECT_EQ(read_text(amp()), amp_before);
  }
  // Another unit of a part may share its designator across uses: U1 is one
  // part, unit 1 in one use and unit 2 in the other.
  tools_.ok("edit_schematic_component", {{"schematic", amp()}, {"reference", "U1"}, {"new_reference", "U5"}});
}

}  // namespace
}  // namespace tolvane::core::test
