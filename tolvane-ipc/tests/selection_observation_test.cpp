#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tolvane_ipc/observation.hpp"
#include "kiapi/schematic/types.pb.h"
#include "tolvane_ipc/selection.hpp"

namespace tolvane::ipc::test {
namespace {

namespace bt = kiapi::board::types;
using SK = IpcSelectionObservationError::Kind;
using MK = IpcSelectionMutationError::Kind;

// Fills the Any by hand instead of packing a message, so a row can carry a type URL without a
// prefix, one without a name, or bytes that do not parse.
AnyItem with_url(std::string url, std::string bytes) {
  AnyItem a;
  a.set_type_url(std::move(url));
  a.set_value(std::move(bytes));
  return a;
}

// Decodes every row as if it came from the PCB editor. A row with an object type must succeed, and
// one without must fail with the given kind and reason. The ASSERT macros return from the test
// body, so the first row with the wrong outcome also ends the rows after it.
TEST(SelectedItems, DecodingTable) {
  bt::Via via;
  via.mutable_id()->set_value("v1");
  // An empty message is valid protobuf, so this pad parses and can fail only for its missing id.
  bt::Pad pad_without_id;
  bt::Field field;
  // A field has its id inside its text, not at its own top level; the bare field below leaves both
  // unset.
  field.mutable_text()->mutable_id()->set_value("f1");
  bt::Field bare_field;
  // Decoded with the PCB editor below and still accepted: the type name decides the object type,
  // and the editor is not checked against it.
  kiapi::schematic::types::LocalLabel label;
  label.mutable_id()->set_value("l1");
  struct Case {
    AnyItem item;
    std::optional<std::string> object_type;  // none: fails
    // Rows that succeed leave this default in place, and it is not read for them.
    SK kind = SK::UnsupportedObjectType;
    // Compared as a prefix, so text that follows, such as the detail after "decode failed: ", is
    // not pinned.
    std::string reason_start;
  };
  // The Via rows show that the URL prefix does not matter: a bare name decodes like a packed one.
  // In the last row the name is known but the bytes are not a message: both 0xff bytes announce a
  // further varint byte, so the input ends inside its first tag. That gives
  // MalformedSelectedObject, whereas an unknown or empty name gives UnsupportedObjectType.
  const std::vector<Case> cases = {
      {pack_any(via), "pcb_via"},
      {with_url("kiapi.board.types.Via", via.SerializeAsString()), "pcb_via"},
      {pack_any(field), "pcb_field"},
      {pack_any(label), "schematic_label"},
      {pack_any(bt::Footprint{}), std::nullopt, SK::UnsupportedObjectType, "the bundled stable"},
      {with_url("type.googleapis.com/", ""), std::nullopt, SK::UnsupportedObjectType, "the bundled"},
      {pack_any(pad_without_id), std::nullopt, SK::MalformedSelectedObject, "selected object has no stable KIID"},
      {pack_any(bare_field), std::nullopt, SK::MalformedSelectedObject, "selected object has no stable KIID"},
      {with_url("x/kiapi.board.types.Via", "\xff\xff"), std::nullopt, SK::MalformedSelectedObject, "decode failed: "},
  };
  for (const auto& c : cases) {
    auto r = decode_selected_item(IpcEditorKind::pcb, c.item);
    if (c.object_type) {
      ASSERT_TRUE(r) << c.item.type_url() << ": " << r.error().describe();
      EXPECT_EQ(r->object_type, *c.object_type);
      // Derived from the row's own URL, so rows with and without a prefix share one check.
      EXPECT_EQ(r->protocol_type, std::string(message_name_of(c.item.type_url())));
    } else {
      ASSERT_FALSE(r) << c.item.type_url();
      const auto* e = r.error().find<IpcSelectionObservationError>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->kind, c.kind) << c.item.type_url();
      EXPECT_EQ(e->editor, IpcEditorKind::pcb);
      EXPECT_EQ(e->requested, std::string(message_name_of(c.item.type_url())));
      EXPECT_TRUE(e->reason.starts_with(c.reason_start)) << e->reason;
    }
  }
}

class Selection : public ::testing::Test {
 protected:
  // Gives the via a chosen KIID so that tests can name it. Setting x to zero still has an effect:
  // it makes the position sub-message present.
  std::string add_via(const std::string& id) {
    bt::Via v;
    v.mutable_id()->set_value(id);
    v.mutable_position()->set_x_nm(0);
    return standin.add_item(board, v);
  }
  // Writes the selection straight into the state, in the given order and without a request, so the
  // request log holds just what the code under test sent. with_state hands back the callback's
  // result; the 0 is a filler.
  void select(std::vector<std::string> ids) {
    standin.with_state([&](testing::StandInState& st) {
      st.documents[0].selection = ids;
      return 0;
    });
  }
  KiCadStandIn standin;
  DocumentSpecifier board =
      standin.add_board(native_absolute("/w/a.kicad_pcb"), std::pair{std::string("p"), native_absolute("/w")});
  // Describes the board added above by path, project name and project folder. Keep the two in
  // step, or the client cannot resolve this document among the open ones.
  IpcEditorDocument wanted{IpcEditorKind::pcb, IpcProjectIdentity{"p", native_absolute("/w")},
                           native_absolute("/w/a.kicad_pcb"), std::nullopt};
  IpcClient client = client_for(standin);
};

// A read resolves the document, gets the selection and resolves the document again. The result is
// returned only if the second resolution still finds the same document.
TEST_F(Selection, ReadIsProvenByASecondResolution) {
  add_via("k1");
  add_via("k2");
  select({"k2", "k1"});
  auto obs = get_selection(client, wanted);
  ASSERT_TRUE(obs) << obs.error().describe();
  ASSERT_EQ(obs->selected_objects.size(), 2u);
  // The order is the one KiCad reports: k2 was selected first although k1 was added first.
  EXPECT_EQ(obs->selected_objects[0].kiid, "k2");
  EXPECT_EQ(standin.received(), (std::vector<std::string>{"kiapi.common.commands.GetOpenDocuments",
                                                          "kiapi.common.commands.GetSelection",
                                                          "kiapi.common.commands.GetOpenDocuments"}));
  auto j = to_json(*obs);
  EXPECT_EQ(j["evidence_source"], "kicad_ipc_get_selection_with_document_readback");
  EXPECT_TRUE(j["sheet_instance_path"].is_null());

  // The board disappears between the read and the second resolution.
  standin.set_handler("kiapi.common.commands.GetSelection", [](const testing::StandInRequest&, testing::StandInState& st) {
    // Runs while GetSelection is answered, after the first GetOpenDocuments has found the board,
    // so it is the second resolution that fails.
    st.documents.clear();
    return testing::StandInReply::ok(kiapi::common::commands::SelectionResponse{});
  });
  auto stale = get_selection(client, wanted);
  ASSERT_FALSE(stale);
  const auto* e = stale.error().find<IpcSelectionObservationError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, SK::StaleEditorState);
  // The text after the colon comes from the failed resolution and is left open here.
  EXPECT_TRUE(e->reason.starts_with("document context changed during selection readback: ")) << e->reason;
}

