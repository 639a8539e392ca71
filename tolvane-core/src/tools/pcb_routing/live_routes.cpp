// route_trace, route_pad_to_pad and add_via: single creations on the board
// KiCad holds open. Each checks the new copper against every other net's
// copper first (board/copper_contact.hpp) and creates nothing when it would
// touch.
#include <algorithm>
#include <cmath>
#include <optional>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/board/board_edits.hpp"
#include "tolvane_core/board/live_job_results.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/pcb_routing/routing_tools.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace tolvane::core::pcb_routing {
namespace {

using Kind = LiveBoardOutcome::Kind;
// A job that either finished with a result of its own (a refusal) or went ahead.
using Ready = std::optional<CallToolResult>;

Error kicad_must_be_running(const std::string& text) {
  return refuse_text("KiCAD must be running with the board loaded (IPC error: " + text + ")");
}

// route_trace's width: not given is 0.25 mm; anything else must be a
// positive number of millimetres that KiCad can keep as a track width.
Result<double> positive_width(const json& args) {
  // An absent or null width gives 0.25 before any type test, and is_number() has to pass before
  // get<double>() is called. Writing !(w > 0) instead of w <= 0 also turns away NaN, and isfinite
  // turns away infinity, so value_problem gets a finite number above zero. A width of 0, or "0.3"
  // as text, is refused and not replaced by the default.
  auto it = args.find("width");
  if (it == args.end() || it->is_null()) return 0.25;
  if (!it->is_number() || !(it->get<double>() > 0) || !std::isfinite(it->get<double>()))
    return std::unexpected(refuse_argument("width", "must be a positive number of millimetres"));
  if (auto problem = sexp::value_problem(sexp::ValueKind::width, it->get<double>(), sexp::kBoardResolution))
    return std::unexpected(refuse_argument("width", std::move(*problem)));
  return it->get<double>();
}

constexpr std::string_view kZeroLengthProblem = "the segment has zero length: (x2, y2) is (x1, y1)";

json point_json(double x, double y) { return json{{"x", x}, {"y", y}}; }

// An empty net name means the pad is on no net; without this case a finding would read "is on ,
// not GND".
std::string pad_net_text(const std::string& net) { return net.empty() ? std::string("no net") : "net " + net; }

}  // namespace

// Turns an attempt that did not end live into the error to return. The tools here call it after
// testing that kind is not Live, and a break leads to the general answer at the end, that KiCad
// must be running. For a board that is not open, does not match or was live before, binding
// decides between board_target_refusal, which needs outcome.binding to be set, and that general
// answer.
Error routing_failure(const LiveBoardOutcome& outcome, BindingAnswer binding) {
  switch (outcome.kind) {
    case Kind::JobFailed: return Error(outcome.text);
    case Kind::OutcomeUnknown: return ipc_outcome_unknown(outcome.text);
    case Kind::BatchRecovered: return ipc_batch_recovered(outcome.text);
    case Kind::PreviouslyObservedLive:
      if (!outcome.after_unreachable && outcome.binding && binding == BindingAnswer::TargetError)
        return board_target_refusal(*outcome.binding);
      return kicad_must_be_running(outcome.failure_text);
    case Kind::NotOpen:
    case Kind::TargetMismatch:
      if (outcome.binding && binding == BindingAnswer::TargetError) return board_target_refusal(*outcome.binding);
      break;
    case Kind::EndpointRefused:
      if (!outcome.unimplemented) return refuse_text(no_editor_holds_board(outcome.text));
      break;
    case Kind::Live:
    case Kind::Failed:
    case Kind::Unreachable: break;
  }
  return kicad_must_be_running(outcome.text);
}

// Picks out the one failure that has advice of its own. nullopt means the error is of another
// kind, which the callers then pass on with fail, so this has to be asked first. The answer is a
// finished result and not an Error, which lets a job return it in its ready field.
std::optional<CallToolResult> missing_net_refusal(const Error& error) {
  const auto* missing = error.find<ipc::NetNotOnBoard>();
  if (missing == nullptr) return std::nullopt;
  return error_text_result("Net '" + missing->net +
                           "' is not on the board open in KiCad, so no copper was created. Use a net the board "
                           "has; a board gets its nets from the schematic (update the board from the schematic to "
                           "add this one).");
}

// Gives as a finished result what read_route_trace gives as an Error from the same test. A length
// of exactly kZeroLength passes.
std::optional<CallToolResult> zero_length_refusal(double x1, double y1, double x2, double y2) {
  if (std::hypot(x1 - x2, y1 - y2) >= kZeroLength) return std::nullopt;
  return invalid_argument_result("x2", std::string(kZeroLengthProblem));
}

