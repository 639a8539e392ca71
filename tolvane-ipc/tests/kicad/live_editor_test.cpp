// The kit's live editor: KiCad's PCB editor with its API on, under a display
// of its own, holding a copy of a demo board; plain requests read what it
// holds, and that agrees with KiCad's own loader of the saved file.
#include <gtest/gtest.h>

#include "tolvane_ipc_testing/kicad_probe.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace probe = tolvane::ipc::testing;
namespace fs = std::filesystem;

namespace {

class LiveEditor : public ::testing::TestWithParam<kit::Version> {};

TEST_P(LiveEditor, HoldsTheBoardKicadsLoaderReads) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  fs::path project = kit::copy_demo(kicad, "video", dir.path());
  fs::path board = *kit::board_file(project);
  auto editor = kit::LiveEditor::start(kicad, board, &probe::board_is_open);
  ASSERT_TRUE(editor) << editor.error();
  auto live = probe::live_footprints((*editor)->address(), board);
  ASSERT_TRUE(live) << live.error();
  auto saved = kit::board_footprints(kicad, board);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(live->size(), saved->size());
  std::map<std::string, kit::BoardFootprint> by_ref;
  for (const auto& f : *saved) by_ref[f.ref] = f;
  for (const auto& f : *live) {
    ASSERT_TRUE(by_ref.contains(f.ref)) << f.ref;
    EXPECT_NEAR(f.x_nm / 1e6, by_ref[f.ref].x_mm, 1e-6) << f.ref;
    EXPECT_NEAR(f.y_nm / 1e6, by_ref[f.ref].y_mm, 1e-6) << f.ref;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, LiveEditor, TOLVANE_KICAD_VERSIONS);

}  // namespace
