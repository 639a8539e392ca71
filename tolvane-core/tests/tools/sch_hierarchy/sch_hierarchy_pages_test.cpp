// renumber_sheet_pages: depth-first page numbers under the project's
// instance paths, one transaction for every changed file, nothing written
// when nothing changes, and each of two same-named sheets numbered apart.
#include <gtest/gtest.h>

#include "../../support/sch_hierarchy_support.hpp"
#include "tolvane_schematic_editor/schematic.hpp"

using namespace tolvane;
using namespace tolvane::core;
namespace fs = std::filesystem;
namespace h = tolvane::test::hierarchy;
using h::kRoot;
using h::spec;

namespace {

using Pages = h::ToolTest;

// The page of each sheet for the project and instance path, in file order.
std::vector<std::string> pages_of(const std::string& file, const std::string& project, const std::string& path) {
  auto model = schematic::read_schematic_document(file);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this helper returns a
  // vector. The message is built only when the check fails, so error() is not called on a model
  // that was read.
  EXPECT_TRUE(model) << model.error().message();
  std::vector<std::string> out;
  if (!model) return out;
  for (const auto& sheet : model->sheets) {
    // A sheet without a record for this project and path yields "-", so the result has one entry
    // per sheet and its indexes match the file order.
    std::string page = "-";
    // Project and path must both match, since one path can carry records of several projects. If
    // two records match, the later one wins.
    for (const auto& record : sheet.instances)
      if (record.project == project && record.path == path) page = record.page;
    out.push_back(page);
  }
  return out;
}

// Counts the transaction journals lying directly in dir, without descending into subfolders. Zero
// after a call means that the commit left no journal beside the schematics.
std::size_t journals_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".tolvane-transaction-")) ++n;
  return n;
}

// P and Q start with wrong pages and R has no record. The walk goes down into P before it reaches
// Q, so P gets 2, R inside it gets 3 and Q gets 4. The first page given to a sheet is 2.
TEST_F(Pages, DepthFirstFromTheRootAndASecondRunWritesNothing) {
  h::SheetSpec p = spec("P", "p.kicad_sch", 1);
  p.instances = {{"demo", "/" + kRoot, "5"}};
  h::SheetSpec q = spec("Q", "q.kicad_sch", 2);
  // The second record has the same path under another project. It shows that the tool picks the
  // record by project as well as path: the 9 has to survive while the 3 becomes 4.
  q.instances = {{"demo", "/" + kRoot, "3"}, {"elsewhere", "/" + kRoot, "9"}};
  const std::string root = write("demo.kicad_sch", h::schematic(kRoot, {h::sheet(p), h::sheet(q)}));
  const std::string p_file = write("p.kicad_sch", h::schematic(h::uuid_of(20), {h::sheet(spec("R", "r.kicad_sch", 3))}));
  write("q.kicad_sch", h::schematic(h::uuid_of(21), {}));
  const std::string r_text = h::schematic(h::uuid_of(22), {});
  write("r.kicad_sch", r_text);

  // No project_name is given here. The records checked below are under "demo", which is both the
  // stem of the root file and the project of the existing records.
  json result = tools_->ok("renumber_sheet_pages", {{"schematic", root}});
  EXPECT_EQ(result["renumbered_count"], 3);
  EXPECT_EQ(result["pages"], json::parse(R"([{"file":"p.kicad_sch","page":"2","sheet_name":"P"},
                                              {"file":"r.kicad_sch","page":"3","sheet_name":"R"},
                                              {"file":"q.kicad_sch","page":"4","sheet_name":"Q"}])"));
  EXPECT_EQ(pages_of(root, "demo", "/" + kRoot), (std::vector<std::string>{"2", "4"}));
  // R's page is stored in p.kicad_sch, the file that holds R's sheet item, not in r.kicad_sch. The
  // instance path is the root's uuid followed by the uuid of sheet P.
  EXPECT_EQ(pages_of(p_file, "demo", "/" + kRoot + "/" + h::uuid_of(1)), (std::vector<std::string>{"3"}));
  // Another project's record stays as it was.
  EXPECT_EQ(pages_of(root, "elsewhere", "/" + kRoot), (std::vector<std::string>{"-", "9"}));
  // r.kicad_sch places no sheets, so it has no page to store and keeps its bytes.
  EXPECT_EQ(read((dir_ / "r.kicad_sch").string()), r_text);
  EXPECT_EQ(journals_in(dir_.path()), 0u);

  // Taken after the first run, so that the second run is compared with numbered files. It has to
  // report the same pages and still leave both files byte for byte alike.
  const std::string root_after = read(root);
  const std::string p_after = read(p_file);
  json again = tools_->ok("renumber_sheet_pages", {{"schematic", root}});
  EXPECT_EQ(again["pages"], result["pages"]);
  EXPECT_EQ(read(root), root_after);
  EXPECT_EQ(read(p_file), p_after);
}

