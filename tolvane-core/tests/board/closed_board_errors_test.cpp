// The refusals of a failed closed-board footprint edit, variant by variant.
#include <gtest/gtest.h>

#include "../support/board_support.hpp"
#include "tolvane_core/board/closed_board_errors.hpp"
#include "../support/refusal_answer.hpp"

namespace tolvane::core::test {
namespace {

using Kind = ClosedBoardError::Kind;
using tolvane::test::answer_of;

// One refusal paired with both halves of the answer it must give: the JSON object under "error"
// for programs and the sentence under "message" for people.
struct StructuredCase {
  ClosedBoardError error;
  json expected_error;
  std::string message;
};

// The reference goes between single quotes with no escaping or trimming, so `R 1'` comes out as 'R
// 1'' and an empty reference as ''. A change that tidied the text would fail here.
TEST(ClosedBoardEditErrors, StructuredVariantsQuoteTheReferenceAsGiven) {
  // The braces fill kind, text and path in that order. A Conflict carries its file in path and
  // leaves text empty, while the reference kinds do the reverse; the uncertain outcome needs both
  // and is built by its factory.
  std::vector<StructuredCase> cases = {
      {{Kind::ReferenceNotFound, "R 1'", {}},
       {{"kind", "invalid_argument"}, {"field", "reference"}, {"reason", "no footprint 'R 1'' on this board"}},
       "Footprint 'R 1'' is not on this board, so there was nothing to update. The board file was not modified."},
      {{Kind::ReferenceAmbiguous, "", {}},
       {{"kind", "invalid_argument"}, {"field", "reference"}, {"reason", "'' appears more than once on this board"}},
       "Footprint reference '' appears more than once on the board, so it does not identify one footprint. The "
       "board file was not modified \u2014 give the duplicates distinct references first."},
      {{Kind::DuplicateReference, "U7", {}},
       {{"kind", "invalid_argument"},
        {"field", "reference"},
        {"reason", "footprint reference 'U7' already exists on the board"}},
       "Footprint reference 'U7' already exists on the board. Nothing was written."},
      {{Kind::Conflict, {}, "/p/a.kicad_pcb"},
       {{"kind", "conflict"}, {"paths", {"/p/a.kicad_pcb"}}},
       "'/p/a.kicad_pcb' changed after it was read, so it was not written and the newer file was left as it is. "
       "Retry to edit the file as it is now."},
      {ClosedBoardError::uncertain("/p/a.kicad_pcb", "the board could not be read back: gone"),
       {{"kind", "mutation_outcome_uncertain"},
        {"operation", "closed-board footprint edit"},
        {"path", "/p/a.kicad_pcb"},
        {"reason", "the board could not be read back: gone"}},
       "closed-board footprint edit wrote '/p/a.kicad_pcb', but could not confirm the result: the board could not "
       "be read back: gone. The change may or may not be on disk; read the file before retrying."},
  };
  // The cases have no names, so debug() on each expectation tells which variant failed.
  for (const StructuredCase& c : cases) {
    json e = error_json(answer_of(closed_board_edit_refusal(Error::of(c.error))));
    EXPECT_EQ(e["error"], c.expected_error) << c.error.debug();
    EXPECT_EQ(e["message"], c.message) << c.error.debug();
  }
}

// These two kinds answer with bare text. Unusable has its text wrapped between "Refusing to edit
// the board: " and a sentence saying the file is unmodified, whereas Io passes through unchanged
// and makes no such promise.
TEST(ClosedBoardEditErrors, UnusableAndIoArePlainText) {
  CallToolResult unusable = answer_of(closed_board_edit_refusal(
      Error::of(ClosedBoardError::unusable("footprint 'U1' holds a text box: rotating one was not measured"))));
  EXPECT_TRUE(unusable.is_error);
  EXPECT_EQ(first_text(unusable),
            "Refusing to edit the board: footprint 'U1' holds a text box: rotating one was not measured. The board "
            "file was not modified.");

  // The editor keeps an Io error as its text with each cause after ": ".
  CallToolResult io = answer_of(closed_board_edit_refusal(Error::of(
      ClosedBoardError{Kind::Io, "cannot read the board '/p/a.kicad_pcb': open failed: Permission denied", {}})));
  EXPECT_TRUE(io.is_error);
  EXPECT_EQ(first_text(io), "cannot read the board '/p/a.kicad_pcb': open failed: Permission denied");
  // With exceptions turned off, parse() returns a discarded value for input that is not JSON,
  // which shows that the Io answer is plain text.
  EXPECT_TRUE(json::parse(first_text(io), nullptr, false).is_discarded());
}

// The whole path, index included, serves as the field, so a caller who sent several placements
// learns which one is wrong.
TEST(ClosedBoardEditErrors, NestedArgumentNamesThePath) {
  json e = error_json(answer_of(nested_argument_refusal("placements[2].x", "missing or not a number")));
  // The outer parentheses keep the preprocessor from splitting the braced JSON at its commas into
  // extra macro arguments.
  EXPECT_EQ(e["error"], (json{{"kind", "invalid_argument"}, {"field", "placements[2].x"},
                              {"reason", "missing or not a number"}}));
  EXPECT_EQ(e["message"], "Argument 'placements[2].x' is invalid: missing or not a number");
}

}  // namespace
}  // namespace tolvane::core::test
