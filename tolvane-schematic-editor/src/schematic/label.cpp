/*
 * Converts plain, global and hierarchical labels between s-expression nodes and structs, and also
 * creates and rotates labels. Reading goes through read_common, whose result is moved into the
 * public struct. Plain and hierarchical labels share SchematicLabel, so the kind is not recorded
 * in it and depends on which writer the caller picks. A plain label is written with its position
 * before its shape, the other two with the shape first.
 */
#include "tolvane_schematic_editor/label.hpp"

#include <array>

#include "tolvane_schematic_editor/items.hpp"
#include "uuid.hpp"

namespace tolvane::schematic {
namespace {

// Children that read_common stores in fields of their own. A name read there but absent here would
// be saved twice, once from its field and once from the leftovers.
constexpr std::array<std::string_view, 5> kLabelNames{"at", "shape", "fields_autoplaced", "effects", "uuid"};

struct Common {
  std::string text;
  SchematicPosition at;
  std::optional<std::string> shape;
  std::optional<SchematicNode> effects;
  std::optional<SchematicNode> fields_autoplaced;
  std::string uuid;
  std::vector<SchematicNode> other;
};

SchResult<Common> read_common(const SchematicNode& node, std::string_view kind) {
  auto text = node_value(node);
  if (!text || node.is_value()) return std::unexpected(SchematicError{SchematicError::MissingField{std::string(kind) + " text"}});
  const SchematicNode* at = find_child(node, "at");
  auto pos = at ? position_from_node(*at) : std::nullopt;
  if (!pos) return std::unexpected(SchematicError{SchematicError::MissingField{"at"}});
  Common c;
  c.text = std::string(*text);
  c.at = *pos;
  if (auto s = child_atom_value(node, "shape")) c.shape = std::string(*s);
  if (auto u = child_atom_value(node, "uuid")) c.uuid = std::string(*u);
  if (const auto* e = find_child(node, "effects")) c.effects = *e;
  if (const auto* f = find_child(node, "fields_autoplaced")) c.fields_autoplaced = *f;
  c.other = unmodelled_children(node, kLabelNames);
  // The label text is a plain value that kLabelNames cannot match, so it comes back among the
  // leftovers. For (label "A" (at 0 0) (x 1)) they are "A" and (x 1); removing "A" keeps the
  // writers from emitting the text twice.
  if (!c.other.empty() && c.other.front().is_value() && c.other.front().text == c.text) c.other.erase(c.other.begin());
  return c;
}

// Filled by position: effects and fields_autoplaced have the same type in Common, so swapping them
// here would compile and exchange the two on save.
SchematicLabel to_label(Common&& c) {
  return SchematicLabel{std::move(c.text), c.at, std::move(c.shape), std::move(c.effects),
                        std::move(c.fields_autoplaced), std::move(c.uuid), std::move(c.other)};
}

void push_tail(std::vector<SchematicNode>& c, const std::optional<SchematicNode>& autoplaced,
               const std::optional<SchematicNode>& effects, const std::string& uuid) {
  if (autoplaced) c.push_back(*autoplaced);
  if (effects) c.push_back(*effects);
  push_uuid_node(c, uuid);
}

SchematicNode shape_node(const std::string& s) { return list_node("shape", {SchematicNode::atom(s)}); }

}  // namespace

SchResult<SchematicLabel> label_from_node(const SchematicNode& node) {
  TOLVANE_ASSIGN_OR_RETURN(auto c, read_common(node, "label"));
  return to_label(std::move(c));
}

SchResult<SchematicLabel> hierarchical_label_from_node(const SchematicNode& node) {
  TOLVANE_ASSIGN_OR_RETURN(auto c, read_common(node, "hierarchical_label"));
  return to_label(std::move(c));
}

SchResult<GlobalLabel> global_label_from_node(const SchematicNode& node) {
  TOLVANE_ASSIGN_OR_RETURN(auto c, read_common(node, "global_label"));
  GlobalLabel g;
  g.text = std::move(c.text);
  g.at = c.at;
  // The shape is optional in SchematicLabel but always written for a global label, so one read
  // without it is saved as bidirectional.
  g.shape = c.shape.value_or("bidirectional");
  g.effects = std::move(c.effects);
  g.fields_autoplaced = std::move(c.fields_autoplaced);
  g.uuid = std::move(c.uuid);
  // Splits the leftovers into parsed properties and raw nodes. Each group keeps its own order, but
  // on save all properties come before the raw nodes.
  for (auto& o : c.other) {
    if (o.is_list_named("property"))
      if (auto p = property_from_node(o)) {
        g.properties.push_back(std::move(*p));
        continue;
      }
    // A field that cannot be read is kept raw so that a save does not drop it.
    g.other_children.push_back(std::move(o));
  }
  return g;
}

SchematicNode label_to_node(const SchematicLabel& l) {
  std::vector<SchematicNode> c{SchematicNode::quoted(l.text), at_node(l.at)};
  if (l.shape) c.push_back(shape_node(*l.shape));
  push_tail(c, l.fields_autoplaced, l.effects, l.uuid);
  c.insert(c.end(), l.other_children.begin(), l.other_children.end());
  return list_node("label", std::move(c));
}

SchematicNode hierarchical_label_to_node(const SchematicLabel& l) {
  std::vector<SchematicNode> c{SchematicNode::quoted(l.text)};
  if (l.shape) c.push_back(shape_node(*l.shape));
  c.push_back(at_node(l.at));
  push_tail(c, l.fields_autoplaced, l.effects, l.uuid);
  c.insert(c.end(), l.other_children.begin(), l.other_children.end());
  return list_node("hierarchical_label", std::move(c));
}

SchematicNode global_label_to_node(const GlobalLabel& l) {
  std::vector<SchematicNode> c{SchematicNode::quoted(l.text), shape_node(l.shape), at_node(l.at)};
  if (l.fields_autoplaced) c.push_back(*l.fields_autoplaced);
  if (l.effects) c.push_back(*l.effects);
  // The returned pointer marks the leftover already placed here. The loop below skips it by
  // address, so it must iterate by reference, not over copies.
  const SchematicNode* hoisted = push_uuid_or_first_repeat(c, l.uuid, l.other_children);
  for (const auto& p : l.properties) c.push_back(property_to_node(p));
  for (const auto& o : l.other_children)
    if (&o != hoisted) c.push_back(o);
  return list_node("global_label", std::move(c));
}

SchematicLabel new_label(std::string text, double x, double y) {
  // Shape, effects and angle are left unset; add_hierarchical_label_item fills in the shape
  // afterwards.
  SchematicLabel l;
  l.text = std::move(text);
  l.at = {x, y, std::nullopt};
  l.uuid = new_uuid_string();
  return l;
}

GlobalLabel new_global_label(std::string text, std::string shape, double x, double y) {
  GlobalLabel g;
  g.text = std::move(text);
  g.shape = std::move(shape);
  g.at = {x, y, std::nullopt};
  g.uuid = new_uuid_string();
  return g;
}

void set_label_angle(SchematicLabel& l, double angle) {
  l.at.angle = angle;
  // Existing effects go through set_effects_justify, and only absent ones are built by
  // label_effects. The flag is true here and false for global labels, so the two setters are not
  // interchangeable.
  l.effects = l.effects ? set_effects_justify(*l.effects, angle, true) : label_effects(angle, true);
}

void set_global_label_angle(GlobalLabel& l, double angle) {
  l.at.angle = angle;
  l.effects = l.effects ? set_effects_justify(*l.effects, angle, false) : label_effects(angle, false);
}

}  // namespace tolvane::schematic
