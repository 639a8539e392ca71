// The pcb_routing tools that lay and remove copper on the board KiCad holds
// open, the contact check they share, and the tools for a board's nets and
// the project's net classes. Each handler takes the typed request its table
// reads from the call's arguments once, and the live-board context, so tests
// can run it against a stand-in KiCad with a board session of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/board/board_source.hpp"
#include "tolvane_core/board/copper_contact.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/tools/zone_request.hpp"
#include "tolvane_ipc/board.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::pcb_routing {

// ---- the contact check ----

// Shorter than this, in mm, a segment has no length: KiCad keeps its two ends
// as one nanometre.
inline constexpr double kZeroLength = 0.000001;

// The refusal of a segment from (x1, y1) to (x2, y2) that has no length, if
// it has none.
std::optional<CallToolResult> zero_length_refusal(double x1, double y1, double x2, double y2);

// The rule itself, shared with every tool that makes copper.
using board::find_copper_contacts;
using board::finding_number;
using board::PlannedRoute;
using board::PlannedVia;
using board::route_points_to_segments;
using board::route_reach;
using board::RouteSegment;
using board::segment_distance;

// The new tracks of one layer and width, each of its own net, checked on the
// board KiCad holds: what of another net each touches (one list per track,
// pads named by their footprints), and the copper read for it. `replaced`:
// the KIID of a track the new ones replace, which is no obstacle.
struct PlannedTrack {
  std::string net;
  std::vector<RouteSegment> segments;
};
struct LiveContacts {
  ipc::CopperItems items;
  std::vector<std::vector<std::string>> found;
};
// `layer`: the copper layer the tracks go on, as the board names it
// (board::live_copper_layer).
Result<LiveContacts> live_track_contacts(const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc,
                                         const std::vector<PlannedTrack>& tracks, double width,
                                         const board::LiveCopperLayer& layer, const std::string& replaced = {});

// plan_blocked {operation, reasons}: "<operation> refused: <reasons>. No track
// was added. <guidance>" (`nothing` in place of "No track was added.").
CallToolResult copper_refusal_result(const std::string& operation, const std::vector<std::string>& reasons,
                                     std::string_view guidance, std::string_view nothing = "No track was added.");

// ---- route_copper's request ----

struct RoutePlan {
  std::vector<PlannedRoute> routes;
  std::vector<PlannedVia> vias;
  std::size_t segment_count = 0;
};
// The plan, or the refusal of its first bad entry, answered as its text.
Result<RoutePlan> parse_route_copper_request(const json& args);
// The plan, then the board it is laid on: a request without a board is
// refused only after its entries passed.
struct RouteCopperRequest {
  std::string board;
  RoutePlan plan;
};
Result<RouteCopperRequest> read_route_copper(const json& args);
// "F.Cu", "B.Cu" and "In<n>.Cu" with n an unsigned 32-bit number, optionally
// with a leading "+" and leading zeros.
bool is_route_copper_layer(std::string_view layer);

// ---- how the routing tools answer a live attempt that found no data ----

enum class BindingAnswer {
  TargetError,  // board_target_refusal
  Text,         // the "KiCAD must be running" text
};
// Unreachable, refused bindings and other failures: "KiCAD must be running
// with the board loaded (IPC error: <text>)"; an unknown or recovered outcome
// keeps its structured error, so no one retries a change that may stand. A
// job that did not complete is the handler failure, carrying no refusal.
Error routing_failure(const LiveBoardOutcome& outcome, BindingAnswer binding);
// The answer to copper asked for on a net the board does not have (no copper
// was made); none for any other failure.
std::optional<CallToolResult> missing_net_refusal(const Error& error);

// ---- the requests of the tools that lay single copper items ----

// One track segment on a copper layer, ends in mm; its width is positive.
struct RouteTraceRequest {
  std::string board;
  std::string net, layer;
  RouteSegment segment;
  double width = 0.25;
};
Result<RouteTraceRequest> read_route_trace(const json& args);

// A track from one footprint's pad to another's, on one copper layer (a
// layer given as no text is F.Cu).
struct PadToPadRequest {
  std::string board;
  std::string net, ref1, pad1, ref2, pad2;
  std::string layer = "F.Cu";
  double width = 0.25;
};
Result<PadToPadRequest> read_route_pad_to_pad(const json& args);

// A through via of one net at a point, its drill and pad diameters in mm.
struct ViaRequest {
  std::string board;
  std::string net;
  double x = 0, y = 0, drill = 0.4, pad_size = 0.8;
};
Result<ViaRequest> read_add_via(const json& args);

// ---- the requests of the tools that read and change existing copper ----

// The trace segments to list: every one, or those of one net, one layer or
// both (a filter given as no text lists as if not given).
struct QueryTracesRequest {
  std::string board;
  std::optional<std::string> net, layer;
};
Result<QueryTracesRequest> read_query_traces(const json& args);

