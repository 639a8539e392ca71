// What the running KiCad's editors can be asked to do, with the evidence for
// each verdict. No active editor, document or sheet is ever reported: the
// endpoint cannot prove which one is in the foreground.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolvane_ipc/documents.hpp"

namespace tolvane::ipc {

enum class IpcCapabilityAvailability : std::uint8_t { available, unsupported, unknown };

struct IpcCapability {
  IpcCapabilityAvailability availability = IpcCapabilityAvailability::unknown;
  std::string evidence_source;
  std::optional<std::string> reason;
};

struct IpcEditorCapabilities {
  IpcCapability observe_documents, observe_active_context, read_selection, mutate_selection,
      activate_document, activate_sheet, reveal_object, center_object, fit_view, cross_probe;
};

struct IpcEditorObservation {
  IpcEditorKind editor = IpcEditorKind::pcb;
  bool addressable = false;
  std::vector<IpcEditorDocument> documents;
  IpcEditorCapabilities capabilities;
  std::optional<std::string> unavailable_reason;
};

struct IpcEditorStateObservation {
  KiCadVersion kicad_version;
  std::string evidence_source = "kicad_ipc";
  std::vector<IpcEditorObservation> editors;  // schematic first, then pcb
  // Always none: the endpoint gives no evidence of the foreground.
  std::optional<IpcEditorKind> active_editor;
  std::optional<IpcEditorDocument> active_document;
  std::optional<IpcSheetInstancePath> active_sheet_instance;
  std::vector<std::string> limitations;
};

IpcEditorCapabilities runtime_probe(IpcEditorKind editor, std::uint32_t kicad_major, bool handled);
Result<IpcEditorObservation> observe_editor(const IpcClient& client, IpcEditorKind editor,
                                            const KiCadVersion& version);
Result<IpcEditorStateObservation> observe_editor_state(const IpcClient& client);

nlohmann::ordered_json to_json(const KiCadVersion& version);
nlohmann::ordered_json to_json(const IpcCapability& capability);
nlohmann::ordered_json to_json(const IpcEditorCapabilities& capabilities);
nlohmann::ordered_json to_json(const IpcEditorObservation& observation);
nlohmann::ordered_json to_json(const IpcEditorStateObservation& observation);

}  // namespace tolvane::ipc
