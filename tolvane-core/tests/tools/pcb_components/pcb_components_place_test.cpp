// Placing, duplicating, flipping and batch-placing footprints: against the
// KiCad stand-in (which keeps whole nanometres, assigns its own KIIDs and
// restores a dropped commit) and a small saved board in a project with its
// own footprint library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "../../support/board_support.hpp"
#include "../../support/library_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "tolvane_core/board/board_session.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/items.hpp"
#include "../../../src/tools/pcb_components/component_tools.hpp"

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
using ::testing::StartsWith;

constexpr const char* kOpenDocuments = "kiapi.common.commands.GetOpenDocuments";
constexpr const char* kCreateItems = "kiapi.common.commands.CreateItems";
constexpr const char* kGetItems = "kiapi.common.commands.GetItems";
constexpr const char* kUpdateItems = "kiapi.common.commands.UpdateItems";
constexpr const char* kBeginCommit = "kiapi.common.commands.BeginCommit";
constexpr const char* kFlipItems = "kiapi.board.commands.FlipItems";
constexpr const char* kDeleteItems = "kiapi.common.commands.DeleteItems";

// Reads from the suite's own fixture folder, whereas the Rig's board file comes through the shared
// fixture_text helper.
std::string library_fixture(const std::string& name) {
  return read_text(fs::path(TOLVANE_TEST_FIXTURES) / "pcb_components" / name);
}

Fault status_fault(int status, bool run_handler = false) {
  Fault f;
  f.status = status;
  f.error_message = "scripted";
  f.run_handler = run_handler;
  return f;
}

bt::FootprintInstance footprint(const std::string& ref, double x, double y, double angle = 0, int layer = 3,
                                const std::string& net = "") {
  bt::FootprintInstance fp;
  fp.mutable_reference_field()->mutable_text()->mutable_text()->set_text(ref);
  fp.mutable_value_field()->mutable_text()->mutable_text()->set_text("10k");
  // Positions travel as whole nanometres, so 1 mm is stored as 1,000,000.
  fp.mutable_position()->set_x_nm(ipc::mm_to_nm(x));
  fp.mutable_position()->set_y_nm(ipc::mm_to_nm(y));
  fp.mutable_orientation()->set_value_degrees(angle);
  fp.set_layer(static_cast<bt::BoardLayer>(layer));
  auto* def = fp.mutable_definition();
  def->mutable_id()->set_library_nickname("Resistor_SMD");
  def->mutable_id()->set_entry_name("R_0402");
  // One pad is enough, and it matters that it is one: the library's R_0402 has three, so the
  // duplicate test can tell whether a copy was built from the library or from this instance.
  bt::Pad pad;
  pad.set_number("1");
  // With no net name the pad's net stays unset. A name such as GND is passed to prove that a copy
  // does not take the source's connections along.
  if (!net.empty()) pad.mutable_net()->set_name(net);
  pad.mutable_position()->set_x_nm(ipc::mm_to_nm(x + 1));
  pad.mutable_position()->set_y_nm(ipc::mm_to_nm(y));
  *def->add_items() = ipc::pack_any(pad, ipc::message_names::pad);
  return fp;
}

// A project folder with its own fp-lib-table (Resistor_SMD:R_0402), the
// closed-board fixture as its board (R1 at (100, 50) turned 90°, U1 at
// (120, 60)), a stand-in KiCad and a board session of its own.
class Rig {
 public:
  // The board is written into the same folder as fp-lib-table, so the table's ${KIPRJMOD} path
  // leads to the library in p/libs. KiCad has no board open yet: a test calls open_board or
  // open_other_board, or uses the dead address to exercise the saved file.
  Rig() : session_(sexp::inspect_kicad_lock) {
    k_.file("p/fp-lib-table",
            library_test::fp_table(library_test::lib_line("Resistor_SMD", "${KIPRJMOD}/libs/Resistor_SMD.pretty")));
    k_.file("p/libs/Resistor_SMD.pretty/R_0402.kicad_mod", library_fixture("R_0402.kicad_mod"));
    board_ = k_.file("p/a.kicad_pcb", fixture_text("closed.kicad_pcb"));
  }

  const fs::path& board() const { return board_; }
  KiCadStandIn& kicad() { return kicad_; }
  BoardSession& session() { return session_; }
  std::string saved() const { return read_text(board_); }
  // Puts a lock file where KiCad would leave one for this board. Its presence alone makes the code
  // under test refuse to edit the saved file, even when nothing answers over IPC.
  void create_lock() const { write_text(BoardFolder::lock_of(board_), "kicad"); }
  std::string address() const { return kicad_.address(); }
  std::string dead() const { return folder_.dead_address(); }
  // The context points at the Rig's own session, so what one call learns about a live board
  // carries over to later calls on the same Rig. The Rig must therefore outlive the context.
  LiveBoardContext context(std::string address) {
    LiveBoardContext c;
    c.ipc_address = std::move(address);
    c.session = &session_;
    c.inspect_lock = sexp::inspect_kicad_lock;
    return c;
  }
  ipc::DocumentSpecifier open_board(const std::vector<bt::FootprintInstance>& footprints) {
    ipc::DocumentSpecifier spec = kicad_.add_board(board_.string());
    for (const auto& fp : footprints) kicad_.add_item(spec, fp);
    return spec;
  }
  // Makes KiCad reachable while a different board is open, which is a separate case from KiCad not
  // answering at all.
  void open_other_board() { kicad_.add_board((board_.parent_path() / "other.kicad_pcb").string()); }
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
  // Holds the messages of published commits in order. A dropped commit adds none, so an empty list
  // together with dropped() equal to 1 means that a change was begun and rolled back.
  std::vector<std::string> committed() {
    return kicad_.with_state([](StandInState& st) { return st.committed_messages; });
  }
  int dropped() {
    return kicad_.with_state([](StandInState& st) { return st.dropped_commits; });
  }

 private:
  library_test::KicadConfig k_;
  BoardFolder folder_;
  fs::path board_;
  KiCadStandIn kicad_;
  BoardSession session_;
};

// Unwraps a successful answer. The checks are EXPECT because a function that returns a value
// cannot use ASSERT, so a failed Result returns null JSON instead of being dereferenced. Parsing
// runs with exceptions off, and malformed text gives a discarded value.
json body_of(const Result<CallToolResult>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().describe(": "));
  if (!r) return json();
  EXPECT_FALSE(r->is_error) << first_text(*r);
  return json::parse(first_text(*r), nullptr, false);
}

