// The pcb_components toolset: its tools as tools/list shows them, the
// live-footprint frame's outcome mappings, and find, list, move and rotate
// against the KiCad stand-in and small saved boards with real sibling locks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "../../../src/tools/pcb_components/component_tools.hpp"
#include "../../support/board_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/board/live_job_results.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/tools/toolsets.hpp"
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
using ::testing::Not;
using ::testing::StartsWith;
using tolvane::test::answer_of;

constexpr const char* kOpenDocuments = "kiapi.common.commands.GetOpenDocuments";
constexpr const char* kUpdateItems = "kiapi.common.commands.UpdateItems";

// The toolset served through the tool-call pipeline.
class PcbComponentsServed : public ::testing::Test {
 protected:
  // Prepares the context before the first call: starter toolsets, then the validators for meta
  // tools, then the options, and only then load_toolset, which itself goes through the meta-tool
  // path. With ipc_address set to a dead address, calls in this fixture find KiCad unreachable, so
  // a tool either takes the saved-file road or reports that it needs KiCad.
  void SetUp() override {
    ServerContext& ctx = tools_.context();
    for (const auto& name : kStarterToolsets) ctx.router->load(name);
    ctx.meta_tool_validators = compile_meta_tool_validators();
    ctx.options.ipc_address = folder_.dead_address();
    // Not the kicad-cli that PATH may name on this machine.
    ctx.options.kicad_cli = "/nonexistent/kicad-cli";
    // The assertion ends SetUp as a fatal failure, and gtest then skips the test body, so a
    // toolset that does not load is not mistaken for a fault in one of its tools.
    ASSERT_TRUE(call_meta_tool("load_toolset", json{{"name", "pcb_components"}}, tools_.shared()));
  }
  // Keeps just the `error` member of the refusal, so the tests can index `kind` and `field`
  // directly.
  json refusal(const std::string& name, json args) { return tools_.refused(name, std::move(args))["error"]; }

  // Declared first, so it is constructed before the folder and the tool context and destroyed
  // after both. Keep it ahead of them, or the context would be built before the isolation is in
  // place.
  tolvane::test::IsolatedState state_;
  BoardFolder folder_;
  tolvane::test::ToolCall tools_{{}};
};

TEST_F(PcbComponentsServed, MoveThroughThePipelineEditsTheClosedBoard) {
  const fs::path board = folder_.board("served.kicad_pcb", fixture_text("closed.kicad_pcb"));
  // The fixture has R1 at (100, 50) turned 90°. Moving it to (101, 52) must rewrite the first two
  // numbers and keep the third, which is why the text looked for below is `(at 101 52 90)`.
  CallToolResult r = tools_.call("move_component", json{{"board", board.string()}, {"reference", "R1"}, {"x", 101}, {"y", 52}});
  ASSERT_FALSE(r.is_error) << first_text(r);
  json b = json::parse(first_text(r));
  EXPECT_EQ(b["source"], "file");
  // No lock lies beside the board and this session has not seen it live, so an unreachable KiCad
  // allows the file edit; the answer still has to say why the file was used.
  EXPECT_EQ(b["fallback_reason"]["kind"], "transport_unreachable");
  EXPECT_THAT(read_text(board), HasSubstr("(at 101 52 90)"));
}

TEST_F(PcbComponentsServed, ArgumentsAreRefusedBeforeTheHandler) {
  const std::string board = folder_.board("a.kicad_pcb", fixture_text("closed.kicad_pcb")).string();
  const std::string before = read_text(board);
  // The other four arguments are valid and would move R1, so the unknown `board_source` key is the
  // one thing that can cause the refusal. The unchanged file then shows that the extra key was not
  // just dropped and the move carried out.
  json extra = refusal("move_component", json{{"board", board}, {"reference", "R1"}, {"x", 1}, {"y", 2},
                                              {"board_source", "saved"}});
  EXPECT_EQ(extra["kind"], "invalid_argument");
  EXPECT_EQ(read_text(board), before) << "the handler never ran";

  json missing = refusal("place_component", json{{"board", board}, {"reference", "R9"}});
  EXPECT_EQ(missing["field"], "footprint");

  EXPECT_EQ(refusal("flip_component", json{{"board", board}, {"reference", "R1"}, {"layer", "In1.Cu"}})["kind"],
            "invalid_argument");
  // A fractional pixel count is refused, not rounded.
  EXPECT_EQ(refusal("get_board_2d_view", json{{"board", board}, {"width", 640.5}})["kind"], "invalid_argument");
  // A number written as text is not converted. The same value is passed straight to the tool body
  // in the MoveRotateArguments test, where the body refuses it on its own.
  EXPECT_EQ(refusal("rotate_component", json{{"board", board}, {"reference", "R1"}, {"rotation", "90"}})["field"],
            "rotation");
  // The unknown key `z` sits inside one placement, so this checks that validation goes down into
  // the array items and does not stop at the top level.
  json item_extra = refusal("set_component_placements",
                            json{{"board", board},
                                 {"placements", {{{"reference", "R1"}, {"x", 1}, {"y", 1}, {"rotation", 0}, {"z", 1}}}}});
  EXPECT_EQ(item_extra["kind"], "invalid_argument");
  EXPECT_EQ(refusal("set_component_placements", json{{"board", board}, {"placements", json::array()}})["kind"],
            "invalid_argument");
}

