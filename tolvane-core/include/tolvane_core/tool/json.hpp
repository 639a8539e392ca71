// JSON values. `json` objects keep their keys sorted (std::map), which is the
// order every JSON value the server writes must have; `ordered_json` is for
// records whose Part fixes a declared member order (the JSON-RPC envelope, the
// call log lines, the session statistics).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_platform/error.hpp"

namespace tolvane::core {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Compact JSON text (no spaces); none when the value cannot be written (for
// example a string that is not valid UTF-8).
std::optional<std::string> try_compact(const json& value);
std::optional<std::string> try_compact(const ordered_json& value);
// Compact JSON text, or the empty text when it cannot be written.
std::string compact(const json& value);
std::string compact(const ordered_json& value);

// How the JSON readers name a value they did not expect ("integer `5`",
// "string \"x\"", "sequence", "map", ...), as in "invalid type: <it>, expected ...".
std::string unexpected_value_text(const json& value);

// " at line L column C" for a byte offset into a text (lines and columns from 1).
std::string position_text(std::string_view text, std::size_t offset);

// The reader's message for a failure of nlohmann's parser on `text`, with the
// library's tag removed and the position added. A number outside the double
// range (1e400) is reported by the library as out_of_range, without a
// position; it is found as the first such number token outside strings.
std::string parse_failure_text(std::string_view text, const nlohmann::json::exception& error);

// The first key that one object of a JSON text holds twice (the reader keeps
// only the last value of such a key), with the byte offset just after its
// second occurrence; none when every object's keys are distinct. The text
// must be JSON that parses.
struct RepeatedKey {
  std::string key;
  std::size_t end_offset = 0;
};
std::optional<RepeatedKey> first_repeated_key(std::string_view json_text);

// Parses one message text as exactly one JSON value. Nesting deeper than 128
// levels is refused (as the reader's depth limit) rather than risking the
// stack; the error text ends with " at line L column C".
Result<json> parse_json_message(std::string_view text);

}  // namespace tolvane::core
