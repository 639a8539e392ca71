// The HTTP/1.1 request reader of the HTTP transport: a request's head and its
// body framing, read strictly from the bytes of one connection. A head that
// could be read two ways (two different lengths, a length beside chunked
// framing, a folded line, a bare CR) is refused, never guessed at: where
// one request ends is where the next begins, and a guess there is how a
// request hidden in another one's body gets served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::http {

// Bytes of a request head (request line, fields, empty line, and the empty
// lines a client may send before it) read at most.
inline constexpr std::size_t kHeadLimit = 64 * 1024;
inline constexpr std::size_t kFieldCountLimit = 100;

enum class BodyFraming { None, Length, Chunked };

struct RequestHead {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target up to its query
  int minor_version = 1;
  // In the order sent; names as sent, values without their surrounding blanks.
  std::vector<std::pair<std::string, std::string>> fields;

  BodyFraming framing = BodyFraming::None;
  // The announced length (Length framing); saturates for lengths beyond 64 bits.
  std::uint64_t content_length = 0;
  // The client asked to close after this request, or speaks HTTP/1.0.
  bool close = false;
  bool expect_continue = false;

  // The first field of that name (names compare without case), if any.
  const std::string* field(std::string_view name) const;
  // The values of every field of that name, in the order sent.
  std::vector<std::string_view> field_values(std::string_view name) const;
  std::size_t field_count(std::string_view name) const;
  bool announces_body() const {
    return framing == BodyFraming::Chunked || (framing == BodyFraming::Length && content_length > 0);
  }
};

// A head that cannot be served: the status to answer with and why.
struct HeadRefusal {
  int status = 400;
  std::string why;
};

// Finds the end of a head in bytes that arrive piece by piece, looking at
// each byte once. Empty lines before the request line are passed over: a
// client may send a line end after a body.
class HeadScanner {
 public:
  // Where the head ends (just past its empty line) in `buffer`, which holds
  // the bytes from the end of the previous request on and grows between calls.
  std::optional<std::size_t> end_of_head(std::string_view buffer);
  // Where the request line begins, past the empty lines before it.
  std::size_t head_start() const { return head_start_; }

 private:
  std::size_t scanned_ = 0;
  std::size_t line_start_ = 0;
  std::size_t head_start_ = 0;
};

// Reads one whole head, from its request line to its empty line.
struct HeadParse {
  std::optional<RequestHead> head;
  HeadRefusal refusal;
};
HeadParse parse_request_head(std::string_view head_text);

// Decodes a chunked body from bytes that arrive piece by piece.
class ChunkedDecoder {
 public:
  enum class State { NeedMore, Done, Invalid, TooLarge };
  explicit ChunkedDecoder(std::size_t body_limit) : limit_(body_limit) {}
  // Consumes what it can of `input`, appends the data to `body`, and says how
  // many bytes it took; after Done, the bytes left belong to the next request.
  State feed(std::string_view input, std::string& body, std::size_t& consumed);

 private:
  enum class Step { Size, Extension, SizeEnd, Data, DataEnd, Trailer };
  State fail(State s) { return failed_ = s; }
  std::size_t limit_;
  Step step_ = Step::Size;
  std::uint64_t chunk_left_ = 0;
  std::size_t size_digits_ = 0;
  std::size_t line_bytes_ = 0;     // of the current size or trailer line
  std::size_t trailer_bytes_ = 0;  // of all trailer lines
  bool trailer_line_empty_ = true;
  bool after_cr_ = false;
  State failed_ = State::NeedMore;
};

}  // namespace tolvane::http
