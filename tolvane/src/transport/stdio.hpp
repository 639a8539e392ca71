// The stdio transport: one JSON-RPC message per line on standard input, one
// response per line on standard output, and list-changed notifications
// written after the response of the line that caused them.
#pragma once

#include <functional>
#include <memory>

#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_platform/stream.hpp"

namespace tolvane {

// Serves until the input ends (success) or a read/write fails. The input is
// read ahead of the line being served, so that its end is seen while a call
// still runs: `on_input_end` is then called at once, from the reader's
// thread (the server ends the children that call waits for, since the
// client that would read the answer has gone). The lines read before the
// end are still served, in order.
Status run_stdio(const std::shared_ptr<core::ServerContext>& context,
                 platform::StreamHandle in = platform::standard_input(),
                 platform::StreamHandle out = platform::standard_output(),
                 std::function<void()> on_input_end = {});

}  // namespace tolvane
