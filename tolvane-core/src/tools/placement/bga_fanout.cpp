/*
 * Plans the escape copper of a ball-grid footprint and, when asked, creates it on the board open
 * in KiCad. The plan is made from the saved file alone: the footprint's pads are collected, their
 * coordinates must prove a regular grid, and each pad matched to an inner row and column gets one
 * via and one stub. Applying is a second stage: the live footprint is first compared with the
 * saved one the plan came from, and only if they agree are the planned items committed. Any
 * difference ends the job with nothing created, since the stubs would start where no pad lies.
 */
#include "tools/placement/bga_fanout.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tools/placement/board_readers.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::placement {
namespace {

// Lengths in millimetres: coordinates nearer than kMergeDistance count as one row or column, and
// kAxisAgreement bounds the difference between the x and y pitch. kWholeTolerance is a plain
// ratio, the distance of a step from a whole number of pitches.
constexpr double kMergeDistance = 0.02;
constexpr double kWholeTolerance = 0.05;
constexpr double kAxisAgreement = 0.05;
constexpr double kViaPad = 0.45;
constexpr double kViaDrill = 0.2;
// How near a live pad or position must be to the saved one for the plan to
// still describe the footprint: well under any pad size, well over the
// nanometre rounding of KiCad's coordinates.
constexpr double kSameSpot = 0.001;

// One pad at its board position. An absent net means the pad is on no net.
struct FanoutPad {
  std::string pad;
  double x = 0, y = 0;
  std::optional<std::string> net;
};

// Zero counts as positive, so a pad exactly on the centre line, as in an array with an odd number
// of columns, still gets a direction.
double sign_of(double d) { return d < 0 ? -1.0 : 1.0; }

// The first index whose value lies strictly nearer than a quarter pitch.
std::optional<std::size_t> grid_index(const std::vector<double>& values, double v, double pitch) {
  // The window scales with the pitch: at 0.8 mm a pad must lie less than 0.2 mm from a row or
  // column to belong to it.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::fabs(values[i] - v) < 0.25 * pitch) return i;
  }
  return std::nullopt;
}

// The saved footprint the plan is made from: where it sat and where its pads were.
struct SavedFootprint {
  // The pads stay empty until the caller fills them in; the position, angle and side come from the
  // file's footprint node.
  double x = 0, y = 0, angle = 0;
  bool back = false;
  std::vector<FanoutPad> pads;
};

// The first footprint with the reference decides. If its position cannot be read the answer is
// none, and a later footprint of the same reference is not tried.
std::optional<SavedFootprint> saved_footprint(sexp::SexpNode root, const std::string& reference) {
  for (sexp::SexpNode fp : sexp::footprint_nodes(root)) {
    if (sexp::footprint_reference(fp) != reference) continue;
    auto at = sexp::item_at(fp);
    if (!at) return std::nullopt;
    return SavedFootprint{at->x, at->y, at->angle, sexp::footprint_side(fp) == sexp::kSideBack, {}};
  }
  return std::nullopt;
}

// The shorter way round the circle, from 0 to 180 degrees: 350 and 10 differ by 340, which gives
// 20, and -90 and 270 differ by 360, which gives 0.
double angle_gap(double a, double b) {
  double d = std::fmod(std::fabs(a - b), 360.0);
  return std::min(d, 360.0 - d);
}

