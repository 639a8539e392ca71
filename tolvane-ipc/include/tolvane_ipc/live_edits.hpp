// Edits of the live board, each proven by a fresh read from KiCad. A change
// KiCad has applied is never reported as a plain failure: when the command or
// commit went through but the read-back failed or disagreed, the error is an
// IpcOutcomeUnknown ("the change may stand"), so no client retries it and
// duplicates copper, zones or footprints.
#pragma once

#include <filesystem>
#include <optional>
#include <unordered_set>
#include <string>
#include <variant>
#include <vector>

#include "kiapi/board/types.pb.h"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_ipc/item_readers.hpp"

namespace tolvane::ipc {

// ---- item commands on the re-resolved bound board ----
Status create_items_on_bound_board(const IpcClient& client, std::vector<AnyItem> items);
// Outside a commit only: creates the items, then asks KiCad for each one it
// reports created by its identifier and proves it held (tracks, arcs, vias,
// zones, board texts and graphic shapes); else the change may stand.
Status create_and_confirm_on_bound_board(const IpcClient& client, std::vector<AnyItem> items,
                                         const std::string& what);
// Outside a commit only: deletes the items (zones, board graphics) and
// proves them gone (`delete_and_prove_items`): one still there is a failure.
Status delete_and_confirm(const IpcClient& client, const DocumentSpecifier& board, std::vector<std::string> kiids,
                          const std::string& what);
Result<std::vector<AnyItem>> create_and_list_items_on_bound_board(const IpcClient& client,
                                                                  std::vector<AnyItem> items);
bool probe_ping(const IpcClient& client);

// ---- footprints ----

// The one footprint with the reference; FootprintLookupError Missing/Ambiguous.
Result<kiapi::board::types::FootprintInstance> lookup_placed_footprint(const IpcClient& client,
                                                                       const DocumentSpecifier& board,
                                                                       const std::string& reference);
// A footprint's place as KiCad holds it: millimetres, degrees in (-180, 180].
struct PlacedComponent {
  std::string reference;
  double x = 0, y = 0, rotation = 0;
};
// Both give the footprint's place as KiCad holds it afterwards (an angle of
// -450 is held as -90).
Result<PlacedComponent> move_live_footprint(const IpcClient& client, const std::string& reference, double x, double y);
Result<PlacedComponent> rotate_live_footprint(const IpcClient& client, const std::string& reference,
                                              double orientation);
// The same on a board already resolved in this call (no open documents asked
// again), as are the overloads below that take the board.
Result<PlacedComponent> move_live_footprint(const IpcClient& client, const DocumentSpecifier& board,
                                            const std::string& reference, double x, double y);
Result<PlacedComponent> rotate_live_footprint(const IpcClient& client, const DocumentSpecifier& board,
                                              const std::string& reference, double orientation);
Result<FootprintSummary> create_live_footprint(const IpcClient& client, const std::filesystem::path& board,
                                               const std::string& reference, AnyItem footprint);
Status delete_live_footprint(const IpcClient& client, const std::string& reference);
Status delete_live_footprint(const IpcClient& client, const DocumentSpecifier& board, const std::string& reference);

// ---- copper ----

struct RouteTrack {
  std::string net, layer;
  double width = 0;
  std::vector<Point> points;
};
struct RouteVia {
  std::string net;
  double x = 0, y = 0, drill = 0, diameter = 0;
};
struct RoutedCopper {
  std::vector<std::string> track_ids;
  std::vector<std::string> via_ids;
};
Result<RoutedCopper> commit_route_copper(const IpcClient& client, const DocumentSpecifier& board,
                                         const std::vector<RouteTrack>& tracks, const std::vector<RouteVia>& vias);
// The same with the board's nets as the caller has just read them.
Result<RoutedCopper> commit_route_copper(const IpcClient& client, const DocumentSpecifier& board,
                                         const std::vector<BoardNet>& nets, const std::vector<RouteTrack>& tracks,
                                         const std::vector<RouteVia>& vias);

struct FanoutTrack {
  std::string net;
  double start_x = 0, start_y = 0, end_x = 0, end_y = 0;
};
struct FanoutVia {
  std::string net;
  double x = 0, y = 0;
};
Status commit_bga_fanout(const IpcClient& client, const std::vector<FanoutTrack>& tracks,
                         const std::vector<FanoutVia>& vias, const std::string& layer, double width, double drill,
                         double diameter);
// The tracks on `net`, whose code is read from KiCad's net list unless the
// caller already has it from KiCad in this call (`net_code_among`), each as
// KiCad holds it (its KIID, its ends and width rounded as KiCad stored them).
// On a copper layer only: KiCad answers a track on another layer as created
// and keeps nothing.
Result<std::vector<LiveTrack>> create_copper_items(const IpcClient& client, const DocumentSpecifier& board,
                                                   const std::string& net, const std::string& layer, double width,
                                                   const std::vector<CopperSegment>& segments,
                                                   std::optional<std::int32_t> known_code = {});
Status add_live_via(const IpcClient& client, const std::string& net, double x, double y, double drill,
                    double diameter);
// The same on a board already resolved, giving the via as KiCad holds it.
Result<LiveVia> add_live_via(const IpcClient& client, const DocumentSpecifier& board, const std::string& net, double x,
                             double y, double drill, double diameter);
// The new zone's KIID when KiCad reports it; the zone is proven held by its
// KIID alone, not by a listing of every zone of the board.
Result<std::optional<std::string>> add_live_zone(const IpcClient& client, const DocumentSpecifier& board,
                                                 const ZoneRequest& zone);
Result<std::optional<std::string>> add_live_zone(const IpcClient& client, const ZoneRequest& zone);

// ---- placements ----

struct ComponentPlacement {
  std::string reference;
  double x = 0, y = 0, rotation = 0;
};
// The placements in one commit published under `message`, then read back as
// KiCad holds them (a read inside the open commit would give the board from
// before it).
Result<std::vector<PlacedComponent>> commit_component_placements(const IpcClient& client,
                                                                 const std::vector<ComponentPlacement>& placements,
                                                                 const std::string& message = "Set component placements");
Result<std::vector<PlacedComponent>> commit_component_placements(const IpcClient& client,
                                                                 const DocumentSpecifier& board,
                                                                 const std::vector<ComponentPlacement>& placements,
                                                                 const std::string& message = "Set component placements");
// The footprints onto one line (x = value, or y = value when `on_y`), each
// keeping its other coordinate and rotation, in one commit "Align
// footprints"; one row per reference asked for, as KiCad holds it afterwards.
Result<std::vector<PlacedComponent>> commit_alignment(const IpcClient& client,
                                                      const std::vector<std::string>& references, bool on_y,
                                                      double value);
Result<std::vector<PlacedComponent>> commit_alignment(const IpcClient& client, const DocumentSpecifier& board,
                                                      const std::vector<std::string>& references, bool on_y,
                                                      double value);

// ---- 3D models ----

struct Vector3 {
  double x = 0, y = 0, z = 0;
  bool operator==(const Vector3&) const = default;
};
struct FootprintModel {
  std::string path;
  Vector3 offset_mm, rotation_degrees, scale;
  double opacity = 1;
  bool visible = true;
};
// Exact field-by-field equality of the first `count` entries (NaN never equal).
bool footprint_models_equal(const std::vector<FootprintModel>& a, const std::vector<FootprintModel>& b,
                            std::size_t count);
// Whether two lists are the same as KiCad keeps them: same length, and each
// entry with the same path, scale, opacity and visibility, rotations equal
// modulo 360 and offsets equal in whole nanometres.
bool footprint_models_match(const std::vector<FootprintModel>& a, const std::vector<FootprintModel>& b);
Result<std::vector<FootprintModel>> read_definition_models(
    const google::protobuf::RepeatedPtrField<AnyItem>& items);
std::vector<std::size_t> model_item_positions(const google::protobuf::RepeatedPtrField<AnyItem>& items);
AnyItem model_entry_message(const FootprintModel& model);

struct PlacedFootprintModels {
  std::string reference;
  std::string kiid;
  std::vector<FootprintModel> models;
};
Result<PlacedFootprintModels> read_placed_footprint_models(const IpcClient& client, const DocumentSpecifier& board,
                                                           const std::string& reference);

struct ModelEdit {
  enum class Kind { Append, Replace, Remove };
  Kind kind = Kind::Append;
  std::size_t model_index = 0;
  FootprintModel entry;
};
struct ModelEditOutcome {
  struct Done { PlacedFootprintModels before, after; bool changed = false; };
  struct Stale { PlacedFootprintModels expected, current; };
  struct Uncertain {
    std::string reference, kiid;
    std::vector<FootprintModel> requested_models;
    std::string reason;
    std::optional<std::vector<FootprintModel>> readback_models;
  };
  struct Failed { Error error; };
  std::variant<Done, Stale, Uncertain, Failed> value;
};
ModelEditOutcome edit_placed_footprint_models(const IpcClient& client, const DocumentSpecifier& board,
                                              const std::string& reference, const PlacedFootprintModels& expected,
                                              const ModelEdit& edit);

// ---- flip ----

struct FlippedFootprint {
  std::string reference, kiid, previous_layer, layer;
  std::vector<FootprintModel> models;
  bool already_on_layer = false;
};
struct FlipOutcome {
  struct Completed { FlippedFootprint footprint; };
  // `asked`: KiCad refused the flip command; else its version did, before
  // anything was sent.
  struct Unsupported { std::optional<std::string> kicad_version; bool asked = true; };
  struct Uncertain { std::string reference, kiid, requested_layer, reason; };
  struct Failed { Error error; };
  std::variant<Completed, Unsupported, Uncertain, Failed> value;
};
Result<std::vector<FootprintModel>> footprint_models_from_readback(
    const kiapi::board::types::FootprintInstance& footprint);
FlipOutcome flip_items(const IpcClient& client, const std::string& reference, const std::string& layer);
FlipOutcome flip_items(const IpcClient& client, const DocumentSpecifier& board, const std::string& reference,
                       const std::string& layer);

}  // namespace tolvane::ipc
