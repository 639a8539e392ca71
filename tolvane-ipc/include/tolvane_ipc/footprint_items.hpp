// The child items of a placed footprint as KiCad reads them back: its
// graphic shapes in footprint-local millimetres, the one kind of graphic that
// may be edited (a plain polygon), and the polygon edit itself, which sends
// the whole footprint back as one undo step and proves the result by reading
// the footprint again. Also the read-back lists of a placement commit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kiapi/board/types.pb.h"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_ipc/live_edits.hpp"

namespace tolvane::ipc {

// A graphic shape of a footprint definition with its position in the
// definition's item list (counting every item, whatever its type).
struct GraphicEntry {
  std::size_t position = 0;
  kiapi::board::types::BoardGraphicShape shape;
};

// One node of a polygon's outline as KiCad holds it: a point, or an arc from
// `point` through `mid` to `end` (a library polygon with a rounded edge keeps
// its arcs on the board).
struct IpcOutlineNode {
  Point point;
  std::optional<Point> mid;
  Point end;
  bool operator==(const IpcOutlineNode&) const = default;
};

struct IpcFootprintGraphic {
  std::string uuid;   // empty when KiCad sends none
  std::string kind;   // segment rectangle arc circle polygon bezier
  std::string layer;  // canonical name or "Unknown"
  std::vector<Point> points;  // footprint-local mm; of a polygon, its first outline's point nodes
  std::vector<IpcOutlineNode> nodes;  // of a polygon: every node of its first outline, in order, footprint-local mm
  std::size_t outlines = 0;
  std::size_t holes = 0;
  bool editable = false;
};

// The definition's BoardGraphicShape items, decoded, in order.
Result<std::vector<GraphicEntry>> footprint_graphic_entries(
    const google::protobuf::RepeatedPtrField<AnyItem>& items);

// One graphic in the frame of its footprint (turned back by the footprint's
// orientation about its position).
Result<IpcFootprintGraphic> footprint_graphic_record(const kiapi::board::types::BoardGraphicShape& graphic,
                                                     NmPoint position, double orientation);
Result<std::vector<IpcFootprintGraphic>> footprint_graphic_records(const std::vector<GraphicEntry>& entries,
                                                                   NmPoint position, double orientation);

// The outline of a graphic that can be edited: a polygon with exactly one
// outline of point nodes and no holes. Anything else is a PolygonEditError.
Result<kiapi::common::types::PolyLine> polygon_outline(const kiapi::board::types::BoardGraphicShape& graphic,
                                                       const std::string& uuid);

// The graphics of the placed footprint, as the footprint file shows them.
Result<std::vector<IpcFootprintGraphic>> read_placed_footprint_graphics(const IpcClient& client,
                                                                        const DocumentSpecifier& board,
                                                                        const std::string& reference);
// The outline vertices (board nm) of one editable polygon, read afresh.
Result<std::vector<NmPoint>> read_placed_graphic_polygon(const IpcClient& client, const DocumentSpecifier& board,
                                                         const std::string& reference, const std::string& uuid);
inline Result<std::vector<NmPoint>> read_placed_polygon_vertices(const IpcClient& client,
                                                                 const DocumentSpecifier& board,
                                                                 const std::string& reference,
                                                                 const std::string& uuid) {
  return read_placed_graphic_polygon(client, board, reference, uuid);
}

// One undo step "Edit footprint graphic" updating the one packed footprint
// (on the given board, or on the client's bound board).
Status commit_footprint_graphic_update(const IpcClient& client, const DocumentSpecifier& board,
                                       const AnyItem& footprint);
Status commit_footprint_graphic_update(const IpcClient& client, const AnyItem& footprint);

struct GraphicEditOutcome {
  struct Verified {
    std::size_t vertices = 0;  // as KiCad holds them
    // The points given that KiCad keeps no copy of, by their index: each one
    // equal, in whole nanometres on the board, to the point before it.
    std::vector<std::size_t> repeats_dropped;
  };
  // KiCad may or may not hold the change; the caller must not retry blindly.
  struct Uncertain {
    std::string message;
  };
  std::variant<Verified, Uncertain> value;
};

// Replaces the vertices of one polygon of a placed footprint with `points`
// (footprint-local mm), less each point that repeats the one before it on the
// board, which KiCad would drop. Errors before the commit mean nothing was written; a
// refused polygon is a PolygonEditError. After the commit only the fresh
// read decides: the requested vertices are Verified, the old ones with an
// update error are a failure, anything else is Uncertain.
Result<GraphicEditOutcome> edit_placed_footprint_graphic(const IpcClient& client, const DocumentSpecifier& board,
                                                         const std::string& reference, const std::string& uuid,
                                                         const std::vector<Point>& points);

// ---- 3D-model and placement read-back lists ----

using IpcVector3 = Vector3;
// {"x":..,"y":..,"z":..} in that order; a component that is not a finite
// number is written null.
nlohmann::ordered_json to_json(const IpcVector3& vector);

// The read-back footprints in the order of `references`, each taken out of
// the map; a reference without an entry (or asked for twice) is an error.
Result<std::vector<kiapi::board::types::FootprintInstance>> updated_footprints_by_reference(
    const std::vector<std::string>& references,
    std::unordered_map<std::string, kiapi::board::types::FootprintInstance>& readback);

}  // namespace tolvane::ipc
