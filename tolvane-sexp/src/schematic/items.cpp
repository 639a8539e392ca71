/*
 * Turns the nodes of a schematic tree into plain records such as wires, junctions, labels, sheet
 * pins and placed symbols. The list readers take the root and scan its direct children by name, so
 * their results follow the order of the file within each name. Segments, points, sheet pins and
 * placed symbols without usable coordinates are left out, while labels and bus entries are kept
 * with what they have. The lookups at the top are shared with the pin and bound readers, which
 * keeps positions and texts read by one set of rules.
 */
#include "tolvane_sexp/schematic_items.hpp"

#include <cmath>

#include "common.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::sexp {

namespace schematic_detail {

std::optional<std::string_view> element_text(SexpNode list, std::size_t i) {
  auto e = list.element(i);
  if (!e || e->is_list()) return std::nullopt;
  return e->text();
}

std::optional<std::string> optional_uuid(SexpNode item) {
  auto child = sexp_find_child(item, "uuid");
  if (!child) return std::nullopt;
  auto v = element_text(*child, 1);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<Point> child_point(SexpNode item, std::string_view name) {
  auto child = sexp_find_child(item, name);
  if (!child) return std::nullopt;
  auto x = sexp_item_f64(*child, 1);
  auto y = sexp_item_f64(*child, 2);
  // Both coordinates must be numbers; half a point is treated as no point.
  if (!x || !y) return std::nullopt;
  return Point{*x, *y};
}

std::optional<ItemAt> at_with_three_elements(SexpNode item) {
  auto at = sexp_find_child(item, "at");
  // The head counts as an element, so (at 1 2) has three and passes, with angle 0. An angle that
  // is not a number also reads as 0.
  if (!at || at->size() < 3) return std::nullopt;
  auto x = sexp_item_f64(*at, 1);
  auto y = sexp_item_f64(*at, 2);
  if (!x || !y) return std::nullopt;
  return ItemAt{*x, *y, sexp_item_f64(*at, 3).value_or(0.0)};
}

}  // namespace schematic_detail

using namespace schematic_detail;

Result<LoadedSexpDocument> load_sexp_document(const std::filesystem::path& path) {
  // A failed read or parse returns at once with its own error, so a caller gets both text and tree
  // or neither.
  TOLVANE_ASSIGN_OR_RETURN(auto text, read_document(path));
  TOLVANE_ASSIGN_OR_RETURN(auto tree, parse_kicad_file_text(text, path));
  return LoadedSexpDocument{std::move(text), std::move(tree)};
}

std::optional<SegmentItem> read_segment(SexpNode item) {
  SegmentItem out;
  // The presence of pts decides the form: if its points are unusable the item fails, with no
  // fallback to start and end.
  if (auto pts = sexp_find_child(item, "pts")) {
    // The first two xy lists; a sheet holds thousands of wires, so none is
    // collected.
    std::optional<SexpNode> xys[2];
    for (SexpNode child : *pts) {
      if (!child.is_list() || !child.has_head("xy")) continue;
      if (xys[0]) {
        xys[1] = child;
        break;
      }
      xys[0] = child;
    }
    // The second slot is filled only after the first, so this one test covers both. Points after
    // the second are ignored.
    if (!xys[1]) return std::nullopt;
    auto x1 = sexp_item_f64(*xys[0], 1), y1 = sexp_item_f64(*xys[0], 2);
    auto x2 = sexp_item_f64(*xys[1], 1), y2 = sexp_item_f64(*xys[1], 2);
    if (!x1 || !y1 || !x2 || !y2) return std::nullopt;
    out.x1 = *x1, out.y1 = *y1, out.x2 = *x2, out.y2 = *y2;
  } else {
    auto start = child_point(item, "start");
    auto end = child_point(item, "end");
    if (!start || !end) return std::nullopt;
    out.x1 = start->x, out.y1 = start->y, out.x2 = end->x, out.y2 = end->y;
  }
  out.uuid = optional_uuid(item);
  return out;
}

namespace {

std::vector<SegmentItem> read_segments_named(SexpNode root, std::string_view name) {
  std::vector<SegmentItem> out;
  for (SexpNode n : sexp_children_named(root, name)) {
    // Unreadable items are skipped, so an index into the result need not match the position among
    // the nodes.
    if (auto s = read_segment(n)) out.push_back(std::move(*s));
  }
  return out;
}

std::vector<Point> read_points_named(SexpNode root, std::string_view name) {
  std::vector<Point> out;
  for (SexpNode n : sexp_children_named(root, name)) {
    if (auto p = node_point(n)) out.push_back(*p);
  }
  return out;
}

std::optional<BusEntrySize> child_size(SexpNode item) {
  auto p = child_point(item, "size");
  if (!p) return std::nullopt;
  return BusEntrySize{p->x, p->y};
}

}  // namespace

std::vector<SegmentItem> read_wires(SexpNode root) { return read_segments_named(root, "wire"); }
std::vector<SegmentItem> read_buses(SexpNode root) { return read_segments_named(root, "bus"); }

std::optional<Point> node_point(SexpNode item) { return child_point(item, "at"); }

std::optional<ItemAt> node_at(SexpNode item) {
  auto at = sexp_find_child(item, "at");
  if (!at) return std::nullopt;
  auto x = sexp_item_f64(*at, 1);
  auto y = sexp_item_f64(*at, 2);
  if (!x || !y) return std::nullopt;
  // Gives the same result as at_with_three_elements without the size test, since a list that is
  // too short already fails on its missing coordinate.
  return ItemAt{*x, *y, sexp_item_f64(*at, 3).value_or(0.0)};
}

std::vector<Point> read_junctions(SexpNode root) { return read_points_named(root, "junction"); }
std::vector<Point> read_no_connects(SexpNode root) { return read_points_named(root, "no_connect"); }

std::vector<Point> read_sheet_nodes(SexpNode root) {
  std::vector<Point> out;
  for (SexpNode sheet : sexp_children_named(root, "sheet")) {
    // Pins sit inside their sheet node, not under the root, hence the two levels.
    for (SexpNode pin : sexp_children_named(sheet, "pin")) {
      if (auto p = node_point(pin)) out.push_back(*p);
    }
  }
  return out;
}

namespace {

// A KiCad 6 sheet's name is its field (id 0), whatever the field is called:
// a KiCad 6 set to another language wrote the field names in it.
std::string sheet_name_of(SexpNode sheet) {
  for (SexpNode p : sexp_children_named(sheet, "property")) {
    auto id = sexp_find_child(p, "id");
    // An id without text compares unequal to "0". The field with id 0 settles the name even when
    // its value is missing or empty; the names below are then not tried.
    if (id && element_text(*id, 1) == std::string_view("0")) return std::string(element_text(p, 2).value_or(""));
  }
  std::string name = symbol_property_text(sheet, "Sheetname");
  // symbol_property_text gives an empty string for both a missing and an empty field, so either
  // one leads to the second spelling.
  if (name.empty()) name = symbol_property_text(sheet, "Sheet name");
  return name;
}

}  // namespace

std::vector<SheetPinItem> read_sheet_pins(SexpNode root) {
  std::vector<SheetPinItem> out;
  for (SexpNode sheet : sexp_children_named(root, "sheet")) {
    // Name and uuid belong to the sheet, so they are read once and copied into each of its pins.
    const std::string sheet_name = sheet_name_of(sheet);
    const std::string uuid(sexp_child_value(sheet, "uuid").value_or(""));
    for (SexpNode pin : sexp_children_named(sheet, "pin")) {
      auto p = node_point(pin);
      // A pin without a position is dropped, but one without a name is kept with an empty name.
      if (!p) continue;
      out.push_back(SheetPinItem{sheet_name, std::string(element_text(pin, 1).value_or("")), *p, uuid});
    }
  }
  return out;
}

std::vector<BusEntryItem> read_bus_entries(SexpNode root) {
  std::vector<BusEntryItem> out;
  for (SexpNode n : sexp_children_named(root, "bus_entry")) {
    // An entry stays in the list even without position or size; rect_from_at_size is where that
    // matters.
    out.push_back(BusEntryItem{child_point(n, "at"), child_size(n), optional_uuid(n)});
  }
  return out;
}

std::optional<std::array<double, 4>> rect_from_at_size(const BusEntryItem& entry) {
  if (!entry.at || !entry.size) return std::nullopt;
  double x = entry.at->x, y = entry.at->y, w = entry.size->w, h = entry.size->h;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
  // The corners are not sorted. Position (10, 10) with size (2, -3) gives {10, 10, 12, 7}, so the
  // second corner may be the smaller one.
  return std::array<double, 4>{x, y, x + w, y + h};
}

std::vector<LabelItem> read_labels(SexpNode root) {
  static constexpr std::pair<std::string_view, LabelKind> kPasses[] = {
      {"label", LabelKind::local}, {"global_label", LabelKind::global}, {"hierarchical_label", LabelKind::hierarchical}};
  std::vector<LabelItem> out;
  // One pass per kind, so the result holds all local labels, then the global, then the
  // hierarchical ones, not the mixed order of the file.
  for (const auto& [name, kind] : kPasses) {
    for (SexpNode n : sexp_children_named(root, name)) {
      LabelItem label;
      label.text = std::string(element_text(n, 1).value_or(""));
      // A label with no usable position is still added and keeps the initial coordinates of
      // LabelItem.
      if (auto at = at_with_three_elements(n)) label.x = at->x, label.y = at->y, label.angle = at->angle;
      label.uuid = optional_uuid(n);
      label.kind = kind;
      out.push_back(std::move(label));
    }
  }
  return out;
}

std::string symbol_property_text(SexpNode node, std::string_view name) {
  for (SexpNode p : node) {
    if (!p.is_list() || !p.has_head("property")) continue;
    auto n = element_text(p, 1);
    if (!n || *n != name) continue;
    // The first property of that name ends the search even if it has no value, so a later
    // duplicate is not looked at.
    return std::string(element_text(p, 2).value_or(""));
  }
  return {};
}

namespace {

std::uint32_t saturate_unit(double v) {
  // Converting a double outside the range of the target type is undefined, so NaN and both ends
  // are handled before the cast. -1 gives 0, 2.9 gives 2 and 1e12 gives 4294967295.
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<PlacedSymbolItem> read_placed_symbol(SexpNode symbol) {
  // The first child list of each name the record reads, and the first
  // property of each name, found in one pass over the symbol's children.
  std::optional<SexpNode> lib_id, lib_name, at, mirror, uuid, unit, convert, body_style;
  std::optional<SexpNode> reference, value, footprint;
  // Keeps the first child of each name, the same choice sexp_find_child makes, so duplicates do
  // not override it.
  const auto first = [](std::optional<SexpNode>& slot, SexpNode child) {
    if (!slot) slot = child;
  };
  for (SexpNode child : symbol) {
    if (!child.is_list() || child.size() == 0) continue;
    const SexpNode head = *child.begin();
    if (head.is_list()) continue;
    const std::string_view h = head.text();
    if (h == "property") {
      auto name = element_text(child, 1);
      if (!name) continue;
      if (*name == "Reference") first(reference, child);
      else if (*name == "Value") first(value, child);
      else if (*name == "Footprint") first(footprint, child);
    } else if (h == "lib_id") first(lib_id, child);
    else if (h == "lib_name") first(lib_name, child);
    else if (h == "at") first(at, child);
    else if (h == "mirror") first(mirror, child);
    else if (h == "uuid") first(uuid, child);
    else if (h == "unit") first(unit, child);
    else if (h == "convert") first(convert, child);
    else if (h == "body_style") first(body_style, child);
  }
  PlacedSymbolItem out;
  // A text lib_id and a numeric position are required; without either the symbol is not reported.
  // The other fields have fallbacks.
  if (!lib_id) return std::nullopt;
  auto id = element_text(*lib_id, 1);
  if (!id) return std::nullopt;
  out.lib_id = std::string(*id);
  // Kept apart from lib_id because sexp_find_lib_symbol looks for this name instead whenever it is
  // set.
  if (lib_name) {
    if (auto v = element_text(*lib_name, 1)) out.lib_name = std::string(*v);
  }
  // The same rule as at_with_three_elements, applied to the node already found above.
  if (!at || at->size() < 3) return std::nullopt;
  auto x = sexp_item_f64(*at, 1);
  auto y = sexp_item_f64(*at, 2);
  if (!x || !y) return std::nullopt;
  out.x = *x, out.y = *y, out.angle = sexp_item_f64(*at, 3).value_or(0.0);
  if (mirror) {
    if (auto v = element_text(*mirror, 1)) {
      // "xy" sets both flags; any other text clears both.
      out.mirror_x = *v == "x" || *v == "xy";
      out.mirror_y = *v == "y" || *v == "xy";
    }
  }
  if (uuid) {
    if (auto v = element_text(*uuid, 1)) out.uuid = std::string(*v);
  }
  const auto number = [](const std::optional<SexpNode>& list) -> std::optional<double> {
    if (!list) return std::nullopt;
    auto v = element_text(*list, 1);
    if (!v) return std::nullopt;
    return parse_sexp_number(*v);
  };
  auto unit_number = number(unit);
  // A missing or non-numeric unit means 1, but a written 0 or a negative number gives 0.
  out.unit = unit_number ? saturate_unit(*unit_number) : 1;
  auto style = number(convert);
  // body_style is consulted only when convert is missing or not a number; if both fail, the style
  // is 1.
  if (!style) style = number(body_style);
  out.body_style = style ? saturate_unit(*style) : 1;
  const auto property = [](const std::optional<SexpNode>& p) {
    // A missing property and one without a value both give an empty string, so callers cannot tell
    // them apart.
    return p ? std::string(element_text(*p, 2).value_or("")) : std::string();
  };
  out.reference = property(reference);
  out.value = property(value);
  out.footprint = property(footprint);
  return out;
}

std::vector<PlacedSymbolItem> read_placed_symbols(SexpNode root) {
  std::vector<PlacedSymbolItem> out;
  // Only symbols directly under the root are placed ones; the definitions inside lib_symbols are
  // one level deeper and are not reached.
  for (SexpNode n : sexp_children_named(root, "symbol")) {
    if (auto s = read_placed_symbol(n)) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace tolvane::sexp
