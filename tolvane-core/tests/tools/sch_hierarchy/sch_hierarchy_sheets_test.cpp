// Sheets added (with a new child, or an existing one whose symbols gain
// records), edited, moved, deleted and duplicated: the exact text of a new
// sheet, the refusals of file names, the instance paths under a sub-sheet of
// a project, the renewal of every UUID of a copy, and KiCad's lock refusing
// a two-file write with neither file changed.
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>

#include <regex>
#include <set>

#include "../../../src/tools/sch_hierarchy/hierarchy_tools.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/sch_hierarchy_support.hpp"
#include "tolvane_schematic_editor/schematic.hpp"

using namespace tolvane;
using namespace tolvane::core;
namespace fs = std::filesystem;
namespace h = tolvane::test::hierarchy;
using h::kRoot;
using h::spec;

namespace {

// Root UUID for the child files of these tests, different from kRoot, so that a path written by a
// tool shows whether it starts at the parent's file or, wrongly, at the child's.
const std::string kChildRoot = "5bee0000-0000-4000-8000-00000000cccc";

// The symbol carries no instances block, so a record found in a child afterwards was either
// written by a tool or spliced in by the test. The tab indents matter: the duplicate test finds
// its splice points by searching for the indented Reference property and for the one-tab closing
// parenthesis.
std::string placed_symbol(const std::string& reference, const std::string& uuid) {
  return "\t(symbol\n\t\t(lib_id \"Device:R\")\n\t\t(at 100 100 0)\n\t\t(unit 1)\n\t\t(uuid \"" + uuid +
         "\")\n\t\t(property \"Reference\" \"" + reference + "\"\n\t\t\t(at 100 100 0)\n" +
         h::font_effects("\t\t\t", "left") + "\t\t)\n\t)\n";
}

// Collects the distinct UUIDs of a text. The pattern asks for no quotes, so bare values and the
// steps of a path are found as well, and lower-case hex digits are required. As the result is a
// set, its size counts different values, not uses.
std::set<std::string> quoted_uuids(const std::string& text) {
  std::set<std::string> out;
  static const std::regex uuid(R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), uuid); it != std::sregex_iterator(); ++it) {
    out.insert(it->str());
  }
  return out;
}

// Each test starts from a parent, demo.kicad_sch, that holds no sheets. Tests that need sheets
// from the start write demo.kicad_sch again under the same name and go on passing parent_ to the
// tools.
class Sheets : public h::ToolTest {
 protected:
  void SetUp() override {
    h::ToolTest::SetUp();
    parent_ = write("demo.kicad_sch", h::schematic(kRoot, {}));
  }
  // For refusals compared by their whole text; tests that look at fields of a structured refusal
  // use refused() instead. The check is an EXPECT because an ASSERT can't be used in a function
  // that returns a value.
  std::string refusal_text(const std::string& tool, json a) {
    core::CallToolResult r = tools_->call(tool, std::move(a));
    EXPECT_TRUE(r.is_error);
    return *r.first_text();
  }
  // Reads the file back through the schematic reader, so the tests check what a reader sees and
  // not just the raw text. A failed read is reported and gives an empty Schematic, which lets the
  // test run on to its other checks.
  schematic::Schematic model(const std::string& path) {
    auto m = schematic::read_schematic_document(path);
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : schematic::Schematic{};
  }
  std::string parent_;
};

TEST_F(Sheets, ADefaultSheetHasItsExactTextAndABlankChildIsCreatedInOneCommit) {
  // Name, position and size are left out on purpose: the expected text below shows the defaults,
  // which are "Sheet", a corner at 50, 50 and a box of 80 by 50.
  json result = tools_->ok("add_hierarchical_sheet", {{"schematic", parent_}, {"sheet_file", "sub.kicad_sch"}});
  const std::string uuid = result["sheet"]["uuid"];
  EXPECT_EQ(result["added"], "Sheet");
  EXPECT_EQ(result["reused_existing_file"], false);
  EXPECT_EQ(result["patched_symbol_instances"], 0);
  EXPECT_EQ(result["child_file"], (dir_ / "sub.kicad_sch").string());
  EXPECT_EQ(result["sheet"]["page"], "2");
  // The two labels sit 0.635 mm outside the box: the name above its top edge at 50 - 0.635 =
  // 49.365, the file name below its bottom edge at 50 + 50 + 0.635 = 100.635. The sheet's UUID is
  // new on each run, so it is taken from the answer and spliced in.
  const std::string expected =
      "(sheet\n    (at 50 50)\n    (size 80 50)\n    (exclude_from_sim no)\n    (in_bom yes)\n    (on_board yes)\n"
      "    (dnp no)\n    (fields_autoplaced yes)\n    (stroke (width 0.1524) (type solid))\n"
      "    (fill (color 0 0 0 0.0))\n    (uuid \"" +
      uuid +
      "\")\n"
      "    (property \"Sheetname\" \"Sheet\"\n      (at 50 49.365 0)\n"
      "      (effects (font (size 1.27 1.27)) (justify left bottom))\n    )\n"
      "    (property \"Sheetfile\" \"sub.kicad_sch\"\n      (at 50 100.635 0)\n"
      "      (effects (font (size 1.27 1.27)) (justify left top))\n    )\n"
      "    (instances\n      (project \"demo\"\n        (path \"/" +
      kRoot + "\" (page \"2\"))\n      )\n    )\n  )";
  const std::string text = read(parent_);
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  // The new sheet has to stand before the sheet_instances block and not be appended at the end of
  // the file.
  EXPECT_LT(text.find(expected), text.find("(sheet_instances"));
  // The blank child must be a schematic that can be read, with a paper size and a root UUID of its
  // own.
  auto child = model((dir_ / "sub.kicad_sch").string());
  EXPECT_EQ(child.paper, "A4");
  EXPECT_TRUE(child.uuid.has_value());

  // A second sheet of the name is refused and changes nothing.
  EXPECT_EQ(refusal_text("add_hierarchical_sheet", {{"schematic", parent_}, {"sheet_file", "other.kicad_sch"}}),
            "Sheet named 'Sheet' already exists in this schematic \u2014 use edit_sheet to modify it or pick a "
            "different name");
  // The second call leaves out sheet_name too and so collides on the default "Sheet". Neither half
  // of the two-file write may have happened: the parent's text is the same and the new child is
  // absent.
  EXPECT_EQ(read(parent_), text);
  EXPECT_FALSE(fs::exists(dir_ / "other.kicad_sch"));
}

