/*
 * Reads the request, sets the named capacitors in one row beside an IC, and scores the saved board
 * against a copy of its text that carries the plan. Bad arguments end the call with a refusal.
 * Doubts about the plan itself gather in a PlanStatus instead, so a dry run can still show the
 * moves and scores next to the reasons that block them. Only when the dry run is switched off do
 * the placements go on to the saved board, and the answer then reports what that step returned.
 */
#include "tools/placement/decoupling_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "tolvane_core/board/closed_board_errors.hpp"
#include "tolvane_core/board/saved_board.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_geometry.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tools/placement/board_readers.hpp"
#include "tools/placement/plan_copy.hpp"
#include "tools/placement/plan_status.hpp"
#include "tools/placement/scoring.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::placement {
namespace {

constexpr const char* kTool = "place_decoupling_caps";

// The field and short reason go into the structured error; the message is the full sentence for a
// reader.
Error argument_refusal(const char* field, std::string reason, std::string message) {
  return refuse(ToolError::invalid_argument(field, std::move(reason)), std::move(message));
}

json point_json(double x, double y) { return json{{"x", x}, {"y", y}}; }

// JSON has no number for NaN or infinity, so such a value is written as null.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

}  // namespace

// Arguments are checked in turn and the first bad one ends the reading, so a caller with two
// mistakes learns of them one at a time.
Result<DecouplingCapsRequest> read_place_decoupling_caps(const json& args) {
  DecouplingCapsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(request.ic_reference, text_arg(args, "ic_reference", Missing::AsInvalidArgument));
  auto caps_arg = args.find("capacitor_references");
  // Absent, not an array and empty share one refusal. The row's length calculation later depends
  // on at least one capacitor.
  if (caps_arg == args.end() || !caps_arg->is_array() || caps_arg->empty()) {
    return std::unexpected(argument_refusal("capacitor_references",
                                            "required, a non-empty array of exact capacitor references",
                                            "Argument 'capacitor_references' is required and must name at least one "
                                            "capacitor"));
  }
  // References are taken exactly as written, without trimming or case folding, because the board
  // lookup compares them exactly.
  for (const json& c : *caps_arg) {
    if (!c.is_string()) {
      return std::unexpected(argument_refusal("capacitor_references", "every entry must be a string",
                                              "Argument 'capacitor_references' must be an array of strings"));
    }
    request.capacitors.push_back(c.get<std::string>());
  }
  // A side that is missing or not a string leaves the request's default in place; a string outside
  // the five words is refused below.
  if (auto s = args.find("side"); s != args.end() && s->is_string()) request.side = s->get<std::string>();
  const std::string& side = request.side;
  if (side != "auto" && side != "left" && side != "right" && side != "top" && side != "bottom") {
    return std::unexpected(argument_refusal("side", "must be auto|left|right|top|bottom",
                                            "Argument 'side' must be one of auto, left, right, top, bottom"));
  }
  // The same gap separates neighbouring capacitors and keeps the row away from the IC.
  request.spacing_mm = optional_number_arg(args, "spacing_mm").value_or(0.5);
  // Dry run is the default, so changing the board takes an explicit false.
  TOLVANE_ASSIGN_OR_RETURN(request.dry_run, flag_arg(args, "dry_run", true));
  return request;
}

