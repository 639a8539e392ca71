// The bodies of the sch_components tools; the descriptor table is in
// tools/sch_components.cpp. edit_schematic_component's body and the model
// way of the move and rotate tools have a header of their own
// (component_edit.hpp).
#pragma once

#include <memory>

#include "tolvane_core/schematic/annotate.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::sch_components {

// Read-only: the model of one saved sheet, or its raw tree for pins.
Result<CallToolResult> get_schematic_component(const json& args, const ServerContext&);
Result<CallToolResult> list_schematic_components(const json& args, const ServerContext&);
Result<CallToolResult> get_schematic_pin_locations(const json& args, const ServerContext&);
Result<CallToolResult> batch_get_schematic_pin_locations(const json& args, const ServerContext&);
// The saved sheet rendered by kicad-cli into its view folder
// (schematic_view_dir): {bytes, format "svg", schematic, svg}.
Result<CallToolResult> get_schematic_view(const json& args, std::shared_ptr<ServerContext> context);

// Changing tools.
Result<CallToolResult> add_schematic_component(const json& args, const ServerContext&);
Result<CallToolResult> delete_schematic_component(const json& args, const ServerContext&);
Result<CallToolResult> add_component_annotation(const json& args, const ServerContext&);
Result<CallToolResult> group_components(const json& args, const ServerContext&);
// annotate_schematic's request, read once before any file is.
struct AnnotateRequest {
  std::filesystem::path schematic;
  AnnotateOptions options;
};
Result<AnnotateRequest> read_annotate_request(const json& args);
ToolAnswer annotate_schematic(const AnnotateRequest& request, const ServerContext&);
Result<CallToolResult> move_schematic_component(const json& args, const ServerContext&);
Result<CallToolResult> rotate_schematic_component(const json& args, const ServerContext&);
Result<CallToolResult> move_region(const json& args, const ServerContext&);
Result<CallToolResult> reset_schematic_field_positions(const json& args, const ServerContext&);
Result<CallToolResult> replace_component(const json& args, const ServerContext&);
Result<CallToolResult> update_symbols_from_library(const json& args, const ServerContext&);

// Always refuses with its fixed text; reads nothing.
Result<CallToolResult> move_connected(const json& args, const ServerContext&);

}  // namespace tolvane::core::sch_components
