/*
 * Turns the raw bytes of a connection into a request head and a decoded chunked body, without
 * doing any reading itself. HeadScanner finds where a head ends, parse_request_head takes the text
 * from head_start() to that end and yields either a RequestHead or a status with a reason, and
 * ChunkedDecoder works on the bytes after a head whose framing is Chunked. The scanner and the
 * decoder keep their place between calls, so each object serves one request. The parser keeps
 * nothing and needs the whole head at once.
 */
#include "transport/http_request.hpp"

#include <algorithm>
#include <limits>

#include "tolvane_platform/text.hpp"

namespace tolvane::http {
namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty string is no token, so an empty method or field name is refused by this same test.
bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Field values may hold visible ASCII, blanks and bytes above 0x7F (which
// the Origin guard then refuses); no other control byte.
bool is_field_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Returns a view into the same bytes, empty when the input is all blanks; it lives no longer than
// they do.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The elements of a comma-separated field list, lower case, empty elements
// left out (the list syntax allows them).
std::vector<std::string> list_elements(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    auto comma = value.find(',');
    // Without a comma the count is npos and substr takes the rest. "gzip, , Chunked" gives "gzip"
    // and "chunked".
    auto element = trim_blanks(value.substr(0, comma));
    if (!element.empty()) out.push_back(text::ascii_lower(element));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

// 1*DIGIT, saturating at the largest 64-bit value.
std::optional<std::uint64_t> parse_length(std::string_view s) {
  // Signs, blanks and commas are no digits, so "+5" and "5, 5" are refused as well as an empty
  // value.
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // The test comes before the multiplication, which could wrap. With n at 1844674407370955161, a
    // digit 5 still fits and gives exactly the maximum, while a digit 6 saturates. Once n is the
    // maximum, further digits leave it there.
    n = n > (kMax - digit) / 10 ? kMax : n * 10 + digit;
  }
  return n;
}

// A refusal is recognised by its missing head.
HeadParse refuse(int status, std::string why) { return HeadParse{std::nullopt, HeadRefusal{status, std::move(why)}}; }

}  // namespace

// The pointer leads into `fields`, so it holds only while that vector is left unchanged.
const std::string* RequestHead::field(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (text::equals_ignore_ascii_case(n, name)) return &v;
  return nullptr;
}

// The views point into the stored values and become invalid when `fields` changes.
std::vector<std::string_view> RequestHead::field_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields)
    if (text::equals_ignore_ascii_case(n, name)) out.push_back(v);
  return out;
}

std::size_t RequestHead::field_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(fields.begin(), fields.end(),
                    [&](const auto& f) { return text::equals_ignore_ascii_case(f.first, name); }));
}

// The kept offsets count from the start of `buffer`, so nothing may be dropped from its front
// between calls. For "\r\nGET / HTTP/1.1\r\n\r\n" the first line end moves head_start_ to 2, the
// request line ends at 18, and the empty line there makes the result 20.
std::optional<std::size_t> HeadScanner::end_of_head(std::string_view buffer) {
  for (std::size_t i = scanned_; i < buffer.size(); ++i) {
    if (buffer[i] != '\n') continue;
    std::size_t length = i - line_start_;
    bool empty = length == 0 || (length == 1 && buffer[line_start_] == '\r');
    // As long as no line with content has been seen, both starts are equal and move on together.
    // After the request line they differ, so the next empty line ends the head.
    if (empty && line_start_ == head_start_) {
      head_start_ = i + 1;
    } else if (empty) {
      scanned_ = i + 1;
      return i + 1;
    }
    line_start_ = i + 1;
  }
  scanned_ = buffer.size();
  return std::nullopt;
}

