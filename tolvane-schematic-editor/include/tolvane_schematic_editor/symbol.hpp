// Placed symbols, their fields and their per-project instance records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_schematic_editor/position.hpp"

namespace tolvane::schematic {

// One field of a placed symbol, sheet or global label. Everything after the
// value stays in `children` in file order, bare atoms included (older files
// write a bare `hide` there), so a field survives a save unchanged.
struct SymbolProperty {
  std::string name;
  std::string value;
  bool is_private = false;
  std::vector<SchematicNode> children;
  bool operator==(const SymbolProperty&) const = default;
};

struct SchematicSymbol {
  std::optional<std::string> lib_name;
  std::string lib_id;
  SchematicPosition at;
  std::optional<std::string> mirror;
  std::uint32_t unit = 1;
  std::optional<bool> exclude_from_sim;
  bool in_bom = true;
  bool on_board = true;
  bool dnp = false;
  bool fields_autoplaced = false;
  std::string uuid;
  std::vector<SymbolProperty> properties;
  // Pins, instance records, unknown lists, and also repeated modelled lists and
  // fields that cannot be read: kept so that nothing is lost on a save.
  std::vector<SchematicNode> other_children;  // Where the item stood in the text last read or written (the 1-based
  // number of the root child it came from), so that a save keeps the text of
  // an unchanged item byte for byte; 0 for an item made since. Bookkeeping of
  // the save, not part of the item's value.
  mutable std::uint32_t source = 0;
};

struct SymbolInstance {
  std::optional<std::string> project;
  std::optional<std::string> path;
  std::optional<std::string> reference;
  std::optional<std::uint32_t> unit;
};

struct Schematic;

SchResult<SchematicSymbol> symbol_from_node(const SchematicNode& node);
SchematicNode symbol_to_node(const SchematicSymbol& symbol);
std::optional<SymbolProperty> property_from_node(const SchematicNode& node);
SchematicNode property_to_node(const SymbolProperty& property);
SymbolProperty new_symbol_property(std::string name, std::string value);

// Unsigned 32-bit decimal: optional "+", digits only, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text);

std::vector<SymbolInstance> symbol_instances(const SchematicSymbol& symbol);
std::vector<std::pair<std::string, std::string>> collect_symbol_instances(const SchematicSymbol& symbol);
void set_symbol_instance(SchematicSymbol& symbol, const std::string& project, const std::string& path,
                         const std::string& reference, std::uint32_t unit);

void translate_symbol(SchematicSymbol& symbol, double dx, double dy);
void move_symbol_to(SchematicSymbol& symbol, double x, double y);
void rotate_symbol(SchematicSymbol& symbol, double angle);
std::vector<const SchematicSymbol*> symbols_in_box(const Schematic& schematic, double x1, double y1, double x2,
                                                   double y2);

std::optional<std::string_view> symbol_reference(const SchematicSymbol& symbol);
std::optional<std::string_view> symbol_value(const SchematicSymbol& symbol);
std::optional<std::string_view> symbol_footprint(const SchematicSymbol& symbol);
std::optional<std::string_view> symbol_datasheet(const SchematicSymbol& symbol);

// Moves every readable (at ...) child of the fields by (dx, dy).
void translate_property_positions(std::vector<SymbolProperty>& properties, double dx, double dy);

}  // namespace tolvane::schematic
