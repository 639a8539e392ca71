// Schematics in the formats of KiCad 6 and 7: items found by bare uuids as
// by quoted ones, commands on them that leave every other byte (and their
// inverse every byte) as it was, and KiCad 6's root table of each part's uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tolvane_sexp/command_builders.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_command.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/schematic_writers.hpp"
#include "tolvane_sexp/sheet_instances_table.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_sexp/symbol_instances_table.hpp"

using namespace tolvane::sexp;
using tolvane::Result;
namespace fs = std::filesystem;

namespace {

// The two paths below are built from this one when the program starts, so it has to stay declared
// before them.
const fs::path kFixtures = TOLVANE_TEST_FIXTURES;
const fs::path kKicad6 = kFixtures / "kicad6-sch-20211123" / "hierarchy";
const fs::path kKicad7 = kFixtures / "kicad7-sch-20230121" / "bare_uuids" / "kicad7_sheet.kicad_sch";

// Binary mode keeps line ends as they are on disk, which the byte for byte comparisons need. A
// file that cannot be opened gives an empty string, so a missing fixture shows up in the checks of
// the calling test and not here.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr std::string_view kR1 = "c8d47a2a-634e-4096-b526-f5b9d51f126a";       // KiCad 7 sheet
constexpr std::string_view kJunction = "fbdda96a-b4bc-4eb7-a44f-e356f57e42b0";
constexpr std::string_view kAmpR = "c81b83cf-09da-4b61-b9af-ff29ad8d5e91";     // the sub-sheet's R
// The leading slash belongs to the value. A part's path in the root table is the sheet use, a
// slash and the part's uuid, so kAmp1 and kAmp2 joined with the same kAmpR name two uses of one
// part.
constexpr std::string_view kAmp1 = "/e4425e35-9392-4da4-93b7-dfb360d17d9e";
constexpr std::string_view kAmp2 = "/3f4dd9e7-6ba0-4ea9-a40e-9a6c9962ba3b";

TEST(UuidClauses, BareAndQuotedAlike) {
  const std::string text = slurp(kKicad7);
  auto bare = find_uuid_clause(text, kR1);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->bare);
  // open is the offset of the clause's opening parenthesis: 6 bytes for "(uuid ", 36 for the uuid
  // and 1 for the closing parenthesis make the 43 compared here.
  EXPECT_EQ(text.substr(bare->open, 6 + kR1.size() + 1), "(uuid " + std::string(kR1) + ")");
  EXPECT_EQ(uuid_quoting_of(text), UuidQuoting::bare);

  // Two clauses count here, a quoted 00 and a bare 01 with extra blanks around it. The rest are
  // look-alikes that the search has to pass over.
  const std::string quoted = "(kicad_sch (property \"x\" \"(uuid 00)\") (wire (uuid \"00\")) (junction (uuid  01 )) "
                             "(x (uuid)) (y (uuid a b)) (z (uuid \"a\\\"b\")))";
  auto first = find_uuid_clause(quoted, "00");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->bare);  // not the one inside the property's string
  EXPECT_EQ(quoted.substr(first->open, 5), "(uuid");
  // The look-alike in the property's string comes earlier in the text, so an offset past "(wire"
  // proves that strings are skipped.
  EXPECT_GT(first->open, quoted.find("(wire"));
  EXPECT_TRUE(find_uuid_clause(quoted, "01"));
  EXPECT_EQ(uuid_clauses(quoted).size(), 2u);  // no value, two values and an escape are none
  EXPECT_EQ(uuid_quoting_of(quoted), UuidQuoting::quoted);
  // With no clause to go by, quoted is the default.
  EXPECT_EQ(uuid_quoting_of("(kicad_sch)"), UuidQuoting::quoted);

  // The map from uuid to offset has to agree with find_uuid_clause, so that code may use either to
  // locate an item.
  const auto places = first_uuid_clauses(text);
  EXPECT_EQ(places.at(kR1), bare->open);
  EXPECT_EQ(places.at(kJunction), find_uuid_clause(text, kJunction)->open);

  EXPECT_EQ(uuid_clause_text("ab", UuidQuoting::bare), "(uuid ab)");
  EXPECT_EQ(uuid_clause_text("ab", UuidQuoting::quoted), "(uuid \"ab\")");
  // wire_text writes its uuid quoted, otherwise the way back to quoted could not equal item. The
  // round trip also shows that nothing but the quotes changes.
  const std::string item = wire_text(1, 2, 3, 4);
  const std::string as_bare = with_uuid_quoting(item, UuidQuoting::bare);
  EXPECT_EQ(uuid_quoting_of(as_bare), UuidQuoting::bare);
  EXPECT_EQ(with_uuid_quoting(as_bare, UuidQuoting::quoted), item);
  // Without its quotes "x y" would read as two values, which is no uuid clause (see "(uuid a b)"
  // above), so the quotes stay even when bare is asked for.
  EXPECT_EQ(with_uuid_quoting("(a (uuid \"x y\"))", UuidQuoting::bare), "(a (uuid \"x y\"))");
}

