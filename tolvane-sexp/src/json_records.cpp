/*
 * Reads JSON text in place, one typed value at a time, moving a single cursor, pos_, forward
 * through it. The typed reads skip white space, look at the next byte without consuming it, and
 * then either parse the value or pass to invalid_type_here, which describes what stands there
 * instead. Objects, lists and records hand control to a callback that must consume exactly one
 * value before it returns. A failed read restores neither the cursor nor depth_, so reading ends
 * at the first error; after the last value, finish() checks that the text is used up.
 * json_float_text goes the other way and lays out a double as JSON.
 */
#include "tolvane_sexp/json_records.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "tolvane_platform/text.hpp"

namespace tolvane::sexp {

namespace {

// Deeper nesting than this is refused rather than followed, so that a hostile
// file cannot exhaust the stack while its unknown members are skipped.
constexpr int kDepthLimit = 128;

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An empty list would come out as a bare "one of ", so both callers deal with that case before
// calling.
std::string backquoted_list(std::span<const std::string_view> names) {
  // One name: `a`; two: `a` or `b`; more: one of `a`, `b`, `c`.
  auto q = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.size() == 1) return q(names[0]);
  if (names.size() == 2) return q(names[0]) + " or " + q(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + q(names[i]);
  return out;
}

// A text as the messages quote it: in double quotes, with the escapes of a
// debug rendering.
std::string debug_string(std::string_view s) { return text::debug_quoted(s); }

// A double in plain decimal notation with its shortest digits, and ".0" when
// that shows no fraction: how the messages show a floating-point value.
std::string plain_float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation can be long: the largest doubles take 309 digits and the smallest well over 320
  // characters, so 400 leaves room and the result code needs no test.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  // 1000.0 prints as "1000" and becomes "1000.0", so a message can't make a float look like an
  // integer.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

// A parsed number, of which only the member chosen by `kind` is meaningful. parse_number uses
// Signed for negative integers alone, and the unsigned reads rely on that to refuse it without
// looking at `i`.
struct JsonRecordReader::Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  std::string unexpected() const {
    switch (kind) {
      case Kind::Unsigned: return "integer `" + std::to_string(u) + "`";
      case Kind::Signed: return "integer `" + std::to_string(i) + "`";
      case Kind::Float: return "floating point `" + plain_float_text(f) + "`";
    }
    return {};
  }
};

JsonRecordReader::JsonRecordReader(std::string_view text, UnknownKeys unknown, ArrayForm arrays)
    : text_(text), unknown_(unknown), arrays_(arrays) {}

Error JsonRecordReader::error_at(std::string message, std::size_t consumed) const {
  // peek_error passes pos_ + 1, which lies beyond the end when the text has run out.
  consumed = std::min(consumed, text_.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error(std::move(message) + " at line " + std::to_string(line) + " column " +
               std::to_string(consumed - line_start));
}

// Blames the last byte consumed, which suits faults noticed after a token has been read.
Error JsonRecordReader::error_here(std::string message) const { return error_at(std::move(message), pos_); }

// A fault of the text itself is placed on the byte looked at.
Error JsonRecordReader::peek_error(std::string message) const { return error_at(std::move(message), pos_ + 1); }

// Returns the next significant byte but leaves the cursor on it; an empty result means the end of
// the text.
std::optional<char> JsonRecordReader::skip_whitespace() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

// The call that raises depth_ to 128 fails, so 127 is the highest count accepted. Callers reach
// the matching leave() only on success.
Status JsonRecordReader::enter() {
  if (++depth_ >= kDepthLimit) return std::unexpected(peek_error("recursion limit exceeded"));
  return ok();
}

// Expects the cursor on the opening quote and leaves it after the closing one. `out` is filled as
// the text is decoded, so after an error it may hold part of the string.
Status JsonRecordReader::parse_string(std::string& out) {
  ++pos_;  // the opening quote
  out.clear();
  auto eof = [&] { return std::unexpected(error_at("EOF while parsing a string", text_.size())); };
  // Reads exactly four hex digits, most significant first: "00e9" gives 0xE9. The cursor moves
  // before a digit is judged, so the error falls on the bad digit itself.
  auto hex4 = [&](std::uint32_t& v) -> Status {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= text_.size()) return eof();
      char c = text_[pos_++];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return std::unexpected(error_here("invalid escape"));
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return ok();
  };
  while (true) {
    if (pos_ >= text_.size()) return eof();
    char c = text_[pos_++];
    if (c == '"') break;
    // Without the cast, a platform with signed char would see UTF-8 bytes from 0x80 up as negative
    // and refuse them as control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos_ >= text_.size()) return eof();
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        TOLVANE_TRY(hex4(cp));
        // A low surrogate can't come first, and code points above 0xFFFF arrive as a high and a
        // low half that must be joined before they are encoded.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error_here("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return std::unexpected(error_here("lone leading surrogate in hex escape"));
          }
          pos_ += 2;
          std::uint32_t low = 0;
          TOLVANE_TRY(hex4(low));
          if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(error_here("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default: return std::unexpected(error_here("invalid escape"));
    }
  }
  // Raw bytes were copied unexamined, so their encoding is judged here once the string is
  // complete, and the error is placed after the closing quote.
  if (!text::is_valid_utf8(out)) return std::unexpected(error_here("invalid unicode code point"));
  return ok();
}

// The form of a number, read: whether it has a fraction or an exponent, and
// its digits as an integer while they fit in 64 bits.
Status JsonRecordReader::scan_number(bool& is_float, bool& overflow, std::uint64_t& significand) {
  is_float = false;
  overflow = false;
  significand = 0;
  // The sign is stepped over but not reported; parse_number looks at the first byte for itself.
  if (text_[pos_] == '-') ++pos_;
  // Returns an int so that -1 can mean the end of the text without colliding with a byte value.
  auto peek = [&]() -> int { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; };
  auto missing_digit = [&]() -> std::unexpected<Error> {
    if (peek() < 0) return std::unexpected(peek_error("EOF while parsing a value"));
    return std::unexpected(peek_error("invalid number"));
  };
  if (peek() < 0 || !is_digit(static_cast<char>(peek()))) return missing_digit();
  // A leading zero must stand alone: "0" and "0.5" pass, "01" is refused.
  if (text_[pos_] == '0') {
    ++pos_;
    if (peek() >= 0 && is_digit(static_cast<char>(peek()))) return std::unexpected(peek_error("invalid number"));
  } else {
    while (peek() >= 0 && is_digit(static_cast<char>(peek()))) {
      auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests significand * 10 + d against the maximum without computing it, since the sum itself
      // could wrap. After 1844674407370955161 a digit 5 still fits and a 6 does not. Once set, the
      // flag stays set and the significand stops growing.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + d;
      ++pos_;
    }
  }
  if (peek() == '.') {
    // Fraction and exponent digits are checked but not gathered, so the significand is of no use
    // once is_float is set.
    is_float = true;
    ++pos_;
    if (peek() < 0 || !is_digit(static_cast<char>(peek()))) return missing_digit();
    while (peek() >= 0 && is_digit(static_cast<char>(peek()))) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (peek() < 0 || !is_digit(static_cast<char>(peek()))) return missing_digit();
    while (peek() >= 0 && is_digit(static_cast<char>(peek()))) ++pos_;
  }
  return ok();
}

// Integers that fit in 64 bits are kept exact, and everything else is converted again from its own
// characters as a double. An integer too large for 64 bits therefore becomes a Float, and the
// integer reads refuse it as a floating-point value.
auto JsonRecordReader::parse_number() -> Result<Number> {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  bool is_float = false, overflow = false;
  std::uint64_t significand = 0;
  TOLVANE_TRY(scan_number(is_float, overflow, significand));
  Number n;
  if (!is_float && !overflow) {
    if (!negative) {
      n.kind = Number::Kind::Unsigned;
      n.u = significand;
      return n;
    }
    // -0 and values below the signed range read as floating point.
    if (significand >= 1 && significand <= (std::uint64_t{1} << 63)) {
      n.kind = Number::Kind::Signed;
      // The magnitude 2^63 has no positive counterpart in int64_t, so negating it would overflow;
      // the minimum is named directly.
      n.i = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(significand);
      return n;
    }
  }
  // strtod needs a terminating null, which a view into the middle of the text lacks. scan_number
  // has already limited the token to JSON's number grammar.
  std::string token(text_.substr(start, pos_ - start));
  double v = std::strtod(token.c_str(), nullptr);
  // 1e400 overflows to infinity and is refused, while a value too small for a double, such as
  // 1e-400, passes.
  if (std::isinf(v)) return std::unexpected(error_here("number out of range"));
  n.kind = Number::Kind::Float;
  n.f = v;
  return n;
}

// Judges by the first byte alone, so a 't' counts as Boolean even if "true" doesn't follow. None
// covers both the end of the text and a byte that can't start a value. The cursor is left on the
// first byte, where the parse functions expect it.
JsonKind JsonRecordReader::peek_kind() {
  auto c = skip_whitespace();
  if (!c) return JsonKind::None;
  switch (*c) {
    case 'n': return JsonKind::Null;
    case 't':
    case 'f': return JsonKind::Boolean;
    case '"': return JsonKind::String;
    case '[': return JsonKind::Sequence;
    case '{': return JsonKind::Map;
    default: return *c == '-' || is_digit(*c) ? JsonKind::Number : JsonKind::None;
  }
}

Error JsonRecordReader::no_value_error() const {
  return peek_error(pos_ >= text_.size() ? "EOF while parsing a value" : "expected value");
}

// The rest of a literal whose first byte the caller has seen.
Status JsonRecordReader::read_ident(std::string_view word) {
  // Comparison starts from the first byte, because peeking consumed nothing. What follows the word
  // isn't examined: after "truex" the x is left for the next read to reject.
  for (char w : word) {
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    if (text_[pos_++] != w) return std::unexpected(error_here("expected ident"));
  }
  return ok();
}

// Ends in an error on every path. Scalars are parsed first so that the message can quote them, as
// in `invalid type: string "abc", expected u64`, and so that the position falls after them; if the
// value is itself malformed, that fault is reported instead. Lists and objects are named without
// being read.
Status JsonRecordReader::invalid_type_here(std::string_view expected) {
  auto invalid = [&](const std::string& found) {
    return std::unexpected(error_here("invalid type: " + found + ", expected " + std::string(expected)));
  };
  switch (peek_kind()) {
    case JsonKind::Null: TOLVANE_TRY(read_ident("null")); return invalid("null");
    case JsonKind::Boolean: {
      const bool value = text_[pos_] == 't';
      TOLVANE_TRY(read_ident(value ? "true" : "false"));
      return invalid(value ? "boolean `true`" : "boolean `false`");
    }
    case JsonKind::String: {
      std::string s;
      TOLVANE_TRY(parse_string(s));
      return invalid("string " + debug_string(s));
    }
    case JsonKind::Sequence: return invalid("sequence");
    case JsonKind::Map: return invalid("map");
    case JsonKind::Number: {
      TOLVANE_ASSIGN_OR_RETURN(auto n, parse_number());
      return invalid(n.unexpected());
    }
    case JsonKind::None: break;
  }
  return std::unexpected(no_value_error());
}

bool JsonRecordReader::peek_null() { return peek_kind() == JsonKind::Null; }

// Any other value is reported as a bad literal, not described by its type, so callers that accept
// either should test with peek_null first.
Status JsonRecordReader::read_null() {
  skip_whitespace();
  return read_ident("null");
}

Status JsonRecordReader::read_u64(std::uint64_t& out) {
  auto c = skip_whitespace();
  if (!c || !(*c == '-' || is_digit(*c))) return invalid_type_here("u64");
  TOLVANE_ASSIGN_OR_RETURN(auto n, parse_number());
  // The written form decides, not the value: 1.0 is refused though it is whole, and so is -0,
  // which parse_number reads as a float.
  if (n.kind == Number::Kind::Float) return std::unexpected(error_here("invalid type: " + n.unexpected() + ", expected u64"));
  if (n.kind == Number::Kind::Signed) return std::unexpected(error_here("invalid value: " + n.unexpected() + ", expected u64"));
  out = n.u;
  return ok();
}

Status JsonRecordReader::read_u32(std::uint32_t& out) {
  auto c = skip_whitespace();
  if (!c || !(*c == '-' || is_digit(*c))) return invalid_type_here("u32");
  TOLVANE_ASSIGN_OR_RETURN(auto n, parse_number());
  if (n.kind == Number::Kind::Float) return std::unexpected(error_here("invalid type: " + n.unexpected() + ", expected u32"));
  // Signed values are negative, so they fail without a comparison; 4294967296 is the first
  // unsigned value to fail.
  if (n.kind == Number::Kind::Signed || n.u > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(error_here("invalid value: " + n.unexpected() + ", expected u32"));
  }
  out = static_cast<std::uint32_t>(n.u);
  return ok();
}

Status JsonRecordReader::read_i64(std::int64_t& out) {
  auto c = skip_whitespace();
  if (!c || !(*c == '-' || is_digit(*c))) return invalid_type_here("i64");
  TOLVANE_ASSIGN_OR_RETURN(auto n, parse_number());
  if (n.kind == Number::Kind::Float) return std::unexpected(error_here("invalid type: " + n.unexpected() + ", expected i64"));
  if (n.kind == Number::Kind::Signed) {
    out = n.i;
    return ok();
  }
  // Signed numbers were already known to fit, which leaves only the unsigned ones from
  // 9223372036854775808 up to refuse.
  if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(error_here("invalid value: " + n.unexpected() + ", expected i64"));
  }
  out = static_cast<std::int64_t>(n.u);
  return ok();
}