// Returns the inner "error" object of a structured refusal, with its kind, field and reason. A
// refusal is still a Result that holds an answer; a Result that holds an error is the handler's
// own failure and is reported here as a test failure.
json refusal_of(const Result<CallToolResult>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().describe(": "));
  if (!r) return json();
  return error_json(*r)["error"];
}

// For refusals whose wording is the point of the test. Unlike refusal_of it also checks is_error,
// so a successful answer cannot pass by having similar text.
std::string text_of(const Result<CallToolResult>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().describe(": "));
  if (!r) return {};
  EXPECT_TRUE(r->is_error);
  return first_text(*r);
}

// ---- place_component ----

Result<CallToolResult> place(Rig& rig, const std::string& address, json extra = json::object()) {
  // The x value is 0.4 nm past 10 mm, which whole nanometres cannot hold. A live placement reads
  // back 10.0 while the file edit echoes 10.0000004, so the answer itself shows which way the call
  // went.
  json args{{"board", rig.board().string()}, {"footprint", "Resistor_SMD:R_0402"}, {"reference", "R9"},
            {"x", 10.0000004}, {"y", 20}};
  // Keys in extra replace the defaults, including with a value of the wrong type. A key cannot be
  // removed this way, so a test that needs an argument to be absent builds its own JSON.
  args.update(extra);
  return ::tolvane::test::run_body(pcb_components::read_place_component, pcb_components::place_component, args,
                                   rig.context(address));
}

// One row of the table: setup arranges KiCad, the lock or the session and returns the address to
// call, check looks at the answer, and the test body compares the saved file with its earlier
// text.
struct PlaceCase {
  std::string name;
  std::function<std::string(Rig&)> setup;  // the address the call uses
  std::function<void(Rig&, const Result<CallToolResult>&)> check;
  // Defaults to false, so a row that says nothing demands that the saved board keep exactly the
  // same text.
  bool file_edited = false;
};

// A function-local static is built on first use. That keeps it valid when the suite is
// instantiated during static initialisation, before any test runs, and lets the reference stay
// good for the whole program.
const std::vector<PlaceCase>& place_cases() {
  static const std::vector<PlaceCase> cases = {
      {"live",
       [](Rig& rig) {
         rig.open_board({footprint("R1", 1, 1)});
         return rig.address();
       },
       [](Rig& rig, const Result<CallToolResult>& r) {
         // KiCad's read-back, in whole nanometres, not the arguments.
         EXPECT_EQ(body_of(r), (json{{"placed", "R9"}, {"footprint", "Resistor_SMD:R_0402"}, {"x", 10.0},
                                     {"y", 20.0}, {"rotation", 0.0}, {"layer", "F.Cu"}, {"source", "ipc"}}));
         EXPECT_EQ(rig.kicad().count(kCreateItems), 1u);
         EXPECT_EQ(rig.kicad().count(kBeginCommit), 0u) << "one CreateItems, no commit bracket";
         // R1 was there from the setup, so a second footprint means that R9 really reached KiCad's
         // board and was not merely reported.
         ASSERT_EQ(rig.live_footprints().size(), 2u);
         // A live placement must leave the board remembered in the session. That memory is what
         // later makes the code refuse to edit the file if KiCad stops answering, as the seen_live
         // rows show.
         EXPECT_TRUE(rig.session().contains(rig.board()));
       }},
      {"file_transport_unreachable", [](Rig& rig) { return rig.dead(); },
       [](Rig& rig, const Result<CallToolResult>& r) {
         json b = body_of(r);
         EXPECT_EQ(b["source"], "file");
         EXPECT_EQ(b["placed"], "R9");
         EXPECT_EQ(b["x"], 10.0000004) << "the file road echoes the arguments";
         EXPECT_EQ(b["rotation"], 0.0);
         EXPECT_EQ(b["layer"], "F.Cu");
         // The answer has to say why the file was edited. Here nothing answered at the address; in
         // the next row KiCad answered but had another board open, which gives board_not_open.
         EXPECT_EQ(b["fallback_reason"]["kind"], "transport_unreachable");
         EXPECT_THAT(b["warning"].get<std::string>(), StartsWith("KiCad IPC was unreachable"));
         EXPECT_THAT(rig.saved(), HasSubstr("(property \"Reference\" \"R9\""));
         EXPECT_THAT(rig.saved(), HasSubstr("(footprint \"Resistor_SMD:R_0402\""));
       },
       true},
      {"file_board_not_open",
       [](Rig& rig) {
         // KiCad answers but does not have this board, and the session has never seen it live, so
         // editing the file is allowed. With the board remembered, the same situation is refused
         // in seen_live_then_closed.
         rig.open_other_board();
         return rig.address();
       },
       [](Rig& rig, const Result<CallToolResult>& r) {
         json b = body_of(r);
         EXPECT_EQ(b["source"], "file");
         EXPECT_EQ(b["fallback_reason"]["kind"], "board_not_open");
         EXPECT_THAT(b["fallback_reason"]["message"].get<std::string>(), HasSubstr("other.kicad_pcb"));
         EXPECT_EQ(rig.kicad().count(kCreateItems), 0u);
       },
       true},
      {"lock_present",
       [](Rig& rig) {
         // The address is dead, so without the lock this call would edit the file just as
         // file_transport_unreachable does. The lock is the one difference and has to turn the
         // edit into a refusal.
         rig.create_lock();
         return rig.dead();
       },
       [](Rig&, const Result<CallToolResult>& r) {
         EXPECT_EQ(refusal_of(r)["reason"], "kicad_lock_present");
       }},
      {"seen_live_then_unreachable",
       [](Rig& rig) {
         // Marks the board as seen live without a real call. KiCad may still hold unsaved changes
         // to it, so a dead address now leads to a refusal, not to a file edit.
         rig.session().remember_live_board(rig.board());
         return rig.dead();
       },
       [](Rig&, const Result<CallToolResult>& r) {
         EXPECT_EQ(refusal_of(r)["reason"], "board_previously_observed_live");
         EXPECT_THAT(error_json(*r)["message"].get<std::string>(),
                     StartsWith("Tolvane previously reached KiCad with this board open, but IPC is now unreachable."));
       }},
      {"seen_live_then_closed",
       [](Rig& rig) {
         rig.session().remember_live_board(rig.board());
         rig.open_other_board();
         return rig.address();
       },
       [](Rig&, const Result<CallToolResult>& r) {
         // The reason is the same as for an unreachable KiCad, and the message is what tells the
         // two apart: here KiCad answers and no longer lists the board.
         EXPECT_EQ(refusal_of(r)["reason"], "board_previously_observed_live");
         EXPECT_THAT(error_json(*r)["message"].get<std::string>(),
                     StartsWith("Tolvane previously reached KiCad with this board open, and KiCad no longer has it"));
       }},
      // AS_UNHANDLED is a rejection whether or not the board was seen live.
      {"unhandled_not_seen",
       [](Rig& rig) {
         // The fault hits the very first question, which boards are open. An AS_UNHANDLED answer
         // still proves that a KiCad is running, so the call must end as a rejection and must not
         // fall back to the file.
         rig.kicad().add_fault(kOpenDocuments, status_fault(kiapi::common::AS_UNHANDLED), -1);
         return rig.address();
       },
       [](Rig&, const Result<CallToolResult>& r) {
         EXPECT_THAT(text_of(r), StartsWith("KiCAD rejected the placement over IPC: "));
         EXPECT_THAT(text_of(r), HasSubstr(". The board file was not modified \u2014 KiCAD is reachable"));
       }},
      {"unhandled_seen",
       [](Rig& rig) {
         rig.session().remember_live_board(rig.board());
         rig.kicad().add_fault(kOpenDocuments, status_fault(kiapi::common::AS_UNHANDLED), -1);
         return rig.address();
       },
       [](Rig&, const Result<CallToolResult>& r) {
         EXPECT_THAT(text_of(r), StartsWith("KiCAD rejected the placement over IPC: "));
       }},
      {"duplicate_live",
       [](Rig& rig) {
         // R9 is the reference that place() sends by default, so the board already holds it. The
         // check has to come before CreateItems, since KiCad itself would accept a second R9.
         rig.open_board({footprint("R9", 1, 1)});
         return rig.address();
       },
       [](Rig& rig, const Result<CallToolResult>& r) {
         EXPECT_THAT(text_of(r), StartsWith("Tolvane did not send the placement to KiCad: footprint reference 'R9' "
                                            "already exists on the board."));
         EXPECT_EQ(rig.kicad().count(kCreateItems), 0u);
       }},
      // KiCad takes the footprint but the read-back does not show it (KiCad
      // annotated it anew): the change may stand, and nothing is deleted.
      {"created_not_found",
       [](Rig& rig) {
         rig.open_board({footprint("R1", 1, 1)});
         rig.kicad().set_handler(kCreateItems, [](const StandInRequest& q, StandInState& st) {
           cmd::CreateItems m;
           m.ParseFromString(q.message.value());
           cmd::CreateItemsResponse reply;
           reply.set_status(kiapi::common::types::IRS_OK);
           for (const auto& item : m.items()) {
             bt::FootprintInstance fp;
             fp.ParseFromString(item.value());
             fp.mutable_reference_field()->mutable_text()->mutable_text()->set_text("R?");
             fp.mutable_id()->set_value(st.new_kiid());
             auto packed = ipc::pack_any(fp, ipc::message_names::footprint);
             // The stored item and the one in the reply are the same packed message, KIID
             // included, so the two agree and the changed reference is the one thing that is
             // wrong.
             st.documents.at(0).items.push_back(packed);
             auto* created = reply.add_created_items();
             created->mutable_status()->set_code(cmd::ISC_OK);
             *created->mutable_item() = packed;
           }
           return StandInReply::ok(reply);
         });
         return rig.address();
       },
       [](Rig& rig, const Result<CallToolResult>& r) {
         json e = refusal_of(r);
         // Sending the request again could add a second footprint, because the first one is on the
         // board under another name. The outcome is therefore reported as unknown and marked
         // unsafe to retry.
         EXPECT_EQ(e["kind"], "ipc_outcome_unknown") << e.dump();
         EXPECT_EQ(e["retry_safe"], false);
         EXPECT_THAT(e["reason"].get<std::string>(), HasSubstr("reference 'R9' was not found (board references: R1, R?)"));
         EXPECT_EQ(rig.kicad().count(kDeleteItems), 0u);
         // R1 and the renamed "R?" both remain: the new footprint is neither deleted nor lost.
         EXPECT_EQ(rig.live_footprints().size(), 2u);
       }},
  };
  return cases;
}