TEST_F(Sheets, SheetFileNamesOutsideTheFolderOrOfAnotherKindAreRefused) {
  // The folder has to exist, so that "sub/../x.kicad_sch" and "sub" below are refused for their
  // form and not because a directory is missing.
  fs::create_directories(dir_ / "sub");
  const std::string before = read(parent_);
  const std::string kind = "sheet_file must be a relative .kicad_sch path without parent traversal";
  // Paths that would end up inside the folder are refused as well when their form is wrong:
  // "./x.kicad_sch", "sub/../x.kicad_sch" and the absolute path into dir_. The suffix is compared
  // with its case, so ".KICAD_SCH" fails. "nofolder/x.kicad_sch" and "demo.kicad_sch" are well
  // formed, get past that check and meet a later one with its own message.
  const std::pair<std::string, std::string> cases[] = {
      {"../x.kicad_sch", kind},
      {"./x.kicad_sch", kind},
      {"C:/x.kicad_sch", kind},
      {"c:x.kicad_sch", kind},
      {(dir_ / "x.kicad_sch").string(), kind},
      {"x.sch", kind},
      {"x.KICAD_SCH", kind},
      {"sub/../x.kicad_sch", kind},
      {"nofolder/x.kicad_sch", "The child sheet directory does not exist"},
      {"demo.kicad_sch", "A hierarchical sheet cannot reference its parent file"},
      {"sub", "sheet_file must be a relative .kicad_sch path without parent traversal"},
  };
  for (const auto& [file, text] : cases) {
    EXPECT_EQ(refusal_text("add_hierarchical_sheet", {{"schematic", parent_}, {"sheet_file", file}}), text) << file;
  }
  // The limit is the largest signed 32-bit count of nanometres, 2147483647. The value 1e305 is
  // still a finite double, but turned into nanometres (times 1e6) it would overflow to infinity,
  // so it has to be refused as out of range.
  json huge = refused("add_hierarchical_sheet", {{"schematic", parent_}, {"sheet_file", "h.kicad_sch"}, {"y", 1e305}});
  EXPECT_EQ(huge["message"], "Argument 'y' is invalid: must be within \u00b12147.483647 mm, KiCad's coordinate range");
  // One comparison covers all the refusals so far: not one of them may have touched the parent.
  EXPECT_EQ(read(parent_), before);
  // A directory with the right suffix passes the check of the name and is refused for what it is
  // on disk.
  fs::create_directories(dir_ / "y.kicad_sch");
  EXPECT_EQ(refusal_text("add_hierarchical_sheet", {{"schematic", parent_}, {"sheet_file", "y.kicad_sch"}}),
            "The child schematic path exists but is not a regular file");
  // A subfolder that exists is accepted. The child is created inside it, and the sheet keeps the
  // relative name with its forward slash.
  json inner = tools_->ok("add_hierarchical_sheet", {{"schematic", parent_}, {"sheet_file", "sub/x.kicad_sch"}});
  EXPECT_TRUE(fs::is_regular_file(dir_ / "sub" / "x.kicad_sch"));
  EXPECT_EQ(inner["sheet"]["file"], "sub/x.kicad_sch");
}

TEST_F(Sheets, TheNextPageFollowsTheHighestDecimalPageOfTheProject) {
  h::SheetSpec a = spec("A", "a.kicad_sch", 1), b = spec("B", "b.kicad_sch", 2), c = spec("C", "c.kicad_sch", 3);
  // The project "demo" uses the pages 2, 7 and "iv". Page 40 belongs to the project "other" and
  // "iv" is not a decimal number, so neither counts. The highest is 7 and the next page is 8;
  // counting sheets would give 5, and counting the other project would give 41.
  a.instances = {{"demo", "/" + kRoot, "2"}};
  b.instances = {{"demo", "/" + kRoot, "7"}, {"other", "/" + kRoot, "40"}};
  c.instances = {{"demo", "/" + kRoot, "iv"}};
  write("demo.kicad_sch", h::schematic(kRoot, {h::sheet(a), h::sheet(b), h::sheet(c)}));
  json result =
      tools_->ok("add_hierarchical_sheet", {{"schematic", parent_}, {"sheet_file", "d.kicad_sch"}, {"sheet_name", "D"}});
  EXPECT_EQ(result["sheet"]["page"], "8");
}