Status JsonRecordReader::read_f64(double& out) {
  auto c = skip_whitespace();
  if (!c || !(*c == '-' || is_digit(*c))) return invalid_type_here("f64");
  TOLVANE_ASSIGN_OR_RETURN(auto n, parse_number());
  switch (n.kind) {
    // Integers beyond 2^53 may be rounded here, as a double can't hold them all exactly.
    case Number::Kind::Unsigned: out = static_cast<double>(n.u); break;
    case Number::Kind::Signed: out = static_cast<double>(n.i); break;
    case Number::Kind::Float: out = n.f; break;
  }
  return ok();
}

Status JsonRecordReader::read_string(std::string& out) {
  // An empty optional compares unequal to the quote, so the end of the text also takes the error
  // path.
  if (skip_whitespace() != '"') return invalid_type_here("a string");
  return parse_string(out);
}

Status JsonRecordReader::read_bool(bool& out) {
  auto c = skip_whitespace();
  if (c != 't' && c != 'f') return invalid_type_here("a boolean");
  TOLVANE_TRY(read_ident(*c == 't' ? "true" : "false"));
  // `c` is a copy of the first byte, so it is still good after read_ident has moved the cursor.
  out = *c == 't';
  return ok();
}

// Matches a string byte for byte against `names` and gives back its position there, so the order
// of the list must agree with the caller's enumeration. `index` is left untouched on failure.
Status JsonRecordReader::read_variant(std::span<const std::string_view> names, std::size_t& index) {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == '{') return std::unexpected(error_here("invalid type: map, expected variant identifier"));
  if (*c != '"') return std::unexpected(peek_error("expected value"));
  std::string s;
  TOLVANE_TRY(parse_string(s));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) {
      index = i;
      return ok();
    }
  }
  if (names.empty()) return std::unexpected(error_here("unknown variant `" + s + "`, there are no variants"));
  return std::unexpected(error_here("unknown variant `" + s + "`, expected " + backquoted_list(names)));
}

