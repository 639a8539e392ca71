/*
 * Measures how far apart two footprints of a board are, either between their placement anchors or
 * between the bounding boxes of their courtyards. The arguments are read into a request, the board
 * text is taken from the running KiCad or from the saved file, and the parsed tree goes to one of
 * the two measurements. Both find a footprint by its reference and fail when it is missing or
 * occurs more than once. A courtyard that cannot be compared is no failure: the answer then says
 * so with a reason code and null values.
 */
#include "tools/verification/clearance.hpp"

#include <cmath>
#include <cstddef>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_ipc/blocking_job.hpp"
#include "tolvane_ipc/document_commands.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core::verification {
namespace fs = std::filesystem;
using sexp::SexpNode;

namespace {

constexpr const char* kCourtyardMeasurement = "courtyard_bbox_edge_to_edge";

// Empty both for an index past the end and for an element that is itself a list, so callers need
// no separate check for either.
std::optional<std::string> text_of_element(SexpNode list, std::size_t index) {
  auto element = list.element(index);
  if (!element || element->is_list()) return std::nullopt;
  return std::string(element->text());
}

// The one footprint of the board with the reference.
Result<SexpNode> find_footprint(SexpNode board, std::string_view reference) {
  std::optional<SexpNode> found;
  std::size_t count = 0;
  for (SexpNode child : board) {
    if (!sexp::is_footprint_node(child)) continue;
    auto ref = read_footprint_reference(child);
    if (!ref || *ref != reference) continue;
    // The first match is kept but the loop runs on, so that duplicates are noticed and the message
    // can give their full number.
    if (!found) found = child;
    ++count;
  }
  if (count == 0) return fail("Footprint '" + std::string(reference) + "' not found on board");
  if (count > 1)
    return fail("Footprint reference '" + std::string(reference) + "' is ambiguous: found " + std::to_string(count) +
                " instances");
  return *found;
}

// JSON has no number for infinity or NaN, so such a bound is shown as null.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json bbox_json(const sexp::FootprintBox& box) {
  return json{{"min_x", finite_or_null(box.min_x)},
              {"min_y", finite_or_null(box.min_y)},
              {"max_x", finite_or_null(box.max_x)},
              {"max_y", finite_or_null(box.max_y)}};
}

const char* side_name(const sexp::FootprintBox& box) { return box.side == 0 ? "front" : "back"; }

// The members common to every courtyard answer, measured or not, so a caller can always tell which
// board text was used.
json courtyard_base(const std::string& ref1, const std::string& ref2, const std::string& source) {
  return json{{"ref1", ref1}, {"ref2", ref2}, {"mode", "courtyard"}, {"source", source},
              {"measurement", kCourtyardMeasurement}};
}

// The unknown values are null, not 0 or false, so that they cannot be taken for a measured result.
// Only one reference is named: when both footprints lack a usable courtyard, it is ref1, because
// the caller tests that one first.
CallToolResult courtyard_unavailable_result(const std::string& ref1, const std::string& ref2,
                                            const std::string& source, const std::string& unavailable,
                                            const std::string& reason) {
  json out = courtyard_base(ref1, ref2, source);
  out["available"] = false;
  out["applicable"] = nullptr;
  out["courtyard_clearance_mm"] = nullptr;
  out["overlaps"] = nullptr;
  out["reason_code"] = reason;
  out["unavailable_reference"] = unavailable;
  out["note"] =
      "An authored, fully readable courtyard is required for each footprint; pads and anchors are not substituted.";
  return json_text_result(out);
}

json geometry_json(const sexp::FootprintBox& box) {
  return json{{"source", "authored_courtyard_bbox"}, {"bbox", bbox_json(box)}, {"rotation_deg", box.angle}};
}

}  // namespace

// Searches all children for a "property" node named "Reference" before trying an "fp_text" node
// named "reference", so the property wins wherever it stands in the footprint. The names are
// compared with their case. A node whose value is a list is passed over and the search goes on.
std::optional<std::string> read_footprint_reference(SexpNode footprint) {
  for (const char* head : {"property", "fp_text"}) {
    const std::string_view wanted = std::string_view(head) == "property" ? "Reference" : "reference";
    for (SexpNode child : footprint) {
      // The head, the name and the value make three elements: (property "Reference" "R1") has "R1"
      // at index 2.
      if (!child.is_list() || !child.has_head(head) || child.size() < 3) continue;
      if (text_of_element(child, 1) != std::optional<std::string>(std::string(wanted))) continue;
      if (auto value = text_of_element(child, 2)) return value;
    }
  }
  return std::nullopt;
}

