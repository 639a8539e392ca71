// The live-board tools against the stand-in of each KiCad, as the server
// serves them: within one call each of KiCad's lists (open documents, items,
// nets, layers) and each bounding-box read is asked for at most once, and a
// move or a route asks for nothing beyond its binding, its read and its edit.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "../support/test_support.hpp"
#include "../support/tool_call.hpp"
#include "kiapi/board/types.pb.h"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/board.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_ipc_testing/kicad_standin.hpp"

using namespace tolvane;
using namespace tolvane::core;

namespace live_request_counts_test {
namespace {

namespace bt = kiapi::board::types;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInProfile;
using ipc::testing::StandInState;

// Builds a 1 x 1 mm pad with copper on F.Cu only. x and y are board coordinates in mm, not offsets
// from the footprint: R1 sits at (10, 11) while its pads are given at (10, 10) and (10, 12). The
// messages carry nanometres, hence mm_to_nm on every length.
bt::Pad pad(const std::string& number, double x, double y, const std::string& net) {
  bt::Pad p;
  p.set_number(number);
  p.mutable_position()->set_x_nm(ipc::mm_to_nm(x));
  p.mutable_position()->set_y_nm(ipc::mm_to_nm(y));
  p.mutable_net()->set_name(net);
  p.mutable_pad_stack()->add_layers(bt::BL_F_Cu);
  auto* copper = p.mutable_pad_stack()->add_copper_layers();
  copper->set_layer(bt::BL_F_Cu);
  copper->mutable_size()->set_x_nm(ipc::mm_to_nm(1));
  copper->mutable_size()->set_y_nm(ipc::mm_to_nm(1));
  return p;
}

// The pads travel inside the footprint's definition, each packed as an Any under the pad message
// name, so a pad's position has to be final before it is handed in here.
bt::FootprintInstance footprint(const std::string& ref, double x, double y, const std::vector<bt::Pad>& pads) {
  bt::FootprintInstance fp;
  fp.mutable_reference_field()->mutable_text()->mutable_text()->set_text(ref);
  fp.set_layer(bt::BL_F_Cu);
  fp.mutable_position()->set_x_nm(ipc::mm_to_nm(x));
  fp.mutable_position()->set_y_nm(ipc::mm_to_nm(y));
  for (const auto& p : pads) *fp.mutable_definition()->add_items() = ipc::pack_any(p, ipc::message_names::pad);
  return fp;
}

// One tool call under test. args leaves out the board path, since asked() knows it only after
// writing the temporary file and adds it there.
struct Call {
  const char* tool;
  json args;
};

// What each call asked of KiCad, by command.
class LiveRequestCounts : public ::testing::TestWithParam<StandInProfile> {
 protected:
  std::map<std::string, int> asked(const Call& call) {
    KiCadStandIn kicad(GetParam());
    const auto board = (dir_.path() / "a.kicad_pcb").string();
    std::ofstream(board) << "(kicad_pcb (version 20241229) (generator \"pcbnew\"))\n";
    auto doc = kicad.add_board(board);
    kicad.add_item(doc, footprint("R1", 10, 11, {pad("1", 10, 10, "GND"), pad("2", 10, 12, "VCC")}));
    kicad.add_item(doc, footprint("R2", 20, 15, {pad("1", 20, 15, "GND")}));
    kicad.add_item(doc, footprint("R3", 40, 40, {pad("1", 40, 40, "VCC")}));
    kicad.with_state([](StandInState& st) {
      int code = 1;
      for (const char* name : {"GND", "VCC"}) {
        bt::Net net;
        net.mutable_code()->set_value(code++);
        net.set_name(name);
        st.documents.at(0).nets.push_back(net);
      }
      return 0;
    });
    tolvane::test::ToolCall tools(std::initializer_list<std::string_view>{});
    tools.context().router->load_all();
    tools.context().meta_tool_validators = compile_meta_tool_validators();
    tools.context().options.ipc_address = kicad.address();
    json args = call.args;
    args["board"] = board;
    auto r = tools.call(call.tool, std::move(args));
    // KiCad 9 has no flip; the stand-in's board has no stackup.
    const std::string tool = call.tool;
    if (tool != "get_board_stackup") {
      // An expectation rather than an assertion: after an unexpected result the requests are still
      // counted, so one run shows both the wrong outcome and the wrong counts.
      EXPECT_EQ(r.is_error, tool == "flip_component" && GetParam() == StandInProfile::kicad9)
          << tool << ": " << *r.first_text();
    }
    std::map<std::string, int> out;
    // Keeps only the part after the last dot, so a type name ending in ".GetItems" counts as
    // "GetItems". Without a dot rfind gives npos, npos + 1 wraps to 0, and the whole name is kept.
    for (const auto& q : kicad.requests()) ++out[q.type_name.substr(q.type_name.rfind('.') + 1)];
    return out;
  }

