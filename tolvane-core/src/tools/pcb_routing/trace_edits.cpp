// Reads and changes of existing copper: query_traces, delete_trace,
// delete_via, modify_trace and route_differential_pair. A deletion is proven
// twice: the UUID must name an item of the right kind before anything is
// sent, and a fresh read must no longer list it. A pair of tracks goes to
// KiCad as one undo step, so a failure halfway leaves the board as it was; a
// replaced segment is a creation and a deletion of their own, the new track
// made and proven held on the board before the old one is deleted, so no
// refusal of KiCad's ever leaves the net without its copper. New copper that
// would touch another net's is refused first (board/copper_contact.hpp).
#include <algorithm>
#include <cmath>
#include <optional>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/board/board_edits.hpp"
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

// The copper gap, in nanometres, between two tracks of one width (nm) along
// the segments (mm), each end rounded to the whole nanometre KiCad stores.
double edge_gap_nm(const ipc::CopperSegment& a, const ipc::CopperSegment& b, std::int64_t width_nm) {
  auto nm = [](const ipc::CopperSegment& s) {
    return RouteSegment{double(ipc::mm_to_nm(s.start_x)), double(ipc::mm_to_nm(s.start_y)),
                        double(ipc::mm_to_nm(s.end_x)), double(ipc::mm_to_nm(s.end_y))};
  };
  return segment_distance(nm(a), nm(b)) - double(width_nm);
}

// A pair made, or the refusal that ended the job.
struct Paired {
  std::optional<CallToolResult> ready;
  std::vector<ipc::LiveTrack> tracks;  // positive, then negative, as KiCad holds them
};

