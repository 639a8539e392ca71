// What the call records and the server's counters read of a tool's answer,
// the counters as an answer, and an outcome record on an answer: the tool
// side of tool/observability.hpp and tool/outcome.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tolvane_core/tool/observability.hpp"
#include "tolvane_core/tool/outcome.hpp"
#include "tolvane_core/tool/tool_result.hpp"

namespace tolvane::core {

CallToolResult server_stats_result(const ServerStats& stats);

// The kind of a failed result: "error"."kind" of the first text item that
// holds one, else "handler_error"; none for a successful result.
std::optional<std::string> error_kind_of_result(const CallToolResult& result);
// The status a call is recorded with: its outcome record's when it carries
// one, else error or ok by is_error.
CallStatus call_status_of_result(const CallToolResult& result);
// The size a call record gives a result: its text items' bytes and its image
// items' base64 bytes.
std::uint64_t result_text_bytes(const CallToolResult& result);

// Adds "outcome" to the JSON object of the first text item when it holds one;
// any other result comes back unchanged.
CallToolResult outcome_attach(CallToolResult result, json outcome);

// The status at "/outcome/status" of the first text item, exactly as written.
std::optional<OutcomeStatus> outcome_status_of(const CallToolResult& result);

}  // namespace tolvane::core