// Why the footprint in KiCad is no longer the one the plan was made from, or nothing.
Result<std::optional<std::string>> live_footprint_drift(const ipc::IpcClient& client,
                                                        const ipc::DocumentSpecifier& board,
                                                        const std::string& reference, const SavedFootprint& saved) {
  // Three answers are kept apart: an error when KiCad could not be read, a text when the footprint
  // differs, and an empty optional when it matches. The cheap checks of place, turn and side come
  // before the pads are fetched.
  TOLVANE_ASSIGN_OR_RETURN(auto summary, ipc::read_bound_board_footprint(client, reference));
  if (!summary) return std::optional<std::string>("it is not on the board open in KiCad");
  const ipc::FootprintSummary& s = *summary;
  if (std::fabs(s.position.x - saved.x) > kSameSpot || std::fabs(s.position.y - saved.y) > kSameSpot) {
    return std::optional<std::string>("it sits at (" + number_text(round3(s.position.x)) + ", " +
                                      number_text(round3(s.position.y)) + ") in KiCad but at (" +
                                      number_text(round3(saved.x)) + ", " + number_text(round3(saved.y)) +
                                      ") in the saved file");
  }
  // Compared around the circle, since one turn can be written in two ways, such as -90 and 270.
  if (angle_gap(s.orientation, saved.angle) > 1e-6) {
    return std::optional<std::string>("it is turned to " + number_text(s.orientation) + "° in KiCad but to " +
                                      number_text(saved.angle) + "° in the saved file");
  }
  if ((s.layer == "B.Cu") != saved.back) {
    return std::optional<std::string>("it lies on " + s.layer + " in KiCad but on " +
                                      std::string(saved.back ? "B.Cu" : "F.Cu") + " in the saved file");
  }
  TOLVANE_ASSIGN_OR_RETURN(auto pads, ipc::find_footprint_by_reference(client, board, reference));
  if (!pads) return std::optional<std::string>("it is not on the board open in KiCad");
  // Equal counts, together with the one-to-one match below, mean that no live pad is left over
  // that the plan did not know of.
  if (pads->size() != saved.pads.size()) {
    return std::optional<std::string>("it has " + std::to_string(pads->size()) + " pads in KiCad but " +
                                      std::to_string(saved.pads.size()) + " in the saved file");
  }
  // Pads may share a number, so a live pad once matched is marked and cannot stand for a second
  // saved pad.
  std::vector<bool> used(pads->size(), false);
  for (const FanoutPad& p : saved.pads) {
    bool found = false;
    for (std::size_t i = 0; i < pads->size() && !found; ++i) {
      const ipc::IpcPad& live = (*pads)[i];
      if (used[i] || live.number != p.pad) continue;
      if (std::fabs(live.x - p.x) <= kSameSpot && std::fabs(live.y - p.y) <= kSameSpot) found = used[i] = true;
    }
    if (!found) {
      return std::optional<std::string>("its pad " + p.pad + " is not where the saved file has it (" +
                                        number_text(round3(p.x)) + ", " + number_text(round3(p.y)) + ")");
    }
  }
  return std::optional<std::string>();
}

std::string not_applied_text(std::string_view message) {
  return "fanout not applied: " + std::string(message) +
         ". The plan is unchanged; apply requires the board open in a running KiCad.";
}

}  // namespace

// Each value is compared with the last one kept, not with its neighbour, so a slow drift cannot
// merge without end: 0, 0.015 and 0.03 keep 0 and 0.03. The result is sorted, which the pitch and
// the outer ring tests rely on.
std::vector<double> distinct_coordinates(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::vector<double> kept;
  for (double v : values) {
    if (kept.empty() || !(std::fabs(v - kept.back()) < kMergeDistance)) kept.push_back(v);
  }
  return kept;
}

// The smallest step is taken as the pitch, and every step must be a whole multiple of it, so
// missing columns are allowed. Columns at 0, 0.8 and 2.4 give steps of 1 and 2 pitches and the
// answer 0.8; 0, 0.8 and 2.0 give 1.5 and no pitch.
std::optional<double> axis_pitch(std::vector<double> values) {
  if (values.size() < 2) return std::nullopt;
  std::vector<double> kept = distinct_coordinates(std::move(values));
  if (kept.size() < 2) return std::nullopt;
  double pitch = kept[1] - kept[0];
  for (std::size_t i = 2; i < kept.size(); ++i) pitch = std::min(pitch, kept[i] - kept[i - 1]);
  for (std::size_t i = 1; i < kept.size(); ++i) {
    double ratio = (kept[i] - kept[i - 1]) / pitch;
    if (!(std::fabs(ratio - std::round(ratio)) < kWholeTolerance)) return std::nullopt;
  }
  return pitch;
}

// Both axes need a pitch of their own, so a single row of pads is no grid. Pitches of 0.80 and
// 0.84 agree and give 0.82; 0.80 and 0.90 do not.
std::optional<double> grid_pitch(const std::vector<double>& xs, const std::vector<double>& ys) {
  auto px = axis_pitch(xs);
  auto py = axis_pitch(ys);
  if (!px || !py || !(std::fabs(*px - *py) < kAxisAgreement)) return std::nullopt;
  return (*px + *py) / 2;
}

Result<BgaFanoutRequest> read_plan_bga_fanout(const json& args) {
  BgaFanoutRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(request.reference, text_arg(args, "reference", Missing::AsInvalidArgument));
  // A strategy that is missing or not a string leaves the request's default in place; the check
  // below applies to either.
  if (auto s = args.find("strategy"); s != args.end() && s->is_string()) request.strategy = s->get<std::string>();
  if (request.strategy != "dogbone" && request.strategy != "inline") {
    return std::unexpected(refuse(ToolError::invalid_argument("strategy", "must be dogbone or inline"),
                                  "Argument 'strategy' must be dogbone or inline"));
  }
  TOLVANE_ASSIGN_OR_RETURN(request.apply, flag_arg(args, "apply", false));
  return request;
}

