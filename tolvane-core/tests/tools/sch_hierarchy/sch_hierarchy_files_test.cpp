// create_schematic and set_schematic_page: the paper table, the create-only
// write, and the edit of the header's paper list that leaves every other
// byte (a text item that mentions "(paper A3)" included) where it was.
#include <gtest/gtest.h>

#include "../../../src/tools/sch_hierarchy/hierarchy_tools.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/sch_hierarchy_support.hpp"
#include "tolvane_schematic_editor/schematic.hpp"

using namespace tolvane;
using namespace tolvane::core;
namespace fs = std::filesystem;
namespace h = tolvane::test::hierarchy;

namespace {

using Files = h::ToolTest;

// Refusals quote this list in full and the tests compare whole strings, so a change to the names,
// their order or the separators has to be made here too.
constexpr const char* kValidNames = "A0, A1, A2, A3, A4, A5, A, B, C, D, E, USLetter, USLegal, USLedger";

TEST(PaperTable, EveryNameHasItsLandscapeSize) {
  struct Row {
    const char* name;
    double width;
    double height;
  };
  const Row rows[] = {{"A0", 1189, 841},     {"A1", 841, 594},       {"A2", 594, 420},      {"A3", 420, 297},
                      {"A4", 297, 210},      {"A5", 210, 148},       {"A", 279.4, 215.9},   {"B", 431.8, 279.4},
                      {"C", 558.8, 431.8},   {"D", 863.6, 558.8},    {"E", 1117.6, 863.6},  {"USLetter", 279.4, 215.9},
                      {"USLegal", 355.6, 215.9}, {"USLedger", 431.8, 279.4}};
  for (const Row& row : rows) {
    // The lookup returns either a size or an error, so the ASSERT has to come before the
    // dereference. Sizes are compared exactly, without a tolerance: 279.4 must come back as that
    // very double.
    auto size = sch_hierarchy::paper_size_dimensions(row.name);
    ASSERT_TRUE(size) << row.name;
    EXPECT_EQ(size->width_mm, row.width) << row.name;
    EXPECT_EQ(size->height_mm, row.height) << row.name;
  }
  // Near misses show that the match is exact: lower case "a4" and " A4" with a leading space are
  // refused, not folded or trimmed, and the empty string gets the same refusal with empty quotes.
  for (const char* unknown : {"a4", "User", " A4", "A6", ""}) {
    auto size = sch_hierarchy::paper_size_dimensions(unknown);
    ASSERT_FALSE(size) << unknown;
    json answer = json::parse(*tolvane::test::answer_of(size.error()).first_text());
    EXPECT_EQ(answer["error"]["field"], "size");
    EXPECT_EQ(answer["error"]["reason"], "unknown paper size '" + std::string(unknown) + "'; valid: " + kValidNames);
    EXPECT_EQ(answer["message"],
              "Argument 'size' is invalid: unknown paper size '" + std::string(unknown) + "'; valid: " + kValidNames);
  }
}

// Only the path is given in the first call, so both the A4 size and the landscape orientation come
// from defaults.
TEST_F(Files, ABlankSchematicIsA4LandscapeUnlessToldOtherwise) {
  const std::string path = (dir_ / "new.kicad_sch").string();
  json result = tools_->ok("create_schematic", {{"path", path}});
  // The whole answer is compared as parsed JSON, so key order is irrelevant but an extra or
  // missing key fails. The path is spliced into a JSON literal and so must already be in escaped
  // form.
  EXPECT_EQ(result, json::parse(R"({"created":")" + tolvane::test::json_path_text(dir_ / "new.kicad_sch") +
                                R"(","format":{"kicad":"9.0","version":20250114},"height_mm":210,"portrait":false,"size":"A4","width_mm":297})"));
  // Reading the new file back through the schematic reader proves that it parses, which a check of
  // the tool's answer alone would not.
  auto model = schematic::read_schematic_document(path);
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ(model->paper, "A4");
  EXPECT_TRUE(model->paper_extra.empty());
  EXPECT_TRUE(model->uuid.has_value());
  EXPECT_EQ(model->generator, "tolvane");

