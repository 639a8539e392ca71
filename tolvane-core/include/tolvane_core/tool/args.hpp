// Argument readers. Arguments have already passed the tool's schema; the
// readers still check each member's type, and refuse a wrong one with an
// Error carrying the invalid_argument Refusal (tool/refusal.hpp), one reader
// per kind of argument. Below them, the rules of numbers and names the
// readers share, and the answer a reader's refusal makes as a finished result.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace tolvane::core {

// ---- one reader per kind ----
// A member that is absent or null is "not given" to every reader but the
// layer list's, which refuses null.

// How a required text that is not given is refused: as MissingArgument,
// which the pipeline words "missing or not a string" as an invalid_argument;
// or as that same invalid_argument from here, for a caller past the pipeline.
enum class Missing : std::uint8_t { AsMissingArgument, AsInvalidArgument };
Result<std::string> text_arg(const json& args, std::string_view key, Missing missing = Missing::AsMissingArgument);

// An optional text: not given is none. Another kind of value is none too,
// unless it is refused: "Argument '<key>' must be a string".
enum class NonText : std::uint8_t { Ignore, Refuse };
Result<std::optional<std::string>> optional_text_arg(const json& args, std::string_view key,
                                                     NonText non_text = NonText::Ignore);
// The same, for a text that must hold something once given (a designator the
// client names): one of blanks only is refused, "Argument '<key>' is invalid:
// must not be empty".
Result<std::optional<std::string>> optional_filled_text_arg(const json& args, std::string_view key);

// A flag: not given is `fallback`. Another kind of value is refused:
//   Plain          "Argument '<key>' must be a boolean"
//   NoWorkApplied  "<key> must be a boolean; no work was applied." (null is
//                  refused too: only an absent flag takes the fallback)
//   Invalid        "Argument '<key>' is invalid: must be a boolean"
// each as an invalid_argument of reason "must be a boolean"; or, UseFallback,
// never refused: a value of another kind is `fallback` too.
enum class FlagRefusal : std::uint8_t { Plain, NoWorkApplied, Invalid, UseFallback };
Result<bool> flag_arg(const json& args, std::string_view key, bool fallback, FlagRefusal refusal = FlagRefusal::Plain);
// A flag when one is given as a boolean; anything else is none.
std::optional<bool> optional_flag_arg(const json& args, std::string_view key);

// A number, "missing or not a number"; a coordinate (`is_coordinate_key`)
// must also lie within KiCad's range.
Result<double> number_arg(const json& args, std::string_view key);
// A number when one is given; anything else is none.
std::optional<double> optional_number_arg(const json& args, std::string_view key);

// A number that ends up in a KiCad file, checked against what KiCad takes for
// its kind (`sexp::value_problem`): "Argument '<key>' is invalid: <refusal>".
// A right angle comes back as 0, 90, 180 or 270. Given the resolution of the
// file the number goes to, a size that rounds to zero there is refused too,
// and the number comes back rounded to it, as the file will keep it. The
// optional form takes `fallback` (checked as well) when none is given or the
// value is not a number, and the maybe form none.
Result<double> value_arg(const json& args, std::string_view key, sexp::ValueKind kind,
                         std::optional<sexp::Resolution> resolution = std::nullopt);
Result<double> optional_value_arg(const json& args, std::string_view key, sexp::ValueKind kind, double fallback,
                                  std::optional<sexp::Resolution> resolution = std::nullopt);
Result<std::optional<double>> maybe_value_arg(const json& args, std::string_view key, sexp::ValueKind kind,
                                              std::optional<sexp::Resolution> resolution = std::nullopt);

// A whole count: not given is `fallback`. Refuse: a value that is no whole
// non-negative number is refused, "must be a non-negative integer", and one
// past 32 bits "is out of range for a 32-bit unit number". UseFallback: only
// a non-negative integer written as one counts, anything else is `fallback`.
enum class OutOfRange : std::uint8_t { Refuse, UseFallback };
Result<std::uint64_t> count_arg(const json& args, std::string_view key, std::uint64_t fallback,
                                OutOfRange out_of_range = OutOfRange::Refuse);
