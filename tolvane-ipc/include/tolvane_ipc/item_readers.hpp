// Readers of the live board's footprints, pads and zones into the program's
// records (millimetres, canonical layer names), the whole-board extent
// measured with KiCad's own boxes, and the listing of board drawings.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kiapi/board/types.pb.h"
#include "tolvane_ipc/board.hpp"

namespace tolvane::ipc {

struct IpcPadStackLayer {
  std::string layer;
  std::optional<std::string> shape;
  std::optional<Point> size;    // mm
  std::optional<Point> offset;  // mm
  std::optional<double> corner_rounding_ratio;
  std::optional<double> chamfer_ratio;
};

struct IpcPadDrill {
  std::optional<std::string> shape;  // "circle", "oval"
  std::optional<Point> size;
  std::optional<std::string> start_layer;
  std::optional<std::string> end_layer;
};

struct IpcPad {
  std::optional<std::string> uuid;
  std::string number;
  double x = 0;  // board mm
  double y = 0;
  std::string net;
  std::vector<std::string> layers;
  std::optional<std::string> pad_type;
  std::optional<double> rotation_deg;
  std::optional<std::string> shape;
  std::optional<Point> size;
  std::optional<IpcPadDrill> drill;
  std::vector<IpcPadStackLayer> copper_layers;
};

// 1 circle, 2 rect, 3 oval, 4 trapezoid, 5 roundrect, 6 chamfered_rect, 7 custom.
std::optional<std::string> pad_shape_name(int shape);
std::vector<IpcPadStackLayer> pad_stack_layer_records(
    const google::protobuf::RepeatedPtrField<kiapi::board::types::PadStackLayer>& layers);
// The pads of a footprint's definition, in definition order.
Result<std::vector<IpcPad>> placed_pad_records(const kiapi::board::types::FootprintInstance& footprint,
                                               const std::string& reference);

// The text of a footprint's Reference / Value field (empty when absent).
std::string footprint_reference(const kiapi::board::types::FootprintInstance& footprint);
std::string footprint_value(const kiapi::board::types::FootprintInstance& footprint);

// The names that end in ".Cu" among the board's enabled layers.
std::vector<std::string> enabled_copper_layer_names(const std::vector<EnabledLayer>& layers);
// Drops from each pad's layer names and copper layers every copper layer
// that is not in `copper`; an empty `copper` drops nothing.
void keep_enabled_copper(std::vector<IpcPad>& pads, const std::vector<std::string>& copper);

struct BoardPad {
  std::string reference;
  IpcPad pad;
};

struct FootprintSummary {
  std::string reference;
  std::string value;
  std::string footprint;  // Library:Footprint
  std::string layer;
  Point position;
  double orientation = 0;
};

struct Bounds {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

struct LiveZone {
  std::string id;
  std::string name;
  std::vector<std::string> layers;
  std::uint32_t priority = 0;
  std::optional<Bounds> bounds;
};

Result<std::vector<LiveTrack>> get_bound_board_tracks(const IpcClient& client,
                                                      const std::optional<std::string>& net = {},
                                                      const std::optional<std::string>& layer = {});
// A footprint's pads, each trimmed to the board's enabled copper layers
// (GetBoardEnabledLayers).
struct PlacedFootprintPads {
  std::string reference;
  std::vector<IpcPad> pads;
};
std::vector<BoardPad> board_pads_of(const std::vector<PlacedFootprintPads>& footprints);
// Every pad (as board_pads_of gives them, footprint by footprint in KiCad's
// order), track and via of the board from one GetItems, for a check of new
// copper against all of it.
struct BoardCopperListing {
  std::vector<BoardPad> pads;
  std::vector<LiveTrack> tracks;
  std::vector<LiveVia> vias;
};
Result<BoardCopperListing> read_board_copper(const IpcClient& client, const DocumentSpecifier& document);
struct BoardCopper {
  std::vector<BoardPad> pads;
  std::vector<LiveTrack> tracks;
  std::vector<LiveVia> vias;
};
// A track as KiCad sent it, with its layer, ends and width read from its
// bytes alone: a check decodes only the tracks on its layer that reach it.
struct SentTrack {
  std::string bytes;  // the encoded kiapi.board.types.Track
  std::int32_t layer = 0;
  std::int64_t start_x = 0, start_y = 0, end_x = 0, end_y = 0;  // nm
  std::optional<std::int64_t> width;                            // nm
};
// The layer, ends and width of an encoded track, as decoding it would give
// them; none when the bytes are not a track's encoding.
std::optional<SentTrack> scan_sent_track(std::string bytes);

// The board's copper from one GetItems, each item decoded at most once: its
// pads (KiCad sends a pad read alone without its footprint) or its
// footprints (whose pads then carry their reference), its tracks and its vias.
struct CopperItems {
  std::vector<kiapi::board::types::Pad> pads;
  std::vector<kiapi::board::types::FootprintInstance> footprints;
  std::vector<SentTrack> tracks;
  std::vector<kiapi::board::types::Via> vias;
};
enum class PadSource { pads, footprints };
// `pads_only`: the pads' holders alone, for a caller that has the tracks and
// vias already.
Result<CopperItems> read_copper_items(const IpcClient& client, const DocumentSpecifier& document, PadSource source,
                                      bool pads_only = false);
// The net's code for new copper, when any of the items (a pad, track or via)
// is on it, so a caller that has read them needs no net list; none when no
// item is on the net. KiCad 9 and 10 name an item's net without its code and
// put new copper on the net its name names, so the code is 0 then; KiCad's
// answer to the creation shows the net it took.
std::optional<std::int32_t> net_code_among(const CopperItems& items, const std::string& net);
// The pads, the tracks on `layer` and the vias whose copper can reach `near`
// (a box in mm), as records; pads trimmed to `copper`
// (`keep_enabled_copper`: none for F.Cu and B.Cu, which every board has). A pad is
// kept when the circle round its whole pad stack reaches the box, a track
// when its box widened by half its width does, a via when its round copper
// does, so nothing that could touch new copper inside the box is left out.
// Fails on a footprint's pad that cannot be read or has no position.
Result<BoardCopper> copper_near(const CopperItems& items, const std::string& layer, const Bounds& near,
                                const std::vector<std::string>& copper);
Result<std::optional<std::vector<IpcPad>>> find_footprint_by_reference(const IpcClient& client,
                                                                        const DocumentSpecifier& document,
                                                                        const std::string& reference);
Result<std::vector<FootprintSummary>> read_footprint_summaries(const IpcClient& client,
                                                               const DocumentSpecifier& document);
Result<std::vector<FootprintSummary>> read_bound_board_footprints(const IpcClient& client);
Result<std::optional<FootprintSummary>> read_bound_board_footprint(const IpcClient& client,
                                                                   const std::string& reference);
Result<std::vector<LiveZone>> get_board_zones(const IpcClient& client, const DocumentSpecifier& document);
Result<std::string> live_footprint_kiid(const IpcClient& client, const std::string& reference);
Result<std::string> live_footprint_kiid(const IpcClient& client, const DocumentSpecifier& board,
                                        const std::string& reference);
// The Value text of the one footprint holding `reference` set, on the board
// the job bound; KiCad's answer to the update is returned as the read-back.
Result<FootprintSummary> set_live_footprint_value(const IpcClient& client, const DocumentSpecifier& board,
                                                  const std::string& reference, const std::string& value);

// The outline-ring point nodes of every polygon, in mm (holes and arcs left out).
std::vector<Point> zone_outline_points(const kiapi::common::types::PolySet& outline);

// ---- whole-board extent ----

struct SkippedCategory {
  std::string category;
  // unsupported: KiCad refused the listing as a bad request
  std::optional<std::string> code_name;
  std::optional<std::string> message;
  // not measured: the kind is only counted
  std::optional<std::size_t> items;
};

struct BoardItemExtents {
  std::optional<Bounds> bounds;
  std::map<std::string, std::size_t> counts;
  std::vector<SkippedCategory> skipped;
  std::size_t duplicate_ids = 0;
};

struct ItemListing {
  std::vector<AnyItem> items;
  std::optional<ApiStatusError> unsupported;
};
Result<ItemListing> list_items_of_kind(const IpcClient& client, const DocumentSpecifier& document,
                                       std::int32_t object_type, std::string_view category);

// The measured kinds (footprints, shapes, texts, text boxes, tracks, arcs,
// vias, zones, dimensions, barcodes, reference images); with
// `count_unmeasured`, tables and generators are asked for too and counted
// among the skipped kinds.
Result<BoardItemExtents> read_item_bounding_boxes(const IpcClient& client, const DocumentSpecifier& document,
                                                  bool count_unmeasured = true);

struct BoardGraphicItem {
  std::string id;
  std::string kind;  // shape line rect arc circle poly curve text textbox dimension
  std::string layer;
  std::optional<Point> anchor;
};
Result<std::vector<BoardGraphicItem>> list_board_graphics(const IpcClient& client,
                                                          const DocumentSpecifier& document);

}  // namespace tolvane::ipc
