// The pcb_components tools that report pads, change a value, align, delete
// and render: against the KiCad stand-in, small saved boards and the
// kicad-cli stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../../src/tools/pcb_components/component_tools.hpp"
#include "../../support/board_support.hpp"
#include "../../support/cli_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/items.hpp"

namespace tolvane::core::test {
namespace {

namespace bt = kiapi::board::types;
namespace cmd = kiapi::common::commands;
using ipc::testing::Fault;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInReply;
using ipc::testing::StandInRequest;
using ipc::testing::StandInState;
using ::testing::HasSubstr;

constexpr const char* kGetItems = "kiapi.common.commands.GetItems";
constexpr const char* kGetOpenDocuments = "kiapi.common.commands.GetOpenDocuments";
constexpr const char* kDeleteItems = "kiapi.common.commands.DeleteItems";
constexpr const char* kGetBoundingBox = "kiapi.common.commands.GetBoundingBox";
constexpr const char* kUpdateItems = "kiapi.common.commands.UpdateItems";

// A surface pad with one copper layer and no drill. The position is absolute on the board, as
// KiCad reports it live, and is not an offset from the footprint.
bt::Pad smd_pad(const std::string& number, double x, double y, const std::string& net) {
  bt::Pad pad;
  pad.mutable_id()->set_value("pad-" + number);
  pad.set_number(number);
  pad.set_type(static_cast<bt::PadType>(2));
  pad.mutable_position()->set_x_nm(ipc::mm_to_nm(x));
  pad.mutable_position()->set_y_nm(ipc::mm_to_nm(y));
  // With an empty net the net message is left out altogether, which is a different thing on the
  // wire from a net with an empty name.
  if (!net.empty()) pad.mutable_net()->set_name(net);
  auto* stack = pad.mutable_pad_stack();
  for (int layer : {3, 38, 42}) stack->add_layers(static_cast<bt::BoardLayer>(layer));  // F.Cu F.Paste F.Mask
  // One copper entry that agrees with the pad as a whole is what lets the compact report leave out
  // its list of copper layers.
  auto* copper = stack->add_copper_layers();
  copper->set_layer(static_cast<bt::BoardLayer>(3));
  copper->set_shape(static_cast<bt::PadStackShape>(2));
  copper->mutable_size()->set_x_nm(600'000);
  copper->mutable_size()->set_y_nm(1'500'000);
  return pad;
}

// A drilled pad on the front and back copper layers, without a net. Its two copper entries start
// out equal; the offset given to the second afterwards is what makes them differ.
bt::Pad through_pad(const std::string& number, double x, double y) {
  bt::Pad pad;
  pad.mutable_id()->set_value("pad-" + number);
  pad.set_number(number);
  pad.set_type(static_cast<bt::PadType>(1));
  pad.mutable_position()->set_x_nm(ipc::mm_to_nm(x));
  pad.mutable_position()->set_y_nm(ipc::mm_to_nm(y));
  auto* stack = pad.mutable_pad_stack();
  for (int layer : {3, 34}) {
    stack->add_layers(static_cast<bt::BoardLayer>(layer));
    auto* copper = stack->add_copper_layers();
    copper->set_layer(static_cast<bt::BoardLayer>(layer));
    copper->set_shape(static_cast<bt::PadStackShape>(1));
    copper->mutable_size()->set_x_nm(1'600'000);
    copper->mutable_size()->set_y_nm(1'600'000);
  }
  // The back side is shifted: the pad's layers are not uniform.
  stack->mutable_copper_layers(1)->mutable_offset()->set_x_nm(100'000);
  // An equal diameter in x and y, 800,000 nm, comes back in the reports as a circle of 0.8 by 0.8
  // mm. The start and end layers appear in the full form only.
  auto* drill = stack->mutable_drill();
  drill->set_shape(static_cast<bt::DrillShape>(1));
  drill->mutable_diameter()->set_x_nm(800'000);
  drill->mutable_diameter()->set_y_nm(800'000);
  drill->set_start_layer(static_cast<bt::BoardLayer>(3));
  drill->set_end_layer(static_cast<bt::BoardLayer>(34));
  return pad;
}

// Positions are given in millimetres and stored in nanometres. Pads are added as they come and are
// not moved with the footprint, so a test has to give them board coordinates of their own.
bt::FootprintInstance footprint(const std::string& ref, double x, double y, std::vector<bt::Pad> pads = {}) {
  bt::FootprintInstance fp;
  fp.mutable_reference_field()->mutable_text()->mutable_text()->set_text(ref);
  fp.mutable_value_field()->mutable_text()->mutable_text()->set_text("10k");
  fp.mutable_position()->set_x_nm(ipc::mm_to_nm(x));
  fp.mutable_position()->set_y_nm(ipc::mm_to_nm(y));
  fp.set_layer(static_cast<bt::BoardLayer>(3));
  auto* def = fp.mutable_definition();
  def->mutable_id()->set_library_nickname("Resistor_SMD");
  def->mutable_id()->set_entry_name("R_0603");
  // The value stands in two places, on the placed footprint and in its definition. Both begin as
  // 10k, so a test can tell whether an edit reached both.
  def->mutable_value_field()->mutable_text()->mutable_text()->set_text("10k");
  for (const auto& pad : pads) *def->add_items() = ipc::pack_any(pad, ipc::message_names::pad);
  return fp;
}

Fault components_status_fault(int status) {
  Fault f;
  f.status = status;
  f.error_message = "scripted";
  return f;
}

// A saved board (pads.kicad_pcb), a stand-in KiCad and a board session of
// their own.
class ComponentsRig {
 public:
  // The board path is made by folder_, so folder_ has to stay declared before board_; members are
  // initialised in the order of their declaration.
  ComponentsRig() : board_(folder_.board("main.kicad_pcb", fixture_text("pads.kicad_pcb"))) {}
  const fs::path& board() const { return board_; }
  KiCadStandIn& kicad() { return kicad_; }
  BoardSession& session() { return session_; }

  ipc::DocumentSpecifier open_board(const std::vector<bt::FootprintInstance>& footprints) {
    ipc::DocumentSpecifier spec = kicad_.add_board(board_.string());
    for (const auto& fp : footprints) kicad_.add_item(spec, fp);
    return spec;
  }
  // Leaves KiCad reachable but holding a different board, the case between a live board and no
  // KiCad at all.
  void open_other_board() { kicad_.add_board(folder_.board("other.kicad_pcb").string()); }
  LiveBoardContext live() { return context(kicad_.address()); }
  // The same session as live(), but an address where nothing answers, so a tool has to fall back
  // on the saved file or refuse.
  LiveBoardContext dead() { return context(folder_.dead_address()); }

  std::vector<bt::FootprintInstance> live_footprints() {
    return kicad_.with_state([](StandInState& st) {
      std::vector<bt::FootprintInstance> out;
      for (const auto& item : st.documents.at(0).items) {
        bt::FootprintInstance fp;
        if (fp.ParseFromString(item.value())) out.push_back(fp);
      }
      return out;
    });
  }
  // The board is set last and so replaces any board given in extra; every call through this helper
  // is about the rig's own board.
  json args(json extra = json::object()) const {
    extra["board"] = board_.string();
    return extra;
  }

 private:
  LiveBoardContext context(std::string address) {
    LiveBoardContext c;
    c.ipc_address = std::move(address);
    // The context only points at the session, so it must not outlive the rig. Contexts made one
    // after the other share what the session remembers.
    c.session = &session_;
    return c;
  }
  BoardFolder folder_;
  fs::path board_;
  KiCadStandIn kicad_;
  BoardSession session_;
};

// For calls that must succeed: checks the outer Result and the is_error flag, then parses the
// text. A failed call gives a null value, so the test goes on and reports its other mismatches
// too.
json body_of(const Result<CallToolResult>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().describe(": "));
  if (!r) return json();
  EXPECT_FALSE(r->is_error) << first_text(*r);
  return json::parse(first_text(*r), nullptr, false);
}

// The counterpart for refusals. The call must have worked and the answer must be flagged as an
// error; the plain text is returned for comparing whole messages.
std::string error_text(const Result<CallToolResult>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().describe(": "));
  if (!r) return {};
  EXPECT_TRUE(r->is_error);
  return first_text(*r);
}

// ---- pad reports ----

TEST(ComponentPads, LiveFullAndCompactRowsOfAnSmdAndAThroughHolePad) {
  ComponentsRig rig;
  // One pad of each kind in the same footprint, so a single answer shows which keys depend on the
  // kind of pad.
  rig.open_board({footprint("U1", 10, 10, {smd_pad("1", 11, 10, "GND"), through_pad("2", 12, 10)})});
  json full =
      body_of(::tolvane::test::run_body(pcb_components::read_get_component_pads, pcb_components::get_component_pads,
                                        rig.args({{"reference", "U1"}, {"detail", "full"}}), rig.live()));
  EXPECT_EQ(full["source"], "ipc");
  EXPECT_EQ(full["pad_count"], 2);
  ASSERT_EQ(full["pads"].size(), 2u);
  const json& smd = full["pads"][0];
  // Counting the keys pins the full form: a key added or dropped fails here even when no check
  // below names it.
  EXPECT_EQ(smd.size(), 12u) << smd.dump();
  EXPECT_EQ(smd["uuid"], "pad-1");
  EXPECT_EQ(smd["layers"], json({"F.Cu", "F.Paste", "F.Mask"}));
  EXPECT_EQ(smd["net"], "GND");
  EXPECT_EQ(full["pads"][1]["drill"]["start_layer"], "F.Cu");

  json compact =
      body_of(::tolvane::test::run_body(pcb_components::read_get_component_pads, pcb_components::get_component_pads,
                                        rig.args({{"reference", "U1"}}), rig.live()));
  const json& c_smd = compact["pads"][0];
  EXPECT_FALSE(c_smd.contains("uuid"));
  EXPECT_FALSE(c_smd.contains("drill")) << "an SMD pad without a drill has no drill key";
  EXPECT_FALSE(c_smd.contains("copper_layers")) << "its one copper layer repeats the pad's geometry";
  // Of the three layers of the pad, the compact form keeps the copper one; paste and mask are
  // dropped.
  EXPECT_EQ(c_smd["layers"], json({"F.Cu"}));
  EXPECT_EQ(c_smd["x"], 11.0);
  const json& c_th = compact["pads"][1];
  EXPECT_EQ(c_th["drill"], (json{{"shape", "circle"}, {"size", {{"x", 0.8}, {"y", 0.8}}}}));
  ASSERT_TRUE(c_th.contains("copper_layers")) << "the shifted back layer brings the whole list";
  EXPECT_EQ(c_th["copper_layers"].size(), 2u);
  EXPECT_EQ(c_th["pad_type"], "thru_hole");
  // A live read leaves a mark in the session that this board was open in KiCad.
  EXPECT_TRUE(rig.session().contains(rig.board()));

  // A detail the handler does not know is refused before KiCad is asked;
  // one that is not a text is the compact form.
  EXPECT_EQ(
      error_text(::tolvane::test::run_body(pcb_components::read_get_component_pads, pcb_components::get_component_pads,
                                           rig.args({{"reference", "U1"}, {"detail", "FULL"}}), rig.live())),
      "Unknown 'detail' value 'FULL': expected 'compact' or 'full'");
  EXPECT_EQ(
      body_of(::tolvane::test::run_body(pcb_components::read_get_component_pads, pcb_components::get_component_pads,
                                        rig.args({{"reference", "U1"}, {"detail", 3}}), rig.live())),
      compact);
}

TEST(ComponentPads, SavedBoardTurnsPadsWithTheFootprint) {
  ComponentsRig rig;  // nothing listens: the saved file is read
  json full =
      body_of(::tolvane::test::run_body(pcb_components::read_get_component_pads, pcb_components::get_component_pads,
                                        rig.args({{"reference", "U1"}, {"detail", "full"}}), rig.dead()));
  EXPECT_EQ(full["source"], "file");
  ASSERT_EQ(full["pad_count"], 4);
  const json& pads = full["pads"];
  // (100, 50) turned 90: the pad at (1, 0) is above the footprint, y growing downwards.
  EXPECT_NEAR(pads[0]["x"].get<double>(), 100, 1e-9);
  // With the 90 degree turn an offset (x, y) becomes (y, -x). So (1, 0) becomes (0, -1), and added
  // to (100, 50) it gives (100, 49).
  EXPECT_NEAR(pads[0]["y"].get<double>(), 49, 1e-9);
  EXPECT_EQ(pads[0]["rotation_deg"], 90.0) << "the pad's own angle, not the footprint's added";
  // The same rule read backwards: (102, 50) lies (2, 0) from the footprint, which is the turned
  // offset (0, 2). A turn in the wrong direction would put this pad at 98.
  EXPECT_NEAR(pads[1]["x"].get<double>(), 102, 1e-9);
  EXPECT_NEAR(pads[1]["y"].get<double>(), 50, 1e-9);
  EXPECT_EQ(pads[0]["net"], "GND");
  EXPECT_EQ(pads[1]["net"], "") << "no net clause: unconnected";
  // Null and the empty text are kept apart on purpose: null means that the net could not be read,
  // while the empty text states that the pad is unconnected.
  EXPECT_TRUE(pads[2]["net"].is_null()) << "a net named by a bare atom cannot be read";
  EXPECT_EQ(pads[3]["net"], "") << "net 0 with an empty name";
  EXPECT_EQ(pads[0]["uuid"], "0f000002-0000-4000-8000-0000000000b1");

  json compact =
      body_of(::tolvane::test::run_body(pcb_components::read_get_component_pads, pcb_components::get_component_pads,
                                        rig.args({{"reference", "U1"}}), rig.dead()));
  EXPECT_EQ(compact["pads"][0]["layers"], json({"F.Cu"}));
  EXPECT_FALSE(compact["pads"][0].contains("drill"));
  // The wildcard *.Cu counts as copper and is kept as it is written, not spread into single
  // layers.
  EXPECT_EQ(compact["pads"][1]["layers"], json({"*.Cu"}));
  EXPECT_EQ(compact["pads"][1]["drill"], (json{{"shape", "circle"}, {"size", {{"x", 0.8}, {"y", 0.8}}}}));
  EXPECT_TRUE(compact["pads"][2]["net"].is_null());

  // A footprint without a position reports its pads where they stand.
  json j1 =
      body_of(::tolvane::test::run_body(pcb_components::read_get_component_pads, pcb_components::get_component_pads,
                                        rig.args({{"reference", "J1"}}), rig.dead()));
  // With neither a place nor a turn to apply, the pad's own coordinates (3, 4) pass through
  // unchanged.
  EXPECT_EQ(j1["pads"][0]["x"], 3.0);
  EXPECT_EQ(j1["pads"][0]["y"], 4.0);
  EXPECT_EQ(
      error_text(::tolvane::test::run_body(pcb_components::read_get_component_pads, pcb_components::get_component_pads,
                                           rig.args({{"reference", "U9"}}), rig.dead())),
      "Footprint 'U9' not found");
}

TEST(ComponentPads, OtherBoardOpenReadsTheFileButAMissingLiveFootprintDoesNot) {
  // The two rigs mark where falling back on the file ends. If KiCad does not hold this board, the
  // file is the best source. If it does, the live board decides, even though the saved file has a
  // U1.
  ComponentsRig rig;
  rig.open_other_board();
  EXPECT_EQ(
      body_of(::tolvane::test::run_body(pcb_components::read_get_component_pads, pcb_components::get_component_pads,
                                        rig.args({{"reference", "U1"}}), rig.live()))["source"],
      "file");

  ComponentsRig held;
  held.open_board({footprint("R1", 0, 0, {smd_pad("1", 0, 0, "")})});
  // The message names the board open in KiCad, so the user can tell this from a footprint missing
  // in the saved file.
  EXPECT_EQ(
      error_text(::tolvane::test::run_body(pcb_components::read_get_component_pads, pcb_components::get_component_pads,
                                           held.args({{"reference", "U1"}}), held.live())),
      "Footprint 'U1' not found on the board open in KiCad");
}

TEST(ComponentPads, LiveNoPadsIsRefusedWhileTheSavedFileHasSome) {
  ComponentsRig rig;
  // Both footprints are live without pads. Only for U1 does the saved file contradict that, so the
  // empty answer is refused for U1 and accepted for TP1.
  rig.open_board({footprint("U1", 100, 50), footprint("TP1", 10, 10)});
  EXPECT_EQ(
      error_text(::tolvane::test::run_body(pcb_components::read_get_component_pads, pcb_components::get_component_pads,
                                           rig.args({{"reference", "U1"}}), rig.live())),
      "KiCad reports no pads for footprint 'U1' while the saved file has some. Refusing to answer 'no pads' "
      "\u2014 save the board in KiCad and retry, and report this if it persists.");
  json none =
      body_of(::tolvane::test::run_body(pcb_components::read_get_component_pads, pcb_components::get_component_pads,
                                        rig.args({{"reference", "TP1"}}), rig.live()));
  EXPECT_EQ(none["pad_count"], 0);
  EXPECT_EQ(none["pads"], json::array());
  EXPECT_EQ(none["source"], "ipc");
}

TEST(PadPosition, NumbersAreComparedAsTexts) {
  ComponentsRig rig;
  json pad = body_of(::tolvane::test::run_body(pcb_components::read_get_pad_position, pcb_components::get_pad_position,
                                               rig.args({{"reference", "U1"}, {"pad_number", "2"}}), rig.dead()));
  EXPECT_EQ(pad["number"], "2");
  EXPECT_EQ(pad["source"], "file");
  EXPECT_TRUE(pad.contains("uuid")) << "the full form";
  // As numbers 2 and 02 would be equal. Pad names may also be letters, so the comparison is by
  // text and 02 finds nothing.
  EXPECT_EQ(
      error_text(::tolvane::test::run_body(pcb_components::read_get_pad_position, pcb_components::get_pad_position,
                                           rig.args({{"reference", "U1"}, {"pad_number", "02"}}), rig.dead())),
      "Pad '02' not found");
  // A JSON number is not turned into text. It is refused when the arguments are read, so the
  // answer is a structured error with the field's name rather than a plain message.
  auto missing = ::tolvane::test::run_body(pcb_components::read_get_pad_position, pcb_components::get_pad_position,
                                           rig.args({{"reference", "U1"}, {"pad_number", 2}}), rig.dead());
  ASSERT_TRUE(missing);
  EXPECT_EQ(error_json(*missing)["error"]["field"], "pad_number");
}

// ---- edit_component ----

TEST(EditComponent, WithoutAValueOnlyReports) {
  ComponentsRig rig;
  rig.open_board({footprint("R1", 1, 2)});
  // The value 4.7 is a number, not a text, and counts as no value given. The call turns into a
  // plain report, and the missing UpdateItems request shows that nothing was written.
  json shown = body_of(::tolvane::test::run_body(pcb_components::read_edit_component, pcb_components::edit_component,
                                                 rig.args({{"reference", "R1"}, {"value", 4.7}}), rig.live()));
  EXPECT_EQ(shown, (json{{"reference", "R1"}, {"value", "10k"}, {"footprint", "Resistor_SMD:R_0603"}}));
  EXPECT_EQ(rig.kicad().count(kUpdateItems), 0u);
}

TEST(EditComponent, NewValueIsReadBackFromKiCadsAnswer) {
  ComponentsRig rig;
  rig.open_board({footprint("R1", 1, 2), footprint("R2", 3, 4)});
  const auto reads = rig.kicad().count(kGetItems);
  json done = body_of(::tolvane::test::run_body(pcb_components::read_edit_component, pcb_components::edit_component,
                                                rig.args({{"reference", "R2"}, {"value", "4k7"}}), rig.live()));
  EXPECT_EQ(done, (json{{"reference", "R2"}, {"value", "4k7"}, {"footprint", "Resistor_SMD:R_0603"}}));
  // The footprints are listed once, to find R2; KiCad's answer to the update
  // is the read-back.
  EXPECT_EQ(rig.kicad().count(kGetItems) - reads, 1u);
  EXPECT_EQ(rig.kicad().count(kUpdateItems), 1u);
  auto live = rig.live_footprints();
  // R2 was added second and is at index 1. The new value must be in both the placed footprint and
  // its definition, and R1 at index 0 must keep its own.
  EXPECT_EQ(live[1].value_field().text().text().text(), "4k7");
  EXPECT_EQ(live[1].definition().value_field().text().text().text(), "4k7");
  EXPECT_EQ(live[0].value_field().text().text().text(), "10k");
  EXPECT_EQ(error_text(::tolvane::test::run_body(pcb_components::read_edit_component, pcb_components::edit_component,
                                                 rig.args({{"reference", "R9"}, {"value", "1"}}), rig.live())),
            "Footprint 'R9' not found");
}

TEST(EditComponent, UpdateThatWentThroughWithAFailedLookupIsAnUnknownOutcome) {
  ComponentsRig rig;
  rig.open_board({footprint("R1", 1, 2)});
  // The update job's binding answers; the lookup's binding after it fails.
  rig.kicad().add_fault(kGetOpenDocuments, Fault{}, 1);
  // Faults for one command are used up in the order they were added. The default Fault lets the
  // first request through, and the second is answered as busy, after the update has been stored.
  rig.kicad().add_fault(kGetOpenDocuments, components_status_fault(kiapi::common::AS_BUSY), 1);
  auto r = ::tolvane::test::run_body(pcb_components::read_edit_component, pcb_components::edit_component,
                                     rig.args({{"reference", "R1"}, {"value", "22k"}}), rig.live());
  ASSERT_TRUE(r);
  json e = error_json(*r);
  // The failure came after the write, so calling it a plain failure could lead the caller to
  // repeat an edit that is already in place.
  EXPECT_EQ(e["error"]["kind"], "ipc_outcome_unknown") << e.dump();
  EXPECT_THAT(e["message"].get<std::string>(), HasSubstr("the value may have changed"));
  EXPECT_EQ(rig.live_footprints()[0].value_field().text().text().text(), "22k") << "KiCad did take it";
}

// ---- delete_component ----

// KiCad 9 answers a deletion with no result per item: the stand-in speaks so.
void answer_deletions_as_kicad9(ComponentsRig& rig) {
  rig.kicad().with_state([](StandInState& st) {
    st.profile = ipc::testing::StandInProfile::kicad9;
    return 0;
  });
}

TEST(DeleteComponent, DeletedAndConfirmedByAFreshRead) {
  // Both answer styles run through the same checks, each with a new rig, because the deletion
  // changes the board.
  for (bool nine : {false, true}) {
    ComponentsRig rig;
    rig.open_board({footprint("R1", 1, 2), footprint("R2", 3, 4)});
    if (nine) answer_deletions_as_kicad9(rig);
    const auto reads = rig.kicad().count(kGetItems);
    // Taken before the deletion, so only requests made by the tool itself are counted.
    const auto boxes = rig.kicad().count(kGetBoundingBox);
    EXPECT_EQ(
        body_of(::tolvane::test::run_body(pcb_components::read_reference_request, pcb_components::delete_component,
                                          rig.args({{"reference", "R1"}}), rig.live())),
        (json{{"deleted", "R1"}}));
    // KiCad 10's answer names each deletion and is the proof; KiCad 9's
    // names none, so the deleted footprint alone is asked for again, never
    // the board's footprints.
    EXPECT_EQ(rig.kicad().count(kGetItems) - reads, 1u) << (nine ? "KiCad 9" : "KiCad 10");
    // The single footprint is looked for through its bounding box. The tool does this once when
    // the answer carries no proof, and not at all when the deletion is listed in the answer.
    EXPECT_EQ(rig.kicad().count(kGetBoundingBox) - boxes, nine ? 1u : 0u) << (nine ? "KiCad 9" : "KiCad 10");
    auto live = rig.live_footprints();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].reference_field().text().text().text(), "R2");
    // A second deletion of the same reference has nothing to find. This shows that the tool looks
    // at the current board and does not report success a second time.
    EXPECT_EQ(
        error_text(::tolvane::test::run_body(pcb_components::read_reference_request, pcb_components::delete_component,
                                             rig.args({{"reference", "R1"}}), rig.live())),
        "Footprint 'R1' not found on board");
  }
}

TEST(DeleteComponent, FootprintStillListedAfterTheDeletion) {
  ComponentsRig rig;
  rig.open_board({footprint("R1", 1, 2)});
  // A KiCad 9 that answers the deletion as done but keeps the footprint.
  rig.kicad().set_handler(kDeleteItems, [](const StandInRequest&, StandInState&) {
    // The answer reports success and lists no items, and the handler leaves the state alone.
    // Without the confirming read, the tool would take this for a completed deletion.
    cmd::DeleteItemsResponse r;
    r.set_status(kiapi::common::types::IRS_OK);
    return StandInReply::ok(r);
  });
  EXPECT_EQ(
      error_text(::tolvane::test::run_body(pcb_components::read_reference_request, pcb_components::delete_component,
                                           rig.args({{"reference", "R1"}}), rig.live())),
      "KiCad reported no error but footprint 'R1' is still on the board");
}

TEST(DeleteComponent, AFailedDeletionKiCadReportsIsNoSuccess) {
  ComponentsRig rig;
  rig.open_board({footprint("R1", 1, 2)});
  rig.kicad().set_handler(kDeleteItems, [](const StandInRequest& q, StandInState&) {
    cmd::DeleteItems m;
    m.ParseFromString(q.message.value());
    cmd::DeleteItemsResponse r;
    r.set_status(kiapi::common::types::IRS_OK);
    // The request as a whole is answered as OK, while each item carries a refusal. A tool that
    // looked only at the overall status would report a deletion that did not happen.
    for (const auto& id : m.item_ids()) {
      auto* result = r.add_deleted_items();
      *result->mutable_id() = id;
      result->set_status(cmd::IDS_IMMUTABLE);
    }
    return StandInReply::ok(r);
  });
  auto r = ::tolvane::test::run_body(pcb_components::read_reference_request, pcb_components::delete_component,
                                     rig.args({{"reference", "R1"}}), rig.live());
  // The name of KiCad's status has to reach the user, since it holds the reason for the refusal.
  EXPECT_THAT(error_text(r), HasSubstr("IDS_IMMUTABLE"));
  EXPECT_EQ(rig.live_footprints().size(), 1u);
}

TEST(DeleteComponent, FailedConfirmingReadIsAnUnknownOutcome) {
  ComponentsRig rig;
  rig.open_board({footprint("R1", 1, 2)});
  answer_deletions_as_kicad9(rig);
  // The KiCad 9 profile makes the bounding box request the only proof of the deletion, and that
  // request is the one that fails here.
  rig.kicad().add_fault(kGetBoundingBox, components_status_fault(kiapi::common::AS_BUSY), 1);
  auto r = ::tolvane::test::run_body(pcb_components::read_reference_request, pcb_components::delete_component,
                                     rig.args({{"reference", "R1"}}), rig.live());
  ASSERT_TRUE(r);
  EXPECT_EQ(error_json(*r)["error"]["kind"], "ipc_outcome_unknown");
  // The footprint is in fact gone. An answer that the deletion failed would be wrong, and so would
  // a confirmed success, which leaves the unknown outcome.
  EXPECT_TRUE(rig.live_footprints().empty());
}

TEST(DeleteComponent, ReferenceHeldTwiceIsRefusedBeforeAnythingIsSent) {
  ComponentsRig rig;
  // The two footprints share a reference at different places. Picking one would be a guess about
  // which the user meant, so the tool refuses and both must still be there afterwards.
  rig.open_board({footprint("R1", 1, 2), footprint("R1", 3, 4)});
  EXPECT_EQ(
      error_text(::tolvane::test::run_body(pcb_components::read_reference_request, pcb_components::delete_component,
                                           rig.args({{"reference", "R1"}}), rig.live())),
      "Footprint reference 'R1' is ambiguous: KiCad returned 2 matches");
  EXPECT_EQ(rig.kicad().count(kDeleteItems), 0u);
  EXPECT_EQ(rig.live_footprints().size(), 2u);
}

TEST(DeleteComponent, KiCadNotRunningTouchesNoFile) {
  ComponentsRig rig;
  // U1 is in the saved file, so the tool could find it there. The file's text is compared as a
  // whole to show that a deletion does not fall back on editing the file.
  const std::string before = read_text(rig.board());
  EXPECT_THAT(
      error_text(::tolvane::test::run_body(pcb_components::read_reference_request, pcb_components::delete_component,
                                           rig.args({{"reference", "U1"}}), rig.dead())),
      ::testing::StartsWith("KiCAD must be running with the board loaded (IPC error: "));
  EXPECT_EQ(read_text(rig.board()), before);
}

// ---- align_components ----

TEST(AlignComponents, OneUndoStepPutsEveryFootprintOnTheLine) {
  ComponentsRig rig;
  rig.open_board({footprint("U1", 5, 3), footprint("U2", 8, 4)});
  // U1 is named twice on purpose. The count of 3 is that of the entries in the request, not of the
  // different footprints, and the rows follow the order of the request.
  json done = body_of(::tolvane::test::run_body(
      pcb_components::read_align_components, pcb_components::align_components,
      rig.args({{"references", {"U1", "U2", "U1"}}, {"axis", "y"}, {"value", 10}}), rig.live()));
  EXPECT_EQ(done["aligned_count"], 3);
  EXPECT_EQ(done["components"][0], (json{{"reference", "U1"}, {"x", 5.0}, {"y", 10.0}}));
  EXPECT_EQ(done["components"][1], (json{{"reference", "U2"}, {"x", 8.0}, {"y", 10.0}}));
  auto live = rig.live_footprints();
  // The value is in millimetres, so 10 becomes 10,000,000 nm. Only y changes: U2 keeps its x of 8
  // mm.
  EXPECT_EQ(live[0].position().y_nm(), 10'000'000);
  EXPECT_EQ(live[1].position().y_nm(), 10'000'000);
  EXPECT_EQ(live[1].position().x_nm(), 8'000'000);
  auto messages = rig.kicad().with_state([](StandInState& st) { return st.committed_messages; });
  // A single message in the list means one commit, which is what makes the alignment one step to
  // undo, although several footprints were moved.
  EXPECT_EQ(messages, std::vector<std::string>{"Align footprints"});
}

TEST(AlignComponents, MissingFootprintDropsTheWholeCommit) {
  ComponentsRig rig;
  rig.open_board({footprint("U1", 5, 3), footprint("U2", 8, 4)});
  // The missing U99 stands between two footprints that exist, so the failure comes when U1 has
  // already been handled and U2 has not.
  EXPECT_EQ(
      error_text(::tolvane::test::run_body(pcb_components::read_align_components, pcb_components::align_components,
                                           rig.args({{"references", {"U1", "U99", "U2"}}, {"value", 20}}), rig.live())),
      "IPC align error: KiCad batch failed; changes dropped: footprint 'U99' not found");
  auto live = rig.live_footprints();
  EXPECT_EQ(live[0].position().x_nm(), 5'000'000) << "U1's move went with the dropped commit";
  EXPECT_EQ(rig.kicad().with_state([](StandInState& st) { return st.dropped_commits; }), 1);
}

TEST(AlignComponents, HandlerRefusesBadAxisAndEmptyList) {
  ComponentsRig rig;
  // The rig opens no board, and none is needed: each of these calls has to fail on its arguments
  // alone.
  EXPECT_EQ(error_text(
                ::tolvane::test::run_body(pcb_components::read_align_components, pcb_components::align_components,
                                          rig.args({{"references", {"U1"}}, {"axis", "z"}, {"value", 1}}), rig.live())),
            "'axis' must be either 'x' or 'y'.");
  EXPECT_EQ(
      error_text(::tolvane::test::run_body(pcb_components::read_align_components, pcb_components::align_components,
                                           rig.args({{"references", json::array()}, {"value", 1}}), rig.live())),
      "'references' must be a non-empty array.");
  // One wrong entry refuses the whole list; the valid U1 is not aligned on its own.
  EXPECT_EQ(
      error_text(::tolvane::test::run_body(pcb_components::read_align_components, pcb_components::align_components,
                                           rig.args({{"references", {"U1", 2}}, {"value", 1}}), rig.live())),
      "Every reference must be a string.");
  // Unlike the three cases before it, a value of the wrong type is refused with a structured
  // error, so the field is checked instead of the message.
  auto no_value = ::tolvane::test::run_body(pcb_components::read_align_components, pcb_components::align_components,
                                            rig.args({{"references", {"U1"}}, {"value", "1"}}), rig.live());
  ASSERT_TRUE(no_value);
  EXPECT_EQ(error_json(*no_value)["error"]["field"], "value");
  EXPECT_TRUE(rig.kicad().received().empty()) << "nothing reached KiCad";
}

// ---- get_board_2d_view ----

class BoardView : public ::testing::Test {
 protected:
  BoardView() : tmp_(tolvane::test::kTempDirVariable, tmp_dir_.path().c_str()) {
    tools_.context().options.kicad_cli = cli_test::standin();
  }
  // Rendering takes the server context instead of a live board context, since it runs kicad-cli on
  // the saved file and does not talk to a running KiCad.
  Result<CallToolResult> render(json args) {
    args["board"] = board_.string();
    return ::tolvane::test::run_body(pcb_components::read_get_board_2d_view, pcb_components::get_board_2d_view, args,
                                     tools_.context());
  }
  // The width and height that reached kicad-cli on the last run.
  std::pair<std::string, std::string> last_size(const cli_test::Scenario& s) {
    auto runs = s.runs();
    if (runs.empty()) return {};
    // Positions 5 and 7 follow --width and --height in the nine arguments that the next test pins.
    // If the order of the arguments changes, both places have to change.
    return {runs.back().at(5), runs.back().at(7)};
  }

