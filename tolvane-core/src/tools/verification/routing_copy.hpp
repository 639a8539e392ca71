// Copies of the tracks and vias of a region of a saved board, placed at an
// offset and optionally moved onto other nets. The copies are new items (new
// identifiers) at the end of the board; the source items stay as they are.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {
struct LiveBoardContext;
}

namespace tolvane::core::verification {

struct RoutingRegion {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // closed, never reordered
  double dx = 0, dy = 0;
  std::unordered_map<std::string, std::string> net_map;
};

struct RoutingCopy {
  std::string text;       // the whole new board text
  std::size_t copied = 0;
  // What of another net each copy would touch on the board (the copies among
  // the obstacles), one line per contact; the copy is then not to be written.
  std::vector<std::string> contacts;
};

// The failure payload of a net_map destination that a numbered board does
// not declare (its tracks name nets by number, so the name has none).
struct UndeclaredNet {
  std::string name;
};

// The board text with the copies of the region's segments (by their start)
// and vias (by their position) appended before the board's closing
// parenthesis, each with a fresh identifier, and the copies held to the
// copper-contact rule (board/copper_contact.hpp). Fails on text that does not
// parse.
Result<RoutingCopy> copy_routing_items(std::string_view board_text, const RoutingRegion& region);

// The source box and destination corner as given (src_x1, src_y1, src_x2,
// src_y2, dest_x, dest_y), checked against KiCad's coordinate range once the
// board is known not to be held by KiCad, as they always were; and the nets
// to move the copies onto, where both names are texts.
struct RoutingCopyRequest {
  std::string board;
  std::array<double, 6> corners{};
  std::unordered_map<std::string, std::string> net_map;
};
Result<RoutingCopyRequest> read_routing_copy_request(const json& args);

ToolAnswer copy_routing_pattern(const RoutingCopyRequest& request, const LiveBoardContext& live);
// The same with a step run between the read and the write (tests change the
// board there).
ToolAnswer copy_routing_pattern_with(const RoutingCopyRequest& request, const LiveBoardContext& live,
                                     const std::function<void()>& between_read_and_write);

}  // namespace tolvane::core::verification