// Reads the first two values of the footprint's "at" node: (at 10 20 90) gives 10 and 20, and the
// angle is not used. Values that are missing, unreadable or not finite are refused one by one, so
// the message names the axis at fault.
Result<std::pair<double, double>> footprint_anchor_position(SexpNode board, std::string_view reference) {
  TOLVANE_ASSIGN_OR_RETURN(auto footprint, find_footprint(board, reference));
  const std::string ref(reference);
  auto at = sexp::sexp_find_child(footprint, "at");
  if (!at) return fail("Footprint '" + ref + "' has no placement anchor");
  auto x = sexp::sexp_item_f64(*at, 1);
  if (!x || !std::isfinite(*x)) return fail("Footprint '" + ref + "' has an invalid X anchor");
  auto y = sexp::sexp_item_f64(*at, 2);
  if (!y || !std::isfinite(*y)) return fail("Footprint '" + ref + "' has an invalid Y anchor");
  return std::pair{*x, *y};
}

// There are three outcomes: an error when the reference is missing or ambiguous, a text holding
// the reason code when there is no usable courtyard, and the box itself otherwise.
Result<CourtyardLookup> authored_courtyard_of(SexpNode board, std::string_view reference) {
  // Called only for its errors. Once it has passed, the reference belongs to a single footprint,
  // so the first box below that carries it is the right one.
  TOLVANE_TRY(find_footprint(board, reference));
  const sexp::FootprintBoxes outlines = sexp::footprint_outline(board);
  for (const auto& box : outlines.boxes) {
    if (box.reference != std::optional<std::string>(std::string(reference))) continue;
    // A box derived from anything but the courtyard is not accepted in its place, since its
    // distance would be reported as courtyard clearance.
    if (box.box_source != sexp::kBoxFromCourtyard) return CourtyardLookup{std::string("authored_courtyard_missing")};
    return CourtyardLookup{box};
  }
  // The footprint exists, yet the outline pass gave no box for it.
  return CourtyardLookup{std::string("courtyard_geometry_unreadable")};
}

// Scales to thousandths of a millimetre, rounds and scales back: 1.23456 becomes 1234.56, then
// 1235, then 1.235. Halves are rounded away from zero.
double round_to_micrometre(double mm) { return std::round(mm * 1000.0) / 1000.0; }

// Both references are looked up before either reason is examined, so a missing or ambiguous ref2
// is an error even when ref1 has no courtyard.
Result<CallToolResult> measure_courtyard_clearance(SexpNode board, const std::string& ref1, const std::string& ref2,
                                                   const std::string& source) {
  TOLVANE_ASSIGN_OR_RETURN(auto first, authored_courtyard_of(board, ref1));
  TOLVANE_ASSIGN_OR_RETURN(auto second, authored_courtyard_of(board, ref2));
  if (const auto* reason = std::get_if<std::string>(&first))
    return courtyard_unavailable_result(ref1, ref2, source, ref1, *reason);
  if (const auto* reason = std::get_if<std::string>(&second))
    return courtyard_unavailable_result(ref1, ref2, source, ref2, *reason);
  const auto& a = std::get<sexp::FootprintBox>(first);
  const auto& b = std::get<sexp::FootprintBox>(second);

  json out = courtyard_base(ref1, ref2, source);
  out["side1"] = side_name(a);
  out["side2"] = side_name(b);
  // Here applicable is false, as the question does not arise between two sides; in the answer for
  // a missing courtyard it is null, because it could not be decided.
  if (a.side != b.side) {
    out["available"] = false;
    out["applicable"] = false;
    out["courtyard_clearance_mm"] = nullptr;
    out["overlaps"] = nullptr;
    out["reason_code"] = "opposite_board_sides";
    out["note"] =
        "Opposite-side courtyard spacing is not a same-side placement collision. Use run_drc for through-board and "
        "copper clearance.";
    return json_text_result(out);
  }
  // At most one of the two differences is positive, and it is the free space along the axis; the
  // 0.0 covers boxes that overlap there. With a from 0 to 10 and b from 13 to 20 they are -20 and
  // 3, so the gap is 3.
  const double gap_x = std::max({0.0, a.min_x - b.max_x, b.min_x - a.max_x});
  const double gap_y = std::max({0.0, a.min_y - b.max_y, b.min_y - a.max_y});
  // The comparisons are strict, so boxes that only share an edge do not overlap. A clearance of 0
  // with overlaps false therefore means touching, or a gap too small to survive the rounding.
  const bool overlaps = a.min_x < b.max_x && b.min_x < a.max_x && a.min_y < b.max_y && b.min_y < a.max_y;
  out["available"] = true;
  out["applicable"] = true;
  // Gaps of 3 and 4 give the corner distance 5; when one gap is 0 the result is simply the other.
  out["courtyard_clearance_mm"] = round_to_micrometre(std::sqrt(gap_x * gap_x + gap_y * gap_y));
  out["overlaps"] = overlaps;
  out["geometry1"] = geometry_json(a);
  out["geometry2"] = geometry_json(b);
  out["note"] =
      "Axis-aligned board-space hull distance between authored courtyards; zero with overlaps=true means the hulls "
      "overlap. This is not copper clearance; use run_drc for electrical clearance.";
  return json_text_result(out);
}

