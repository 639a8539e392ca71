// The connections audit: wiring faults that KiCad's netlist shows and its
// ERC does not. References that KiCad merges, a zero-ohm link joining SDA to
// SCL, an I2C pin on the other line's net, I2C lines and undriven reset
// inputs without a pull-up.
#include <array>

#include "tolvane_core/graph/audits.hpp"
#include "tolvane_core/graph/rails.hpp"
#include "tolvane_core/graph/rules.hpp"
#include "tolvane_core/graph/wiring_audits.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/netlist.hpp"

namespace tolvane::core {
namespace {

using text::ascii_upper;

// Only the text is converted to upper case; the word must already be.
bool has_word(std::string_view text, std::string_view word) { return token_has_affix(ascii_upper(text), word); }

// Meant for "SDA" and "SCL" alone; anything other than "SDA" gives "SDA".
std::string_view other_line_word(std::string_view word) { return word == "SDA" ? "SCL" : "SDA"; }

}  // namespace

I2cPartSets i2c_part_sets(const DesignGraph& graph) {
  // Gathered over all nets in advance, because a part's SDA and SCL pins lie on different nets and
  // the audit looks at one net at a time.
  I2cPartSets sets;
  for (const DesignNet& net : graph.nets)
    for (const DesignPin& pin : net.nodes) {
      if (!pin.pin_function) continue;
      const std::string upper = ascii_upper(*pin.pin_function);
      // Two separate tests, not a choice, so a pin whose name carries both words puts its part in
      // both sets.
      if (token_has_affix(upper, "SDA")) sets.sda.insert(pin.reference);
      if (token_has_affix(upper, "SCL")) sets.scl.insert(pin.reference);
    }
  return sets;
}

bool I2cPartSets::is_i2c_part(const std::string& reference) const {
  // Both names are required, so a part that has only one of the two is not taken for an I2C part.
  return sda.contains(reference) && scl.contains(reference);
}

bool is_i2c_line_pin(std::string_view upper_name, std::string_view word, const std::string& reference,
                     const I2cPartSets& sets) {
  // The name alone is not enough: the part must have the other line's pin as well. The name has to
  // be in upper case.
  return token_has_affix(upper_name, word) && sets.is_i2c_part(reference);
}

bool is_reset_pin_name(std::string_view upper_name) {
  // An output of a reset signal needs no pull-up, so "RESET_OUT" and "RSTOUT" are ruled out before
  // anything else.
  if (upper_name.find("OUT") != std::string_view::npos) return false;
  if (upper_name.find("RESET") != std::string_view::npos) return true;
  // The short words must fill a whole token, since "BURST" also ends in RST. "RESET" is
  // distinctive enough to be found anywhere, as in "NRESETN".
  return any_ascii_alnum_token(upper_name, [](std::string_view run) {
    for (std::string_view word : {"RST", "NRST", "RSTN", "RSTB", "PERST"})
      if (run == word) return true;
    return false;
  });
}

std::string pin_labels_of(const std::vector<const DesignPin*>& pins) {
  std::string out;
  // Gives "U1.3, U2.5" for two pins, and an empty text for none.
  for (const DesignPin* pin : pins) {
    if (!out.empty()) out += ", ";
    out += pin->reference + "." + pin->pin;
  }
  return out;
}

Result<bool> is_i2c_bus_pin(const DesignGraph& graph, const DesignPin& pin, const BusPinSelection& selection) {
  // Comes before the part is looked up, so a pin without a name or connection can't raise a lookup
  // error.
  if (!pin.pin_function || pin.no_connect) return false;
  TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph, pin.reference));
  std::optional<std::string_view> in_variant;
  if (selection.variant) in_variant = *selection.variant;
  if (sexp::netlist_component_dnp(*part, in_variant)) return false;
  // A connector only passes the line on, so its pins don't count as users of the bus, whatever
  // they are named.
  if (is_connector_reference(pin.reference)) return false;
  if (!part_passes_file_filter(*part, selection.file_filter)) return false;
  const std::string upper = ascii_upper(*pin.pin_function);
  if (!selection.name_test(upper, pin)) return false;
  // A pin with several functions may be used for another one, so the net's name has to confirm the
  // bus: "PB7/SDA" counts on the net "I2C_SDA" but not on "LED1". A pin with a single function
  // needs no such proof.
  const bool multi_function = upper.find('/') != std::string::npos || upper.starts_with("IO_");
  if (!multi_function) return true;
  for (std::string_view word : selection.words)
    if (selection.net_upper.find(word) != std::string_view::npos) return true;
  return false;
}

