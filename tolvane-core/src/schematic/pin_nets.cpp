#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/no_connect_pins.hpp"
#include "tolvane_core/schematic/pin_nets.hpp"
#include "tolvane_sexp/instance_patch.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core {

namespace {

// The first format in which KiCad 10 reads a pin name or number "~" as the
// text it is: it writes no name as "" from there on, where older files (and
// KiCad 9, whatever the format) mean no name by "~".
constexpr long kTildeAsTextVersion = 20250318;

// Whether the sheet's pin names and numbers "~" are text rather than none.
bool tilde_is_text(sexp::SexpNode root) {
  if (!reads_as_kicad10(root)) return false;
  auto v = sexp::sexp_child_value(root, "version");
  return v && std::strtol(std::string(*v).c_str(), nullptr, 10) >= kTildeAsTextVersion;
}

bool unannotated(std::string_view reference) { return reference.empty() || reference.back() == '?'; }

// The eight hex digits KiCad 10 tells an unannotated part's nets apart by:
// the low half of Boost's hash of the part's uuid (its 16 bytes taken as four
// little-endian words). Text that is no uuid is hashed as the all-zero
// uuid, so that its name at least stays the same from call to call.
std::string uuid_tag(std::string_view uuid) {
  std::array<std::uint8_t, 16> bytes{};
  std::string digits;
  for (char c : uuid)
    if (c != '-') digits += c;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bool valid = digits.size() == 32;
  for (std::size_t i = 0; valid && i < 16; ++i) {
    const int hi = nibble(digits[2 * i]), lo = nibble(digits[2 * i + 1]);
    valid = hi >= 0 && lo >= 0;
    if (valid) bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (!valid) bytes.fill(0);
  std::uint64_t r = 0;
  for (std::size_t w = 0; w < 4; ++w) {
    const std::uint64_t word = std::uint64_t(bytes[4 * w]) | std::uint64_t(bytes[4 * w + 1]) << 8 |
                               std::uint64_t(bytes[4 * w + 2]) << 16 | std::uint64_t(bytes[4 * w + 3]) << 24;
    r = (r + word) * 0xd96aaa55u;
    r ^= r >> 16;
  }
  r *= 0x7df954abu;
  r ^= r >> 16;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(8, '0');
  for (std::size_t i = 0; i < 8; ++i) out[7 - i] = kHex[(r >> (4 * i)) & 0xf];
  return out;
}

}  // namespace

std::unordered_map<std::string_view, std::uint32_t> unit_counts(sexp::SexpNode root) {
  std::unordered_map<std::string_view, std::uint32_t> out;
  auto lib = sexp::sexp_find_child(root, "lib_symbols");
  if (!lib) return out;
  for (sexp::SexpNode definition : sexp::sexp_children_named(*lib, "symbol")) {
    auto name = definition.element(1);
    if (!name || !name->is_text()) continue;
    std::uint32_t units = 1;
    for (sexp::SexpNode unit : sexp::sexp_children_named(definition, "symbol")) {
      auto unit_name = unit.element(1);
      if (!unit_name || !unit_name->is_text()) continue;
      if (auto n = sexp::parse_unit_number(unit_name->text())) units = std::max(units, *n);
    }
    out.try_emplace(name->text(), units);
  }
  return out;
}

namespace {

// A pin's name or number as KiCad holds it once read, in every format: each
// space (U+0020; tabs and other white space stay) is "_", and escape words
// such as "{space}" or "{colon}" stay the text they are written as.
std::string pin_text(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

// A pin's name as KiCad shows it: "~" is no name, but where it is text.
std::string shown_pin_name(const sexp::LibPinItem& pin, bool tilde_text) {
  if (pin.name == "~" && !tilde_text) return {};
  return pin_text(pin.name);
}

// A pin's number as KiCad shows it: "~" is none, as a name is.
std::string shown_pin_number(const sexp::LibPinItem& pin, bool tilde_text) {
  if (pin.number == "~" && !tilde_text) return {};
  return pin_text(pin.number);
}

// The name KiCad gives a net that this pin drives. `unconnected`: the pin is
// the net's only one, or a no-connect flag stands on the net; KiCad then calls
// it unconnected.
std::string pin_driven_name(const PlacedSymbolPins& placed, const std::string& reference, std::size_t pin_index,
                            std::uint32_t unit_count, bool flagged, bool tilde_text) {
  const sexp::LibPinItem& pin = placed.pins[pin_index];
  const bool no_connect_pin = pin_never_connects(pin);
  const bool unconnected = flagged || no_connect_pin;
  std::string name = unconnected ? "unconnected-(" : "Net-(";
  const std::string number = shown_pin_number(pin, tilde_text);
  if (unannotated(reference)) {
    // KiCad 10 tells an unannotated part apart by a tag of its uuid, and
    // names its pins by number alone ("unconnected-(R?-253ab649-Pad1)").
    // KiCad 9 names no net of such parts alone: they go by KiCad 10's name.
    name += reference + "-" + uuid_tag(placed.symbol.uuid.value_or("")) + "-Pad" + netlist_name_text(number) + ")";
    return name;
  }
  const std::string shown = shown_pin_name(pin, tilde_text);
  if (!shown.empty() && shown != number) {
    // Pin names repeat between units: the unit's letter is part of the name.
    name += reference;
    if (unit_count > 1) name += unit_letters(placed.symbol.unit);
    name += "-" + netlist_name_text(shown);
    bool repeated = false;
    if (!no_connect_pin) {
      for (std::size_t i = 0; i < placed.pins.size() && !repeated; ++i)
        repeated = i != pin_index && shown_pin_name(placed.pins[i], tilde_text) == shown &&
                   shown_pin_number(placed.pins[i], tilde_text) != number;
    }
    if (unconnected || repeated) name += "-Pad" + netlist_name_text(number);
    name += ")";
    return name;
  }
  name += reference + "-Pad" + netlist_name_text(number) + ")";
  return name;
}

// Whether the name `a` drives the net rather than `b`: names that tell the
// pin by its function come before those that only give a pad number, then the
// smaller text.
bool better_driver(const std::string& a, const std::string& b) {
  const bool a_pad = a.find("-Pad") != std::string::npos;
  const bool b_pad = b.find("-Pad") != std::string::npos;
  if (a_pad != b_pad) return !a_pad;
  return a < b;
}

}  // namespace

std::string unit_letters(std::uint32_t unit) {
  std::string out;
  // Bijective base 26: 1 is A, 26 is Z, 27 is AA.
  for (std::uint64_t n = unit; n > 0; n = (n - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (n - 1) % 26));
  return out;
}

SheetPinNets sheet_pin_nets(sexp::SexpNode root, SchematicConnectivity& model, const PinNetReference& reference_of,
                            const PinNetUnit& unit_of) {
  SheetPinNets out;
  out.symbols = unit_of ? find_lib_symbol(root, unit_of) : find_lib_symbol(root);
  // Each pin under the number KiCad reads: a "~" of the file is none where
  // KiCad reads it so.
  const bool tilde_text = tilde_is_text(root);
  for (PlacedSymbolPins& placed : out.symbols)
    for (sexp::LibPinItem& pin : placed.pins)
      if (pin.number == "~" && !tilde_text) pin.number.clear();
  out.ends.resize(out.symbols.size());
  out.roots.resize(out.symbols.size());
  out.own_nets.resize(out.symbols.size());

  // Pins per unnamed root: where they stand in `symbols`.
  struct PinAt {
    std::size_t symbol = 0;
    std::size_t pin = 0;
  };
  std::unordered_map<PointKey, std::vector<PinAt>, PointKeyHash> unnamed;
  // KiCad joins a no_connect pin to nothing: it is on a net of its own,
  // whatever meets its end, and counts on no other net.
  std::vector<PinAt> never_connected;
  for (std::size_t s = 0; s < out.symbols.size(); ++s) {
    const PlacedSymbolPins& placed = out.symbols[s];
    out.own_nets[s].resize(placed.pins.size());
    out.ends[s].reserve(placed.pins.size());
    out.roots[s].reserve(placed.pins.size());
    for (std::size_t p = 0; p < placed.pins.size(); ++p) {
      const sexp::Point end = sexp::pin_position(placed.pins[p], placed.placement);
      const PointKey r = connectivity_find_root(model, schematic_point_key(end.x, end.y));
      out.ends[s].push_back(end);
      out.roots[s].push_back(r);
      if (pin_never_connects(placed.pins[p])) never_connected.push_back(PinAt{s, p});
      else if (!model.net_names.contains(r)) unnamed[r].push_back(PinAt{s, p});
    }
  }
  if (unnamed.empty() && never_connected.empty()) return out;

  // A net that reaches a sheet's pin goes on into that sheet, where its
  // hierarchical label names it: KiCad calls it SHEET/PIN below this sheet's
  // path, and so does this sheet-relative name.
  std::unordered_map<PointKey, std::string, PointKeyHash> through_sheet;
  for (const sexp::SheetPinItem& pin : sexp::read_sheet_pins(root)) {
    const PointKey r = connectivity_find_root(model, schematic_point_key(pin.at.x, pin.at.y));
    if (!unnamed.contains(r)) continue;
    std::string name = net_text_of(pin.sheet_name) + "/" + net_text_of(pin.name);
    auto [it, fresh] = through_sheet.try_emplace(r, name);
    if (!fresh && name < it->second) it->second = std::move(name);
  }

  std::unordered_set<PointKey, PointKeyHash> flagged;
  for (const sexp::Point& p : sexp::read_no_connects(root))
    flagged.insert(connectivity_find_root(model, schematic_point_key(p.x, p.y)));

  // KiCad 9 leaves an unannotated part's pins out of a net's name: they
  // neither name the net nor make it more than one pin's. A power flag's
  // pin ("#FLG?") still counts.
  const bool unannotated_pins_count = reads_as_kicad10(root);
  const auto units = unit_counts(root);
  auto unit_count_of = [&](const PlacedSymbolPins& placed) -> std::uint32_t {
    const std::string& wanted = placed.symbol.lib_name ? *placed.symbol.lib_name : placed.symbol.lib_id;
    auto it = units.find(wanted);
    return it == units.end() ? 1 : it->second;
  };
  auto reference_at = [&](const PinAt& at) {
    const PlacedSymbolPins& placed = out.symbols[at.symbol];
    return reference_of ? reference_of(placed) : placed.symbol.reference;
  };
  for (const PinAt& at : never_connected) {
    const PlacedSymbolPins& placed = out.symbols[at.symbol];
    out.own_nets[at.symbol][at.pin] =
        pin_driven_name(placed, reference_at(at), at.pin, unit_count_of(placed), true, tilde_text);
  }
  out.pin_driven_names.reserve(unnamed.size());
  for (const auto& [r, pins] : unnamed) {
    if (auto sheet = through_sheet.find(r); sheet != through_sheet.end()) {
      out.pin_driven_names.emplace(r, std::move(sheet->second));
      continue;
    }
    std::size_t counted = pins.size();
    if (!unannotated_pins_count)
      counted -= std::count_if(pins.begin(), pins.end(), [&](const PinAt& at) {
        const std::string reference = reference_at(at);
        return unannotated(reference) && !reference.starts_with('#');
      });
    // On KiCad 9 a net of unannotated pins alone goes by KiCad 10's rules.
    const bool by_all_pins = unannotated_pins_count || counted == 0;
    if (by_all_pins) counted = pins.size();
    const bool unconnected = counted == 1 || flagged.contains(r);
    // The pins of power flags and other "#" parts do not name a net, unless
    // nothing else is there.
    bool real_pin = false;
    for (const PinAt& at : pins) real_pin = real_pin || !out.symbols[at.symbol].symbol.reference.starts_with('#');
    std::string best;
    for (const PinAt& at : pins) {
      const PlacedSymbolPins& placed = out.symbols[at.symbol];
      if (real_pin && placed.symbol.reference.starts_with('#')) continue;
      const std::string reference = reference_at(at);
      if (!by_all_pins && unannotated(reference) && !reference.starts_with('#')) continue;
      std::string name = pin_driven_name(placed, reference, at.pin, unit_count_of(placed), unconnected, tilde_text);
      if (best.empty() || better_driver(name, best)) best = std::move(name);
    }
    out.pin_driven_names.emplace(r, std::move(best));
  }
  return out;
}

std::optional<std::string> sheet_net_name(const SchematicConnectivity& model, const SheetPinNets& pins,
                                          PointKey root) {
  if (auto name = net_name_of_root(model, root)) return name;
  auto it = pins.pin_driven_names.find(root);
  if (it == pins.pin_driven_names.end()) return std::nullopt;
  return it->second;
}

}  // namespace tolvane::core