// Here the second resolution succeeds, because the path still matches, but it yields a specifier
// unequal to the first. The kind of proof is therefore different from a vanished board, and so is
// the reason.
TEST_F(Selection, ChangedSpecifierDuringReadIsStale) {
  standin.set_handler("kiapi.common.commands.GetSelection", [](const testing::StandInRequest&, testing::StandInState& st) {
    st.documents[0].spec.mutable_project()->set_name("p");  // unchanged project
    st.documents[0].spec.set_board_filename("a.kicad_pcb");  // same document path, other specifier
    return testing::StandInReply::ok(kiapi::common::commands::SelectionResponse{});
  });
  auto r = get_selection(client, wanted);
  ASSERT_FALSE(r);
  const auto* e = r.error().find<IpcSelectionObservationError>();
  ASSERT_NE(e, nullptr) << r.error().describe();
  EXPECT_EQ(e->reason, "document identity changed during selection readback");
  // The candidate is text made of editor, path, project name and project folder: on a POSIX system
  // "PCB /w/a.kicad_pcb in p at /w".
  EXPECT_EQ(e->candidates, std::vector<std::string>{"PCB " + native_absolute("/w/a.kicad_pcb") + " in p at " +
                                                    native_absolute("/w")});
}

TEST_F(Selection, MissingPayloadAndUnsupportedItem) {
  Fault none;
  none.omit_payload = true;
  // Added without a count, the fault is spent by the first read; otherwise the second read below
  // could not get as far as the footprint.
  standin.add_fault("kiapi.common.commands.GetSelection", none);
  // describe() joins the whole cause chain, so an exact match also shows that no outer context was
  // wrapped around this error.
  EXPECT_EQ(get_selection(client, wanted).error().describe(), "KiCad returned no GetSelection response payload");
  standin.with_state([](testing::StandInState& st) {
    // Puts a raw item into the reply, beside the KIIDs in `selection`. An item of an unsupported
    // type fails the whole read; it is not left out of the result.
    st.documents[0].extra_selection.push_back(pack_any(bt::Footprint{}));
    return 0;
  });
  auto r = get_selection(client, wanted);
  EXPECT_EQ(r.error().find<IpcSelectionObservationError>()->kind, SK::UnsupportedObjectType);
}