namespace {

// The footprint's pads in pad order, with their nets (none for a pad on no
// net).
std::vector<FanoutPad> footprint_fanout_pads(const sexp::PadNetIndex& index, const std::string& reference) {
  std::vector<FanoutPad> pads;
  // The index keeps pads by net, so the footprint's pads are gathered across all nets and then
  // from the pads without one.
  for (std::string_view net : sexp::pad_index_net_names(index)) {
    for (const sexp::PadRecord& p : sexp::pads_of_net(index, net)) {
      if (p.reference == reference) pads.push_back({p.pad, p.x, p.y, std::string(net)});
    }
  }
  for (const sexp::PadRecord& p : index.unconnected_pads) {
    if (p.reference == reference) pads.push_back({p.pad, p.x, p.y, std::nullopt});
  }
  // The order is that of text, so A10 comes before A2. The sort is stable, so pads sharing a
  // number keep the order they were gathered in.
  std::stable_sort(pads.begin(), pads.end(), [](const FanoutPad& a, const FanoutPad& b) { return a.pad < b.pad; });
  return pads;
}

// A via and a stub for each pad inside the array's outer ring, away from its
// centre: one pitch out for inline, a diagonal half pitch for dogbone.
struct FanoutStubs {
  // The same geometry in two forms: the JSON arrays go into the answer, the tracks and via items
  // to KiCad. The outer count holds the pads left without a via because they lie on the array's
  // edge.
  json vias = json::array();
  json stubs = json::array();
  std::vector<ipc::FanoutTrack> tracks;
  std::vector<ipc::FanoutVia> via_items;
  int outer = 0;
};
FanoutStubs fanout_stubs(const std::vector<FanoutPad>& pads, const std::vector<double>& xs,
                         const std::vector<double>& ys, double sum_x, double sum_y, double pitch,
                         const std::string& strategy) {
  const std::vector<double> columns = distinct_coordinates(xs);
  const std::vector<double> rows = distinct_coordinates(ys);
  // The centre is the mean of the pads, not the middle of the outline, so an unevenly filled array
  // shifts it. The caller has already refused an empty pad list, which would divide by zero here.
  const double centre_x = sum_x / static_cast<double>(pads.size());
  const double centre_y = sum_y / static_cast<double>(pads.size());

  FanoutStubs out;
  for (const FanoutPad& p : pads) {
    auto col = grid_index(columns, p.x, pitch);
    auto row = grid_index(rows, p.y, pitch);
    if (!col || !row) continue;
    // A pad in the first or last row or column counts as outer: a full 4 by 4 array has 12 such
    // pads and 4 that get a via.
    if (*col == 0 || *col + 1 == columns.size() || *row == 0 || *row + 1 == rows.size()) {
      ++out.outer;
      continue;
    }
    const double sx = sign_of(p.x - centre_x);
    const double sy = sign_of(p.y - centre_y);
    double vx = p.x + sx * pitch;
    double vy = p.y;
    if (strategy == "dogbone") {
      // Dividing by the square root of two splits 0.55 of a pitch equally over both axes. At a
      // pitch of 0.8 mm the via lies 0.44 mm from the pad, about 0.311 mm along each axis.
      const double d = pitch * 0.55 / 1.4142135623730951;
      vx = p.x + sx * d;
      vy = p.y + sy * d;
    }
    const std::string net = p.net.value_or("");
    // Rounded once and used for both forms, so the coordinates in the answer are those sent to
    // KiCad.
    const double fx = round3(p.x), fy = round3(p.y), tx = round3(vx), ty = round3(vy);
    out.vias.push_back(json{{"pad", p.pad}, {"x", tx}, {"y", ty}, {"net", net}});
    out.stubs.push_back(
        json{{"pad", p.pad}, {"from", {{"x", fx}, {"y", fy}}}, {"to", {{"x", tx}, {"y", ty}}}, {"net", net}});
    out.tracks.push_back({net, fx, fy, tx, ty});
    out.via_items.push_back({net, tx, ty});
  }
  return out;
}

}  // namespace

