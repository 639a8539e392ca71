// The procedure the four single-audit tools share: the scope, the schematic,
// the design graph, the variant, one audit routine, its result.
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/graph/frame.hpp"
#include "design_review.hpp"
#include "tolvane_core/board/tool_binding.hpp"

namespace tolvane::core {

ToolOutcome<SchematicScope> read_schematic_scope(const json& arguments) {
  auto it = arguments.is_object() ? arguments.find("schematic_scope") : arguments.end();
  if (!arguments.is_object() || it == arguments.end() || it->is_null()) return SchematicScope::file;
  if (!it->is_string()) return std::unexpected(invalid_argument_result("schematic_scope", "expected a string"));
  const auto& scope = it->get_ref<const std::string&>();
  if (scope == "file") return SchematicScope::file;
  if (scope == "hierarchy") return SchematicScope::hierarchy;
  return std::unexpected(invalid_argument_result("schematic_scope", "expected 'file' or 'hierarchy'"));
}

Result<CallToolResult> run_single_audit(const json& arguments, ServerContext& context, AuditRoutine routine) {
  auto scope = read_schematic_scope(arguments);
  if (!scope) return std::move(scope.error());
  auto schematic = get_string_arg(arguments, "schematic");
  if (!schematic) return std::unexpected(std::move(schematic.error()));
  auto load = design_graph_build(context, *schematic);
  if (!load) return std::move(load.error());
  const DesignGraph& graph = *load->graph;
  auto variant = check_design_variant(arguments, graph);
  if (!variant) return std::move(variant.error());
  AuditFileFilter file_filter;
  if (*scope == SchematicScope::file) file_filter = std::move(load->sheet_instance_paths);
  auto result = routine(graph, file_filter, *variant);
  if (!result) return std::unexpected(std::move(result.error()));
  return json_text_result(*result);
}

ToolHandler bind_single_audit(AuditRoutine routine) {
  return [routine](const json& arguments, std::shared_ptr<ServerContext> context) -> Result<CallToolResult> {
    const json args = object_arguments(arguments);
    return run_single_audit(args, *context, routine);
  };
}

}  // namespace tolvane::core
