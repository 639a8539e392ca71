/*
 * Words the failures of closed-board edits as refusals for the caller. The first function picks
 * the text by the kind of ClosedBoardError, and the second reports a bad argument by its path.
 */
#include "tolvane_core/board/closed_board_errors.hpp"

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"

namespace tolvane::core {

// For the first three kinds error.text is the bare reference, which gets quoted into a sentence;
// for Unusable, OutcomeUncertain, Locked and Io it is already a description.
Error closed_board_edit_refusal(const Error& failure) {
  using Kind = ClosedBoardError::Kind;
  ClosedBoardError error = closed_board_error_of(failure);
  // An alias, not a copy: once error.text is moved from, `ref` must not be read, and the cases
  // that move it do not.
  const std::string& ref = error.text;
  switch (error.kind) {
    case Kind::ReferenceNotFound:
      return refuse(ToolError::invalid_argument("reference", "no footprint '" + ref + "' on this board"),
                               "Footprint '" + ref +
                                   "' is not on this board, so there was nothing to update. The board file was not "
                                   "modified.");
    case Kind::ReferenceAmbiguous:
      return refuse(
          ToolError::invalid_argument("reference", "'" + ref + "' appears more than once on this board"),
          "Footprint reference '" + ref +
              "' appears more than once on the board, so it does not identify one footprint. The board file was not "
              "modified — give the duplicates distinct references first.");
    case Kind::DuplicateReference:
      return refuse(
          ToolError::invalid_argument("reference", "footprint reference '" + ref + "' already exists on the board"),
          "Footprint reference '" + ref + "' already exists on the board. Nothing was written.");
    case Kind::Unusable:
      return refuse_text("Refusing to edit the board: " + error.text + ". The board file was not modified.");
    case Kind::Conflict: return file_changed_conflict(error.path);
    // Unlike the cases above, this one does not claim that the file is unmodified, because the
    // write may have taken effect.
    case Kind::OutcomeUncertain:
      return write_unconfirmed(error.path, "closed-board footprint edit", std::move(error.text));
    case Kind::Locked: return editor_lock_refused(error.path, "The board edit", error.text);
    case Kind::Io: break;
  }
  // The closed-board editor keeps an Io error as its full text, causes included.
  return refuse_text(std::move(error.text));
}

Error nested_argument_refusal(std::string path, std::string problem) {
  // The message is composed first, because the next statement moves from both strings.
  std::string message = "Argument '" + path + "' is invalid: " + problem;
  return refuse(ToolError::invalid_argument(std::move(path), std::move(problem)), std::move(message));
}

}  // namespace tolvane::core
