// Hierarchical sheets, their pins and their per-project page records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_schematic_editor/symbol.hpp"

namespace tolvane::schematic {

// A pin as it stands on a sheet's border; Sheet::pins owns its pins by value.
struct SheetPin {
  std::string name;
  // Stays "passive" until a reader or caller sets another shape.
  std::string shape = "passive";
  SchematicPosition at;
  // No value means that there is no effects list at all, which differs from an empty one.
  std::optional<SchematicNode> effects;
  std::string uuid;
  std::vector<SchematicNode> other_children;
};

// One page record: the page text for one project and one path. A sheet holds a vector of these, so
// it can carry different pages in different projects.
struct SheetInstance {
  std::string project;
  std::string path;
  std::string page;
  std::vector<SchematicNode> other_children;  // further children of the path entry
};

// An entry of the `instances` list that does not read as a record: kept raw
// inside its project (or, without one, directly in `instances`).
struct UnreadSheetInstance {
  std::optional<std::string> project;
  SchematicNode node;
};

// Name and file have no member of their own here; callers go through sheet_name, sheet_file and
// their setters.
struct Sheet {
  SchematicPosition at;
  double width = 0;
  double height = 0;
  bool fields_autoplaced = false;
  std::string uuid;
  std::vector<SymbolProperty> properties;
  std::vector<SheetPin> pins;
  std::vector<SheetInstance> instances;
  std::vector<UnreadSheetInstance> unread_instances;
  std::vector<SchematicNode> other_children;
  // Mutable, so that code holding only a const Sheet can still update this number.
  mutable std::uint32_t source = 0;  // see SchematicSymbol::source
};

SchResult<Sheet> sheet_from_node(const SchematicNode& node);
SchematicNode sheet_to_node(const Sheet& sheet);
SchResult<SheetPin> sheet_pin_from_node(const SchematicNode& node);
SchematicNode sheet_pin_to_node(const SheetPin& pin);

std::string sheet_name(const Sheet& sheet);
std::string sheet_file(const Sheet& sheet);
// The raw pointer owns nothing; one that points into `sheets` goes stale once the vector grows or
// is destroyed.
const Sheet* find_sheet_by_name(const std::vector<Sheet>& sheets, std::string_view name);
const Sheet* find_sheet_by_uuid(const std::vector<Sheet>& sheets, std::string_view uuid);
void set_sheet_property(Sheet& sheet, std::string_view name, std::string value);
void set_sheet_name(Sheet& sheet, std::string value);
void set_sheet_file(Sheet& sheet, std::string value);
void move_sheet_to(Sheet& sheet, double x, double y);
void translate_sheet(Sheet& sheet, double dx, double dy);
// Growing `pins` can reallocate it, so look a pin up again with find_sheet_pin instead of keeping
// an earlier pointer.
void add_sheet_pin_item(Sheet& sheet, SheetPin pin);
const SheetPin* find_sheet_pin(const Sheet& sheet, std::string_view name);
bool remove_sheet_pin(Sheet& sheet, std::string_view name);
std::optional<std::string> sheet_page_for_project(const Sheet& sheet, std::string_view project);
void set_sheet_instance_page(Sheet& sheet, const std::string& project, const std::string& path, std::string page);

}  // namespace tolvane::schematic