// Checks planned tracks against the copper KiCad holds and returns one list of contacts per track,
// in the order of tracks; an empty list means that no contact was found for that track. The
// planned tracks are not checked against one another. replaced is the id of a track to leave out,
// or empty for none. The items read are returned as well, so that the caller can look for the
// net's code in them.
Result<LiveContacts> live_track_contacts(const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc,
                                         const std::vector<PlannedTrack>& tracks, double width,
                                         const board::LiveCopperLayer& copper_layer, const std::string& replaced) {
  const std::string& layer = copper_layer.name;
  const std::vector<std::string>* copper_layers = &copper_layer.enabled;
  // The copper alone, pads included, in one request; only a refusal, which
  // names each pad it touches by its footprint, reads those. The check needs
  // only the copper that can reach the new tracks, and the net's code comes
  // with the copper read, so no net list is read when any copper is on the
  // net.
  TOLVANE_ASSIGN_OR_RETURN(auto items, ipc::read_copper_items(client, doc, ipc::PadSource::pads));
  std::vector<RouteSegment> all;
  for (const auto& track : tracks) all.insert(all.end(), track.segments.begin(), track.segments.end());
  const ipc::Bounds near = route_reach(all, width);
  TOLVANE_ASSIGN_OR_RETURN(auto copper, ipc::copper_near(items, layer, near, *copper_layers));
  // A track being replaced is no obstacle to what replaces it.
  std::erase_if(copper.tracks, [&](const ipc::LiveTrack& t) { return !replaced.empty() && t.id == replaced; });
  // The pads are a parameter while the tracks and vias are captured from copper, so the same check
  // can run twice: first with the bare pads, then with those read through their footprints. Each
  // track is checked under its own net, so one call can plan tracks of several nets.
  auto find = [&](const std::vector<ipc::BoardPad>& pads) {
    std::vector<std::vector<std::string>> found;
    for (const auto& track : tracks)
      found.push_back(find_copper_contacts(track.segments, width, layer, track.net, pads, copper.tracks, copper.vias));
    return found;
  };
  LiveContacts out{{}, find(copper.pads)};
  // A clear route ends after the one read. Once any track has a contact, the pads are read again
  // with their footprints and the lists for all tracks are built anew, while the tracks and vias
  // stay those of the first read, without the replaced one.
  if (std::any_of(out.found.begin(), out.found.end(), [](const auto& f) { return !f.empty(); })) {
    TOLVANE_ASSIGN_OR_RETURN(auto named, ipc::read_copper_items(client, doc, ipc::PadSource::footprints, true));
    TOLVANE_ASSIGN_OR_RETURN(auto pads, ipc::copper_near(named, layer, near, *copper_layers));
    out.found = find(pads.pads);
  }
  out.items = std::move(items);
  return out;
}

// The first problem ends the reading, so a request with both a bad x1 and a bad layer hears of x1.
// The layer is judged here before KiCad is asked; route_trace judges it again through
// live_copper_layer, with the open board at hand.
Result<RouteTraceRequest> read_route_trace(const json& args) {
  RouteTraceRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.net, text_arg(args, "net_name", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.layer, text_arg(args, "layer", Missing::AsInvalidArgument));
  RouteSegment& s = request.segment;
  TOLVANE_ASSIGN_OR_RETURN(s.x1, number_arg(args, "x1"));
  TOLVANE_ASSIGN_OR_RETURN(s.y1, number_arg(args, "y1"));
  TOLVANE_ASSIGN_OR_RETURN(s.x2, number_arg(args, "x2"));
  TOLVANE_ASSIGN_OR_RETURN(s.y2, number_arg(args, "y2"));
  TOLVANE_ASSIGN_OR_RETURN(request.width, positive_width(args));
  if (auto problem = board::copper_layer_problem(request.layer))
    return std::unexpected(refuse_argument("layer", std::move(*problem)));
  if (std::hypot(s.x1 - s.x2, s.y1 - s.y2) < kZeroLength)
    return std::unexpected(refuse_argument("x2", std::string(kZeroLengthProblem)));
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  return request;
}

