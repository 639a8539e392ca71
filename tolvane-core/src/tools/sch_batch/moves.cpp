// bulk_move_schematic_components: every placed unit of each reference shifted
// by one offset, landing on the 1.27 mm grid it stands on so that a unit
// placed off the grid stays as far off it as its wires' ends, with its
// fields, as byte-range edits of the number texts inside (at ...) lists;
// every other byte stays.
// Wires stay where they are; no-connect flags travel with their pins, and
// junction dots are put right where pins came or went.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/named_part.hpp"
#include "tolvane_core/schematic/pin_changes.hpp"
#include "tolvane_core/tools/pin_change_answer.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_core/schematic/wire_text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/sch_batch/batch_tools.hpp"
#include "tolvane_core/schematic/move_support.hpp"
#include "tolvane_core/tools/sheet_point_answer.hpp"
#include "tolvane_sexp/value_ranges.hpp"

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
  auto start = sexp::first_list_start(text, "at");
  if (!start) return std::nullopt;
  const std::size_t from = *start + 4;
  const std::size_t close = text.find(')', from);
  if (close == std::string_view::npos) return std::nullopt;
  return sexp::Span{from, close};
}

// The characters of the number texts a move rewrites: a run of them holds
// no list, string or comment, so putting numbers in its place keeps every
// list of the sheet where it was.
bool number_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return blank(c) || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
  });
}

// A unit's own (at ...) list after the move: where it stands in the text as
// read (its "(" and its ")"), and the x, y and rotation a parse of the moved
// text reads from the numbers written there.
struct MovedAt {
  std::size_t open = 0;
  std::size_t close = 0;
  double x = 0, y = 0, angle = 0;
};

// Where a unit stood and where it went.
struct UnitPlacement {
  double old_x = 0, old_y = 0, new_x = 0, new_y = 0;
};

struct MovedUnit {
  std::vector<sexp::Edit> edits;
  UnitPlacement placement;
  // Whether every edit put numbers in place of numbers only (number_text,
  // after a blank): then the moved text holds the same lists as the text
  // read, with other numbers, and reads whenever that one did.
  bool plain = false;
  std::optional<MovedAt> at;  // when `plain` and its numbers read
};

// The unit's own position edit and those of its fields, or the message that
// says why the unit stays where it is.
Result<MovedUnit> move_unit(std::string_view text, sexp::Span unit, const std::string& reference, double dx,
                            double dy) {
  const std::string_view block = text.substr(unit.begin, unit.end - unit.begin);
  auto at = first_at_inside(block);
  if (!at) return fail("No (at) in symbol '" + reference + "'");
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
    return fail("Unreadable (at " + std::string(inside) + ") in symbol '" + reference +
                "': expected x, y and an optional rotation as numbers; the unit was not moved");
  const double x = v[0], y = v[1], rotation = v[2];

  const double new_x = snap_keeping_grid_offset(x + dx, x);
  const double new_y = snap_keeping_grid_offset(y + dy, y);
  MovedUnit out;
  const std::string xs = sexp::format_coord(new_x), ys = sexp::format_coord(new_y),
                    rs = sexp::kicad_double_decimal(rotation);
  out.edits.push_back(sexp::Edit{xs + " " + ys + " " + rs, unit.begin + at->begin, unit.begin + at->end});
  // A plain edit: the replaced text is numbers after the blank that ends the
  // list's name.
  auto plain_at = [&](std::size_t begin, std::size_t end) {
    return begin > 0 && blank(text[begin - 1]) && number_text(text.substr(begin, end - begin));
  };
  out.plain = plain_at(unit.begin + at->begin, unit.begin + at->end);
  if (out.plain) {
    auto rx = sexp::parse_sexp_number(xs), ry = sexp::parse_sexp_number(ys), rr = sexp::parse_sexp_number(rs);
    if (rx && ry && rr) out.at = MovedAt{unit.begin + at->begin - 4, unit.begin + at->end, *rx, *ry, *rr};
  }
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
      const std::size_t begin = unit.begin + span->begin + field_at->begin;
      const std::size_t end = unit.begin + span->begin + field_at->end;
      out.edits.push_back(sexp::Edit{sexp::format_coord(*fx + ddx) + " " + sexp::format_coord(*fy + ddy) + " " +
                                         (t.size() > 2 ? std::string(t[2]) : std::string("0")),
                                     begin, end});
      out.plain = out.plain && plain_at(begin, end);
    }
  }
  out.placement = UnitPlacement{x, y, new_x, new_y};
  return out;
}

