/*
 * Converts a Journal to JSON text and back. Writing appends the keys by hand in a fixed order,
 * while reading goes through record shapes whose callbacks fill the Journal in place. Paths pass
 * through encode_stored_path and decode_stored_path in both directions: as plain text where that
 * is exact, otherwise as hex of UTF-16 units. The version is written and read as it stands, so a
 * caller building a journal has to set it, for which journal_version_for gives the lowest fitting
 * number.
 */
#include "tolvane_sexp/journal.hpp"

#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/json_records.hpp"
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

// The two forms are told apart on reading by their JSON kind alone: a string is the path itself,
// an object is an encoded one.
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

// Its records are read in the one form they are written in, as objects, and
// keys they do not declare are passed over: what a reader must understand to
// apply a journal is marked by its version instead (see journal.hpp).
using Presence = RecordField::Presence;
// The position of a field in this table is the index its callback switches on, so reordering or
// inserting a field means changing the cases in read_journal_object too. The entry table below is
// tied to read_entry in the same way.
constexpr RecordField kJournalFields[] = {
    {"version"}, {"id"}, {"entries"}, {"root_renamed_to", Presence::Optional}};
constexpr RecordField kEntryFields[] = {
    {"path"}, {"expected", Presence::Optional}, {"replacement"}, {"moves_to", Presence::Optional}};
constexpr RecordShape kJournalShape{"Journal", kJournalFields};
constexpr RecordShape kEntryShape{"JournalEntry", kEntryFields};

Status read_text_or_null(JsonRecordReader& r, std::optional<std::string>& out) {
  return r.read_optional(out, [](JsonRecordReader& v, std::string& s) { return v.read_string(s); });
}

// A StoredPath: a string, or an object with string `encoding` and `hex`.
// The value is read whole first, as an untagged enum is: anything else that
// is well-formed JSON is the untagged-enum failure, without its inner reason.
Status read_stored_path(JsonRecordReader& r, fs::path& out) {
  const JsonKind kind = r.peek_kind();
  if (kind == JsonKind::String) {
    std::string text;
    TOLVANE_TRY(r.read_string(text));
    out = platform::utf8_path(text);
    return ok();
  }
  if (kind != JsonKind::Map) {
    TOLVANE_TRY(r.skip_value());
    return fail(r.error_here(kUntagged));
  }
  std::optional<std::string> encoding, hex;
  bool matches = true;
  // A mismatch is only noted while the object is read to its end, so malformed JSON later in it is
  // still reported as such.
  TOLVANE_TRY(r.read_map([&](const std::string& key, JsonRecordReader& v) -> Status {
    std::optional<std::string>* slot = key == "encoding" ? &encoding : key == "hex" ? &hex : nullptr;
    // A repeated key finds its slot already filled and counts as a mismatch, as does a value that
    // is not a string. Other keys have no slot and are skipped.
    if (slot && !slot->has_value() && v.peek_kind() == JsonKind::String) {
      std::string text;
      TOLVANE_TRY(v.read_string(text));
      *slot = std::move(text);
      return ok();
    }
    if (slot) matches = false;
    return v.skip_value();
  }));
  if (!matches || !encoding || !hex) return fail(r.error_here(kUntagged));
  auto decoded = decode_stored_path(EncodedPath{std::move(*encoding), std::move(*hex)});
  if (!decoded) return fail(r.error_here(decoded.error().message()));
  out = std::move(*decoded);
  return ok();
}

// Reads the replacement into a local optional first, because null and an empty string mean
// different things: null sets removes, while "" leaves removes false and gives an empty
// replacement text.
Status read_entry(JsonRecordReader& r, JournalEntry& out) {
  std::optional<std::string> replacement;
  TOLVANE_TRY(r.read_record(kEntryShape, [&](std::size_t field, JsonRecordReader& v) -> Status {
    switch (field) {
      case 0: return read_stored_path(v, out.path);
      case 1: return read_text_or_null(v, out.expected);
      case 2: return read_text_or_null(v, replacement);
      default: return read_stored_path(v, out.moves_to.emplace());
    }
  }));
  out.removes = !replacement;
  // A folder move carries no texts: its null replacement is no removal.
  if (out.moves_to) {
    // At this point removes only says that the replacement was null, which a folder move requires;
    // it is cleared below so that the entry is not taken for a removal.
    if (!out.removes || out.expected) return fail(r.error_here("a folder move carries no texts"));
    out.removes = false;
    return ok();
  }
  out.replacement = std::move(replacement).value_or(std::string());
  return ok();
}

