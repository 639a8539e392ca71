// The text-style tools: wires and no-connect flags cut out of the file's text
// (and a wire replaced by its two halves), every other byte kept, and the
// text written back only if the file still holds what was read.
#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/schematic/wire_text.hpp"
#include "tolvane_core/schematic/wiring_refusal.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/schematic_writers.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/sch_wiring/wiring_tools.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core::sch_wiring {
namespace {

// For finding a wire or flag by the coordinates the client gave: these must equal the stored ones
// but for floating-point noise. An asked x of 10.005 does not match a wire end at 10.
constexpr double kExact = 1e-6;
// For split_wire_at_point, where the point only has to lie on or near something. Here 10.005 does
// count as being at 10.
constexpr double kTolerance = 0.01;

// The removal span of the wire list around the first occurrence of the UUID
// item; `found` tells a missing UUID from one outside every wire.
std::optional<sexp::Span> wire_block_by_uuid(std::string_view text, std::string_view uuid, bool& found) {
  // Bare, as KiCad 6 and 7 wrote it, or quoted.
  const auto clause = sexp::find_uuid_clause(text, uuid);
  found = clause.has_value();
  if (!found) return std::nullopt;
  // The search goes outward from the UUID clause, so the UUID of a symbol or label leaves `found`
  // true and the result empty.
  auto list = sexp::enclosing_list_span(text, "wire", clause->open);
  if (!list) return std::nullopt;
  return sexp::item_removal_span(text, list->begin);
}

// Puts the cut-out lists under a root of their own, since read_wires takes a sheet's root: two
// spans become "(kicad_sch (wire ...)(wire ...))". Text that does not parse gives an empty list,
// which callers cannot tell from text without wires.
std::vector<sexp::SegmentItem> read_wire_blocks(std::string_view text, const std::vector<sexp::Span>& spans) {
  std::string joined = "(kicad_sch ";
  for (const sexp::Span& s : spans) joined.append(text.substr(s.begin, s.end - s.begin));
  joined += ")";
  auto tree = sexp::sexp_parse(joined);
  if (!tree) return {};
  return sexp::read_wires(tree->root());
}

// A wire has no direction, so both orders of its ends match: a stored wire from (0, 0) to (10, 0)
// is found when asked for as (10, 0) to (0, 0).
bool ends_match(const sexp::SegmentItem& s, double x1, double y1, double x2, double y2) {
  auto eq = [](double a, double b) { return std::fabs(a - b) <= kExact; };
  return (eq(s.x1, x1) && eq(s.y1, y1) && eq(s.x2, x2) && eq(s.y2, y2)) ||
         (eq(s.x1, x2) && eq(s.y1, y2) && eq(s.x2, x1) && eq(s.y2, y1));
}

}  // namespace

// Walks the wires in text order and returns the first match, so of two wires with the same ends
// the earlier one is taken. Each wire is parsed alone; one that is not closed or does not parse is
// passed over and the search goes on.
std::optional<sexp::Span> find_wire_block_by_endpoints(std::string_view text, double x1, double y1, double x2,
                                                       double y2) {
  for (std::size_t start : sexp::find_list_starts(text, "wire")) {
    auto list = sexp::list_span_at(text, start);
    if (!list) continue;
    auto segments = read_wire_blocks(text, {*list});
    for (const auto& s : segments)
      if (ends_match(s, x1, y1, x2, y2)) return sexp::item_removal_span(text, start);
  }
  return std::nullopt;
}

