#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tolvane_ipc/board_records.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_platform/log.hpp"

namespace tolvane::ipc::test {
namespace {

namespace bt = kiapi::board::types;
namespace kb = kiapi::board;
namespace proj = kiapi::common::project;
using testing::StandInReply;
using testing::StandInRequest;
using testing::StandInState;

// Keeps just the layer list of the read and passes an error on unchanged. The budget can be
// shortened so that a test can exhaust it quickly.
Result<std::vector<IpcEnabledLayer>> named_layers(const IpcClient& client, const DocumentSpecifier& board,
                                                  std::chrono::nanoseconds budget = kLayerNameBudget) {
  auto read = read_live_board_layers(client, board, budget);
  if (!read) return std::unexpected(std::move(read).error());
  return std::move(read->layers);
}

// Collects the log lines written while it lives.
class LogCapture {
 public:
  // Hands out the address of the member, so the object has to stay where it is while it captures;
  // the tests keep it as a local variable.
  LogCapture() { log::capture_into_for_testing(&text_); }
  // Detaches the log before the string is destroyed; otherwise later log lines would be written to
  // freed memory.
  ~LogCapture() { log::capture_into_for_testing(nullptr); }
  // Counts how often the text occurs, not the lines that hold it. The search resumes one character
  // after each hit, so overlapping hits count as well.
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (auto at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) ++n;
    return n;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Matched as substrings of the captured log, so these two texts have to follow the wording of the
// messages in the reader.
constexpr std::string_view kLayerWarning = "KiCad did not name this board layer";
constexpr std::string_view kBudgetWarning = "KiCad is answering layer-name lookups too slowly";

TEST(LayerAndNetLists, ConvertInOrderAndNeverFail) {
  // Mixes named layers with numbers that have none: 3 is F.Cu, so 6 is the third inner layer; 0
  // and 2 get the names of the enumeration's special values, and 150 lies outside it.
  auto layers = enabled_layer_records({3, 0, 150, 6, 47, 59, 62, 2});
  std::vector<std::string> names;
  for (const auto& l : layers) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"F.Cu", "UNKNOWN", "UNDEFINED", "In3.Cu", "Edge.Cuts", "User.7",
                                             "Rescue", "UNSELECTED"}));
  EXPECT_EQ(layers[2].number, 150);  // the number as given, not the one named
  EXPECT_TRUE(layers[0].layer_type.empty());
  EXPECT_FALSE(layers[0].board_name);
  // For every named layer the enumeration gives the canonical table's name.
  for (std::int32_t n = 3; n <= 98; ++n)
    EXPECT_EQ(enabled_layer_records({n})[0].name, *canonical_board_layer_name(n)) << n;
  EXPECT_TRUE(enabled_layer_records({}).empty());

  // This list uses one word, "Unknown", for every number without a layer name, where the records
  // above tell UNKNOWN, UNSELECTED and UNDEFINED apart.
  EXPECT_EQ(layer_name_list({34, 1, 99}), (std::vector<std::string>{"B.Cu", "Unknown", "Unknown"}));

  auto messages = net_messages({{"GND", 0}, {"VCC", 7}});
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].has_code());  // code 0 is sent, not left out
  EXPECT_EQ(messages[0].code().value(), 0);
  EXPECT_EQ(messages[1].name(), "VCC");
  google::protobuf::RepeatedPtrField<bt::Net> wire;
  wire.Add()->set_name("NC");
  auto* coded = wire.Add();
  coded->set_name("SIG");
  coded->mutable_code()->set_value(-3);
  auto records = net_records(wire);
  ASSERT_EQ(records.size(), 2u);
  // A net received without a code is recorded as 0, so a record cannot tell it from a net whose
  // code really is 0.
  EXPECT_EQ(records[0].code, 0);
  // Negative codes are passed through and not corrected.
  EXPECT_EQ(records[1].code, -3);
  EXPECT_TRUE(net_messages({}).empty());
}