TEST_F(Sheets, AnExistingChildIsLinkedAndItsSymbolsGainRecordsForEachNewSheet) {
  // Neither symbol has an instance record yet, so the records counted at the end all come from the
  // two calls below.
  const std::string child =
      write("amp.kicad_sch",
            h::schematic(kChildRoot, {placed_symbol("R1", h::uuid_of(71)), placed_symbol("R2", h::uuid_of(72))}));
  json first =
      tools_->ok("add_hierarchical_sheet", {{"schematic", parent_}, {"sheet_file", "amp.kicad_sch"}, {"sheet_name", "L"}});
  EXPECT_EQ(first["reused_existing_file"], true);
  EXPECT_EQ(first["patched_symbol_instances"], 2);
  json second =
      tools_->ok("add_hierarchical_sheet", {{"schematic", parent_}, {"sheet_file", "amp.kicad_sch"}, {"sheet_name", "R"}});
  // The second use of the same child adds one more record to each of the two symbols, beside the
  // record of the first use. Its page is 3, since the first sheet took page 2.
  EXPECT_EQ(second["patched_symbol_instances"], 2);
  EXPECT_EQ(second["sheet"]["page"], "3");
  const std::string text = read(child);
  // The child is read once, after both calls, so the path of the first sheet must have survived
  // the second write. Each path has to occur twice, once for R1 and once for R2; the quotes in the
  // search make it match a whole path and not the start of a longer one.
  for (const json* r : {&first, &second}) {
    const std::string path = "/" + kRoot + "/" + (*r)["sheet"]["uuid"].get<std::string>();
    std::size_t count = 0;
    for (std::size_t at = text.find("\"" + path + "\""); at != std::string::npos;
         at = text.find("\"" + path + "\"", at + 1))
      ++count;
    EXPECT_EQ(count, 2u) << path;
  }
}

TEST_F(Sheets, UnderASubSheetOfAProjectTheRecordsNameThePathFromTheProjectRoot) {
  h::SheetSpec mid = spec("Mid", "mid.kicad_sch", 5);
  // The root places mid.kicad_sch, and the tool is then called on mid.kicad_sch, not on the root.
  // The project must come out as "demo", not as "mid" after the edited file, and paths must start
  // at kRoot, not at the kChildRoot of that file.
  write("demo.kicad_sch", h::schematic(kRoot, {h::sheet(mid)}));
  write("demo.kicad_pro", "{}\n");
  const std::string mid_path = write("mid.kicad_sch", h::schematic(kChildRoot, {}));
  write("leaf.kicad_sch", h::schematic("5bee0000-0000-4000-8000-00000000dddd", {placed_symbol("U1", h::uuid_of(81))}));

  json added =
      tools_->ok("add_hierarchical_sheet", {{"schematic", mid_path}, {"sheet_file", "leaf.kicad_sch"}, {"sheet_name", "Leaf"}});
  // The place of mid.kicad_sch in the project: the root's UUID, then the UUID of the sheet that
  // places it. The new sheet's own record holds this path, while a symbol inside the new sheet is
  // one step deeper, with the new sheet's UUID added at the end.
  const std::string under = "/" + kRoot + "/" + h::uuid_of(5);
  const std::string uuid = added["sheet"]["uuid"];
  EXPECT_EQ(added["sheet"]["page"], "2");
  auto sheet = model(mid_path).sheets.at(0);
  ASSERT_EQ(sheet.instances.size(), 1u);
  EXPECT_EQ(sheet.instances[0].project, "demo");
  EXPECT_EQ(sheet.instances[0].path, under);
  EXPECT_NE(read((dir_ / "leaf.kicad_sch").string()).find("(path \"" + under + "/" + uuid + "\""), std::string::npos);

  json copy = tools_->ok("duplicate_sheet", {{"schematic", mid_path},
                                     {"source_sheet_name", "Leaf"},
                                     {"new_sheet_name", "Leaf2"},
                                     {"new_file", "leaf2.kicad_sch"}});
  // The copy's page follows page 2 of the sheet it was made from.
  EXPECT_EQ(copy["sheet"]["page"], "3");
  const std::string copied = read((dir_ / "leaf2.kicad_sch").string());
  // The copied symbol's record must end in the UUID of the new sheet, not in that of the sheet
  // that was copied.
  EXPECT_NE(copied.find("(path \"" + under + "/" + copy["sheet"]["uuid"].get<std::string>() + "\""), std::string::npos);
}

// A sheet that places a sheet of its own, used once more (its file linked
// again, or copied): the nested sheet is used once more too, below the new
// one, and its parts gain records there under designators of their own.
TEST_F(Sheets, ANestedSheetGainsRecordsForEachNewUseOfItsParent) {
  write("demo.kicad_sch", h::schematic(kRoot, {h::sheet(spec("Mid", "mid.kicad_sch", 5))}));
  write("demo.kicad_pro", "{}\n");
  // Three levels: the root places Mid (UUID 5), and Mid places Leaf (UUID 6), whose file holds the
  // symbol U1. A new use of Mid therefore changes a file that the call doesn't name,
  // leaf.kicad_sch.
  write("mid.kicad_sch", h::schematic(kChildRoot, {h::sheet(spec("Leaf", "leaf.kicad_sch", 6))}));
  const std::string leaf = write(
      "leaf.kicad_sch", h::schematic("5bee0000-0000-4000-8000-00000000dddd", {placed_symbol("U1", h::uuid_of(81))}));

  json reused =
      tools_->ok("add_hierarchical_sheet", {{"schematic", parent_}, {"sheet_file", "mid.kicad_sch"}, {"sheet_name", "Mid2"}});
  // Linking mid.kicad_sch again shares that file, so the nested sheet keeps its UUID 6 and only
  // the middle step of the path is new.
  const std::string below_reused = "/" + kRoot + "/" + reused["sheet"]["uuid"].get<std::string>() + "/" + h::uuid_of(6);
  // The part already counts as U1 in the first use of Mid, so its record below the second use gets
  // the next free designator, U2.
  EXPECT_NE(read(leaf).find("(path \"" + below_reused + "\"\n\t\t\t\t\t(reference \"U2\")"), std::string::npos)
      << read(leaf);

  json copy = tools_->ok("duplicate_sheet", {{"schematic", parent_},
                                     {"source_sheet_name", "Mid"},
                                     {"new_sheet_name", "Mid3"},
                                     {"new_file", "mid3.kicad_sch"}});
  // Unlike linking, copying Mid gives the nested sheet a new UUID. The last step of the path thus
  // has to be read from the copied file and can't be uuid_of(6).
  auto copied = model((dir_ / "mid3.kicad_sch").string());
  ASSERT_EQ(copied.sheets.size(), 1u);
  const std::string below_copy =
      "/" + kRoot + "/" + copy["sheet"]["uuid"].get<std::string>() + "/" + copied.sheets[0].uuid;
  // The nested file isn't copied: the sheet in mid3.kicad_sch still names leaf.kicad_sch, so the
  // record goes there. U1 and U2 are taken by then, which makes this one U3.
  EXPECT_NE(read(leaf).find("(path \"" + below_copy + "\"\n\t\t\t\t\t(reference \"U3\")"), std::string::npos)
      << read(leaf);
}