// Covers requests that are refused on their arguments alone. The second row contains both an empty
// and a repeated KIID and expects the message about the empty one, so that check takes precedence.
TEST_F(Selection, MutationRequestChecks) {
  struct Case {
    IpcSelectionMutation op;
    std::vector<std::string> kiids;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {IpcSelectionMutation::clear, {"k"}, "clear selection does not accept object KIIDs"},
      {IpcSelectionMutation::add, {"k1", "", "k1"}, "selection KIIDs must not be empty"},
      {IpcSelectionMutation::add, {"k1", "k1"}, "selection mutation contains a duplicate KIID"},
      {IpcSelectionMutation::remove, {}, "add and remove selection require at least one object KIID"},
  };
  for (const auto& c : cases) {
    auto r = mutate_selection(client, wanted, c.op, c.kiids);
    ASSERT_FALSE(r);
    const auto* e = r.error().find<IpcSelectionMutationError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, MK::InvalidRequest);
    EXPECT_EQ(e->reason, c.reason);
    // The error repeats the list as it was passed, with its order, empty strings and duplicates.
    EXPECT_EQ(e->requested_kiids, c.kiids);
  }
  // Not even the query that resolves the document was sent: validation comes before all traffic.
  EXPECT_TRUE(standin.requests().empty());
}

// A mutation reads the selection before and after its command and succeeds only if the second set
// is exactly the first with the change applied.
TEST_F(Selection, MutationsWithExactReadBack) {
  for (auto id : {"k1", "k2", "k3"}) add_via(id);
  select({"k2", "k1"});
  auto added = mutate_selection(client, wanted, IpcSelectionMutation::add, {"k3"});
  ASSERT_TRUE(added) << added.error().describe();
  // Compared sorted, since the transition is about sets: {k2, k1} plus k3 gives k1, k2, k3 in
  // whatever order KiCad lists them.
  EXPECT_EQ(sorted_selection_kiids(added->after.selected_objects), (std::vector<std::string>{"k1", "k2", "k3"}));
  // The whole add, with its reads and document checks, takes eight requests. Setting up the vias
  // and the selection contributed none.
  EXPECT_EQ(standin.requests().size(), 8u);

  // Removing a KIID that is not selected succeeds: the expected set without k9 is still {k1, k2,
  // k3}, and that is what the read-back finds.
  auto removed = mutate_selection(client, wanted, IpcSelectionMutation::remove, {"k9"});
  EXPECT_TRUE(removed) << removed.error().describe();
  EXPECT_TRUE(mutate_selection(client, wanted, IpcSelectionMutation::clear, {}));
  EXPECT_EQ(standin.with_state([](auto& st) { return st.documents[0].selection.size(); }), 0u);

  // An unknown KIID is not selected by KiCad: the read-back does not match.
  auto unknown = mutate_selection(client, wanted, IpcSelectionMutation::add, {"nope"});
  // After the clear the set before is empty, so the expected set is {nope}; the read-back is empty
  // and the two differ.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().find<IpcSelectionMutationError>()->kind, MK::ReadbackMismatch);
}