// A whole count when one is given as a non-negative integer written as one;
// anything else is none.
std::optional<std::uint64_t> optional_count_arg(const json& args, std::string_view key);

// A list of texts: not given is none.
//   EveryEntry  anything but an array "expected an array of strings", an
//               entry that is not a text "every entry must be a string"
//   LayerNames  null or anything but an array "must be an array", the first
//               entry that is not a text as "<key>[<index>]": "must be a
//               layer name string"
//   SkipOthers  never refused: anything but an array is none, and the
//               entries that are not texts are left out
enum class ListRefusal : std::uint8_t { EveryEntry, LayerNames, SkipOthers };
Result<std::optional<std::vector<std::string>>> text_list_arg(const json& args, std::string_view key,
                                                              ListRefusal refusal = ListRefusal::EveryEntry);
// An array, "missing or not an array".
Result<const json*> array_arg(const json& args, std::string_view key);

// One of `values`: not given is `fallback`; a value that is no text is
// refused "must be a string: 'a', 'b' or 'c'", a text that is none of them
// "must be 'a', 'b' or 'c'; got '<text>'".
Result<std::string> choice_arg(const json& args, std::string_view key, std::initializer_list<std::string_view> values,
                               std::string_view fallback);

// A required text given under `key` or under its alias `alias`; both given
// must agree. Neither given: "missing; give '<key>' or its alias '<alias>'"
// (of `key`); two texts that differ: "conflicts with '<key>'; give one, or the
// same value in both" (of `alias`); a value that is no text, as
// optional_text_arg refuses it.
Result<std::string> aliased_text_arg(const json& args, std::string_view key, std::string_view alias);

// A mirror axis: not given or "none" is no mirror, "x" or "y" that axis. A
// value that is no text is refused "expected a string: \"x\", \"y\" or
// \"none\"", any other text "expected \"x\", \"y\" or \"none\", got \"<text>\"".
Result<std::optional<std::string>> mirror_axis_arg(const json& args, std::string_view key);

// The use of a sheet placed more than once, named by its instance path as the
// placing answers list it in instance_paths ("/<root uuid>/<sheet uuid>...");
// not given is none named. A value that is no text or an empty one is refused
// "expected an instance path such as ...", a path that is not one of
// `instance_paths` "\"<path>\" is not a use of this sheet; its instance paths
// are <them>".
Result<std::optional<std::string>> instance_path_arg(const json& args, std::string_view key,
                                                     const std::vector<std::string>& instance_paths);

// A path given as UTF-8 text, required (as text_arg) or optional.
Result<std::filesystem::path> path_arg(const json& args, std::string_view key,
                                       Missing missing = Missing::AsMissingArgument);
Result<std::optional<std::filesystem::path>> optional_path_arg(const json& args, std::string_view key);

// ---- shared rules, and a refusal as a finished result ----

// A reader's failure as a finished result: its refusal's answer (or, for any
// other failure, a handler_error naming it).
CallToolResult argument_refusal_answer(const Error& failure);

// KiCad keeps coordinates as 32-bit counts of nanometres: ±2147.483647 mm.
using sexp::kKicadCoordinateLimitMm;
// "must be within ±2147.483647 mm, KiCad's coordinate range" for a coordinate
// outside that range (or not finite); none for one inside it.
std::optional<std::string> coordinate_problem(double mm);
// The argument names that hold a coordinate or an offset in millimetres:
// x, y, dx, dy, x1 … y9, and any name ending in "_x" or "_y".
bool is_coordinate_key(std::string_view key);
// A required text. Its failure is a MissingArgument payload, which the
// pipeline turns into invalid_argument "missing or not a string".
Result<std::string> get_string_arg(const json& args, std::string_view key);
std::optional<double> get_optional_number_arg(const json& args, std::string_view key);

}  // namespace tolvane::core