class PlaceRoads : public ::testing::TestWithParam<PlaceCase> {};

// The saved text is read before setup and compared after the call, so a change made at either
// point would show. Each row gets a fresh Rig, which keeps session memory and faults from leaking
// between rows.
TEST_P(PlaceRoads, ChooseTheRoadOrRefuse) {
  const PlaceCase& c = GetParam();
  Rig rig;
  const std::string before = rig.saved();
  const std::string address = c.setup(rig);
  auto r = place(rig, address);
  c.check(rig, r);
  if (c.file_edited) {
    EXPECT_NE(rig.saved(), before);
  } else {
    EXPECT_EQ(rig.saved(), before) << "the saved board was not touched";
  }
}

// The row's name becomes part of the test name, so it has to be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, PlaceRoads, ::testing::ValuesIn(place_cases()),
                         [](const ::testing::TestParamInfo<PlaceCase>& info) { return info.param.name; });

TEST(PlaceComponent, BackSideIsRefusedBeforeTheLibraryIsRead) {
  Rig rig;
  rig.open_board({});
  // Both the library and the layer are bad here. Getting the layer refusal proves the order of the
  // checks, since a library lookup would have complained about 'Nowhere' first.
  auto r = place(rig, rig.address(), json{{"footprint", "Nowhere:X"}, {"layer", "B.Cu"}});
  json e = refusal_of(r);
  EXPECT_EQ(e["kind"], "invalid_argument");
  EXPECT_EQ(e["field"], "layer");
  EXPECT_TRUE(rig.kicad().received().empty()) << "KiCad is not contacted";

  // Another layer than exactly F.Cu reaches the preparation's own refusal.
  auto lower = place(rig, rig.address(), json{{"layer", "f.cu"}});
  EXPECT_THAT(text_of(lower), StartsWith("footprints can only be placed on F.Cu"));
  EXPECT_TRUE(rig.kicad().received().empty());
}

TEST(PlaceComponent, ADuplicateReferenceIsRefusedOnTheFile) {
  Rig rig;
  const std::string before = rig.saved();
  // R1 is already in the saved board. On the file the duplicate comes back as a structured
  // invalid_argument on "reference", while the live case answers with plain text.
  json e = refusal_of(place(rig, rig.dead(), json{{"reference", "R1"}}));
  EXPECT_EQ(e["kind"], "invalid_argument");
  EXPECT_EQ(e["field"], "reference");
  EXPECT_EQ(rig.saved(), before);
}

