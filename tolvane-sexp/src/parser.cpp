#include "tolvane_sexp/parser.hpp"

#include <array>
#include <cstdio>
#include <vector>

#include "tolvane_sexp/error.hpp"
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
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  t[' '] = t['\t'] = t['\r'] = t['\n'] = kSeparator;
  t['\v'] = t['\f'] = kOtherSpace;
  t['('] = t[')'] = t['"'] = kDelimiter;
  t[0xC2] = t[0xE1] = t[0xE2] = t[0xE3] = kLeadByte;
  return t;
}
constexpr std::array<std::uint8_t, 256> kClass = make_classes();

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

std::unexpected<Error> parse_failure(std::string_view rest) {
  return fail_sexp(SexpError::Parse{0, "Parsing Error: Error { input: " + quote_rest(rest) +
                                           ", code: TakeWhile1 }"});
}

// Slot lengths and offsets are 32 bits with two bits of kind: documents of
// 1 GiB and more are refused rather than silently mis-indexed.
constexpr std::size_t kMaxText = (std::size_t{1} << 30) - 8;

}  // namespace

class SexpParser {
 public:
  explicit SexpParser(std::string text) : d_(std::make_unique<detail::TreeData>()) {
    d_->owned_text = std::move(text);
    s_ = d_->owned_text;
    b_ = reinterpret_cast<const unsigned char*>(s_.data());
  }

  Result<SexpTree> run() {
    if (s_.size() > kMaxText) {
      return fail_sexp(SexpError::Parse{0, "Parsing Error: the text is " + std::to_string(s_.size()) +
                                               " bytes long, more than this reader takes"});
    }
    // Every node but the wrapper stands on at least one byte of its own; a
    // list takes two slots and, while it is still open, only its one "(".
    // So slots never outnumber twice the bytes plus the wrapper's two. (A
    // finished tree needs at most one slot per byte, as a closed list has
    // two bytes; the rest of the bound is address space that is never touched.)
    d_->slot_buffer.reserve_bound(2 * s_.size() + 4);
    // Two slots in front stay free for the wrapper list of a text that holds
    // several top-level nodes.
    d_->slot_buffer.push({0, 0});
    d_->slot_buffer.push({0, 0});

    std::size_t pos = skip_separators(0);
    std::size_t first_start = pos;
    if (!parse_node(pos)) return parse_failure(s_.substr(first_start));

    std::size_t rest = skip_all_space(s_, pos);
    if (rest == s_.size()) {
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
        if (!parse_node(p)) {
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
    d_->text = d_->owned_text.data();
    d_->slots = d_->slot_buffer.data();
    return SexpTree(std::move(d_));
  }

 private:
  std::size_t skip_separators(std::size_t pos) const {
    while (pos < s_.size() && kClass[b_[pos]] == kSeparator) ++pos;
    return pos;
  }

  // One node at pos (separators already skipped); on success pos is just
  // after it. Any malformed element inside fails the node as a whole, so the
  // walk keeps an explicit stack of open lists instead of recursing: deep
  // nesting costs memory, never the call stack.
  bool parse_node(std::size_t& pos) {
    stack_.clear();
    const std::size_t n = s_.size();
    auto& slots = d_->slot_buffer;
    for (;;) {
      if (pos >= n) return false;
      unsigned char c = b_[pos];
      if (c == ')') {
        if (stack_.empty()) return false;
        std::uint32_t idx = stack_.back();
        stack_.pop_back();
        slots[idx].tag = detail::kTagList | ((slots.size() - idx) << 2);
        slots[idx + 1].a = static_cast<std::uint32_t>(pos + 1);
        ++pos;
        if (stack_.empty()) return true;
        pos = skip_separators(pos);
        continue;
      }
      if (!stack_.empty()) ++slots[stack_.back() + 1].tag;
      ++nodes_;
      if (c == '(') {
        std::uint32_t idx = slots.size();
        slots.push({static_cast<std::uint32_t>(pos), detail::kTagList});
        slots.push({0, 0});
        stack_.push_back(idx);
        pos = skip_separators(pos + 1);
        continue;
      }
      if (c == '"') {
        if (!parse_string(pos)) return false;
      } else if (!parse_atom(pos)) {
        return false;
      }
      if (stack_.empty()) return true;
      pos = skip_separators(pos);
    }
  }

  bool parse_string(std::size_t& pos) {
    const std::size_t n = s_.size();
    std::size_t p = pos + 1;
    bool escaped = false;
    for (;;) {
      while (p < n && b_[p] != '"' && b_[p] != '\\') ++p;
      if (p >= n) return false;
      if (b_[p] == '"') break;
      // A backslash takes the next byte with it, whatever it is; a backslash
      // that ends the text leaves the string unterminated.
      if (p + 1 >= n) return false;
      escaped = true;
      p += 2;
    }
    std::uint32_t idx = d_->slot_buffer.size();
    std::uint32_t len = static_cast<std::uint32_t>(p + 1 - pos);
    if (escaped) {
      d_->decoded.emplace_back(idx, translate(s_.substr(pos + 1, p - pos - 1)));
      d_->slot_buffer.push({static_cast<std::uint32_t>(pos), detail::kTagStrEscaped | (len << 2)});
    } else {
      d_->slot_buffer.push({static_cast<std::uint32_t>(pos), detail::kTagStr | (len << 2)});
    }
    pos = p + 1;
    return true;
  }

  static std::string translate(std::string_view content) {
    std::string out;
    out.reserve(content.size());
    for (std::size_t i = 0; i < content.size(); ++i) {
      char c = content[i];
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = content[++i];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: out += '\\'; out += e;
      }
    }
    return out;
  }

  bool parse_atom(std::size_t& pos) {
    const std::size_t n = s_.size();
    const unsigned char* e = b_ + n;
    std::size_t p = pos;
    while (p < n) {
      std::uint8_t c = kClass[b_[p]];
      if (c == kAtomByte) {
        ++p;
      } else if (c == kLeadByte && unicode_space_len(b_ + p, e) == 0) {
        ++p;
      } else {
        break;
      }
    }
    if (p == pos) return false;
    d_->slot_buffer.push({static_cast<std::uint32_t>(pos),
                    detail::kTagAtom | (static_cast<std::uint32_t>(p - pos) << 2)});
    pos = p;
    return true;
  }

  std::unique_ptr<detail::TreeData> d_;
  std::string_view s_;
  const unsigned char* b_ = nullptr;
  std::vector<std::uint32_t> stack_;
  std::uint32_t nodes_ = 0;
};

Result<SexpTree> sexp_parse(std::string_view text) { return SexpParser(std::string(text)).run(); }

Result<SexpTree> sexp_parse_owned(std::string text) { return SexpParser(std::move(text)).run(); }

}  // namespace tolvane::sexp
