// The capture of the live board for the Specctra export: KiCad's snapshot
// taken twice around the net-class request, against the KiCad stand-in.
#include <gtest/gtest.h>

#include "../support/test_support.hpp"
#include "tolvane_core/routing/dsn/routing_export.hpp"
#include "tolvane_core/routing/dsn/routing_manifest.hpp"
#include "tolvane_ipc/client.hpp"
#include "tolvane_ipc/errors.hpp"
#include "tolvane_ipc_testing/kicad_standin.hpp"
#include "tolvane_sexp/path_text.hpp"

namespace tolvane::core::routing {
namespace {

namespace fs = std::filesystem;
namespace proj = kiapi::common::project;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInReply;
using ipc::testing::StandInRequest;
using ipc::testing::StandInState;

const fs::path kFixtures = fs::path(TOLVANE_TEST_FIXTURES) / "specctra";

// Lengths are nanometres. Clearance is fixed at 200000 (0.2 mm), and drill and copper get equal x
// and y, as a round via has.
proj::NetClass net_class(std::string name, std::int64_t width_nm, std::int64_t via_nm, std::int64_t drill_nm) {
  proj::NetClass c;
  c.set_name(std::move(name));
  auto* b = c.mutable_board();
  b->mutable_track_width()->set_value_nm(width_nm);
  b->mutable_clearance()->set_value_nm(200'000);
  auto* stack = b->mutable_via_stack();
  stack->mutable_drill()->mutable_diameter()->set_x_nm(drill_nm);
  stack->mutable_drill()->mutable_diameter()->set_y_nm(drill_nm);
  for (int i = 0; i < 2; ++i) {
    auto* layer = stack->add_copper_layers();
    layer->mutable_size()->set_x_nm(via_nm);
    layer->mutable_size()->set_y_nm(via_nm);
  }
  return c;
}

class LiveExport : public ::testing::Test {
 protected:
  LiveExport() {
    board = standin.add_board("manifest_board.kicad_pcb", std::pair<std::string, std::string>{"manifest_board", dir.path().string()});
    standin.with_state([&](StandInState& st) {
      auto& doc = st.documents[0];
      doc.contents = snapshot;
      const proj::NetClass power = net_class("Power", 300'000, 800'000, 400'000);
      const proj::NetClass def = net_class("Default", 150'000, 600'000, 300'000);
      // Codes follow the list: VCC 1, GND 2, +3V3 3. The track and the zone added by later tests
      // use 2 for GND, so the order of the names matters.
      int code = 1;
      for (const char* name : {"VCC", "GND", "+3V3"}) {
        kiapi::board::types::Net n;
        n.set_name(name);
        n.mutable_code()->set_value(code++);
        doc.nets.push_back(n);
        doc.net_classes[name] = std::string_view(name) == "+3V3" ? power : def;
      }
      return 0;
    });
  }

  // The 200 um floor lies above the Default class's 150 um track, so the raising of a width is
  // part of the export.
  Result<RoutingExport> capture() { return exported(client, board_path, BoardMinTrackWidth{"p.kicad_pro", 200}); }
  // The export of a capture, without the board text it was held against.
  static Result<RoutingExport> exported(const ipc::IpcClient& on, const fs::path& board, BoardMinTrackWidth width) {
    auto captured = capture_live_routing_export_with_revision(on, board, std::move(width));
    if (!captured) return std::unexpected(std::move(captured).error());
    return std::move(captured->exported);
  }

  tolvane::test::TempDir dir{"live-export"};
  fs::path board_path = dir / "manifest_board.kicad_pcb";
  std::string snapshot = tolvane::test::read_text(kFixtures / "manifest_board.kicad_pcb");
  KiCadStandIn standin;
  kiapi::common::types::DocumentSpecifier board;
  ipc::IpcClient client{standin.address(), "", "tolvane-test"};
};

TEST_F(LiveExport, TheSameStableBoardGivesTheSameBytes) {
  auto first = capture();
  ASSERT_TRUE(first) << first.error().describe();
  auto second = capture();
  ASSERT_TRUE(second) << second.error().describe();
  EXPECT_EQ(first->dsn_text, second->dsn_text);
  EXPECT_EQ(first->manifest_json, second->manifest_json);
  // Two captures, each with one text before and one after its single net-class request, make four
  // texts and two requests.
  EXPECT_EQ(standin.count("kiapi.common.commands.SaveDocumentToString"), 4u);
  EXPECT_EQ(standin.count("kiapi.board.commands.GetNetClassForNets"), 2u);

  // KiCad's rules, in nanometres, give what the same rules in millimetres give.
  NetRulesByNet rules;
  rules.emplace("+3V3", NetRules{0.3, 0.2, 0.8, 0.4, "Power"});
  rules.emplace("GND", NetRules{0.15, 0.2, 0.6, 0.3, "Default"});
  rules.emplace("VCC", NetRules{0.15, 0.2, 0.6, 0.3, "Default"});
  auto offline = build_routing_model(sexp::display_path(board_path), snapshot, rules, BoardMinTrackWidth{"p.kicad_pro", 200});
  ASSERT_TRUE(offline) << offline.error().describe();
  EXPECT_EQ(first->manifest_json, offline->manifest_json);
  EXPECT_EQ(first->dsn_text, offline->dsn_text);
  EXPECT_EQ(first->source_sha256, snapshot_sha256_hex(snapshot));

  auto m = read_manifest_json(first->manifest_json);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->board_path, board_path.string());
  EXPECT_EQ(m->supported_profile.locked_via_count, 1u);
  EXPECT_EQ(m->supported_profile.locked_track_count, 0u);
  EXPECT_TRUE(m->supported_profile.existing_routing);
  EXPECT_EQ(m->nets[0].kicad_class_name, "Power");
}

TEST_F(LiveExport, LockedTracksAreCounted) {
  const std::string track =
      "\t(segment\n\t\t(start 20 10)\n\t\t(end 22.54 10)\n\t\t(width 0.25)\n\t\t(locked yes)\n\t\t(layer \"B.Cu\")"
      "\n\t\t(net 2)\n\t\t(uuid \"6b0000f1-0000-4000-8000-000000000001\")\n\t)\n";
  // The last parenthesis closes the board, so the track lands inside it. The comma expression
  // gives with_state a value to return.
  standin.with_state([&](StandInState& st) { return st.documents[0].contents.insert(snapshot.rfind(')'), track), 0; });
  auto exported = capture();
  ASSERT_TRUE(exported) << exported.error().describe();
  auto m = read_manifest_json(exported->manifest_json);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->supported_profile.locked_track_count, 1u);
  EXPECT_EQ(m->supported_profile.locked_via_count, 1u);
}

TEST_F(LiveExport, ABoardEditedDuringTheCaptureIsRefused) {
  // The user moves something in the editor while KiCad answers for the
  // net classes: the second snapshot differs from the first.
  standin.set_handler("kiapi.board.commands.GetNetClassForNets", [](const StandInRequest& q, StandInState& st) {
    kiapi::board::commands::GetNetClassForNets request;
    q.message.UnpackTo(&request);
    auto& doc = st.documents[0];
    kiapi::board::commands::NetClassForNetsResponse r;
    for (const auto& net : request.net()) (*r.mutable_classes())[net.name()] = doc.net_classes.at(net.name());
    auto at = doc.contents.find("(at 20 10)");
    // Both strings are 10 characters long. The edit falls after the first text was taken and
    // before the second, which is the window the comparison of the two is there to close.
    doc.contents.replace(at, 10, "(at 21 10)");
    return StandInReply::ok(r);
  });
  auto exported = capture();
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().describe(), kBoardChangedDuringCapture);
  // Two texts and no more: a changed board ends the capture and is not retried.
  EXPECT_EQ(standin.count("kiapi.common.commands.SaveDocumentToString"), 2u);
}

TEST_F(LiveExport, ProfileRefusalsAndIpcFailuresReachTheCaller) {
  standin.with_state([&](StandInState& st) {
    auto& contents = st.documents[0].contents;
    contents.insert(contents.rfind(')'), "\t(zone\n\t\t(net 2)\n\t\t(net_name \"GND\")\n\t\t(layer \"B.Cu\")\n\t)\n");
    return 0;
  });
  auto zoned = capture();
  ASSERT_FALSE(zoned);
  EXPECT_EQ(zoned.error().describe(), "unsupported first routing profile: board contains 1 copper zone or rule area(s)");

  auto other = exported(client, dir / "other.kicad_pcb", BoardMinTrackWidth{});
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().find<ipc::DocumentBindingError>(), nullptr) << other.error().describe();
  // The total is for both captures of this test and equals what one full capture takes.
  EXPECT_EQ(standin.count("kiapi.common.commands.SaveDocumentToString"), 2u);
}

}  // namespace
}  // namespace tolvane::core::routing