Status read_journal_object(JsonRecordReader& r, Journal& out) {
  return r.read_record(kJournalShape, [&](std::size_t field, JsonRecordReader& v) -> Status {
    switch (field) {
      case 0: return v.read_u32(out.version);
      case 1: return v.read_string(out.id);
      case 2:
        // The entry is added before it is read, so a failure leaves a partly filled one behind;
        // parse_journal then returns the error and drops the whole journal.
        return v.read_sequence([&](JsonRecordReader& e) { return read_entry(e, out.entries.emplace_back()); });
      default: return read_stored_path(v, out.root_renamed_to.emplace());
    }
  });
}

}  // namespace

std::string encode_hex_lower(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Without the unsigned cast, a byte such as 0xE9 could be negative and index outside the digit
    // table. As unsigned it gives 14 and 9, hence "e9".
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 0xF];
  }
  return out;
}

namespace {
// Returns -1 for anything but a hex digit, so the caller must test the sign before combining two
// values. Upper case is accepted although encode_hex_lower never writes it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Each pair gives one byte, high digit first: "4f" is 4 and 15, so (4 << 4) | 15 = 0x4F. Empty
// input gives an empty string.
Result<std::string> decode_hex_pairs(std::string_view hex) {
  if (hex.size() % 2 != 0) return fail(kOddHex);
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail(kNonHex);
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

// Joins the bytes into 16-bit units, low byte first: 0x80 then 0xDC gives 0xDC80. An odd byte
// count cannot form whole units and is refused with the same error as an unknown encoding.
Result<fs::path> path_from_wide_bytes(std::string_view encoding, std::string_view bytes) {
  if (encoding != kWideEncoding || bytes.size() % 2 != 0) return fail(unsupported_encoding(encoding));
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  // An unpaired surrogate outside the byte-escape range names no Linux path.
  auto path = path_from_utf16(units);
  if (!path) return fail(unsupported_encoding(encoding));
  return std::move(*path);
}

StoredPath encode_stored_path(const fs::path& path) {
  std::u16string units = path_to_utf16(path);
  // Valid Unicode is written as text: on Linux valid UTF-8 bytes, on Windows
  // units without an unpaired surrogate (whose UTF-8 form is then valid).
  const std::string native = platform::path_bytes(path);
  // Text is used only if converting these bytes gives the very units of the path; otherwise the
  // units themselves are stored, so that nothing is lost.
  if (text::is_valid_utf8(native) && bytes_to_utf16(native) == units) return native;
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    // The low byte goes first, as path_from_wide_bytes expects: the unit 0xDC80 is stored as
    // "80dc".
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return EncodedPath{std::string(kWideEncoding), encode_hex_lower(bytes)};
}

Result<fs::path> decode_stored_path(const StoredPath& stored) {
  if (const auto* plain = std::get_if<std::string>(&stored)) return platform::utf8_path(*plain);
  const auto& encoded = std::get<EncodedPath>(stored);
  TOLVANE_ASSIGN_OR_RETURN(auto bytes, decode_hex_pairs(encoded.hex));
  return path_from_wide_bytes(encoded.encoding, bytes);
}

Result<Journal> parse_journal(std::string_view bytes) {
  Journal journal;
  auto read = read_json_text(bytes, UnknownKeys::Skip, ArrayForm::Refuse,
                             [&](JsonRecordReader& r) { return read_journal_object(r, journal); });
  TOLVANE_TRY(std::move(read));
  return journal;
}

// Version 2 marks journals with a folder move or a renamed root. Readers skip keys they do not
// know, so one that passed over moves_to would see only the null replacement and take the move for
// a removal.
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
    // Only an estimate, and the string still grows if it falls short. One entry with a 10-byte
    // path and texts of 1000 and 2000 bytes gives 128 + 96 + 20 + 3000 = 3244, and the 1/64 for
    // escaping adds 50.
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
    // Removals and folder moves both write null here; the moves_to key that follows is what tells
    // them apart on reading.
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
  // Left out entirely when unset, not written as null, since read_journal_object hands any value
  // present straight to read_stored_path, which refuses null.
  if (journal.root_renamed_to) {
    out += ',';
    write_key(out, "root_renamed_to");
    write_stored_path(out, encode_stored_path(*journal.root_renamed_to));
  }
  out += '}';
  return out;
}

}  // namespace tolvane::sexp
