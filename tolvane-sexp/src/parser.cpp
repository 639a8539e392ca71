#include "tolvane_sexp/parser.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define TOLVANE_PARSER_SSE2 1
#endif

#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/parse_counts.hpp"
#include "tree_data.hpp"

namespace tolvane::sexp {

namespace {

using detail::Slot;

enum ByteClass : std::uint8_t {
  kAtomByte = 0,
  kSeparator = 1,   // space, tab, CR, LF: the only bytes skipped between elements
  kOtherSpace = 2,  // vertical tab, form feed: end atoms but are not skipped
  kDelimiter = 3,   // ( ) "
  kLeadByte = 4,    // may begin a multi-byte White_Space character
  kNul = 5,         // an atom byte, or the NUL just past the text's end
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  t[' '] = t['\t'] = t['\r'] = t['\n'] = kSeparator;
  t['\v'] = t['\f'] = kOtherSpace;
  t['('] = t[')'] = t['"'] = kDelimiter;
  t[0xC2] = t[0xE1] = t[0xE2] = t[0xE3] = kLeadByte;
  t[0] = kNul;
  return t;
}
constexpr std::array<std::uint8_t, 256> kClass = make_classes();

// The classes under ascii_separators_only: what ends no atom there is an
// atom byte.
constexpr std::array<std::uint8_t, 256> make_ascii_classes() {
  std::array<std::uint8_t, 256> t = make_classes();
  t['\v'] = t['\f'] = kAtomByte;
  t[0xC2] = t[0xE1] = t[0xE2] = t[0xE3] = kAtomByte;
  return t;
}
constexpr std::array<std::uint8_t, 256> kAsciiClass = make_ascii_classes();

// Length of the multi-byte Unicode White_Space character at p, or 0:
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t unicode_space_len(const unsigned char* p, const unsigned char* end) {
  std::size_t left = static_cast<std::size_t>(end - p);
  if (left < 2) return 0;
  switch (p[0]) {
    case 0xC2: return (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
    case 0xE1: return (left >= 3 && p[1] == 0x9A && p[2] == 0x80) ? 3 : 0;
    case 0xE2:
      if (left < 3) return 0;
      if (p[1] == 0x80) {
        unsigned char c = p[2];
        return ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) ? 3 : 0;
      }
      return (p[1] == 0x81 && p[2] == 0x9F) ? 3 : 0;
    case 0xE3: return (left >= 3 && p[1] == 0x80 && p[2] == 0x80) ? 3 : 0;
    default: return 0;
  }
}

// Skips every Unicode White_Space character (the separators between top-level
// nodes and after the last one).
std::size_t skip_all_space(std::string_view s, std::size_t pos) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = b + s.size();
  while (pos < s.size()) {
    std::uint8_t c = kClass[b[pos]];
    if (c == kSeparator || c == kOtherSpace) {
      ++pos;
    } else if (c == kLeadByte) {
      std::size_t n = unicode_space_len(b + pos, e);
      if (n == 0) break;
      pos += n;
    } else {
      break;
    }
  }
  return pos;
}

// The scanners below rely on the text being a std::string: the NUL just
// past its end stops every run of separators or atom bytes, so their loops
// test the end only where they meet a NUL.

// The first byte at or after p that is not a separator.
inline const unsigned char* skip_separator_run(const unsigned char* p) {
  while (kClass[*p] == kSeparator) ++p;
  return p;
}

// The end of the atom that begins at p: the first space, delimiter or
// multi-byte White_Space character; e when there is none.
inline const unsigned char* scan_atom(const unsigned char* p, const unsigned char* e,
                                     const std::uint8_t* classes = kClass.data()) {
  for (;;) {
    while (classes[*p] == kAtomByte) ++p;
    const std::uint8_t c = classes[*p];
    if (c == kNul) {
      if (p == e) return e;
    } else if (c != kLeadByte || unicode_space_len(p, e) != 0) {
      return p;
    }
    ++p;
  }
}

// The first double quote or backslash at or after p; e when there is none.
// Strings run longer than atoms (UUIDs, names, texts): where SSE2 is there
// (every x86-64) they are looked at sixteen bytes at a time.
inline const unsigned char* find_quote_or_backslash(const unsigned char* p, const unsigned char* e) {
#ifdef TOLVANE_PARSER_SSE2
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  while (e - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
    if (const auto m = static_cast<unsigned>(_mm_movemask_epi8(hit))) return p + std::countr_zero(m);
    p += 16;
  }
#endif
  while (p < e && *p != '"' && *p != '\\') ++p;
  return p;
}

void append_code_point_escape(std::string& out, unsigned cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
  out += buf;
}

// Decodes one UTF-8 sequence; returns its length, or 0 when malformed.
std::size_t decode_utf8(std::string_view s, std::size_t i, unsigned& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? c : n == 2 ? (c & 0x1Fu) : n == 3 ? (c & 0x0Fu) : (c & 0x07u);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3Fu);
  }
  return n;
}

