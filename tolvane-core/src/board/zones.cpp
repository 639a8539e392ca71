// Copper zones added in KiCad (created, refilled and waited for) or as a zone
// block in the saved file, and deleted by filter on either road. Rule areas,
// teardrops and zones inside footprints are never deletion candidates.
#include "tolvane_core/board/zones.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_core/board/board_edits.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::board {
namespace {

// Goes into the block written to a saved file; the live request in add_zone_job sets neither this
// nor the thermal gap.
constexpr double kHatchPitch = 0.508;
// Serves as both the thermal gap and the thermal bridge width of a zone written to the file.
constexpr double kThermalGap = 0.5;
// Upper bound for a priority read from a file. Converting a double beyond the range of uint32 is
// undefined, so read_saved_zone_item clamps to this before its cast.
constexpr std::uint64_t kMaxPriority = std::numeric_limits<std::uint32_t>::max();

std::string num(double v) { return sexp::resolution_decimal(v, sexp::kBoardResolution); }

// KiCad's ZoneConnectionStyle for each connection.
std::int32_t kicad_zone_connection(PadConnection c) {
  switch (c) {
    case PadConnection::solid: return 4;  // ZCS_FULL
    case PadConnection::none: return 2;   // ZCS_NONE
    // Thermal leaves the switch, so the return below it also answers for a value outside the enum.
    case PadConnection::thermal: break;
  }
  return 3;  // ZCS_THERMAL
}

// Raised before the saved board's text is changed, so a refused net leaves the file as it was.
Error undeclared_legacy_net(std::string_view net, const fs::path& board) {
  return refuse_text("Net '" + std::string(net) + "' is not declared in " + platform::display_path(board) +
                           "'s net table. On this legacy-format board a zone must reference a declared net id — "
                           "writing it anyway would attach the copper to net 0, the unconnected pseudo-net. Declare "
                           "it first with add_net, or check the name with get_nets_list.");
}

}  // namespace

// The inverse of parse_pad_connection: each name returned here parses back to the same value.
std::string_view pad_connection_name(PadConnection connection) {
  switch (connection) {
    case PadConnection::solid: return "solid";
    case PadConnection::none: return "none";
    case PadConnection::thermal: break;
  }
  return "thermal";
}

// An absent text means thermal, but an empty one is refused, as is a different letter case: the
// match is exact.
Result<PadConnection> parse_pad_connection(std::optional<std::string_view> text) {
  if (!text || *text == "thermal") return PadConnection::thermal;
  if (*text == "solid") return PadConnection::solid;
  if (*text == "none") return PadConnection::none;
  return fail("Unknown pad_connection '" + std::string(*text) +
                         "'. Expected 'solid', 'thermal' or 'none'.");
}

// Builds one complete zone list, starting with a newline so that it can be inserted straight into
// the board text. Each call draws a new uuid, so two calls with equal arguments give different
// text. The points are not checked here; an empty span gives an empty pts list.
std::string write_zone_sexpr(const sexp::NetClause& net, std::string_view layer, double clearance, double min_width,
                             std::span<const std::pair<double, double>> points, std::string_view name,
                             std::uint32_t priority, PadConnection pad_connection) {
  std::string out = "\n  (zone " + sexp::zone_net_clause(net) + " " + sexp::layers_clause(net, layer);
  if (!name.empty()) out += "\n    (name " + sexp_quote_string(name) + ")";
  out += " (uuid " + sexp_quote_string(sexp::new_uuid_string()) + ")";
  // Zero is the priority KiCad assumes when the clause is missing, so it is left out.
  if (priority != 0) out += "\n    (priority " + std::to_string(priority) + ")";
  // In the file, thermal relief is the form without a word: a solid zone gets (connect_pads yes
  // (clearance …)), an unconnected one (connect_pads no (clearance …)), a thermal one
  // (connect_pads (clearance …)).
  const char* connect = pad_connection == PadConnection::solid  ? " yes"
                        : pad_connection == PadConnection::none ? " no"
                                                                : "";
  out += "\n    (hatch edge " + num(kHatchPitch) + ")";
  out += "\n    (connect_pads" + std::string(connect) + " (clearance " + num(clearance) + "))";
  out += "\n    (min_thickness " + num(min_width) + ")";
  // The block holds the outline and the fill settings but no filled_polygon, so the copper itself
  // appears once KiCad fills the zone.
  out += "\n    (fill yes (thermal_gap " + num(kThermalGap) + ") (thermal_bridge_width " + num(kThermalGap) + "))";
  out += "\n    (polygon (pts";
  // The corners keep the caller's order and the first is not repeated at the end, since KiCad
  // closes the outline itself.
  for (const auto& [x, y] : points) out += "\n      (xy " + num(x) + " " + num(y) + ")";
  out += "\n    ))\n  )";
  return out;
}