// A library footprint of a newer KiCad than the board's: what the board's
// format lacks and means nothing is left out, a KiCad 10 pad's back-drill
// refuses the placement naming both formats, and the file is left as it was.
TEST(PlaceComponent, ASavedBoardTakesOnlyWhatItsFormatHas) {
  Rig rig;
  std::string kicad10 = library_fixture("R_0402.kicad_mod");
  // The 18 characters replaced are exactly the old "(version 20241229)" text. If the fixture ever
  // loses that text, find returns npos and replace throws, so the test cannot go on with an
  // unchanged footprint.
  kicad10.replace(kicad10.find("(version 20241229)"), 18, "(version 20260206)");
  const std::string generator = "(generator \"pcbnew\")";
  kicad10.replace(kicad10.find(generator), generator.size(),
                  "(generator \"pcbnew\")\n\t(generator_version \"10.0\")\n\t(duplicate_pad_numbers_are_jumpers no)");
  // Adding a file to the .pretty folder is enough to make a new library entry: the footprint is
  // then asked for by its file name, R_Ten.
  write_text(rig.board().parent_path() / "libs/Resistor_SMD.pretty/R_Ten.kicad_mod", kicad10);
  json placed = json::parse(first_text(*place(rig, rig.dead(), json{{"footprint", "Resistor_SMD:R_Ten"}})));
  EXPECT_EQ(placed["source"], "file") << placed.dump();
  const std::string saved = rig.saved();
  EXPECT_THAT(saved, HasSubstr("(property \"Reference\" \"R9\""));
  EXPECT_EQ(saved.find("20260206"), std::string::npos) << "the library's header went into a KiCad 9 board";
  EXPECT_EQ(saved.find("duplicate_pad_numbers_are_jumpers"), std::string::npos);

  std::string drilled = kicad10;
  const std::string pad = "(pad \"1\" smd roundrect";
  drilled.insert(drilled.find(pad) + pad.size(), " (backdrill (size 0.5) (layers \"B.Cu\" \"In1.Cu\"))");
  write_text(rig.board().parent_path() / "libs/Resistor_SMD.pretty/R_Drilled.kicad_mod", drilled);
  // Taken again here because the first placement did change the file. R10 is used below for the
  // same reason: R9 is now on the saved board and would be refused as a duplicate.
  const std::string before = rig.saved();
  auto failed = place(rig, rig.dead(), json{{"footprint", "Resistor_SMD:R_Drilled"}, {"reference", "R10"}});
  // This refusal is an error in the Result itself and not an answer marked is_error, so text_of
  // cannot be used and the message is read from error().
  ASSERT_FALSE(failed);
  const std::string refused = failed.error().message();
  EXPECT_THAT(refused, HasSubstr("footprint 'R10' holds a back-drilled pad (`backdrill`), which KiCad 10's format "
                                 "has and the board's, KiCad 9's format (version 20241229), does not"))
      << refused;
  EXPECT_EQ(rig.saved(), before);
}

TEST(PlaceComponent, ArgumentsInOrder) {
  Rig rig;
  // The board is missing and the footprint has the wrong type. The missing board is noticed first
  // and fails the whole call, where a bad footprint alone gives a refusal that names its field.
  auto no_board = ::tolvane::test::run_body(pcb_components::read_place_component, pcb_components::place_component,
                                            json{{"footprint", 1}}, rig.context(rig.dead()));
  EXPECT_FALSE(no_board) << "a missing board is the handler's failure";
  EXPECT_EQ(refusal_of(place(rig, rig.dead(), json{{"footprint", 5}}))["field"], "footprint");
  // An explicit null is handled like an absent argument and shares its wording, as does a value of
  // another type.
  EXPECT_EQ(refusal_of(place(rig, rig.dead(), json{{"reference", nullptr}}))["reason"], "missing or not a string");
  EXPECT_EQ(refusal_of(place(rig, rig.dead(), json{{"y", "20"}}))["reason"], "missing or not a number");
  EXPECT_THAT(text_of(place(rig, rig.dead(), json{{"footprint", "Nowhere:X"}})), StartsWith("Library 'Nowhere'"));
}

// ---- duplicate_component ----

Result<CallToolResult> duplicate(Rig& rig, const std::string& new_reference) {
  return ::tolvane::test::run_body(
      pcb_components::read_duplicate_component, pcb_components::duplicate_component,
      json{
          {"board", rig.board().string()}, {"reference", "R1"}, {"new_reference", new_reference}, {"x", 30}, {"y", 40}},
      rig.context(rig.address()));
}

TEST(DuplicateComponent, CarriesValueAndRotationButNoNets) {
  Rig rig;
  // The source differs from a fresh library footprint in three ways: value 10k, a 90 degree turn
  // and a pad on GND. The first two must be carried over and the net must not.
  rig.open_board({footprint("R1", 5, 5, 90, 3, "GND")});
  json b = body_of(duplicate(rig, "R5"));
  EXPECT_EQ(b, (json{{"duplicated_from", "R1"}, {"new_reference", "R5"}, {"x", 30.0}, {"y", 40.0}}));
  auto live = rig.live_footprints();
  ASSERT_EQ(live.size(), 2u);
  const bt::FootprintInstance& copy = live[1];
  EXPECT_EQ(copy.value_field().text().text().text(), "10k");
  EXPECT_EQ(copy.orientation().value_degrees(), 90);
  EXPECT_EQ(copy.layer(), bt::BL_F_Cu);
  int pads = 0;
  for (const auto& item : copy.definition().items()) {
    bt::Pad pad;
    // A footprint definition can hold graphics and text besides pads. Checking the type first
    // keeps another message from being parsed as a pad and counted.
    if (!ipc::any_type_is(item, ipc::message_names::pad) || !pad.ParseFromString(item.value())) continue;
    ++pads;
    EXPECT_TRUE(pad.net().name().empty()) << "pad " << pad.number();
  }
  EXPECT_EQ(pads, 3) << "the library's pads, not the source's one";
  EXPECT_EQ(rig.kicad().count(kBeginCommit), 0u);
}

