/*
 * Scores a board's placement from 0 to 100 and gives a separate verdict. The text comes from the
 * running KiCad when it holds the board and from the saved file otherwise, and is parsed once into
 * a tree. Overlapping parts and parts outside a rectangular outline are hard failures that also
 * cost points, while connectors far from an edge and distant decoupling capacitors cost points
 * alone. Planners score text that is not yet saved by way of a scratch file, which takes the same
 * path, and then pick members out of the JSON answer.
 */
#include "tools/placement/scoring.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_ipc/document_commands.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/board_geometry.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tools/placement/board_readers.hpp"
#include "tools/placement/decoupling.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::placement {
namespace {

using sexp::FootprintBox;

// In millimetres, measured from the centre of the connector's box. The detail text in
// outline_findings spells out "limit 10 mm" by hand, so change both together.
constexpr double kConnectorEdgeLimit = 10.0;

const char* side_name(std::uint8_t side) { return side == sexp::kSideBack ? "back" : "front"; }

// Same-side pairs whose boxes overlap with a positive width and height (and,
// both boxes from courtyards, whose courtyard shapes overlap), in
// (first, second) board order. A sweep along x keeps this near linear for a
// board whose parts mostly stand apart.
std::vector<std::pair<std::size_t, std::size_t>> overlapping_pairs(const std::vector<FootprintBox>& fps) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < fps.size(); ++i) {
    // Footprints whose box comes from their position take no part in the overlap check, but
    // outline_findings still tests them against the board edge.
    if (fps[i].box_source != sexp::kBoxFromPosition) order.push_back(i);
  }
  // The sweep below depends on this order by left edge. The stable sort keeps parts with equal
  // left edges in board order, so the result is deterministic.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return fps[a].min_x < fps[b].min_x; });
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const FootprintBox& a = fps[order[k]];
    for (std::size_t l = k + 1; l < order.size(); ++l) {
      const FootprintBox& b = fps[order[l]];
      // Since `order` rises by min_x, once one box starts at or past the right edge of `a`, the
      // later ones do too and the inner loop can stop. With `a` spanning 0 to 5 and the next box
      // starting at 5, the test 5 < 5 fails and the sweep moves on, so boxes that merely touch do
      // not overlap. This relies on board_nm keeping the order of coordinates.
      if (!(board_nm(b.min_x) < board_nm(a.max_x))) break;
      if (a.side != b.side) continue;
      double w = board_nm(std::min(a.max_x, b.max_x)) - board_nm(std::max(a.min_x, b.min_x));
      double h = board_nm(std::min(a.max_y, b.max_y)) - board_nm(std::max(a.min_y, b.min_y));
      // Overlap along x alone is not enough: boxes at the same x but different heights give a
      // negative or zero h and are dropped here.
      if (!(w > 0 && h > 0)) continue;
      // Boxes that overlap say nothing of courtyards that do not (an L
      // beside a small part, or rotated rectangles): as KiCad's DRC, two
      // courtyards overlap only when their shapes share some area.
      if (a.box_source == sexp::kBoxFromCourtyard && b.box_source == sexp::kBoxFromCourtyard &&
          !sexp::outlines_overlap(a.front_courtyard, b.front_courtyard) &&
          !sexp::outlines_overlap(a.back_courtyard, b.back_courtyard))
        continue;
      // The sweep meets parts by x, not by board index, so the smaller index is put first: meeting
      // part 7 and then part 2 records (2, 7).
      pairs.emplace_back(std::min(order[k], order[l]), std::max(order[k], order[l]));
    }
  }
  // Puts the pairs back in board order, so the hard failures come out in an order that does not
  // depend on where the parts lie.
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

std::string box_text(double x0, double y0, double x1, double y1) {
  return "(" + number_text(x0) + ", " + number_text(y0) + ")..(" + number_text(x1) + ", " + number_text(y1) + ")";
}

json strings_json(const std::vector<std::string>& items) {
  json out = json::array();
  for (const std::string& s : items) out.push_back(s);
  return out;
}

using text::joined;

