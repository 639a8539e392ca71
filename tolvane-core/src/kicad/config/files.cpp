// Finding, reading and loading the configuration files.
#include <cmath>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/observability.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_core/kicad/config_store.hpp"

namespace tolvane::core {

fs::path user_config_path() { return app_state_dir() / "config.json"; }

fs::path project_config_path(const fs::path& project_dir) { return project_dir / ".tolvane" / "project.json"; }

// The starting content of a user layer when no file exists; load_user_config_layer also writes it
// to disk. The layer count is given as an unsigned 2, the kind the JSON reader produces for a
// non-negative integer. Empty lists are spelled json::array() because an empty brace pair would
// not yield an array.
json default_user_config() {
  // Starting from json::object() instead of a default json keeps the result an object even for an
  // empty list, which would otherwise stay null.
  auto derating = [](std::initializer_list<std::pair<const char*, double>> factors) {
    json o = json::object();
    for (const auto& [k, v] : factors) o[k] = v;
    return o;
  };
  return json{
      {"preferred_manufacturers", json::array()},
      {"preferred_distributors", json::array({"JLCPCB", "LCSC"})},
      {"default_passives",
       {{"decoupling_cap", "100nF X7R 0402"}, {"pull_up", "10k 0402"}, {"bulk_cap", "10uF X5R 0805"}}},
      {"fab_constraints",
       {{"min_trace_width_mm", 0.15},
        {"min_via_drill_mm", 0.3},
        {"min_clearance_mm", 0.15},
        {"layer_count", std::uint64_t{2}},
        {"fab_house", "JLCPCB"}}},
      {"naming_conventions", {{"net_prefix_power", "VCC_"}, {"net_prefix_ground", "GND"}}},
      {"design_rules", json::array()},
      {"sourcing",
       {{"avl", json::array()},
        {"derating",
         {{"capacitor", derating({{"voltage", 0.8}})},
          {"resistor", derating({{"power", 0.6}})},
          {"inductor", derating({{"current", 0.8}})},
          {"mosfet", derating({{"vds", 0.8}, {"id", 0.8}})},
          {"diode", derating({{"vr", 0.8}, {"if", 0.8}})},
          {"led", derating({{"if", 0.8}})},
          {"connector", derating({{"current", 0.8}})},
          {"regulator", derating({{"power", 0.7}, {"current", 0.8}})}}}}},
  };
}

// Stands in for the project layer both when its file is absent and when no project path is given.
// The sections that are empty objects override nothing when merge_config_values lays them over
// objects.
json default_project_config() {
  return json{{"design_rules", json::array()},
              {"fab_constraints", json::object()},
              {"naming_conventions", json::object()},
              {"sourcing", json::object()}};
}

// Bytes that are not valid UTF-8 give an empty string, since the strict JSON writer in
// render_config_text would refuse them. A caller cannot tell that result from an empty path.
std::string path_text(const fs::path& path) {
  const std::string bytes = platform::path_bytes(path);
  return text::is_valid_utf8(bytes) ? bytes : std::string();
}

// The three numeric storage types share one name, so messages never depend on how a number is
// held. Types outside the listed JSON ones fall to "null".
std::string type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "null";
  }
}

namespace {

// Unsigned integer, negative integer or float: the reader makes every
// non-negative integer unsigned, while values built in code may hold a
// non-negative signed integer of the same kind.
enum class NumberKind { Unsigned, Negative, Float };

// The value must be a number. Once floats and unsigned values are ruled out only a signed integer
// remains, and its sign decides: a signed 2 counts as Unsigned, -1 as Negative.
NumberKind number_kind(const json& v) {
  if (v.is_number_float()) return NumberKind::Float;
  if (v.is_number_unsigned()) return NumberKind::Unsigned;
  return v.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::Unsigned;
}

}  // namespace

