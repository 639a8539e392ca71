/*
 * Answers questions about the parsed text of a KiCad symbol library, such as which symbols it
 * names and which pins a node contains, and words the errors for a library that does not parse or
 * lacks a symbol. A symbol's name is the second element of its list, and symbols without text
 * there are passed over.
 */
#include "tolvane_core/kicad/library/symbol_text.hpp"

#include <algorithm>

#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core {

Result<std::vector<std::string>> library_symbol_names(std::string_view library_text, const std::filesystem::path& file) {
  auto tree = sexp::parse_symbol_library_text(std::string(library_text), file);
  if (!tree) return std::unexpected(library_parse_error(tree.error()));
  std::vector<std::string> names;
  for (auto symbol : sexp::sexp_children_named(tree->root(), "symbol")) {
    auto name = symbol.element(1);
    if (name && name->is_text()) names.emplace_back(name->text());
  }
  std::sort(names.begin(), names.end());
  // unique drops only neighbouring duplicates, so the sort has to come first: B, A, B becomes A,
  // B.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

void collect_pin_nodes(sexp::SexpNode node, std::vector<sexp::SexpNode>& pins) {
  for (auto n : node.preorder()) {
    // The walk also visits the starting node, which must not be reported as a pin inside itself.
    // Pins at any depth are appended, and what the vector already holds is kept.
    if (n == node) continue;
    if (n.is_list() && n.has_head("pin")) pins.push_back(n);
  }
}

std::optional<sexp::SexpNode> symbol_library_root(sexp::SexpNode node) {
  auto head = node.is_list() ? node.element(0) : std::nullopt;
  if (head && head->is_atom() && head->text() == "kicad_symbol_lib") return node;
  return std::nullopt;
}

// Returns a count rather than a yes or no, so a repeated name can be told from a single one.
std::size_t count_symbols_named(const std::vector<sexp::SexpNode>& symbols, std::string_view name) {
  std::size_t count = 0;
  for (auto symbol : symbols) {
    auto second = symbol.element(1);
    if (second && second->is_text() && second->text() == name) ++count;
  }
  return count;
}

Error symbol_not_in_library_error(std::string_view symbol_name) {
  return Error("Symbol '" + std::string(symbol_name) + "' not found in library");
}

Error named_library_parse_error(std::string_view library_name, const Error& parse_error) {
  return Error("failed to parse .kicad_sym library '" + std::string(library_name) + "': " + parse_error.message());
}

Error library_parse_error(const Error& parse_error) {
  return Error("failed to parse .kicad_sym library: " + parse_error.message());
}

}  // namespace tolvane::core
