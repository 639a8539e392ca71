#include "tolvane_core/tool/args.hpp"

#include <cmath>
#include <span>

#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core {
namespace {

const json* member(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

std::unexpected<CallToolResult> invalid(std::string_view key, std::string problem) {
  return std::unexpected(invalid_argument_result(std::string(key), std::move(problem)));
}

}  // namespace

std::optional<std::string> coordinate_problem(double mm) {
  return sexp::value_problem(sexp::ValueKind::coordinate, mm);
}

namespace {

ArgResult<double> checked_value(std::string_view key, double value, sexp::ValueKind kind,
                                std::optional<sexp::Resolution> resolution) {
  if (auto problem = resolution ? sexp::value_problem(kind, value, *resolution) : sexp::value_problem(kind, value))
    return invalid(key, std::move(*problem));
  if (kind == sexp::ValueKind::right_angle) return *sexp::right_angle(value);
  if (resolution) return sexp::rounded_to(value, *resolution);
  return value;
}

}  // namespace

ArgResult<double> get_value_arg(const json& args, std::string_view key, sexp::ValueKind kind,
                                std::optional<sexp::Resolution> resolution) {
  const json* v = member(args, key);
  if (!v || !v->is_number()) return invalid(key, "missing or not a number");
  return checked_value(key, v->get<double>(), kind, resolution);
}

ArgResult<double> get_optional_value_arg(const json& args, std::string_view key, sexp::ValueKind kind,
                                         double fallback, std::optional<sexp::Resolution> resolution) {
  const json* v = member(args, key);
  return checked_value(key, v && v->is_number() ? v->get<double>() : fallback, kind, resolution);
}

ArgResult<std::optional<double>> get_maybe_value_arg(const json& args, std::string_view key, sexp::ValueKind kind,
                                                     std::optional<sexp::Resolution> resolution) {
  const json* v = member(args, key);
  if (!v || !v->is_number()) return std::optional<double>{};
  auto checked = checked_value(key, v->get<double>(), kind, resolution);
  if (!checked) return std::unexpected(std::move(checked).error());
  return std::optional<double>(*checked);
}

bool is_coordinate_key(std::string_view key) {
  if (key == "x" || key == "y" || key == "dx" || key == "dy") return true;
  if (key.size() == 2 && (key[0] == 'x' || key[0] == 'y') && key[1] >= '0' && key[1] <= '9') return true;
  return key.ends_with("_x") || key.ends_with("_y");
}

ArgResult<double> get_number_arg(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v || !v->is_number()) return invalid(key, "missing or not a number");
  const double value = v->get<double>();
  if (is_coordinate_key(key)) {
    if (auto problem = coordinate_problem(value)) return invalid(key, std::move(*problem));
  }
  return value;
}

ArgResult<std::string_view> get_str_arg_result(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v || !v->is_string()) return invalid(key, "missing or not a string");
  return std::string_view(v->get_ref<const std::string&>());
}

Result<std::string> get_string_arg(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v || !v->is_string()) return std::unexpected(Error::of(MissingArgument{std::string(key)}));
  return v->get<std::string>();
}

ArgResult<const json*> get_array_arg(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v || !v->is_array()) return invalid(key, "missing or not an array");
  return v;
}

ArgResult<std::optional<std::vector<std::string>>> get_string_array_arg(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v) return std::optional<std::vector<std::string>>{};
  if (!v->is_array()) return invalid(key, "expected an array of strings");
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return invalid(key, "every entry must be a string");
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

std::optional<double> get_optional_number_arg(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string_view> get_optional_str_arg(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

ArgResult<std::optional<std::uint32_t>> get_unit_number_arg(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v) return std::optional<std::uint32_t>{};
  if (!v->is_number()) return invalid(key, "must be a non-negative integer");
  double d = v->get<double>();
  if (d < 0 || std::isnan(d)) return invalid(key, "must be a non-negative integer");
  if (d != std::trunc(d)) return invalid(key, "must be a non-negative integer");
  if (d > 4294967295.0) return invalid(key, "is out of range for a 32-bit unit number");
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(d));
}

ArgResult<bool> get_bool_arg(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v) return false;
  if (!v->is_boolean()) {
    std::string name(key);
    return std::unexpected(tool_error_result(ToolError::invalid_argument(name, "must be a boolean"),
                                             "Argument '" + name + "' must be a boolean"));
  }
  return v->get<bool>();
}

ArgResult<std::optional<std::string>> get_optional_string_arg(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) {
    std::string name(key);
    return std::unexpected(tool_error_result(ToolError::invalid_argument(name, "must be a string"),
                                             "Argument '" + name + "' must be a string"));
  }
  return std::optional<std::string>(v->get<std::string>());
}

std::string join_limited(const std::vector<std::string>& texts, std::size_t limit) {
  std::string out = text::joined(std::span(texts).first(std::min(texts.size(), limit)), ", ");
  if (texts.size() > limit) out += " and " + std::to_string(texts.size() - limit) + " more";
  return out;
}

}  // namespace tolvane::core
