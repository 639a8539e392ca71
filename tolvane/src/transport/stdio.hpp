// The stdio transport: one JSON-RPC message per line on standard input, one
// response per line on standard output, and list-changed notifications
// written after the response of the line that caused them.
#pragma once

#include <memory>

#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_platform/stream.hpp"

namespace tolvane {

// Serves until the input ends (success) or a read/write fails.
Status run_stdio(const std::shared_ptr<core::ServerContext>& context,
                 platform::StreamHandle in = platform::standard_input(),
                 platform::StreamHandle out = platform::standard_output());

}  // namespace tolvane
