// New board items take the id token of the board they go into: KiCad 6 and
// 7 boards name ids (tstamp <uuid>), bare, later ones (uuid "<uuid>").
#include <gtest/gtest.h>

#include "tolvane_core/board/board_edits.hpp"

namespace tolvane::core::board {
namespace {

constexpr const char* kItem =
    "\n  (gr_text \"(uuid \\\"x\\\")\" (layer \"F.SilkS\")\n"
    "    (uuid \"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\"))";
constexpr const char* kAsTstamp =
    "\n  (gr_text \"(uuid \\\"x\\\")\" (layer \"F.SilkS\")\n"
    "    (tstamp 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d))";

TEST(BoardIdToken, NewItemsTakeTheFilesToken) {
  struct Case {
    const char* board;
    bool tstamps;
  };
  const Case cases[] = {
      {"(kicad_pcb (version 20221018) (generator pcbnew)\n  (gr_line (tstamp 5d6e7f80-91a2-4b3c-8dae-bfc0d1e2f304))\n)", true},
      {"(kicad_pcb (version 20211014) (generator pcbnew)\n  (segment (tstamp 5d6e7f80-91a2-4b3c-8dae-bfc0d1e2f304))\n)", true},
      // No item yet: the version says which token KiCad writes.
      {"(kicad_pcb (version 20221018) (generator pcbnew)\n)", true},
      {"(kicad_pcb (version 20240108) (generator \"pcbnew\")\n)", false},
      {"(kicad_pcb\n\t(version 20241229)\n\t(gr_line\n\t\t(uuid \"5d6e7f80-91a2-4b3c-8dae-bfc0d1e2f304\")\n\t)\n)", false},
      // A file already holding a uuid clause keeps writing them.
      {"(kicad_pcb (version 20221018)\n  (gr_line (tstamp 5d6e7f80-91a2-4b3c-8dae-bfc0d1e2f304))\n"
       "  (gr_text (uuid \"5d6e7f80-91a2-4b3c-8dae-bfc0d1e2f305\"))\n)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    EXPECT_EQ(board_ids_are_tstamps(c.board), c.tstamps);
    EXPECT_EQ(in_board_id_token(c.board, kItem), c.tstamps ? kAsTstamp : kItem);
  }
}

}  // namespace
}  // namespace tolvane::core::board
