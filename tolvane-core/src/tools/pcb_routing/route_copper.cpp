// route_copper: many polylines and through vias on any nets in one KiCad undo
// step. The whole request is checked before KiCad is asked anything that
// changes the board: every entry, then every net it names, then every
// contact with another net's copper (the plan's own tracks and vias
// included), so a refusal leaves nothing half routed.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/board/board_edits.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/pcb_routing/routing_tools.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace tolvane::core::pcb_routing {
namespace {

using Kind = LiveBoardOutcome::Kind;

// The bits of a coordinate, with -0 read as 0, so equal values give equal keys.
void append_number(std::string& key, double v) {
  v += 0.0;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  key.append(reinterpret_cast<const char*>(&bits), sizeof bits);
}

// A refusal of the request, answered as its text alone.
std::unexpected<Error> refused(std::string text) { return std::unexpected(refuse_text(std::move(text))); }

void append_text(std::string& key, const std::string& text) {
  key += std::to_string(text.size());
  key += ':';
  key += text;
}

// A net name: a non-empty string, taken as it is.
Result<std::string> item_net_name(const json& entry, const std::string& label) {
  auto it = entry.find("net");
  if (it == entry.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return refused(label + ": 'net' must be a non-empty string");
  return it->get<std::string>();
}

// A positive length: absent or null gives the default.
Result<double> positive_length(const json& entry, const std::string& label, const char* key, double fallback) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return fallback;
  if (!it->is_number()) return refused(label + ": '" + key + "' must be a number");
  const double v = it->get<double>();
  if (!(v > 0)) return refused(label + ": '" + key + "' must be positive");
  if (auto problem = sexp::value_problem(sexp::ValueKind::width, v, sexp::kBoardResolution))
    return refused(label + ": '" + key + "' is invalid: " + *problem);
  return v;
}

// A point's coordinate within KiCad's range.
Result<double> coordinate(double v, const std::string& label, const char* key) {
  if (auto problem = sexp::value_problem(sexp::ValueKind::coordinate, v))
    return refused(label + ": '" + key + "' is invalid: " + *problem);
  return v;
}

}  // namespace

bool is_route_copper_layer(std::string_view layer) {
  if (layer == "F.Cu" || layer == "B.Cu") return true;
  if (!layer.starts_with("In") || !layer.ends_with(".Cu")) return false;
  std::string_view number = layer.substr(2, layer.size() - 5);
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return false;
  std::uint64_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return false;
  }
  return true;
}

Result<RoutePlan> parse_route_copper_request(const json& args) {
  RoutePlan plan;
  std::unordered_set<std::string> seen;
  if (auto routes = args.find("routes"); routes != args.end() && routes->is_array()) {
    for (std::size_t i = 0; i < routes->size(); ++i) {
      const json& entry = (*routes)[i];
      const std::string label = "routes[" + std::to_string(i) + "]";
      const json empty = json::object();
      const json& e = entry.is_object() ? entry : empty;
      PlannedRoute route;
      TOLVANE_ASSIGN_OR_RETURN(route.net, item_net_name(e, label));
      auto layer = e.find("layer");
      const std::string layer_text = layer != e.end() && layer->is_string() ? layer->get<std::string>() : "";
      // A name the board may give a copper layer is judged by the board.
      if (!is_route_copper_layer(layer_text) && !board::is_board_given_layer_name(layer_text))
        return refused(label + ": 'layer' must be a copper layer, got '" + layer_text + "'");
      route.layer = layer_text;
      TOLVANE_ASSIGN_OR_RETURN(route.width, positive_length(e, label, "width", 0.25));
      if (auto points = e.find("points"); points != e.end() && points->is_array()) {
        for (const auto& p : *points) {
          if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number())
            return refused(label + ": each point must be [x, y]");
          ipc::Point point;
          TOLVANE_ASSIGN_OR_RETURN(point.x, coordinate(p[0].get<double>(), label, "points"));
          TOLVANE_ASSIGN_OR_RETURN(point.y, coordinate(p[1].get<double>(), label, "points"));
          route.points.push_back(point);
        }
      }
      if (route.points.size() < 2) return refused(label + ": 'points' needs at least two points");
      // The same point as KiCad keeps it, in whole nanometres: a track of no
      // length between them joins nothing.
      for (std::size_t k = 1; k < route.points.size(); ++k) {
        if (ipc::mm_to_nm(route.points[k].x) == ipc::mm_to_nm(route.points[k - 1].x) &&
            ipc::mm_to_nm(route.points[k].y) == ipc::mm_to_nm(route.points[k - 1].y))
          return refused(label + ": two consecutive points are the same");
      }
      std::string key = "r";
      append_text(key, route.net);
      append_text(key, route.layer);
      for (const auto& p : route.points) {
        append_number(key, p.x);
        append_number(key, p.y);
      }
      if (!seen.insert(std::move(key)).second) return refused(label + ": duplicates an earlier route");
      plan.segment_count += route.points.size() - 1;
      plan.routes.push_back(std::move(route));
    }
  }
  if (auto vias = args.find("vias"); vias != args.end() && vias->is_array()) {
    for (std::size_t i = 0; i < vias->size(); ++i) {
      const json& entry = (*vias)[i];
      const std::string label = "vias[" + std::to_string(i) + "]";
      const json empty = json::object();
      const json& e = entry.is_object() ? entry : empty;
      PlannedVia via;
      TOLVANE_ASSIGN_OR_RETURN(via.net, item_net_name(e, label));
      auto x = e.find("x");
      auto y = e.find("y");
      if (x == e.end() || y == e.end() || !x->is_number() || !y->is_number())
        return refused(label + ": 'x' and 'y' must be numbers");
      TOLVANE_ASSIGN_OR_RETURN(via.x, coordinate(x->get<double>(), label, "x"));
      TOLVANE_ASSIGN_OR_RETURN(via.y, coordinate(y->get<double>(), label, "y"));
      TOLVANE_ASSIGN_OR_RETURN(via.drill, positive_length(e, label, "drill", 0.4));
      TOLVANE_ASSIGN_OR_RETURN(via.pad_size, positive_length(e, label, "pad_size", 0.8));
      if (auto problem = sexp::via_pad_problem(via.pad_size, via.drill, sexp::kBoardResolution))
        return refused(label + ": 'pad_size' " + *problem);
      std::string key = "v";
      append_number(key, via.x);
      append_number(key, via.y);
      if (!seen.insert(std::move(key)).second) return refused(label + ": duplicates an earlier via position");
      plan.vias.push_back(std::move(via));
    }
  }
  if (plan.routes.empty() && plan.vias.empty()) return refused("Give at least one entry in 'routes' or 'vias'");
  return plan;
}

