// Reading the navigation tools' arguments into typed requests. The schemas
// already refuse missing members and wrong JSON types; these readers repeat
// those checks with the toolset's own texts (a client that bypasses the schema
// gets the same answer) and add what a schema cannot say: empty identities,
// sheet paths, the fields an editor kind may carry and the KIID rules.
#include <set>

#include "tolvane_core/tool/refusal.hpp"
#include "tools/editor_navigation/navigation_tools.hpp"

namespace tolvane::core::editor_navigation {
namespace {

using ipc::IpcEditorKind;
using ipc::IpcSelectionMutation;

// Wraps the refusal as an unexpected value, which converts to a Result of any type, so every
// reader below can return it directly.
std::unexpected<Error> refuse(std::string field, std::string reason) {
  return std::unexpected(refuse_argument(std::move(field), std::move(reason)));
}

// Present means present with any value but null.
bool present(const json& args, const char* key) {
  // A lookup on a JSON value that is not an object yields end(), so such arguments count as having
  // no members.
  auto it = args.find(key);
  return it != args.end() && !it->is_null();
}

// An empty string passes here. Callers that need text check for emptiness themselves, with their
// own field and wording.
Result<std::string> required_string(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return refuse(key, "missing or not a string");
  return it->get<std::string>();
}

// A value of the wrong type is treated as absent, not refused. A caller that must notice such a
// value uses present instead.
std::optional<std::string> optional_string(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Checks types only: an empty array, empty entries and duplicates all come through, and the
// callers decide on those. One entry that is not a string refuses the whole array.
Result<std::vector<std::string>> required_strings(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return refuse(key, "missing or not an array");
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& entry : *it) {
    if (!entry.is_string()) return refuse(key, "every entry must be a string");
    out.push_back(entry.get<std::string>());
  }
  return out;
}

// Exact, case-sensitive match, so "PCB" is refused.
Result<IpcEditorKind> editor_kind(const json& args, const char* key) {
  TOLVANE_ASSIGN_OR_RETURN(auto text, required_string(args, key));
  if (text == "schematic") return IpcEditorKind::schematic;
  if (text == "pcb") return IpcEditorKind::pcb;
  return refuse(key, "expected 'schematic' or 'pcb'");
}

// A root-to-leaf sheet instance path and its display text (carried, never identity).
Result<ipc::IpcSheetInstancePath> sheet_instance_path(const json& args, const char* key) {
  // An empty array and an empty entry get the same refusal text. The first KIID is the root sheet,
  // which expected_footprint_path later leaves out, so the order of the entries matters.
  TOLVANE_ASSIGN_OR_RETURN(auto kiids, required_strings(args, key));
  if (kiids.empty()) return refuse(key, "must contain non-empty root-to-leaf KIIDs");
  for (const auto& k : kiids)
    if (k.empty()) return refuse(key, "must contain non-empty root-to-leaf KIIDs");
  // The display text falls back to an empty string when it is missing or not a string, and that
  // never causes a refusal.
  return ipc::IpcSheetInstancePath{std::move(kiids), optional_string(args, "sheet_path_human_readable").value_or("")};
}

// Tests presence, not type, so a board request with a number in either field is still seen as
// carrying sheet identity.
bool carries_sheet_identity(const json& args) {
  return present(args, "sheet_instance_path") || present(args, "sheet_path_human_readable");
}

// editor, project_name, project_path and document_path, read in that order,
// with one refusal (on project_name) for any empty identity text.
struct SavedTargetBase {
  // The initial value is a placeholder; saved_target_base overwrites it before returning. The
  // sheet is left unset there, and callers get it from saved_target_sheet.
  IpcEditorKind editor = IpcEditorKind::pcb;
  ipc::IpcProjectIdentity project;
  std::string document_path;
  std::optional<ipc::IpcSheetInstancePath> sheet;
};

Result<SavedTargetBase> saved_target_base(const json& args) {
  SavedTargetBase out;
  TOLVANE_ASSIGN_OR_RETURN(auto editor, editor_kind(args, "editor"));
  out.editor = editor;
  // The pairs hold pointers into out, so the loop fills the fields in place. A missing field is
  // refused under its own name, and reading stops at the first one.
  for (auto [key, slot] : {std::pair{"project_name", &out.project.name}, std::pair{"project_path", &out.project.path},
                           std::pair{"document_path", &out.document_path}}) {
    TOLVANE_ASSIGN_OR_RETURN(auto text, required_string(args, key));
    *slot = std::move(text);
  }
  // Runs after all three reads, so a missing document_path is reported before an empty
  // project_name.
  if (out.project.name.empty() || out.project.path.empty() || out.document_path.empty())
    return refuse("project_name", "project and document identity strings must not be empty");
  return out;
}

// The sheet identity of a saved target: none for a board (refused when given).
Result<std::optional<ipc::IpcSheetInstancePath>> saved_target_sheet(const json& args, IpcEditorKind editor) {
  // Sheet identity on a board target is refused rather than ignored, so a caller that mixed up the
  // editors hears about it.
  if (editor == IpcEditorKind::pcb) {
    if (carries_sheet_identity(args))
      return refuse("sheet_instance_path", "PCB targets cannot carry schematic sheet identity");
    return std::optional<ipc::IpcSheetInstancePath>{};
  }
  // For a schematic the sheet path is required, although the return type is optional for the sake
  // of the board case.
  TOLVANE_ASSIGN_OR_RETURN(auto sheet, sheet_instance_path(args, "sheet_instance_path"));
  return std::optional<ipc::IpcSheetInstancePath>(std::move(sheet));
}

}  // namespace

// Fills one identity field according to the editor: the board path for a PCB, the sheet path for a
// schematic. The other argument is dropped without an error, so callers may pass both, as
// parse_selection_mutation_request does.
ipc::IpcEditorDocument live_document_identity(IpcEditorKind editor, const ipc::IpcProjectIdentity& project,
                                              const std::string& board_path,
                                              const std::optional<ipc::IpcSheetInstancePath>& sheet) {
  ipc::IpcEditorDocument out;
  out.editor = editor;
  out.project = project;
  if (editor == IpcEditorKind::pcb) {
    out.document_path = board_path;
  } else {
    out.sheet_instance_path = sheet;
  }
  return out;
}

// Names an open document rather than a saved target. A board needs document_path and must not
// carry a sheet, while a schematic needs a sheet and must not carry document_path.
Result<ipc::IpcEditorDocument> parse_selection_request(const json& args) {
  TOLVANE_ASSIGN_OR_RETURN(auto editor, editor_kind(args, "editor"));
  ipc::IpcProjectIdentity project;
  for (auto [key, slot] : {std::pair{"project_name", &project.name}, std::pair{"project_path", &project.path}}) {
    TOLVANE_ASSIGN_OR_RETURN(auto text, required_string(args, key));
    *slot = std::move(text);
  }
  if (project.name.empty()) return refuse("project_name", "must not be empty");
  if (project.path.empty()) return refuse("project_path", "must not be empty");
  if (editor == IpcEditorKind::pcb) {
    TOLVANE_ASSIGN_OR_RETURN(auto board, required_string(args, "document_path"));
    if (board.empty()) return refuse("document_path", "must not be empty");
    if (carries_sheet_identity(args))
      return refuse("sheet_instance_path", "schematic sheet identity is not valid for editor=pcb");
    return live_document_identity(editor, project, board, std::nullopt);
  }
  // The saved-target readers require document_path for both editors, but here it is refused for a
  // schematic, which is identified by its sheet path alone.
  if (present(args, "document_path"))
    return refuse("document_path", "PCB document paths are not schematic sheet identity");
  TOLVANE_ASSIGN_OR_RETURN(auto sheet, sheet_instance_path(args, "sheet_instance_path"));
  return live_document_identity(editor, project, {}, std::move(sheet));
}

Result<NavigationTargetRequest> parse_navigation_target_request(const json& args) {
  TOLVANE_ASSIGN_OR_RETURN(auto base, saved_target_base(args));
  TOLVANE_ASSIGN_OR_RETURN(auto sheet, saved_target_sheet(args, base.editor));
  auto kiid = optional_string(args, "object_kiid");
  auto reference = optional_string(args, "human_reference");
  // True when one of the two is given and the other is not. Both or neither makes it false, and
  // the next test also turns down a single identity that is empty.
  const bool exactly_one = kiid.has_value() != reference.has_value();
  if (!exactly_one || (kiid && kiid->empty()) || (reference && reference->empty()))
    return refuse("object_kiid", "provide exactly one non-empty object_kiid or human_reference");
  // The base is moved out field by field, so nothing may read base.project or base.document_path
  // after this block.
  NavigationTargetRequest out;
  out.project = std::move(base.project);
  out.document_path = std::move(base.document_path);
  out.sheet_instance_path = std::move(sheet);
  out.object_kiid = std::move(kiid);
  out.human_reference = std::move(reference);
  out.editor = base.editor;
  return out;
}

// Reads the operation, the target, the KIIDs and then the sheet. With several faults in one call,
// the first in that order is the one reported.
Result<SelectionMutationRequest> parse_selection_mutation_request(const json& args) {
  TOLVANE_ASSIGN_OR_RETURN(auto operation_text, required_string(args, "operation"));
  // The initial value only gives the variable a defined state: each accepted text sets it, and the
  // last branch returns.
  IpcSelectionMutation operation = IpcSelectionMutation::clear;
  if (operation_text == "clear") {
    operation = IpcSelectionMutation::clear;
  } else if (operation_text == "add") {
    operation = IpcSelectionMutation::add;
  } else if (operation_text == "remove") {
    operation = IpcSelectionMutation::remove;
  } else {
    return refuse("operation", "expected 'clear', 'add', or 'remove'");
  }
  TOLVANE_ASSIGN_OR_RETURN(auto base, saved_target_base(args));
  TOLVANE_ASSIGN_OR_RETURN(auto kiids, required_strings(args, "object_kiids"));
  for (const auto& k : kiids)
    if (k.empty()) return refuse("object_kiids", "KIIDs must not be empty");
  // A set drops repeats, so [a, b, a] gives size 2 against 3 and is refused.
  if (std::set<std::string>(kiids.begin(), kiids.end()).size() != kiids.size())
    return refuse("object_kiids", "duplicate KIIDs are not allowed");
  // Together with the next check this ties the array to the operation: clear takes no KIIDs, add
  // and remove take at least one. Neither case is silently read as the other.
  if (operation == IpcSelectionMutation::clear && !kiids.empty())
    return refuse("object_kiids", "clear requires an empty array");
  if (operation != IpcSelectionMutation::clear && kiids.empty())
    return refuse("object_kiids", "add and remove require at least one KIID");
  TOLVANE_ASSIGN_OR_RETURN(auto sheet, saved_target_sheet(args, base.editor));

  SelectionMutationRequest out;
  out.operation = operation;
  out.editor = base.editor;
  out.project = base.project;
  out.document_path = base.document_path;
  out.sheet_instance_path = sheet;
  out.kiids = kiids;
  // One saved target per KIID, in the order given, all sharing the same document and sheet. The
  // base is copied, not moved, because each round and the live document below need it again. For
  // clear the list stays empty.
  for (const auto& k : kiids) {
    NavigationTargetRequest target;
    target.project = base.project;
    target.document_path = base.document_path;
    target.sheet_instance_path = sheet;
    target.object_kiid = k;
    target.editor = base.editor;
    out.targets.push_back(std::move(target));
  }
  // For a schematic this drops document_path and keeps the sheet, because that is how
  // live_document_identity names an open sheet.
  out.live_document = live_document_identity(base.editor, base.project, base.document_path, sheet);
  return out;
}

// Both documents and the sheet instance are required in either direction, since the link is
// checked against all three. The endpoint is not read from the arguments;
// resolve_cross_probe_target sets it.
Result<CrossProbeRequest> parse_cross_probe_request(const json& args) {
  CrossProbeRequest out;
  TOLVANE_ASSIGN_OR_RETURN(auto editor, editor_kind(args, "source_editor"));
  out.source_editor = editor;
  for (auto [key, slot] : {std::pair{"project_name", &out.project.name}, std::pair{"project_path", &out.project.path},
                           std::pair{"schematic_document_path", &out.schematic_document_path},
                           std::pair{"pcb_document_path", &out.pcb_document_path},
                           std::pair{"source_object_kiid", &out.source_object_kiid}}) {
    TOLVANE_ASSIGN_OR_RETURN(auto text, required_string(args, key));
    *slot = std::move(text);
  }
  // One refusal, on source_object_kiid, covers any of the five texts being empty, whichever it
  // was.
  if (out.project.name.empty() || out.project.path.empty() || out.schematic_document_path.empty() ||
      out.pcb_document_path.empty() || out.source_object_kiid.empty())
    return refuse("source_object_kiid", "project, document, and source KIID strings must not be empty");
  TOLVANE_ASSIGN_OR_RETURN(auto sheet, sheet_instance_path(args, "schematic_sheet_instance_path"));
  out.schematic_sheet_instance_path = std::move(sheet);
  return out;
}

}  // namespace tolvane::core::editor_navigation
