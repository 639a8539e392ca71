// The power stages of a design from pin names, pin types and references, the
// rails that feed them, and the parts that look like stages but can't be
// paired.
#include "tolvane_core/graph/power.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "tolvane_core/graph/rules.hpp"

namespace tolvane::core {
namespace {

using sexp::netlist_component_dnp;

// Names are matched whole against a pin's stem. select_input_rails tries this list first and turns
// to the next one only when this one yields no rail.
constexpr std::array<std::string_view, 6> kInputListA = {"VIN", "PVIN", "IN", "VI", "PVDD", "LSIN"};
// Consulted when the first list yields no rail. VBAT counts here only beside another matched name,
// so VBUS with VBAT can give inputs while VBAT alone gives none.
constexpr std::array<std::string_view, 3> kInputListB = {"VBUS", "VSUP", "VBAT"};

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

Result<bool> on_ground(const DesignGraph& graph, std::size_t net) {
  TOLVANE_ASSIGN_OR_RETURN(auto n, net_at(graph, net));
  return is_ground_net(*n);
}

// A pin that may be a stage's input: no control word in its suffix, not on ground.
Result<bool> is_input_candidate_pin(const DesignGraph& graph, const PartPin& pin) {
  if (has_control_word(pin.index)) return false;
  TOLVANE_ASSIGN_OR_RETURN(auto ground, on_ground(graph, pin.net));
  return !ground;
}

// Rail names are asked for per pin and per candidate: each net is named
// once.
class RailNames {
 public:
  // The excluded nets are the switch nets. The rail walk crosses inductors, so a walk from a
  // converter's output reaches its switch node, and without this set that node could lend the rail
  // its name.
  RailNames(const DesignGraph& graph, const std::unordered_set<std::size_t>& excluded, const OptionalVariant& variant)
      : context_{graph, excluded, variant} {}

  // A failed walk returns before anything is stored, so only names that were found are kept, and a
  // later request for that net walks again.
  Result<std::string> of(std::size_t net) {
    if (auto it = names_.find(net); it != names_.end()) return it->second;
    TOLVANE_ASSIGN_OR_RETURN(auto name, rail_name_for_net(context_, net));
    return names_.emplace(net, std::move(name)).first->second;
  }

 private:
  const RailNamingContext context_;
  std::unordered_map<std::size_t, std::string> names_;
};

// One way out of a switch pin: the net on the far side of an inductor or diode, and the reference
// of the part that leads there.
struct SwitchCandidate {
  std::size_t net;
  std::string reference;
};

// Works on one part at a time and writes stages and unresolved entries straight into the tree it
// was given, so the tree must outlive it. The tree's graph and switch nets must be in place before
// construction, as both are handed to the rail naming there.
class Analysis {
 public:
  Analysis(PowerTree& tree) : tree_(tree), graph_(*tree.graph), names_(graph_, tree.switch_nets, tree.variant) {}

  // The switching pass runs before the linear pass, which skips rails that already have a stage.
  // The check for a missing output comes last: a part whose switch pin had candidates but which
  // gained no stage from either pass is unresolved, and this reason replaces one left by the
  // linear pass.
  Status part(const DesignPart& part) {
    const std::string& reference = part.reference;
    auto nets = graph_.nets_of_part.find(reference);
    if (nets == graph_.nets_of_part.end()) return ok();  // no pins, nothing to say
    TOLVANE_ASSIGN_OR_RETURN(auto pins, part_pins_on_nets(graph_, reference, &nets->second));
    TOLVANE_ASSIGN_OR_RETURN(auto candidates, switching_stage(reference, pins));
    TOLVANE_TRY(linear_stages(reference, pins));
    if (candidates) {
      // Stage keys sort by reference, then rail, and the empty rail sorts before the others. The
      // first key at or after it therefore belongs to this part if the part has a stage at all.
      auto first = tree_.stages.lower_bound(StageKey{reference, ""});
      if (first == tree_.stages.end() || first->first.first != reference)
        tree_.unresolved.insert_or_assign(reference, kSwitchWithoutOutput);
    }
    return ok();
  }

 private:
  auto rail_function() {
    return [this](std::size_t net) { return names_.of(net); };
  }