// The add of k3 to {k1, k2} should give {k1, k2, k3}, but the handler leaves {k1, k3}. The command
// itself reports success, so the failure can come only from the comparison afterwards.
TEST_F(Selection, ReadBackMismatchReportsSortedLists) {
  for (auto id : {"k1", "k2", "k3"}) add_via(id);
  select({"k2", "k1"});
  standin.set_handler("kiapi.common.commands.AddToSelection", [](const testing::StandInRequest&, testing::StandInState& st) {
    st.documents[0].selection = {"k3", "k1"};  // KiCad dropped k2
    return testing::StandInReply::ok(kiapi::common::commands::SelectionResponse{});
  });
  auto r = mutate_selection(client, wanted, IpcSelectionMutation::add, {"k3"});
  ASSERT_FALSE(r);
  const auto* e = r.error().find<IpcSelectionMutationError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, MK::ReadbackMismatch);
  EXPECT_EQ(e->before_kiids, (std::vector<std::string>{"k1", "k2"}));
  // The handler replied with an empty response, so these KIIDs come from the later GetSelection
  // and not from the command's reply. Both lists are sorted, although the state held k2 before k1
  // and k3 before k1.
  EXPECT_EQ(e->after_kiids, (std::vector<std::string>{"k1", "k3"}));
  EXPECT_EQ(r.error().message(),
            "cannot verify add selection mutation: post-operation GetSelection did not match the "
            "requested exact set transition");
}

// ---- editor observation ----

TEST(RuntimeProbe, CapabilitiesByVersion) {
  using A = IpcCapabilityAvailability;
  auto nine = runtime_probe(IpcEditorKind::pcb, 9, true);
  EXPECT_EQ(nine.observe_documents.availability, A::available);
  EXPECT_EQ(nine.read_selection.availability, A::available) << "KiCad 9's PCB editor serves its selection";
  EXPECT_EQ(nine.mutate_selection.availability, A::available);
  EXPECT_EQ(nine.cross_probe.availability, A::unsupported);
  // The same version differs by editor: selection is available in the PCB editor of KiCad 9, but
  // the schematic editor needs 10.
  auto nine_sch = runtime_probe(IpcEditorKind::schematic, 9, true);
  EXPECT_EQ(nine_sch.read_selection.availability, A::unsupported);
  EXPECT_EQ(nine_sch.read_selection.reason, "selection requires an addressable KiCad 10-or-newer editor endpoint");
  EXPECT_EQ(runtime_probe(IpcEditorKind::pcb, 9, false).read_selection.availability, A::unsupported);

  auto ten = runtime_probe(IpcEditorKind::schematic, 10, true);
  // An available capability carries no reason; an unsupported one may explain itself, as the texts
  // below show.
  for (const auto* c : {&ten.observe_documents, &ten.read_selection, &ten.mutate_selection, &ten.cross_probe}) {
    EXPECT_EQ(c->availability, A::available);
    EXPECT_FALSE(c->reason);
  }
  // These stay unsupported even at version 10 with a handled editor, so a newer version alone does
  // not turn them on.
  for (const auto* c : {&ten.observe_active_context, &ten.activate_document, &ten.activate_sheet,
                        &ten.reveal_object, &ten.center_object, &ten.fit_view})
    EXPECT_EQ(c->availability, A::unsupported);
  // The reason depends on the editor: schematic/sheet here, PCB in the next check.
  EXPECT_EQ(ten.activate_sheet.reason, "no stable typed exact schematic/sheet activation command is available");
  EXPECT_EQ(runtime_probe(IpcEditorKind::pcb, 10, true).activate_document.reason,
            "no stable typed exact PCB activation command is available");

  // False as the last argument outweighs the version: even 11 offers neither documents nor
  // selection.
  auto unhandled = runtime_probe(IpcEditorKind::pcb, 11, false);
  EXPECT_EQ(unhandled.observe_documents.availability, A::unsupported);
  EXPECT_EQ(unhandled.read_selection.availability, A::unsupported);
  // The exact dump shows that the reason key is absent, not null, when a capability is available.
  EXPECT_EQ(to_json(ten.read_selection).dump(),
            R"({"availability":"available","evidence_source":"kicad_version_and_typed_protocol"})");
}