TEST_F(Sheets, EditRepointsOnlyToAnExistingFileBesideTheParent) {
  tools_->ok("add_hierarchical_sheet", {{"schematic", parent_}, {"sheet_file", "a.kicad_sch"}, {"sheet_name", "A"}});
  const std::string before = read(parent_);
  EXPECT_EQ(
      refusal_text("edit_sheet", {{"schematic", parent_}, {"sheet_name", "A"}, {"new_file", "../outside.kicad_sch"}}),
      "new_file must be a relative .kicad_sch path without parent traversal");
  // The name is well formed here, so the refusal comes from the missing file. Adding a sheet
  // creates a blank child in this case; editing one doesn't.
  EXPECT_EQ(
      refusal_text("edit_sheet", {{"schematic", parent_}, {"sheet_name", "A"}, {"new_file", "missing.kicad_sch"}}),
      "Child file '" + (dir_ / "missing.kicad_sch").string() +
          "' does not exist \u2014 new_file only repoints the sheet, so the file must already exist at that path");
  EXPECT_EQ(read(parent_), before);

  write("b.kicad_sch", h::schematic(kChildRoot, {}));
  // All four changes go in one call, and the answer lists them in its own order, whatever the
  // order of the arguments. "edited" holds the name the sheet was looked up by, A, although the
  // sheet is called B afterwards.
  json edited = tools_->ok("edit_sheet", {{"schematic", parent_},
                                  {"sheet_name", "A"},
                                  {"new_file", "b.kicad_sch"},
                                  {"height", 30},
                                  {"width", 40},
                                  {"x", 10},
                                  {"new_name", "B"},
                                  {"y", 20}});
  EXPECT_EQ(edited["requested_fields"], json::array({"name", "file", "position", "size"}));
  EXPECT_EQ(edited["changed_fields"], json::array({"name", "file", "position", "size"}));
  EXPECT_EQ(edited["sheet"]["file"], "b.kicad_sch");
  EXPECT_EQ(edited["sheet"]["x"], 10);
  EXPECT_EQ(edited["edited"], "A");

  // Giving a sheet the name it already has is neither a collision with itself nor an error; it
  // counts as a request that changes nothing.
  json same = tools_->ok("edit_sheet", {{"schematic", parent_}, {"sheet_name", "B"}, {"new_name", "B"}});
  EXPECT_EQ(same["changed"], false);
  EXPECT_EQ(refusal_text("edit_sheet", {{"schematic", parent_}, {"sheet_name", "B"}}),
            "No fields to change \u2014 provide at least one of: new_name, new_file, x+y, width+height");
  // Half a size or half a position is refused, not dropped beside the fields
  // that are applied.
  const std::string unrenamed = read(parent_);
  struct Half {
    json extra;
    const char* message;
  };
  for (const Half& half : {Half{{{"width", 3}}, "Argument 'height' is invalid: must be given together with width"},
                           Half{{{"height", 3}}, "Argument 'width' is invalid: must be given together with height"},
                           Half{{{"x", 3}}, "Argument 'y' is invalid: must be given together with x"},
                           Half{{{"y", 3}}, "Argument 'x' is invalid: must be given together with y"}}) {
    // The rename is valid by itself. Were the half pair merely dropped, the sheet would become C
    // and the comparison with the unrenamed text after the loop would fail.
    json call{{"schematic", parent_}, {"sheet_name", "B"}, {"new_name", "C"}};
    call.update(half.extra);
    EXPECT_EQ(refused("edit_sheet", call)["message"], half.message) << half.extra;
  }
  EXPECT_EQ(read(parent_), unrenamed);
  // Half a pair alone asks for nothing.
  for (const json& half : {json{{"x", 3}}, json{{"y", 3}}, json{{"width", 3}}, json{{"height", 3}}}) {
    // No other field is given here, so the answer is the general one about nothing to change and
    // not the one that names the missing partner.
    json call{{"schematic", parent_}, {"sheet_name", "B"}};
    call.update(half);
    EXPECT_EQ(refusal_text("edit_sheet", call),
              "No fields to change \u2014 provide at least one of: new_name, new_file, x+y, width+height")
        << half;
  }
  EXPECT_EQ(read(parent_), unrenamed);
  // Both sizes are given, so the pair check passes and the rounding decides: 0.00004 is 0.4 steps
  // of 0.0001 and rounds to 0, which would leave a box without width.
  json tiny = refused("edit_sheet", {{"schematic", parent_}, {"sheet_name", "B"}, {"width", 0.00004}, {"height", 5}});
  EXPECT_EQ(tiny["message"], "Argument 'width' is invalid: rounds to zero at the schematic resolution of 0.0001 mm");
}

