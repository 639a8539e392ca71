// The write-ahead journal of a multi-file transaction: one compact JSON object
// {"version":1,"id":...,"entries":[{"path":...,"expected":...,"replacement":...}]}
// with its keys in this declared order. It is written once, whole, and never
// rewritten. A `replacement` of null removes the target: a project rename is
// one transaction that creates every file under its new name and removes the
// old one.
//
// Version 2 adds what a project rename does to folders: an entry with
// "moves_to" renames the folder at its path (KiCad's backups folder), and
// "root_renamed_to" gives the journal's own folder a new name once every
// entry is done; the journal moves with its folder and is removed there.
// Only such journals are written as version 2, so a reader that knows only
// version 1 refuses them instead of misreading them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvane_platform/error.hpp"

namespace tolvane::sexp {

struct JournalEntry {
  // Relative to the journal root once prepared.
  std::filesystem::path path;
  // The before image; none when the transaction creates the file.
  std::optional<std::string> expected;
  std::string replacement;
  // The transaction removes the target (`replacement` then unused); written
  // as a null replacement.
  bool removes = false;
  // The entry renames the folder at `path` to this path (relative to the
  // root, in the same folder); `expected` and `replacement` are then unused.
  std::optional<std::filesystem::path> moves_to;

  bool is_folder_move() const noexcept { return moves_to.has_value(); }
};

struct Journal {
  std::uint32_t version = 1;
  std::string id;
  std::vector<JournalEntry> entries;
  // The root folder's new name (beside it, in its parent), taken last.
  std::optional<std::filesystem::path> root_renamed_to;
};

// The version a journal is written with: 2 when it moves a folder or renames
// its root, else 1.
std::uint32_t journal_version_for(const Journal& journal) noexcept;

inline constexpr std::string_view kWideEncoding = "windows-wide-le-v1";

// The path's UTF-16 code units, two bytes each, low byte first, in hex.
struct EncodedPath {
  std::string encoding;
  std::string hex;
};

// A plain JSON string, or an encoded object; told apart by the JSON value's
// shape alone. A Linux path that is valid UTF-8 is stored plain. Any other
// path is stored encoded: its bytes are turned into UTF-16 by the surrogate
// escape of path_text.hpp (a stray byte b becomes the unpaired unit U+DC00+b),
// so it reads back as exactly the same bytes.
using StoredPath = std::variant<std::string, EncodedPath>;

std::string serialize_journal(const Journal& journal);

// The journal in `bytes`, or the reader's message (with its position).
Result<Journal> parse_journal(std::string_view bytes);

StoredPath encode_stored_path(const std::filesystem::path& path);
Result<std::filesystem::path> decode_stored_path(const StoredPath& stored);

std::string encode_hex_lower(std::string_view bytes);
Result<std::string> decode_hex_pairs(std::string_view hex);
Result<std::filesystem::path> path_from_wide_bytes(std::string_view encoding,
                                                                       std::string_view bytes);

}  // namespace tolvane::sexp