json deduction(const char* kind, int points, json references, std::string detail) {
  return json{{"kind", kind}, {"points", points}, {"references", std::move(references)}, {"detail", std::move(detail)}};
}

}  // namespace

namespace {

// Each same-side pair of overlapping courtyards, a hard failure; the
// references of every pair.
std::set<std::string> courtyard_overlaps(const std::vector<FootprintBox>& fps,
                                         const std::vector<std::pair<std::size_t, std::size_t>>& pairs,
                                         json& hard_failures) {
  // A set, because one part may overlap several others: A with B and A with C are two pairs but
  // three references. The points count pairs; the deduction lists these references, sorted.
  std::set<std::string> overlap_references;
  for (auto [i, j] : pairs) {
    const FootprintBox& a = fps[i];
    const FootprintBox& b = fps[j];
    // Width and height are those of the shared box, so the reported area can exceed what the
    // courtyard shapes themselves share. A shared strip of 2 by 0.5 mm is reported as 1 mm².
    double w = std::min(a.max_x, b.max_x) - std::max(a.min_x, b.min_x);
    double h = std::min(a.max_y, b.max_y) - std::max(a.min_y, b.min_y);
    std::string first = reference_label(a);
    std::string second = reference_label(b);
    overlap_references.insert(first);
    overlap_references.insert(second);
    hard_failures.push_back(
        json{{"kind", "courtyard_overlap"},
             {"references", json::array({first, second})},
             {"detail", first + " and " + second + " courtyard bboxes overlap by " + number_text(round3(w * h)) +
                            " mm² on the " + side_name(a.side) + " side"}});
  }
  return overlap_references;
}

// What a rectangular outline tells of the parts: those not inside it (each a
// hard failure) and each connector's distance from its nearest edge.
struct OutlineFindings {
  std::vector<std::string> outside;
  json connector_edges = json::array();
  std::vector<std::string> far_connectors;  // their texts
  std::vector<std::string> far_references;
};
OutlineFindings outline_findings(const std::vector<FootprintBox>& fps, const sexp::BoardOutline& outline,
                                 json& hard_failures) {
  OutlineFindings found;
  // Without a proven rectangle there are no trustworthy edges to measure from, so nothing is
  // reported and no points are lost here. The verdict in score_board_tree tells the caller that
  // the outline was missing or unproven.
  if (outline.kind != sexp::kOutlineRectangle) return found;
  const sexp::BoardOutline& o = outline;
  for (const FootprintBox& fp : fps) {
    // The comparisons are strict, so a box that ends exactly on the edge is inside: with the
    // outline's right edge at 50, a box ending at 50 passes and one ending at 50.1 fails.
    bool inside = !(board_nm(o.min_x) > board_nm(fp.min_x) || board_nm(o.min_y) > board_nm(fp.min_y) ||
                    board_nm(o.max_x) < board_nm(fp.max_x) || board_nm(o.max_y) < board_nm(fp.max_y));
    if (inside) continue;
    std::string label = reference_label(fp);
    found.outside.push_back(label);
    hard_failures.push_back(json{
        {"kind", "outside_outline"},
        {"references", json::array({label})},
        {"detail", label + " courtyard bbox " +
                       box_text(round3(fp.min_x), round3(fp.min_y), round3(fp.max_x), round3(fp.max_y)) +
                       ") is not fully inside the board outline " + box_text(o.min_x, o.min_y, o.max_x, o.max_y)}});
  }
  for (const FootprintBox& fp : fps) {
    // Connectors are recognised by the reference prefix J alone; footprints without a reference
    // are passed over.
    if (!fp.reference || reference_prefix(*fp.reference) != "J") continue;
    double cx = (fp.min_x + fp.max_x) * 0.5;
    double cy = (fp.min_y + fp.max_y) * 0.5;
    // The smallest of the four distances from the box centre to the outline's sides. On a board
    // from (0, 0) to (100, 80), a centre at (12, 40) gives 12, 88, 40 and 40, so 12 mm, which is
    // over the limit. A centre outside the board gives a negative distance, which does not count
    // as far; the loop above has already reported that part as outside.
    double d = std::min({cx - o.min_x, o.max_x - cx, cy - o.min_y, o.max_y - cy});
    // Every measured connector gets a row, near or far, so the client can see the distances that
    // cost no points too. The limit is tested on the unrounded distance; rounding is for display.
    found.connector_edges.push_back(json{{"reference", *fp.reference}, {"edge_distance_mm", round3(d)}});
    if (d > kConnectorEdgeLimit) {
      found.far_references.push_back(*fp.reference);
      found.far_connectors.push_back(*fp.reference + " center is " + number_text(round3(d)) +
                                     " mm from the nearest board edge (limit 10 mm)");
    }
  }
  return found;
}

// The decoupling analysis as the score's rows.
struct DecouplingRows {
  json associations = json::array();
  json filters = json::array();
  json unproven = json::array();
};
// Copies the analysis into JSON and judges nothing: `status` and the limits were settled by the
// analysis, and distances are rounded for display after that.
DecouplingRows decoupling_rows(const DecouplingAnalysis& decoupling) {
  DecouplingRows out;
  for (const DecouplingAssociation& a : decoupling.associations) {
    out.associations.push_back(json{{"reference", a.reference},
                                {"value", a.value},
                                {"ic", a.ic},
                                {"qualifying_net", a.qualifying_net},
                                {"net_reference_count", a.net_reference_count},
                                {"distance_mm", round3(a.distance_mm)},
                                {"limit_mm", a.limit_mm},
                                {"status", a.status}});
  }
  for (const InterfaceFilterCap& f : decoupling.interface_filtered) {
    out.filters.push_back(json{{"reference", f.reference},
                           {"value", f.value},
                           {"connector", f.connector},
                           {"connector_distance_mm", round3(f.connector_distance_mm)},
                           {"limit_mm", f.limit_mm}});
  }
  for (const UnprovenDecoupling& u : decoupling.unassociated_reasons) {
    out.unproven.push_back(json{{"reference", u.reference}, {"value", u.value}, {"reason", u.reason}});
  }

  return out;
}

}  // namespace