// Characters that a debug rendering writes as \u{..}: controls, the line and
// paragraph separators, invisible format characters and spaces other than
// the plain space.
bool is_unprintable(unsigned cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return true;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F)) return true;
  if ((cp >= 0x205F && cp <= 0x2064) || cp == 0x3000 || cp == 0xFEFF) return true;
  return false;
}

// The quoted literal of the remaining input, cut at the quote limit.
std::string quote_rest(std::string_view rest) {
  std::string out = "\"";
  std::size_t i = 0;
  std::size_t limit = std::min(rest.size(), kParseErrorQuoteLimit);
  while (i < limit) {
    unsigned cp = 0;
    std::size_t n = decode_utf8(rest, i, cp);
    if (n == 0) {
      // Not UTF-8: show the byte rather than guess a character.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(rest[i]));
      out += buf;
      ++i;
      continue;
    }
    if (i + n > limit && i > 0) break;
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (is_unprintable(cp)) append_code_point_escape(out, cp);
        else out.append(rest.substr(i, n));
    }
    i += n;
  }
  out += '"';
  if (i < rest.size()) {
    // A multi-megabyte document must not be copied whole into a tool result
    // and the log; the message keeps its form and says how much was left out.
    out += "... (cut, " + std::to_string(rest.size() - i) + " more bytes)";
  }
  return out;
}

struct FailurePlace {
  ParseFailure kind = ParseFailure::Unreadable;
  std::size_t at = 0;
  std::size_t complete_until = 0;
};

// What stops a read of the node at `pos` (separators skipped) and where, as a
// reader that goes byte by byte from there finds it. Only a failed parse
// asks, so the tree's own walk records nothing: its slot bound may stop it
// before the place where the text itself goes wrong, which this walk, taking
// no slots, still reaches.
FailurePlace first_failure(std::string_view s, std::size_t pos, const SexpReadRules& rules) {
  const std::uint8_t* classes = rules.ascii_separators_only ? kAsciiClass.data() : kClass.data();
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = b + s.size();
  std::size_t depth = 0;
  std::size_t complete = 0;
  for (;;) {
    while (pos < s.size() && kClass[b[pos]] == kSeparator) ++pos;
    if (pos >= s.size())
      return {depth == 0 ? ParseFailure::EndOfInput : ParseFailure::UnclosedList, s.size(), complete};
    const char c = s[pos];
    if (c == '(') {
      if (rules.max_depth != 0 && depth >= rules.max_depth) return {ParseFailure::TooDeep, pos, complete};
      ++depth;
      ++pos;
      continue;
    }
    if (c == ')') {
      if (depth == 0) return {ParseFailure::UnexpectedClose, pos, complete};
      --depth;
      ++pos;
    } else if (c == '"') {
      for (++pos;;) {
        if (pos >= s.size()) return {ParseFailure::UnterminatedString, s.size(), complete};
        if (s[pos] == '"') break;
        if (s[pos] == '\\') {
          if (pos + 1 >= s.size()) return {ParseFailure::UnterminatedEscape, s.size(), complete};
          ++pos;
        }
        ++pos;
      }
      ++pos;
    } else {
      const std::size_t start = pos;
      pos = static_cast<std::size_t>(scan_atom(b + pos, e, classes) - b);
      if (pos == start) return {ParseFailure::StraySpace, pos, complete};
    }
    if (depth == 0) return {ParseFailure::Unreadable, pos, complete};
    if (depth == 1) complete = pos;
  }
}

