// Wires, junctions, no-connect markers and free texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_schematic_editor/position.hpp"

namespace tolvane::schematic {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct SchematicWire {
  Point start;
  Point end;
  std::optional<SchematicNode> stroke;
  std::string uuid;
  // Whatever the (pts ...) list holds after its first two points, in order.
  std::vector<SchematicNode> extra_points;
  std::vector<SchematicNode> other_children;
  mutable std::uint32_t source = 0;  // see SchematicSymbol::source
};

struct Junction {
  double x = 0;
  double y = 0;
  double diameter = 0;
  std::optional<SchematicNode> color;
  std::string uuid;
  std::vector<SchematicNode> other_children;
  mutable std::uint32_t source = 0;  // see SchematicSymbol::source
};

struct NoConnect {
  double x = 0;
  double y = 0;
  std::string uuid;
  std::vector<SchematicNode> other_children;
  mutable std::uint32_t source = 0;  // see SchematicSymbol::source
};

struct SchematicText {
  std::string content;
  SchematicPosition at;
  std::optional<SchematicNode> effects;
  std::string uuid;
  std::vector<SchematicNode> other_children;
  mutable std::uint32_t source = 0;  // see SchematicSymbol::source
};

// A point or position that does not read is refused, never guessed as 0: a
// wire or marker moved to the origin would silently change the circuit.
SchResult<SchematicWire> wire_from_node(const SchematicNode& node);
std::optional<Point> xy_from_node(const SchematicNode& node);
SchResult<Junction> junction_from_node(const SchematicNode& node);
SchResult<NoConnect> no_connect_from_node(const SchematicNode& node);
SchResult<SchematicText> text_from_node(const SchematicNode& node);
SchematicNode wire_to_node(const SchematicWire& wire);
SchematicNode junction_to_node(const Junction& junction);
SchematicNode no_connect_to_node(const NoConnect& no_connect);
SchematicNode text_to_node(const SchematicText& text);

// Children of `node` after its head, leaving out the first list of each given
// name (those are modelled) and keeping any repeat of them.
std::vector<SchematicNode> unmodelled_children(const SchematicNode& node, std::span<const std::string_view> names,
                                               const SchematicNode* also_skip = nullptr);

}  // namespace tolvane::schematic
