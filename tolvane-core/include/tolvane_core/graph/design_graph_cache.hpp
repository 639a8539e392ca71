// An empty design-graph cache, for start-up to install in a server context,
// without the design graph's own header, which is heavy.
#pragma once

#include <memory>

#include "tolvane_core/tool/server_context.hpp"

namespace tolvane::core {

std::shared_ptr<DesignGraphStore> make_design_graph_cache();

}  // namespace tolvane::core