std::unexpected<Error> parse_failure(std::string_view s, std::size_t start, const SexpReadRules& rules) {
  const FailurePlace place = first_failure(s, start, rules);
  return fail_sexp(SexpError::Parse{
      0, "Parsing Error: Error { input: " + quote_rest(s.substr(start)) + ", code: TakeWhile1 }", place.kind,
      place.at, place.complete_until});
}

// Slot lengths and offsets are 32 bits with two bits of kind: documents of
// 1 GiB and more are refused rather than silently mis-indexed.
constexpr std::size_t kMaxText = (std::size_t{1} << 30) - 8;

}  // namespace

class SexpParser {
 public:
  explicit SexpParser(std::string text, const SexpReadRules& rules = {})
      : d_(std::make_unique<detail::TreeData>()), rules_(rules) {
    d_->owned_text = std::move(text);
    s_ = d_->owned_text;
    b_ = reinterpret_cast<const unsigned char*>(s_.data());
  }

  Result<SexpTree> run() {
    CountedRead counted(ParseReader::Sexp);
    counted.note(s_);
    if (s_.size() > kMaxText) {
      return fail_sexp(SexpError::Parse{0, "Parsing Error: the text is " + std::to_string(s_.size()) +
                                               " bytes long, more than this reader takes"});
    }
    // Every node but the wrapper stands on bytes of its own: an atom on one
    // at least, a string on two, a list on its "(" and its ")" for its two
    // slots. A list still open has only its "(" so far, but its ")" is still
    // to come. So while a document can still be read, the slots never
    // outnumber the bytes plus the wrapper's two; a node whose slots would
    // pass that cannot close and fails then and there.
    d_->slot_buffer.reserve(s_.size() + 4);
    // Two slots in front stay free for the wrapper list of a text that holds
    // several top-level nodes.
    d_->slot_buffer.push({0, 0});
    d_->slot_buffer.push({0, 0});

    std::size_t pos = skip_separators(0);
    std::size_t first_start = pos;
    if (!parse_any_node(pos)) return parse_failure(s_, first_start, rules_);

    std::size_t rest = skip_all_space(s_, pos);
    if (rest == s_.size() || rules_.first_node_only) {
      d_->root = 2;
    } else {
      std::uint32_t count = 1;
      std::size_t last_end = pos;
      for (;;) {
        pos = skip_all_space(s_, pos);
        if (pos == s_.size()) break;
        std::uint32_t mark = d_->slot_buffer.size();
        std::size_t decoded_mark = d_->decoded.size();
        std::uint32_t nodes_mark = nodes_;
        std::size_t p = skip_separators(pos);
        if (!parse_any_node(p)) {
          d_->slot_buffer.truncate(mark);
          d_->decoded.resize(decoded_mark);
          nodes_ = nodes_mark;
          break;
        }
        pos = last_end = p;
        ++count;
      }
      d_->slot_buffer[0] = {static_cast<std::uint32_t>(first_start), detail::kTagList | (d_->slot_buffer.size() << 2)};
      d_->slot_buffer[1] = {static_cast<std::uint32_t>(last_end), count};
      d_->root = 0;
      ++nodes_;
    }
    d_->slot_buffer.shrink_to_fit();
    d_->node_count = nodes_;
    // A wrapper stands one level above the nodes it holds.
    d_->deepest = static_cast<std::uint32_t>(deepest_) + (d_->root == 0 ? 1 : 0);
    d_->text = d_->owned_text.data();
    d_->slots = d_->slot_buffer.data();
    return SexpTree(std::move(d_));
  }

 private:
  std::size_t skip_separators(std::size_t pos) const {
    return static_cast<std::size_t>(skip_separator_run(b_ + pos) - b_);
  }

