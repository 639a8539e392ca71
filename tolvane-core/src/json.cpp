/*
 * Turns JSON values into text for output and error messages. A value that cannot be dumped, such
 * as a string with invalid UTF-8, gives an absent or empty result instead of an exception.
 */
#include "tolvane_core/json.hpp"

namespace tolvane::core {

std::optional<std::string> try_compact(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> try_compact(const ordered_json& value) {
  try {
    return value.dump();
  } catch (const ordered_json::exception&) {
    return std::nullopt;
  }
}

// An empty result can only mean a failed dump, because even an empty JSON string dumps as two
// quote characters.
std::string compact(const json& value) { return try_compact(value).value_or(std::string()); }
std::string compact(const ordered_json& value) { return try_compact(value).value_or(std::string()); }

std::string unexpected_value_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // A plain dump throws on invalid UTF-8; the replace handler keeps the error message itself
    // from failing.
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string position_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(col);
}

}  // namespace tolvane::core
