/*
 * Works on a board through its file rather than through a running KiCad: it hands placements on as
 * requests to the saved-board transform and counts a footprint's pads from the parsed text.
 * Footprints are found by their reference, and a lookup that finds nothing gives an empty optional
 * instead of an error. A separate index keys footprint summaries by the same reference.
 */
#include "tolvane_core/board/saved_board.hpp"

#include "tolvane_sexp/board_items.hpp"

#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::board {

Result<std::vector<AppliedPlacement>> closed_board_apply_placements(
    const fs::path& board, const std::vector<AppliedPlacement>& placements) {
  std::vector<PlacementRequest> requests;
  requests.reserve(placements.size());
  for (const auto& p : placements) requests.push_back({p.reference, p.x_mm, p.y_mm, p.rotation_deg});
  return transform_footprint_in_saved_board(board, requests);
}

std::optional<sexp::SexpNode> find_footprint_by_reference_property(const std::vector<sexp::SexpNode>& footprints,
                                                                   std::string_view reference) {
  // The first footprint with the reference wins when several share it.
  for (const sexp::SexpNode& footprint : footprints)
    if (sexp::footprint_reference(footprint) == reference) return footprint;
  return std::nullopt;
}

// Empty when the file cannot be read or parsed or has no such footprint; 0 means the footprint is
// there but has no pads.
std::optional<std::size_t> saved_board_pad_count(const fs::path& board, std::string_view reference) {
  auto text = sexp::read_file_string(board);
  if (!text) return std::nullopt;
  auto tree = sexp::parse_board_text_owned(std::move(*text), board);
  if (!tree) return std::nullopt;
  auto footprint = find_footprint_by_reference_property(sexp::footprint_nodes(tree->root()), reference);
  if (!footprint) return std::nullopt;
  return sexp::sexp_children_named(*footprint, "pad").size();
}

std::unordered_map<std::string, ipc::FootprintSummary> index_summaries_by_reference(
    const std::vector<ipc::FootprintSummary>& summaries) {
  std::unordered_map<std::string, ipc::FootprintSummary> out;
  out.reserve(summaries.size());
  // For a repeated reference the last summary wins.
  for (const auto& s : summaries) out.insert_or_assign(s.reference, s);
  return out;
}

}  // namespace tolvane::core::board
