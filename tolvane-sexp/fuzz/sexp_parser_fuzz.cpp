// The S-expression reader and the board readers on arbitrary bytes: they may
// refuse, never crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane::sexp;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = sexp_parse(text);
  if (!tree) return 0;
  SexpNode root = tree->root();
  (void)board_pad_count(root);
  NetNameTable nets = board_nets(root);
  (void)board_uses_net_names(root);
  (void)read_board_segments(root);
  for (SexpNode footprint : footprint_nodes(root)) {
    (void)footprint_reference(footprint);
    (void)footprint_side(footprint);
    (void)item_at(footprint);
    (void)item_uuid(footprint);
    (void)item_net_name(footprint, nets);
  }
  (void)resolve_net_clause(root, "GND");
  return 0;
}
