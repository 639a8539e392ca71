// A footprint's board text held to the format version of the board it goes
// into (conform.cpp says what goes, what is named and what refuses).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/board/closed_board.hpp"

namespace tolvane::core {

// `footprint` is the scan of the one footprint list `text` holds.
Result<ConformedFootprint> conform_footprint_to_board(std::string_view text, const SpanNode& footprint,
                                                      std::uint32_t board_version);

}  // namespace tolvane::core
