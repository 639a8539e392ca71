// set_board_size and add_board_outline: a rectangular outline on Edge.Cuts,
// replacing an outline drawn with lines or added beside whatever is there.
// set_board_size refuses before anything changes when the old outline is
// more than one loop or holds other shapes, because a rectangle would then
// silently delete a cut-out or an arc the user drew.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "tolvane_core/tools/board_answer.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_ipc/batch_commit.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/pcb_board/pcb_board_tools.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::pcb_board {
namespace {

// Both tools use this width on the live road and on the file road, so the stroke does not depend
// on which road an edit took. In millimetres.
constexpr double kStrokeWidth = 0.05;
constexpr std::string_view kEdgeCuts = "Edge.Cuts";
// One minus the double nearest 1/sqrt(2): the mid point of a quarter arc of
// radius r lies k*r inside the corner on both axes.
constexpr double kCornerMid = 1.0 - 0.7071067811865476;
// An absolute distance in millimetres, far below the nanometre step the board keeps. It drops
// edges whose two ends have coincided and leaves every edge that could show on the board.
constexpr double kLineTolerance = std::numeric_limits<double>::epsilon();

// Writes a length in the board's own resolution. The item texts and the radius refusal share it,
// so a refusal quotes numbers as the file would hold them.
std::string num(double v) { return sexp::resolution_decimal(v, sexp::kBoardResolution); }

using Segment = EdgeCutsCensus::Segment;

// ---- set_board_size ----

struct Rectangle {
  // Filled by set_board_size_in, where x2 and y2 are the origin plus the width and height. Since
  // read_board_size takes width and height as ValueKind::width, x1, y1 is meant as the corner with
  // the smaller coordinates.
  double width = 0, height = 0, x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  // Each side starts on the very corner values the side before it ended on, and the last returns
  // to the first. The ends therefore match to the nanometre, and a later set_board_size counts the
  // four lines as one outline.
  std::vector<SegmentMm> sides() const {
    return {{{x1, y1}, {x2, y1}}, {{x2, y1}, {x2, y2}}, {{x2, y2}, {x1, y2}}, {{x1, y2}, {x1, y1}}};
  }
};

// Refusals travel out of the live job as ordinary values, not as errors. That lets
// set_board_size_in word them with the same two functions the file road uses, and keeps errors for
// calls that really failed.
struct BoardSizeOutcome {
  enum class Kind { Replaced, NonLineShapes, MultipleOutlines };
  Kind kind = Kind::Replaced;
  std::size_t count = 0;  // lines replaced, or outlines found
  std::string kinds;      // NonLineShapes
};

// Shared by both roads; count is the result of count_outline_groups and is 2 or more at both
// callers.
CallToolResult multiple_outlines_refusal(std::size_t count) {
  return error_text_result(
      "Edge.Cuts holds " + std::to_string(count) +
      " separate outlines drawn with lines: the board edge and a cut-out or slot inside it, or lines whose ends do "
      "not meet. A rectangle replaces one outline, so set_board_size would delete the others — Tolvane refused "
      "before writing anything. Resize the board in pcbnew, or delete just the old board edge with delete_graphics "
      "(a dry run lists each line's UUID) and draw the new one with add_board_outline.");
}

CallToolResult non_line_outline_refusal(std::string_view kinds) {
  return error_text_result("The existing board outline includes " + std::string(kinds) +
                           " on Edge.Cuts, which a plain rectangle cannot honestly replace — Tolvane refused before "
                           "writing anything. Edit the outline in pcbnew, or delete the old outline first if the "
                           "rectangle is really what you want.");
}

// A length as the board keeps it, in whole nanometres, on either road.
double held(double mm) { return sexp::rounded_to(mm, sexp::kBoardResolution); }

// Every length goes through held, so the answer shows what the board stores and not the raw sum of
// origin and size. The caller names the road: "ipc" for a live edit, "file" for a saved one.
json board_size_json(const Rectangle& r, std::size_t replaced, std::string_view source) {
  return json{{"width", held(r.width)}, {"height", held(r.height)}, {"x1", held(r.x1)},
              {"y1", held(r.y1)},       {"x2", held(r.x2)},         {"y2", held(r.y2)},
              {"replaced_segments", replaced}, {"source", source}};
}

// The live job: the old outline is read, judged and replaced inside one
// commit, so KiCad shows one undo step and never a board without an edge.
Result<BoardSizeOutcome> set_board_size_job(const ipc::IpcClient& client, const ipc::DocumentSpecifier& board,
                                            const std::vector<ipc::AnyItem>& new_sides) {
  TOLVANE_ASSIGN_OR_RETURN(auto shapes, ipc::get_items_of_type(client, board, ipc::object_type::graphic_shape));
  EdgeCutsCensus census = edge_cuts_census(shapes);
  // Other shapes are judged before the loops are counted, because count_outline_groups sees lines
  // alone. The return comes before the commit opens, so the board is unchanged.
  if (!census.kinds.empty())
    return BoardSizeOutcome{BoardSizeOutcome::Kind::NonLineShapes, 0, text::joined(census.kinds, ", ")};
  // Zero groups passes as well as one: a board with no lines on Edge.Cuts simply gains the
  // rectangle, and the answer then reports 0 replaced segments.
  if (const std::size_t groups = count_outline_groups(census.segments); groups >= 2)
    return BoardSizeOutcome{BoardSizeOutcome::Kind::MultipleOutlines, groups, {}};
  // A line KiCad gave no identifier cannot be deleted, and leaving it would
  // report an outline as replaced while part of the old one stays.
  if (census.ids.size() != census.segments.size())
    return fail("KiCad returned a line on Edge.Cuts with no identifier, so it cannot be deleted; nothing was deleted");
  // The commit is the whole of the atomicity: KiCad drops what a dropped
  // commit staged, so no snapshot of the board text is read to recover from.
  TOLVANE_ASSIGN_OR_RETURN(auto replaced, ipc::run_batch_commit<std::size_t>(
      client, "Set board size", [&](const ipc::IpcClient& c) -> Result<std::size_t> {
        // With no old outline there is nothing to delete, so the commit holds the creation alone.
        if (!census.ids.empty()) {
          TOLVANE_TRY(ipc::delete_items(c, board, census.ids));
        }
        // Deletion and creation must stay inside this one callback. A failure in either leaves it
        // through TOLVANE_TRY, so the commit does not go through with half of the change.
        TOLVANE_TRY(ipc::create_items(c, board, new_sides));
        return census.ids.size();
      }));
  return BoardSizeOutcome{BoardSizeOutcome::Kind::Replaced, replaced, {}};
}

// Decides whether one item's text lies on Edge.Cuts. The search for the quoted name comes first
// because it is cheap; the parse is needed just for items without it.
bool on_edge_cuts(std::string_view item_text) {
  if (item_text.find("\"Edge.Cuts\"") != std::string_view::npos) return true;
  // Older boards write the layer bare.
  auto tree = sexp::sexp_parse(item_text);
  // Text that does not parse counts as not being on the layer, so the caller passes over the item
  // and leaves it where it is.
  if (!tree) return false;
  auto layer = sexp::sexp_child_value(tree->root(), "layer");
  return layer && *layer == kEdgeCuts;
}

// The same judgement as set_board_size_job, made on the file's text. One pass collects the lines,
// their removals and the other shapes; each refusal returns before commit_saved_board_text, so the
// file is written once or not at all.
Result<CallToolResult> set_board_size_on_file(const fs::path& board, const Rectangle& rect,
                                              const BoardAuthority& authority) {
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(board));
  // segments and edits grow together, one entry each per old line, until the new rectangle is
  // added to edits. That is why segments.size() can serve later as the number of lines replaced.
  std::vector<Segment> segments;
  std::vector<sexp::Edit> edits;
  std::vector<std::string> kinds;
  for (const sexp::Span span : sexp::child_list_spans(text, "kicad_pcb")) {
    const std::string_view item(text.data() + span.begin, span.end - span.begin);
    auto head = board::item_head_word(item);
    if (!head || head->size() < 3 || !head->starts_with("gr_") || !on_edge_cuts(item)) continue;
    if (*head == "gr_line") {
      auto ends = gr_line_endpoints_nm(item);
      // An unreadable line stops the whole call. Skipping it would leave it on the board beside
      // the new rectangle and could hide a second outline from the count.
      if (!ends) {
        return error_text_result(
            "Could not read the end points of this Edge.Cuts line in the board file, so Tolvane cannot tell which "
            "outline it belongs to and wrote nothing: " +
            std::string(item));
      }
      segments.push_back(*ends);
      const sexp::Span removal = board::removal_span_of(text, span);
      // An empty replacement over the removal span deletes the line. The offsets refer to the text
      // as read, so nothing may change that text before apply_edits runs.
      edits.push_back({"", removal.begin, removal.end});
      continue;
    }
    // The user sees the kind without KiCad's prefix: gr_arc is reported as arc.
    std::string_view kind = *head;
    while (kind.starts_with("gr_")) kind.remove_prefix(3);
    kinds.emplace_back(kind);
  }
  // This has to come before the count. An outline with rounded corners has four edges that meet
  // arcs and not each other; counted as lines they would make 4 groups, and the user would be told
  // of separate outlines instead of the arcs.
  if (!kinds.empty()) return non_line_outline_refusal(text::joined(kinds, ", "));
  if (const std::size_t groups = count_outline_groups(segments); groups >= 2) return multiple_outlines_refusal(groups);
  std::string lines;
  for (const auto& side : rect.sides())
    lines += gr_line_item_text(side.start.x, side.start.y, side.end.x, side.end.y, kEdgeCuts, kStrokeWidth);
  // Taken from the unchanged text, like the removal spans, so all edits share one set of offsets.
  const std::size_t at = board::board_insertion_point(text);
  // Equal begin and end make this a pure insertion: it replaces no text.
  edits.push_back({std::move(lines), at, at});
  const std::string updated = sexp::apply_edits(text, std::move(edits));
  if (auto written = board::commit_saved_board_text(board, text, updated, "set_board_size"); !written)
    return answered(std::unexpected(std::move(written).error()));
  json out = board_size_json(rect, segments.size(), "file");
  add_saved_road_keys(out, authority);
  return json_text_result(std::move(out));
}