// The (at ...) list a placed symbol's reading takes its placement from (its
// first child list named so, as read_placed_symbol takes it).
std::optional<sexp::SexpNode> reading_at(sexp::SexpNode symbol) {
  for (sexp::SexpNode child : symbol) {
    if (!child.is_list() || child.size() == 0) continue;
    const sexp::SexpNode head = *child.begin();
    if (!head.is_list() && head.text() == "at") return child;
  }
  return std::nullopt;
}

// The pin ends of the sheet before the move and after it, as
// all_pin_positions reads them of a parse of the text read and of the moved
// text, found on the tree of the text read: the plain edits change nothing a
// placed symbol's reading holds but the numbers of the moved units' own (at
// ...) lists, whose new readings `moved` holds. None when a moved unit's list
// is not the one its symbol's reading takes, or its symbol does not read.
struct MovePinEnds {
  std::vector<sexp::Point> before, after;
  // The moved symbols as they stood and stand after the move, and their
  // UUIDs: what the landing check asks of the two texts.
  std::vector<PlacedSymbolPins> moved_before, moved_after;
  std::set<std::string> moved;
};

std::optional<MovePinEnds> pin_ends_of_move(sexp::SexpNode root, std::span<const MovedAt> moved) {
  std::unordered_map<std::size_t, const MovedAt*> by_open;
  by_open.reserve(moved.size());
  for (const MovedAt& m : moved)
    if (!by_open.emplace(m.open, &m).second) return std::nullopt;
  std::vector<sexp::PlacedSymbolItem> symbols;
  std::vector<const MovedAt*> move_of;
  std::size_t matched = 0;
  for (sexp::SexpNode n : sexp::sexp_children_named(root, "symbol")) {
    auto item = sexp::read_placed_symbol(n);
    if (!item) continue;
    const MovedAt* m = nullptr;
    if (auto at = reading_at(n)) {
      if (auto found = by_open.find(at->span().start); found != by_open.end()) {
        if (at->span().end != found->second->close + 1) return std::nullopt;
        m = found->second;
        ++matched;
      }
    }
    symbols.push_back(std::move(*item));
    move_of.push_back(m);
  }
  if (matched != moved.size()) return std::nullopt;
  MovePinEnds out;
  for (std::size_t i = 0; i < symbols.size(); ++i)
    if (move_of[i] && symbols[i].uuid) out.moved.insert(*symbols[i].uuid);
  visit_lib_pins(root, symbols, [&](std::size_t i, const std::vector<sexp::LibPinItem>& pins) {
    const sexp::SymbolPlacement before = sexp::placement_of(symbols[i]);
    sexp::SymbolPlacement after = before;
    if (const MovedAt* m = move_of[i]) {
      if (symbols[i].uuid) out.moved_before.push_back(PlacedSymbolPins{symbols[i], before, pins});
      symbols[i].x = m->x, symbols[i].y = m->y, symbols[i].angle = m->angle;
      after = sexp::placement_of(symbols[i]);
      if (symbols[i].uuid) out.moved_after.push_back(PlacedSymbolPins{symbols[i], after, pins});
    }
    for (const sexp::LibPinItem& pin : pins) {
      out.before.push_back(sexp::pin_position(pin, before));
      out.after.push_back(sexp::pin_position(pin, after));
    }
  });
  return out;
}