  const std::string legal = (dir_ / "legal.kicad_sch").string();
  // Portrait swaps the table's sides: USLegal is 355.6 x 215.9, so the answer gives width 215.9
  // and height 355.6. The file itself records the name and the portrait token.
  result = tools_->ok("create_schematic", {{"path", legal}, {"size", "USLegal"}, {"portrait", true}});
  EXPECT_EQ(result["width_mm"], 215.9);
  EXPECT_EQ(result["height_mm"], 355.6);
  EXPECT_EQ(result["portrait"], true);
  EXPECT_NE(read(legal).find("(paper \"USLegal\" portrait)"), std::string::npos) << read(legal);
}

TEST_F(Files, AnExistingFileIsNeverReplaced) {
  const std::string text = h::schematic(h::kRoot, {});
  const std::string path = write("taken.kicad_sch", text);
  CallToolResult r = tools_->call("create_schematic", {{"path", path}});
  ASSERT_TRUE(r.is_error);
  EXPECT_EQ(json::parse(*r.first_text())["error"]["kind"], "handler_error") << *r.first_text();
  EXPECT_EQ(read(path), text);
  // The sheet's lock file stays beside it, as after any write there.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    // The lock file is tolerated, not required. Any other extra entry, such as a leftover
    // temporary file, fails the test.
    if (entry.path().filename() == "~taken.kicad_sch.tolvane.lck") continue;
    EXPECT_EQ(entry.path().filename(), "taken.kicad_sch") << "left behind: " << entry.path();
  }
}

TEST_F(Files, TheHeaderPaperIsReplacedWhereItStands) {
  const std::string text = h::schematic(h::kRoot, {});
  const std::string path = write("page.kicad_sch", text);
  // A3 is 420 x 297 in the table, so portrait answers width 297 and height 420.
  json result = tools_->ok("set_schematic_page", {{"schematic", path}, {"size", "A3"}, {"portrait", true}});
  EXPECT_EQ(result, json::parse(R"({"height_mm":420,"portrait":true,"size":"A3","width_mm":297})"));
  std::string expected = text;
  // 12 is the length of (paper "A4") with its quotes and brackets, so exactly that list is swapped
  // and the rest of the text must match byte for byte.
  expected.replace(expected.find("(paper \"A4\")"), 12, "(paper \"A3\" portrait)");
  EXPECT_EQ(read(path), expected);

  // Back to landscape: the portrait token goes.
  tools_->ok("set_schematic_page", {{"schematic", path}, {"size", "A3"}});
  // Leaving out portrait means landscape, not "keep what the file has". The expected text is built
  // from the original, so it also shows that two edits in a row leave no trace outside the paper
  // list.
  EXPECT_EQ(read(path), text.substr(0, text.find("(paper")) + "(paper \"A3\")" +
                            text.substr(text.find("(paper") + 12));
}

TEST_F(Files, AFileWithoutPaperGainsOneAfterItsRootUuidAndKeepsItsTexts) {
  // A text item that mentions "(paper A3)" is no header: it keeps its bytes.
  const std::string note =
      "\t(text \"remember (paper A3) for the print\"\n\t\t(exclude_from_sim no)\n\t\t(at 20 20 0)\n"
      "\t\t(effects\n\t\t\t(font\n\t\t\t\t(size 1.27 1.27)\n\t\t\t)\n\t\t)\n"
      "\t\t(uuid \"5bee0000-0000-4000-8000-0000000000ee\")\n\t)\n";
  // With no header paper, the note holds the only "(paper" in the file, so an edit that merely
  // searched the text would change the note.
  const std::string text = h::schematic(h::kRoot, {note}, /*with_paper=*/false);
  const std::string path = write("nopaper.kicad_sch", text);
  tools_->ok("set_schematic_page", {{"schematic", path}, {"size", "B"}});
  // The anchor includes the root's own value because the note carries a uuid as well, and the new
  // list must not land inside it.
  const std::string anchor = "(uuid \"" + h::kRoot + "\")";
  std::string expected = text;
  expected.insert(expected.find(anchor) + anchor.size(), "\n  (paper \"B\")");
  EXPECT_EQ(read(path), expected);

  // Neither paper nor root UUID: after the first line.
  const std::string bare = "(kicad_sch\n\t(version 20250114)\n\t(lib_symbols)\n" + note + ")\n";
  const std::string bare_path = write("bare.kicad_sch", bare);
  tools_->ok("set_schematic_page", {{"schematic", bare_path}, {"size", "A"}});
  // The inserted text is the same as above, newline first, but here it goes in after the first
  // line's own newline. That gives the empty line before the paper and leaves the version list
  // following on the same line. The note's nested uuid does not count as a root one.
  EXPECT_EQ(read(bare_path), "(kicad_sch\n\n  (paper \"A\")\t(version 20250114)\n\t(lib_symbols)\n" + note + ")\n");
}

