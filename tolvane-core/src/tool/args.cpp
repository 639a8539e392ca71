/*
 * Reads the arguments of a tool call out of its JSON object, with one reader per kind of value.
 * The readers look a key up through a few shared helpers, check its type and range, and return the
 * value, an empty optional, a fallback or a refusal naming the argument. Most treat an explicit
 * null as an absent key. How a wrong type is met depends on the reader, and in some on a mode the
 * caller passes. An error a reader returned can then be turned into a finished tool result by the
 * function near the end.
 */
#include "tolvane_core/tool/args.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::core {
namespace {

// The member, when given: absent and null are alike.
const json* member(const json& args, std::string_view key) {
  // Arguments that are not an object count as having no members. The pointer returned points into
  // args, so args must outlive it.
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

// The member as written, null included.
const json* present(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

// Null for an absent key, a null and a value of another type alike; a caller that must tell these
// apart has to use member.
const std::string* text_member(const json& args, std::string_view key) {
  const json* v = member(args, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::unexpected<Error> refused(std::string_view key, std::string problem) {
  return std::unexpected(refuse_argument(std::string(key), std::move(problem)));
}

// "must be a <kind>" in the form of the flag and optional text readers:
// "Argument '<key>' must be a <kind>".
std::unexpected<Error> refused_kind(std::string_view key, const std::string& kind) {
  std::string name(key);
  // Built before name is moved into the error below.
  std::string message = "Argument '" + name + "' must be a " + kind;
  return std::unexpected(refuse(ToolError::invalid_argument(std::move(name), "must be a " + kind), std::move(message)));
}

// 'a', 'b' or 'c'
std::string choice_list(std::initializer_list<std::string_view> values) {
  std::string out;
  std::size_t i = 0;
  for (std::string_view v : values) {
    // Only the last separator is " or ", so two values give 'a' or 'b', and a single value gets no
    // separator.
    if (i > 0) out += i + 1 == values.size() ? " or " : ", ";
    out += "'" + std::string(v) + "'";
    ++i;
  }
  return out;
}

// The check has to come first: the angle conversions below are dereferenced without a test and
// rely on value_problem having refused what they cannot convert. For the two angle kinds the
// converted angle is returned and the resolution plays no part in rounding it.
Result<double> checked_value(std::string_view key, double value, sexp::ValueKind kind,
                             std::optional<sexp::Resolution> resolution) {
  if (auto problem = resolution ? sexp::value_problem(kind, value, *resolution) : sexp::value_problem(kind, value))
    return refused(key, std::move(*problem));
  if (kind == sexp::ValueKind::right_angle) return *sexp::right_angle(value);
  if (kind == sexp::ValueKind::text_angle) return *sexp::text_angle(value);
  if (resolution) return sexp::rounded_to(value, *resolution);
  return value;
}

}  // namespace

std::optional<std::string> coordinate_problem(double mm) {
  return sexp::value_problem(sexp::ValueKind::coordinate, mm);
}

// Decides by name alone whether number_arg applies the coordinate range. "x", "dy", "x1" and
// "start_x" qualify; "x10" does not, because only a single digit may follow the letter.
bool is_coordinate_key(std::string_view key) {
  if (key == "x" || key == "y" || key == "dx" || key == "dy") return true;
  if (key.size() == 2 && (key[0] == 'x' || key[0] == 'y') && key[1] >= '0' && key[1] <= '9') return true;
  return key.ends_with("_x") || key.ends_with("_y");
}

// ---- one reader per kind ----

Result<std::string> text_arg(const json& args, std::string_view key, Missing missing) {
  if (const std::string* text = text_member(args, key)) return *text;
  // The two failures differ in form: this one is a finished refusal, while MissingArgument carries
  // just the key and gets its wording in argument_refusal_answer.
  if (missing == Missing::AsInvalidArgument) return refused(key, "missing or not a string");
  return std::unexpected(Error::of(MissingArgument{std::string(key)}));
}

// An absent key or a null is an empty optional and not an error. Another type is refused or read
// as absent, as non_text says.
Result<std::optional<std::string>> optional_text_arg(const json& args, std::string_view key, NonText non_text) {
  const json* v = member(args, key);
  if (!v) return std::optional<std::string>{};
  if (v->is_string()) return std::optional<std::string>(v->get<std::string>());
  if (non_text == NonText::Refuse) return refused_kind(key, "string");
  return std::optional<std::string>{};
}

Result<std::optional<std::string>> optional_filled_text_arg(const json& args, std::string_view key) {
  TOLVANE_ASSIGN_OR_RETURN(std::optional<std::string> given, optional_text_arg(args, key));
  // Trimming serves the test only: text of nothing but spaces is refused, while " a " is returned
  // with its spaces.
  if (given && text::trim_unicode(*given).empty()) return refused(key, "must not be empty");
  return given;
}

// An absent key gives the fallback in every mode; the modes differ in how they treat a value that
// is not a boolean.
Result<bool> flag_arg(const json& args, std::string_view key, bool fallback, FlagRefusal refusal) {
  if (refusal == FlagRefusal::NoWorkApplied) {
    // Uses present and not member, so an explicit null is refused in this mode, where the others
    // take it for an absent key.
    const json* v = present(args, key);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>();
    std::string name(key);
    std::string message = name + " must be a boolean; no work was applied.";
    return std::unexpected(refuse(ToolError::invalid_argument(std::move(name), "must be a boolean"), std::move(message)));
  }
  if (refusal == FlagRefusal::UseFallback) return optional_flag_arg(args, key).value_or(fallback);
  const json* v = member(args, key);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  if (refusal == FlagRefusal::Invalid) return refused(key, "must be a boolean");
  return refused_kind(key, "boolean");
}

std::optional<bool> optional_flag_arg(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

Result<double> number_arg(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v || !v->is_number()) return refused(key, "missing or not a number");
  const double value = v->get<double>();
  // The key's name brings in the range check, so a new argument named like a coordinate is limited
  // without further code. The value is not rounded.
  if (is_coordinate_key(key)) {
    if (auto problem = coordinate_problem(value)) return refused(key, std::move(*problem));
  }
  return value;
}

// Gives the number as written, without the coordinate check number_arg makes, and reads a wrong
// type as absent.
std::optional<double> optional_number_arg(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

Result<double> value_arg(const json& args, std::string_view key, sexp::ValueKind kind,
                         std::optional<sexp::Resolution> resolution) {
  const json* v = member(args, key);
  if (!v || !v->is_number()) return refused(key, "missing or not a number");
  return checked_value(key, v->get<double>(), kind, resolution);
}

// The fallback passes through the same check and rounding as a given number, so a fallback outside
// the kind's range is refused under this key.
Result<double> optional_value_arg(const json& args, std::string_view key, sexp::ValueKind kind, double fallback,
                                  std::optional<sexp::Resolution> resolution) {
  const json* v = member(args, key);
  return checked_value(key, v && v->is_number() ? v->get<double>() : fallback, kind, resolution);
}

// Unlike optional_value_arg it needs no fallback: an absent key, a null or a value that is no
// number gives an empty optional, but a number that fails the check is still refused.
Result<std::optional<double>> maybe_value_arg(const json& args, std::string_view key, sexp::ValueKind kind,
                                              std::optional<sexp::Resolution> resolution) {
  const json* v = member(args, key);
  if (!v || !v->is_number()) return std::optional<double>{};
  TOLVANE_ASSIGN_OR_RETURN(const double checked, checked_value(key, v->get<double>(), kind, resolution));
  return std::optional<double>(checked);
}

Result<std::uint64_t> count_arg(const json& args, std::string_view key, std::uint64_t fallback,
                                OutOfRange out_of_range) {
  const json* v = member(args, key);
  if (!v) return fallback;
  // This mode is stricter about form and looser about size: 3.0 gives the fallback because it is
  // not stored as an integer, and no 32-bit limit applies.
  if (out_of_range == OutOfRange::UseFallback) return optional_count_arg(args, key).value_or(fallback);
  if (!v->is_number()) return refused(key, "must be a non-negative integer");
  const double d = v->get<double>();
  // A whole number written as a float is accepted, so 3.0 is 3, while 2.5, -1 and NaN are refused.
  if (d < 0 || std::isnan(d) || d != std::trunc(d)) return refused(key, "must be a non-negative integer");
  // Infinity equals its own truncation and so gets past the test above; it is stopped here. After
  // this limit the cast below cannot overflow.
  if (d > 4294967295.0) return refused(key, "is out of range for a 32-bit unit number");
  return static_cast<std::uint64_t>(d);
}

std::optional<std::uint64_t> optional_count_arg(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v) return std::nullopt;
  // The JSON library keeps parsed non-negative integers as unsigned, but a value built from a C++
  // int is signed, so both forms are tested.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// In each mode an absent key gives an empty optional, which is different from an empty list. The
// modes differ in what they do with a null, a value that is no array and an entry that is no
// string.
Result<std::optional<std::vector<std::string>>> text_list_arg(const json& args, std::string_view key,
                                                              ListRefusal refusal) {
  using List = std::optional<std::vector<std::string>>;
  if (refusal == ListRefusal::LayerNames) {
    // Here a null is seen as a value and refused as not an array.
    const json* v = present(args, key);
    if (!v) return List{};
    if (!v->is_array()) return refused(key, "must be an array");
    std::vector<std::string> names;
    names.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
      const json& element = (*v)[i];
      // Names the entry at fault by its index from 0, such as "layers[2]" for the third one under
      // the key "layers".
      if (!element.is_string()) return refused(std::string(key) + "[" + std::to_string(i) + "]", "must be a layer name string");
      names.push_back(element.get<std::string>());
    }
    return List(std::move(names));
  }
  const json* v = member(args, key);
  if (!v) return List{};
  if (refusal == ListRefusal::SkipOthers) {
    // Nothing is refused in this mode: another type reads as absent, and entries that are not
    // strings are dropped, so the list may be shorter than the one given.
    if (!v->is_array()) return List{};
    std::vector<std::string> texts;
    for (const auto& e : *v)
      if (e.is_string()) texts.push_back(e.get<std::string>());
    return List(std::move(texts));
  }
  if (!v->is_array()) return refused(key, "expected an array of strings");
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return refused(key, "every entry must be a string");
    out.push_back(e.get<std::string>());
  }
  return List(std::move(out));
}

// Returns a pointer into args and not a copy, so args must outlive it. The entries are unchecked,
// and an empty array is accepted.
Result<const json*> array_arg(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v || !v->is_array()) return refused(key, "missing or not an array");
  return v;
}

// The match is exact, including case. The fallback is returned without being compared with the
// values, so the caller must pass one it can handle.
Result<std::string> choice_arg(const json& args, std::string_view key, std::initializer_list<std::string_view> values,
                               std::string_view fallback) {
  const json* v = member(args, key);
  if (!v) return std::string(fallback);
  if (!v->is_string()) return refused(key, "must be a string: " + choice_list(values));
  const std::string& text = v->get_ref<const std::string&>();
  for (std::string_view value : values)
    if (text == value) return text;
  return refused(key, "must be " + choice_list(values) + "; got '" + text + "'");
}

// An absent key, a null and "none" all give an empty optional, so the caller cannot tell an
// explicit "none" from no answer.
Result<std::optional<std::string>> mirror_axis_arg(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) return refused(key, "expected a string: \"x\", \"y\" or \"none\"");
  const std::string& text = v->get_ref<const std::string&>();
  if (text == "x" || text == "y") return text;
  if (text == "none") return std::nullopt;
  return refused(key, "expected \"x\", \"y\" or \"none\", got " + json(text).dump());
}

Result<std::optional<std::string>> instance_path_arg(const json& args, std::string_view key,
                                                     const std::vector<std::string>& instance_paths) {
  const json* v = member(args, key);
  if (!v) return std::nullopt;
  if (!v->is_string() || v->get_ref<const std::string&>().empty())
    return refused(key, "expected an instance path such as \"/<root uuid>/<sheet uuid>\"");
  const std::string& path = v->get_ref<const std::string&>();
  // The path must equal one of the sheet's own instance paths character for character; the refusal
  // lists them so that the client can pick one.
  if (std::find(instance_paths.begin(), instance_paths.end(), path) != instance_paths.end()) return path;
  return refused(key, json(path).dump() + " is not a use of this sheet; its instance paths are " +
                          text::joined(instance_paths, ", "));
}

Result<std::string> aliased_text_arg(const json& args, std::string_view key, std::string_view alias) {
  // Both names are read before either is used, so a wrong type under one is refused even when the
  // other holds good text.
  TOLVANE_ASSIGN_OR_RETURN(auto text, optional_text_arg(args, key, NonText::Refuse));
  TOLVANE_ASSIGN_OR_RETURN(auto aliased, optional_text_arg(args, alias, NonText::Refuse));
  if (!text && !aliased) {
    return refused(key, "missing; give '" + std::string(key) + "' or its alias '" + std::string(alias) + "'");
  }
  // Giving both is accepted when the texts are equal. The refusal is reported under the alias.
  if (text && aliased && *text != *aliased) {
    return refused(alias, "conflicts with '" + std::string(key) + "'; give one, or the same value in both");
  }
  // At least one is set here, because the case of neither has returned above.
  return text ? std::move(*text) : std::move(*aliased);
}

Result<std::filesystem::path> path_arg(const json& args, std::string_view key, Missing missing) {
  TOLVANE_ASSIGN_OR_RETURN(const std::string text, text_arg(args, key, missing));
  return platform::utf8_path(text);
}

Result<std::optional<std::filesystem::path>> optional_path_arg(const json& args, std::string_view key) {
  // A value that is not a string is treated as absent and not refused.
  if (const std::string* text = text_member(args, key)) return std::optional(platform::utf8_path(*text));
  return std::optional<std::filesystem::path>{};
}

// ---- shared rules, and a refusal as a finished result ----

CallToolResult argument_refusal_answer(const Error& failure) {
  // The most specific form is tried first: a refusal keeps its own answer, a bare missing key gets
  // the same wording as text_arg's refusal, and anything else is reported as a handler error.
  if (const Refusal* refusal = refusal_of(failure)) return refusal_answer(*refusal);
  if (const auto* missing = failure.find<MissingArgument>())
    return invalid_argument_result(missing->key, "missing or not a string");
  return tool_error_result(ToolError::handler_error(failure.message()), "Tool error: " + failure.message());
}

Result<std::string> get_string_arg(const json& args, std::string_view key) { return text_arg(args, key); }

std::optional<double> get_optional_number_arg(const json& args, std::string_view key) {
  return optional_number_arg(args, key);
}

}  // namespace tolvane::core
