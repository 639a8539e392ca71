#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/pin_geometry.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core {

namespace {

struct DefinitionUnit {
  std::uint32_t definition = 0;
  std::uint32_t unit = 0;
  std::uint32_t body_style = 1;
  friend bool operator==(const DefinitionUnit&, const DefinitionUnit&) = default;
};

struct DefinitionUnitHash {
  std::size_t operator()(const DefinitionUnit& k) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{k.definition} << 32) | k.unit) ^
           (std::size_t{k.body_style} * 0x9E3779B97F4A7C15ull);
  }
};

}  // namespace

namespace {

// Hands `take` each placed symbol whose definition is embedded, in file
// order, with its placement and the pins of its unit (held by the table, so
// a caller that wants only the pin ends copies nothing).
template <typename Symbols, typename Take>
void visit_symbol_pins(sexp::SexpNode root, Symbols&& read_symbols, Take&& take) {
  auto lib = sexp::sexp_find_child(root, "lib_symbols");
  if (!lib) return;
  std::vector<sexp::SexpNode> definitions = sexp::sexp_children_named(*lib, "symbol");
  if (definitions.empty()) return;

  // A sheet places the same few definitions many times over: look each name up
  // in a table (the first definition of a name wins, as in a linear search) and
  // read each definition's pins once per unit.
  std::unordered_map<std::string_view, std::uint32_t> by_name;
  by_name.reserve(definitions.size());
  for (std::uint32_t i = 0; i < definitions.size(); ++i) {
    auto name = definitions[i].element(1);
    if (name && name->is_text()) by_name.emplace(name->text(), i);
  }
  std::unordered_map<DefinitionUnit, std::vector<sexp::LibPinItem>, DefinitionUnitHash> pins_of;

  for (sexp::PlacedSymbolItem& symbol : read_symbols()) {
    std::string_view wanted = symbol.lib_name ? std::string_view(*symbol.lib_name) : std::string_view(symbol.lib_id);
    auto found = by_name.find(wanted);
    if (found == by_name.end()) continue;
    DefinitionUnit key{found->second, symbol.unit, symbol.body_style};
    auto cached = pins_of.find(key);
    if (cached == pins_of.end())
      cached =
          pins_of.emplace(key, sexp::read_symbol_pins(definitions[found->second], symbol.unit, symbol.body_style))
              .first;
    const sexp::SymbolPlacement placement = sexp::placement_of(symbol);
    take(symbol, placement, cached->second);
  }
}

template <typename Symbols>
std::vector<PlacedSymbolPins> pins_of_symbols(sexp::SexpNode root, Symbols&& read_symbols) {
  std::vector<PlacedSymbolPins> out;
  visit_symbol_pins(root, read_symbols,
                    [&](sexp::PlacedSymbolItem& symbol, const sexp::SymbolPlacement& placement,
                        const std::vector<sexp::LibPinItem>& pins) {
                      out.push_back(PlacedSymbolPins{std::move(symbol), placement, pins});
                    });
  return out;
}

}  // namespace

std::vector<PlacedSymbolPins> find_lib_symbol(sexp::SexpNode root) {
  return pins_of_symbols(root, [&] { return sexp::read_placed_symbols(root); });
}

std::vector<PlacedSymbolPins> find_lib_symbol(
    sexp::SexpNode root, const std::function<std::optional<std::uint32_t>(const sexp::PlacedSymbolItem&)>& unit_of) {
  return pins_of_symbols(root, [&] {
    std::vector<sexp::PlacedSymbolItem> placed = sexp::read_placed_symbols(root);
    if (unit_of)
      for (sexp::PlacedSymbolItem& s : placed)
        if (std::optional<std::uint32_t> unit = unit_of(s)) s.unit = *unit;
    return placed;
  });
}

std::vector<PlacedSymbolPins> find_lib_symbol(sexp::SexpNode root, const std::set<std::string>& uuids) {
  return pins_of_symbols(root, [&] {
    std::vector<sexp::PlacedSymbolItem> placed;
    for (sexp::SexpNode n : sexp::sexp_children_named(root, "symbol")) {
      // The symbol's uuid as read_placed_symbol reads it: the first uuid list.
      auto id = sexp::sexp_find_child(n, "uuid");
      auto v = id ? id->element(1) : std::nullopt;
      if (!v || !v->is_text() || !uuids.contains(std::string(v->text()))) continue;
      if (auto s = sexp::read_placed_symbol(n)) placed.push_back(std::move(*s));
    }
    return placed;
  });
}