json score_board_tree(sexp::SexpNode root, std::string_view source) {
  // `fps` refers into `read`, which therefore has to live until the answer is built;
  // `read.skipped` is needed again for the verdict.
  sexp::FootprintBoxes read = sexp::footprint_outline(root);
  const std::vector<FootprintBox>& fps = read.boxes;
  sexp::BoardOutline outline = sexp::board_outline_bounds(root);
  sexp::PadNetIndex pad_nets = sexp::footprint_pad_nets(root);
  std::map<std::string, std::string> values = footprint_values(root);

  // Both checks append to this one array, overlaps first and then parts outside the outline. A
  // single entry is enough to make the verdict "hard_fail".
  json hard_failures = json::array();
  const auto pairs = overlapping_pairs(fps);
  const std::set<std::string> overlap_references = courtyard_overlaps(fps, pairs, hard_failures);

  OutlineFindings edges = outline_findings(fps, outline, hard_failures);
  const std::vector<std::string>& outside = edges.outside;

  DecouplingAnalysis decoupling = associate_decoupling_caps(fps, pad_nets, values);

  const int n_overlap = static_cast<int>(pairs.size());
  const int n_outside = static_cast<int>(outside.size());
  const int n_far = static_cast<int>(edges.far_connectors.size());
  const int n_decoupling = static_cast<int>(decoupling.too_far.size());
  // Each kind of fault has a cap, so one bad area cannot use up the whole score. Three overlapping
  // pairs would cost 60 but are held to 40; with one far connector at 15 the score is 100 - 40 -
  // 15 = 45. All four caps together come to 140, which is why the score is clamped at 0.
  const int overlap_points = std::min(20 * n_overlap, 40);
  const int outside_points = std::min(20 * n_outside, 40);
  const int connector_points = std::min(15 * n_far, 30);
  const int decoupling_points = std::min(15 * n_decoupling, 30);
  const int score = std::max(0, 100 - overlap_points - outside_points - connector_points - decoupling_points);

  // An entry is added just for the kinds that cost something, so the points listed here, taken
  // from 100 and clamped at 0, give the score.
  json deductions = json::array();
  if (n_overlap > 0) {
    deductions.push_back(deduction(
        "courtyard_overlap", overlap_points, strings_json({overlap_references.begin(), overlap_references.end()}),
        std::to_string(n_overlap) + " same-side courtyard overlap pair(s) — also a hard failure"));
  }
  if (n_outside > 0) {
    deductions.push_back(
        deduction("outside_outline", outside_points, strings_json(outside),
                  std::to_string(n_outside) + " part(s) not fully inside the board outline — also a hard failure"));
  }
  if (n_far > 0) {
    deductions.push_back(
        deduction("connector_edge", connector_points, strings_json(edges.far_references), joined(edges.far_connectors, "; ")));
  }
  if (n_decoupling > 0) {
    std::vector<std::string> refs;
    std::vector<std::string> texts;
    for (const DecouplingAssociation& a : decoupling.too_far) {
      refs.push_back(a.reference);
      texts.push_back(a.reference + " (" + a.value + ", limit " + number_text(a.limit_mm) + " mm) is " +
                      number_text(round3(a.distance_mm)) + " mm from IC " + a.ic + " via " + a.qualifying_net + " (" +
                      std::to_string(a.net_reference_count) + " references)");
    }
    deductions.push_back(deduction("decoupling", decoupling_points, strings_json(refs), joined(texts, "; ")));
  }

  // These rows inform the client and do not touch the score. The points for decoupling came from
  // `too_far` alone, so interface filters and capacitors without a proven IC cost nothing.
  DecouplingRows rows = decoupling_rows(decoupling);

  // The verdict takes the first case that holds, so a hard failure hides a missing outline, though
  // the two flags are still reported. It is independent of the score: far connectors lower the
  // score and leave "pass", while a board with no findings and no outline scores 100 with
  // "outline_missing".
  const bool missing = outline.kind == sexp::kOutlineMissing;
  const bool unproven_outline = outline.kind == sexp::kOutlineUnproven;
  // A footprint that could not be read (no position, or a side the layer
  // table does not settle) was not scored: its board does not pass on the
  // others' score.
  std::string verdict = !hard_failures.empty() ? "hard_fail"
                        : missing              ? "outline_missing"
                        : unproven_outline     ? "outline_unproven"
                        : read.skipped > 0     ? "footprints_unread"
                                               : "pass";
  return json{{"verdict", verdict},
              {"score", score},
              {"outline_missing", missing},
              {"outline_unproven", unproven_outline},
              {"outline_shape", missing            ? "missing"
                                : unproven_outline ? "unproven"
                                                   : "rectangular"},
              {"hard_failures", std::move(hard_failures)},
              {"deductions", std::move(deductions)},
              {"connector_edges", std::move(edges.connector_edges)},
              {"uncoupled_caps", strings_json(decoupling.unassociated)},
              {"unproven_decoupling_caps", std::move(rows.unproven)},
              {"decoupling_associations", std::move(rows.associations)},
              {"interface_filter_caps", std::move(rows.filters)},
              {"footprints_scored", fps.size()},
              {"footprints_skipped", read.skipped},
              {"source", std::string(source)}};
}