// A command and its inverse on a file with bare uuids: the inverse gives
// back every byte, and the items the command did not name keep their bytes.
TEST(UuidClauses, CommandsOnBareUuidsUndoToTheSameBytes) {
  const std::string text = slurp(kKicad7);
  // Holds the Result and not the command, so that a command that could not be built is reported in
  // the loop under its own name.
  struct Case {
    const char* what;
    Result<SchematicCommand> command;
  };
  std::vector<Case> cases;
  // The commands are all built on the original text and each is applied to that text, not to the
  // result of the one before.
  cases.push_back({"set a value", property_patch_command(text, kR1, "Value", "12k", "Set value")});
  cases.push_back({"replace a junction", replace_item_command(text, kJunction,
                                                              "(junction (at 114.3 86.36) (diameter 0.9) (color 0 0 0 0)\n"
                                                              "    (uuid fbdda96a-b4bc-4eb7-a44f-e356f57e42b0)\n  )",
                                                              "Replace")});
  // The wire is turned to bare uuids before it is inserted, because the loop below accepts no
  // quoted uuid in the new text.
  cases.push_back({"insert a wire", insert_item_command(text, with_uuid_quoting(wire_text(1.27, 2.54, 3.81, 2.54), UuidQuoting::bare),
                                                        ItemPlacement::automatic(), "Add wire")});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.command) << c.command.error().message();
    auto done = apply_schematic_command("kicad7_sheet.kicad_sch", text, *c.command);
    ASSERT_TRUE(done) << done.error().message();
    // Guards the undo check: a command that did nothing would give back the same bytes too.
    EXPECT_TRUE(done->changed);
    EXPECT_EQ(uuid_quoting_of(done->new_text), UuidQuoting::bare);
    EXPECT_EQ(done->new_text.find("(uuid \""), std::string::npos);
    // The inverse is applied to the text the command made, not to the original.
    auto undone = apply_schematic_command("kicad7_sheet.kicad_sch", done->new_text, done->inverse);
    ASSERT_TRUE(undone) << undone.error().message();
    EXPECT_EQ(undone->new_text, text);
  }
}

