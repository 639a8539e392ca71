// The write path of one sheet item (the prospective and post-commit checks,
// a concurrent writer's change surviving, or refusing the commit when it
// touched the same item) and the root texts a new sheet needs.
#include <gtest/gtest.h>

#include "../../../src/tools/sch_hierarchy/hierarchy_tools.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/sch_hierarchy_support.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/command_builders.hpp"
#include "tolvane_sexp/error.hpp"

using namespace tolvane;
using namespace tolvane::core;
using namespace tolvane::core::sch_hierarchy;
namespace fs = std::filesystem;
namespace h = tolvane::test::hierarchy;
using h::kRoot;
using h::spec;

namespace {

std::vector<schematic::Sheet> sheets_of(const std::string& text) {
  auto model = schematic::parse_schematic_document("t.kicad_sch", text);
  EXPECT_TRUE(model) << model.error().message();
  return model ? model->sheets : std::vector<schematic::Sheet>{};
}

TEST(SheetOutcome, CountsAndComparesTheSheetsOfTheUuid) {
  const h::SheetSpec a = spec("A", "a.kicad_sch", 1);
  const auto one = sheets_of(h::schematic(kRoot, {h::sheet(a)}));
  const auto two = sheets_of(h::schematic(kRoot, {h::sheet(a), h::sheet(a)}));
  const std::string uuid = h::uuid_of(1);
  const ExpectedSheet absent{uuid, std::nullopt};
  const ExpectedSheet present{uuid, schematic::sheet_to_node(one[0])};
  h::SheetSpec moved = a;
  moved.x = 60;
  const ExpectedSheet elsewhere{uuid, schematic::sheet_to_node(sheets_of(h::schematic(kRoot, {h::sheet(moved)}))[0])};

  EXPECT_FALSE(check_sheet_outcome({}, absent, "prospective"));
  EXPECT_EQ(check_sheet_outcome(one, absent, "prospective"),
            "prospective result still contains 1 sheet items with deleted UUID " + uuid);
  EXPECT_FALSE(check_sheet_outcome(one, present, "post-commit"));
  EXPECT_EQ(check_sheet_outcome(one, elsewhere, "prospective"),
            "prospective sheet UUID " + uuid + " differs from the edited intent");
  EXPECT_EQ(check_sheet_outcome(two, present, "post-commit"),
            "post-commit result contains 2 sheet items with UUID " + uuid + "; expected exactly one");
  EXPECT_EQ(check_sheet_outcome({}, present, "post-commit"),
            "post-commit result contains 0 sheet items with UUID " + uuid + "; expected exactly one");
}

class WritePath : public h::ToolTest {
 protected:
  void SetUp() override {
    h::ToolTest::SetUp();
    a_ = spec("A", "a.kicad_sch", 1);
    b_ = spec("B", "b.kicad_sch", 2);
    b_.x = 150;
    original_ = h::schematic(kRoot, {h::sheet(a_), h::sheet(b_)});
    path_ = write("demo.kicad_sch", original_);
  }
  // The model of the file as read, with sheet A moved.
  schematic::Schematic moved_a() {
    auto model = schematic::parse_schematic_document(path_, original_);
    EXPECT_TRUE(model);
    schematic::move_sheet_to(model->sheets[0], 70, 40);
    return std::move(*model);
  }
  h::SheetSpec a_, b_;
  std::string original_;
  std::string path_;
};

TEST_F(WritePath, AChangeElsewhereInTheFileSurvivesTheCommit) {
  schematic::Schematic changed = moved_a();
  // Another writer moves B between the read and the commit.
  h::SheetSpec b_moved = b_;
  b_moved.y = 120;
  const std::string theirs = h::schematic(kRoot, {h::sheet(a_), h::sheet(b_moved)});
  write("demo.kicad_sch", theirs);

  auto outcome = commit_sheet_edit(path_, original_, changed, a_.uuid, "move_sheet");
  ASSERT_TRUE(outcome) << outcome.error().describe();
  const auto sheets = sheets_of(read(path_));
  ASSERT_EQ(sheets.size(), 2u);
  EXPECT_EQ(sheets[0].at.x, 70);
  EXPECT_EQ(sheets[0].at.y, 40);
  EXPECT_EQ(sheets[1].at.y, 120);
  // Only A's bytes changed: B's item, the header and the trailer are the other writer's.
  const std::string after = read(path_);
  EXPECT_NE(after.find(h::sheet(b_moved)), std::string::npos);
  EXPECT_EQ(after.substr(after.find("\t(sheet_instances")), theirs.substr(theirs.find("\t(sheet_instances")));
}

TEST_F(WritePath, AChangeToTheSameSheetFailsTheCommitAndSurvives) {
  schematic::Schematic changed = moved_a();
  h::SheetSpec a_renamed = a_;
  a_renamed.name = "Amplifier";
  const std::string theirs = h::schematic(kRoot, {h::sheet(a_renamed), h::sheet(b_)});
  write("demo.kicad_sch", theirs);

  auto outcome = commit_sheet_edit(path_, original_, changed, a_.uuid, "move_sheet");
  ASSERT_FALSE(outcome);
  const auto* error = outcome.error().find<sexp::SexpError>();
  ASSERT_NE(error, nullptr) << outcome.error().describe();
  EXPECT_NE(error->as<sexp::SexpError::ItemConflict>(), nullptr) << error->message();
  EXPECT_EQ(read(path_), theirs);
}

TEST_F(WritePath, AProspectiveMismatchWritesNothing) {
  schematic::Schematic changed = moved_a();
  auto command = sexp::item_update_command(original_, schematic::schematic_to_string(changed), a_.uuid, "move_sheet");
  ASSERT_TRUE(command);
  // The intent says A stays where it was; the command moves it.
  const ExpectedSheet intent{a_.uuid, schematic::sheet_to_node(sheets_of(original_)[0])};
  auto items = sexp::schematic_top_level_items(original_);
  ASSERT_TRUE(items);
  auto outcome = commit_sheet_command(path_, original_, *items, *command, intent, "move_sheet");
  ASSERT_FALSE(outcome);
  json answer = json::parse(*tolvane::test::answer_of(outcome.error()).first_text());
  EXPECT_EQ(answer["error"]["kind"], "stale_target");
  EXPECT_EQ(answer["error"]["target"], path_);
  EXPECT_EQ(answer["message"], "Prospective hierarchy validation failed; nothing was written. prospective sheet UUID " +
                                   a_.uuid + " differs from the edited intent");
  EXPECT_EQ(read(path_), original_);
}

TEST_F(WritePath, ADeletionIsProvedAbsent) {
  auto items = sexp::schematic_top_level_items(original_);
  ASSERT_TRUE(items);
  auto command = sexp::delete_items_command(original_, *items, {a_.uuid}, "delete_sheet");
  ASSERT_TRUE(command);
  // Expecting B gone while the command deletes A is refused before writing.
  auto wrong =
      commit_sheet_command(path_, original_, *items, *command, ExpectedSheet{b_.uuid, std::nullopt}, "delete_sheet");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(json::parse(*tolvane::test::answer_of(wrong.error()).first_text())["error"]["reason"],
            "prospective result still contains 1 sheet items with deleted UUID " + b_.uuid);
  EXPECT_EQ(read(path_), original_);

  auto done =
      commit_sheet_command(path_, original_, *items, *command, ExpectedSheet{a_.uuid, std::nullopt}, "delete_sheet");
  ASSERT_TRUE(done) << done.error().describe();
  EXPECT_EQ(sheets_of(read(path_)).size(), 1u);
}

// ---- root texts ----

constexpr const char* kHeader = "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(generator_version \"9.0\")\n";

TEST(RootUuid, AnExistingUuidIsKeptAndAMissingOneGoesAfterTheMetadata) {
  const std::string with = h::schematic(kRoot, {});
  auto kept = ensure_root_uuid(with);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->text, with);
  EXPECT_EQ(kept->uuid, kRoot);

