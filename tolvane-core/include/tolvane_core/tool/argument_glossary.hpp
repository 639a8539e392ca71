// The words for arguments that many tools share (the file a tool works on, a
// reference designator, a coordinate), written once. A descriptor table
// describes what is particular to its tool; an argument it leaves without a
// description gets the glossary's, read in the tool's frame: a tool that
// takes a `schematic` works in sheet millimetres, one that takes a `board` in
// board millimetres, both with Y pointing down.
#pragma once

#include "tolvane_core/tool/json.hpp"

namespace tolvane::core {

// Adds the glossary's description to each member of the input schema (nested
// members and list items included) that has none and whose name the
// glossary knows.
void describe_common_arguments(json& input_schema);

// The `board_source` property of a board-reading tool's input schema: where
// it reads the board, "auto", "live" or "saved".
json board_source_schema();

}  // namespace tolvane::core
