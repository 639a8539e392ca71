// What each KiCad's PCB editor answers where KiCad's versions differ, read
// with plain requests: the behaviours the stand-in's profiles copy (its own
// tests compare each profile with the same expectation), and the two KiCads
// that hold no board of their own: the project manager alone, and a second
// instance. One editor per version serves the whole suite.
#include <gtest/gtest.h>

#include <map>

#include "tolvane_ipc_testing/kicad_probe.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace probe = tolvane::ipc::testing;
namespace fs = std::filesystem;

namespace {

struct KicadApiEditor {
  std::unique_ptr<tolvane::test::TempDir> dir;
  std::unique_ptr<kit::LiveEditor> editor;
  fs::path board;
  std::string why;
};

class KicadApi : public ::testing::TestWithParam<kit::Version> {
 protected:
  static void TearDownTestSuite() { editors_.clear(); }
  // The suite's editor of this version on a copy of the `video` demo, started
  // by the first case that needs it.
  static KicadApiEditor& editor_of(const kit::Kicad& kicad) {
    auto& e = editors_[kicad.version];
    if (e.dir == nullptr) {
      e.dir = std::make_unique<tolvane::test::TempDir>("kicad-api-" + kit::tag_of(kicad.version));
      e.board = *kit::board_file(kit::copy_demo(kicad, "video", e.dir->path()));
      auto started = kit::LiveEditor::start(kicad, e.board, &probe::board_is_open);
      if (started) e.editor = std::move(*started);
      else e.why = started.error();
    }
    return e;
  }
  static inline std::map<kit::Version, KicadApiEditor> editors_;
};

TEST_P(KicadApi, AnswersAsTheStandInsProfileDoes) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  auto& e = editor_of(kicad);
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
  auto& e = editor_of(kicad);
  ASSERT_NE(e.editor, nullptr) << e.why;
  const fs::path other = *kit::board_file(kit::copy_demo(kicad, "pic_programmer", e.dir->path()));
  kit::LiveEditor::Options second;
  second.beside = e.editor.get();
  auto started = kit::LiveEditor::start(kicad, other, &probe::board_is_open, kit::LiveEditor::start_limit, second);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)->socket_path(), e.editor->socket_path().parent_path() /
                                           ("api-" + std::to_string((*started)->pid()) + ".sock"));
  auto boards = probe::open_boards((*started)->address());
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(fs::path(boards[0].board_filename()).filename(), other.filename());
  EXPECT_TRUE(probe::board_is_open(e.editor->address(), e.board));
}

INSTANTIATE_TEST_SUITE_P(Versions, KicadApi, TOLVANE_KICAD_VERSIONS);

}  // namespace
