// A pin is on a wire where a wire ends on it: KiCad joins a wire to a pin
// at the wire's ends only. After an edit a pin that lands on a wire's inside
// is on it too, since the junction upkeep of every editing tool puts a dot
// there and cuts the wire. The nets before and after an edit are named by
// the sheet's own connectivity and KiCad's naming of its design, each side
// built once from the tree the caller holds.
#include "tolvane_core/schematic/pin_changes.hpp"

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/net_naming.hpp"
#include "tolvane_core/schematic/pin_nets.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/kicad_format.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/wire_grid.hpp"

namespace tolvane::core {
namespace {

constexpr double kTolerance = 0.01;

// A pin known on both sides of an edit by its symbol's UUID, its number and
// its place among the symbol's pins of that number (`seen` counts them).
std::string pin_key(std::unordered_map<std::string, std::size_t>& seen, const std::string& uuid,
                    const std::string& number) {
  std::string key = uuid + '\n' + number + '\n';
  return key + std::to_string(seen[key]++);
}

// One pin end of an edited symbol.
struct PinEnd {
  std::string key;
  const PlacedSymbolPins* symbol = nullptr;
  const sexp::LibPinItem* pin = nullptr;
  sexp::Point at;
};

std::vector<PinEnd> pin_ends(const std::vector<PlacedSymbolPins>& symbols) {
  std::vector<PinEnd> out;
  std::unordered_map<std::string, std::size_t> seen;
  for (const PlacedSymbolPins& s : symbols) {
    if (!s.symbol.uuid) continue;
    for (const sexp::LibPinItem& pin : s.pins) {
      out.push_back(PinEnd{pin_key(seen, *s.symbol.uuid, pin.number), &s, &pin, sexp::pin_position(pin, s.placement)});
    }
  }
  return out;
}

// The wire end at p, if a wire ends there.
std::optional<sexp::Point> wire_end_at(const sexp::WireGrid& grid, sexp::Point p) {
  std::optional<sexp::Point> found;
  grid.visit_ends_near(p, [&](std::size_t j, int end) {
    const sexp::SegmentItem& w = grid.segment(j);
    found = end == 0 ? sexp::Point{w.x1, w.y1} : sexp::Point{w.x2, w.y2};
    return false;
  });
  return found;
}

// Where a pin that ends at p after the edit meets a wire: a wire's end, else
// p itself on a wire's inside.
std::optional<sexp::Point> wire_met_at(const sexp::WireGrid& grid, sexp::Point p) {
  if (auto end = wire_end_at(grid, p)) return end;
  bool inside = false;
  grid.visit_touching(p, [&](std::size_t) {
    inside = true;
    return false;
  });
  if (inside) return p;
  return std::nullopt;
}

PinWireChange change_of(const PinEnd& end, std::optional<sexp::Point> at, sexp::Point wire_end) {
  return PinWireChange{end.symbol->symbol.reference, false, end.symbol->symbol.unit, end.pin->number, at, wire_end,
                       end.symbol->symbol.uuid};
}

// A part's pins, not a power symbol's: KiCad's netlist lists no pin of a
// symbol whose reference starts with '#'.
bool is_part(const PlacedSymbolPins& s) { return !s.symbol.reference.starts_with('#'); }

struct SideNets {
  std::vector<sexp::SegmentItem> wires;
  std::vector<sexp::LabelItem> labels;
  SchematicConnectivity model;
  SheetNetNaming naming;
};

// A pin of a part with its net, known by its key.
struct NamedPin {
  std::string key;
  std::string reference;
  std::uint32_t unit = 1;
  std::string pin;
  std::optional<std::string> net;
};

// The pins of `pins` (the sheet as use `use` shows it) with their nets
// there, each key led by `prefix`.
void add_named_pins(std::vector<NamedPin>& out, SideNets& s, const SheetPinNets& pins, std::size_t use,
                    const std::string& prefix) {
  std::unordered_map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < pins.symbols.size(); ++i) {
    const PlacedSymbolPins& symbol = pins.symbols[i];
    if (!symbol.symbol.uuid || !is_part(symbol)) continue;
    for (std::size_t j = 0; j < symbol.pins.size(); ++j) {
      out.push_back(NamedPin{prefix + pin_key(seen, *symbol.symbol.uuid, symbol.pins[j].number),
                             symbol.symbol.reference, symbol.symbol.unit, symbol.pins[j].number,
                             pin_named_net(s.naming, use, s.model, pins, i, j).name});
    }
  }
}

// What a KiCad 6 design's root table makes KiCad read of each placed unit
// of the design's sheets in each use ("<instance path>\n<unit uuid>"); empty
// for a later design, whose parts carry their own records.
using TableReadings = std::unordered_map<std::string, UseReading>;

std::string use_key(std::string_view instance_path, std::string_view uuid) {
  std::string key(instance_path);
  key += '\n';
  key += uuid;
  return key;
}

// A rename of the placed units `units` to `to`, in every use that shows
// them as `from`: a designator stands once in a design, so only the use the
// rename asked for does.
struct Rename {
  const std::set<std::string>& units;
  std::string_view from;
  std::string_view to;
};

// Every pin of the design whose net an edit of the sheet `root` can change:
// the sheet's own in each use of it, each part under the designator and
// unit that use shows (a sheet placed twice names one symbol R101 in one use
// and R201 in the other, and their nets apart; a KiCad 6 design keeps both
// in its root's table), then the pins of the other sheets on nets their
// labels, power entries or sheet pins drive. `rename`, when given, is a
// rename the sheet is to show.
std::vector<NamedPin> design_pins(SideNets& s, sexp::SexpNode root, const TableReadings& table,
                                  const Rename* rename = nullptr) {
  std::vector<NamedPin> out;
  std::unordered_map<std::string_view, sexp::SexpNode> node_of;
  for (sexp::SexpNode symbol : sexp::sexp_children_named(root, "symbol"))
    if (auto uuid = sexp::sexp_child_value(symbol, "uuid")) node_of.emplace(*uuid, symbol);
  for (std::size_t u = 0; u < s.naming.uses.size(); ++u) {
    const std::string& path = s.naming.uses[u].instance_path;
    auto node = [&](const sexp::PlacedSymbolItem& symbol) -> std::optional<sexp::SexpNode> {
      if (!symbol.uuid) return std::nullopt;
      auto it = node_of.find(*symbol.uuid);
      return it == node_of.end() ? std::nullopt : std::optional(it->second);
    };
    auto reading = [&](const sexp::PlacedSymbolItem& symbol) -> const UseReading* {
      if (table.empty() || !symbol.uuid) return nullptr;
      auto it = table.find(use_key(path, *symbol.uuid));
      return it == table.end() ? nullptr : &it->second;
    };
    const PinNetReference reference_of = [&](const PlacedSymbolPins& p) {
      std::string reference = p.symbol.reference;
      if (const UseReading* r = reading(p.symbol)) reference = r->reference;
      else if (auto n = node(p.symbol)) reference = reference_in_use(*n, path);
      if (rename && p.symbol.uuid && rename->units.contains(*p.symbol.uuid) && reference == rename->from)
        return std::string(rename->to);
      return reference;
    };
    const PinNetUnit unit_of = [&](const sexp::PlacedSymbolItem& symbol) -> std::optional<std::uint32_t> {
      if (const UseReading* r = reading(symbol)) return r->unit;
      auto n = node(symbol);
      if (!n) return std::nullopt;
      return unit_in_use(*n, path, symbol.unit);
    };
    SheetPinNets pins = sheet_pin_nets(root, s.model, reference_of, unit_of);
    for (PlacedSymbolPins& p : pins.symbols) p.symbol.reference = reference_of(p);
    add_named_pins(out, s, pins, u, path + '\n');
  }
  for (const SheetNetNaming::PinElsewhere& p : s.naming.elsewhere) {
    std::string reference = p.reference;
    std::uint32_t unit = p.unit;
    if (auto r = table.find(use_key(p.instance_path, p.uuid)); r != table.end()) {
      reference = r->second.reference;
      unit = r->second.unit;
    }
    out.push_back(NamedPin{p.instance_path + '\n' + p.uuid + '\n' + p.number + '\n' + std::to_string(p.nth),
                           std::move(reference), unit, p.number, p.net});
  }
  return out;
}

// The pins of `after` whose net is not the one they had in `before`, then
// the pins of `before` that `after` lacks.
std::vector<PinNetChange> compared(const std::vector<NamedPin>& before, const std::vector<NamedPin>& after) {
  std::unordered_map<std::string_view, const NamedPin*> before_of;
  before_of.reserve(before.size());
  for (const NamedPin& p : before) before_of.emplace(p.key, &p);
  std::vector<PinNetChange> out;
  std::unordered_map<std::string_view, bool> kept;
  kept.reserve(after.size());
  for (const NamedPin& p : after) {
    kept.emplace(p.key, true);
    const auto was = before_of.find(p.key);
    std::optional<std::string> net_before = was == before_of.end() ? std::nullopt : was->second->net;
    if (was != before_of.end() && net_before == p.net) continue;
    out.push_back(PinNetChange{p.reference, p.unit, p.pin, std::move(net_before), p.net});
  }
  for (const NamedPin& p : before)
    if (!kept.contains(p.key)) out.push_back(PinNetChange{p.reference, p.unit, p.pin, p.net, std::nullopt});
  return out;
}

// The sheet's project, and what its root's table makes KiCad read where the
// design is KiCad 6's: its files' trees are those the proof of the project
// parsed, kept in `read`.
struct SheetDesign {
  SheetProject project;
  TableReadings table;
};

SheetDesign design_of(const std::filesystem::path& file, sexp::SexpNode root, schematic::ParsedSchematicFiles& read) {
  const schematic::ParsedSchematicFile own{file, root};
  const ProjectOwnership owner = schematic::prove_project_ownership(file, &own, &read);
  SheetDesign out{sheet_project(file, root, owner), {}};
  const auto version = sexp::document_format_version(root.source_text());
  if (!version || *version > kLastUseTableFormat) return out;
  auto held = std::make_shared<schematic::ParsedSchematicFiles>(std::move(read));
  auto design = use_table_design(file, root.source_text(), root, owner, held);
  read = std::move(*held);
  // A design whose table cannot be read names its parts by their own fields.
  if (!design || !*design) return out;
  std::set<std::filesystem::path> done;
  for (const schematic::SheetUse& use : (*design)->sheets) {
    if (!done.insert(use.file).second) continue;
    std::optional<sexp::SexpNode> tree;
    if (schematic::same_file_path(use.file, file)) tree = root;
    else if (const sexp::SexpTree* t = read.find(use.file)) tree = t->root();
    if (!tree) continue;
    for (UseReading& r : use_table_readings(**design, use.file, *tree))
      out.table.emplace(use_key(r.instance_path, r.uuid), std::move(r));
  }
  return out;
}

// The sheet's nets; with `whole`, the design's pins of other sheets too.
std::unique_ptr<SideNets> side_nets(const SheetProject& project, const std::filesystem::path& file,
                                    sexp::SexpNode root, schematic::ParsedSchematicFiles& read, bool whole = false) {
  auto nets = std::make_unique<SideNets>();
  nets->wires = sexp::read_wires(root);
  nets->labels = sexp::collect_net_labels(root);
  nets->model = build_sch_connectivity(root, nets->wires, nets->labels);
  nets->naming = whole ? name_design_nets(project, file, root, nets->labels, nets->model, read)
                       : name_sheet_nets(project, file, root, nets->labels, nets->model, read);
  return nets;
}

}  // namespace

