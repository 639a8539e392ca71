// The copper-contact rule every tool that makes copper follows, on the board
// KiCad holds open and on a saved board alike: new copper may come as close
// to another net's copper as it likes (clearance is the DRC's business), but
// it may not touch it. KiCad takes touching copper without a word and puts
// it on whichever net its connectivity finds (a track laid over a GND pad is
// held on GND), or keeps a short; so such copper is refused before anything
// is sent or written, naming what it would touch. Every pad is taken as its
// full copper rectangle on the layer, whatever its shape, so the rule errs on
// the side of refusing; a through via is copper on every layer.
#pragma once

#include <string>
#include <vector>

#include "tolvane_ipc/board.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core::board {

// One straight piece of planned copper, mm.
struct RouteSegment {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// The shortest distance between two segments.
double segment_distance(const RouteSegment& a, const RouteSegment& b);

// A coordinate as findings write it: rounded to 4 decimals, shortest form.
std::string finding_number(double value);

// The copper new copper is held against: pads (with their footprint's
// reference), tracks (an arc as its two chords) and vias, in board mm.
struct CopperObstacles {
  std::vector<ipc::BoardPad> pads;
  std::vector<ipc::LiveTrack> tracks;
  std::vector<ipc::LiveVia> vias;
};

// One description per item of another net that the planned segments (one
// net, one layer, one width) touch: pads first, then tracks, then vias.
std::vector<std::string> find_copper_contacts(const std::vector<RouteSegment>& segments, double width,
                                              const std::string& layer, const std::string& net,
                                              const std::vector<ipc::BoardPad>& pads,
                                              const std::vector<ipc::LiveTrack>& tracks,
                                              const std::vector<ipc::LiveVia>& vias);
// The same for a through via of `diameter` at (x, y): pads with copper on
// any layer, tracks on any layer, other vias.
std::vector<std::string> find_via_contacts(double x, double y, double diameter, const std::string& net,
                                           const CopperObstacles& copper);

// The box new copper of the segments and width covers: only copper that
// reaches it can touch them (`ipc::copper_near` reads no more).
ipc::Bounds route_reach(const std::vector<RouteSegment>& segments, double width);

struct PlannedRoute {
  std::string net, layer;
  double width = 0.25;
  std::vector<ipc::Point> points;
};
struct PlannedVia {
  std::string net;
  double x = 0, y = 0, drill = 0.4, pad_size = 0.8;
};

// Consecutive point pairs; fewer than two points give none.
std::vector<RouteSegment> route_points_to_segments(const std::vector<ipc::Point>& points);

// What each planned route and via touches of another net, the plan's own
// tracks and vias among the obstacles: one list per route and per via, in
// the plan's order.
struct PlanContacts {
  std::vector<std::vector<std::string>> routes;
  std::vector<std::vector<std::string>> vias;
  bool empty() const;
};
PlanContacts plan_contacts(const std::vector<PlannedRoute>& routes, const std::vector<PlannedVia>& vias,
                           const CopperObstacles& board);

// The copper of a saved board's parsed tree: every footprint's pads (their
// layers by the board's own layer table, KiCad's wildcards spread over its
// copper layers), the tracks and arcs, the vias, each with its net's name.
CopperObstacles saved_board_copper(sexp::SexpNode root);

}  // namespace tolvane::core::board