TEST(SymbolInstancesTable, TheRootsRecordOfEachUse) {
  auto tree = sexp_parse(slurp(kKicad6 / "kicad6_hier.kicad_sch"));
  ASSERT_TRUE(tree);
  ASSERT_TRUE(has_symbol_instances_table(tree->root()));
  const auto entries = read_symbol_instances_table(tree->root());
  ASSERT_EQ(entries.size(), 5u);
  // The same R stands in the table once for each use of its sheet, so the full path is needed to
  // pick the entry under amp1.
  const std::string amp1_r = std::string(kAmp1) + "/" + std::string(kAmpR);
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.path == amp1_r; });
  ASSERT_NE(it, entries.end());
  EXPECT_EQ(it->reference, "R2");
  EXPECT_EQ(it->unit, 1u);
  EXPECT_EQ(it->value, "330k");
  EXPECT_EQ(it->footprint, "Resistor_SMD:R_0805_2012Metric");
  // The span holds offsets into the tree's own text and starts at the entry's parenthesis; 7 is
  // the length of (path and the blank and quote after it.
  EXPECT_EQ(tree->text().substr(it->span.begin, 7), "(path \"");

  // The sub-sheet carries no table, and reading it gives an empty list rather than an error.
  auto sub = sexp_parse(slurp(kKicad6 / "amp.kicad_sch"));
  EXPECT_FALSE(has_symbol_instances_table(sub->root()));
  EXPECT_TRUE(read_symbol_instances_table(sub->root()).empty());

  // Bad entries do not stop the reading. The path entry without a string is skipped, so three give
  // two; "/a" is kept with no unit because x is not a number, and "/b" is kept although it has no
  // fields.
  auto odd = sexp_parse("(kicad_sch (symbol_instances (path \"/a\" (reference R1) (unit x)) (path (x)) (path \"/b\")))");
  const auto read = read_symbol_instances_table(odd->root());
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].reference, "R1");
  EXPECT_FALSE(read[0].unit);
  EXPECT_FALSE(read[1].reference);
}

TEST(SymbolInstancesTable, EditsChangeOnlyTheEntriesValues) {
  const std::string text = slurp(kKicad6 / "kicad6_hier.kicad_sch");
  const std::string amp1_r = std::string(kAmp1) + "/" + std::string(kAmpR);
  const std::string amp2_r = std::string(kAmp2) + "/" + std::string(kAmpR);
  // The values are path, reference, unit, value and footprint, and nullopt leaves a token as it
  // is: the first change keeps its footprint, the second its reference R3. Both uses of the one
  // part are set separately.
  std::vector<SymbolInstancesChange> changes = {
      {amp1_r, "R5", std::nullopt, "12k", std::nullopt},
      {amp2_r, std::nullopt, 1u, "12k", "Resistor_SMD:R_0402_1005Metric"},
  };
  auto changed = apply_symbol_instances_changes(text, changes);
  ASSERT_TRUE(changed) << changed.error().message();
  auto tree = sexp_parse(*changed);
  std::map<std::string, SymbolInstancesEntry> after;
  // Keyed by path, so the checks do not depend on the order of entries. As emplace drops a
  // repeated path, a size of 5 also shows that the paths are distinct and that no entry was added.
  for (auto& e : read_symbol_instances_table(tree->root())) after.emplace(e.path, e);
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[amp1_r].reference, "R5");
  EXPECT_EQ(after[amp1_r].value, "12k");
  EXPECT_EQ(after[amp1_r].footprint, "Resistor_SMD:R_0805_2012Metric");
  EXPECT_EQ(after[amp2_r].reference, "R3");
  EXPECT_EQ(after[amp2_r].footprint, "Resistor_SMD:R_0402_1005Metric");
  // Only the tokens changed: the same text with the new values put back.
  std::string expected = text;
  // Only the first match is replaced, so each "from" text has to occur first in the entry it
  // stands for. The second pair therefore takes value and footprint together.
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"(reference \"R2\") (unit 1) (value \"330k\")", "(reference \"R5\") (unit 1) (value \"12k\")"},
           {"(value \"470k\") (footprint \"Resistor_SMD:R_0603_1608Metric\")",
            "(value \"12k\") (footprint \"Resistor_SMD:R_0402_1005Metric\")"}}) {
    ASSERT_NE(expected.find(from), std::string::npos) << from;
    expected.replace(expected.find(from), from.size(), to);
  }
  EXPECT_EQ(*changed, expected);
  // And back again, byte for byte.
  std::vector<SymbolInstancesChange> back = {
      {amp1_r, "R2", std::nullopt, "330k", std::nullopt},
      {amp2_r, std::nullopt, std::nullopt, "470k", "Resistor_SMD:R_0603_1608Metric"},
  };
  EXPECT_EQ(apply_symbol_instances_changes(*changed, back), text);
  // Setting what is there changes nothing.
  auto same = symbol_instances_edits(text, std::vector<SymbolInstancesChange>{{amp1_r, "R2", 1u, "330k", std::nullopt}});
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->empty());
}