namespace {

Status set_part_of(AuditFinding& finding, const DesignGraph& graph, std::string_view reference) {
  TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph, reference));
  set_finding_part(finding, *part);
  return {};
}

}  // namespace

Status push_pullup_finding(const DesignGraph& graph, const DesignNet& net, const std::vector<const DesignPin*>& pins,
                           std::string_view label, std::string recommendation,
                           std::vector<AuditFinding>& findings) {
  // The reference stays valid only until the list grows again, so the finding is completed before
  // anything else is added.
  AuditFinding& finding = findings.emplace_back(AuditFinding{
      .severity = "warning",
      .category = "connection",
      .issue = std::string(label) + " (net: " + net.name + ") has no pull-up resistor: " + pin_labels_of(pins),
      .recommendation = std::move(recommendation)});
  // The finding is filed under the first pin's part, so the list of pins must not be empty; both
  // callers test this beforehand.
  return set_part_of(finding, graph, pins.front()->reference);
}

Result<ConnectionsReport> connections_audit(const DesignGraph& graph, const AuditFileFilter& file_filter,
                                            const std::optional<std::string>& variant) {
  std::optional<std::string_view> in_variant;
  if (variant) in_variant = *variant;
  // Findings about merged references and missing pull-ups come first; the
  // crossed lines (links joining SDA to SCL, pins on the other line's net)
  // follow them, each kind in its own order.
  std::vector<AuditFinding> main, late;

  // References KiCad merges.
  for (const std::string& reference : graph.ambiguous_references) {
    TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph, reference));
    if (!part_passes_file_filter(*part, file_filter)) continue;
    AuditFinding& finding = main.emplace_back(AuditFinding{
        .severity = "error",
        .category = "connection",
        .issue = reference + " is unannotated or shared: KiCad merges parts that share a reference",
        .recommendation = "Annotate the schematic so each part has its own reference"});
    set_finding_part(finding, *part);
  }

  // Zero-ohm links joining SDA to SCL, part by part.
  for (const DesignPart& part : graph.parts) {
    // A shared reference has been reported above, and the nets found under it may belong to
    // several parts, so it can't show what one link joins.
    if (graph.ambiguous_references.contains(part.reference) || !part_passes_file_filter(part, file_filter)) continue;
    const std::string& value = sexp::netlist_component_value(part, in_variant);
    if (!is_zero_ohm_link(part.reference, value)) continue;
    auto nets = graph.nets_of_part.find(part.reference);
    // A link can join two lines only if it touches exactly two nets. The test also guards the
    // reads of names[0] and names[1] below.
    if (nets == graph.nets_of_part.end() || nets->second.size() != 2) continue;
    TOLVANE_ASSIGN_OR_RETURN(auto names, net_names_at(graph, nets->second));
    const std::string& a = names[0];
    const std::string& b = names[1];
    // A name that carries both words, such as "SDA_SCL", doesn't tell which line it is and is left
    // out. "I2C1_SDA" against "I2C1_SCL" is reported, while two SDA nets are a normal link.
    auto only = [](const std::string& name, std::string_view word) {
      return has_word(name, word) && !has_word(name, other_line_word(word));
    };
    if (!((only(a, "SDA") && only(b, "SCL")) || (only(a, "SCL") && only(b, "SDA")))) continue;
    // An unfitted link joins nothing in this variant, so it is only a warning, and the evidence
    // field records why.
    const bool dnp = sexp::netlist_component_dnp(part, in_variant);
    AuditFinding& finding = late.emplace_back(AuditFinding{
        .severity = dnp ? "warning" : "error",
        .category = "connection",
        .issue = part.reference + (dnp ? " (0 ohm, not fitted)" : " (0 ohm)") + " joins SDA to SCL: '" + a + "' and '" +
                 b + "'",
        .recommendation = "Check the I2C labels on each side of " + part.reference + "; one pair looks swapped"});
    set_finding_part(finding, part);
    if (dnp) finding.evidence = "dnp";
  }

  // Net by net, leaving out ground and supplies: each I2C line's pins (on
  // the other line's net, and without pull-up), then undriven reset inputs
  // without pull-up (to a supply or, for a reset, to ground).
  const I2cPartSets sets = i2c_part_sets(graph);
  // I2C lines are traced with the test for supplies alone: a resistor to ground does not pull them
  // up.
  const NetTest rail = power_rail_test(graph, variant);
  const NetTest rail_or_ground = ground_or_power_rail_test(graph, variant);
  for (std::size_t index = 0; index < graph.nets.size(); ++index) {
    const DesignNet& net = graph.nets[index];
    // A net with a single pin has no partner to talk to, and a missing pull-up there would be
    // noise.
    if (net.nodes.size() < 2 || is_ground_net(net)) continue;
    TOLVANE_ASSIGN_OR_RETURN(auto is_rail, is_power_rail_net(graph, net, variant));
    if (is_rail) continue;
    const std::string net_upper = ascii_upper(net.name);

    // Collects this net's pins that pass the selection. The pointers lead into the graph's own
    // nodes, so they hold as long as the graph is unchanged.
    auto pick = [&](const BusPinSelection& selection) -> Result<std::vector<const DesignPin*>> {
      std::vector<const DesignPin*> picked;
      for (const DesignPin& pin : net.nodes) {
        TOLVANE_ASSIGN_OR_RETURN(auto bus_pin, is_i2c_bus_pin(graph, pin, selection));
        if (bus_pin) picked.push_back(&pin);
      }
      return picked;
    };
    // Starts at this net and asks which rails can be reached; an empty answer is what the audit
    // treats as no pull-up.
    auto unpulled = [&](const NetTest& test) -> Result<bool> {
      TOLVANE_ASSIGN_OR_RETURN(auto reached, trace_net_to_rail(graph, index, variant, test));
      return reached.empty();
    };

    // Both words are tried on each net, since a miswired net may hold pins of both lines.
    for (std::string_view word : {std::string_view("SDA"), std::string_view("SCL")}) {
      const std::array<std::string_view, 1> words{word};
      TOLVANE_ASSIGN_OR_RETURN(auto picked, pick(BusPinSelection{net_upper, words, file_filter, variant,
                                         [&](std::string_view upper, const DesignPin& pin) {
                                           return is_i2c_line_pin(upper, word, pin.reference, sets);
                                         }}));
      if (picked.empty()) continue;
      const std::string w(word);
      const std::string other(other_line_word(word));
      // The net must be named for the other line and not for this one as well. An SDA pin on "SCL"
      // is reported; on a net named for neither line it is not.
      if (token_has_affix(net_upper, other) && !token_has_affix(net_upper, word)) {
        AuditFinding& finding = late.emplace_back(AuditFinding{
            .severity = "error",
            .category = "connection",
            .issue = "I2C " + w + " pin on a net named for " + other + ": " + pin_labels_of(picked) +
                     " (net: " + net.name + ")",
            .recommendation = "Connect the " + w + " pin to the " + w + " line"});
        TOLVANE_TRY(set_part_of(finding, graph, picked.front()->reference));
      }
      // Runs after a crossed line too, so one net can give both findings, one in each list.
      TOLVANE_ASSIGN_OR_RETURN(auto open, unpulled(rail));
      if (open) {
        TOLVANE_TRY(push_pullup_finding(graph, net, picked, "I2C " + w + " line",
                                          "Add a 4.7k pull-up resistor from " + net.name + " to VCC", main));
      }
    }

    bool driven = false;
    for (const DesignPin& pin : net.nodes) {
      // A driven reset has a defined level without a resistor. Only the types output and power_out
      // count, so an open-collector pin, which can't pull the line high, still leaves a pull-up
      // needed.
      if (pin.pin_type != "power_out" && pin.pin_type != "output") continue;
      TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph, pin.reference));
      // A driver that the variant leaves unfitted drives nothing, so the search goes on to the
      // next pin.
      if (!sexp::netlist_component_dnp(*part, in_variant)) {
        driven = true;
        break;
      }
    }
    // Skips only the reset check; the I2C checks for this net are done by now and must stay above
    // this line.
    if (driven) continue;
    const std::array<std::string_view, 2> reset_words{"RESET", "RST"};
    // The two words matter for pins with several functions, which count only if the net's name
    // contains RESET or RST.
    TOLVANE_ASSIGN_OR_RETURN(auto resets, pick(BusPinSelection{net_upper, reset_words, file_filter, variant,
                                       [](std::string_view upper, const DesignPin&) { return is_reset_pin_name(upper); }}));
    if (resets.empty()) continue;
    // A path to ground is accepted here as well, since a pull-down also gives the input a defined
    // level.
    TOLVANE_ASSIGN_OR_RETURN(auto open, unpulled(rail_or_ground));
    if (open) {
      TOLVANE_TRY(push_pullup_finding(graph, net, resets, "Reset line",
                              "Add a 10k pull-up resistor from " + net.name + " to VCC with 100nF cap to GND", main));
    }
  }

  // Appended last, so every crossed-line finding follows the others even though the two kinds were
  // found in turn, net by net.
  for (AuditFinding& finding : late) main.push_back(std::move(finding));
  ConnectionsReport report;
  report.findings = std::move(main);
  return report;
}

}  // namespace tolvane::core
