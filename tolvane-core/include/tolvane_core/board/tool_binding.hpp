// The binders of the board toolsets' descriptor tables, over the ones of the
// tool layer (tool/binding.hpp): a body on the server context, and one on the
// live board view of it.
#pragma once

#include <memory>
#include <string>

#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/board/live_board.hpp"

namespace tolvane::core {

using ContextToolBody = ToolAnswer (*)(const json&, const ServerContext&);
using LiveBoardToolBody = ToolAnswer (*)(const json&, const LiveBoardContext&);

inline ToolHandler bind_context_body(ContextToolBody body) { return bind_body(body); }

inline ToolHandler bind_live_board_body(LiveBoardToolBody body) { return bind_body(body, &live_board_context); }

}  // namespace tolvane::core
