// Reads and changes of existing copper: query_traces, delete_trace,
// delete_via, modify_trace and route_differential_pair. A deletion is proven
// twice: the UUID must name an item of the right kind before anything is
// sent, and a fresh read must no longer list it. A pair of tracks goes to
// KiCad as one undo step, so a failure halfway leaves the board as it was; a
// replaced segment is a deletion and a creation of their own, the new net
// resolved before anything is deleted and the old segment put back when KiCad
// refuses the new one.
#include <algorithm>
#include <cmath>
#include <optional>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_ipc/batch_commit.hpp"
#include "kiapi/board/types.pb.h"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/pcb_routing/routing_tools.hpp"

namespace tolvane::core::pcb_routing {
namespace {

using Kind = LiveBoardOutcome::Kind;
namespace bt = kiapi::board::types;

json point_json(double x, double y) { return json{{"x", x}, {"y", y}}; }

const char* kNotATraceReason = "the UUID is not an observed trace segment on the requested board";

// The UUID argument: a string, refused as invalid_argument otherwise.
ArgResult<std::string> uuid_arg(const json& args) {
  auto uuid = get_str_arg_result(args, "uuid");
  if (!uuid) return std::unexpected(std::move(uuid).error());
  return std::string(*uuid);
}

// The tracks' items, each net found by its exact name, so an unknown net is
// refused before a commit is opened.
Result<std::vector<ipc::AnyItem>> track_items_for(const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc,
                                                  const std::vector<std::pair<std::string, ipc::CopperSegment>>& tracks,
                                                  const std::string& layer, double width) {
  auto nets = ipc::get_nets(client, doc);
  if (!nets) return fail(nets.error());
  std::vector<ipc::AnyItem> items;
  for (const auto& [net, segment] : tracks) {
    const ipc::BoardNet* found = nullptr;
    for (const auto& n : *nets) {
      if (n.name == net) {
        found = &n;
        break;
      }
    }
    if (found == nullptr) return fail(ipc::ipc_error(ipc::NetNotOnBoard{net}));
    for (auto& item : ipc::track_items({segment}, net, found->code, layer, width)) items.push_back(std::move(item));
  }
  return items;
}

// Every creation in one undo step: all happen or none. KiCad drops what a
// dropped commit staged, so no snapshot of the board text is read to
// recover from.
Status commit_tracks(const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc, const std::string& message,
                     const std::vector<ipc::AnyItem>& items) {
  auto done = ipc::run_batch_commit<bool>(
      client, message, [&](const ipc::IpcClient& c) -> Result<bool> {
        auto created = ipc::create_items(c, doc, items);
        if (!created) return fail(created.error());
        if (created->size() != items.size())
          return fail("KiCad returned " + std::to_string(created->size()) + " created items for " +
                      std::to_string(items.size()) + " planned tracks");
        return true;
      });
  if (!done) return std::unexpected(std::move(done).error());
  return ok();
}

// The segment replaced as two plain requests, a deletion then a creation,
// each its own change in KiCad; no snapshot of the board is read. When KiCad
// refuses the new track after the deletion went through, the old segment is
// created again as KiCad listed it (under an identifier KiCad gives it), so a
// refusal never leaves the net without its copper.
Status replace_track(const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc, const std::string& uuid,
                     const ipc::AnyItem& old, ipc::AnyItem replacement) {
  // The board proven still the one bound before the one step that removes
  // copper.
  auto bound = ipc::resolve_bound_board(client);
  if (!bound) return fail(bound.error());
  if (auto deleted = ipc::delete_items(client, *bound, {uuid}); !deleted) return fail(deleted.error());
  auto created = ipc::create_items(client, doc, {std::move(replacement)});
  if (created && created->size() == 1) return ok();
  // Only a creation KiCad answered as refused is known not to have happened;
  // after any other failure (no answer in time, say) the new track may stand,
  // and the old segment put back beside it could join two nets.
  const bool refused = created ? created->empty() : created.error().find<ipc::ApiStatusError>() != nullptr;
  Error why = created ? Error("KiCad returned " + std::to_string(created->size()) + " created items for 1 planned track")
                      : std::move(created).error();
  if (!refused)
    return fail(Error("KiCad deleted trace segment '" + uuid + "' but the creation of its replacement failed")
                    .caused_by(std::move(why)));
  bt::Track again;
  (void)old.UnpackTo(&again);
  again.clear_id();
  auto restored = ipc::create_items(client, doc, {ipc::pack_track(again)});
  const std::string what = restored && restored->size() == 1
                               ? "KiCad refused the new track after deleting trace segment '" + uuid +
                                     "'; the old segment was created again under a new UUID"
                               : "KiCad refused the new track after deleting trace segment '" + uuid +
                                     "', and the old segment could not be created again";
  return fail(Error(what).caused_by(std::move(why)));
}

}  // namespace

Result<CallToolResult> query_traces(const json& args, const LiveBoardContext& context) {
  std::optional<std::string> net, layer;
  if (auto v = get_optional_str_arg(args, "net_name")) net = std::string(*v);
  if (auto v = get_optional_str_arg(args, "layer")) layer = std::string(*v);
  auto board = get_string_arg(args, "board");
  if (!board) return std::unexpected(std::move(board).error());

  auto attempt = attempt_live_board_for<std::vector<ipc::LiveTrack>>(
      context, platform::utf8_path(*board), [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) {
        // The board the binding resolved: its open documents are not asked again.
        return ipc::get_board_tracks(client, document, net, layer);
      });
  if (attempt.outcome.kind != Kind::Live) return routing_failure(attempt.outcome, BindingAnswer::TargetError);
  json rows = json::array();
  for (const auto& t : *attempt.data) {
    rows.push_back(json{{"uuid", t.id},
                        {"net", t.net},
                        {"layer", t.layer},
                        {"width", t.width},
                        {"x1", t.start.x},
                        {"y1", t.start.y},
                        {"x2", t.end.x},
                        {"y2", t.end.y}});
  }
  const std::size_t count = rows.size();
  return json_text_result(json{{"count", count}, {"traces", std::move(rows)}});
}

Result<CallToolResult> delete_trace(const json& args, const LiveBoardContext& context) {
  auto board = get_string_arg(args, "board");
  if (!board) return std::unexpected(std::move(board).error());
  auto uuid = uuid_arg(args);
  if (!uuid) return std::move(uuid).error();

  const std::filesystem::path path = platform::utf8_path(*board);
  auto attempt = attempt_live_board_for<ipc::LiveDeletion<ipc::LiveTrack>>(
      context, path, [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier&) {
        return ipc::delete_live_trace_segments(client, path, *uuid);
      });
  if (attempt.outcome.kind != Kind::Live) return routing_failure(attempt.outcome, BindingAnswer::Text);
  if (!attempt.data->deleted) {
    return tool_error_result(ToolError::stale_target(*uuid, kNotATraceReason),
                             "The requested UUID is not a trace segment on the requested board. No board item was "
                             "deleted.");
  }
  const ipc::LiveTrack& t = *attempt.data->deleted;
  return json_text_result(json{{"deleted_type", "trace_segment"},
                               {"deleted_uuid", t.id},
                               {"postcondition", "absent_from_trace_readback"},
                               {"preimage", json{{"uuid", t.id},
                                                 {"net", t.net},
                                                 {"layer", t.layer},
                                                 {"width", t.width},
                                                 {"from", point_json(t.start.x, t.start.y)},
                                                 {"to", point_json(t.end.x, t.end.y)}}}});
}

Result<CallToolResult> delete_via(const json& args, const LiveBoardContext& context) {
  auto board = get_string_arg(args, "board");
  if (!board) return std::unexpected(std::move(board).error());
  auto uuid = uuid_arg(args);
  if (!uuid) return std::move(uuid).error();

  const std::filesystem::path path = platform::utf8_path(*board);
  auto attempt = attempt_live_board_for<ipc::LiveDeletion<ipc::LiveVia>>(
      context, path, [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier&) {
        return ipc::delete_live_vias(client, path, *uuid);
      });
  if (attempt.outcome.kind != Kind::Live) return routing_failure(attempt.outcome, BindingAnswer::Text);
  if (!attempt.data->deleted) {
    return tool_error_result(ToolError::stale_target(*uuid, "the UUID is not an observed via on the requested board"),
                             "The requested UUID is not a via on the requested board. No board item was deleted.");
  }
  const ipc::LiveVia& v = *attempt.data->deleted;
  return json_text_result(
      json{{"deleted_type", "via"},
           {"deleted_uuid", v.id},
           {"postcondition", "absent_from_via_readback"},
           {"preimage", json{{"uuid", v.id},
                             {"net", v.net},
                             {"x", v.position.x},
                             {"y", v.position.y},
                             {"diameter", v.diameter ? json(*v.diameter) : json(nullptr)}}}});
}

Result<CallToolResult> modify_trace(const json& args, const LiveBoardContext& context) {
  std::string texts[3];
  const char* text_keys[3] = {"uuid", "net_name", "layer"};
  for (int i = 0; i < 3; ++i) {
    auto v = get_str_arg_result(args, text_keys[i]);
    if (!v) return std::move(v).error();
    texts[i] = std::string(*v);
  }
  const auto& [uuid, net, layer] = texts;
  double coords[4];
  const char* keys[4] = {"x1", "y1", "x2", "y2"};
  for (int i = 0; i < 4; ++i) {
    auto v = get_number_arg(args, keys[i]);
    if (!v) return std::move(v).error();
    coords[i] = *v;
  }
  const auto [x1, y1, x2, y2] = coords;
  auto width_arg = get_optional_value_arg(args, "width", sexp::ValueKind::width, 0.25, sexp::kBoardResolution);
  if (!width_arg) return std::move(width_arg).error();
  const double width = *width_arg;
  auto board = get_string_arg(args, "board");
  if (!board) return std::unexpected(std::move(board).error());

  // The UUID must name a straight segment of this board as KiCad reports it
  // now; anything else (a via, a footprint, a zone) is left alone. The net
  // is resolved first, so an unknown name deletes nothing.
  auto attempt = attempt_live_board_for<bool>(
      context, platform::utf8_path(*board),
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc) -> Result<bool> {
        auto items = track_items_for(client, doc, {{net, {x1, y1, x2, y2}}}, layer, width);
        if (!items) return fail(items.error());
        auto tracks = ipc::get_items_of_type(client, doc, ipc::object_type::track);
        if (!tracks) return fail(tracks.error());
        // A track's encoding holds its KIID's text byte for byte, so only one
        // whose bytes hold the UUID is decoded: a board has thousands.
        auto old = std::find_if(tracks->begin(), tracks->end(), [&](const ipc::AnyItem& item) {
          bt::Track t;
          return ipc::any_type_is(item, ipc::message_names::track) && !uuid.empty() &&
                 item.value().find(uuid) != std::string::npos && item.UnpackTo(&t) && t.id().value() == uuid;
        });
        if (old == tracks->end()) return false;
        if (auto replaced = replace_track(client, doc, uuid, *old, std::move(items->front())); !replaced)
          return fail(replaced.error());
        return true;
      });
  if (attempt.outcome.kind != Kind::Live) return routing_failure(attempt.outcome, BindingAnswer::TargetError);
  if (!*attempt.data) {
    return tool_error_result(ToolError::stale_target(uuid, kNotATraceReason),
                             "The requested UUID is not a trace segment on the requested board. No board item was "
                             "changed.");
  }
  return json_text_result(json{{"modified_uuid", uuid},
                               {"net", net},
                               {"layer", layer},
                               {"width", width},
                               {"from", point_json(x1, y1)},
                               {"to", point_json(x2, y2)}});
}