// Every own tool has its body: a live-only one reached through the pipeline
// with no KiCad listening says so, and writes nothing.
TEST_F(PcbComponentsServed, LiveOnlyToolsAnswerWithoutKiCad) {
  const auto tools = pcb_components_tools();
  // The loop takes the leading 16 entries of the list, and the second condition keeps the index in
  // range if the list is shorter. With just a board path many calls may fail for want of other
  // arguments; that is accepted here, since the one text ruled out is the placeholder for a tool
  // without a body.
  for (std::size_t i = 0; i < 16 && i < tools.size(); ++i) {
    CallToolResult r = tools_.call(tools[i].name, json{{"board", "/nowhere/a.kicad_pcb"}});
    // An error result may carry no text, in which case first_text() is null and must not be
    // dereferenced.
    if (r.is_error && r.first_text() != nullptr) {
      EXPECT_THAT(*r.first_text(), ::testing::Not(HasSubstr("is not available in this build"))) << tools[i].name;
    }
  }
  // This call has its arguments complete, so it gets past validation and has to fail on the
  // connection, which gives the text a live-only tool uses.
  CallToolResult r = tools_.call("delete_component", json{{"board", "/nowhere/a.kicad_pcb"}, {"reference", "R1"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(first_text(r), StartsWith("KiCAD must be running with the board loaded (IPC error: "));
}

// ---- footprints in the stand-in ----

bt::FootprintInstance footprint(const std::string& ref, double x, double y, double angle = 0, int layer = 3) {
  // Takes millimetres and stores nanometres: footprint("R1", 10, 10) sits at 10'000'000 on both
  // axes. The default layer 3 is listed as F.Cu and 34 as B.Cu in the list test below.
  bt::FootprintInstance fp;
  fp.mutable_reference_field()->mutable_text()->mutable_text()->set_text(ref);
  fp.mutable_value_field()->mutable_text()->mutable_text()->set_text("10k");
  fp.mutable_position()->set_x_nm(ipc::mm_to_nm(x));
  fp.mutable_position()->set_y_nm(ipc::mm_to_nm(y));
  fp.mutable_orientation()->set_value_degrees(angle);
  fp.set_layer(static_cast<bt::BoardLayer>(layer));
  auto* def = fp.mutable_definition();
  def->mutable_id()->set_library_nickname("Resistor_SMD");
  def->mutable_id()->set_entry_name("R_0603");
  // The pad is placed in board coordinates, 1 mm to the right of the footprint whatever `angle`
  // is. It is the definition's first item, and the rotation tests rely on both facts when they
  // read items(0) and work out where it should land.
  bt::Pad pad;
  pad.set_number("1");
  pad.mutable_position()->set_x_nm(ipc::mm_to_nm(x + 1));
  pad.mutable_position()->set_y_nm(ipc::mm_to_nm(y));
  *def->add_items() = ipc::pack_any(pad, ipc::message_names::pad);
  return fp;
}

// Works on its own copy and appends the box after the pad, so the box becomes item 1. An empty box
// is enough, because the rotation is refused for containing one at all.
bt::FootprintInstance with_text_box(bt::FootprintInstance fp) {
  bt::BoardTextBox box;
  *fp.mutable_definition()->add_items() = ipc::pack_any(box, ipc::message_names::text_box);
  return fp;
}

// Builds by hand the state an inspection gives when the lock cannot be read. Changing real file
// permissions would not do, since a test run as root reads the file anyway.
sexp::KicadLockState unreadable_lock(const fs::path& board) {
  sexp::KicadLockState state;
  state.kind = sexp::KicadLockState::Kind::unreadable;
  state.lock_path = BoardFolder::lock_of(board);
  state.error = EACCES;
  state.error_text = "Permission denied (os error 13)";
  return state;
}

Fault status_fault(int status) {
  Fault f;
  f.status = status;
  f.error_message = "scripted";
  return f;
}

// A KiCad that reports every update done but keeps the board as it was.
StandInReply accept_updates_without_storing(const StandInRequest& q, StandInState& st) {
  // The reply is OK at every level, for the request as a whole and for each item. The sole sign
  // that the edit did not take is the content of the returned items, so a tool that checks just
  // the status codes would report success.
  cmd::UpdateItems m;
  m.ParseFromString(q.message.value());
  cmd::UpdateItemsResponse r;
  r.set_status(kiapi::common::types::IRS_OK);
  for (const auto& item : m.items()) {
    auto* u = r.add_updated_items();
    u->mutable_status()->set_code(cmd::ISC_OK);
    // KiCad answers with the item as it holds it: here, unchanged.
    *u->mutable_item() = item;
    // Looks for the held item with the same id and puts it in place of the one sent. With R1 held
    // at x = 10 mm and a move to 110.5 mm, the reply therefore says 10 mm. The empty-id check
    // keeps two items without ids from counting as the same item; if nothing matches, the item
    // goes back as it was sent.
    for (const auto& doc : st.documents)
      for (const auto& held : doc.items)
        if (const std::string id = ipc::testing::item_kiid(held); !id.empty() && id == ipc::testing::item_kiid(item))
          *u->mutable_item() = held;
  }
  return StandInReply::ok(r);
}

// One saved board (the closed-board fixture: R1 at (100, 50) turned 90°, U1
// with a text box at (120, 60)), a stand-in KiCad, a board session of its own
// and a lock inspector a test can make fail.
class Rig {
 public:
  // The session gets a lock inspector that captures `this`, so a Rig must stay where it was built:
  // a copy or a move would leave the session asking the old object. The tests keep each Rig as a
  // local for this reason.
  Rig() : board_(folder_.board("a.kicad_pcb", fixture_text("closed.kicad_pcb"))), session_(inspector()) {}

  const fs::path& board() const { return board_; }
  BoardFolder& folder() { return folder_; }
  KiCadStandIn& kicad() { return kicad_; }
  BoardSession& session() { return session_; }
  // Reads the disk again at each call, so a value kept from before a tool call can be compared
  // with one taken after it.
  std::string saved() const { return read_text(board_); }
  void create_lock() const { write_text(BoardFolder::lock_of(board_), "kicad"); }
  void remove_lock() const { fs::remove(BoardFolder::lock_of(board_)); }
  // The flag is looked at on every inspection, so setting it also affects the session and any
  // context made earlier.
  void make_lock_unreadable() { unreadable_ = true; }

  // KiCad holds the board, with the given footprints.
  ipc::DocumentSpecifier open_board(const std::vector<bt::FootprintInstance>& footprints) {
    // Footprints are added in the order given, and the tests index live_footprints() by that
    // order. They need not agree with the saved file, and most cases place R1 elsewhere so that
    // the two sources can be told apart.
    ipc::DocumentSpecifier spec = kicad_.add_board(board_.string());
    for (const auto& fp : footprints) kicad_.add_item(spec, fp);
    return spec;
  }
  std::string address() const { return kicad_.address(); }
  std::string dead() { return folder_.dead_address(); }

  // The context borrows the rig's session by pointer, so it must not outlive the rig. Each context
  // from one rig shares that session, which is how a board seen live in one call affects the next,
  // even when the next call uses a different address.
  LiveBoardContext context(std::string address) {
    LiveBoardContext c;
    c.ipc_address = std::move(address);
    c.session = &session_;
    c.inspect_lock = inspector();
    return c;
  }

  // The footprints the stand-in now holds, decoded.
  std::vector<bt::FootprintInstance> live_footprints() {
    return kicad_.with_state([](StandInState& st) {
      std::vector<bt::FootprintInstance> out;
      // Reads the first open document; at() throws if no board is open. Parsing the bytes does not
      // check the item's type, so this depends on the boards here holding nothing but footprints
      // at the top level.
      for (const auto& item : st.documents.at(0).items) {
        bt::FootprintInstance fp;
        if (fp.ParseFromString(item.value())) out.push_back(fp);
      }
      return out;
    });
  }
  // The footprint of the last UpdateItems request, as sent.
  std::optional<bt::FootprintInstance> last_update_sent() {
    // Goes through all requests and lets later ones overwrite earlier ones. Updates with several
    // items are passed over, so the result is empty when no single-item update was sent.
    std::optional<bt::FootprintInstance> out;
    for (const auto& r : kicad_.requests()) {
      if (r.type_name != kUpdateItems) continue;
      cmd::UpdateItems m;
      m.ParseFromString(r.message.value());
      bt::FootprintInstance fp;
      if (m.items_size() == 1 && fp.ParseFromString(m.items(0).value())) out = fp;
    }
    return out;
  }

 private:
  // The choice is made when the inspector is called, not when it is created. Unless a test asks
  // for the unreadable state, the real inspection runs on the real sibling file.
  KicadLockInspector inspector() {
    return [this](const fs::path& document) {
      return unreadable_ ? unreadable_lock(document) : sexp::inspect_kicad_lock(document);
    };
  }
  // Members are built in this order: board_ needs folder_ to exist, and the inspector handed to
  // session_ reads unreadable_, which must have its value by then. Reordering them would let a
  // constructor use something not yet built.
  BoardFolder folder_;
  fs::path board_;
  bool unreadable_ = false;
  KiCadStandIn kicad_;
  BoardSession session_;
};

// Uses EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value. A
// failed result gives a null json after recording the failure, and text that is not JSON gives a
// discarded value instead of throwing.
json body_of(const Result<CallToolResult>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().describe(": "));
  if (!r) return json();
  EXPECT_FALSE(r->is_error) << first_text(*r);
  return json::parse(first_text(*r), nullptr, false);
}

// ---- move and rotate: which road, or which refusal ----

enum class Tool { Move, Rotate };

// Both edits differ from the saved R1, so a file edit is sure to show: the move takes x from 100
// to 110.5 with y left at 50, and the rotation takes 90° to 180°. The arguments go through the
// tool's own reader and body, without the router or its validation.
Result<CallToolResult> run(Tool tool, Rig& rig, const std::string& address, const std::string& reference = "R1") {
  LiveBoardContext ctx = rig.context(address);
  if (tool == Tool::Move) {
    return ::tolvane::test::run_body(
        pcb_components::read_move_component, pcb_components::move_component,
        json{{"board", rig.board().string()}, {"reference", reference}, {"x", 110.5}, {"y", 50}}, ctx);
  }
  return ::tolvane::test::run_body(pcb_components::read_rotate_component, pcb_components::rotate_component,
                                   json{{"board", rig.board().string()}, {"reference", reference}, {"rotation", 180}},
                                   ctx);
}

// One situation on the way to a board. `file_edited` is false by default, so a case that expects
// the saved file to change has to say so, and the others are held to leaving it byte for byte as
// it was.
struct RoadCase {
  std::string name;
  // Prepares the rig and returns the address the call uses.
  std::function<std::string(Rig&)> setup;
  // Checks the result; the saved file is compared by the test itself.
  std::function<void(Tool, Rig&, const Result<CallToolResult>&)> check;
  bool file_edited = false;
};

// A refusal arrives as a successful Result that holds an error answer, so the Result is checked
// first. The assertion returns from this helper alone; the calling check goes on and may record
// further failures.
void expect_unsafe(const Result<CallToolResult>& r, const std::string& reason) {
  ASSERT_TRUE(r);
  json e = error_json(*r);
  EXPECT_EQ(e["error"]["kind"], "unsafe_file_fallback") << e.dump();
  EXPECT_EQ(e["error"]["reason"], reason) << e.dump();
}

// On the saved road the answer gives place and angle for both tools, so the half that was not
// edited must still show the fixture's values: 90° after a move, (100, 50) after a rotation. The
// live answers in `board_open` are shorter and give just what was asked for.
void expect_saved(Tool tool, const Result<CallToolResult>& r, const std::string& kind) {
  json b = body_of(r);
  EXPECT_EQ(b["source"], "file");
  EXPECT_EQ(b["fallback_reason"]["kind"], kind);
  EXPECT_THAT(b["warning"].get<std::string>(),
              HasSubstr("This board has not been observed live during the current Tolvane server session"));
  if (tool == Tool::Move) {
    EXPECT_EQ(b["moved"], "R1");
    EXPECT_EQ(b["x"], 110.5);
    EXPECT_EQ(b["y"], 50.0);
    EXPECT_EQ(b["rotation"], 90.0);
  } else {
    EXPECT_EQ(b["rotated"], "R1");
    EXPECT_EQ(b["rotation"], 180.0);
    EXPECT_EQ(b["x"], 100.0);
    EXPECT_EQ(b["y"], 50.0);
  }
}

// A function-local static is built at the first call, so the table is ready whenever the suite
// below asks for it, and the returned reference stays valid for the whole run.
const std::vector<RoadCase>& road_cases() {
  static const std::vector<RoadCase> cases = {
      {"board_open",
       [](Rig& rig) {
         // R1 is at (10, 10) here and at (100, 50) in the file, so an answer or an edit drawn from
         // the wrong source would show.
         rig.open_board({footprint("R1", 10, 10), footprint("R2", 20, 10)});
         return rig.address();
       },
       [](Tool tool, Rig& rig, const Result<CallToolResult>& r) {
         json b = body_of(r);
         EXPECT_EQ(b["source"], "ipc");
         EXPECT_FALSE(b.contains("fallback_reason"));
         auto live = rig.live_footprints();
         if (tool == Tool::Move) {
           // Comparing the whole object also shows that there are no further keys, such as a
           // warning or a rotation the move did not set.
           EXPECT_EQ(b, (json{{"moved", "R1"}, {"x", 110.5}, {"y", 50.0}, {"source", "ipc"}}));
           EXPECT_EQ(live[0].position().x_nm(), 110'500'000);
         } else {
           EXPECT_EQ(b, (json{{"rotated", "R1"}, {"rotation", 180.0}, {"source", "ipc"}}));
           EXPECT_EQ(live[0].orientation().value_degrees(), 180);
         }
         // A live success is remembered. That memory is what makes a later file edit of the same
         // board refusable, as the seen_live cases show.
         EXPECT_TRUE(rig.session().contains(rig.board()));
       }},
      {"endpoint_unhandled",
       [](Rig& rig) {
         // KiCad answers, but with a refusal. This must not be taken for an unreachable KiCad: a
         // running editor might hold the board, so the saved file is left alone and the error is
         // passed on.
         rig.kicad().add_fault(kOpenDocuments, status_fault(kiapi::common::AS_UNHANDLED), -1);
         return rig.address();
       },
       [](Tool tool, Rig&, const Result<CallToolResult>& r) {
         ASSERT_TRUE(r);
         EXPECT_TRUE(r->is_error);
         const std::string label = tool == Tool::Move ? "footprint move" : "footprint rotation";
         EXPECT_THAT(first_text(*r), StartsWith("KiCAD rejected the " + label + " over IPC: "));
         EXPECT_THAT(first_text(*r), HasSubstr("The board file was not modified \u2014 KiCAD is reachable"));
       }},
      {"unreachable_no_lock", [](Rig& rig) { return rig.dead(); },
       [](Tool tool, Rig&, const Result<CallToolResult>& r) {
         // Three conditions together open the file road: no connection, no lock and no earlier
         // live sighting. The next cases break one condition at a time.
         expect_saved(tool, r, "transport_unreachable");
         EXPECT_THAT(body_of(r)["warning"].get<std::string>(),
                     StartsWith("KiCad IPC was unreachable, so Tolvane could not contact a live editor; no "
                                "exact-board sibling lock was present. This board has not been observed live"));
       },
       true},
      {"unreachable_lock_present",
       [](Rig& rig) {
         // The lock says an editor may hold the board although it cannot be reached. Writing the
         // file could then clash with changes held in that editor.
         rig.create_lock();
         return rig.dead();
       },
       [](Tool, Rig&, const Result<CallToolResult>& r) { expect_unsafe(r, "kicad_lock_present"); }},
      {"unreachable_lock_unreadable",
       [](Rig& rig) {
         // A lock that cannot be examined does not prove the board closed, so it refuses the edit
         // as a present lock does, under a reason of its own.
         rig.make_lock_unreadable();
         return rig.dead();
       },
       [](Tool, Rig&, const Result<CallToolResult>& r) { expect_unsafe(r, "kicad_lock_unreadable"); }},
      {"seen_live_then_unreachable",
       [](Rig& rig) {
         // Marks the board as seen without any real contact and with no lock beside it. With no
         // lock then, its absence now says nothing about whether KiCad has closed the board, so
         // the edit stays refused.
         rig.session().remember_live_board(rig.board());
         return rig.dead();
       },
       [](Tool, Rig&, const Result<CallToolResult>& r) {
         expect_unsafe(r, "board_previously_observed_live");
         EXPECT_THAT(error_json(*r)["message"].get<std::string>(),
                     StartsWith("Tolvane previously reached KiCad with this board open, but IPC is now unreachable."));
       }},
      {"seen_live_then_closed",
       [](Rig& rig) {
         // Here KiCad can be reached and lists another board. The earlier sighting still blocks
         // the file road with the same reason; just the message tells this case from the
         // unreachable one.
         rig.session().remember_live_board(rig.board());
         rig.kicad().add_board(rig.folder().board("other.kicad_pcb").string());
         return rig.address();
       },
       [](Tool, Rig&, const Result<CallToolResult>& r) {
         expect_unsafe(r, "board_previously_observed_live");
         EXPECT_THAT(error_json(*r)["message"].get<std::string>(),
                     StartsWith("Tolvane previously reached KiCad with this board open, and KiCad no longer has it "
                                "open."));
       }},
      {"other_board_open",
       [](Rig& rig) {
         // The same open board as in the case before, but without the earlier sighting: the file
         // may be edited, and the fallback reason names the board KiCad does have open.
         rig.kicad().add_board(rig.folder().board("other.kicad_pcb").string());
         return rig.address();
       },
       [](Tool tool, Rig& rig, const Result<CallToolResult>& r) {
         expect_saved(tool, r, "board_not_open");
         EXPECT_THAT(body_of(r)["fallback_reason"]["message"].get<std::string>(),
                     HasSubstr((rig.folder().path() / "other.kicad_pcb").string()));
       },
       true},
      {"ambiguous_binding",
       [](Rig& rig) {
         // Two open documents carry the same board path under different projects, so the path
         // alone matches both. The tool refuses instead of taking the first match.
         rig.kicad().add_board(rig.board().string(), std::pair{std::string("a"), rig.folder().path().string()});
         rig.kicad().add_board(rig.board().string(), std::pair{std::string("b"), rig.folder().path().string()});
         return rig.address();
       },
       [](Tool, Rig&, const Result<CallToolResult>& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(error_json(*r)["error"]["kind"], "ambiguous_target");
       }},
      {"stale_binding",
       [](Rig& rig) {
         rig.open_board({footprint("R1", 10, 10)});
         // KiCad closes the board just after it is bound and opens another
         // holding the same footprints: the edit, which names the bound
         // board, is refused and nothing changes on the other.
         rig.kicad().set_handler(kOpenDocuments, [calls = 0](const StandInRequest&, StandInState& st) mutable {
           // The reply is filled before the name is changed. The first call thus still reports
           // a.kicad_pcb, which gets bound, while the second reports other.kicad_pcb. Changing the
           // name first would make the board look not open from the start and test a different
           // road. The lambda is mutable so that its counter lasts between calls.
           cmd::GetOpenDocumentsResponse reply;
           *reply.add_documents() = st.documents.at(0).spec;
           if (calls++ == 0) st.documents.at(0).spec.set_board_filename("other.kicad_pcb");
           return StandInReply::ok(reply);
         });
         return rig.address();
       },
       [](Tool, Rig& rig, const Result<CallToolResult>& r) {
         ASSERT_TRUE(r);
         EXPECT_EQ(error_json(*r)["error"]["kind"], "stale_target");
         EXPECT_THAT(error_json(*r)["message"].get<std::string>(), HasSubstr("other.kicad_pcb"));
         // The mismatch has to be noticed before the edit goes out. The other board also holds an
         // R1, so an edit sent to it could have succeeded unnoticed.
         EXPECT_EQ(rig.kicad().count(kUpdateItems), 0u);
         auto held = rig.live_footprints();
         ASSERT_EQ(held.size(), 1u);
         EXPECT_EQ(held[0].position().x_nm(), 10'000'000);
         EXPECT_EQ(held[0].orientation().value_degrees(), 0);
       }},
      {"readback_disagrees",
       [](Rig& rig) {
         rig.open_board({footprint("R1", 10, 10)});
         rig.kicad().set_handler(kUpdateItems, accept_updates_without_storing);
         return rig.address();
       },
       [](Tool, Rig&, const Result<CallToolResult>& r) {
         ASSERT_TRUE(r);
         json e = error_json(*r);
         EXPECT_EQ(e["error"]["kind"], "ipc_outcome_unknown");
         // KiCad reported success while showing the old position, so it is unknown whether the
         // edit took effect. The caller is told not to simply repeat it.
         EXPECT_EQ(e["error"]["retry_safe"], false);
       }},
      {"reference_held_twice_live",
       [](Rig& rig) {
         // The two R1 stand at different places so that the check can show that neither moved, not
         // just that one of them stayed.
         rig.open_board({footprint("R1", 10, 10), footprint("R1", 30, 30)});
         return rig.address();
       },
       [](Tool, Rig& rig, const Result<CallToolResult>& r) {
         ASSERT_TRUE(r);
         // Tolvane's own check: KiCad never received an edit to refuse.
         EXPECT_THAT(first_text(*r), StartsWith("Tolvane did not send the footprint"));
         EXPECT_THAT(first_text(*r), HasSubstr("Footprint reference 'R1' is ambiguous"));
         EXPECT_THAT(first_text(*r), Not(HasSubstr("KiCAD rejected")));
         EXPECT_EQ(rig.kicad().count(kUpdateItems), 0u);
         auto live = rig.live_footprints();
         EXPECT_EQ(live[0].position().x_nm(), 10'000'000);
         EXPECT_EQ(live[1].position().x_nm(), 30'000'000);
       }},
      {"footprint_missing_live",
       [](Rig& rig) {
         // The saved file does have an R1, but the live board is the one that counts once it is
         // bound. A footprint missing there is an error and not a reason to fall back to the file.
         rig.open_board({footprint("R2", 10, 10)});
         return rig.address();
       },
       [](Tool tool, Rig& rig, const Result<CallToolResult>& r) {
         ASSERT_TRUE(r);
         const std::string label = tool == Tool::Move ? "footprint move" : "footprint rotation";
         EXPECT_THAT(first_text(*r),
                     StartsWith("Tolvane did not send the " + label + " to KiCad: Footprint 'R1' not found. Nothing "
                                "was changed on the board KiCad holds open"));
         EXPECT_EQ(rig.kicad().count(kUpdateItems), 0u);
         EXPECT_TRUE(rig.session().contains(rig.board())) << "bound before the footprint was looked for";
       }},
  };
  return cases;
}

class MoveRotateRoads : public ::testing::TestWithParam<RoadCase> {};

TEST_P(MoveRotateRoads, ChooseTheRoadOrRefuse) {
  const RoadCase& c = GetParam();
  for (Tool tool : {Tool::Move, Tool::Rotate}) {
    SCOPED_TRACE(tool == Tool::Move ? "move" : "rotate");
    Rig rig;
    const std::string before = rig.saved();
    // The saved text is taken before the setup and the address comes out of it, so the setup has
    // to run between the two lines around it. The file is compared last, after the case's own
    // checks.
    std::string address = c.setup(rig);
    auto r = run(tool, rig, address);
    c.check(tool, rig, r);
    if (c.file_edited) {
      EXPECT_NE(rig.saved(), before);
    } else {
      EXPECT_EQ(rig.saved(), before) << "the saved board was not touched";
    }
  }
}

// Uses the case name as the test name. gtest wants such names unique and made of letters, digits
// and underscores, so a new case has to follow that.
INSTANTIATE_TEST_SUITE_P(Table, MoveRotateRoads, ::testing::ValuesIn(road_cases()),
                         [](const ::testing::TestParamInfo<RoadCase>& info) { return info.param.name; });

// The counterpart of `seen_live_then_unreachable`. There no lock existed when the board was seen;
// here one did, so its later disappearance is evidence that KiCad closed the board, and the file
// road opens again.
TEST(MoveRotate, SeenLiveWithTheLockIsAcceptedOnceTheLockIsGone) {
  for (Tool tool : {Tool::Move, Tool::Rotate}) {
    Rig rig;
    rig.open_board({footprint("R1", 10, 10)});
    rig.create_lock();
    body_of(run(tool, rig, rig.address()));  // live, seen with the lock present
    const std::string before = rig.saved();

    // Same board and session, now with a dead address. While the lock is still there the refusal
    // names the lock and not the earlier sighting.
    auto refused = run(tool, rig, rig.dead());
    expect_unsafe(refused, "kicad_lock_present");
    EXPECT_EQ(rig.saved(), before);

    rig.remove_lock();  // KiCad closed cleanly
    expect_saved(tool, run(tool, rig, rig.dead()), "transport_unreachable");
  }
}

TEST(MoveRotate, AReferenceHeldTwiceIsRefusedOnTheSavedRoad) {
  for (Tool tool : {Tool::Move, Tool::Rotate}) {
    Rig rig;
    std::string text = fixture_text("closed.kicad_pcb");
    // Renames U1 in place so that the file holds R1 twice. The quotes are part of the search, so a
    // longer name starting with U1 is not hit, and if the fixture lost its U1, replace() would
    // throw instead of leaving the test without its duplicate.
    text.replace(text.find("\"U1\""), 4, "\"R1\"");
    write_text(rig.board(), text);
    auto r = run(tool, rig, rig.dead());
    ASSERT_TRUE(r);
    json e = error_json(*r);
    EXPECT_EQ(e["error"]["kind"], "invalid_argument");
    EXPECT_EQ(e["error"]["field"], "reference");
    EXPECT_THAT(e["message"].get<std::string>(), StartsWith("Footprint reference 'R1' appears more than once"));
    // Compares with the altered text, as that is what was on disk when the tool ran.
    EXPECT_EQ(rig.saved(), text);
  }
}

TEST(MoveRotate, SavedRoadNamesAMissingFootprint) {
  Rig rig;
  const std::string before = rig.saved();
  // The board has an R1, so asking for `r1` shows that references are matched with case, on the
  // saved road as on the live one.
  auto r = run(Tool::Move, rig, rig.dead(), "r1");
  ASSERT_TRUE(r);
  EXPECT_EQ(error_json(*r)["message"],
            "Footprint 'r1' is not on this board, so there was nothing to update. The board file was not modified.");
  EXPECT_EQ(rig.saved(), before);
}

// ---- what is sent, and what is written ----

TEST(MoveRotateUnits, LiveMovesRoundHalfNanometresAwayFromZero) {
  // The inputs are 2.5 and -2.5 nm. Cutting off the fraction or rounding to even would give 2 and
  // -2; rounding half away from zero gives 3 and -3. The negative value also rules out adding a
  // half and rounding down, which would give -2.
  for (auto [mm, nm] : {std::pair{0.0000025, 3}, std::pair{-0.0000025, -3}}) {
    Rig rig;
    rig.open_board({footprint("R1", 0, 0)});
    auto r = ::tolvane::test::run_body(pcb_components::read_move_component, pcb_components::move_component,
                                       json{{"board", rig.board().string()}, {"reference", "R1"}, {"x", mm}, {"y", 10}},
                                       rig.context(rig.address()));
    json b = body_of(r);
    // Expects 0.000003 for an input of 0.0000025: the answer reports the rounded place and does
    // not echo the argument.
    EXPECT_EQ(b["x"], nm / 1e6) << "the answer gives the place KiCad holds";
    auto sent = rig.last_update_sent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->position().x_nm(), nm) << mm;
    EXPECT_EQ(sent->position().y_nm(), 10'000'000);
  }
}

TEST(MoveRotateUnits, IntegerArgumentsComeBackAsFloats) {
  Rig rig;
  rig.open_board({footprint("R1", 0, 0)});
  auto r = ::tolvane::test::run_body(pcb_components::read_move_component, pcb_components::move_component,
                                     json{{"board", rig.board().string()}, {"reference", "R1"}, {"x", 10}, {"y", 5}},
                                     rig.context(rig.address()));
  ASSERT_TRUE(r);
  // The raw text is compared, since the JSON library treats 10 and 10.0 as equal and a comparison
  // of parsed values would miss the difference. It also fixes the key order, which is
  // alphabetical.
  EXPECT_EQ(first_text(*r), R"({"moved":"R1","source":"ipc","x":10.0,"y":5.0})");
}

// Takes the rotation as json so that a test can also pass a value of the wrong type.
Result<CallToolResult> rotate(Rig& rig, const std::string& address, json rotation, const std::string& ref = "R1") {
  return ::tolvane::test::run_body(
      pcb_components::read_rotate_component, pcb_components::rotate_component,
      json{{"board", rig.board().string()}, {"reference", ref}, {"rotation", std::move(rotation)}},
      rig.context(address));
}

// Pads are stored in board coordinates, so a rotation has to move them along with the footprint.
// Going from 30° to 90° turns them by 60°: the offset (1, 0) becomes (0.5, -0.866025) mm. Using
// the target angle as the turn would put the pad at (10, 9) instead.
TEST(MoveRotateUnits, LiveRotationIsAbsoluteAndTurnsThePadsByTheDifference) {
  Rig rig;
  rig.open_board({footprint("R1", 10, 10, 30)});
  body_of(rotate(rig, rig.address(), 90));
  auto fp = rig.live_footprints().at(0);
  EXPECT_EQ(fp.orientation().value_degrees(), 90);
  bt::Pad pad;
  ASSERT_TRUE(pad.ParseFromString(fp.definition().items(0).value()));
  // (11, 10) turned by 60° about (10, 10), KiCad's y pointing down.
  EXPECT_EQ(pad.position().x_nm(), 10'500'000);
  EXPECT_EQ(pad.position().y_nm(), 10'000'000 - 866'025);
  EXPECT_EQ(fp.position().x_nm(), 10'000'000) << "the footprint stays where it is";
}

TEST(MoveRotateUnits, AnglesLiveAsGivenSavedInKiCadsRange) {
  Rig rig;
  rig.open_board({footprint("R1", 10, 10)});
  json live = body_of(rotate(rig, rig.address(), 450));
  EXPECT_EQ(live["rotation"], 90.0) << "the answer gives the angle KiCad holds";
  auto sent = rig.last_update_sent();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->orientation().value_degrees(), 450) << "sent as given";
  EXPECT_EQ(rig.live_footprints().at(0).orientation().value_degrees(), 90) << "KiCad keeps its own range";

  Rig saved;
  // R1 is saved at 90° in the fixture, the very angle 450° reduces to. It is first turned to 0 so
  // that the next check cannot pass on the old value.
  body_of(rotate(saved, saved.dead(), 0));
  EXPECT_EQ(body_of(rotate(saved, saved.dead(), 450))["rotation"], 90.0);
  EXPECT_THAT(saved.saved(), HasSubstr("(at 100 50 90)"));
  // -180 becomes 180, so the saved range includes the positive end and leaves out the negative
  // one.
  EXPECT_EQ(body_of(rotate(saved, saved.dead(), -180))["rotation"], 180.0);
  EXPECT_THAT(saved.saved(), HasSubstr("(at 100 50 180)"));
}

TEST(MoveRotateUnits, TextBoxesTurnLiveOnlyByRightAngles) {
  Rig rig;
  // U1 starts at 0° and U2 at 45°, because the limit applies to the turn and not to the target. U1
  // to 45° is a turn of 45° and is refused; U2 to 135° is a turn of 90° and goes through, although
  // 135 is itself no multiple of 90.
  rig.open_board({with_text_box(footprint("U1", 10, 10)), with_text_box(footprint("U2", 20, 20, 45))});
  auto refused = rotate(rig, rig.address(), 45, "U1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(first_text(*refused),
            "Tolvane did not send the footprint rotation to KiCad: cannot rotate a footprint containing a textbox "
            "by a non-90° angle; use a multiple of 90°. Nothing was changed on the board KiCad holds open, and the "
            "board file was not modified.");
  EXPECT_EQ(rig.kicad().count(kUpdateItems), 0u);
  body_of(rotate(rig, rig.address(), 135, "U2"));
  EXPECT_EQ(rig.live_footprints().at(1).orientation().value_degrees(), 135);
}

// KiCad 10 sends every rectangle with a corner radius, 0 for a plain one.
TEST(MoveRotateUnits, PlainRectanglesTurnLiveByAnyAngleRoundedOnesByRightAngles) {
  // Adds a square from (9, 9) to (11, 11) mm behind the pad, so it is item 1 of the definition.
  // The radius is set even when it is 0, so the tool has to look at its value and cannot go by
  // whether the field is there.
  auto with_rectangle = [](bt::FootprintInstance fp, std::int64_t radius_nm) {
    bt::BoardGraphicShape rect;
    auto& r = *rect.mutable_shape()->mutable_rectangle();
    r.mutable_top_left()->set_x_nm(9'000'000);
    r.mutable_top_left()->set_y_nm(9'000'000);
    r.mutable_bottom_right()->set_x_nm(11'000'000);
    r.mutable_bottom_right()->set_y_nm(11'000'000);
    r.mutable_corner_radius()->set_value_nm(radius_nm);
    *fp.mutable_definition()->add_items() = ipc::pack_any(rect, ipc::message_names::shape);
    return fp;
  };
  Rig rig;
  rig.open_board({with_rectangle(footprint("C2", 10, 10), 0), with_rectangle(footprint("C3", 20, 20), 250'000)});
  EXPECT_EQ(body_of(rotate(rig, rig.address(), 45, "C2"))["rotation"], 45.0);
  bt::BoardGraphicShape turned;
  // Four axis-parallel edges turned by 45° no longer fit a shape given by two opposite corners, so
  // the rectangle has to come back as a polygon.
  ASSERT_TRUE(turned.ParseFromString(rig.live_footprints().at(0).definition().items(1).value()));
  EXPECT_TRUE(turned.shape().has_polygon()) << "a plain rectangle off the axes is its four corners";

  auto refused = rotate(rig, rig.address(), 45, "C3");
  ASSERT_TRUE(refused);
  EXPECT_THAT(first_text(*refused), StartsWith("Tolvane did not send the footprint rotation to KiCad: cannot rotate "
                                               "a footprint containing a rounded-rectangle graphic"));
  EXPECT_EQ(rig.kicad().count(kUpdateItems), 1u) << "only C2's update was sent";
  // The same rounded rectangle is accepted for a right-angle turn, so the refusal above depends on
  // the angle and not on the shape alone.
  body_of(rotate(rig, rig.address(), 90, "C3"));
}

TEST(MoveRotateArguments, ReadInOrderAndRefusedBeforeAnythingIsContacted) {
  Rig rig;
  LiveBoardContext ctx = rig.context(rig.address());
  // Two things are wrong here: `board` is missing and `reference` is a number. The error names the
  // board, so that one is read first. It also comes back as a failed Result, while the bad
  // arguments below come back as error answers.
  auto no_board = ::tolvane::test::run_body(pcb_components::read_rotate_component, pcb_components::rotate_component,
                                            json{{"reference", 5}}, ctx);
  ASSERT_FALSE(no_board);
  EXPECT_EQ(no_board.error().message(), "Missing required argument: 'board'");

  auto text_angle = rotate(rig, rig.address(), "90");
  ASSERT_TRUE(text_angle);
  EXPECT_EQ(error_json(*text_angle)["message"], "Argument 'rotation' is invalid: missing or not a number");
  auto bad_ref = ::tolvane::test::run_body(pcb_components::read_move_component, pcb_components::move_component,
                                           json{{"board", rig.board().string()}, {"x", 1}, {"y", 1}}, ctx);
  ASSERT_TRUE(bad_ref);
  EXPECT_EQ(error_json(*bad_ref)["message"], "Argument 'reference' is invalid: missing or not a string");
  // JSON `true` must not pass as the number 1.
  auto bad_y =
      ::tolvane::test::run_body(pcb_components::read_move_component, pcb_components::move_component,
                                json{{"board", rig.board().string()}, {"reference", "R1"}, {"x", 1}, {"y", true}}, ctx);
  ASSERT_TRUE(bad_y);
  EXPECT_EQ(error_json(*bad_y)["error"]["field"], "y");
  EXPECT_TRUE(rig.kicad().requests().empty());
}

// ---- find and list ----

TEST(FindAndList, RowsInKiCadsOrderWithSortedKeys) {
  Rig rig;
  // A footprint with neither value nor library id, on the back, at a small negative x. Its row
  // must still have all its keys, with empty strings for what is missing.
  bt::FootprintInstance bare = footprint("J1", -0.0001, 5, 90, 34);
  bare.clear_value_field();
  bare.mutable_definition()->clear_id();
  // R1 appears twice at different places. The editing tools refuse such a pair, but reading lists
  // both, and find returns the first.
  rig.open_board({footprint("R2", 10.5, 20, 90), footprint("R1", 1, 2), bare, footprint("R1", 3, 4, 0, 34)});
  LiveBoardContext ctx = rig.context(rig.address());

  auto list = ::tolvane::test::run_body(pcb_components::read_board_request, pcb_components::get_component_list,
                                        json{{"board", rig.board().string()}}, ctx);
  ASSERT_TRUE(list);
  // Checks the text and not the parsed object, because the order of keys and the form of the
  // numbers are lost in parsing.
  EXPECT_THAT(first_text(*list), StartsWith(R"({"components":[{"footprint":"Resistor_SMD:R_0603","layer":"F.Cu",)"
                                            R"("reference":"R2","rotation":90.0,"value":"10k","x":10.5,"y":20.0},)"));
  json b = body_of(list);
  EXPECT_EQ(b["count"], 4);
  std::vector<std::string> refs;
  for (const auto& row : b["components"]) refs.push_back(row["reference"]);
  EXPECT_EQ(refs, (std::vector<std::string>{"R2", "R1", "J1", "R1"}));
  EXPECT_EQ(b["components"][2], (json{{"footprint", ""}, {"layer", "B.Cu"}, {"reference", "J1"}, {"rotation", 90.0},
                                      {"value", ""}, {"x", -0.0001}, {"y", 5.0}}));

  json found = body_of(::tolvane::test::run_body(pcb_components::read_reference_request, pcb_components::find_component,
                                                 json{{"board", rig.board().string()}, {"reference", "R1"}}, ctx));
  // Row 1 is the R1 at (1, 2). The other R1, at (3, 4) on the back, differs in place and layer, so
  // picking it would fail the comparison.
  EXPECT_EQ(found, b["components"][1]) << "the first R1 KiCad lists";
  EXPECT_FALSE(found.contains("source"));

  auto lower = ::tolvane::test::run_body(pcb_components::read_reference_request, pcb_components::find_component,
                                         json{{"board", rig.board().string()}, {"reference", "r2"}}, ctx);
  ASSERT_TRUE(lower);
  EXPECT_TRUE(lower->is_error);
  EXPECT_EQ(first_text(*lower), "Footprint 'r2' not found");
}

TEST(FindAndList, EmptyBoardAndArgumentOrder) {
  Rig rig;
  // The board is open but holds nothing. An empty list is a normal answer with a count of 0, not
  // an error.
  rig.open_board({});
  LiveBoardContext ctx = rig.context(rig.address());
  EXPECT_EQ(first_text(::tolvane::test::run_body(pcb_components::read_board_request, pcb_components::get_component_list,
                                                 json{{"board", rig.board().string()}}, ctx)
                           .value()),
            R"({"components":[],"count":0})");

  auto no_board = ::tolvane::test::run_body(pcb_components::read_board_request, pcb_components::get_component_list,
                                            json::object(), ctx);
  ASSERT_FALSE(no_board);
  EXPECT_EQ(no_board.error().message(), "Missing required argument: 'board'");
  // find reads `reference` first.
  auto neither = ::tolvane::test::run_body(pcb_components::read_reference_request, pcb_components::find_component,
                                           json::object(), ctx);
  ASSERT_TRUE(neither);
  EXPECT_EQ(error_json(*neither)["error"]["field"], "reference");
  // With `reference` supplied the complaint moves on to the board. Together with the call before
  // it, this shows the order of reading.
  auto find_no_board = ::tolvane::test::run_body(pcb_components::read_reference_request, pcb_components::find_component,
                                                 json{{"reference", "R1"}}, ctx);
  ASSERT_FALSE(find_no_board);
  EXPECT_EQ(find_no_board.error().message(), "Missing required argument: 'board'");
}

// Reading has no saved-file road, so an unreachable KiCad or a different open board ends in an
// error here, where the editing tools might have used the file.
TEST(FindAndList, LiveOnlyFailures) {
  Rig rig;
  // The same arguments also go to the list tool, whose reader needs just the board and is not
  // troubled by the extra reference.
  const json args{{"board", rig.board().string()}, {"reference", "R1"}};
  auto down = ::tolvane::test::run_body(pcb_components::read_reference_request, pcb_components::find_component, args,
                                        rig.context(rig.dead()));
  ASSERT_TRUE(down);
  EXPECT_THAT(first_text(*down), StartsWith("KiCAD must be running with the board loaded (IPC error: "));

  // Seen live earlier: still the plain unreachable text, never a file refusal.
  rig.session().remember_live_board(rig.board());
  auto seen = ::tolvane::test::run_body(pcb_components::read_board_request, pcb_components::get_component_list, args,
                                        rig.context(rig.dead()));
  ASSERT_TRUE(seen);
  EXPECT_THAT(first_text(*seen), StartsWith("KiCAD must be running with the board loaded (IPC error: "));

  // By now the session remembers the board as seen live, yet the answer is `wrong_document` and
  // not the file refusal the editing tools give: with no file edit in question, the memory does
  // not matter.
  rig.kicad().add_board(rig.folder().board("other.kicad_pcb").string());
  auto other = ::tolvane::test::run_body(pcb_components::read_reference_request, pcb_components::find_component, args,
                                         rig.context(rig.address()));
  ASSERT_TRUE(other);
  json e = error_json(*other);
  EXPECT_EQ(e["error"]["kind"], "wrong_document");
  EXPECT_THAT(e["message"].get<std::string>(), HasSubstr("Tolvane did not read or modify another board."));

  // A rig of its own, so that the session starts without the sighting recorded above and the last
  // check means something.
  Rig unhandled;
  unhandled.kicad().add_fault(kOpenDocuments, status_fault(kiapi::common::AS_UNHANDLED), -1);
  auto refused =
      ::tolvane::test::run_body(pcb_components::read_board_request, pcb_components::get_component_list,
                                json{{"board", unhandled.board().string()}}, unhandled.context(unhandled.address()));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->is_error);
  EXPECT_THAT(first_text(*refused), HasSubstr("AS_UNHANDLED"));
  // A refused binding must not count as a live sighting, or later saved edits of this board would
  // be blocked without cause.
  EXPECT_FALSE(unhandled.session().contains(unhandled.board()));
}

// ---- the mappings of outcomes that are not live data ----

LiveBoardOutcome outcome(LiveBoardOutcome::Kind kind, std::string text) {
  // Sets kind and text and leaves the other fields at their defaults; the one test that needs
  // `failure_text` sets it itself.
  LiveBoardOutcome o;
  o.kind = kind;
  o.text = std::move(text);
  return o;
}

TEST(LiveJobMappings, PrefixMappingKeepsUnknownAndRecoveredOutcomesStructured) {
  using K = LiveBoardOutcome::Kind;
  // An unknown or recovered outcome must keep its machine-readable kind, since a caller decides
  // from it whether to retry. Flattening it into prefixed text would lose that.
  json unknown = error_json(answer_of(prefixed_failure("IPC align error: ", outcome(K::OutcomeUnknown, "commit c1"))));
  EXPECT_EQ(unknown["error"]["kind"], "ipc_outcome_unknown");
  EXPECT_EQ(unknown["error"]["reason"], "commit c1");
  json recovered = error_json(answer_of(prefixed_failure("IPC array error: ", outcome(K::BatchRecovered, "late"))));
  EXPECT_EQ(recovered["error"]["kind"], "ipc_batch_recovered");
  EXPECT_EQ(recovered["error"]["drop_confirmed"], true);

  // These five kinds say no more than that the job did not happen, so they reduce to the caller's
  // prefix followed by the text.
  for (K kind : {K::Failed, K::EndpointRefused, K::Unreachable, K::NotOpen, K::TargetMismatch}) {
    CallToolResult r = answer_of(prefixed_failure("IPC align error: ", outcome(kind, "why")));
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(first_text(r), "IPC align error: why");
  }
  // The text of this kind is about falling back to the saved file, which does not concern a tool
  // that has no such road. The mapping therefore takes `failure_text`, the underlying connection
  // error.
  LiveBoardOutcome seen = outcome(K::PreviouslyObservedLive, "Tolvane previously reached KiCad ...");
  seen.failure_text = "connection refused";
  EXPECT_EQ(first_text(answer_of(prefixed_failure("IPC array error: ", seen))), "IPC array error: connection refused");
  // A job that broke inside is an error of the server and not a refusal: refusal_of gives null,
  // and the message carries no prefix.
  Error job = prefixed_failure("IPC align error: ", outcome(K::JobFailed, "Thread error: boom"));
  EXPECT_EQ(refusal_of(job), nullptr);
  EXPECT_EQ(job.message(), "Thread error: boom");
}

TEST(LiveJobMappings, LiveOnlyMappingByOutcome) {
  using K = LiveBoardOutcome::Kind;
  // The three plain kinds each get their own wording: a failure passes through as it is, a
  // refusing endpoint is explained as a KiCad without a PCB editor, and an unreachable one asks
  // for KiCad to be running. In the last two the underlying text is kept in brackets.
  EXPECT_EQ(first_text(answer_of(live_only_failure(outcome(K::Failed, "busy")))), "busy");
  EXPECT_EQ(first_text(answer_of(live_only_failure(outcome(K::EndpointRefused, "AS_UNHANDLED: no handler")))),
            "The board is not open in a KiCad PCB editor: the KiCad reached runs without one (KiCad answered: "
            "AS_UNHANDLED: no handler). Open the board in KiCad's PCB editor and retry.");
  EXPECT_EQ(first_text(answer_of(live_only_failure(outcome(K::Unreachable, "refused")))),
            "KiCAD must be running with the board loaded (IPC error: refused)");
  EXPECT_EQ(error_json(answer_of(live_only_failure(outcome(K::OutcomeUnknown, "x"))))["error"]["kind"],
            "ipc_outcome_unknown");
  EXPECT_EQ(error_json(answer_of(live_only_failure(outcome(K::BatchRecovered, "x"))))["error"]["kind"],
            "ipc_batch_recovered");
  // Treated as in the prefixed mapping, so a broken job looks the same whichever mapping a tool
  // uses.
  Error job = live_only_failure(outcome(K::JobFailed, "Thread error: x"));
  EXPECT_EQ(refusal_of(job), nullptr);
  EXPECT_EQ(job.message(), "Thread error: x");
}

}  // namespace
}  // namespace tolvane::core::test
