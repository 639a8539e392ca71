// The stdio transport: one JSON-RPC message per line on standard input, one
// response per line on standard output, and list-changed notifications
// written after the response of the line that caused them. Tool calls are
// served one at a time and answered in the order they came; the messages
// the server answers by itself (`ping`, `tools/list`, `initialize`, ...) are
// answered at once, also while a tool call runs, so a long kicad-cli run
// never keeps a client from learning that the server is alive.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_platform/stream.hpp"

namespace tolvane {

// The most bytes one line of the input may hold before its line end. A
// longer line is answered with an Invalid Request error (id null) and read
// past to its end without being kept; the lines after it are served as
// before.
inline constexpr std::size_t kStdioLineLimit = std::size_t{64} << 20;
// That error's message.
std::string line_too_long_message();

// What `on_input_end` is told when the client closed the input.
inline constexpr const char* kInputClosed = "the client closed the server's standard input";

// Serves until the input ends (success) or a read/write fails. The input is
// read ahead of the line being served, so that its end is seen while a call
// still runs: `on_input_end` is then called at once, from the reader's
// thread, with why the input ended (`kInputClosed`, or the read failure),
// so the server can end the children that call waits for with that cause,
// since the client that would read the answer has gone. The lines read
// before the end are still served, in order.
Status run_stdio(const std::shared_ptr<core::ServerContext>& context,
                 platform::StreamHandle in = platform::standard_input(),
                 platform::StreamHandle out = platform::standard_output(),
                 std::function<void(const std::string& why)> on_input_end = {});

}  // namespace tolvane