PinWireChanges pin_wire_changes(const std::vector<PlacedSymbolPins>& before,
                                const std::vector<PlacedSymbolPins>& after,
                                std::span<const sexp::SegmentItem> wires) {
  PinWireChanges out;
  if (wires.empty()) return out;
  const sexp::WireGrid grid(wires, kTolerance, sexp::BoxGrid::kOffGridOrigin);
  const std::vector<PinEnd> old_ends = pin_ends(before);
  const std::vector<PinEnd> new_ends = pin_ends(after);
  std::unordered_map<std::string_view, const PinEnd*> new_of;
  new_of.reserve(new_ends.size());
  for (const PinEnd& e : new_ends) new_of.emplace(e.key, &e);
  std::unordered_map<std::string_view, bool> wired_before;
  wired_before.reserve(old_ends.size());
  for (const PinEnd& e : old_ends) {
    const std::optional<sexp::Point> end = wire_end_at(grid, e.at);
    wired_before.emplace(e.key, end.has_value());
    if (!end) continue;
    const auto found = new_of.find(e.key);
    if (found == new_of.end()) {
      out.off.push_back(change_of(e, std::nullopt, *end));
      continue;
    }
    if (!wire_met_at(grid, found->second->at)) out.off.push_back(change_of(*found->second, found->second->at, *end));
  }
  for (const PinEnd& e : new_ends) {
    if (auto was = wired_before.find(e.key); was != wired_before.end() && was->second) continue;
    if (auto met = wire_met_at(grid, e.at)) out.onto.push_back(change_of(e, e.at, *met));
  }
  return out;
}

