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
      for (int step = 0; step < 8; ++step) {
        const std::string& uuid = uuids[std::uniform_int_distribution<std::size_t>(0, uuids.size() - 1)(rng)];
        auto item = copy->find(uuid);
        ASSERT_TRUE(item);
        // Each assignment builds on the item's current text.
        std::string next = std::string(copy->item_text(*item));
        next.insert(next.size() - 1, " (n " + std::to_string(step) + ")");
        copy->set_item_text(*item, next);
        whole = replace_in_whole(whole, uuid, next);
      }
      std::string text = copy->text();
      ASSERT_EQ(text, whole) << "round " << round;
      EXPECT_EQ(copy->base(), doc);

      auto cmd = copy->command("Batch");
      ASSERT_TRUE(cmd) << describe(cmd.error());
      auto applied = apply_schematic_command("doc.kicad_sch", doc, *cmd);
      ASSERT_TRUE(applied) << describe(applied.error());
      EXPECT_EQ(applied->new_text, text) << "round " << round;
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

  // A changed item whose new text names another UUID makes no command.
  copy->set_item_text(*wa, "(wire (uuid \"other\"))");
  EXPECT_FALSE(copy->command("Bad"));
  EXPECT_FALSE(SheetWorkingCopy::open("(kicad_pcb)"));
}
