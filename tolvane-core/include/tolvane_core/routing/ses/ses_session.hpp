// The Freerouting session (SES) reader: the routed wires and vias of a
// session turned into flat track, arc and via rows in the board's frame
// (millimetres, Y pointing down), checked against the routing manifest the
// DSN was exported with. It is strict on purpose: every list must have the
// shape Freerouting writes, every name must be one the manifest records, and
// the router must have kept the placement and the via padstacks; anything
// else is refused with a message naming it. The one thing dropped rather
// than refused is a path segment that repeats one already taken, and it is
// counted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/routing/dsn/routing_manifest.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::routing {


struct SesTrackRow {
  std::string net_name;
  std::string layer;  // KiCad's layer name
  double width_mm = 0;
  double x1_mm = 0, y1_mm = 0, x2_mm = 0, y2_mm = 0;
};

struct SesArcRow {
  std::string net_name;
  std::string layer;
  double width_mm = 0;
  double start_x_mm = 0, start_y_mm = 0;
  double mid_x_mm = 0, mid_y_mm = 0;
  double end_x_mm = 0, end_y_mm = 0;
};

struct SesViaRow {
  std::string net_name;
  std::string padstack_name;
  double x_mm = 0, y_mm = 0;
  double drill_mm = 0, size_mm = 0;
};

// In session order: nets in order, within a net its wires, then its vias.
struct SesRoutes {
  std::vector<SesTrackRow> tracks;
  std::vector<SesArcRow> arcs;
  std::vector<SesViaRow> vias;
  std::uint64_t repeated_segments_skipped = 0;
};

struct SesSession {
  std::string session_id;
  SesRoutes routes;
};

// Reads a session against its manifest. Only the board path's file stem is
// used (the session's base design must be named after it or after the
// session itself). The first fault ends the reading.
Result<SesSession> read_ses_session(std::string_view text, const std::filesystem::path& board_path,
                                    const Manifest& manifest);

// Each row as a JSON object of its field names; a number that is not finite is null.

}  // namespace tolvane::core::routing
