// Answering query_board from the board's facts and the design graph.
#include <algorithm>
#include <cmath>
#include <map>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/graph/board_facts.hpp"
#include "tolvane_core/graph/frame.hpp"
#include "tolvane_core/graph/rules.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core {
namespace {

double millimetres_3(double length) { return std::round(length * 1000) / 1000; }

json optional_number(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

// The classes a net's class text names, by ascending priority (ties in the
// project's order), then the project's Default class.
std::vector<const ProjectNetClass*> classes_of(const BoardFacts& facts, std::string_view class_text) {
  std::vector<std::string_view> names;
  std::string_view rest = class_text;
  for (;;) {
    auto comma = rest.find(',');
    names.push_back(text::trim_unicode(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::vector<const ProjectNetClass*> chosen;
  for (const auto& c : facts.net_classes)
    if (c.name != "Default" && std::find(names.begin(), names.end(), c.name) != names.end()) chosen.push_back(&c);
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const ProjectNetClass* a, const ProjectNetClass* b) { return a->priority < b->priority; });
  for (const auto& c : facts.net_classes) {
    if (c.name == "Default") {
      chosen.push_back(&c);
      break;
    }
  }
  return chosen;
}

std::optional<double> first_set(const std::vector<const ProjectNetClass*>& classes,
                                std::optional<double> ProjectNetClass::*value) {
  for (const ProjectNetClass* c : classes)
    if (c->*value) return c->*value;
  return std::nullopt;
}

}  // namespace

json board_net_row(const BoardFacts& facts, std::string_view name, const DesignNet* net) {
  std::vector<const ProjectNetClass*> classes;
  if (net && net->net_class) classes = classes_of(facts, *net->net_class);
  static const BoardNetCopper kNoCopper;
  auto it = facts.nets.find(std::string(name));
  const BoardNetCopper& copper = it == facts.nets.end() ? kNoCopper : it->second;
  json widths = json::array();
  for (std::int64_t w : copper.widths) widths.push_back(static_cast<double>(w) / 10000);
  json layers = json::array();
  for (const auto& layer : copper.layers) layers.push_back(layer);
  return json::array({std::string(name), net && net->net_class ? json(*net->net_class) : json(nullptr),
                      optional_number(first_set(classes, &ProjectNetClass::clearance)),
                      optional_number(first_set(classes, &ProjectNetClass::track_width)),
                      optional_number(first_set(classes, &ProjectNetClass::via_diameter)),
                      optional_number(first_set(classes, &ProjectNetClass::via_drill)), copper.tracks,
                      millimetres_3(copper.length), std::move(widths), std::move(layers), copper.vias, copper.zones});
}

void board_footprints_page(json& answer, std::string_view key, std::size_t offset,
                           const std::vector<const BoardFootprint*>& footprints) {
  (void)page_rows(answer, key, footprints.size(), offset, [&](std::size_t i) -> Result<json> {
    const BoardFootprint& f = *footprints[i];
    return json::array({f.reference, f.x, f.y, f.rotation, f.back ? "back" : "front", f.footprint, f.pads});
  });
}

json board_overview(const DesignGraph& graph, const BoardFacts& facts) {
  std::size_t back = 0;
  for (const auto& f : facts.footprints)
    if (f.back) ++back;
  json lines = json::array();
  for (const auto& [name, copper] : facts.layers)
    lines.push_back(json::array({name, copper.tracks, millimetres_3(copper.length), copper.zones}));
  json answer{{"copper_layers", facts.copper_layers},
              {"footprints", facts.footprints.size()},
              {"front", facts.footprints.size() - back},
              {"back", back},
              {"tracks", facts.tracks},
              {"vias", facts.vias},
              {"zones", facts.zones},
              {"columns", {"layer", "tracks", "length_mm", "zones"}},
              {"lines", std::move(lines)}};
  attach_graph_evidence(answer, graph);
  if (facts.tracks_without_net != 0) answer["tracks_saved_without_net"] = facts.tracks_without_net;
  return answer;
}

Result<json> query_board_facts(const DesignGraph& graph, const BoardFacts& facts, const BoardQuery& board_query) {
  const std::size_t offset = board_query.page.offset;
  const bool detail = board_query.page.detail;
  const auto& reference = board_query.reference;
  const auto& net = board_query.net;
  if (reference && net) return std::unexpected(refuse_argument("net", "ask for a reference or a net, not both"));
  if (!reference && !net) {
    if (detail) return std::unexpected(refuse_argument("detail", "needs a reference or a net; * lists them all"));
    return board_overview(graph, facts);
  }

  if (reference) {
    std::vector<const BoardFootprint*> matches;
    for (const auto& f : facts.footprints)
      if (name_matches_query(f.reference, *reference)) matches.push_back(&f);
    json answer{{"match_count", matches.size()}};
    attach_graph_evidence(answer, graph);
    if (detail) {
      answer["columns"] = {"reference", "x", "y", "rotation", "side", "footprint", "pads"};
      board_footprints_page(answer, "footprints", offset, matches);
    }
    return answer;
  }

  const std::string query = cli::unicode_lower(unescape_netlist_slash(*net));
  std::map<std::string, const DesignNet*> candidates;
  for (const auto& [name, copper] : facts.nets) candidates.emplace(name, nullptr);
  for (const auto& n : graph.nets) candidates[n.name] = &n;
  std::vector<std::pair<std::string_view, const DesignNet*>> kept;
  for (const auto& [name, design_net] : candidates)
    if (text_matches_pattern(cli::unicode_lower(unescape_netlist_slash(name)), query)) kept.emplace_back(name, design_net);
  json answer{{"match_count", kept.size()}};
  attach_graph_evidence(answer, graph);
  if (detail) {
    answer["columns"] = {"net",    "class",      "clearance", "track_width", "via_diameter", "via_drill",
                         "tracks", "length_mm",  "widths",    "layers",      "vias",         "zones"};
    (void)detail_page(answer, "nets", kept, offset, [&](const std::pair<std::string_view, const DesignNet*>& c) {
      return board_net_row(facts, c.first, c.second);
    });
  }
  return answer;
}

}  // namespace tolvane::core
