// The editor_navigation toolset: look at the KiCad editors running now and act
// on them only where the target is proven. A request names the exact project,
// editor and document (and, for a schematic, the sheet instance) it means; a
// mismatch with what KiCad reports is refused, never answered for another
// document. The bodies are in tools/editor_navigation/.
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "navigation_tools.hpp"

namespace tolvane::core {
namespace {

// Builds the definitions of the tools that look at running KiCad editors, change a selection and
// resolve objects. Each entry joins a name, a text for the caller, an argument schema and a
// handler, which bind_request makes from a function that reads the request and one that answers
// it. A client begins with get_editor_state, because the other schemas ask for project and sheet
// identity in the form that tool reports. What is needed only for one editor is said in the
// property texts, since the lists of required names hold for both editors.
json editor_enum(const char* description = "Which KiCad editor: 'schematic' (the schematic editor) or 'pcb' (the "
                                            "PCB editor)") {
  return schema::enumeration({"schematic", "pcb"}, description);
}
// The text goes to array_of and not to the element schema, so it describes the list as a whole.
json strings(const char* description = nullptr) { return schema::array_of(schema::string(), description); }

// The identity of a request, as get_editor_state reports the open projects.
constexpr const char* kProjectName = "Project name, as get_editor_state reports it";
// Shared by the three tools that resolve saved objects. get_editor_selection spells out shorter
// texts of its own, so a change of wording here does not reach it.
constexpr const char* kProjectPath = "Project folder, as get_editor_state reports it";
constexpr const char* kSheetInstancePath =
    "KIIDs of the sheet instance, root sheet first, as get_editor_state reports them; required for a schematic";
// The property with this text is in none of the required lists: a request is complete without it.
constexpr const char* kSheetDisplayPath =
    "The sheet's display path (e.g. '/Power/'), for messages only; the KIIDs identify the sheet";

}  // namespace

// Returns a new vector on each call, in the order of the push_back calls. A tool added here needs
// a reader whose request type its answering function accepts, because bind_request pairs the two.
std::vector<ToolDefinition> editor_navigation_tools() {
  namespace nav = editor_navigation;
  std::vector<ToolDefinition> tools;
  // Takes no arguments, hence the empty object schema, but is still bound through a reader like
  // the others.
  tools.push_back(make_tool(
      "get_editor_state",
      "Read the configured KiCad IPC endpoint: version, addressable editors, open documents, navigation "
      "capabilities. Active editor/document/sheet fields are null when KiCad has no stable typed query; "
      "open-document order is never active state.",
      schema::object(json::object()), bind_request(nav::read_editor_state, nav::get_editor_state)));
  // Neither document_path nor sheet_instance_path is in the required list, because which of them
  // is needed depends on the editor: 'pcb' needs the first and 'schematic' the second. That rule
  // cannot come from this list.
  tools.push_back(make_tool(
      "get_editor_selection",
      "Read the selection from one exact KiCad editor, project, document and sheet instance. Returns KIID/UUID "
      "identities; refuses stale, ambiguous, cross-project, cross-document or unsupported selections instead of "
      "retargeting.",
      schema::object({{"editor", editor_enum()},
                      {"project_name", schema::string("From get_editor_state")},
                      {"project_path", schema::string("From get_editor_state")},
                      {"document_path", schema::string("Exact PCB path; required only for editor=pcb")},
                      {"sheet_instance_path", strings("Root-to-leaf sheet KIIDs; required only for editor=schematic")},
                      {"sheet_path_human_readable", schema::string("Display path from get_editor_state; not used as identity")}},
                     {"editor", "project_name", "project_path"}),
      bind_request(nav::parse_selection_request, nav::get_editor_selection)));
  // Unlike get_editor_selection, this requires document_path for both editors, as the object is
  // looked up in a saved file. object_kiid and human_reference are both left out of the required
  // list because either one is enough: a request with only 'C10' fits the schema.
  tools.push_back(make_tool(
      "resolve_navigation_target",
      "Resolve one saved KiCad object in an open project, document, editor and sheet instance by KIID/UUID, or by a "
      "human reference only if unique; ambiguity returns candidates.",
      schema::object({{"editor", editor_enum()},
                      {"project_name", schema::string(kProjectName)},
                      {"project_path", schema::string(kProjectPath)},
                      {"document_path", schema::string("Exact saved .kicad_sch or .kicad_pcb")},
                      {"sheet_instance_path", strings(kSheetInstancePath)},
                      {"sheet_path_human_readable", schema::string(kSheetDisplayPath)},
                      {"object_kiid", schema::string("KIID (UUID) of the object; give it or human_reference")},
                      {"human_reference", schema::string("Fallback such as C10")}},
                     {"editor", "project_name", "project_path", "document_path"}),
      bind_request(nav::parse_navigation_target_request, nav::resolve_navigation_target)));
  // object_kiids is required for each operation, so a clear request must still send it, as an
  // empty list. The schema does not tie the length of the list to the operation.
  tools.push_back(make_tool(
      "mutate_editor_selection",
      "Clear, add to, or remove from one exact KiCad editor selection. Each KIID is first resolved in the saved "
      "project/document/sheet; success comes only from a fresh readback.",
      schema::object({{"operation", schema::enumeration({"clear", "add", "remove"},
                                                        "'clear' empties the selection; 'add' selects the objects "
                                                        "beside what is selected; 'remove' deselects them")},
                      {"editor", editor_enum()},
                      {"project_name", schema::string(kProjectName)},
                      {"project_path", schema::string(kProjectPath)},
                      {"document_path", schema::string("Exact saved .kicad_sch or .kicad_pcb")},
                      {"sheet_instance_path", strings(kSheetInstancePath)},
                      {"sheet_path_human_readable", schema::string(kSheetDisplayPath)},
                      {"object_kiids", strings("Empty for clear; one or more KIIDs for add/remove")}},
                     {"operation", "editor", "project_name", "project_path", "document_path", "object_kiids"}),
      bind_request(nav::parse_selection_mutation_request, nav::mutate_editor_selection)));
  // Both document paths and the sheet instance path are required in either direction, even when
  // the source is a footprint, because the contexts of both documents have to be proven.
  // source_editor only tells which side source_object_kiid belongs to.
  tools.push_back(make_tool(
      "resolve_cross_probe_target",
      "Resolve a schematic symbol to its PCB footprint or back from saved symbol-path linkage, proving both live "
      "document contexts. Does not activate or select. Pin/pad/net expansion is unsupported unless a unique stable "
      "destination can be modeled.",
      schema::object({{"source_editor", editor_enum("Where the object is: 'schematic' (a symbol, resolved to its "
                                                    "footprint) or 'pcb' (a footprint, resolved to its symbol)")},
                      {"project_name", schema::string(kProjectName)},
                      {"project_path", schema::string(kProjectPath)},
                      {"schematic_document_path", schema::string("Exact saved .kicad_sch of the symbol's sheet")},
                      {"pcb_document_path", schema::string("Exact saved .kicad_pcb of the project")},
                      {"schematic_sheet_instance_path", strings(kSheetInstancePath)},
                      {"sheet_path_human_readable", schema::string(kSheetDisplayPath)},
                      {"source_object_kiid", schema::string("KIID (UUID) of the symbol or footprint to resolve")}},
                     {"source_editor", "project_name", "project_path", "schematic_document_path",
                      "pcb_document_path", "schematic_sheet_instance_path", "source_object_kiid"}),
      bind_request(nav::parse_cross_probe_request, nav::resolve_cross_probe_target)));
  return tools;
}

}  // namespace tolvane::core
