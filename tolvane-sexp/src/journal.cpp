#include "tolvane_sexp/journal.hpp"

#include <charconv>

#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/path_text.hpp"

namespace fs = std::filesystem;

namespace tolvane::sexp {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

const std::string kOddHex = "encoded transaction path has an odd number of hex digits";
const std::string kNonHex = "encoded transaction path contains a non-hex digit";
const std::string kUntagged = "data did not match any variant of untagged enum StoredPath";

std::string unsupported_encoding(std::string_view encoding) {
  return "transaction path encoding '" + std::string(encoding) + "' is not supported on this platform";
}

// ---- writing ----

void write_key(std::string& out, std::string_view key) {
  text::append_json_string(out, key);
  out += ':';
}

void write_stored_path(std::string& out, const StoredPath& stored) {
  if (const auto* plain = std::get_if<std::string>(&stored)) {
    text::append_json_string(out, *plain);
    return;
  }
  const auto& encoded = std::get<EncodedPath>(stored);
  out += '{';
  write_key(out, "encoding");
  text::append_json_string(out, encoded.encoding);
  out += ',';
  write_key(out, "hex");
  text::append_json_string(out, encoded.hex);
  out += '}';
}

// ---- reading ----

// A JSON reader over bytes held in memory, strict about syntax, whose
// messages end with the line and column at which it stopped.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  std::string at(std::string msg) const {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return msg + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  std::unexpected<std::string> error(std::string msg) const { return std::unexpected(at(std::move(msg))); }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool eof() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  std::size_t pos() const { return pos_; }

