// Questions about one named net of a sheet, and about nets that carry two
// names. A net is found by the names its labels give it, or for a net of pins
// alone by the name KiCad gives it:
// a label named like the net is listed even where no wire reaches it, and a
// pin is on the net only where its end has the very micrometre key of one of
// the net's points.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/net_naming.hpp"
#include "tolvane_core/schematic/pin_nets.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/sch_analysis/analysis_tools.hpp"

namespace tolvane::core::sch_analysis {
namespace {

// T-junctions are looked for with the wiring tools' junction tolerance.
constexpr double kJunctionTolerance = 0.01;

json net_label_rows(const std::vector<sexp::LabelItem>& labels, std::string_view asked) {
  const std::string net = net_text_of(asked);
  json rows = json::array();
  for (const sexp::LabelItem& l : labels) {
    if (net_text_of(l.text) == net) rows.push_back(json{{"type", label_type(l)}, {"x", l.x}, {"y", l.y}});
  }
  return rows;
}

using KeySet = std::unordered_set<PointKey, PointKeyHash>;

struct NetQuery {
  SheetItems sheet;
  std::string net;
  SchematicConnectivity connectivity;
  std::vector<PointKey> members;
  // The references parts show on the net: their own, or those of the use of
  // a sheet placed twice that the net's name belongs to.
  PinNetReference reference_of;
  // The net as KiCad names it, and as the sheet's labels do where that
  // differs; the asked text where no net answers to it.
  NamedNet named;
  // The label text the answer lists labels of: the asked one where labels
  // carry it, else the sheet's name of the net.
  std::string label_text;
};

// The roots of the sheet's nets that KiCad calls `net` in some use of the
// sheet ("/VPP/MCLR" for the net whose label reads VPP/MCLR on the root).
std::unordered_set<PointKey, PointKeyHash> roots_named(const SheetNetNaming& naming, const std::string& net,
                                                       std::size_t& use) {
  std::unordered_set<PointKey, PointKeyHash> roots;
  for (std::size_t u = 0; u < naming.names.size(); ++u) {
    for (const auto& [root, name] : naming.names[u])
      if (name == net) roots.insert(root);
    // The name as KiCad spells it, or with its escapes written out.
    if (roots.empty())
      for (const auto& [root, name] : naming.names[u])
        if (net_text_of(name) == net_text_of(net)) roots.insert(root);
    if (!roots.empty()) {
      use = u;
      break;
    }
  }
  return roots;
}

// The keys of the net of pins alone that the name KiCad gives it names
// ("Net-(R1-Pad2)", as get_component_nets answers): its points and its root,
// which is a pin end itself where pins meet end on end. A sheet used twice
// names such nets after each use's references: the use is the one whose
// reference the name starts with.
std::vector<PointKey> pin_driven_net_keys(const SheetProject& project, sexp::SexpNode root,
                                          SchematicConnectivity& model, const std::string& net,
                                          PinNetReference& reference_of, std::optional<PointKey>& net_root) {
  auto find = [&](const PinNetReference& reference_of) -> std::optional<PointKey> {
    const SheetPinNets pins = sheet_pin_nets(root, model, reference_of);
    // The name as KiCad spells it, or with its escapes written out.
    for (const auto& [key, name] : pins.pin_driven_names)
      if (name == net || net_text_of(name) == net_text_of(net)) return key;
    return std::nullopt;
  };
  std::optional<PointKey> found = find({});
  if (!found) {
    const std::size_t open = net.find('('), dash = net.find('-', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && dash != std::string::npos && dash > open + 1) {
      PinNetReference of_use = references_of_use(project, root, std::string_view(net).substr(open + 1, dash - open - 1));
      found = find(of_use);
      if (found) reference_of = std::move(of_use);
    }
  }
  if (!found) return {};
  net_root = *found;
  std::vector<PointKey> keys = points_with_root_in(model, std::unordered_set<PointKey, PointKeyHash>{*found});
  if (std::find(keys.begin(), keys.end(), *found) == keys.end()) keys.push_back(*found);
  return keys;
}

// Reads `schematic` and `net`, the sheet, and the net's member keys. The
// refusal of a bad `net` is the result the tool answers with.
Result<std::expected<NetQuery, CallToolResult>> net_query(const json& args) {
  auto path = get_string_arg(args, "schematic");
  if (!path) return std::unexpected(std::move(path.error()));
  auto net = get_str_arg_result(args, "net");
  if (!net) return std::expected<NetQuery, CallToolResult>(std::unexpected(std::move(net.error())));
  auto sheet = load_sheet_items(*path);
  if (!sheet) return std::unexpected(std::move(sheet.error()));
  NetQuery q{std::move(*sheet), std::string(*net), {}, {}, {}, {}, {}};
  const sexp::SexpNode root = q.sheet.document.root();
  q.connectivity = build_sch_connectivity(root, q.sheet.wires, q.sheet.labels);
  auto asked = get_optional_string_arg(args, "project");
  if (!asked) return std::expected<NetQuery, CallToolResult>(std::unexpected(std::move(asked.error())));
  auto reading = reading_project(platform::utf8_path(*path), root, *asked);
  if (!reading) return std::expected<NetQuery, CallToolResult>(std::unexpected(error_text_result(reading.error())));
  const SheetProject& project = *reading;
  const SheetNetNaming naming = name_sheet_nets(project, platform::utf8_path(*path), root, q.sheet.labels, q.connectivity);
  std::size_t use = 0;
  std::optional<PointKey> net_root;
  q.members = net_member_keys(q.connectivity, q.net);
  if (!q.members.empty()) {
    for (const auto& [point, list] : q.connectivity.labels_at_point)
      for (const LabelAtPoint& l : list)
        if (!net_root && l.text == net_text_of(q.net)) net_root = connectivity_find_root(q.connectivity, point);
  } else if (auto roots = roots_named(naming, q.net, use); !roots.empty()) {
    net_root = *roots.begin();
    q.members = points_with_root_in(q.connectivity, roots);
    for (const PointKey& r : roots)
      if (std::find(q.members.begin(), q.members.end(), r) == q.members.end()) q.members.push_back(r);
  } else {
    // The net is then answered by the name KiCad spells it with, whatever
    // spelling it was asked by.
    q.members = pin_driven_net_keys(project, root, q.connectivity, q.net, q.reference_of, net_root);
  }
  if (net_root) {
    const SheetPinNets pins = sheet_pin_nets(root, q.connectivity, q.reference_of);
    q.named = named_net(naming, use, q.connectivity, pins, *net_root);
    // The text asked for stays in the answer beside KiCad's name.
    if (q.named.name != q.net && !q.named.on_sheet) q.named.on_sheet = q.net;
  } else {
    q.named.name = q.net;
  }
  q.label_text = q.net;
  if (net_member_keys(q.connectivity, q.net).empty() && q.named.on_sheet) q.label_text = *q.named.on_sheet;
  return std::expected<NetQuery, CallToolResult>(std::move(q));
}

// Every pin of a placed symbol whose end is one of the net's points, in file
// order: {reference, pin, pin_name}.
json net_pin_rows(const NetQuery& n) {
  const KeySet keys(n.members.begin(), n.members.end());
  json rows = json::array();
  for (const PlacedSymbolPins& placed : find_lib_symbol(n.sheet.document.root())) {
    const std::string reference = n.reference_of ? n.reference_of(placed) : placed.symbol.reference;
    for (const sexp::LibPinItem& pin : placed.pins) {
      const sexp::Point end = sexp::pin_position(pin, placed.placement);
      if (keys.contains(micrometre_key(end.x, end.y)))
        rows.push_back(json{{"pin", pin.number}, {"pin_name", pin.name}, {"reference", reference}});
    }
  }
  return rows;
}

bool has_end_in(const sexp::SegmentItem& w, const KeySet& keys) {
  return keys.contains(micrometre_key(w.x1, w.y1)) || keys.contains(micrometre_key(w.x2, w.y2));
}

}  // namespace

Result<CallToolResult> get_net_connections(const json& args) {
  auto q = net_query(args);
  if (!q) return std::unexpected(std::move(q.error()));
  if (!*q) return std::move(q->error());
  NetQuery& n = **q;
  json labels = net_label_rows(n.sheet.labels, n.label_text);
  const std::size_t label_count = labels.size();
  json answer{{"connected_points", n.members.size()},
              {"label_count", label_count},
              {"labels", std::move(labels)},
              {"pins", net_pin_rows(n)}};
  put_named_net(answer, n.named);
  answer["pin_count"] = answer["pins"].size();
  return json_text_result(answer);
}

Result<CallToolResult> get_net_connectivity(const json& args) {
  auto q = net_query(args);
  if (!q) return std::unexpected(std::move(q.error()));
  if (!*q) return std::move(q->error());
  NetQuery& n = **q;
  const KeySet keys(n.members.begin(), n.members.end());
  std::vector<sexp::SegmentItem> net_wires;
  json wires = json::array();
  for (const sexp::SegmentItem& w : n.sheet.wires) {
    if (!has_end_in(w, keys)) continue;
    net_wires.push_back(w);
    wires.push_back(segment_row(w));
  }
  json t_junctions = json::array();
  for (const sexp::Point& p : sexp::wire_junction_points(net_wires, kJunctionTolerance)) {
    t_junctions.push_back(point_row(p.x, p.y));
  }
  json answer{{"labels", net_label_rows(n.sheet.labels, n.label_text)},
              {"t_junctions", std::move(t_junctions)},
              {"wires", std::move(wires)}};
  put_named_net(answer, n.named);
  return json_text_result(answer);
}

Result<CallToolResult> get_net_components(const json& args) {
  auto q = net_query(args);
  if (!q) return std::unexpected(std::move(q.error()));
  if (!*q) return std::move(q->error());
  NetQuery& n = **q;
  const KeySet keys(n.members.begin(), n.members.end());
  json components = json::array();
  for (const PlacedSymbolPins& placed : find_lib_symbol(n.sheet.document.root())) {
    json pins = json::array();
    for (const sexp::LibPinItem& pin : placed.pins) {
      const sexp::Point end = sexp::pin_position(pin, placed.placement);
      if (keys.contains(micrometre_key(end.x, end.y))) pins.push_back(json{{"name", pin.name}, {"pin", pin.number}});
    }
    if (pins.empty()) continue;
    components.push_back(
        json{{"pins", std::move(pins)},
             {"reference", n.reference_of ? n.reference_of(placed) : placed.symbol.reference},
             {"value", placed.symbol.value}});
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

Result<CallToolResult> find_shorted_nets(const json& args) {
  auto path = get_string_arg(args, "schematic");
  if (!path) return std::unexpected(std::move(path.error()));
  auto sheet = load_sheet_items(*path);
  if (!sheet) return std::unexpected(std::move(sheet.error()));
  const sexp::SexpNode root = sheet->document.root();
  SchematicConnectivity model = build_sch_connectivity(root, sheet->wires, sheet->labels);
  // Groups in the order their first entry comes, so the answer is stable.
  std::unordered_map<PointKey, std::size_t, PointKeyHash> group_of_root;
  std::vector<std::pair<PointKey, std::vector<std::string>>> groups;
  for (const sexp::LabelItem& entry : sheet->labels) {
    const PointKey at = connectivity_find_root(model, micrometre_key(entry.x, entry.y));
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
    if (!naming) naming = name_sheet_nets(platform::utf8_path(*path), root, sheet->labels, model);
    json row{{"shorted_nets", std::move(names)}};
    if (auto name = naming->name_of(0, at)) row["net"] = std::move(*name);
    shorts.push_back(std::move(row));
  }
  const std::size_t count = shorts.size();
  return json_text_result(json{{"short_count", count}, {"shorts", std::move(shorts)}});
}

}  // namespace tolvane::core::sch_analysis
