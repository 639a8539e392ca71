// The live board snapshot of a JLCPCB assembly package against the KiCad
// stand-in: what it captures and remembers, the answers for KiCad down, for
// another board, for an editor that cannot answer and for an edit while the
// geometry is read, and the temporary board written from it.
#include <gtest/gtest.h>

#include "../../../src/tools/manufacturing/jlcpcb_snapshot.hpp"
#include "../../support/cli_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/test_support.hpp"
#include "tolvane_ipc_testing/kicad_standin.hpp"

namespace tolvane::core::manufacturing {
namespace {

namespace fs = std::filesystem;
using ipc::testing::Fault;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInState;

json parse(const CallToolResult& r) { return json::parse(*r.first_text(), nullptr, false); }
// Compares at the level of the answer, so the tests pin the wording and the error fields and not
// just the variant held in the outcome.
json refusal_json(const JlcpcbSnapshotOutcome& failed) {
  return parse(::tolvane::test::answer_of(jlcpcb_snapshot_refusal(failed)));
}

class JlcpcbSnapshot : public ::testing::Test {
 protected:
  // The saved text and the live text differ on purpose: a captured "(kicad_pcb live)" can only
  // have come from the editor, not from the disk.
  JlcpcbSnapshot() {
    tolvane::test::write_text(board_, "(kicad_pcb saved)\n");
    doc_ = kicad_.add_board("amp.kicad_pcb", std::pair<std::string, std::string>{"amp", dir_.path().string()});
    kiapi::board::types::FootprintInstance fp;
    fp.mutable_id()->set_value("fp-r1");
    fp.mutable_position()->set_x_nm(1'000'000);
    fp.mutable_position()->set_y_nm(2'000'000);
    fp.mutable_reference_field()->mutable_text()->mutable_text()->set_text("R1");
    // Calling the mutable accessor marks the definition as present although it stays empty, so R1
    // arrives with a definition that has no pads. That is the case behind the
    // kNoPadsObservedAnchor expected below.
    fp.mutable_definition();
    kicad_.add_item(doc_, fp);
    // The comma expression makes the lambda return the int 0 instead of a copy of the assigned
    // string.
    kicad_.with_state([](StandInState& st) { return st.documents[0].contents = "(kicad_pcb live)\n", 0; });
  }
  JlcpcbSnapshotOutcome capture(std::string address) {
    return capture_jlcpcb_snapshot(board_.string(), std::move(address), &board_session());
  }

  tolvane::test::IsolatedState state_;
  tolvane::test::TempDir dir_{"jlcpcb-snapshot"};
  // Initialised from dir_, so it has to stay declared after it.
  fs::path board_ = dir_ / "amp.kicad_pcb";
  KiCadStandIn kicad_;
  kiapi::common::types::DocumentSpecifier doc_;
};

constexpr std::string_view kPrefix =
    "JLCPCB assembly requires native midpoint geometry from the exact board open in KiCad with IPC enabled; no "
    "package was exported. ";

TEST_F(JlcpcbSnapshot, TheLiveBoardIsCapturedAndRemembered) {
  auto outcome = capture(kicad_.address());
  auto* snapshot = std::get_if<JlcpcbLiveSnapshot>(&outcome.value);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->board_text, "(kicad_pcb live)\n");
  ASSERT_EQ(snapshot->midpoints.size(), 1u);
  EXPECT_EQ(snapshot->midpoints.at("R1").algorithm, board::kNoPadsObservedAnchor);
  EXPECT_TRUE(board_session().contains(board_));
}

TEST_F(JlcpcbSnapshot, FailuresBecomeThePackagesAnswer) {
  {
    cli_test::LogCapture logs;
    // The socket path lies in the test's own folder and nothing listens there, so the connection
    // fails whether or not a KiCad runs on the machine.
    json down = refusal_json(capture("ipc://" + (dir_ / "none.sock").string()));
    EXPECT_EQ(down["error"]["kind"], "editor_unavailable") << down;
    EXPECT_EQ(down["error"]["editor"], "pcbnew");
    EXPECT_TRUE(down["message"].get<std::string>().starts_with(kPrefix));
    EXPECT_NE(logs.sink.find("KiCad IPC unreachable, so the live board was not consulted"), std::string::npos);
  }
  json other = refusal_json(
      capture_jlcpcb_snapshot((dir_ / "other.kicad_pcb").string(), kicad_.address(), &board_session()));
  EXPECT_EQ(other["error"]["kind"], "wrong_document") << other;

  Fault unhandled;
  unhandled.status = kiapi::common::AS_UNHANDLED;
  kicad_.add_fault("kiapi.common.commands.GetOpenDocuments", unhandled);
  auto refused = capture(kicad_.address());
  ASSERT_TRUE(std::holds_alternative<JlcpcbSnapshotOutcome::MidpointsUnavailable>(refused.value));
  json unavailable = refusal_json(refused);
  EXPECT_EQ(unavailable["error"]["kind"], "handler_error");
  EXPECT_TRUE(unavailable["error"]["reason"].get<std::string>().starts_with("native_midpoint_unavailable: "));

  Fault edit;
  edit.run_handler = true;
  // Appends to the live text around the GetItems request, so the board differs before and after
  // its geometry is read.
  edit.after = [](StandInState& st) { st.documents[0].contents += "(moved)\n"; };
  kicad_.add_fault("kiapi.common.commands.GetItems", edit);
  json edited = refusal_json(capture(kicad_.address()));
  EXPECT_EQ(edited["error"]["reason"],
            "native_midpoint_unavailable: board changed while reading JLCPCB midpoint geometry; retry after edits "
            "stop");
  // The message carries the same sentence as the reason, with the package prefix in place of
  // "native_midpoint_unavailable: ".
  EXPECT_EQ(edited["message"], std::string(kPrefix) +
                                   "board changed while reading JLCPCB midpoint geometry; retry after edits stop");
}

TEST_F(JlcpcbSnapshot, TheSnapshotBoardTakesTheSavedProjectFileAlong) {
  // Declared outside the block so that the path outlives the result and the folder's removal can
  // be checked.
  fs::path folder;
  {
    auto alone = materialise_snapshot_board(board_, "(kicad_pcb live)\n");
    ASSERT_TRUE(alone) << alone.error().describe();
    EXPECT_EQ(alone->board.filename(), "amp.kicad_pcb");
    EXPECT_EQ(tolvane::test::read_text(alone->board), "(kicad_pcb live)\n");
    EXPECT_FALSE(fs::exists(alone->folder.path() / "amp.kicad_pro"));
    EXPECT_TRUE(alone->folder.path().filename().string().starts_with(".tmp"));
  }
  // Written only now, because the first block needs a board without a project file.
  tolvane::test::write_text(dir_ / "amp.kicad_pro", "{\"board\":{}}");
  {
    auto with = materialise_snapshot_board(board_, "(kicad_pcb live)\n");
    ASSERT_TRUE(with) << with.error().describe();
    folder = with->folder.path();
    EXPECT_EQ(tolvane::test::read_text(folder / "amp.kicad_pro"), "{\"board\":{}}");
  }
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(tolvane::test::read_text(board_), "(kicad_pcb saved)\n");
  // A root path has no last component, which gives the failure without touching the disk.
  auto nameless = materialise_snapshot_board(fs::path("/"), "x");
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message(), "board missing filename");
}

}  // namespace
}  // namespace tolvane::core::manufacturing
