// Power on the design graph: the vocabulary that tells ground nets, power
// rails, supply and switching pins, connectors, zero-ohm links, shunts and
// capacitances apart from KiCad's netlist text alone; the rail walk across
// series parts with its narrow zero-ohm form, the rail names, the pull-up
// walk; and the rows and capped lists that the power tree, the rail trace,
// the component context and the audits report.
//
// Everything here reads an immutable DesignGraph and keeps no state. The
// word lists, the order of the tests and their case handling decide what the
// tools report, so they are fixed: "uppercase"/"lowercase" is full Unicode
// case mapping unless a comment says ASCII; reference prefixes
// (`reference_prefix`) compare exactly.
//
// Look-ups made with keys of the same graph (a pin's part, a part's nets, a
// net name) cannot miss on a well-formed graph. Where one does, the function
// fails with a Result error instead of aborting: the tool pipeline reports it
// as handler_error for that one call and the server goes on.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tolvane_core/graph/design_graph.hpp"

namespace tolvane::core {

using OptionalVariant = std::optional<std::string>;

// ---- names and pins ----

// The letter prefix starts with "J", or is exactly P, X, CN, XS, CON, BUS or
// USB (case-sensitive: "j1" is none).
bool is_connector_reference(std::string_view reference);

// Uppercased "0V", or holding GND, VSS, GROUND, SHIELD or CHASSIS anywhere.
bool is_ground_name(std::string_view text);

// One of the maximal ASCII-alphanumeric runs of the (already uppercased) text
// is EN, PG, OK, FB, DIS, SNS, DET, MON, SEL, GOOD, CTRL, PGOOD, SENSE,
// ALERT, FAULT or ENABLE.
bool has_control_word(std::string_view upper);

// A supply by name: "+..."; digits (with "," or ".") before the first V and
// digits after it, past an optional "-" and "P" (3V3, 1.8V, -12V, P5V0);
// VCC/VDD/VEE/VAA..., VBUS..., V+...; and no control word (VBUS_DET, +5V_EN
// are none). VIN, VBAT and VSYS are no power names by name alone.
bool is_power_net_name(std::string_view text);

// The text after the last "/" of a net name (all of it without one).
std::string_view net_name_last_segment(std::string_view name);

// Ground by the last segment's name; else not when that segment names a
// supply; else when a "power_in" pin on it has a ground-named function.
bool is_ground_net(const DesignNet& net);

// Not ground, and a supply by name or carrying a connected "power_in" or
// "power_out" pin of a part fitted in the variant.
Result<bool> is_power_rail_net(const DesignGraph& graph, const DesignNet& net, const OptionalVariant& variant);

// A pin not typed "power_in" that is a supply input by its name: for
// "passive"/"unspecified" VCC, VDD, AVCC, AVDD, DVCC, DVDD, PVDD, VIN, PVIN,
// VBAT, VBUS or VSUP followed by letters and digits only ("_{}" removed
// first); for "input" only the first seven; never with a control word.
bool classify_supply_pin(std::string_view pin_function, std::string_view pin_type);

// A switching node, an inductor pin or a diode pin, which the supply checks
// leave out: a switch-node pin; a pin whose name stem is L on a net with an
// L part; or a pin not typed "power_in" of a D part. `net_pins` are the pins
// of the net the pin is on.
bool pin_meets_inductor_or_diode(const std::vector<DesignPin>& net_pins, const DesignPin& pin);

// Calls `visit` with each maximal run of ASCII letters and digits of the
// text, in order, until it answers true; true when one did.
template <typename Visit>
bool any_ascii_alnum_token(std::string_view text, Visit visit) {
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  std::size_t i = 0;
  while (i < text.size()) {
    if (!alnum(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && alnum(text[end])) ++end;
    if (visit(text.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

// The design graph's word test: some ASCII-alphanumeric run of the text at
// least as long as the word ends with it, or is the word followed by digits
// only ("I2C0_SCL", "SCL2" have SCL; "SCLK" hasn't). Bytewise; callers
// uppercase.
bool token_has_affix(std::string_view text, std::string_view word);

// A plain short in series: a JP part whose value (ASCII-lowercased) holds
// "bridged", or an R part one of whose words (split at "_" and " ") reads as
// zero ohms: 0, 0R, 0E, 0.0, 0 Ohm, 0R000. "0R05" and "R0" are none.
bool is_zero_ohm_link(std::string_view reference, std::string_view value);

// A resistor value that names a current-sense shunt: above 0 and below 1 ohm
// (0.1, 100m, 10mR, 20mOhm, 0.02R, 0R05). Zero ohms is no shunt.
bool is_shunt_value(std::string_view value);

// One value token in microfarads: "100nF" 0.1, "4u7" 4.7, "10µF" 10, "1mF"
// 1000; nothing without a unit letter or with anything but digits after it.
std::optional<double> parse_capacitance_uf(std::string_view text);
// The first capacitance among the pieces of a value cut at "_", " " and "/";
// a bare number is also tried joined to the next piece ("100 nF").
std::optional<double> find_capacitance_in_text(std::string_view text);

// ---- the rail walk ----

struct RailSeriesElement {
  std::string reference;
  std::string value;  // in the variant
  std::string from;   // the net it was met on
  std::string to;     // the net on its other side
  friend bool operator==(const RailSeriesElement&, const RailSeriesElement&) = default;
};

struct RailPowerPin {
  std::string reference;
  std::string pin;
  std::string net;
  std::optional<std::string> pin_function;
  friend bool operator==(const RailPowerPin&, const RailPowerPin&) = default;
};

using ReferenceValue = std::pair<std::string, std::string>;  // (reference, value)

// One rail as walk_rail finds it. Lists keep visiting order; the sets order
// by reference, then value, bytewise, each reference once.
struct RailTrace {
  std::vector<std::string> member_nets;  // the start net first
  std::vector<RailSeriesElement> series_elements;  // each reference once, as first crossed
  std::vector<RailPowerPin> drivers;    // "power_out" pins on member nets
  std::vector<RailPowerPin> load_pins;  // "power_in" pins on member nets
  std::set<ReferenceValue> capacitors;  // fitted C parts
  std::set<std::string> test_points;    // fitted TP parts or TESTPOINT values
  std::set<ReferenceValue> dnp_skipped; // parts on member nets not fitted in the variant
};

// Breadth first from the net at `start`, crossing fitted, unambiguous
// two-net series parts: FB, F and L parts whatever their value, zero-ohm
// links and shunts. Capacitors, test points, drivers and loads are taken
// from every fitted pin on the rail, crossed or not.
Result<RailTrace> walk_rail(const DesignGraph& graph, std::size_t start, const OptionalVariant& variant);

// The narrow walk, across zero-ohm links only (what truly shorts two nets):
// net positions, the start first, each once, in visiting order.
Result<std::vector<std::size_t>> rail_nets_via_series_parts(const DesignGraph& graph, std::size_t start,
                                                            const OptionalVariant& variant);

// The name a rail is reported under, among net names of the graph: a name
// not starting "Net-(" before one that does, one without "/" before one with,
// the net with more pins, the shorter name; the earlier wins a full tie. The
// empty text for no names. A name that is no net of the graph fails.
Result<std::string> pick_rail_name(const DesignGraph& graph, const std::vector<std::string>& names);

// What names the rails: the graph, the net positions never offered as a
// rail's name (the power tree excludes switching nodes), the variant.
struct RailNamingContext {
  const DesignGraph& graph;
  std::unordered_set<std::size_t> excluded;
  OptionalVariant variant;
};

// pick_rail_name of the rail's member nets that are not excluded, sorted
// bytewise; the net's own name when all are excluded.
Result<std::string> rail_name_for_net(const RailNamingContext& context, std::size_t net);
// The same for the rail `trace` walked from `net` already (walk_rail), so
// that a reader holding the walk names the rail as the power tree does.
Result<std::string> rail_name_for_net(const RailNamingContext& context, std::size_t net, const RailTrace& trace);

// Every fitted pin of the net not typed "power_in" belongs to an R part of
// two nets whose other net is ground, and there is at least one such pin: a
// pin strapped to ground, not a supply.
Result<bool> net_has_only_ground_resistors(const DesignGraph& graph, const DesignNet& net,
                                           const OptionalVariant& variant);

// A test on a net, bound by the caller to its graph and variant.
using NetTest = std::function<Result<bool>(const DesignNet& net)>;
NetTest power_rail_test(const DesignGraph& graph, const OptionalVariant& variant);
NetTest ground_or_power_rail_test(const DesignGraph& graph, const OptionalVariant& variant);

using ReferenceNet = std::pair<std::string, std::string>;  // (reference, net name)

// From a signal net through fitted resistors (R, RN, RP) and zero-ohm links:
// each part with the net on its far side that passes the test. Only two-net
// R parts and links lead on, and only into nets that are neither ground nor
// power rails, so a pull-up behind a series resistor is found.
Result<std::set<ReferenceNet>> trace_net_to_rail(const DesignGraph& graph, std::size_t start,
                                                 const OptionalVariant& variant, const NetTest& test);

// ---- report rows ----

// One connected pin of a part, with the split of its function name (both
// empty without one) and the position of its net.
struct PartPin {
  std::string stem;
  std::string index;
  DesignPin pin;
  std::size_t net = 0;
};

// The part's pins that are not no-connect, net by net (ascending position),
// each net's in pin order. `nets` is the part's nets_of_part entry, or null.
Result<std::vector<PartPin>> part_pins_on_nets(const DesignGraph& graph, std::string_view reference,
                                               const std::set<std::size_t>* nets);

// One power stage the power tree recognised.
struct PowerStage {
  std::string evidence;  // "switch_node", "pin_type" or "pin_name"
  std::set<std::string> inputs;   // input rail names
  std::set<std::string> through;  // inductors or diodes between switch pin and output
};
using StageKey = std::pair<std::string, std::string>;  // (reference, output rail name)
using StageMap = std::map<StageKey, PowerStage>;
using SourceMap = std::map<std::string, std::set<std::string>>;  // input rail to stage references
using UnresolvedMap = std::map<std::string, std::string>;        // reference to reason

// The part's value in the variant; a reference the graph lacks is a broken
// invariant, which fails.
Result<std::string> part_value_in_variant(const DesignGraph& graph, std::string_view reference,
                                          const OptionalVariant& variant);
// Adds every stage's output rail name.
void stage_output_names(const StageMap& stages, std::set<std::string>& names);
// Connector references with a pin on the named nets, fitted or not.
Result<std::set<std::string>> connectors_on_nets(const DesignGraph& graph, const std::vector<std::string>& names);
// Fitted C parts with a pin on the nets at these positions.
Result<std::set<std::string>> capacitors_on_nets(const DesignGraph& graph, const OptionalVariant& variant,
                                                 const std::vector<std::size_t>& nets);

// "U1.3 at (12.50, 7.25)" per pad of the named nets, net by net in the
// index's order; a net without pads gives none.
Result<std::vector<std::string>> board_pad_lines(const BoardPadIndex& pads, const std::vector<std::string>& nets);
// "C5 = 100nF" per reference, the value in the variant.
Result<std::vector<std::string>> reference_value_lines(const DesignGraph& graph, const OptionalVariant& variant,
                                                       const std::set<std::string>& references);
// "R7 = 4.7k to +3V3" per (reference, net name).
Result<std::vector<std::string>> pull_up_lines(const DesignGraph& graph, const OptionalVariant& variant,
                                               const std::set<ReferenceNet>& pulls);

}  // namespace tolvane::core
