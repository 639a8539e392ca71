// A board (.kicad_pcb) or footprint (.kicad_mod) text, read the way KiCad's
// board loader reads it, which is more and less than the general reader takes
// (schematics and symbol libraries by the same rule, below):
// - only the root list is read; text after its close is never looked at (KiCad
//   loads such a file);
// - inside teardrop settings, a setting word whose "(" is missing opens its
//   list all the same (KiCad 9 wrote "(curved_edges no)filter_ratio 0.9)",
//   and its loader reads past it), so the lists around it close where KiCad
//   closes them;
// - a text that starts with a UTF-8 byte-order mark, whose root is not the
//   kind's list, or whose root never closes is refused, as KiCad refuses it.
// The tree's root is the board's (kicad_pcb ...) or the footprint's list.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::sexp {

// The list inside which KiCad's board loader takes a setting word without
// its "(" as opening the setting's list, and those words: the settings of its
// teardrop reader. The lenient reader here and the raw-text span scanners
// (spans.hpp) both read them so.
inline constexpr std::string_view kLenientBoardList = "teardrops";
inline constexpr std::array<std::string_view, 10> kLenientBoardWords{
    "enabled",   "allow_two_segments", "prefer_zone_connections", "best_length_ratio", "max_length",
    "best_width_ratio", "max_width", "curve_points", "curved_edges", "filter_ratio"};

// A whole (kicad_pcb ...) list. Refusals are "Parse" SexpErrors whose message
// says what KiCad refuses, in words a user can act on, and names the file the
// text was read from when one is given: "<file> is not a board: ...".
Result<SexpTree> parse_board_text(std::string_view text, const std::filesystem::path& file = {});
Result<SexpTree> parse_board_text_owned(std::string text, const std::filesystem::path& file = {});

// A whole (footprint ...) list, or (module ...) as KiCad 5 wrote it.
Result<SexpTree> parse_footprint_text(std::string_view text, const std::filesystem::path& file = {});
Result<SexpTree> parse_footprint_text_owned(std::string text, const std::filesystem::path& file = {});

// A part of a board text, such as one item's span, with the board's lenient
// lists; the text's root may be any list.
Result<SexpTree> parse_board_item_text(std::string_view text);

// Schematics (kicad_sch ...) and symbol libraries (kicad_symbol_lib ...)
// are read by the same rule as boards (KiCad 9 and 10's loaders were seen to
// take and refuse the same texts): the root list only, and a byte-order mark,
// another root, an empty text or a root that never closes refused, the file
// named. They have no lenient lists.
Result<SexpTree> parse_schematic_text(std::string text, const std::filesystem::path& file = {});
Result<SexpTree> parse_symbol_library_text(std::string text, const std::filesystem::path& file = {});

// The reading KiCad gives the file, chosen by its extension: .kicad_pcb,
// .kicad_mod, .kicad_sch and .kicad_sym by the rules above; any other by
// the general reader (`sexp_parse_owned`).
Result<SexpTree> parse_kicad_file_text(std::string text, const std::filesystem::path& file);
// Whether parse_kicad_file_text takes `text` of `file` to the first node
// tolvane-sexp's general reader parsed it to, so that a caller holding that
// parse need not parse the text again: a schematic whose text, past blanks,
// starts with its kicad_sch list. False for any other file, where it is not
// told as cheaply.
bool kicad_file_text_reads_as_parsed(std::string_view text, const std::filesystem::path& file);

// Why KiCad refuses a text before it reads any list of it: a UTF-8
// byte-order mark at its start, which every loader of KiCad 9 and 10 refuses.
// The message names the file and says what to do; none for any other text.
std::optional<std::string> byte_order_mark_refusal(std::string_view text, const std::filesystem::path& file,
                                                   std::string_view kind);

}  // namespace tolvane::sexp