Result<LiveZoneAdded> add_zone_job(const ipc::IpcClient& client, const ipc::DocumentSpecifier& board,
                                   const ZoneRequest& r) {
  TOLVANE_ASSIGN_OR_RETURN(LiveCopperLayer layer, live_copper_layer(client, board, r.layer));
  // A layer problem travels inside a successful result, not as an error. That lets add_zone turn
  // it into a refusal of the layer argument, while a failed call to KiCad stays an error. It
  // returns before any zone is sent.
  if (layer.problem) return LiveZoneAdded{{}, std::nullopt, std::move(layer.problem)};
  ipc::ZoneRequest zone;
  zone.layer = layer.name;
  zone.net = r.net_name;
  for (const auto& [x, y] : r.points) zone.outline.push_back({x, y});
  zone.name = r.name;
  zone.clearance = r.clearance;
  zone.min_thickness = r.min_width;
  zone.priority = r.priority;
  zone.pad_connection = kicad_zone_connection(r.pad_connection);
  TOLVANE_ASSIGN_OR_RETURN(std::optional<std::string> id, ipc::add_live_zone(client, board, zone));
  // The layer name may be moved out here because zone.layer took its own copy earlier.
  return LiveZoneAdded{std::move(layer.name), std::move(id), std::nullopt};
}

Result<ZoneAdded> add_zone_to_saved_board(const fs::path& board, const ZoneRequest& r, const BoardAuthority& authority,
                                          std::string_view operation) {
  // Everything up to the commit works on text in memory: a refused format, layer or net returns
  // before anything is written.
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(board));
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::parse_board_text(text, board));
  // A board of a format tolvane does not edit is refused as such, before its
  // layers (which such formats name by their user names) are judged.
  if (auto refused = older_board_edit_refusal(board, text, operation))
    return fail(std::move(*refused));
  // A copper layer the board lacks: KiCad's loader would drop the zone or
  // carry it on a layer the board does not show.
  const auto copper = saved_copper_layers(sexp::read_board_layer_table(tree.root()));
  auto layer = board_copper_layer(copper, r.layer);
  if (!layer) return fail(refuse_argument("layer", layer.error().message()));
  const sexp::NetClause net = sexp::resolve_net_clause(tree.root(), r.net_name);
  if (net.kind == sexp::NetClause::Kind::Undeclared) return fail(undeclared_legacy_net(r.net_name, board));
  // A board that names its nets (KiCad 10) has no net table: a net no item
  // names yet is made by the zone that names it, as KiCad reads the file.
  std::string updated = text;
  // The insertion point is found in text and used in updated. The offset fits both because updated
  // is still an unchanged copy at this moment.
  updated.insert(board_insertion_point(text),
                 in_board_id_token(text, write_zone_sexpr(net, *layer, r.clearance, r.min_width, r.points, r.name,
                                                           r.priority, r.pad_connection)));
  TOLVANE_TRY(commit_saved_board_text(board, text, updated, operation));
  // The uuid drawn inside the block is not handed back, so the zone id stays empty. The authority
  // is set on this road and empty on the live one.
  return ZoneAdded{std::move(*layer), std::nullopt, authority};
}

Result<ZoneAdded> add_zone(const fs::path& board, const ZoneRequest& r, const LiveBoardContext& live,
                           std::string_view operation) {
  using ZoneId = LiveZoneAdded;
  // Tries the live edit first; the kind of the result then says whether KiCad took the zone, the
  // saved file is to be edited, or the call ends here.
  auto road = run_live_board_edit<ZoneId>(
      live, board, "zone",
      // The board the binding resolved: its open documents are not asked again.
      [&r](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) {
        return add_zone_job(client, document, r);
      });
  using Kind = LiveEditContinuation<ZoneId>::Kind;
  // Each kind reads its own member of road: payload for Live, authority for Saved, refusal for
  // Finished, error for Failed. They are dereferenced unchecked, so run_live_board_edit must fill
  // the member that matches the kind it returns.
  switch (road.kind) {
    case Kind::Live: {
      if (road.payload->layer_problem) return fail(refuse_argument("layer", *road.payload->layer_problem));
      return ZoneAdded{std::move(road.payload->layer), std::move(road.payload->zone_id), std::nullopt};
    }
    case Kind::Saved: return add_zone_to_saved_board(board, r, *road.authority, operation);
    case Kind::Finished: return fail(std::move(*road.refusal));
    case Kind::Failed: break;
  }
  return fail(std::move(*road.error));
}