  BoardFolder folder_;
  fs::path board_ = folder_.board("main.kicad_pcb", fixture_text("pads.kicad_pcb"));
  tolvane::test::TempDir tmp_dir_;
  tolvane::test::ScopedEnv tmp_;
  tolvane::test::ToolCall tools_{{}};
};

// Reads four bytes with the highest first, as PNG stores its numbers. The bytes 00 00 01 40 give 1
// * 256 + 64 = 320. The cast to unsigned keeps bytes of 0x80 and above from spreading their sign
// into the result.
std::uint32_t png_u32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

// Collects six bits for each character and gives out a byte whenever eight are there. For UE5H the
// counter goes 6, 12, 10, 8, which gives three bytes, PNG. The text must hold only alphabet
// characters up to the padding.
std::string base64_decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    buffer = buffer << 6 | static_cast<std::uint32_t>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The oldest eight bits are taken and the rest stay below them for the next round. Bits
      // already used remain higher up in the buffer, and the mask removes them.
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

TEST_F(BoardView, NineArgumentsInOrderAndThePictureComesBack) {
  cli_test::Scenario s;
  fs::path beside = board_.parent_path() / "main.render.png";
  // This picture has the very name the render will get, so a tool that wrote beside the board
  // would overwrite it. Its text is compared at the end.
  write_text(beside, "the user's own picture");
  auto r = render(json{{"width", 320}});
  ASSERT_TRUE(r) << r.error().describe(": ");
  ASSERT_FALSE(r->is_error);
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_EQ(r->content[0].mime_type, "image/png");
  const std::string png = base64_decode(r->content[0].data);
  // A PNG starts with 8 bytes of signature, then 4 of length and 4 of chunk type. The width is
  // therefore at byte 16 and the height at 20, and 24 bytes are the least needed to read both.
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(png_u32(png, 16), 320u);
  EXPECT_EQ(png_u32(png, 20), 600u) << "no height: 600";

  auto runs = s.runs();
  ASSERT_EQ(runs.size(), 1u);
  const auto& a = runs[0];
  ASSERT_EQ(a.size(), 9u);
  // Argument 3 is left out of the comparison because its folder is different on each run. Its file
  // name and its folder are checked separately below.
  EXPECT_EQ((std::vector<std::string>{a[0], a[1], a[2], a[4], a[5], a[6], a[7], a[8]}),
            (std::vector<std::string>{"pcb", "render", "--output", "--width", "320", "--height", "600", board_.string()}));
  EXPECT_EQ(fs::path(a[3]).filename(), "main.render.png");
  EXPECT_NE(fs::path(a[3]).parent_path(), board_.parent_path()) << "rendered into a folder of its own";
  EXPECT_EQ(read_text(beside), "the user's own picture");
  // The picture has been read into the answer by now, so the folder made for it must be gone.
  EXPECT_TRUE(cli_test::entries(tmp_dir_.path()).empty()) << "no temporary folder remains";
}

TEST_F(BoardView, PixelCountsAreClampedAndOddValuesFallBack) {
  cli_test::Scenario s;
  struct Case {
    json width;
    std::string expected;
  };
  // Whole numbers are held between 100 and 4000: 50 becomes 100 and 5000 becomes 4000, while both
  // limits pass unchanged. A negative number, a text or a fraction type such as 1024.0 gives the
  // default instead. The largest unsigned 64-bit number must end at 4000 and not wrap to a
  // negative one; 2500 is parsed from text to try the unsigned kind within the range.
  for (const Case& c : std::vector<Case>{{50, "100"}, {5000, "4000"}, {1024, "1024"}, {1024.0, "800"}, {-3, "800"},
                                          {"640", "800"}, {100, "100"}, {4000, "4000"},
                                          {json::parse("18446744073709551615"), "4000"}, {json::parse("2500"), "2500"}}) {
    auto r = render(json{{"width", c.width}, {"height", c.width}});
    ASSERT_TRUE(r) << c.width.dump() << " " << r.error().describe(": ");
    // The same input goes to width and height, but their defaults differ, 800 and 600. No case
    // asks for 800 itself, so an expected 800 can only mean the default.
    const std::string fallback_height = c.expected == "800" ? "600" : c.expected;
    EXPECT_EQ(last_size(s), (std::pair<std::string, std::string>{c.expected, fallback_height})) << c.width.dump();
  }
}

TEST_F(BoardView, KiCadCliFailingOrWritingNothingIsTheError) {
  {
    // Each scenario lives in a block of its own, so the first script has ended before the second
    // begins.
    cli_test::Scenario s(json{{"exit_code", 1}, {"stderr", "Failed to load board"}});
    auto r = render(json::object());
    // Here the call itself fails, with an error in the outer Result, unlike the refusals above
    // that come back as an answer with is_error set.
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().describe(": "), HasSubstr("kicad-cli exited with 1"));
  }
  {
    // The program reports no failure but leaves no picture. The tool has to look for the file as
    // well, since the exit code alone would pass for success.
    cli_test::Scenario s(json{{"output", "missing"}});
    auto r = render(json::object());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().describe(": "), HasSubstr("wrote no board render"));
  }
  // The temporary folder must be removed on both ways of failing, not only after a picture was
  // returned.
  EXPECT_TRUE(cli_test::entries(tmp_dir_.path()).empty());
}

}  // namespace
}  // namespace tolvane::core::test