  // One node at pos (separators already skipped); on success pos is just
  // after it. Any malformed element inside fails the node as a whole, so the
  // walk keeps an explicit stack of open lists instead of recursing: deep
  // nesting costs memory, never the call stack. The open list's slot and
  // element count live in locals, the enclosing lists' on the stack; the
  // slots and the node count are written back only when the node is whole.
  bool parse_any_node(std::size_t& pos) {
    return rules_.ascii_separators_only ? parse_node<true>(pos) : parse_node<false>(pos);
  }

  // Instantiated for each class table, so that the scans of the usual reads
  // test bytes against a table at a fixed address.
  template <bool Ascii>
  bool parse_node(std::size_t& pos) {
    stack_.clear();
    const unsigned char* const b = b_;
    const unsigned char* const e = b + s_.size();
    const unsigned char* p = b + pos;
    const std::uint8_t* const classes = Ascii ? kAsciiClass.data() : kClass.data();
    const std::size_t max_depth = rules_.max_depth;
    detail::Slot* slots = d_->slot_buffer.data();
    std::uint32_t cap = d_->slot_buffer.capacity();
    std::uint32_t out = d_->slot_buffer.size();
    std::uint32_t nodes = nodes_;
    std::uint32_t open = 0;
    std::uint32_t count = 0;
    auto offset = [b](const unsigned char* q) { return static_cast<std::uint32_t>(q - b); };
    for (;;) {
      // The text is a std::string: the byte at its end is a NUL, which the
      // atom scan below takes for the end when it is there.
      const unsigned char c = *p;
      if (c == ')') {
        if (stack_.empty()) return false;
        slots[open].tag = detail::kTagList | ((out - open) << 2);
        slots[open + 1] = {offset(p) + 1, count};
        ++p;
        std::tie(open, count) = stack_.back();
        stack_.pop_back();
        if (stack_.empty()) break;
        p = skip_separator_run(p);
        continue;
      }
      // A list takes two slots, any other node one (see run). A growth may
      // stop at the bound with room for one slot only: no node that can
      // close needs the last two, so the node fails there too.
      while (out + 2 > cap) {
        d_->slot_buffer.truncate(out);
        if (!d_->slot_buffer.grow()) return false;
        slots = d_->slot_buffer.data();
        cap = d_->slot_buffer.capacity();
      }
      ++count;
      ++nodes;
      if (c == '(') {
        if (max_depth != 0 && stack_.size() >= max_depth) [[unlikely]] return false;
        stack_.emplace_back(open, count);
        deepest_ = std::max<std::size_t>(deepest_, stack_.size());
        open = out;
        count = 0;
        slots[out++] = {offset(p), detail::kTagList};
        slots[out++] = {0, 0};
        p = skip_separator_run(p + 1);
        continue;
      }
      if (c == '"') {
        const unsigned char* q = p + 1;
        bool escaped = false;
        for (;;) {
          q = find_quote_or_backslash(q, e);
          if (q >= e) return false;
          if (*q == '"') break;
          // A backslash takes the next byte with it, whatever it is; a
          // backslash that ends the text leaves the string unterminated.
          if (q + 1 >= e) return false;
          escaped = true;
          q += 2;
        }
        const std::uint32_t len = offset(q) + 1 - offset(p);
        if (escaped) {
          d_->decoded.emplace_back(out, translate(s_.substr(offset(p) + 1, len - 2)));
          slots[out++] = {offset(p), detail::kTagStrEscaped | (len << 2)};
        } else {
          slots[out++] = {offset(p), detail::kTagStr | (len << 2)};
        }
        p = q + 1;
      } else {
        const unsigned char* q = scan_atom(p, e, classes);
        if (q == p) return false;
        if (count > 1 && !rules_.lenient_words.empty() && opens_lenient_list(slots, open, p, q)) {
          // The word heads a list whose "(" is missing: the list stands on
          // the word and its ")", which the bound of run() still covers, as
          // every such word is two bytes or longer.
          while (out + 3 > cap) {
            d_->slot_buffer.truncate(out);
            if (!d_->slot_buffer.grow()) return false;
            slots = d_->slot_buffer.data();
            cap = d_->slot_buffer.capacity();
          }
          stack_.emplace_back(open, count);
          deepest_ = std::max<std::size_t>(deepest_, stack_.size());
          open = out;
          count = 1;
          ++nodes;
          slots[out++] = {offset(p), detail::kTagList};
          slots[out++] = {0, 0};
        }
        slots[out++] = {offset(p), detail::kTagAtom | ((offset(q) - offset(p)) << 2)};
        p = q;
      }
      if (stack_.empty()) break;
      p = skip_separator_run(p);
    }
    d_->slot_buffer.truncate(out);
    nodes_ = nodes;
    pos = offset(p);
    return true;
  }