  // The stages behind the part's switch pins; whether any switch pin had an
  // inductor or diode to offer.
  Result<bool> switching_stage(const std::string& reference, const std::vector<PartPin>& pins) {
    bool had_candidates = false;
    for (const PartPin& item : pins) {
      if (!is_switch_node_pin(item.pin)) continue;
      TOLVANE_ASSIGN_OR_RETURN(auto net, net_at(graph_, item.net));
      std::vector<SwitchCandidate> candidates;
      for (const DesignPin& other : net->nodes) {
        if (other.reference == reference) continue;
        TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph_, other.reference));
        if (netlist_component_dnp(*part, tree_.variant)) continue;
        if (graph_.ambiguous_references.contains(other.reference)) continue;
        std::string_view prefix = reference_prefix(other.reference);
        if (prefix != "L" && prefix != "D") continue;
        auto other_nets = graph_.nets_of_part.find(other.reference);
        if (other_nets == graph_.nets_of_part.end())
          return fail("the design graph lists no nets for part " + other.reference +
                      ", though one of its pins sits on a net");
        // With exactly two nets the far side is unambiguous. A part with both pins on one net, or
        // with three nets such as a tapped inductor, is passed over.
        if (other_nets->second.size() != 2) continue;
        for (std::size_t far : other_nets->second)
          if (far != item.net) candidates.push_back({far, other.reference});
      }
      if (candidates.empty()) continue;
      // Set before the far nets are judged, so a part whose only candidate is a diode to ground
      // still counts as having had one, and part() can report it.
      had_candidates = true;
      TOLVANE_ASSIGN_OR_RETURN(auto inputs, select_input_rails(graph_, pins, item.index, {}, true, rail_function()));
      for (const SwitchCandidate& candidate : candidates) {
        // Ground and switching nodes are refused before their rail is named:
        // walking a design's ground rail answers nothing here.
        TOLVANE_ASSIGN_OR_RETURN(auto ground, on_ground(graph_, candidate.net));
        if (ground || tree_.switch_nets.contains(candidate.net)) continue;
        TOLVANE_ASSIGN_OR_RETURN(auto rail, names_.of(candidate.net));
        if (inputs.contains(rail)) continue;
        // Finds or creates the stage, so two phases that reach one rail through L1 and L2 end as a
        // single stage with both in its list and their inputs merged.
        PowerStage& stage = tree_.stages[StageKey{reference, rail}];
        stage.inputs.insert(inputs.begin(), inputs.end());
        stage.through.insert(candidate.reference);
        stage.evidence = "switch_node";
      }
    }
    return had_candidates;
  }

  // Outputs come from pins typed power_out and, failing that, from pins with an output name. The
  // typed list goes first, so when both kinds sit on one rail the typed pin labels the stage.
  Status linear_stages(const std::string& reference, const std::vector<PartPin>& pins) {
    std::vector<const PartPin*> by_type;
    std::vector<const PartPin*> by_name;
    for (const PartPin& item : pins) {
      TOLVANE_ASSIGN_OR_RETURN(auto ground, on_ground(graph_, item.net));
      if (ground) continue;
      const std::string& type = item.pin.pin_type;
      if (type == "power_out") {
        by_type.push_back(&item);
      } else if (((item.stem == "VO" || item.stem == "OUT" || item.stem == "VOUT") &&
                  (type == "passive" || type == "unspecified" || type == "power_in")) ||
                 item.stem == "LSOUT") {
        by_name.push_back(&item);
      }
    }
    // The part's own outputs, taken before any of them becomes a stage, are
    // never its inputs.
    std::set<std::string> own_outputs;
    for (const auto* list : {&by_type, &by_name}) {
      for (const PartPin* item : *list) {
        TOLVANE_ASSIGN_OR_RETURN(auto rail, names_.of(item->net));
        // A rail that the switching pass has already made a stage is left out, so a regulator in
        // the same package may still be fed from it.
        if (!tree_.stages.contains(StageKey{reference, rail})) own_outputs.insert(rail);
      }
    }
    for (const auto& [list, label] : {std::pair{&by_type, "pin_type"}, std::pair{&by_name, "pin_name"}}) {
      const bool typed = std::string_view(label) == "pin_type";
      for (const PartPin* output : *list) {
        TOLVANE_ASSIGN_OR_RETURN(auto rail, names_.of(output->net));
        StageKey key{reference, rail};
        if (tree_.stages.contains(key)) continue;
        std::set<std::string> inputs;
        if (output->stem.size() > 2 && output->stem.ends_with("OUT")) {
          // An output stem such as AOUT looks for pins with the stem A. If any are found their
          // rails are the inputs, and select_input_rails is not asked.
          const std::string paired = output->stem.substr(0, output->stem.size() - 3);
          for (const PartPin& item : pins) {
            if (item.stem != paired) continue;
            TOLVANE_ASSIGN_OR_RETURN(auto input, names_.of(item.net));
            inputs.insert(input);
          }
        }
        if (inputs.empty()) {
          TOLVANE_ASSIGN_OR_RETURN(auto selected, (select_input_rails(graph_, pins, output->index, own_outputs, typed, rail_function())));
          inputs = std::move(selected);
        }
        if (!inputs.empty())
          tree_.stages.emplace(std::move(key), PowerStage{label, std::move(inputs), {}});
        else if (typed)
          tree_.unresolved.insert_or_assign(reference, kOutputWithoutInput);
      }
    }
    return ok();
  }