TEST(SymbolInstancesTable, NewEntriesAndFieldsGoWhereKicad6PutsThem) {
  // The entry "/b" is short and has a bare reference, while "/d" has all the fields and a quoted
  // one, so the result shows both what is kept and what new entries look like.
  const std::string text =
      "(kicad_sch (version 20211123) (generator eeschema)\n\n  (symbol_instances\n"
      "    (path \"/b\"\n      (reference R1) (unit 1)\n    )\n"
      "    (path \"/d\"\n      (reference \"R2\") (unit 1) (value \"1k\") (footprint \"\")\n    )\n  )\n)\n";
  // The change to "/b" comes last on purpose to show that the order of changes does not matter:
  // new entries are placed by path, "/a" before "/b", "/c" between "/b" and "/d", and "/e" at the
  // end.
  std::vector<SymbolInstancesChange> changes = {
      {"/a", "R9", 1u, std::nullopt, std::nullopt},
      {"/c", "R7", 2u, "4k7", "F"},
      {"/e", "R8", 1u, "x y", ""},
      {"/b", "R3", std::nullopt, "100", std::nullopt},
  };
  auto changed = apply_symbol_instances_changes(text, changes);
  ASSERT_TRUE(changed) << changed.error().message();
  // A new entry writes a value or footprint that was not given as an empty string, as "/a" shows.
  // An existing entry gains only what was asked for: "/b" gets a value but no footprint, and R3
  // stays bare because R1 was.
  EXPECT_EQ(*changed,
            "(kicad_sch (version 20211123) (generator eeschema)\n\n  (symbol_instances\n"
            "    (path \"/a\"\n      (reference \"R9\") (unit 1) (value \"\") (footprint \"\")\n    )\n"
            "    (path \"/b\"\n      (reference R3) (unit 1) (value \"100\")\n    )\n"
            "    (path \"/c\"\n      (reference \"R7\") (unit 2) (value \"4k7\") (footprint \"F\")\n    )\n"
            "    (path \"/d\"\n      (reference \"R2\") (unit 1) (value \"1k\") (footprint \"\")\n    )\n"
            "    (path \"/e\"\n      (reference \"R8\") (unit 1) (value \"x y\") (footprint \"\")\n    )\n  )\n)\n");

  struct Refusal {
    const char* what;
    std::string text;
    SymbolInstancesChange change;
  };
  // A new entry needs a table that already holds an entry, and a unit of its own. In the first two
  // cases the change itself is complete, so the refusal can only come from the table.
  const std::vector<Refusal> refusals = {
      {"no table", "(kicad_sch (version 20211123))", {"/a", "R1", 1u, {}, {}}},
      {"an empty table", "(kicad_sch (symbol_instances))", {"/a", "R1", 1u, {}, {}}},
      {"a new entry without its unit", text, {"/z", "R1", std::nullopt, {}, {}}},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    auto result = symbol_instances_edits(r.text, std::vector<SymbolInstancesChange>{r.change});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message().find("symbol_instances"), std::string::npos) << result.error().message();
  }
}

// A table of a development format before KiCad 6 whose entries record the
// reference and unit alone takes new entries in that form, and no value or
// footprint its entries never held.
TEST(SymbolInstancesTable, EntriesOfAnEarlierFormKeepThatForm) {
  const std::string text =
      "(kicad_sch (version 20200714) (host eeschema \"5.99.0\")\n\n  (symbol_instances\n"
      "    (path \"/b\"\n      (reference \"R1\") (unit 1)\n    )\n  )\n)\n";
  // Values and footprints are given for both entries and left out without an error, so success
  // does not mean that each given field was written. "/b" even keeps all its bytes.
  std::vector<SymbolInstancesChange> changes = {{"/a", "R9", 1u, "1k", "F"}, {"/b", std::nullopt, std::nullopt, "2k", "G"}};
  auto changed = apply_symbol_instances_changes(text, changes);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed,
            "(kicad_sch (version 20200714) (host eeschema \"5.99.0\")\n\n  (symbol_instances\n"
            "    (path \"/a\"\n      (reference \"R9\") (unit 1)\n    )\n"
            "    (path \"/b\"\n      (reference \"R1\") (unit 1)\n    )\n  )\n)\n");
}

