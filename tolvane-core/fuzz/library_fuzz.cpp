// A symbol library or a footprint, on arbitrary bytes: the symbol-name and
// pin readers of a .kicad_sym and the pad, drawing, field and metadata
// readers of a .kicad_mod may refuse, never crash, hang or read out of
// bounds. An old `(module …)` file converts to a text the footprint reader
// reads whole, or is refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tolvane_core/footprint/footprint_readers.hpp"
#include "tolvane_core/footprint/placed/footprint_metadata.hpp"
#include "tolvane_core/kicad/library/symbol_text.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/legacy_footprint.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)core::library_symbol_names(text);
  if (auto tree = sexp::sexp_parse(text)) {
    if (auto library = core::symbol_library_root(tree->root())) {
      for (sexp::SexpNode symbol : sexp::sexp_children_named(*library, "symbol")) {
        (void)sexp::read_all_symbol_pins(symbol);
        (void)sexp::read_symbol_pins(symbol, 1);
      }
    }
  }

  (void)sexp::parse_footprint_text(text);
  // Nothing of a converted file is lost: its root keeps every item, and
  // gains only the (attr through_hole) such a file implies.
  if (auto modern = sexp::modern_footprint_text(text); modern && *modern != text) {
    auto before = sexp::parse_board_item_text(text);
    auto after = sexp::parse_footprint_text(*modern);
    if (!before || !after) __builtin_trap();
    const bool implied = !sexp::sexp_find_child(before->root(), "attr");
    if (after->root().size() != before->root().size() + (implied ? 1 : 0)) __builtin_trap();
  }
  (void)core::footprint::parse_footprint_pads(text);
  (void)core::footprint::parse_footprint_drawings(text);
  (void)core::footprint::parse_footprint_fields(text);
  (void)core::footprint::parse_footprint_sexpr_metadata(text);
  return 0;
}
