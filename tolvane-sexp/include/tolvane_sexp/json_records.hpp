// The strict reader of the JSON records tolvane takes from files and peers
// (its own transaction journal, the routing manifest, the native bridge's
// registration and answers, the JLCPCB correction policy). It reads the text
// directly, value by value, in the place of a JSON library, because a
// library keeps the last of two equal keys and every fault here must be
// reported where the reader stood when it met it. Its messages are those of
// the Rust readers whose files these are, so a message names the same fault
// in the same words wherever it comes from:
//
//   missing field `k`                      duplicate field `k`
//   unknown field `k`, expected one of `a`, `b`, `c`
//   invalid type: string "x", expected u32   invalid value: integer `-1`, expected u64
//   invalid length 2, expected struct ManifestLayer with 3 elements
//   trailing characters
//
// each followed by " at line L column C" (lines from 1; the column counts the
// bytes of the line up to and including the last one read, or, for a fault of
// the text itself, the byte looked at). A record may also be given as a JSON
// array of its values in declaration order, unless the reader was told to
// refuse that form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tolvane_platform/error.hpp"

namespace tolvane::sexp {

// What a record does with a key it does not declare.
enum class UnknownKeys : std::uint8_t {
  Refuse,  // "unknown field `k`, expected one of ..."
  Skip,    // the value is read (it must be well-formed JSON) and dropped
};

// Whether a record may also come as a JSON array of its values.
enum class ArrayForm : std::uint8_t {
  Accept,  // [v1, v2, ...] in declaration order
  Refuse,  // "invalid type: sequence, expected struct Name"
};

// What a value is, told by the byte it starts with.
enum class JsonKind : std::uint8_t { Null, Boolean, Number, String, Sequence, Map, None };

struct RecordField {
  enum class Presence : std::uint8_t {
    Required,   // a missing key is "missing field `k`"
    Optional,   // may be absent from an object; an array must still hold it
    Defaulted,  // may be absent from an object and from the end of an array
  };
  std::string_view key;
  Presence presence = Presence::Required;
};

// A record type: its name as the messages give it ("Manifest") and its keys
// in declaration order (the order of the array form and of the messages).
struct RecordShape {
  std::string_view name;
  std::span<const RecordField> fields;
};

class JsonRecordReader {
 public:
  explicit JsonRecordReader(std::string_view text, UnknownKeys unknown = UnknownKeys::Refuse,
                            ArrayForm arrays = ArrayForm::Accept);

  // The kind of the next value (None at the end of the text, or before a
  // byte that starts no value); nothing is read but white space.
  JsonKind peek_kind();

  // Leaf values; each reads the next value of the text.
  Status read_u32(std::uint32_t& out);
  Status read_u64(std::uint64_t& out);
  Status read_i64(std::int64_t& out);
  Status read_f64(double& out);  // any JSON number
  Status read_string(std::string& out);
  Status read_bool(bool& out);
  // A string that must be one of `names`; its index. Any other text is
  // "unknown variant `x`, expected one of ...".
  Status read_variant(std::span<const std::string_view> names, std::size_t& index);

  // null reads as absent; anything else through `inner`.
  template <typename T, typename Inner>
  Status read_optional(std::optional<T>& out, Inner inner) {
    if (peek_null()) return read_null();
    T value{};
    TOLVANE_TRY(inner(*this, value));
    out = std::move(value);
    return ok();
  }

  // An array; `element` reads each element in turn.
  Status read_sequence(const std::function<Status(JsonRecordReader&)>& element);

  // An object whose keys are not declared: `entry` is called with each key
  // in text order, repeated ones included, and must read its value.
  Status read_map(const std::function<Status(const std::string&, JsonRecordReader&)>& entry);

  // A value of any type, read and dropped; it must be well-formed JSON. A
  // number is checked for its form only, not for its range.
  Status skip_value();

  // A record given as an object or as an array of its values: `field` is
  // called with the index of each declared field present, in text order, and
  // must read its value. Keys that the shape does not declare are refused or
  // skipped, and the array form taken or refused, as the reader was told.
  Status read_record(const RecordShape& shape, const std::function<Status(std::size_t, JsonRecordReader&)>& field);

  // After the root value: nothing but white space may follow.
  Status finish();

  // An error at the reader's place: the message and " at line L column C".
  Error error_here(std::string message) const;

 private:
  bool peek_null();
  Status read_null();
  Status read_ident(std::string_view word);
  std::optional<char> skip_whitespace();
  Error error_at(std::string message, std::size_t consumed) const;
  Error peek_error(std::string message) const;
  Error no_value_error() const;
  Status parse_string(std::string& out);
  struct Number;
  Status scan_number(bool& is_float, bool& overflow, std::uint64_t& significand);
  Result<Number> parse_number();
  Status invalid_type_here(std::string_view expected);
  Status read_object(const std::function<Status(std::string&)>& member);
  Status read_colon();
  Result<bool> next_element(bool first);
  Status read_record_object(const RecordShape& shape, const std::function<Status(std::size_t, JsonRecordReader&)>& field);
  Status read_record_array(const RecordShape& shape, const std::function<Status(std::size_t, JsonRecordReader&)>& field);
  Status enter();
  void leave() { --depth_; }

  std::string_view text_;
  std::size_t pos_ = 0;
  UnknownKeys unknown_;
  ArrayForm arrays_;
  int depth_ = 0;
};

// Reads one whole text as a single value through `read` and refuses anything
// but white space after it.
template <typename Read>
Status read_json_text(std::string_view text, UnknownKeys unknown, ArrayForm arrays, Read read) {
  JsonRecordReader reader(text, unknown, arrays);
  TOLVANE_TRY(read(reader));
  return reader.finish();
}
template <typename Read>
Status read_json_text(std::string_view text, UnknownKeys unknown, Read read) {
  return read_json_text(text, unknown, ArrayForm::Accept, std::move(read));
}

// For the files whose text is fixed to the byte: the shortest text that
// reads back as the same double, always with a fraction or an exponent
// (90.0, 0.1, 1e-7, 1e16); null when not finite.
std::string json_float_text(double value);

}  // namespace tolvane::sexp