  const std::string without = std::string(kHeader) + "  (paper \"A4\")\n\t(lib_symbols)\n)\n";
  auto added = ensure_root_uuid(without);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->uuid.size(), 36u);
  // Indented like the line that follows.
  EXPECT_EQ(added->text, std::string(kHeader) + "  (uuid \"" + added->uuid + "\")\n  (paper \"A4\")\n\t(lib_symbols)\n)\n");
}

TEST(RootUuid, OneLineFilesAndSharedLines) {
  auto one_line = ensure_root_uuid("(kicad_sch (version 20250114) (paper \"A4\"))");
  ASSERT_TRUE(one_line);
  EXPECT_EQ(one_line->text, "(kicad_sch (version 20250114) (uuid \"" + one_line->uuid + "\")\n(paper \"A4\"))");

  auto shared = ensure_root_uuid("(kicad_sch\n\t(version 20250114) (paper \"A4\")\n)\n");
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message(), "parent schematic metadata is not line-oriented");

  auto bare = ensure_root_uuid("(kicad_sch\n\t(version 20250114)\n\t(generator \"x\")\n)\n");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "parent schematic has no UUID insertion anchor");
  EXPECT_FALSE(ensure_root_uuid("(kicad_sch (version"));
}

TEST(RootUuid, SetReplacesOnlyTheRootsOwnUuid) {
  const std::string sheet = h::sheet(spec("A", "a.kicad_sch", 1));
  const std::string text = h::schematic(kRoot, {sheet});
  const std::string fresh = "11111111-2222-4333-8444-555555555555";
  auto replaced = set_root_uuid(text, fresh);
  ASSERT_TRUE(replaced);
  std::string expected = text;
  expected.replace(expected.find(kRoot), kRoot.size(), fresh);
  EXPECT_EQ(*replaced, expected);
  EXPECT_NE(replaced->find(h::uuid_of(1)), std::string::npos);

  auto inserted = set_root_uuid(h::schematic("", {sheet}), fresh);
  ASSERT_TRUE(inserted);
  EXPECT_NE(inserted->find("\t(uuid \"" + fresh + "\")\n\t(paper"), std::string::npos) << *inserted;
}

