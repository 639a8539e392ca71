/*
 * Reads and changes the selection of an open KiCad document over IPC, and renders the results as
 * JSON. get_selection resolves the requested document, asks for its selection, decodes each item
 * to a KIID with type names, then resolves the document again to detect a change in between.
 * mutate_selection wraps one add, remove or clear command between two such reads and succeeds only
 * if the second read equals the set computed from the first. Item decoding is driven by a table
 * keyed on protobuf message name, and an item that cannot be decoded fails the whole read.
 */
#include "tolvane_ipc/selection.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <google/protobuf/descriptor.h>

#include "kiapi/board/types.pb.h"
#include "kiapi/schematic/types.pb.h"

namespace tolvane::ipc {
namespace {

namespace cmd = kiapi::common::commands;
namespace bt = kiapi::board::types;
namespace st = kiapi::schematic::types;
using SK = IpcSelectionObservationError::Kind;

// The parameter order differs from the field order: reason comes before candidates here so that
// candidates can default to empty, while the struct takes candidates first.
Error observation_error(SK kind, IpcEditorKind editor, std::string requested, std::string reason,
                        std::vector<std::string> candidates = {}) {
  return ipc_error(IpcSelectionObservationError{kind, editor, std::move(requested), std::move(candidates),
                                                std::move(reason)});
}

// Reads the KIID of an item of message type M from its `id` field.
template <typename M>
Result<std::optional<std::string>> id_of(const AnyItem& item) {
  M m;
  if (!m.ParseFromString(item.value())) return fail("invalid protobuf encoding of " + M::descriptor()->full_name());
  // A missing id is not a decode error: it returns an empty optional, which
  // selected_object_from_kiid later rejects with its own message. An id that is present but holds
  // an empty string passes through here and is rejected there too.
  if (!m.has_id()) return std::optional<std::string>{};
  return std::optional<std::string>(m.id().value());
}

// A board Field has its KIID one level down, in the id of its text, so id_of does not fit. Both
// levels are checked, and a gap at either one counts as no id.
Result<std::optional<std::string>> field_id(const AnyItem& item) {
  bt::Field m;
  if (!m.ParseFromString(item.value())) return fail("invalid protobuf encoding of kiapi.board.types.Field");
  if (!m.has_text() || !m.text().has_id()) return std::optional<std::string>{};
  return std::optional<std::string>(m.text().id().value());
}

// Pairs the object type reported to callers with the reader for that message. The reader is a
// plain function pointer, so id_of instantiations and field_id must keep the same signature.
struct Known {
  const char* object_type;
  Result<std::optional<std::string>> (*read)(const AnyItem&);
};

// Keys must match the full protobuf message name that message_name_of yields from the type URL. To
// support another type, add a row: id_of works when the message has its own id field, otherwise
// write a reader like field_id.
const std::map<std::string, Known, std::less<>>& known_types() {
  // Built once on first use and shared afterwards, which also makes it valid for callers to
  // compare an iterator from one call with end() from another.
  static const std::map<std::string, Known, std::less<>> table = {
      {"kiapi.board.types.Pad", {"pcb_pad", id_of<bt::Pad>}},
      {"kiapi.board.types.Via", {"pcb_via", id_of<bt::Via>}},
      {"kiapi.board.types.Arc", {"pcb_arc", id_of<bt::Arc>}},
      {"kiapi.board.types.Zone", {"pcb_zone", id_of<bt::Zone>}},
      {"kiapi.board.types.Track", {"pcb_trace", id_of<bt::Track>}},
      {"kiapi.board.types.Group", {"pcb_group", id_of<bt::Group>}},
      {"kiapi.board.types.Field", {"pcb_field", field_id}},
      {"kiapi.board.types.BoardText", {"pcb_text", id_of<bt::BoardText>}},
      {"kiapi.board.types.Dimension", {"pcb_dimension", id_of<bt::Dimension>}},
      {"kiapi.board.types.BoardTextBox", {"pcb_text_box", id_of<bt::BoardTextBox>}},
      {"kiapi.board.types.BoardGraphicShape", {"pcb_shape", id_of<bt::BoardGraphicShape>}},
      {"kiapi.board.types.FootprintInstance", {"pcb_footprint", id_of<bt::FootprintInstance>}},
      {"kiapi.schematic.types.Line", {"schematic_line", id_of<st::Line>}},
      {"kiapi.schematic.types.LocalLabel", {"schematic_label", id_of<st::LocalLabel>}},
      {"kiapi.schematic.types.GlobalLabel", {"schematic_global_label", id_of<st::GlobalLabel>}},
      {"kiapi.schematic.types.DirectiveLabel", {"schematic_directive_label", id_of<st::DirectiveLabel>}},
      {"kiapi.schematic.types.HierarchicalLabel",
       {"schematic_hierarchical_label", id_of<st::HierarchicalLabel>}},
  };
  return table;
}

Result<IpcSelectedObject> selected_object_from_kiid(IpcEditorKind editor, const std::string& type_name,
                                                    const std::string& object_type,
                                                    const std::optional<std::string>& kiid) {
  // An absent and an empty KIID are treated alike, because mutate_selection compares selections by
  // KIID alone and could not track an object without one.
  if (kiid && !kiid->empty()) return IpcSelectedObject{*kiid, object_type, type_name};
  return fail(observation_error(SK::MalformedSelectedObject, editor, type_name, "selected object has no stable KIID"));
}

// Serves any optional whose value type has a to_json overload; an unset one becomes JSON null, so
// the key stays in the output.
nlohmann::ordered_json optional_json(const auto& value) {
  if (!value) return nullptr;
  return to_json(*value);
}

}  // namespace

// Separates two failures: a message name missing from the table gives UnsupportedObjectType, while
// a known type that fails to parse or has no KIID gives MalformedSelectedObject. For example, a
// kiapi.board.types.Via with id "x" becomes kiid "x", object type "pcb_via" and the message name
// as protocol type.
Result<IpcSelectedObject> decode_selected_item(IpcEditorKind editor, const AnyItem& item) {
  const std::string name(message_name_of(item.type_url()));
  auto it = known_types().find(name);
  if (it == known_types().end())
    return fail(observation_error(SK::UnsupportedObjectType, editor, name,
                                  "the bundled stable KiCad protocol cannot decode this selected object type"));
  auto kiid = it->second.read(item);
  if (!kiid)
    return fail(observation_error(SK::MalformedSelectedObject, editor, name,
                                  "decode failed: " + kiid.error().message()));
  return selected_object_from_kiid(editor, name, it->second.object_type, *kiid);
}

Result<std::vector<AnyItem>> unpack_any(std::optional<AnyItem> payload, std::string_view label) {
  TOLVANE_ASSIGN_OR_RETURN(auto message, require_response_payload(std::move(payload), label));
  TOLVANE_ASSIGN_OR_RETURN(auto decoded, decode_any<cmd::SelectionResponse>(message));
  return std::vector<AnyItem>(decoded.items().begin(), decoded.items().end());
}

// Duplicates are kept on purpose of comparison: two objects reporting the same KIID give two
// entries, which a set of expected ids cannot match.
std::vector<std::string> sorted_selection_kiids(const std::vector<IpcSelectedObject>& objects) {
  std::vector<std::string> out;
  for (const auto& o : objects) out.push_back(o.kiid);
  std::stable_sort(out.begin(), out.end());
  return out;
}

Result<std::optional<AnyItem>> add_to_selection(const IpcClient& client, const cmd::AddToSelection& m) {
  return exchange(client, "kiapi.common.commands.AddToSelection", m);
}
Result<std::optional<AnyItem>> remove_from_selection(const IpcClient& client, const cmd::RemoveFromSelection& m) {
  return exchange(client, "kiapi.common.commands.RemoveFromSelection", m);
}
Result<std::optional<AnyItem>> clear_selection(const IpcClient& client, const cmd::ClearSelection& m) {
  return exchange(client, "kiapi.common.commands.ClearSelection", m);
}

// Returns a selection only if the document resolves to the same specifier before and after the
// query. The order resolve, query, resolve is what makes the check meaningful, so keep the second
// resolve after the reply.
Result<IpcSelectionObservation> get_selection(const IpcClient& client, const IpcEditorDocument& requested) {
  TOLVANE_ASSIGN_OR_RETURN(auto context, resolve_open_document(client, requested));
  cmd::GetSelection request;
  *request.mutable_header()->mutable_document() = context;
  TOLVANE_ASSIGN_OR_RETURN(auto reply, exchange(client, "kiapi.common.commands.GetSelection", request));
  TOLVANE_ASSIGN_OR_RETURN(auto items, unpack_any(std::move(reply), "GetSelection"));
  std::vector<IpcSelectedObject> objects;
  for (const auto& item : items) {
    // Stops at the first item that cannot be decoded, so a returned observation covers every item
    // in the reply and can be compared as an exact set.
    TOLVANE_ASSIGN_OR_RETURN(auto object, decode_selected_item(requested.editor, item));
    objects.push_back(std::move(object));
  }
  // Kept as a Result instead of using the early-return macro, because a failure at this point has
  // to be reported as StaleEditorState rather than as a plain resolve error.
  auto again = resolve_open_document(client, requested);
  const std::string described = describe_project_identity(requested);
  if (!again) {
    std::vector<std::string> candidates;
    std::string detail;
    // When the resolve failed with a selection error of its own, its candidates and reason are
    // carried over so the caller still sees which documents could match; any other error
    // contributes only its text.
    if (const auto* inner = again.error().find<IpcSelectionObservationError>()) {
      candidates = inner->candidates;
      detail = inner->reason;
    } else {
      detail = again.error().describe(": ");
    }
    return fail(observation_error(SK::StaleEditorState, requested.editor, described,
                                  "document context changed during selection readback: " + detail,
                                  std::move(candidates)));
  }
  // The document still resolves, but to a different specifier than the one the query was sent
  // with, so the items may belong to another context. The newly resolved document is given as the
  // only candidate.
  if (!document_specifier_eq(*again, context))
    return fail(observation_error(SK::StaleEditorState, requested.editor, described,
                                  "document identity changed during selection readback",
                                  {describe_live_document(*again)}));
  IpcSelectionObservation out;
  out.project = requested.project;
  out.document = requested;
  out.editor = requested.editor;
  out.sheet_instance_path = requested.sheet_instance_path;
  out.selected_objects = std::move(objects);
  return out;
}

// Sends at most one command, and only after the arguments are validated and a first read has
// succeeded. A failure after the command was sent does not undo it, so an error does not prove
// that the selection is unchanged.
Result<IpcSelectionMutationOutcome> mutate_selection(const IpcClient& client, const IpcEditorDocument& requested,
                                                     IpcSelectionMutation operation,
                                                     const std::vector<std::string>& kiids) {
  using MK = IpcSelectionMutationError::Kind;
  auto invalid = [&](std::string reason) {
    return fail(ipc_error(IpcSelectionMutationError{MK::InvalidRequest, operation, kiids, {}, {}, std::move(reason)}));
  };
  if (std::any_of(kiids.begin(), kiids.end(), [](const std::string& k) { return k.empty(); }))
    return invalid("selection KIIDs must not be empty");
  // The set collapses repeats: {"a", "a"} has size 1 against 2 and is refused.
  if (std::set<std::string>(kiids.begin(), kiids.end()).size() != kiids.size())
    return invalid("selection mutation contains a duplicate KIID");
  // Clear takes no ids and the other two need at least one, so an empty list can never be mistaken
  // for a request to clear.
  if (operation == IpcSelectionMutation::clear) {
    if (!kiids.empty()) return invalid("clear selection does not accept object KIIDs");
  } else if (kiids.empty()) {
    return invalid("add and remove selection require at least one object KIID");
  }

  TOLVANE_ASSIGN_OR_RETURN(auto before, get_selection(client, requested));
  // Resolved again because get_selection does not hand back the specifier it used, and the command
  // header needs one.
  TOLVANE_ASSIGN_OR_RETURN(auto context, resolve_open_document(client, requested));
  // A placeholder that lets the branches share one variable; each branch below overwrites it.
  Result<std::optional<AnyItem>> reply = std::optional<AnyItem>{};
  if (operation == IpcSelectionMutation::clear) {
    cmd::ClearSelection m;
    *m.mutable_header()->mutable_document() = context;
    reply = clear_selection(client, m);
  } else if (operation == IpcSelectionMutation::add) {
    cmd::AddToSelection m;
    *m.mutable_header()->mutable_document() = context;
    for (const auto& k : kiids) m.add_items()->set_value(k);
    reply = add_to_selection(client, m);
  } else {
    cmd::RemoveFromSelection m;
    *m.mutable_header()->mutable_document() = context;
    for (const auto& k : kiids) m.add_items()->set_value(k);
    reply = remove_from_selection(client, m);
  }
  TOLVANE_TRY(reply);
  TOLVANE_TRY(unpack_any(std::move(*reply), "selection mutation"));
  // This second read, not the command's reply, decides whether the operation succeeded.
  TOLVANE_ASSIGN_OR_RETURN(auto after, get_selection(client, requested));

  auto before_ids = sorted_selection_kiids(before.selected_objects);
  auto after_ids = sorted_selection_kiids(after.selected_objects);
  // Models the expected result as a set. From before {a, b}, adding c expects {a, b, c}, removing
  // a expects {b}, and clear expects nothing. Adding an id already selected or removing one that
  // is not selected leaves the set as it was, and that passes if the readback agrees.
  std::set<std::string> expected(before_ids.begin(), before_ids.end());
  if (operation == IpcSelectionMutation::clear) expected.clear();
  for (const auto& k : kiids) {
    if (operation == IpcSelectionMutation::add) expected.insert(k);
    if (operation == IpcSelectionMutation::remove) expected.erase(k);
  }
  // Works because the set and the sorted vector order strings the same way. Passing both end
  // iterators makes a length difference a mismatch, so an extra selected object fails the check
  // just as a missing one does.
  if (!std::equal(expected.begin(), expected.end(), after_ids.begin(), after_ids.end())) {
    return fail(ipc_error(IpcSelectionMutationError{
        MK::ReadbackMismatch, operation, kiids, std::move(before_ids), std::move(after_ids),
        "post-operation GetSelection did not match the requested exact set transition"}));
  }
  // The id lists above were copies, so before and after still hold their complete observations
  // when they are moved into the outcome.
  return IpcSelectionMutationOutcome{operation, kiids, std::move(before), std::move(after)};
}

nlohmann::ordered_json to_json(const IpcSelectedObject& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kiid"] = o.kiid;
  j["object_type"] = o.object_type;
  j["protocol_type"] = o.protocol_type;
  return j;
}

// Project and sheet path may be null in the output, whereas the selected objects are always an
// array, in the order the editor returned them.
nlohmann::ordered_json to_json(const IpcSelectionObservation& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["project"] = optional_json(o.project);
  j["document"] = to_json(o.document);
  j["editor"] = std::string(editor_kind_name(o.editor));
  j["sheet_instance_path"] = optional_json(o.sheet_instance_path);
  j["selected_objects"] = nlohmann::ordered_json::array();
  for (const auto& s : o.selected_objects) j["selected_objects"].push_back(to_json(s));
  j["evidence_source"] = o.evidence_source;
  return j;
}

// Embeds both full observations, so a reader can work out what changed without another query.
nlohmann::ordered_json to_json(const IpcSelectionMutationOutcome& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["operation"] = std::string(selection_mutation_name(o.operation));
  j["requested_kiids"] = o.requested_kiids;
  j["before"] = to_json(o.before);
  j["after"] = to_json(o.after);
  j["evidence_source"] = o.evidence_source;
  return j;
}

}  // namespace tolvane::ipc
