#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_ipc_testing/kicad_probe.hpp"

namespace tolvane::ipc::test {
namespace {

namespace cmd = kiapi::common::commands;

// Opens a commit on the board and returns its id, which must be passed to `end`. A refusal, such
// as for a commit that is already open, comes back as the error.
Result<std::string> begin(const IpcClient& client, const DocumentSpecifier& board) {
  cmd::BeginCommit m;
  *m.mutable_header()->mutable_document() = board;
  auto reply = send_command(client, m);
  if (!reply) return fail(reply.error());
  return decode_any<cmd::BeginCommitResponse>(**reply)->id().value();
}

// Closes a commit by its id; the board is not named again. The message is the same for a drop and
// a commit, so the test can tell from the recorded messages which of them took effect.
Status end(const IpcClient& client, const std::string& id, cmd::CommitAction action) {
  cmd::EndCommit m;
  m.mutable_id()->set_value(id);
  m.set_action(action);
  m.set_message("Move things");
  auto reply = send_command(client, m);
  if (!reply) return fail(reply.error());
  return ok();
}

// Items created while a commit is open belong to it: a drop removes them, and a commit keeps them.
// After either, the id is used up and a new commit can begin.
TEST(StandIn, DroppedCommitLeavesTheBoardAsBefore) {
  KiCadStandIn standin;
  auto board = standin.add_board(native_absolute("/w/a.kicad_pcb"));
  IpcClient client = client_for(standin);
  kiapi::board::types::Via via;
  via.mutable_position()->set_x_nm(1);

  auto id = begin(client, board);
  ASSERT_TRUE(id) << id.error().describe();
  EXPECT_FALSE(begin(client, board));  // one commit at a time
  ASSERT_TRUE(create_items(client, board, {pack_any(via)}));
  ASSERT_TRUE(end(client, *id, cmd::CMA_DROP));
  // The via was accepted while the commit was open, so an empty list shows that the drop undid it.
  EXPECT_TRUE(get_items(client, board, {object_type::via}).value().empty());
  EXPECT_FALSE(end(client, *id, cmd::CMA_COMMIT));  // no longer open

  // Succeeds although the earlier commit was never committed: dropping it also freed the slot for
  // the next one.
  id = begin(client, board);
  ASSERT_TRUE(create_items(client, board, {pack_any(via)}));
  ASSERT_TRUE(end(client, *id, cmd::CMA_COMMIT));
  EXPECT_EQ(get_items(client, board, {object_type::via}).value().size(), 1u);
  // `end` was called three times with this message: a drop, a refused commit and a successful one.
  // One entry means that the first two recorded nothing.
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

  // The count is the number of requests the fault affects: with 2, two pings fail and the third
  // gets the normal answer.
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
  auto board = standin.add_board(native_absolute("/w/a.kicad_pcb"));
  IpcClient client = client_for(standin);
  kiapi::board::types::Via via;
  via.mutable_position()->set_x_nm(1);
  Fault added;
  // Runs before the reply is built and writes directly to the items, so no create request is
  // involved.
  added.before = [&](testing::StandInState& st) { st.documents[0].items.push_back(pack_any(via)); };
  standin.add_fault("kiapi.common.commands.GetItems", added, 1);
  auto items = get_items(client, board, {object_type::via});
  ASSERT_TRUE(items) << items.error().describe();
  EXPECT_EQ(items->size(), 1u) << "the item added before the answer is in it";

  Fault moved;
  moved.after = [](testing::StandInState& st) {
    for (auto& item : st.documents[0].items) {
      kiapi::board::types::Via v;
      // UnpackTo fails for an item of another type, which is then left as it is. A via is unpacked
      // into a copy, so it must be packed again for the change to reach the state.
      if (item.UnpackTo(&v)) {
        v.mutable_position()->set_x_nm(v.position().x_nm() + 1);
        item.PackFrom(v);
      }
    }
  };
  standin.add_fault("kiapi.common.commands.GetItems", moved, 1);
  // The via starts at x = 1. The first read is answered with 1, then the hook raises the stored
  // value to 2, which the second read returns. The fault is spent by then, so the value is not
  // raised again.
  auto first = get_items(client, board, {object_type::via});
  auto second = get_items(client, board, {object_type::via});
  ASSERT_TRUE(first && second);
  kiapi::board::types::Via a, b;
  ASSERT_TRUE((*first)[0].UnpackTo(&a) && (*second)[0].UnpackTo(&b));
  EXPECT_EQ(a.position().x_nm(), 1) << "answered before the change";
  EXPECT_EQ(b.position().x_nm(), 2);
}


// A board with one footprint and a stackup as KiCad 10 sends one: finish,
// impedance and edge settings, and a silkscreen, a mask, two coppers and a
// core between them, every layer enabled, coloured and named, the core
// carrying its material.
testing::DocumentSpecifier board_with_footprint(KiCadStandIn& standin, const std::string& path) {
  auto board = standin.add_board(path);
  kiapi::board::types::FootprintInstance fp;
  // Positions are in nanometres: 5'000'000 is 5 mm.
  fp.mutable_position()->set_x_nm(5'000'000);
  fp.set_layer(kiapi::board::types::BL_F_Cu);
  fp.mutable_reference_field()->mutable_text()->mutable_text()->set_text("R1");
  standin.add_item(board, fp);
  kiapi::board::BoardStackup stackup;
  stackup.mutable_finish()->set_type_name("None");
  stackup.mutable_impedance()->set_is_controlled(false);
  // Calling the mutable accessor without setting anything still marks the sub-message as present,
  // so the reply contains an empty edge section instead of none. The silkscreen below relies on
  // the same effect.
  stackup.mutable_edge();
  namespace bt = kiapi::board::types;
  // Listed from top to bottom. The core lies on no board layer, so it is entered as BL_UNDEFINED,
  // and the branches below use that value to recognise it.
  for (auto layer : {bt::BL_F_SilkS, bt::BL_F_Mask, bt::BL_F_Cu, bt::BL_UNDEFINED, bt::BL_B_Cu}) {
    auto* l = stackup.add_layers();
    l->set_layer(layer);
    l->set_enabled(true);
    l->mutable_color()->set_r(1);
    l->set_material_name("material");
    l->set_user_name("layer");
    // In nanometres: 1.51 mm for the core and 0.035 mm for each of the other four, 1.65 mm in
    // total.
    l->mutable_thickness()->set_value_nm(layer == bt::BL_UNDEFINED ? 1'510'000 : 35'000);
    if (layer == bt::BL_UNDEFINED) {
      l->set_type(kiapi::board::BSLT_DIELECTRIC);
      // A dielectric has its own list of sub-layers, and its real material stands there, separate
      // from the material name set on the layer above.
      l->mutable_dielectric()->add_layer()->set_material_name("FR4");
    } else if (layer == bt::BL_F_SilkS) {
      l->set_type(kiapi::board::BSLT_SILKSCREEN);
      l->mutable_silkscreen();
    } else if (layer == bt::BL_F_Mask) {
      l->set_type(kiapi::board::BSLT_SOLDERMASK);
      l->mutable_soldermask()->set_epsilon_r(3.3);
    } else {
      l->set_type(kiapi::board::BSLT_COPPER);
    }
  }
  // The comma expression stores the stackup and then yields 0 as the callback's result.
  standin.with_state([&](testing::StandInState& st) { return st.find(board)->stackup = stackup, 0; });
  return board;
}

// Each profile answers as its KiCad's PCB editor does: the real-KiCad suite
// checks the same expectations against KiCad 9.0.8 and 10.0.7.
TEST(StandIn, EachProfileAnswersAsItsKicad) {
  for (auto profile : testing::all_profiles()) {
    KiCadStandIn standin(profile);
    const std::filesystem::path path = standin.folder() / "amp" / "amp.kicad_pcb";
    auto board = board_with_footprint(standin, path.string());
    // The specifier carries the bare file name, not the path given to add_board.
    EXPECT_EQ(board.board_filename(), "amp.kicad_pcb");
    auto seen = testing::observe_api_behaviour(standin.address(), path);
    ASSERT_TRUE(seen) << seen.error();
    // Compares the complete observation, so any difference from the profile's expected behaviour
    // fails, not just a wrong status.
    EXPECT_EQ(*seen, profile == testing::StandInProfile::kicad9 ? testing::kicad9_api_behaviour(path, 5)
                                                                 : testing::kicad10_api_behaviour(path, 5, 1));
  }
}

// KiCad's project manager alone serves the API but no board; a second KiCad
// in the same folder listens beside the first.
TEST(StandIn, WithoutAnEditorBoardRequestsAreUnhandledAndASecondKicadListensBeside) {
  for (auto profile : testing::all_profiles()) {
    KiCadStandIn standin(profile);
    standin.add_board(native_absolute("/w/amp.kicad_pcb"));
    // The board stays in the state and only the editor is closed, so the refusals below come from
    // the missing editor and not from an empty document list.
    standin.with_state([](testing::StandInState& st) { return st.pcb_editor_open = false; });
    EXPECT_EQ(testing::board_requests_without_editor(standin.address(), native_absolute("/w/amp.kicad_pcb")),
              (std::vector<std::string>{
                  "AS_UNHANDLED: no handler available for request of type kiapi.common.commands.GetOpenDocuments",
                  "AS_UNHANDLED: no handler available for request of type kiapi.common.commands.GetItems"}))
        << testing::profile_tag(profile);
    // The endpoint itself still answers: a closed editor takes away the board requests but not the
    // general ones.
    EXPECT_TRUE(send_command(client_for(standin), kiapi::common::commands::Ping{}));

    const auto second_path = KiCadStandIn::socket_path_in(standin.folder());
    EXPECT_TRUE(second_path.filename().string().starts_with("api-")) << second_path;
    KiCadStandIn second(second_path, profile);
    second.add_board(native_absolute("/w/other.kicad_pcb"));
    EXPECT_EQ(testing::open_boards(second.address()).size(), 1u);
  }
}

}  // namespace
}  // namespace tolvane::ipc::test
