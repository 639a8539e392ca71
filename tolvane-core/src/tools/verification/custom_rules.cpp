/*
 * Reads a KiCad custom rules text into a tree of lists and atoms, finds Tolvane's per-layer rules
 * in it and prepares edits that leave the rest of the text alone. Nodes hold byte offsets rather
 * than text, so the helpers take the tree together with the exact text it was read from. The usual
 * path is check_rules_file, then layer_rules_report or collect_rules with parse_layer_rule, whose
 * value spans can become edits for apply_rule_changes. After the file is written,
 * read_back_rules_file runs the same reader and report again to confirm the requested minimums.
 */
#include "custom_rules.hpp"

#include <algorithm>
#include <charconv>

#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_ipc/client.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_core/kicad/project_settings.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::verification {

namespace {


// A quote ends a bare atom too, so abc"def" reads as two atoms, one bare and one quoted.
bool ends_bare_atom(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' || c == '(' || c == ')';
}

// Compares the resolved text, so a quoted and a bare atom match alike: "layer" equals layer. A
// list never matches.
bool has_text(const RulesNode& node, std::string_view text, std::string_view wanted) {
  auto got = rules_atom_text(node, text);
  return got && *got == wanted;
}

// The first direct child list headed `layer`, if any.
const RulesNode* layer_clause(const RulesNode& rule, std::string_view text) {
  for (const RulesNode& child : rule.children) {
    if (child.is_list && !child.children.empty() && has_text(child.children[0], text, "layer")) return &child;
  }
  return nullptr;
}

// Exactly two children are required, so a clause with anything extra is not taken as Tolvane's
// own.
bool is_layer_clause(const RulesNode& node, std::string_view text, std::string_view layer) {
  return node.is_list && node.children.size() == 2 && has_text(node.children[0], text, "layer") &&
         has_text(node.children[1], text, layer);
}

// (constraint <kind> (min <number>mm)): the value atom and its nanometres.
std::optional<LayerRuleValue> constraint_clause_value(const RulesNode& node, std::string_view text,
                                                      std::string_view kind) {
  if (!node.is_list || node.children.size() != 3) return std::nullopt;
  if (!has_text(node.children[0], text, "constraint") || !has_text(node.children[1], text, kind)) return std::nullopt;
  const RulesNode& min = node.children[2];
  if (!min.is_list || min.children.size() != 2 || !has_text(min.children[0], text, "min")) return std::nullopt;
  const RulesNode& value = min.children[1];
  // The value must be a bare atom, because its span is what a later edit replaces.
  if (value.is_list || value.quoted) return std::nullopt;
  const std::string_view atom = text.substr(value.start, value.end - value.start);
  if (atom.size() < 2 || !atom.ends_with("mm")) return std::nullopt;
  const std::string_view number = atom.substr(0, atom.size() - 2);
  double mm = 0;
  // from_chars ignores the locale, and the end check demands that the whole number was used: 0.2mm
  // gives 0.2 and then 200000 nm, while 0.2xmm and a bare mm give none.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), mm);
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return LayerRuleValue{value.start, value.end, ipc::round_nm(mm * 1'000'000.0)};
}

}  // namespace

fs::path rules_file_path(const fs::path& board) { return design_rules::board_sibling_file(board, "kicad_dru"); }

// One "\r\n" anywhere decides for the whole text, so a file with mixed endings gets "\r\n" in its
// new rules.
std::string rules_line_ending(std::optional<std::string_view> text) {
  if (!text || text->find("\r\n") != std::string_view::npos) return "\r\n";
  return "\n";
}

