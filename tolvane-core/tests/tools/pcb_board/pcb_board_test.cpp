// The board setup toolset against the KiCad stand-in and small saved boards in
// both net formats: its tool list, the two board readers on every road,
// get_board_info live and saved, and add_board_text live, on the file, and
// refused.
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../../src/tools/pcb_board/pcb_board_tools.hpp"
#include "../../support/board_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/test_support.hpp"
#include "tolvane_core/tools/board_answer.hpp"
#include "tolvane_core/tool/argument_glossary.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/board/zones.hpp"
#include "tolvane_core/tools/zone_request.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_testing/path_file_system.hpp"

namespace tolvane::core::test {
namespace {

// Each body run on its request, read as its table row reads it.
Result<CallToolResult> run_get_layer_list(const json& args, const LiveBoardContext& live) {
  return tolvane::test::run_body(pcb_board::read_board_source_request, pcb_board::get_layer_list_in, args, live);
}
// Reads its request with the same reader as the layer list, so both accept the same board_source
// argument. BoardReadRoads relies on this, and on the matching signatures, to run the two through
// one table.
Result<CallToolResult> run_get_board_extents(const json& args, const LiveBoardContext& live) {
  return tolvane::test::run_body(pcb_board::read_board_source_request, pcb_board::get_board_extents_in, args, live);
}
Result<CallToolResult> run_get_board_info(const json& args, const LiveBoardContext& live) {
  return tolvane::test::run_body(pcb_board::read_board_request, pcb_board::get_board_info_in, args, live);
}
Result<CallToolResult> run_add_board_text(const json& args, const LiveBoardContext& live) {
  return tolvane::test::run_body(pcb_board::read_board_text, pcb_board::add_board_text_in, args, live);
}


using ipc::testing::Fault;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInState;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace bt = kiapi::board::types;

constexpr const char* kBoardOpenDocuments = "kiapi.common.commands.GetOpenDocuments";

// Parses without exceptions. An answer with no text gives null, and a text that is not JSON gives
// a discarded value, so a plain-text refusal does not throw here. Tests that expect plain text
// compare first_text instead.
json board_body(const CallToolResult& r) {
  const std::string* text = r.first_text();
  return text == nullptr ? json() : json::parse(*text, nullptr, false);
}

Fault board_status_fault(int status) {
  Fault f;
  f.status = status;
  f.error_message = "scripted";
  return f;
}

// A board in a folder of its own, with a board session of its own.
class PcbBoardTestRig {
 public:
  // Without an argument the rig holds the numbered-net fixture. Tests that need an odd board, such
  // as one with no layer table or an unclosed one, pass its text inline.
  explicit PcbBoardTestRig(std::string_view text = fixture_text("setup.kicad_pcb"))
      : board_(folder_.board("setup.kicad_pcb", text)) {}
  const fs::path& board() const { return board_; }
  BoardFolder& folder() { return folder_; }
  BoardSession& session() { return session_; }
  void create_lock() const { write_text(BoardFolder::lock_of(board_), "kicad"); }
  // fs::remove only returns false when there is no lock, so calling this twice does no harm.
  void remove_lock() const { fs::remove(BoardFolder::lock_of(board_)); }
  // The context holds a pointer to the rig's session, so the rig must outlive it. Each call can
  // use a fresh context with a new address and still see which boards earlier calls reached live,
  // which the tests of the file fallback depend on.
  LiveBoardContext context(std::string address) {
    LiveBoardContext c;
    c.ipc_address = std::move(address);
    c.session = &session_;
    return c;
  }
  LiveBoardContext down() { return context(folder_.dead_address()); }
  // The board is set last on a by-value copy, so callers list only the other arguments, and a
  // "board" key among them would be replaced by the rig's path.
  json args(json extra = json::object()) const {
    extra["board"] = board_.string();
    return extra;
  }