// Reads first and looks for the file only after a failure, so a missing board gets the
// file_not_found refusal and other failures, such as an unreadable file, keep their own error.
Result<std::string> read_board_for_scoring(const std::string& board) {
  auto text = sexp::read_document(platform::utf8_path(board));
  if (text) return std::move(*text);
  if (!platform::exists(platform::utf8_path(board)))
    return std::unexpected(refuse(ToolError::file_not_found(board), "Board file not found: " + board));
  return fail(std::move(text).error());
}

Result<ScorePlacementRequest> read_score_placement(const json& args) {
  ScorePlacementRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  return request;
}

ToolAnswer score_placement(const ScorePlacementRequest& request, const LiveBoardContext& live) {
  const std::string& board = request.board;
  using Kind = LiveBoardOutcome::Kind;
  // The snapshot is taken from the running editor, so a board open there is scored as the editor
  // holds it, not as it was last saved.
  auto attempt = attempt_live_board_for<std::string>(
      live, platform::utf8_path(board), [](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) {
        return ipc::capture_board_snapshot(client, document);
      });
  std::string text;
  // Doubles as a flag: Live is the one case that changes it, so the test after the switch reads
  // the file exactly when no snapshot was taken. It also ends up in the answer as `source`.
  std::string_view source = "saved_file";
  switch (attempt.outcome.kind) {
    case Kind::Live:
      text = std::move(*attempt.data);
      source = "ipc";
      break;
    // A KiCad that cannot be reached, that answers without this board, or
    // whose endpoint has no PCB editor does not hold the board: the saved
    // file is what there is to score.
    case Kind::Unreachable:
    case Kind::NotOpen:
    case Kind::PreviouslyObservedLive:
    case Kind::EndpointRefused:
      break;
    // From here on the state of the live board is in doubt or the request failed, so scoring stops
    // instead of falling back to a file that may differ from what the editor holds.
    case Kind::TargetMismatch:
      // The refusal built from the binding is preferred; the plain text serves when the outcome
      // carries no binding.
      if (attempt.outcome.binding) return std::unexpected(board_target_refusal(*attempt.outcome.binding));
      return std::unexpected(refuse_text(attempt.outcome.text));
    case Kind::OutcomeUnknown: return std::unexpected(ipc_outcome_unknown(attempt.outcome.text));
    case Kind::BatchRecovered: return std::unexpected(ipc_batch_recovered(attempt.outcome.text));
    case Kind::Failed: return std::unexpected(refuse_text(attempt.outcome.text));
    case Kind::JobFailed:
      return fail(attempt.outcome.text);
  }
  if (source == "saved_file") {
    TOLVANE_ASSIGN_OR_RETURN(text, read_board_for_scoring(board));
  }
  // The text is handed over to the parsed tree, which has to outlive the root node used on the
  // next line; `text` is not to be read after this.
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::parse_board_text_owned(std::move(text), platform::utf8_path(board)));
  return json_text_result(score_board_tree(tree.root(), source));
}

