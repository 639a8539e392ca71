// DRC and ERC report entries tied to the design's parts and nets, and the
// query_checks answer built from them.
#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <tuple>
#include <unordered_set>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/graph/board_facts.hpp"
#include "tolvane_core/graph/checks.hpp"
#include "tolvane_core/graph/rules.hpp"

namespace tolvane::core {
namespace {

// The shortest decimal that reads back as the same number, never with an
// exponent: 103.5, 42, 0.0001.
std::string coordinate_text(double value) {
  if (value == 0) return "0";  // -0 as well
  // The longest fixed form of a double takes well under 400 characters: the largest has 309
  // digits, and the smallest need a little over 320 places after the point.
  std::array<char, 400> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer.data(), end);
}

// The words are views into text, so they must not outlive it. Runs of blanks yield no empty words,
// and blank text yields an empty list.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    // After trailing blanks i is already at the end and start equals it, so no empty word is
    // added.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// The net a DRC item's text names: what lies between the first " [" and the
// "]" after it, unless that is "<no net>".
std::optional<std::string> bracketed_net(std::string_view text) {
  std::size_t open = text.find(" [");
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t close = text.find(']', open + 2);
  if (close == std::string_view::npos) return std::nullopt;
  // In "Pad 1 [GND]" open is 5 and close is 10, so three characters from position 7 give "GND".
  std::string_view net = text.substr(open + 2, close - open - 2);
  if (net == "<no net>") return std::nullopt;
  return std::string(net);
}

// The parts the graph holds by reference: the netlist's, then those it keeps
// off the board.
class GraphReferences {
 public:
  // Only the off-board references are copied. The graph itself is kept by reference and must
  // outlive this object.
  explicit GraphReferences(const DesignGraph& graph) : graph_(graph) {
    for (const auto& part : graph.off_board_parts) off_board_.insert(part.reference);
  }
  bool holds(std::string_view reference) const {
    const std::string key(reference);
    return graph_.part_index.contains(key) || off_board_.contains(key);
  }

