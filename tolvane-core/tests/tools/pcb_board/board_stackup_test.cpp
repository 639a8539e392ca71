// get_board_stackup against the KiCad stand-in: the layers and computed facts
// of the stackup KiCad serves, the findings of unspecified fabrication values,
// the comparison with an expected stackup, the refusals of a malformed
// expectation, and the answers when KiCad is down, holds another board or
// does not serve the request. The board file is never needed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../../../src/tools/pcb_board/stackup_tool.hpp"
#include "../../support/cli_support.hpp"
#include "../../support/test_support.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/board/board_session.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_ipc_testing/kicad_standin.hpp"
#include "../../support/tool_call.hpp"

using namespace tolvane;
using namespace tolvane::core;
using ipc::testing::Fault;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInState;

namespace board_stackup_test {

namespace fs = std::filesystem;
namespace kb = kiapi::board;
namespace bt = kiapi::board::types;

// Appends one layer slot and hands back a pointer into the message, so callers can fill the part
// that belongs to the type. The slot is owned by s and must not be used after s is gone. Call
// order is stack order from the top, and the tests index layers by it.
kb::BoardStackupLayer* add_layer(kb::BoardStackup& s, kb::BoardStackupLayerType type, bt::BoardLayer layer,
                                 std::int64_t thickness_nm, bool enabled = true) {
  auto* l = s.add_layers();
  l->set_type(type);
  l->set_layer(layer);
  l->set_enabled(enabled);
  // Thickness is in nanometres here and in millimetres in the answer: 35'000 becomes 0.035.
  // Silkscreen and paste slots also get a value, 0, yet the tool reports no thickness for those
  // types.
  l->mutable_thickness()->set_value_nm(thickness_nm);
  return l;
}

// The 0.01 mm thickness goes both on the slot and in the soldermask properties, so the two always
// agree in these tests. The loss tangent of 0 is a real value that comes back as 0.0 and raises no
// finding, unlike a zero thickness or epsilon_r elsewhere.
void add_mask(kb::BoardStackup& s, bt::BoardLayer layer) {
  auto* l = add_layer(s, kb::BSLT_SOLDERMASK, layer, 10'000);
  l->mutable_soldermask()->set_material_name("Liquid Ink");
  l->mutable_soldermask()->set_epsilon_r(3.3);
  l->mutable_soldermask()->set_loss_tangent(0);
  l->mutable_soldermask()->mutable_thickness()->set_value_nm(10'000);
}

// Adds one material sheet inside a dielectric slot. The slot's own thickness is left alone, so a
// caller that wants the two to agree must pass the sum to add_layer itself.
kb::BoardStackupDielectricProperties* add_sublayer(kb::BoardStackupLayer* l, const char* material,
                                                   std::int64_t thickness_nm, double epsilon_r,
                                                   double loss_tangent = 0.02) {
  auto* p = l->mutable_dielectric()->add_layer();
  p->set_material_name(material);
  p->mutable_thickness()->set_value_nm(thickness_nm);
  p->set_epsilon_r(epsilon_r);
  p->set_loss_tangent(loss_tangent);
  return p;
}

// KiCad's two-layer stackup as it serves it for a 1.6 mm board: silkscreen,
// paste, mask, copper and one FR4 core on each side, finish "None".
kb::BoardStackup two_layer_stackup(std::int64_t core_nm = 1'510'000) {
  // The default adds up to 1.6 mm: two masks of 10'000 nm, two coppers of 35'000 nm and a core of
  // 1'510'000 nm give 1'600'000 nm. Everything but the core is a fixed 90'000 nm, which lets a
  // test choose the board thickness through core_nm alone. Tests reach into the result by
  // position, with F.Cu at index 3 and the core at index 4, so a layer inserted above them would
  // shift what they edit.
  kb::BoardStackup s;
  s.mutable_finish()->set_type_name("None");
  s.mutable_edge()->mutable_connector()->set_type(kb::BECT_NONE);
  add_layer(s, kb::BSLT_SILKSCREEN, bt::BL_F_SilkS, 0)->mutable_silkscreen()->set_material_name("Liquid Photo");
  add_layer(s, kb::BSLT_SOLDERPASTE, bt::BL_F_Paste, 0);
  add_mask(s, bt::BL_F_Mask);
  add_layer(s, kb::BSLT_COPPER, bt::BL_F_Cu, 35'000);
  // The layer is BL_UNDEFINED because a dielectric has no board layer of its own; the tool names
  // it by counting dielectrics, here "dielectric 1".
  auto* core = add_layer(s, kb::BSLT_DIELECTRIC, bt::BL_UNDEFINED, core_nm);
  core->mutable_dielectric()->set_type(kb::BSDT_CORE);
  add_sublayer(core, "FR4", core_nm, 4.5);
  add_layer(s, kb::BSLT_COPPER, bt::BL_B_Cu, 35'000);
  add_mask(s, bt::BL_B_Mask);
  add_layer(s, kb::BSLT_SOLDERPASTE, bt::BL_B_Paste, 0);
  add_layer(s, kb::BSLT_SILKSCREEN, bt::BL_B_SilkS, 0)->mutable_silkscreen()->set_material_name("Liquid Photo");
  return s;
}

// Exceptions are turned off, so text that is not JSON gives a discarded value and a failed
// comparison instead of a throw. The result must hold a text part, since first_text is
// dereferenced unchecked.
json parse(const CallToolResult& r) { return json::parse(*r.first_text(), nullptr, false); }

class BoardStackup : public ::testing::Test {
 protected:
  void SetUp() override {
    spec_ = kicad_.add_board(board_);
    tools_.context().options.ipc_address = kicad_.address();
  }
  void serve(const kb::BoardStackup& s) {
    // The comma makes the lambda assign first and then return a plain 0, rather than a copy of the
    // whole stackup.
    kicad_.with_state([&](StandInState& st) { return st.find(spec_)->stackup = s, 0; });
  }
  // get_board_stackup of the board KiCad holds, unless the arguments name another.
  json with_board(json args) {
    // A board given by the test is kept, which is how the wrong-document case asks for a file
    // KiCad does not hold.
    if (!args.contains("board")) args["board"] = board_;
    return args;
  }
  // Gives the raw result without expecting success or refusal, for a test that wants to read the
  // answer itself. The two helpers below each state which outcome they expect.
  CallToolResult stackup_answer(json args) { return tools_.call("get_board_stackup", with_board(std::move(args))); }
  json stackup(json args = json::object()) { return tools_.ok("get_board_stackup", with_board(std::move(args))); }
  json stackup_refused(json args) { return tools_.refused("get_board_stackup", with_board(std::move(args))); }
  // The comparison findings of an expectation against the served stackup.
  json compared(json expected) {
    // Findings of kind "missing" describe the served board and not the comparison, so they are
    // dropped; mismatch, unknown_layer, not_reported and not_supplied stay, in the order the tool
    // gave them.
    json got = stackup({{"expected", std::move(expected)}});
    json out = json::array();
    for (const auto& f : got["findings"])
      if (f["kind"] != "missing") out.push_back(f);
    return out;
  }

  // Members are built in this order and destroyed in reverse. The isolated state therefore
  // outlives everything else in the fixture, and dir_ must stay above board_, whose initializer
  // reads it.
  tolvane::test::IsolatedState state_;
  tolvane::test::TempDir dir_{"board-stackup"};
  std::string board_ = (dir_ / "amp.kicad_pcb").string();  // never written: the tool reads only KiCad
  KiCadStandIn kicad_;
  kiapi::common::types::DocumentSpecifier spec_;
  tolvane::test::ToolCall tools_{{"pcb_board"}};
};

// Sets each optional fact to something other than its default, so a field that is dropped or
// hard-wired in the answer shows up. Layers are compared as whole objects, which means an added or
// missing key fails as surely as a wrong value.
TEST_F(BoardStackup, ReportsKiCadsStackupWithItsComputedFacts) {
  kb::BoardStackup s = two_layer_stackup();
  s.mutable_impedance()->set_is_controlled(true);
  s.mutable_edge()->mutable_connector()->set_type(kb::BECT_BEVELED);
  s.mutable_edge()->mutable_plating()->set_has_edge_plating(true);
  s.mutable_layers(3)->set_user_name("Top");
  // Copper carries a material only because it is set here. Without it the answer has none, and
  // comparing a copper material then gives not_reported.
  s.mutable_layers(3)->set_material_name("copper");
  serve(s);
  json got = stackup();
  EXPECT_EQ(got["board"], board_);
  EXPECT_EQ(got["count"], 9);
  EXPECT_EQ(got["copper_layer_count"], 2);
  EXPECT_DOUBLE_EQ(got["board_thickness_mm"].get<double>(), 1.6);
  EXPECT_EQ(got["finish"], "None");
  EXPECT_EQ(got["impedance_controlled"], true);
  EXPECT_EQ(got["edge_connector"], "beveled");
  EXPECT_EQ(got["has_edge_plating"], true);
  EXPECT_EQ(got["findings"], json::array());
  EXPECT_EQ(got["finding_count"], 0);
  EXPECT_EQ(got["layers"][0], (json{{"enabled", true}, {"material", "Liquid Photo"}, {"name", "F.SilkS"},
                                    {"type", "silkscreen"}, {"user_name", nullptr}}));
  // Paste has neither material nor thickness_mm. The keys are left out and not sent as null, while
  // user_name is present as null when no name was given.
  EXPECT_EQ(got["layers"][1], (json{{"enabled", true}, {"name", "F.Paste"}, {"type", "solderpaste"},
                                    {"user_name", nullptr}}));
  EXPECT_EQ(got["layers"][2], (json{{"enabled", true}, {"epsilon_r", 3.3}, {"loss_tangent", 0.0},
                                    {"material", "Liquid Ink"}, {"name", "F.Mask"}, {"thickness_mm", 0.01},
                                    {"type", "soldermask"}, {"user_name", nullptr}}));
  EXPECT_EQ(got["layers"][3], (json{{"enabled", true}, {"material", "copper"}, {"name", "F.Cu"},
                                    {"thickness_mm", 0.035}, {"type", "copper"}, {"user_name", "Top"}}));
  // The single sub-layer still comes as a list, and its 1.51 mm appears both there and on the
  // slot.
  EXPECT_EQ(got["layers"][4],
            (json{{"dielectric_type", "core"}, {"enabled", true}, {"name", "dielectric 1"},
                  {"sublayers", {{{"epsilon_r", 4.5}, {"loss_tangent", 0.02}, {"material", "FR4"},
                                  {"thickness_locked", false}, {"thickness_mm", 1.51}}}},
                  {"thickness_mm", 1.51}, {"type", "dielectric"}, {"user_name", nullptr}}));
  EXPECT_EQ(got["sources"], (json{{"board_thickness_mm", "derived"}, {"copper_layer_count", "derived"},
                                  {"findings", "derived"}, {"stackup", "ipc"}}));
  EXPECT_EQ(got["source_evidence"]["board_state"], "ipc");
  EXPECT_TRUE(got["note"].get<std::string>().starts_with("KiCad serves its default stackup"));
  EXPECT_TRUE(got["hint"].get<std::string>().starts_with("Tolvane cannot change a stackup"));
  // A successful read leaves the board in the session even though its file does not exist, which
  // the next line confirms.
  EXPECT_TRUE(board_session().contains(board_));
  EXPECT_FALSE(fs::exists(board_));
}

// Builds a stack whose gaps each differ in form, so the list of findings pins down what counts as
// unspecified, which layers are checked and in what order the findings come.
TEST_F(BoardStackup, NamesEveryUnspecifiedFabricationValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  kb::BoardStackup s;
  // The odd case and spaces are deliberate: the text is trimmed and case-folded before it is
  // recognised as unspecified.
  s.mutable_finish()->set_type_name("  Not Specified ");
  add_layer(s, kb::BSLT_COPPER, bt::BL_F_Cu, 0);
  add_layer(s, kb::BSLT_COPPER, bt::BL_In1_Cu, 0, false);  // disabled: listed, never counted
  auto* first = add_layer(s, kb::BSLT_DIELECTRIC, bt::BL_UNDEFINED, 0);
  first->mutable_dielectric()->set_type(kb::BSDT_PREPREG);
  // One sub-layer with two gaps, thickness and material. Since it is the only one in its slot, its
  // findings carry no sub-layer number.
  add_sublayer(first, "", 0, 4.2);
  add_layer(s, kb::BSLT_COPPER, bt::BL_In2_Cu, 35'000);
  // The slot thickness is 0 while the sub-layers hold 100'000, 0, 50'000 and 50'000 nm. The
  // expected 0.2 mm can therefore only come from adding the sub-layers.
  auto* second = add_layer(s, kb::BSLT_DIELECTRIC, bt::BL_UNDEFINED, 0);
  second->mutable_dielectric()->set_type(kb::BSDT_CORE);
  // Four values of epsilon_r mark the border: 0, -1 and NaN count as absent, while 1e-300 is
  // positive, however small, and gives no finding.
  add_sublayer(second, "FR4", 100'000, 0);
  add_sublayer(second, "not specified", 0, -1);
  add_sublayer(second, "FR4", 50'000, nan);
  add_sublayer(second, "FR4", 50'000, 1e-300);
  add_layer(s, kb::BSLT_COPPER, bt::BL_B_Cu, 35'000);
  // A layer of undefined type is listed under the name "undefined" and raises no finding, although
  // its thickness is 0.
  add_layer(s, kb::BSLT_UNDEFINED, bt::BL_UNDEFINED, 0);
  serve(s);

  json got = stackup();
  std::vector<std::string> names;
  for (const auto& l : got["layers"]) names.push_back(l["name"]);
  // Dielectrics are numbered by their own count from the top, not by slot: the one at index 4 is
  // "dielectric 2".
  EXPECT_EQ(names, (std::vector<std::string>{"F.Cu", "In1.Cu", "dielectric 1", "In2.Cu", "dielectric 2", "B.Cu",
                                             "undefined"}));
  EXPECT_EQ(got["layers"][1]["enabled"], false);
  // F.Cu, In2.Cu and B.Cu count; In1.Cu is disabled and does not, and its zero thickness gives no
  // finding either. The board thickness below is 0 + 0 + 0.035 + 0.2 + 0.035 = 0.27 mm.
  EXPECT_EQ(got["copper_layer_count"], 3);
  EXPECT_DOUBLE_EQ(got["board_thickness_mm"].get<double>(), 0.27);
  EXPECT_DOUBLE_EQ(got["layers"][4]["thickness_mm"].get<double>(), 0.2);
  EXPECT_EQ(got["layers"][4]["sublayers"][2]["epsilon_r"], nullptr);  // NaN has no JSON number

  // Builds the expected finding. The sublayer key is added only when a number is given, because
  // the comparison is exact and a null key would not match an absent one.
  auto missing = [](std::string name, std::string field, std::string detail, std::optional<int> sublayer = {}) {
    json f{{"name", name}, {"field", field}, {"kind", "missing"}, {"detail", detail}};
    if (sublayer) f["sublayer"] = *sublayer;
    return f;
  };
  // The order is part of the check: the board first, then the layers from the top, and within a
  // sub-layer thickness, material and epsilon_r. Sub-layer numbers start at 1.
  EXPECT_EQ(got["findings"],
            (json{missing("board", "finish", "The board names no copper finish."),
                  missing("F.Cu", "thickness_mm", "F.Cu has no thickness."),
                  missing("dielectric 1", "thickness_mm", "dielectric 1 has no thickness."),
                  missing("dielectric 1", "material", "dielectric 1 names no material."),
                  missing("dielectric 2", "epsilon_r", "dielectric 2, sub-layer 1, has no \u03b5r.", 1),
                  missing("dielectric 2", "thickness_mm", "dielectric 2, sub-layer 2, has no thickness.", 2),
                  missing("dielectric 2", "material", "dielectric 2, sub-layer 2, names no material.", 2),
                  missing("dielectric 2", "epsilon_r", "dielectric 2, sub-layer 2, has no \u03b5r.", 2),
                  missing("dielectric 2", "epsilon_r", "dielectric 2, sub-layer 3, has no \u03b5r.", 3)}));
  EXPECT_EQ(got["finding_count"], 9);

  for (const char* finish : {"", " \t", "NOT SPECIFIED"}) {
    s.mutable_finish()->set_type_name(finish);
    serve(s);
    EXPECT_EQ(stackup()["findings"][0]["field"], "finish") << finish;
  }
  // A finish message that is absent altogether gives the same finding as an empty name, as long as
  // the stackup has enabled layers. The comparison test shows the other outcome, when every layer
  // reads as disabled.
  s.clear_finish();
  serve(s);
  EXPECT_EQ(stackup()["findings"][0]["field"], "finish");
}

// Runs a table of expectations against one served board, then serves other boards for the
// tolerance limit, the single sub-layer and the sparse answer.
TEST_F(BoardStackup, ComparesWithTheExpectedStackup) {
  kb::BoardStackup s = two_layer_stackup(1'530'000);  // 1.6 mm + 0.02 mm
  s.mutable_finish()->set_type_name("ENIG");
  auto* core = s.mutable_layers(4);
  // Removes the FR4 sheet that two_layer_stackup put in, or there would be three sub-layers. The
  // two added below sum to 1'530'000 nm, which keeps them equal to the slot's thickness.
  core->mutable_dielectric()->clear_layer();
  add_sublayer(core, "FR4", 1'000'000, 4.5);
  add_sublayer(core, "Prepreg 7628", 530'000, 4.4);
  serve(s);
  // The detail text is written out by each case and not derived here, so the wording and number
  // format of the tool's message are tested too.
  auto mismatch = [](std::string name, std::string field, json expected, json actual, std::string detail,
                     std::optional<int> sublayer = {}) {
    json f{{"name", name}, {"field", field}, {"kind", "mismatch"}, {"expected", expected}, {"actual", actual},
           {"detail", detail}};
    if (sublayer) f["sublayer"] = *sublayer;
    return f;
  };
  // An expectation with the exact findings it must give; the text in what only labels a failure.
  struct Case {
    const char* what;
    json expected;
    json findings;
  };
  // An unknown layer name is answered with the names that do exist, in stack order, so this must
  // follow the order of two_layer_stackup.
  const std::string names =
      "F.SilkS, F.Paste, F.Mask, F.Cu, dielectric 1, B.Cu, B.Mask, B.Paste, B.SilkS";
  // Thicknesses may differ by up to 0.001 mm: 1.6192 against 1.62 is 0.0008 off and passes, 1.6 is
  // 0.02 off and does not. Finish and material ignore case, while layer names do not. For a
  // dielectric, thickness is compared with the slot's total of 1.53, but material and epsilon_r
  // with each sub-layer, so only the second, Prepreg 7628 at 4.4, is reported. An epsilon_r of
  // 3.3000005 still matches 3.3.
  const std::vector<Case> cases = {
      {"empty", json::object(), json::array()},
      {"finish folded and trimmed", {{"finish", " enig\t"}}, json::array()},
      {"finish differs", {{"finish", "HAL lead-free"}},
       {mismatch("board", "finish", "HAL lead-free", "ENIG", "board finish is \"ENIG\", expected \"HAL lead-free\".")}},
      {"thickness within 0.001 mm", {{"board_thickness_mm", 1.6192}}, json::array()},
      {"thickness beyond it", {{"board_thickness_mm", 1.6}},
       {mismatch("board", "board_thickness_mm", 1.6, 1.62, "board board_thickness_mm is 1.62, expected 1.6.")}},
      {"copper count and impedance", {{"copper_layer_count", 4}, {"impedance_controlled", true}},
       {mismatch("board", "copper_layer_count", 4, 2, "board copper_layer_count is 2, expected 4."),
        mismatch("board", "impedance_controlled", true, false,
                 "board impedance_controlled is false, expected true.")}},
      {"a name is matched exactly", {{"layers", {{{"name", "f.cu"}, {"thickness_mm", 0.035}}}}},
       {{{"name", "f.cu"}, {"field", "name"}, {"kind", "unknown_layer"},
         {"detail", "The stackup has no layer 'f.cu'. Its layers are: " + names + "."}}}},
      {"silkscreen has no thickness to compare",
       {{"layers", {{{"name", "F.SilkS"}, {"thickness_mm", 0.01}, {"material", "liquid photo"}}}}},
       {{{"name", "F.SilkS"}, {"field", "thickness_mm"}, {"kind", "not_reported"},
         {"detail", "KiCad reports no thickness_mm for a silkscreen layer, so F.SilkS cannot be compared."}}}},
      {"copper reports no material and no epsilon_r",
       {{"layers", {{{"name", "F.Cu"}, {"thickness_mm", 0.035}, {"material", "Cu"}, {"epsilon_r", 1}}}}},
       {{{"name", "F.Cu"}, {"field", "material"}, {"kind", "not_reported"},
         {"detail", "KiCad reports no material for a copper layer, so F.Cu cannot be compared."}},
        {{"name", "F.Cu"}, {"field", "epsilon_r"}, {"kind", "not_reported"},
         {"detail", "KiCad reports no epsilon_r for a copper layer, so F.Cu cannot be compared."}}}},
      {"solder mask values",
       {{"layers", {{{"name", "B.Mask"}, {"thickness_mm", 0.02}, {"epsilon_r", 3.3000005}, {"loss_tangent", 0.01}}}}},
       {mismatch("B.Mask", "thickness_mm", 0.02, 0.01, "B.Mask thickness_mm is 0.01, expected 0.02."),
        mismatch("B.Mask", "loss_tangent", 0.01, 0.0, "B.Mask loss_tangent is 0.0, expected 0.01.")}},
      {"one of two sub-layers differs",
       {{"layers", {{{"name", "dielectric 1"}, {"thickness_mm", 1.53}, {"material", "fr4"}, {"epsilon_r", 4.5}}}}},
       {mismatch("dielectric 1", "material", "fr4", "Prepreg 7628",
                 "dielectric 1, sub-layer 2, material is \"Prepreg 7628\", expected \"fr4\".", 2),
        mismatch("dielectric 1", "epsilon_r", 4.5, 4.4, "dielectric 1, sub-layer 2, epsilon_r is 4.4, expected 4.5.",
                 2)}},
      {"two entries of one name both compare",
       {{"layers", {{{"name", "B.Cu"}, {"thickness_mm", 0.07}}, {{"name", "B.Cu"}, {"thickness_mm", 0.07}}}}},
       {mismatch("B.Cu", "thickness_mm", 0.07, 0.035, "B.Cu thickness_mm is 0.035, expected 0.07."),
        mismatch("B.Cu", "thickness_mm", 0.07, 0.035, "B.Cu thickness_mm is 0.035, expected 0.07.")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(compared(c.expected), c.findings);
  }

  // 1.6 against a computed 1.6008 is no difference, against 1.6012 it is one.
  for (auto [core_nm, findings] : std::vector<std::pair<std::int64_t, json>>{
           {1'510'800, json::array()},
           {1'511'200, json::array({mismatch("board", "board_thickness_mm", 1.6, 1.6012,
                                             "board board_thickness_mm is 1.6012, expected 1.6.")})}}) {
    // The fixed layers add 90'000 nm to the core, so 1'510'800 gives 1.6008 mm and 1'511'200 gives
    // 1.6012 mm, one on each side of the tolerance around 1.6.
    serve(two_layer_stackup(core_nm));
    EXPECT_EQ(compared({{"board_thickness_mm", 1.6}}), findings) << core_nm;
  }
  // With one sub-layer the finding has no sub-layer number.
  serve(two_layer_stackup());
  EXPECT_EQ(compared({{"layers", {{{"name", "dielectric 1"}, {"material", "Rogers"}}}}}),
            json({mismatch("dielectric 1", "material", "Rogers", "FR4",
                           "dielectric 1 material is \"FR4\", expected \"Rogers\".")}));
  // A stackup whose every layer reads as disabled is KiCad 9's sparse answer:
  // its layers are still compared, and a finish KiCad does not send is not
  // supplied (the saved board, absent here, cannot stand in), never "".
  kb::BoardStackup bare;
  // The last argument disables the only layer, which leaves no enabled layer in the whole stackup.
  add_layer(bare, kb::BSLT_COPPER, bt::BL_In1_Cu, 35'000, false);
  serve(bare);
  // Calls stackup and not compared, because the count below covers every finding. The three are
  // the stackup that could not be completed, the finish that cannot be compared, and In1.Cu at
  // 0.035 against 0.018.
  json got = stackup({{"expected", {{"finish", "ENIG"}, {"layers", {{{"name", "In1.Cu"}, {"thickness_mm", 0.018}}}}}}});
  // Stops the test here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(got["finding_count"], 3) << got;
  EXPECT_EQ(got["findings"][0]["kind"], "not_supplied");
  EXPECT_NE(got["findings"][0]["detail"].get<std::string>().find("the saved board could not be read"),
            std::string::npos);
  EXPECT_EQ(got["findings"][1], (json{{"name", "board"}, {"field", "finish"}, {"kind", "not_supplied"},
                                      {"detail", "KiCad did not send the board's finish, so it cannot be compared."}}));
  EXPECT_TRUE(got["finish"].is_null());
  EXPECT_EQ(got["findings"][2]["name"], "In1.Cu");
}

// Covers two layers of checking: the argument schema, reached by calling the tool, and then
// parse_expected_stackup called directly, which must hold up without the schema in front of it.
TEST_F(BoardStackup, RefusesAMalformedExpectationBeforeAskingKiCad) {
  serve(two_layer_stackup());
  struct Case {
    json args;
    std::string field, reason;
  };
  // 4.0 is refused because a JSON float is not an integer, even with a whole value. Only that case
  // pins the reason; an empty reason here means that just the field is checked. The schema names
  // the exact entry, as in expected.layers[0].name.
  const std::vector<Case> cases = {
      {{{"expected", {{"copper_layer_count", 4.0}}}}, "expected.copper_layer_count", "must be a positive integer"},
      {{{"expected", {{"copper_layer_count", 0}}}}, "expected.copper_layer_count", ""},
      {{{"expected", {{"board_thickness_mm", 0}}}}, "expected.board_thickness_mm", ""},
      {{{"expected", {{"layers", {{{"thickness_mm", 1}}}}}}}, "expected.layers[0].name", ""},
      {{{"expected", {{"layers", {{{"name", "F.Cu"}, {"colour", "red"}}}}}}}, "expected.layers[0].colour", ""},
      {{{"expected", {{"thickness", 1.6}}}}, "expected.thickness", ""},
      {{{"board_source", "live"}}, "board_source", ""},
      {{{"expected", "1.6 mm"}}, "expected", ""},
  };
  const std::size_t before = kicad_.received().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    json e = stackup_refused(c.args);
    EXPECT_EQ(e["error"]["kind"], "invalid_argument");
    EXPECT_EQ(e["error"]["field"], c.field);
    if (!c.reason.empty()) {
      EXPECT_EQ(e["error"]["reason"], c.reason);
    }
  }
  EXPECT_EQ(kicad_.received().size(), before);

  // The reader's own checks, for values the schema lets through or that arrive without it.
  using pcb_board::parse_expected_stackup;
  struct Direct {
    json expected;
    std::string field, reason;
  };
  // The reader's field paths carry no index: a bad material in the first entry is
  // expected.layers.material, not expected.layers[0].material. The bare name and value pair under
  // layers builds an object, which is why it is refused as not being an array.
  for (const auto& d : std::vector<Direct>{
           {json::array(), "expected", "must be an object"},
           {{{"board_thickness_mm", "1.6"}}, "expected.board_thickness_mm", "must be a finite number"},
           {{{"finish", 1}}, "expected.finish", "must be a string"},
           {{{"impedance_controlled", 1}}, "expected.impedance_controlled", "must be a boolean"},
           {{{"layers", {{"name", "F.Cu"}}}}, "expected.layers", "must be an array"},
           {{{"layers", {1}}}, "expected.layers", "each entry must be an object"},
           {{{"layers", {json::object()}}}, "expected.layers", "each entry needs a string 'name'"},
           {{{"layers", {{{"name", "F.Cu"}, {"material", 3}}}}}, "expected.layers.material", "must be a string"},
           {{{"layers", {{{"name", "F.Cu"}, {"loss_tangent", "x"}}}}}, "expected.layers.loss_tangent",
            "must be a finite number"},
       }) {
    auto parsed = parse_expected_stackup(json{{"expected", d.expected}});
    ASSERT_FALSE(parsed) << d.expected;
    // refusal_of gives a null pointer when the error is no refusal, so it is asserted before being
    // dereferenced.
    const Refusal* refusal = refusal_of(parsed.error());
    ASSERT_TRUE(refusal) << parsed.error().describe();
    json e = parse(refusal_answer(*refusal));
    EXPECT_EQ(e["error"]["field"], d.field) << d.expected;
    EXPECT_EQ(e["error"]["reason"], d.reason) << d.expected;
    EXPECT_EQ(e["message"], "Argument '" + d.field + "' is invalid: " + d.reason);
  }
  // A null expectation, or a null field, is not compared (the schema refuses a null `expected` first).
  auto none = parse_expected_stackup(json{{"expected", nullptr}});
  ASSERT_TRUE(none) << none.error().describe();
  EXPECT_FALSE(none->board_thickness_mm);
  // The same null that the reader accepts above is refused when it comes through the tool, with
  // expected as the field.
  EXPECT_EQ(parse(stackup_answer({{"expected", nullptr}}))["error"]["field"], "expected");
  auto accepted = parse_expected_stackup(json{{"expected", {{"copper_layer_count", 4}, {"finish", nullptr}}}});
  ASSERT_TRUE(accepted) << accepted.error().describe();
  EXPECT_EQ(accepted->copper_layer_count, 4u);
  EXPECT_FALSE(accepted->finish);
}

// Takes the failures in the order a request meets them: no connection, no matching board, no list
// of open documents, and at last an answer without its content. Each block restores what it
// changed so that the next one fails for its own reason.
TEST_F(BoardStackup, AnswersWhenKiCadCannotServeTheBoard) {
  serve(two_layer_stackup());
  {
    SCOPED_TRACE("KiCad down");
    // The capture has to exist before the call, because the warning is logged while the tool runs.
    cli_test::LogCapture logs;
    tools_.context().options.ipc_address = "ipc://" + (dir_ / "none.sock").string();
    json e = stackup_refused(json::object());
    EXPECT_EQ(e["error"]["kind"], "editor_unavailable");
    EXPECT_EQ(e["error"]["editor"], "pcb");
    const std::string message = e["message"];
    EXPECT_TRUE(message.starts_with("KiCad could not serve the stackup read for this board: ")) << message;
    EXPECT_TRUE(message.ends_with(". The stackup is read from the live board only; there is no file fallback."));
    EXPECT_NE(logs.sink.find("KiCad IPC unreachable, so the live board was not consulted"), std::string::npos);
    // The board was never reached, so it must not enter the session. Compare the last block, where
    // it does.
    EXPECT_FALSE(board_session().contains(board_));
    // Without this the following blocks would also end in editor_unavailable.
    tools_.context().options.ipc_address = kicad_.address();
  }
  {
    SCOPED_TRACE("another board open");
    json e = stackup_refused({{"board", (dir_ / "other.kicad_pcb").string()}});
    EXPECT_EQ(e["error"]["kind"], "wrong_document") << e;
    EXPECT_TRUE(e["message"].get<std::string>().ends_with(". Tolvane did not read or modify another board."));
  }
  {
    SCOPED_TRACE("binding not served");
    Fault unhandled;
    unhandled.status = kiapi::common::AS_UNHANDLED;
    // The fault hits the request for open documents and not the stackup request, so the tool fails
    // while finding the board. KiCad is reachable here, yet the kind is the same as when it is
    // down; only the message differs.
    kicad_.add_fault("kiapi.common.commands.GetOpenDocuments", unhandled);
    json e = stackup_refused(json::object());
    EXPECT_EQ(e["error"]["kind"], "editor_unavailable");
    EXPECT_TRUE(e["message"].get<std::string>().starts_with("KiCad must be running with the requested board open: "))
        << e;
    // The fault must go, or the next block would stop at the same request and never get to the
    // stackup.
    kicad_.clear_faults();
  }
  {
    SCOPED_TRACE("a board without a stackup in the answer");
    kicad_.with_state([&](StandInState& st) { return st.find(spec_)->stackup.reset(), 0; });
    json e = stackup_refused(json::object());
    EXPECT_EQ(e, (json{{"error", {{"kind", "handler_error"}, {"reason", "KiCad's BoardStackupResponse carries no stackup"}}},
                       {"message", "The stackup read did not complete: KiCad's BoardStackupResponse carries no "
                                   "stackup"}}));
    // The board was found before the read failed, so the session holds it despite the refusal.
    EXPECT_TRUE(board_session().contains(board_));
  }
}

// KiCad 9 sends no `enabled`, finish, impedance or edge, and each dielectric
// empty: the values come from the saved board when its copper layers are the
// ones KiCad sent, else they are null and the answer says why, never 0 or false.
TEST(BoardStackupKicad9, ValuesKicadLeavesOutComeFromTheSavedBoardOrAreNotSupplied) {
  // Stands apart from the fixture because it needs the KiCad 9 profile and a board file that is
  // really written.
  tolvane::test::IsolatedState state;
  tolvane::test::TempDir dir{"board-stackup-9"};
  const fs::path board = dir / "amp.kicad_pcb";
  KiCadStandIn kicad(ipc::testing::StandInProfile::kicad9);
  tolvane::test::ToolCall tools({"pcb_board"});
  auto spec = kicad.add_board(board.string());
  tools.context().options.ipc_address = kicad.address();
  // The state holds a full stackup with finish "None", and the kicad9 profile withholds part of it
  // when answering. A finish of "ENIG" in the answer can thus only come from the saved file.
  kicad.with_state([&](StandInState& st) { return st.find(spec)->stackup = two_layer_stackup(), 0; });
  // Writes a board file whose copper below the dielectric is supplied by the caller, so one
  // template gives both a matching and a differing file. The dielectric has two sheets joined by
  // addsublayer, 0.7 and 0.81 mm, which add up to the 1.51 mm that KiCad serves for the slot.
  auto stackup_of = [&](const std::string& copper) {
    return "(kicad_pcb (version 20241229) (generator \"pcbnew\")\n (setup\n  (stackup\n"
           "   (layer \"F.SilkS\" (type \"Top Silk Screen\") (color \"White\"))\n"
           "   (layer \"F.Paste\" (type \"Top Solder Paste\"))\n"
           "   (layer \"F.Mask\" (type \"Top Solder Mask\") (thickness 0.01))\n"
           "   (layer \"F.Cu\" (type \"copper\") (thickness 0.035))\n"
           "   (layer \"dielectric 1\" (type \"core\") (thickness 0.7) (material \"FR4\") (epsilon_r 4.5)"
           " (loss_tangent 0.02) addsublayer (thickness 0.81) (material \"FR408\") (epsilon_r 3.7) (loss_tangent 0.01))\n" +
           copper +
           "   (layer \"B.Mask\" (type \"Bottom Solder Mask\") (thickness 0.01))\n"
           "   (layer \"B.Paste\" (type \"Bottom Solder Paste\"))\n"
           "   (layer \"B.SilkS\" (type \"Bottom Silk Screen\"))\n"
           "   (copper_finish \"ENIG\")\n   (dielectric_constraints yes)\n  )\n )\n)\n";
  };
  auto stackup = [&](json args = json::object()) {
    args["board"] = board.string();
    return tools.ok("get_board_stackup", std::move(args));
  };

  // With B.Cu alone the file's copper is F.Cu and B.Cu, the same as KiCad's, so the file may fill
  // the gaps.
  tolvane::test::write_text(board, stackup_of("   (layer \"B.Cu\" (type \"copper\") (thickness 0.035))\n"));
  json filled = stackup();
  EXPECT_EQ(filled["copper_layer_count"], 2);
  EXPECT_DOUBLE_EQ(filled["board_thickness_mm"].get<double>(), 1.6);
  EXPECT_EQ(filled["finish"], "ENIG");
  // Comes from dielectric_constraints yes in the file. The file has no edge connector entry, and
  // that reads as "none" once the file is accepted.
  EXPECT_EQ(filled["impedance_controlled"], true);
  EXPECT_EQ(filled["edge_connector"], "none");
  EXPECT_EQ(filled["layers"][3]["enabled"], true);
  EXPECT_EQ(filled["layers"][4]["dielectric_type"], "core");
  EXPECT_EQ(filled["layers"][4]["sublayers"],
            (json{{{"epsilon_r", 4.5}, {"loss_tangent", 0.02}, {"material", "FR4"}, {"thickness_locked", false},
                   {"thickness_mm", 0.7}},
                  {{"epsilon_r", 3.7}, {"loss_tangent", 0.01}, {"material", "FR408"}, {"thickness_locked", false},
                   {"thickness_mm", 0.81}}}));
  // Names both origins, since the layers came from KiCad and the rest from the file.
  EXPECT_EQ(filled["sources"]["stackup"], "ipc+file");
  EXPECT_TRUE(filled["stackup_completion"].get<std::string>().starts_with("KiCad did not send finish")) << filled.dump();

  // A saved board with other copper cannot stand in.
  tolvane::test::write_text(board, stackup_of("   (layer \"In1.Cu\" (type \"copper\") (thickness 0.035))\n"
                                              "   (layer \"B.Cu\" (type \"copper\") (thickness 0.035))\n"));
  // Only the file has changed, to three copper layers. The expectation asks for values that are
  // now unknown, so each must end as not_supplied and not as a mismatch against 0 or an empty
  // text.
  json sparse = stackup({{"expected", {{"finish", "ENIG"}, {"board_thickness_mm", 1.6},
                                    {"layers", {{{"name", "dielectric 1"}, {"epsilon_r", 4.5}}}}}}});
  for (const char* key : {"copper_layer_count", "board_thickness_mm", "finish", "impedance_controlled",
                          "edge_connector", "has_edge_plating"})
    EXPECT_TRUE(sparse[key].is_null()) << key << ": " << sparse.dump();
  EXPECT_TRUE(sparse["layers"][3]["enabled"].is_null());
  EXPECT_TRUE(sparse["layers"][4]["sublayers"].is_null());
  // KiCad does send the slot's thickness, so it stays although the sub-layers are null.
  EXPECT_DOUBLE_EQ(sparse["layers"][4]["thickness_mm"].get<double>(), 1.51) << "the slot's thickness is sent";
  std::vector<std::string> kinds;
  for (const auto& f : sparse["findings"]) kinds.push_back(f["kind"].get<std::string>() + " " + f["field"].get<std::string>());
  // The reason for the whole stackup comes first, then one finding for each expected value that
  // could not be compared. No "missing" finding appears: a value that was not sent is not reported
  // as unspecified on the board.
  EXPECT_EQ(kinds, (std::vector<std::string>{"not_supplied stackup", "not_supplied board_thickness_mm",
                                             "not_supplied finish", "not_supplied epsilon_r"}));
  // The detail must list both sets of copper layers, so that a reader can see why the file was not
  // used.
  const std::string why = sparse["findings"][0]["detail"];
  EXPECT_NE(why.find("the saved board's copper layers, 3 (F.Cu, In1.Cu, B.Cu), are not the ones KiCad sent, 2 "
                     "(F.Cu, B.Cu)"),
            std::string::npos)
      << why;
}

}  // namespace board_stackup_test
