// The board's custom rules file (.kicad_dru) as this system reads and edits
// it: a reader that refuses any text KiCad would ignore whole, the per-layer
// minimum rules Tolvane writes (named tolvane:<layer>:<kind>), finding such a
// rule again and its value, the later rules KiCad would apply instead, and
// the one-pass text update that keeps every other byte of the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_sexp/edit.hpp"

namespace tolvane::core::verification {

// The tool whose writes the rules file's read-back names.
inline constexpr std::string_view kLayerConstraintsOperation = "set_layer_constraints";

// The constraint kinds, in the order every list and report uses.
inline constexpr std::array<std::string_view, 2> kConstraintKinds = {"clearance", "track_width"};
// A requested or stored minimum per kind, in whole nanometres.
using KindMinimums = std::array<std::optional<std::int64_t>, kConstraintKinds.size()>;

// The board path with its extension replaced by "kicad_dru".
std::filesystem::path rules_file_path(const std::filesystem::path& board);
// "\r\n" when the text holds that pair anywhere (and for a file not yet
// written), else "\n".
std::string rules_line_ending(std::optional<std::string_view> text);

// One node of the reader: a list, or an atom spanning [start, end) of the
// text (a quoted atom's span includes its quotes).
struct RulesNode {
  bool is_list = false;
  bool quoted = false;
  std::size_t start = 0;
  std::size_t end = 0;
  std::vector<RulesNode> children;
};

// The top-level nodes of a sound file, or the reader's problem text ("does not
// start with (version 1)", "has a string without a closing quote", ...).
Result<std::vector<RulesNode>> check_rules_file(std::string_view text);
// An atom's text, quotes removed and escapes resolved; none for a list.
std::optional<std::string> rules_atom_text(const RulesNode& node, std::string_view text);

struct RuleEntry {
  std::string name;
  const RulesNode* node = nullptr;
  std::size_t position = 0;  // among the top-level nodes
};
// Every top-level (rule <name> ...) item, in file order.
std::vector<RuleEntry> collect_rules(const std::vector<RulesNode>& nodes, std::string_view text);

// "tolvane:<layer>:<kind>".
std::string layer_rule_name(std::string_view layer, std::string_view kind);
// The span of the rule's "<number>mm" atom and its value in nanometres, when
// the rule has exactly the shape Tolvane writes for this kind and layer.
struct LayerRuleValue {
  std::size_t start = 0;
  std::size_t end = 0;
  std::int64_t nm = 0;
};
std::optional<LayerRuleValue> parse_layer_rule(std::string_view text, const RulesNode& rule, std::string_view kind,
                                               std::string_view layer);
bool rule_has_constraint(std::string_view text, const RulesNode& rule, std::string_view kind);

// What the file holds for one layer: the minimum of Tolvane's rule per kind,
// and the names of later rules that may override them.
struct LayerRulesReport {
  KindMinimums minimums;
  std::vector<std::string> later_rules;
};
LayerRulesReport layer_rules_report(std::string_view text, const std::vector<RulesNode>& nodes,
                                    std::string_view layer);

// The three lines of a rule, the last without a line ending.
std::string format_layer_rule(std::string_view layer, std::string_view kind, std::int64_t nm,
                              std::string_view line_ending);

struct RuleChanges {
  std::vector<sexp::Edit> edits;  // value spans replaced by "<mm>mm"
  std::string appended;           // two line endings before each new rule
};
// The edits applied, the appended rules placed after the last character that
// is not white space; a new file ends with the line ending.
std::string apply_rule_changes(std::string_view text, const RuleChanges& changes, std::string_view line_ending,
                               bool is_new);

// invalid_argument on "board": the file is left untouched, to be fixed by hand.
CallToolResult unsound_rules_file_result(const std::filesystem::path& path, std::string_view problem);

struct RulesFileText {
  std::string text;
  std::vector<RulesNode> nodes;
};
// The file read back after a write, checked to be sound and to hold each
// requested minimum; otherwise the unconfirmed-write refusal.
Result<RulesFileText> read_back_rules_file(const std::filesystem::path& path, std::string_view layer,
                                           const KindMinimums& requested);

}  // namespace tolvane::core::verification