TEST_F(Files, TheSizeIsCheckedAgainBeforeAnythingIsRead) {
  const std::string missing = (dir_ / "missing.kicad_sch").string();
  // Both arguments are bad here, and the answer names the size, which shows that it is checked
  // before the file is opened.
  json answer = refused("set_schematic_page", {{"schematic", missing}, {"size", "A7"}});
  EXPECT_EQ(answer["error"]["field"], "size");
  EXPECT_FALSE(fs::exists(missing));
  // The request's own check, behind the schema's: a missing size is refused
  // before the file is read.
  auto direct = sch_hierarchy::read_set_schematic_page(json{{"schematic", missing}});
  ASSERT_FALSE(direct);
  EXPECT_EQ(json::parse(*tolvane::test::answer_of(direct.error()).first_text())["message"],
            "Argument 'size' is invalid: missing or not a string");
  // A string that is not in the table gets the table's own refusal, so the request reader and the
  // lookup give the same reason.
  auto unknown = sch_hierarchy::read_set_schematic_page(json{{"schematic", missing}, {"size", "User"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(json::parse(*tolvane::test::answer_of(unknown.error()).first_text())["error"]["reason"],
            std::string("unknown paper size 'User'; valid: ") + kValidNames);
}

TEST_F(Files, AMissingFileIsAHandlerError) {
  const std::string missing = (dir_ / "missing.kicad_sch").string();
  // A4 passes the size check, so this failure comes from the file and is reported by kind, not as
  // an invalid argument.
  json answer = refused("set_schematic_page", {{"schematic", missing}, {"size", "A4"}});
  EXPECT_EQ(answer["error"]["kind"], "handler_error");
}

}  // namespace

namespace {

// The tool reads again after losing to another writer and makes its edit on
// top of the other writer's change, which stays.
TEST_F(Files, AChangeBetweenReadAndWriteIsKeptAndTheEditIsMadeOnTopOfIt) {
  const std::string text = h::schematic(h::kRoot, {});
  const std::string path = write("page.kicad_sch", text);
  std::string theirs = text;
  // The other writer's text is a full copy of the file plus one item, so its change can be told
  // apart from the paper edit.
  theirs.insert(theirs.find("\t(sheet_instances"), "\t(text \"theirs\")\n");
  h::WriterAtLock other(path, theirs, /*exclusive=*/true);
  CallToolResult r;
  {
    // The substitute file system is in place only for this block; the result is declared outside
    // so that it can be checked afterwards.
    platform::ScopedFileSystem scoped(other);
    r = tools_->call("set_schematic_page", {{"schematic", path}, {"size", "A3"}});
  }
  // Without this check a run in which the other writer never stepped in would not be recognised as
  // such.
  ASSERT_TRUE(other.fired());
  ASSERT_FALSE(r.is_error) << *r.first_text();
  const std::string after = read(path);
  // Both pieces are needed: the paper without the other text would mean a stale copy was written
  // over it, and the other text alone would mean the edit was lost.
  EXPECT_NE(after.find("(text \"theirs\")"), std::string::npos) << after;
  EXPECT_NE(after.find("(paper \"A3\")"), std::string::npos) << after;
}

}  // namespace
