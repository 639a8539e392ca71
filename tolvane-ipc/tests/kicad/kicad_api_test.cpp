// What each KiCad's PCB editor answers where KiCad's versions differ, read
// with plain requests: the behaviours the stand-in's profiles copy (its own
// tests compare each profile with the same expectation), and the two KiCads
// that hold no board of their own: the project manager alone, and a second
// instance. One editor per version serves the whole suite.
#include <gtest/gtest.h>

#include <algorithm>

#include "tolvane_ipc/client.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "kiapi/board/types.pb.h"
#include "tolvane_ipc_testing/kicad_probe.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace probe = tolvane::ipc::testing;
namespace fs = std::filesystem;

namespace {

class KicadApi : public ::testing::TestWithParam<kit::Version> {};

TEST_P(KicadApi, AnswersAsTheStandInsProfileDoes) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  auto& e = kit::suite_editor(kicad, "video", &probe::board_is_open);
  ASSERT_NE(e.editor, nullptr) << e.why;
  auto seen = probe::observe_api_behaviour(e.editor->address(), e.board);
  ASSERT_TRUE(seen) << seen.error();
  // The video demo's stackup: masks, pastes, silkscreens, four coppers and three dielectrics.
  EXPECT_EQ(*seen, kicad.version == kit::Version::kicad9 ? probe::kicad9_api_behaviour(e.board, 13)
                                                         : probe::kicad10_api_behaviour(e.board, 13, 3));
}

// A client whose binding names a board KiCad does not hold (the board it
// bound closed, another open): its move, sent without a fresh look at the
// open documents, is refused by KiCad, the footprint stays, and the open
// documents then name the board KiCad holds.
TEST_P(KicadApi, AMoveOnABoardKicadNoLongerHoldsIsRefusedAndExplained) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  auto& e = kit::suite_editor(kicad, "video", &probe::board_is_open);
  ASSERT_NE(e.editor, nullptr) << e.why;
  auto held = probe::board_document(e.editor->address(), e.board);
  ASSERT_TRUE(held) << held.error();
  auto before = probe::live_footprints(e.editor->address(), e.board);
  ASSERT_TRUE(before) << before.error();
  const auto r1 = std::find_if(before->begin(), before->end(), [](const auto& f) { return f.ref == "R1"; });
  ASSERT_NE(r1, before->end());

  tolvane::ipc::IpcClient client(e.editor->address(), "", "tolvane-kicad-test");
  tolvane::ipc::DocumentSpecifier gone = *held;
  gone.set_board_filename("closed.kicad_pcb");
  ASSERT_TRUE(tolvane::ipc::record_bound_target(client, e.board, gone));
  for (bool read_first : {true, false}) {
    SCOPED_TRACE(read_first ? "looked up on the closed board" : "updated on the closed board");
    tolvane::Error refusal("none");
    if (read_first) {
      auto moved = tolvane::ipc::move_live_footprint(client, gone, "R1", 1.0, 1.0);
      ASSERT_FALSE(moved);
      refusal = moved.error();
    } else {
      kiapi::board::types::FootprintInstance fp;
      fp.mutable_id()->set_value(r1->id);
      auto updated = tolvane::ipc::update_items(client, gone, {tolvane::ipc::pack_any(fp)});
      ASSERT_FALSE(updated);
      refusal = updated.error();
    }
    auto explained = tolvane::ipc::explain_board_refusal(client, refusal);
    const auto* binding = explained.find<tolvane::ipc::DocumentBindingError>();
    ASSERT_NE(binding, nullptr) << explained.describe();
    EXPECT_TRUE(std::holds_alternative<tolvane::ipc::DocumentBindingError::StaleDocument>(binding->value))
        << explained.describe();
  }
  auto after = probe::live_footprints(e.editor->address(), e.board);
  ASSERT_TRUE(after) << after.error();
  const auto still = std::find_if(after->begin(), after->end(), [](const auto& f) { return f.ref == "R1"; });
  ASSERT_NE(still, after->end());
  EXPECT_EQ(still->x_nm, r1->x_nm);
  EXPECT_EQ(still->y_nm, r1->y_nm);
}

TEST_P(KicadApi, TheProjectManagerAloneLeavesBoardRequestsUnhandled) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir("kicad-api-manager");
  const fs::path project = kit::copy_demo(kicad, "pic_programmer", dir.path());
  kit::LiveEditor::Options manager;
  manager.program = kit::LiveEditor::Options::Program::project_manager;
  auto started = kit::LiveEditor::start(kicad, project / "pic_programmer.kicad_pro", &probe::api_has_settled, kit::LiveEditor::start_limit,
                                        manager);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(probe::board_requests_without_editor((*started)->address(), *kit::board_file(project)),
            (std::vector<std::string>{
                "AS_UNHANDLED: no handler available for request of type kiapi.common.commands.GetOpenDocuments",
                "AS_UNHANDLED: no handler available for request of type kiapi.common.commands.GetItems"}));
}

TEST_P(KicadApi, ASecondKicadListensOnASocketNamedAfterItsProcess) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  auto& e = kit::suite_editor(kicad, "video", &probe::board_is_open);
  ASSERT_NE(e.editor, nullptr) << e.why;
  tolvane::test::TempDir dir("kicad-api-second");
  const fs::path other = *kit::board_file(kit::copy_demo(kicad, "pic_programmer", dir.path()));
  kit::LiveEditor::Options second;
  second.beside = e.editor.get();
  auto started = kit::LiveEditor::start(kicad, other, &probe::board_is_open, kit::LiveEditor::start_limit, second);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)->socket_path(), e.editor->socket_path().parent_path() /
                                           ("api-" + std::to_string((*started)->pid()) + ".sock"));
  auto boards = probe::open_boards((*started)->address());
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0].board_filename(), other.filename().string());
  EXPECT_TRUE(probe::board_is_open(e.editor->address(), e.board));
}

INSTANTIATE_TEST_SUITE_P(Versions, KicadApi, TOLVANE_KICAD_VERSIONS);

}  // namespace
