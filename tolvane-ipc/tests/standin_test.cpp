#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tolvane_ipc/items.hpp"

namespace tolvane::ipc::test {
namespace {

namespace cmd = kiapi::common::commands;

Result<std::string> begin(const IpcClient& client, const DocumentSpecifier& board) {
  cmd::BeginCommit m;
  *m.mutable_header()->mutable_document() = board;
  auto reply = send_command(client, m);
  if (!reply) return fail(reply.error());
  return decode_any<cmd::BeginCommitResponse>(**reply)->id().value();
}

Status end(const IpcClient& client, const std::string& id, cmd::CommitAction action) {
  cmd::EndCommit m;
  m.mutable_id()->set_value(id);
  m.set_action(action);
  m.set_message("Move things");
  auto reply = send_command(client, m);
  if (!reply) return fail(reply.error());
  return ok();
}

TEST(StandIn, DroppedCommitLeavesTheBoardAsBefore) {
  KiCadStandIn standin;
  auto board = standin.add_board("/w/a.kicad_pcb");
  IpcClient client = client_for(standin);
  kiapi::board::types::Via via;
  via.mutable_position()->set_x_nm(1);

  auto id = begin(client, board);
  ASSERT_TRUE(id) << id.error().describe();
  EXPECT_FALSE(begin(client, board));  // one commit at a time
  ASSERT_TRUE(create_items(client, board, {pack_any(via)}));
  ASSERT_TRUE(end(client, *id, cmd::CMA_DROP));
  EXPECT_TRUE(get_items(client, board, {object_type::via}).value().empty());
  EXPECT_FALSE(end(client, *id, cmd::CMA_COMMIT));  // no longer open

  id = begin(client, board);
  ASSERT_TRUE(create_items(client, board, {pack_any(via)}));
  ASSERT_TRUE(end(client, *id, cmd::CMA_COMMIT));
  EXPECT_EQ(get_items(client, board, {object_type::via}).value().size(), 1u);
  EXPECT_EQ(standin.with_state([](auto& st) { return st.committed_messages; }),
            std::vector<std::string>{"Move things"});
  EXPECT_EQ(standin.with_state([](auto& st) { return st.dropped_commits; }), 1);
}

TEST(StandIn, UnknownCommandsAreUnhandledAndFaultsRunOut) {
  KiCadStandIn standin;
  IpcClient client = client_for(standin);
  auto r = send_command(client, kiapi::board::commands::UpdateBoardStackup{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find<ApiStatusError>()->code_name, "AS_UNHANDLED");

  standin.add_fault("kiapi.common.commands.Ping", status_fault(kiapi::common::AS_BUSY), 2);
  EXPECT_FALSE(send_command(client, kiapi::common::commands::Ping{}));
  EXPECT_FALSE(send_command(client, kiapi::common::commands::Ping{}));
  EXPECT_TRUE(send_command(client, kiapi::common::commands::Ping{}));
}

// A change the user makes in KiCad just before a request is answered, and a
// value KiCad stores in another form than it was sent: the request sees the
// first, the next read the second.
TEST(StandIn, FaultsChangeTheStateAroundTheirRequest) {
  KiCadStandIn standin;
  auto board = standin.add_board("/w/a.kicad_pcb");
  IpcClient client = client_for(standin);
  kiapi::board::types::Via via;
  via.mutable_position()->set_x_nm(1);
  Fault added;
  added.before = [&](testing::StandInState& st) { st.documents[0].items.push_back(pack_any(via)); };
  standin.add_fault("kiapi.common.commands.GetItems", added, 1);
  auto items = get_items(client, board, {object_type::via});
  ASSERT_TRUE(items) << items.error().describe();
  EXPECT_EQ(items->size(), 1u) << "the item added before the answer is in it";

  Fault moved;
  moved.after = [](testing::StandInState& st) {
    for (auto& item : st.documents[0].items) {
      kiapi::board::types::Via v;
      if (item.UnpackTo(&v)) {
        v.mutable_position()->set_x_nm(v.position().x_nm() + 1);
        item.PackFrom(v);
      }
    }
  };
  standin.add_fault("kiapi.common.commands.GetItems", moved, 1);
  auto first = get_items(client, board, {object_type::via});
  auto second = get_items(client, board, {object_type::via});
  ASSERT_TRUE(first && second);
  kiapi::board::types::Via a, b;
  ASSERT_TRUE((*first)[0].UnpackTo(&a) && (*second)[0].UnpackTo(&b));
  EXPECT_EQ(a.position().x_nm(), 1) << "answered before the change";
  EXPECT_EQ(b.position().x_nm(), 2);
}

}  // namespace
}  // namespace tolvane::ipc::test
