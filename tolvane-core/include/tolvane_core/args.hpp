// Argument readers. Arguments have already passed the tool's schema; the
// readers still check each member's type and hand the handler a finished
// invalid_argument result when it is wrong.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/json.hpp"
#include "tolvane_core/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

template <typename T>
using ArgResult = std::expected<T, CallToolResult>;

ArgResult<double> get_number_arg(const json& args, std::string_view key);
ArgResult<std::string_view> get_str_arg_result(const json& args, std::string_view key);
// A required text. Its failure is a MissingArgument payload, which the
// pipeline turns into invalid_argument "missing or not a string".
Result<std::string> get_string_arg(const json& args, std::string_view key);
ArgResult<const json*> get_array_arg(const json& args, std::string_view key);
ArgResult<std::optional<std::vector<std::string>>> get_string_array_arg(const json& args, std::string_view key);
std::optional<double> get_optional_number_arg(const json& args, std::string_view key);
std::optional<std::string_view> get_optional_str_arg(const json& args, std::string_view key);
ArgResult<std::optional<std::uint32_t>> get_unit_number_arg(const json& args, std::string_view key);
ArgResult<bool> get_bool_arg(const json& args, std::string_view key);
// An optional text: absent or null gives none, a string (the empty one too)
// gives it; any other value is the invalid_argument result "Argument '<key>'
// must be a string".
ArgResult<std::optional<std::string>> get_optional_string_arg(const json& args, std::string_view key);

// Joins at most `limit` texts with ", " and appends " and <k> more".
std::string join_limited(const std::vector<std::string>& texts, std::size_t limit);

}  // namespace tolvane::core
