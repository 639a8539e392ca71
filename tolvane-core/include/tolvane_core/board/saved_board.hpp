// Small operations on saved boards and footprint lists that several
// component tools share: a list of placements applied to a closed board in
// one write, line indentation for inserted text, and lookups of a footprint
// by its Reference property, of its pad count in a saved board, and of live
// footprint summaries by reference.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tolvane_core/board/closed_board.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core::board {

// Every footprint moved and turned to its absolute target (x, y in mm,
// rotation in degrees) with one edit of the saved board, or none of them.
Result<std::vector<AppliedPlacement>> closed_board_apply_placements(
    const std::filesystem::path& board, const std::vector<AppliedPlacement>& placements);

// The first footprint whose reference is "<reference>", the text compared
// byte for byte: its (property "Reference" ...) or, on boards before KiCad 8,
// its (fp_text reference ...), as `sexp::footprint_reference` reads it.
std::optional<sexp::SexpNode> find_footprint_by_reference_property(const std::vector<sexp::SexpNode>& footprints,
                                                                   std::string_view reference);

// The number of pads of that footprint in the saved board; none when the file
// cannot be read or parsed, or the footprint is not found.
std::optional<std::size_t> saved_board_pad_count(const std::filesystem::path& board, std::string_view reference);

// A later summary with the same reference replaces the earlier one.
std::unordered_map<std::string, ipc::FootprintSummary> index_summaries_by_reference(
    const std::vector<ipc::FootprintSummary>& summaries);

}  // namespace tolvane::core::board
