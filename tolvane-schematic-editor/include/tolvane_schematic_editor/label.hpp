// Net, global and hierarchical labels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_schematic_editor/symbol.hpp"

namespace tolvane::schematic {

// Holds a schematic's labels as records and converts them from and to S-expression nodes. Reading
// can fail with the model's error, while writing returns a plain node. Local and hierarchical
// labels share one record that does not say which it is, so the caller must pick the matching
// reader and writer.
struct SchematicLabel {
  std::string text;
  SchematicPosition at;
  // Optional because new_label takes no shape, while add_hierarchical_label_item does.
  std::optional<std::string> shape;
  std::optional<SchematicNode> effects;
  std::optional<SchematicNode> fields_autoplaced;
  std::string uuid;
  std::vector<SchematicNode> other_children;
  // Root children count from 1, so 0 means none yet. Mutable because save_schematic renumbers
  // items through a const model.
  mutable std::uint32_t source = 0;  // see SchematicSymbol::source
};

struct GlobalLabel {
  std::string text;
  SchematicPosition at;
  std::string shape = "bidirectional";
  std::optional<SchematicNode> effects;
  std::optional<SchematicNode> fields_autoplaced;
  std::string uuid;
  std::vector<SymbolProperty> properties;
  std::vector<SchematicNode> other_children;
  mutable std::uint32_t source = 0;  // see SchematicSymbol::source
};

SchResult<SchematicLabel> label_from_node(const SchematicNode& node);
SchResult<SchematicLabel> hierarchical_label_from_node(const SchematicNode& node);
SchResult<GlobalLabel> global_label_from_node(const SchematicNode& node);
SchematicNode label_to_node(const SchematicLabel& label);
SchematicNode hierarchical_label_to_node(const SchematicLabel& label);
SchematicNode global_label_to_node(const GlobalLabel& label);
SchematicLabel new_label(std::string text, double x, double y);
GlobalLabel new_global_label(std::string text, std::string shape, double x, double y);
void set_label_angle(SchematicLabel& label, double angle);
void set_global_label_angle(GlobalLabel& label, double angle);

}  // namespace tolvane::schematic
