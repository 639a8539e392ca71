#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <tuple>

#include "common.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::sexp {

using namespace schematic_detail;

namespace {

constexpr double kPi = 3.141592653589793;

using text::round4;

void collect_all_pins(SexpNode node, std::vector<LibPinItem>& out) {
  for (SexpNode pin : sexp_children_named(node, "pin")) {
    if (auto p = read_lib_pin(pin)) out.push_back(std::move(*p));
  }
  for (SexpNode unit : sexp_children_named(node, "symbol")) collect_all_pins(unit, out);
}

}  // namespace

namespace schematic_detail {

std::optional<std::uint32_t> parse_u32_decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace schematic_detail

SymbolPlacement placement_of(const PlacedSymbolItem& s) { return {s.x, s.y, s.angle, s.mirror_x, s.mirror_y}; }

std::optional<LibPinItem> read_lib_pin(SexpNode pin) {
  auto at = at_with_three_elements(pin);
  if (!at) return std::nullopt;
  LibPinItem out;
  out.x = at->x, out.y = at->y, out.angle = at->angle;
  out.length = sexp_child_f64(pin, "length").value_or(0.0);
  if (auto n = sexp_find_child(pin, "number")) out.number = std::string(element_text(*n, 1).value_or(""));
  if (auto n = sexp_find_child(pin, "name")) out.name = std::string(element_text(*n, 1).value_or(""));
  out.electrical_type = std::string(element_text(pin, 1).value_or(""));
  // KiCad 6 to 8 write a bare `hide` among the pin's elements, KiCad 9 (hide yes).
  for (SexpNode e : pin) {
    if (e.is_atom() && e.text() == "hide") out.hidden = true;
  }
  if (auto h = sexp_child_value(pin, "hide")) out.hidden = *h == "yes";
  return out;
}

std::vector<LibPinItem> read_all_symbol_pins(SexpNode symbol) {
  std::vector<LibPinItem> out;
  collect_all_pins(symbol, out);
  return out;
}

namespace {

struct UnitAndStyle {
  std::uint32_t unit = 0;
  std::uint32_t style = 0;
};

// The two numbers of a unit definition named PREFIX_UNIT_STYLE.
std::optional<UnitAndStyle> parse_unit_and_style(std::string_view name) {
  std::size_t last = name.rfind('_');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  std::size_t middle = name.rfind('_', last - 1);
  if (middle == std::string_view::npos) return std::nullopt;
  auto style = parse_u32_decimal(name.substr(last + 1));
  auto unit = parse_u32_decimal(name.substr(middle + 1, last - middle - 1));
  if (!style || !unit) return std::nullopt;
  return UnitAndStyle{*unit, *style};
}

}  // namespace

std::optional<std::uint32_t> parse_unit_number(std::string_view name) {
  auto parsed = parse_unit_and_style(name);
  if (!parsed) return std::nullopt;
  return parsed->unit;
}

bool unit_definition_included(SexpNode definition, std::uint32_t unit, std::uint32_t body_style) {
  auto name = element_text(definition, 1);
  if (!name) return true;
  auto n = parse_unit_and_style(*name);
  if (!n) return true;
  return (n->unit == 0 || n->unit == unit) && (n->style == 0 || n->style == body_style);
}

std::vector<LibPinItem> read_symbol_pins(SexpNode lib_symbol, std::uint32_t unit, std::uint32_t body_style) {
  std::vector<LibPinItem> out;
  for (SexpNode pin : sexp_children_named(lib_symbol, "pin")) {
    if (auto p = read_lib_pin(pin)) out.push_back(std::move(*p));
  }
  for (SexpNode def : sexp_children_named(lib_symbol, "symbol")) {
    if (unit_definition_included(def, unit, body_style)) collect_all_pins(def, out);
  }
  return out;
}

std::optional<SexpNode> sexp_find_lib_symbol(const std::vector<SexpNode>& lib_symbols, const PlacedSymbolItem& symbol) {
  std::string_view wanted = symbol.lib_name ? std::string_view(*symbol.lib_name) : std::string_view(symbol.lib_id);
  for (SexpNode n : lib_symbols) {
    if (!n.is_list() || n.size() < 2) continue;
    auto name = element_text(n, 1);
    if (name && *name == wanted) return n;
  }
  return std::nullopt;
}

Point library_point_to_sheet(double px, double py, const SymbolPlacement& pl) {
  double theta = pl.angle * kPi / 180.0;
  double c = std::cos(theta), s = std::sin(theta);
  double rx = px * c - py * s;
  double ry = -py * c - px * s;
  if (pl.mirror_y) rx = -rx;
  if (pl.mirror_x) ry = -ry;
  return Point{round4(rx + pl.x), round4(ry + pl.y)};
}

Point pin_position(const LibPinItem& pin, const SymbolPlacement& pl) { return library_point_to_sheet(pin.x, pin.y, pl); }

int pin_outward_angle(const LibPinItem& pin, const SymbolPlacement& pl) {
  double alpha = (pin.angle + 180.0) * kPi / 180.0;
  double theta = kPi * pl.angle / 180.0;
  double dx = std::cos(alpha) * std::cos(theta) - std::sin(alpha) * std::sin(theta);
  double dy = -std::sin(alpha) * std::cos(theta) - std::cos(alpha) * std::sin(theta);
  if (pl.mirror_y) dx = -dx;
  if (pl.mirror_x) dy = -dy;
  dx = round4(dx + 0.0);
  dy = round4(dy + 0.0);
  double a = std::fmod(std::atan2(-dy, dx) * 57.29577951308232, 360.0);
  if (a < 0) a += 360.0;
  double r = std::fmod(std::round(a / 90.0) * 90.0, 360.0);
  if (r < 0) r += 360.0;
  return static_cast<int>(r);
}

namespace {

// The first schematic format in which a power symbol names its net by its
// Value; KiCad (9 and 10 alike) reads an older file's power symbol by the
// name of its power pin, whatever the Value says ("+3.3V" whose pin is
// "+3V3" is the net +3V3 there) and whether or not the Value is empty.
constexpr long kPowerValueNamesNetVersion = 20230221;

bool power_named_by_pin(SexpNode root) {
  auto v = sexp_child_value(root, "version");
  if (!v) return false;
  long version = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), version);
  return ec == std::errc() && end == v->data() + v->size() && version < kPowerValueNamesNetVersion;
}

}  // namespace

