// The sheet working copy against what it stands in for: each assignment
// applied in turn to a copy of the whole text.
#include <gtest/gtest.h>

#include <random>

#include "command_test_support.hpp"
#include "tolvane_sexp/command_builders.hpp"
#include "tolvane_sexp/sheet_working_copy.hpp"

using namespace tolvane;
using namespace tolvane::sexp;
using namespace tolvane::sexp::testing;

namespace {

// Replaces the item's bytes in a whole copy of the text.
std::string replace_in_whole(const std::string& text, std::string_view uuid, const std::string& item_text) {
  auto items = schematic_top_level_items(text);
  EXPECT_TRUE(items);
  auto item = find_item_by_uuid(*items, uuid);
  EXPECT_TRUE(item);
  std::string out = text;
  out.replace(item->start, item->end - item->start, item_text);
  return out;
}

// Inserts as a one-change command applied to the whole current text.
std::string insert_in_whole(const std::string& text, const std::string& item_text, const ItemPlacement& at) {
  auto uuid = sexp_item_uuid(item_text);
  EXPECT_TRUE(uuid && *uuid);
  SchematicCommand cmd{"Insert", {{**uuid, std::nullopt, item_text, at}}, text_revision(text), false};
  auto applied = apply_schematic_command("doc.kicad_sch", text, cmd);
  EXPECT_TRUE(applied) << (applied ? "" : describe(applied.error()));
  return applied ? applied->new_text : text;
}

const std::string kOneLine = "(kicad_sch (version 20250114) (wire (uuid \"wa\")) (junction (uuid \"jd\")))";

}  // namespace

TEST(SheetWorkingCopy, AssignmentsSeeEarlierOnesAndMatchWholeTextEdits) {
  for (const std::string& doc : {kDoc, kOneLine}) {
    const std::vector<std::string> uuids = doc == kDoc ? std::vector<std::string>{"wa", "wb", "jd", "la", "lb"}
                                                       : std::vector<std::string>{"wa", "jd"};
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
      auto copy = SheetWorkingCopy::open(doc);
      ASSERT_TRUE(copy) << describe(copy.error());
      std::string whole = doc;
      int inserted = 0;
      bool at_end_twice_on_one_line = false;
      int ends = 0;
      for (int step = 0; step < 8; ++step) {
        int what = std::uniform_int_distribution<int>(0, 3)(rng);
        if (what < 2) {
          const std::string& uuid = uuids[std::uniform_int_distribution<std::size_t>(0, uuids.size() - 1)(rng)];
          auto item = copy->find(uuid);
          ASSERT_TRUE(item);
          // Each assignment builds on the item's current text.
          std::string next = std::string(copy->item_text(*item));
          next.insert(next.size() - 1, " (n " + std::to_string(step) + ")");
          copy->set_item_text(*item, next);
          whole = replace_in_whole(whole, uuid, next);
        } else {
          std::string uuid = "new" + std::to_string(inserted++);
          std::string text = "(junction (at " + std::to_string(step) + " 0) (uuid \"" + uuid + "\"))";
          // On a root written on one line, an insertion before an item puts a
          // line feed on the root's last line; end insertions after it are
          // then placed as one command would place them (see the header).
          ItemPlacement at = what == 2                   ? ItemPlacement::automatic()
                             : step % 2 || doc == kOneLine ? ItemPlacement::at_end()
                                                           : ItemPlacement::before_item(uuids[0]);
          if (at.kind != ItemPlacement::Kind::BeforeItem && (at.kind == ItemPlacement::Kind::AtEnd || doc == kOneLine))
            at_end_twice_on_one_line = at_end_twice_on_one_line || (doc == kOneLine && ++ends > 1);
          auto index = copy->insert_item(text, at);
          ASSERT_TRUE(index) << describe(index.error());
          EXPECT_EQ(copy->item_text(*index), text);
          whole = insert_in_whole(whole, text, at);
          // A later assignment may change an inserted item too.
          if (step % 3 == 0) {
            std::string changed = text.substr(0, text.size() - 1) + " (n x))";
            copy->set_item_text(*index, changed);
            whole = replace_in_whole(whole, uuid, changed);
          }
        }
      }
      std::string text = copy->text();
      ASSERT_EQ(text, whole) << "round " << round;
      EXPECT_EQ(copy->base(), doc);

      auto cmd = copy->command("Batch");
      ASSERT_TRUE(cmd) << describe(cmd.error());
      auto applied = apply_schematic_command("doc.kicad_sch", doc, *cmd);
      // An insertion before an item the command also changes is fine: the
      // change starts after the item's first byte.
      ASSERT_TRUE(applied) << describe(applied.error());
      if (!at_end_twice_on_one_line) {
        EXPECT_EQ(applied->new_text, text) << "round " << round;
      }
    }
  }
}

TEST(SheetWorkingCopy, RefusalsAndLookups) {
  auto copy = SheetWorkingCopy::open(kDoc);
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->find("nope"));
  auto wa = copy->find("wa");
  ASSERT_TRUE(wa);
  EXPECT_EQ(copy->item_kind(*wa), "wire");
  EXPECT_EQ(copy->item_text(*wa), item_of(kDoc, "wa"));
  EXPECT_EQ(copy->text(), kDoc);

  auto missing_anchor = copy->insert_item("(junction (uuid \"n\"))", ItemPlacement::before_item("nope"));
  ASSERT_FALSE(missing_anchor);
  EXPECT_TRUE(has_error<SexpError::MissingNode>(missing_anchor.error(), "Missing node: schematic item nope"));
  EXPECT_FALSE(copy->insert_item("(junction (uuid \"\"))", ItemPlacement::automatic()));

  // A changed item whose new text names another UUID makes no command.
  copy->set_item_text(*wa, "(wire (uuid \"other\"))");
  EXPECT_FALSE(copy->command("Bad"));
  EXPECT_FALSE(SheetWorkingCopy::open("(kicad_pcb)"));
}
