#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tolvane_ipc/board.hpp"
#include "tolvane_ipc/board_records.hpp"

namespace tolvane::ipc::test {
namespace {

namespace bt = kiapi::board::types;

class LiveBoard : public ::testing::Test {
 protected:
  // Lengths go in as nanometres, so x 1'500'000 must read back as 1.5 mm. The drill is the one
  // size set, and the reader's diameter of 0.3 is those 300'000 nm.
  std::string add_via(const std::string& id) {
    bt::Via v;
    v.mutable_id()->set_value(id);
    v.mutable_position()->set_x_nm(1'500'000);
    v.mutable_position()->set_y_nm(-2'000'000);
    v.mutable_pad_stack()->mutable_drill()->mutable_diameter()->set_x_nm(300'000);
    return standin.add_item(board, v);
  }
  // Both y values and the width are left unset: the end point then reads as (2.0, 0), and the
  // reader test expects 0.25 for the width. The net is given by name without a code, which is
  // enough for the net filter.
  std::string add_track(const std::string& id, const std::string& net) {
    bt::Track t;
    t.mutable_id()->set_value(id);
    t.mutable_start()->set_x_nm(1'000'000);
    t.mutable_end()->set_x_nm(2'000'000);
    t.set_layer(bt::BL_F_Cu);
    t.mutable_net()->set_name(net);
    return standin.add_item(board, t);
  }
  KiCadStandIn standin;
  DocumentSpecifier board = standin.add_board("/nonexistent-tv/a.kicad_pcb");
  IpcClient client = client_for(standin);
};

TEST_F(LiveBoard, ReadersConvertToMillimetres) {
  add_via("v1");
  add_track("t1", "GND");
  add_track("t2", "VCC");
  auto vias = get_board_vias(client, board);
  ASSERT_TRUE(vias) << vias.error().describe();
  ASSERT_EQ(vias->size(), 1u);
  EXPECT_EQ((*vias)[0].position, (Point{1.5, -2.0}));
  // 0.3 has no exact binary form, hence the tolerant comparison; 1.5, -2.0 and 0.25 are exact and
  // can use plain equality.
  EXPECT_DOUBLE_EQ(*(*vias)[0].diameter, 0.3);
  // Both filters must hold. t2 is on F.Cu too and drops out by its net alone.
  auto tracks = get_board_tracks(client, board, std::string("GND"), std::string("F.Cu"));
  ASSERT_TRUE(tracks);
  ASSERT_EQ(tracks->size(), 1u);
  EXPECT_EQ((*tracks)[0].width, 0.25);
  EXPECT_EQ((*tracks)[0].end, (Point{2.0, 0}));
  EXPECT_TRUE(get_board_tracks(client, board, std::string("gnd")).value().empty());
  // A net named inside another's name, or holding another's, is its own.
  add_track("t3", "GNDA");
  add_track("t4", "AGND");
  add_track("t5", "GN");
  for (const auto& [net, id] : std::vector<std::pair<std::string, std::string>>{
           {"GND", "t1"}, {"GNDA", "t3"}, {"AGND", "t4"}, {"GN", "t5"}}) {
    auto found = get_board_tracks(client, board, net).value();
    ASSERT_EQ(found.size(), 1u) << net;
    EXPECT_EQ(found[0].id, id) << net;
  }
  // An empty string is still a filter and matches none of the five named tracks, while nullopt
  // means no filter and returns t1 to t5.
  EXPECT_EQ(get_board_tracks(client, board, std::string()).value().size(), 0u);
  EXPECT_EQ(get_board_tracks(client, board, std::nullopt).value().size(), 5u);
}

TEST_F(LiveBoard, DeletionIsProvenByReadBack) {
#ifdef _WIN32
  GTEST_SKIP() << "the stand-in's board carries a Linux path";
#endif
  add_via("v1");
  add_track("t1", "GND");
  // A track identifier given to the via deletion, or another letter case: not found, nothing sent.
  EXPECT_FALSE(delete_live_vias(client, board, "t1").value().deleted);
  EXPECT_FALSE(delete_live_vias(client, board, "V1").value().deleted);
  EXPECT_EQ(standin.count("kiapi.common.commands.DeleteItems"), 0u);

  auto deleted = delete_live_vias(client, board, "v1");
  ASSERT_TRUE(deleted) << deleted.error().describe();
  // The inner optional carries the via that was removed, so its position is still known after it
  // has left the board. Above, it was empty for an identifier that was not found.
  ASSERT_TRUE(deleted->deleted);
  EXPECT_EQ(deleted->deleted->position, (Point{1.5, -2.0}));
  EXPECT_TRUE(get_board_vias(client, board).value().empty());

  // KiCad accepts the deletion but keeps the segment.
  standin.set_handler("kiapi.common.commands.DeleteItems", [](const testing::StandInRequest&, testing::StandInState&) {
    // The reply reports success without touching the state, so t1 is still there for the read-back
    // and for the second deletion below.
    kiapi::common::commands::DeleteItemsResponse r;
    r.set_status(kiapi::common::types::IRS_OK);
    return testing::StandInReply::ok(r);
  });
  auto kept = delete_live_trace_segments(client, board, "t1");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), "KiCad accepted deletion of trace segment 't1' but read-back still reports it");