// The moved text with its junction upkeep, made in one pass from the text
// read and its tree: the text reconcile_junctions_after_edit makes of the
// moved text, as long as the upkeep's edits keep clear of the move's; or the
// landing refusal of the move. None when that cannot be vouched for; the
// caller then takes the careful way. `wired` gets the pins the move takes
// off wires or puts onto them.
std::optional<Result<JunctionReconcileResult>> moved_with_upkeep(
    const std::string& text, sexp::SexpNode root, const std::vector<sexp::Edit>& edits,
    std::span<const MovedAt> moved, PinWireChanges& wired) {
  auto ends = pin_ends_of_move(root, moved);
  if (!ends) return std::nullopt;
  // No marker travels on this way: the sheet holds none.
  TOLVANE_TRY((require_pins_land(kOperation, root, ends->moved_before, ends->moved_after, ends->moved)));
  wired = pin_wire_changes(ends->moved_before, ends->moved_after, sexp::read_wires(root));
  auto upkeep = junction_upkeep_edits(text, root, std::move(ends->before), std::move(ends->after));
  if (!upkeep) return std::nullopt;
  std::vector<sexp::Edit> all;
  all.reserve(edits.size() + upkeep->edits.size());
  if (!upkeep->edits.empty()) {
    // The move's ranges, which the upkeep's edits must neither overlap nor
    // touch.
    std::vector<sexp::Span> ranges;
    ranges.reserve(edits.size());
    for (const sexp::Edit& e : edits) ranges.push_back(sexp::Span{e.start, e.end});
    std::sort(ranges.begin(), ranges.end(), [](const sexp::Span& a, const sexp::Span& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < ranges.size(); ++i)
      if (ranges[i].begin <= ranges[i - 1].end) return std::nullopt;
    for (const sexp::Edit& e : upkeep->edits) {
      auto next = std::lower_bound(ranges.begin(), ranges.end(), e.start,
                                   [](const sexp::Span& r, std::size_t at) { return r.end < at; });
      if (next != ranges.end() && next->begin <= e.end) return std::nullopt;
    }
  }
  all.insert(all.end(), edits.begin(), edits.end());
  std::move(upkeep->edits.begin(), upkeep->edits.end(), std::back_inserter(all));
  return JunctionReconcileResult{sexp::apply_edits_to_copy(text, std::move(all)), upkeep->added, upkeep->pruned};
}

// The answer's text is the JSON library's own text of the answer (keys in
// their order, every value as the library writes it), put together a part at
// a time: as values, the list of a whole sheet's placements cost more than
// the move itself. A value the library refuses to write (text that is not
// UTF-8) leaves the answer's text empty, as the library's text of the whole
// answer would be.
class AnswerText {
 public:
  void raw(std::string_view s) { text_ += s; }
  void value(const json& v) {
    if (auto t = try_compact(v)) text_ += *t;
    else failed_ = true;
  }
  // A sheet's placements repeat a few hundred numbers (its rows and
  // columns): each is written once and its text kept.
  void number(double v) {
    auto [known, fresh] = numbers_.try_emplace(std::bit_cast<std::uint64_t>(v));
    if (fresh) {
      auto t = try_compact(json(v));
      if (!t) {
        numbers_.erase(known);
        failed_ = true;
        return;
      }
      known->second = std::move(*t);
    }
    text_ += known->second;
  }
  void count(std::size_t n) { text_ += std::to_string(n); }
  std::string take() && { return failed_ ? std::string() : std::move(text_); }
  bool failed() const { return failed_; }
  std::string& text() { return text_; }

 private:
  std::string text_;
  bool failed_ = false;
  std::unordered_map<std::uint64_t, std::string> numbers_;
};

// One entry of the answer's "moved" list: {"placements":[{"new_x":…,"new_y":…,
// "old_x":…,"old_y":…},…],"reference":…,"units":…}.
void write_moved_entry(AnswerText& out, const std::string& reference, const std::vector<UnitPlacement>& placements) {
  out.raw("{\"placements\":[");
  for (std::size_t i = 0; i < placements.size(); ++i) {
    const UnitPlacement& p = placements[i];
    out.raw(i == 0 ? "{\"new_x\":" : ",{\"new_x\":");
    out.number(p.new_x);
    out.raw(",\"new_y\":");
    out.number(p.new_y);
    out.raw(",\"old_x\":");
    out.number(p.old_x);
    out.raw(",\"old_y\":");
    out.number(p.old_y);
    out.raw("}");
  }
  out.raw("],\"reference\":");
  out.value(json(reference));
  out.raw(",\"units\":");
  out.count(placements.size());
  out.raw("}");
}

CallToolResult unparsable_result(const std::string& path, const Error& error) {
  std::vector<std::string> reasons{"the moved sheet does not parse back: " + error.message()};
  return tool_error_result(ToolError::plan_blocked(std::string(kOperation), reasons),
                           "refusing to write '" + path + "': " + reasons.front() + ". Nothing was written.");
}

// The check that the sheet still reads, the write and the answer.
// `moved_text_reads`: the moved text (before the upkeep) is known to read.
Result<CallToolResult> finish_bulk_move(const std::string& path, const std::string& text,
                                        JunctionReconcileResult reconciled, AnswerText moved,
                                        std::size_t moved_count, json errors, double dx, double dy,
                                        std::vector<NoConnectMove> carried, bool moved_text_reads,
                                        const PinWireChanges& wired,
                                        const std::optional<std::vector<PinNetChange>>& nets) {
  // The sheet must still read. The moved text reads; the upkeep only takes
  // whole lists out and puts lists it wrote itself in, in plain ASCII, so
  // its text reads when its first list still closes; what does not is read
  // again for the reader's own message.
  const bool read_whole =
      moved_text_reads && (reconciled.added == 0 && reconciled.pruned == 0
                               ? true
                               : sexp::list_span_at(reconciled.text, reconciled.text.find('(')).has_value());
  if (!read_whole) {
    if (auto parsed = sexp::sexp_parse(reconciled.text); !parsed) return unparsable_result(path, parsed.error());
  }
  // Once the file was replaced, a read-back that fails or differs is the
  // uncertain outcome it is, never a plain failure. A move that changes no
  // byte (every reference refused, or no distance) leaves the file alone, so
  // nothing that watches it sees a change.
  if (auto written = reconciled.text == text
                         ? Status{}
                         : sexp::write_document_if_unchanged(platform::utf8_path(path),
                                                             sexp::DocumentKind::schematic, text, reconciled.text);
      !written)
    return std::unexpected(uncertain_write_refusal(kOperation, written.error()).value_or(std::move(written).error()));
  TOLVANE_ASSIGN_OR_RETURN(auto markers_moved, verify_no_connects_moved(platform::utf8_path(path), kOperation, carried));
  const json confirmed = no_connect_move_rows(markers_moved);

  const std::size_t markers = confirmed.size();
  if (moved.failed()) return text_result(std::string());
  AnswerText answer;
  answer.text().reserve(moved.text().size() + 256);
  answer.raw("{\"dx\":");
  answer.number(dx);
  answer.raw(",\"dy\":");
  answer.number(dy);
  answer.raw(",\"errors\":");
  answer.value(errors);
  answer.raw(",\"junctions_added_count\":");
  answer.count(reconciled.added);
  answer.raw(",\"junctions_pruned_count\":");
  answer.count(reconciled.pruned);
  answer.raw(",\"moved\":[");
  answer.raw(moved.text());
  answer.raw("],\"moved_count\":");
  answer.count(moved_count);
  answer.raw(",\"nets_changed\":");
  answer.value(pin_net_rows(nets));
  answer.raw(",\"no_connects_moved\":");
  answer.value(confirmed);
  answer.raw(",\"no_connects_moved_count\":");
  answer.count(markers);
  answer.raw(",\"pins_off_wires\":");
  answer.value(pin_wire_rows(wired.off));
  answer.raw(",\"pins_onto_wires\":");
  answer.value(pin_wire_rows(wired.onto));
  answer.raw("}");
  return text_result(std::move(answer).take());
}

}  // namespace

