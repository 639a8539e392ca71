// The body of edit_schematic_component: renames a placed component (every
// unit and every instance designator), sets its Value, Footprint, Datasheet
// and custom fields, and moves, turns, hides or shows a field's text, as one
// text edit of its units committed with read-back. Problems with single
// fields are reported beside the changes that were made; the file is written
// at most once. The components toolset binds it with bind_request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

struct ServerContext;

// What the edit is asked, read before the sheet is. The texts not given as
// texts are not asked for. The custom fields and the field placements are
// kept as the objects given: each entry is judged as the edit reaches it. The
// unit the placements apply to is read with them, and refused here.
struct ComponentEditRequest {
  std::filesystem::path schematic;
  std::string reference;
  std::optional<std::string> new_reference;
  std::optional<std::string> value;
  std::optional<std::string> footprint;
  std::optional<std::string> datasheet;
  std::optional<json> fields;
  std::optional<json> field_placements;
  std::optional<std::uint32_t> unit;
};
Result<ComponentEditRequest> read_component_edit_request(const json& args);
Result<CallToolResult> edit_schematic_component_body(const ComponentEditRequest& request, const ServerContext& context);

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