  // The read-back, of the segment alone, fails.
  Fault busy = status_fault(kiapi::common::AS_BUSY);
  // Unlike the case above, nobody knows here whether the segment is gone, so the message says the
  // deletion may have committed. The busy status must stay reachable through find beneath that
  // text.
  standin.add_fault("kiapi.common.commands.GetBoundingBox", busy, 1);
  auto unknown = delete_live_trace_segments(client, board, "t1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "KiCad accepted deletion of trace segment 't1' but post-delete read-back failed; the "
            "deletion may have committed");
  EXPECT_NE(unknown.error().find<ApiStatusError>(), nullptr);
}

TEST_F(LiveBoard, Nets) {
  auto net = [](std::optional<int> code, std::string name) {
    bt::Net n;
    if (code) n.mutable_code()->set_value(*code);
    n.set_name(std::move(name));
    return n;
  };
  standin.with_state([&](testing::StandInState& st) {
    st.documents[0].nets = {net(1, "GND"), net(2, "GND"), net(std::nullopt, "NC"), net(4, "")};
    return 0;
  });
  auto nets = get_nets(client, board);
  ASSERT_TRUE(nets);
  ASSERT_EQ(nets->size(), 4u);
  // Two nets share this name, with codes 1 and 2; the first one listed wins.
  EXPECT_EQ(find_net_by_name(client, board, "GND").value(), 1);
  // A net without a code is found and reads as 0, so 0 does not mean "not found"; that is an
  // error.
  EXPECT_EQ(find_net_by_name(client, board, "NC").value(), 0);
  EXPECT_EQ(find_net_by_name(client, board, "").value(), 4);
  EXPECT_EQ(find_net_by_name(client, board, "gnd ").error().message(), "Net 'gnd ' not found on board");
  Fault none;
  // A reply without a payload counts as an empty net list. The layer calls below treat the same
  // reply as an error.
  none.omit_payload = true;
  standin.add_fault("kiapi.board.commands.GetNets", none);
  EXPECT_TRUE(get_nets(client, board).value().empty());
}

TEST_F(LiveBoard, LayersAndNames) {
  EXPECT_EQ(board_layer_name(3), "F.Cu");
  EXPECT_EQ(board_layer_name(4), "In1.Cu");
  EXPECT_EQ(board_layer_name(47), "Edge.Cuts");
  EXPECT_EQ(board_layer_name(63), "User.10");
  EXPECT_EQ(board_layer_name(1), "Unknown");
  EXPECT_EQ(board_layer_name(99), "Unknown");
  // A number with no layer stays in the list and keeps its value. Its name here is UNDEFINED,
  // whereas board_layer_name answers Unknown.
  auto entries = enabled_layers_from_numbers({3, 53, 120});
  EXPECT_EQ(entries[1].name, "User.1");
  EXPECT_EQ(entries[2].name, "UNDEFINED");
  EXPECT_EQ(entries[2].number, 120);

  auto enabled = get_board_enabled_layers(client, board);
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->copper_layer_count, 2);
  EXPECT_EQ(enabled->layers[0].name, "F.Cu");
  standin.with_state([](testing::StandInState& st) {
    // The copper count is a field of its own and is not derived from the list: no layers with a
    // count of 4 is passed on as it stands.
    st.documents[0].enabled_layers.clear();
    st.documents[0].copper_layer_count = 4;
    return 0;
  });
  enabled = get_board_enabled_layers(client, board);
  EXPECT_TRUE(enabled->layers.empty());
  EXPECT_EQ(enabled->copper_layer_count, 4);
  Fault none;
  none.omit_payload = true;
  standin.add_fault("kiapi.board.commands.GetBoardEnabledLayers", none);
  EXPECT_EQ(get_board_enabled_layers(client, board).error().message(),
            "KiCad returned no enabled-layer set for the requested board");

