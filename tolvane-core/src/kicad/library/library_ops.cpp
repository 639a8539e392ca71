/*
 * Stateless steps for symbol and footprint libraries: converting glyph names, checking and laying
 * out pins, summarising parsed pins, searching names and nodes, and wording refusals. Nothing here
 * touches a file; callers hand in text, parsed nodes or paths and get values back. The one piece
 * of state between calls is the cursor that find_node_named advances for its caller.
 */
#include "tolvane_core/kicad/library/library_ops.hpp"

#include <array>
#include <cmath>
#include <unordered_map>

#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/query.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

// A name's position is its Glyph value, because the two conversions below cast between index and
// enum; reordering this list without the enum would swap glyphs.
constexpr std::array<std::string_view, 12> kGlyphNames{
    "rectangle", "opamp", "buffer", "inverter", "schmitt", "schmitt_inverter",
    "and",       "nand",  "or",     "nor",      "xor",     "xnor",
};

constexpr double kPinPitch = 2.54;
constexpr double kPowerRowY = 7.62;

std::string member_text(sexp::SexpNode pin, std::string_view name) {
  auto child = sexp::sexp_find_child(pin, name);
  if (!child) return {};
  auto value = child->element(1);
  return value && value->is_text() ? std::string(value->text()) : std::string();
}

}  // namespace

Glyph parse_glyph_name(std::string_view name) {
  for (std::size_t i = 0; i < kGlyphNames.size(); ++i)
    if (kGlyphNames[i] == name) return static_cast<Glyph>(i);
  return Glyph::None;
}

std::string_view glyph_name(Glyph glyph) {
  auto i = static_cast<std::size_t>(glyph);
  return i < kGlyphNames.size() ? kGlyphNames[i] : std::string_view();
}

// Stops at the first gap, testing x before y, and names it by position: with the label "pins", a
// third pin lacking only y is reported as pins[2].y.
Status check_drawn_pin_coordinates(std::span<const SymbolPin> pins, std::string_view label) {
  for (std::size_t i = 0; i < pins.size(); ++i) {
    for (const char* axis : {"x", "y"}) {
      if ((axis[0] == 'x' ? pins[i].x : pins[i].y).has_value()) continue;
      return std::unexpected(
          refuse_argument(std::string(label) + "[" + std::to_string(i) + "]." + axis,
                          "missing or not a number; a drawn body writes pin coordinates exactly as supplied"));
    }
  }
  return {};
}

// Each pair of leading spaces becomes one unit and an odd space is dropped: five spaces with a tab
// unit become two tabs.
std::string reindent_line(std::string_view line, std::string_view unit) {
  std::size_t spaces = 0;
  while (spaces < line.size() && line[spaces] == ' ') ++spaces;
  std::string out;
  out.reserve(unit.size() * (spaces / 2) + line.size() - spaces);
  for (std::size_t i = 0; i < spaces / 2; ++i) out += unit;
  out += line.substr(spaces);
  return out;
}

// A pin's place follows the position k of its number in distinct_numbers: even k goes to the top
// row, odd k to the bottom, and k / 2 is the column. Five numbers with counts 3 and 2 put the top
// row at x -2.54, 0 and 2.54 and the bottom row at -1.27 and 1.27. Pins sharing a number land on
// one spot, and pins with an unlisted number keep what they had.
std::vector<SymbolPin> two_row_pin_layout(std::vector<SymbolPin> pins, const std::vector<std::string>& distinct_numbers,
                                          std::size_t top_count, std::size_t bottom_count) {
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(distinct_numbers.size());
  for (std::size_t k = 0; k < distinct_numbers.size(); ++k) index.emplace(distinct_numbers[k], k);

  for (SymbolPin& pin : pins) {
    auto found = index.find(pin.number);
    if (found == index.end()) continue;
    std::size_t k = found->second;
    bool top = k % 2 == 0;
    double n = static_cast<double>(top ? top_count : bottom_count);
    pin.x = (static_cast<double>(k / 2) - (n - 1) / 2) * kPinPitch;
    pin.y = top ? kPowerRowY : -kPowerRowY;
    pin.angle = top ? 270 : 90;
    pin.length = kPinPitch;
  }
  return pins;
}

bool has_path_variable(std::string_view text) {
  return text.find("${") != std::string_view::npos || text.find("$(") != std::string_view::npos;
}

std::vector<fs::path> footprint_file_candidates(const std::vector<fs::path>& roots, std::string_view nickname,
                                                std::string_view file_name) {
  std::vector<fs::path> out;
  out.reserve(roots.size());
  const std::string folder = std::string(nickname) + ".pretty";
  for (const auto& root : roots) out.push_back(root / platform::utf8_path(folder) / platform::utf8_path(file_name));
  return out;
}

// Only the names are lower-cased here, so lower_query must arrive lower-cased already; an empty
// query keeps every name.
std::vector<std::string> names_containing(const std::vector<std::string>& names, std::string_view lower_query) {
  std::vector<std::string> kept;
  for (const auto& name : names)
    if (cli::unicode_lower(name).find(lower_query) != std::string::npos) kept.push_back(name);
  return kept;
}

std::vector<SymbolPinSummary> symbol_pin_summaries(const std::vector<sexp::SexpNode>& pins) {
  std::vector<SymbolPinSummary> out;
  for (auto pin : pins) {
    auto type = pin.element(1);
    SymbolPinSummary summary{member_text(pin, "name"), member_text(pin, "number"),
                             type && type->is_text() ? std::string(type->text()) : std::string()};
    if (auto at = sexp::sexp_find_child(pin, "at")) {
      auto ax = sexp::sexp_item_f64(*at, 1);
      auto ay = sexp::sexp_item_f64(*at, 2);
      if (ax && ay) {
        summary.x = *ax;
        summary.y = *ay;
      }
    }
    out.push_back(std::move(summary));
  }
  return out;
}

// The cursor ends just past the match, so successive calls walk the list once and can tell apart
// nodes of the same name. Names must be asked for in list order: a miss leaves the cursor at the
// end, and later calls with it find nothing.
std::optional<sexp::SexpNode> find_node_named(const std::vector<sexp::SexpNode>& nodes, std::string_view name,
                                              std::size_t& cursor) {
  while (cursor < nodes.size()) {
    auto node = nodes[cursor++];
    if (!node.is_list() || node.size() < 2) continue;
    auto second = node.element(1);
    if (second && second->is_text() && second->text() == name) return node;
  }
  return std::nullopt;
}

std::string debug_quoted(std::string_view text) { return text::debug_quoted(text); }

Error library_path_error(const fs::path& path, std::string_view problem) {
  return refuse_argument("library_path", "'" + sexp::display_path(path) + "' " + std::string(problem));
}

}  // namespace tolvane::core