// ---- deleting zones ----

Result<LiveZoneDeletion> delete_live_zones(const ipc::IpcClient& client, const ipc::DocumentSpecifier& board,
                                           const ZoneFilter& filter, bool dry_run) {
  // Works on a copy because the layer the caller typed is replaced by the name live_copper_layer
  // resolves, which is what the zones' layers are compared with.
  ZoneFilter chosen = filter;
  if (filter.layer) {
    TOLVANE_ASSIGN_OR_RETURN(LiveCopperLayer layer, live_copper_layer(client, board, *filter.layer));
    if (layer.problem) return LiveZoneDeletion{{}, std::move(layer.problem)};
    chosen.layer = std::move(layer.name);
  }
  TOLVANE_ASSIGN_OR_RETURN(auto zones, ipc::get_board_zones(client, board));
  std::vector<ZoneMatch> matches;
  for (auto& z : zones) {
    if (!zone_filter_matches(chosen, z.id, z.name, z.layers)) continue;
    std::optional<ZoneBounds> bounds;
    // A zone that came without bounds is still a match; its bounds just stay empty.
    if (z.bounds) bounds = ZoneBounds{z.bounds->min_x, z.bounds->min_y, z.bounds->max_x, z.bounds->max_y};
    matches.push_back({std::move(z.id), std::move(z.name), std::move(z.layers), z.priority, bounds});
  }
  // A dry run returns the same matches a real run would delete, including a zone without an
  // identifier, which makes the real run fail below.
  if (dry_run || matches.empty()) return LiveZoneDeletion{std::move(matches), std::nullopt};
  std::vector<std::string> ids;
  for (const auto& z : matches) {
    // All identifiers are gathered before the one delete request goes out. If the third of three
    // matches has none, the first two are not deleted either.
    if (z.uuid.empty()) {
      return fail("KiCad returned a zone on " + text::joined(z.layers, ", ") +
                  " with no identifier, so it cannot be deleted; nothing was deleted");
    }
    // Copied, not moved, because the matches still go back to the caller with their uuids.
    ids.push_back(z.uuid);
  }
  TOLVANE_TRY(ipc::delete_and_confirm(client, board, std::move(ids), "zones"));
  return LiveZoneDeletion{std::move(matches), std::nullopt};
}

// Finds the matching zones in the file text and cuts them out in one commit. Returns the matches
// whether or not they were removed, so a dry run gives the list a real run would.
Result<std::vector<ZoneMatch>> delete_saved_zones(const fs::path& board, const ZoneFilter& filter, bool dry_run) {
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(board));
  // Such a board names its planes as the user renamed them, (layer Gnd_Plane):
  // a layer filter by KiCad's names would pass over them.
  if (auto older = older_board_edit_refusal(board, text, "delete_zones"))
    return fail(std::move(*older));
  ZoneFilter chosen = filter;
  if (filter.layer) {
    // The tree serves just to learn the board's copper layers, so without a layer filter the whole
    // board is not parsed.
    TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::parse_board_text(text, board));
    auto layer = board_copper_layer(saved_copper_layers(sexp::read_board_layer_table(tree.root())), *filter.layer);
    if (!layer) return fail(refuse_argument("layer", layer.error().message()));
    chosen.layer = std::move(*layer);
  }
  std::vector<ZoneMatch> matches;
  std::vector<sexp::Edit> edits;
  // Walks the direct children of the kicad_pcb list, which is what keeps zones nested in
  // footprints out.
  for (const sexp::Span span : sexp::child_list_spans(text, "kicad_pcb")) {
    auto zone = read_saved_zone_item(text, span);
    if (!zone || !zone_filter_matches(chosen, zone->uuid, zone->name, zone->layers)) continue;
    // An empty replacement deletes the range. The offsets all refer to the unchanged text, so the
    // edits are collected and applied together; cutting one at a time would shift the later ones.
    edits.push_back({"", zone->removal.begin, zone->removal.end});
    matches.push_back(
        {std::move(zone->uuid), std::move(zone->name), std::move(zone->layers), zone->priority, zone->bounds});
  }
  // Without a match there is no commit, and the file is not rewritten.
  if (!dry_run && !edits.empty()) {
    const std::string updated = sexp::apply_edits(text, std::move(edits));
    TOLVANE_TRY(commit_saved_board_text(board, text, updated, "delete_zones"));
  }
  return matches;
}

