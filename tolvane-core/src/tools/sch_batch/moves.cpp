// bulk_move_schematic_components: every placed unit of each reference shifted
// by one offset and snapped to the 1.27 mm grid, with its fields, as byte-range
// edits of the number texts inside (at ...) lists; every other byte stays.
// Wires stay where they are; no-connect flags travel with their pins, and
// junction dots are put right where pins came or went.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <set>

#include "tolvane_core/args.hpp"
#include "tolvane_core/tool_error.hpp"
#include "tolvane_core/tools/document_errors.hpp"
#include "tolvane_core/tools/sch_placement.hpp"
#include "tolvane_core/tools/sch_wire_text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/sch_batch/batch_tools.hpp"
#include "tools/sch_move_support.hpp"

namespace tolvane::core::sch_batch {
namespace {

constexpr std::string_view kOperation = "bulk_move_schematic_components";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> tokens_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::optional<double> number_of(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ec != std::errc() || end != token.data() + token.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The inside of the first (at ...) list of `text`, as offsets into it: from
// just after "(at " to the first ")" after that.
std::optional<sexp::Span> first_at_inside(std::string_view text) {
  auto starts = sexp::find_list_starts(text, "at");
  if (starts.empty()) return std::nullopt;
  const std::size_t from = starts.front() + 4;
  const std::size_t close = text.find(')', from);
  if (close == std::string_view::npos) return std::nullopt;
  return sexp::Span{from, close};
}

struct MovedUnit {
  std::vector<sexp::Edit> edits;
  json placement;
};

// The unit's own position edit and those of its fields, or the message that
// says why the unit stays where it is.
std::expected<MovedUnit, std::string> move_unit(std::string_view text, sexp::Span unit, const std::string& reference,
                                                double dx, double dy) {
  const std::string_view block = text.substr(unit.begin, unit.end - unit.begin);
  auto at = first_at_inside(block);
  if (!at) return std::unexpected("No (at) in symbol '" + reference + "'");
  const std::string_view inside = block.substr(at->begin, at->end - at->begin);
  const auto tokens = tokens_of(inside);
  // x, y and the rotation (0 when absent). Read as 0, an unreadable x or y
  // would move the unit next to the sheet's origin and tear its pins from
  // their wires.
  double v[3] = {0, 0, 0};
  bool readable = tokens.size() >= 2;
  for (std::size_t i = 0; readable && i < std::min<std::size_t>(tokens.size(), 3); ++i) {
    auto n = number_of(tokens[i]);
    readable = n.has_value();
    if (n) v[i] = *n;
  }
  if (!readable)
    return std::unexpected("Unreadable (at " + std::string(inside) + ") in symbol '" + reference +
                           "': expected x, y and an optional rotation as numbers; the unit was not moved");
  const double x = v[0], y = v[1], rotation = v[2];

  const double new_x = snap_to_grid(x + dx);
  const double new_y = snap_to_grid(y + dy);
  MovedUnit out;
  out.edits.push_back(sexp::Edit{sexp::shortest_decimal(new_x) + " " + sexp::shortest_decimal(new_y) + " " +
                                     sexp::shortest_decimal(rotation),
                                 unit.begin + at->begin, unit.begin + at->end});
  const double ddx = new_x - x, ddy = new_y - y;
  if (ddx != 0 || ddy != 0) {
    for (std::size_t open : sexp::find_list_starts(block, "property")) {
      auto span = sexp::list_span_at(block, open);
      if (!span) continue;
      const std::string_view property = block.substr(span->begin, span->end - span->begin);
      auto field_at = first_at_inside(property);
      if (!field_at) continue;
      const auto t = tokens_of(property.substr(field_at->begin, field_at->end - field_at->begin));
      if (t.size() < 2) continue;
      auto fx = number_of(t[0]);
      auto fy = number_of(t[1]);
      if (!fx || !fy) continue;
      out.edits.push_back(sexp::Edit{sexp::format_coord(*fx + ddx) + " " + sexp::format_coord(*fy + ddy) + " " +
                                         (t.size() > 2 ? std::string(t[2]) : std::string("0")),
                                     unit.begin + span->begin + field_at->begin,
                                     unit.begin + span->begin + field_at->end});
    }
  }
  out.placement = json{{"old_x", x}, {"old_y", y}, {"new_x", new_x}, {"new_y", new_y}};
  return out;
}

CallToolResult unparsable_result(const std::string& path, const Error& error) {
  std::vector<std::string> reasons{"the moved sheet does not parse back: " + error.message()};
  return tool_error_result(ToolError::plan_blocked(std::string(kOperation), reasons),
                           "refusing to write '" + path + "': " + reasons.front() + ". Nothing was written.");
}

}  // namespace

Result<CallToolResult> bulk_move_schematic_components(const json& args, const ServerContext&) {
  auto path_arg = get_string_arg(args, "schematic");
  if (!path_arg) return std::unexpected(std::move(path_arg).error());
  const std::string path = *path_arg;
  auto references_arg = args.find("references");
  if (references_arg == args.end() || !references_arg->is_array())
    return invalid_argument_result("references", "missing or not an array");
  auto dx = get_number_arg(args, "dx");
  if (!dx) return std::move(dx).error();
  auto dy = get_number_arg(args, "dy");
  if (!dy) return std::move(dy).error();

  std::vector<std::string> references;
  std::set<std::string> seen, repeated;
  for (const json& r : *references_arg) {
    if (!r.is_string()) continue;
    references.push_back(r.get<std::string>());
    if (!seen.insert(references.back()).second) repeated.insert(references.back());
  }
  if (!repeated.empty()) {
    std::string list;
    for (const std::string& r : repeated) list += (list.empty() ? "'" : ", '") + r + "'";
    return invalid_argument_result("references",
                                   "listed more than once: " + list +
                                       ". Give each reference once; one entry moves every unit of a multi-unit part. "
                                       "Nothing was written.");
  }

  auto text = sexp::read_document(platform::utf8_path(path));
  if (!text) return std::unexpected(std::move(text).error());
  // One parse of each text serves the unit index, the no-connect carry, the
  // junction upkeep and the check that the result still reads: the text as
  // read, and the moved one (parsed again only when markers moved in it).
  std::optional<sexp::SexpTree> before;
  if (auto parsed = sexp::sexp_parse(*text)) before = std::move(*parsed);
  const PlacedUnitIndex index = before ? PlacedUnitIndex(*text, before->root()) : PlacedUnitIndex(*text);
  std::vector<sexp::Edit> edits;
  json moved = json::array();
  json errors = json::array();
  for (const std::string& reference : references) {
    const std::vector<PlacedUnit> units = index.units(reference);
    if (units.empty()) {
      errors.push_back("'" + reference + "' not found");
      continue;
    }
    json placements = json::array();
    for (const PlacedUnit& unit : units) {
      auto done = move_unit(*text, unit.span, reference, *dx, *dy);
      if (!done) {
        errors.push_back(std::move(done).error());
        continue;
      }
      std::move(done->edits.begin(), done->edits.end(), std::back_inserter(edits));
      placements.push_back(std::move(done->placement));
    }
    if (!placements.empty()) {
      const std::size_t units_moved = placements.size();
      moved.push_back(
          json{{"reference", reference}, {"units", units_moved}, {"placements", std::move(placements)}});
    }
  }
  std::string edited = sexp::apply_edits(*text, std::move(edits));

  const bool has_wires = text->find("(wire") != std::string::npos;
  const bool has_markers = text->find("(no_connect") != std::string::npos;
  std::optional<sexp::SexpTree> after;
  if (has_wires || has_markers) {
    if (auto parsed = sexp::sexp_parse(edited)) after = std::move(*parsed);
  }
  std::vector<NoConnectMove> carried;
  if (has_markers) {
    if (!before || !after)
      return no_connect_carry_error(
          NoConnectUnfollowable{"the schematic cannot be re-parsed to follow its no-connect markers"},
          platform::utf8_path(path));
    auto plan = plan_no_connect_carry(before->root(), after->root(), true);
    if (!plan) return no_connect_carry_error(plan.error(), platform::utf8_path(path));
    carried = std::move(*plan);
    auto markers_moved = move_no_connect_markers(std::move(edited), carried);
    if (!markers_moved)
      return no_connect_carry_error(
          NoConnectUnfollowable{"a no-connect marker that must travel with a pin cannot be located"},
          platform::utf8_path(path));
    edited = std::move(*markers_moved);
    if (!carried.empty()) {
      after.reset();
      if (auto reparsed = sexp::sexp_parse(edited)) after = std::move(*reparsed);
    }
  }

  JunctionReconcileResult reconciled{};
  if (has_wires && before && after) {
    reconciled = reconcile_junctions_after_edit(*text, before->root(), std::move(edited), after->root());
  } else {
    reconciled.text = std::move(edited);
  }
  // The sheet must still read. The moved text was read whole; the upkeep
  // only takes whole lists out and puts lists it wrote itself in, in plain
  // ASCII, so its text reads when its first list still closes; what does
  // not is read again for the reader's own message.
  const bool read_whole =
      after && (reconciled.added == 0 && reconciled.pruned == 0
                    ? true
                    : sexp::list_span_at(reconciled.text, reconciled.text.find('(')).has_value());
  after.reset();
  if (!read_whole) {
    if (auto parsed = sexp::sexp_parse(reconciled.text); !parsed) return unparsable_result(path, parsed.error());
  }
  // Once the file was replaced, a read-back that fails or differs is the
  // uncertain outcome it is, never a plain failure.
  if (auto written = sexp::write_document_if_unchanged(platform::utf8_path(path), sexp::DocumentKind::schematic, *text,
                                                       reconciled.text);
      !written) {
    if (auto uncertain = uncertain_write_result(kOperation, written.error())) return std::move(*uncertain);
    return std::unexpected(std::move(written).error());
  }
  auto confirmed = verify_no_connects_moved(platform::utf8_path(path), kOperation, carried);
  if (!confirmed) return std::unexpected(std::move(confirmed).error());
  if (!*confirmed) return std::move(*confirmed).error();

  const std::size_t moved_count = moved.size();
  const std::size_t markers = (*confirmed)->size();
  return json_text_result(json{{"moved", std::move(moved)},
                               {"moved_count", moved_count},
                               {"dx", *dx},
                               {"dy", *dy},
                               {"junctions_added_count", reconciled.added},
                               {"junctions_pruned_count", reconciled.pruned},
                               {"no_connects_moved", std::move(**confirmed)},
                               {"no_connects_moved_count", markers},
                               {"errors", std::move(errors)}});
}

}  // namespace tolvane::core::sch_batch
