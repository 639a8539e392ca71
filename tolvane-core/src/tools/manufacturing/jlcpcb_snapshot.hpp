// The board a JLCPCB assembly package is built from: one stable snapshot of
// the board open in KiCad (its text unchanged while the pad geometry was
// read), never the saved file, written out as a temporary board with the
// saved project file beside it for every kicad-cli run of the package.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/board/board_session.hpp"
#include "tolvane_core/board/jlcpcb_midpoints.hpp"
#include "tolvane_ipc/errors.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::manufacturing {

struct JlcpcbLiveSnapshot {
  std::string board_text;
  board::MidpointsByDesignator midpoints;
};

struct JlcpcbSnapshotOutcome {
  // KiCad answered the binding AS_UNHANDLED or AS_UNIMPLEMENTED.
  struct MidpointsUnavailable {
    std::string message;
  };
  std::variant<JlcpcbLiveSnapshot, MidpointsUnavailable, ipc::IpcFailureClass> value;
};

// Blocking: binds the exact board, remembers it, reads the midpoints.
JlcpcbSnapshotOutcome capture_jlcpcb_snapshot(std::string board, std::string ipc_address, BoardSession* session);

// The package's refusal of a failed capture (never called with a snapshot).
Error jlcpcb_snapshot_refusal(const JlcpcbSnapshotOutcome& failed);

// The snapshot as a board file of the same name in a fresh temporary folder,
// with the saved .kicad_pro copied beside it when there is one. The folder
// goes with the value.
struct MaterialisedBoard {
  cli::UniqueDir folder;
  std::filesystem::path board;
};
Result<MaterialisedBoard> materialise_snapshot_board(const std::filesystem::path& board, std::string_view board_text);

}  // namespace tolvane::core::manufacturing
