// The sheet working copy against what it stands in for: each assignment
// applied in turn to a copy of the whole text.
#include <gtest/gtest.h>

#include <random>

#include "command_test_support.hpp"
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

// The item number of the UUID in the copy's numbering.
std::size_t item_number(const std::string& text, std::string_view uuid) {
  auto items = schematic_top_level_items(text);
  EXPECT_TRUE(items);
  for (std::size_t i = 0; items && i < items->size(); ++i)
    if ((*items)[i].uuid == uuid) return i;
  ADD_FAILURE() << "no item " << uuid;
  return 0;
}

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
        const std::size_t item = item_number(doc, uuid);
        // Each assignment builds on the item's current text.
        std::string next = std::string(copy->item_text(item));
        next.insert(next.size() - 1, " (n " + std::to_string(step) + ")");
        copy->set_item_text(item, next);
        whole = replace_in_whole(whole, uuid, next);
      }
      ASSERT_EQ(copy->text(), whole) << "round " << round;
      EXPECT_EQ(copy->base(), doc);
    }
  }
}

TEST(SheetWorkingCopy, ItemsAsReadAndRefusals) {
  auto copy = SheetWorkingCopy::open(kDoc);
  ASSERT_TRUE(copy);
  const std::size_t wa = item_number(kDoc, "wa");
  EXPECT_EQ(copy->item_text(wa), item_of(kDoc, "wa"));
  EXPECT_EQ(copy->text(), kDoc);
  EXPECT_FALSE(SheetWorkingCopy::open("(kicad_pcb)"));
}