 private:
  // Must stay declared before board_: members are initialised in declaration order, and the
  // initialiser of board_ calls folder_.board().
  BoardFolder folder_;
  fs::path board_;
  // One session per rig, so a board seen live in one test or loop pass does not change which
  // fallback another one allows.
  BoardSession session_;
};

// ---- the tool list ----

class PcbBoardTable : public ::testing::Test {
 protected:
  // ToolCall is built with an empty list of toolsets, so each test that calls a board tool loads
  // "pcb_board" into the router first.
  void SetUp() override { tools_.context().meta_tool_validators = compile_meta_tool_validators(); }
  tolvane::test::IsolatedState state_;
  tolvane::test::ToolCall tools_{std::initializer_list<std::string_view>{}};
};

// add_zone publishes the zone schema the routing toolset's copper pour shares.
TEST(PcbBoardZone, AddZoneTakesTheSharedZoneSchema) {
  // The raw schema goes through the same normalising and argument descriptions as a published
  // tool's schema. Without these two steps the comparison would differ in form even though both
  // come from one source.
  json zone = add_zone_input_schema();
  normalize_tool_schema(zone);
  describe_common_arguments(zone);
  for (const auto& tool : pcb_board_tools())
    if (tool.name == "add_zone") {
      EXPECT_EQ(tool.input_schema, zone);
    }
}

TEST_F(PcbBoardTable, ValidationRefusesWhatTheSchemaDoesNotList) {
  tools_.context().router->load("pcb_board");
  // "depth" is not in the schema of set_board_size, and the refusal has to come from validation,
  // since b.kicad_pcb is not a file this test creates.
  auto extra = tools_.call("set_board_size", json{{"board", "b.kicad_pcb"}, {"width", 10}, {"height", 10}, {"depth", 1}});
  EXPECT_EQ(error_json(extra)["error"]["kind"], "invalid_argument");
  // The same rule one level down: the unlisted "z" inside a single point is enough to refuse the
  // whole call.
  auto point = tools_.call("add_zone", json{{"board", "b.kicad_pcb"},
                                     {"net_name", "GND"},
                                     {"layer", "F.Cu"},
                                     {"points", {{{"x", 1}, {"y", 2}, {"z", 3}}}}});
  EXPECT_EQ(error_json(point)["error"]["kind"], "invalid_argument");
  // A point without y passes validation; the tool's body decides.
  auto partial = tools_.call("add_zone", json{{"board", "b.kicad_pcb"},
                                       {"net_name", "GND"},
                                       {"layer", "F.Cu"},
                                       {"points", {{{"x", 1}}}}});
  EXPECT_TRUE(partial.is_error);
  EXPECT_EQ(first_text(partial), "Zone requires at least 3 points");
}

TEST_F(PcbBoardTable, SetActiveLayerNeverTouchesTheBoard) {
  tools_.context().router->load("pcb_board");
  PcbBoardTestRig rig;
  KiCadStandIn kicad;
  kicad.add_board(rig.board().string());
  tools_.context().options.ipc_address = kicad.address();
  const std::string before = read_text(rig.board());
  const auto mtime = fs::last_write_time(rig.board());
  // Gives the clock time to move on, so that a rewrite with identical bytes would still show as a
  // different modification time below.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  auto r = tools_.call("set_active_layer", rig.args({{"layer", "F.Cu"}}));
  json e = error_json(r);
  // kicad_version is null because the refusal is given without asking KiCad, which the empty list
  // of received messages confirms further down.
  EXPECT_EQ(e["error"], json({{"capability", "set_active_layer"}, {"kicad_version", nullptr},
                              {"kind", "unsupported_capability"}}));
  EXPECT_EQ(e["message"], "Cannot set active layer 'F.Cu' for '" + rig.board().string() +
                              "': active layer is editor-session state, and the bundled stable KiCad IPC protocol "
                              "does not expose a supported mutation or readback. The board file was not changed.");
  EXPECT_EQ(read_text(rig.board()), before);
  EXPECT_EQ(fs::last_write_time(rig.board()), mtime);
  EXPECT_TRUE(kicad.received().empty());
  // Looks at the session from board_session(), not the rig's own, because a call through ToolCall
  // is not given the rig's context.
  EXPECT_FALSE(board_session().contains(rig.board()));
}

// ---- the two readers: where the answer comes from ----

struct ReadCase {
  // Also becomes the generated test's suffix, so it must be unique and use only letters, digits
  // and underscores.
  std::string name;
  std::function<std::string(PcbBoardTestRig&, KiCadStandIn&)> setup;  // the address to use
  // Passed as board_source: "auto", "live" or "saved".
  std::string source;
  // When this and error_kind are both empty, the row expects a live answer.
  std::string code;        // a saved answer's evidence reason
  // Looked at first: when it is set, the test compares the kind and skips the evidence checks.
  std::string error_kind;  // a refusal's kind
};

std::string pbt_kicad_down(PcbBoardTestRig& rig, KiCadStandIn&) { return rig.folder().dead_address(); }
std::string pbt_board_open(PcbBoardTestRig& rig, KiCadStandIn& s) {
  s.add_board(rig.board().string());
  return s.address();
}
// KiCad answers here but has no handler for the command, which the table expects to be reported as
// no board editor at the endpoint, not as an unreachable KiCad.
std::string unhandled(PcbBoardTestRig&, KiCadStandIn& s) {
  s.add_fault(kBoardOpenDocuments, board_status_fault(kiapi::common::AS_UNHANDLED), -1);
  return s.address();
}
// Differs from the unhandled case only in the status, and the table expects a different reason for
// it, so the two statuses must not be merged.
std::string pbt_unimplemented(PcbBoardTestRig&, KiCadStandIn& s) {
  s.add_fault(kBoardOpenDocuments, board_status_fault(kiapi::common::AS_UNIMPLEMENTED), -1);
  return s.address();
}
// KiCad is reachable and lists its documents, but the rig's board is not among them. With "auto"
// that permits the saved file, with "live" it is the wrong document.
std::string other_board(PcbBoardTestRig& rig, KiCadStandIn& s) {
  s.add_board(rig.folder().board("other.kicad_pcb").string());
  return s.address();
}
// Two open documents with the same path leave no way to tell which one is meant. Falling back to
// the file would hide that, so "auto" is refused as well as "live".
std::string twice_open(PcbBoardTestRig& rig, KiCadStandIn& s) {
  s.add_board(rig.board().string());
  s.add_board(rig.board().string());
  return s.address();
}
// Reached live while KiCad held its lock; KiCad then closed and removed it.
std::string seen_with_lock_then_gone(PcbBoardTestRig& rig, KiCadStandIn&) {
  rig.create_lock();
  // The board must be remembered while the lock exists. Taking the lock away afterwards is then a
  // visible sign that KiCad let the board go, and the table allows the file again for "auto".
  rig.session().remember_live_board(rig.board());
  rig.remove_lock();
  return rig.folder().dead_address();
}
// The same observation with no lock at any time. Nothing shows that KiCad closed the board, so
// unsaved edits may still exist and "auto" is refused as unsafe_file_fallback, in contrast to
// seen_with_lock_then_gone.
std::string seen_then_down(PcbBoardTestRig& rig, KiCadStandIn&) {
  rig.session().remember_live_board(rig.board());
  return rig.folder().dead_address();
}

class BoardReadRoads : public ::testing::TestWithParam<ReadCase> {};

// Runs one table row against both readers, so a change to how one of them picks its source shows
// up as a difference from the other.
TEST_P(BoardReadRoads, LayerListAndExtentsTakeTheSameRoad) {
  const ReadCase& c = GetParam();
  for (auto tool : {run_get_layer_list, run_get_board_extents}) {
    PcbBoardTestRig rig;
    KiCadStandIn kicad;
    // The setup runs first and returns the address to use, so the context is built only after the
    // board's state has been arranged.
    auto live = rig.context(c.setup(rig, kicad));
    auto r = tool(rig.args({{"board_source", c.source}}), live);
    ASSERT_TRUE(r) << r.error().describe();
    json out = board_body(*r);
    if (!c.error_kind.empty()) {
      // A refusal is still a successful Result that carries an error answer, which is why the
      // ASSERT_TRUE above holds for these rows too.
      EXPECT_EQ(error_json(*r)["error"]["kind"], c.error_kind) << c.name << out.dump();
      continue;
    }
    ASSERT_FALSE(r->is_error) << c.name << first_text(*r);
    if (c.code.empty()) {
      // A live answer carries one fixed evidence object, so it is compared whole. A saved answer
      // also has to say why the file was used.
      EXPECT_EQ(out["source_evidence"], live_board_source_evidence()) << c.name;
    } else {
      EXPECT_EQ(out["source_evidence"]["board_state"], "saved_board") << c.name;
      EXPECT_EQ(out["source_evidence"]["reason"], c.code) << c.name;
    }
  }
}

// The rows follow three rules. "live" gives KiCad's answer or a refusal, and does not turn to the
// file. "saved" is answered from the file whatever state KiCad is in. "auto" prefers KiCad and
// takes the file when KiCad is absent or lacks the board, but is refused when the target is
// ambiguous or the board was seen live without a lock that has since gone.
INSTANTIATE_TEST_SUITE_P(
    Roads, BoardReadRoads,
    ::testing::Values(
        ReadCase{"down_auto", pbt_kicad_down, "auto", "kicad_ipc_unreachable", ""},
        ReadCase{"down_live", pbt_kicad_down, "live", "", "editor_unavailable"},
        ReadCase{"down_saved", pbt_kicad_down, "saved", "explicitly_requested", ""},
        ReadCase{"open_auto", pbt_board_open, "auto", "", ""},
        ReadCase{"open_live", pbt_board_open, "live", "", ""},
        ReadCase{"open_saved", pbt_board_open, "saved", "explicitly_requested", ""},
        ReadCase{"unhandled_auto", unhandled, "auto", "no_pcb_editor_at_endpoint", ""},
        ReadCase{"unhandled_live", unhandled, "live", "", "editor_unavailable"},
        ReadCase{"unhandled_saved", unhandled, "saved", "explicitly_requested", ""},
        ReadCase{"unimplemented_auto", pbt_unimplemented, "auto", "open_documents_unimplemented_at_endpoint", ""},
        ReadCase{"unimplemented_live", pbt_unimplemented, "live", "", "editor_unavailable"},
        ReadCase{"other_board_auto", other_board, "auto", "board_not_open_in_kicad", ""},
        ReadCase{"other_board_live", other_board, "live", "", "wrong_document"},
        ReadCase{"other_board_saved", other_board, "saved", "explicitly_requested", ""},
        ReadCase{"ambiguous_auto", twice_open, "auto", "", "ambiguous_target"},
        ReadCase{"ambiguous_live", twice_open, "live", "", "ambiguous_target"},
        ReadCase{"ambiguous_saved", twice_open, "saved", "explicitly_requested", ""},
        ReadCase{"seen_lock_gone_auto", seen_with_lock_then_gone, "auto", "kicad_ipc_unreachable", ""},
        ReadCase{"seen_lock_gone_live", seen_with_lock_then_gone, "live", "", "editor_unavailable"},
        ReadCase{"seen_lock_gone_saved", seen_with_lock_then_gone, "saved",
                 "explicitly_requested_after_live_observation", ""},
        ReadCase{"seen_down_auto", seen_then_down, "auto", "", "unsafe_file_fallback"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// The two bad inputs fail in different ways: a wrong value for board_source comes back as an error
// answer, while a missing board fails the Result itself.
TEST(BoardReaders, ArgumentsAreCheckedBeforeKiCadIsAsked) {
  PcbBoardTestRig rig;
  KiCadStandIn kicad;
  // The value is matched by case, so "Saved" is refused even though "saved" is a valid choice.
  auto bad = run_get_layer_list(rig.args({{"board_source", "Saved"}}), rig.context(kicad.address()));
  ASSERT_TRUE(bad);
  EXPECT_EQ(error_json(*bad)["message"],
            "Argument 'board_source' is invalid: must be 'auto', 'live' or 'saved'; got 'Saved'");
  EXPECT_TRUE(kicad.received().empty());
  auto missing = run_get_board_extents(json::object(), rig.context(kicad.address()));
  ASSERT_FALSE(missing);
}

// ---- the saved layer list ----

TEST(SavedLayerList, RowsIdsTypesAndCopperCount) {
  PcbBoardTestRig rig;
  auto r = run_get_layer_list(rig.args({{"board_source", "saved"}}), rig.down());
  ASSERT_TRUE(r);
  json out = board_body(*r);
  EXPECT_EQ(out["count"], 7);  // the entry whose id is not a number is left out
  EXPECT_EQ(out["copper_layer_count"], 4);
  // The board's own name for the layer becomes the display name, while "name" keeps KiCad's fixed
  // name, which other tools can rely on.
  EXPECT_EQ(out["layers"][0], json({{"name", "F.Cu"}, {"display_name", "Top"}, {"id", 0}, {"type", "signal"},
                                    {"user_name", "Top"}, {"copper", true}}));
  // With no name given by the board, display_name falls back to the fixed name and user_name is
  // null, so a caller can tell the two cases apart.
  EXPECT_EQ(out["layers"][5], json({{"name", "Edge.Cuts"}, {"display_name", "Edge.Cuts"}, {"id", 25},
                                    {"type", "user"}, {"user_name", nullptr}, {"copper", false}}));
  EXPECT_EQ(out["layers"][6]["display_name"], "Notes");
  // The copper count is marked as derived because it is counted from the rows and not stored in
  // the file's layer table.
  EXPECT_EQ(out["sources"], json({{"enabled_layers", "saved_board"}, {"layer_ids", "saved_board"},
                                  {"layer_names", "saved_board"}, {"layer_types", "saved_board"},
                                  {"copper_layer_count", "derived"}}));
  // The note belongs to live answers whose ids and types could not be read from the file. Here
  // everything comes from the file.
  EXPECT_FALSE(out.contains("file_backed_fields_note"));

  // A board without a layer table is an error answer and not an empty list, which would read as a
  // board with no layers.
  PcbBoardTestRig no_table("(kicad_pcb (version 20241229))\n");
  auto e = run_get_layer_list(no_table.args({{"board_source", "saved"}}), no_table.down());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->is_error);
  EXPECT_EQ(first_text(*e), "The layer list could not be read from '" + no_table.board().string() +
                                "': no (layers) section in the board file.");
}

TEST(LiveLayerList, KiCadsLayersWithTheFilesIdsAndTypes) {
  PcbBoardTestRig rig;
  KiCadStandIn kicad;
  auto doc = kicad.add_board(rig.board().string());
  kicad.with_state([&](StandInState& st) {
    auto* d = st.find(doc);
    d->enabled_layers = {bt::BL_F_Cu, bt::BL_In1_Cu, bt::BL_B_Cu, bt::BL_User_3};
    d->copper_layer_count = 3;
    // The file calls this layer "Top", so "Top copper" in the answer proves that the live name
    // wins.
    d->layer_names[bt::BL_F_Cu] = "Top copper";
    return 0;
  });
  auto r = run_get_layer_list(rig.args(), rig.context(kicad.address()));
  ASSERT_TRUE(r);
  json out = board_body(*r);
  ASSERT_EQ(out["count"], 4) << out.dump();
  EXPECT_EQ(out["copper_layer_count"], 3);
  EXPECT_EQ(out["layers"][0]["display_name"], "Top copper");
  EXPECT_EQ(out["layers"][0]["id"], 0);
  // A mixed row: that the layer is enabled comes from KiCad, while the id 4 and the type "power"
  // come from the saved file.
  EXPECT_EQ(out["layers"][1], json({{"name", "In1.Cu"}, {"display_name", "In1.Cu"}, {"id", 4}, {"type", "power"},
                                    {"user_name", nullptr}, {"copper", true}}));
  // A layer the saved file does not have yet: nothing file-backed to report.
  EXPECT_EQ(out["layers"][3], json({{"name", "User.3"}, {"display_name", "User.3"}, {"id", nullptr},
                                    {"type", nullptr}, {"user_name", nullptr}, {"copper", false}}));
  EXPECT_EQ(out["sources"]["layer_ids"], "saved_board");
  EXPECT_EQ(out["sources"]["copper_layer_count"], "ipc");

  fs::remove(rig.board());
  auto gone = run_get_layer_list(rig.args(), rig.context(kicad.address()));
  ASSERT_TRUE(gone);
  json g = board_body(*gone);
  EXPECT_EQ(g["sources"]["layer_ids"], "unavailable");
  EXPECT_EQ(g["sources"]["layer_types"], "unavailable");
  EXPECT_TRUE(g["layers"][0]["id"].is_null());
  EXPECT_THAT(g["file_backed_fields_note"].get<std::string>(),
              StartsWith("A layer's id and type have no KiCad IPC equivalent and the saved board file could not be "
                         "read ("));
}

// ---- extents ----

TEST(SavedExtents, MeasuresWhatTheFileDrawsAndCountsTheRest) {
  PcbBoardTestRig rig;
  auto r = run_get_board_extents(rig.args({{"board_source", "saved"}}), rig.down());
  ASSERT_TRUE(r);
  json out = board_body(*r);
  // The footprint's origin square (9.75..10.25, 19.75..20.25) and the track
  // grown by half its width (y -0.125..0.125).
  EXPECT_EQ(out["x_min"], -0.125);
  EXPECT_EQ(out["y_min"], -0.125);
  EXPECT_EQ(out["x_max"], 10.25);
  EXPECT_EQ(out["y_max"], 20.25);
  // The box runs from the track's left edge to the footprint's right edge: 10.25 - (-0.125) =
  // 10.375, and 20.25 + 0.125 = 20.375 for the height. These values are exact binary fractions, so
  // comparing them with plain equality is sound.
  EXPECT_EQ(out["width"], 10.375);
  EXPECT_EQ(out["height"], 20.375);
  // Counts the measured items alone: one footprint and one track. The text and the track without a
  // width are left out of it.
  EXPECT_EQ(out["item_count"], 2);
  EXPECT_EQ(out["measured_item_counts"], json({{"footprints", 1}, {"tracks", 1}}));
  EXPECT_EQ(out["unmeasured_item_counts"], json({{"text", 1}, {"text_only_footprints", 1}}));
  EXPECT_EQ(out["skipped_item_count"], 1);  // the track without a width
  EXPECT_EQ(out["unavailable_item_classes"], json::array());
  EXPECT_EQ(out["shared_kiid_count"], 0);
  EXPECT_EQ(out["source"], "file");
  EXPECT_EQ(out["sources"], json({{"bounds", "saved_board"}}));

  // With nothing else on the board, the footprint's own contribution can be seen: a square of 0.25
  // mm to each side of its origin at (10, 20). Its reference text does not widen the box.
  PcbBoardTestRig footprint_only(
      "(kicad_pcb\n\t(version 20241229)\n\t(footprint \"X:Y\"\n\t\t(at 10 20)\n\t\t(property \"Reference\" \"U1\"\n"
      "\t\t\t(at 0 0 0)\n\t\t)\n\t)\n)\n");
  json fp = board_body(*run_get_board_extents(footprint_only.args({{"board_source", "saved"}}),
                                                  footprint_only.down()));
  EXPECT_EQ(fp["x_min"], 9.75);
  EXPECT_EQ(fp["y_min"], 19.75);
  EXPECT_EQ(fp["x_max"], 10.25);
  EXPECT_EQ(fp["y_max"], 20.25);
}

// With nothing to measure, the bounds are null and not zero, since zeros would read as a real box
// at the origin.
TEST(SavedExtents, ATextOnlyBoardHasNoBox) {
  PcbBoardTestRig rig(fixture_text("setup_named.kicad_pcb"));
  // No board_source is given, and the unreachable reason checked below shows that the default
  // behaves as "auto" does.
  json out = board_body(*run_get_board_extents(rig.args(), rig.down()));
  for (const char* key : {"x_min", "y_min", "x_max", "y_max", "width", "height"}) {
    EXPECT_TRUE(out[key].is_null()) << key;
  }
  EXPECT_EQ(out["item_count"], 0);
  EXPECT_EQ(out["measured_item_counts"], json::object());
  EXPECT_EQ(out["unmeasured_item_counts"], json({{"text", 2}}));
  EXPECT_EQ(out["source_evidence"]["reason"], "kicad_ipc_unreachable");

  // The outer list is never closed, so parsing fails. The answer names the board and appends the
  // parser's reason, of which only the prefix is checked here.
  PcbBoardTestRig broken("(kicad_pcb (version 20241229)");
  auto e = run_get_board_extents(broken.args({{"board_source", "saved"}}), broken.down());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->is_error);
  EXPECT_THAT(first_text(*e), StartsWith("The board extents could not be read from '" + broken.board().string() + "': "));
}

// A KiCad whose item listing comes from a table by object type: a kind can be
// listed or refused, as a KiCad that does not know the kind refuses it.
class ListedKiCad {
 public:
  // The handler keeps a pointer to this object, so an instance must stay where it was built. It is
  // installed in the constructor body, once the tables it reads exist.
  ListedKiCad() {
    kicad.set_handler("kiapi.common.commands.GetItems", [this](const ipc::testing::StandInRequest& q, StandInState&) {
      kiapi::common::commands::GetItems m;
      m.ParseFromString(q.message.value());
      kiapi::common::commands::GetItemsResponse r;
      r.set_status(kiapi::common::types::IRS_OK);
      // A single refused type turns the whole reply into an error and drops the items already
      // added for the types before it, so one request for several kinds gets nothing if any of
      // them is unknown.
      for (int type : m.types()) {
        if (refused.contains(type)) {
          return ipc::testing::StandInReply::error(kiapi::common::AS_BAD_REQUEST, "kind unknown here");
        }
        // Indexing creates an empty entry for a type that was never listed, so such a kind is
        // answered as known but without items, which is not the same as refused.
        for (const auto& item : listed[type]) *r.add_items() = item;
      }
      return ipc::testing::StandInReply::ok(r);
    });
  }
  // Adds an item and its bounding box, both in nanometres and under one id. The box goes into the
  // first document, so a board must have been added before. Boxes are keyed by id alone: a second
  // item with the same id overwrites the first one's box.
  template <typename M>
  void list(int type, const std::string& id, std::string_view name, std::int64_t x, std::int64_t y, std::int64_t w,
            std::int64_t h) {
    M m;
    m.mutable_id()->set_value(id);
    kicad.with_state([&](StandInState& st) {
      listed[type].push_back(ipc::pack_any(m, name));
      auto& b = st.documents[0].boxes[id];
      b.mutable_position()->set_x_nm(x);
      b.mutable_position()->set_y_nm(y);
      b.mutable_size()->set_x_nm(w);
      b.mutable_size()->set_y_nm(h);
      return 0;
    });
  }
  KiCadStandIn kicad;
  // Read by the handler on the stand-in's thread, under its lock.
  std::map<int, std::vector<ipc::AnyItem>> listed;
  // Types put here are answered with AS_BAD_REQUEST. Changes go through with_state, because the
  // handler reads the set on another thread.
  std::set<int> refused;
};

TEST(LiveExtents, KiCadsBoxesRefusedClassesAndSharedIds) {
  PcbBoardTestRig rig;
  ListedKiCad k;
  k.kicad.add_board(rig.board().string());
  k.list<bt::Via>(12, "t1", ipc::message_names::via, 0, 0, 1, 1);  // shares the track's KIID
  k.list<bt::Track>(11, "t1", ipc::message_names::track, -1'000'000, 0, 11'000'000, 250'000);
  k.list<bt::BoardText>(7, "x1", ipc::message_names::text, 20'000'000, 30'000'000, 5'000'000, 1'500'000);
  k.kicad.with_state([&](StandInState&) {
    // This kind is the one the answer reports as "barcodes" below, with the refusal's status and
    // message.
    k.refused.insert(52);
    // Tables and generators are no classes of the extents: never asked for.
    k.refused.insert(ipc::object_type::table);
    k.refused.insert(ipc::object_type::generator);
    return 0;
  });
  auto r = run_get_board_extents(rig.args({{"board_source", "live"}}), rig.context(k.kicad.address()));
  ASSERT_TRUE(r);
  json out = board_body(*r);
  ASSERT_FALSE(r->is_error) << out.dump();
  // The track's box runs from -1 mm to -1 + 11 = 10 mm in x, the text's from 20 to 25 mm in x and
  // from 30 to 31.5 mm in y. The union is therefore -1 to 25 by 0 to 31.5.
  EXPECT_EQ(out["x_min"], -1.0);
  EXPECT_EQ(out["y_min"], 0.0);
  EXPECT_EQ(out["x_max"], 25.0);
  EXPECT_EQ(out["y_max"], 31.5);
  EXPECT_EQ(out["measured_item_counts"], json({{"text", 1}, {"tracks", 1}, {"vias", 1}}));
  EXPECT_EQ(out["item_count"], 3);
  // The via and the track share one id. Both are still counted as items, and the shared id is
  // reported because KiCad's boxes are looked up by id and cannot be told apart.
  EXPECT_EQ(out["shared_kiid_count"], 1);
  // A refused class is reported beside the result and does not fail the call, so the caller knows
  // the box may lack those items.
  EXPECT_EQ(out["unavailable_item_classes"],
            json::array({{{"class", "barcodes"}, {"reason", "refused"}, {"kiapi_status", "AS_BAD_REQUEST"},
                          {"message", "kind unknown here"}}}));
  EXPECT_EQ(out["unmeasured_item_counts"], json::object());
  EXPECT_EQ(out["skipped_item_count"], 0);
  EXPECT_EQ(out["source"], "ipc");
  EXPECT_EQ(out["sources"], json({{"bounds", "ipc"}}));
  // Reaching the board live records it in the session, and that record is what later guards
  // against a file fallback.
  EXPECT_TRUE(rig.session().contains(rig.board()));
}

// The default source is used, which would take the file if KiCad were absent. Once KiCad has been
// reached with the board open, an incomplete reply must be an error, because the file may lag
// behind the editor.
TEST(LiveExtents, ABoxWithoutSizeIsRefusedNotReplacedByTheFile) {
  PcbBoardTestRig rig;
  ListedKiCad k;
  k.kicad.add_board(rig.board().string());
  k.list<bt::Track>(11, "t1", ipc::message_names::track, 0, 0, 1, 1);
  k.kicad.with_state([&](StandInState& st) {
    // The box keeps its position and loses its size, so this differs from an item for which KiCad
    // reports no box at all.
    st.documents[0].boxes["t1"].clear_size();
    return 0;
  });
  auto r = run_get_board_extents(rig.args(), rig.context(k.kicad.address()));
  ASSERT_TRUE(r);
  json e = error_json(*r);
  EXPECT_EQ(e["error"]["kind"], "editor_unavailable");
  EXPECT_EQ(e["message"],
            "KiCad did not complete the board extents for this board: bounding box missing size. Tolvane did not "
            "substitute the saved board file, which may be older than the editor's state. Retry, or ask for "
            "board_source='saved' to inspect the last saved snapshot.");
}

TEST(RecordJson, UnavailableItemClassesAndEdgeCutsCensus) {
  // With no status from KiCad the reason is "undecodable" and the status and message keys are
  // absent. The number of listed items is given instead, as KiCad did list them.
  EXPECT_EQ(unavailable_item_class_json({"zones", std::nullopt, "", 3}),
            json({{"class", "zones"}, {"listed_count", 3}, {"reason", "undecodable"}}));
  std::vector<ipc::AnyItem> items;
  // A null id leaves the field unset and an empty string sets it to empty. The line runs from 0 to
  // 10 mm in x, which the census reports as 10,000,000 nm.
  auto segment = [](const char* layer, const char* id) {
    auto s = ipc::graphic_shape_message(layer, 0.05, 0, 0, 10, 0);
    if (id != nullptr) s.mutable_id()->set_value(id);
    return ipc::pack_any(s, ipc::message_names::shape);
  };
  items.push_back(segment("Edge.Cuts", "s1"));
  items.push_back(segment("Edge.Cuts", ""));
  items.push_back(segment("F.SilkS", "s3"));
  items.push_back(ipc::pack_any(ipc::graphic_arc_message("Edge.Cuts", 0.05, {0, 0}, {1, 1}, {2, 0}),
                                ipc::message_names::shape));
  bt::Track track;
  items.push_back(ipc::pack_any(track, ipc::message_names::track));
  // A shape on Edge.Cuts with no geometry set. It has to be reported as an unknown shape and not
  // skipped, since it is still part of the outline layer.
  bt::BoardGraphicShape shapeless;
  shapeless.set_layer(bt::BL_Edge_Cuts);
  items.push_back(ipc::pack_any(shapeless, ipc::message_names::shape));
  auto census = pcb_board::edge_cuts_census(items);
  // The two straight lines on Edge.Cuts count, including the one with an empty id. The silkscreen
  // line falls out by its layer and the track by its type, while the arc and the empty shape are
  // listed only as kinds.
  EXPECT_EQ(census.segments.size(), 2u);
  EXPECT_EQ(census.segments[0], (pcb_board::EdgeCutsCensus::Segment{0, 0, 10'000'000, 0}));
  // An item with an empty id adds nothing here, so there can be fewer ids than segments.
  EXPECT_EQ(census.ids, std::vector<std::string>{"s1"});
  EXPECT_EQ(census.kinds, (std::vector<std::string>{"arc", "unknown shape"}));
}

TEST(Routines, PointsFiltersAndIds) {
  // Entries without both coordinates, and entries that are no objects, are dropped silently: four
  // entries give two points. A caller that needs a minimum number must count after parsing.
  auto points = parse_point_list(json::parse(R"([{"x":1,"y":2},{"x":3},5,{"x":4.5,"y":-1}])"));
  EXPECT_EQ(points, (std::vector<std::pair<double, double>>{{1, 2}, {4.5, -1}}));
  // Returns nothing for a known type and the offending name otherwise, so the result can go
  // straight into a message. Case matters: "Line" is unknown.
  EXPECT_FALSE(pcb_board::is_unknown_graphic_type("textbox"));
  EXPECT_EQ(pcb_board::is_unknown_graphic_type("Line"), "Line");

  std::vector<std::string> both{"F.Cu", "B.Cu"};
  // An id list that is present but empty matches no zone, while an absent one, as in the next
  // check, does not restrict. Treating the two alike would make an empty selection act on every
  // zone.
  EXPECT_FALSE(board::zone_filter_matches({std::vector<std::string>{}, {}, {}}, "z", "GND", both));
  EXPECT_TRUE(board::zone_filter_matches({{}, {}, "F.Cu"}, "z", "GND", both));
  // A layer filter needs the zone to be on that layer, so a zone with no layers fails it.
  EXPECT_FALSE(board::zone_filter_matches({{}, {}, "F.Cu"}, "z", "GND", {}));
  // Net names are compared by case, so GND and gnd are two different nets.
  EXPECT_FALSE(board::zone_filter_matches({{}, "GND", {}}, "z", "gnd", both));
  // The list of graphic types follows the same rule as the id list: present but empty selects
  // nothing.
  EXPECT_FALSE(pcb_board::graphic_filter_matches({{}, std::vector<std::string>{}, {}}, "g", "line", "Edge.Cuts"));
  EXPECT_TRUE(pcb_board::graphic_filter_matches({std::vector<std::string>{"g"}, {}, "Edge.Cuts"}, "g", "line",
                                                "Edge.Cuts"));

  // Takes the lowest gap and not the number after the highest: with 1, 2 and 4 in use the answer
  // is 3.
  EXPECT_EQ(pcb_board::first_free_id_in_range(1, 30, {1, 2, 4}), 3);
  std::set<std::int32_t> all;
  for (int i = 1; i <= 30; ++i) all.insert(i);
  // With all thirty ids taken there is no result, so the caller has to handle a full range.
  EXPECT_FALSE(pcb_board::first_free_id_in_range(1, 30, all));
  EXPECT_EQ(pcb_board::indent_or_four_spaces(std::nullopt), "    ");
  EXPECT_EQ(pcb_board::indent_or_four_spaces("\t\t"), "\t\t");

  json row = pcb_board::board_layer_row("Cu", "Cu", nullptr);
  // A bare "Cu" is not a copper layer, so the test for copper needs more than the letters at the
  // end of the name.
  EXPECT_EQ(row["copper"], false);
}

// The helper only turns the result of a create into an answer, so the path need not exist. Success
// gives no answer, a file already there gives a conflict, and other failures become plain text
// that names the tool and the path.
TEST(Routines, RulesFileCreationErrors) {
  const fs::path path = "/b/board.kicad_dru";
  EXPECT_FALSE(board::dru_file_create_error(ok(), path));
  auto exists = board::dru_file_create_error(
      sexp::fail_sexp(sexp::SexpError::Io{sexp::IoError{"AlreadyExists", EEXIST, "File exists"}}),
      path);
  ASSERT_TRUE(exists);
  EXPECT_EQ(error_json(tolvane::test::answer_of(*exists))["error"]["kind"], "conflict");
  auto denied = board::dru_file_create_error(std::unexpected(Error("IO error: Permission denied")), path);
  ASSERT_TRUE(denied);
  const CallToolResult denied_answer = tolvane::test::answer_of(*denied);
  EXPECT_EQ(first_text(denied_answer), "set_layer_constraints could not create '" + tolvane::test::shown_path("/b/board.kicad_dru") +
                                     "': IO error: Permission denied");
  // Makes sure this failure is plain text, unlike the JSON object of the conflict above.
  EXPECT_FALSE(denied_answer.first_text()->starts_with("{"));
}

// An exception thrown inside the job must come back as a failed road with a message. It must
// neither escape to the caller nor be taken as permission to edit the file.
TEST(LiveEditDecision, AJobThatEndsAbnormallyFailsTheCall) {
  PcbBoardTestRig rig;
  KiCadStandIn kicad;
  kicad.add_board(rig.board().string());
  auto road = board::run_live_board_edit<int>(
      rig.context(kicad.address()), rig.board(), "board text",
      [](const ipc::IpcClient&, const ipc::DocumentSpecifier&) -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_EQ(road.kind, board::LiveEditContinuation<int>::Kind::Failed);
  EXPECT_THAT(road.error->message(), StartsWith("Thread error: "));
  EXPECT_TRUE(rig.session().contains(rig.board()));  // bound before the job's own work
}

// ---- board info ----

TEST(BoardInfo, LiveFactsWithThePaperFromTheFile) {
  PcbBoardTestRig rig;
  KiCadStandIn kicad;
  auto doc = kicad.add_board(rig.board().string());
  kicad.with_state([&](StandInState& st) {
    // Every title block field differs from the one in the saved file, so an answer that mixed in
    // the file's values would fail the comparison.
    auto* d = st.find(doc);
    kiapi::common::types::TitleBlockInfo tb;
    tb.set_title("Live title");
    tb.set_date("2026-12-17");
    tb.set_revision("C");
    tb.set_company("Live Co");
    d->title_block = tb;
    // The unnamed net with code 0 stands for no connection, so three nets here give a net_count of
    // 2.
    for (auto [name, code] : std::initializer_list<std::pair<const char*, int>>{{"", 0}, {"GND", 1}, {"VCC", 2}}) {
      auto* net = &d->nets.emplace_back();
      net->set_name(name);
      net->mutable_code()->set_value(code);
    }
    return 0;
  });
  auto r = run_get_board_info(rig.args(), rig.context(kicad.address()));
  ASSERT_TRUE(r);
  EXPECT_EQ(board_body(*r), json({{"file", rig.board().string()},
                            {"title", "Live title"},
                            {"date", "2026-12-17"},
                            {"revision", "C"},
                            {"company", "Live Co"},
                            {"paper", "User"},
                            {"paper_size_mm", {{"width", 431.8}, {"height", 279.4}}},
                            {"layer_count", 7},
                            {"copper_layer_count", 2},
                            {"net_count", 2},
                            {"source", "ipc"}}));
  EXPECT_TRUE(rig.session().contains(rig.board()));

  // The live facts do not need the file. Only the paper does, so it becomes null while the source
  // stays "ipc".
  fs::remove(rig.board());
  json gone = board_body(*run_get_board_info(rig.args(), rig.context(kicad.address())));
  EXPECT_TRUE(gone["paper"].is_null());
  EXPECT_TRUE(gone["paper_size_mm"].is_null());
  EXPECT_EQ(gone["source"], "ipc");
}

// The four boards cover a net table with numbers, nets known only by name where they are used, a
// board with hardly any content, and one whose file is gone.
TEST(BoardInfo, SavedFactsInBothNetFormats) {
  PcbBoardTestRig numbered;
  auto r = run_get_board_info(numbered.args(), numbered.down());
  ASSERT_TRUE(r);
  EXPECT_EQ(board_body(*r), json({{"file", numbered.board().string()},
                            {"title", "Setup board"},
                            {"date", "2026-12-01"},
                            {"revision", "B"},
                            {"company", "Tolvane Test"},
                            {"paper", "User"},
                            {"paper_size_mm", {{"width", 431.8}, {"height", 279.4}}},
                            {"layer_count", 7},
                            {"copper_layer_count", 4},
                            {"net_count", 2},
                            {"source", "file"}}));

  // KiCad answering without the board is no reason to refuse: the file answers.
  PcbBoardTestRig named(fixture_text("setup_named.kicad_pcb"));
  KiCadStandIn kicad;
  kicad.add_board(named.folder().board("other.kicad_pcb").string());
  json n = board_body(*run_get_board_info(named.args(), named.context(kicad.address())));
  // A board without title block entries gives empty strings and not null.
  EXPECT_EQ(n["title"], "");
  EXPECT_EQ(n["company"], "");
  EXPECT_EQ(n["paper"], "A3");
  // A size is given for a "User" sheet. For a named format such as A3 the name stands alone.
  EXPECT_TRUE(n["paper_size_mm"].is_null());
  EXPECT_EQ(n["net_count"], 2);  // GND and SIG, named where they are used
  EXPECT_EQ(n["copper_layer_count"], 2);
  EXPECT_EQ(n["source"], "file");
  // Board info names its source only. The evidence object belongs to the two readers that accept
  // board_source.
  EXPECT_FALSE(n.contains("source_evidence"));

  PcbBoardTestRig bare("(kicad_pcb (version 20241229))\n");
  // A file with no paper entry is reported as A4, which is KiCad's default sheet.
  EXPECT_EQ(board_body(*run_get_board_info(bare.args(), bare.down()))["paper"], "A4");

  // With KiCad down and the file gone there is no source left, so the call itself fails instead of
  // returning an answer.
  fs::remove(bare.board());
  auto missing = run_get_board_info(bare.args(), bare.down());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not read or parse " + bare.board().string());
}

// ---- board text ----

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(BoardText, LiveTextIsCreatedInKiCadAndTheFileIsLeftAlone) {
  PcbBoardTestRig rig;
  KiCadStandIn kicad;
  auto doc = kicad.add_board(rig.board().string());
  const std::string before = read_text(rig.board());
  // No layer is given, so the answer and the item KiCad receives both show the default, F.SilkS.
  auto r = run_add_board_text(
      rig.args({{"text", "V1"}, {"x", 12}, {"y", 3.5}, {"size", 2}, {"rotation", 270}}),
      rig.context(kicad.address()));
  ASSERT_TRUE(r);
  EXPECT_EQ(board_body(*r), json({{"text", "V1"}, {"x", 12.0}, {"y", 3.5}, {"layer", "F.SilkS"}, {"size", 2.0},
                            {"source", "ipc"}}));
  EXPECT_EQ(read_text(rig.board()), before);
  kicad.with_state([&](StandInState& st) {
    auto* d = st.find(doc);
    EXPECT_EQ(d->items.size(), 1u);
    bt::BoardText text;
    EXPECT_TRUE(d->items.at(0).UnpackTo(&text));
    EXPECT_EQ(text.text().text(), "V1");
    EXPECT_FALSE(text.id().value().empty());  // KiCad's own KIID
    // Lengths are sent to KiCad in nanometres: 12 mm becomes 12,000,000, and the stroke of 0.15 x
    // 2 = 0.3 mm becomes 300,000.
    EXPECT_EQ(text.text().position().x_nm(), 12'000'000);
    EXPECT_EQ(text.text().attributes().stroke_width().value_nm(), 300'000);  // 0.15 x size
    EXPECT_EQ(text.text().attributes().angle().value_degrees(), -90);        // as KiCad stores 270
    EXPECT_EQ(text.layer(), bt::BL_F_SilkS);
    return 0;
  });
}

// A layer by the name KiCad's editor shows or the board gives it is written
// by KiCad's name; a name that is none of the board's is refused with its
// layers, and the file is left as it was.
TEST(BoardText, ALayerByAnyOfItsNamesIsWrittenByKicadsName) {
  const std::string board =
      "(kicad_pcb (version 20241229) (generator \"pcbnew\")\n  (layers (0 \"F.Cu\" signal) (2 \"B.Cu\" signal) "
      "(5 \"F.SilkS\" user \"F.Silkscreen\") (39 \"User.1\" user \"Notes\"))\n)\n";
  // The first pair uses the name the editor shows and the second a name chosen for a user layer.
  // Both come from the fourth field of a layer's entry.
  for (const auto& [given, written] : {std::pair{"F.Silkscreen", "F.SilkS"}, std::pair{"Notes", "User.1"}}) {
    SCOPED_TRACE(given);
    PcbBoardTestRig rig(board);
    json out = board_body(*run_add_board_text(rig.args({{"text", "A"}, {"x", 1}, {"y", 2}, {"layer", given}}),
                                              rig.down()));
    EXPECT_EQ(out["layer"], written) << out.dump();
    // The file must hold KiCad's fixed name. The given one is only an alias.
    EXPECT_NE(read_text(rig.board()).find("(layer \"" + std::string(written) + "\")"), std::string::npos);
  }
  PcbBoardTestRig rig(board);
  json e = board_body(*run_add_board_text(rig.args({{"text", "A"}, {"x", 1}, {"y", 2}, {"layer", "Nowhere"}}),
                                          rig.down()));
  // The reason lists each layer with its other name in brackets, so the caller can pick a valid
  // one without a second call.
  EXPECT_EQ(e["error"]["reason"], "'Nowhere' is not a layer of this board; its layers are F.Cu, B.Cu, F.SilkS "
                                  "(\"F.Silkscreen\"), User.1 (\"Notes\")")
      << e.dump();
  EXPECT_EQ(read_text(rig.board()), board);
}

TEST(BoardText, SavedTextWithQuotesBackslashesAndALineBreak) {
  PcbBoardTestRig rig;
  const std::string before = read_text(rig.board());
  auto r = run_add_board_text(
      rig.args({{"text", "say \"hi\" C:\\x\nline 2"}, {"x", 1}, {"y", 2.5}, {"layer", "B.SilkS"}, {"size", 2.5}}),
      rig.down());
  ASSERT_TRUE(r);
  json out = board_body(*r);
  ASSERT_FALSE(r->is_error) << out.dump();
  EXPECT_EQ(out["text"], "say \"hi\" C:\\x\nline 2");
  EXPECT_EQ(out["source"], "file");
  EXPECT_EQ(out["layer"], "B.SilkS");
  // A write to the file has to explain itself: the answer carries both conditions that allowed it,
  // an unreachable KiCad and no lock beside the board.
  EXPECT_EQ(out["fallback_reason"],
            json({{"kind", "transport_unreachable"},
                  {"message", "KiCad IPC is unreachable and no exact-board sibling lock was present."}}));
  EXPECT_THAT(out["warning"].get<std::string>(),
              StartsWith("KiCad IPC was unreachable, so Tolvane could not contact a live editor; no exact-board "
                         "sibling lock was present. This board has not been observed live"));

  const std::string after = read_text(rig.board());
  // The last parenthesis closes the board's outer list. The new text has to go directly before it,
  // so everything up to this offset must stay byte for byte the same.
  const std::size_t close = before.rfind(')');
  EXPECT_EQ(after.substr(0, close), before.substr(0, close));
  EXPECT_EQ(after.substr(after.size() - 2), ")\n");
  // What lies between the old closing position and the final ")\n" is exactly the inserted text.
  const std::string item = after.substr(close, after.size() - close - 2);
  EXPECT_THAT(item, StartsWith("\n  (gr_text \"say \\\"hi\\\" C:\\\\x\\nline 2\"\n    (at 1 2.5 0)\n    (layer "
                               "\"B.SilkS\")\n    (effects (font (size 2.5 2.5) (thickness 0.15)))\n    (uuid \""));
  EXPECT_THAT(item, ::testing::EndsWith("\")\n  )"));
  // KiCad reads it back as one text with the caller's characters.
  auto tree = sexp::sexp_parse(after);
  ASSERT_TRUE(tree);
  auto texts = sexp::sexp_children_named(tree->root(), "gr_text");
  // The fixture's own text comes first and the new one second, as it was added at the end.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1].element(1)->text(), "say \"hi\" C:\\x\nline 2");
}

// Board text goes only into a board: a sheet, by its name or by its first
// token, is refused and keeps every byte.
TEST(BoardText, ASheetIsNeverGivenBoardText) {
  PcbBoardTestRig rig;
  const std::string sheet = "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n)\n";
  // The first file is a sheet by its extension, the second has a board's extension but a sheet's
  // content, so checking the name alone would let the second through.
  for (const char* name : {"sheet.kicad_sch", "renamed.kicad_pcb"}) {
    const fs::path p = rig.folder().board(name, sheet);
    auto r = run_add_board_text(json{{"board", p.string()}, {"text", "T"}, {"x", 0}, {"y", 0}}, rig.down());
    // Either form of refusal will do, an error answer or a failed Result. What matters is that the
    // file keeps its content.
    if (r) {
      EXPECT_TRUE(r->is_error) << name << " " << *r->first_text();
    } else {
      EXPECT_NE(r.error().message().find("is not a KiCad board file"), std::string::npos) << name << " "
                                                                                       << r.error().describe();
    }
    EXPECT_EQ(read_text(p), sheet) << name;
  }
}

TEST(BoardText, AnUnknownLayerIsRefusedBeforeAnythingIsTouched) {
  PcbBoardTestRig rig;
  KiCadStandIn kicad;
  kicad.add_board(rig.board().string());
  const std::string before = read_text(rig.board());
  // The board names its F.Cu "Top", so "Bottom" is no name of it.
  for (const char* layer : {"F.Silks", "Bottom", "In31.Cu", "User.01", "F.SilkS\") (layer \"B.Cu"}) {
    // The names are near misses: a wrong spelling, a name this board does not use, an inner layer
    // beyond KiCad's thirty, a number with a leading zero, and one with a quote and parentheses
    // that would end the layer entry early if written as given.
    auto r = run_add_board_text(rig.args({{"text", "T"}, {"x", 0}, {"y", 0}, {"layer", layer}}),
                                          rig.context(kicad.address()));
    ASSERT_TRUE(r);
    json e = error_json(*r);
    EXPECT_EQ(e["error"]["kind"], "invalid_argument") << layer;
    EXPECT_EQ(e["error"]["field"], "layer");
  }
  EXPECT_EQ(read_text(rig.board()), before);
  // A missing coordinate is refused by the same early checks and is not taken as zero.
  auto missing = run_add_board_text(rig.args({{"text", "T"}, {"y", 0}}), rig.context(kicad.address()));
  EXPECT_EQ(error_json(*missing)["message"], "Argument 'x' is invalid: missing or not a number");
  // Checked after all the calls, so none of the refusals, the missing x included, reached KiCad.
  EXPECT_TRUE(kicad.received().empty());
}

TEST(BoardText, LockAndEarlierLiveCallsKeepTheFileAsItIs) {
  PcbBoardTestRig rig;
  const std::string before = read_text(rig.board());
  json args = rig.args({{"text", "T"}, {"x", 0}, {"y", 0}});

  // A lock beside the board means an editor may hold it with unsaved changes, even though KiCad
  // cannot be reached. The file must not be written then.
  rig.create_lock();
  json locked = error_json(*run_add_board_text(args, rig.down()));
  EXPECT_EQ(locked["error"]["kind"], "unsafe_file_fallback");
  EXPECT_EQ(locked["error"]["reason"], "kicad_lock_present");
  // Without the lock, the refusal further down can only come from the session's memory of the live
  // call.
  rig.remove_lock();

  // Reached live once in this run; KiCad has gone since.
  {
    KiCadStandIn kicad;
    kicad.add_board(rig.board().string());
    auto live = run_add_board_text(args, rig.context(kicad.address()));
    ASSERT_EQ(board_body(*live)["source"], "ipc");
  }
  json seen = error_json(*run_add_board_text(args, rig.down()));
  EXPECT_EQ(seen["error"]["kind"], "unsafe_file_fallback");
  EXPECT_EQ(seen["error"]["reason"], "board_previously_observed_live");
  EXPECT_THAT(seen["message"].get<std::string>(),
              StartsWith("Tolvane previously reached KiCad with this board open, but IPC is now unreachable. The "
                         "saved board file may be older than unsaved editor state"));
  // Covers all three calls: the two refusals, and the live one, which added its text in KiCad
  // alone.
  EXPECT_EQ(read_text(rig.board()), before);
}

// A KiCad that lists its open boards without this one is proof enough that writing the file is
// allowed. A KiCad that cannot answer the question is not.
TEST(BoardText, KiCadAnsweringWithoutTheBoardAllowsTheFile) {
  PcbBoardTestRig rig;
  KiCadStandIn kicad;
  kicad.add_board(rig.folder().board("other.kicad_pcb").string());
  json out = board_body(*run_add_board_text(rig.args({{"text", "T"}, {"x", 0}, {"y", 0}}),
                                                rig.context(kicad.address())));
  EXPECT_EQ(out["source"], "file");
  EXPECT_EQ(out["fallback_reason"]["kind"], "board_not_open");
  // The message names what KiCad does have open, so the caller can spot a wrong path.
  EXPECT_THAT(out["fallback_reason"]["message"].get<std::string>(), HasSubstr("other.kicad_pcb"));
  EXPECT_EQ(count_of(read_text(rig.board()), "(gr_text "), 2u);

  KiCadStandIn refusing;
  // The readers take the saved file on this same status. An edit is refused, because whether the
  // board is open remains unknown.
  refusing.add_fault(kBoardOpenDocuments, board_status_fault(kiapi::common::AS_UNIMPLEMENTED), -1);
  auto r = run_add_board_text(rig.args({{"text", "T"}, {"x", 0}, {"y", 0}}),
                                        rig.context(refusing.address()));
  EXPECT_TRUE(r->is_error);
  EXPECT_THAT(first_text(*r), StartsWith("KiCAD rejected the board text over IPC: "));
  // Still 2: the one text from the fixture and the one from the first call. The refused call added
  // nothing.
  EXPECT_EQ(count_of(read_text(rig.board()), "(gr_text "), 2u);
}

// A file system that lets another writer change the board just before the
// guarded write takes the document lock.
class BoardConcurrentWriter : public tolvane::test::PathFileSystem {
 public:
  BoardConcurrentWriter(fs::path board, std::string text) : board_(std::move(board)), text_(std::move(text)) {}
  platform::SysResult<void> lock(platform::FileHandle file, bool exclusive) override {
    // Only the first exclusive lock triggers the other writer. The flag is set before the write,
    // so a lock taken while writing cannot start it again.
    if (exclusive && !fired_) {
      fired_ = true;
      write_text(board_, text_);
    }
    // The real lock is taken after the change, so the guarded write meets a board that no longer
    // matches what it had read.
    return platform::FileSystem::lock(file, exclusive);
  }

 private:
  fs::path board_;
  std::string text_;
  bool fired_ = false;
};

TEST(BoardText, AChangeMadeInBetweenIsKeptAndReportedAsAConflict) {
  PcbBoardTestRig rig;
  std::string theirs = read_text(rig.board());
  // Put before the last parenthesis, so the other writer's board stays well formed and the
  // conflict can only come from its changed content.
  theirs.insert(theirs.rfind(')'), "\t(gr_text \"THEIRS\" (at 0 0 0) (layer \"F.SilkS\"))\n");
  BoardConcurrentWriter other(rig.board(), theirs);
  CallToolResult r;
  {
    // The replaced file system is in force only for the call. The comparison afterwards reads the
    // board through the normal one.
    platform::ScopedFileSystem scoped(other);
    r = *run_add_board_text(rig.args({{"text", "MINE"}, {"x", 0}, {"y", 0}}), rig.down());
  }
  json e = error_json(r);
  EXPECT_EQ(e["error"]["kind"], "conflict");
  EXPECT_EQ(e["error"]["paths"], json::array({rig.board().string()}));
  // The other writer's text survives and "MINE" is absent: on a conflict the call gives way and
  // does not merge.
  EXPECT_EQ(read_text(rig.board()), theirs);
}

// A replacement that fails before the new text takes the board's name (a
// full disk fails the scratch file's write; a refused rename leaves the
// target as it was, since a rename is atomic) wrote nothing: the answer says
// so, names the board, and the board is byte for byte what it was.
TEST(BoardText, AReplacementThatFailsBeforeItsRenameWroteNothingAndSaysSo) {
  struct Case {
    const char* name;
    int write_error;   // 0: the write succeeds
    int rename_error;  // 0: the rename succeeds
  };
  for (const Case& c : {Case{"full disk", ENOSPC, 0}, Case{"refused rename", 0, EIO}}) {
    struct Failing : tolvane::test::PathFileSystem {
      // Zero means the call goes on to the real file system, so each case breaks exactly one step
      // of the replacement.
      int write_error = 0, rename_error = 0;
      platform::SysResult<std::size_t> write(platform::FileHandle f, const char* data, std::size_t size) override {
        if (write_error) return std::unexpected(write_error);
        return FileSystem::write(f, data, size);
      }
      platform::SysResult<void> rename(const fs::path& a, const fs::path& b) override {
        if (rename_error) return std::unexpected(rename_error);
        return FileSystem::rename(a, b);
      }
    } failing;
    failing.write_error = c.write_error;
    failing.rename_error = c.rename_error;
    PcbBoardTestRig rig;
    const std::string before = read_text(rig.board());
    // Starts as a failure only to have a value to assign to. The result has to outlive the block,
    // so that the checks run after the file system is restored.
    Result<CallToolResult> r = fail("not run");
    {
      platform::ScopedFileSystem scoped(failing);
      r = run_add_board_text(rig.args({{"text", "MINE"}, {"x", 0}, {"y", 0}}), rig.down());
    }
    // This failure is a failed Result, not an error answer. Should the call succeed after all, its
    // text is printed to help find out why.
    ASSERT_FALSE(r) << c.name << ": " << (r && r->first_text() ? *r->first_text() : std::string());
    const std::string message = r.error().describe();
    EXPECT_NE(message.find("add_board_text could not write '" + platform::display_path(rig.board()) + "'"),
              std::string::npos)
        << c.name << ": " << message;
    // The inner error has to carry the board's path too. A replacement goes through a scratch
    // file, whose name would mean nothing to the caller.
    EXPECT_NE(message.find(" at path \"" + platform::display_path(rig.board()) + "\""), std::string::npos)
        << c.name << ": the error names the board: " << message;
    EXPECT_TRUE(message.ends_with("Nothing was written.")) << c.name << ": " << message;
    EXPECT_EQ(read_text(rig.board()), before) << c.name;
  }
}

}  // namespace
}  // namespace tolvane::core::test