namespace {

constexpr const char* kNoIdentity = "Cannot locate a wire block matching the requested identity";

// Empty for a missing key, for a value that is not a number and for a value that is not an object
// at all, which an item of a client's array may be.
std::optional<double> number_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A UUID decides alone: if it fails, the coordinates are not tried. An unknown UUID gets its own
// message, while one that sits outside any wire is answered like coordinates that match nothing.
Result<sexp::Span> locate_wire_block(std::string_view text, const WireChoice& choice) {
  if (choice.uuid) {
    const std::string& id = *choice.uuid;
    bool found = false;
    auto block = wire_block_by_uuid(text, id, found);
    if (!found) return std::unexpected(refuse_text("Wire UUID '" + id + "' not found"));
    if (!block) return std::unexpected(refuse_text(kNoIdentity));
    return *block;
  }
  // The ends are complete only when no problem was stored, so this test has to come before they
  // are read.
  if (choice.problem) return std::unexpected(*choice.problem);
  const std::array<double, 4>& v = choice.ends;
  auto block = find_wire_block_by_endpoints(text, v[0], v[1], v[2], v[3]);
  if (!block) return std::unexpected(refuse_text(kNoIdentity));
  return *block;
}

// Cuts the blocks, prunes the dots they leave unjustified and writes.
// The junctions pruned.
Result<std::size_t> cut_wires_and_write(std::string_view operation, const std::string& path, const std::string& read,
                                       const std::vector<sexp::Span>& blocks) {
  // Read from the uncut text, because the pruning has to know where the removed wires ran and the
  // cut text no longer shows it.
  auto removed = read_wire_blocks(read, blocks);
  // Every span counts from the start of the uncut text. The edits therefore go to apply_edits
  // together; cutting one at a time would shift the spans that follow.
  std::vector<sexp::Edit> edits;
  for (const sexp::Span& b : blocks) edits.push_back(sexp::Edit{"", b.begin, b.end});
  PrunedJunctions pruned = prune_orphaned_junctions(sexp::apply_edits(read, std::move(edits)), removed);
  TOLVANE_TRY(write_text(operation, platform::utf8_path(path), read, pruned.text));
  return pruned.pruned;
}

}  // namespace

Result<DeleteWireRequest> read_delete_schematic_wire(const json& args) {
  DeleteWireRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.path, text_arg(args, "schematic"));
  WireChoice& choice = request.wire;
  // A string UUID ends the reading, and coordinates sent with it are ignored. A UUID of another
  // type counts as absent, and the coordinates are then required.
  if (auto uuid = args.find("uuid"); uuid != args.end() && uuid->is_string()) {
    choice.uuid = uuid->get<std::string>();
    return request;
  }
  // Refused once the sheet is read, as before: a sheet that does not read
  // is named first.
  const char* keys[4] = {"x1", "y1", "x2", "y2"};
  // Stops at the first problem. With x1 and y1 given and x2 missing, the general message is stored
  // and y2 is never looked at.
  for (int i = 0; i < 4 && !choice.problem; ++i) {
    auto n = number_member(args, keys[i]);
    if (!n) {
      choice.problem = refuse_text("Provide either uuid or all x1/y1/x2/y2 coordinates");
    } else if (auto problem = coordinate_problem(*n)) {
      choice.problem = refuse_argument(keys[i], *problem);
    } else {
      // Not rounded, unlike the ends of a new wire: the value is compared with the stored one
      // within kExact.
      choice.ends[i] = *n;
    }
  }
  return request;
}

ToolAnswer delete_schematic_wire(const DeleteWireRequest& request, const ServerContext&) {
  const std::string* path = &request.path;
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(platform::utf8_path(*path)));
  const std::string read = std::move(text);
  TOLVANE_ASSIGN_OR_RETURN(const sexp::Span block, locate_wire_block(read, request.wire));
  TOLVANE_ASSIGN_OR_RETURN(const std::size_t pruned,
                           cut_wires_and_write("delete_schematic_wire", *path, read, {block}));
  // Taken from the text as read, before the cut.
  const std::vector<SheetUse> uses = uses_changed_together(platform::utf8_path(*path), read);
  if (pruned == 0) return changed_sheet_text("Wire deleted.", uses);
  return changed_sheet_text("Wire deleted. Removed " + std::to_string(pruned) + " orphaned junction(s).", uses);
}

// Entries that are not strings are dropped without an error. An array holding nothing else thus
// acts like an empty one.
Result<DeleteWiresRequest> read_batch_delete_schematic_wire(const json& args) {
  DeleteWiresRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.path, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(const json* uuids, array_arg(args, "uuids"));
  for (const json& u : *uuids)
    if (u.is_string()) request.uuids.push_back(u.get<std::string>());
  return request;
}

