// DSN text layout, numbers and names, and the read-back of written text.
#include "tolvane_core/routing/dsn/dsn_writer.hpp"

#include <charconv>
#include <vector>

#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/parser.hpp"

namespace tolvane::core::routing {

namespace {

// std::to_chars without a precision gives the fewest digits that read back to the same value of
// that type, and the fixed format rules out an exponent: 1e-7 becomes 0.0000001.
template <typename Float>
std::string shortest_fixed(Float value) {
  // Room for the longest shortest form: a subnormal double's 326 characters.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The written text against the document it came from: the same lists with
// the same keywords and the same atoms, in the same order. A name that a
// reader takes apart differently shows up here rather than in Freerouting.
Status compare_read_back(sexp::SexpNode root, const std::vector<DsnToken>& tokens) {
  // One cursor per open list, so nesting is followed with an explicit stack instead of recursion.
  struct Frame {
    sexp::SexpNode::Iterator it, end;
  };
  // Positions are counted from zero here but reported from one, so a mismatch on the opening token
  // reads as token 1.
  auto differs = [](std::size_t pos) {
    return fail("read-back text differs from the written document at token " + std::to_string(pos + 1));
  };
  if (tokens.empty() || tokens[0].kind != DsnToken::Kind::Open || !root.is_list() || !root.has_head(tokens[0].text)) {
    return differs(0);
  }
  // The iterators start one past the first child because has_head has already matched the keyword.
  std::vector<Frame> stack;
  stack.push_back({std::next(root.begin()), root.end()});
  std::size_t pos = 1;
  for (; pos < tokens.size() && !stack.empty(); ++pos) {
    const DsnToken& tok = tokens[pos];
    Frame& f = stack.back();
    if (tok.kind == DsnToken::Kind::Close) {
      // A close is only right when the parsed list is used up too; otherwise the reader found more
      // children than were written.
      if (f.it != f.end) return differs(pos);
      stack.pop_back();
      continue;
    }
    if (f.it == f.end) return differs(pos);
    sexp::SexpNode n = *f.it;
    // Advance before a child frame is pushed: push_back may reallocate the stack and leave f
    // dangling.
    ++f.it;
    if (tok.kind == DsnToken::Kind::Atom) {
      if (n.is_list() || n.text() != tok.text) return differs(pos);
    } else {
      if (!n.is_list() || !n.has_head(tok.text)) return differs(pos);
      stack.push_back({std::next(n.begin()), n.end()});
    }
  }
  // The loop also ends when the root closes early or the tokens run out inside a list, and both
  // count as a difference.
  if (pos != tokens.size() || !stack.empty()) return differs(pos);
  return ok();
}

}  // namespace

std::string format_dsn_number(double value) { return shortest_fixed(value); }
// Takes a float so the digits are the shortest for that width: 0.1f gives 0.1, while widening it
// to double first would give 0.10000000149011612.
std::string format_dsn_number32(float value) { return shortest_fixed(value); }

// An empty name needs quotes because otherwise only the separating space would be written and the
// reader would see one atom fewer. GND stays bare, while Net (1) is quoted for its space and
// parentheses.
bool dsn_name_needs_quotes(std::string_view text) {
  return text.empty() || text.find_first_of(" \n()") != std::string_view::npos;
}

void DsnDocument::open(std::string_view keyword) { tokens_.push_back({DsnToken::Kind::Open, std::string(keyword)}); }
void DsnDocument::close() { tokens_.push_back({DsnToken::Kind::Close, {}}); }
// Only the flag is stored; the quote marks are added by write_dsn_text, so the token text stays
// bare for the read-back comparison.
void DsnDocument::atom(std::string text, bool quoted) {
  tokens_.push_back({DsnToken::Kind::Atom, std::move(text), quoted});
}
void DsnDocument::name(std::string_view text) { atom(std::string(text), dsn_name_needs_quotes(text)); }
void DsnDocument::number(double value) { atom(format_dsn_number(value), false); }
void DsnDocument::number32(float value) { atom(format_dsn_number32(value), false); }
void DsnDocument::index(std::uint64_t value) { atom(std::to_string(value), false); }
// Each word goes through name, so quoting is decided one by one: layers with F.Cu and B Cu gives
// (layers F.Cu "B Cu").
void DsnDocument::words(std::string_view keyword, std::initializer_list<std::string_view> names) {
  open(keyword);
  for (std::string_view n : names) name(n);
  close();
}

// Each list opens on its own line, indented two spaces per level, and atoms follow on that line. A
// pcb list holding the atom x and the list (unit mm) becomes "(pcb x", then "  (unit mm)", then
// ")" on a third line. Text is returned only after it has been parsed again and matched against
// the tokens.
Result<std::string> write_dsn_text(DsnDocument document) {
  const std::vector<DsnToken>& tokens = document.tokens();
  std::string out;
  // Per open list: whether a list has been opened inside it since.
  std::vector<bool> nested;
  for (const DsnToken& tok : tokens) {
    switch (tok.kind) {
      case DsnToken::Kind::Open:
        if (!nested.empty()) nested.back() = true;
        out += '\n';
        out.append(2 * nested.size(), ' ');
        out += '(';
        out += tok.text;
        nested.push_back(false);
        break;
      case DsnToken::Kind::Atom:
        out += ' ';
        if (tok.quoted) out += '"';
        out += tok.text;
        if (tok.quoted) out += '"';
        break;
      case DsnToken::Kind::Close: {
        if (nested.empty()) {
          return fail(Error("serialize Specctra DSN").caused_by(Error("a list was closed that was never opened")));
        }
        // The type is spelled bool on purpose: auto would hold a vector<bool> proxy to the element
        // that the next line removes.
        bool had_lists = nested.back();
        nested.pop_back();
        if (had_lists) {
          out += '\n';
          out.append(2 * nested.size(), ' ');
        }
        out += ')';
        break;
      }
    }
  }
  if (!nested.empty()) {
    return fail(Error("serialize Specctra DSN")
                    .caused_by(Error(std::to_string(nested.size()) + " list(s) were left open")));
  }
  if (!text::is_valid_utf8(out)) {
    return fail(Error("Specctra writer emitted non-UTF-8").caused_by(Error("invalid UTF-8 sequence")));
  }
  // Every list starts with a line break, the first one included, so that leading one is dropped.
  if (!out.empty() && out.front() == '\n') out.erase(0, 1);
  out += '\n';

  auto tree = parse_normalized_dsn(out);
  if (!tree) return fail("generated DSN failed parser round-trip: " + tree.error().describe());
  sexp::SexpNode root = tree->root();
  if (!root.is_list() || !root.has_head("pcb")) {
    return fail("generated DSN failed parser round-trip: Specctra export root is not 'pcb'");
  }
  if (auto same = compare_read_back(root, tokens); !same) {
    return fail("generated DSN failed parser round-trip: " + same.error().describe());
  }
  return out;
}

Result<sexp::SexpTree> parse_normalized_dsn(std::string_view text) {
  // (string_quote ") declares the quoting character with the character
  // itself; as S-expression text it would open a string.
  static constexpr std::string_view kLone = "(string_quote \")";
  static constexpr std::string_view kQuoted = "(string_quote \"\\\"\")";
  // Each replacement adds three characters, so the reserve covers two of them before the string
  // has to grow.
  std::string normalized;
  normalized.reserve(text.size() + 8);
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(kLone, pos);
    if (hit == std::string_view::npos) break;
    normalized.append(text.substr(pos, hit - pos));
    normalized.append(kQuoted);
    pos = hit + kLone.size();
  }
  normalized.append(text.substr(pos));
  // The normalized copy is local to this function, so it is moved into the parser rather than lent
  // to it.
  auto tree = sexp::sexp_parse_owned(std::move(normalized));
  if (!tree) return fail(Error("parse normalized Specctra S-expression").caused_by(std::move(tree).error()));
  return tree;
}

}  // namespace tolvane::core::routing