// ---- add_board_outline ----

void push_outline_line(std::vector<OutlineElement>& pieces, double x1, double y1, double x2, double y2) {
  // Leaves out an edge the corner arcs have used up. In a 10 x 6 mm rectangle with radius 3 the
  // upright sides would run from y = 3 to y = 3 and are dropped, while the level ones still run
  // from x = 3 to x = 7. Both axes must coincide; a straight edge matches on one of them anyway.
  if (std::abs(x1 - x2) <= kLineTolerance && std::abs(y1 - y2) <= kLineTolerance) return;
  pieces.emplace_back(SegmentMm{{x1, y1}, {x2, y2}});
}

}  // namespace

// ---- shared pieces ----

std::int64_t whole_nanometres(double mm) {
  // NaN has to be caught first: it fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(mm)) return 0;
  const double nm = std::round(mm * 1'000'000.0);  // halves away from zero
  // As a double this literal is 2^63, one more than the largest int64. The >= matters, since 2^63
  // itself cannot be cast. Positive infinity ends here too, and negative infinity at the next
  // test.
  if (nm >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (nm <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(nm);
}

// A union-find over the segments: two segments join when they share an end point. With
// (0,0)-(10,0), (10,0)-(10,5) and (20,0)-(30,0), the second joins the first through (10,0) and the
// third stays alone, so the result is 2. Lines that cross or touch away from their ends do not
// join, and neither do ends one nanometre apart. A lone open line counts as one group, so the
// result says nothing about whether an outline is closed.
std::size_t count_outline_groups(std::span<const Segment> segments) {
  std::vector<std::size_t> parent(segments.size());
  // Each segment starts as the root of its own group.
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  auto root = [&](std::size_t i) {
    while (parent[i] != i) {
      // Points each visited segment at its grandparent, which shortens the chain for later lookups
      // without changing any root.
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  };
  // The standard library has no hash for a pair. The multiplier keeps swapped coordinates such as
  // (1,2) and (2,1) from giving the same hash, and the arithmetic is unsigned, so wrapping is well
  // defined.
  struct PointHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const noexcept {
      const auto h = std::hash<std::int64_t>{};
      return h(p.first) * 1000003u ^ h(p.second);
    }
  };
  std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::size_t, PointHash> first_at;
  // Two end points per segment is the most there can be, so the map does not rehash while it
  // fills.
  first_at.reserve(segments.size() * 2);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    for (const auto& point : {std::pair{s.x1, s.y1}, std::pair{s.x2, s.y2}}) {
      // try_emplace keeps an entry that is already there, so found is the first segment that used
      // this point. For a new point it is i itself, and the join below changes nothing.
      const std::size_t found = first_at.try_emplace(point, i).first->second;
      // Root is linked to root, not segment to segment; linking the segments themselves could cut
      // one off from the group it already belongs to.
      parent[root(found)] = root(i);
    }
  }
  std::size_t groups = 0;
  // Each group has exactly one segment that is its own parent, so counting those counts the
  // groups.
  for (std::size_t i = 0; i < parent.size(); ++i) groups += parent[i] == i ? 1 : 0;
  return groups;
}

// Rounding to whole nanometres lets ends be compared exactly: 10 and 10.000000 in the file give
// the same point. set_board_size_on_file turns a missing result into a refusal.
std::optional<Segment> gr_line_endpoints_nm(std::string_view item_text) {
  auto tree = sexp::sexp_parse(item_text);
  if (!tree) return std::nullopt;
  auto start = sexp::sexp_find_child(tree->root(), "start");
  auto end = sexp::sexp_find_child(tree->root(), "end");
  if (!start || !end) return std::nullopt;
  // Item 0 of the list is its head word, so x is item 1 and y is item 2.
  auto x1 = sexp::sexp_item_f64(*start, 1);
  auto y1 = sexp::sexp_item_f64(*start, 2);
  auto x2 = sexp::sexp_item_f64(*end, 1);
  auto y2 = sexp::sexp_item_f64(*end, 2);
  if (!x1 || !y1 || !x2 || !y2) return std::nullopt;
  return Segment{whole_nanometres(*x1), whole_nanometres(*y1), whole_nanometres(*x2), whole_nanometres(*y2)};
}

// Coordinates are millimetres and go through num. The UUID is made inside, so two calls with equal
// arguments give different texts.
std::string gr_line_item_text(double x1, double y1, double x2, double y2, std::string_view layer,
                              double stroke_width) {
  std::string out = "\n  (gr_line";
  out += "\n    (start " + num(x1) + " " + num(y1) + ")";
  out += "\n    (end " + num(x2) + " " + num(y2) + ")";
  out += "\n    (stroke (width " + num(stroke_width) + ") (type solid))";
  out += "\n    (layer " + sexp_quote_string(layer) + ")";
  out += "\n    (uuid " + sexp_quote_string(sexp::new_uuid_string()) + ")";
  out += "\n  )";
  return out;
}

// The three points fix the arc without a centre or an angle; mid must lie on the arc, since it
// decides to which side the curve bends.
std::string gr_arc_item_text(board::PointMm start, board::PointMm mid, board::PointMm end, std::string_view layer,
                             double stroke_width) {
  std::string out = "\n  (gr_arc";
  out += "\n    (start " + num(start.x) + " " + num(start.y) + ")";
  out += "\n    (mid " + num(mid.x) + " " + num(mid.y) + ")";
  out += "\n    (end " + num(end.x) + " " + num(end.y) + ")";
  out += "\n    (stroke (width " + num(stroke_width) + ") (type solid))";
  out += "\n    (layer " + sexp_quote_string(layer) + ")";
  out += "\n    (uuid " + sexp_quote_string(sexp::new_uuid_string()) + ")";
  out += "\n  )";
  return out;
}

// Items can be joined without a separator because each text opens with its own line feed.
std::string outline_items_text(std::span<const OutlineElement> pieces, std::string_view layer, double stroke_width) {
  std::string out;
  for (const auto& piece : pieces) {
    if (const auto* s = std::get_if<SegmentMm>(&piece)) {
      out += gr_line_item_text(s->start.x, s->start.y, s->end.x, s->end.y, layer, stroke_width);
    } else {
      // Relies on OutlineElement having two alternatives. A third kind of piece would make
      // std::get throw here.
      const auto& a = std::get<ArcMm>(piece);
      out += gr_arc_item_text(a.start, a.mid, a.end, layer, stroke_width);
    }
  }
  return out;
}

// Checks the arguments, puts the corners in order and builds a closed loop in which each piece
// starts where the last one ended. A problem comes back with the argument to blame, and
// add_board_outline_in words the refusal from it.
std::expected<std::vector<OutlineElement>, ArgumentProblem> rounded_rectangle_outline(double x1, double y1,
                                                                                      double x2, double y2,
                                                                                      double r) {
  // Must run before the tests below: NaN is not less than zero and would pass as a radius, and an
  // infinite side would pass as greater than zero.
  for (double v : {x1, y1, x2, y2, r})
    if (!std::isfinite(v))
      return std::unexpected(ArgumentProblem{"corner_radius", "coordinates and corner_radius must be finite"});
  // Any two opposite corners will do: (30, 20) and (10, 5) become x from 10 to 30 and y from 5 to
  // 20.
  const double x_min = std::min(x1, x2), x_max = std::max(x1, x2);
  if (!(x_max - x_min > 0)) return std::unexpected(ArgumentProblem{"x2", "must differ from x1"});
  const double y_min = std::min(y1, y2), y_max = std::max(y1, y2);
  if (!(y_max - y_min > 0)) return std::unexpected(ArgumentProblem{"y2", "must differ from y1"});
  if (r < 0) return std::unexpected(ArgumentProblem{"corner_radius", "must be zero or greater"});
  // The board keeps whole nanometres: a side or a radius finer than that
  // would be drawn as a point.
  if (auto problem = sexp::value_problem(sexp::ValueKind::width, x_max - x_min, sexp::kBoardResolution))
    return std::unexpected(ArgumentProblem{"x2", "the width from x1 " + *problem});
  if (auto problem = sexp::value_problem(sexp::ValueKind::width, y_max - y_min, sexp::kBoardResolution))
    return std::unexpected(ArgumentProblem{"y2", "the height from y1 " + *problem});
  if (auto problem = sexp::value_problem(sexp::ValueKind::clearance, r, sexp::kBoardResolution))
    return std::unexpected(ArgumentProblem{"corner_radius", *problem});
  // Rounded before it is compared. On a 10 x 6 mm rectangle a radius of 3.0000001 becomes 3 and is
  // accepted, where the raw value would exceed the half side.
  r = sexp::rounded_to(r, sexp::kBoardResolution);
  // Two corner arcs share each side, so the radius may reach half the shorter side but not pass
  // it: 3 mm for 10 x 6.
  const double half = 0.5 * std::min(x_max - x_min, y_max - y_min);
  if (r > half)
    return std::unexpected(ArgumentProblem{
        "corner_radius", num(r) + " mm exceeds half the shorter side (" + num(half) + " mm)"});
  std::vector<OutlineElement> pieces;
  // Without this branch a zero radius would add four arcs whose three points coincide. An exact
  // comparison is enough, as r has just been rounded.
  if (r == 0) {
    pieces.emplace_back(SegmentMm{{x_min, y_min}, {x_max, y_min}});
    pieces.emplace_back(SegmentMm{{x_max, y_min}, {x_max, y_max}});
    pieces.emplace_back(SegmentMm{{x_max, y_max}, {x_min, y_max}});
    pieces.emplace_back(SegmentMm{{x_min, y_max}, {x_min, y_min}});
    return pieces;
  }
  // How far the middle of each arc lies inside its corner. With r = 2 it is about 0.585786, so in
  // a 10 x 6 rectangle at the origin the top-right arc runs from (8, 0) through (9.414214,
  // 0.585786) to (10, 2).
  const double u = kCornerMid * r;
  // The order of these pieces is the path round the board. A dropped edge leaves no gap, because
  // the arcs on either side of it then meet.
  push_outline_line(pieces, x_min + r, y_min, x_max - r, y_min);
  pieces.emplace_back(ArcMm{{x_max - r, y_min}, {x_max - u, y_min + u}, {x_max, y_min + r}});
  push_outline_line(pieces, x_max, y_min + r, x_max, y_max - r);
  pieces.emplace_back(ArcMm{{x_max, y_max - r}, {x_max - u, y_max - u}, {x_max - r, y_max}});
  push_outline_line(pieces, x_max - r, y_max, x_min + r, y_max);
  pieces.emplace_back(ArcMm{{x_min + r, y_max}, {x_min + u, y_max - u}, {x_min, y_max - r}});
  push_outline_line(pieces, x_min, y_max - r, x_min, y_min + r);
  // Ends at (x_min + r, y_min), where the top edge began, which closes the loop.
  pieces.emplace_back(ArcMm{{x_min, y_min + r}, {x_min + u, y_min + u}, {x_min + r, y_min}});
  return pieces;
}

// ---- the tools ----

Result<BoardSizeRequest> read_board_size(const json& arguments) {
  // Arguments are read in turn and the first bad one is returned, so a call with several mistakes
  // reports one at a time.
  BoardSizeRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(arguments, "board"));
  TOLVANE_ASSIGN_OR_RETURN(r.width, value_arg(arguments, "width", sexp::ValueKind::width, sexp::kBoardResolution));
  TOLVANE_ASSIGN_OR_RETURN(r.height, value_arg(arguments, "height", sexp::ValueKind::width, sexp::kBoardResolution));
  // Without an origin the rectangle starts at 0, 0.
  TOLVANE_ASSIGN_OR_RETURN(r.origin_x, optional_value_arg(arguments, "origin_x", sexp::ValueKind::coordinate, 0.0));
  TOLVANE_ASSIGN_OR_RETURN(r.origin_y, optional_value_arg(arguments, "origin_y", sexp::ValueKind::coordinate, 0.0));
  return r;
}

