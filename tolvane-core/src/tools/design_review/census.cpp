// The review's own count of what each sheet instance holds, so that its
// verdict never claims more coverage than the netlist-based audits had.
#include <string_view>
#include <unordered_set>

#include "design_review_steps.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::core::design_review {

// Adds one sheet file's symbols, net names and library lookups to the running totals in the
// census. It reads the file, chooses a parsed tree, then counts from it; a file that cannot be
// read or parsed adds a diagnostic and leaves the totals alone. Calling it again for another
// instance of the same file adds that file's counts again.
void census_sheet_symbols(const std::filesystem::path& path, SymbolCensus& census, std::vector<json>& diagnostics,
                          const WalkedTrees* trees) {
  auto parse_failed = [&](const Error& error) {
    diagnostics.push_back(json{{"code", "schematic_parse_failed"},
                               {"source", sexp::display_path(path)},
                               {"message", error.message()}});
  };
  auto text = sexp::read_document(path);
  if (!text) return parse_failed(text.error());
  // The walk's tree while the file holds the text it parsed; else the file's own parse.
  const sexp::SexpTree* held = trees ? trees->find(path) : nullptr;
  // The walk's tree is used only if the file's text has not changed since. This comparison must
  // come before the parse below, which moves the text away.
  if (held && (held->text() != *text || !sexp::kicad_file_text_reads_as_parsed(*text, path))) held = nullptr;
  std::optional<sexp::SexpTree> parsed;
  if (!held) {
    auto tree = sexp::parse_kicad_file_text(std::move(*text), path);
    if (!tree) return parse_failed(tree.error());
    held = &parsed.emplace(std::move(*tree));
  }
  sexp::SexpNode root = held->root();
  std::vector<sexp::PlacedSymbolItem> placed = sexp::read_placed_symbols(root);
  std::vector<sexp::SexpNode> lib_symbols;
  if (auto lib = sexp::sexp_find_child(root, "lib_symbols")) lib_symbols = sexp::sexp_children_named(*lib, "symbol");
  // Counted before the library lookup, so it equals the resolved and unresolved symbols added
  // below.
  census.symbol_instances += placed.size();

  std::unordered_set<std::string> net_names;
  // The set counts a repeated label once per call, but GND on two sheets adds two.
  for (const sexp::LabelItem& label : sexp::collect_net_labels(root)) net_names.insert(label.text);
  census.named_nets += net_names.size();

  std::unordered_set<std::string> multi_unit;
  for (const sexp::PlacedSymbolItem& symbol : placed) {
    std::optional<sexp::SexpNode> definition = sexp::sexp_find_lib_symbol(lib_symbols, symbol);
    if (!definition) {
      ++census.unresolved_symbols;
      diagnostics.push_back(json{{"code", "unresolved_library_symbol"},
                                 {"source", sexp::display_path(path)},
                                 {"reference", symbol.reference},
                                 {"library_symbol", symbol.lib_name.value_or(symbol.lib_id)},
                                 {"message", "symbol was skipped by one or more design-review audits"}});
      continue;
    }
    ++census.resolved_symbols;
    std::size_t whole = sexp::read_all_symbol_pins(*definition).size();
    std::size_t unit = sexp::read_symbol_pins(*definition, symbol.unit, symbol.body_style).size();
    // A unit with 3 of a part's 8 pins marks it as multi-unit. The set keeps U1, placed as several
    // units on this sheet, from counting more than once.
    if (unit < whole && multi_unit.insert(symbol.reference).second) ++census.multi_unit_symbols;
  }
}

}  // namespace tolvane::core::design_review