TEST_F(Sheets, MoveRoundsAndASecondMoveWritesNothingAndDeleteKeepsTheChild) {
  tools_->ok("add_hierarchical_sheet", {{"schematic", parent_}, {"sheet_file", "a.kicad_sch"}, {"sheet_name", "A"}});
  // Coordinates are rounded to 0.0001 mm, so 10.00004 becomes 10 and 20.00006 becomes 20.0001, and
  // the answer gives the rounded values. The lists about pins and nets are empty because this
  // sheet has no pins.
  EXPECT_EQ(tools_->ok("move_sheet", {{"schematic", parent_}, {"sheet_name", "A"}, {"x", 10.00004}, {"y", 20.00006}}),
            json::parse(R"({"changed":true,"moved":"A","x":10.0,"y":20.0001,"pins_off_wires":[],"pins_onto_wires":[],)"
                        R"("nets_changed":[]})"));
  const std::string moved = read(parent_);
  // The second call asks for the values that the first one stored after rounding. Nothing differs,
  // so "changed" is false and the file stays as it is.
  EXPECT_EQ(tools_->ok("move_sheet", {{"schematic", parent_}, {"sheet_name", "A"}, {"x", 10}, {"y", 20.0001}})["changed"],
            false);
  EXPECT_EQ(read(parent_), moved);
  // The label keeps its distance of 0.635 mm above the box: 20.0001 - 0.635 = 19.3651.
  EXPECT_NE(moved.find("(at 10 19.3651 0)"), std::string::npos) << "the name label moves with the box";

  json deleted = tools_->ok("delete_sheet", {{"schematic", parent_}, {"sheet_name", "A"}});
  EXPECT_EQ(deleted["child_file_preserved"], "a.kicad_sch");
  EXPECT_TRUE(model(parent_).sheets.empty());
  EXPECT_TRUE(fs::exists(dir_ / "a.kicad_sch"));
  EXPECT_EQ(refusal_text("delete_sheet", {{"schematic", parent_}, {"sheet_name", "A"}}), "Sheet 'A' not found");
}

TEST_F(Sheets, ADuplicateRenewsEveryUuidOfItsCopyAndRefusesATakenFile) {
  // The place of the source sheet: the root's UUID, then the UUID of the sheet Amp. Both belong to
  // demo.kicad_sch, so a copy of amp.kicad_sch must not renew them.
  const std::string old_path = "/" + kRoot + "/" + h::uuid_of(5);
  std::string child =
      h::schematic(kChildRoot, {placed_symbol("R1", h::uuid_of(71)), h::hierarchical_label("EN", 10, 10)});
  // The symbol's record of the source's own place, and a property quoting
  // the symbol's own UUID.
  const std::string reference = "\t\t(property \"Reference\"";
  child.insert(child.find(reference), "\t\t(property \"Note\" \"" + h::uuid_of(71) + "\"\n\t\t\t(at 100 100 0)\n" +
                                          h::font_effects("\t\t\t", "left") + "\t\t)\n");
  // The first one-tab closing parenthesis after the Reference property ends the symbol; adding 1
  // skips the newline, so the block lands as the symbol's last item. The property is searched for
  // again because the Note inserted before it has moved it.
  child.insert(child.find("\n\t)\n", child.find(reference)) + 1,
               "\t\t(instances\n\t\t\t(project \"demo\"\n\t\t\t\t(path \"" + old_path +
                   "\"\n\t\t\t\t\t(reference \"R1\")\n\t\t\t\t\t(unit 1)\n\t\t\t\t)\n\t\t\t)\n\t\t)\n");
  write("amp.kicad_sch", child);
  h::SheetSpec amp = spec("Amp", "amp.kicad_sch", 5);
  // The source sheet has a pin EN that matches the hierarchical label in its child. The copy below
  // must come without pins, while the label itself is copied with the file.
  amp.pins = {{"EN", 130, 60}};
  amp.instances = {{"demo", "/" + kRoot, "2"}};
  write("demo.kicad_sch", h::schematic(kRoot, {h::sheet(amp)}));

  json args{
      {"schematic", parent_}, {"source_sheet_name", "Amp"}, {"new_sheet_name", "Amp2"}, {"new_file", "amp2.kicad_sch"}};
  json copy = tools_->ok("duplicate_sheet", args);
  EXPECT_EQ(copy["patched_symbol_instances"], 1);
  EXPECT_EQ(copy["sheet"]["x"], 70);
  EXPECT_EQ(copy["sheet"]["y"], 70);
  EXPECT_EQ(copy["sheet"]["page"], "3");
  EXPECT_EQ(copy["sheet"]["pins"], json::array());
  const std::string copied = read((dir_ / "amp2.kicad_sch").string());
  const std::set<std::string> before = quoted_uuids(child);
  const std::set<std::string> after = quoted_uuids(copied);
  // The set was taken from the child after the splices, so it also holds the two UUIDs of
  // old_path. These are skipped; the other ones must be gone from the copy.
  for (const std::string& old : before) {
    if (old == kRoot || old == h::uuid_of(5)) continue;  // UUIDs of other files stay
    EXPECT_EQ(after.count(old), 0u) << old;
  }
  auto parsed = model((dir_ / "amp2.kicad_sch").string());
  ASSERT_TRUE(parsed.uuid);
  // The root UUID has to occur exactly once. A second use would mean that an item of the copy got
  // the same new value, or that a path names the copy's own root.
  std::size_t root_uses = 0;
  for (std::size_t at = copied.find(*parsed.uuid); at != std::string::npos; at = copied.find(*parsed.uuid, at + 1))
    ++root_uses;
  EXPECT_EQ(root_uses, 1u) << "the copy's root UUID is its own";
  // The symbol's UUID and the text quoting it got one new value.
  const std::string symbol_uuid = parsed.symbols.at(0).uuid;
  EXPECT_NE(copied.find("(property \"Note\" \"" + symbol_uuid + "\""), std::string::npos);
  // The source's record stays in the copied symbol, beside the one added for the new sheet.
  EXPECT_NE(copied.find("(path \"" + old_path + "\""), std::string::npos) << "a path of other files' UUIDs stays";
  EXPECT_EQ(parsed.hierarchical_labels.size(), 1u);

  json again = args;
  // A free sheet name, so that the taken file name is what the refusal is about.
  again["new_sheet_name"] = "Amp3";
  EXPECT_EQ(refusal_text("duplicate_sheet", again),
            "'amp2.kicad_sch' already exists \u2014 pick a different file name, or use add_hierarchical_sheet to link "
            "the existing file instead of duplicating");
  for (const char* bad :
       {"./x.kicad_sch", "../x.kicad_sch", "x.KICAD_SCH", "sub/./x.kicad_sch", "nofolder/x.kicad_sch"}) {
    again["new_file"] = bad;
    EXPECT_EQ(refusal_text("duplicate_sheet", again),
              "new_file must be a relative .kicad_sch path in an existing project directory")
        << bad;
  }
  // new_file still holds the last bad name of the loop, yet the refusal speaks of the sheet name:
  // the taken name is checked before the file name.
  again["new_sheet_name"] = "Amp";
  EXPECT_EQ(refusal_text("duplicate_sheet", again), "Sheet named 'Amp' already exists");
}