namespace {

// The board text together with where it came from, "ipc" or "saved_file", which the answers repeat
// as their source.
struct BoardText {
  std::string text;
  std::string source;
};

// The live text when KiCad holds exactly this board; the saved file when it is
// unreachable or holds other boards; otherwise the refusal to give instead.
Result<BoardText> clearance_board_text(const LiveBoardContext& live, const std::string& board) {
  LiveBoardAttempt<std::string> attempt = ipc::run_blocking_job([&] {
    return attempt_live_board_for<std::string>(
        live, platform::utf8_path(board),
        // The board the job's binding resolved: its open documents are not asked again.
        [](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) {
          return ipc::capture_board_snapshot(client, document);
        });
  });
  using Kind = LiveBoardOutcome::Kind;
  LiveBoardOutcome& outcome = attempt.outcome;
  // A case either returns or breaks, and breaking means reading the saved file below. A new kind
  // must be placed on one side on purpose.
  switch (outcome.kind) {
    // The data is read only for this kind; the other cases use the outcome's text or binding.
    case Kind::Live: return BoardText{std::move(*attempt.data), "ipc"};
    case Kind::Unreachable:
    case Kind::NotOpen:
    // A read-only measurement of the saved file is sound even for a board
    // that this server saw live earlier; the result names its source.
    case Kind::PreviouslyObservedLive: break;
    case Kind::TargetMismatch:
      if (outcome.binding) return std::unexpected(board_target_refusal(*outcome.binding));
      return std::unexpected(refuse_text(std::move(outcome.text)));
    // These do not fall back to the saved file, which may differ from the board open in the
    // editor.
    case Kind::EndpointRefused:
    case Kind::Failed: return std::unexpected(refuse_text(std::move(outcome.text)));
    case Kind::OutcomeUnknown: return std::unexpected(ipc_outcome_unknown(std::move(outcome.text)));
    case Kind::BatchRecovered: return std::unexpected(ipc_batch_recovered(std::move(outcome.text)));
    case Kind::JobFailed: return fail(std::move(outcome.text));
  }
  TOLVANE_ASSIGN_OR_RETURN(auto saved, sexp::read_file_string(platform::utf8_path(board)));
  return BoardText{std::move(saved), "saved_file"};
}

}  // namespace

Result<ClearanceRequest> read_clearance_request(const json& args) {
  ClearanceRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(args, "board"));
  // The fourth character of the key selects the member to fill, so the two names must keep their
  // digit there. An empty string is accepted here and is only looked up later, like any other
  // reference.
  for (const char* key : {"ref1", "ref2"}) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::unexpected(refuse_argument(key, "missing or not a string"));
    (key[3] == '1' ? r.ref1 : r.ref2) = it->get<std::string>();
  }
  // A mode that is absent or no text leaves the request's own default in place. Any other
  // spelling, such as "Courtyard", is refused, which matters because check_clearance treats
  // everything but "courtyard" as an anchor measurement.
  if (auto it = args.find("mode"); it != args.end() && it->is_string()) {
    r.mode = it->get<std::string>();
    if (r.mode != "anchor" && r.mode != "courtyard")
      return std::unexpected(refuse_text("Invalid mode '" + r.mode + "'; expected 'anchor' or 'courtyard'"));
  }
  return r;
}

// Board text, parsing and lookup can each end the call early with their own error. Nothing demands
// two different references: the same one given twice yields an anchor distance of 0.
ToolAnswer check_clearance(const ClearanceRequest& request, const LiveBoardContext& live) {
  const std::string refs[2] = {request.ref1, request.ref2};
  TOLVANE_ASSIGN_OR_RETURN(auto got, clearance_board_text(live, request.board));
  BoardText& text = got;
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::parse_board_text(text.text));
  const SexpNode root = tree.root();

  if (request.mode == "courtyard") return measure_courtyard_clearance(root, refs[0], refs[1], text.source);

  // Board sides play no part in this mode: anchors on opposite sides are measured in the plane
  // like any others.
  TOLVANE_ASSIGN_OR_RETURN(auto p1, footprint_anchor_position(root, refs[0]));
  TOLVANE_ASSIGN_OR_RETURN(auto p2, footprint_anchor_position(root, refs[1]));
  // Anchors at (100, 100) and (103, 104) give 5. The same number goes out under both
  // anchor_distance_mm and distance_mm, the latter listed as deprecated, so the two must stay
  // equal.
  const double distance =
      round_to_micrometre(std::hypot(p2.first - p1.first, p2.second - p1.second));
  return json_text_result(json{
      {"ref1", refs[0]},
      {"ref2", refs[1]},
      {"mode", "anchor"},
      {"source", text.source},
      {"pos1", {{"x", p1.first}, {"y", p1.second}}},
      {"pos2", {{"x", p2.first}, {"y", p2.second}}},
      {"measurement", "anchor_to_anchor"},
      {"anchor_distance_mm", distance},
      {"distance_mm", distance},
      {"deprecated_fields", json::array({"distance_mm"})},
      {"note",
       "anchor-to-anchor distance only; not pad, trace or courtyard clearance — footprint size and shape are not "
       "considered. Use run_drc for clearance."},
  });
}

}  // namespace tolvane::core::verification