// The table's changes planned on the root as read, moved to a later text of
// the root (its parts changed, or its model saved): that text as a plan on it
// parsed makes it, or none where the later text does not vouch for the move.
TEST(SymbolInstancesTable, ChangesPlannedAsReadMoveToALaterText) {
  // The table is the last item of the root, with a part before it, so a later text can differ on
  // either side of it.
  const std::string read =
      "(kicad_sch (version 20211123) (generator eeschema)\n"
      "  (symbol (lib_id \"Device:R\") (property \"Value\" \"1k\"))\n"
      "  (symbol_instances\n"
      "    (path \"/b\"\n      (reference \"R1\") (unit 1) (value \"1k\") (footprint \"\")\n    )\n  )\n)\n";
  // Works on a copy and changes the first match only. If "from" does not occur, replace throws
  // std::out_of_range, so a mistyped case cannot pass as an unchanged text.
  const auto replaced = [](std::string t, std::string_view from, std::string_view to) {
    return t.replace(t.find(from), from.size(), to);
  };
  // One new entry and one changed value, so the plan both inserts text and replaces it.
  const std::vector<SymbolInstancesChange> changes = {{"/a", "R9", 1u, "2k", ""},
                                                      {"/b", std::nullopt, std::nullopt, "22k", std::nullopt}};
  struct Case {
    const char* what;
    std::string later;
    bool moved;  // false: the caller plans on the later text parsed
  };
  // Text before the table may change freely, but three things there rule out a move: a line that
  // ends in \r\n, other blanks in front of the table and a second copy of the table's bytes. The
  // last case puts that copy inside a property, where a search for the bytes would find two
  // places. After the table no change is allowed.
  const Case cases[] = {
      {"a part's value changed", replaced(read, "\"1k\"))", "\"22k\"))"), true},
      {"a part added before the table", replaced(read, "  (symbol_instances", "  (symbol (lib_id \"Device:C\"))\n  (symbol_instances"), true},
      {"the text unchanged", read, true},
      {"other line ends", replaced(read, "(generator eeschema)\n", "(generator eeschema)\r\n"), false},
      {"the table's line indented otherwise", replaced(read, "\n  (symbol_instances", "\n\t(symbol_instances"), false},
      {"the text after the table changed", replaced(read, "  )\n)\n", "  )\n  (sheet_instances)\n)\n"), false},
      {"the table's bytes twice", replaced(read, "(property", "(property \"Note\" \"" + read.substr(read.find("(symbol_instances")) + "\") (property"), false},
  };
  auto tree = sexp_parse(read);
  ASSERT_TRUE(tree);
  // The edits hold offsets into the text they were planned on, so read, its tree and these edits
  // belong together.
  auto edits = symbol_instances_edits(read, tree->root(), changes);
  ASSERT_TRUE(edits) << edits.error().message();
  const std::string planned = apply_edits_to_copy(read, *edits);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> moved = symbol_instances_changes_moved(read, tree->root(), planned, c.later);
    if (!c.moved) {
      EXPECT_FALSE(moved);
      continue;
    }
    // The slow way, planning on the later text itself, is the measure: a move has to give exactly
    // the same bytes. Cases that are not moved skip this, so their later text need not be
    // readable.
    auto on_later = apply_symbol_instances_changes(c.later, changes);
    ASSERT_TRUE(moved && on_later);
    EXPECT_EQ(*moved, *on_later);
  }
  // A plan that changes more than the table is not moved, nor a root with no
  // table or two.
  EXPECT_FALSE(symbol_instances_changes_moved(read, tree->root(), replaced(planned, "Device:R", "Device:L"), read));
  // The first text has its table renamed away, the second gains an empty extra one. Each is passed
  // as read, planned and later text alike, so the number of tables is the only ground for
  // refusing.
  for (const std::string& other : {replaced(read, "symbol_instances", "sheet_instances"),
                                   replaced(read, "\n)\n", "\n  (symbol_instances)\n)\n")}) {
    auto other_tree = sexp_parse(other);
    ASSERT_TRUE(other_tree);
    EXPECT_FALSE(symbol_instances_changes_moved(other, other_tree->root(), other, other));
  }
}