// Steps to the next element of a list: false before its closing bracket,
// which is left for the caller.
Result<bool> JsonRecordReader::next_element(bool first) {
  // On true the cursor stands on the element's first byte. `first` waives the comma: "[1 2]" fails
  // for want of one, "[1,]" as a trailing comma, and "[,1]" is left for the element's own reader
  // to refuse.
  auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
  if (*c == ']') return false;
  if (first) return true;
  if (*c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
  ++pos_;
  c = skip_whitespace();
  if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
  if (*c == ']') return std::unexpected(peek_error("trailing comma"));
  return true;
}

Status JsonRecordReader::read_sequence(const std::function<Status(JsonRecordReader&)>& element) {
  if (skip_whitespace() != '[') return invalid_type_here("a sequence");
  // Entered before the bracket is consumed, so that a depth error points at the bracket that went
  // too deep.
  TOLVANE_TRY(enter());
  ++pos_;
  for (bool first = true;; first = false) {
    TOLVANE_ASSIGN_OR_RETURN(auto more, next_element(first));
    if (!more) break;
    // The callback must stop right after its value, because the next turn looks for a comma or the
    // closing bracket.
    TOLVANE_TRY(element(*this));
  }
  ++pos_;
  leave();
  return ok();
}

// The members of an object in text order: `member` is called with each key
// before its colon, and reads the colon and the value.
Status JsonRecordReader::read_object(const std::function<Status(std::string&)>& member) {
  // The caller has already seen the opening brace, which is still unconsumed.
  TOLVANE_TRY(enter());
  ++pos_;
  bool first = true;
  while (true) {
    auto c = skip_whitespace();
    if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*c == '}') break;
    if (*c == ',' && !first) {
      ++pos_;
      c = skip_whitespace();
    } else if (!first) {
      return std::unexpected(peek_error("expected `,` or `}`"));
    }
    first = false;
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    // An empty object left the loop above, so a brace found here can only follow a comma.
    if (*c == '}') return std::unexpected(peek_error("trailing comma"));
    if (*c != '"') return std::unexpected(peek_error("key must be a string"));
    std::string key;
    TOLVANE_TRY(parse_string(key));
    TOLVANE_TRY(member(key));
  }
  ++pos_;
  leave();
  return ok();
}

