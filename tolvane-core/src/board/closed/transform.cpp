/*
 * Moves and turns footprints in a saved board by editing only the numbers that change in its text.
 * Each request is resolved to a target position and angle, and the edits it needs are collected as
 * byte ranges of the text first read. Pads and texts get the change of angle, while zone outlines
 * and point items are recomputed in board coordinates. A refusal in one request returns before
 * anything is written, so a batch is applied whole or not at all. After the single write the board
 * is read back and each target must match exactly.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <set>

#include "tolvane_core/board/closed_board.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

// Numbers are handled as whole millionths, so millimetres become nanometres and 90 degrees becomes
// 90000000; comparisons are then exact. A null node gives no value, which lets callers pass the
// result of element() straight in.
std::optional<std::int64_t> read_number(std::string_view text, const SpanNode* node) {
  if (node == nullptr || node->kind != SpanNode::Kind::Atom) return std::nullopt;
  auto value = sexp::parse_sexp_number(text.substr(node->start, node->end - node->start));
  if (!value) return std::nullopt;
  return to_millionths(*value);
}

const SpanNode* element(const SpanNode& node, std::size_t i) {
  return i < node.elements.size() ? &node.elements[i] : nullptr;
}

// The same millionths scale serves angles, so the millimetre formatter writes degrees as well.
std::string format(std::int64_t millionths) { return sexp::format_nm_as_mm(millionths); }

// Casting a double outside the 64-bit range is undefined, so the ends are clamped first. The upper
// literal rounds to 2^63 as a double, one past the largest value, hence >= rather than >.
std::int64_t round_to_i64(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

bool has_render_cache_text(std::string_view text, const SpanNode& footprint) {
  for (const SpanNode& e : footprint.elements) {
    auto head = span_node_head(e, text);
    if (!head || !(*head == "fp_text" || *head == "fp_text_box" || *head == "property")) continue;
    if (find_child_list(e, text, "render_cache")) return true;
  }
  return false;
}

// What a request resolves to: the integer point and angle are kept for the exact read-back
// comparison, and applied holds the same values in millimetres and degrees for the caller.
struct Target {
  AppliedPlacement applied;
  NmPoint point;
  std::int64_t angle = 0;
};

}  // namespace

// Looks only at the footprint's direct children, so the positions of its pads and texts are not
// counted. Success also means read_at_point works on the returned list, which lets the caller
// dereference that result without a test.
Result<const SpanNode*> own_position(std::string_view text, const SpanNode& footprint,
                                     std::string_view reference) {
  const SpanNode* found = nullptr;
  std::size_t count = 0;
  for (const SpanNode& e : footprint.elements) {
    if (e.is_list() && span_node_head(e, text) == "at") {
      if (++count == 1) found = &e;
    }
  }
  if (count == 0) return closed_board_failure(footprint_refusal(reference, "has no position of its own"));
  if (count > 1) return closed_board_failure(footprint_refusal(reference, "has more than one position of its own"));
  if (!read_at_point(text, *found)) return closed_board_failure(footprint_refusal(reference, "has a position that cannot be read"));
  return found;
}

// Element 0 is the list's head word, so x and y are elements 1 and 2. A value here guarantees both
// exist, as set_point requires.
std::optional<NmPoint> read_at_point(std::string_view text, const SpanNode& list) {
  if (!list.is_list() || list.elements.size() < 3) return std::nullopt;
  auto x = read_number(text, &list.elements[1]);
  auto y = read_number(text, &list.elements[2]);
  if (!x || !y) return std::nullopt;
  return NmPoint{*x, *y};
}

// A missing or unreadable angle counts as 0, matching positions written without one.
std::int64_t read_at_angle(std::string_view text, const SpanNode& list) {
  return read_number(text, element(list, 3)).value_or(0);
}

void push_replacement(std::vector<sexp::Edit>& edits, std::size_t start, std::size_t end, std::string text) {
  edits.push_back(sexp::Edit{std::move(text), start, end});
}

// Handles three cases. An existing angle is replaced, or removed together with the space before
// it, so "(at 10 20 90)" becomes "(at 10 20)". A missing one is inserted right after y when write
// is set, ahead of anything else that follows. A list too short to have a y is left alone.
void write_at_angle(std::string_view text, std::vector<sexp::Edit>& edits, const SpanNode& list, bool write,
                    std::int64_t angle) {
  const SpanNode* y = element(list, 2);
  if (y == nullptr) return;
  const SpanNode* current = element(list, 3);
  if (read_number(text, current)) {
    if (write) {
      push_replacement(edits, current->start, current->end, format(angle));
    } else {
      push_replacement(edits, y->end, current->end, {});
    }
  } else if (write) {
    push_replacement(edits, y->end, y->end, " " + format(angle));
  }
}

// The list must already have passed read_at_point, because elements 1 and 2 are used without a
// bounds check.
void set_point(std::vector<sexp::Edit>& edits, const SpanNode& list, NmPoint point) {
  push_replacement(edits, list.elements[1].start, list.elements[1].end, format(point.x));
  push_replacement(edits, list.elements[2].start, list.elements[2].end, format(point.y));
}

Result<std::vector<AppliedPlacement>> transform_footprint_in_saved_board(
    const fs::path& board, const std::vector<PlacementRequest>& requests) {
  TOLVANE_ASSIGN_OR_RETURN(auto located, read_located_board(board));
  const std::string& text = located.text;

  std::vector<sexp::Edit> edits;
  std::vector<Target> targets;
  // Edits are ranges of the original text, so naming one footprint twice would ask for two
  // different replacements of the same numbers.
  std::set<std::string> named;
  for (const PlacementRequest& request : requests) {
    const std::string& ref = request.reference;
    if (!named.insert(ref).second) {
      return closed_board_failure(ClosedBoardError::unusable("the request names footprint '" + ref + "' more than once"));
    }
    TOLVANE_ASSIGN_OR_RETURN(auto found, find_located_footprint(located, ref));
    const SpanNode& footprint = *found;
    TOLVANE_ASSIGN_OR_RETURN(auto at, own_position(text, footprint, ref));
    const NmPoint old_point = *read_at_point(text, *at);
    // Old and new angles both go through footprint_angle_form, so their difference compares like
    // with like.
    const std::int64_t old_angle = footprint_angle_form(read_at_angle(text, *at));

    Target target;
    // A coordinate or rotation the request leaves out keeps its present value.
    target.point.x = request.x ? to_millionths(*request.x) : old_point.x;
    target.point.y = request.y ? to_millionths(*request.y) : old_point.y;
    target.angle = request.rotation ? footprint_angle_form(to_millionths(*request.rotation)) : old_angle;
    // Derived from the rounded integers, so the caller is told what the file will hold, not the
    // raw request.
    target.applied = AppliedPlacement{ref, static_cast<double>(target.point.x) / 1'000'000.0,
                                      static_cast<double>(target.point.y) / 1'000'000.0,
                                      static_cast<double>(target.angle) / 1'000'000.0};
    const std::int64_t delta = target.angle - old_angle;
    const bool moved = target.point != old_point;
    // Nothing to edit, but the target is kept: it still appears in the result and is still
    // confirmed if another request causes a write.
    if (!moved && delta == 0) {
      targets.push_back(std::move(target));
      continue;
    }
    // A pure move only has to rule out cached text renderings, whereas a turn goes through
    // check_footprint_items. Both come before this footprint's edits are built.
    if (delta == 0) {
      if (has_render_cache_text(text, footprint)) {
        return closed_board_failure(footprint_refusal(
            ref, "holds a text with a cached outline-font rendering, which this edit cannot update"));
      }
    } else if (auto checked = check_footprint_items(text, footprint, ref, false); !checked) {
      return std::unexpected(checked.error());
    }

    const SpanNode& own = *at;
    // Only a coordinate that differs is rewritten, so the other keeps its spelling in the file.
    if (target.point.x != old_point.x) push_replacement(edits, own.elements[1].start, own.elements[1].end, format(target.point.x));
    if (target.point.y != old_point.y) push_replacement(edits, own.elements[2].start, own.elements[2].end, format(target.point.y));
    if (delta != 0) {
      // A footprint turned back to 0° is written as KiCad writes it: without an angle.
      write_at_angle(text, edits, own, target.angle != 0, target.angle);
      // Pad and text angles in the file include the footprint's angle.
      for (const SpanNode& e : footprint.elements) {
        auto head = span_node_head(e, text);
        if (!head) continue;
        const bool pad = *head == "pad";
        const bool fp_text = *head == "fp_text";
        const bool property = *head == "property";
        if (!pad && !fp_text && !property) continue;
        const SpanNode* item_at = find_child_list(e, text, "at");
        if (item_at == nullptr) {
          // A property may have no position and is then skipped, but a pad or fp_text without one
          // is refused.
          if (property) continue;
          return closed_board_failure(footprint_refusal(ref, "has an item without a position"));
        }
        // Only the change is added. A pad stored at 45 in a footprint going from 0 to 90 has 45 +
        // 90 = 135 passed to item_angle_form.
        const std::int64_t angle = item_angle_form(item_angle_form(read_at_angle(text, *item_at)) + delta);
        // A pad's angle is dropped when it comes to 0, while a text's is written even then.
        write_at_angle(text, edits, *item_at, pad ? angle != 0 : true, angle);
      }
    }
    // Zone outlines and points are stored in board coordinates and follow the
    // footprint: turned about its old position by the change of angle, then
    // carried to its new one.
    const double radians = static_cast<double>(delta) / 1'000'000.0 * std::numbers::pi / 180.0;
    // For a pure move delta is 0, so c is 1 and s is 0 and the same formula only shifts the
    // points.
    const double c = std::cos(radians);
    const double s = std::sin(radians);
    // A point carried beyond KiCad's 32-bit nanometres would wrap round.
    bool beyond = false;
    // Y grows downwards, so a positive turn takes a point on the right upwards: with delta 90
    // degrees, an offset of (1, 0) mm becomes (0, -1) mm from the new position.
    auto follow = [&](const SpanNode& xy, NmPoint p) {
      const double dx = static_cast<double>(p.x) - static_cast<double>(old_point.x);
      const double dy = static_cast<double>(p.y) - static_cast<double>(old_point.y);
      // Judged before rounding, so that a point far out cannot overflow.
      const double mx = c * dx + s * dy + static_cast<double>(target.point.x);
      const double my = c * dy - s * dx + static_cast<double>(target.point.y);
      // Written as a negated <= so that a NaN also counts as beyond. The flag is acted on after
      // the loops, and the edits gathered meanwhile are dropped with the refusal.
      for (double v : {mx, my})
        beyond = beyond || !(std::abs(v) <= static_cast<double>(std::numeric_limits<std::int32_t>::max()));
      const NmPoint moved{round_to_i64(mx), round_to_i64(my)};
      set_point(edits, xy, moved);
    };
    for (const SpanNode& item : footprint.elements) {
      auto item_head = span_node_head(item, text);
      if (item_head == "point") {
        const SpanNode* point_at = find_child_list(item, text, "at");
        std::optional<NmPoint> p;
        if (point_at != nullptr) p = read_at_point(text, *point_at);
        if (!p) return closed_board_failure(footprint_refusal(ref, "has a point without a readable position"));
        follow(*point_at, *p);
        continue;
      }
      if (item_head != "zone") continue;
      for (const SpanNode& polygon : item.elements) {
        auto head = span_node_head(polygon, text);
        if (!head || !(*head == "polygon" || *head == "filled_polygon")) continue;
        const SpanNode* pts = find_child_list(polygon, text, "pts");
        if (pts == nullptr || pts->elements.size() < 2) continue;
        // Starts at 1 to pass over the head word "pts". An entry that is not an xy, such as an
        // arc, is refused, since skipping it would leave part of the outline behind.
        for (std::size_t i = 1; i < pts->elements.size(); ++i) {
          const SpanNode& xy = pts->elements[i];
          std::optional<NmPoint> p;
          if (span_node_head(xy, text) == "xy") p = read_at_point(text, xy);
          if (!p) return closed_board_failure(footprint_refusal(ref, "has a zone outline with something other than points"));
          follow(xy, *p);
        }
      }
    }
    if (beyond) {
      return closed_board_failure(footprint_refusal(
          ref, "would have a point beyond \u00b12147.483647 mm, KiCad's coordinate range, at the requested placement"));
    }
    targets.push_back(std::move(target));
  }

  std::vector<AppliedPlacement> applied;
  applied.reserve(targets.size());
  for (const Target& t : targets) applied.push_back(t.applied);
  // When each request already matches the board, the file is neither written nor read back.
  if (edits.empty()) return applied;

  std::string edited = sexp::apply_edits(text, std::move(edits));
  TOLVANE_TRY(write_edited_board(board, text, edited));
  TOLVANE_ASSIGN_OR_RETURN(auto back, read_back_board(board));
  for (const Target& t : targets) {
    bool confirmed = false;
    // A footprint that cannot be found, or whose position cannot be read, leaves confirmed false
    // and is reported like a wrong placement.
    if (auto found = find_located_footprint(back, t.applied.reference)) {
      if (auto at = own_position(back.text, **found, t.applied.reference)) {
        NmPoint point = read_at_point(back.text, **at).value_or(NmPoint{});
        std::int64_t angle = footprint_angle_form(read_at_angle(back.text, **at));
        confirmed = point == t.point && angle == t.angle;
      }
    }
    if (!confirmed) {
      return closed_board_failure(ClosedBoardError::uncertain(
          board, "footprint '" + t.applied.reference + "' does not read back at the requested placement"));
    }
  }
  return applied;
}

}  // namespace tolvane::core
