// get_component_context: one part in its circuit, its identity and BOM state
// in the variant, its pins by net with each net's neighbours and what the
// graph infers about the net, cut back to stay within the answer budget.
#include <map>

#include "tolvane_core/graph/rails.hpp"
#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/netlist.hpp"
#include "tools/design_graph/tools.hpp"

namespace tolvane::core::design_graph {
namespace {

// Up to this many capacitors on a rail are named; beyond, only counted.
constexpr std::size_t kMaxNamedCapacitors = 6;

// Beyond this many other pins a net's neighbours are left out: a list that
// long is a rail or a bus, and the pin count says as much.
constexpr std::size_t kMaxNeighbors = 16;

// Sent with the summary answer only, when even the listing without neighbours is over the budget.
constexpr const char* kNarrowWith = "Too many pins to list. Pass pin_filter: a pin number, function or net name.";

// KiCad names a pin's own net "unconnected-(<ref>-<pin>-Pad<n>)" when nothing
// else is on it.
bool is_unconnected_net(const DesignNet& net) {
  // The prefix is 12 characters long, and it alone decides; the rest of the name is not parsed.
  return net.name.size() >= 12 && net.name.starts_with("unconnected-");
}

// Only the text is lowercased, so the needle must already be lowercase. An empty needle is found
// in every text.
bool contains(const std::string& text, const std::string& needle) {
  return cli::unicode_lower(text).find(needle) != std::string::npos;
}

// One net of the part with those of its pins that passed the filter. The pins point into the
// graph, so an entry must not outlive it; the position lets net_context_entry find the net again.
struct NetEntry {
  std::size_t position = 0;
  std::vector<const DesignPin*> pins;
};

}  // namespace

// Only the value and the DNP state are resolved for the variant. The other fields come from the
// part itself, whichever variant is named.
json part_identity_record(const DesignPart& part, const std::optional<std::string>& variant) {
  std::optional<std::string_view> in_variant;
  if (variant) in_variant = *variant;
  return json{{"reference", part.reference},
              {"value", sexp::netlist_component_value(part, in_variant)},
              {"footprint", part.footprint ? json(*part.footprint) : json(nullptr)},
              {"description", part.description ? json(*part.description) : json(nullptr)},
              {"part_numbers", json(part_numbers_of(part))},
              {"fields", json(listed_fields_of(part))},
              {"sheet", part.sheet_names},
              {"sheet_file", part.sheetfile ? json(*part.sheetfile) : json(nullptr)},
              {"dnp", sexp::netlist_component_dnp(part, in_variant)},
              {"exclude_from_bom", part.exclude_from_bom},
              {"variant", variant ? json(*variant) : json(nullptr)}};
}

json off_board_part_record(const DesignGraph& graph, const DesignPart& part,
                           const std::optional<std::string>& variant) {
  json record = part_identity_record(part, variant);
  record["on_board"] = false;
  // A sentence stands where the pins would be, so the part is not taken for one without pins.
  record["pins"] = "Not listed: KiCad's netlist leaves out parts excluded from the board.";
  attach_graph_evidence(record, graph);
  return record;
}

// Describes one net as seen from the part. The listed pins come from the caller's filter, but
// neighbours are drawn from the whole net. Without neighbors it stops after the pin count and
// traces nothing.
Result<json> net_context_entry(const DesignGraph& graph, std::size_t net_position,
                               const std::vector<const DesignPin*>& listed_pins, std::string_view reference,
                               const std::optional<std::string>& variant, bool neighbors) {
  TOLVANE_ASSIGN_OR_RETURN(auto found, net_at(graph, net_position));
  const DesignNet& net = *found;
  json pins = json::array();
  for (const DesignPin* pin : listed_pins) pins.push_back(pin_description(*pin));
  // net_pins counts the part's own pins too: a net of 3 pins, one of them on this part, shows 3
  // here and 2 neighbours.
  json entry{{"net", net.name}, {"pins", std::move(pins)}, {"net_pins", net.nodes.size()}};
  if (!neighbors) return entry;

  std::vector<const DesignPin*> others;
  for (const DesignPin& pin : net.nodes)
    if (pin.reference != reference) others.push_back(&pin);
  // With 16 other pins the labels are listed; with 17 the key is left out. An empty list therefore
  // means that no other part is on the net, while a missing key means too many pins.
  if (others.size() <= kMaxNeighbors) {
    json labels = json::array();
    for (const DesignPin* pin : others) {
      TOLVANE_ASSIGN_OR_RETURN(auto label, pin_label(graph, *pin, variant));
      labels.push_back(std::move(label));
    }
    entry["neighbors"] = std::move(labels);
  }

  // What KiCad's netlist doesn't say, kept apart: the capacitors on the rail
  // the net is shorted into, and the resistors that pull a signal up to a
  // rail. Ground gets neither.
  if (is_ground_net(net)) return entry;
  json inferred = json::object();
  TOLVANE_ASSIGN_OR_RETURN(auto rail, rail_nets_via_series_parts(graph, net_position, variant));
  TOLVANE_ASSIGN_OR_RETURN(auto capacitors, capacitors_on_nets(graph, variant, rail));
  if (!capacitors.empty()) {
    // The count is given even when the names are not: 6 capacitors are counted and named, 7 only
    // counted.
    inferred["capacitor_count"] = capacitors.size();
    if (capacitors.size() <= kMaxNamedCapacitors) {
      TOLVANE_ASSIGN_OR_RETURN(auto lines, reference_value_lines(graph, variant, capacitors));
      inferred["capacitors"] = std::move(lines);
    }
  }
  TOLVANE_ASSIGN_OR_RETURN(auto power, is_power_rail_net(graph, net, variant));
  // Pull-ups are looked for on signals only, so a net that is itself a power rail skips the trace.
  if (!power) {
    TOLVANE_ASSIGN_OR_RETURN(auto pulls, trace_net_to_rail(graph, net_position, variant, power_rail_test(graph, variant)));
    if (!pulls.empty()) {
      TOLVANE_ASSIGN_OR_RETURN(auto lines, pull_up_lines(graph, variant, pulls));
      inferred["pull_ups"] = std::move(lines);
    }
  }
  if (!inferred.empty()) entry["inferred"] = std::move(inferred);
  return entry;
}

// Groups the part's pins by net in one pass, then tries answers of falling detail, with
// neighbours, with pins only, and last a summary of counts, until one fits the budget.
Result<json> component_context_record(const DesignGraph& graph, const DesignPart& part,
                                      const std::optional<std::string>& variant,
                                      const std::optional<std::string>& pin_filter) {
  const std::string& reference = part.reference;
  std::optional<std::string> filter;
  bool pin_number_mode = false;
  if (pin_filter) {
    filter = cli::unicode_lower(*pin_filter);
    // When the filter is one of the part's pin numbers, only that exact number is listed: 1 gives
    // pin 1, not pin 10 or a net with a 1 in its name. Otherwise it is a substring search over
    // number, net name and function.
    pin_number_mode = part_has_pin_number(graph, reference, *filter);
  }

  std::size_t pin_count = 0;
  std::map<std::string, std::size_t> pin_types;
  std::vector<NetEntry> entries;
  std::vector<std::string> unconnected;
  std::size_t matched_pins = 0;
  // A part that is on no net is not an error; its counts stay 0 and its lists empty.
  if (auto nets = graph.nets_of_part.find(reference); nets != graph.nets_of_part.end()) {
    for (std::size_t position : nets->second) {
      TOLVANE_ASSIGN_OR_RETURN(auto found, net_at(graph, position));
      const DesignNet& net = *found;
      NetEntry entry{position, {}};
      for (const DesignPin& pin : net.nodes) {
        if (pin.reference != reference) continue;
        // Counted ahead of the filter, so these totals describe the whole part. On a 64-pin part
        // with 3 pins matching, pin_count is 64 and matched_pins is 3.
        ++pin_types[pin.pin_type];
        ++pin_count;
        bool listed = true;
        if (filter) {
          if (pin_number_mode) listed = text::equals_ignore_ascii_case(pin.pin, *filter);
          else
            listed = contains(pin.pin, *filter) || contains(net.name, *filter) ||
                     (pin.pin_function && contains(*pin.pin_function, *filter));
        }
        if (listed) entry.pins.push_back(&pin);
      }
      if (entry.pins.empty()) continue;
      matched_pins += entry.pins.size();
      // Such pins count in matched_pins but not in matched_nets: 5 matches with 2 of them
      // unconnected leave at most 3 nets.
      if (is_unconnected_net(net)) {
        for (const DesignPin* pin : entry.pins) unconnected.push_back(pin_description(*pin));
      } else {
        entries.push_back(std::move(entry));
      }
    }
  }

  json changing = json::array();
  for (const auto& [name, override_] : part.variants) changing.push_back(name);
  // Holds what all levels share. Each attempt below works on a copy, so base stays fit to serve as
  // the summary.
  json base = part_identity_record(part, variant);
  base["variants_changing_this_part"] = std::move(changing);
  base["pin_count"] = pin_count;
  base["pin_types"] = json(pin_types);
  base["pin_filter"] = pin_filter ? json(*pin_filter) : json(nullptr);
  base["matched_pins"] = matched_pins;
  base["matched_nets"] = entries.size();
  attach_graph_evidence(base, graph);

  // The richer level must come first, since the first that fits is returned. Stepping down drops
  // neighbours and inferences for all nets together, never for some of them.
  for (const auto& [level, neighbors] : {std::pair{"neighbors", true}, std::pair{"pins", false}}) {
    json answer = base;
    answer["detail"] = level;
    json nets = json::array();
    for (const NetEntry& entry : entries) {
      TOLVANE_ASSIGN_OR_RETURN(auto object, net_context_entry(graph, entry.position, entry.pins, reference, variant, neighbors));
      nets.push_back(std::move(object));
    }
    answer["nets"] = std::move(nets);
    answer["unconnected_pins"] = unconnected;
    // Measures the whole answer, unconnected pins included; exactly 6000 bytes still fits.
    if (json_compact_text(answer) <= kAnswerTextBudget) return answer;
  }
  // Neither the nets nor the unconnected pins are listed here, only their counts, and the size is
  // not measured again.
  base["detail"] = "summary";
  base["narrow_with"] = kNarrowWith;
  return base;
}

}  // namespace tolvane::core::design_graph
