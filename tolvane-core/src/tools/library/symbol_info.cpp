// Reading one symbol of a registered library (its pins along `extends`, its
// own properties), and cutting one top-level symbol out of a `.kicad_sym`
// file. The deletion finds the symbol in the parsed file, so only a symbol
// of the root is ever cut, whatever the file's indentation, and it writes
// like every other library edit: read under the shared lock, replace only
// the text that was read, read back.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/library.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_core/kicad/library/library_ops.hpp"
#include "tolvane_core/kicad/library/library_read.hpp"
#include "tools/library/library_tools.hpp"
#include "tools/library/symbol_info.hpp"
#include "tolvane_core/kicad/library/symbol_resolver.hpp"
#include "tolvane_core/kicad/library/symbol_text.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::library {
namespace {

constexpr std::string_view kDeleteSymbol = "delete_symbol";

std::optional<std::string_view> node_name(sexp::SexpNode node) {
  if (!node.is_list() || node.size() < 2) return std::nullopt;
  auto name = node.element(1);
  if (!name || !name->is_text()) return std::nullopt;
  return name->text();
}

std::optional<sexp::SexpNode> first_symbol_named(const std::vector<sexp::SexpNode>& symbols, std::string_view name) {
  std::size_t cursor = 0;
  return find_node_named(symbols, name, cursor);
}

// The cut of one top-level symbol: its whole first line when only blanks
// stand before it on that line, through its closing parenthesis and the line
// feed right after it. A CR LF file keeps the CR LF, as KiCad's own reader
// does not care about the empty line left behind.
std::pair<std::size_t, std::size_t> symbol_cut(std::string_view text, sexp::ByteSpan span) {
  std::size_t start = span.start;
  std::size_t back = start;
  while (back > 0 && (text[back - 1] == ' ' || text[back - 1] == '\t')) --back;
  if (back > 0 && text[back - 1] == '\n') start = back;
  std::size_t end = span.end;
  if (end < text.size() && text[end] == '\n') ++end;
  return {start, end};
}

// The symbols that derive from `name` through `extends`, children before
// grandchildren, each once. KiCad refuses a whole library in which a symbol
// extends one that is not there ("Unable to load library").
std::vector<sexp::SexpNode> derived_symbols(const std::vector<sexp::SexpNode>& symbols, std::string_view name) {
  std::vector<sexp::SexpNode> derived;
  std::unordered_set<std::string_view> seen{name};
  std::vector<std::string_view> parents{name};
  for (std::size_t i = 0; i < parents.size(); ++i) {
    for (const sexp::SexpNode& symbol : symbols) {
      auto parent = sexp::sexp_child_value(symbol, "extends");
      auto own = node_name(symbol);
      if (!parent || *parent != parents[i] || !own || !seen.insert(*own).second) continue;
      derived.push_back(symbol);
      parents.push_back(*own);
    }
  }
  return derived;
}

// Why the library read back after the deletion is not what was meant, or
// nothing when it is.
std::optional<std::string> deletion_readback_problem(const fs::path& path, std::string_view symbol_name) {
  if (auto injected = injected_read_back_failure(path)) return "the library could not be read back: " + *injected;
  auto text = sexp::read_document(path);
  if (!text) return "the library could not be read back: " + text.error().message();
  auto tree = sexp::sexp_parse(*text);
  if (!tree || !symbol_library_root(tree->root())) return std::string("the library read back is not a symbol library");
  if (count_symbols_named(sexp::sexp_children_named(tree->root(), "symbol"), symbol_name) != 0) {
    return "the library read back still holds a symbol named " + debug_quoted(symbol_name);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_symbol_library_file(std::string_view nickname, std::string_view symbol_name,
                                                 const SymbolLibraryResolver& resolver) {
  for (const auto& candidate : resolver.symbol_library_candidate_paths(nickname)) {
    if (auto file = schematic::library_file_path(candidate, symbol_name)) return file;
  }
  return std::nullopt;
}

std::vector<sexp::SexpNode> collect_symbol_pins(sexp::SexpNode root, sexp::SexpNode symbol) {
  const std::vector<sexp::SexpNode> symbols = sexp::sexp_children_named(root, "symbol");
  std::vector<sexp::SexpNode> chain;
  std::unordered_set<std::string_view> visited;
  std::optional<sexp::SexpNode> node = symbol;
  while (node) {
    auto name = node_name(*node);
    if (!name || !visited.insert(*name).second) break;
    chain.push_back(*node);
    auto parent = sexp::sexp_child_value(*node, "extends");
    if (!parent) break;
    node = first_symbol_named(symbols, *parent);
  }

  std::vector<sexp::SexpNode> kept;
  std::unordered_set<std::string_view> numbers;
  std::vector<sexp::SexpNode> pins;
  for (auto link : chain) {
    pins.clear();
    collect_pin_nodes(link, pins);
    for (auto pin : pins) {
      std::string_view number;
      if (auto child = sexp::sexp_find_child(pin, "number")) {
        auto value = child->element(1);
        if (value && value->is_text()) number = value->text();
      }
      if (numbers.insert(number).second) kept.push_back(pin);
    }
  }
  return kept;
}

Result<SymbolInfoRequest> read_symbol_info(const json& args) {
  SymbolInfoRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.lib_id, text_arg(args, "lib_id", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.project_dir, optional_text_arg(args, "project_dir"));
  return request;
}

ToolAnswer get_symbol_info(const SymbolInfoRequest& request, const ServerContext& ctx) {
  const std::string& lib_id = request.lib_id;
  const std::size_t colon = lib_id.find(':');
  if (colon == std::string::npos) return error_text_result("lib_id must be in 'Library:Symbol' format (e.g. 'Device:R')");
  const std::string nickname = lib_id.substr(0, colon);
  const std::string symbol_name = lib_id.substr(colon + 1);

  std::optional<fs::path> project = ctx.options.project_dir;
  if (request.project_dir) project = platform::utf8_path(*request.project_dir);

  const SymbolLibraryResolver resolver(project);
  auto file = find_symbol_library_file(nickname, symbol_name, resolver);
  // Refused as a placement of the symbol is: what was not found, and why the
  // chosen KiCad's own libraries may be out of reach.
  if (!file) return std::unexpected(library_symbol_refusal(lib_id, resolver.callback()));
  TOLVANE_ASSIGN_OR_RETURN(auto text, read_library_text(*file));
  auto tree = sexp::parse_symbol_library_text(text, *file);
  if (!tree) return std::unexpected(named_library_parse_error(nickname, tree.error()));

  const sexp::SexpNode root = tree->root();
  auto symbol = first_symbol_named(sexp::sexp_children_named(root, "symbol"), symbol_name);
  if (!symbol) return error_text_result("Symbol '" + symbol_name + "' not found in library '" + nickname + "'");

  json pins = json::array();
  for (const auto& pin : symbol_pin_summaries(collect_symbol_pins(root, *symbol)))
    pins.push_back(json{{"name", pin.name}, {"number", pin.number}, {"type", pin.type}, {"x", pin.x}, {"y", pin.y}});
  json properties = json::object();
  for (auto property : sexp::sexp_children_named(*symbol, "property")) {
    auto pair = sexp::sexp_property_name_value(property);
    if (pair && pair->value) properties[std::string(pair->name)] = std::string(*pair->value);
  }
  const std::size_t pin_count = pins.size();
  json body = {{"lib_id", lib_id},         {"library", nickname},      {"name", symbol_name},
               {"pin_count", pin_count},   {"pins", std::move(pins)},  {"properties", std::move(properties)}};
  return json_text_result(body);
}

Result<DeleteSymbolRequest> read_delete_symbol(const json& args) {
  DeleteSymbolRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.library_path, text_arg(args, "library_path", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.symbol_name, text_arg(args, "symbol_name", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.with_derived, flag_arg(args, "with_derived", false));
  return request;
}

ToolAnswer delete_symbol(const DeleteSymbolRequest& request, const ServerContext&) {
  const fs::path path = platform::utf8_path(request.library_path);
  const std::string& symbol_name = request.symbol_name;

  TOLVANE_ASSIGN_OR_RETURN(auto text, read_library_document(path));
  auto tree = sexp::sexp_parse(text);
  if (!tree) {
    return std::unexpected(
        library_path_error(path, "does not parse as a symbol library: " + tree.error().message()));
  }
  const sexp::SexpNode root = tree->root();
  if (!symbol_library_root(root))
    return std::unexpected(library_path_error(path, "is not a symbol library (no kicad_symbol_lib root)"));

  const std::vector<sexp::SexpNode> symbols = sexp::sexp_children_named(root, "symbol");
  auto symbol = first_symbol_named(symbols, symbol_name);
  if (!symbol) return std::unexpected(symbol_not_in_library_error(symbol_name));
  const std::vector<sexp::SexpNode> derived = derived_symbols(symbols, symbol_name);
  std::vector<std::string> derived_names;
  for (const sexp::SexpNode& d : derived) derived_names.emplace_back(*node_name(d));
  if (!derived.empty() && !request.with_derived) {
    std::string message = "Symbol '" + symbol_name + "' is the base of " + text::join_limited(derived_names, 10) +
                          " (extends); KiCad does not load a library whose symbol extends one that is not there. "
                          "Delete those first, or pass with_derived: true to delete them with it.";
    return tool_error_result(ToolError::plan_blocked(std::string(kDeleteSymbol), derived_names), std::move(message));
  }
  // Cut from the back, so that the spans before stay where they are.
  std::vector<std::pair<std::size_t, std::size_t>> cuts{symbol_cut(text, symbol->span())};
  for (const sexp::SexpNode& d : derived) cuts.push_back(symbol_cut(text, d.span()));
  std::sort(cuts.begin(), cuts.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string new_text = text;
  for (const auto& [start, end] : cuts) new_text.erase(start, end - start);

  run_before_commit_hook(path);
  TOLVANE_TRY(
      commit_guarded_write(path, sexp::DocumentKind::symbol_library, text, std::move(new_text), kDeleteSymbol));
  if (auto problem = deletion_readback_problem(path, symbol_name)) {
    return std::unexpected(write_unconfirmed(path, kDeleteSymbol, std::move(*problem)));
  }
  json answer{{"deleted", symbol_name}, {"success", true}};
  if (!derived_names.empty()) answer["deleted_derived"] = derived_names;
  return json_text_result(answer);
}

}  // namespace tolvane::core::library
