/*
 * Dumps JSON without throwing, describes unexpected values, finds repeated keys and parses
 * messages with readable error positions. parse_json_message scans the nesting depth first, then
 * parses, and words a failure through parse_failure_text and position_text. first_repeated_key
 * works on the raw text, because a parsed object no longer shows that a key came twice;
 * parse_json_message does not call it.
 */
#include "tolvane_core/tool/json.hpp"

#include <unordered_set>
#include <vector>

namespace tolvane::core {

// dump() throws on a string that is not valid UTF-8; that becomes nullopt here.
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

// An empty string marks a failed dump, since no JSON value dumps to empty text.
std::string compact(const json& value) { return try_compact(value).value_or(std::string()); }
std::string compact(const ordered_json& value) { return try_compact(value).value_or(std::string()); }

// Names the type and, for scalars, the value: 3 gives "integer `3`". Arrays and objects are named
// without their contents, which keeps the message short.
std::string unexpected_value_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // Replacement mode keeps invalid UTF-8 from throwing while an error message is being built.
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {

// Offset of the first occurrence of `token` outside JSON strings that is a
// whole number token; text.size() when there is none.
std::size_t number_token_offset(std::string_view text, std::string_view token) {
  bool in_string = false, escaped = false;
  auto number_char = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    // Both neighbours must be non-number characters, so 1e999 is not found inside 11e999 or
    // 1e9990.
    if (!token.empty() && text.substr(i, token.size()) == token && (i == 0 || !number_char(text[i - 1])) &&
        (i + token.size() >= text.size() || !number_char(text[i + token.size()]))) {
      return i;
    }
  }
  return text.size();
}

}  // namespace

// Rewrites a library exception as its bare detail plus a position counted in the original text.
std::string parse_failure_text(std::string_view text, const nlohmann::json::exception& error) {
  std::string what = error.what();
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&error)) {
    // "[json.exception.parse_error.101] parse error at line 1, column 3: <detail>"
    auto colon = what.find(": ");
    std::string detail = colon == std::string::npos ? what : what.substr(colon + 2);
    // The library counts bytes from 1 and position_text takes an offset from 0; byte 0 stays 0 to
    // avoid wrapping.
    return detail + position_text(text, parse->byte > 0 ? parse->byte - 1 : 0);
  }
  auto close = what.find("] ");
  std::string detail = close == std::string::npos ? what : what.substr(close + 2);
  // Other exceptions carry no byte position. An out-of-range number is quoted in the message, so
  // the token between the quotes is searched for in the text; without a match the end of the text
  // is reported.
  std::size_t offset = text.size();
  if (auto open = detail.find('\''); open != std::string::npos) {
    auto end = detail.find('\'', open + 1);
    if (end != std::string::npos) offset = number_token_offset(text, std::string_view(detail).substr(open + 1, end - open - 1));
  }
  return detail + position_text(text, offset);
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

// Returns the first key that comes twice in the same object, with the offset just past its closing
// quote. Equal keys in nested or sibling objects do not clash, because each object has its own
// frame. Bracket kinds are not matched and malformed text is not reported.
std::optional<RepeatedKey> first_repeated_key(std::string_view text) {
  // One pass over the text: a frame per open object or array; an object
  // frame expects a key after "{" and after each ",".
  struct Frame {
    bool object = false;
    bool expect_key = false;
    std::unordered_set<std::string> keys;
  };
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{' || c == '[') {
      frames.push_back(Frame{c == '{', c == '{', {}});
    } else if (c == '}' || c == ']') {
      if (!frames.empty()) frames.pop_back();
    } else if (c == ',') {
      if (!frames.empty() && frames.back().object) frames.back().expect_key = true;
    } else if (c == '"') {
      const std::size_t start = i;
      bool escaped = false;
      for (++i; i < text.size(); ++i) {
        if (escaped) escaped = false;
        else if (text[i] == '\\') escaped = true;
        else if (text[i] == '"') break;
      }
      // Strings in arrays and strings after a key are values: in {"a":"a"} the second "a" is
      // skipped, because only a comma sets expect_key again.
      if (frames.empty() || !frames.back().object || !frames.back().expect_key) continue;
      frames.back().expect_key = false;
      std::string_view token = text.substr(start, i + 1 - start);
      std::string key;
      if (token.find('\\') == std::string_view::npos) {
        key.assign(token.substr(1, token.size() - 2));
      } else {
        // "\u0061" and "a" are one key to the reader.
        try {
          key = json::parse(token).get<std::string>();
        } catch (const json::exception&) {
          key.assign(token.substr(1, token.size() - 2));
        }
      }
      if (!frames.back().keys.insert(key).second) return RepeatedKey{std::move(key), i + 1};
    }
  }
  return std::nullopt;
}

Result<json> parse_json_message(std::string_view text) {
  // Depth check before parsing, outside strings.
  constexpr int kDepthLimit = 128;
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      // 128 open brackets pass and the 129th fails. Mismatched brackets are left for the parser to
      // report.
      if (++depth > kDepthLimit) {
        return fail("recursion limit exceeded" + position_text(text, i));  // the bracket itself
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // parse_error, and out_of_range for a number beyond the double range.
    return fail(parse_failure_text(text, e));
  } catch (const std::exception& e) {
    // Catches what is not a JSON error, such as a failed allocation, so the caller still gets a
    // Result.
    return fail(e.what());
  }
}

}  // namespace tolvane::core
