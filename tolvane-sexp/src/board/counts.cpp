#include "tolvane_sexp/board_counts.hpp"

#include <unordered_map>
#include <unordered_set>

#include "board/common.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/board_layers.hpp"

namespace tolvane::sexp {

using board::first_elements;
using board::is_net_clause;

BoardCount board_named_net_count(SexpNode root) {
  // The table: (net N NAME) among the root's children, NAME bare or quoted.
  std::unordered_map<std::string_view, std::string_view> declared;
  std::unordered_set<std::string_view> names;
  for (SexpNode n : root) {
    if (!is_net_clause(n)) continue;
    auto e = first_elements<3>(n);
    if (!e[1]->is_atom() || !e[2] || e[2]->is_list()) continue;
    declared.insert_or_assign(e[1]->text(), e[2]->text());
  }
  for (const auto& [number, name] : declared)
    if (!name.empty()) names.insert(name);
  bool numbered = !declared.empty();
  bool named = false;
  std::optional<std::string> undeclared;
  for (SexpNode n : root.preorder()) {
    if (!is_net_clause(n)) continue;
    auto e = first_elements<3>(n);
    if (e[1]->is_str()) {
      // KiCad 10's form, (net "GND"): the net exists by being named.
      named = true;
      if (!e[1]->text().empty()) names.insert(e[1]->text());
      continue;
    }
    if (!e[1]->is_atom()) continue;
    numbered = true;
    // A reference that names its net, (net 5 "X"), with a number the table
    // does not declare: KiCad 9 leaves the item without a net, KiCad 10
    // makes the net from the name. A bare reference, (net 5), is dropped by
    // both.
    if (e[2] && e[2]->is_text() && !e[2]->text().empty() && e[1]->text() != "0" &&
        !declared.contains(e[1]->text()) && !undeclared)
      undeclared = std::string(e[1]->text()) + " \"" + std::string(e[2]->text()) + "\"";
  }
  if (numbered && named)
    return {std::nullopt, "the board names some nets by number and others by name only; KiCad reads one form"};
  if (undeclared)
    return {std::nullopt, "items refer to (net " + *undeclared +
                              "), which the board's net table does not declare: KiCad 9 leaves them without a net "
                              "and KiCad 10 makes the net"};
  return {names.size(), {}};
}

BoardCount board_copper_layer_total(SexpNode root) {
  BoardLayerTable table = read_board_layer_table(root);
  if (table.unreadable) return {std::nullopt, *table.unreadable};
  return {table.copper_count(), {}};
}

BoardCounts read_board_counts(SexpNode root) {
  BoardCounts out;
  for (SexpNode fp : footprint_nodes(root)) {
    ++out.footprints;
    out.pads += sexp_children_named(fp, "pad").size();
  }
  out.nets = board_named_net_count(root);
  out.copper_layers = board_copper_layer_total(root);
  return out;
}

}  // namespace tolvane::sexp