// One trace segment or via to delete, by its KIID.
struct DeletionRequest {
  std::string board;
  std::string uuid;
};
Result<DeletionRequest> read_deletion(const json& args);

// A trace segment, by its KIID, and the track that replaces it: its net,
// copper layer, ends and width, in mm.
struct ModifyTraceRequest {
  std::string board;
  std::string uuid, net, layer;
  RouteSegment segment;
  double width = 0.25;
};
Result<ModifyTraceRequest> read_modify_trace(const json& args);

// Two tracks of one copper layer, one each side of the centre line in mm,
// each `width` wide and their edges `gap` apart.
struct DifferentialPairRequest {
  std::string board;
  std::string net_pos, net_neg;
  std::string layer = "F.Cu";
  RouteSegment centre;
  double width = 0.1;
  double gap = 0.1;
};
Result<DifferentialPairRequest> read_route_differential_pair(const json& args);

// ---- the requests of the tools for a board's nets ----

// The board whose nets are listed.
struct NetsListRequest {
  std::string board;
};
Result<NetsListRequest> read_nets_list(const json& args);

// A net to declare, by name, in the net table of a saved board.
struct AddNetRequest {
  std::filesystem::path board;
  std::string net;
};
Result<AddNetRequest> read_add_net(const json& args);

// ---- the requests of the net-class tools ----

// The board whose project's classes are read, and where its nets come from.
struct NetclassesRequest {
  std::filesystem::path board;
  BoardSource source = BoardSource::Auto;
};
Result<NetclassesRequest> read_get_netclasses(const json& args);

// A class to create or update in the board's project, by name, with each
// setting given in mm (none: an update leaves it, a new class takes its
// default), each one checked as pcbnew reads it.
struct CreateNetclassRequest {
  std::filesystem::path board;
  std::string name;
  std::optional<double> clearance, trace_width, via_drill, via_diameter;
};
Result<CreateNetclassRequest> read_create_netclass(const json& args);

// A net to put into an existing class of the board's project; its name holds
// no wildcard.
struct AssignNetRequest {
  std::filesystem::path board;
  std::string net, netclass;
};
Result<AssignNetRequest> read_assign_net_to_class(const json& args);

// ---- the handlers ----

ToolAnswer route_trace(const RouteTraceRequest& request, const LiveBoardContext& context);
ToolAnswer route_pad_to_pad(const PadToPadRequest& request, const LiveBoardContext& context);
ToolAnswer route_copper(const RouteCopperRequest& request, const LiveBoardContext& context);
ToolAnswer add_via(const ViaRequest& request, const LiveBoardContext& context);
ToolAnswer delete_trace(const DeletionRequest& request, const LiveBoardContext& context);
ToolAnswer delete_via(const DeletionRequest& request, const LiveBoardContext& context);
ToolAnswer query_traces(const QueryTracesRequest& request, const LiveBoardContext& context);
ToolAnswer modify_trace(const ModifyTraceRequest& request, const LiveBoardContext& context);
ToolAnswer route_differential_pair(const DifferentialPairRequest& request, const LiveBoardContext& context);

// ---- Freerouting session imports ----

// The session file Freerouting wrote and the manifest written with its DSN,
// as given: both texts, the session's with the .ses extension.
struct SesFiles {
  std::string ses_path;
  std::string manifest_path;
};

// The board as given, with the .kicad_pcb extension, and its session files.
struct SesPlanRequest {
  std::string board;
  SesFiles files;
};
Result<SesPlanRequest> read_plan_specctra_ses_import(const json& args);

// The board and the new candidate file, both with the .kicad_pcb extension,
// and the session files.
struct SesApplyRequest {
  std::string board;
  std::string candidate;
  SesFiles files;
};
Result<SesApplyRequest> read_apply_specctra_ses(const json& args);

Result<CallToolResult> plan_specctra_ses_import(const SesPlanRequest& request, const LiveBoardContext& context);
Result<CallToolResult> apply_specctra_ses(const SesApplyRequest& request, const ServerContext& context);

// ---- nets, pours and net classes ----

// {name, netcode} per net, in the order given.
json net_list_rows(const std::vector<ipc::BoardNet>& nets);
ToolAnswer get_nets_list(const NetsListRequest& request, const LiveBoardContext& context);
ToolAnswer add_net(const AddNetRequest& request, const LiveBoardContext& context);
ToolAnswer add_copper_pour(const AddZoneRequest& request, const LiveBoardContext& context);
ToolAnswer get_netclasses(const NetclassesRequest& request, const LiveBoardContext& context);
ToolAnswer create_netclass(const CreateNetclassRequest& request, const LiveBoardContext& context);
ToolAnswer assign_net_to_class(const AssignNetRequest& request, const LiveBoardContext& context);

}  // namespace tolvane::core::pcb_routing
