/*
 * Builds the errors for a schematic target that cannot be resolved and turns them into refusals.
 * The helpers that take a file use its display path as the target and bring their cause down to
 * one reason text, so each yields an unresolved error of the same shape. The last function takes
 * such an error, or an ambiguous one, and makes the refusal from it.
 */
#include "tolvane_core/schematic/target_error.hpp"

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_sexp/path_text.hpp"

namespace tolvane::core {

std::string schematic_target_text(const std::filesystem::path& schematic) { return sexp::display_path(schematic); }

SchematicTargetError target_error_reason(const std::filesystem::path& schematic, std::string_view reason) {
  return SchematicTargetError::unresolved(schematic_target_text(schematic), std::string(reason));
}

SchematicTargetError target_error_with_reason(const std::filesystem::path& schematic, std::string reason) {
  return SchematicTargetError::unresolved(schematic_target_text(schematic), std::move(reason));
}

SchematicTargetError target_error_from_parse(const std::filesystem::path& schematic, const Error& error) {
  return target_error_with_reason(schematic, error.message());
}

SchematicTargetError target_error_from_schematic(const std::filesystem::path& schematic,
                                                 const schematic::SchematicError& error) {
  return target_error_with_reason(schematic, error.message());
}

SchematicTargetError target_error_missing_uuid(const std::filesystem::path& schematic, std::string_view reference,
                                               std::uint32_t unit) {
  return target_error_with_reason(
      schematic, "component " + std::string(reference) + " unit " + std::to_string(unit) + " has no UUID");
}

Error target_refused(const SchematicTargetError& error) {
  // An ambiguous error is told by its candidates, any other by its reason. Each refusal carries
  // the same facts twice, as a structured ToolError and as a sentence, so a change to one belongs
  // in the other too.
  if (error.is_ambiguous()) {
    const std::string joined = text::joined(error.candidates, ", ");
    return refuse(ToolError::ambiguous_target(error.target, error.candidates),
                  "cannot safely resolve " + error.target + ": more than one schematic item identifies the target: " +
                      joined);
  }
  return refuse(ToolError::stale_target(error.target, error.reason),
                "cannot safely resolve " + error.target + ": " + error.reason);
}

}  // namespace tolvane::core