std::vector<LabelItem> power_symbol_net_labels(SexpNode root) {
  std::vector<LabelItem> out;
  const bool by_pin_name = power_named_by_pin(root);
  std::vector<SexpNode> lib_symbols;
  if (auto lib = sexp_find_child(root, "lib_symbols")) lib_symbols = sexp_children_named(*lib, "symbol");
  if (lib_symbols.empty()) return out;
  // Only power input pins name nets: a sheet whose definitions have none (in
  // any unit) needs none of its placed symbols read.
  const bool any_power_in = std::any_of(lib_symbols.begin(), lib_symbols.end(), [](SexpNode def) {
    const std::vector<LibPinItem> pins = read_all_symbol_pins(def);
    return std::any_of(pins.begin(), pins.end(), [](const LibPinItem& p) { return p.electrical_type == "power_in"; });
  });
  if (!any_power_in) return out;
  std::vector<LabelItem> hidden_pins;
  // A sheet places the same few definitions many times over: each one's
  // power input pins are read once per unit and body style.
  struct Drawn {
    bool power_symbol = false;
    bool local = false;
    std::vector<LibPinItem> power_in;
  };
  std::map<std::tuple<std::size_t, std::uint32_t, std::uint32_t>, Drawn> drawn;
  for (const PlacedSymbolItem& sym : read_placed_symbols(root)) {
    auto def = sexp_find_lib_symbol(lib_symbols, sym);
    if (!def) continue;
    auto [at, fresh] = drawn.try_emplace({def->span().start, sym.unit, sym.body_style});
    if (fresh) {
      const std::optional<SexpNode> power = sexp_find_child(*def, "power");
      at->second.power_symbol = power.has_value();
      // (power) and (power global) name a net design-wide; (power local) only
      // on its own sheet.
      const std::optional<SexpNode> scope = power ? power->element(1) : std::nullopt;
      at->second.local = scope && scope->is_text() && scope->text() == "local";
      for (LibPinItem& pin : read_symbol_pins(*def, sym.unit, sym.body_style))
        if (pin.electrical_type == "power_in") at->second.power_in.push_back(std::move(pin));
    }
    const bool power_symbol = at->second.power_symbol;
    SymbolPlacement pl = placement_of(sym);
    for (const LibPinItem& pin : at->second.power_in) {
      if (power_symbol) {
        // An empty Value still names the net (KiCad's netlist calls it "~"
        // or "<NO NET>" by its release): the naming decides what it reads.
        // In a file of KiCad 7 or older a hidden pin names it by its own
        // name, where "~" is no name (KiCad 10 calls that net "<NO NET>"
        // too); a visible pin there, as every pin later, by the Value.
        std::string name = sym.value;
        if (by_pin_name && pin.hidden) name = pin.name == "~" ? std::string() : pin.name;
        Point p = pin_position(pin, pl);
        out.push_back(LabelItem{std::move(name), sym.uuid, p.x, p.y, sym.angle, LabelKind::power,
                                at->second.local ? PowerSource::local_symbol : PowerSource::symbol});
      } else if (pin.hidden && !pin.name.empty() && pin.name != "~") {
        // KiCad shows a pin named "~" without a name; such a pin names no net.
        Point p = pin_position(pin, pl);
        hidden_pins.push_back(
            LabelItem{pin.name, sym.uuid, p.x, p.y, sym.angle, LabelKind::power, PowerSource::hidden_pin});
      }
    }
  }
  out.insert(out.end(), std::make_move_iterator(hidden_pins.begin()), std::make_move_iterator(hidden_pins.end()));
  return out;
}

std::vector<LabelItem> collect_net_labels(SexpNode root) {
  std::vector<LabelItem> out = read_labels(root);
  std::vector<LabelItem> power = power_symbol_net_labels(root);
  out.insert(out.end(), std::make_move_iterator(power.begin()), std::make_move_iterator(power.end()));
  return out;
}

}  // namespace tolvane::sexp