HeadParse parse_request_head(std::string_view head_text) {
  // Lines end in LF, with one CR before it allowed; a CR anywhere else
  // could end a line for one reader and not for another.
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < head_text.size();) {
    auto nl = head_text.find('\n', start);
    if (nl == std::string_view::npos) return refuse(400, "the request head does not end with an empty line");
    std::string_view line = head_text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return refuse(400, "a bare carriage return in the request head");
    lines.push_back(line);
    start = nl + 1;
  }
  // The size is tested first because back() on an empty vector is undefined. A lone empty line is
  // refused too, as it holds no request line.
  if (lines.size() < 2 || !lines.back().empty()) return refuse(400, "the request head does not end with an empty line");
  lines.pop_back();

  RequestHead head;
  // request-line = method SP request-target SP HTTP-version
  std::string_view request_line = lines.front();
  auto first = request_line.find(' ');
  // A missing first space is passed on as npos, so the one test below covers no space and one
  // space; its second half refuses a third.
  auto second = first == std::string_view::npos ? first : request_line.find(' ', first + 1);
  if (second == std::string_view::npos || request_line.find(' ', second + 1) != std::string_view::npos)
    return refuse(400, "the request line is not a method, a target and a version apart by single spaces");
  std::string_view method = request_line.substr(0, first);
  std::string_view target = request_line.substr(first + 1, second - first - 1);
  std::string_view version = request_line.substr(second + 1);
  if (!is_token(method)) return refuse(400, "the request method is not a token");
  if (target.empty() || !std::all_of(target.begin(), target.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7F;
      }))
    return refuse(400, "the request target holds a byte that is not visible ASCII");
  // The length is tested first, which keeps the indexes 5 to 7 in range. "HTTP/11" is malformed
  // and gets 400, while "HTTP/2.0" is well formed and gets 505 below.
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9')
    return refuse(400, "the request line does not end with an HTTP version");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse(505, "only HTTP/1.1 and HTTP/1.0 are served");
  head.method = method;
  head.target = target;
  // A target without a query gives npos here and becomes the path whole; "/a?b=1" gives "/a".
  head.path = target.substr(0, target.find('?'));
  head.minor_version = version[7] - '0';

  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) return refuse(400, "an empty line inside the request head");
    if (is_blank(line.front())) return refuse(400, "a folded field line (one that begins with a blank)");
    // Only the first colon separates, so "Host: localhost:8080" keeps its port in the value.
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return refuse(400, "a field line without a colon");
    std::string_view name = line.substr(0, colon);
    if (!is_token(name)) return refuse(400, "a field name that is not a token (or has blanks before its colon)");
    std::string_view value = trim_blanks(line.substr(colon + 1));
    if (!std::all_of(value.begin(), value.end(), [](char c) { return is_field_value_byte(static_cast<unsigned char>(c)); }))
      return refuse(400, "a field value with a control byte");
    // Tested before the field is added: the hundredth is kept and the next one refused.
    if (head.fields.size() == kFieldCountLimit) return refuse(431, "more than 100 header fields");
    head.fields.emplace_back(name, value);
  }

  const bool http10 = head.minor_version == 0;
  std::size_t hosts = head.field_count("Host");
  // HTTP/1.0 may leave Host out, but two of them are refused in either version.
  if (hosts > 1 || (hosts == 0 && !http10)) return refuse(400, "an HTTP/1.1 request needs exactly one Host field");

  // Body framing, by the one rule that leaves no doubt: chunked alone, or one
  // decimal length (repeated only as the same number), never both.
  std::vector<std::string> codings;
  // Kept apart from `codings`, because a Transfer-Encoding with an empty value adds no coding and
  // must still be refused, not taken for a request without a body.
  bool has_transfer_encoding = false;
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : head.fields) {
    if (text::equals_ignore_ascii_case(name, "Transfer-Encoding")) {
      has_transfer_encoding = true;
      for (auto& c : list_elements(value)) codings.push_back(std::move(c));
    } else if (text::equals_ignore_ascii_case(name, "Content-Length")) {
      auto n = parse_length(value);
      if (!n) return refuse(400, "a Content-Length that is not a decimal number");
      // The numbers are compared, not their text, so "5" and "05" agree.
      if (length && *length != *n) return refuse(400, "two different Content-Length fields");
      length = n;
    }
  }
  if (has_transfer_encoding) {
    if (http10) return refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
    if (length) return refuse(400, "both Transfer-Encoding and Content-Length");
    // Codings of several fields count as one list in the order sent. "chunked, gzip" gets 400
    // since the body's end could not be found; "gzip, chunked" gets 501 below.
    if (codings.empty() || codings.back() != "chunked") return refuse(400, "a Transfer-Encoding that does not end with chunked");
    if (codings.size() > 1) return refuse(501, "transfer codings other than chunked are not served");
    head.framing = BodyFraming::Chunked;
  } else if (length) {
    head.framing = BodyFraming::Length;
    head.content_length = *length;
  }

  // HTTP/1.0 closes whatever its Connection field says, since the loop below can only set the
  // flag, not clear it.
  head.close = http10;
  for (const auto& [name, value] : head.fields) {
    if (text::equals_ignore_ascii_case(name, "Connection")) {
      for (const auto& option : list_elements(value))
        if (option == "close") head.close = true;
    } else if (text::equals_ignore_ascii_case(name, "Expect") && !http10) {
      if (text::ascii_lower(value) == "100-continue") head.expect_continue = true;
    }
  }
  // The refusal left beside a good head still carries its default status 400, so callers must look
  // at `head` first.
  return HeadParse{std::move(head), {}};
}