// A board with four enabled layers, one of which has an empty name, for tests of the lookup that
// is made for each layer.
class LayerNames : public ::testing::Test {
 protected:
  void SetUp() override {
    standin.with_state([](StandInState& st) {
      st.documents[0].enabled_layers = {3, 4, 34, 40};
      st.documents[0].layer_names = {{3, "Top"}, {4, ""}, {34, "Bottom"}, {40, "Silk"}};
      return 0;
    });
  }
  // Keeps the optional, so that a layer without an answer (nullopt) stays different from one that
  // KiCad named with an empty string.
  std::vector<std::optional<std::string>> board_names(const std::vector<IpcEnabledLayer>& layers) {
    std::vector<std::optional<std::string>> out;
    for (const auto& l : layers) out.push_back(l.board_name);
    return out;
  }
  KiCadStandIn standin;
  DocumentSpecifier board = standin.add_board("/w/a.kicad_pcb");
  IpcClient client = client_for(standin);
};

TEST_F(LayerNames, EveryLayerNamedWithoutWarnings) {
  LogCapture log;
  auto layers = named_layers(client, board);
  ASSERT_TRUE(layers) << layers.error().describe();
  ASSERT_EQ(layers->size(), 4u);
  EXPECT_EQ((*layers)[0].name, "F.Cu");
  EXPECT_EQ((*layers)[3].number, 40);
  // An empty answer is KiCad's answer too.
  EXPECT_EQ(board_names(*layers), (std::vector<std::optional<std::string>>{"Top", "", "Bottom", "Silk"}));
  // The empty name of layer 4 must not be logged as a failure either.
  EXPECT_EQ(log.count("WARN"), 0u) << log.text();
}

TEST_F(LayerNames, FailedLookupsKeepTheCanonicalNameAndTheRestGoOn) {
  LogCapture log;
  // Faults are used up in the order they were added: layer 3 gets the refusal, layer 4 the answer
  // without payload, and layers 34 and 40 are answered normally.
  standin.add_fault("kiapi.board.commands.GetBoardLayerName", status_fault(kiapi::common::AS_BAD_REQUEST, "no"));
  Fault none;
  none.omit_payload = true;
  standin.add_fault("kiapi.board.commands.GetBoardLayerName", none);
  auto layers = named_layers(client, board);
  ASSERT_TRUE(layers) << layers.error().describe();
  EXPECT_EQ(board_names(*layers), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "Bottom", "Silk"}));
  EXPECT_EQ(log.count(kLayerWarning), 2u) << log.text();
  // The warning must name the layer, since the caller sees no more than an empty board name.
  EXPECT_NE(log.text().find("layer=3"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("KiCad returned no GetBoardLayerName response payload"), std::string::npos);
  // All four layers were asked for; neither of the first two failures stopped the loop.
  EXPECT_EQ(standin.count("kiapi.board.commands.GetBoardLayerName"), 4u);
}

