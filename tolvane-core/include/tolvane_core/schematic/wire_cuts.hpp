// Wires cut where something meets their inside. KiCad reads a wire's
// connections at its two ends: KiCad 9 leaves a wire whose inside holds a
// junction dot cut short at the dot (the wire's far part joins nothing), and
// a pin or another wire's end on a wire's inside joins nothing without a dot.
// KiCad's own editor cuts the wire there into pieces that meet end to end;
// the wiring edits do the same wherever they put or keep a dot on a wire's
// inside, so that every KiCad version reads the join the edit reports.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::schematic {
struct Schematic;
}

namespace tolvane::core {

// The points that lie on the segment's inside (on it within `t`, away from
// both ends), ordered from its first end to its second, each once (a point
// within `t` of an earlier one on both axes is dropped). Only horizontal and
// vertical segments have an inside.
std::vector<sexp::Point> cut_points_on(const sexp::SegmentItem& segment, std::span<const sexp::Point> points, double t);

// One wire cut at its inside points: its UUID (empty when it has none) and
// the UUIDs of the pieces after the first, in order.
struct WireCut {
  std::string uuid;
  std::vector<sexp::Point> at;
  std::vector<std::string> piece_uuids;
};

// The edits of `text` (whose parse is `root`, the kicad_sch list) that cut
// each wire item at the points of `points` on its inside: the item keeps its
// first piece and its UUID (only its second point is rewritten), and each
// further piece follows it as a copy of the item's own text with the piece's
// ends and a fresh UUID, on a line of its own with the item's indentation.
// A wire not written as one (pts (xy ..) (xy ..)) list is left whole.
// Wires whose UUID is in `leave_whole` are not cut.
// `head` "bus" cuts the bus items instead: KiCad joins a bus entry to a bus
// only at the end of a bus segment once two entries share the segment.
std::vector<sexp::Edit> wire_cut_edits(std::string_view text, sexp::SexpNode root, std::span<const sexp::Point> points,
                                       std::vector<WireCut>* cuts = nullptr,
                                       std::span<const std::string> leave_whole = {},
                                       std::string_view head = "wire");

// The edits of `text` that undo the cuts of wire_cut_edits where a junction
// goes, and make those it makes: at each point of `joins` where two wire
// items end in line on either side of it and nothing else touches it, the
// two become one, and the runs so joined and every other wire are then cut
// at the points of `cuts` on their inside. A joined run's items take its
// pieces in order, each keeping its direction, its UUID and the ends that
// stay; an item left over is removed (its start goes to `removed_starts`),
// and a piece left over follows the run's last item as a copy of it with a
// fresh UUID. Only items with UUIDs are joined. With no join to make, the
// edits are those of wire_cut_edits.
std::vector<sexp::Edit> wire_join_and_cut_edits(std::string_view text, sexp::SexpNode root,
                                                std::span<const sexp::Point> joins,
                                                std::span<const sexp::Point> cuts,
                                                std::vector<std::size_t>* removed_starts = nullptr);

// The same cut in a loaded model: each wire with points on its inside keeps
// its first piece; the others are appended as new wires with its stroke and
// fresh UUIDs. Wires with more than two points are left whole. Gives the
// cuts made.
std::vector<WireCut> cut_model_wires(schematic::Schematic& model, std::span<const sexp::Point> points);

// The same, for a caller that keeps its own index of the model's wires:
// `candidates(p, visit)` calls visit(i) for (at least) every wire i whose
// inside may hold p, and `added(i)` hears of each piece appended, in order.
std::vector<WireCut> cut_model_wires(
    schematic::Schematic& model, std::span<const sexp::Point> points,
    const std::function<void(sexp::Point, const std::function<void(std::size_t)>&)>& candidates,
    const std::function<void(std::size_t)>& added);

}  // namespace tolvane::core
