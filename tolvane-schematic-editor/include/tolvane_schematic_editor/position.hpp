// Positions, the one number format of every schematic writer, and the little
// the model knows about text effects.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tolvane_schematic_editor/sexp.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::schematic {

struct SchematicPosition {
  double x = 0;
  double y = 0;
  std::optional<double> angle;
  bool operator==(const SchematicPosition&) const = default;
};

struct TextJustify {
  enum class Horizontal { Left, Center, Right };
  enum class Vertical { Top, Center, Bottom };
  Horizontal horizontal = Horizontal::Center;
  Vertical vertical = Vertical::Center;
  bool mirror = false;
  bool operator==(const TextJustify&) const = default;
};

// The one coordinate format lives with the document layer, whose item writers
// use it as well.
using tolvane::sexp::format_coord;
SchematicNode at_node(const SchematicPosition& pos);
std::optional<SchematicPosition> position_from_node(const SchematicNode& node);
TextJustify text_justify_from_node(const SchematicNode& node);
std::vector<std::string> justify_tokens(const TextJustify& justify);
std::string label_justify_token(double angle);
SchematicNode label_effects(double angle, bool bottom);
SchematicNode set_effects_justify(const SchematicNode& effects, double angle, bool bottom);

}  // namespace tolvane::schematic