// A single pass with an explicit stack instead of recursion. A list stays in `open` until its
// closing parenthesis and is then moved into its parent, or into `top` when no list is open. The
// checks on the top level run after the scan, when each list is complete.
Result<std::vector<RulesNode>> check_rules_file(std::string_view text) {
  std::vector<RulesNode> top;
  std::vector<RulesNode> open;  // the lists not yet closed, innermost last
  bool line_start = true;
  auto add = [&](RulesNode node) { (open.empty() ? top : open.back().children).push_back(std::move(node)); };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\t' || c == '\r' || c == ' ') {
      ++i;
      continue;
    }
    if (c == '\n') {
      line_start = true;
      ++i;
      continue;
    }
    // Blanks leave line_start set, so an indented # still begins a comment; after any other
    // character on the line, # is read as part of an atom. The scan stops at the line feed itself,
    // so the branch above sets line_start again.
    if (c == '#' && line_start) {
      const std::size_t feed = text.find('\n', i);
      i = feed == std::string_view::npos ? text.size() : feed;
      continue;
    }
    line_start = false;
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      // A backslash skips two characters, so an escaped quote does not end the string. The step
      // can carry j past the end of the text, hence >= here.
      if (j >= text.size()) return fail("has a string without a closing quote");
      add(RulesNode{false, true, i, j + 1, {}});
      i = j + 1;
    } else if (c == '(') {
      open.push_back(RulesNode{true, false, i, i, {}});
      ++i;
    } else if (c == ')') {
      if (open.empty()) return fail("has a closing parenthesis without an opening one");
      // The list must leave the stack before add runs, since add files a node under whatever is
      // then the innermost open list.
      RulesNode list = std::move(open.back());
      open.pop_back();
      list.end = i + 1;
      add(std::move(list));
      ++i;
    } else {
      std::size_t j = i;
      while (j < text.size() && !ends_bare_atom(text[j])) ++j;
      add(RulesNode{false, false, i, j, {}});
      i = j;
    }
  }
  if (!open.empty()) return fail("is missing a closing parenthesis");
  for (const RulesNode& node : top) {
    if (!node.is_list) {
      return fail(
          "has text outside any parenthesised item, such as a # comment after an item on the same line (KiCad "
          "reads # as a comment only at the start of a line)");
    }
  }
  // Each top-level node is known to be a list by now, so looking at the children of the first one
  // is enough.
  if (top.empty() || top[0].children.size() != 2 || !has_text(top[0].children[0], text, "version") ||
      !has_text(top[0].children[1], text, "1")) {
    return fail("does not start with (version 1)");
  }
  return top;
}