namespace {

// The capacitors' boxes in the order of their references; a reference listed
// twice, or one that cannot be placed, is refused.
Result<std::vector<const sexp::FootprintBox*>> capacitor_boxes(const sexp::FootprintBoxes& outlines,
                                                               sexp::SexpNode board,
                                                               const std::vector<std::string>& capacitors) {
  std::set<std::string> seen;
  std::set<std::string> repeated;
  for (const std::string& c : capacitors) {
    // The second set names each repeated reference once, in sorted order, however often it was
    // listed.
    if (!seen.insert(c).second) repeated.insert(c);
  }
  if (!repeated.empty()) {
    std::string list = join_texts({repeated.begin(), repeated.end()}, ", ");
    return std::unexpected(
        argument_refusal("capacitor_references", "listed more than once: " + list,
                         "Argument 'capacitor_references' lists the same reference more than once: " + list));
  }
  // Read separately from the boxes so the refusal can tell a footprint without usable geometry
  // from a reference the board lacks.
  const std::set<std::string> on_board = footprint_references(board);
  std::vector<const sexp::FootprintBox*> row;
  std::vector<std::string> notes;
  // The loop runs to the end before refusing, so one answer names every capacitor that cannot be
  // placed.
  for (const std::string& c : capacitors) {
    const sexp::FootprintBox* box = find_footprint_outline(outlines.boxes, c);
    if (box != nullptr)
      row.push_back(box);
    else
      notes.push_back(c + (on_board.contains(c) ? " (no usable courtyard geometry)" : " (not on this board)"));
  }
  if (!notes.empty()) {
    std::string list = join_texts(notes, "; ");
    return std::unexpected(
        argument_refusal("capacitor_references", list,
                         "Argument 'capacitor_references' names references that cannot be placed: " + list));
  }
  // The row follows byte order, not the order of the request: C10 stands before C2. Dereferencing
  // is sound because the lookup returns only boxes that have a reference.
  std::stable_sort(row.begin(), row.end(), [](const auto* a, const auto* b) { return *a->reference < *b->reference; });
  return row;
}

// The row's placements beside the IC, centred on it along `side`, each box's
// pitch its extent in the row's direction plus the spacing `g`; the planned
// moves. A box outside a rectangular outline blocks the plan.
json plan_capacitor_row(const std::vector<const sexp::FootprintBox*>& row, const sexp::FootprintBox& ic,
                        const std::string& side, double g, const sexp::BoardOutline& outline, PlanStatus& status,
                        std::vector<AppliedPlacement>& placements) {
  const bool along_y = side == "left" || side == "right";
  // The pitch along the row is each box's extent in the row's direction, so a
  // column of capacitors taller than wide does not overlap.
  auto extent = [&](const sexp::FootprintBox* b) { return along_y ? b->max_y - b->min_y : b->max_x - b->min_x; };
  double length = 0;
  for (const auto* b : row) length += extent(b);
  // Gaps lie only between boxes, one fewer than the boxes: three boxes 1 mm long with a gap of 0.5
  // mm make 3 + 1 = 4 mm. The size is unsigned, so an empty row would wrap around here.
  length += static_cast<double>(row.size() - 1) * g;
  const double cx = (ic.min_x + ic.max_x) / 2;
  const double cy = (ic.min_y + ic.max_y) / 2;
  // The IC's box widened by the gap on each side; the near edge of every capacitor rests on one of
  // these four lines.
  const double ex0 = ic.min_x - g;
  const double ex1 = ic.max_x + g;
  const double ey0 = ic.min_y - g;
  const double ey1 = ic.max_y + g;

  json moves = json::array();
  // Where the next box begins along the row, measured from the IC's centre. In the 4 mm example it
  // starts at -2, the box centres `a` fall at -1.5, 0 and 1.5, and the last box ends at 2.
  double s = -length / 2;
  for (const sexp::FootprintBox* b : row) {
    const double w = b->max_x - b->min_x;
    const double h = b->max_y - b->min_y;
    const double a = s + extent(b) / 2;
    // X and Y are the centre of the planned box. One is fixed by the chosen side, the other runs
    // along the row. In KiCad y grows downwards, so "bottom" lies beyond max_y: with max_y 10, a
    // gap of 0.5 and a height of 1, Y is 11 and the box spans 10.5 to 11.5.
    const double X = side == "left" ? ex0 - w / 2 : side == "right" ? ex1 + w / 2 : cx + a;
    const double Y = side == "top" ? ey0 - h / 2 : side == "bottom" ? ey1 + h / 2 : cy + a;
    // Advances only after `a` has used the old start.
    s += extent(b) + g;
    if (outline.kind == sexp::kOutlineRectangle) {
      // Touching the outline counts as inside. A right edge computed as 20.0000000001 and a limit
      // of 20 both become 20000000 nm, so they compare equal.
      bool inside = board_nm(outline.min_x) <= board_nm(X - w / 2) && board_nm(outline.min_y) <= board_nm(Y - h / 2) &&
                    board_nm(X + w / 2) <= board_nm(outline.max_x) && board_nm(Y + h / 2) <= board_nm(outline.max_y);
      if (!inside) {
        // The move is still planned after this, so the answer shows the whole row and a reason for
        // each box outside.
        status.add_blocking_reason(*b->reference + " plans to (" + number_text(round3(X)) + ", " +
                                   number_text(round3(Y)) + "), outside the board outline (" +
                                   number_text(outline.min_x) + ", " + number_text(outline.min_y) + ")..(" +
                                   number_text(outline.max_x) + ", " + number_text(outline.max_y) + ")");
      }
    }
    // A footprint's origin need not be the centre of its box, so the origin keeps its offset. With
    // the origin at 30, the box centre at 30.2 and X at 50, the origin goes to 49.8. This holds
    // only because the angle is unchanged; turning the part would turn the offset too.
    const double bx = (b->min_x + b->max_x) / 2;
    const double by = (b->min_y + b->max_y) / 2;
    const double x = round3(X + (b->x - bx));
    const double y = round3(Y + (b->y - by));
    placements.push_back({*b->reference, x, y, b->angle});
    moves.push_back(
        json{{"reference", *b->reference}, {"from", point_json(round3(b->x), round3(b->y))}, {"to", point_json(x, y)}});
  }
  return moves;
}

}  // namespace