  std::expected<std::string, std::string> string() {
    if (eof() || peek() != '"') return error("expected a string");
    ++pos_;
    std::string out;
    for (;;) {
      if (eof()) return error("EOF while parsing a string");
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (eof()) return error("EOF while parsing a string");
      char e = s_[pos_++];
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
          auto unit = hex4();
          if (!unit) return std::unexpected(unit.error());
          char32_t cp = *unit;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u") return error("unexpected end of hex escape");
            pos_ += 2;
            auto low = hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          auto units = std::u16string();
          if (cp >= 0x10000) {
            units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
          } else {
            units += static_cast<char16_t>(cp);
          }
          out += *utf16_to_bytes(units);
          break;
        }
        default:
          return error("invalid escape");
      }
    }
    if (!text::is_valid_utf8(out)) return error("invalid unicode code point");
    return out;
  }

  // Steps over one well-formed JSON value of any type.
  std::expected<void, std::string> skip_value(int depth = 0) {
    if (depth > 128) return error("recursion limit exceeded");
    skip_ws();
    if (eof()) return error("EOF while parsing a value");
    char c = peek();
    if (c == '"') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    if (c == '{') {
      return object([&](const std::string&) { return skip_value(depth + 1); });
    }
    if (c == '[') {
      return array([&]() { return skip_value(depth + 1); });
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = number_text();
      if (!n) return std::unexpected(n.error());
      return {};
    }
    for (std::string_view lit : {"true", "false", "null"}) {
      if (s_.substr(pos_, lit.size()) == lit) {
        pos_ += lit.size();
        return {};
      }
    }
    return error("expected value");
  }

  // Reads "{ key: value, ... }", calling on_key for every key with the reader
  // positioned before the value; on_key must consume the value.
  template <typename OnKey>
  std::expected<void, std::string> object(OnKey&& on_key) {
    ++pos_;  // '{'
    skip_ws();
    if (eof()) return error("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      skip_ws();
      if (eof()) return error("EOF while parsing an object");
      if (peek() != '"') return error("key must be a string");
      auto key = string();
      if (!key) return std::unexpected(key.error());
      skip_ws();
      if (eof()) return error("EOF while parsing an object");
      if (peek() != ':') return error("expected `:`");
      ++pos_;
      skip_ws();
      if (auto v = on_key(*key); !v) return v;
      skip_ws();
      if (eof()) return error("EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return {};
      }
      return error("expected `,` or `}`");
    }
  }

  // Reads "[ value, ... ]", calling on_element with the reader positioned at
  // each element; on_element must consume it.
  template <typename OnElement>
  std::expected<void, std::string> array(OnElement&& on_element) {
    ++pos_;  // '['
    skip_ws();
    if (eof()) return error("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      skip_ws();
      if (eof()) return error("EOF while parsing a list");
      if (auto v = on_element(); !v) return v;
      skip_ws();
      if (eof()) return error("EOF while parsing a list");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return {};
      }
      return error("expected `,` or `]`");
    }
  }

  bool literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }

  // The text of a JSON number, checked for syntax.
  std::expected<std::string_view, std::string> number_text() {
    std::size_t start = pos_;
    if (!eof() && peek() == '-') ++pos_;
    if (eof() || !isdigit(peek())) return error("invalid number");
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!eof() && isdigit(peek())) ++pos_;
    }
    if (!eof() && peek() == '.') {
      ++pos_;
      if (eof() || !isdigit(peek())) return error("invalid number");
      while (!eof() && isdigit(peek())) ++pos_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
      if (eof() || !isdigit(peek())) return error("invalid number");
      while (!eof() && isdigit(peek())) ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  // What stands at the reader, for type errors ("string \"x\"", "map" ...);
  // the value is consumed.
  std::expected<std::string, std::string> describe_value() {
    skip_ws();
    if (eof()) return error("EOF while parsing a value");
    char c = peek();
    if (c == '"') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      return "string \"" + *s + "\"";
    }
    if (c == '-' || isdigit(c)) {
      auto n = number_text();
      if (!n) return std::unexpected(n.error());
      bool integral = n->find_first_of(".eE") == std::string_view::npos;
      return std::string(integral ? "integer `" : "floating point `") + std::string(*n) + "`";
    }
    std::size_t before = pos_;
    if (auto v = skip_value(); !v) return std::unexpected(v.error());
    if (c == '{') return std::string("map");
    if (c == '[') return std::string("sequence");
    return std::string(s_.substr(before, pos_ - before) == "null" ? "null" : "boolean `" +
                       std::string(s_.substr(before, pos_ - before)) + "`");
  }

  std::unexpected<std::string> type_error(std::string_view expected) {
    auto what = describe_value();
    if (!what) return std::unexpected(what.error());
    return error("invalid type: " + *what + ", expected " + std::string(expected));
  }

 private:
  static bool isdigit(char c) { return c >= '0' && c <= '9'; }

  std::expected<char32_t, std::string> hex4() {
    if (pos_ + 4 > s_.size()) return error("EOF while parsing a string");
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char h = s_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<char32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<char32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<char32_t>(h - 'A' + 10);
      else return error("invalid escape");
    }
    return v;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::unexpected<std::string> duplicate(const Reader& r, std::string_view key) {
  return r.error("duplicate field `" + std::string(key) + "`");
}
std::unexpected<std::string> missing(const Reader& r, std::string_view key) {
  return r.error("missing field `" + std::string(key) + "`");
}

std::expected<std::string, std::string> read_string_value(Reader& r, std::string_view expected = "a string") {
  if (r.eof() || r.peek() != '"') return r.type_error(expected);
  return r.string();
}

std::expected<std::uint32_t, std::string> read_version(Reader& r) {
  if (r.eof() || !(r.peek() == '-' || (r.peek() >= '0' && r.peek() <= '9'))) return r.type_error("u32");
  auto n = r.number_text();
  if (!n) return std::unexpected(n.error());
  if (n->find_first_of(".eE") != std::string_view::npos) {
    return r.error("invalid type: floating point `" + std::string(*n) + "`, expected u32");
  }
  std::uint64_t v = 0;
  auto digits = *n;
  bool negative = !digits.empty() && digits[0] == '-';
  auto [end, ec] = std::from_chars(digits.data() + (negative ? 1 : 0), digits.data() + digits.size(), v);
  (void)end;
  if (negative || ec != std::errc() || v > 0xFFFFFFFFull) {
    return r.error("invalid value: integer `" + std::string(*n) + "`, expected u32");
  }
  return static_cast<std::uint32_t>(v);
}