// The whole job runs in the lambda: find the layer, check for contacts, create the track. A
// refusal the job decides on itself comes back as a Routed with ready set, while a failure is
// returned as an error. Afterwards the order matters: data is read once the kind is known to be
// Live, and track has meaning only when ready is empty.
ToolAnswer route_trace(const RouteTraceRequest& request, const LiveBoardContext& context) {
  const auto [x1, y1, x2, y2] = request.segment;
  const double width = request.width;
  const std::string& net_name = request.net;
  struct Routed {
    Ready ready;
    ipc::LiveTrack track;  // as KiCad holds it
  };
  auto attempt = attempt_live_board_for<Routed>(
      context, platform::utf8_path(request.board),
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc) -> Result<Routed> {
        TOLVANE_ASSIGN_OR_RETURN(const board::LiveCopperLayer chosen,
                                 board::live_copper_layer(client, doc, request.layer));
        if (chosen.problem) return Routed{invalid_argument_result("layer", *chosen.problem), {}};
        const std::string& layer_name = chosen.name;
        const std::vector<RouteSegment> segment = {{x1, y1, x2, y2}};
        TOLVANE_ASSIGN_OR_RETURN(auto checked, live_track_contacts(client, doc, {{net_name, segment}}, width, chosen));
        // One track was passed, so found holds exactly one list and front() is valid. The check
        // stands before create_copper_items, so a refusal leaves the board as it was.
        if (!checked.found.front().empty())
          return Routed{copper_refusal_result("route_trace", checked.found.front(),
                                              "Route around it, or use another layer."),
                        {}};
        const auto code = ipc::net_code_among(checked.items, net_name);
        auto made = ipc::create_copper_items(client, doc, net_name, layer_name, width, {{x1, y1, x2, y2}}, code);
        if (!made) {
          if (auto refusal = missing_net_refusal(made.error())) return Routed{std::move(*refusal), {}};
          return fail(made.error());
        }
        if (made->size() != 1) return fail("KiCad's answer holds no readable track");
        return Routed{std::nullopt, std::move(made->front())};
      });
  if (attempt.outcome.kind != Kind::Live)
    return answered(std::unexpected(routing_failure(attempt.outcome, BindingAnswer::TargetError)));
  if (attempt.data->ready) return std::move(*attempt.data->ready);
  // The ends and width KiCad stored (whole nanometres), not the numbers asked.
  const ipc::LiveTrack& t = attempt.data->track;
  return json_text_result(json{{"net", t.net},
                               {"layer", t.layer},
                               {"width", t.width},
                               {"from", point_json(t.start.x, t.start.y)},
                               {"to", point_json(t.end.x, t.end.y)}});
}