// A sheet use added to the fixture's root tables and then removed gives the
// root back byte for byte; a use removed takes its page, the pages of the
// sheets below it and its parts' entries, and no other entry; a page is set
// where it stands.
TEST(SheetInstancesTable, UsesComeAndGoAsKicad6WritesThem) {
  const std::string root = slurp(kKicad6 / "kicad6_hier.kicad_sch");
  const std::string amp2 = "/3f4dd9e7-6ba0-4ea9-a40e-9a6c9962ba3b";
  const std::string amp3 = "/0d4c7a5e-1b2c-4d3e-8f9a-0b1c2d3e4f50";
  // The first list of a RootTablesChange names the uses to remove, the second the pages to set by
  // path. A path the table lacks is added, here a new use and a sheet below it.
  auto added = apply_root_tables_change(root, RootTablesChange{{}, {{amp3, "4"}, {amp3 + "/aa", "5"}}});
  ASSERT_TRUE(added) << added.error().message();
  const std::vector<SymbolInstancesChange> part = {{amp3 + "/" + std::string(kAmpR), "R4", 1u, "470k", "F"}};
  auto with_part = apply_symbol_instances_changes(*added, part);
  ASSERT_TRUE(with_part) << with_part.error().message();
  // New pages go to the end of the table, after page 3, although "/0d4c" sorts before "/3f4d". The
  // part table differs in this, as it places new entries by path.
  EXPECT_NE(with_part->find("    (path \"" + amp2 + "\" (page \"3\"))\n    (path \"" + amp3 + "\" (page \"4\"))\n" +
                            "    (path \"" + amp3 + "/aa\" (page \"5\"))\n  )"),
            std::string::npos)
      << *with_part;

  // The expected text is made by cutting three runs out of the root: the page of amp2 and its
  // entries for U1 and R3. Each run starts with the line break before it and leaves the one after
  // it, so no blank line remains.
  std::string without_amp2 = root;
  for (const std::string& gone :
       {"\n    (path \"" + amp2 + "\" (page \"3\"))",
        "\n    (path \"" + amp2 + "/8c3a25cb-c869-406b-b825-554af15c6c9e\"\n      (reference \"U1\") (unit 2) " +
            "(value \"Dual\") (footprint \"Package_SO:SOIC-8_3.9x4.9mm_P1.27mm\")\n    )",
        "\n    (path \"" + amp2 + "/" + std::string(kAmpR) + "\"\n      (reference \"R3\") (unit 1) (value \"470k\") " +
            "(footprint \"Resistor_SMD:R_0603_1608Metric\")\n    )"}) {
    ASSERT_NE(without_amp2.find(gone), std::string::npos) << gone;
    without_amp2.erase(without_amp2.find(gone), gone.size());
  }
  std::string renumbered = root;
  // 10 is the length of (page "3"), and the new text is as long, so nothing after it shifts.
  renumbered.replace(renumbered.find("(page \"3\")"), 10, "(page \"7\")");
  struct Case {
    const char* what;
    std::string text;
    RootTablesChange change;
    std::string expected;
  };
  // Removing amp3 alone also takes the page of "/aa" below it and the part R4, which is why the
  // first case ends at the root as it was. In the third, "/" already has page 1 and only amp2
  // changes. Removing a use that is not there is no error.
  const std::vector<Case> cases = {
      {"the use added, then removed", *with_part, {{amp3}, {}}, root},
      {"a use of the root removed", root, {{amp2}, {}}, without_amp2},
      {"a page set", root, {{}, {{amp2, "7"}, {"/", "1"}}}, renumbered},
      {"a use the tables lack", root, {{"/4a"}, {}}, root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto changed = apply_root_tables_change(c.text, c.change);
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, c.expected);
  }
  // Setting a page needs a sheet_instances table to put it in; none is created.
  auto refused = apply_root_tables_change("(kicad_sch (version 20211123))", RootTablesChange{{}, {{"/a", "2"}}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("sheet_instances"), std::string::npos) << refused.error().message();
}

TEST(OlderSheets, SheetPinsNameTheirSheetInEveryFormat) {
  auto tree = sexp_parse(slurp(kKicad6 / "kicad6_hier.kicad_sch"));
  ASSERT_TRUE(tree);
  const auto pins = read_sheet_pins(tree->root());
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins[0].sheet_name, "amp1");
  EXPECT_EQ(pins[1].sheet_name, "amp2");
  EXPECT_EQ(pins[0].name, "IN");
  // A KiCad 6 in French named the fields in French; the name is field 0.
  auto french = sexp_parse(
      "(kicad_sch (sheet (at 0 0) (size 10 10) (property \"Fichier de feuille\" \"a.kicad_sch\" (id 1) (at 0 0 0)) "
      "(property \"Nom feuille\" \"Alimentation\" (id 0) (at 0 0 0)) (pin \"P\" input (at 0 5 180))) "
      "(sheet (at 0 0) (size 1 1) (property \"Sheetname\" \"S\" (at 0 0 0)) (pin \"Q\" input (at 0 1 180))))");
  ASSERT_TRUE(french);
  const auto named = read_sheet_pins(french->root());
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].sheet_name, "Alimentation");
  EXPECT_EQ(named[1].sheet_name, "S");
}

}  // namespace