TEST(RootBlocks, ThePageBlockAndFontsGoWhereKiCadKeepsThem) {
  const std::string block = "  (sheet_instances\n    (path \"/\"\n      (page \"1\")\n    )\n  )\n";
  const std::string fonts_only = std::string(kHeader) + "\t(lib_symbols)\n\t(embedded_fonts no)\n)\n";
  auto a = ensure_root_instance_blocks(fonts_only);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, std::string(kHeader) + "\t(lib_symbols)\n" + block + "\t(embedded_fonts no)\n)\n");

  const std::string neither = std::string(kHeader) + "\t(lib_symbols)\n)\n";
  auto b = ensure_root_instance_blocks(neither);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, std::string(kHeader) + "\t(lib_symbols)\n" + block + "  (embedded_fonts no)\n)\n");

  const std::string both = h::schematic(kRoot, {});
  EXPECT_EQ(ensure_root_instance_blocks(both), both);
}

TEST(RootBlocks, TheRootCloseSkipsQuotedParentheses) {
  const std::string text = "(kicad_sch\n\t(text \"a) \\\" (b\")\n)\n";
  auto at = root_close_line_offset(text);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, text.rfind(")\n"));
  EXPECT_EQ(root_close_line_offset("(kicad_sch (a)").error().message(), "schematic root is not balanced");
  EXPECT_EQ(root_close_line_offset("(board)").error().message(), "schematic has no kicad_sch root");
  auto span = find_root_child_span("(kicad_sch (text \"(sheet_instances)\") (sheet_instances))", "sheet_instances");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->begin, 38u);
}

}  // namespace

namespace {

TEST_F(WritePath, AReReadThatDoesNotShowTheChangeIsUncertain) {
  schematic::Schematic changed = moved_a();
  // Someone else removes A right after the commit, before it is re-read.
  const std::string theirs = h::schematic(kRoot, {h::sheet(b_)});
  h::WriterAfterRelease other(path_, theirs);
  Status outcome = ok();
  {
    platform::ScopedFileSystem scoped(other);
    outcome = commit_sheet_edit(path_, original_, changed, a_.uuid, "move_sheet");
  }
  ASSERT_TRUE(other.fired());
  ASSERT_FALSE(outcome);
  json answer = json::parse(*tolvane::test::answer_of(outcome.error()).first_text());
  EXPECT_EQ(answer["error"]["kind"], "mutation_outcome_uncertain");
  EXPECT_EQ(answer["error"]["operation"], "move_sheet");
  EXPECT_EQ(answer["error"]["reason"],
            "post-commit result contains 0 sheet items with UUID " + a_.uuid + "; expected exactly one");
}

}  // namespace