TEST(DuplicateComponent, RefusesAReferenceAlreadyPresentAndAMissingSource) {
  Rig rig;
  rig.open_board({footprint("R1", 5, 5), footprint("R2", 6, 6)});
  EXPECT_EQ(text_of(duplicate(rig, "R2")), "footprint reference 'R2' already exists on the board");
  // Asking for the source's own name is the same collision as any other, so copying R1 to R1 is
  // refused too.
  EXPECT_EQ(text_of(duplicate(rig, "R1")), "footprint reference 'R1' already exists on the board");
  EXPECT_EQ(rig.kicad().count(kCreateItems), 0u);

  Rig other;
  other.open_board({footprint("R7", 5, 5)});
  EXPECT_EQ(text_of(duplicate(other, "R5")), "Footprint 'R1' not found");
  Rig back;
  // Layer 34 puts the source on B.Cu. Footprints can be placed on F.Cu only, so the copy is
  // refused on the layer and nothing is created.
  back.open_board({footprint("R1", 5, 5, 0, 34)});
  EXPECT_EQ(refusal_of(duplicate(back, "R5"))["field"], "layer");
  EXPECT_EQ(back.kicad().count(kCreateItems), 0u);
}

TEST(DuplicateComponent, UnreachableKiCad) {
  Rig rig;
  auto r = ::tolvane::test::run_body(
      pcb_components::read_duplicate_component, pcb_components::duplicate_component,
      json{{"board", rig.board().string()}, {"reference", "R1"}, {"new_reference", "R5"}, {"x", 1}, {"y", 2}},
      rig.context(rig.dead()));
  // Unlike place_component, duplication does not turn to the saved file when KiCad is unreachable:
  // the answer is an error asking for a running KiCad.
  EXPECT_THAT(text_of(r), StartsWith("KiCAD must be running with the board loaded (IPC error: "));
}

// ---- place_component_array ----

Result<CallToolResult> array(Rig& rig, json extra, const std::string& address = "") {
  json args{{"board", rig.board().string()}, {"footprint", "Resistor_SMD:R_0402"}, {"start_x", 10}, {"start_y", 20},
            {"count_x", 2}, {"spacing_x", 5}};
  args.update(extra);
  return ::tolvane::test::run_body(pcb_components::read_place_component_array, pcb_components::place_component_array,
                                   args, rig.context(address.empty() ? rig.address() : address));
}

TEST(PlaceComponentArray, RowMajorReferencesInOneCreateInsideOneCommit) {
  Rig rig;
  rig.open_board({footprint("R1", 0, 0)});
  // X runs fastest: R10 and R11 fill the row at y 20, then R12 and R13 the row at 20 + 2.5 = 22.5.
  // References count up from ref_start in that same order.
  json b = body_of(array(rig, json{{"count_y", 2}, {"spacing_y", 2.5}, {"ref_prefix", "R"}, {"ref_start", 10}}));
  EXPECT_EQ(b["placed_count"], 4);
  EXPECT_EQ(b["components"], (json{{{"reference", "R10"}, {"x", 10.0}, {"y", 20.0}},
                                   {{"reference", "R11"}, {"x", 15.0}, {"y", 20.0}},
                                   {{"reference", "R12"}, {"x", 10.0}, {"y", 22.5}},
                                   {{"reference", "R13"}, {"x", 15.0}, {"y", 22.5}}}));
  EXPECT_EQ(rig.kicad().count(kCreateItems), 1u);
  EXPECT_EQ(rig.kicad().count(kBeginCommit), 1u);
  EXPECT_EQ(rig.committed(), std::vector<std::string>{"Place footprint array"});
  auto live = rig.live_footprints();
  // R1 plus the four new cells. Index 4 is the last one created, whose value is the library entry
  // name because the call gives none.
  ASSERT_EQ(live.size(), 5u);
  EXPECT_EQ(live[4].value_field().text().text().text(), "R_0402");
}

TEST(PlaceComponentArray, DefaultsOneRowOfU) {
  Rig rig;
  rig.open_board({});
  // A negative count_y or ref_start falls back to 1 and is not refused, giving one row numbered U1
  // to U3. A negative count_x is treated differently and is refused in the limits test.
  json b = body_of(array(rig, json{{"count_x", 3}, {"count_y", -1}, {"ref_start", -5}}));
  EXPECT_EQ(b["components"], (json{{{"reference", "U1"}, {"x", 10.0}, {"y", 20.0}},
                                   {{"reference", "U2"}, {"x", 15.0}, {"y", 20.0}},
                                   {{"reference", "U3"}, {"x", 20.0}, {"y", 20.0}}}));
}

TEST(PlaceComponentArray, LimitsAreCheckedBeforeAnythingElse) {
  Rig rig;
  const std::string limit = "Array dimensions must be non-zero and contain at most 10,000 components.";
  // 10,000 cells get past the limits, to the library.
  EXPECT_THAT(text_of(array(rig, json{{"count_x", 100}, {"count_y", 100}, {"footprint", "Nowhere:X"}})),
              StartsWith("Library 'Nowhere'"));
  // 100 x 101 is 10,100 cells, just over the limit that 100 x 100 meets exactly. A zero dimension
  // gets the same message.
  EXPECT_EQ(text_of(array(rig, json{{"count_x", 100}, {"count_y", 101}})), limit);
  EXPECT_EQ(text_of(array(rig, json{{"count_x", 0}})), limit);
  // Each count is 2^32, so their product is 2^64, which wraps to 0 in 64 bits. It has to be caught
  // as an overflow before the product is compared with the limits.
  EXPECT_EQ(text_of(array(rig, json{{"count_x", 4294967296ull}, {"count_y", 4294967296ull}})),
            "Array dimensions overflow.");
  // The start is 2^64 - 1, the largest 64-bit number. With the default two cells the second
  // reference would need 2^64, so the range is refused; a single cell, tried next, still fits.
  EXPECT_EQ(text_of(array(rig, json{{"ref_start", 18446744073709551615ull}})), "Reference number overflow.");
  EXPECT_THAT(text_of(array(rig, json{{"count_x", 1}, {"ref_start", 18446744073709551615ull},
                                      {"footprint", "Nowhere:X"}})),
              StartsWith("Library 'Nowhere'"))
      << "one cell numbered 18446744073709551615 is accepted";
  EXPECT_EQ(refusal_of(array(rig, json{{"count_x", -1}}))["reason"], "missing or not a non-negative integer");
  // 2.0 is a whole number in value but a floating-point one in JSON, and counts take JSON integers
  // only.
  EXPECT_EQ(refusal_of(array(rig, json{{"count_x", 2.0}}))["field"], "count_x");
  EXPECT_EQ(refusal_of(array(rig, json{{"spacing_x", nullptr}}))["field"], "spacing_x");
  EXPECT_THAT(text_of(array(rig, json{{"footprint", "R_0402"}})), HasSubstr("Library:Footprint"));
  // None of the calls above, including those stopped at the library, sent KiCad a single request.
  EXPECT_TRUE(rig.kicad().received().empty());
}

