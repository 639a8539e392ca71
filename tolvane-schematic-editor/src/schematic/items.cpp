/*
 * Converts wires, junctions, no-connect marks and free text between s-expression nodes and
 * structs, in both directions. A reader takes the children it has a field for, fails with
 * MissingField when a position or the text is unusable, and hands the rest to unmodelled_children.
 * The writers put the modelled children first and append those leftovers, so content without a
 * field survives a load and save. For that to hold, the kNames array in a reader must list the
 * same children that the reader takes out.
 */
#include "tolvane_schematic_editor/items.hpp"

#include <array>

namespace tolvane::schematic {
namespace {

SchematicError missing(std::string field) { return SchematicError{SchematicError::MissingField{std::move(field)}}; }

// A node without a uuid gives an empty string, not an error, so that alone never refuses an item.
std::string uuid_of(const SchematicNode& node) {
  auto v = child_atom_value(node, "uuid");
  return v ? std::string(*v) : std::string();
}

std::optional<SchematicNode> copy_child(const SchematicNode& node, std::string_view name) {
  if (const auto* c = find_child(node, name)) return *c;
  return std::nullopt;
}

// An absent at list and one that does not parse give the same error. Only x and y are passed on,
// as junctions and no-connects store no angle.
SchResult<Point> marker_position(const SchematicNode& node) {
  const SchematicNode* at = find_child(node, "at");
  auto pos = at ? position_from_node(*at) : std::nullopt;
  if (!pos) return std::unexpected(missing("at"));
  return Point{pos->x, pos->y};
}

void append(std::vector<SchematicNode>& to, const std::vector<SchematicNode>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

// Only the first child of each name counts as modelled; a repeat is returned with the unknown
// ones, because a field holds one value and the repeat would be lost on save. With names {at,
// uuid} and children at, uuid, uuid, foo, the result is the second uuid and foo, in file order.
std::vector<SchematicNode> unmodelled_children(const SchematicNode& node, std::span<const std::string_view> names,
                                               const SchematicNode* also_skip) {
  std::vector<SchematicNode> out;
  std::vector<bool> seen(names.size(), false);
  for (std::size_t i = 1; i < node.children.size(); ++i) {
    const auto& c = node.children[i];
    // Compared by address, so also_skip must point into node.children, and a sibling with equal
    // text is still returned.
    if (&c == also_skip) continue;
    bool modelled = false;
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (c.is_list_named(names[k])) {
        modelled = !seen[k];
        seen[k] = true;
        break;
      }
    }
    if (!modelled) out.push_back(c);
  }
  return out;
}

std::optional<Point> xy_from_node(const SchematicNode& node) {
  auto v = node_values(node);
  if (v.size() < 2) return std::nullopt;
  auto x = parse_number(v[0]);
  auto y = parse_number(v[1]);
  if (!x || !y) return std::nullopt;
  return Point{*x, *y};
}

// The first two xy lists become start and end; anything else under pts goes to extra_points. For
// (pts (xy 0 0) (xy 5 0) (xy 5 5)) the wire runs from 0,0 to 5,0 and the third point is kept raw.
SchResult<SchematicWire> wire_from_node(const SchematicNode& node) {
  const SchematicNode* pts = find_child(node, "pts");
  if (!pts) return std::unexpected(missing("pts"));
  SchematicWire w;
  const SchematicNode* first = nullptr;
  const SchematicNode* second = nullptr;
  for (std::size_t i = 1; i < pts->children.size(); ++i) {
    const auto& c = pts->children[i];
    if (c.is_list_named("xy") && !first) first = &c;
    else if (c.is_list_named("xy") && !second) second = &c;
    else w.extra_points.push_back(c);
  }
  // An unreadable first or second xy refuses the wire; a later point is not moved up to replace
  // it.
  auto start = first ? xy_from_node(*first) : std::nullopt;
  if (!start) return std::unexpected(missing("wire start point"));
  auto end = second ? xy_from_node(*second) : std::nullopt;
  if (!end) return std::unexpected(missing("wire end point"));
  w.start = *start;
  w.end = *end;
  w.stroke = copy_child(node, "stroke");
  w.uuid = uuid_of(node);
  static constexpr std::array<std::string_view, 3> kNames{"pts", "stroke", "uuid"};
  w.other_children = unmodelled_children(node, kNames);
  return w;
}

SchResult<Junction> junction_from_node(const SchematicNode& node) {
  TOLVANE_ASSIGN_OR_RETURN(auto p, marker_position(node));
  Junction j;
  j.x = p.x;
  j.y = p.y;
  // Without a readable diameter the value is 0.0, which junction_to_node then writes out, as it
  // emits a diameter in every case.
  j.diameter = child_number(node, "diameter").value_or(0.0);
  j.color = copy_child(node, "color");
  j.uuid = uuid_of(node);
  static constexpr std::array<std::string_view, 4> kNames{"at", "diameter", "color", "uuid"};
  j.other_children = unmodelled_children(node, kNames);
  return j;
}

SchResult<NoConnect> no_connect_from_node(const SchematicNode& node) {
  TOLVANE_ASSIGN_OR_RETURN(auto p, marker_position(node));
  NoConnect n;
  n.x = p.x;
  n.y = p.y;
  n.uuid = uuid_of(node);
  static constexpr std::array<std::string_view, 2> kNames{"at", "uuid"};
  n.other_children = unmodelled_children(node, kNames);
  return n;
}

SchResult<SchematicText> text_from_node(const SchematicNode& node) {
  const SchematicNode* content = nullptr;
  for (std::size_t i = 1; i < node.children.size() && !content; ++i)
    if (node.children[i].is_value()) content = &node.children[i];
  if (!content) return std::unexpected(missing("text content"));
  const SchematicNode* at = find_child(node, "at");
  auto pos = at ? position_from_node(*at) : std::nullopt;
  if (!pos) return std::unexpected(missing("at"));
  SchematicText t;
  t.content = content->text;
  t.at = *pos;
  t.effects = copy_child(node, "effects");
  t.uuid = uuid_of(node);
  static constexpr std::array<std::string_view, 3> kNames{"at", "effects", "uuid"};
  // The content is a plain value that no name can match, so it is skipped by pointer; otherwise
  // text_to_node would write it twice.
  t.other_children = unmodelled_children(node, kNames, content);
  return t;
}

namespace {
SchematicNode xy(const Point& p) {
  return list_node("xy", {SchematicNode::atom(format_coord(p.x)), SchematicNode::atom(format_coord(p.y))});
}
}  // namespace

SchematicNode wire_to_node(const SchematicWire& w) {
  // Built in place: a save of a sheet of many wires makes one of these for
  // each, and copies out of initializer lists doubled its cost.
  SchematicNode pts = SchematicNode::list();
  // Three slots hold the head, start and end. Extra points must follow both ends, since
  // wire_from_node tells them apart by order alone.
  pts.children.reserve(3 + w.extra_points.size());
  pts.children.push_back(SchematicNode::atom("pts"));
  pts.children.push_back(xy(w.start));
  pts.children.push_back(xy(w.end));
  append(pts.children, w.extra_points);
  SchematicNode wire = SchematicNode::list();
  wire.children.reserve(4 + w.other_children.size());
  wire.children.push_back(SchematicNode::atom("wire"));
  wire.children.push_back(std::move(pts));
  if (w.stroke) wire.children.push_back(*w.stroke);
  push_uuid_node(wire.children, w.uuid);
  append(wire.children, w.other_children);
  return wire;
}

SchematicNode junction_to_node(const Junction& j) {
  std::vector<SchematicNode> c{at_node({j.x, j.y, std::nullopt}),
                               list_node("diameter", {SchematicNode::atom(format_coord(j.diameter))})};
  if (j.color) c.push_back(*j.color);
  push_uuid_node(c, j.uuid);
  append(c, j.other_children);
  return list_node("junction", std::move(c));
}

SchematicNode no_connect_to_node(const NoConnect& n) {
  std::vector<SchematicNode> c{at_node({n.x, n.y, std::nullopt})};
  push_uuid_node(c, n.uuid);
  append(c, n.other_children);
  return list_node("no_connect", std::move(c));
}

SchematicNode text_to_node(const SchematicText& t) {
  // The content is written quoted whatever form it was read in, since only its text is stored.
  std::vector<SchematicNode> c{SchematicNode::quoted(t.content), at_node(t.at)};
  if (t.effects) c.push_back(*t.effects);
  push_uuid_node(c, t.uuid);
  append(c, t.other_children);
  return list_node("text", std::move(c));
}

}  // namespace tolvane::schematic
