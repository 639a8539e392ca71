// Planning and committing the deletion of components and items, with their
// no-connect flags and junction upkeep, and the proof from the written file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "../support/board_support.hpp"
#include "../support/cli_support.hpp"
#include "../support/refusal_answer.hpp"
#include "../support/sch_component_fixture.hpp"
#include "tolvane_core/schematic/deletion.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_sexp/editor_lock.hpp"
#include "tolvane_sexp/parse_counts.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_testing/path_file_system.hpp"

namespace tolvane::core::test {
namespace {

namespace fs = std::filesystem;
using namespace tolvane::test::sch;
using cli_test::read_file;
using cli_test::write_file;

// Test:Tri, three units with one pin each at (-5.08, 0), facing right.
std::string tri_definition() {
  // Each nested unit N carries one pin numbered N, at the same offset of 5.08 to the left of the
  // origin. A unit placed at x = 50 therefore has its pin end at 50 - 5.08 = 44.92, the x that the
  // flags and dots of TriSheet rely on.
  std::string out = "\t\t(symbol \"Test:Tri\"\n\t\t\t(exclude_from_sim no)\n\t\t\t(in_bom yes)\n\t\t\t(on_board yes)\n";
  for (int u = 1; u <= 3; ++u)
    out += "\t\t\t(symbol \"Tri_" + std::to_string(u) + "_1\"\n" +
           lib_pin("passive", std::to_string(u), "~", -5.08, 0, 0, 2.54) + "\t\t\t)\n";
  return out + "\t\t\t(embedded_fonts no)\n\t\t)\n";
}

// Takes the ordinary sheet text and puts the Test:Tri definition first in its symbol library. The
// opening line of the library must be present in exactly this spelling, since the insertion point
// is counted from it.
std::string sheet_with_tri(const std::vector<std::string>& items) {
  std::string text = sheet_text(items);
  // The searched line is 14 characters long, counting its tab and newline, so the definition
  // starts on a fresh line just inside the library.
  std::size_t lib = text.find("\t(lib_symbols\n") + 14;
  return text.insert(lib, tri_definition());
}

// The tree of a sheet's text, which the plans take.
sexp::SexpTree parsed(const std::string& text) {
  auto tree = sexp::sexp_parse(text);
  // A test text that does not parse throws, so the test fails at once with the parser's message
  // instead of going on without a tree.
  if (!tree) throw std::runtime_error(tree.error().message());
  return std::move(*tree);
}

// The deletion plan of a sheet whose parts are named by their fields and
// records, as a sheet of no KiCad 6 design is.
std::expected<ComponentDeletionPlan, SchematicTargetError> planned(const fs::path& path, const sexp::SexpTree& tree,
                                                                   const std::vector<std::string>& references,
                                                                   const std::vector<std::string>& uuids) {
  const NamedParts parts(sheet_project(path, tree.root()), tree.root());
  return delete_schematic_items(path, tree, parts, references, uuids);
}

// Cuts the uuid out of an item's text. The search runs from the end, so an item holding several
// uuids gives its last one; the callers here pass flags, dots and wires.
std::string uuid_of(const std::string& item) {
  std::size_t at = item.rfind("(uuid \"");
  // Skips the 7 characters of the opening with its quote, then takes the 36 characters of a uuid
  // in its hyphenated form.
  return item.substr(at + 7, 36);
}

// The final letters rise with the unit numbers, so the order by uuid and the order by unit agree.
// The lists expected from a plan depend on that.
constexpr const char* kU1a = "d0000000-0000-4000-8000-00000000000a";
constexpr const char* kU1b = "d0000000-0000-4000-8000-00000000000b";
constexpr const char* kU1c = "d0000000-0000-4000-8000-00000000000c";
constexpr const char* kKept = "d0000000-0000-4000-8000-0000000000ff";

struct TriSheet {
  // U1's pins end at (44.92, 50), (44.92, 70) and (44.92, 90).
  std::string own_flag = no_connect(44.92, 50);
  std::string shared_flag = no_connect(44.92, 70);  // the kept P5 ends there too
  std::string mid_wire_dot = junction(44.92, 90);    // justified by unit 3's pin only
  std::string corner_dot = junction(30, 90);         // justified by two wires
  // Has to stay the last member: initializers run in order of declaration, and this one reads the
  // flags and dots above. The units stand in the order 3, 1, 2, so a plan that lists them as 1, 2,
  // 3 cannot merely be copying the order of the sheet.
  std::string text = sheet_with_tri({
      unit_block({.lib_id = "Test:Tri", .reference = "U1", .value = "Tri", .uuid = kU1c, .x = 50, .y = 90, .unit = 3}),
      wire(30, 90, 60, 90),
      wire(30, 90, 30, 120),
      own_flag,
      shared_flag,
      mid_wire_dot,
      corner_dot,
      unit_block({.lib_id = "Test:Tri", .reference = "U1", .value = "Tri", .uuid = kU1a, .x = 50, .y = 50, .unit = 1}),
      unit_block({.lib_id = "Test:P", .reference = "P5", .value = "P", .uuid = kKept, .x = 44.92, .y = 70}),
      unit_block({.lib_id = "Test:Tri", .reference = "U1", .value = "Tri", .uuid = kU1b, .x = 50, .y = 70, .unit = 2}),
  });
};

// Gives each test its own directory with the TriSheet text on disk. The path is built from the
// directory, so the directory must be declared before it.
struct DeletionFixture : ::testing::Test {
  tolvane::test::TempDir dir;
  fs::path path = dir.path() / "main.kicad_sch";
  TriSheet sheet;
  void SetUp() override { write_file(path, sheet.text); }
};

TEST_F(DeletionFixture, DeletesEveryUnitWithItsOwnFlagAndOrphanedDots) {
  auto plan = plan_component_deletion(path, parsed(sheet.text), "U1");
  ASSERT_TRUE(plan) << target_refused(plan.error()).message();
  // The units come back as 1, 2, 3 although the sheet lists unit 3 first.
  EXPECT_EQ(plan->units_by_reference.at("U1"), (std::vector<std::string>{kU1a, kU1b, kU1c}));
  EXPECT_EQ(plan->deleted_unit_uuids, (std::vector<std::string>{kU1a, kU1b, kU1c}));
  // Only the flag at (44.92, 50) goes. The one at (44.92, 70) also marks the pin of P5, which
  // stays.
  EXPECT_EQ(plan->removed_no_connect_uuids, (std::vector<std::string>{uuid_of(sheet.own_flag)}));
  EXPECT_TRUE(plan->selected_item_uuids.empty());
  EXPECT_TRUE(plan->command.strict_revision);
  EXPECT_EQ(plan->command.label, "delete components U1");
  EXPECT_EQ(read_file(path), sheet.text);  // planning writes nothing

  auto outcome = delete_component_structural(path, *plan);
  ASSERT_TRUE(outcome) << outcome.error().message();
  // The plan names no junctions; the dots to prune are reported by the commit. With unit 3 gone,
  // the dot at (44.92, 90) lies on a single unbroken wire, while the dot at (30, 90) still has two
  // wires meeting there.
  EXPECT_EQ(outcome->junctions_pruned, (std::vector<std::string>{uuid_of(sheet.mid_wire_dot)}));
  EXPECT_TRUE(outcome->junctions_added.empty());
  EXPECT_EQ(outcome->removed_no_connect_uuids, plan->removed_no_connect_uuids);

  std::string after = read_file(path);
  EXPECT_EQ(after.find("\"U1\""), std::string::npos);
  EXPECT_EQ(after.find(uuid_of(sheet.own_flag)), std::string::npos);
  EXPECT_NE(after.find(sheet.shared_flag), std::string::npos);
  EXPECT_NE(after.find(sheet.corner_dot), std::string::npos);
  EXPECT_NE(after.find(kKept), std::string::npos);
  // Exactly the removed items are gone; every other byte stays.
  std::string expected = sheet.text;
  for (const std::string& item : {sheet.own_flag, sheet.mid_wire_dot}) expected.erase(expected.find(item), item.size());
  // Rebuilds the expected file by cutting each unit out of the original text, from its uuid
  // outwards in both directions.
  for (const char* unit : {kU1a, kU1b, kU1c}) {
    std::size_t at = expected.find(unit);
    // Searching backwards finds the placed symbol that owns the uuid. Library definitions do not
    // match, because their name follows on the same line.
    std::size_t begin = expected.rfind("\t(symbol\n", at);
    // Only a closing bracket indented by one tab ends the placed symbol; nested ones sit deeper.
    // The 4 added characters are the newline, tab, bracket and newline of the match, so whole
    // lines are removed.
    std::size_t end = expected.find("\n\t)\n", at) + 4;
    expected.erase(begin, end - begin);
  }
  EXPECT_EQ(after, expected);
}

TEST_F(DeletionFixture, AJunctionNeededAfterTheDeletionIsAdded) {
  // U1 unit 1's pin end (44.92, 50) is shared by P6, and both lie inside a
  // wire: once U1 is gone, P6's pin there is probed and gets its dot.
  std::string p6 = unit_block({.lib_id = "Test:P", .reference = "P6", .value = "P",
                               .uuid = "d0000000-0000-4000-8000-0000000000ee", .x = 44.92, .y = 50});
  std::string text = sheet_with_tri({
      unit_block({.lib_id = "Test:Tri", .reference = "U1", .value = "Tri", .uuid = kU1a, .x = 50, .y = 50, .unit = 1}),
      wire(30, 50, 60, 50), p6});
  auto plan = plan_component_deletion(path, parsed(text), "U1");
  ASSERT_TRUE(plan) << target_refused(plan.error()).message();
  // The plan was made from the parsed text while the path still held the fixture's sheet. The new
  // text must be on disk before the commit, which refuses a file that differs from the planned
  // one.
  write_file(path, text);
  auto outcome = delete_component_structural(path, *plan);
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_EQ(outcome->junctions_added.size(), 1u);
  auto tree = sexp::sexp_parse(read_file(path));
  ASSERT_TRUE(tree);
  EXPECT_EQ(sexp::read_junctions(tree->root()), (std::vector<sexp::Point>{{44.92, 50}}));
}

// The plan takes the sheet's tree, and the commit the proof's tree of the
// written text where the file reads back as that text. Here a dot goes: the
// upkeep finds it on the sheet with the units gone, a text of its own.
TEST_F(DeletionFixture, APlanAndItsCommitParseEachTextOnce) {
  const sexp::SexpTree tree = parsed(sheet.text);
  // Created after the sheet has been parsed, so that first parse is not among the records; what is
  // counted belongs to the plan and the commit.
  sexp::ParseRecorder recorder;
  auto plan = plan_component_deletion(path, tree, "U1");
  ASSERT_TRUE(plan) << target_refused(plan.error()).message();
  auto outcome = delete_component_structural(path, *plan);
  ASSERT_TRUE(outcome) << outcome.error().message();
  // A pruned dot makes the written text differ from the sheet with just the units gone. Without
  // one, the count of two distinct documents below would not hold.
  ASSERT_EQ(outcome->junctions_pruned.size(), 1u);
  std::set<std::string> documents;
  for (const sexp::ParseRecord& r : recorder.parses_for_testing())
    if (r.span == sexp::ParseSpan::Document) {
      EXPECT_TRUE(documents.insert(r.digest).second) << "a text parsed twice";
    }
  EXPECT_EQ(documents.size(), 2u) << "the sheet with the units gone, and the written sheet";
}

TEST_F(DeletionFixture, AChangeBetweenPlanningAndCommitIsRefused) {
  auto plan = plan_component_deletion(path, parsed(sheet.text), "U1");
  ASSERT_TRUE(plan);
  std::string theirs = sheet.text;
  // The added wire is far from U1 and touches nothing that is to be deleted. The commit is refused
  // all the same, and the other writer's text is kept.
  theirs.insert(theirs.find("\t(sheet_instances"), wire(200, 200, 210, 200));
  write_file(path, theirs);
  auto outcome = delete_component_structural(path, *plan);
  ASSERT_FALSE(outcome);
  json e = error_json(tolvane::test::answer_of(outcome.error()));
  EXPECT_EQ(e["error"]["kind"], "stale_target");
  EXPECT_EQ(e["message"], "cannot safely resolve " + path.string() + ": the schematic changed after deletion was planned");
  EXPECT_EQ(read_file(path), theirs);
}

TEST_F(DeletionFixture, KiCadsLockRefusesWithTheFileUntouched) {
  auto plan = plan_component_deletion(path, parsed(sheet.text), "U1");
  ASSERT_TRUE(plan);
  auto lock = sexp::kicad_lock_path(path);
  ASSERT_TRUE(lock);
  // The lock appears only after planning has succeeded, so it is the commit that has to notice it.
  write_file(*lock, "{\"hostname\":\"bench\",\"username\":\"eng\"}");
  auto outcome = delete_component_structural(path, *plan);
  ASSERT_FALSE(outcome);
  json e = error_json(tolvane::test::answer_of(outcome.error()));
  EXPECT_EQ(e["error"]["kind"], "stale_target");
  EXPECT_EQ(e["error"]["reason"], "KiCad owns the schematic; use a live editor mutation or close the document");
  EXPECT_EQ(read_file(path), sheet.text);
}

TEST_F(DeletionFixture, PlanningRefusals) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> references;
    std::vector<std::string> uuids;
    std::string reason;
  };
  // Both blocks claim unit 1 of U1, so they cannot be two units of one part, and the reference
  // alone does not say which is meant.
  std::string twin = sheet_with_tri(
      {unit_block({.lib_id = "Test:Tri", .reference = "U1", .uuid = kU1a, .unit = 1}),
       unit_block({.lib_id = "Test:Tri", .reference = "U1", .uuid = kU1b, .x = 90, .unit = 1})});
  // R1 itself has a library definition. X1, a bystander, is what makes the deletion of R1 by
  // reference fail, as its pins cannot be placed.
  std::string unresolved = sheet_text({unit_block({.lib_id = "Device:R", .reference = "R1", .uuid = kU1a}),
                                       unit_block({.lib_id = "Lib:Gone", .reference = "X1", .uuid = kU1b, .x = 90})});
  const std::vector<Case> cases = {
      {"nothing selected", sheet.text, {}, {}, "no schematic items were selected"},
      {"unknown reference", sheet.text, {"U9"}, {}, "component U9 is not present"},
      {"unknown item", sheet.text, {}, {"d0000000-0000-4000-8000-000000000999"},
       "schematic item UUID d0000000-0000-4000-8000-000000000999 is not present"},
      {"pins cannot be placed", unresolved, {"R1"}, {}, "one or more placed symbols have unresolved library pin geometry"},
  };
  for (const Case& c : cases) {
    auto plan = planned(path, parsed(c.text), c.references, c.uuids);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().reason, c.reason) << c.name;
  }
  // Two parts under one reference: refused naming each by its uuid and place.
  auto ambiguous = planned(path, parsed(twin), {"U1"}, {});
  ASSERT_FALSE(ambiguous);
  EXPECT_TRUE(ambiguous.error().is_ambiguous());
  EXPECT_EQ(ambiguous.error().target, "component U1");
  ASSERT_EQ(ambiguous.error().candidates.size(), 2u);
  EXPECT_TRUE(ambiguous.error().candidates[0].starts_with(std::string(kU1a) + " (")) << ambiguous.error().candidates[0];
  EXPECT_TRUE(ambiguous.error().candidates[1].starts_with(std::string(kU1b) + " (")) << ambiguous.error().candidates[1];
  EXPECT_NE(ambiguous.error().candidates[0].find(" unit 1 at ("), std::string::npos);
  // Items given by UUID alone are still deleted where pins cannot be placed.
  std::string wire_item = wire(0, 0, 10, 0);
  std::string with_wire = unresolved;
  with_wire.insert(with_wire.find("\t(sheet_instances"), wire_item);
  // The same uuid is given twice and must appear once in the plan. With no reference named, the
  // label falls back to "selected items".
  auto items = planned(path, parsed(with_wire), {}, {uuid_of(wire_item), uuid_of(wire_item)});
  ASSERT_TRUE(items);
  EXPECT_EQ(items->selected_item_uuids, (std::vector<std::string>{uuid_of(wire_item)}));
  EXPECT_EQ(items->command.label, "delete components selected items");
}

