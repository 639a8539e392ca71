// The handlers of the library toolset's two in-place footprint edits. The
// edits themselves (path check, locked read, plan, guarded write, read-back)
// belong to footprint authoring; these only bind them to the tool names.
#include "tolvane_core/footprint/graphics/edit.hpp"
#include "tolvane_core/footprint/footprint_metadata.hpp"
#include "tolvane_core/footprint/models.hpp"
#include "tolvane_core/footprint/footprint_pads.hpp"
#include "tools/library/library_tools.hpp"

namespace tolvane::core::library {

Result<CallToolResult> edit_footprint_pad(const json& args, HandlerContext) { return edit_footprint_pad_edit(args); }

Result<CallToolResult> set_footprint_metadata(const json& args, HandlerContext) {
  return set_footprint_metadata_edit(args);
}

Result<CallToolResult> set_footprint_models(const json& args, HandlerContext) {
  return footprint::set_footprint_models_edit(args);
}

Result<CallToolResult> set_footprint_graphics(const json& args, HandlerContext) {
  return footprint::set_footprint_graphics_edit(args);
}

}  // namespace tolvane::core::library
