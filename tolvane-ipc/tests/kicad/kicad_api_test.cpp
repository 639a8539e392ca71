// What each KiCad's PCB editor answers where KiCad's versions differ, read
// with plain requests: the behaviours the stand-in's profiles copy (its own
// tests compare each profile with the same expectation), and the two KiCads
// that hold no board of their own: the project manager alone, and a second
// instance. One editor per version serves the whole suite.
#include <gtest/gtest.h>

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