ToolAnswer plan_bga_fanout(const BgaFanoutRequest& request, const LiveBoardContext& live) {
  const std::string& reference = request.reference;
  const std::string& strategy = request.strategy;
  const bool apply = request.apply;

  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(platform::utf8_path(request.board)));
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::parse_board_text_owned(std::move(text), platform::utf8_path(request.board)));
  const sexp::PadNetIndex index = sexp::footprint_pad_nets(tree.root());
  std::vector<FanoutPad> pads = footprint_fanout_pads(index, reference);
  // An unknown reference and a footprint without pads both end here.
  if (pads.empty()) {
    return tool_error_result(ToolError::invalid_argument("reference", "'" + reference + "' has no pads on this board"),
                             "No footprint '" + reference + "' with pads on the board");
  }
  std::vector<double> xs;
  std::vector<double> ys;
  double sum_x = 0;
  double sum_y = 0;
  for (const FanoutPad& p : pads) {
    xs.push_back(p.x);
    ys.push_back(p.y);
    sum_x += p.x;
    sum_y += p.y;
  }
  auto pitch = grid_pitch(xs, ys);
  if (!pitch) {
    return error_text_result(reference +
                             "'s pads do not form a regular grid; fanout planning needs a BGA-style pad array");
  }
  // Finer grids get the thinner track: a pitch of 0.5 mm gives 0.1 mm, one of 0.8 mm gives 0.15
  // mm.
  const double width = *pitch <= 0.65 ? 0.1 : 0.15;
  FanoutStubs planned = fanout_stubs(pads, xs, ys, sum_x, sum_y, *pitch, strategy);
  // The JSON arrays are moved out of the planned stubs here; the tracks and via items stay behind
  // for the commit.
  json plan{{"reference", reference},
            {"strategy", strategy},
            {"pitch_detected_mm", round3(*pitch)},
            {"track_width_mm", width},
            {"via_pad_mm", kViaPad},
            {"via_drill_mm", kViaDrill},
            {"pads_total", pads.size()},
            {"pads_outer_ring", planned.outer},
            {"vias", std::move(planned.vias)},
            {"stubs", std::move(planned.stubs)}};
  // Without apply the answer rests on the saved file alone, and KiCad is not asked.
  if (!apply) return json_text_result(plan);

  auto saved = saved_footprint(tree.root(), reference);
  if (!saved)
    return error_text_result(not_applied_text("'" + reference + "' has no readable position in the saved file"));
  // The very pads the plan was made from, so the live comparison tests what the stubs start at.
  saved->pads = pads;
  // The stubs run on the outer copper of the footprint's own side.
  const std::string layer = saved->back ? "B.Cu" : "F.Cu";
  std::optional<std::string> drift;
  LiveBoardOutcome outcome =
      attempt_live_board(live, platform::utf8_path(request.board),
                         [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) -> Status {
                           // A drift is handed out through the captured variable while the job
                           // itself ends well, so it reaches the Live case below instead of being
                           // reported as a failed job.
                           TOLVANE_ASSIGN_OR_RETURN(auto moved, live_footprint_drift(client, document, reference, *saved));
                           if (moved) {
                             drift = std::move(moved);
                             return ok();
                           }
                           return ipc::commit_bga_fanout(client, planned.tracks, planned.via_items, layer, width, kViaDrill,
                                                         kViaPad);
                         });
  using Kind = LiveBoardOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Live:
      // Live covers both a commit and a drift that stopped it, so the drift must be tested before
      // anything is reported as applied.
      if (drift) {
        return tool_error_result(ToolError::stale_target(reference, *drift),
                                 "Footprint '" + reference +
                                     "' in KiCad no longer matches the saved board the fanout was planned from: " +
                                     *drift + ". Nothing was created; save the board in KiCad and plan again.");
      }
      plan["applied"] = true;
      // One track and one via per planned pad: 4 inner pads make 8 items.
      plan["items_created"] = planned.tracks.size() + planned.via_items.size();
      return json_text_result(plan);
    // This outcome and the next two become errors of their own, without the text that says the
    // fanout was not applied, which is kept for the remaining cases.
    case Kind::OutcomeUnknown:
      return std::unexpected(ipc_outcome_unknown(outcome.text));
    case Kind::BatchRecovered:
      return std::unexpected(ipc_batch_recovered(outcome.text));
    case Kind::JobFailed:
      return fail(outcome.text);
    case Kind::PreviouslyObservedLive:
      return error_text_result(not_applied_text(outcome.failure_text));
    default:
      return error_text_result(not_applied_text(outcome.text));
  }
}

}  // namespace tolvane::core::placement
