/*
 * Turns KiCad file text into syntax trees and refuses text of the wrong kind before parsing it.
 * The board, footprint, schematic and symbol library entry points share one reader, which looks in
 * turn for a byte-order mark, blank text and a wrong first token, and only then calls the parser.
 * One entry point chooses among them by file extension. A single board item goes straight to the
 * parser, with no demand on its root.
 */
#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/legacy_design.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/path_text.hpp"

namespace tolvane::sexp {
namespace {

SexpReadRules board_rules(bool first_node_only) {
  SexpReadRules rules;
  rules.first_node_only = first_node_only;
  rules.lenient_list = kLenientBoardList;
  rules.lenient_words = kLenientBoardWords;
  return rules;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::unexpected<Error> refuse(std::size_t offset, std::string message) {
  return fail_sexp(SexpError::Parse{offset, std::move(message)});
}

// The first token of the text, as it stands: "(kicad_pcb" for a board.
std::string first_token(std::string_view text) {
  // The text must hold something besides these four blanks: with none, `i` is npos and `substr`
  // throws. Both callers rule that out first.
  constexpr std::string_view kSpace = " \t\r\n";
  constexpr std::size_t kShown = 40;
  const std::size_t i = text.find_first_not_of(kSpace);
  // The search starts one past `i` because "(" is itself a stop character: "(kicad_pcb (version
  // 1))" gives "(kicad_pcb", where a search from `i` would give an empty token.
  std::size_t end = text.find_first_of(" \t\r\n\f\v()\"", i + 1);
  if (end == std::string_view::npos) end = text.size();
  return std::string(text.substr(i, std::min(end - i, kShown)));
}

std::string file_is(const std::filesystem::path& file) {
  return file.empty() ? std::string() : display_path(file) + " is ";
}

Result<SexpTree> read_rooted(std::string text, const std::filesystem::path& file, std::string_view kind,
                             std::initializer_list<std::string_view> roots, bool lenient) {
  const std::string what(kind);
  const std::string is = file_is(file);
  const std::string wanted = "(" + std::string(*roots.begin()) + " ...)";
  // Comes before the token check, since the mark is not among the skipped blanks and would
  // otherwise be reported as an odd first token.
  if (auto refused = byte_order_mark_refusal(text, file, kind)) return refuse(0, std::move(*refused));
  if (text.find_first_not_of(" \t\r\n") == std::string::npos)
    return refuse(0, is + "not a " + what + ": the text is empty");
  const std::string head = first_token(text);
  bool known = false;
  // Any of the roots will do, though a refusal names just the first: a footprint may start with
  // "(module" but the message asks for "(footprint ...)".
  for (std::string_view name : roots) known = known || head == "(" + std::string(name);
  if (!known) {
    return refuse(text.find_first_not_of(" \t\r\n"),
                  is + "not a " + what + ": the text starts with '" + head + "', not " + wanted);
  }
  SexpReadRules rules;
  rules.first_node_only = true;
  // This assignment replaces the whole rule set, so `first_node_only` has to be passed along
  // again.
  if (lenient) rules = board_rules(true);
  auto tree = sexp_parse_with(std::move(text), rules);
  if (!tree) {
    return refuse(0, is + "not a whole " + what + ": the text ends inside its " + wanted +
                         " list (a list or a quoted string is never closed)");
  }
  return tree;
}

}  // namespace

Result<SexpTree> parse_board_text(std::string_view text, const std::filesystem::path& file) {
  return parse_board_text_owned(std::string(text), file);
}

Result<SexpTree> parse_board_text_owned(std::string text, const std::filesystem::path& file) {
  return read_rooted(std::move(text), file, "board", {"kicad_pcb"}, true);
}

Result<SexpTree> parse_footprint_text(std::string_view text, const std::filesystem::path& file) {
  return parse_footprint_text_owned(std::string(text), file);
}

Result<SexpTree> parse_footprint_text_owned(std::string text, const std::filesystem::path& file) {
  return read_rooted(std::move(text), file, "footprint", {"footprint", "module"}, true);
}

Result<SexpTree> parse_board_item_text(std::string_view text) {
  return sexp_parse_with(std::string(text), board_rules(false));
}

Result<SexpTree> parse_schematic_text(std::string text, const std::filesystem::path& file) {
  // Asked first so that a legacy schematic gets its own refusal rather than the one about a wrong
  // first token.
  if (is_legacy_schematic_text(text)) return refuse(0, legacy_schematic_refusal(file));
  return read_rooted(std::move(text), file, "schematic", {"kicad_sch"}, false);
}

Result<SexpTree> parse_symbol_library_text(std::string text, const std::filesystem::path& file) {
  return read_rooted(std::move(text), file, "symbol library", {"kicad_symbol_lib"}, false);
}

Result<SexpTree> parse_kicad_file_text(std::string text, const std::filesystem::path& file) {
  const std::filesystem::path extension = file.extension();
  if (extension == ".kicad_pcb") return parse_board_text_owned(std::move(text), file);
  if (extension == ".kicad_mod") return parse_footprint_text_owned(std::move(text), file);
  // Legacy text under any extension but the two above is sent here to be refused by name; other
  // text with an unknown extension is parsed below with no check of its root.
  if (extension == ".kicad_sch" || is_legacy_schematic_text(text)) return parse_schematic_text(std::move(text), file);
  if (extension == ".kicad_sym") return parse_symbol_library_text(std::move(text), file);
  return sexp_parse_owned(std::move(text));
}

// True promises only that the root check of `parse_schematic_text` passes, not that parsing
// succeeds: "(kicad_sch (version" is accepted here although its lists are never closed.
bool kicad_file_text_reads_as_parsed(std::string_view text, const std::filesystem::path& file) {
  // A text that starts with the list is neither legacy, empty, nor marked.
  if (file.extension() != ".kicad_sch" || text.find_first_not_of(" \t\r\n") == std::string_view::npos) return false;
  return first_token(text) == "(kicad_sch";
}

std::optional<std::string> byte_order_mark_refusal(std::string_view text, const std::filesystem::path& file,
                                                   std::string_view kind) {
  if (!text.starts_with(kByteOrderMark)) return std::nullopt;
  return file_is(file) + "not a " + std::string(kind) +
         " KiCad loads: the text starts with a UTF-8 byte-order mark, which KiCad refuses; remove its first three "
         "bytes (EF BB BF)";
}

}  // namespace tolvane::sexp