TEST(UuidRenewal, EveryQuotedUuidItemValueIsRenewedWhereverItIsQuotedAgain) {
  // The values u1 and u2 don't have the shape of a UUID. Renewal thus goes by what stands in a
  // uuid item, and quoted_uuids() on the result counts new values only. The path repeats u1 as two
  // steps, c holds it after an escaped quote, and the second uuid item has two spaces before its
  // value.
  const std::string text = "(a (uuid \"u1\") (b \"u1\") (p \"/root/u1/u1\") (c \"x\\\"u1\") (uuid  \"u2\") (d \"u2\"))";
  const std::string out = sch_hierarchy::renew_uuids(text);
  EXPECT_EQ(out.find("(uuid \"u1\")"), std::string::npos);
  EXPECT_EQ(out.find("(b \"u1\")"), std::string::npos);
  // No uuid item declares "root", so this step of the path stays while both steps after it are
  // replaced.
  EXPECT_NE(out.find("(p \"/root/"), std::string::npos);
  EXPECT_EQ(out.find("/u1"), std::string::npos);
  EXPECT_NE(out.find("(c \"x\\\"u1\")"), std::string::npos) << "a string that only holds a uuid is no use of it";
  EXPECT_EQ(out.find("u2"), std::string::npos) << "KiCad reads a clause with two spaces as any other";
  const std::set<std::string> fresh = quoted_uuids(out);
  EXPECT_EQ(fresh.size(), 2u) << "one new value for every use of one old one";
}

// KiCad 6 and 7 wrote uuids bare: a copy of such a sheet that kept them
// would give its items the uuids of the sheet it copies.
TEST(UuidRenewal, BareUuidsAreRenewedAndStayBare) {
  // The two values differ in their last digit alone, so a match on part of a value would mix them
  // up. The second one is used three times: in the symbol, in a quoted path and in the wire.
  const std::string a = "0a1b2c3d-0000-4000-8000-000000000001", b = "0a1b2c3d-0000-4000-8000-000000000002";
  const std::string text = "(kicad_sch (version 20211123) (uuid " + a + ")\n  (symbol (lib_id \"Device:R\") (uuid " +
                           b + "))\n  (sheet_instances (path \"/" + b + "\" (page \"1\")))\n  (wire (uuid " + b + ")))";
  const std::string out = sch_hierarchy::renew_uuids(text);
  EXPECT_EQ(out.find(a), std::string::npos) << out;
  EXPECT_EQ(out.find(b), std::string::npos) << out;
  // Renewal must not add quotes to a bare value: a bare item stays bare, although the path in the
  // same text is quoted.
  EXPECT_EQ(out.find("(uuid \""), std::string::npos) << out;
  const std::set<std::string> fresh = quoted_uuids(out);
  ASSERT_EQ(fresh.size(), 2u) << out;
  for (const std::string& u : fresh) EXPECT_NE(out.find("(uuid " + u + ")"), std::string::npos) << out;
  // The set is sorted by the new values, so its order doesn't tell which one replaced which. The
  // one that took the place of b is found by its use in the path, and the wire must then carry the
  // same value.
  const std::string renewed_b = *std::find_if(fresh.begin(), fresh.end(), [&](const std::string& u) {
    return out.find("(path \"/" + u + "\"") != std::string::npos;
  });
  EXPECT_NE(out.find("(wire (uuid " + renewed_b + "))"), std::string::npos) << "one new value for one old one";
  // A text without uuid items comes back unchanged.
  const std::string none = "(kicad_sch (paper \"A4\"))";
  EXPECT_EQ(sch_hierarchy::renew_uuids(none), none);
}

