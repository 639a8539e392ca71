// The pads of the saved board beside a design's root, indexed by footprint
// reference and by net, for the distance checks of the design review.
#include "tolvane_core/graph/design_graph.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"

namespace tolvane::core {

Result<BoardPadIndex> read_board_pad_index(const std::filesystem::path& board,
                                                               std::shared_ptr<const sexp::SexpTree>* tree) {
  auto text = sexp::read_document(board);
  if (!text) return fail(text.error().message());
  auto parsed = sexp::parse_board_text_owned(std::move(*text), board);
  if (!parsed) return fail(parsed.error().message());
  auto shared = std::make_shared<const sexp::SexpTree>(std::move(*parsed));
  if (tree) *tree = shared;
  sexp::PadNetIndex grouped = sexp::footprint_pad_nets(shared->root());
  if (grouped.skipped_pads != 0) return fail(std::to_string(grouped.skipped_pads) + " pads couldn't be read");

  BoardPadIndex index;
  // pads_by_net is ordered by net name, byte by byte.
  for (auto& [net, pads] : grouped.pads_by_net)
    for (auto& pad : pads) index.pads.push_back({std::move(pad.reference), std::move(pad.pad), net, pad.x, pad.y});
  for (std::size_t i = 0; i < index.pads.size(); ++i) {
    index.by_reference[index.pads[i].reference].push_back(i);
    index.by_net[index.pads[i].net].push_back(i);
  }
  return index;
}

}  // namespace tolvane::core