// Deletes what it can find: unknown UUIDs are collected as errors beside the blocks, and the found
// wires go in a single write. The call fails as a whole only when UUIDs were given and none led to
// a wire.
ToolAnswer batch_delete_schematic_wire(const DeleteWiresRequest& request, const ServerContext&) {
  const std::string* path = &request.path;
  const std::vector<std::string>& ids = request.uuids;
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(platform::utf8_path(*path)));
  const std::string read = std::move(text);
  std::vector<sexp::Span> blocks;
  std::vector<std::string> errors;
  for (const std::string& id : ids) {
    bool found = false;
    auto block = wire_block_by_uuid(read, id, found);
    if (!found)
      errors.push_back("Wire UUID '" + id + "' not found");
    else if (!block)
      errors.push_back("UUID '" + id + "' exists but is not inside a parseable wire block");
    else
      blocks.push_back(*block);
  }
  // Sorting puts equal spans side by side, which std::unique needs. A UUID listed twice gives two
  // equal spans, of which one stays, so the wire is cut once and "deleted" counts 1.
  std::sort(blocks.begin(), blocks.end(),
            [](const sexp::Span& a, const sexp::Span& b) { return std::tie(a.begin, a.end) < std::tie(b.begin, b.end); });
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  // Here errors cannot be empty, as each UUID gave either a block or an error. An empty request is
  // no failure and goes on with no blocks, to an answer of 0 deleted.
  if (blocks.empty() && !ids.empty()) {
    const std::string joined = text::joined(errors, "; ");
    return error_text_result("No wires deleted: " + joined);
  }
  TOLVANE_ASSIGN_OR_RETURN(const std::size_t pruned,
                           cut_wires_and_write("batch_delete_schematic_wire", *path, read, blocks));
  return changed_sheet_result(json{{"deleted", blocks.size()}, {"errors", errors}, {"junctions_pruned_count", pruned}},
                              uses_changed_together(platform::utf8_path(*path), read));
}

