// What lies at one point of a sheet: the wires touching it, the labels and
// power names on it, the pin ends and junctions there, and its net. The net
// is exact to the micrometre, while everything else is found within the
// tolerance square, so a point just off a labelled wire end lists the wire and
// the label and still names no net.
#include <cmath>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/net_naming.hpp"
#include "tolvane_core/schematic/point_index.hpp"
#include "tolvane_core/tools/net_answer.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/sch_analysis/analysis_tools.hpp"

namespace tolvane::core::sch_analysis {
namespace {

constexpr double kDefaultTolerance = 0.05;

bool wire_touches(const sexp::SegmentItem& w, double x, double y, double t) {
  // A slanted segment touches a point only at its ends.
  return near_point(w.x1, w.y1, x, y, t) || near_point(w.x2, w.y2, x, y, t) || segment_passes_through(w, x, y, t);
}

}  // namespace

Result<PointRequest> read_point_request(const json& args) {
  PointRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.x, number_arg(args, "x"));
  TOLVANE_ASSIGN_OR_RETURN(request.y, number_arg(args, "y"));
  request.tolerance = kDefaultTolerance;
  if (auto it = args.find("tolerance"); it != args.end() && !it->is_null()) {
    if (!it->is_number()) return std::unexpected(refuse_argument("tolerance", "must be a number greater than zero"));
    request.tolerance = it->get<double>();
    if (!(request.tolerance > 0)) return std::unexpected(refuse_argument("tolerance", "must be greater than zero"));
  }
  return request;
}

ToolAnswer trace_from_point(const PointRequest& request, const ServerContext&) {
  const double x = request.x;
  const double y = request.y;
  const double t = request.tolerance;
  TOLVANE_ASSIGN_OR_RETURN(auto sheet, load_sheet_items(request.schematic));
  const sexp::SexpNode root = sheet.document.root();
  const std::vector<sexp::SegmentItem> buses = sexp::read_buses(root);
  SchematicConnectivity model = build_sch_connectivity(root, sheet.wires, sheet.labels);

  json wires_here = json::array();
  for (const sexp::SegmentItem& w : sheet.wires) {
    if (wire_touches(w, x, y, t)) wires_here.push_back(segment_row(w));
  }
  json labels_here = json::array();
  for (const sexp::LabelItem& l : sheet.labels) {
    if (near_point(l.x, l.y, x, y, t)) labels_here.push_back(json{{"net", net_text_of(l.text)}, {"type", label_type(l)}});
  }
  TOLVANE_ASSIGN_OR_RETURN(auto index, build_point_index(root, sheet.wires, buses, sheet.labels, t));
  const PointItems items = point_index_items_at(index, x, y);
  json pins_here = json::array();
  for (const PinEnd* p : items.pins) {
    pins_here.push_back(json{{"electrical_type", p->pin.electrical_type},
                             {"pin", p->pin.number},
                             {"pin_name", p->pin.name},
                             {"reference", p->reference},
                             {"x", p->end.x},
                             {"y", p->end.y}});
  }
  json junctions_here = json::array();
  for (const sexp::Point& j : items.junctions) junctions_here.push_back(point_row(j.x, j.y));

  // The net as KiCad names it (in the sheet's first use), with the sheet's
  // own name beside it where that reads otherwise. A net that only pins
  // make has no name here, as before.
  const PointKey net_root = connectivity_find_root(model, schematic_point_key(x, y));
  const SheetNetNaming naming = name_sheet_nets(platform::utf8_path(request.schematic), root, sheet.labels, model);
  NamedNet net;
  net.name = naming.name_of(0, net_root);
  std::optional<std::string> own = net_name_of_root(model, net_root);
  if (!net.name) net.name = own;
  else if (own && own != net.name) net.on_sheet = std::move(own);
  json answer{{"junctions_here", std::move(junctions_here)},
              {"labels_here", std::move(labels_here)},
              {"pins_here", std::move(pins_here)},
              {"wires_here", std::move(wires_here)},
              {"x", x},
              {"y", y}};
  put_named_net(answer, net);
  return json_text_result(answer);
}

}  // namespace tolvane::core::sch_analysis
