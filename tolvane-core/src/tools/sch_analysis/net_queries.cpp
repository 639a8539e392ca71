// Questions about one named net of a sheet, and about nets that carry two
// names. A net is found by the name KiCad's netlist gives it in some use of
// the sheet (or that name with its escapes written out), and answers with
// the pins of every use where it is that net, each under that use's
// reference; else by the text its labels give it on the sheet. A label named
// like the net is listed even where no wire reaches it, and a pin is on the
// net only where its end has the very micrometre key of one of the net's
// points.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/net_naming.hpp"
#include "tolvane_core/schematic/part_nets.hpp"
#include "tolvane_core/schematic/pin_nets.hpp"
#include "tolvane_core/tools/net_answer.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/sch_analysis/analysis_tools.hpp"

namespace tolvane::core::sch_analysis {
namespace {

// T-junctions are looked for with the wiring tools' junction tolerance.
constexpr double kJunctionTolerance = 0.01;

using KeySet = std::unordered_set<PointKey, PointKeyHash>;

struct NetQuery {
  SheetPartNets sheet;
  std::string net;
  std::vector<PointKey> members;
  // The net's pins, each under the reference of the use of the sheet that
  // the net's name belongs to.
  std::vector<SheetNetPin> pins;
  // The net as KiCad names it, and as the sheet's labels do where that
  // differs; the asked text where no net answers to it.
  NamedNet named;
  // The label text the answer lists labels of: the asked one where labels
  // carry it, else the sheet's name of the net.
  std::string label_text;
};

// The sheet, and the asked net's member keys.
Result<NetQuery> net_query(const NetRequest& request) {
  // A sheet that several projects share is refused without the project: its
  // nets have no one name.
  TOLVANE_ASSIGN_OR_RETURN(auto loaded, SheetPartNets::load(platform::utf8_path(request.schematic), request.project));
  NetQuery q{std::move(loaded), request.net, {}, {}, {}, {}};
  SchematicConnectivity& model = q.sheet.model();
  // The net KiCad calls so in some use of the sheet (in each use where its
  // name is global), wherever its pieces meet outside the sheet; else the
  // net whose labels read so on the sheet ("VPP-MCLR" where KiCad says
  // "/VPP/MCLR"), as the sheet's first use names it.
  if (std::optional<SheetNet> found = q.sheet.net(q.net)) {
    q.named = std::move(found->named);
    q.pins = std::move(found->pins);
    q.members = points_with_root_in(model, KeySet(found->roots.begin(), found->roots.end()));
    for (const PointKey& r : found->roots)
      if (std::find(q.members.begin(), q.members.end(), r) == q.members.end()) q.members.push_back(r);
  } else if (q.members = net_member_keys(model, q.net); !q.members.empty()) {
    std::optional<PointKey> net_root;
    for (const auto& [point, list] : model.labels_at_point)
      for (const LabelAtPoint& l : list)
        if (!net_root && l.text == net_text_of(q.net)) net_root = connectivity_find_root(model, point);
    std::vector<PointKey> roots;
    for (const PointKey& k : q.members)
      if (connectivity_find_root(model, k) == k) roots.push_back(k);
    // The root of the first label found names the net.
    std::stable_partition(roots.begin(), roots.end(), [&](const PointKey& r) { return r == *net_root; });
    SheetNet found = q.sheet.net_of_roots(roots);
    q.named = std::move(found.named);
    q.pins = std::move(found.pins);
  } else {
    q.named.name = q.net;
  }
  // The text asked for stays in the answer beside KiCad's name.
  if (q.named.name != q.net && !q.named.on_sheet) q.named.on_sheet = q.net;
  q.label_text = q.net;
  if (net_member_keys(model, q.net).empty() && q.named.on_sheet) q.label_text = *q.named.on_sheet;
  return q;
}

// Every pin of the net: {reference, pin, pin_name}.
json net_pin_rows(const NetQuery& n) {
  json rows = json::array();
  for (const SheetNetPin& p : n.pins)
    rows.push_back(json{{"pin", p.pin->number}, {"pin_name", p.pin->name}, {"reference", p.reference}});
  return rows;
}

// The labels whose text the net is asked by (or, where none carries it, the
// sheet's own name of the net).
json net_labels(const NetQuery& n) {
  const std::string text = net_text_of(n.label_text);
  json rows = json::array();
  for (const sexp::LabelItem& l : n.sheet.labels())
    if (net_text_of(l.text) == text) rows.push_back(json{{"type", label_type(l)}, {"x", l.x}, {"y", l.y}});
  return rows;
}

bool has_end_in(const sexp::SegmentItem& w, const KeySet& keys) {
  return keys.contains(schematic_point_key(w.x1, w.y1)) || keys.contains(schematic_point_key(w.x2, w.y2));
}

}  // namespace

ToolAnswer get_net_connections(const NetRequest& request, const ServerContext&) {
  TOLVANE_ASSIGN_OR_RETURN(auto q, net_query(request));
  NetQuery& n = q;
  json labels = net_labels(n);
  const std::size_t label_count = labels.size();
  json answer{{"connected_points", n.members.size()},
              {"label_count", label_count},
              {"labels", std::move(labels)},
              {"pins", net_pin_rows(n)}};
  put_named_net(answer, n.named);
  answer["pin_count"] = answer["pins"].size();
  return json_text_result(answer);
}

ToolAnswer get_net_connectivity(const NetRequest& request, const ServerContext&) {
  TOLVANE_ASSIGN_OR_RETURN(auto q, net_query(request));
  NetQuery& n = q;
  const KeySet keys(n.members.begin(), n.members.end());
  std::vector<sexp::SegmentItem> net_wires;
  json wires = json::array();
  for (const sexp::SegmentItem& w : n.sheet.wires()) {
    if (!has_end_in(w, keys)) continue;
    net_wires.push_back(w);
    wires.push_back(segment_row(w));
  }
  json t_junctions = json::array();
  for (const sexp::Point& p : sexp::wire_junction_points(net_wires, kJunctionTolerance)) {
    t_junctions.push_back(point_row(p.x, p.y));
  }
  json answer{{"labels", net_labels(n)},
              {"t_junctions", std::move(t_junctions)},
              {"wires", std::move(wires)}};
  put_named_net(answer, n.named);
  return json_text_result(answer);
}

ToolAnswer get_net_components(const NetRequest& request, const ServerContext&) {
  TOLVANE_ASSIGN_OR_RETURN(auto q, net_query(request));
  NetQuery& n = q;
  // One row per part, in the order its first pin comes.
  json components = json::array();
  std::map<std::string, std::size_t> row_of;
  for (const SheetNetPin& p : n.pins) {
    auto [it, fresh] = row_of.try_emplace(p.reference, components.size());
    if (fresh) components.push_back(json{{"pins", json::array()}, {"reference", p.reference}, {"value", p.symbol->symbol.value}});
    components[it->second]["pins"].push_back(json{{"name", p.pin->name}, {"pin", p.pin->number}});
  }
  json result;
  put_named_net(result, n.named);
  if (components.empty()) {
    result["note"] =
        "No pins on this net in this file, which says nothing about other sheets. query_nets or trace_rail in the "
        "design_graph toolset answer for the whole design.";
  }
  result["components"] = std::move(components);
  return json_text_result(result);
}

ToolAnswer find_shorted_nets(const SheetRequest& request, const ServerContext&) {
  TOLVANE_ASSIGN_OR_RETURN(auto sheet, load_sheet_items(request.schematic));
  const sexp::SexpNode root = sheet.document.root();
  SchematicConnectivity model = build_sch_connectivity(root, sheet.wires, sheet.labels);
  // Groups in the order their first entry comes, so the answer is stable.
  std::unordered_map<PointKey, std::size_t, PointKeyHash> group_of_root;
  std::vector<std::pair<PointKey, std::vector<std::string>>> groups;
  for (const sexp::LabelItem& entry : sheet.labels) {
    const PointKey at = connectivity_find_root(model, schematic_point_key(entry.x, entry.y));
    auto [it, fresh] = group_of_root.try_emplace(at, groups.size());
    if (fresh) groups.emplace_back(at, std::vector<std::string>{});
    groups[it->second].second.push_back(net_text_of(entry.text));
  }
  // The name KiCad's netlist gives each joined net (in the sheet's first
  // use): the one of its names that wins, with its sheet path.
  std::optional<SheetNetNaming> naming;
  json shorts = json::array();
  for (auto& [at, names] : groups) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (names.size() < 2) continue;
    if (!naming) naming = name_sheet_nets(platform::utf8_path(request.schematic), root, sheet.labels, model);
    json row{{"shorted_nets", std::move(names)}};
    if (auto name = naming->name_of(0, at)) row["net"] = std::move(*name);
    shorts.push_back(std::move(row));
  }
  const std::size_t count = shorts.size();
  return json_text_result(json{{"short_count", count}, {"shorts", std::move(shorts)}});
}

}  // namespace tolvane::core::sch_analysis