// Equality used to prove that a saved file reads back as written. It is stricter than the
// library's operator==, which treats 1 and 1.0 as equal, yet it ignores whether a non-negative
// integer is stored signed or unsigned.
bool json_value_eq(const json& a, const json& b) {
  // Numbers must be settled before the type comparison below: a signed 2 built in code and the
  // unsigned 2 read from the file have different type() values but are the same number.
  if (a.is_number() && b.is_number()) {
    NumberKind ka = number_kind(a), kb = number_kind(b);
    if (ka != kb) return false;
    switch (ka) {
      case NumberKind::Float: return a.get<double>() == b.get<double>();
      // A signed value reaches this case only when it is not negative, so the conversion to
      // unsigned loses nothing.
      case NumberKind::Unsigned: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      case NumberKind::Negative: return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_value_eq(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Equal sizes, checked just above, let one end test serve both iterators. Keys are compared
    // position by position.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !json_value_eq(ia.value(), ib.value())) return false;
    }
    return true;
  }
  // Numbers, arrays and objects have been dealt with, so strings, booleans and nulls are what the
  // plain comparison is left with.
  return a == b;
}

// Strict handling makes dump throw on a string that is not valid UTF-8 rather than alter it; the
// exception becomes nullopt, so callers can stop before touching the disk. Other non-ASCII text is
// written unescaped.
std::optional<std::string> render_config_text(const json& value) {
  try {
    return value.dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

namespace {

using text::debug_quoted;

// Merges several lambdas into one visitor for std::visit. A variant alternative that no lambda
// accepts is a compile error, so a new read outcome cannot be forgotten in describe_read.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace

std::string describe_read(const ConfigFileRead& read) {
  return std::visit(overloaded{
                        [](const Absent&) { return std::string("Absent"); },
                        [](const Loaded& l) {
                          return "Loaded { value: " + compact(l.value) + ", text: " + debug_quoted(l.text) + " }";
                        },
                        [](const Malformed& m) { return "Malformed { reason: " + debug_quoted(m.reason) + " }"; },
                        [](const Unreadable& u) { return "Unreadable { reason: " + debug_quoted(u.reason) + " }"; },
                    },
                    read);
}

// Sorts every result into one of four outcomes, and the distinction matters: load_config_layer
// substitutes defaults for Absent alone, while Malformed and Unreadable become errors.
ConfigFileRead read_config_file(const fs::path& path) {
  auto text = sexp::read_file_string(path);
  if (!text) {
    const auto* s = text.error().find<sexp::SexpError>();
    const auto* io = s ? s->as<sexp::SexpError::Io>() : nullptr;
    if (!io) return Unreadable{text.error().message()};
    // A file standing where a folder of the path should be means, like a
    // missing folder, that no configuration file can be there.
    if (io->error.kind == "NotFound" || io->error.kind == "NotADirectory") return Absent{};
    return Unreadable{io->error.message};
  }
  // The JSON reader skips a byte-order mark; the format does not allow one.
  if (text->starts_with("\xEF\xBB\xBF")) {
    return Malformed{"unexpected byte-order mark at line 1 column 1"};
  }
  auto parsed = parse_json_message(*text);
  if (!parsed) return Malformed{parsed.error().message()};
  // The reader keeps the last of two values of one key and the next save
  // would drop the first: such a file is refused as the server's own is.
  if (auto repeated = first_repeated_key(*text))
    return Malformed{"duplicate field `" + repeated->key + "`" + position_text(*text, repeated->end_offset)};
  if (!parsed->is_object()) {
    return Malformed{"the document root is " + type_name(*parsed) + ", not an object"};
  }
  // The exact text travels with the value because store_config_object later replaces the file only
  // if it still holds that text.
  return Loaded{std::move(*parsed), std::move(*text)};
}

Error invalid_configuration(const fs::path& path, std::string_view label, std::string_view reason) {
  std::string shown = sexp::display_path(path);
  std::string message = "The " + std::string(label) + " configuration at '" + shown +
                        "' exists but cannot be used (" + std::string(reason) +
                        "). Tolvane did not substitute defaults and wrote nothing, because saving over it would "
                        "replace your settings. Repair or move the file, then retry.";
  return refuse(ToolError::invalid_configuration(shown, std::string(reason)), std::move(message));
}

// A missing text marks a layer without a file, which store_config_object takes as the signal to
// create instead of replace. The source "defaults" likewise tells load_user_config_layer to write
// the file.
Result<ConfigLayer> load_config_layer(const fs::path& path, std::string_view label, json defaults) {
  ConfigFileRead read = read_config_file(path);
  if (auto* loaded = std::get_if<Loaded>(&read)) {
    return ConfigLayer{std::move(loaded->text), std::move(loaded->value), "file"};
  }
  if (std::holds_alternative<Absent>(read)) return ConfigLayer{std::nullopt, std::move(defaults), "defaults"};
  if (auto* m = std::get_if<Malformed>(&read)) {
    return fail(invalid_configuration(path, label, "malformed_json: " + m->reason));
  }
  // The other three outcomes have returned by now, so std::get cannot throw here. A fifth outcome
  // would need its own branch above.
  return fail(
      invalid_configuration(path, label, "unreadable: " + std::get<Unreadable>(read).reason));
}

// The user layer loads first, and its failure ends the call before the project file is read.
// Without a project path the source is "not_configured", which differs from "defaults", meaning a
// path was given but no file was there.
Result<LoadedConfigs> load_config_layers(const fs::path& user_path, const std::optional<fs::path>& project_path) {
  TOLVANE_ASSIGN_OR_RETURN(auto user, load_config_layer(user_path, "user", default_user_config()));
  if (!project_path) {
    return LoadedConfigs{std::move(user), ConfigLayer{std::nullopt, default_project_config(), "not_configured"}};
  }
  TOLVANE_ASSIGN_OR_RETURN(auto project, load_config_layer(*project_path, "project", default_project_config()));
  return LoadedConfigs{std::move(user), std::move(project)};
}

// A bare file name such as "config.json" has an empty parent and needs no folder, so it succeeds
// at once. The errno is wrapped in a SexpError just to obtain its wording; the returned error is
// built from the message alone.
Status create_parent_folders(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  auto made = platform::file_system().create_directories(parent);
  if (!made) return fail(sexp::SexpError{sexp::SexpError::Io{sexp::io_error_from_errno(made.error())}}.message());
  return {};
}

}  // namespace tolvane::core