TEST_F(Sheets, KicadsLockOnTheChildRefusesTheTwoFileWriteWithNothingChanged) {
  // The child holds a symbol that needs a record, so this call has to write both files.
  const std::string child = write("amp.kicad_sch", h::schematic(kChildRoot, {placed_symbol("R1", h::uuid_of(71))}));
  const std::string parent_before = read(parent_);
  const std::string child_before = read(child);
  // KiCad's lock file stands beside the schematic and is named after it: "~", the file name,
  // ".lck". Here just the child is locked, and the parent must stay unchanged all the same;
  // otherwise it would show a sheet whose symbols have no records.
  tolvane::test::write_text(dir_ / "~amp.kicad_sch.lck", "{}");
  json e = refused("add_hierarchical_sheet", {{"schematic", parent_}, {"sheet_file", "amp.kicad_sch"}});
  EXPECT_EQ(e["error"]["kind"], "conflict");
  EXPECT_EQ(read(parent_), parent_before);
  EXPECT_EQ(read(child), child_before);
  fs::remove(dir_ / "~amp.kicad_sch.lck");

  // The other way round: the parent is locked and the child is new, so the refusal must not leave
  // a new child that no sheet refers to.
  tolvane::test::write_text(dir_ / "~demo.kicad_sch.lck", "{}");
  json p = refused("add_hierarchical_sheet", {{"schematic", parent_}, {"sheet_file", "new.kicad_sch"}});
  EXPECT_EQ(p["error"]["kind"], "conflict");
  EXPECT_EQ(read(parent_), parent_before);
  EXPECT_FALSE(fs::exists(dir_ / "new.kicad_sch"));
}

// A read-only parent is refused before the journal is written: no journal,
// no new child file, and a later edit of that name is not held up.
TEST_F(Sheets, AReadOnlyParentLeavesNothingBehind) {
  const std::string parent_before = read(parent_);
  fs::permissions(parent_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  json e = refused("add_hierarchical_sheet", {{"schematic", parent_}, {"sheet_file", "new.kicad_sch"}});
  EXPECT_NE(e.dump().find("read-only"), std::string::npos) << e.dump();
  EXPECT_EQ(read(parent_), parent_before);
  // Names ending in ".tolvane.lck" are left out of the list. Whatever else a refused call left in
  // the folder, such as a journal or a child file, makes the list differ from the one expected
  // name.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    if (!entry.path().filename().string().ends_with(".tolvane.lck")) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"demo.kicad_sch"});
  // Writing is allowed again so that the same request can succeed; it would fail if the refused
  // call had left something that blocks it.
  fs::permissions(parent_, fs::perms::owner_write, fs::perm_options::add);
  tools_->ok("add_hierarchical_sheet", {{"schematic", parent_}, {"sheet_file", "new.kicad_sch"}});
}

}  // namespace

namespace {

// A parent changed before the commit makes it lose; the tool reads the parent
// again and adds the sheet on top of the change, which stays.
TEST_F(Sheets, AParentChangedBeforeTheCommitIsKeptAndTheSheetAddedOnTopOfIt) {
  const std::string before = read(parent_);
  std::string theirs = before;
  // The other writer's version is the parent plus one text item, put before sheet_instances, so it
  // can be told apart from what the tool adds.
  theirs.insert(theirs.find("\t(sheet_instances"), "\t(text \"theirs\")\n");
  h::WriterAtLock other(parent_, theirs, /*exclusive=*/true);
  CallToolResult r;
  {
    // The replaced file system is in force only inside these braces, so the checks below read the
    // files in the ordinary way.
    platform::ScopedFileSystem scoped(other);
    r = tools_->call("add_hierarchical_sheet", {{"schematic", parent_}, {"sheet_file", "sub.kicad_sch"}});
  }
  // Without this check the test would also pass when the other write never took place and there
  // was no conflict to settle.
  ASSERT_TRUE(other.fired());
  ASSERT_FALSE(r.is_error) << *r.first_text();
  EXPECT_NE(read(parent_).find("(text \"theirs\")"), std::string::npos);
  EXPECT_NE(read(parent_).find("sub.kicad_sch"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "sub.kicad_sch"));
  // Once the commit is done, no transaction journal may remain in the folder.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tolvane-transaction-")) << e.path();
  }
}

TEST_F(Sheets, ANameHoldingQuotesAndBackslashesIsWrittenEscapedAndReadsBackUnchanged) {
  const std::string name = "Amp \"A\" \\ 1";
  const std::string file = "sub.kicad_sch";
  json added = tools_->ok("add_hierarchical_sheet", {{"schematic", parent_}, {"sheet_file", file}, {"sheet_name", name}});
  EXPECT_EQ(added["sheet"]["name"], name);
  EXPECT_EQ(added["sheet"]["file"], file);
  EXPECT_NE(read(parent_).find("\"Amp \\\"A\\\" \\\\ 1\""), std::string::npos);
  auto sheet = model(parent_).sheets.at(0);
  EXPECT_EQ(schematic::sheet_name(sheet), name);
  EXPECT_EQ(schematic::sheet_file(sheet), file);
}

// The text a refused request answers: a structured refusal's message, or a
// plain refusal's whole text; empty for a request that was read.
template <typename Request>
std::string refused_text(const Result<Request>& request) {
  if (request) return {};
  const std::string text = *tolvane::test::answer_of(request.error()).first_text();
  // Parsing without exceptions turns a plain sentence into a discarded value, which is not an
  // object, so the text itself is returned.
  const json answer = json::parse(text, nullptr, false);
  return answer.is_object() && answer.contains("message") ? answer["message"].get<std::string>() : text;
}

