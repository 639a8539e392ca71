#include "tolvane_schematic_editor/sexp.hpp"

#include <algorithm>
#include <vector>

#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/parse_counts.hpp"

namespace tolvane::schematic {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_delim(char c) { return is_ws(c) || c == '"' || c == '(' || c == ')'; }

SchematicError parse_error(std::size_t pos, std::string msg) {
  return SchematicError{SchematicError::Parse{pos, std::move(msg)}};
}

void skip_ws(std::string_view t, std::size_t& pos) {
  while (pos < t.size() && is_ws(t[pos])) ++pos;
}

SchResult<SchematicNode> read_value(std::string_view t, std::size_t& pos, std::size_t depth);

SchResult<SchematicNode> read_quoted(std::string_view t, std::size_t& pos) {
  ++pos;
  std::string out;
  while (true) {
    if (pos >= t.size()) return std::unexpected(parse_error(t.size(), "Unterminated string"));
    char c = t[pos];
    if (c == '"') {
      ++pos;
      return SchematicNode::quoted(std::move(out));
    }
    if (c == '\\') {
      if (pos + 1 >= t.size()) return std::unexpected(parse_error(t.size(), "Unterminated escape"));
      // The string's end is found as tolvane-sexp's reader finds it: a
      // backslash and the byte after it are never the closing quote.
      std::size_t end = pos + 2;
      while (end < t.size() && t[end] != '"' && t[end] != '\\') ++end;
      const std::string_view run = t.substr(pos, end - pos);
      for (std::size_t i = 0; i < run.size();) {
        if (run[i] == '\\' && i + 1 < run.size()) i += sexp::append_unescaped(out, run, i);
        else out += run[i++];
      }
      pos = end;
      continue;
    }
    out += c;
    ++pos;
  }
}

}  // namespace

// Lists are read with an explicit stack so that nesting depth costs heap, not
// call stack; the depth limit bounds what the recursive writer later walks.
SchResult<SchematicNode> parse_sexp_value(std::string_view t, std::size_t& pos) { return parse_sexp_value(t, pos, 0); }

SchResult<SchematicNode> parse_sexp_value(std::string_view t, std::size_t& pos, std::size_t depth) {
  // Counted as one parse of the bytes it took, unless a counted read of the
  // document around it is under way.
  sexp::CountedRead counted(sexp::ParseReader::Model);
  skip_ws(t, pos);
  const std::size_t start = std::min(pos, t.size());
  auto value = read_value(t, pos, depth);
  counted.note(t.substr(start, std::max(std::min(pos, t.size()), start) - start));
  return value;
}

namespace {

SchResult<SchematicNode> read_value(std::string_view t, std::size_t& pos, std::size_t depth) {
  std::vector<SchematicNode> stack;
  while (true) {
    skip_ws(t, pos);
    if (pos >= t.size()) {
      if (stack.empty()) return std::unexpected(parse_error(t.size(), "Unexpected end of input"));
      return std::unexpected(parse_error(t.size(), "Unclosed parenthesis"));
    }
    char c = t[pos];
    SchematicNode value;
    if (c == '(') {
      if (depth + stack.size() >= kMaxNestingDepth)
        return std::unexpected(parse_error(pos, "Nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels"));
      ++pos;
      stack.push_back(SchematicNode::list());
      continue;
    }
    if (c == ')') {
      if (stack.empty()) return std::unexpected(parse_error(pos, "Unexpected character: ')'"));
      ++pos;
      value = std::move(stack.back());
      stack.pop_back();
    } else if (c == '"') {
      auto q = read_quoted(t, pos);
      if (!q) return q;
      value = std::move(*q);
    } else {
      std::size_t start = pos;
      while (pos < t.size() && !is_delim(t[pos])) ++pos;
      value = SchematicNode::atom(std::string(t.substr(start, pos - start)));
    }
    if (stack.empty()) return value;
    stack.back().children.push_back(std::move(value));
  }
}

}  // namespace

SchResult<SchematicNode> parse_sexp(std::string_view text) {
  std::size_t pos = 0;
  skip_ws(text, pos);
  return parse_sexp_value(text, pos);
}

sexp::SexpReadRules model_read_rules() {
  sexp::SexpReadRules rules;
  rules.first_node_only = true;
  rules.ascii_separators_only = true;
  rules.max_depth = kMaxNestingDepth;
  return rules;
}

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
  counted.note(text);
  sexp::SexpReadRules rules = model_read_rules();
  rules.max_depth = kMaxNestingDepth - std::min(lists_around, kMaxNestingDepth - 1);
  auto tree = sexp::sexp_parse_with(std::move(text), rules);
  if (!tree) return std::unexpected(model_parse_error(tree.error()));
  return std::move(*tree);
}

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
    const sexp::SexpNode c = *stack.back().next++;
    if (c.is_list()) stack.push_back(open(c));
    else stack.back().list.children.push_back(value(c));
  }
}

std::string detect_indent_unit(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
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
