#include "tolvane_schematic_editor/sexp.hpp"

namespace tolvane::schematic {
namespace {

void newline_indent(std::string& out, std::size_t times, std::string_view unit) {
  out += '\n';
  for (std::size_t i = 0; i < times; ++i) out += unit;
}

void write_quoted(const std::string& text, std::string& out) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
}

}  // namespace

void write_sexp_node(const SchematicNode& node, std::string& out, std::size_t depth, std::string_view unit) {
  if (node.is_atom()) {
    out += node.text;
    return;
  }
  if (node.is_quoted()) {
    write_quoted(node.text, out);
    return;
  }
  const auto& ch = node.children;
  if (ch.empty()) {
    out += "()";
    return;
  }
  out += '(';
  write_sexp_node(ch[0], out, depth + 1, unit);
  if (depth == 0) {
    for (std::size_t i = 1; i < ch.size(); ++i) {
      newline_indent(out, 1, unit);
      write_sexp_node(ch[i], out, 1, unit);
    }
    out += "\n)";
    return;
  }
  bool breaks = false;
  for (std::size_t i = 1; i < ch.size(); ++i) breaks = breaks || ch[i].is_list();
  for (std::size_t i = 1; i < ch.size(); ++i) {
    if (breaks && ch[i].is_list()) {
      newline_indent(out, depth + 1, unit);
    } else {
      out += ' ';
    }
    write_sexp_node(ch[i], out, depth + 1, unit);
  }
  if (breaks) newline_indent(out, depth, unit);
  out += ')';
}

std::string sexp_to_string(const SchematicNode& node, std::string_view unit) {
  std::string out;
  out.reserve(16384);
  write_sexp_node(node, out, 0, unit);
  out += '\n';
  return out;
}

}  // namespace tolvane::schematic
