// The drawn polygons of a footprint KiCad sent, made ready to send back so
// that KiCad holds every point it held before.
//
// A polygon loaded from a file may repeat its first point as its last (the
// stock SOT-223's pin-1 mark does). KiCad closes an outline it is sent as
// closed by dropping such a repeated point, so the footprint would no longer
// equal its library copy; sent open, the outline keeps every point. KiCad 9
// in turn answers an open outline without its last point, so a footprint it
// holds with such an outline comes back one point short on each read. A
// footprint's graphics are listed through the same rule, so the points listed
// are the ones KiCad holds and saves.
#pragma once

#include <optional>

#include "kiapi/board/types.pb.h"
#include "tolvane_ipc/client.hpp"

namespace tolvane::ipc {

// Whether that KiCad answers an open outline without its last point (KiCad 9
// and older). A KiCad that does not say its version is taken to answer it
// whole, which leaves the outline as it came.
bool drops_open_outline_end(const KiCadVersion& version);
bool drops_open_outline_end(const IpcClient& client);

// An outline that repeats its first point goes open. With `end_dropped`, an
// open outline of plain points KiCad answered gets back the point KiCad left
// out: tolvane sends an outline open only when it ends on its first point,
// and KiCad itself holds every outline it makes or loads closed.
void keep_polygon_closing_points(kiapi::common::types::PolySet& set, bool end_dropped);

// The same for every drawn polygon of the footprint's definition; the other
// items are left byte for byte.
void keep_polygon_closing_points(kiapi::board::types::FootprintInstance& footprint, bool end_dropped);

// The same for a footprint that KiCad at the other end of `client` sent,
// asking its version only when one of the footprint's outlines may have been
// answered short (few footprints have one), and then once: `end_dropped`
// keeps the answer for the next footprint.
void keep_polygon_closing_points(kiapi::board::types::FootprintInstance& footprint, const IpcClient& client,
                                 std::optional<bool>& end_dropped);

// The same for one footprint alone.
void keep_polygon_closing_points(kiapi::board::types::FootprintInstance& footprint, const IpcClient& client);

}  // namespace tolvane::ipc