  EXPECT_EQ(get_board_layer_name(client, board, 40, 1s).value(), "F.SilkS");
  Fault slow;
  // The reply takes 300 ms and the caller waits 80 ms. The request has gone out by then, so the
  // result is an unknown outcome, not a plain failure.
  slow.delay = 300ms;
  standin.add_fault("kiapi.board.commands.GetBoardLayerName", slow);
  auto late = get_board_layer_name(client, board, 40, 80ms);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().find<IpcOutcomeUnknown>()->reason.starts_with("NNG recv failed after send"));
  standin.add_fault("kiapi.board.commands.GetBoardLayerName", none);
  EXPECT_EQ(get_board_layer_name(client, board, 40, 1s).error().message(),
            "KiCad returned no GetBoardLayerName response payload");
}

TEST_F(LiveBoard, Stackup) {
  EXPECT_EQ(read_board_stackup_record(client, board).error().message(), "KiCad's BoardStackupResponse carries no stackup");
  kiapi::board::BoardStackup s;
  auto* copper = s.add_layers();
  copper->set_type(kiapi::board::BSLT_COPPER);
  copper->set_layer(bt::BL_F_Cu);
  copper->mutable_thickness()->set_value_nm(35'000);
  auto* core = s.add_layers();
  core->set_type(kiapi::board::BSLT_DIELECTRIC);
  core->mutable_dielectric()->set_type(kiapi::board::BSDT_CORE);
  auto* props = core->mutable_dielectric()->add_layer();
  props->set_epsilon_r(4.5);
  props->set_material_name("FR4");
  s.mutable_edge()->mutable_plating()->set_has_edge_plating(true);
  standin.with_state([&](testing::StandInState& st) {
    st.documents[0].stackup = s;
    return 0;
  });
  auto read = read_board_stackup_record(client, board);
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_EQ(read->finish, "");
  EXPECT_EQ(read->edge_connector, "unknown");
  EXPECT_TRUE(read->has_edge_plating);
  EXPECT_FALSE(read->impedance_controlled);
  ASSERT_EQ(read->layers.size(), 2u);
  // Stackup records keep nanometres, unlike the via and track readers.
  EXPECT_EQ(read->layers[0].thickness_nm, 35'000);
  EXPECT_EQ(read->layers[1].dielectric_type, "core");
  ASSERT_EQ(read->layers[1].sublayers.size(), 1u);
  EXPECT_EQ(read->layers[1].sublayers[0].material, "FR4");
  EXPECT_DOUBLE_EQ(read->layers[1].sublayers[0].epsilon_r, 4.5);

  // Type 4 has no text of its own and falls back to unknown, as 0 does. The state holds a copy of
  // s, so the changed stackup must be stored again in each round.
  for (auto [kind, text] : std::vector<std::pair<int, std::string>>{{0, "unknown"}, {1, "none"}, {3, "beveled"}, {4, "unknown"}}) {
    s.mutable_edge()->mutable_connector()->set_type(static_cast<kiapi::board::BoardEdgeConnectorType>(kind));
    standin.with_state([&](testing::StandInState& st) {
      st.documents[0].stackup = s;
      return 0;
    });
    EXPECT_EQ(read_board_stackup_record(client, board)->edge_connector, text) << kind;
  }
}

}  // namespace
}  // namespace tolvane::ipc::test
