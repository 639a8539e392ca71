// The bridge's records, read strictly, and the address rule.
#include <algorithm>
#include <cmath>
#include <utility>

#include "tolvane_core/routing/bridge/native_bridge.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/json_records.hpp"

namespace tolvane::core::routing {

using sexp::JsonRecordReader;
using sexp::RecordField;
using sexp::RecordShape;

namespace {

// The position of each name is the index the reader's switch receives, here and in the two lists
// below. Reordering a list without its switch would store values in the wrong members.
constexpr RecordField kRegistrationFields[] = {
    {"protocol_version"}, {"pid"}, {"address"}, {"token"}, {"started_at_unix"}};
constexpr RecordField kStatusFields[] = {{"success"}, {"protocol_version"}, {"pid"}, {"native_specctra_export"}};
constexpr RecordField kExportFields[] = {{"success"},    {"protocol_version"}, {"pid"},
                                         {"board_path"}, {"dsn_path"},         {"dsn_bytes"}};
constexpr RecordShape kRegistrationShape{"Registration", kRegistrationFields};
constexpr RecordShape kStatusShape{"StatusResponse", kStatusFields};
constexpr RecordShape kExportShape{"ExportResponse", kExportFields};

// Joins a shape to its field callback: for each field the reader hands over the index, and the
// callback stores the value in the matching member of out. A key outside the shape is refused, and
// a partly filled record is not returned on error.
template <typename Record, typename Field>
Result<Record> read_record_text(std::string_view text, const RecordShape& shape, Field field) {
  Record out;
  TOLVANE_TRY(sexp::read_json_text(text, sexp::UnknownKeys::Refuse, [&](JsonRecordReader& r) {
    return r.read_record(shape, [&](std::size_t i, JsonRecordReader& v) { return field(out, i, v); });
  }));
  return out;
}

}  // namespace

// Settles just the form and number types; whether the values are acceptable is left to
// validate_bridge_registration.
Result<Registration> read_bridge_registration(std::string_view text) {
  return read_record_text<Registration>(text, kRegistrationShape, [](Registration& r, std::size_t i, JsonRecordReader& v) -> Status {
    switch (i) {
      case 0: return v.read_u32(r.protocol_version);
      case 1: return v.read_u32(r.pid);
      case 2: return v.read_string(r.address);
      case 3: return v.read_string(r.token);
      default: return v.read_f64(r.started_at_unix);
    }
  });
}

Result<StatusResponse> read_status_response(std::string_view body) {
  return read_record_text<StatusResponse>(body, kStatusShape, [](StatusResponse& r, std::size_t i, JsonRecordReader& v) -> Status {
    switch (i) {
      case 0: return v.read_bool(r.success);
      case 1: return v.read_u32(r.protocol_version);
      case 2: return v.read_u32(r.pid);
      default: return v.read_bool(r.native_specctra_export);
    }
  });
}

Result<ExportResponse> read_export_response(std::string_view body) {
  return read_record_text<ExportResponse>(body, kExportShape, [](ExportResponse& r, std::size_t i, JsonRecordReader& v) -> Status {
    switch (i) {
      case 0: return v.read_bool(r.success);
      case 1: return v.read_u32(r.protocol_version);
      case 2: return v.read_u32(r.pid);
      case 3: return v.read_string(r.board_path);
      case 4: return v.read_string(r.dsn_path);
      // Read as 64 bits because it is compared with the file's size on disk.
      default: return v.read_u64(r.dsn_bytes);
    }
  });
}

// The key is fixed text, so just the path goes through the JSON string writer, which supplies the
// quotes. The caller has already checked that the path is UTF-8.
std::string write_export_request(std::string_view board_path) {
  std::string out = "{\"expected_board\":";
  text::append_json_string(out, board_path);
  out += '}';
  return out;
}

// ---- the address ----

namespace {

using text::ascii_lower;
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is no hex digit. Callers also use it for decimal and octal, by
// comparing the result with their radix.
int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes in a single pass, so %2541 becomes %41 and is not decoded again. An incomplete or
// malformed escape is kept as written, and parse_host then refuses it for its percent sign.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One part of an IPv4 host: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part is no number, yet a bare 0x counts as zero through the second empty test. The
  // prefix sets the radix: 010 is 8, 0x7f is 127, and 08 fails because 8 is not an octal digit.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    // Stops long digit strings before the 64-bit value can overflow. The returned 2^40 lies above
    // the largest limit parse_ipv4 applies, 2^32, so such a part is refused there.
    if (value > (std::uint64_t(1) << 40)) return std::uint64_t(1) << 40;  // already out of range
    value = value * std::uint64_t(radix) + std::uint64_t(d);
  }
  return value;
}