// Every request is read from the arguments alone, before any file: a value
// past the schema is refused with no file there to read, and what a request
// keeps is what the file will hold.
TEST(SheetRequests, AreReadAndRefusedOnTheArgumentsAlone) {
  using namespace sch_hierarchy;
  const std::string p = "/no/such/folder/p.kicad_sch";
  // The readers return different request types, so each row turns its result into text at once,
  // and the table can hold them all as strings.
  struct Case {
    const char* what;
    std::string refused;
    const char* message;
  };
  // The first row shows that the range is checked before rounding: 2147.48364999 lies above
  // 2147.483647, but rounded to 0.0001 it would be 2147.4836 and pass.
  const std::vector<Case> cases = {
      {"a corner out of KiCad's range",
       refused_text(read_move_sheet({{"schematic", p}, {"sheet_name", "S"}, {"x", 2147.48364999}, {"y", 0}})),
       "Argument 'x' is invalid: must be within \u00b12147.483647 mm, KiCad's coordinate range"},
      {"a size that rounds to nothing",
       refused_text(
           read_new_sheet({{"schematic", p}, {"sheet_file", "c.kicad_sch"}, {"width", 0.00004}, {"height", 1}})),
       "Argument 'width' is invalid: rounds to zero at the schematic resolution of 0.0001 mm"},
      {"half a size beside a rename",
       refused_text(read_edit_sheet({{"schematic", p}, {"sheet_name", "S"}, {"new_name", "T"}, {"width", 3}})),
       "Argument 'height' is invalid: must be given together with width"},
      {"an edge that is none",
       refused_text(read_import_sheet_pins({{"schematic", p}, {"sheet_name", "S"}, {"side", "middle"}})),
       "Argument 'side' is invalid: 'middle' is not a sheet edge \u2014 must be one of: right, left, top, bottom"},
      {"a pin type KiCad has not",
       refused_text(read_new_sheet_pin(
           {{"schematic", p}, {"sheet_name", "S"}, {"pin_name", "A"}, {"pin_type", "tri-state"}, {"x", 1}, {"y", 1}})),
       "Invalid pin_type 'tri-state' \u2014 must be one of: input, output, bidirectional, tri_state, passive"},
      {"a pin out of KiCad's range",
       refused_text(read_new_sheet_pin({{"schematic", p},
                                        {"sheet_name", "S"},
                                        {"pin_name", "A"},
                                        {"pin_type", "input"},
                                        {"x", 1},
                                        {"y", -2147.5}})),
       "Argument 'y' is invalid: must be within \u00b12147.483647 mm, KiCad's coordinate range"},
      {"a new pin type KiCad has not",
       refused_text(
           read_edit_sheet_pin({{"schematic", p}, {"sheet_name", "S"}, {"pin_name", "A"}, {"pin_type", "in"}})),
       "Invalid pin_type 'in' \u2014 must be one of: input, output, bidirectional, tri_state, passive"},
      {"no pin named", refused_text(read_sheet_pin({{"schematic", p}, {"sheet_name", "S"}, {"pin_name", 7}})),
       "Argument 'pin_name' is invalid: missing or not a string"},
      {"no sheet named", refused_text(read_sheet({{"schematic", p}})),
       "Argument 'sheet_name' is invalid: missing or not a string"},
      {"no file for the copy",
       refused_text(read_duplicate_sheet({{"schematic", p}, {"source_sheet_name", "S"}, {"new_sheet_name", "T"}})),
       "Argument 'new_file' is invalid: missing or not a string"},
  };
  // A request that was accepted by mistake gives an empty string, which matches none of the
  // messages.
  for (const Case& c : cases) EXPECT_EQ(c.refused, c.message) << c.what;

  auto moved = read_move_sheet({{"schematic", p}, {"sheet_name", "S"}, {"x", 1.23456}, {"y", -0.00004}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->x, 1.2346);
  EXPECT_EQ(moved->y, 0.0);
  // The rounding takes -0.00004 to zero, where the sign could survive. The comparison above can't
  // tell, because -0.0 equals 0.0, so the sign bit is checked by itself.
  EXPECT_FALSE(std::signbit(moved->y)) << "a file never holds -0";

  // A new sheet may give a width without a height, unlike an edit: the missing height stays empty
  // in the request, while the name and the position are already filled with their defaults.
  auto added =
      read_new_sheet({{"schematic", p}, {"sheet_file", "c.kicad_sch"}, {"project_name", 7}, {"width", 1.00005}});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->sheet_name, "Sheet");
  EXPECT_EQ(added->x, 50);
  EXPECT_EQ(added->y, 50);
  EXPECT_EQ(added->width, 1.0001);
  EXPECT_FALSE(added->height);
  EXPECT_FALSE(added->project_name) << "a project name that is no text is none";

  auto edited = read_edit_sheet({{"schematic", p}, {"sheet_name", "S"}, {"x", 3}});
  ASSERT_TRUE(edited) << "half a position alone is a call with nothing to change, refused once the sheet is found";
  // The project name is taken from the schematic's file name, p.kicad_sch, which needs no file on
  // disk.
  EXPECT_EQ(edited->project, "p");
  EXPECT_EQ(edited->x, 3);
  EXPECT_FALSE(edited->y);

  auto pin = read_new_sheet_pin({{"schematic", p},
                                 {"sheet_name", "S"},
                                 {"pin_name", "A"},
                                 {"pin_type", "input"},
                                 {"x", 1},
                                 {"y", 2},
                                 {"side", "top"}});
  ASSERT_TRUE(pin);
  ASSERT_TRUE(pin->side);
  // The side is kept as an edge with the angle that goes with it: 90 for top here, and 0 for
  // right, the edge an import falls back on when no side is given.
  EXPECT_EQ(pin->side->angle, 90);
  auto imported = read_import_sheet_pins({{"schematic", p}, {"sheet_name", "S"}});
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->side.name, "right");
  EXPECT_EQ(imported->side.angle, 0);
}

}  // namespace