std::optional<std::string> rules_atom_text(const RulesNode& node, std::string_view text) {
  if (node.is_list) return std::nullopt;
  if (!node.quoted) return std::string(text.substr(node.start, node.end - node.start));
  std::string out;
  for (std::size_t i = node.start + 1; i + 1 < node.end; ++i) {
    // The bound keeps the closing quote out of an escape. A backslash followed by n becomes a line
    // feed, and any other escaped character stands for itself.
    if (text[i] == '\\' && i + 2 < node.end) {
      ++i;
      out += text[i] == 'n' ? '\n' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

// Each entry points into `nodes`, so that vector must outlive the result and stay unchanged. Items
// without a name atom are skipped, but `position` still counts them, which keeps it comparable
// between entries.
std::vector<RuleEntry> collect_rules(const std::vector<RulesNode>& nodes, std::string_view text) {
  std::vector<RuleEntry> out;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const RulesNode& node = nodes[i];
    if (!node.is_list || node.children.size() < 2 || !has_text(node.children[0], text, "rule")) continue;
    if (auto name = rules_atom_text(node.children[1], text)) out.push_back(RuleEntry{std::move(*name), &node, i});
  }
  return out;
}

std::string layer_rule_name(std::string_view layer, std::string_view kind) {
  return "tolvane:" + std::string(layer) + ":" + std::string(kind);
}

// Four children means the word rule, the name and two clauses, accepted in either order. A rule
// with an added condition or a second constraint has more and gives none, so a rule extended by
// hand is not mistaken for the plain one.
std::optional<LayerRuleValue> parse_layer_rule(std::string_view text, const RulesNode& rule, std::string_view kind,
                                               std::string_view layer) {
  if (!rule.is_list || rule.children.size() != 4) return std::nullopt;
  const RulesNode& third = rule.children[2];
  const RulesNode& fourth = rule.children[3];
  if (is_layer_clause(third, text, layer)) return constraint_clause_value(fourth, text, kind);
  if (is_layer_clause(fourth, text, layer)) return constraint_clause_value(third, text, kind);
  return std::nullopt;
}

bool rule_has_constraint(std::string_view text, const RulesNode& rule, std::string_view kind) {
  for (const RulesNode& child : rule.children) {
    if (child.is_list && child.children.size() >= 2 && has_text(child.children[0], text, "constraint") &&
        has_text(child.children[1], text, kind)) {
      return true;
    }
  }
  return false;
}

LayerRulesReport layer_rules_report(std::string_view text, const std::vector<RulesNode>& nodes,
                                    std::string_view layer) {
  LayerRulesReport report;
  const std::vector<RuleEntry> rules = collect_rules(nodes, text);
  for (std::size_t k = 0; k < kConstraintKinds.size(); ++k) {
    const std::string_view kind = kConstraintKinds[k];
    const std::string name = layer_rule_name(layer, kind);
    // With duplicate names the first rule is taken as Tolvane's own; a later one of the same name
    // is then tested below like any other rule.
    auto own = std::find_if(rules.begin(), rules.end(), [&](const RuleEntry& r) { return r.name == name; });
    if (own == rules.end()) continue;
    // A rule with the right name but another shape leaves the minimum empty, yet the rules after
    // it are still examined.
    if (auto value = parse_layer_rule(text, *own->node, kind, layer)) report.minimums[k] = value->nm;
    for (const RuleEntry& later : rules) {
      if (later.position <= own->position) continue;
      // The rule must constrain the same kind. If it also names a layer, that has to be this one;
      // without a layer clause it counts for whichever layer is asked about.
      bool overrides = rule_has_constraint(text, *later.node, kind);
      if (const RulesNode* clause = layer_clause(*later.node, text);
          clause && clause->children.size() >= 2 && !clause->children[1].is_list) {
        overrides = overrides && has_text(clause->children[1], text, layer);
      }
      // One rule can constrain both kinds and so turn up in both rounds of the outer loop; its
      // name is listed once.
      if (overrides && std::find(report.later_rules.begin(), report.later_rules.end(), later.name) ==
                           report.later_rules.end()) {
        report.later_rules.push_back(later.name);
      }
    }
  }
  return report;
}

// The output has to keep the four-child shape parse_layer_rule accepts, or the read-back after a
// write would not find the value.
std::string format_layer_rule(std::string_view layer, std::string_view kind, std::int64_t nm,
                              std::string_view line_ending) {
  std::string out = "(rule " + sexp_quote_string(layer_rule_name(layer, kind));
  out += line_ending;
  out += "  (constraint " + std::string(kind) + " (min " + sexp::format_nm_as_mm(nm) + "mm))";
  out += line_ending;
  out += "  (layer " + sexp_quote_string(layer) + "))";
  return out;
}

std::string apply_rule_changes(std::string_view text, const RuleChanges& changes, std::string_view line_ending,
                               bool is_new) {
  // The edits go first because their offsets refer to the original text; inserting the new rules
  // earlier could shift them.
  std::string out = sexp::apply_edits(std::string(text), changes.edits);
  const std::string_view kept = text::trim_unicode(out);
  // The position is worked out before the insert, which may move the buffer `kept` points into.
  // For "(version 1)" and a line feed it is 11, so the new rules go before that line feed, which
  // stays at the end.
  const std::size_t insert_at = kept.empty() ? 0 : static_cast<std::size_t>(kept.data() - out.data()) + kept.size();
  out.insert(insert_at, changes.appended);
  if (is_new && !out.ends_with(line_ending)) out += line_ending;
  return out;
}

CallToolResult unsound_rules_file_result(const fs::path& path, std::string_view problem) {
  return invalid_argument_result("board", "the custom-rules file '" + platform::display_path(path) + "' " +
                                              std::string(problem) +
                                              ". KiCad ignores a file like this entirely, so it was left untouched; "
                                              "fix it by hand first");
}

Result<RulesFileText> read_back_rules_file(const fs::path& path, std::string_view layer,
                                           const KindMinimums& requested) {
  if (auto injected = injected_read_back_failure(path)) {
    return std::unexpected(
        write_unconfirmed(path, kLayerConstraintsOperation, "the file could not be read back: " + *injected));
  }
  auto text = sexp::read_document(path);
  if (!text) {
    return std::unexpected(write_unconfirmed(path, kLayerConstraintsOperation,
                                             "the file could not be read back: " + text.error().message()));
  }
  auto nodes = check_rules_file(*text);
  if (!nodes)
    return std::unexpected(write_unconfirmed(path, kLayerConstraintsOperation, "the file read back " + nodes.error().message()));
  const LayerRulesReport report = layer_rules_report(*text, *nodes, layer);
  for (std::size_t k = 0; k < kConstraintKinds.size(); ++k) {
    // Kinds that were not requested are not compared. A requested kind whose rule is gone or
    // reshaped has an empty minimum, which differs from the number and so fails as well.
    if (requested[k] && report.minimums[k] != requested[k]) {
      return std::unexpected(write_unconfirmed(
          path, kLayerConstraintsOperation,
          "the file read back does not hold the " + std::string(kConstraintKinds[k]) + " rule as written"));
    }
  }
  // The nodes hold offsets and not views, so they stay valid when the text is moved.
  return RulesFileText{std::move(*text), std::move(*nodes)};
}

}  // namespace tolvane::core::verification
