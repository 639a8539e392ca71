#include "tolvane_core/footprint/board_footprint_text.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_set>
#include <vector>

#include "tolvane_core/board/closed_board.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/legacy_footprint.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_core/kicad/library/footprint_resolution.hpp"
#include "tolvane_core/footprint/library_footprint.hpp"
#include "tolvane_core/footprint/placed/footprint_metadata.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::footprint {
namespace {


constexpr std::string_view kFootprintHead = "(footprint";
constexpr std::string_view kPretty = ".pretty";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string system_error_text(const Error& e) {
  const auto* s = e.find<sexp::SexpError>();
  const auto* io = s ? s->as<sexp::SexpError::Io>() : nullptr;
  return io ? io->error.message : e.message();
}

bool ends_with_pretty(std::string_view folder) { return text::ends_with_ignore_ascii_case(folder, kPretty); }

// The name a footprint given by its file gets on the board: the nickname of
// its library when the global table knows the folder, else the folder's
// name when it is a `.pretty` library, else the file's stem; none keeps the
// name written in the file.
std::optional<std::string> board_name_for_file(const fs::path& file, std::string_view written_name) {
  const std::string stem = platform::path_bytes(file.stem());
  const fs::path folder = file.parent_path();
  if (!folder.empty()) {
    if (auto nickname = global_footprint_library_nickname(folder)) return *nickname + ":" + stem;
    const std::string folder_name = platform::path_bytes(folder.filename());
    if (ends_with_pretty(folder_name))
      return folder_name.substr(0, folder_name.size() - kPretty.size()) + ":" + stem;
  }
  if (!written_name.empty() && written_name.find_first_of("/\\") == std::string_view::npos) return std::nullopt;
  return stem;
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::optional<double> finite(std::string_view word) {
  auto v = sexp::parse_sexp_number(word);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// The (at X Y [R]) list turned by `rotation`, or none when it is not of that
// plain form. A word after X and Y that is not a number (KiCad's "unlocked")
// leaves the list alone: rewriting it would drop the word.
std::optional<std::string> rotated_at(std::string_view inner, double rotation, bool upright) {
  auto words = words_of(inner);
  if (words.size() < 3 || words.size() > 4 || words[0] != "at") return std::nullopt;
  auto x = finite(words[1]);
  auto y = finite(words[2]);
  if (!x || !y) return std::nullopt;
  double angle = 0;
  if (words.size() == 4) {
    auto a = finite(words[3]);
    if (!a) return std::nullopt;
    angle = *a;
  }
  angle = std::fmod(angle + rotation, 360.0);
  if (angle < 0) angle += 360.0;
  // KiCad keeps footprint texts readable: never upside down.
  if (upright && angle > 90.0 && angle <= 270.0) angle -= 180.0;
  std::string out = "(at " + sexp::resolution_decimal(*x, sexp::kBoardResolution) + " " +
                    sexp::resolution_decimal(*y, sexp::kBoardResolution);
  const std::string written = sexp::kicad_double_decimal(angle);
  if (written != "0") out += " " + written;
  return out + ")";
}

// Replaces the quoted value that follows `after` (white space allowed in
// between); false when no quoted value follows or it never closes.
bool replace_value_after(std::string& text, std::size_t after, std::string_view new_value) {
  std::size_t open = after;
  while (open < text.size() && is_space(text[open])) ++open;
  if (open >= text.size() || text[open] != '"') return false;
  auto close = closing_quote(text, open + 1);
  if (!close) return false;
  text.replace(open, *close + 1 - open, sexp_quote_string(new_value));
  return true;
}

// The Reference value of the first (property "Reference" ...), else of the
// first (fp_text reference ...). The old value is scanned as a quoted string,
// so an escaped quote inside it does not end it early.
void set_board_reference(std::string& text, std::string_view reference) {
  constexpr std::string_view property = "(property \"Reference\"";
  constexpr std::string_view item = "(fp_text reference \"";
  for (std::size_t start : sexp::find_list_starts(text, "property")) {
    if (std::string_view(text).substr(start).starts_with(property)) {
      replace_value_after(text, start + property.size(), reference);
      return;
    }
  }
  if (auto start = find_prefix_outside_strings(text, item)) replace_value_after(text, *start + item.size() - 1, reference);
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> footprint_name_span(std::string_view text) {
  auto starts = sexp::find_list_starts(text, "footprint");
  if (starts.empty()) return std::nullopt;
  // Only white space may stand between the word and the name: a footprint
  // written with an unquoted name would otherwise lend the quote of a later
  // item, and the rewrite would cut into that item.
  std::size_t open = starts.front() + kFootprintHead.size();
  while (open < text.size() && is_space(text[open])) ++open;
  if (open >= text.size() || text[open] != '"') return std::nullopt;
  auto close = closing_quote(text, open + 1);
  if (!close) return std::nullopt;
  return std::pair{open, *close + 1};
}

std::string rotate_footprint_item_angles(std::string text, double rotation) {
  if (rotation == 0) return text;
  const std::vector<std::size_t> at_starts = sexp::find_list_starts(text, "at");
  std::vector<sexp::Edit> edits;
  std::unordered_set<std::size_t> taken;
  for (std::string_view kind : {"pad", "property", "fp_text"}) {
    const bool upright = kind != "pad";
    for (std::size_t start : sexp::find_list_starts(text, kind)) {
      auto item = sexp::list_span_at(text, start);
      if (!item) continue;
      auto at = std::upper_bound(at_starts.begin(), at_starts.end(), start);
      if (at == at_starts.end() || *at >= item->end) continue;
      auto at_list = sexp::list_span_at(text, *at);
      if (!at_list || at_list->end > item->end) continue;
      // A property inside a pad can reach the pad's own position list; each
      // list is turned once.
      if (!taken.insert(*at).second) continue;
      std::string_view inner = std::string_view(text).substr(*at + 1, at_list->end - *at - 2);
      if (auto turned = rotated_at(inner, rotation, upright))
        edits.push_back(sexp::Edit{std::move(*turned), at_list->begin, at_list->end});
    }
  }
  return sexp::apply_edits(std::move(text), std::move(edits));
}

// A library footprint's zone outlines and points (KiCad 10) are relative to
// the footprint, as everything in it is; a board holds them in board
// coordinates. Each (at X Y) of a point and (xy X Y) of a zone is carried to
// its place on the board: turned by the footprint's angle, then moved to its
// position, as KiCad places the footprint.
std::string place_board_coordinate_items(std::string text, double x, double y, double rotation) {
  const double radians = rotation * std::numbers::pi / 180.0;
  const double c = std::cos(radians);
  const double s = std::sin(radians);
  std::vector<sexp::Edit> edits;
  auto carry = [&](std::size_t open, std::string_view head) {
    auto list = sexp::list_span_at(text, open);
    if (!list) return;
    auto words = words_of(std::string_view(text).substr(list->begin + 1, list->end - list->begin - 2));
    if (words.size() != 3 || words[0] != head) return;
    auto lx = finite(words[1]);
    auto ly = finite(words[2]);
    if (!lx || !ly) return;
    const double bx = x + c * *lx + s * *ly;
    const double by = y - s * *lx + c * *ly;
    edits.push_back(sexp::Edit{"(" + std::string(head) + " " + sexp::resolution_decimal(bx, sexp::kBoardResolution) +
                                   " " + sexp::resolution_decimal(by, sexp::kBoardResolution) + ")",
                               list->begin, list->end});
  };
  const std::vector<std::size_t> at_starts = sexp::find_list_starts(text, "at");
  const std::vector<std::size_t> xy_starts = sexp::find_list_starts(text, "xy");
  for (std::size_t start : sexp::find_list_starts(text, "point")) {
    auto item = sexp::list_span_at(text, start);
    if (!item) continue;
    auto at = std::upper_bound(at_starts.begin(), at_starts.end(), start);
    if (at != at_starts.end() && *at < item->end) carry(*at, "at");
  }
  for (std::size_t start : sexp::find_list_starts(text, "zone")) {
    auto item = sexp::list_span_at(text, start);
    if (!item) continue;
    for (auto xy = std::upper_bound(xy_starts.begin(), xy_starts.end(), start);
         xy != xy_starts.end() && *xy < item->end; ++xy)
      carry(*xy, "xy");
  }
  return sexp::apply_edits(std::move(text), std::move(edits));
}

Result<std::string> board_footprint_text_from_library(std::string_view lib_id, double x, double y, double rotation,
                                                      std::string_view reference,
                                                      const std::optional<fs::path>& project_folder) {
  TOLVANE_ASSIGN_OR_RETURN(auto file, resolve_footprint_file(lib_id, project_folder));
  auto library_text = sexp::read_file_string(file);
  if (!library_text) {
    return fail("Cannot read footprint " + sexp::display_path(file) + ": " + system_error_text(library_text.error()));
  }
  auto modern = sexp::modern_footprint_text(*library_text);
  if (!modern) return fail(Error(sexp::display_path(file) + " cannot be placed").caused_by(modern.error()));
  const std::string& source = *modern;
  auto name = footprint_name_span(source);
  if (!name) return fail(sexp::display_path(file) + " does not start with a (footprint \"NAME\" …) block");

  const std::string written_name = source.substr(name->first + 1, name->second - name->first - 2);
  const std::optional<std::string> board_name =
      is_library_id(lib_id) ? std::string(lib_id) : board_name_for_file(file, written_name);
  std::string text;
  text.reserve(source.size() + 128);
  text.append(source, 0, name->first);
  text += board_name ? sexp_quote_string(*board_name) : "\"" + written_name + "\"";
  text += "\n\t(at " + sexp::resolution_decimal(x, sexp::kBoardResolution) + " " +
          sexp::resolution_decimal(y, sexp::kBoardResolution) + " " + sexp::kicad_double_decimal(rotation) + ")";
  text += "\n\t(uuid \"" + sexp::new_uuid_string() + "\")";
  text.append(source, name->second);

  text = rotate_footprint_item_angles(std::move(text), rotation);
  text = place_board_coordinate_items(std::move(text), x, y, rotation);
  set_board_reference(text, reference);
  if (auto problem = check_single_list_text(text, "footprint")) {
    return fail("the board text of footprint " + sexp::display_path(file) + " would not be valid: " + *problem);
  }
  return text;
}

}  // namespace tolvane::core::footprint
