// A board (.kicad_pcb) or footprint (.kicad_mod) text, read the way KiCad's
// board loader reads it, which is more and less than the general reader takes:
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

#include <filesystem>
#include <string>
#include <string_view>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::sexp {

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

}  // namespace tolvane::sexp
