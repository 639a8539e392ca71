// What the four single-audit tools share: the scope, the schematic, the
// design graph and the variant.
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/graph/frame.hpp"
#include "design_review.hpp"

namespace tolvane::core {

// Absent, null and non-object arguments all mean file scope, the same default the tool schema
// states. Any other value must be one of the two exact, case-sensitive texts.
Result<SchematicScope> read_schematic_scope(const json& arguments) {
  // The object check comes before the lookup, and the next line repeats it, so the iterator is not
  // dereferenced for other JSON types.
  auto it = arguments.is_object() ? arguments.find("schematic_scope") : arguments.end();
  if (!arguments.is_object() || it == arguments.end() || it->is_null()) return SchematicScope::file;
  if (!it->is_string()) return std::unexpected(refuse_argument("schematic_scope", "expected a string"));
  const auto& scope = it->get_ref<const std::string&>();
  if (scope == "file") return SchematicScope::file;
  if (scope == "hierarchy") return SchematicScope::hierarchy;
  return std::unexpected(refuse_argument("schematic_scope", "expected 'file' or 'hierarchy'"));
}

// The scope is read first, so a call with a bad scope and no schematic is refused for the scope.
Result<SingleAuditRequest> read_single_audit(const json& arguments) {
  SingleAuditRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.scope, read_schematic_scope(arguments));
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(arguments, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.variant, optional_text_arg(arguments, "variant"));
  return request;
}

// Loads the graph, checks the variant against it, then picks the file filter. The variant check
// needs the loaded graph, so a failed load is reported before a bad variant.
Result<SingleAuditDesign> open_single_audit(const SingleAuditRequest& request, const ServerContext& context) {
  TOLVANE_ASSIGN_OR_RETURN(auto load, open_design_graph(context, request.schematic));
  TOLVANE_ASSIGN_OR_RETURN(auto variant, check_design_variant(*load.graph, request.variant));
  AuditFileFilter file_filter;
  // File scope takes the sheet instance paths out of the load, which must happen before the load
  // itself is moved into the result. Hierarchy scope leaves the filter default-constructed.
  if (request.scope == SchematicScope::file) file_filter = std::move(load.sheet_instance_paths);
  return SingleAuditDesign{std::move(load), std::move(variant), std::move(file_filter)};
}

}  // namespace tolvane::core