// Replaces one wire by two that meet at the point, without changing which nets are joined. It
// first picks the wire, then looks at what else is at the point: a dot, other wires ending there,
// other wires passing through. Those findings decide whether to refuse and whether to add a dot.
ToolAnswer split_wire_at_point(const PointRequest& request, const ServerContext&) {
  const sexp::Point p = request.at;
  const std::filesystem::path& file = request.schematic;
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(file));
  const std::string read = std::move(text);
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::sexp_parse(read));
  const auto wires = sexp::read_wires(tree.root());

  auto near = [](sexp::Point a, double bx, double by) {
    return std::fabs(a.x - bx) <= kTolerance && std::fabs(a.y - by) <= kTolerance;
  };
  auto on = [&](const sexp::SegmentItem& w) {
    return point_inside_segment(p, w.x1, w.y1, w.x2, w.y2, kTolerance);
  };
  // The first wire in file order that passes through the point is split. Any other wire there is
  // treated as a neighbour by the loop below.
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < wires.size() && !chosen; ++i)
    if (on(wires[i])) chosen = i;
  if (!chosen) return error_text_result("No wire found passing through that point");

  // An existing dot already joins the wires at this point, so the split can add no new connection:
  // other wires ending here are then no reason to refuse, and no second dot is written.
  bool dotted = false;
  for (const sexp::Point& j : sexp::read_junctions(tree.root())) dotted = dotted || near(p, j.x, j.y);
  bool crossing = false;
  std::vector<std::string> reasons;
  for (std::size_t i = 0; i < wires.size(); ++i) {
    if (i == *chosen) continue;
    const auto& w = wires[i];
    // After the split both halves end at the point, and wire ends that meet are connected. A wire
    // that ends here without a dot would so join the net, which is why it refuses the split.
    if (near(p, w.x1, w.y1) || near(p, w.x2, w.y2)) {
      if (!dotted)
        reasons.push_back("the split would join the wire from (" + sexp::format_coord(w.x1) + ", " +
                          sexp::format_coord(w.y1) + ") to (" + sexp::format_coord(w.x2) + ", " +
                          sexp::format_coord(w.y2) + "), which ends at (" + sexp::format_coord(p.x) + ", " +
                          sexp::format_coord(p.y) + ") without a junction");
    } else if (point_inside_segment(p, w.x1, w.y1, w.x2, w.y2, kTolerance)) {
      // Wires that cross without a dot are not connected. The flag keeps the new dot away, since a
      // dot would join this wire to the split one.
      crossing = true;
    }
  }
  if (!reasons.empty())
    return std::unexpected(
        plan_refused("split_wire_at_point", std::move(reasons),
                     "Split the wire at another point, or add a junction there first if those wires belong on "
                     "one net."));

  const auto& w = wires[*chosen];
  std::optional<sexp::Span> block;
  // `found` needs no look here: an absent UUID and one outside every wire both leave block empty,
  // and the test below catches either.
  if (w.uuid) {
    bool found = false;
    block = wire_block_by_uuid(read, *w.uuid, found);
  } else {
    block = find_wire_block_by_endpoints(read, w.x1, w.y1, w.x2, w.y2);
  }
  if (!block) return error_text_result(kNoIdentity);
  // The old wire goes first, while its span still fits the text it was measured on. The halves are
  // then inserted into the shortened text.
  std::string cut = sexp::apply_edits(read, {sexp::Edit{"", block->begin, block->end}});
  // The halves keep the old wire's direction. A wire from (0, 0) to (10, 0) split at (4, 0)
  // becomes (0, 0) to (4, 0) and (4, 0) to (10, 0).
  std::string items = sexp::wire_text(w.x1, w.y1, p.x, p.y) + sexp::wire_text(p.x, p.y, w.x2, w.y2);
  if (!dotted && !crossing) items += sexp::junction_text(p.x, p.y);
  TOLVANE_TRY(write_text("split_wire_at_point", file, read, insert_before_first_symbol(std::move(cut), items)));
  return changed_sheet_result(json{{"split_at", {{"x", p.x}, {"y", p.y}}},
                                   {"wire_a", {{"x1", w.x1}, {"x2", p.x}, {"y1", w.y1}, {"y2", p.y}}},
                                   {"wire_b", {{"x1", p.x}, {"x2", w.x2}, {"y1", p.y}, {"y2", w.y2}}}},
                              uses_changed_together(file, tree.root()));
}

namespace {

// The span counts from the start of the text given to no_connect_spans, so it may be used only to
// edit that same text.
struct FlagSpan {
  double x = 0;
  double y = 0;
  sexp::Span span;
};

// Every readable no_connect item with its position and removal span, in text
// order; each item's own text is parsed, never the whole file.
std::vector<FlagSpan> no_connect_spans(std::string_view text) {
  std::vector<FlagSpan> out;
  for (std::size_t start : sexp::find_list_starts(text, "no_connect")) {
    auto list = sexp::list_span_at(text, start);
    if (!list) continue;
    auto tree = sexp::sexp_parse(text.substr(list->begin, list->end - list->begin));
    if (!tree) continue;
    auto at = sexp::sexp_find_child(tree->root(), "at");
    if (!at) continue;
    // Items 1 and 2 of the "at" list are x and y: "(at 50 60)" gives 50 and 60. A flag lacking
    // either is left out and so cannot be deleted by position.
    auto ax = sexp::sexp_item_f64(*at, 1), ay = sexp::sexp_item_f64(*at, 2);
    if (!ax || !ay) continue;
    auto removal = sexp::item_removal_span(text, start);
    if (!removal) continue;
    out.push_back(FlagSpan{*ax, *ay, *removal});
  }
  return out;
}

// Of several flags at one place the first in text order is returned, so a call removes one of them
// and leaves the rest.
std::optional<sexp::Span> first_flag_at(const std::vector<FlagSpan>& flags, double x, double y) {
  for (const FlagSpan& f : flags)
    if (std::fabs(f.x - x) <= kExact && std::fabs(f.y - y) <= kExact) return f.span;
  return std::nullopt;
}

// The plain shortest decimal that reads back as the same double.
std::string plain_number(double v) {
  // The JSON writer marks a whole double with ".0", which is cut off: 10 is dumped as "10.0" and
  // shown as "10", while 2.5 stays "2.5".
  json j = v;
  std::string s = j.dump();
  if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

}  // namespace

// Both coordinates are required here, and a bad one refuses the call. The batch reader instead
// notes the problem on the item.
Result<FlagRequest> read_delete_no_connect(const json& args) {
  FlagRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.x, number_arg(args, "x"));
  TOLVANE_ASSIGN_OR_RETURN(request.y, number_arg(args, "y"));
  return request;
}