Status JsonRecordReader::read_colon() {
  auto colon = skip_whitespace();
  if (!colon) return std::unexpected(peek_error("EOF while parsing an object"));
  if (*colon != ':') return std::unexpected(peek_error("expected `:`"));
  ++pos_;
  return ok();
}

// Repeated keys are not detected; `entry` is called for each occurrence, with the cursor just past
// the colon.
Status JsonRecordReader::read_map(const std::function<Status(const std::string&, JsonRecordReader&)>& entry) {
  if (skip_whitespace() != '{') return invalid_type_here("a map");
  return read_object([&](std::string& key) -> Status {
    TOLVANE_TRY(read_colon());
    return entry(key, *this);
  });
}

// Checks the syntax of what it passes over. Lists and objects recurse through read_sequence and
// read_object, so the nesting limit applies here as well.
Status JsonRecordReader::skip_value() {
  switch (peek_kind()) {
    case JsonKind::Null: return read_ident("null");
    case JsonKind::Boolean: return read_ident(text_[pos_] == 't' ? "true" : "false");
    case JsonKind::String: {
      std::string s;
      return parse_string(s);
    }
    case JsonKind::Sequence: return read_sequence([](JsonRecordReader& r) { return r.skip_value(); });
    case JsonKind::Map:
      return read_object([&](std::string&) -> Status {
        TOLVANE_TRY(read_colon());
        return skip_value();
      });
    case JsonKind::Number: {
      bool is_float = false, overflow = false;
      std::uint64_t significand = 0;
      // Scanned but not converted: 1e400 is accepted in a skipped value although parse_number
      // would refuse it.
      return scan_number(is_float, overflow, significand);
    }
    case JsonKind::None: break;
  }
  return std::unexpected(no_value_error());
}