TEST(PlaceComponentArray, CollisionsCreateNothingAndAreAllListed) {
  Rig rig;
  // The board holds U4 before U2, and the array wants U1 to U4. The message must name both
  // collisions in number order, not stop at the first one found.
  rig.open_board({footprint("U4", 0, 0), footprint("U2", 0, 0)});
  EXPECT_EQ(text_of(array(rig, json{{"count_x", 4}})),
            "IPC array error: footprint references already exist on the board: U2, U4");
  EXPECT_EQ(rig.kicad().count(kCreateItems), 0u);
  EXPECT_EQ(rig.kicad().count(kBeginCommit), 0u);
}

TEST(PlaceComponentArray, AFailureInsideTheCommitLeavesTheBoardUnchanged) {
  Rig rig;
  // The array asks for 2 x 2 cells named U1 to U4, so R1 does not collide. After the failure R1
  // has to be the one footprint left.
  rig.open_board({footprint("R1", 0, 0)});
  // KiCad stores the items, then answers the request with a failure.
  rig.kicad().add_fault(kCreateItems, status_fault(kiapi::common::AS_BAD_REQUEST, true));
  EXPECT_THAT(text_of(array(rig, json{{"count_y", 2}})), StartsWith("IPC array error: KiCad batch failed; changes dropped"));
  // The items are already stored when the failure arrives, so the board returns to its old state
  // only because the commit is dropped.
  EXPECT_EQ(rig.dropped(), 1);
  EXPECT_TRUE(rig.committed().empty());
  EXPECT_EQ(rig.live_footprints().size(), 1u);
}

TEST(PlaceComponentArray, AFailedReadBackAfterTheCommitIsAnUnknownOutcome) {
  Rig rig;
  rig.open_board({});
  // The first read is the search for existing references, and it must succeed or the array would
  // stop before creating anything. Later reads answer AS_BUSY, so the one that should confirm the
  // new footprints fails.
  int reads = 0;
  rig.kicad().set_handler(kGetItems, [&reads](const StandInRequest&, StandInState&) {
    if (++reads == 1) {
      cmd::GetItemsResponse empty;
      empty.set_status(kiapi::common::types::IRS_OK);
      return StandInReply::ok(empty);
    }
    return StandInReply::error(kiapi::common::AS_BUSY, "busy");
  });
  json e = refusal_of(array(rig, json::object()));
  EXPECT_EQ(e["kind"], "ipc_outcome_unknown") << e.dump();
  EXPECT_THAT(e["reason"].get<std::string>(), HasSubstr("the change may stand"));
  // The commit was published before the failing read, so it can no longer be dropped. The outcome
  // is reported as unknown, and nothing is deleted to compensate.
  EXPECT_EQ(rig.committed(), std::vector<std::string>{"Place footprint array"});
  EXPECT_EQ(rig.kicad().count(kDeleteItems), 0u);
}

// ---- flip_component ----

Result<CallToolResult> flip(Rig& rig, const std::string& address, const std::string& layer,
                            const std::string& reference = "R1") {
  return ::tolvane::test::run_body(pcb_components::read_flip_component, pcb_components::flip_component,
                                   json{{"board", rig.board().string()}, {"reference", reference}, {"layer", layer}},
                                   rig.context(address));
}

TEST(FlipComponent, AlreadyOnTheSideChangesNothingLiveAndOnTheFile) {
  Rig rig;
  // R1 starts on B.Cu, the side that is asked for. The live call must notice this from its read
  // and open no commit, as an empty one could still leave an undo step.
  rig.open_board({footprint("R1", 5, 5, 0, 34)});
  json b = body_of(flip(rig, rig.address(), "B.Cu"));
  EXPECT_EQ(b["changed"], false);
  EXPECT_EQ(b["already_on_layer"], true);
  EXPECT_EQ(b["previous_layer"], "B.Cu");
  EXPECT_EQ(b["layer"], "B.Cu");
  EXPECT_EQ(b["models"], json::array());
  EXPECT_EQ(b["source"], "ipc");
  EXPECT_EQ(b["undo"], "One KiCad undo step reverses the flip.");
  EXPECT_EQ(rig.kicad().count(kBeginCommit), 0u);
  EXPECT_EQ(rig.kicad().count(kFlipItems), 0u);

  Rig saved;
  const std::string before = saved.saved();
  // In the saved fixture R1 is on F.Cu, so this is the same no-change case on the file, which must
  // keep its exact text.
  json f = body_of(flip(saved, saved.dead(), "F.Cu"));
  EXPECT_EQ(f["changed"], false);
  EXPECT_EQ(f["layer"], "F.Cu");
  EXPECT_EQ(f["source"], "file");
  EXPECT_EQ(f["fallback_reason"]["kind"], "transport_unreachable");
  EXPECT_EQ(saved.saved(), before);
}

TEST(FlipComponent, LiveFlipIsOneUndoStepAndTheFileFlipMirrors) {
  Rig rig;
  rig.open_board({footprint("R1", 5, 5, 30)});
  json b = body_of(flip(rig, rig.address(), "B.Cu"));
  EXPECT_EQ(b["changed"], true);
  EXPECT_EQ(b["previous_layer"], "F.Cu");
  EXPECT_EQ(b["layer"], "B.Cu");
  EXPECT_FALSE(b["kiid"].get<std::string>().empty());
  EXPECT_EQ(rig.committed(), std::vector<std::string>{"Flip footprint"});
  EXPECT_EQ(rig.live_footprints().at(0).layer(), bt::BL_B_Cu);
  EXPECT_EQ(rig.live_footprints().at(0).orientation().value_degrees(), 150) << "KiCad's own flip, not ours";

  Rig saved;
  json f = body_of(flip(saved, saved.dead(), "B.Cu"));
  // The fallback reason and warning are copied from the answer itself, so their content is not
  // checked here. The comparison pins the other values and shows that there are no further keys.
  EXPECT_EQ(f, (json{{"flipped", "R1"}, {"layer", "B.Cu"}, {"changed", true}, {"source", "file"},
                     {"fallback_reason", f["fallback_reason"]}, {"warning", f["warning"]}}));
  EXPECT_THAT(saved.saved(), HasSubstr("(layer \"B.Cu\")"));
}