// Builds the rectangle once, tries the live board, and goes to the file when run_live_board_edit
// answers Saved. Both roads get the same rectangle, so the result differs just in its source and
// the saved road's extra keys.
Result<CallToolResult> set_board_size_in(const BoardSizeRequest& request, const LiveBoardContext& live) {
  const fs::path board = platform::utf8_path(request.board);
  Rectangle rect;
  rect.width = request.width;
  rect.height = request.height;
  rect.x1 = request.origin_x;
  rect.y1 = request.origin_y;
  rect.x2 = rect.x1 + rect.width;
  rect.y2 = rect.y1 + rect.height;
  // The far corner lies on the board too.
  if (auto problem = coordinate_problem(rect.x2)) return invalid_argument_result("width", "origin_x + width " + *problem);
  // The origin and the height were checked one by one when read; their sum can still leave the
  // permitted range.
  if (auto problem = coordinate_problem(rect.y2))
    return invalid_argument_result("height", "origin_y + height " + *problem);
  const std::vector<SegmentMm> sides = rect.sides();
  // Built before the edit starts. The callback holds a reference to this vector, so it has to
  // outlive the call below.
  const std::vector<ipc::AnyItem> items = edge_cuts_segment_items(sides, kStrokeWidth);

  auto road = board::run_live_board_edit<BoardSizeOutcome>(
      live, board, "board size", [&items](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) {
        return set_board_size_job(client, document, items);
      });
  using Kind = board::LiveEditContinuation<BoardSizeOutcome>::Kind;
  // Each case reads the one optional that belongs to its kind: payload, authority or refusal.
  // Failed leaves the switch, and error is read after it.
  switch (road.kind) {
    case Kind::Live:
      // Live means the job ran, not that the board changed; both refusals arrive here as payloads
      // and must be sorted out before success is reported.
      if (road.payload->kind == BoardSizeOutcome::Kind::NonLineShapes)
        return non_line_outline_refusal(road.payload->kinds);
      if (road.payload->kind == BoardSizeOutcome::Kind::MultipleOutlines)
        return multiple_outlines_refusal(road.payload->count);
      return json_text_result(board_size_json(rect, road.payload->count, "ipc"));
    case Kind::Saved: return set_board_size_on_file(board, rect, *road.authority);
    case Kind::Finished: return answered(std::unexpected(std::move(*road.refusal)));
    case Kind::Failed: break;
  }
  return std::unexpected(std::move(*road.error));
}