// The tracks' items, each net found by its exact name, so an unknown net is
// refused before a commit is opened.
Result<std::vector<ipc::AnyItem>> track_items_for(const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc,
                                                  const std::vector<std::pair<std::string, ipc::CopperSegment>>& tracks,
                                                  const std::string& layer, double width) {
  TOLVANE_ASSIGN_OR_RETURN(auto nets, ipc::get_nets(client, doc));
  std::vector<ipc::AnyItem> items;
  for (const auto& [net, segment] : tracks) {
    const ipc::BoardNet* found = nullptr;
    for (const auto& n : nets) {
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
// recover from. Each track is then asked for by its KIID: KiCad answers a
// track on a layer it cannot hold as created, inside a commit as outside it.
Result<std::vector<ipc::LiveTrack>> commit_tracks(const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc,
                                                  const std::string& message, const std::vector<ipc::AnyItem>& items) {
  TOLVANE_ASSIGN_OR_RETURN(auto created, ipc::run_batch_commit<std::vector<ipc::AnyItem>>(
      client, message, [&](const ipc::IpcClient& c) -> Result<std::vector<ipc::AnyItem>> {
        TOLVANE_ASSIGN_OR_RETURN(auto made, ipc::create_items(c, doc, items));
        if (made.size() != items.size())
          return fail("KiCad returned " + std::to_string(made.size()) + " created items for " +
                      std::to_string(items.size()) + " planned tracks");
        return made;
      }));
  std::vector<ipc::LiveTrack> tracks = ipc::track_records(created, std::nullopt, std::nullopt);
  std::vector<std::string> ids;
  for (const auto& t : tracks) ids.push_back(t.id);
  auto held = ipc::items_held_among(client, doc, ids);
  if (!held || held->size() != items.size() || tracks.size() != items.size())
    return fail(ipc::ipc_error(ipc::IpcOutcomeUnknown{
        "CreateItems", message + ": KiCad published the commit but does not hold " +
                           (held ? std::to_string(items.size() - std::min(items.size(), held->size())) + " of the " +
                                       std::to_string(items.size()) + " tracks"
                                 : "a proof of its tracks: " + held.error().describe())}));
  return tracks;
}

// The segment replaced as a creation then a deletion, each its own change in
// KiCad. The new track is asked for by its KIID before anything is deleted:
// KiCad's answer to the creation alone is no proof. When the old segment then
// cannot be deleted, the new one is deleted again, so the board is left as it
// was; only an outcome KiCad did not answer may leave both.
Result<ipc::LiveTrack> replace_track(const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc,
                                     const std::string& uuid, const std::string& net, std::int32_t code,
                                     const std::string& layer, double width, const ipc::CopperSegment& segment) {
  auto made = ipc::create_copper_items(client, doc, net, layer, width, {segment}, code);
  if (!made) {
    const bool may_stand = made.error().find<ipc::IpcOutcomeUnknown>() != nullptr;
    return fail(Error(may_stand ? "The new track may or may not have been made; trace segment '" + uuid +
                                      "' was not deleted"
                                : "KiCad did not make the new track, so trace segment '" + uuid +
                                      "' was left as it was")
                    .caused_by(std::move(made).error()));
  }
  if (made->size() != 1) return fail("KiCad's answer holds no readable track; trace segment '" + uuid + "' stays");
  ipc::LiveTrack track = std::move(made->front());
  auto held = ipc::items_held_among(client, doc, {track.id});
  if (!held)
    return fail(ipc::ipc_error(ipc::IpcOutcomeUnknown{
        "CreateItems", "KiCad answered the new track as made but could not be asked whether it holds it; trace "
                       "segment '" + uuid + "' was not deleted: " + held.error().describe()}));
  if (held->empty())
    return fail("KiCad answered the new track as made but does not hold it, so trace segment '" + uuid +
                "' was left as it was");
  // The board proven still the one bound before the one step that removes
  // copper.
  auto bound = ipc::resolve_bound_board(client);
  Status deleted = bound ? ipc::delete_and_confirm(client, *bound, {uuid}, "trace segment")
                         : Status(fail(bound.error()));
  if (deleted) return track;
  if (deleted.error().find<ipc::IpcOutcomeUnknown>() != nullptr)
    return fail(Error("KiCad made the new track " + track.id + " but the deletion of trace segment '" + uuid +
                      "' may or may not have happened")
                    .caused_by(std::move(deleted).error()));
  auto undone = ipc::delete_and_confirm(client, doc, {track.id}, "new track");
  const std::string what = undone ? "KiCad made the new track but did not delete trace segment '" + uuid +
                                        "'; the new track was deleted again and the board is as it was"
                                  : "KiCad made the new track " + track.id + " but did not delete trace segment '" +
                                        uuid + "', and the new track could not be deleted again: both stand";
  return fail(Error(what).caused_by(std::move(deleted).error()));
}

}  // namespace

Result<QueryTracesRequest> read_query_traces(const json& args) {
  QueryTracesRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.net, optional_text_arg(args, "net_name"));
  TOLVANE_ASSIGN_OR_RETURN(request.layer, optional_text_arg(args, "layer"));
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  return request;
}

ToolAnswer query_traces(const QueryTracesRequest& request, const LiveBoardContext& context) {
  struct Listed {
    std::optional<std::string> layer_problem;
    std::vector<ipc::LiveTrack> tracks;
  };
  auto attempt = attempt_live_board_for<Listed>(
      context, platform::utf8_path(request.board),
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) -> Result<Listed> {
        // A layer by the board's name for it is that layer; one the board
        // lacks would list nothing, as if it held no track there.
        std::optional<std::string> layer = request.layer;
        if (layer) {
          TOLVANE_ASSIGN_OR_RETURN(const board::LiveCopperLayer chosen,
                                   board::live_copper_layer(client, document, *layer));
          if (chosen.problem) return Listed{chosen.problem, {}};
          layer = chosen.name;
        }
        // The board the binding resolved: its open documents are not asked again.
        TOLVANE_ASSIGN_OR_RETURN(auto tracks, ipc::get_board_tracks(client, document, request.net, layer));
        return Listed{std::nullopt, std::move(tracks)};
      });
  if (attempt.outcome.kind != Kind::Live)
    return answered(std::unexpected(routing_failure(attempt.outcome, BindingAnswer::TargetError)));
  if (attempt.data->layer_problem) return invalid_argument_result("layer", *attempt.data->layer_problem);
  json rows = json::array();
  for (const auto& t : attempt.data->tracks) {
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

Result<DeletionRequest> read_deletion(const json& args) {
  DeletionRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(request.uuid, text_arg(args, "uuid", Missing::AsInvalidArgument));
  return request;
}

ToolAnswer delete_trace(const DeletionRequest& request, const LiveBoardContext& context) {
  const std::filesystem::path path = platform::utf8_path(request.board);
  auto attempt = attempt_live_board_for<ipc::LiveDeletion<ipc::LiveTrack>>(
      context, path, [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) {
        return ipc::delete_live_trace_segments(client, document, request.uuid);
      });
  if (attempt.outcome.kind != Kind::Live)
    return answered(std::unexpected(routing_failure(attempt.outcome, BindingAnswer::Text)));
  if (!attempt.data->deleted) {
    return tool_error_result(ToolError::stale_target(request.uuid, kNotATraceReason),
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

ToolAnswer delete_via(const DeletionRequest& request, const LiveBoardContext& context) {
  const std::filesystem::path path = platform::utf8_path(request.board);
  auto attempt = attempt_live_board_for<ipc::LiveDeletion<ipc::LiveVia>>(
      context, path, [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) {
        return ipc::delete_live_vias(client, document, request.uuid);
      });
  if (attempt.outcome.kind != Kind::Live)
    return answered(std::unexpected(routing_failure(attempt.outcome, BindingAnswer::Text)));
  if (!attempt.data->deleted) {
    return tool_error_result(
        ToolError::stale_target(request.uuid, "the UUID is not an observed via on the requested board"),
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

Result<ModifyTraceRequest> read_modify_trace(const json& args) {
  ModifyTraceRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.uuid, text_arg(args, "uuid", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.net, text_arg(args, "net_name", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.layer, text_arg(args, "layer", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.segment.x1, number_arg(args, "x1"));
  TOLVANE_ASSIGN_OR_RETURN(request.segment.y1, number_arg(args, "y1"));
  TOLVANE_ASSIGN_OR_RETURN(request.segment.x2, number_arg(args, "x2"));
  TOLVANE_ASSIGN_OR_RETURN(request.segment.y2, number_arg(args, "y2"));
  TOLVANE_ASSIGN_OR_RETURN(request.width, optional_value_arg(args, "width", sexp::ValueKind::width, 0.25,
                                                             sexp::kBoardResolution));
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  return request;
}

ToolAnswer modify_trace(const ModifyTraceRequest& request, const LiveBoardContext& context) {
  const std::string& uuid = request.uuid;
  const std::string& net = request.net;
  const auto [x1, y1, x2, y2] = request.segment;
  const double width = request.width;
  if (auto problem = board::copper_layer_problem(request.layer))
    return invalid_argument_result("layer", std::move(*problem));
  if (auto refused = zero_length_refusal(x1, y1, x2, y2)) return std::move(*refused);

  // The UUID must name a straight segment of this board as KiCad reports it
  // now; anything else (a via, a footprint, a zone) is left alone. The net
  // is resolved first, so an unknown name deletes nothing.
  struct Modified {
    std::optional<std::string> layer_problem;
    std::optional<CallToolResult> ready;
    std::optional<ipc::LiveTrack> track;  // none: the UUID names no trace segment
  };
  auto attempt = attempt_live_board_for<Modified>(
      context, platform::utf8_path(request.board),
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc) -> Result<Modified> {
        TOLVANE_ASSIGN_OR_RETURN(const board::LiveCopperLayer layer,
                                 board::live_copper_layer(client, doc, request.layer));
        if (layer.problem) return Modified{layer.problem, std::nullopt, std::nullopt};
        TOLVANE_ASSIGN_OR_RETURN(auto code, ipc::find_net_by_name(client, doc, net));
        TOLVANE_ASSIGN_OR_RETURN(auto tracks, ipc::get_items_of_type(client, doc, ipc::object_type::track));
        // A track's encoding holds its KIID's text byte for byte, so only one
        // whose bytes hold the UUID is decoded: a board has thousands.
        auto old = std::find_if(tracks.begin(), tracks.end(), [&](const ipc::AnyItem& item) {
          bt::Track t;
          return ipc::any_type_is(item, ipc::message_names::track) && !uuid.empty() &&
                 item.value().find(uuid) != std::string::npos && item.UnpackTo(&t) && t.id().value() == uuid;
        });
        if (old == tracks.end()) return Modified{};
        // The new copper follows the rule every new copper does; the segment
        // it replaces is no obstacle.
        TOLVANE_ASSIGN_OR_RETURN(auto checked, live_track_contacts(client, doc, {{net, {{x1, y1, x2, y2}}}}, width, layer, uuid));
        if (!checked.found.front().empty())
          return Modified{std::nullopt,
                          copper_refusal_result("modify_trace", checked.found.front(),
                                                "Trace segment '" + uuid + "' was left as it was. Route around it, "
                                                "or use another layer."),
                          std::nullopt};
        TOLVANE_ASSIGN_OR_RETURN(auto replaced, replace_track(client, doc, uuid, net, code, layer.name, width, {x1, y1, x2, y2}));
        return Modified{std::nullopt, std::nullopt, std::move(replaced)};
      });
  if (attempt.outcome.kind != Kind::Live)
    return answered(std::unexpected(routing_failure(attempt.outcome, BindingAnswer::TargetError)));
  if (attempt.data->layer_problem) return invalid_argument_result("layer", std::move(*attempt.data->layer_problem));
  if (attempt.data->ready) return std::move(*attempt.data->ready);
  if (!attempt.data->track) {
    return tool_error_result(ToolError::stale_target(uuid, kNotATraceReason),
                             "The requested UUID is not a trace segment on the requested board. No board item was "
                             "changed.");
  }
  // The new segment as KiCad stored it.
  const ipc::LiveTrack& t = *attempt.data->track;
  return json_text_result(json{{"modified_uuid", uuid},
                               {"net", t.net},
                               {"layer", t.layer},
                               {"width", t.width},
                               {"from", point_json(t.start.x, t.start.y)},
                               {"to", point_json(t.end.x, t.end.y)}});
}

Result<DifferentialPairRequest> read_route_differential_pair(const json& args) {
  DifferentialPairRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.net_pos, text_arg(args, "net_pos", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.net_neg, text_arg(args, "net_neg", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(const std::optional<std::string> layer, optional_text_arg(args, "layer"));
  if (layer) request.layer = *layer;
  TOLVANE_ASSIGN_OR_RETURN(request.centre.x1, number_arg(args, "x1"));
  TOLVANE_ASSIGN_OR_RETURN(request.centre.y1, number_arg(args, "y1"));
  TOLVANE_ASSIGN_OR_RETURN(request.centre.x2, number_arg(args, "x2"));
  TOLVANE_ASSIGN_OR_RETURN(request.centre.y2, number_arg(args, "y2"));
  TOLVANE_ASSIGN_OR_RETURN(request.width, optional_value_arg(args, "width", sexp::ValueKind::width, 0.1,
                                                             sexp::kBoardResolution));
  TOLVANE_ASSIGN_OR_RETURN(request.gap, optional_value_arg(args, "gap", sexp::ValueKind::clearance, 0.1,
                                                           sexp::kBoardResolution));
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  return request;
}

ToolAnswer route_differential_pair(const DifferentialPairRequest& request, const LiveBoardContext& context) {
  const std::string& net_pos = request.net_pos;
  const std::string& net_neg = request.net_neg;
  const auto [x1, y1, x2, y2] = request.centre;
  const double width = request.width;
  const double gap = request.gap;
  if (auto problem = board::copper_layer_problem(request.layer))
    return invalid_argument_result("layer", std::move(*problem));
  const double dx = x2 - x1, dy = y2 - y1;
  const double length = std::hypot(dx, dy);
  // Both tracks would lie on one point, and KiCad joins two tracks that
  // touch: it then holds them both on one of the nets.
  if (length < kZeroLength)
    return invalid_argument_result("x2", "the pair's centre line has zero length: (x2, y2) is (x1, y1)");

  // Two tracks of one net are one net's copper side by side, whose gap KiCad
  // does not keep as a pair's.
  if (net_pos == net_neg)
    return invalid_argument_result("net_neg", "is the same net as net_pos ('" + net_pos +
                                                  "'): a differential pair is two nets; no track was added");
  const double half = (width + gap) * 0.5;
  const double ox = -dy / length * half, oy = dx / length * half;
  const std::vector<std::pair<std::string, ipc::CopperSegment>> tracks = {
      {net_pos, {x1 + ox, y1 + oy, x2 + ox, y2 + oy}},
      {net_neg, {x1 - ox, y1 - oy, x2 - ox, y2 - oy}},
  };
  // The gap as KiCad will hold it, its ends and width in whole nanometres:
  // tracks of the two nets whose edges meet are a short KiCad's DRC reports.
  if (!(edge_gap_nm(tracks[0].second, tracks[1].second, ipc::mm_to_nm(width)) > 0))
    return invalid_argument_result(
        "gap", "the two tracks would touch (a gap of " + finding_number(gap) + " mm, in whole nanometres as KiCad "
                   "stores the tracks, leaves no copper gap between them), which shorts " + net_pos + " to " +
                   net_neg + "; give a gap of at least 0.000001 mm");
  auto attempt = attempt_live_board_for<Paired>(
      context, platform::utf8_path(request.board),
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc) -> Result<Paired> {
        TOLVANE_ASSIGN_OR_RETURN(const board::LiveCopperLayer layer,
                                 board::live_copper_layer(client, doc, request.layer));
        if (layer.problem) return Paired{invalid_argument_result("layer", *layer.problem), {}};
        auto items = track_items_for(client, doc, tracks, layer.name, width);
        if (!items) {
          if (auto refusal = missing_net_refusal(items.error())) return Paired{std::move(*refusal), {}};
          return std::unexpected(std::move(items).error());
        }
        std::vector<PlannedTrack> planned;
        for (const auto& [net, s] : tracks) planned.push_back({net, {{s.start_x, s.start_y, s.end_x, s.end_y}}});
        TOLVANE_ASSIGN_OR_RETURN(auto checked, live_track_contacts(client, doc, planned, width, layer));
        std::vector<std::string> contacts;
        for (std::size_t i = 0; i < planned.size(); ++i)
          for (const auto& d : checked.found[i]) contacts.push_back("the " + planned[i].net + " track touches " + d);
        if (!contacts.empty())
          return Paired{copper_refusal_result("route_differential_pair", contacts,
                                              "Route the pair around it, or use another layer."),
                        {}};
        TOLVANE_ASSIGN_OR_RETURN(auto made, commit_tracks(client, doc, "Route differential pair", *items));
        return Paired{std::nullopt, std::move(made)};
      });
  if (attempt.outcome.kind != Kind::Live)
    return answered(std::unexpected(routing_failure(attempt.outcome, BindingAnswer::TargetError)));
  if (attempt.data->ready) return std::move(*attempt.data->ready);
  // The width and gap of the two tracks KiCad holds.
  const ipc::LiveTrack& p = attempt.data->tracks.at(0);
  const ipc::LiveTrack& n = attempt.data->tracks.at(1);
  const std::int64_t held_width = ipc::mm_to_nm(p.width);
  const double held_gap = edge_gap_nm({p.start.x, p.start.y, p.end.x, p.end.y}, {n.start.x, n.start.y, n.end.x, n.end.y},
                                      held_width) / 1e6;
  return json_text_result(json{{"net_pos", p.net},
                               {"net_neg", n.net},
                               {"layer", p.layer},
                               {"width", p.width},
                               {"gap", sexp::rounded_to(held_gap, sexp::kBoardResolution)}});
}

}  // namespace tolvane::core::pcb_routing