// A is visited first and already has page 2, so B, with no record yet, is the one item that needs
// an edit and gets 3. The test compares text, not just the parsed model, to catch a rewrite of the
// whole file.
TEST_F(Pages, OnlyTheChangedSheetItemsChange) {
  h::SheetSpec a = spec("A", "a.kicad_sch", 1);
  a.instances = {{"demo", "/" + kRoot, "2"}};
  h::SheetSpec b = spec("B", "b.kicad_sch", 2);
  // The item's exact text is kept so that it can be searched for in the file after the call.
  const std::string sheet_a = h::sheet(a);
  const std::string original = h::schematic(kRoot, {sheet_a, h::sheet(b)});
  const std::string root = write("demo.kicad_sch", original);
  tools_->ok("renumber_sheet_pages", {{"schematic", root}});
  const std::string after = read(root);
  // A already had its page: its bytes, and the header's, are untouched.
  const std::size_t first_sheet = original.find("\t(sheet\n");
  EXPECT_EQ(after.substr(0, first_sheet), original.substr(0, first_sheet));
  EXPECT_NE(after.find(sheet_a), std::string::npos);
  // B had no record for the project: it gets one under the root's path.
  EXPECT_EQ(pages_of(root, "demo", "/" + kRoot), (std::vector<std::string>{"2", "3"}));
}

// The two sheets differ in uuid and file but share the name "Amp". Were the item to edit looked up
// by name, both pages could land on the same sheet; here 7 becomes 2 and 8 becomes 3, each on its
// own item.
TEST_F(Pages, TwoSheetsOfOneNameEachGetTheirOwnPage) {
  h::SheetSpec first = spec("Amp", "amp1.kicad_sch", 1);
  first.instances = {{"demo", "/" + kRoot, "7"}};
  h::SheetSpec second = spec("Amp", "amp2.kicad_sch", 2);
  second.instances = {{"demo", "/" + kRoot, "8"}};
  const std::string root = write("demo.kicad_sch", h::schematic(kRoot, {h::sheet(first), h::sheet(second)}));
  json result = tools_->ok("renumber_sheet_pages", {{"schematic", root}});
  EXPECT_EQ(result["pages"][0]["page"], "2");
  EXPECT_EQ(result["pages"][1]["page"], "3");
  EXPECT_EQ(pages_of(root, "demo", "/" + kRoot), (std::vector<std::string>{"2", "3"}));
}

// gone.kicad_sch is never written, and Back points to the root again. Both sheet items still get a
// page, giving Gone 2, Sub 3 and Back 4. Going down into Back would number the root's sheets again
// and never end.
TEST_F(Pages, MissingChildrenAndCyclesAreNumberedButNotWalked) {
  const std::string root = write("demo.kicad_sch", h::schematic(kRoot, {h::sheet(spec("Gone", "gone.kicad_sch", 1)),
                                                                          h::sheet(spec("Sub", "sub.kicad_sch", 2))}));
  write("sub.kicad_sch", h::schematic(h::uuid_of(30), {h::sheet(spec("Back", "demo.kicad_sch", 3))}));
  json result = tools_->ok("renumber_sheet_pages", {{"schematic", root}, {"project_name", "demo"}});
  EXPECT_EQ(result["renumbered_count"], 3);
  EXPECT_EQ(result["pages"][0]["sheet_name"], "Gone");
  EXPECT_EQ(result["pages"][2]["sheet_name"], "Back");
  EXPECT_EQ(result["pages"][2]["page"], "4");
}

// An empty first argument leaves the uuid out of the root's text. Instance paths begin with that
// uuid, so the tool adds one although there is no sheet to number.
TEST_F(Pages, ARootWithoutUuidGetsOneEvenWhenEveryPageIsRight) {
  const std::string text = h::schematic("", {});
  const std::string root = write("demo.kicad_sch", text);
  json result = tools_->ok("renumber_sheet_pages", {{"schematic", root}});
  // The count covers sheets, not file writes: it is 0 here even though the root file changes.
  EXPECT_EQ(result, json::parse(R"({"pages":[],"renumbered_count":0})"));
  auto model = schematic::read_schematic_document(root);
  ASSERT_TRUE(model);
  // Stops the test before the dereference below if no uuid was written.
  ASSERT_TRUE(model->uuid.has_value());
  // The new uuid is not known in advance, so it is read from the file and put into the original
  // text. The comparison then proves that one line before the paper entry is the whole change.
  std::string expected = text;
  expected.insert(expected.find("\t(paper"), "\t(uuid \"" + *model->uuid + "\")\n");
  EXPECT_EQ(read(root), expected);
}

