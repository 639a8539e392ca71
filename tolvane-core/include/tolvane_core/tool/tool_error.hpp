// The structured tool error: one of 22 kinds, each with its own fields. An AI
// client decides what to do next from the kind and fields, not from prose.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool/json.hpp"

namespace tolvane::core {

// Instances come from the named factories below, since the constructor is private, so a kind
// cannot be paired with another kind's fields from outside. The sentence shown to a person is not
// held here; tool_error_result takes it as a separate argument.
class ToolError {
 public:
  using Strings = std::vector<std::string>;

  static ToolError toolset_not_loaded(std::string toolset, std::string tool);
  static ToolError unknown_tool(std::string tool);
  static ToolError invalid_argument(std::string field, std::string reason);
  static ToolError file_not_found(std::string path);
  static ToolError conflict(Strings paths);
  static ToolError ambiguous_target(std::string target, Strings candidates);
  static ToolError wrong_document(std::string requested, Strings open_documents);
  static ToolError wrong_project(std::string requested, Strings open_projects);
  static ToolError wrong_sheet_instance(std::string requested, Strings open_sheet_instances);
  static ToolError stale_target(std::string target, std::string reason);
  static ToolError plan_blocked(std::string operation, Strings reasons);
  static ToolError editor_unavailable(std::string editor, std::string reason);
  static ToolError unsupported_capability(std::string capability, std::optional<std::string> kicad_version);
  // The three lists share one type, so swapped arguments still compile; keep the order requested,
  // before, after.
  static ToolError readback_mismatch(std::string operation, Strings requested_kiids, Strings before_kiids,
                                     Strings after_kiids);
  static ToolError mutation_outcome_uncertain(std::string operation, std::string path, std::string reason);
  static ToolError unresolved_cross_probe_destination(std::string source_kiid, Strings candidates,
                                                      std::string reason);
  static ToolError unsafe_file_fallback(std::string path, std::string reason);
  static ToolError ambiguous_open_board(std::string path);
  static ToolError invalid_configuration(std::string path, std::string reason);
  // error_kind_of_result also falls back to "handler_error" for a failed result that names no
  // kind, so clients can meet this kind without this factory having been called.
  static ToolError handler_error(std::string reason);
  // The two flags are adjacent bools and swap without a compile error: drop_confirmed comes first,
  // then retry_safe.
  static ToolError ipc_batch_recovered(std::string board_state, bool drop_confirmed, bool retry_safe,
                                       std::string reason);
  static ToolError ipc_outcome_unknown(std::string board_state, bool retry_safe, std::string reason);

  // The reference points into this object, so copy the string if it must outlive the error.
  const std::string& kind() const { return kind_; }
  // The JSON object: "kind" and one member per field, keys sorted.
  json to_json() const;

 private:
  ToolError(std::string kind, json fields) : kind_(std::move(kind)), fields_(std::move(fields)) {}
  std::string kind_;
  json fields_;
};

// Gives the bare error object; callers nest it under "error" beside their own "message", as
// publish_drc_report_or_refuse does.
json serialize_tool_error(const ToolError& error);

}  // namespace tolvane::core