  // Whether the word [p, q) is one of the lenient words and the list open at
  // slot `open` is headed by the lenient list's name.
  bool opens_lenient_list(const detail::Slot* slots, std::uint32_t open, const unsigned char* p,
                          const unsigned char* q) const {
    const std::string_view word(reinterpret_cast<const char*>(p), static_cast<std::size_t>(q - p));
    const detail::Slot& head = slots[open + 2];
    if (detail::slot_kind(head) != detail::kTagAtom || detail::slot_len(head) != rules_.lenient_list.size())
      return false;
    if (s_.substr(head.a, detail::slot_len(head)) != rules_.lenient_list) return false;
    return std::find(rules_.lenient_words.begin(), rules_.lenient_words.end(), word) != rules_.lenient_words.end();
  }

  static std::string translate(std::string_view content) {
    std::string out;
    out.reserve(content.size());
    for (std::size_t i = 0; i < content.size();) {
      if (content[i] != '\\') {
        out += content[i++];
        continue;
      }
      i += append_unescaped(out, content, i);
    }
    return out;
  }

  std::unique_ptr<detail::TreeData> d_;
  SexpReadRules rules_;
  std::string_view s_;
  const unsigned char* b_ = nullptr;
  // The slot and the element count of each enclosing open list.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack_;
  std::uint32_t nodes_ = 0;
  // The most lists open at once in any node parsed.
  std::size_t deepest_ = 0;
};

std::size_t append_unescaped(std::string& out, std::string_view content, std::size_t at) {
  if (at + 1 >= content.size()) {
    out += '\\';
    return 1;
  }
  auto digit = [&](std::size_t k, int base) -> int {
    if (k >= content.size()) return -1;
    const char c = content[k];
    if (c >= '0' && c <= (base == 8 ? '7' : '9')) return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const char e = content[at + 1];
  switch (e) {
    case '"': out += '"'; return 2;
    case '\\': out += '\\'; return 2;
    case 'a': out += '\a'; return 2;
    case 'b': out += '\b'; return 2;
    case 'f': out += '\f'; return 2;
    case 'n': out += '\n'; return 2;
    case 'r': out += '\r'; return 2;
    case 't': out += '\t'; return 2;
    case 'v': out += '\v'; return 2;
    case 'x': {
      unsigned value = 0;
      std::size_t k = 0;
      for (int d; k < 2 && (d = digit(at + 2 + k, 16)) >= 0; ++k) value = value * 16 + static_cast<unsigned>(d);
      out += k == 0 ? 'x' : static_cast<char>(value);
      return 2 + k;
    }
    default: {
      unsigned value = 0;
      std::size_t k = 0;
      for (int d; k < 3 && (d = digit(at + 1 + k, 8)) >= 0; ++k) value = value * 8 + static_cast<unsigned>(d);
      if (k == 0) {
        out += '\\';
        return 1;
      }
      out += static_cast<char>(value & 0xFFu);
      return 1 + k;
    }
  }
}

Result<SexpTree> sexp_parse(std::string_view text) { return SexpParser(std::string(text)).run(); }

Result<SexpTree> sexp_parse_owned(std::string text) { return SexpParser(std::move(text)).run(); }

Result<SexpTree> sexp_parse_with(std::string text, const SexpReadRules& rules) {
  return SexpParser(std::move(text), rules).run();
}

}  // namespace tolvane::sexp