Result<json> score_board_text(const LiveBoardContext& live, std::string_view text) {
  // score_placement takes a path, not text, so the text is given a file of its own. The folder
  // must outlast the scoring call below, because the file is read during it.
  TOLVANE_ASSIGN_OR_RETURN(auto dir, cli::create_unique_dir(platform::temp_dir(), "tolvane-plan-"));
  const fs::path file = dir.path() / "plan.kicad_pcb";
  TOLVANE_TRY(sexp::create_file_with_tempfile(file, text));
  // A refusal of the scorer is its answer here, read as the JSON it carries.
  TOLVANE_ASSIGN_OR_RETURN(auto scored, answered(score_placement(ScorePlacementRequest{platform::path_bytes(file)}, live)));
  if (scored.content.empty() || !scored.content.front().is_text()) return fail("score returned non-text content");
  const std::string& answer = scored.content.front().text;
  // With exceptions turned off, malformed text comes back as a discarded value instead of a throw,
  // and is reported as an error on the next line.
  json value = json::parse(answer, nullptr, false);
  if (value.is_discarded()) return fail("score returned text that is not JSON: " + answer);
  return value;
}

// Returns the smallest 64-bit integer when there is no usable score, so an answer without one
// compares below any real score. A caller must not do arithmetic on that value, as subtracting
// from it would overflow.
std::int64_t answer_score(const json& answer) {
  constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
  if (!answer.is_object()) return kNone;
  auto it = answer.find("score");
  if (it == answer.end()) return kNone;
  // Unsigned values have to be tested first, because the JSON library's is_number_integer is also
  // true for them. A parsed 85 takes this branch and returns 85, while 9223372036854775808 is one
  // past the signed maximum and counts as no score. A negative integer takes the branch below, and
  // a fraction such as 85.5 matches neither.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? kNone
                                                                                    : static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return kNone;
}

// A key that is absent and one that holds null look the same to the caller. The value is returned
// as a copy, so it stays valid after `answer` is gone.
json answer_member(const json& answer, const char* key) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find(key);
  return it == answer.end() ? json(nullptr) : *it;
}

}  // namespace tolvane::core::placement