TEST(FlipComponent, AnEndpointWithoutTheFlipCommandIsRefusedWithItsVersion) {
  Rig rig;
  rig.open_board({footprint("R1", 5, 5)});
  rig.kicad().with_state([](StandInState& st) {
    st.version.set_full_version("10.0.2");
    return 0;
  });
  // The failure is set on FlipItems alone, so the board is found and a commit opened before the
  // command turns out to be missing. That open commit must then be dropped, which the count below
  // confirms.
  rig.kicad().add_fault(kFlipItems, status_fault(kiapi::common::AS_UNHANDLED));
  auto r = flip(rig, rig.address(), "B.Cu");
  json e = error_json(*r);
  EXPECT_EQ(e["error"]["kind"], "unsupported_capability");
  EXPECT_EQ(e["error"]["capability"], "flip_component");
  EXPECT_EQ(e["error"]["kicad_version"], "10.0.2");
  EXPECT_THAT(e["message"].get<std::string>(), HasSubstr("KiCad 10.0.2 answered AS_UNHANDLED"));
  EXPECT_THAT(e["message"].get<std::string>(), HasSubstr("needs KiCad 10.0.6 or newer"));
  EXPECT_THAT(e["message"].get<std::string>(), HasSubstr("save and close the board in KiCad"));
  EXPECT_EQ(rig.dropped(), 1);
  EXPECT_EQ(rig.live_footprints().at(0).layer(), bt::BL_F_Cu);
}

TEST(FlipComponent, AFlipTheReadBackCannotConfirmIsUncertain) {
  Rig rig;
  rig.open_board({footprint("R1", 5, 5)});
  // KiCad answers the flip as done but leaves the footprint where it was.
  rig.kicad().set_handler(kFlipItems, [](const StandInRequest& q, StandInState& st) {
    // Finds the requested footprint by KIID and returns it unchanged with ISC_OK. Every status
    // looks good, so the wrong layer can be noticed only by comparing the read-back with the
    // request.
    kiapi::board::commands::FlipItems m;
    m.ParseFromString(q.message.value());
    kiapi::board::commands::FlipItemsResponse reply;
    for (const auto& item : st.documents.at(0).items) {
      if (ipc::testing::item_kiid(item) != m.items(0).value()) continue;
      auto* result = reply.add_flipped_items();
      result->mutable_status()->set_code(cmd::ISC_OK);
      *result->mutable_item() = item;
    }
    return StandInReply::ok(reply);
  });
  auto r = flip(rig, rig.address(), "B.Cu");
  json e = error_json(*r);
  const std::string kiid = ipc::testing::item_kiid(rig.kicad().with_state([](StandInState& st) {
    return st.documents.at(0).items.at(0);
  }));
  EXPECT_EQ(e["error"]["kind"], "mutation_outcome_uncertain");
  EXPECT_EQ(e["error"]["path"], "R1 (" + kiid + ")");
  EXPECT_EQ(e["error"]["reason"], "post-flip readback reports layer 'F.Cu', not the requested 'B.Cu'");
  // KiCad reported success and the commit was published, so the step stays in place and the
  // mismatch is passed on to the caller.
  EXPECT_EQ(rig.committed(), std::vector<std::string>{"Flip footprint"}) << "not undone";
}

TEST(FlipComponent, TwoFootprintsWithTheReferenceAreRefusedBeforeAnythingIsSent) {
  Rig rig;
  // KiCad allows two footprints with one reference. Flipping either would be a guess, so the call
  // has to stop after reading the board and before it opens a commit.
  rig.open_board({footprint("R1", 5, 5), footprint("R1", 9, 9)});
  EXPECT_THAT(text_of(flip(rig, rig.address(), "B.Cu")),
              StartsWith("Tolvane did not send the footprint flip to KiCad: Footprint reference 'R1' is ambiguous: "
                         "KiCad returned 2 matches"));
  EXPECT_EQ(rig.kicad().count(kFlipItems), 0u);
  EXPECT_EQ(rig.kicad().count(kBeginCommit), 0u);
}

TEST(FlipComponent, OnlyTheExactSideNamesAreTaken) {
  Rig rig;
  // Names are compared as they stand: lower case and a trailing space are refused, and so is an
  // inner layer, because a footprint sits on one of the two outer sides.
  for (const char* layer : {"f.cu", "B.Cu ", "In1.Cu"}) {
    json e = refusal_of(flip(rig, rig.dead(), layer));
    EXPECT_EQ(e["field"], "layer") << layer;
    EXPECT_EQ(e["reason"], "must be F.Cu or B.Cu") << layer;
  }
  // flip() takes the layer as a string, so the call with a number has to build its arguments
  // itself. The reason differs from the one for a wrong name.
  auto number = ::tolvane::test::run_body(pcb_components::read_flip_component, pcb_components::flip_component,
                                          json{{"board", rig.board().string()}, {"reference", "R1"}, {"layer", 3}},
                                          rig.context(rig.dead()));
  EXPECT_EQ(refusal_of(number)["reason"], "missing or not a string");
}

// ---- set_component_placements ----

json placement(const std::string& ref, double x, double y, double rotation) {
  return json{{"reference", ref}, {"x", x}, {"y", y}, {"rotation", rotation}};
}

Result<CallToolResult> place_all(Rig& rig, const std::string& address, json placements) {
  return ::tolvane::test::run_body(
      pcb_components::read_set_component_placements, pcb_components::set_component_placements,
      json{{"board", rig.board().string()}, {"placements", std::move(placements)}}, rig.context(address));
}

TEST(SetComponentPlacements, AllOrNothingLive) {
  Rig rig;
  rig.open_board({footprint("R1", 1, 1), footprint("R2", 2, 2)});
  // The unknown R3 stands between two good entries. Both R1 and R2 must stay at their old places,
  // whichever of them had been dealt with when R3 was missed.
  auto r = place_all(rig, rig.address(), json{placement("R1", 5, 5, 0), placement("R3", 6, 6, 0), placement("R2", 7, 7, 90)});
  EXPECT_EQ(text_of(r), "KiCAD rejected the component placement batch over IPC: KiCad batch failed; changes dropped: "
                        "footprint R3 not found on board. The board file was not modified \u2014 KiCAD is reachable "
                        "and may hold this board open, so editing the file directly could be silently overwritten.");
  EXPECT_EQ(rig.dropped(), 1);
  auto live = rig.live_footprints();
  // Still 1 mm and 2 mm, the positions from open_board, and not the 5 and 7 mm that were asked
  // for.
  EXPECT_EQ(live[0].position().x_nm(), 1'000'000);
  EXPECT_EQ(live[1].position().x_nm(), 2'000'000);

  // The request lists R2 first although the board holds R1 first, to fix the order of the answer.
  // 7.0000004 mm reads back as 7 in whole nanometres, and 450 degrees as 450 - 360 = 90.
  json b = body_of(place_all(rig, rig.address(), json{placement("R2", 7.0000004, 7, 450), placement("R1", 5, 5, 0)}));
  EXPECT_EQ(b["count"], 2);
  EXPECT_EQ(b["source"], "ipc");
  EXPECT_EQ(b["undo"], "One KiCad undo step reverses the whole placement batch.");
  EXPECT_EQ(b["placements"], (json{placement("R2", 7, 7, 90), placement("R1", 5, 5, 0)}))
      << "KiCad's read-back, in request order";
  // One message for two calls: the rejected batch left none, and both moves of the second share a
  // single commit.
  EXPECT_EQ(rig.committed(), std::vector<std::string>{"Set component placements"});
}