Result<BulkMoveRequest> read_bulk_move(const json& args) {
  BulkMoveRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  auto references_arg = args.find("references");
  if (references_arg == args.end() || !references_arg->is_array())
    return std::unexpected(refuse_argument("references", "missing or not an array"));
  TOLVANE_ASSIGN_OR_RETURN(request.dx, number_arg(args, "dx"));
  TOLVANE_ASSIGN_OR_RETURN(request.dy, number_arg(args, "dy"));

  std::set<std::string> seen, repeated;
  for (const json& r : *references_arg) {
    if (!r.is_string()) continue;
    request.references.push_back(r.get<std::string>());
    if (!seen.insert(request.references.back()).second) repeated.insert(request.references.back());
  }
  if (!repeated.empty()) {
    std::string list;
    for (const std::string& r : repeated) list += (list.empty() ? "'" : ", '") + r + "'";
    return std::unexpected(refuse_argument("references",
                                           "listed more than once: " + list +
                                               ". Give each reference once; one entry moves every unit of a "
                                               "multi-unit part. Nothing was written."));
  }
  return request;
}

Result<CallToolResult> bulk_move_schematic_components(const BulkMoveRequest& request, const ServerContext&) {
  const std::string& path = request.schematic;
  const std::vector<std::string>& references = request.references;
  const double dx = request.dx;
  const double dy = request.dy;

  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(platform::utf8_path(path)));
  // One parse of each text serves the unit index, the no-connect carry, the
  // junction upkeep and the check that the result still reads: the text as
  // read, and the moved one (parsed again only when markers moved in it).
  std::optional<sexp::SexpTree> before;
  if (auto parsed = sexp::sexp_parse(text)) before = std::move(*parsed);
  // Each reference's units, found by the designators KiCad reads (on a
  // KiCad 6 sheet, the root's table's); a text that does not parse, by its
  // Reference fields.
  std::vector<std::vector<sexp::Span>> asked(references.size());
  json errors = json::array();
  // The design's files parsed for the parts' names serve the naming of the
  // nets before and after.
  auto held = std::make_shared<schematic::ParsedSchematicFiles>();
  if (before) {
    const sexp::SexpNode root = before->root();
    const SheetDesignReading design = sheet_design_reading(platform::utf8_path(path), root);
    held = design.trees;
    const NamedParts parts(design.project, root, design.table);
    // A unit whose placement does not read is no part to the lookup; where
    // the Reference fields name parts, it is found by its field, so that the
    // answer says why it stays.
    const PlacedUnitIndex fields(text, root);
    std::unordered_map<std::string_view, sexp::Span> span_of;
    for (sexp::SexpNode n : sexp::sexp_children_named(root, "symbol"))
      if (auto uuid = sexp::sexp_child_value(n, "uuid")) span_of.emplace(*uuid, sexp::Span{n.span().start, n.span().end});
    PartsNamedOnce named_once;
    for (std::size_t i = 0; i < references.size(); ++i) {
      auto named = parts.units(references[i]);
      if (!named) {
        errors.push_back(several_parts_text(named.error()));
        continue;
      }
      if (auto twice = named_once.add(references[i], std::span<const NamedUnit>(*named)))
        return std::unexpected(target_refused(*twice));
      for (const NamedUnit& u : *named)
        if (auto span = u.item.uuid ? span_of.find(*u.item.uuid) : span_of.end(); span != span_of.end())
          asked[i].push_back(span->second);
      if (design.table.empty())
        for (const PlacedUnit& unit : fields.units(references[i]))
          if (std::none_of(asked[i].begin(), asked[i].end(), [&](const sexp::Span& s) { return s == unit.span; }))
            asked[i].push_back(unit.span);
      std::sort(asked[i].begin(), asked[i].end(),
                [](const sexp::Span& a, const sexp::Span& b) { return a.begin < b.begin; });
      if (asked[i].empty()) errors.push_back("'" + references[i] + "' not found");
    }
  } else {
    const PlacedUnitIndex index(text);
    for (std::size_t i = 0; i < references.size(); ++i) {
      for (const PlacedUnit& unit : index.units(references[i])) asked[i].push_back(unit.span);
      if (asked[i].empty()) errors.push_back("'" + references[i] + "' not found");
    }
  }
  std::vector<sexp::Edit> edits;
  std::vector<MovedAt> moved_ats;
  bool plain = true;
  AnswerText moved;
  std::size_t moved_count = 0;
  for (std::size_t i = 0; i < references.size(); ++i) {
    const std::string& reference = references[i];
    const std::vector<sexp::Span>& units = asked[i];
    if (units.empty()) continue;
    std::vector<UnitPlacement> placements;
    for (const sexp::Span& unit : units) {
      auto done = move_unit(text, unit, reference, dx, dy);
      if (!done) {
        errors.push_back(done.error().message());
        continue;
      }
      std::move(done->edits.begin(), done->edits.end(), std::back_inserter(edits));
      plain = plain && done->plain && done->at;
      if (done->at) moved_ats.push_back(*done->at);
      placements.push_back(done->placement);
    }
    if (!placements.empty()) {
      if (moved_count++ > 0) moved.raw(",");
      write_moved_entry(moved, reference, placements);
    }
  }
  const bool has_wires = text.find("(wire") != std::string::npos;
  const bool has_markers = text.find("(no_connect") != std::string::npos;

  // Plain edits of a text that read keep every list where it was: the moved
  // text reads, and where no marker travels the upkeep is planned on the
  // tree at hand, in one pass with the move. Otherwise the moved text is
  // parsed and followed the careful way.
  std::optional<JunctionReconcileResult> quick;
  PinWireChanges wired;
  // Nothing to move (every reference refused): the text as read is the text
  // to keep, and its tree is the one at hand, so nothing is parsed again.
  if (edits.empty()) {
    JunctionReconcileResult unchanged{};
    unchanged.text = text;
    quick = std::move(unchanged);
  }
  if (!quick && before && plain && !has_markers) {
    if (auto done = moved_with_upkeep(text, before->root(), edits, moved_ats, wired)) {
      if (!*done) return std::unexpected(std::move(*done).error());
      quick = std::move(**done);
    }
  }
  if (quick) {
    // The text to write is parsed only where a pin left or met a wire, for
    // the nets that changes.
    std::optional<sexp::SexpTree> written;
    if (!wired.off.empty() || !wired.onto.empty())
      if (auto parsed = sexp::sexp_parse(quick->text)) written = std::move(*parsed);
    const auto nets = nets_changed_by_move(platform::utf8_path(path), before->root(), wired,
                                           written ? std::optional<sexp::SexpNode>(written->root()) : std::nullopt,
                                           *held);
    if (before) wired = pin_wire_changes_in_uses(platform::utf8_path(path), before->root(), wired, *held);
    written.reset();
    before.reset();
    return finish_bulk_move(path, text, std::move(*quick), std::move(moved), moved_count, std::move(errors), dx,
                            dy, {}, true, wired, nets);
  }

  // The units moved, by the UUIDs of the symbol lists that hold them.
  std::set<std::string> moved_units;
  if (before) {
    std::set<std::size_t> starts;
    for (const std::vector<sexp::Span>& units : asked)
      for (const sexp::Span& unit : units) starts.insert(unit.begin);
    for (sexp::SexpNode n : sexp::sexp_children_named(before->root(), "symbol"))
      if (starts.contains(n.span().start))
        if (auto uuid = sexp::sexp_child_value(n, "uuid")) moved_units.insert(std::string(*uuid));
  }
  std::string edited = sexp::apply_edits(text, std::move(edits));
  std::optional<sexp::SexpTree> after;
  if (before) {
    if (auto parsed = sexp::sexp_parse(edited)) after = std::move(*parsed);
  }
  std::vector<NoConnectMove> carried;
  if (has_markers) {
    if (!before || !after)
      return std::unexpected(no_connect_carry_refused(
          NoConnectUnfollowable{"the schematic cannot be re-parsed to follow its no-connect markers"},
          platform::utf8_path(path)));
    auto plan = plan_no_connect_carry(before->root(), after->root(), true);
    if (!plan) return std::unexpected(no_connect_carry_refused(plan.error(), platform::utf8_path(path)));
    carried = std::move(*plan);
    auto markers_moved = move_no_connect_markers(std::move(edited), carried);
    if (!markers_moved)
      return std::unexpected(no_connect_carry_refused(
          NoConnectUnfollowable{"a no-connect marker that must travel with a pin cannot be located"},
          platform::utf8_path(path)));
    edited = std::move(*markers_moved);
    if (!carried.empty()) {
      after.reset();
      if (auto reparsed = sexp::sexp_parse(edited)) after = std::move(*reparsed);
    }
  }
  wired = PinWireChanges{};
  if (before && after) {
    TOLVANE_TRY(require_pins_land(kOperation, before->root(), after->root(), moved_units));
    wired = pin_wire_changes(before->root(), after->root(), moved_units);
  }

  JunctionReconcileResult reconciled{};
  if (has_wires && before && after) {
    reconciled = reconcile_junctions_after_edit(text, before->root(), std::move(edited), after->root());
  } else {
    reconciled.text = std::move(edited);
  }
  std::optional<std::vector<PinNetChange>> nets = std::vector<PinNetChange>{};
  if (before) {
    std::optional<sexp::SexpTree> written;
    const bool compared = !wired.off.empty() || !wired.onto.empty();
    if (compared && !(after && after->text() == reconciled.text))
      if (auto parsed = sexp::sexp_parse(reconciled.text)) written = std::move(*parsed);
    const std::optional<sexp::SexpNode> written_root =
        written ? std::optional(written->root())
                : compared && after && after->text() == reconciled.text ? std::optional(after->root()) : std::nullopt;
    nets = nets_changed_by_move(platform::utf8_path(path), before->root(), wired, written_root, *held);
    wired = pin_wire_changes_in_uses(platform::utf8_path(path), before->root(), wired, *held);
  }
  const bool moved_text_reads = after.has_value();
  after.reset();
  return finish_bulk_move(path, text, std::move(reconciled), std::move(moved), moved_count, std::move(errors), dx,
                          dy, std::move(carried), moved_text_reads, wired, nets);
}

}  // namespace tolvane::core::sch_batch
