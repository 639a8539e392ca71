// The structured tool errors and the results that carry them.
#include "tolvane_core/tool/tool_error.hpp"

namespace tolvane::core {

namespace {
// Makes one JSON value of the list, so that it can stand as a field beside plain texts in the
// initialiser lists below.
json strings(const ToolError::Strings& v) { return json(v); }
}  // namespace

// Like the other factories here, pairs a fixed kind with its fields. Clients see both in one flat
// object, so a field must not itself be called "kind": to_json would overwrite it.
ToolError ToolError::toolset_not_loaded(std::string toolset, std::string tool) {
  return {"toolset_not_loaded", {{"toolset", std::move(toolset)}, {"tool", std::move(tool)}}};
}
ToolError ToolError::unknown_tool(std::string tool) { return {"unknown_tool", {{"tool", std::move(tool)}}}; }
// The field is a path as describe_validation_error builds it, or a plain argument name from a
// reader that refuses the argument itself.
ToolError ToolError::invalid_argument(std::string field, std::string reason) {
  return {"invalid_argument", {{"field", std::move(field)}, {"reason", std::move(reason)}}};
}
ToolError ToolError::file_not_found(std::string path) { return {"file_not_found", {{"path", std::move(path)}}}; }
// Carries the whole list of paths under one key, so several conflicting files fit in a single
// error.
ToolError ToolError::conflict(Strings paths) { return {"conflict", {{"paths", strings(paths)}}}; }
// Gives the candidates along with the target, so the client can repeat the call with one of them.
ToolError ToolError::ambiguous_target(std::string target, Strings candidates) {
  return {"ambiguous_target", {{"target", std::move(target)}, {"candidates", strings(candidates)}}};
}
// This and the two errors after it have the same shape: what was requested, and the list of what
// is open instead.
ToolError ToolError::wrong_document(std::string requested, Strings open_documents) {
  return {"wrong_document", {{"requested", std::move(requested)}, {"open_documents", strings(open_documents)}}};
}
ToolError ToolError::wrong_project(std::string requested, Strings open_projects) {
  return {"wrong_project", {{"requested", std::move(requested)}, {"open_projects", strings(open_projects)}}};
}
ToolError ToolError::wrong_sheet_instance(std::string requested, Strings open_sheet_instances) {
  return {"wrong_sheet_instance",
          {{"requested", std::move(requested)}, {"open_sheet_instances", strings(open_sheet_instances)}}};
}
ToolError ToolError::stale_target(std::string target, std::string reason) {
  return {"stale_target", {{"target", std::move(target)}, {"reason", std::move(reason)}}};
}
ToolError ToolError::plan_blocked(std::string operation, Strings reasons) {
  return {"plan_blocked", {{"operation", std::move(operation)}, {"reasons", strings(reasons)}}};
}
ToolError ToolError::editor_unavailable(std::string editor, std::string reason) {
  return {"editor_unavailable", {{"editor", std::move(editor)}, {"reason", std::move(reason)}}};
}
// Without a version the field is written as null rather than left out, so "kicad_version" is
// present in every error of this kind.
ToolError ToolError::unsupported_capability(std::string capability, std::optional<std::string> kicad_version) {
  return {"unsupported_capability",
          {{"capability", std::move(capability)},
           {"kicad_version", kicad_version ? json(*kicad_version) : json(nullptr)}}};
}
// Keeps the requested ids and the ids before and after the operation apart, so a reader can tell
// what was asked for from what actually changed.
ToolError ToolError::readback_mismatch(std::string operation, Strings requested_kiids, Strings before_kiids,
                                       Strings after_kiids) {
  return {"readback_mismatch",
          {{"operation", std::move(operation)},
           {"requested_kiids", strings(requested_kiids)},
           {"before_kiids", strings(before_kiids)},
           {"after_kiids", strings(after_kiids)}}};
}
// Names the path because the outcome has to be looked up there: the config tools' descriptions
// tell the client to read the file before it retries.
ToolError ToolError::mutation_outcome_uncertain(std::string operation, std::string path, std::string reason) {
  return {"mutation_outcome_uncertain",
          {{"operation", std::move(operation)}, {"path", std::move(path)}, {"reason", std::move(reason)}}};
}
ToolError ToolError::unresolved_cross_probe_destination(std::string source_kiid, Strings candidates,
                                                        std::string reason) {
  return {"unresolved_cross_probe_destination",
          {{"source_kiid", std::move(source_kiid)}, {"candidates", strings(candidates)}, {"reason", std::move(reason)}}};
}
ToolError ToolError::unsafe_file_fallback(std::string path, std::string reason) {
  return {"unsafe_file_fallback", {{"path", std::move(path)}, {"reason", std::move(reason)}}};
}
ToolError ToolError::ambiguous_open_board(std::string path) {
  return {"ambiguous_open_board", {{"path", std::move(path)}}};
}
ToolError ToolError::invalid_configuration(std::string path, std::string reason) {
  return {"invalid_configuration", {{"path", std::move(path)}, {"reason", std::move(reason)}}};
}
ToolError ToolError::handler_error(std::string reason) { return {"handler_error", {{"reason", std::move(reason)}}}; }
// The two flags are JSON booleans, independent of each other: drop_confirmed and retry_safe are
// passed through as the caller set them, and neither is derived from the other here.
ToolError ToolError::ipc_batch_recovered(std::string board_state, bool drop_confirmed, bool retry_safe,
                                         std::string reason) {
  return {"ipc_batch_recovered",
          {{"board_state", std::move(board_state)},
           {"drop_confirmed", drop_confirmed},
           {"retry_safe", retry_safe},
           {"reason", std::move(reason)}}};
}
// Has no drop_confirmed field, unlike ipc_batch_recovered; code that reads both kinds must not
// expect it.
ToolError ToolError::ipc_outcome_unknown(std::string board_state, bool retry_safe, std::string reason) {
  return {"ipc_outcome_unknown",
          {{"board_state", std::move(board_state)}, {"retry_safe", retry_safe}, {"reason", std::move(reason)}}};
}

// Copies the fields and adds the kind beside them, with no nesting: file_not_found for
// "a.kicad_pcb" becomes {"kind":"file_not_found","path":"a.kicad_pcb"}.
json ToolError::to_json() const {
  json out = fields_;
  out["kind"] = kind_;
  return out;
}

json serialize_tool_error(const ToolError& error) { return error.to_json(); }

// Packs the error as one text content holding {"error":{...},"message":"..."} and marks the result
// as an error. The object under "error" is for programs, the message for people.
CallToolResult tool_error_result(const ToolError& error, std::string message) {
  json body{{"error", error.to_json()}, {"message", std::move(message)}};
  // Reasons and messages carry failure texts of the OS and of files, which
  // need not be UTF-8; such bytes are replaced rather than losing the error.
  std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return CallToolResult{{Content::make_text(std::move(text))}, true};
}

CallToolResult invalid_argument_result(std::string field, std::string problem) {
  // Built first, since the next line moves both texts into the error. Field "scope" with the
  // problem "must be one of: user, project" reads "Argument 'scope' is invalid: must be one of:
  // user, project".
  std::string message = "Argument '" + field + "' is invalid: " + problem;
  return tool_error_result(ToolError::invalid_argument(std::move(field), std::move(problem)), std::move(message));
}

// Reports the tool's own name as the unsupported capability. No version is passed, so
// "kicad_version" is null in the answer.
CallToolResult tool_not_available_result(std::string_view tool) {
  std::string name(tool);
  // The text copies the name before the return moves it into the error.
  std::string message = "'" + name + "' is not available in this build. Nothing was read or written.";
  return tool_error_result(ToolError::unsupported_capability(std::move(name), std::nullopt), std::move(message));
}

}  // namespace tolvane::core