// A StoredPath: a string, or an object with string `encoding` and `hex`;
// anything else is the untagged-enum failure, without its inner reason.
std::expected<fs::path, std::string> read_stored_path(Reader& r) {
  if (r.eof()) return r.error("EOF while parsing a value");
  if (r.peek() == '"') {
    auto s = r.string();
    if (!s) return std::unexpected(s.error());
    return platform::utf8_path(*s);
  }
  if (r.peek() != '{') {
    if (auto v = r.skip_value(); !v) return std::unexpected(v.error());
    return r.error(kUntagged);
  }
  std::optional<std::string> encoding, hex;
  bool matches = true;
  auto read = r.object([&](const std::string& key) -> std::expected<void, std::string> {
    std::optional<std::string>* slot = key == "encoding" ? &encoding : key == "hex" ? &hex : nullptr;
    if (!slot || slot->has_value() || r.eof() || r.peek() != '"') {
      if (slot) matches = false;
      return r.skip_value();
    }
    auto s = r.string();
    if (!s) return std::unexpected(s.error());
    *slot = std::move(*s);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  if (!matches || !encoding || !hex) return r.error(kUntagged);
  auto decoded = decode_stored_path(EncodedPath{std::move(*encoding), std::move(*hex)});
  if (!decoded) return r.error(decoded.error());
  return decoded;
}

std::expected<JournalEntry, std::string> read_entry(Reader& r) {
  if (r.eof() || r.peek() != '{') return r.type_error("struct JournalEntry");
  std::optional<fs::path> path;
  std::optional<std::optional<std::string>> expected;
  std::optional<std::string> replacement;
  bool removes = false;
  std::optional<fs::path> moves_to;
  auto read = r.object([&](const std::string& key) -> std::expected<void, std::string> {
    if (key == "moves_to") {
      if (moves_to) return duplicate(r, key);
      auto p = read_stored_path(r);
      if (!p) return std::unexpected(p.error());
      moves_to = std::move(*p);
    } else if (key == "path") {
      if (path) return duplicate(r, key);
      auto p = read_stored_path(r);
      if (!p) return std::unexpected(p.error());
      path = std::move(*p);
    } else if (key == "expected") {
      if (expected) return duplicate(r, key);
      if (r.literal("null")) {
        expected = std::optional<std::string>();
        return {};
      }
      auto s = read_string_value(r);
      if (!s) return std::unexpected(s.error());
      expected = std::optional<std::string>(std::move(*s));
    } else if (key == "replacement") {
      if (replacement || removes) return duplicate(r, key);
      if (r.literal("null")) {
        removes = true;
        return {};
      }
      auto s = read_string_value(r);
      if (!s) return std::unexpected(s.error());
      replacement = std::move(*s);
    } else {
      return r.skip_value();
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  if (!path) return missing(r, "path");
  if (!replacement && !removes) return missing(r, "replacement");
  // A folder move carries no texts: its null replacement is no removal.
  if (moves_to) {
    if (!removes || (expected && *expected)) return r.error("a folder move carries no texts");
    return JournalEntry{std::move(*path), std::nullopt, std::string(), false, std::move(moves_to)};
  }
  return JournalEntry{std::move(*path), expected ? std::move(*expected) : std::nullopt,
                      removes ? std::string() : std::move(*replacement), removes};
}

std::expected<std::vector<JournalEntry>, std::string> read_entries(Reader& r) {
  if (r.eof() || r.peek() != '[') return r.type_error("a sequence");
  std::vector<JournalEntry> out;
  auto read = r.array([&]() -> std::expected<void, std::string> {
    auto entry = read_entry(r);
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

std::expected<Journal, std::string> read_journal_object(Reader& r) {
  if (r.eof() || r.peek() != '{') return r.type_error("struct Journal");
  std::optional<std::uint32_t> version;
  std::optional<std::string> id;
  std::optional<std::vector<JournalEntry>> entries;
  std::optional<fs::path> root_renamed_to;
  auto read = r.object([&](const std::string& key) -> std::expected<void, std::string> {
    if (key == "root_renamed_to") {
      if (root_renamed_to) return duplicate(r, key);
      auto p = read_stored_path(r);
      if (!p) return std::unexpected(p.error());
      root_renamed_to = std::move(*p);
    } else if (key == "version") {
      if (version) return duplicate(r, key);
      auto v = read_version(r);
      if (!v) return std::unexpected(v.error());
      version = *v;
    } else if (key == "id") {
      if (id) return duplicate(r, key);
      auto v = read_string_value(r);
      if (!v) return std::unexpected(v.error());
      id = std::move(*v);
    } else if (key == "entries") {
      if (entries) return duplicate(r, key);
      auto v = read_entries(r);
      if (!v) return std::unexpected(v.error());
      entries = std::move(*v);
    } else {
      return r.skip_value();
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  if (!version) return missing(r, "version");
  if (!id) return missing(r, "id");
  if (!entries) return missing(r, "entries");
  return Journal{*version, std::move(*id), std::move(*entries), std::move(root_renamed_to)};
}

}  // namespace

std::string encode_hex_lower(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 0xF];
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::expected<std::string, std::string> decode_hex_pairs(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::unexpected(kOddHex);
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(kNonHex);
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::expected<fs::path, std::string> path_from_wide_bytes(std::string_view encoding, std::string_view bytes) {
  if (encoding != kWideEncoding || bytes.size() % 2 != 0) return std::unexpected(unsupported_encoding(encoding));
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  // An unpaired surrogate outside the byte-escape range names no Linux path.
  auto path = path_from_utf16(units);
  if (!path) return std::unexpected(unsupported_encoding(encoding));
  return std::move(*path);
}

StoredPath encode_stored_path(const fs::path& path) {
  std::u16string units = path_to_utf16(path);
  // Valid Unicode is written as text: on Linux valid UTF-8 bytes, on Windows
  // units without an unpaired surrogate (whose UTF-8 form is then valid).
  const std::string native = platform::path_bytes(path);
  if (text::is_valid_utf8(native) && bytes_to_utf16(native) == units) return native;
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return EncodedPath{std::string(kWideEncoding), encode_hex_lower(bytes)};
}

std::expected<fs::path, std::string> decode_stored_path(const StoredPath& stored) {
  if (const auto* plain = std::get_if<std::string>(&stored)) return platform::utf8_path(*plain);
  const auto& encoded = std::get<EncodedPath>(stored);
  auto bytes = decode_hex_pairs(encoded.hex);
  if (!bytes) return std::unexpected(bytes.error());
  return path_from_wide_bytes(encoded.encoding, *bytes);
}

std::expected<Journal, std::string> parse_journal(std::string_view bytes) {
  Reader r(bytes);
  r.skip_ws();
  if (r.eof()) return r.error("EOF while parsing a value");
  auto journal = read_journal_object(r);
  if (!journal) return journal;
  r.skip_ws();
  if (!r.eof()) return r.error("trailing characters");
  return journal;
}

std::uint32_t journal_version_for(const Journal& journal) noexcept {
  if (journal.root_renamed_to) return 2;
  for (const JournalEntry& e : journal.entries)
    if (e.is_folder_move()) return 2;
  return 1;
}

std::string serialize_journal(const Journal& journal) {
  // Room for the texts and a little escaping up front, so that a journal of
  // large documents is not copied again at every doubling.
  std::size_t size = 128;
  for (const JournalEntry& e : journal.entries) {
    size += 96 + e.path.native().size() * 2 + (e.expected ? e.expected->size() : 0) + e.replacement.size();
  }
  size += size / 64;
  std::string out;
  out.reserve(size);
  out += '{';
  write_key(out, "version");
  out += std::to_string(journal.version);
  out += ',';
  write_key(out, "id");
  text::append_json_string(out, journal.id);
  out += ',';
  write_key(out, "entries");
  out += '[';
  for (std::size_t i = 0; i < journal.entries.size(); ++i) {
    const JournalEntry& e = journal.entries[i];
    if (i > 0) out += ',';
    out += '{';
    write_key(out, "path");
    write_stored_path(out, encode_stored_path(e.path));
    out += ',';
    write_key(out, "expected");
    if (e.expected) {
      text::append_json_string(out, *e.expected);
    } else {
      out += "null";
    }
    out += ',';
    write_key(out, "replacement");
    if (e.removes || e.is_folder_move()) {
      out += "null";
    } else {
      text::append_json_string(out, e.replacement);
    }
    if (e.moves_to) {
      out += ',';
      write_key(out, "moves_to");
      write_stored_path(out, encode_stored_path(*e.moves_to));
    }
    out += '}';
  }
  out += ']';
  if (journal.root_renamed_to) {
    out += ',';
    write_key(out, "root_renamed_to");
    write_stored_path(out, encode_stored_path(*journal.root_renamed_to));
  }
  out += '}';
  return out;
}

}  // namespace tolvane::sexp