  tolvane::test::IsolatedState state_;
  tolvane::test::TempDir dir_{"live-request-counts"};
};

TEST_P(LiveRequestCounts, EachListIsReadAtMostOncePerCall) {
  const std::vector<Call> calls = {
      {"find_component", {{"reference", "R1"}}},
      {"get_component_list", json::object()},
      {"get_component_pads", {{"reference", "R1"}}},
      {"query_traces", {{"net_name", "GND"}}},
      {"get_board_stackup", json::object()},
      {"move_component", {{"reference", "R1"}, {"x", 15.0}, {"y", 11.0}}},
      {"rotate_component", {{"reference", "R1"}, {"rotation", 90.0}}},
      {"align_components", {{"references", {"R1", "R2"}}, {"axis", "x"}, {"value", 30.0}}},
      {"set_component_placements",
       {{"placements",
         {{{"reference", "R1"}, {"x", 50.0}, {"y", 50.0}, {"rotation", 0.0}},
          {{"reference", "R2"}, {"x", 55.0}, {"y", 50.0}, {"rotation", 0.0}}}}}},
      {"route_trace",
       {{"net_name", "GND"}, {"layer", "F.Cu"}, {"x1", 60.0}, {"y1", 60.0}, {"x2", 64.0}, {"y2", 60.0}}},
      {"route_pad_to_pad",
       {{"net_name", "GND"}, {"ref1", "R1"}, {"pad1", "1"}, {"ref2", "R2"}, {"pad2", "1"}, {"layer", "F.Cu"}}},
      {"add_via", {{"net_name", "VCC"}, {"x", 70.0}, {"y", 70.0}}},
      {"delete_component", {{"reference", "R3"}}},
      {"flip_component", {{"reference", "R2"}, {"layer", "B.Cu"}}},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.tool);
    const auto asked_of = asked(call);
    // Because unsent commands are absent from the map, a list that a tool does not need passes
    // without a check, and one that was asked for must show exactly 1.
    for (const char* list : {"GetOpenDocuments", "GetItems", "GetNets", "GetBoardEnabledLayers", "GetBoundingBox"})
      if (auto it = asked_of.find(list); it != asked_of.end()) {
        EXPECT_EQ(it->second, 1) << list;
      }
    const std::string tool = call.tool;
    // These three are held to a total as well. The sum runs over all commands, not just the five
    // lists above, so an extra request of any other kind also breaks it.
    if (tool == "move_component" || tool == "rotate_component" || tool == "route_trace") {
      int requests = 0;
      for (const auto& [command, n] : asked_of) requests += n;
      EXPECT_EQ(requests, 3) << "the binding, one read and the edit";
    }
  }
}

// Runs the whole list of calls once per KiCad profile; the profile's tag becomes the suffix of the
// test name.
INSTANTIATE_TEST_SUITE_P(Profiles, LiveRequestCounts,
                         ::testing::Values(StandInProfile::kicad9, StandInProfile::kicad10),
                         [](const auto& info) { return ipc::testing::profile_tag(info.param); });

}  // namespace
}  // namespace live_request_counts_test
