// The body of edit_schematic_component: renames a placed component (every
// unit and every instance designator), sets its Value, Footprint, Datasheet
// and custom fields, and moves, turns, hides or shows a field's text, as one
// text edit of its units committed with read-back. Problems with single
// fields are reported beside the changes that were made; the file is written
// at most once. The components toolset binds it with bind_context_body.
#pragma once

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

struct ServerContext;

Result<CallToolResult> edit_schematic_component_body(const json& arguments, const ServerContext& context);

// move_schematic_component through the sheet's whole model: read, move in
// the model, save, read the model again. The tool edits the sheet's text
// instead and falls back on this wherever the text way cannot decide; both
// write the same bytes and give the same answer.
Result<CallToolResult> move_schematic_component_through_model_for_testing(const json& arguments,
                                                                           const ServerContext& context);
// The same pair for rotate_schematic_component.
Result<CallToolResult> rotate_schematic_component_through_model_for_testing(const json& arguments,
                                                                             const ServerContext& context);

}  // namespace tolvane::core
