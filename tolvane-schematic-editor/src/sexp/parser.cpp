/*
 * Parses schematic text with the shared sexp reader under the model's own rules and turns its
 * failures into SchematicError values. parse_model_tree hands back the reader's tree, while
 * parse_model_node goes on to copy the first node into an owned SchematicNode through node_of.
 * Both lower the depth limit by the number of lists already around the text. A separate helper
 * finds the indentation a text uses.
 */
#include "tolvane_schematic_editor/sexp.hpp"

#include <algorithm>
#include <vector>

#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/parse_counts.hpp"

namespace tolvane::schematic {
namespace {

SchematicError parse_error(std::size_t pos, std::string msg) {
  return SchematicError{SchematicError::Parse{pos, std::move(msg)}};
}

}  // namespace

sexp::SexpReadRules model_read_rules() {
  sexp::SexpReadRules rules;
  rules.first_node_only = true;
  rules.ascii_separators_only = true;
  rules.max_depth = kMaxNestingDepth;
  return rules;
}

// Errors that are not sexp parse failures go to schematic_error_from; the two kinds without
// wording here keep the reader's own message.
SchematicError model_parse_error(const Error& error) {
  const auto* e = error.find<sexp::SexpError>();
  const auto* p = e ? e->as<sexp::SexpError::Parse>() : nullptr;
  if (!p) return schematic_error_from(error);
  using sexp::ParseFailure;
  switch (p->kind) {
    case ParseFailure::EndOfInput: return parse_error(p->at, "Unexpected end of input");
    case ParseFailure::UnclosedList: return parse_error(p->at, "Unclosed parenthesis");
    case ParseFailure::UnexpectedClose: return parse_error(p->at, "Unexpected character: ')'");
    case ParseFailure::TooDeep:
      return parse_error(p->at, "Nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels");
    case ParseFailure::UnterminatedString: return parse_error(p->at, "Unterminated string");
    case ParseFailure::UnterminatedEscape: return parse_error(p->at, "Unterminated escape");
    case ParseFailure::StraySpace:
    case ParseFailure::Unreadable: break;
  }
  return parse_error(p->at, p->message);
}

SchResult<sexp::SexpTree> parse_model_tree(std::string text, std::size_t lists_around) {
  // One read of the model's, whichever reader does the work.
  sexp::CountedRead counted(sexp::ParseReader::Model);
  // Must come before the std::move below, which gives the text away.
  counted.note(text);
  sexp::SexpReadRules rules = model_read_rules();
  // Capping the subtrahend keeps the limit at 1 or more and stops the unsigned subtraction from
  // wrapping when lists_around reaches kMaxNestingDepth.
  rules.max_depth = kMaxNestingDepth - std::min(lists_around, kMaxNestingDepth - 1);
  auto tree = sexp::sexp_parse_with(std::move(text), rules);
  if (!tree) return std::unexpected(model_parse_error(tree.error()));
  return std::move(*tree);
}

// On success, end receives the offset just past the node within text, so a caller can carry on
// from there; on failure it is left untouched.
SchResult<SchematicNode> parse_model_node(std::string_view text, std::size_t lists_around, std::size_t* end) {
  // Counted as one parse of the bytes it took, unless a counted read of the
  // document around it is under way.
  sexp::CountedRead counted(sexp::ParseReader::Model);
  sexp::SexpReadRules rules = model_read_rules();
  rules.max_depth = kMaxNestingDepth - std::min(lists_around, kMaxNestingDepth - 1);
  auto tree = sexp::sexp_parse_with(std::string(text), rules);
  if (!tree) return std::unexpected(model_parse_error(tree.error()));
  const sexp::ByteSpan taken = tree->root().span();
  counted.note(text.substr(taken.start, taken.end - taken.start));
  if (end) *end = taken.end;
  return node_of(tree->root());
}

// Walks with an explicit stack, so deep nesting uses heap rather than call stack. For (a (b c) d),
// the inner list is opened on top, filled with b and c, then popped and moved into the outer list
// before d is added.
SchematicNode node_of(sexp::SexpNode node) {
  auto value = [](sexp::SexpNode n) {
    return n.is_atom() ? SchematicNode::atom(std::string(n.text())) : SchematicNode::quoted(std::string(n.text()));
  };
  if (!node.is_list()) return value(node);
  struct Open {
    SchematicNode list;
    sexp::SexpNode::Iterator next, end;
  };
  auto open = [](sexp::SexpNode n) {
    Open o{SchematicNode::list(), n.begin(), n.end()};
    o.list.children.reserve(n.size());
    return o;
  };
  std::vector<Open> stack;
  stack.push_back(open(node));
  for (;;) {
    if (stack.back().next == stack.back().end) {
      SchematicNode done = std::move(stack.back().list);
      stack.pop_back();
      if (stack.empty()) return done;
      stack.back().list.children.push_back(std::move(done));
      continue;
    }
    // The iterator advances before the push below, which may reallocate the stack; the parent then
    // resumes after this child.
    const sexp::SexpNode c = *stack.back().next++;
    if (c.is_list()) stack.push_back(open(c));
    else stack.back().list.children.push_back(value(c));
  }
}

// The first indented line that is not blank decides. A leading tab gives a single tab however deep
// the line is; otherwise the whole leading run is the unit, so a first indent of two spaces gives
// two spaces. With no such line the answer is a tab.
std::string detect_indent_unit(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Without this, a line of spaces ending in CRLF would pass as indented content.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t run = 0;
    while (run < line.size() && (line[run] == ' ' || line[run] == '\t')) ++run;
    if (run > 0 && run < line.size()) {
      if (line[0] == '\t') return "\t";
      return std::string(line.substr(0, run));
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return "\t";
}

}  // namespace tolvane::schematic