 private:
  const DesignGraph& graph_;
  std::unordered_set<std::string> off_board_;
};

bool is_ascii_capital(char c) { return c >= 'A' && c <= 'Z'; }

// Either side may be unset; an item with both unset is counted as untied by add_finding_item.
struct ItemTie {
  std::optional<std::string> reference;
  std::optional<std::string> net;
};

// "Symbol U1A Pin 3 [...]" or "Symbol U1 Hidden pin 7 [...]".
ItemTie symbol_item_tie(std::string_view rest, const DesignGraph& graph, const GraphReferences& references) {
  ItemTie tie;
  auto words = words_of(rest);
  if (words.empty()) return tie;
  std::string_view word = words[0];
  std::string reference(word);
  // The word as written wins, so a part really named "U1A" isn't cut short. Otherwise trailing
  // capitals are taken for a unit suffix: "U1A" becomes "U1", provided the graph holds "U1". If
  // neither is held, the word stays as it is.
  if (!references.holds(word)) {
    std::string_view stripped = word;
    while (!stripped.empty() && is_ascii_capital(stripped.back())) stripped.remove_suffix(1);
    if (stripped.size() != word.size() && !stripped.empty() && references.holds(stripped))
      reference = std::string(stripped);
  }
  std::optional<std::string_view> pin;
  // In "U1A Pin 3" the number is the third word, and in "U1 Hidden pin 7" the fourth. Any other
  // wording ties the item to the part alone.
  if (words.size() >= 3 && words[1] == "Pin") pin = words[2];
  else if (words.size() >= 4 && words[1] == "Hidden" && words[2] == "pin") pin = words[3];
  if (pin) {
    // The look-up uses the reference without its unit suffix. An unknown pin, or a position past
    // the net table, leaves the net unset.
    auto it = graph.pin_net.find(PinKey{reference, std::string(*pin)});
    if (it != graph.pin_net.end() && it->second < graph.nets.size()) tie.net = graph.nets[it->second].name;
  }
  tie.reference = std::move(reference);
  return tie;
}

// "Global Label 'X'", "Hierarchical Label 'X'" or "Label 'X'": the net of that
// name on the reporting sheet, else anywhere.
std::optional<ItemTie> label_item_tie(std::string_view text, const std::optional<std::string>& sheet_path,
                                      const DesignGraph& graph) {
  for (std::string_view prefix : {"Global Label '", "Hierarchical Label '", "Label '"}) {
    // The text must be longer than the prefix, since the quote that ends the prefix would
    // otherwise pass as the closing one.
    if (text.size() <= prefix.size() || !text.starts_with(prefix) || !text.ends_with('\'')) continue;
    // "Label 'SDA'" has 11 characters; less the prefix's 7 and the closing quote, 3 are left:
    // "SDA".
    const std::string name(text.substr(prefix.size(), text.size() - prefix.size() - 1));
    ItemTie tie;
    auto lookup = [&](const std::string& key) -> bool {
      auto it = graph.net_index.find(key);
      if (it == graph.net_index.end() || it->second >= graph.nets.size()) return false;
      tie.net = graph.nets[it->second].name;
      return true;
    };
    // The path and the name are joined with nothing between, so "/power/" and "SDA" look up
    // "/power/SDA". The bare name is tried only when that fails or no sheet is given.
    if (!(sheet_path && lookup(*sheet_path + name))) lookup(name);
    // A label whose net isn't found still returns a tie, an empty one, so its item counts as
    // untied.
    return tie;
  }
  return std::nullopt;
}

CheckFinding erc_finding(const cli::ErcViolation& violation, const DesignGraph& graph,
                         const GraphReferences& references) {
  CheckFinding finding;
  finding.check = "erc";
  finding.rule = violation.rule;
  finding.severity = violation.severity;
  finding.description = violation.description;
  // When the description ends with the first item's text, that tail is cut, because the item is
  // listed on its own line anyway.
  if (!violation.items.empty()) {
    const std::string suffix = ": " + violation.items.front().description;
    if (finding.description.ends_with(suffix)) finding.description.resize(finding.description.size() - suffix.size());
  }
  for (const auto& item : violation.items) {
    std::string_view text = item.description;
    ItemTie tie;
    // 7 is the length of "Symbol ", so the callee sees text that starts at the reference.
    if (text.starts_with("Symbol ")) tie = symbol_item_tie(text.substr(7), graph, references);
    else if (auto label = label_item_tie(text, violation.sheet_path, graph)) tie = std::move(*label);
    add_finding_item(finding, item.description, item.pos, tie.reference, tie.net);
  }
  return finding;
}

// A look-up that the graph's own indexes should never fail, answered as the
// pipeline answers a failed handler.
Error broken_invariant(const Error& error) {
  const std::string reason = error.describe();
  return refuse(ToolError::handler_error(reason), "Tool error: " + reason);
}

}  // namespace

// ERC and DRC findings both gather their items here. References and nets are sets, so repeats
// merge, while items keeps one line for each call, in report order.
void add_finding_item(CheckFinding& finding, std::string_view description, const std::optional<cli::ReportPos>& pos,
                      const std::optional<std::string>& reference, const std::optional<std::string>& net) {
  if (!reference && !net) ++finding.untied_items;
  if (reference) finding.references.insert(*reference);
  // Nets are stored unescaped, and matching_findings unescapes its filter the same way; the two
  // must stay alike or the comparison there fails.
  if (net) finding.nets.insert(unescape_netlist_slash(*net));
  std::string line(description);
  if (pos) line += " @ " + coordinate_text(pos->x) + "," + coordinate_text(pos->y);
  finding.items.push_back(std::move(line));
}

