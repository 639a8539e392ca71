// The bodies of the sch_components tools; the descriptor table is in
// tools/sch_components.cpp. edit_schematic_component's body and the model
// way of the move and rotate tools have a header of their own
// (component_edit.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/schematic/annotate.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_schematic_editor/symbol.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::sch_components {

// The row of list_schematic_components: reference ("?" without one), value,
// footprint, lib_id, x, y, rotation, mirror_x, mirror_y, properties (the
// first of a repeated name).
json component_list_row(const schematic::SchematicSymbol& symbol);
// {unit, x, y, rotation, mirror_x, mirror_y, uuid}.
json component_unit_row(const schematic::SchematicSymbol& symbol);

// The outcome a placement refused before anything was written answers with:
// status failed, source "preflight", counts 1, 0, 1.
json preflight_outcome(std::string_view schematic);


// One saved sheet.
struct SheetRequest {
  std::filesystem::path schematic;
};
Result<SheetRequest> read_sheet_request(const json& args);

// One component of a saved sheet, by its reference.
struct ComponentRequest {
  std::filesystem::path schematic;
  std::string reference;
};
Result<ComponentRequest> read_component_request(const json& args);

// Components of a saved sheet: the references given as texts, in their
// order; an entry that is not a text is left out.
struct ReferencesRequest {
  std::filesystem::path schematic;
  std::vector<std::string> references;
};
Result<ReferencesRequest> read_references_request(const json& args);

// Read-only: the model of one saved sheet, or its raw tree for pins.
ToolAnswer get_schematic_component(const ComponentRequest& request, const ServerContext&);
ToolAnswer list_schematic_components(const SheetRequest& request, const ServerContext&);
ToolAnswer get_schematic_pin_locations(const ComponentRequest& request, const ServerContext&);
ToolAnswer batch_get_schematic_pin_locations(const ReferencesRequest& request, const ServerContext&);
// The saved sheet rendered by kicad-cli into its view folder
// (schematic_view_dir): {bytes, format "svg", schematic, svg}.
struct SchematicViewRequest {
  std::string schematic;  // as given: the answer repeats it
};
Result<SchematicViewRequest> read_schematic_view_request(const json& args);
ToolAnswer get_schematic_view(const SchematicViewRequest& request, const ServerContext& context);

// Changing tools.

// One library symbol to place on a saved sheet. The sheet is named as given,
// for the outcome record that every refusal after its name carries; the
// instance path is kept as given, under its own key, since which uses it may
// name is known only once the sheet is read.
struct AddComponentRequest {
  std::string schematic;
  SymbolPlacementSpec spec;  // its designators, table and instance path are the sheet's to give
  json instance_path = json::object();
};
Result<AddComponentRequest> read_add_component_request(const json& args);
ToolAnswer add_schematic_component(const AddComponentRequest& request, const ServerContext&);
ToolAnswer delete_schematic_component(const ComponentRequest& request, const ServerContext&);

// One custom property for every placed unit of a component.
struct AnnotationRequest {
  std::filesystem::path schematic;
  std::string reference;
  std::string key;
  std::string value;
};
Result<AnnotationRequest> read_annotation_request(const json& args);
ToolAnswer add_component_annotation(const AnnotationRequest& request, const ServerContext&);

// The Group property for several components; each entry of the list is kept
// as given, as one that is not a text is reported in the answer.
struct GroupRequest {
  std::filesystem::path schematic;
  std::string group_name;
  std::vector<json> references;
};
Result<GroupRequest> read_group_request(const json& args);
ToolAnswer group_components(const GroupRequest& request, const ServerContext&);
// annotate_schematic's request, read once before any file is.
struct AnnotateRequest {
  std::filesystem::path schematic;
  AnnotateOptions options;
};
Result<AnnotateRequest> read_annotate_request(const json& args);
ToolAnswer annotate_schematic(const AnnotateRequest& request, const ServerContext&);
// A component's new place as asked, snapped later against its own place.
struct MoveRequest {
  std::filesystem::path schematic;
  std::string reference;
  double x = 0, y = 0;
};
Result<MoveRequest> read_move_request(const json& args);
ToolAnswer move_schematic_component(const MoveRequest& request, const ServerContext&);

// A component's new absolute rotation, a right angle.
struct RotateRequest {
  std::filesystem::path schematic;
  std::string reference;
  double rotation = 0;
};
Result<RotateRequest> read_rotate_request(const json& args);
ToolAnswer rotate_schematic_component(const RotateRequest& request, const ServerContext&);

// The box (x1, y1 min; x2, y2 max) and the offset (dx, dy), in mm.
struct RegionMoveRequest {
  std::filesystem::path schematic;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0, dx = 0, dy = 0;
};
Result<RegionMoveRequest> read_region_move_request(const json& args);
ToolAnswer move_region(const RegionMoveRequest& request, const ServerContext&);
// The symbols of a sheet a tool works on: none given is every symbol; the
// entries of a list given that are not texts are left out. A dry run writes
// nothing.
struct SymbolsRequest {
  std::filesystem::path schematic;
  std::optional<std::vector<std::string>> references;
  bool dry_run = false;
};
Result<SymbolsRequest> read_symbols_request(const json& args);
ToolAnswer reset_schematic_field_positions(const SymbolsRequest& request, const ServerContext&);
// A component's new library symbol; a unit number given (a whole number,
// checked against the new symbol's units later) is for a single placement.
struct ReplaceRequest {
  std::filesystem::path schematic;
  std::string reference;
  std::string new_lib_id;
  std::optional<std::uint32_t> unit;
};
Result<ReplaceRequest> read_replace_request(const json& args);
ToolAnswer replace_component(const ReplaceRequest& request, const ServerContext&);
struct LibraryUpdateRequest {
  SymbolsRequest symbols;
  bool allow_pin_moves = false;
};
Result<LibraryUpdateRequest> read_library_update_request(const json& args);
ToolAnswer update_symbols_from_library(const LibraryUpdateRequest& request, const ServerContext&);

// Always refuses with its fixed text; reads nothing.
struct NoArgumentsRequest {};
Result<NoArgumentsRequest> read_no_arguments(const json& args);
ToolAnswer move_connected(const NoArgumentsRequest& request, const ServerContext&);

}  // namespace tolvane::core::sch_components
