// The refusals that every tool editing footprints of a saved board answers a
// closed-board edit failure with, so that the same failure reads the same in
// every toolset. Each says whether the board file was modified.
#pragma once

#include <string>

#include "tolvane_core/board/closed_board.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

// ReferenceNotFound / ReferenceAmbiguous / DuplicateReference: invalid_argument
// on the field "reference"; Unusable: the plain text "Refusing to edit the
// board: <reason>. The board file was not modified."; Conflict: conflict
// {paths}; OutcomeUncertain: mutation_outcome_uncertain with the operation
// "closed-board footprint edit"; Io: the plain text of the error.
Error closed_board_edit_refusal(const Error& failure);

// invalid_argument {field: path, reason: problem} for an argument named by a
// computed path such as "placements[2].x".
Error nested_argument_refusal(std::string path, std::string problem);

}  // namespace tolvane::core
