/*
 * Turns positions and text justification into schematic nodes and back. A position passes through
 * at_node and position_from_node; justification is read out of an item's effects list and can be
 * listed again as words. For labels the side comes from the angle, through one helper that fresh
 * and edited effects share.
 */
#include "tolvane_schematic_editor/position.hpp"

#include <charconv>
#include <cmath>

namespace tolvane::schematic {

SchematicNode at_node(const SchematicPosition& pos) {
  std::vector<SchematicNode> c{SchematicNode::atom(format_coord(pos.x)), SchematicNode::atom(format_coord(pos.y))};
  // The test is whether an angle is held, not its value, so an angle of 0 is still written.
  if (pos.angle) c.push_back(SchematicNode::atom(format_coord(*pos.angle)));
  return list_node("at", std::move(c));
}

std::optional<SchematicPosition> position_from_node(const SchematicNode& node) {
  auto v = node_values(node);
  if (v.size() < 2) return std::nullopt;
  auto x = parse_number(v[0]);
  auto y = parse_number(v[1]);
  if (!x || !y) return std::nullopt;
  SchematicPosition p{*x, *y, std::nullopt};
  // An unreadable angle leaves the position valid but without one; only x and y are required.
  if (v.size() >= 3) p.angle = parse_number(v[2]);
  return p;
}

TextJustify text_justify_from_node(const SchematicNode& node) {
  TextJustify j;
  const SchematicNode* effects = find_child(node, "effects");
  if (!effects) return j;
  const SchematicNode* justify = find_child(*effects, "justify");
  if (!justify) return j;
  // The last word for an axis wins, and unknown words are passed over.
  for (auto v : node_values(*justify)) {
    if (v == "left") j.horizontal = TextJustify::Horizontal::Left;
    else if (v == "right") j.horizontal = TextJustify::Horizontal::Right;
    else if (v == "top") j.vertical = TextJustify::Vertical::Top;
    else if (v == "bottom") j.vertical = TextJustify::Vertical::Bottom;
    else if (v == "mirror") j.mirror = true;
  }
  return j;
}

std::vector<std::string> justify_tokens(const TextJustify& j) {
  std::vector<std::string> out;
  if (j.horizontal == TextJustify::Horizontal::Left) out.push_back("left");
  if (j.horizontal == TextJustify::Horizontal::Right) out.push_back("right");
  if (j.vertical == TextJustify::Vertical::Top) out.push_back("top");
  if (j.vertical == TextJustify::Vertical::Bottom) out.push_back("bottom");
  if (j.mirror) out.push_back("mirror");
  return out;
}

std::string label_justify_token(double angle) {
  // fmod keeps the sign of its input, hence the added turn: -90 becomes 270 and gives right. The
  // second fmod undoes that turn for the rest: 90 becomes 450, then 90, and gives left.
  double a = std::fmod(std::fmod(angle, 360.0) + 360.0, 360.0);
  return a < 180.0 ? "left" : "right";
}

namespace {
SchematicNode justify_node(double angle, bool bottom) {
  std::vector<SchematicNode> c{SchematicNode::atom(label_justify_token(angle))};
  if (bottom) c.push_back(SchematicNode::atom("bottom"));
  return list_node("justify", std::move(c));
}
}  // namespace

SchematicNode label_effects(double angle, bool bottom) {
  SchematicNode size = list_node("size", {SchematicNode::atom("1.27"), SchematicNode::atom("1.27")});
  return list_node("effects", {list_node("font", {std::move(size)}), justify_node(angle, bottom)});
}

SchematicNode set_effects_justify(const SchematicNode& effects, double angle, bool bottom) {
  if (!effects.is_list()) return label_effects(angle, bottom);
  SchematicNode out = SchematicNode::list();
  for (std::size_t i = 0; i < effects.children.size(); ++i) {
    // Index 0 is the head and stays. Old justify lists are dropped so that the one appended below
    // is the only one.
    if (i > 0 && effects.children[i].is_list_named("justify")) continue;
    out.children.push_back(effects.children[i]);
  }
  out.children.push_back(justify_node(angle, bottom));
  return out;
}

}  // namespace tolvane::schematic