TEST_F(LayerNames, ASpentBudgetLeavesTheRestUnnamedWithOneWarning) {
  LogCapture log;
  Fault slow;
  // The first answer takes 500 ms against a budget of 200 ms for all lookups, so the budget is
  // gone before the second layer is reached.
  slow.delay = 500ms;
  standin.add_fault("kiapi.board.commands.GetBoardLayerName", slow);
  auto layers = named_layers(client, board, 200ms);
  ASSERT_TRUE(layers) << layers.error().describe();
  // The read still succeeds: the budget limits the extra names, not the layer list itself.
  EXPECT_EQ(board_names(*layers), (std::vector<std::optional<std::string>>(4, std::nullopt)));
  // One warning for the lookup that failed and one for the three not tried, instead of a line for
  // each layer.
  EXPECT_EQ(log.count(kLayerWarning), 1u) << log.text();
  EXPECT_EQ(log.count(kBudgetWarning), 1u) << log.text();
  // The slow first layer falls under named=1 although it got no board name; together with the
  // three left over this makes the four layers.
  EXPECT_NE(log.text().find("named=1"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("unnamed=3"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("budget_secs=0.2"), std::string::npos) << log.text();
}

TEST_F(LayerNames, ALostConnectionEndsTheWholeRead) {
#ifdef _WIN32
  GTEST_SKIP() << "KiCad's address is a named pipe on Windows: renaming a file cannot take it away";
#endif
  // After the second lookup KiCad's address goes away: the open exchange is
  // answered, the next dial finds nothing listening.
  const std::filesystem::path socket = standin.socket_path();
  int asked = 0;
  // The socket path is captured by copy and the counter by reference, so the test can read
  // afterwards how many lookups arrived.
  standin.set_handler("kiapi.board.commands.GetBoardLayerName", [&, socket](const StandInRequest&, StandInState&) {
    // Renaming leaves the connection that is already open working, so this request still gets its
    // reply and the failure falls on the next one.
    if (++asked == 2) std::filesystem::rename(socket, socket.string() + ".gone");
    kiapi::board::commands::BoardLayerNameResponse r;
    r.set_name("named");
    return StandInReply::ok(r);
  });
  auto layers = named_layers(client, board);
  ASSERT_FALSE(layers);
  EXPECT_NE(layers.error().find<TransportUnreachable>(), nullptr) << layers.error().describe();
  // The third lookup found no listener and the fourth was not made: a lost connection ends the
  // read, where a refused lookup just leaves a layer unnamed.
  EXPECT_EQ(asked, 2);
}

TEST_F(LayerNames, TheLayerListItselfMustBeRead) {
  // Without the list there is nothing to name, so this is an error and not an empty result, and no
  // lookup follows.
  Fault none;
  none.omit_payload = true;
  standin.add_fault("kiapi.board.commands.GetBoardEnabledLayers", none);
  EXPECT_EQ(named_layers(client, board).error().message(),
            "KiCad returned no enabled-layer set for the requested board");
  EXPECT_EQ(standin.count("kiapi.board.commands.GetBoardLayerName"), 0u);
}

// ---- stackup ----

kb::BoardStackupLayer stackup_layer(int type, int layer) {
  kb::BoardStackupLayer l;
  // Taking plain integers lets the tests build types and layers that lie outside the enumerations.
  l.set_type(static_cast<kb::BoardStackupLayerType>(type));
  l.set_layer(static_cast<bt::BoardLayer>(layer));
  return l;
}

TEST(StackupRecords, KindsDetailsAndMissingValues) {
  google::protobuf::RepeatedPtrField<kb::BoardStackupLayer> in;
  // The assignment yields the stored element, so the setters below edit the entry inside the list.
  // The references stay valid when more entries are added, because RepeatedPtrField holds its
  // elements by pointer.
  auto& copper = *in.Add() = stackup_layer(1, 3);
  copper.set_enabled(true);
  copper.set_user_name("Top copper");
  copper.mutable_thickness()->set_value_nm(35'000);
  copper.set_material_name("copper");
  auto& mask = *in.Add() = stackup_layer(4, 41);
  mask.mutable_thickness()->set_value_nm(10'000);  // replaced by the mask's own (absent) thickness
  mask.set_material_name("layer material");
  mask.mutable_soldermask()->set_material_name("LPI");
  // An explicit 0, which must come out as a value of 0 and not as missing.
  mask.mutable_soldermask()->set_epsilon_r(0);
  auto& core = *in.Add() = stackup_layer(2, 0);
  core.mutable_thickness()->set_value_nm(1'510'000);
  core.set_material_name("FR4 stack");
  core.mutable_dielectric()->set_type(kb::BSDT_CORE);
  auto* a = core.mutable_dielectric()->add_layer();
  a->set_material_name("FR4");
  a->mutable_thickness()->set_value_nm(1'000'000);
  a->set_epsilon_r(4.5);
  a->set_loss_tangent(0.02);
  a->set_thickness_locked(true);
  auto* b = core.mutable_dielectric()->add_layer();
  // This sublayer has no thickness, which is reported as 0.
  b->set_material_name("Prepreg");
  auto& silk = *in.Add() = stackup_layer(3, 99);
  silk.set_material_name("ignored");
  silk.mutable_silkscreen()->set_material_name("Ink");
  // Types 0, 6 and 7 stand for no known kind; the entries are kept and called "undefined".
  in.Add()->CopyFrom(stackup_layer(0, 2));
  in.Add()->CopyFrom(stackup_layer(6, 34));
  in.Add()->CopyFrom(stackup_layer(7, 34));
  auto& odd_dielectric = *in.Add() = stackup_layer(2, 4);
  // An unknown dielectric type is handled apart from the layer's kind: the layer is still a
  // dielectric, with the type "unknown".
  odd_dielectric.mutable_dielectric()->set_type(static_cast<kb::BoardStackupDielectricType>(4));

  auto r = stackup_layer_records(in);
  // Eight entries in and eight out. Nothing is filtered, so positions in the result match
  // positions in KiCad's stackup.
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[0].layer_type, "copper");
  EXPECT_EQ(r[0].layer_name, "F.Cu");
  EXPECT_EQ(r[0].user_name, "Top copper");
  EXPECT_TRUE(r[0].enabled);
  EXPECT_EQ(r[0].thickness_nm, 35'000);
  EXPECT_EQ(r[0].material, "copper");
  // Copper has no material details of its own, so these fields stay empty instead of showing a 0
  // that KiCad did not send.
  EXPECT_FALSE(r[0].epsilon_r);
  EXPECT_FALSE(r[0].dielectric_type);
  EXPECT_FALSE(r[0].color);

  EXPECT_EQ(r[1].layer_type, "soldermask");
  // The soldermask details take the place of the layer's general values even where they say
  // nothing: their missing thickness gives 0, not the 10'000 set on the layer.
  EXPECT_EQ(r[1].thickness_nm, 0);
  EXPECT_EQ(r[1].material, "LPI");
  ASSERT_TRUE(r[1].epsilon_r);
  EXPECT_EQ(*r[1].epsilon_r, 0);
  // The loss tangent was not set, but once the mask has details it is reported with protobuf's
  // default of 0.
  EXPECT_EQ(r[1].loss_tangent, 0);
  EXPECT_FALSE(r[1].user_name);

  EXPECT_EQ(r[2].layer_type, "dielectric");
  // Layer 0 names no board layer, which is normal for a dielectric lying between copper layers.
  EXPECT_FALSE(r[2].layer_name);
  EXPECT_EQ(r[2].dielectric_type, "core");
  EXPECT_EQ(r[2].thickness_nm, 1'510'000);  // the layer's own, not a sublayer's
  EXPECT_EQ(r[2].material, "FR4 stack");
  ASSERT_EQ(r[2].sublayers.size(), 2u);
  EXPECT_EQ(r[2].sublayers[0].material, "FR4");
  EXPECT_EQ(r[2].sublayers[0].thickness_nm, 1'000'000);
  EXPECT_EQ(r[2].sublayers[0].epsilon_r, 4.5);
  EXPECT_EQ(r[2].sublayers[0].loss_tangent, 0.02);
  EXPECT_TRUE(r[2].sublayers[0].thickness_locked);
  EXPECT_EQ(r[2].sublayers[1].material, "Prepreg");
  EXPECT_EQ(r[2].sublayers[1].thickness_nm, 0);

  EXPECT_EQ(r[3].layer_type, "silkscreen");
  EXPECT_EQ(r[3].material, "Ink");
  EXPECT_FALSE(r[3].layer_name);  // 99 and above have no name
  EXPECT_EQ(r[4].layer_type, "undefined");
  EXPECT_FALSE(r[4].layer_name);
  EXPECT_EQ(r[5].layer_type, "undefined");
  EXPECT_EQ(r[6].layer_type, "undefined");
  EXPECT_EQ(r[7].dielectric_type, "unknown");
  EXPECT_TRUE(r[7].sublayers.empty());

  EXPECT_TRUE(stackup_layer_records({}).empty());
}

// Channels are limited to 0 to 1, multiplied by 255 and rounded: 0.5 gives 127.5 and so 80 in hex,
// 1.5 gives FF, and -0.2 and NaN give 00. The last row tests the rounding near zero: 0.0019 gives
// 0.48 and so 00, while 0.002 gives 0.51 and so 01.
TEST(StackupRecords, ColourText) {
  struct Case {
    double r, g, b, a;
    const char* text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& c : std::vector<Case>{{1, 0, 0, 1, "#FF0000FF"},
                                         {0.5, 0.5, 0.5, 1, "#808080FF"},
                                         {-0.2, 1.5, 0.5, nan, "#00FF8000"},
                                         {0.1, 0.9, 0.0019, 0.002, "#1AE60001"}}) {
    kiapi::common::types::Color color;
    color.set_r(c.r);
    color.set_g(c.g);
    color.set_b(c.b);
    color.set_a(c.a);
    EXPECT_EQ(stackup_color_text(color), c.text);
  }
  google::protobuf::RepeatedPtrField<kb::BoardStackupLayer> in;
  // Red alone is set, so alpha keeps protobuf's default of 0 and the text ends in 00.
  in.Add()->mutable_color()->set_r(1);
  EXPECT_EQ(stackup_layer_records(in)[0].color, "#FF000000");
}

TEST(StackupRequest, RefusesAnotherMessageType) {
  KiCadStandIn standin;
  DocumentSpecifier board = standin.add_board("/w/a.kicad_pcb");
  IpcClient client = client_for(standin);
  standin.set_handler("kiapi.board.commands.GetBoardStackup", [](const StandInRequest&, StandInState&) {
    // Answers with the request's own type. The type URL has to be checked, because a body of
    // another type could parse without an error and look like an empty stackup.
    return StandInReply::ok(kiapi::board::commands::GetBoardStackup{});
  });
  EXPECT_EQ(get_board_stackup_request(client, board).error().message(),
            "KiCad answered GetBoardStackup with 'type.googleapis.com/kiapi.board.commands.GetBoardStackup', "
            "not a BoardStackupResponse");
  standin.set_handler("kiapi.board.commands.GetBoardStackup",
                      [](const StandInRequest&, StandInState&) { return StandInReply::ok_empty(); });
  EXPECT_EQ(get_board_stackup_request(client, board).error().message(),
            "KiCad returned no stackup for the requested board");
}

// ---- net classes ----

proj::NetClass net_class(std::string name, std::vector<std::string> constituents = {}) {
  proj::NetClass c;
  c.set_name(std::move(name));
  // Constituents are the names of the classes a merged class was made from; their order is kept
  // and shows in the joined name.
  for (auto& s : constituents) c.add_constituents(std::move(s));
  return c;
}

class NetClasses : public ::testing::Test {
 protected:
  // Nets are appended in the order of the calls, which is also the order expected in the request.
  // Passing nullopt leaves the net without a class.
  void add_net(const std::string& name, int code, std::optional<proj::NetClass> cls) {
    standin.with_state([&](StandInState& st) {
      bt::Net n;
      n.set_name(name);
      n.mutable_code()->set_value(code);
      st.documents[0].nets.push_back(n);
      if (cls) st.documents[0].net_classes[name] = *cls;
      return 0;
    });
  }
  KiCadStandIn standin;
  DocumentSpecifier board = standin.add_board("/w/a.kicad_pcb");
  IpcClient client = client_for(standin);
};

// With no nets there is nothing to ask about, so the result is empty and the second request is
// saved.
TEST_F(NetClasses, ABoardWithoutNetsAsksOnlyForNets) {
  auto classes = get_net_class_for_nets(client, board);
  ASSERT_TRUE(classes) << classes.error().describe();
  EXPECT_TRUE(classes->empty());
  EXPECT_EQ(standin.count("kiapi.board.commands.GetNets"), 1u);
  EXPECT_EQ(standin.count("kiapi.board.commands.GetNetClassForNets"), 0u);
}

TEST_F(NetClasses, SizesNamesAndTheirAcceptanceRules) {
  auto power = net_class("Power");
  auto* b = power.mutable_board();
  b->mutable_track_width()->set_value_nm(500'000);
  b->mutable_clearance()->set_value_nm(0);
  auto* via = b->mutable_via_stack();
  // The two drill diameters differ, as for a slot; the larger one, 0.4 mm, is expected below.
  via->mutable_drill()->mutable_diameter()->set_x_nm(300'000);
  via->mutable_drill()->mutable_diameter()->set_y_nm(400'000);
  // The sizes of the copper layers: 0 by 0 is passed over, and the largest side of the rest is 0.8
  // mm. The layer added afterwards has no size and must do no harm.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {600'000, 450'000}, {800'000, 800'000}}) {
    auto* l = via->add_copper_layers();
    l->mutable_size()->set_x_nm(x);
    l->mutable_size()->set_y_nm(y);
  }
  via->add_copper_layers();  // no size
  // Without a name of its own, the class is named after its parts, here "A+B".
  auto merged = net_class("", {"A", "B"});
  // A track width of 0 counts as not set and is left out, whereas the clearance of 0 above is a
  // real value and is reported.
  merged.mutable_board()->mutable_track_width()->set_value_nm(0);
  // A negative drill diameter is not accepted either, so the field stays empty.
  merged.mutable_board()->mutable_via_stack()->mutable_drill()->mutable_diameter()->set_x_nm(-5);
  merged.mutable_board()->mutable_via_stack()->add_copper_layers();
  add_net("VCC", 2, power);
  add_net("/SIG", 1, merged);
  add_net("GND", 3, net_class(""));

  auto classes = get_net_class_for_nets(client, board);
  ASSERT_TRUE(classes) << classes.error().describe();
  ASSERT_EQ(classes->size(), 3u);
  // The slash comes before the letters in byte order, so "/SIG" is first in the map although it
  // was added second.
  EXPECT_EQ(classes->begin()->first, "/SIG");  // byte-wise order of names
  const auto& vcc = classes->at("VCC");
  EXPECT_EQ(vcc.class_name, "Power");
  EXPECT_EQ(vcc.track_width_mm, 0.5);
  EXPECT_EQ(vcc.clearance_mm, 0.0);  // a clearance of 0 is reported
  EXPECT_EQ(vcc.via_diameter_mm, 0.8);
  EXPECT_EQ(vcc.via_drill_mm, 0.4);
  const auto& sig = classes->at("/SIG");
  EXPECT_EQ(sig.class_name, "A+B");
  EXPECT_EQ(sig.constituents, (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(sig.track_width_mm);
  EXPECT_FALSE(sig.clearance_mm);
  EXPECT_FALSE(sig.via_drill_mm);
  EXPECT_FALSE(sig.via_diameter_mm);
  // Neither a name nor constituents: the name stays empty and the net is still in the result.
  EXPECT_EQ(classes->at("GND").class_name, "");

  // One request carries every net with its code.
  auto sent = standin.requests();
  auto it = std::find_if(sent.begin(), sent.end(), [](const StandInRequest& r) {
    return r.type_name == "kiapi.board.commands.GetNetClassForNets";
  });
  ASSERT_NE(it, sent.end());
  kiapi::board::commands::GetNetClassForNets request;
  ASSERT_TRUE(request.ParseFromString(it->message.value()));
  ASSERT_EQ(request.net_size(), 3);
  // The request keeps the board's order, VCC first, while the result map is sorted by name.
  EXPECT_EQ(request.net(0).name(), "VCC");
  EXPECT_TRUE(request.net(1).has_code());
  EXPECT_EQ(request.net(1).code().value(), 1);
  EXPECT_EQ(standin.count("kiapi.board.commands.GetNetClassForNets"), 1u);
}

TEST_F(NetClasses, ANetWithoutClassOrAnEmptyAnswerFailsTheWholeCall) {
  add_net("VCC", 1, net_class("Default"));
  add_net("GND", 2, std::nullopt);
  // VCC has a class and is still not returned: a partial map could be mistaken for a complete one,
  // so the error names the net that lacks a class.
  EXPECT_EQ(get_net_class_for_nets(client, board).error().message(),
            "KiCad returned no effective netclass for net 'GND'");
  Fault none;
  none.omit_payload = true;
  standin.add_fault("kiapi.board.commands.GetNetClassForNets", none);
  EXPECT_EQ(get_net_class_for_nets(client, board).error().message(),
            "KiCad returned no GetNetClassForNets response payload");
  Fault garbage;
  // The payload is present but unreadable, which must be told apart from the missing payload
  // above.
  garbage.garbage_payload = true;
  standin.add_fault("kiapi.board.commands.GetNetClassForNets", garbage);
  EXPECT_EQ(get_net_class_for_nets(client, board).error().message(), "Failed to decode protobuf Any body");
  standin.add_fault("kiapi.board.commands.GetNetClassForNets", status_fault(kiapi::common::AS_UNHANDLED));
  EXPECT_NE(get_net_class_for_nets(client, board).error().find<ApiStatusError>(), nullptr);
}

TEST(PadExtent, LargestPositiveFiniteSize) {
  google::protobuf::RepeatedPtrField<bt::PadStackLayer> layers;
  // Adds a layer whose two sides may differ; the larger side is the one that counts.
  auto add = [&](std::int64_t x, std::int64_t y) {
    auto* l = layers.Add();
    l->mutable_size()->set_x_nm(x);
    l->mutable_size()->set_y_nm(y);
  };
  // With no layers the second argument comes back, so it serves as the lower limit of the result.
  EXPECT_EQ(largest_pad_extent_mm(layers, 1.5), 1.5);
  add(1'500'000, 800'000);
  add(2'000'000, 2'000'000);
  // Negative sizes are ignored. If their magnitude were used, the 9 mm would win over the 2 mm of
  // the layer before.
  add(-9'000'000, -1);
  layers.Add();  // no size
  EXPECT_EQ(largest_pad_extent_mm(layers, 1.5), 2.0);
  // The largest layer is 2 mm, so a lower limit of 3 mm decides the result.
  EXPECT_EQ(largest_pad_extent_mm(layers, 3.0), 3.0);
}

}  // namespace
}  // namespace tolvane::ipc::test