TEST_F(DeletionFixture, DeletingAWireByUuidLeavesEveryJunction) {
  // Finds the first wire in the text, the one from (30, 90) to (60, 90), and takes its uuid. Both
  // dots lie on this wire, so they would be the first to go if deleting a wire pruned junctions.
  std::size_t first_wire = sheet.text.find("(uuid \"", sheet.text.find("\t(wire")) + 7;
  auto plan = planned(path, parsed(sheet.text), {}, {sheet.text.substr(first_wire, 36)});
  ASSERT_TRUE(plan);
  auto outcome = delete_component_structural(path, *plan);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_TRUE(outcome->junctions_pruned.empty());
  std::string after = read_file(path);
  EXPECT_NE(after.find(sheet.mid_wire_dot), std::string::npos);
  EXPECT_NE(after.find(sheet.corner_dot), std::string::npos);
}

// Someone puts the old text back after the commit's own read-back and before
// the proof reads the file: the write happened, so the failed proof is an
// uncertain outcome, not a refusal.
class RestoredBeforeTheProof : public tolvane::test::PathFileSystem {
 public:
  fs::path target;
  std::string old_text;
  // Stays at -1 until the target has been renamed into place, so reads made before the write are
  // not counted.
  int reads_after_rename = -1;
  platform::SysResult<platform::FileHandle> open(const fs::path& path, platform::OpenMode mode,
                                                 fs::perms permissions) override {
    // The count goes up only for reads of the target after the rename. Read 1 is the commit's own
    // read-back; before read 2, the proof's, the old text is put back. Testing for exactly 2 makes
    // this happen once.
    if (path == target && mode == platform::OpenMode::read && reads_after_rename >= 0 && ++reads_after_rename == 2)
      write_file(target, old_text);
    return FileSystem::open(path, mode, permissions);
  }
  platform::SysResult<void> rename(const fs::path& from, const fs::path& to) override {
    auto r = FileSystem::rename(from, to);
    // A failed rename leaves the counter unarmed, since nothing was written.
    if (r && to == target) reads_after_rename = 0;
    return r;
  }
};