// Reads a record as an object or, where arrays are accepted, as a list of its fields in shape
// order. `field` receives an index into shape.fields and must read that one value. It isn't called
// for absent fields, so the caller sets their defaults beforehand.
Status JsonRecordReader::read_record(const RecordShape& shape,
                                     const std::function<Status(std::size_t, JsonRecordReader&)>& field) {
  auto c = skip_whitespace();
  if (c == '{') return read_record_object(shape, field);
  if (c == '[' && arrays_ == ArrayForm::Accept) return read_record_array(shape, field);
  return invalid_type_here("struct " + std::string(shape.name));
}

Status JsonRecordReader::read_record_object(const RecordShape& shape,
                                            const std::function<Status(std::size_t, JsonRecordReader&)>& field) {
  std::vector<bool> seen(shape.fields.size(), false);
  // A fault found on a key is placed after the white space that follows it,
  // where the reader stands once it has given up on the object.
  auto key_error = [&](std::string message) {
    skip_whitespace();
    if (pos_ < text_.size() && text_[pos_] == '}') ++pos_;
    return std::unexpected(error_here(std::move(message)));
  };
  TOLVANE_TRY(read_object([&](std::string& key) -> Status {
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (shape.fields[i].key == key) index = i;
    }
    // Decided before the colon is read, so an unknown or repeated key is reported even if what
    // follows it is malformed.
    if (!index && unknown_ == UnknownKeys::Refuse) {
      if (shape.fields.empty()) return key_error("unknown field `" + key + "`, there are no fields");
      std::vector<std::string_view> names;
      for (const RecordField& f : shape.fields) names.push_back(f.key);
      return key_error("unknown field `" + key + "`, expected " + backquoted_list(names));
    }
    // Only known fields are tracked; an unknown key may repeat when unknown keys are skipped.
    if (index && seen[*index]) return key_error("duplicate field `" + key + "`");
    TOLVANE_TRY(read_colon());
    if (!index) return skip_value();
    seen[*index] = true;
    return field(*index, *this);
  }));
  // Runs after the closing brace has been consumed, so the error is placed there, and the first
  // missing field in shape order is the one named.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!seen[i] && shape.fields[i].presence == RecordField::Presence::Required) {
      return std::unexpected(error_here("missing field `" + std::string(shape.fields[i].key) + "`"));
    }
  }
  return ok();
}