std::vector<PlacedSymbolPins> find_lib_symbol(sexp::SexpNode root, std::span<const sexp::SexpNode> symbols) {
  return pins_of_symbols(root, [&] {
    std::vector<sexp::PlacedSymbolItem> placed;
    for (sexp::SexpNode n : symbols)
      if (auto s = sexp::read_placed_symbol(n)) placed.push_back(std::move(*s));
    return placed;
  });
}

std::vector<sexp::Point> all_pin_positions(sexp::SexpNode root) {
  std::vector<sexp::Point> out;
  visit_symbol_pins(
      root, [&] { return sexp::read_placed_symbols(root); },
      [&](const sexp::PlacedSymbolItem&, const sexp::SymbolPlacement& placement,
          const std::vector<sexp::LibPinItem>& pins) {
        for (const sexp::LibPinItem& pin : pins) out.push_back(sexp::pin_position(pin, placement));
      });
  return out;
}

std::vector<sexp::Point> pin_positions_near(sexp::SexpNode root, const sexp::GridBox& box) {
  // How far a pin ends from its symbol's place, on either axis: rotating or
  // mirroring a library point moves it by at most |x| + |y| on each axis,
  // and the rounding to 0.0001 mm by less than the margin.
  double reach = 0;
  if (auto lib = sexp::sexp_find_child(root, "lib_symbols")) {
    for (sexp::SexpNode definition : sexp::sexp_children_named(*lib, "symbol"))
      for (const sexp::LibPinItem& pin : sexp::read_all_symbol_pins(definition)) {
        const double r = std::abs(pin.x) + std::abs(pin.y);
        if (!std::isfinite(r)) return all_pin_positions(root);
        reach = std::max(reach, r);
      }
  }
  const double margin = reach + 0.01;
  const double lo_x = box.min_x - margin, hi_x = box.max_x + margin;
  const double lo_y = box.min_y - margin, hi_y = box.max_y + margin;
  if (!std::isfinite(lo_x) || !std::isfinite(hi_x) || !std::isfinite(lo_y) || !std::isfinite(hi_y))
    return all_pin_positions(root);
  // A symbol's place as read_placed_symbol reads it: the first child list
  // headed by the word "at". One that does not read is read whole, and
  // decided as all_pin_positions decides it.
  auto far = [&](sexp::SexpNode symbol) {
    for (sexp::SexpNode child : symbol) {
      if (!child.is_list() || child.size() == 0) continue;
      const sexp::SexpNode head = *child.begin();
      if (head.is_list() || head.text() != "at") continue;
      if (child.size() < 3) return false;
      auto x = sexp::sexp_item_f64(child, 1);
      auto y = sexp::sexp_item_f64(child, 2);
      if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return false;
      return *x < lo_x || *x > hi_x || *y < lo_y || *y > hi_y;
    }
    return false;
  };
  std::vector<sexp::Point> out;
  visit_symbol_pins(
      root,
      [&] {
        std::vector<sexp::PlacedSymbolItem> placed;
        for (sexp::SexpNode n : sexp::sexp_children_named(root, "symbol")) {
          if (far(n)) continue;
          if (auto s = sexp::read_placed_symbol(n)) placed.push_back(std::move(*s));
        }
        return placed;
      },
      [&](const sexp::PlacedSymbolItem&, const sexp::SymbolPlacement& placement,
          const std::vector<sexp::LibPinItem>& pins) {
        for (const sexp::LibPinItem& pin : pins) out.push_back(sexp::pin_position(pin, placement));
      });
  return out;
}

void visit_lib_pins(sexp::SexpNode root, std::vector<sexp::PlacedSymbolItem>& symbols,
                    const std::function<void(std::size_t, const std::vector<sexp::LibPinItem>&)>& visit) {
  visit_symbol_pins(
      root, [&]() -> std::vector<sexp::PlacedSymbolItem>& { return symbols; },
      [&](const sexp::PlacedSymbolItem& symbol, const sexp::SymbolPlacement&,
          const std::vector<sexp::LibPinItem>& pins) { visit(static_cast<std::size_t>(&symbol - symbols.data()), pins); });
}

std::vector<sexp::Point> pin_points(const PlacedSymbolPins& symbol) {
  std::vector<sexp::Point> out;
  out.reserve(symbol.pins.size());
  for (const sexp::LibPinItem& pin : symbol.pins) out.push_back(sexp::pin_position(pin, symbol.placement));
  return out;
}

}  // namespace tolvane::core
