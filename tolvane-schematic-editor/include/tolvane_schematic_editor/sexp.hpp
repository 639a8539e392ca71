// The schematic model's own S-expression value, reader and writer. It is kept
// apart from the board-side engine on purpose: the model rewrites whole
// documents in its own layout, the engine edits byte ranges.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/parser.hpp"

namespace tolvane::schematic {

template <typename T>
using SchResult = std::expected<T, SchematicError>;

struct SchematicNode {
  enum class Kind { Atom, Quoted, List };
  Kind kind = Kind::List;
  std::string text;                     // Atom and Quoted
  std::vector<SchematicNode> children;  // List

  static SchematicNode atom(std::string t) { return {Kind::Atom, std::move(t), {}}; }
  static SchematicNode quoted(std::string t) { return {Kind::Quoted, std::move(t), {}}; }
  static SchematicNode list(std::vector<SchematicNode> c = {}) { return {Kind::List, {}, std::move(c)}; }

  bool is_atom() const noexcept { return kind == Kind::Atom; }
  bool is_quoted() const noexcept { return kind == Kind::Quoted; }
  bool is_list() const noexcept { return kind == Kind::List; }
  bool is_value() const noexcept { return kind != Kind::List; }
  // A non-empty list whose first child is the bare atom `head`.
  bool is_list_named(std::string_view head) const noexcept {
    return kind == Kind::List && !children.empty() && children[0].kind == Kind::Atom && children[0].text == head;
  }
  // The head atom's text, or empty when the list has no atom head.
  std::string_view head() const noexcept {
    return kind == Kind::List && !children.empty() && children[0].kind == Kind::Atom
               ? std::string_view(children[0].text)
               : std::string_view();
  }

  bool operator==(const SchematicNode&) const = default;
};

// Deepest list nesting the reader accepts; KiCad files stay within a few dozen
// levels, and a limit keeps hostile input from exhausting the stack.
inline constexpr std::size_t kMaxNestingDepth = 512;

// The rules under which tolvane-sexp's reader reads a text as KiCad's
// schematic lexer and the model read it: the first node only, atoms ended by
// ASCII white space alone (a vertical tab, a form feed or a Unicode space is
// part of the word), lists at most kMaxNestingDepth deep.
sexp::SexpReadRules model_read_rules();
// The text parsed under model_read_rules, refused with the model's Parse
// error at the place the model names it; a text read from inside
// `lists_around` open lists has that many fewer levels to nest.
SchResult<sexp::SexpTree> parse_model_tree(std::string text, std::size_t lists_around = 0);
// The model's Parse error for a failed parse under model_read_rules.
SchematicError model_parse_error(const Error& error);
// The model's value of a node of a tree. Nesting costs heap, not call stack.
SchematicNode node_of(sexp::SexpNode node);
// The model's value of the first node of `text`, parsed as parse_model_tree
// parses it and counted as one parse of the bytes that node took; `end`,
// when given, gets the offset one past that node.
SchResult<SchematicNode> parse_model_node(std::string_view text, std::size_t lists_around = 0,
                                          std::size_t* end = nullptr);

void write_sexp_node(const SchematicNode& node, std::string& out, std::size_t depth, std::string_view unit);
std::string sexp_to_string(const SchematicNode& node, std::string_view unit);
std::string detect_indent_unit(std::string_view text);

// Node queries.
SchematicNode list_node(std::string_view head, std::vector<SchematicNode> children);
// Appends (uuid "...") unless the item has none: older files hold junctions
// and other items without a uuid, and writing an empty one back would make the
// byte-range commands refuse the whole document.
void push_uuid_node(std::vector<SchematicNode>& children, const std::string& uuid);
// For items whose kept children are written after other modelled ones: with no
// uuid of its own, the item's first repeated uuid (read after an empty one)
// takes the uuid's place, where the next read finds it, so that a save of what
// a save wrote is the same. Returns that kept child, to be skipped later.
const SchematicNode* push_uuid_or_first_repeat(std::vector<SchematicNode>& children, const std::string& uuid,
                                               const std::vector<SchematicNode>& kept);
std::vector<std::string_view> node_values(const SchematicNode& node);
std::optional<std::string_view> node_value(const SchematicNode& node);
std::optional<bool> node_bool(const SchematicNode& node);
const SchematicNode* find_child(const SchematicNode& node, std::string_view name);
SchematicNode* find_child(SchematicNode& node, std::string_view name);
std::vector<const SchematicNode*> children_named(const SchematicNode& node, std::string_view name);
std::optional<double> child_number(const SchematicNode& node, std::string_view name);
std::optional<std::string_view> child_atom_value(const SchematicNode& node, std::string_view name);

// The decimal floating-point syntax every reader uses for numbers.
std::optional<double> parse_number(std::string_view text);

}  // namespace tolvane::schematic