TEST(SetComponentPlacements, TheSavedRoadIsOneEditOfTheFile) {
  Rig rig;
  json b = body_of(place_all(rig, rig.dead(), json{placement("R1", 101, 51, 0), placement("U1", 121, 61, 0)}));
  EXPECT_EQ(b["count"], 2);
  EXPECT_EQ(b["source"], "file");
  EXPECT_EQ(b["fallback_reason"]["kind"], "transport_unreachable");
  EXPECT_EQ(b["placements"], (json{placement("R1", 101, 51, 0), placement("U1", 121, 61, 0)}));
  // R1 was turned 90 degrees in the fixture. The closing bracket straight after 51 shows that
  // rotation 0 replaced that angle and is written as no third number.
  EXPECT_THAT(rig.saved(), HasSubstr("(at 101 51)"));
  EXPECT_THAT(rig.saved(), HasSubstr("(at 121 61)"));

  // One unknown reference refuses the whole batch; the file is not written.
  const std::string before = rig.saved();
  auto r = place_all(rig, rig.dead(), json{placement("R1", 1, 1, 0), placement("Q9", 2, 2, 0)});
  EXPECT_TRUE(r && r->is_error);
  EXPECT_EQ(rig.saved(), before);
  // So does one footprint the edit cannot turn.
  auto box = place_all(rig, rig.dead(), json{placement("R1", 1, 1, 0), placement("U1", 2, 2, 45)});
  // U1 stood at 0 degrees after the first batch, so 45 is a real turn. The text box it holds
  // cannot be turned by the file edit, and that refuses R1's valid move as well.
  EXPECT_THAT(text_of(box), HasSubstr("holds a text box"));
  EXPECT_EQ(rig.saved(), before);
}

// The read-back is KiCad's answer to the update, which carries the footprint
// as KiCad holds it: one that cannot be read proves nothing.
TEST(SetComponentPlacements, AFailedReadBackAfterThePublishIsAnUnknownOutcome) {
  Rig rig;
  rig.open_board({footprint("R1", 1, 1)});
  rig.kicad().set_handler(kUpdateItems, [](const StandInRequest& q, StandInState&) {
    cmd::UpdateItems m;
    m.ParseFromString(q.message.value());
    cmd::UpdateItemsResponse reply;
    reply.set_status(kiapi::common::types::IRS_OK);
    for (const auto& item : m.items()) {
      auto* u = reply.add_updated_items();
      u->mutable_status()->set_code(cmd::ISC_OK);
      *u->mutable_item() = item;
      // Three bytes of 0xff are an unfinished varint, so protobuf cannot parse the item even
      // though its type is right and its status says ISC_OK.
      u->mutable_item()->set_value("\xff\xff\xff");
    }
    return StandInReply::ok(reply);
  });
  json e = refusal_of(place_all(rig, rig.address(), json{placement("R1", 5, 5, 0)}));
  EXPECT_EQ(e["kind"], "ipc_outcome_unknown") << e.dump();
  // The batch was already published when the answer proved unreadable. It can no longer be
  // dropped, so the caller is told that the outcome is unknown.
  EXPECT_EQ(rig.committed(), std::vector<std::string>{"Set component placements"});
}

// One bad placements value with the exact field path and reason it must produce. The path uses a
// zero-based index, so the second entry is placements[1].
struct PlacementsArgumentCase {
  json placements;
  std::string field;
  std::string reason;
};

TEST(SetComponentPlacements, ArgumentErrorsNameTheEntry) {
  // Several rows put a good entry first, so that a wrong index would show. The duplicate is
  // reported at the second R1, and a missing number gets the same reason as one given as text.
  const std::vector<PlacementsArgumentCase> cases = {
      {json("R1"), "placements", "missing or not an array"},
      {json::array(), "placements", "must contain at least one placement"},
      {json{placement("R1", 1, 1, 0), 7}, "placements[1]", "must be an object"},
      {json{placement("R1", 1, 1, 0), placement("", 1, 1, 0)}, "placements[1].reference", "missing or empty"},
      {json{placement("R1", 1, 1, 0), placement("R1", 2, 2, 0)}, "placements[1].reference",
       "duplicate footprint reference 'R1'"},
      {json{placement("R1", 1, 1, 0), json{{"reference", "R2"}, {"x", 1}, {"y", 1}}}, "placements[1].rotation",
       "must be a finite number"},
      {json{json{{"reference", "R2"}, {"x", "1"}, {"y", 1}, {"rotation", 0}}}, "placements[0].x",
       "must be a finite number"},
  };
  Rig rig;
  const std::string before = rig.saved();
  for (const auto& c : cases) {
    // The address is dead, yet the answers are argument errors and not fallbacks, so the whole
    // list is checked before KiCad or the file is tried.
    auto r = place_all(rig, rig.dead(), c.placements);
    ASSERT_TRUE(r);
    json e = error_json(*r);
    EXPECT_EQ(e["error"]["kind"], "invalid_argument") << c.placements.dump();
    EXPECT_EQ(e["error"]["field"], c.field) << c.placements.dump();
    EXPECT_EQ(e["error"]["reason"], c.reason) << c.placements.dump();
    EXPECT_EQ(e["message"], "Argument '" + c.field + "' is invalid: " + c.reason);
  }
  // Letter case makes another reference.
  auto parsed = pcb_components::parse_placements_argument(
      json{{"placements", json{placement("R1", 1, 1, 0), placement("r1", 2, 2, 0)}}});
  // The parser is called directly because the fixture board has no r1, so a full call would fail
  // for another reason. R1 and r1 both pass, which shows that the duplicate check does not fold
  // case.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 2u);
  EXPECT_EQ(rig.saved(), before);
}

}  // namespace
}  // namespace tolvane::core::test
