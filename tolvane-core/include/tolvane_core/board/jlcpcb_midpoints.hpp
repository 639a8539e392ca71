// JLCPCB places a part at the centre of its pads, not at the footprint's
// anchor that KiCad stores and kicad-cli's position file reports. This reads
// that centre for every placed footprint of the board open in KiCad (KiCad's
// own box of each pad, so rotation, offsets and shapes are KiCad's business),
// and rewrites a kicad-cli position CSV with it after proving that every row
// still holds the anchor of the board state the centres were read from.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiapi/common/types.pb.h"
#include "tolvane_platform/error.hpp"

namespace tolvane::ipc {
class IpcClient;
}

namespace tolvane::core::board {

inline constexpr std::string_view kPadBoxesUnionCenter = "kicad_native_board_pad_boxes_union_center";
inline constexpr std::string_view kNoPadsObservedAnchor = "no_pads_observed_anchor";

// One footprint's placement, in board millimetres (x right, y down).
struct JlcpcbMidpoint {
  std::string designator;
  std::string algorithm;
  double anchor_x_mm = 0;
  double anchor_y_mm = 0;
  double midpoint_x_mm = 0;
  double midpoint_y_mm = 0;
};

using MidpointsByDesignator = std::map<std::string, JlcpcbMidpoint, std::less<>>;

struct JlcpcbMidpointSnapshot {
  std::string board_text;  // KiCad's text of the board, the same at the start and the end
  // Every footprint but those marked do-not-populate or excluded from
  // position files, once each.
  MidpointsByDesignator midpoints;
};

// The centre of the union of KiCad boxes (nanometres), the halving truncated;
// the sums are taken in 128 bits so that no box can overflow them.
Result<std::pair<std::int64_t, std::int64_t>> box_union_center(
    const std::vector<const kiapi::common::types::Box2*>& boxes);

// Blocking: two board captures around one footprint listing and one box
// request per footprint that has pads. The board must already be bound.
Result<JlcpcbMidpointSnapshot> read_jlcpcb_midpoints(const ipc::IpcClient& client,
                                                     const kiapi::common::types::DocumentSpecifier& board);

struct RewrittenPositions {
  std::string csv;
  std::vector<JlcpcbMidpoint> rows;  // one per CSV record, in record order
};

// The index of the first header field equal to `column` (after trimming), or
// "missing position column <column>".
Result<std::size_t> position_column_index(const std::vector<std::string>& header, std::string_view column);

// kicad-cli's CSV position file (millimetres, PosY upwards) with PosX and
// PosY moved to each footprint's midpoint. Pure; the whole text or an error.
Result<RewrittenPositions> rewrite_position_csv_with_midpoints(std::string_view csv,
                                                               const MidpointsByDesignator& midpoints);

}  // namespace tolvane::core::board