Status JsonRecordReader::read_record_array(const RecordShape& shape,
                                           const std::function<Status(std::size_t, JsonRecordReader&)>& field) {
  TOLVANE_TRY(enter());
  ++pos_;
  bool ended = false;
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    // Once the list has ended, the loop goes on only to check that the remaining fields may be
    // left out.
    if (!ended) {
      TOLVANE_ASSIGN_OR_RETURN(auto more, next_element(i == 0));
      if (more) {
        TOLVANE_TRY(field(i, *this));
        continue;
      }
      ended = true;
    }
    // Stricter than the object form, which insists on Required fields alone: here every field past
    // the end must be Defaulted. With three fields and "[1]", a second field that isn't Defaulted
    // gives "invalid length 1".
    if (shape.fields[i].presence != RecordField::Presence::Defaulted) {
      ++pos_;  // the closing bracket, read before the length is judged
      return std::unexpected(error_here("invalid length " + std::to_string(i) + ", expected struct " +
                                        std::string(shape.name) + " with " + std::to_string(shape.fields.size()) +
                                        " elements"));
    }
  }
  // Every field is settled by now, so only the bracket may follow: for two fields, "[1,2,3]" fails
  // as trailing characters and "[1,2,]" as a trailing comma.
  auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
  if (*c == ',') {
    ++pos_;
    if (skip_whitespace() == ']') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
  }
  if (*c != ']') return std::unexpected(peek_error("trailing characters"));
  ++pos_;
  leave();
  return ok();
}

// To be called after the outermost value; without it, text left over after that value would go
// unnoticed.
Status JsonRecordReader::finish() {
  if (skip_whitespace()) return std::unexpected(peek_error("trailing characters"));
  return ok();
}

// JSON can't express NaN or infinity, so they are written as null, which read_f64 refuses; a
// reader of such output must test for null first.
std::string json_float_text(double v) {
  if (!std::isfinite(v)) return "null";
  // Shortest digits first, then laid out as the manifest's readers expect:
  // plain decimals for moderate exponents, d.ddde±x beyond them.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  bool negative = sci.front() == '-';
  if (negative) sci.erase(0, 1);
  auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  int exp10 = std::stoi(sci.substr(e + 1));
  if (auto dot = digits.find('.'); dot != std::string::npos) digits.erase(dot, 1);
  const int length = static_cast<int>(digits.size());
  // With the dot removed, the value is 0.digits times ten to `point`: 1234.5 gives digits "12345"
  // and point 4.
  const int point = exp10 + 1;  // digits before the decimal point
  std::string out = negative ? "-" : "";
  // 1e15 has point 16 and is written out as 1000000000000000.0, while 1e16 becomes "1e16". Zero
  // has point 1 and gives "0.0".
  if (point > 0 && point <= 16) {
    if (length <= point) {
      out += digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
  } else if (point <= 0 && point > -5) {
    // 0.00001234 has point -4, so four zeros come before its digits; 0.000001 has point -5 and
    // becomes "1e-6".
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(point - 1);
  }
  return out;
}

}  // namespace tolvane::sexp