CheckFinding finding_from_drc(const cli::DrcViolation& entry, const BoardFacts& board) {
  CheckFinding finding;
  finding.check = "drc";
  finding.rule = entry.rule;
  finding.severity = entry.severity;
  finding.description = entry.description;
  constexpr std::string_view kMissingFootprint = "Missing footprint ";
  if (std::string_view(entry.description).starts_with(kMissingFootprint)) {
    // The first word after the prefix is the reference: "Missing footprint R5 (10k)" gives "R5".
    auto words = words_of(std::string_view(entry.description).substr(kMissingFootprint.size()));
    if (!words.empty()) finding.references.insert(std::string(words.front()));
  }
  for (const auto& item : entry.items) {
    std::optional<std::string> reference;
    std::optional<std::string> net;
    // The board's own record of the item comes first. The bracketed name in the text serves only
    // when the uuid is absent or unknown, or its record has no net.
    if (item.uuid) {
      if (auto it = board.items.find(*item.uuid); it != board.items.end()) {
        reference = it->second.reference;
        net = it->second.net;
      }
    }
    if (!net) net = bracketed_net(item.description);
    add_finding_item(finding, item.description, item.pos, reference, net);
  }
  return finding;
}

std::vector<CheckFinding> findings_from_erc_report(const cli::ErcReport& report, const DesignGraph& graph) {
  // The reference index is built once and shared by all violations of the report.
  const GraphReferences references(graph);
  std::vector<CheckFinding> findings;
  findings.reserve(report.violations.size());
  for (const auto& violation : report.violations) findings.push_back(erc_finding(violation, graph, references));
  return findings;
}

// The result points at the caller's findings and keeps their order. No match is an empty list, not
// an error; errors are for a reference or net that can't be found.
Result<std::vector<const CheckFinding*>> matching_findings(const DesignGraph& graph, const BoardFacts* board,
                                                          const std::vector<const CheckFinding*>& findings,
                                                          const CheckQuery& query) {
  const auto& reference = query.reference;
  // Only a specific name such as "U7" must exist. A pattern with "*" or a name of letters alone,
  // such as "R", may match nothing and then yields an empty list.
  if (reference && reference->find('*') == std::string::npos &&
      !std::all_of(reference->begin(), reference->end(),
                   [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); })) {
    auto matches = [&](std::string_view name) { return name_matches_query(name, *reference); };
    bool known = std::any_of(graph.parts.begin(), graph.parts.end(), [&](const auto& p) { return matches(p.reference); }) ||
                 std::any_of(graph.off_board_parts.begin(), graph.off_board_parts.end(),
                             [&](const auto& p) { return matches(p.reference); }) ||
                 (board && board_has_footprint(*board, *reference)) ||
                 std::any_of(findings.begin(), findings.end(), [&](const CheckFinding* f) {
                   // A name that only a finding mentions also counts as known, so whatever a
                   // report shows can be queried.
                   return std::any_of(f->references.begin(), f->references.end(), matches);
                 });
    if (!known) return std::unexpected(refuse_argument("reference", "no part by this name in the design or on its board"));
  }

  std::optional<std::string> filter_net;
  if (const auto& net = query.net) {
    const std::string text = unescape_netlist_slash(*net);
    // A name known to the board or to a finding is taken as it stands, so nets the graph lacks can
    // still be filtered on. Only other names go through the graph's resolution, whose error is
    // passed on to the caller.
    if ((board && board_has_net(*board, text)) ||
        std::any_of(findings.begin(), findings.end(), [&](const CheckFinding* f) { return f->nets.contains(text); })) {
      filter_net = text;
    } else {
      TOLVANE_ASSIGN_OR_RETURN(auto resolved, resolve_net_name(graph, *net));
      auto found = net_at(graph, resolved);
      if (!found) return std::unexpected(broken_invariant(found.error()));
      filter_net = unescape_netlist_slash((*found)->name);
    }
  }
  const auto& severity = query.severity;
  const auto& rule = query.rule;

  std::vector<const CheckFinding*> matching;
  // Filters that are set must all hold, and unset ones let everything through. Rule and severity
  // are compared exactly.
  for (const CheckFinding* finding : findings) {
    if (severity && finding->severity != *severity) continue;
    if (rule && finding->rule != *rule) continue;
    if (filter_net && !finding->nets.contains(*filter_net)) continue;
    // One matching reference is enough, so a clash between two parts is found under either. A
    // finding tied to no part never passes a reference filter.
    if (reference && std::none_of(finding->references.begin(), finding->references.end(),
                                  [&](const std::string& r) { return name_matches_query(r, *reference); }))
      continue;
    matching.push_back(finding);
  }

  return matching;
}

}  // namespace tolvane::core