// Yields at least one part, even for an empty host, so callers may use back() at once. A trailing
// dot yields an empty last part. The parts are views into the host text.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be an IPv4 address. An all-digit last part counts even when it is
// not a valid number, so a.08 goes to parse_ipv4 and is refused there instead of being accepted as
// a name.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

// Accepts one to four parts and writes them back as four decimal bytes, so that different
// spellings of an address compare equal as text.
Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  // The last part fills all the bytes the earlier ones leave. With 127.1 there are two parts, so
  // the last must be below 2^24; 127 shifted by 24 plus 1 gives 127.0.0.1. With four parts the
  // limit is 256.
  if (numbers.back() >= (std::uint64_t(1) << (8 * (5 - numbers.size())))) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

Result<std::string> parse_host(std::string_view text, bool special) {
  if (text.empty()) return fail("empty host");
  if (text.front() == '[') {
    if (text.back() != ']') return fail("invalid IPv6 address");
    return std::string(text);  // kept as written; never the loopback the rule asks for
  }
  if (!special) return std::string(text);
  std::string domain;
  // Decoding comes before the character test, so a%2fb is refused for the slash it hides.
  // Lower-casing here also lets an 0X prefix and upper-case hex digits reach the IPv4 step in one
  // form.
  for (char c : percent_decode(text)) domain += ascii_lower(c);
  // The explicit length is needed because the list starts with a NUL, where a plain C string would
  // end.
  static constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|%", 19};
  for (char c : domain) {
    if (kForbidden.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("invalid domain character");
    }
  }
  if (domain.empty()) return fail("empty host");
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// Splits the path and resolves dot segments, including their percent-encoded forms. For /a/../b/.
// it adds a, drops it, adds b, then adds an empty last segment, giving /b/. A double dot at the
// root has nothing to drop and is ignored.
std::string normalize_path(std::string_view raw, bool special) {
  std::vector<std::string> segments;
  std::size_t i = 0;
  if (!raw.empty() && (raw[0] == '/' || (special && raw[0] == '\\'))) i = 1;
  std::string current;
  auto is_dot = [](std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; };
  auto is_dotdot = [](std::string s) {
    for (char& c : s) c = ascii_lower(c);
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
  };
  // Runs one step past the last character so that the final segment is handled too. An empty path
  // therefore yields one empty segment, which is written as a single slash.
  for (;; ++i) {
    bool end = i >= raw.size();
    bool separator = !end && (raw[i] == '/' || (special && raw[i] == '\\'));
    if (end || separator) {
      if (is_dotdot(current)) {
        if (!segments.empty()) segments.pop_back();
        if (end) segments.emplace_back();
      } else if (is_dot(current)) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(current);
      }
      current.clear();
      if (end) break;
    } else {
      current += raw[i];
    }
  }
  std::string out;
  for (const std::string& s : segments) out += "/" + s;
  if (out.empty()) out = "/";
  return out;
}

}  // namespace