ToolAnswer place_decoupling_caps(const DecouplingCapsRequest& request, const LiveBoardContext& live) {
  const std::string& ic_reference = request.ic_reference;
  const std::vector<std::string>& capacitors = request.capacitors;
  std::string side = request.side;
  const double g = request.spacing_mm;
  const bool dry_run = request.dry_run;

  // This one text is parsed, scored and used for the planned copy, so the plan and both scores
  // describe the same saved state.
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(platform::utf8_path(request.board)));
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::parse_board_text(text, platform::utf8_path(request.board)));
  const sexp::FootprintBoxes outlines = sexp::footprint_outline(tree.root());

  const sexp::FootprintBox* ic = find_footprint_outline(outlines.boxes, ic_reference);
  if (ic == nullptr) {
    return std::unexpected(argument_refusal("ic_reference", "'" + ic_reference + "' is not on this board",
                                            "No footprint '" + ic_reference + "' on the board"));
  }
  TOLVANE_ASSIGN_OR_RETURN(const std::vector<const sexp::FootprintBox*> row,
                           capacitor_boxes(outlines, tree.root(), capacitors));

  // Settled before planning, so the answer names the side used rather than "auto".
  if (side == "auto") side = "bottom";
  PlanStatus status;
  const sexp::BoardOutline outline = sexp::board_outline_bounds(tree.root());
  // Recorded as a blocking reason, not returned as an error: planning and scoring continue.
  if (outline.kind == sexp::kOutlineUnproven) {
    status.add_blocking_reason(
        "the board outline is unproven; bounding-box containment cannot authorize capacitor placement; use small "
        "explicit moves and KiCad validation");
  }
  std::vector<AppliedPlacement> placements;
  json moves = plan_capacitor_row(row, *ic, side, g, outline, status, placements);

  // Both texts go through the same scorer with the same live context, which makes the two scores
  // comparable.
  TOLVANE_ASSIGN_OR_RETURN(auto before, score_board_text(live, text));
  // The plan is applied to text in memory here; the saved file is not the target.
  TOLVANE_ASSIGN_OR_RETURN(auto planned, apply_plan_to_board_copy(text, placements));
  TOLVANE_ASSIGN_OR_RETURN(auto after_plan, score_board_text(live, planned));

  const std::int64_t score_before = answer_score(before);
  const std::int64_t score_after = answer_score(after_plan);
  // A tie blocks as well: 80 to 80 is refused, 80 to 81 passes.
  if (!(score_after > score_before)) {
    status.add_blocking_reason("the plan does not improve the score (" + std::to_string(score_before) + " → " +
                               std::to_string(score_after) + ")");
  }
  const json verdict_before = answer_member(before, "verdict");
  // A board that already failed hard is not held against the plan; only a change into hard_fail
  // blocks.
  if (answer_member(after_plan, "verdict") == json("hard_fail") && verdict_before != json("hard_fail")) {
    status.add_blocking_reason("the plan introduces a hard failure the board did not have (verdict " +
                               verdict_before.dump() + " → hard_fail)");
  }
  // Taken once the last reason has been added, since a later one would be missing from the answer.
  auto [plan_status, blocking_reasons] = plan_status_json(status);

  // Returns before the saved board is handed on, with the status and reasons alongside the moves.
  if (dry_run) {
    return json_text_result(json{{"dry_run", true},
                                 {"ic_reference", ic_reference},
                                 {"side", side},
                                 {"plan_status", plan_status},
                                 {"blocking_reasons", blocking_reasons},
                                 {"planned_moves", std::move(moves)},
                                 {"score_before", answer_member(before, "score")},
                                 {"score_after_plan", answer_member(after_plan, "score")},
                                 {"verdict_after_plan", answer_member(after_plan, "verdict")}});
  }
  // The status travels with the placements, so this step knows of the blocking reasons too. If it
  // comes back with a ready answer, that answer is passed on unchanged in place of the one built
  // below.
  TOLVANE_ASSIGN_OR_RETURN(auto application, apply_plan_to_saved_board(live, platform::utf8_path(request.board), kTool, status, placements));
  if (application.answer) return std::move(*application.answer);
  // The answer lists the placements and the score this step reported, not the planned ones, so
  // `score_after` here can differ from a dry run's `score_after_plan`.
  const std::vector<AppliedPlacement>* applied = &application.applied;
  const json* after = &application.score_after;
  json applied_json = json::array();
  for (const AppliedPlacement& p : *applied) {
    applied_json.push_back(json{{"reference", p.reference},
                                {"x", finite_or_null(p.x_mm)},
                                {"y", finite_or_null(p.y_mm)},
                                {"rotation", finite_or_null(p.rotation_deg)}});
  }
  return json_text_result(json{{"dry_run", false},
                               {"ic_reference", ic_reference},
                               {"side", side},
                               {"plan_status", plan_status},
                               {"blocking_reasons", blocking_reasons},
                               {"applied", std::move(applied_json)},
                               {"score_before", answer_member(before, "score")},
                               {"score_after", answer_member(*after, "score")},
                               {"verdict_after", answer_member(*after, "verdict")}});
}

}  // namespace tolvane::core::placement