// A file placed by several sheets is written once, its sheet item carrying
// the page of each use under that use's instance path; a second run finds
// every page right.
TEST_F(Pages, AReusedChildGetsThePageOfEachUseInOneWrite) {
  // The numbers 1, 2 and 4 give the three placing sheets different uuids, and 3 is left for Inner.
  // Those uuids are what tells the uses of shared.kicad_sch apart in the instance paths.
  const std::string root = write("demo.kicad_sch", h::schematic(kRoot, {h::sheet(spec("L", "shared.kicad_sch", 1)),
                                                                          h::sheet(spec("R", "shared.kicad_sch", 2)),
                                                                          h::sheet(spec("S", "shared.kicad_sch", 4))}));
  const std::string shared = write("shared.kicad_sch",
                                   h::schematic(h::uuid_of(40), {h::sheet(spec("Inner", "leaf.kicad_sch", 3))}));
  json result = tools_->ok("renumber_sheet_pages", {{"schematic", root}, {"project_name", "demo"}});
  // Counts uses, not sheet items: three sheets in the root plus Inner once under each of them make
  // 6, though the two files hold four items.
  EXPECT_EQ(result["renumbered_count"], 6);
  std::vector<std::string> order;
  for (const json& page : result["pages"]) order.push_back(page["sheet_name"].get<std::string>() + page["page"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"L2", "Inner3", "R4", "Inner5", "S6", "Inner7"}));
  EXPECT_EQ(pages_of(root, "demo", "/" + kRoot), (std::vector<std::string>{"2", "4", "6"}));
  // The single Inner item holds three records, one per path. Writing the file once per use from
  // the text first read would lose the records of the earlier uses.
  EXPECT_EQ(pages_of(shared, "demo", "/" + kRoot + "/" + h::uuid_of(1)), (std::vector<std::string>{"3"}));
  EXPECT_EQ(pages_of(shared, "demo", "/" + kRoot + "/" + h::uuid_of(2)), (std::vector<std::string>{"5"}));
  EXPECT_EQ(pages_of(shared, "demo", "/" + kRoot + "/" + h::uuid_of(4)), (std::vector<std::string>{"7"}));
  EXPECT_EQ(journals_in(dir_.path()), 0u);

  const std::string root_after = read(root);
  const std::string shared_after = read(shared);
  // The pages have to be judged per path: Inner holds 3, 5 and 7 at once, and comparing one of
  // them with another use's page would cause a needless write.
  json again = tools_->ok("renumber_sheet_pages", {{"schematic", root}, {"project_name", "demo"}});
  EXPECT_EQ(again["pages"], result["pages"]);
  EXPECT_EQ(read(root), root_after);
  EXPECT_EQ(read(shared), shared_after);
}

// Uses call, which hands back the raw result, because the refusal is a bare sentence and not a
// JSON body that could be parsed.
TEST_F(Pages, AMissingRootIsAPlainTextRefusal) {
  const std::string missing = (dir_ / "nope.kicad_sch").string();
  CallToolResult r = tools_->call("renumber_sheet_pages", {{"schematic", missing}});
  ASSERT_TRUE(r.is_error);
  EXPECT_EQ(*r.first_text(), "Schematic '" + missing + "' not found");
}

}  // namespace

namespace {

// A change made during the walk makes the commit lose; the tool walks again
// and commits on top of the change, which stays.
TEST_F(Pages, AChangeDuringTheWalkIsKeptAndTheRenumberingRunsAgainOnTopOfIt) {
  // The root places A, and A's file places B, so the renumbering has pages to write in two files
  // and the change to the root falls into a commit that spans both.
  const std::string root_text = h::schematic(kRoot, {h::sheet(spec("A", "a.kicad_sch", 1))});
  const std::string root = write("demo.kicad_sch", root_text);
  const std::string child_text = h::schematic(h::uuid_of(50), {h::sheet(spec("B", "b.kicad_sch", 2))});
  const std::string child = write("a.kicad_sch", child_text);
  std::string theirs = root_text;
  // The competing text differs from the original by one added text item, which makes it easy to
  // find afterwards.
  theirs.insert(theirs.find("\t(sheet_instances"), "\t(text \"theirs\")\n");
  h::WriterAtLock other(root, theirs, /*exclusive=*/true);
  CallToolResult r;
  {
    // The inner block limits how long the replaced file system is in force, so the checks below do
    // not run through it.
    platform::ScopedFileSystem scoped(other);
    r = tools_->call("renumber_sheet_pages", {{"schematic", root}});
  }
  // Without this check the test would also pass if the competing write had never happened.
  ASSERT_TRUE(other.fired());
  ASSERT_FALSE(r.is_error) << *r.first_text();
  // Had the tool committed the text it built from its first reading, this item would be gone.
  EXPECT_NE(read(root).find("(text \"theirs\")"), std::string::npos);
  EXPECT_EQ(journals_in(dir_.path()), 0u);
}

}  // namespace