// Takes the text apart from the outside in: scheme, authority, credentials, port, host, fragment,
// query, path. The views point into the local text, so each part is copied into the result.
Result<ParsedUrl> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and line
  // breaks anywhere.
  std::size_t first = 0, last = input.size();
  while (first < last && static_cast<unsigned char>(input[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(input[last - 1]) <= 0x20) --last;
  std::string text;
  for (char c : input.substr(first, last - first)) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  ParsedUrl url;
  std::size_t colon = text.find(':');
  bool scheme_ok = colon != std::string::npos && colon > 0 && ascii_alpha(text[0]);
  for (std::size_t i = 1; scheme_ok && i < colon; ++i) {
    char c = text[i];
    scheme_ok = ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.';
  }
  if (!scheme_ok) return fail("relative URL without a base");
  for (std::size_t i = 0; i < colon; ++i) url.scheme += ascii_lower(text[i]);
  const bool special = url.scheme == "http" || url.scheme == "https" || url.scheme == "ws" || url.scheme == "wss" ||
                       url.scheme == "ftp" || url.scheme == "file";
  std::string_view rest = std::string_view(text).substr(colon + 1);
  if (!special) {
    // Outside the special schemes nothing here is a loopback endpoint; the
    // rule refuses it on its scheme.
    return url;
  }
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // A backslash ends the authority just as a slash does. Without any of these characters the whole
  // rest is the authority and the path becomes a single slash.
  std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    std::size_t sep = info.find(':');
    url.username = std::string(info.substr(0, sep));
    if (sep != std::string_view::npos) url.password = std::string(info.substr(sep + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host_text = authority;
  std::size_t port_colon = std::string_view::npos;
  {
    // Colons inside brackets belong to an IPv6 host, so in [::1]:5000 the port starts after the
    // closing bracket.
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        port_colon = i;
        break;
      }
    }
  }
  if (port_colon != std::string_view::npos) {
    host_text = authority.substr(0, port_colon);
    std::string_view port_text = authority.substr(port_colon + 1);
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!ascii_digit(c)) return fail("invalid port number");
        port = port * 10 + std::uint32_t(c - '0');
        // Testing after each digit keeps the number small enough that the multiplication cannot
        // overflow, however many digits follow.
        if (port > 65535) return fail("invalid port number");
      }
      // A default port is left unset, as if it had not been written. An http address with port 80
      // is therefore refused by validate_bridge_registration, which requires a port.
      if (!(url.scheme == "http" && port == 80) && !(url.scheme == "https" && port == 443)) {
        url.port = std::uint16_t(port);
      }
    }
  }
  TOLVANE_ASSIGN_OR_RETURN(auto host, parse_host(host_text, special));
  url.host = std::move(host);
  // The fragment is cut off before the query is looked for, because a question mark after #
  // belongs to the fragment: /a#b?c has no query.
  std::size_t fragment_at = after.find('#');
  if (fragment_at != std::string_view::npos) {
    url.fragment = std::string(after.substr(fragment_at + 1));
    after = after.substr(0, fragment_at);
  }
  std::size_t query_at = after.find('?');
  if (query_at != std::string_view::npos) {
    // Set even when nothing follows the question mark, so an address ending in a bare ? still
    // counts as having a query and is refused.
    url.query = std::string(after.substr(query_at + 1));
    after = after.substr(0, query_at);
  }
  url.path = normalize_path(after, special);
  return url;
}

// Must pass before the client sends anything, since the token goes to whatever address the
// registration names. The negated comparison on the start time refuses zero and negative values.
Status validate_bridge_registration(const Registration& r) {
  if (r.protocol_version != 1 || r.pid == 0 || r.token.size() < 32 || !std::isfinite(r.started_at_unix) ||
      !(r.started_at_unix > 0)) {
    return fail("native bridge registration is invalid or incompatible");
  }
  auto url = parse_url(r.address);
  if (!url) return fail(Error("parse native bridge address").caused_by(std::move(url).error()));
  if (url->scheme != "http" || url->host != "127.0.0.1" || !url->port || url->path != "/" || url->query ||
      url->fragment || !url->username.empty() || !url->password.empty()) {
    return fail("native bridge address is not a plain IPv4 loopback endpoint");
  }
  return ok();
}

}  // namespace tolvane::core::routing