Result<CallToolResult> route_differential_pair(const json& args, const LiveBoardContext& context) {
  auto pos = get_str_arg_result(args, "net_pos");
  if (!pos) return std::move(pos).error();
  auto neg = get_str_arg_result(args, "net_neg");
  if (!neg) return std::move(neg).error();
  const std::string net_pos(*pos), net_neg(*neg);
  std::string layer = "F.Cu";
  if (auto v = get_optional_str_arg(args, "layer")) layer = std::string(*v);
  double coords[4];
  const char* keys[4] = {"x1", "y1", "x2", "y2"};
  for (int i = 0; i < 4; ++i) {
    auto v = get_number_arg(args, keys[i]);
    if (!v) return std::move(v).error();
    coords[i] = *v;
  }
  const auto [x1, y1, x2, y2] = coords;
  auto width_arg = get_optional_value_arg(args, "width", sexp::ValueKind::width, 0.1, sexp::kBoardResolution);
  if (!width_arg) return std::move(width_arg).error();
  auto gap_arg = get_optional_value_arg(args, "gap", sexp::ValueKind::clearance, 0.1, sexp::kBoardResolution);
  if (!gap_arg) return std::move(gap_arg).error();
  const double width = *width_arg;
  const double gap = *gap_arg;
  auto board = get_string_arg(args, "board");
  if (!board) return std::unexpected(std::move(board).error());

  const double half = (width + gap) * 0.5;
  const double dx = x2 - x1, dy = y2 - y1;
  const double length = std::max(std::hypot(dx, dy), 1e-9);
  const double ox = -dy / length * half, oy = dx / length * half;
  const std::vector<std::pair<std::string, ipc::CopperSegment>> tracks = {
      {net_pos, {x1 + ox, y1 + oy, x2 + ox, y2 + oy}},
      {net_neg, {x1 - ox, y1 - oy, x2 - ox, y2 - oy}},
  };
  auto attempt = attempt_live_board_for<std::optional<CallToolResult>>(
      context, platform::utf8_path(*board),
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc) -> Result<std::optional<CallToolResult>> {
        auto items = track_items_for(client, doc, tracks, layer, width);
        if (!items) {
          if (auto refusal = missing_net_refusal(items.error()))
            return std::optional<CallToolResult>(std::move(*refusal));
          return std::unexpected(std::move(items).error());
        }
        if (auto done = commit_tracks(client, doc, "Route differential pair", *items); !done)
          return std::unexpected(std::move(done).error());
        return std::optional<CallToolResult>();
      });
  if (attempt.outcome.kind != Kind::Live) return routing_failure(attempt.outcome, BindingAnswer::TargetError);
  if (*attempt.data) return std::move(**attempt.data);
  return json_text_result(json{{"net_pos", net_pos}, {"net_neg", net_neg}, {"layer", layer}, {"width", width}, {"gap", gap}});
}

}  // namespace tolvane::core::pcb_routing
