// How a board refers to its nets, read and written in one place. KiCad 9 and
// older number them: the board declares every net in a table at its top,
// (net 3 "GND"), and items refer to the number: pads (net 3 "GND"), tracks,
// arcs and vias (net 3), zones (net 3) (net_name "GND"). KiCad 10 names them:
// (net "GND") on pads, tracks, arcs, vias and zones alike, and there is no
// table. Each form means nothing to the other KiCad, so every board writer
// follows the form of the board it edits (`board_net_form`) and writes its
// clauses here; a new board gets the form of the KiCad it is made for.
//
// The reading side: `board_nets` and `item_net_name` (board_items.hpp) read an
// item's net in either form, `resolve_net_clause` (board_tables.hpp) gives the
// clause a named net needs on a given board.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::sexp {

enum class BoardNetForm : std::uint8_t { numbered, named };

// The form of an existing board: named when its format version is KiCad 10's
// (20260101 on) or any clause already names its net, else numbered.
BoardNetForm board_net_form(SexpNode root);
// The form of a new board of that format version.
BoardNetForm board_net_form_of_version(std::uint32_t version);

// What refers to a net.
enum class NetHolder : std::uint8_t {
  pad,    // (net 3 "GND") / (net "GND")
  track,  // segments, arcs and vias: (net 3) / (net "GND")
  zone,   // (net 3) (net_name "GND") / (net "GND")
};

// The clause(s) by which an item refers to the net. `NameOnly` gives the
// named form, `Numbered` the numbered one; `Undeclared` has no clause and
// gives none (the caller decides: refuse, or declare the net first).
std::optional<std::string> net_reference_text(const NetClause& clause, NetHolder holder);

// The row that declares a net in a numbered board's table, (net 4 "VCC");
// none for a named board, which has no table: a net exists there by being
// named on an item.
std::optional<std::string> net_declaration_text(BoardNetForm form, std::int64_t number, std::string_view name);

// A net name between double quotes as KiCad's board reader undoes it:
// backslash, double quote, line feed, carriage return and tab escaped.
std::string quoted_net_name(std::string_view name);

}  // namespace tolvane::sexp