namespace {

// The pins of the sheets `sheets` of `root`, each by its sheet's UUID and
// its own: a pin renamed or moved is still the pin it was, and a pin
// deleted shifts none of the others onto its place. Where a pin of a sheet
// on either side has no UUID or shares one, the sheet's pins go by their
// place among its pins instead: no edit reorders a sheet's pins, and a new
// one comes after the others.
struct SheetPinEnd {
  std::string key;
  std::string sheet;
  std::string pin;
  sexp::Point at;
  std::string sheet_uuid;
  std::string uuid;
};

std::vector<SheetPinEnd> sheet_pin_ends(sexp::SexpNode root, const std::set<std::string>& sheets) {
  // The pins' UUIDs, in the order and with the skips of read_sheet_pins.
  std::vector<std::string> uuids;
  for (sexp::SexpNode sheet : sexp::sexp_children_named(root, "sheet"))
    for (sexp::SexpNode pin : sexp::sexp_children_named(sheet, "pin"))
      if (sexp::node_point(pin)) uuids.emplace_back(sexp::sexp_child_value(pin, "uuid").value_or(""));
  std::vector<SheetPinEnd> out;
  std::size_t i = 0;
  for (const sexp::SheetPinItem& p : sexp::read_sheet_pins(root)) {
    std::string uuid = i < uuids.size() ? std::move(uuids[i]) : std::string();
    ++i;
    if (!p.sheet_uuid.empty() && sheets.contains(p.sheet_uuid))
      out.push_back(SheetPinEnd{{}, p.sheet_name, p.name, p.at, p.sheet_uuid, std::move(uuid)});
  }
  return out;
}

struct MatchedSheetPinEnds {
  std::vector<SheetPinEnd> before, after;
};

MatchedSheetPinEnds matched_sheet_pin_ends(sexp::SexpNode before, sexp::SexpNode after,
                                           const std::set<std::string>& sheets) {
  MatchedSheetPinEnds out{sheet_pin_ends(before, sheets), sheet_pin_ends(after, sheets)};
  std::set<std::string_view> by_place;
  for (const auto* side : {&out.before, &out.after}) {
    std::set<std::pair<std::string_view, std::string_view>> uuids;
    for (const SheetPinEnd& e : *side)
      if (e.uuid.empty() || !uuids.emplace(e.sheet_uuid, e.uuid).second) by_place.insert(e.sheet_uuid);
  }
  for (auto* side : {&out.before, &out.after}) {
    std::unordered_map<std::string, std::size_t> seen;
    for (SheetPinEnd& e : *side) {
      const std::size_t place = seen[e.sheet_uuid]++;
      e.key = e.sheet_uuid + '\n' + (by_place.contains(e.sheet_uuid) ? std::to_string(place) : e.uuid);
    }
  }
  return out;
}

}  // namespace