Result<BoardOutlineRequest> read_board_outline(const json& arguments) {
  BoardOutlineRequest r;
  // Just the presence and type of the corners are settled here; their range and order are left to
  // rounded_rectangle_outline, which sees them together.
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(arguments, "board"));
  TOLVANE_ASSIGN_OR_RETURN(r.x1, number_arg(arguments, "x1"));
  TOLVANE_ASSIGN_OR_RETURN(r.y1, number_arg(arguments, "y1"));
  TOLVANE_ASSIGN_OR_RETURN(r.x2, number_arg(arguments, "x2"));
  TOLVANE_ASSIGN_OR_RETURN(r.y2, number_arg(arguments, "y2"));
  // Its own words, as this tool always refused a radius that is no number.
  if (auto it = arguments.find("corner_radius"); it != arguments.end() && !it->is_null()) {
    // A missing or null radius skips this block and keeps the default of 0, which gives square
    // corners.
    if (!it->is_number())
      return std::unexpected(refuse(ToolError::invalid_argument("corner_radius", "must be a number"),
                                    "Argument 'corner_radius' must be a number"));
    r.corner_radius = it->get<double>();
  }
  return r;
}

Result<CallToolResult> add_board_outline_in(const BoardOutlineRequest& request, const LiveBoardContext& live) {
  const fs::path board = platform::utf8_path(request.board);
  const double corners[4] = {request.x1, request.y1, request.x2, request.y2};
  const double radius = request.corner_radius;
  // The geometry is settled before either road is tried, so a bad argument is refused with the
  // board untouched.
  auto pieces = rounded_rectangle_outline(corners[0], corners[1], corners[2], corners[3], radius);
  if (!pieces) {
    return tool_error_result(ToolError::invalid_argument(pieces.error().field, pieces.error().problem),
                             "Argument '" + pieces.error().field + "' is invalid: " + pieces.error().problem);
  }
  std::size_t line_count = 0;
  // Counted and not assumed, since edges can drop out: 10 x 6 with radius 3 gives 2 lines and 4
  // arcs, and radius 0 gives 4 lines and no arcs.
  for (const auto& p : *pieces) line_count += std::holds_alternative<SegmentMm>(p) ? 1 : 0;
  // The corners are echoed in the order given, while the size is made positive: x1 = 30 and x2 =
  // 10 come back unchanged with a width of 20.
  json out{{"x1", held(corners[0])},
           {"y1", held(corners[1])},
           {"x2", held(corners[2])},
           {"y2", held(corners[3])},
           {"width", held(std::abs(corners[2] - corners[0]))},
           {"height", held(std::abs(corners[3] - corners[1]))},
           {"corner_radius", held(radius)},
           {"line_count", line_count},
           {"arc_count", pieces->size() - line_count}};
  const std::vector<ipc::AnyItem> items = edge_cuts_outline_items(*pieces, kStrokeWidth);

  // The job has nothing to hand back beyond having succeeded, so its payload is empty.
  struct Created {};
  auto road = board::run_live_board_edit<Created>(
      live, board, "board outline",
      [&items](const ipc::IpcClient& client, const ipc::DocumentSpecifier&) -> Result<Created> {
        TOLVANE_TRY(ipc::create_and_confirm_on_bound_board(client, items, "outline"));
        return Created{};
      });
  using Kind = board::LiveEditContinuation<Created>::Kind;
  switch (road.kind) {
    case Kind::Live: out["source"] = "ipc"; return json_text_result(out);
    case Kind::Saved: {
      TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(board));
      // A copy, because the commit below needs the text as read as well as the new one. Nothing is
      // removed, so a single insertion does the work of the edit list that set_board_size_on_file
      // needs.
      std::string updated = text;
      updated.insert(board::board_insertion_point(text),
                     board::in_board_id_token(text, outline_items_text(*pieces, kEdgeCuts, kStrokeWidth)));
      if (auto written = board::commit_saved_board_text(board, text, updated, "add_board_outline"); !written)
        return answered(std::unexpected(std::move(written).error()));
      add_saved_road_keys(out, *road.authority);
      return json_text_result(out);
    }
    case Kind::Finished: return answered(std::unexpected(std::move(*road.refusal)));
    case Kind::Failed: break;
  }
  return std::unexpected(std::move(*road.error));
}

}  // namespace tolvane::core::pcb_board