  PowerTree& tree_;
  const DesignGraph& graph_;
  RailNames names_;
};

}  // namespace

// Works in tiers, each tried only when the one before gives no rail: the first name list, the
// second, then, if allowed, the power_in pins that are off ground. Rails in `excluded` are removed
// after the pins are chosen, so a tier whose chosen pins are all excluded counts as empty.
Result<std::set<std::string>> select_input_rails(
    const DesignGraph& graph, const std::vector<PartPin>& pins, std::string_view output_suffix,
    const std::set<std::string>& excluded, bool power_in_fallback,
    const std::function<Result<std::string>(std::size_t net)>& rail_of) {
  auto rails_of = [&](const std::vector<const PartPin*>& chosen) -> Result<std::set<std::string>> {
    std::set<std::string> rails;
    for (const PartPin* pin : chosen) {
      TOLVANE_ASSIGN_OR_RETURN(auto rail, rail_of(pin->net));
      if (!excluded.contains(rail)) rails.insert(std::move(rail));
    }
    return rails;
  };
  auto from_list = [&](auto in) -> Result<std::set<std::string>> {
    std::vector<const PartPin*> matched;
    for (const PartPin& pin : pins) {
      if (!in(pin.stem)) continue;
      TOLVANE_ASSIGN_OR_RETURN(auto candidate, is_input_candidate_pin(graph, pin));
      if (candidate) matched.push_back(&pin);
    }
    // A battery pin alone says too little: the part may charge it.
    if (std::all_of(matched.begin(), matched.end(), [](const PartPin* p) { return p->stem == "VBAT"; }))
      return std::set<std::string>();
    // Pins sharing the output's suffix win, then pins with no suffix, then every match. With input
    // indexes 1 and 2 and an output suffix of 2, only the second input is taken.
    std::vector<const PartPin*> chosen;
    if (!output_suffix.empty())
      for (const PartPin* p : matched)
        if (p->index == output_suffix) chosen.push_back(p);
    if (chosen.empty())
      for (const PartPin* p : matched)
        if (p->index.empty()) chosen.push_back(p);
    if (chosen.empty()) chosen = matched;
    return rails_of(chosen);
  };
  auto a = from_list([](std::string_view stem) { return in_list(kInputListA, stem); });
  if (!a) return a;
  if (!a->empty()) return a;
  auto b = from_list([](std::string_view stem) { return in_list(kInputListB, stem); });
  if (!b) return b;
  if (!b->empty()) return b;
  if (!power_in_fallback) return std::set<std::string>();
  std::vector<const PartPin*> powered;
  for (const PartPin& pin : pins) {
    if (pin.pin.pin_type != "power_in") continue;
    TOLVANE_ASSIGN_OR_RETURN(auto ground, on_ground(graph, pin.net));
    if (!ground) powered.push_back(&pin);
  }
  return rails_of(powered);
}

// The graph must not be null, since it is dereferenced at once. The tree shares its ownership,
// which keeps the graph alive for as long as the tree needs it.
Result<PowerTree> analyse_power_tree(std::shared_ptr<const DesignGraph> graph, const OptionalVariant& variant) {
  PowerTree tree;
  tree.graph = std::move(graph);
  tree.variant = variant;
  const DesignGraph& g = *tree.graph;
  // Switch nets are gathered over the whole design before any part is judged, because one part's
  // candidate may land on another part's switching node and must be refused there too.
  for (std::size_t n = 0; n < g.nets.size(); ++n)
    if (std::any_of(g.nets[n].nodes.begin(), g.nets[n].nodes.end(), is_switch_node_pin)) tree.switch_nets.insert(n);
  Analysis analysis(tree);
  for (const DesignPart& part : g.parts) {
    if (netlist_component_dnp(part, variant) || is_connector_reference(part.reference)) continue;
    TOLVANE_TRY(analysis.part(part));
  }
  return tree;
}

}  // namespace tolvane::core