PinWireChanges sheet_pin_wire_changes(sexp::SexpNode before, sexp::SexpNode after, const std::set<std::string>& sheets) {
  PinWireChanges out;
  const std::vector<sexp::SegmentItem> wires = sexp::read_wires(before);
  if (wires.empty()) return out;
  const sexp::WireGrid grid(wires, kTolerance, sexp::BoxGrid::kOffGridOrigin);
  const auto [old_ends, new_ends] = matched_sheet_pin_ends(before, after, sheets);
  std::unordered_map<std::string_view, const SheetPinEnd*> new_of;
  for (const SheetPinEnd& e : new_ends) new_of.emplace(e.key, &e);
  std::unordered_map<std::string_view, bool> wired_before;
  auto change = [](const SheetPinEnd& e, std::optional<sexp::Point> at, sexp::Point wire_end) {
    return PinWireChange{e.sheet, true, 1, e.pin, at, wire_end};
  };
  for (const SheetPinEnd& e : old_ends) {
    const std::optional<sexp::Point> end = wire_end_at(grid, e.at);
    wired_before.emplace(e.key, end.has_value());
    if (!end) continue;
    const auto found = new_of.find(e.key);
    if (found == new_of.end()) out.off.push_back(change(e, std::nullopt, *end));
    else if (!wire_end_at(grid, found->second->at)) out.off.push_back(change(*found->second, found->second->at, *end));
  }
  for (const SheetPinEnd& e : new_ends) {
    if (auto was = wired_before.find(e.key); was != wired_before.end() && was->second) continue;
    if (auto met = wire_end_at(grid, e.at)) out.onto.push_back(change(e, e.at, *met));
  }
  return out;
}

