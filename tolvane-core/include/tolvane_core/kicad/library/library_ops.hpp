// Small operations the library tools and their neighbours share, most of them
// the step applied to each element of a list (a pin, a line, a library root,
// a symbol name), and the record of one placed pin of a generated symbol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core {

// One resolved pin of a generated symbol unit, in symbol-local millimetres
// (y upward). `x` and `y` are the final connection point, rounded to four
// decimals; the requested point is what the pin object gave (0 where it gave
// no number), meaningful only when `has_requested`.
struct PlacedPin {
  bool has_requested = false;
  double requested_x = 0;
  double requested_y = 0;
  std::string number;
  std::string name;
  double x = 0;
  double y = 0;
};

// One pin of a generated symbol as it was asked for, in symbol-local
// millimetres (y upward): the numbers it did not give are none, and a pin
// given no style is drawn as a plain line.
struct SymbolPin {
  std::string number = "1";
  std::string name = "~";
  std::string type = "passive";
  std::optional<std::string> style;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> angle;
  std::optional<double> length;
};

// The body shapes a symbol unit can be drawn as. `None` stands for a name
// that is no glyph and has no name of its own.
enum class Glyph : std::uint8_t {
  Rectangle = 0,
  Opamp = 1,
  Buffer = 2,
  Inverter = 3,
  Schmitt = 4,
  SchmittInverter = 5,
  And = 6,
  Nand = 7,
  Or = 8,
  Nor = 9,
  Xor = 10,
  Xnor = 11,
  None = 12,
};

// The glyph of an exact (case-sensitive) name; `None` for any other text.
Glyph parse_glyph_name(std::string_view name);
// The name of a glyph; empty for `None`.
std::string_view glyph_name(Glyph glyph);

// Passes when every pin gives its `x` and `y`, else refuses "<label>[<i>].x"
// (or .y) of the first pin that fails as an invalid argument.
Status check_drawn_pin_coordinates(std::span<const SymbolPin> pins, std::string_view label);

// The line re-indented: every two leading spaces become one `unit` (an odd
// last space is dropped).
std::string reindent_line(std::string_view line, std::string_view unit);

// Places a power unit's pins on two rows, 15.24 mm apart: the k-th distinct
// number goes to the top row when k is even and the bottom row when odd,
// centred on x 0 at a 2.54 mm pitch, pointing into the body. Pins sharing a
// number share a position; a pin's other members stay.
std::vector<SymbolPin> two_row_pin_layout(std::vector<SymbolPin> pins, const std::vector<std::string>& distinct_numbers,
                                          std::size_t top_count, std::size_t bottom_count);

// True when the text holds "${" or "$(".
bool has_path_variable(std::string_view text);

// <root>/<nickname>.pretty/<file name> for every root, in order.
std::vector<std::filesystem::path> footprint_file_candidates(const std::vector<std::filesystem::path>& roots,
                                                             std::string_view nickname, std::string_view file_name);

// The names whose lower-cased form contains the (already lower-cased) query,
// in their order.
std::vector<std::string> names_containing(const std::vector<std::string>& names, std::string_view lower_query);

// One pin of a symbol as its node says: the texts of its `name` and `number`
// lists and its electrical type (empty when absent), and its `at` point as
// written (0, 0 when unreadable).
struct SymbolPinSummary {
  std::string name;
  std::string number;
  std::string type;
  double x = 0;
  double y = 0;
};
std::vector<SymbolPinSummary> symbol_pin_summaries(const std::vector<sexp::SexpNode>& pins);

// The next node from `cursor` on that is a list whose element 1 is a text
// equal to `name`; `cursor` moves past it, so a second call finds the next.
std::optional<sexp::SexpNode> find_node_named(const std::vector<sexp::SexpNode>& nodes, std::string_view name,
                                              std::size_t& cursor);

// The text as a double-quoted literal for a message: a backslash before each
// double quote and backslash; tab, carriage return, line feed and NUL as \t,
// \r, \n and \0; other control characters as \u{<hex>}.
std::string debug_quoted(std::string_view text);

// invalid_argument for `library_path`: "'<path>' <problem>".
Error library_path_error(const std::filesystem::path& path, std::string_view problem);

}  // namespace tolvane::core
