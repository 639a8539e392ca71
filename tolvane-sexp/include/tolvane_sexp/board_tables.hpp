// A board's layer table and net declarations, and the net and layer clauses
// that new zones need. KiCad writes two generations of net clauses: numbered
// nets declared at the top level as (net N "NAME") and referred to as (net N),
// and, from format 20260101 on, names only, (net "NAME").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tolvane_sexp/node.hpp"

namespace tolvane::sexp {

// One row of the board's (layers ...) list, e.g. (5 "F.SilkS" user "F.Silkscreen").
struct BoardLayerDefinition {
  std::string name;
  std::string type;  // "user" when the row gives none
  std::optional<std::string> user_name;
  std::int32_t number = 0;
  friend bool operator==(const BoardLayerDefinition&, const BoardLayerDefinition&) = default;
};

// Net number text (as written) to net name.
using NetNameTable = std::unordered_map<std::string, std::string>;

std::optional<BoardLayerDefinition> read_board_layer_definition(SexpNode node);
// (net N "NAME") declarations among the nodes; later numbers replace earlier ones.
NetNameTable net_names_by_number(std::span<const SexpNode> nodes);

// Every element of a (layers ...) list that reads as a layer row, in order.
std::vector<BoardLayerDefinition> collect_layer_names(SexpNode layers);
std::vector<const BoardLayerDefinition*> collect_copper_layers(std::span<const BoardLayerDefinition> layers);
// Texts of the atoms and strings after the first `skip` elements of a list.
std::vector<std::string_view> collect_atom_texts(SexpNode list, std::size_t skip);

// The net reference to write for a new item.
struct NetClause {
  enum class Kind : std::uint8_t { NameOnly, Numbered, Undeclared };
  Kind kind = Kind::Undeclared;
  std::string number;  // Numbered only
  std::string name;    // NameOnly and Numbered
};

// The board's (version N) stamp; none when it has none or it is no unsigned
// decimal.
std::optional<std::uint64_t> board_format_version(SexpNode root);
bool board_uses_net_names(SexpNode root);
bool has_named_net_clause(SexpNode node);
std::optional<std::string> net_number_by_name(SexpNode node, std::string_view name);
NetClause resolve_net_clause(SexpNode root, std::string_view name);
// "(net \"GND\")" or "(net 3) (net_name \"GND\")".
std::string zone_net_clause(const NetClause& clause);
// "(layers \"F.Cu\")" for name-only boards, "(layer \"F.Cu\")" otherwise.
std::string layers_clause(const NetClause& clause, std::string_view layer);
// Distinct net names of all net clauses, or, on a board without any, the
// distinct non-zero net numbers.
std::unordered_set<std::string> board_net_table(SexpNode root);
std::size_t board_net_count(SexpNode root);
std::optional<std::string_view> net_number_of(SexpNode net);
// The quoted name of a net clause, (net "GND") or (net 3 "GND").
std::optional<std::string_view> net_name_of(SexpNode net);
// The name a net clause gives, quoted or, as KiCad 5 wrote the names that
// need no quotes, bare: (net 3 GND).
std::optional<std::string_view> net_clause_name(SexpNode net);

// Boards before format 20210606 (KiCad 4, 5 and the first 5.99 builds) mark
// an overbar in a net name with single tildes, ~RESET or ~CS~_B; KiCad reads
// such names in today's notation, ~{RESET} and ~{CS}_B, and every reader here
// answers them so (board_nets, item_net_name, board_net_table).
bool board_marks_overbars_by_tildes(SexpNode root);
// A name of that notation in today's, as pcbnew 9 and 10 convert it on load:
// a single ~ opens or closes an overbar, ~~ is a plain tilde, a blank, ')' or
// '}' ends an open overbar, and one still open at the end is closed; a name
// that already holds "~{" stays as it is, and so does "~" alone.
std::string tilde_overbars_as_braces(std::string_view name);

bool is_copper_layer_name(std::string_view name);
bool is_board_layer_name(std::string_view name);
std::vector<BoardLayerDefinition> board_layer_table(SexpNode root);
std::vector<const BoardLayerDefinition*> copper_layer_names(std::span<const BoardLayerDefinition> layers);
std::size_t board_copper_layer_count(SexpNode root);

}  // namespace tolvane::sexp