// Unlike in route_trace, the layer may be left out: request.layer then keeps the default its type
// gives it, and that default goes through the same check as a given name.
Result<PadToPadRequest> read_route_pad_to_pad(const json& args) {
  PadToPadRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.net, text_arg(args, "net_name", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.ref1, text_arg(args, "ref1", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.pad1, text_arg(args, "pad1", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.ref2, text_arg(args, "ref2", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.pad2, text_arg(args, "pad2", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(const std::optional<std::string> layer, optional_text_arg(args, "layer"));
  if (layer) request.layer = *layer;
  if (auto problem = board::copper_layer_problem(request.layer))
    return std::unexpected(refuse_argument("layer", std::move(*problem)));
  TOLVANE_ASSIGN_OR_RETURN(request.width, optional_value_arg(args, "width", sexp::ValueKind::width, 0.25,
                                                             sexp::kBoardResolution));
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  return request;
}

// Works from a single read of the board's items: it finds the two pads, checks their net and
// layer, plans a straight or L-shaped path, checks that path for contacts and creates it. Just
// that one path is tried, with no search for a way round, so a contact ends in a refusal. As in
// route_trace, the other fields of Routed count only when ready is empty.
ToolAnswer route_pad_to_pad(const PadToPadRequest& request, const LiveBoardContext& context) {
  const std::string& net_name = request.net;
  const std::string& ref1 = request.ref1;
  const std::string& pad1 = request.pad1;
  const std::string& ref2 = request.ref2;
  const std::string& pad2 = request.pad2;
  const double width = request.width;

  struct Ends {
    ipc::Point from, to;
  };
  struct Routed {
    Ready ready;
    Ends ends;
    double width = 0;   // as KiCad stored it
    std::string layer;  // KiCad's name
  };
  auto attempt = attempt_live_board_for<Routed>(
      context, platform::utf8_path(request.board),
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc) -> Result<Routed> {
        TOLVANE_ASSIGN_OR_RETURN(const board::LiveCopperLayer chosen,
                                 board::live_copper_layer(client, doc, request.layer));
        if (chosen.problem) return Routed{invalid_argument_result("layer", *chosen.problem), {}};
        const std::string& layer = chosen.name;
        const std::vector<std::string>* copper_layers = &chosen.enabled;
        std::vector<std::string> findings;
        ipc::Point ends[2];
        // The footprints, tracks and vias are read once, in one request: the
        // two ends, the copper check and the net's code come from it.
        TOLVANE_ASSIGN_OR_RETURN(auto items, ipc::read_copper_items(client, doc, ipc::PadSource::footprints));
        const std::pair<const std::string*, const std::string*> wanted[2] = {{&ref1, &pad1}, {&ref2, &pad2}};
        for (int i = 0; i < 2; ++i) {
          const std::string& ref = *wanted[i].first;
          const std::string& number = *wanted[i].second;
          const kiapi::board::types::FootprintInstance* holder = nullptr;
          // The loop goes on after a match so that a second footprint with the same reference is
          // noticed; picking either one could route to the wrong part. A duplicate is a failure of
          // the job, whereas a reference that matches nothing is a refusal with its own text.
          for (const auto& fp : items.footprints) {
            if (ipc::footprint_reference(fp) != ref) continue;
            if (holder != nullptr)
              return fail("footprint reference '" + ref + "' appears more than once on the board");
            holder = &fp;
          }
          if (holder == nullptr)
            return Routed{error_text_result("Footprint '" + ref + "' not found on the board open in KiCad"), {}};
          TOLVANE_ASSIGN_OR_RETURN(auto pads, ipc::placed_pad_records(*holder, ref));
          ipc::keep_enabled_copper(pads, *copper_layers);
          const ipc::IpcPad* pad = nullptr;
          for (const auto& p : pads) {
            if (p.number == number) {
              pad = &p;
              break;
            }
          }
          if (pad == nullptr) return Routed{error_text_result("Pad '" + number + "' not found on '" + ref + "'"), {}};
          // Findings are gathered and not returned at once, so one refusal can name up to four,
          // net and layer for each end. With R1.1 on no net and U2.3 lacking copper on the layer,
          // both are reported together. A missing footprint or pad still ends the job immediately,
          // as there is no pad left to check.
          if (pad->net != net_name)
            findings.push_back("pad " + ref + "." + number + " is on " + pad_net_text(pad->net) + ", not " + net_name);
          if (std::find(pad->layers.begin(), pad->layers.end(), layer) == pad->layers.end())
            findings.push_back("pad " + ref + "." + number + " has no copper on " + layer);
          ends[i] = {pad->x, pad->y};
        }
        const char* hint = "Route around it with route_trace, or use another layer.";
        if (!findings.empty()) return Routed{copper_refusal_result("route_pad_to_pad", findings, hint), {}};
        const auto [x1, y1] = ends[0];
        const auto [x2, y2] = ends[1];
        // Both ends on one pad (the same pad named twice, or a number two
        // pads of the part share, whose first is found both times): a track
        // of no length joins nothing, and route_trace refuses it as well.
        if (std::hypot(x1 - x2, y1 - y2) < kZeroLength)
          return Routed{invalid_argument_result(
                            "pad2", "both ends are the pad " + ref1 + "." + pad1 + " at " +
                                        sexp::point_text(x1, y1) + ", so the track would have zero length; no track "
                                        "was added (pads that share a number are one pin: route to another pad, or "
                                        "use route_trace between two points)"),
                        {}};
        std::vector<RouteSegment> path;
        // If the ends differ by less than 0.01 in x or in y, one segment joins them, slightly
        // slanted if need be, which avoids a tiny second leg. Otherwise the path runs along x
        // first and then along y, with its corner at (x2, y1): from (10, 10) to (30, 25) it is
        // (10, 10) to (30, 10), then (30, 10) to (30, 25).
        if (std::abs(x1 - x2) < 0.01 || std::abs(y1 - y2) < 0.01) {
          path.push_back({x1, y1, x2, y2});
        } else {
          path.push_back({x1, y1, x2, y1});
          path.push_back({x2, y1, x2, y2});
        }
        TOLVANE_ASSIGN_OR_RETURN(auto copper, ipc::copper_near(items, layer, route_reach(path, width), *copper_layers));
        auto contacts = find_copper_contacts(path, width, layer, net_name, copper.pads, copper.tracks, copper.vias);
        // Both legs are checked together before either is created, so a contact on one of them
        // cannot leave half an L on the board.
        if (!contacts.empty()) return Routed{copper_refusal_result("route_pad_to_pad", contacts, hint), {}};
        std::vector<ipc::CopperSegment> segments;
        for (const auto& s : path) segments.push_back({s.x1, s.y1, s.x2, s.y2});
        auto made =
            ipc::create_copper_items(client, doc, net_name, layer, width, segments, ipc::net_code_among(items, net_name));
        if (!made) {
          if (auto refusal = missing_net_refusal(made.error())) return Routed{std::move(*refusal), {}};
          return fail(made.error());
        }
        if (made->empty()) return fail("KiCad's answer holds no readable track");
        // The ends reported are the start of the first track and the end of the last, which for an
        // L are the two pads. This relies on the tracks coming back in the order the segments were
        // sent. The width is read from the first, as one width was asked for all segments.
        return Routed{std::nullopt, {made->front().start, made->back().end}, made->front().width, layer};
      });
  if (attempt.outcome.kind != Kind::Live)
    return answered(std::unexpected(routing_failure(attempt.outcome, BindingAnswer::TargetError)));
  if (attempt.data->ready) return std::move(*attempt.data->ready);
  const Ends& e = attempt.data->ends;
  return json_text_result(json{{"routed", true},
                               {"net", net_name},
                               {"layer", attempt.data->layer},
                               {"width", attempt.data->width},
                               {"from", json{{"ref", ref1}, {"pad", pad1}, {"x", e.from.x}, {"y", e.from.y}}},
                               {"to", json{{"ref", ref2}, {"pad", pad2}, {"x", e.to.x}, {"y", e.to.y}}},
                               {"source", "ipc"}});
}

// Drill and pad size are each read alone, with 0.4 and 0.8 when not given, and via_pad_problem
// then judges the two together. The defaults take part in that: a drill of 1.0 without a pad_size
// is judged against a pad of 0.8. A bad pair is reported under pad_size.
Result<ViaRequest> read_add_via(const json& args) {
  ViaRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.net, text_arg(args, "net_name", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.x, number_arg(args, "x"));
  TOLVANE_ASSIGN_OR_RETURN(request.y, number_arg(args, "y"));
  TOLVANE_ASSIGN_OR_RETURN(request.drill, optional_value_arg(args, "drill", sexp::ValueKind::width, 0.4,
                                                             sexp::kBoardResolution));
  TOLVANE_ASSIGN_OR_RETURN(request.pad_size, optional_value_arg(args, "pad_size", sexp::ValueKind::width, 0.8,
                                                                sexp::kBoardResolution));
  if (auto problem = sexp::via_pad_problem(request.pad_size, request.drill, sexp::kBoardResolution))
    return std::unexpected(refuse_argument("pad_size", std::move(*problem)));
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  return request;
}

ToolAnswer add_via(const ViaRequest& request, const LiveBoardContext& context) {
  const std::string& net_name = request.net;
  const double drill = request.drill;
  const double pad_size = request.pad_size;
  struct Placed {
    Ready ready;
    ipc::LiveVia via;  // as KiCad holds it
  };
  auto attempt = attempt_live_board_for<Placed>(
      context, platform::utf8_path(request.board),
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) -> Result<Placed> {
        // A through via is copper on every layer: the whole board's copper
        // is its obstacle.
        TOLVANE_ASSIGN_OR_RETURN(auto copper, ipc::read_board_copper(client, document));
        auto contacts = board::find_via_contacts(request.x, request.y, pad_size, net_name,
                                                 {copper.pads, copper.tracks, copper.vias});
        // The net is looked up only when there are contacts. With none, add_live_via is called
        // directly and a missing net is recognised from its error below, which spares a clear
        // position this lookup.
        if (!contacts.empty()) {
          // Every pad and track is another net's to a net the board lacks:
          // that is the refusal then.
          if (auto code = ipc::find_net_by_name(client, document, net_name); !code) {
            if (auto refusal = missing_net_refusal(code.error())) return Placed{std::move(*refusal), {}};
            return fail(code.error());
          }
          return Placed{copper_refusal_result("add_via", contacts, "Place it clear of other nets' copper.",
                                              "No via was added."),
                        {}};
        }
        auto made = ipc::add_live_via(client, document, net_name, request.x, request.y, drill, pad_size);
        if (!made) {
          if (auto refusal = missing_net_refusal(made.error())) return Placed{std::move(*refusal), {}};
          return fail(made.error());
        }
        return Placed{std::nullopt, std::move(*made)};
      });
  if (attempt.outcome.kind != Kind::Live)
    return answered(std::unexpected(routing_failure(attempt.outcome, BindingAnswer::TargetError)));
  if (attempt.data->ready) return std::move(*attempt.data->ready);
  // Drill and diameter are optional in the via that comes back; where one is absent, the requested
  // value is reported in its place.
  const ipc::LiveVia& v = attempt.data->via;
  return json_text_result(json{{"net", v.net},
                               {"x", v.position.x},
                               {"y", v.position.y},
                               {"drill", v.drill.value_or(drill)},
                               {"pad_size", v.diameter.value_or(pad_size)}});
}

}  // namespace tolvane::core::pcb_routing