PinWireChanges pin_wire_changes(sexp::SexpNode before, sexp::SexpNode after, const std::set<std::string>& edited) {
  const std::vector<sexp::SegmentItem> wires = sexp::read_wires(before);
  return pin_wire_changes(find_lib_symbol(before, edited), find_lib_symbol(after, edited), wires);
}

std::optional<std::vector<PinNetChange>> pin_net_changes(const std::filesystem::path& file, sexp::SexpNode before,
                                                         sexp::SexpNode after, schematic::ParsedSchematicFiles& held) {
  // The design's files read for the sheet's project and the naming of the
  // side before serve the side after: only the sheet itself changed.
  const SheetDesign design = design_of(file, before, held);
  const std::unique_ptr<SideNets> old_side = side_nets(design.project, file, before, held, true);
  const std::unique_ptr<SideNets> new_side = side_nets(design.project, file, after, held, true);
  return compared(design_pins(*old_side, before, design.table), design_pins(*new_side, after, design.table));
}

std::optional<std::vector<PinNetChange>> pin_net_changes_of_rename(const std::filesystem::path& file,
                                                                   sexp::SexpNode root,
                                                                   const std::set<std::string>& units,
                                                                   const std::string& from, const std::string& to,
                                                                   schematic::ParsedSchematicFiles& held) {
  const SheetDesign design = design_of(file, root, held);
  std::unique_ptr<SideNets> nets = side_nets(design.project, file, root, held);
  // The sheet as it stands with the units under their new reference: a
  // rename moves nothing, so only the names the pins make change.
  const Rename rename{units, from, to};
  return compared(design_pins(*nets, root, design.table), design_pins(*nets, root, design.table, &rename));
}

