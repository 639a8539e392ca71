// The routing body with the clock hooks of the Freerouting driver, so that a
// test can bound a run below the smallest overall time-out a client may ask.
#pragma once

#include "tolvane_core/routing/dsn/freerouting_job.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "freerouting_tools.hpp"

namespace tolvane::core::integration {

// "Freerouting MCP routing failed: " + the failure's whole chain.
Error routing_failure_error(const Error& error);

Result<CallToolResult> route_specctra_dsn(const RouteDsnRequest& request, const routing::FreeroutingRunHooks& hooks);

}  // namespace tolvane::core::integration
