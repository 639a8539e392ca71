// Where a wiring tool writes an end the caller gives. An end that lies on one
// of the sheet's connection points (a pin end, a wire end, a label's point, a
// sheet pin, a junction, the wire side of a bus entry), equal to it as KiCad
// compares points, is written as that point: a part of an older design may
// stand off the 1.27 mm grid with its pins there, and the grid point beside
// such a pin joins nothing. Any other end goes to the nearest grid point.
#pragma once

#include <filesystem>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core {

// The connection points of one parsed sheet, held for questions about
// single points. `root` must outlive it.
class ConnectionPoints {
 public:
  explicit ConnectionPoints(sexp::SexpNode root);
  ~ConnectionPoints();
  ConnectionPoints(const ConnectionPoints&) = delete;
  ConnectionPoints& operator=(const ConnectionPoints&) = delete;

  // The connection point equal to (x, y) in KiCad's 0.1 um unit, rounded to
  // that unit; none when no point of the sheet is there.
  std::optional<sexp::Point> at(double x, double y) const;

 private:
  struct Index;
  std::unique_ptr<Index> index_;
};

// The rule above for the ends asked of one sheet file. The file is read
// once, on the first end that is off the grid (an end on the grid is written
// where it is either way, so ordinary calls read nothing more); a file that
// does not read leaves every end to the grid, and the writer that reads it
// next names the fault.
class SheetEndSnap {
 public:
  explicit SheetEndSnap(std::filesystem::path sheet);
  // The same for a sheet its caller has parsed (`root` outlives this); none
  // for one that does not read.
  explicit SheetEndSnap(std::optional<sexp::SexpNode> root);
  ~SheetEndSnap();
  SheetEndSnap(const SheetEndSnap&) = delete;
  SheetEndSnap& operator=(const SheetEndSnap&) = delete;

  sexp::Point snap(double x, double y);
  // The connection point an end off the grid lies on; none for an end on the
  // grid or on no point.
  std::optional<sexp::Point> kept(double x, double y);

 private:
  struct Loaded;
  std::filesystem::path sheet_;
  std::optional<sexp::SexpNode> root_;
  bool parsed_ = false;
  std::unique_ptr<Loaded> loaded_;
  bool tried_ = false;
};

// The ends of wire segments {x1, y1, x2, y2} as asked, rewritten where they
// are to be written. Beyond the rule above: the free end of a segment whose
// other end is kept off the grid keeps that end's coordinate on the axis the
// two share as asked, so a straight wire from an off-grid pin stays straight;
// and an end asked where an earlier segment of the same call has one is
// written where that one is, so a chain of wires stays joined.
void snap_segment_ends(SheetEndSnap& ends, std::span<std::array<double, 4>> segments);

// Why a segment {x1, y1, x2, y2} as written would join nothing: its two ends
// are one point of the file's 0.1 um unit (as asked, or once snapped by the
// rule above, `asked` being the ends before it). None for a segment of some
// length. Such a segment shows nothing on the sheet and joins no two points,
// so it is refused rather than answered as added.
std::optional<std::string> no_length_problem(const std::array<double, 4>& asked, const std::array<double, 4>& written);

}  // namespace tolvane::core