TEST(EditorState, ObservesBothEditors) {
  KiCadStandIn standin;
  standin.add_board(native_absolute("/w/a.kicad_pcb"));
  standin.add_schematic({"root"}, "/");
  standin.with_state([](testing::StandInState& st) {
    // Replaces the version of the default profile, so that the capabilities below follow the KiCad
    // 9 rules.
    st.version.set_major(9);
    st.version.set_full_version("9.0.3");
    return 0;
  });
  auto obs = observe_editor_state(client_for(standin));
  ASSERT_TRUE(obs) << obs.error().describe();
  ASSERT_EQ(obs->editors.size(), 2u);
  // Editors come in a fixed order, schematic before PCB, although the board was added first.
  EXPECT_EQ(obs->editors[0].editor, IpcEditorKind::schematic);
  EXPECT_EQ(obs->editors[1].documents[0].document_path, native_absolute("/w/a.kicad_pcb"));
  EXPECT_EQ(obs->editors[0].capabilities.read_selection.availability, IpcCapabilityAvailability::unsupported);
  EXPECT_EQ(obs->editors[1].capabilities.read_selection.availability, IpcCapabilityAvailability::available)
      << "KiCad 9's PCB editor serves its selection";
  auto j = to_json(*obs);
  // Which editor, document or sheet is active is reported as null even though both editors have
  // one open.
  EXPECT_TRUE(j["active_editor"].is_null());
  EXPECT_TRUE(j["active_document"].is_null());
  EXPECT_TRUE(j["active_sheet_instance"].is_null());
  // An unavailable editor would have a fifth member, its reason, as the next test shows.
  EXPECT_EQ(j["editors"][0].size(), 4u);  // no unavailable_reason
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // This order is not alphabetical, so the JSON must keep the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"kicad_version", "evidence_source", "editors", "active_editor",
                                            "active_document", "active_sheet_instance", "limitations"}));
}

// Contrasts two failures of the document query. AS_UNIMPLEMENTED marks one editor as not
// addressable and the observation goes on; AS_BUSY fails all of it, since it does not say whether
// the editor is there.
TEST(EditorState, UnimplementedEditorAndBusyFailure) {
  KiCadStandIn standin;
  standin.add_board(native_absolute("/w/a.kicad_pcb"));
  standin.set_handler("kiapi.common.commands.GetOpenDocuments",
                      [](const testing::StandInRequest& q, testing::StandInState& st) {
                        kiapi::common::commands::GetOpenDocuments m;
                        m.ParseFromString(q.message.value());
                        // Both editors are queried with the same command, so the document type
                        // inside the message is what tells them apart.
                        if (m.type() == kiapi::common::types::DOCTYPE_SCHEMATIC)
                          return testing::StandInReply::error(kiapi::common::AS_UNIMPLEMENTED);
                        kiapi::common::commands::GetOpenDocumentsResponse r;
                        *r.add_documents() = st.documents[0].spec;
                        return testing::StandInReply::ok(r);
                      });
  IpcClient client = client_for(standin);
  auto obs = observe_editor_state(client);
  ASSERT_TRUE(obs) << obs.error().describe();
  const auto& sch = obs->editors[0];
  EXPECT_FALSE(sch.addressable);
  EXPECT_TRUE(sch.documents.empty());
  EXPECT_EQ(sch.unavailable_reason, "GetOpenDocuments is AS_UNIMPLEMENTED on this endpoint");
  EXPECT_EQ(sch.capabilities.read_selection.availability, IpcCapabilityAvailability::unsupported);
  EXPECT_TRUE(obs->editors[1].addressable);
  EXPECT_EQ(obs->editors[1].capabilities.read_selection.availability, IpcCapabilityAvailability::available);
  auto j = to_json(sch);
  // The reason is appended after the members that are always written.
  EXPECT_EQ(std::prev(j.end()).key(), "unavailable_reason");

  // The second document query is busy: the whole observation fails.
  standin.set_handler("kiapi.common.commands.GetOpenDocuments",
                      [](const testing::StandInRequest& q, testing::StandInState&) {
                        kiapi::common::commands::GetOpenDocuments m;
                        m.ParseFromString(q.message.value());
                        // The schematic query gets a successful empty list, so the failure comes
                        // from the PCB query. A handler keeps answering busy, unlike a fault with
                        // a count, so repeating the request would not help.
                        if (m.type() == kiapi::common::types::DOCTYPE_PCB)
                          return testing::StandInReply::error(kiapi::common::AS_BUSY);
                        return testing::StandInReply::ok(kiapi::common::commands::GetOpenDocumentsResponse{});
                      });
  auto busy = observe_editor_state(client);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().find<ApiStatusError>()->code_name, "AS_BUSY");
}

}  // namespace
}  // namespace tolvane::ipc::test