TEST_F(DeletionFixture, AProofThatFailsAfterTheWriteIsUncertain) {
  auto plan = plan_component_deletion(path, parsed(sheet.text), "U1");
  ASSERT_TRUE(plan);
  RestoredBeforeTheProof files;
  files.target = path;
  files.old_text = sheet.text;
  // Declared outside the block so that it outlives the scoped file system. The placeholder error
  // is overwritten by the commit.
  Result<ComponentDeletionOutcome> outcome = std::unexpected(Error("not run"));
  {
    // The substitute file system is in force only within this block; the checks after it run
    // without it.
    platform::ScopedFileSystem scope(files);
    outcome = delete_component_structural(path, *plan, "batch_delete");
  }
  ASSERT_FALSE(outcome);
  json e = error_json(tolvane::test::answer_of(outcome.error()));
  EXPECT_EQ(e["error"]["kind"], "mutation_outcome_uncertain");
  EXPECT_EQ(e["error"]["operation"], "batch_delete");
  EXPECT_THAT(e["error"]["reason"].get<std::string>(),
              ::testing::HasSubstr("post-write readback still contains 3 unit(s) of U1"));
}

TEST(UniquePoints, DropsPointsWithinTheTolerance) {
  // The second point is off by 0.005 and 0.01 from the first and is dropped; the third is 0.02
  // away and is kept. Of points that count as one, the earliest survives.
  std::vector<sexp::Point> in{{0, 0}, {0.005, -0.01}, {0.02, 0}};
  EXPECT_EQ(unique_points(in), (std::vector<sexp::Point>{{0, 0}, {0.02, 0}}));
}

}  // namespace
}  // namespace tolvane::core::test