ToolAnswer delete_no_connect(const FlagRequest& request, const ServerContext&) {
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(request.schematic));
  const std::string read = std::move(text);
  auto span = first_flag_at(no_connect_spans(read), request.x, request.y);
  if (!span) return error_text_result("No-connect not found at that position");
  TOLVANE_TRY(write_text("delete_no_connect", request.schematic, read,
                         sexp::apply_edits(read, {sexp::Edit{"", span->begin, span->end}})));
  return changed_sheet_text("No-connect deleted.", uses_changed_together(request.schematic, read));
}

Result<FlagsRequest> read_batch_delete_no_connect(const json& args) {
  FlagsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(const json* positions, array_arg(args, "positions"));
  // An item that gives no place is reported in the answer, not refused: the
  // others are still deleted.
  for (const json& item : *positions) {
    // The reference is used only within this turn of the loop, before the next emplace_back may
    // move the items.
    FlagsRequest::Item& entry = request.items.emplace_back();
    auto x = number_member(item, "x"), y = number_member(item, "y");
    if (!x || !y) {
      entry.problem = "Position " + item.dump() + " needs numeric x and y";
      continue;
    }
    // x is judged before y, so an item with both out of range is reported for 'x' alone.
    if (auto problem = coordinate_problem(*x) ? coordinate_problem(*x) : coordinate_problem(*y)) {
      const char* key = coordinate_problem(*x) ? "x" : "y";
      entry.problem = "Position " + item.dump() + ": '" + key + "' is invalid: " + *problem;
      continue;
    }
    // Set only for an item that passed both tests. batch_delete_no_connect takes an empty `at` as
    // the sign to report the item's problem.
    entry.at = sexp::Point{*x, *y};
  }
  return request;
}

ToolAnswer batch_delete_no_connect(const FlagsRequest& request, const ServerContext&) {
  const std::vector<FlagsRequest::Item>& items = request.items;
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(request.schematic));
  const std::string read = std::move(text);
  // The flags are listed once, and all items are looked up in that list. Spans therefore stay
  // comparable, and an item does not see the effect of an earlier one.
  const auto flags = no_connect_spans(read);
  std::vector<sexp::Span> spans;
  std::vector<std::string> errors;
  for (const FlagsRequest::Item& item : items) {
    if (!item.at) {
      errors.push_back(item.problem);
      continue;
    }
    const double x = item.at->x, y = item.at->y;
    if (auto span = first_flag_at(flags, x, y))
      spans.push_back(*span);
    else
      errors.push_back("No no-connect at (" + plain_number(x) + ", " + plain_number(y) + ")");
  }
  // Two items naming the same place find the same flag and give equal spans. Sorted and made
  // unique, they lead to one cut and a count of 1.
  std::sort(spans.begin(), spans.end(),
            [](const sexp::Span& a, const sexp::Span& b) { return std::tie(a.begin, a.end) < std::tie(b.begin, b.end); });
  spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
  // Fails only if items were given and none matched a flag. With no items it goes on and reports 0
  // deleted.
  if (spans.empty() && !items.empty()) {
    const std::string joined = text::joined(errors, "; ");
    return error_text_result("No no-connects deleted: " + joined);
  }
  std::vector<sexp::Edit> edits;
  for (const sexp::Span& s : spans) edits.push_back(sexp::Edit{"", s.begin, s.end});
  TOLVANE_TRY(
      write_text("batch_delete_no_connect", request.schematic, read, sexp::apply_edits(read, std::move(edits))));
  return changed_sheet_result(json{{"deleted", spans.size()}, {"errors", errors}},
                              uses_changed_together(request.schematic, read));
}

}  // namespace tolvane::core::sch_wiring
