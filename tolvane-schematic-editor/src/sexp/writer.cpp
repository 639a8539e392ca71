#include "tolvane_schematic_editor/sexp.hpp"
#include "tolvane_sexp/command_builders.hpp"

namespace tolvane::schematic {
namespace {

// KiCad's own layout (KiCad 9 writes every file so): each list on a line of
// its own, indented by its depth; the values after a list's head on the
// head's line; a closing parenthesis on a line of its own when the list
// ends in a list. Two exceptions keep files short: consecutive (xy ...)
// points share a line until it reaches column 99, and a run of values that
// reaches column 72 goes on at the next line, one level deeper (the image
// data and bus alias members), and then the list closes on a line of its own.
constexpr std::size_t kPointColumnLimit = 99;
constexpr std::size_t kValueWrapColumn = 72;

class Writer {
 public:
  Writer(std::string& out, std::string_view unit) : out_(out), unit_(unit) {}

  void node(const SchematicNode& n, std::size_t depth) {
    if (n.is_atom()) return put(n.text);
    if (n.is_quoted()) return quoted(n.text);
    const auto& ch = n.children;
    if (ch.empty()) return put("()");
    put("(");
    node(ch[0], depth + 1);
    if (depth == 0) {
      for (std::size_t i = 1; i < ch.size(); ++i) {
        newline(1);
        node(ch[i], 1);
      }
      newline(0);
      put(")");
      return;
    }
    const bool points = n.is_list_named("xy");
    bool wrapped = false;
    for (std::size_t i = 1; i < ch.size(); ++i) {
      const SchematicNode& c = ch[i];
      if (c.is_list()) {
        if (c.is_list_named("xy") && ch[i - 1].is_list_named("xy") && column_ < kPointColumnLimit) put(" ");
        else newline(depth + 1);
      } else if (!points && column_ >= kValueWrapColumn) {
        newline(depth + 1);
        wrapped = true;
      } else {
        put(" ");
      }
      node(c, depth + 1);
    }
    if (wrapped || (ch.size() > 1 && ch.back().is_list())) newline(depth);
    put(")");
  }

  // A list that starts at `depth` on a line already indented to it.
  void start_at(std::size_t depth) { column_ = depth * unit_.size(); }

 private:
  void put(std::string_view s) {
    out_ += s;
    column_ += s.size();
  }
  void newline(std::size_t depth) {
    out_ += '\n';
    for (std::size_t i = 0; i < depth; ++i) out_ += unit_;
    column_ = depth * unit_.size();
  }
  void quoted(const std::string& text) {
    const std::size_t before = out_.size();
    out_ += '"';
    out_ += ::tolvane::sexp::escape_sexp_string(text);
    out_ += '"';
    column_ += out_.size() - before;
  }

  std::string& out_;
  std::string_view unit_;
  std::size_t column_ = 0;
};

}  // namespace

void write_sexp_node(const SchematicNode& node, std::string& out, std::size_t depth, std::string_view unit) {
  Writer w(out, unit);
  w.start_at(depth);
  w.node(node, depth);
}

std::string sexp_to_string(const SchematicNode& node, std::string_view unit) {
  std::string out;
  out.reserve(16384);
  write_sexp_node(node, out, 0, unit);
  out += '\n';
  return out;
}

}  // namespace tolvane::schematic