PinWireChanges pin_wire_changes_in_uses(const std::filesystem::path& file, sexp::SexpNode root,
                                        const PinWireChanges& changes, schematic::ParsedSchematicFiles& held) {
  if (changes.off.empty() && changes.onto.empty()) return changes;
  const SheetDesign design = design_of(file, root, held);
  std::unordered_map<std::string_view, sexp::SexpNode> node_of;
  for (sexp::SexpNode symbol : sexp::sexp_children_named(root, "symbol"))
    if (auto uuid = sexp::sexp_child_value(symbol, "uuid")) node_of.emplace(*uuid, symbol);
  auto in_uses = [&](const std::vector<PinWireChange>& rows) {
    std::vector<PinWireChange> out;
    for (std::size_t u = 0; u < design.project.instance_paths.size(); ++u) {
      const std::string& path = design.project.instance_paths[u];
      for (const PinWireChange& c : rows) {
        if (c.of_sheet) {
          if (u == 0) out.push_back(c);
          continue;
        }
        PinWireChange named = c;
        const auto n = c.uuid ? node_of.find(*c.uuid) : node_of.end();
        // The unit the sheet draws, whose pins the change was found on.
        std::optional<std::uint32_t> drawn, shown_unit;
        if (n != node_of.end())
          if (auto item = sexp::read_placed_symbol(n->second)) drawn = item->unit;
        if (c.uuid) {
          if (auto r = design.table.find(use_key(path, *c.uuid)); r != design.table.end()) {
            named.reference = r->second.reference;
            shown_unit = r->second.unit;
          } else if (n != node_of.end()) {
            if (std::string shown = reference_in_use(n->second, path); !shown.empty()) named.reference = shown;
            if (drawn) shown_unit = unit_in_use(n->second, path, *drawn);
          }
        }
        // A use that shows another unit of the part there has other pins at
        // these ends, which this change does not name: no row is better
        // than a row naming a pin KiCad does not place there.
        if (drawn && shown_unit && *drawn != *shown_unit) continue;
        out.push_back(std::move(named));
      }
    }
    return out;
  };
  return PinWireChanges{in_uses(changes.off), in_uses(changes.onto)};
}

std::optional<std::vector<PinNetChange>> nets_changed_by_move(const std::filesystem::path& file,
                                                              sexp::SexpNode before, const PinWireChanges& wired,
                                                              std::optional<sexp::SexpNode> written,
                                                              schematic::ParsedSchematicFiles& held) {
  if (wired.off.empty() && wired.onto.empty()) return std::vector<PinNetChange>{};
  if (!written) return std::nullopt;
  return pin_net_changes(file, before, *written, held);
}

std::optional<std::vector<PinNetChange>> nets_changed_by_sheet_edit(const std::filesystem::path& file,
                                                                    sexp::SexpNode before, sexp::SexpNode after,
                                                                    const std::set<std::string>& sheets,
                                                                    const PinWireChanges& wired,
                                                                    schematic::ParsedSchematicFiles& held) {
  // A pin renamed joins another hierarchical label of the sheet below, where
  // it stands.
  const auto [old_ends, new_ends] = matched_sheet_pin_ends(before, after, sheets);
  std::unordered_map<std::string_view, const SheetPinEnd*> new_of;
  for (const SheetPinEnd& e : new_ends) new_of.emplace(e.key, &e);
  const bool renamed = std::any_of(old_ends.begin(), old_ends.end(), [&](const SheetPinEnd& e) {
    const auto found = new_of.find(e.key);
    return found != new_of.end() && found->second->pin != e.pin;
  });
  if (renamed) return pin_net_changes(file, before, after, held);
  return nets_changed_by_move(file, before, wired, after, held);
}

}  // namespace tolvane::core
