#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tolvane_ipc/items.hpp"

namespace tolvane::ipc::test {
namespace {

namespace cmd = kiapi::common::commands;
namespace bt = kiapi::board::types;
using testing::StandInReply;
using testing::StandInRequest;
using testing::StandInState;

// Answers a command with a fixed response message.
template <typename M>
KiCadStandIn::Handler answer(M response) {
  // The response is captured by value, because callers pass a message local to a loop pass or a
  // test while the handler runs later. Each call gets the same reply, whatever was requested.
  return [response](const StandInRequest&, StandInState&) { return StandInReply::ok(response); };
}

// An empty id leaves the id field unset, as for an item still to be created. The x of 1 nm is a
// marker that the test of mismatched kinds looks for afterwards.
AnyItem via_item(const std::string& id) {
  bt::Via v;
  if (!id.empty()) v.mutable_id()->set_value(id);
  v.mutable_position()->set_x_nm(1);
  return pack_any(v);
}

// The board and the client are both made from standin, so it must stay the first member; it is
// then also destroyed last. GoogleTest builds a new fixture for each test, so items, handlers and
// faults do not carry over.
class Items : public ::testing::Test {
 protected:
  KiCadStandIn standin;
  DocumentSpecifier board = standin.add_board("/w/a.kicad_pcb");
  IpcClient client = client_for(standin);
};

TEST_F(Items, EmptyListsSendNothingEvenWithoutEndpoint) {
  // With no endpoint a request cannot be delivered, so a success below shows that the call
  // returned before sending.
  IpcClient unconfigured("", "", "t");
  EXPECT_TRUE(create_items(unconfigured, board, {}).value().empty());
  EXPECT_TRUE(update_items(unconfigured, board, {}));
  EXPECT_TRUE(delete_items(unconfigured, board, {}));
  EXPECT_TRUE(get_bounding_box(unconfigured, board, {}).value().empty());
  // Duplicates are caught before sending too: otherwise the error would be about the transport,
  // not about the identifiers.
  auto dup = delete_items(unconfigured, board, {"a", "a"});
  EXPECT_EQ(dup.error().message(), "delete request contains duplicate item identifiers");
  EXPECT_EQ(get_bounding_box(unconfigured, board, {"a", "a"}).error().message(),
            "duplicate bounding-box request IDs");
  // Reading has no such shortcut. An empty type list still goes to the transport, and fails there.
  auto get = get_items(unconfigured, board, {});
  ASSERT_FALSE(get);
  EXPECT_NE(get.error().find<TransportUnreachable>(), nullptr);
}

TEST_F(Items, RoundTripThroughTheStandIn) {
  auto created = create_items(client, board, {via_item(""), via_item("")});
  ASSERT_TRUE(created) << created.error().describe();
  ASSERT_EQ(created->size(), 2u);
  // The vias were sent without ids, so this one was assigned on creation; the update and the
  // deletions below depend on it.
  std::string id = testing::item_kiid((*created)[0]);
  EXPECT_FALSE(id.empty());
  auto vias = get_items(client, board, {object_type::via});
  ASSERT_TRUE(vias);
  EXPECT_EQ(vias->size(), 2u);
  EXPECT_TRUE(get_items(client, board, {}).value().empty());  // an empty type list is still sent
  // Two so far: the via listing and the empty type list. The listing after the deletion would make
  // it three, so the count has to be taken here.
  EXPECT_EQ(standin.count("kiapi.common.commands.GetItems"), 2u);
  EXPECT_TRUE(update_items(client, board, {(*created)[0]}));
  EXPECT_TRUE(delete_items(client, board, {id}));
  EXPECT_EQ(get_items(client, board, {object_type::via}).value().size(), 1u);
  auto gone = delete_items(client, board, {id});
  EXPECT_EQ(gone.error().message(), "KiCad failed to delete item '" + id + "': IDS_NONEXISTENT");

  // KiCad leaves a deletion on a board it does not hold to no handler; a
  // deletion answered with a failed request status names the status.
  DocumentSpecifier closed = board;
  closed.set_board_filename("/w/closed.kicad_pcb");
  EXPECT_EQ(delete_items(client, closed, {"x"}).error().message(),
            "KiCad IPC error: no handler available for request of type kiapi.common.commands.DeleteItems "
            "(AS_UNHANDLED)");
  cmd::DeleteItemsResponse missing;
  missing.set_status(kiapi::common::types::IRS_DOCUMENT_NOT_FOUND);
  standin.set_handler("kiapi.common.commands.DeleteItems", answer(missing));
  EXPECT_EQ(delete_items(client, board, {"x"}).error().message(),
            "KiCad item deletion request failed with IRS_DOCUMENT_NOT_FOUND");
}

TEST_F(Items, GetItemsWithoutPayloadIsEmpty) {
  Fault none;
  // A reply without a payload reads as an empty list here, whereas update_items reports the same
  // fault as an error.
  none.omit_payload = true;
  standin.add_fault("kiapi.common.commands.GetItems", none);
  EXPECT_TRUE(get_items(client, board, {object_type::via}).value().empty());
  cmd::GetItemsResponse r;
  // The cast puts a bare number into the enum field; the expected text shows 7 reported under the
  // name IRS_UNKNOWN.
  r.set_status(static_cast<kiapi::common::types::ItemRequestStatus>(7));
  standin.set_handler("kiapi.common.commands.GetItems", answer(r));
  EXPECT_EQ(get_items(client, board, {1}).error().message(), "KiCad item retrieval request failed with IRS_UNKNOWN");
}

TEST_F(Items, CreateItemsStatusTable) {
  auto result = [](std::optional<int> code, bool with_item, std::string message = {}) {
    cmd::ItemCreationResult r;
    // Without a code the whole status message stays unset, which differs from a status that is
    // present and holds a code.
    if (code) {
      r.mutable_status()->set_code(static_cast<cmd::ItemStatusCode>(*code));
      r.mutable_status()->set_error_message(message);
    }
    if (with_item) *r.mutable_item() = via_item("k");
    return r;
  };
  // The number sent is kept apart from the results, so a row can script a reply with too few or
  // too many. On success, returned is how many items the caller should get back.
  struct Case {
    std::string name;
    std::vector<cmd::ItemCreationResult> results;
    std::size_t sent;
    std::string error;  // empty: success
    std::size_t returned = 0;
  };
  // A result that carries an item counts as created, even under code 6. One without an item is
  // passed over under code 1 and is a failure otherwise. In "existing" the items at 0 and 2 count,
  // giving 2 of 3, and the failure is named by its zero-based index, item 1. In "more than sent"
  // no single result failed, so the text ends after the counts.
  const std::vector<Case> cases = {
      {"existing", {result(1, true), result(3, false), result(1, true)}, 3,
       "KiCad created 2 of 3 requested items: item 1: ISC_EXISTING (no error message)"},
      {"ok without item", {result(1, true), result(1, false)}, 2, "", 1},
      {"code 6 with item counts", {result(6, true)}, 1, "", 1},
      {"code 6 without item", {result(6, false, "odd")}, 1,
       "KiCad created 0 of 1 requested items: item 0: ISC_UNKNOWN (odd)"},
      {"no status no item", {result(std::nullopt, false)}, 1,
       "KiCad created 0 of 1 requested items: item 0: ISC_UNKNOWN (no error message)"},
      {"more than sent", {result(1, true), result(1, true), result(1, true)}, 2,
       "KiCad created 3 of 2 requested items"},
      {"none at all", {}, 2, "KiCad created no items: the CreateItems response carried no items at all (2 requested)"},
      {"invalid data", {result(7, false, "bad width")}, 1,
       "KiCad created 0 of 1 requested items: item 0: ISC_INVALID_DATA (bad width)"},
  };
  for (const auto& c : cases) {
    cmd::CreateItemsResponse r;
    r.set_status(kiapi::common::types::IRS_OK);
    for (const auto& x : c.results) *r.add_created_items() = x;
    standin.set_handler("kiapi.common.commands.CreateItems", answer(r));
    auto out = create_items(client, board, std::vector<AnyItem>(c.sent, via_item("")));
    if (c.error.empty()) {
      // The streamed text is evaluated only if the assertion fails, so error() is not called on a
      // success. A failed ASSERT also ends the test, leaving the later rows unrun.
      ASSERT_TRUE(out) << c.name << ": " << out.error().describe();
      EXPECT_EQ(out->size(), c.returned) << c.name;
    } else {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(Items, UpdateItemsStatusTable) {
  auto result = [](std::optional<int> code, std::string message = {}) {
    cmd::ItemUpdateResult r;
    if (code) {
      r.mutable_status()->set_code(static_cast<cmd::ItemStatusCode>(*code));
      r.mutable_status()->set_error_message(message);
    }
    return r;
  };
  struct Case {
    std::vector<cmd::ItemUpdateResult> results;
    std::size_t sent;
    std::string error;
  };
  // Updates are stricter than creation: the number of results must equal the number sent, and each
  // needs a status. An empty error message gets no substitute text, hence the two spaces before
  // (ISC_NONEXISTENT).
  const std::vector<Case> cases = {
      {{result(1), result(1)}, 2, ""},
      {{}, 2, "KiCad returned 0 update results for 2 requested items"},
      {{result(std::nullopt)}, 1, "KiCad returned an update result without item status"},
      {{result(4)}, 1, "KiCad item update failed:  (ISC_NONEXISTENT)"},
      {{result(6, "x")}, 1, "KiCad item update failed: x (ISC_UNKNOWN)"},
  };
  for (const auto& c : cases) {
    cmd::UpdateItemsResponse r;
    r.set_status(kiapi::common::types::IRS_OK);
    for (const auto& x : c.results) *r.add_updated_items() = x;
    standin.set_handler("kiapi.common.commands.UpdateItems", answer(r));
    auto out = update_items(client, board, std::vector<AnyItem>(c.sent, via_item("k")));
    if (c.error.empty()) {
      EXPECT_TRUE(out) << out.error().describe();
    } else {
      ASSERT_FALSE(out) << c.error;
      EXPECT_EQ(out.error().message(), c.error);
    }
  }
  Fault none;
  none.omit_payload = true;
  // The handler of the last row is still installed and would give an ISC_UNKNOWN failure; the
  // expected text shows that the fault takes precedence over it.
  standin.add_fault("kiapi.common.commands.UpdateItems", none);
  EXPECT_EQ(update_items(client, board, {via_item("k")}).error().message(),
            "KiCad returned no UpdateItems response payload");
}

// As KiCad 9 and 10 do: an update reads as the kind of item held under its
// id, so a track sent under a via's id leaves the via, and the answer holds
// the via as it is; only comparing the answer with what was sent tells.
TEST_F(Items, AnUpdateOfAnotherKindLeavesTheItemAndAnswersWithIt) {
  auto created = create_items(client, board, {via_item("")});
  ASSERT_TRUE(created) << created.error().describe();
  const std::string id = testing::item_kiid((*created)[0]);
  bt::Track track;
  track.mutable_id()->set_value(id);
  track.mutable_end()->set_x_nm(5);
  // This local variable hides the answer() helper for the rest of the test.
  auto answer = update_and_return_items(client, board, {pack_any(track)});
  ASSERT_TRUE(answer) << answer.error().describe();
  ASSERT_EQ(answer->size(), 1u);
  bt::Via via;
  // UnpackTo fails when the packed type differs, so this alone shows that a via came back although
  // a track was sent.
  ASSERT_TRUE((*answer)[0].UnpackTo(&via));
  EXPECT_EQ(via.position().x_nm(), 1);
  // Both kinds are requested so that a track wrongly stored beside the via would show up as a
  // second item.
  auto held = get_items(client, board, {object_type::via, object_type::track});
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].SerializeAsString(), (*answer)[0].SerializeAsString());

  // An update of the same kind is taken, and answered as stored.
  bt::Via moved;
  moved.mutable_id()->set_value(id);
  moved.mutable_position()->set_x_nm(7);
  answer = update_and_return_items(client, board, {pack_any(moved)});
  ASSERT_TRUE(answer) << answer.error().describe();
  ASSERT_TRUE((*answer)[0].UnpackTo(&via));
  EXPECT_EQ(via.position().x_nm(), 7);
}

TEST_F(Items, DeleteItemsStatusTable) {
  auto result = [](std::optional<std::string> id, int status) {
    cmd::ItemDeletionResult r;
    // Without an id the field stays unset, which the client reports differently from an id it did
    // not ask for.
    if (id) r.mutable_id()->set_value(*id);
    r.set_status(static_cast<cmd::ItemDeletionStatus>(status));
    return r;
  };
  struct Case {
    std::vector<cmd::ItemDeletionResult> results;
    std::string error;
  };
  // Each row answers a request to delete "a" and "b". An empty result list passes; otherwise the
  // count must match, in any order. Each result uses up one requested id, so in the row with "a"
  // twice the second "a" is the unexpected one.
  const std::vector<Case> cases = {
      {{}, ""},
      {{result("a", 1), result("b", 1)}, ""},
      {{result("b", 1), result("a", 1)}, ""},
      {{result("a", 1)}, "KiCad returned 1 deletion results for 2 requested items"},
      {{result(std::nullopt, 1), result("b", 1)}, "KiCad returned a deletion result without an item identifier"},
      {{result("a", 1), result("a", 1)}, "KiCad returned a deletion result for unexpected item 'a'"},
      {{result("a", 1), result("b", 4)}, "KiCad failed to delete item 'b': IDS_UNKNOWN"},
      {{result("a", 3), result("b", 1)}, "KiCad failed to delete item 'a': IDS_IMMUTABLE"},
  };
  for (const auto& c : cases) {
    cmd::DeleteItemsResponse r;
    r.set_status(kiapi::common::types::IRS_OK);
    for (const auto& x : c.results) *r.add_deleted_items() = x;
    standin.set_handler("kiapi.common.commands.DeleteItems", answer(r));
    auto out = delete_items(client, board, {"a", "b"});
    if (c.error.empty()) {
      EXPECT_TRUE(out) << out.error().describe();
    } else {
      ASSERT_FALSE(out) << c.error;
      EXPECT_EQ(out.error().message(), c.error);
    }
  }
}

TEST_F(Items, BoundingBoxChecks) {
  // Leaving out the width drops the whole size, and position false drops the position, so each
  // missing part can be tested by itself.
  auto box = [](std::optional<std::int64_t> w, bool position = true) {
    kiapi::common::types::Box2 b;
    if (position) b.mutable_position()->set_x_nm(5);
    if (w) {
      b.mutable_size()->set_x_nm(*w);
      b.mutable_size()->set_y_nm(0);
    }
    return b;
  };
  struct Case {
    std::vector<std::string> ids;
    std::vector<kiapi::common::types::Box2> boxes;
    std::string error;
  };
  // Ids and boxes are paired by index. In the first row "b" gets width 0 and "a" gets width 3, so
  // finding 3 under "a" rules out pairing by request order. Zero width is accepted and -1 is not.
  const std::vector<Case> cases = {
      {{"b", "a"}, {box(0), box(3)}, ""},
      {{"a"}, {box(1), box(1)}, "incomplete native bounding-box response"},
      {{"a", "b", "c"}, {box(1), box(1)}, "incomplete native bounding-box response"},
      {{"a", "z"}, {box(1), box(1)}, "unexpected bounding-box ID z"},
      {{"a", "b"}, {box(1), box(std::nullopt)}, "bounding box missing size"},
      {{"a", "b"}, {box(1), box(-1)}, "invalid native bounding box"},
      {{"a", "b"}, {box(1), box(1, false)}, "invalid native bounding box"},
      {{"a", "a"}, {box(1), box(1)}, "duplicate native bounding-box ID"},
  };
  for (const auto& c : cases) {
    cmd::GetBoundingBoxResponse r;
    for (const auto& id : c.ids) r.add_items()->set_value(id);
    for (const auto& b : c.boxes) *r.add_boxes() = b;
    standin.set_handler("kiapi.common.commands.GetBoundingBox", answer(r));
    auto out = get_bounding_box(client, board, {"a", "b"});
    if (c.error.empty()) {
      ASSERT_TRUE(out) << out.error().describe();
      ASSERT_EQ(out->size(), 2u);
      // The reply listed "b" first, so "a" at the front shows that the result is ordered by id.
      EXPECT_EQ(out->begin()->first, "a");
      EXPECT_EQ(out->at("a").size().x_nm(), 3);
    } else {
      ASSERT_FALSE(out) << c.error;
      EXPECT_EQ(out.error().message(), c.error);
    }
  }
  cmd::GetBoundingBox sent;
  // The latest recorded request is the one from the last table row; decoding it checks what the
  // client sent, which the scripted replies ignore.
  sent.ParseFromString(standin.requests().back().message.value());
  EXPECT_EQ(sent.mode(), cmd::BBM_ITEM_ONLY);
  EXPECT_EQ(sent.items_size(), 2);
}

}  // namespace
}  // namespace tolvane::ipc::test
