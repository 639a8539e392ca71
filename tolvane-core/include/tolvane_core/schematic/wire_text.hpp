// Text-level wiring routines that every schematic toolset shares: where a new
// top-level item goes in a sheet's text, the insertion of one wire with the
// junction dots it needs, and the junction upkeep after pins or wires came
// or went. They take and return text only: nothing here reads or writes a
// file or takes a lock, and nothing fails; what cannot be read is left as it
// is. The caller writes the returned text with its own compare-and-swap
// write. One tolerance, 0.01 mm, serves every comparison.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::core {

// The byte offset where a new top-level item goes: the "(" of the first
// direct child of the kicad_sch root that is a placed symbol (a "(symbol"
// list holding "(lib_id "), so library definitions and symbol_instances are
// never the anchor; else the last ")" of the text; else its end.
std::size_t insertion_anchor(std::string_view text);

// The items of `item_text` (one or more lists, in any layout) inserted before
// the anchor in their order, each on a line of its own in KiCad's layout with
// the text's indentation and line ends, so that a diff shows only the new
// lines (schematic::root_items_before); where the text or the items do not
// read as lists, the text unchanged at the anchor, no white space added.
// Repeated insertions keep their order.
std::string insert_before_first_symbol(std::string text, std::string_view item_text);

// True when p lies on the horizontal or vertical segment (within t) away from
// both of its ends; a diagonal segment holds no point.
bool point_inside_segment(sexp::Point p, double x1, double y1, double x2, double y2, double t);

// The wire (x1, y1)-(x2, y2) inserted as insert_before_first_symbol inserts
// items, with a junction at each T-point of the sheet's wiring (old wires
// included) and at each pin end lying inside the new wire, unless a junction
// already stands there. The
// coordinates are used as given. Where one of those points (or, for the new
// wire, a junction already there) lies on a wire's inside, that wire is cut
// there (wire_cut_edits; the new wire goes in as its pieces). A text that
// does not parse still gets the wire, but no junctions.
std::string insert_wire_text(std::string text, double x1, double y1, double x2, double y2);
// The same with the text's tree at hand (`root`, parsed from `text`, none for
// a text that does not parse), which is not parsed again.
std::string insert_wire_text(std::string text, std::optional<sexp::SexpNode> root, double x1, double y1, double x2,
                             double y2);

struct JunctionReconcileResult {
  std::string text;
  std::size_t added = 0;
  std::size_t pruned = 0;
};

// Junction upkeep at the probe points only, counting the ways that meet at
// a point as KiCad does: each wire ending there in the direction it leaves
// (ends leaving the same way count once), a wire passing through it twice,
// each pin end and sheet pin once. A dot near a probe point where fewer than
// three ways meet goes; a pin end that lands inside exactly one wire gets a
// dot (rounded to 4 decimals, inserted at the anchor
// in ascending order) unless a no-connect flag is there, and the wire is cut
// at it (wire_cut_edits). A point on a bus is left alone. When the sheet
// places symbols but none of their pins can be placed, a dot on a wire is
// kept, since the pin that may justify it is unknown. Dots away from every
// probe point are never touched. When `parsed` is given, the parse of `text`
// (as it was before the upkeep) is kept there: none when no probe point was
// given or the text does not parse.
JunctionReconcileResult reconcile_junctions(std::string text, std::span<const sexp::Point> points,
                                            std::optional<sexp::SexpTree>* parsed = nullptr);

// reconcile_junctions of `after`, probed at the pin ends that vanished from
// `before` and those that appeared in `after`; `after` unchanged when
// `before` holds no wire or either text does not parse.
JunctionReconcileResult reconcile_junctions_after_edit(std::string_view before, std::string after);
// The same with both texts parsed already: `before_root` is the root of a
// parse of `before`, `after_root` of a parse of `after`.
JunctionReconcileResult reconcile_junctions_after_edit(std::string_view before, sexp::SexpNode before_root,
                                                       std::string after, sexp::SexpNode after_root);
// The same for an edit that changed no placed symbol but those with the
// UUIDs `changed_symbols`, and no definition: the pins of every other symbol
// are read once, from `before`.
JunctionReconcileResult reconcile_junctions_after_edit(std::string_view before, sexp::SexpNode before_root,
                                                       std::string after, sexp::SexpNode after_root,
                                                       const std::set<std::string>& changed_symbols);

// The junction upkeep of an edit that replaced some placed symbols of
// `before` and nothing else (`symbol_edits`, each of one symbol's whole
// list), made without a parse of the text after: `changed_after` are those
// symbols as they stand after (their UUIDs `changed_symbols`). The edits to
// make to `before` beside the symbol edits, which give the text
// reconcile_junctions_after_edit gives; none when that cannot be vouched for
// from the text before (an edit of the upkeep meets a replaced symbol, and
// the like): the caller then parses the text after.
struct JunctionEditPlan {
  std::vector<sexp::Edit> edits;
  std::size_t added = 0;
  std::size_t pruned = 0;
};
std::optional<JunctionEditPlan> plan_junctions_beside_symbol_edits(std::string_view before, sexp::SexpNode before_root,
                                                                   std::span<const sexp::Edit> symbol_edits,
                                                                   const std::vector<PlacedSymbolPins>& changed_after,
                                                                   const std::set<std::string>& changed_symbols);

// The same upkeep for an edit that changes nothing of the sheet but the
// numbers that say where placed symbols stand, planned on the text before
// the edit: `root` is the tree of `text`, `old_pins` the pin ends before the
// edit (all_pin_positions of the root) and `new_pins` those a parse of the
// edited text would give, in the same order. The upkeep's edits of `text`
// (removed dots, cut wires, new dots in KiCad's order): made in one pass with
// the edit's own, none of which they may touch, they give the text
// reconcile_junctions_after_edit makes of the edited text. None when KiCad's
// order for the new dots cannot be found in `text`.
std::optional<JunctionEditPlan> junction_upkeep_edits(std::string_view text, sexp::SexpNode root,
                                                      std::vector<sexp::Point> old_pins,
                                                      std::vector<sexp::Point> new_pins);

struct PrunedJunctions {
  std::string text;
  std::size_t pruned = 0;
};

// After wire items were cut out of `text`: the dots that a cut segment
// touched and where fewer than three ways meet any more (counted as
// reconcile_junctions counts them) are removed. When the sheet's pins cannot
// be placed, a dot on a wire is kept if the sheet places any symbol at all.
PrunedJunctions prune_orphaned_junctions(std::string text, std::span<const sexp::SegmentItem> removed);

}  // namespace tolvane::core
