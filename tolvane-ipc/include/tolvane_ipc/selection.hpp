// Reading and changing the selection of one exact live document. A read is
// proven by resolving the document again afterwards; a change succeeds only
// when a fresh read-back shows exactly the requested set transition.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolvane_ipc/documents.hpp"

namespace tolvane::ipc {

struct IpcSelectedObject {
  std::string kiid;
  std::string object_type;
  std::string protocol_type;
};

struct IpcSelectionObservation {
  std::optional<IpcProjectIdentity> project;
  IpcEditorDocument document;
  IpcEditorKind editor = IpcEditorKind::pcb;
  std::optional<IpcSheetInstancePath> sheet_instance_path;
  std::vector<IpcSelectedObject> selected_objects;
  std::string evidence_source = "kicad_ipc_get_selection_with_document_readback";
};

struct IpcSelectionMutationOutcome {
  IpcSelectionMutation operation = IpcSelectionMutation::clear;
  std::vector<std::string> requested_kiids;
  IpcSelectionObservation before;
  IpcSelectionObservation after;
  std::string evidence_source = "kicad_ipc_selection_mutation_with_get_selection_readback";
};

Result<IpcSelectedObject> decode_selected_item(IpcEditorKind editor, const AnyItem& item);

// The `items` of a SelectionResponse payload; "KiCad returned no <label> response payload" when absent.
Result<std::vector<AnyItem>> unpack_any(std::optional<AnyItem> payload, std::string_view label);
std::vector<std::string> sorted_selection_kiids(const std::vector<IpcSelectedObject>& objects);

Result<IpcSelectionObservation> get_selection(const IpcClient& client, const IpcEditorDocument& requested);
Result<IpcSelectionMutationOutcome> mutate_selection(const IpcClient& client,
                                                     const IpcEditorDocument& requested,
                                                     IpcSelectionMutation operation,
                                                     const std::vector<std::string>& kiids);

Result<std::optional<AnyItem>> add_to_selection(const IpcClient& client,
                                                const kiapi::common::commands::AddToSelection& message);
Result<std::optional<AnyItem>> remove_from_selection(
    const IpcClient& client, const kiapi::common::commands::RemoveFromSelection& message);
Result<std::optional<AnyItem>> clear_selection(const IpcClient& client,
                                               const kiapi::common::commands::ClearSelection& message);

nlohmann::ordered_json to_json(const IpcSelectedObject& object);
nlohmann::ordered_json to_json(const IpcSelectionObservation& observation);
nlohmann::ordered_json to_json(const IpcSelectionMutationOutcome& outcome);

}  // namespace tolvane::ipc
