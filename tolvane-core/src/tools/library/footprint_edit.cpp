// The handlers of the library toolset's two in-place footprint edits. The
// edits themselves (path check, locked read, plan, guarded write, read-back)
// belong to footprint authoring; these only bind them to the tool names.
#include "tools/footprint_metadata.hpp"
#include "tools/footprint_pads.hpp"
#include "tools/library/library_tools.hpp"

namespace tolvane::core::library {

Result<CallToolResult> edit_footprint_pad(const json& args, HandlerContext) { return edit_footprint_pad_edit(args); }

Result<CallToolResult> set_footprint_metadata(const json& args, HandlerContext) {
  return set_footprint_metadata_edit(args);
}

}  // namespace tolvane::core::library
