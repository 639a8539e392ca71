/*
 * Converts placed schematic symbols between the generic node tree and the SchematicSymbol struct,
 * and edits them in struct form. symbol_from_node pulls the lists it knows into typed fields and
 * properties and keeps the rest as raw nodes in other_children; symbol_to_node writes both back in
 * a fixed order. Per-project instance data stays in those raw nodes, so the instance functions
 * walk or edit other_children directly. Field positions likewise stay as at nodes inside each
 * property, in the same coordinates as the symbol itself, which is why moving or turning a symbol
 * has to rewrite them too.
 */
#include "tolvane_schematic_editor/symbol.hpp"

#include <array>
#include <cmath>
#include <functional>

#include "tolvane_schematic_editor/schematic.hpp"

namespace tolvane::schematic {
namespace {

SchematicError missing(std::string field) { return SchematicError{SchematicError::MissingField{std::move(field)}}; }

// Heads that symbol_from_node reads into fields, so their first occurrence is not kept in
// other_children. A head added here must also be read there and written by symbol_to_node, or its
// data is lost on a round trip.
constexpr std::array<std::string_view, 11> kSingleLists{"lib_name", "lib_id", "at", "mirror", "unit",
                                                        "exclude_from_sim", "in_bom", "on_board", "dnp",
                                                        "fields_autoplaced", "uuid"};

// Takes null so that a find_child result can be passed in unchecked; a missing node and a node
// without a value both give nullopt.
std::optional<std::string> value_of(const SchematicNode* n) {
  if (!n) return std::nullopt;
  auto v = node_value(*n);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Applies `f` to every readable field position in place.
void for_each_field_at(std::vector<SymbolProperty>& props,
                       const std::function<SchematicPosition(const SchematicPosition&)>& f) {
  for (auto& p : props)
    for (auto& c : p.children)
      if (c.is_list_named("at"))
        if (auto pos = position_from_node(c)) c = at_node(f(*pos));
}

// The first property with the name wins. The view borrows from s, so it holds only while that
// property stays in place and unchanged. An empty value is still returned, unlike a missing
// property.
std::optional<std::string_view> field(const SchematicSymbol& s, std::string_view name) {
  for (const auto& p : s.properties)
    if (p.name == name) return std::string_view(p.value);
  return std::nullopt;
}

SchematicNode yes_no(std::string_view head, bool v) { return list_node(head, {SchematicNode::atom(v ? "yes" : "no")}); }

}  // namespace

// Accepts decimal digits after at most one plus sign: +7 gives 7, while a lone plus, a minus, a
// space or empty text gives nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps v far from 64-bit overflow however long the text is:
    // 4294967295 passes, 4294967296 is refused.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Reads the optional private flag, the name and the value by position, then keeps whatever follows
// as raw children. On nullopt, symbol_from_node stores the whole node in other_children instead.
std::optional<SymbolProperty> property_from_node(const SchematicNode& node) {
  if (!node.is_list() || node.children.size() < 2) return std::nullopt;
  SymbolProperty p;
  std::size_t i = 1;
  if (node.children[1].is_atom() && node.children[1].text == "private") {
    if (node.children.size() < 3 || node.children[2].is_list()) return std::nullopt;
    p.is_private = true;
    i = 2;
  }
  if (i >= node.children.size() || node.children[i].is_list()) return std::nullopt;
  p.name = node.children[i].text;
  ++i;
  if (i >= node.children.size() || node.children[i].is_list()) return std::nullopt;
  p.value = node.children[i].text;
  for (++i; i < node.children.size(); ++i) p.children.push_back(node.children[i]);
  return p;
}

SchematicNode property_to_node(const SymbolProperty& p) {
  std::vector<SchematicNode> c;
  if (p.is_private) c.push_back(SchematicNode::atom("private"));
  c.push_back(SchematicNode::quoted(p.name));
  c.push_back(SchematicNode::quoted(p.value));
  for (const auto& ch : p.children) c.push_back(ch);
  return list_node("property", std::move(c));
}

// The new property has no at child, so moving or rotating the symbol finds nothing to adjust in
// it.
SymbolProperty new_symbol_property(std::string name, std::string value) {
  return SymbolProperty{std::move(name), std::move(value), false, {}};
}

// Only lib_id and a readable at are required; without them the symbol is refused. Other lists fall
// back to a default when absent or unreadable.
SchResult<SchematicSymbol> symbol_from_node(const SchematicNode& node) {
  SchematicSymbol s;
  auto lib_id = value_of(find_child(node, "lib_id"));
  if (!lib_id) return std::unexpected(missing("lib_id"));
  const SchematicNode* at = find_child(node, "at");
  auto pos = at ? position_from_node(*at) : std::nullopt;
  if (!pos) return std::unexpected(missing("at"));
  s.lib_id = std::move(*lib_id);
  s.at = *pos;
  s.lib_name = value_of(find_child(node, "lib_name"));
  s.mirror = value_of(find_child(node, "mirror"));
  // A unit that is present but not a valid number becomes 1.
  if (auto u = value_of(find_child(node, "unit"))) s.unit = parse_u32(*u).value_or(1);
  if (auto* n = find_child(node, "exclude_from_sim")) s.exclude_from_sim = node_bool(*n);
  if (auto* n = find_child(node, "in_bom")) s.in_bom = node_bool(*n).value_or(true);
  if (auto* n = find_child(node, "on_board")) s.on_board = node_bool(*n).value_or(true);
  if (auto* n = find_child(node, "dnp")) s.dnp = node_bool(*n).value_or(false);
  // KiCad reads a bare (fields_autoplaced) as yes, as older files write it.
  if (auto* n = find_child(node, "fields_autoplaced")) s.fields_autoplaced = node_bool(*n).value_or(true);
  s.uuid = value_of(find_child(node, "uuid")).value_or("");
  // Marks the heads already met, by index in kSingleLists. Given two uuid lists, the first sets
  // seen[10] and counts as modelled; the second finds it set and goes to other_children.
  std::array<bool, kSingleLists.size()> seen{};
  for (std::size_t i = 1; i < node.children.size(); ++i) {
    const auto& c = node.children[i];
    if (c.is_list_named("property")) {
      if (auto p = property_from_node(c)) s.properties.push_back(std::move(*p));
      else s.other_children.push_back(c);
      continue;
    }
    bool modelled = false;
    for (std::size_t k = 0; k < kSingleLists.size(); ++k) {
      if (c.is_list_named(kSingleLists[k])) {
        // Only the first of each is read; a repeat is kept rather than lost.
        modelled = !seen[k];
        seen[k] = true;
        break;
      }
    }
    if (!modelled) s.other_children.push_back(c);
  }
  return s;
}

// The output order is fixed and does not follow the order read: modelled lists, then properties,
// then the raw leftovers. in_bom, on_board and dnp are written even at their defaults, while an
// unset optional or a false fields_autoplaced writes nothing.
SchematicNode symbol_to_node(const SchematicSymbol& s) {
  std::vector<SchematicNode> c;
  if (s.lib_name) c.push_back(list_node("lib_name", {SchematicNode::quoted(*s.lib_name)}));
  c.push_back(list_node("lib_id", {SchematicNode::quoted(s.lib_id)}));
  c.push_back(at_node(s.at));
  if (s.mirror) c.push_back(list_node("mirror", {SchematicNode::atom(*s.mirror)}));
  c.push_back(list_node("unit", {SchematicNode::atom(std::to_string(s.unit))}));
  if (s.exclude_from_sim) c.push_back(yes_no("exclude_from_sim", *s.exclude_from_sim));
  c.push_back(yes_no("in_bom", s.in_bom));
  c.push_back(yes_no("on_board", s.on_board));
  c.push_back(yes_no("dnp", s.dnp));
  // As KiCad 8 and later write it; an older file gets the bare form back
  // (conform_to_schematic_version).
  if (s.fields_autoplaced) c.push_back(yes_no("fields_autoplaced", true));
  // The result is compared by address with the elements of other_children, so a child already
  // written at this point is not written again by the last loop.
  const SchematicNode* hoisted = push_uuid_or_first_repeat(c, s.uuid, s.other_children);
  for (const auto& p : s.properties) c.push_back(property_to_node(p));
  for (const auto& o : s.other_children)
    if (&o != hoisted) c.push_back(o);
  return list_node("symbol", std::move(c));
}

// Gives one entry per path list, in document order, so a project with two paths yields two
// entries. Parts that cannot be read stay empty in the entry rather than dropping it.
std::vector<SymbolInstance> symbol_instances(const SchematicSymbol& s) {
  std::vector<SymbolInstance> out;
  for (const auto& inst : s.other_children) {
    if (!inst.is_list_named("instances")) continue;
    for (const SchematicNode* proj : children_named(inst, "project")) {
      auto project = value_of(proj);
      for (const SchematicNode* path : children_named(*proj, "path")) {
        SymbolInstance r;
        // Copied, not moved, because the next path under this project needs it as well.
        r.project = project;
        r.path = value_of(path);
        r.reference = value_of(find_child(*path, "reference"));
        if (auto u = value_of(find_child(*path, "unit"))) r.unit = parse_u32(*u);
        out.push_back(std::move(r));
      }
    }
  }
  return out;
}

// Entries lacking a project or a path are skipped, so the result can be shorter than that of
// symbol_instances.
std::vector<std::pair<std::string, std::string>> collect_symbol_instances(const SchematicSymbol& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& r : symbol_instances(s))
    if (r.project && r.path) out.emplace_back(std::move(*r.project), std::move(*r.path));
  return out;
}

// Finds or creates the instances list, then the project in it, then the path. A matching path
// entry is replaced whole rather than merged; otherwise the new one is appended.
void set_symbol_instance(SchematicSymbol& s, const std::string& project, const std::string& path,
                         const std::string& reference, std::uint32_t unit) {
  SchematicNode* inst = nullptr;
  for (auto& c : s.other_children)
    if (c.is_list_named("instances")) { inst = &c; break; }
  if (!inst) {
    s.other_children.push_back(list_node("instances", {}));
    inst = &s.other_children.back();
  }
  // Points into inst->children, so it is set again after the push_back below, which may move the
  // elements.
  SchematicNode* proj = nullptr;
  for (std::size_t i = 1; i < inst->children.size(); ++i) {
    auto& c = inst->children[i];
    // A project node without a value compares as nullopt and so never matches, even for an empty
    // project name.
    if (c.is_list_named("project") && node_value(c) == std::optional<std::string_view>(project)) { proj = &c; break; }
  }
  if (!proj) {
    inst->children.push_back(list_node("project", {SchematicNode::quoted(project)}));
    proj = &inst->children.back();
  }
  SchematicNode entry = list_node(
      "path", {SchematicNode::quoted(path), list_node("reference", {SchematicNode::quoted(reference)}),
               list_node("unit", {SchematicNode::atom(std::to_string(unit))})});
  for (std::size_t i = 1; i < proj->children.size(); ++i) {
    auto& c = proj->children[i];
    if (c.is_list_named("path") && node_value(c) == std::optional<std::string_view>(path)) {
      c = std::move(entry);
      return;
    }
  }
  proj->children.push_back(std::move(entry));
}

void translate_property_positions(std::vector<SymbolProperty>& props, double dx, double dy) {
  for_each_field_at(props, [&](const SchematicPosition& p) { return SchematicPosition{p.x + dx, p.y + dy, p.angle}; });
}

// Field positions are absolute, not relative to the symbol, so they need the same shift to keep
// their place beside it.
void translate_symbol(SchematicSymbol& s, double dx, double dy) {
  s.at.x += dx;
  s.at.y += dy;
  translate_property_positions(s.properties, dx, dy);
}

// From (10, 20) to (15, 18) the shift is (5, -2), which takes a field at (12, 17) to (17, 15).
void move_symbol_to(SchematicSymbol& s, double x, double y) { translate_symbol(s, x - s.at.x, y - s.at.y); }

namespace {
bool mirror_has(const std::optional<std::string>& m, char c) { return m && m->find(c) != std::string::npos; }
}  // namespace

// Sets an absolute angle and turns the field positions around the symbol by the difference from
// the old one, leaving each field's own angle alone. For a symbol at (100, 100) going from 0 to
// 90, a field at (110, 100) lands at (100, 90).
void rotate_symbol(SchematicSymbol& s, double angle) {
  double a0 = s.at.angle.value_or(0.0);
  s.at.angle = angle;
  double d = angle - a0;
  // Whole turns leave the fields exactly where they are, without rounding drift; the new angle is
  // already stored.
  if (std::fmod(d, 360.0) == 0.0) return;
  // Mirroring on one axis reverses the sense of rotation, so the field above would land at (100,
  // 110). Mirroring on both cancels out.
  if (mirror_has(s.mirror, 'x') != mirror_has(s.mirror, 'y')) d = -d;
  double theta = d * 3.141592653589793 / 180.0;
  double c = std::cos(theta), sn = std::sin(theta);
  double X = s.at.x, Y = s.at.y;
  for_each_field_at(s.properties, [&](const SchematicPosition& p) {
    double dx = p.x - X, dy = p.y - Y;
    return SchematicPosition{X + dx * c + dy * sn, Y - dx * sn + dy * c, p.angle};
  });
}

// Corners may come in any order and the edges count as inside. Only the symbol's anchor is tested,
// not its drawn extent. The pointers refer into sch.symbols and go stale if that vector
// reallocates.
std::vector<const SchematicSymbol*> symbols_in_box(const Schematic& sch, double x1, double y1, double x2, double y2) {
  double lx = std::fmin(x1, x2), hx = std::fmax(x1, x2), ly = std::fmin(y1, y2), hy = std::fmax(y1, y2);
  std::vector<const SchematicSymbol*> out;
  for (const auto& s : sch.symbols)
    if (s.at.x >= lx && s.at.x <= hx && s.at.y >= ly && s.at.y <= hy) out.push_back(&s);
  return out;
}

std::optional<std::string_view> symbol_reference(const SchematicSymbol& s) { return field(s, "Reference"); }
std::optional<std::string_view> symbol_value(const SchematicSymbol& s) { return field(s, "Value"); }
std::optional<std::string_view> symbol_footprint(const SchematicSymbol& s) { return field(s, "Footprint"); }
std::optional<std::string_view> symbol_datasheet(const SchematicSymbol& s) { return field(s, "Datasheet"); }

}  // namespace tolvane::schematic