// A state machine whose whole position is in the members, so input may be split at any byte.
// "3\r\nabc\r\n0\r\n\r\n" appends "abc" and ends in Done with 13 bytes consumed.
ChunkedDecoder::State ChunkedDecoder::feed(std::string_view input, std::string& body, std::size_t& consumed) {
  constexpr std::size_t kSizeLineLimit = 4096;
  // Stays 0 when the input turns out Invalid, even if data was already appended to `body`.
  consumed = 0;
  // Despite its name, failed_ also holds Done: after any final state each further call gives the
  // same answer and takes nothing.
  if (failed_ != State::NeedMore) return failed_;
  std::size_t i = 0;
  // A line end is LF or CR LF; a CR must be followed by its LF.
  auto line_end = [&](char c, bool& ended) -> bool {
    ended = false;
    // The flag is a member because a CR can be the last byte of one input and its LF the first of
    // the next.
    if (after_cr_) {
      if (c != '\n') return false;
      after_cr_ = false;
      ended = true;
      return true;
    }
    if (c == '\r') {
      after_cr_ = true;
      return true;
    }
    if (c == '\n') ended = true;
    return true;
  };
  while (i < input.size()) {
    char c = input[i];
    auto u = static_cast<unsigned char>(c);
    bool ended = false;
    switch (step_) {
      case Step::Size:
      case Step::Extension:
      case Step::SizeEnd: {
        // Counts the line end too, and runs on across calls, so an endless extension cannot keep
        // the decoder busy.
        if (++line_bytes_ > kSizeLineLimit) return fail(State::Invalid);
        if (c == '\r' || c == '\n' || after_cr_) {
          if (!line_end(c, ended)) return fail(State::Invalid);
          ++i;
          if (!ended) break;
          if (size_digits_ == 0) return fail(State::Invalid);
          line_bytes_ = 0;
          // A size of zero marks the last chunk; trailer lines follow, ended by an empty one.
          if (chunk_left_ == 0) {
            step_ = Step::Trailer;
            trailer_line_empty_ = true;
            break;
          }
          // Compares with the room left, since adding a size of up to 64 bits to the body's length
          // could wrap. With a limit of 10 and 8 bytes in `body`, a chunk of 2 passes and one of 3
          // is TooLarge before any of its data is appended.
          if (chunk_left_ > limit_ - std::min<std::uint64_t>(limit_, body.size())) {
            consumed = i;
            return fail(State::TooLarge);
          }
          step_ = Step::Data;
          break;
        }
        if (step_ == Step::Size) {
          int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                     : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
          if (digit >= 0) {
            // Sixteen hex digits fill 64 bits exactly, so the next line cannot overflow; leading
            // zeros count as digits. "1a" gives 1 * 16 + 10 = 26.
            if (++size_digits_ > 16) return fail(State::Invalid);
            chunk_left_ = chunk_left_ * 16 + static_cast<std::uint64_t>(digit);
          } else if (c == ';' || is_blank(c)) {
            if (size_digits_ == 0) return fail(State::Invalid);
            step_ = c == ';' ? Step::Extension : Step::SizeEnd;
          } else {
            return fail(State::Invalid);
          }
        } else if (step_ == Step::SizeEnd) {
          // Blanks after the size, then an extension or the line end.
          if (c == ';') step_ = Step::Extension;
          else if (!is_blank(c)) return fail(State::Invalid);
        } else if (!is_field_value_byte(u)) {
          return fail(State::Invalid);
        }
        ++i;
        break;
      }
      case Step::Data: {
        // chunk_left_ is above zero in this step, so at least one byte is taken and the loop moves
        // on. Line ends inside the data are plain content.
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, input.size() - i));
        body.append(input.data() + i, take);
        chunk_left_ -= take;
        i += take;
        if (chunk_left_ == 0) step_ = Step::DataEnd;
        break;
      }
      case Step::DataEnd: {
        if (!(c == '\r' || c == '\n') && !after_cr_) return fail(State::Invalid);
        if (!line_end(c, ended)) return fail(State::Invalid);
        ++i;
        if (ended) {
          step_ = Step::Size;
          // chunk_left_ needs no reset, as the Data step has counted it down to zero.
          size_digits_ = 0;
          line_bytes_ = 0;
        }
        break;
      }
      case Step::Trailer: {
        // Summed over all trailer lines, so many short lines meet the same limit as one long line.
        if (++trailer_bytes_ > kHeadLimit) return fail(State::Invalid);
        if (c == '\r' || c == '\n' || after_cr_) {
          if (!line_end(c, ended)) return fail(State::Invalid);
          ++i;
          if (!ended) break;
          // True from the start, so "0\r\n\r\n" ends the body at once; after a trailer field, it
          // takes another, empty line.
          if (trailer_line_empty_) {
            consumed = i;
            return failed_ = State::Done;
          }
          trailer_line_empty_ = true;
          break;
        }
        // Trailer fields are read past, not used; a folded line or a
        // control byte in them is refused as in the head.
        if (trailer_line_empty_ && is_blank(c)) return fail(State::Invalid);
        if (!is_field_value_byte(u)) return fail(State::Invalid);
        trailer_line_empty_ = false;
        ++i;
        break;
      }
    }
  }
  // All of the input is used here, so the caller must pass only new bytes next time.
  consumed = i;
  return State::NeedMore;
}

}  // namespace tolvane::http
