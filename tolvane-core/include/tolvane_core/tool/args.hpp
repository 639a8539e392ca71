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

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace tolvane::core {

template <typename T>
using ArgResult = std::expected<T, CallToolResult>;

// A number; a coordinate (`is_coordinate_key`) must also lie within KiCad's
// range (`coordinate_problem`).
ArgResult<double> get_number_arg(const json& args, std::string_view key);

// KiCad keeps coordinates as 32-bit counts of nanometres: ±2147.483647 mm.
using sexp::kKicadCoordinateLimitMm;
// "must be within ±2147.483647 mm, KiCad's coordinate range" for a coordinate
// outside that range (or not finite); none for one inside it.
std::optional<std::string> coordinate_problem(double mm);
// The argument names that hold a coordinate or an offset in millimetres:
// x, y, dx, dy, x1 … y9, and any name ending in "_x" or "_y".
bool is_coordinate_key(std::string_view key);
// A number that ends up in a KiCad file, checked against what KiCad takes for
// its kind (`sexp::value_problem`): "Argument '<key>' is invalid: <refusal>".
// A right angle comes back as 0, 90, 180 or 270. Given the resolution of the
// file the number goes to, a size that rounds to zero there is refused too,
// and the number comes back rounded to it, as the file will keep it.
ArgResult<double> get_value_arg(const json& args, std::string_view key, sexp::ValueKind kind,
                                std::optional<sexp::Resolution> resolution = std::nullopt);
// The same for an optional number: absent, null or not a number gives
// `fallback` (checked as well).
ArgResult<double> get_optional_value_arg(const json& args, std::string_view key, sexp::ValueKind kind,
                                         double fallback, std::optional<sexp::Resolution> resolution = std::nullopt);
// An optional number with no fallback: absent gives none.
ArgResult<std::optional<double>> get_maybe_value_arg(const json& args, std::string_view key, sexp::ValueKind kind,
                                                     std::optional<sexp::Resolution> resolution = std::nullopt);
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