Result<RouteCopperRequest> read_route_copper(const json& args) {
  RouteCopperRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.plan, parse_route_copper_request(args));
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  return request;
}

ToolAnswer route_copper(const RouteCopperRequest& request, const LiveBoardContext& context) {
  const RoutePlan& plan = request.plan;

  struct Routed {
    std::optional<CallToolResult> ready;
    ipc::RoutedCopper copper;
  };
  auto attempt = attempt_live_board_for<Routed>(
      context, platform::utf8_path(request.board),
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc) -> Result<Routed> {
        // Each route's layer by KiCad's name, refused before anything is read
        // or sent where the board has no such copper layer.
        std::map<std::string, std::string> kicad_layers;
        std::vector<PlannedRoute> routes = plan.routes;
        for (std::size_t i = 0; i < routes.size(); ++i) {
          std::string& layer_name = routes[i].layer;
          if (auto known = kicad_layers.find(layer_name); known != kicad_layers.end()) {
            layer_name = known->second;
            continue;
          }
          TOLVANE_ASSIGN_OR_RETURN(const board::LiveCopperLayer layer,
                                   board::live_copper_layer(client, doc, layer_name));
          if (layer.problem)
            return Routed{error_text_result("Nothing routed. routes[" + std::to_string(i) + "]: " + *layer.problem +
                                            "."),
                          {}};
          kicad_layers.emplace(layer_name, layer.name);
          layer_name = layer.name;
        }
        TOLVANE_ASSIGN_OR_RETURN(auto nets, ipc::get_nets(client, doc));
        std::unordered_set<std::string> on_board;
        for (const auto& n : nets) on_board.insert(n.name);
        std::set<std::string> missing;
        for (const auto& r : routes)
          if (!on_board.contains(r.net)) missing.insert(r.net);
        for (const auto& v : plan.vias)
          if (!on_board.contains(v.net)) missing.insert(v.net);
        if (!missing.empty()) {
          const std::string names = text::joined(missing, ", ");
          return Routed{error_text_result("Nothing routed. Not on the board: " + names +
                                          ". Run update_pcb_from_schematic, or check the names with get_nets_list."),
                        {}};
        }
        // The pads, tracks and vias in one listing; the nets read above give
        // the new copper its codes.
        TOLVANE_ASSIGN_OR_RETURN(auto copper, ipc::read_board_copper(client, doc));
        const board::PlanContacts found =
            board::plan_contacts(routes, plan.vias, {copper.pads, copper.tracks, copper.vias});
        std::vector<std::string> contacts;
        if (!found.empty()) {
          for (std::size_t i = 0; i < found.routes.size(); ++i)
            for (const auto& d : found.routes[i]) contacts.push_back("routes[" + std::to_string(i) + "] touches " + d);
          for (std::size_t i = 0; i < found.vias.size(); ++i)
            for (const auto& d : found.vias[i]) contacts.push_back("vias[" + std::to_string(i) + "] touches " + d);
        }
        if (!contacts.empty())
          return Routed{copper_refusal_result("route_copper", contacts,
                                              "Nothing was routed. Route around it, or use another layer."),
                        {}};
        std::vector<ipc::RouteTrack> route_tracks;
        for (const auto& r : routes) route_tracks.push_back({r.net, r.layer, r.width, r.points});
        std::vector<ipc::RouteVia> route_vias;
        for (const auto& v : plan.vias) route_vias.push_back({v.net, v.x, v.y, v.drill, v.pad_size});
        TOLVANE_ASSIGN_OR_RETURN(auto committed, ipc::commit_route_copper(client, doc, nets, route_tracks, route_vias));
        return Routed{std::nullopt, std::move(committed)};
      });
  if (attempt.outcome.kind != Kind::Live)
    return answered(std::unexpected(routing_failure(attempt.outcome, BindingAnswer::TargetError)));
  if (attempt.data->ready) return std::move(*attempt.data->ready);
  const ipc::RoutedCopper& copper = attempt.data->copper;
  json result{{"tracks_created", plan.segment_count},
              {"vias_created", plan.vias.size()},
              {"track_ids", copper.track_ids},
              {"via_ids", copper.via_ids}};
  if (copper.track_ids.size() != plan.segment_count || copper.via_ids.size() != plan.vias.size())
    result["warning"] = "KiCad didn't return every new item's id. They were created.";
  return json_text_result(result);
}

}  // namespace tolvane::core::pcb_routing