// A root whose bytes no reader checked for UTF-8 (a stray byte beside a
// table's entry) makes the tables' writers refuse, naming the byte, where
// their edits would fall inside a character.
TEST(RootTables, TextThatIsNotUtf8IsRefused) {
  struct Case {
    const char* what;
    std::string text;
    bool parts;  // the part table's writer, else the sheet table's
  };
  // In each text the stray byte lies where the writer has to edit: at the reference to replace,
  // after the value where a footprint is added, after the last page where "/a" is added, and after
  // a path that still lacks its page. A hex escape runs on over hex digits, so the character after
  // \x80 must not be one.
  const std::vector<Case> cases = {
      {"a reference that starts with a stray byte",
       "(kicad_sch (version 20211123) (symbol_instances (path \"/b\" (reference \x80R1) (unit 1))))", true},
      {"a stray byte after an entry's value",
       "(kicad_sch (version 20211123) (symbol_instances (path \"/b\" (reference R1) (unit 1) (value \"1k\")\x80)))",
       true},
      {"a stray byte after the last page",
       "(kicad_sch (version 20211123) (sheet_instances (path \"/\" (page \"1\"))\x80))", false},
      {"a stray byte after a path", "(kicad_sch (version 20211123) (sheet_instances (path \"/a\"\x80)))", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The parser accepts these texts, so the refusal below comes from the writers.
    ASSERT_TRUE(sexp_parse(c.text));
    // Path "/b" exists in both part tables and gets a new reference and a footprint. In the sheet
    // tables "/a" is new in one case and present without a page in the other.
    Result<std::string> written =
        c.parts ? apply_symbol_instances_changes(
                      c.text, std::vector<SymbolInstancesChange>{{"/b", "R2", std::nullopt, std::nullopt, "F"}})
                : apply_root_tables_change(c.text, RootTablesChange{{}, {{"/a", "2"}}});
    ASSERT_FALSE(written);
    const std::string message = written.error().message();
    // The position is counted in bytes from the start of the whole text, not from the table.
    EXPECT_NE(message.find("not valid UTF-8 at byte " + std::to_string(c.text.find('\x80'))), std::string::npos)
        << message;
    EXPECT_NE(message.find(c.parts ? "symbol_instances" : "sheet_instances"), std::string::npos) << message;
  }
}
