// set_placed_footprint_models: one placed footprint's 3D-model entries on the
// board KiCad holds open, inspected with a revision and changed one entry at
// a time, each change one undo step proven by a fresh read.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_ipc/live_edits.hpp"

namespace tolvane::core::pcb_components {

ToolDefinition placed_footprint_models_tool_definition();

struct ModelsRequest {
  std::string board;
  std::string reference;
  std::optional<ipc::ModelEdit> edit;  // none: inspect
  std::optional<std::string> expected_revision;
};

// The arguments in their order, or the invalid_argument refusal of the
// first bad one; a missing board is the handler failure.
Result<ModelsRequest> read_models_request(const json& args);

// The success answer: status "inspected", "applied" or "unchanged".
CallToolResult placed_models_result(std::string_view status, bool applied, std::string_view board,
                                    const ipc::PlacedFootprintModels& snapshot);

ToolAnswer set_placed_footprint_models(const ModelsRequest& request, const LiveBoardContext& context);

}  // namespace tolvane::core::pcb_components