// Reads one top-level item as a deletable zone. None means the item is no candidate: not a zone,
// not parseable, a teardrop, a rule area, or without a layer. The span must lie within text.
std::optional<SavedZoneItem> read_saved_zone_item(std::string_view text, sexp::Span span) {
  const std::string_view item = text.substr(span.begin, span.end - span.begin);
  // Checking the head word first spares parsing the tracks, footprints and other items of the
  // board.
  if (item_head_word(item) != std::optional<std::string_view>("zone")) return std::nullopt;
  auto tree = sexp::sexp_parse(item);
  if (!tree) return std::nullopt;
  const sexp::SexpNode root = tree->root();
  if (auto attr = sexp::sexp_find_child(root, "attr"); attr && sexp::sexp_find_child(*attr, "teardrop"))
    return std::nullopt;
  // A keepout list is what marks a zone as a rule area in the file.
  if (sexp::sexp_find_child(root, "keepout")) return std::nullopt;
  SavedZoneItem out;
  if (auto layers = sexp::sexp_find_child(root, "layers")) {
    bool first = true;
    for (sexp::SexpNode e : *layers) {
      // The first element is the word "layers" itself: (layers F.Cu B.Cu) yields F.Cu and B.Cu.
      // Names are kept as written, so a wildcard is not expanded here.
      if (first) {
        first = false;
        continue;
      }
      if (!e.is_list()) out.layers.emplace_back(e.text());
    }
  } else if (auto layer = sexp::sexp_child_value(root, "layer")) {
    out.layers.emplace_back(*layer);
  } else {
    return std::nullopt;
  }
  // The bounds come from the xy corners of the outline, not from filled copper.
  if (auto polygon = sexp::sexp_find_child(root, "polygon")) {
    if (auto pts = sexp::sexp_find_child(*polygon, "pts")) {
      for (sexp::SexpNode xy : sexp::sexp_children_named(*pts, "xy")) {
        auto x = sexp::sexp_item_f64(xy, 1);
        auto y = sexp::sexp_item_f64(xy, 2);
        // A corner that cannot be read is passed over; if none can, the bounds stay empty.
        if (!x || !y) continue;
        if (!out.bounds) {
          // The first corner seeds all four limits, since starting from zero would stretch the box
          // to the origin. Corners (10, 20) and (30, 5) end as minimum (10, 5) and maximum (30,
          // 20).
          out.bounds = ZoneBounds{*x, *y, *x, *y};
          continue;
        }
        out.bounds->min_x = std::min(out.bounds->min_x, *x);
        out.bounds->min_y = std::min(out.bounds->min_y, *y);
        out.bounds->max_x = std::max(out.bounds->max_x, *x);
        out.bounds->max_y = std::max(out.bounds->max_y, *y);
      }
    }
  }
  // A zone without a uuid can still be deleted from the file, because removal goes by text range
  // and not by id.
  out.uuid = sexp::item_uuid(root).value_or("");
  out.name = std::string(sexp::sexp_child_value(root, "name").value_or(""));
  if (auto priority = sexp::sexp_find_child(root, "priority")) {
    // 2.9 becomes 2, -5 becomes 0 and 5e9 becomes 4294967295. NaN is kept out beforehand because
    // clamp would pass it on to the cast.
    if (auto v = sexp::sexp_item_f64(*priority, 1); v && !std::isnan(*v))
      out.priority = static_cast<std::uint32_t>(std::clamp(std::trunc(*v), 0.0, static_cast<double>(kMaxPriority)));
  }
  // Taken from the whole board text, not from the item, as delete_saved_zones applies it to
  // offsets of that text.
  out.removal = removal_span_of(text, span);
  return out;
}

}  // namespace tolvane::core::board
