/*
 * Probes a KiCad IPC endpoint for what its schematic and PCB editors expose, and renders the
 * result as JSON. observe_editor_state reads the version once and passes it to observe_editor for
 * each editor kind, which queries the open documents. Whether that query was handled, together
 * with the major version, decides the capability table built by runtime_probe. An editor the
 * endpoint does not serve is reported as an observation with a reason, while other errors abort
 * the whole call. The to_json overloads nest in the same shape as the observation types.
 */
#include "tolvane_ipc/observation.hpp"

#include "kiapi/common/envelope.pb.h"

namespace tolvane::ipc {
namespace {

IpcCapability available(std::string source) {
  return {IpcCapabilityAvailability::available, std::move(source), std::nullopt};
}
IpcCapability unsupported(std::string source, std::string reason) {
  return {IpcCapabilityAvailability::unsupported, std::move(source), std::move(reason)};
}
// The evidence source is kept for both outcomes, but the reason is dropped when ok is true, so
// callers can pass the failure text unconditionally.
IpcCapability verdict(bool ok, const std::string& source, const std::string& reason) {
  return ok ? available(source) : unsupported(source, reason);
}

const char* availability_name(IpcCapabilityAvailability a) {
  switch (a) {
    case IpcCapabilityAvailability::available: return "available";
    case IpcCapabilityAvailability::unsupported: return "unsupported";
    case IpcCapabilityAvailability::unknown: return "unknown";
  }
  // Reached only for a value outside the listed enumerators; leaving out a default case lets
  // compilers warn when a new enumerator is not handled above.
  return "unknown";
}

}  // namespace

// Derives capabilities from three inputs without contacting the endpoint. With handled false every
// capability comes out unsupported. With handled true, a schematic editor on major 9 gets document
// observation only, a PCB editor on 9 also gets both selection capabilities, and either editor on
// 10 gains cross-probe as well.
IpcEditorCapabilities runtime_probe(IpcEditorKind editor, std::uint32_t kicad_major, bool handled) {
  // KiCad 9's PCB editor already reads and changes its selection over the
  // API; the schematic editor does from KiCad 10 on.
  const bool selection_ready = handled && (kicad_major > 9 || editor == IpcEditorKind::pcb);
  // Unlike selection, this has no PCB exception: major 9 gives false for both editors.
  const bool cross_probe_ready = handled && kicad_major > 9;
  const std::string bundled = "tolvane_bundled_kicad_protocol";
  const std::string typed = "kicad_version_and_typed_protocol";
  const std::string selection_reason = "selection requires an addressable KiCad 10-or-newer editor endpoint";
  const std::string activation = editor == IpcEditorKind::pcb
                                     ? "no stable typed exact PCB activation command is available"
                                     : "no stable typed exact schematic/sheet activation command is available";
  const std::string view = "selection is typed, but reveal/center/fit has no stable typed command";
  IpcEditorCapabilities c;
  c.observe_documents = verdict(handled, "kicad_ipc_runtime_probe",
                                "the configured endpoint did not handle this editor's document query");
  // This entry and the activate, reveal, center and fit entries below are fixed as unsupported,
  // whatever the version or the handled flag.
  c.observe_active_context =
      unsupported(bundled, "no stable typed active-frame, active-document, or active-sheet query is available");
  c.read_selection = verdict(selection_ready, typed, selection_reason);
  c.mutate_selection = verdict(selection_ready, typed, selection_reason);
  c.activate_document = unsupported(bundled, activation);
  c.activate_sheet = unsupported(bundled, activation);
  c.reveal_object = unsupported(bundled, view);
  c.center_object = unsupported(bundled, view);
  c.fit_view = unsupported(bundled, view);
  c.cross_probe = verdict(cross_probe_ready, "tolvane_saved_structure_and_typed_live_context",
                          "cross-probe resolution requires an addressable KiCad 10-or-newer editor endpoint");
  return c;
}

// Addressable means the document query was answered, not that something is open: an empty reply
// still gives addressable true with no documents.
Result<IpcEditorObservation> observe_editor(const IpcClient& client, IpcEditorKind editor,
                                            const KiCadVersion& version) {
  IpcEditorObservation out;
  out.editor = editor;
  auto docs = get_open_documents(client, editor == IpcEditorKind::pcb);
  if (!docs) {
    const auto* status = docs.error().find<ApiStatusError>();
    // Only these two status codes mean that the endpoint does not serve this editor, so they
    // become a successful result with addressable false. The null check comes first because the
    // error may not be an API status at all.
    if (status && (status->code == kiapi::common::AS_UNHANDLED || status->code == kiapi::common::AS_UNIMPLEMENTED)) {
      out.addressable = false;
      out.capabilities = runtime_probe(editor, version.major, false);
      out.unavailable_reason = "GetOpenDocuments is " + status->code_name + " on this endpoint";
      return out;
    }
    return fail(docs.error());
  }
  for (const auto& d : *docs) {
    // One document whose identity cannot be parsed fails the whole observation, so a returned list
    // is never silently shortened.
    TOLVANE_ASSIGN_OR_RETURN(auto parsed, parse_document_identity(editor, d));
    out.documents.push_back(std::move(parsed));
  }
  out.addressable = true;
  out.capabilities = runtime_probe(editor, version.major, true);
  return out;
}

Result<IpcEditorStateObservation> observe_editor_state(const IpcClient& client) {
  // The version must be known before the loop, because the capability table depends on its major
  // number.
  TOLVANE_ASSIGN_OR_RETURN(auto version, get_version(client));
  IpcEditorStateObservation out;
  out.kicad_version = version;
  for (auto kind : {IpcEditorKind::schematic, IpcEditorKind::pcb}) {
    // An unserved editor still yields an entry here, so success gives two entries, schematic
    // first. Any other error returns at once and drops an editor already observed.
    TOLVANE_ASSIGN_OR_RETURN(auto editor, observe_editor(client, kind, version));
    out.editors.push_back(std::move(editor));
  }
  // The active editor, document and sheet are not assigned in this function; these texts tell the
  // reader why open-document order must not be used to infer them.
  out.limitations = {
      "The configured IPC endpoint cannot enumerate every running KiCad frame or endpoint.",
      "KiCad 10 exposes no stable typed foreground-frame, active-document, or active-sheet query; "
      "open-document order is not active-state evidence."};
  return out;
}

// ordered_json keeps insertion order, so the order of assignments here and in the overloads below
// is the order of keys in the output.
nlohmann::ordered_json to_json(const KiCadVersion& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["major"] = v.major;
  j["minor"] = v.minor;
  j["patch"] = v.patch;
  j["full_version"] = v.full_version;
  return j;
}

nlohmann::ordered_json to_json(const IpcCapability& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["availability"] = availability_name(c.availability);
  j["evidence_source"] = c.evidence_source;
  // The key is left out, rather than set to null, when there is no reason.
  if (c.reason) j["reason"] = *c.reason;
  return j;
}

nlohmann::ordered_json to_json(const IpcEditorCapabilities& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["observe_documents"] = to_json(c.observe_documents);
  j["observe_active_context"] = to_json(c.observe_active_context);
  j["read_selection"] = to_json(c.read_selection);
  j["mutate_selection"] = to_json(c.mutate_selection);
  j["activate_document"] = to_json(c.activate_document);
  j["activate_sheet"] = to_json(c.activate_sheet);
  j["reveal_object"] = to_json(c.reveal_object);
  j["center_object"] = to_json(c.center_object);
  j["fit_view"] = to_json(c.fit_view);
  j["cross_probe"] = to_json(c.cross_probe);
  return j;
}

nlohmann::ordered_json to_json(const IpcEditorObservation& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["editor"] = std::string(editor_kind_name(o.editor));
  j["addressable"] = o.addressable;
  // Created as an array up front so that an editor with no documents prints [] instead of null.
  j["documents"] = nlohmann::ordered_json::array();
  for (const auto& d : o.documents) j["documents"].push_back(to_json(d));
  j["capabilities"] = to_json(o.capabilities);
  if (o.unavailable_reason) j["unavailable_reason"] = *o.unavailable_reason;
  return j;
}

nlohmann::ordered_json to_json(const IpcEditorStateObservation& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kicad_version"] = to_json(o.kicad_version);
  j["evidence_source"] = o.evidence_source;
  j["editors"] = nlohmann::ordered_json::array();
  for (const auto& e : o.editors) j["editors"].push_back(to_json(e));
  // These three active keys are always present, with null for an unset value, in contrast to the
  // optional reason keys above. The explicit ordered_json(nullptr) gives both branches of the
  // conditional the same type.
  j["active_editor"] = o.active_editor ? nlohmann::ordered_json(std::string(editor_kind_name(*o.active_editor)))
                                       : nlohmann::ordered_json(nullptr);
  j["active_document"] = o.active_document ? to_json(*o.active_document) : nlohmann::ordered_json(nullptr);
  j["active_sheet_instance"] =
      o.active_sheet_instance ? to_json(*o.active_sheet_instance) : nlohmann::ordered_json(nullptr);
  j["limitations"] = o.limitations;
  return j;
}

}  // namespace tolvane::ipc
