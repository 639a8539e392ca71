/*
 * Adds footprint texts to a saved board file by inserting them just before the last closing
 * parenthesis of its text. Each text must be exactly one list, must not reuse a reference, and is
 * conformed to the board's format version when the board states one. The checks run over all the
 * texts before the single write, so one bad text leaves the file as it was. Afterwards the board
 * is read back and each inserted reference is looked up. The result is the list of notes on what
 * conforming left out.
 */
#include <algorithm>
#include <set>

#include "board/closed/conform.hpp"
#include "tolvane_core/board/closed_board.hpp"
#include "tolvane_sexp/kicad_format.hpp"
#include "tolvane_sexp/lock.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Vertical tab is added here because is_ascii_space does not count it. An empty line is blank too.
bool is_blank(std::string_view line) {
  for (char c : line) {
    if (!is_ascii_space(c) && c != '\v') return false;
  }
  return true;
}

// One tab before every line that is not blank, the board's own line ending
// between lines.
std::string indented_block(std::string_view text, std::string_view newline) {
  // Trailing white space goes first, so a text ending in a line break does not yield an extra
  // empty line at the end of the block.
  std::size_t end = text.size();
  while (end > 0 && (is_ascii_space(text[end - 1]) || text[end - 1] == '\v')) --end;
  text = text.substr(0, end);
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // The '\r' of a CRLF pair belongs to the line ending, not the line. Left in place, it would be
    // followed by the board's own newline and give "\r\r\n".
    if (!line.empty() && line.back() == '\r' && lf != std::string_view::npos) line.remove_suffix(1);
    if (!first) out += newline;
    first = false;
    if (!is_blank(line)) {
      out += '\t';
      out += line;
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> insert_footprint_into_saved_board(const fs::path& board,
                                                                   const std::vector<std::string>& texts) {
  TOLVANE_ASSIGN_OR_RETURN(auto located, read_located_board(board));
  const std::string& text = located.text;
  const std::optional<std::uint32_t> version = sexp::document_format_version(text);

  // Holds the board's references at first, then gains each inserted one, so two texts in one call
  // that both carry R1 clash just as one does with the board.
  std::set<std::string> references;
  for (const SpanNode& footprint : located.footprints) {
    if (auto ref = footprint_span_reference(text, footprint)) references.insert(std::move(*ref));
  }
  std::vector<std::string> to_confirm;
  std::vector<std::string> conformed;
  std::vector<std::string> left_out;
  for (const std::string& item : texts) {
    std::size_t open = item.find('(');
    if (open == std::string::npos) return closed_board_failure(ClosedBoardError::unusable("a footprint to insert is not a list"));
    auto node = scan_footprint_spans(item, open);
    if (!node) return closed_board_failure(ClosedBoardError::unusable("a footprint to insert " + node.error().message()));
    // Anything outside the one list would go into the board unchecked; a
    // caller's value pasted in unquoted shows up exactly this way.
    if (!is_blank(std::string_view(item).substr(0, open)) || !is_blank(std::string_view(item).substr(node->end))) {
      return closed_board_failure(ClosedBoardError::unusable("a footprint to insert holds text outside its one list"));
    }
    const std::optional<std::string> ref = footprint_span_reference(item, *node);
    if (ref) {
      if (!references.insert(*ref).second) {
        return closed_board_failure(ClosedBoardError{ClosedBoardError::Kind::DuplicateReference, *ref, {}});
      }
      to_confirm.push_back(*ref);
    }
    // With no version there is nothing to conform to, so the text goes in as given.
    if (!version) {
      conformed.push_back(item);
      continue;
    }
    auto held = conform_footprint_to_board(item, *node, *version);
    if (!held) {
      if (ref) return closed_board_failure(footprint_refusal(*ref, closed_board_error_of(held.error()).text));
      return closed_board_failure(ClosedBoardError::unusable("a footprint to insert " + closed_board_error_of(held.error()).text));
    }
    conformed.push_back(std::move(held->text));
    for (std::string& note : held->left_out)
      if (std::find(left_out.begin(), left_out.end(), note) == left_out.end()) left_out.push_back(std::move(note));
  }

  // A single CRLF anywhere in the board selects CRLF for the whole inserted block.
  const std::string newline = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string block;
  for (const std::string& item : conformed) block += newline + indented_block(item, newline);
  const std::size_t close = text.rfind(')');
  // Start and end are the same offset, so the edit replaces nothing and only inserts.
  std::string edited = sexp::apply_edits(text, {sexp::Edit{std::move(block), close, close}});
  TOLVANE_TRY(write_edited_board(board, text, edited));
  TOLVANE_ASSIGN_OR_RETURN(auto back, read_back_board(board));
  // A footprint without a reference has no name to look up and is not in this list.
  for (const std::string& ref : to_confirm) {
    if (!find_located_footprint(back, ref)) {
      return closed_board_failure(
          ClosedBoardError::uncertain(board, "footprint '" + ref + "' does not read back exactly once"));
    }
  }
  return left_out;
}

}  // namespace tolvane::core
