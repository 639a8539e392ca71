// What KiCad 9's PCB editor answers where KiCad's versions differ, read with
// plain requests: the behaviours the stand-in's kicad9 profile copies (its own
// tests compare it with the same expectation), and the two KiCads that hold no
// board of their own: the project manager alone, and a second instance.
#include <gtest/gtest.h>

#include "tolvane_ipc_testing/kicad_probe.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace probe = tolvane::ipc::testing;
namespace fs = std::filesystem;

namespace {

// One editor, started on a copy of the video demo, is shared by the suite through static members.
// Tests that use it must leave its board open and first check editor_, since a failed start leaves
// it null with the reason in why_.
class Kicad9Api : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const kit::Kicad* kicad = kit::find(kit::Version::kicad9);
    // Without KiCad 9 nothing is started and why_ stays empty, so each test has to go through
    // TOLVANE_KICAD_OR_SKIP before it looks at editor_.
    if (kicad == nullptr) return;
    dir_ = new tolvane::test::TempDir("kicad9-api");
    board_ = *kit::board_file(kit::copy_demo(*kicad, "video", dir_->path()));
    auto started = kit::LiveEditor::start(*kicad, board_, &probe::board_is_open);
    // release() passes ownership to the raw static pointer, so TearDownTestSuite has to delete it.
    if (started) editor_ = started->release();
    else why_ = started.error();
  }
  static void TearDownTestSuite() {
    // The editor goes before the directory that holds its open board. Deleting null does nothing,
    // so this also works after a set-up that stopped early.
    delete editor_;
    editor_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  static inline tolvane::test::TempDir* dir_ = nullptr;
  static inline kit::LiveEditor* editor_ = nullptr;
  static inline fs::path board_;
  static inline std::string why_;
};

TEST_F(Kicad9Api, AnswersAsTheStandInsKicad9ProfileDoes) {
  TOLVANE_KICAD_OR_SKIP(kicad, kit::Version::kicad9);
  ASSERT_NE(editor_, nullptr) << why_;
  // The 13 expected below is two each of masks, pastes and silkscreens, plus four coppers and
  // three dielectrics: 6 + 4 + 3.
  auto seen = probe::observe_api_behaviour(editor_->address(), board_);
  ASSERT_TRUE(seen) << seen.error();
  // The video demo's stackup: masks, pastes, silkscreens, four coppers and three dielectrics.
  EXPECT_EQ(*seen, probe::kicad9_api_behaviour(board_, 13));
}

TEST_F(Kicad9Api, TheProjectManagerAloneLeavesBoardRequestsUnhandled) {
  TOLVANE_KICAD_OR_SKIP(kicad, kit::Version::kicad9);
  tolvane::test::TempDir dir("kicad9-manager");
  const fs::path project = kit::copy_demo(kicad, "pic_programmer", dir.path());
  kit::LiveEditor::Options manager;
  manager.program = kit::LiveEditor::Options::Program::project_manager;
  // No board check is passed, as the project manager has no board that could open.
  auto started = kit::LiveEditor::start(kicad, project / "pic_programmer.kicad_pro", nullptr, std::chrono::seconds(120),
                                        manager);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(probe::board_requests_without_editor((*started)->address(), *kit::board_file(project)),
            (std::vector<std::string>{
                "AS_UNHANDLED: no handler available for request of type kiapi.common.commands.GetOpenDocuments",
                "AS_UNHANDLED: no handler available for request of type kiapi.common.commands.GetItems"}));
}

TEST_F(Kicad9Api, ASecondKicadListensOnASocketNamedAfterItsProcess) {
  TOLVANE_KICAD_OR_SKIP(kicad, kit::Version::kicad9);
  ASSERT_NE(editor_, nullptr) << why_;
  // A different demo is copied into the shared directory, so the two instances hold boards with
  // different names.
  const fs::path other = *kit::board_file(kit::copy_demo(kicad, "pic_programmer", dir_->path()));
  kit::LiveEditor::Options second;
  second.beside = editor_;
  auto started = kit::LiveEditor::start(kicad, other, &probe::board_is_open, std::chrono::seconds(120), second);
  ASSERT_TRUE(started) << started.error();
  // The second socket sits in the same directory as the first; process 4321, say, would listen on
  // api-4321.sock.
  EXPECT_EQ((*started)->socket_path(), editor_->socket_path().parent_path() /
                                           ("api-" + std::to_string((*started)->pid()) + ".sock"));
  auto boards = probe::open_boards((*started)->address());
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0].board_filename(), other.filename().string());
  // The first editor must still answer with its own board while the second one runs.
  EXPECT_TRUE(probe::board_is_open(editor_->address(), board_));
}

}  // namespace
