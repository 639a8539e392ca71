// The design graph's look-ups and small tests, shared by the design-graph
// tools, the design review and the schematic analysis.
#include <algorithm>

#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/graph/design_graph.hpp"
#include "tolvane_core/graph/rules.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core {
namespace {

// The set hands its items over sorted and without duplicates, so the same names give the same text
// whatever order they were found in; an empty set gives "{}".
std::string quoted_set_text(const std::set<std::string>& items) {
  std::string out = "{";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += text::debug_quoted(item);
  }
  return out + "}";
}

// Lists the known names once and puts them in both the structured argument error and the sentence
// for the reader, so the two can't disagree. Callers build the set of valid names themselves.
Error not_in_design(std::string_view field, std::string_view given, const std::set<std::string>& known) {
  std::string set = quoted_set_text(known);
  return refuse(ToolError::invalid_argument(std::string(field), "not in this design; it has " + set),
                           std::string(field) + " '" + std::string(given) + "' is not in this design. It has: " + set);
}

}  // namespace

std::string quoted_list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += text::debug_quoted(items[i]);
  }
  return out + "]";
}

// Mixes shifted copies of the reference's hash into the pin's, so the result depends on which text
// is the reference and which the pin. A plain XOR would give "A"/"B" and "B"/"A" the same hash,
// and 0 whenever both texts are equal.
std::size_t PinKeyHash::operator()(const PinKey& key) const noexcept {
  std::size_t h = std::hash<std::string>{}(key.reference);
  return h ^ (std::hash<std::string>{}(key.pin) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// The pointer goes into graph.parts and holds only while that vector is unchanged. Where several
// parts share a reference this returns the last of them, since assemble_design_graph lets later
// entries overwrite part_index; ambiguous_references tells such cases apart.
Result<const DesignPart*> part_by_reference(const DesignGraph& graph, std::string_view reference) {
  auto it = graph.part_index.find(std::string(reference));
  if (it == graph.part_index.end() || it->second >= graph.parts.size())
    return fail("the design graph has no part " + text::debug_quoted(reference) +
                "; the caller must look the reference up in part_index first");
  return &graph.parts[it->second];
}

Result<const DesignNet*> net_at(const DesignGraph& graph, std::size_t position) {
  if (position >= graph.nets.size())
    return fail("net position " + std::to_string(position) + " is out of range: the design graph has " +
                std::to_string(graph.nets.size()) + " nets");
  return &graph.nets[position];
}

// An exact name wins at once, even if other nets end in it. Otherwise "SDA" is sought as the
// ending "/SDA" or as a name equal to it once its slashes are unescaped: "/mcu/SDA" alone
// resolves, while "/mcu/SDA" and "/io/SDA" together are refused as ambiguous. The result is a
// position in graph.nets.
Result<std::size_t> resolve_net_name(const DesignGraph& graph, std::string_view name) {
  if (auto it = graph.net_index.find(std::string(name)); it != graph.net_index.end()) return it->second;
  std::string suffix = "/" + std::string(name);
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < graph.nets.size(); ++i) {
    const std::string& net = graph.nets[i].name;
    if (net_name_matches(net, suffix, name)) candidates.push_back(i);
  }
  // Sorted by name so that the list in the ambiguity error doesn't depend on the order of the
  // netlist.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](std::size_t a, std::size_t b) { return graph.nets[a].name < graph.nets[b].name; });
  if (candidates.size() == 1) return candidates.front();
  if (candidates.size() > 1) {
    std::vector<std::string> names;
    for (std::size_t i : candidates) names.push_back(graph.nets[i].name);
    std::string list = quoted_list_text(names);
    return std::unexpected(refuse(ToolError::ambiguous_target(std::string(name), names),
                                             "Net '" + std::string(name) + "' matches more than one net: " + list));
  }
  std::vector<std::string> similar;
  // An empty needle is found in every name and would offer the first eight nets as similar, so an
  // empty query gets no suggestions.
  if (!name.empty()) {
    std::string needle = cli::unicode_lower(name);
    for (const auto& net : graph.nets) {
      if (similar.size() == 8) break;
      if (cli::unicode_lower(net.name).find(needle) != std::string::npos) similar.push_back(net.name);
    }
  }
  return std::unexpected(
      refuse(ToolError::invalid_argument("net", "no net with this name in KiCad's netlist"),
                        "No net named '" + std::string(name) + "'. Similar names: " + quoted_list_text(similar)));
}

std::string pin_description(const DesignPin& pin) {
  std::string out = pin.pin;
  // A function that only repeats the pin number is left out: pin "1" with function "1" and type
  // "passive" reads "1 passive", not "1 1 passive".
  if (pin.pin_function && *pin.pin_function != pin.pin) out += " " + *pin.pin_function;
  out += " " + pin.pin_type;
  if (pin.no_connect) out += " no_connect";
  return out;
}

// Takes "D[0..7]" as a vector bus and "{SDA SCL}" or "USB{DP DM}" as a group bus. A single index
// such as "D[0]" has no ".." and stays a plain net name.
bool looks_like_bus_name(std::string_view name) {
  if (auto open = name.find('['); open != std::string_view::npos && name.substr(open).find("..") != std::string_view::npos)
    return true;
  if (name.starts_with('{')) return true;
  for (std::size_t i = 1; i < name.size(); ++i) {
    if (name[i] != '{') continue;
    char before = name[i - 1];
    // A brace after "~", "^" or "_" is KiCad's markup for overbar, superscript or subscript, so
    // "~{RESET}" is no bus. The loop goes on, since a later brace may still open a group.
    if (before != '^' && before != '_' && before != '~') return true;
  }
  return false;
}

// Reduces a pin name to an upper-case stem and what follows it, looking only at the part before
// the first "/". "sw1/EN" gives "SW" and "1", "LX_2" gives "LX" and "2", and a name of digits
// alone gives an empty stem.
PinNameParts split_pin_name(std::string_view name) {
  std::string_view head = name.substr(0, name.find('/'));
  std::string upper = cli::unicode_upper(head);
  std::string text;
  text.reserve(upper.size());
  for (char c : upper)
    if (c != '{' && c != '}') text += c;
  // Has to come before the cut at the underscore: "V_{IN}" has become "V_IN" here and turns into
  // "VIN", where the cut would leave a bare "V" as its stem.
  if (text.starts_with("V_")) text.erase(1, 1);
  if (auto underscore = text.find('_'); underscore != std::string::npos)
    return {text.substr(0, underscore), text.substr(underscore + 1)};
  std::size_t digits = text.size();
  while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
  return {text.substr(0, digits), text.substr(digits)};
}

// The whole stem has to match, so "SW2" and "V_SW" qualify but "SWDIO" doesn't. Bidirectional pins
// are ruled out whatever their name.
bool is_switch_node_pin(const DesignPin& pin) {
  if (!pin.pin_function || pin.pin_type == "bidirectional") return false;
  std::string stem = split_pin_name(*pin.pin_function).stem;
  return stem == "SW" || stem == "LX" || stem == "PH" || stem == "VSW" || stem == "PHASE";
}

// Drops the root's step and closes the path with a slash: "/root/a/b" becomes "/a/b/", "//a"
// becomes "/a/", and the root alone, "/root", becomes "/".
std::string instance_path_to_tstamps(std::string_view path) {
  // The root's uuid is the first step, empty for a root KiCad 5.99 wrote
  // without one ("//<sheet>").
  if (path.starts_with('/')) path.remove_prefix(1);
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return "/";
  return "/" + std::string(path.substr(slash + 1)) + "/";
}

Error sheet_not_in_design(std::string_view sheet, const std::vector<DesignPart>& parts) {
  std::set<std::string> known;
  for (const auto& part : parts) known.insert(part.sheet_names);
  return not_in_design("sheet", sheet, known);
}

// Also offers sheets whose parts are all off the board, which sheet_not_in_design names only if
// its caller's list holds those parts.
Error sheet_not_in_any_part(std::string_view sheet, const DesignGraph& graph) {
  std::set<std::string> known;
  for (const auto& part : graph.parts) known.insert(part.sheet_names);
  for (const auto& part : graph.off_board_parts) known.insert(part.sheet_names);
  return not_in_design("sheet", sheet, known);
}

Error netclass_not_in_design(std::string_view netclass, const DesignGraph& graph) {
  // The classes one by one, as the test takes them: a net's "Default,Power"
  // offers "Default" and "Power", either of which the query accepts.
  std::set<std::string> known;
  for (const auto& net : graph.nets) {
    if (!net.net_class) continue;
    std::string_view rest = *net.net_class;
    for (;;) {
      auto comma = rest.find(',');
      std::string_view piece = text::trim_unicode(rest.substr(0, comma));
      // Empty pieces are dropped, so "Default," offers only "Default".
      if (!piece.empty()) known.emplace(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return not_in_design("netclass", netclass, known);
}

// Compares one whole class at a time, without regard to ASCII case: "power" is found in "Default,
// Power" but not in "PowerHigh". Nets without a class are passed over.
bool net_class_in_design(const DesignGraph& graph, std::string_view net_class) {
  for (const auto& net : graph.nets) {
    if (!net.net_class) continue;
    std::string_view rest = *net.net_class;
    for (;;) {
      auto comma = rest.find(',');
      if (text::equals_ignore_ascii_case(text::trim_unicode(rest.substr(0, comma)), net_class)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string unescape_netlist_slash(std::string_view text) {
  constexpr std::string_view kSlash = "{slash}";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // compare clamps the length at the end of the text, so a short tail such as "{sla" simply
    // differs and is copied byte by byte. Text already written isn't scanned again.
    if (text.compare(i, kSlash.size(), kSlash) == 0) {
      out += '/';
      i += kSlash.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Moves the netlist into the graph first and only then builds the indexes, which hold positions in
// the graph's own parts and nets. Reordering or erasing from those vectors later would make every
// index wrong.
Result<std::shared_ptr<DesignGraph>> assemble_design_graph(std::filesystem::path root, std::string design_hash,
                                                           std::vector<std::filesystem::path> design_files,
                                                           sexp::KicadNetlist netlist, std::uint64_t built_ms) {
  auto graph = std::make_shared<DesignGraph>();
  graph->root = std::move(root);
  graph->design_hash = std::move(design_hash);
  graph->design_files = std::move(design_files);
  graph->built_ms = built_ms;
  graph->exporter = std::move(netlist.tool);
  graph->variants = std::move(netlist.variants);
  graph->parts = std::move(netlist.components);
  graph->nets = std::move(netlist.nets);

  for (std::size_t i = 0; i < graph->parts.size(); ++i) {
    const std::string& reference = graph->parts[i].reference;
    auto [it, inserted] = graph->part_index.insert_or_assign(reference, i);
    // A reference used twice, or one not yet annotated such as "R?", can't name one part. It stays
    // in part_index, pointing at the last such part, and is marked here.
    if (!inserted || reference.ends_with('?')) graph->ambiguous_references.insert(reference);
  }
  // Pins are gathered here first because a later net may still show a reference to be ambiguous;
  // filling pin_net directly would leave entries from earlier nets behind.
  std::unordered_map<PinKey, std::size_t, PinKeyHash> seen_pins;
  for (std::size_t n = 0; n < graph->nets.size(); ++n) {
    const DesignNet& net = graph->nets[n];
    graph->net_index.insert_or_assign(net.name, n);
    for (const DesignPin& pin : net.nodes) {
      // Relies on the loop over the parts having finished. Net pins that name no listed part fail
      // the whole build instead of leaving a gap in the graph.
      if (!graph->part_index.contains(pin.reference))
        return fail("net " + net.name + " refers to unknown component " + pin.reference);
      graph->nets_of_part[pin.reference].insert(n);
      // KiCad lists each pin whose number is empty as a pin of its own, on a
      // net of its own: no number names it, so it is never keyed by one
      // (whose net would be another pin's), and it tells nothing of parts
      // sharing the reference.
      if (pin.pin.empty()) continue;
      // The same reference and pin number a second time can't be tied to one net, so the reference
      // becomes ambiguous even if the parts list held it once.
      if (!seen_pins.try_emplace(PinKey{pin.reference, pin.pin}, n).second)
        graph->ambiguous_references.insert(pin.reference);
    }
  }
  // Pins of ambiguous references get no entry, so a look-up misses instead of returning the net of
  // some other part's pin.
  for (auto& [key, n] : seen_pins)
    if (!graph->ambiguous_references.contains(key.reference)) graph->pin_net.emplace(key, n);
  return graph;
}

}  // namespace tolvane::core
