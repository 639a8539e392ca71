/*
 * Flips a footprint of a saved board between F.Cu and B.Cu by editing the file's text in place.
 * The item helpers only append replacements to a shared edit list, with offsets into the original
 * text, and report a Problem in words when an item cannot be flipped. Nothing is applied until the
 * whole footprint has been walked, so one unreadable item leaves the file untouched. The edited
 * board is then written and read back to confirm the new layer. Coordinates and angles are handled
 * as integers in millionths, and the mirroring reverses y while x stays.
 */
#include <limits>

#include "tolvane_core/board/closed_board.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

using Edits = std::vector<sexp::Edit>;
// What stops a flip, in words; none when the item flipped.
using Problem = std::optional<std::string>;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Quoted strings and lists are rejected; only a bare atom counts as a number. An atom of 1.5 gives
// 1500000, so 180 degrees is 180'000'000 in the code below.
std::optional<std::int64_t> number_atom(std::string_view text, const SpanNode& node) {
  if (node.kind != SpanNode::Kind::Atom) return std::nullopt;
  auto value = sexp::parse_sexp_number(text.substr(node.start, node.end - node.start));
  if (!value) return std::nullopt;
  return to_millionths(*value);
}

// The smallest 64-bit value has no positive counterpart, and negating it would overflow, which is
// undefined; it becomes the largest value instead.
std::int64_t negate(std::int64_t v) {
  return v == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -v;
}

// A node without a head gives an empty view, so comparisons with a name simply fail and callers
// need no separate check.
std::string_view head_of(std::string_view text, const SpanNode& node) { return span_node_head(node, text).value_or(""); }

// Element 0 is the head, 1 is x and 2 is y, hence the minimum of three. Only the y token is
// replaced: `(start 1 2)` becomes `(start 1 -2)`, and x and anything after y keep their exact
// text.
Problem mirror_point_y(std::string_view text, Edits& edits, const SpanNode& list) {
  std::optional<std::int64_t> y;
  if (list.elements.size() >= 3) y = number_atom(text, list.elements[2]);
  if (!y) return "has a `" + std::string(head_of(text, list)) + "` that cannot be read";
  push_replacement(edits, list.elements[2].start, list.elements[2].end, sexp::format_nm_as_mm(negate(*y)));
  return std::nullopt;
}

Problem mirror_shape(std::string_view text, Edits& edits, const SpanNode& shape, bool arc) {
  // For example, an arc from (0, 1) to (2, 3) becomes one from (2, -3) to (0, -1).
  if (arc) {
    const SpanNode* start = find_child_list(shape, text, "start");
    const SpanNode* end = find_child_list(shape, text, "end");
    if (start == nullptr || end == nullptr) return "has an arc without both ends";
    auto a = read_at_point(text, *start);
    auto b = read_at_point(text, *end);
    if (!a || !b) return "has an arc whose ends cannot be read";
    // Exchanging the ends keeps the arc's direction after the reflection.
    set_point(edits, *start, NmPoint{b->x, negate(b->y)});
    set_point(edits, *end, NmPoint{a->x, negate(a->y)});
    // The midpoint stays on the curve whichever end comes first, so it needs only the reflection.
    if (const SpanNode* mid = find_child_list(shape, text, "mid")) return mirror_point_y(text, edits, *mid);
    return std::nullopt;
  }
  // Points a shape lacks are skipped, which lets lines, rectangles, circles and curves share this
  // loop.
  for (std::string_view name : {"start", "end", "mid", "center"}) {
    if (const SpanNode* point = find_child_list(shape, text, name)) {
      if (auto refusal = mirror_point_y(text, edits, *point)) return refusal;
    }
  }
  const SpanNode* pts = find_child_list(shape, text, "pts");
  if (pts == nullptr || pts->elements.size() < 2) return std::nullopt;
  for (std::size_t i = 1; i < pts->elements.size(); ++i) {
    const SpanNode& xy = pts->elements[i];
    // Refused and not skipped: an element left where it was would tear the outline away from its
    // mirrored points.
    if (!xy.is_list() || head_of(text, xy) != "xy") return "has an outline with something other than points";
    if (auto refusal = mirror_point_y(text, edits, xy)) return refusal;
  }
  return std::nullopt;
}

// True when the item's layer has a front and back version. A text on an unsided layer such as
// Dwgs.User gives false, and its callers then leave the mirror flag alone.
bool layer_has_counterpart(std::string_view text, const SpanNode& node) {
  const SpanNode* layer = find_child_list(node, text, "layer");
  if (layer == nullptr || layer->elements.size() < 2) return false;
  auto name = span_node_text(layer->elements[1], text);
  return name && flip_layer_name(*name);
}

// KiCad mirrors the text of a flipped footprint on a sided layer by its
// `justify mirror` flag.
Problem toggle_justify_mirror(std::string_view text, Edits& edits, const SpanNode& node) {
  const SpanNode* effects = find_child_list(node, text, "effects");
  if (effects == nullptr) return "has a text without `effects`";
  if (const SpanNode* justify = find_child_list(*effects, text, "justify")) {
    // `(justify left mirror)` becomes `(justify left)`, while `(justify mirror)` goes entirely, so
    // that no empty justify list remains. Each removal takes the whitespace before it along.
    for (std::size_t i = 1; i < justify->elements.size(); ++i) {
      const SpanNode& word = justify->elements[i];
      if (span_node_text(word, text) != "mirror") continue;
      if (justify->elements.size() == 2) {
        push_replacement(edits, whitespace_start_before(text, justify->start), justify->end, {});
      } else {
        push_replacement(edits, whitespace_start_before(text, word.start), word.end, {});
      }
      return std::nullopt;
    }
    // `end` is one past the closing parenthesis, so end - 1 inserts just inside it: `(justify
    // left)` becomes `(justify left mirror)`.
    push_replacement(edits, justify->end - 1, justify->end - 1, " mirror");
    return std::nullopt;
  }
  // With no justify list, one is added after the last child of effects. It repeats the whitespace
  // before that child, so it takes the file's own line breaks and indentation, or a single space
  // if there was none.
  const SpanNode& last = effects->elements.empty() ? *effects : effects->elements.back();
  std::size_t ws = whitespace_start_before(text, last.start);
  std::string lead = ws == last.start ? std::string(" ") : std::string(text.substr(ws, last.start - ws));
  push_replacement(edits, last.end, last.end, lead + "(justify mirror)");
  return std::nullopt;
}

// Renames layers at every depth of the footprint except under `model`, including the footprint's
// own `layer`, which is what moves it to the other side. The per-item helpers therefore leave
// layer names alone.
void flip_layer_names(std::string_view text, const SpanNode& node, Edits& edits) {
  for (const SpanNode& e : node.elements) {
    if (!e.is_list()) continue;
    std::string_view head = head_of(text, e);
    if (head == "model") continue;
    if (head == "layer" || head == "layers") {
      for (std::size_t i = 1; i < e.elements.size(); ++i) {
        const SpanNode& name = e.elements[i];
        auto current = span_node_text(name, text);
        if (!current) continue;
        // Names without a counterpart stay as written, so in `(layers "*.Cu" "F.Mask")` only the
        // second changes.
        auto other = flip_layer_name(*current);
        if (!other) continue;
        // A quoted name stays quoted and a bare one stays bare.
        push_replacement(edits, name.start, name.end, name.kind == SpanNode::Kind::Str ? sexp_quote_string(*other) : *other);
      }
      continue;
    }
    flip_layer_names(text, e, edits);
  }
}

// Only top and bottom trade places, since x is not mirrored. An unknown word gives an empty view,
// which flip_pad takes as leave unchanged.
std::string_view opposite_corner(std::string_view corner) {
  if (corner == "top_left") return "bottom_left";
  if (corner == "bottom_left") return "top_left";
  if (corner == "top_right") return "bottom_right";
  if (corner == "bottom_right") return "top_right";
  return {};
}

Problem flip_pad(std::string_view text, Edits& edits, const SpanNode& pad) {
  const SpanNode* at = find_child_list(pad, text, "at");
  if (at == nullptr) return "has a pad without a position";
  if (auto r = mirror_point_y(text, edits, *at)) return r;
  // A reflection reverses the sense of rotation, so a pad at 30 degrees turns to -30, brought into
  // the form item_angle_form gives.
  const std::int64_t angle = item_angle_form(negate(read_at_angle(text, *at)));
  write_at_angle(text, edits, *at, angle != 0, angle);
  // The offset is a displacement from the pad's position, so it is reflected as well; the rest of
  // the drill is untouched.
  if (const SpanNode* drill = find_child_list(pad, text, "drill")) {
    if (const SpanNode* offset = find_child_list(*drill, text, "offset")) {
      if (auto r = mirror_point_y(text, edits, *offset)) return r;
    }
  }
  if (const SpanNode* delta = find_child_list(pad, text, "rect_delta")) {
    if (auto r = mirror_point_y(text, edits, *delta)) return r;
  }
  // Corners are named, not measured, so a pad chamfered at top_left must come out chamfered at
  // bottom_left.
  if (const SpanNode* chamfer = find_child_list(pad, text, "chamfer"); chamfer && chamfer->elements.size() >= 2) {
    for (std::size_t i = 1; i < chamfer->elements.size(); ++i) {
      const SpanNode& corner = chamfer->elements[i];
      auto name = span_node_text(corner, text);
      if (!name) continue;
      std::string_view other = opposite_corner(*name);
      if (!other.empty()) push_replacement(edits, corner.start, corner.end, std::string(other));
    }
  }
  if (const SpanNode* tenting = find_child_list(pad, text, "tenting")) {
    const SpanNode* front = find_child_list(*tenting, text, "front");
    const SpanNode* back = find_child_list(*tenting, text, "back");
    // The two sides trade their values as raw source text. Both replacements read from the
    // unedited text, so the second still sees the original front value. The exchange needs a value
    // on each side.
    if (front && back && front->elements.size() >= 2 && back->elements.size() >= 2) {
      const SpanNode& f = front->elements[1];
      const SpanNode& b = back->elements[1];
      push_replacement(edits, f.start, f.end, std::string(text.substr(b.start, b.end - b.start)));
      push_replacement(edits, b.start, b.end, std::string(text.substr(f.start, f.end - f.start)));
    }
  }
  // Custom pad shapes go through the same mirroring as the footprint's graphics, with gr_arc
  // taking the path that exchanges its ends.
  if (const SpanNode* primitives = find_child_list(pad, text, "primitives"); primitives && primitives->elements.size() >= 2) {
    for (std::size_t i = 1; i < primitives->elements.size(); ++i) {
      const SpanNode& shape = primitives->elements[i];
      if (auto r = mirror_shape(text, edits, shape, head_of(text, shape) == "gr_arc")) return r;
    }
  }
  return std::nullopt;
}

// Mirroring top to bottom equals mirroring left to right and then turning by 180 degrees. The
// justify flag supplies the first part and the new angle, 180 minus the old, the second: 0 becomes
// 180, 30 becomes 150 and 90 stays 90. On a layer without sides only the position and angle
// change.
Problem flip_text(std::string_view text, Edits& edits, const SpanNode& node, const SpanNode& at) {
  if (auto r = mirror_point_y(text, edits, at)) return r;
  const std::int64_t angle = item_angle_form(180'000'000 - item_angle_form(read_at_angle(text, at)));
  write_at_angle(text, edits, at, true, angle);
  if (layer_has_counterpart(text, node)) return toggle_justify_mirror(text, edits, node);
  return std::nullopt;
}

// The corners are mirrored like any shape, and the angle follows the rule of flip_text, but it
// sits in a list of its own that may be absent.
Problem flip_text_box(std::string_view text, Edits& edits, const SpanNode& box) {
  if (auto r = mirror_shape(text, edits, box, false)) return r;
  if (const SpanNode* angle_list = find_child_list(box, text, "angle")) {
    std::optional<std::int64_t> angle;
    if (angle_list->elements.size() >= 2) angle = number_atom(text, angle_list->elements[1]);
    if (!angle) return "has a text box whose angle cannot be read";
    const std::int64_t flipped = item_angle_form(180'000'000 - item_angle_form(*angle));
    // A box at 180 degrees ends at 0, which is expressed by having no angle list; the branch for a
    // missing list below reads it the same way, as 0.
    if (flipped != 0) {
      push_replacement(edits, angle_list->elements[1].start, angle_list->elements[1].end,
                       sexp::format_nm_as_mm(flipped));
    } else {
      push_replacement(edits, whitespace_start_before(text, angle_list->start), angle_list->end, {});
    }
  } else {
    // No angle list means 0 degrees, so 180 must be written. It goes after the margins if there
    // are any, else after the end corner or the point list, with the whitespace that precedes that
    // anchor.
    const SpanNode* anchor = find_child_list(box, text, "margins");
    if (anchor == nullptr) anchor = find_child_list(box, text, "end");
    if (anchor == nullptr) anchor = find_child_list(box, text, "pts");
    if (anchor == nullptr) return "has a text box without corners";
    std::size_t ws = whitespace_start_before(text, anchor->start);
    std::string lead = ws == anchor->start ? std::string(" ") : std::string(text.substr(ws, anchor->start - ws));
    push_replacement(edits, anchor->end, anchor->end, lead + "(angle 180)");
  }
  if (layer_has_counterpart(text, box)) return toggle_justify_mirror(text, edits, box);
  return std::nullopt;
}

// Zone outlines are board coordinates: mirrored about the footprint's own
// horizontal line, not about zero.
Problem flip_zone(std::string_view text, Edits& edits, const SpanNode& zone, std::int64_t fy) {
  for (const SpanNode& polygon : zone.elements) {
    std::string_view head = head_of(text, polygon);
    // Stored fills are mirrored together with the outline, so the copper keeps matching the zone
    // it belongs to.
    if (head != "polygon" && head != "filled_polygon") continue;
    const SpanNode* pts = find_child_list(polygon, text, "pts");
    if (pts == nullptr || pts->elements.size() < 2) continue;
    for (std::size_t i = 1; i < pts->elements.size(); ++i) {
      const SpanNode& xy = pts->elements[i];
      std::optional<NmPoint> p;
      if (head_of(text, xy) == "xy") p = read_at_point(text, xy);
      if (!p) return "has a zone outline with something other than points";
      // With the footprint at y = 50, a corner at y = 52 moves to 2 * 50 - 52 = 48, as far above
      // the line as it was below.
      set_point(edits, xy, NmPoint{p->x, 2 * fy - p->y});
    }
  }
  return std::nullopt;
}

// KiCad 10's points are board coordinates too, mirrored like zone outlines;
// their layer changes side with the footprint's other layers.
Problem flip_board_point(std::string_view text, Edits& edits, const SpanNode& point, std::int64_t fy) {
  const SpanNode* at = find_child_list(point, text, "at");
  std::optional<NmPoint> p;
  if (at != nullptr) p = read_at_point(text, *at);
  if (!p) return "has a point without a readable position";
  set_point(edits, *at, NmPoint{p->x, 2 * fy - p->y});
  return std::nullopt;
}

// Collects every edit the flip needs without changing the text. On failure `edits` may hold part
// of the work and must be discarded, as the caller does by returning at once.
Status flip_footprint_items(std::string_view text, const SpanNode& footprint,
                            std::string_view reference, Edits& edits) {
  if (auto checked = check_footprint_items(text, footprint, reference, true); !checked) return checked;
  flip_layer_names(text, footprint, edits);
  TOLVANE_ASSIGN_OR_RETURN(auto own, own_position(text, footprint, reference));
  const std::int64_t angle = footprint_angle_form(negate(read_at_angle(text, *own)));
  // Only the angle in the footprint's own `at` changes. Its position stays, so the part turns over
  // in place and its children's relative coordinates carry the mirroring.
  write_at_angle(text, edits, *own, angle != 0, angle);
  const std::int64_t fy = read_at_point(text, *own)->y;
  for (const SpanNode& e : footprint.elements) {
    std::string_view head = head_of(text, e);
    // Heads not matched below leave this empty: they get no geometric change, only the layer
    // renaming already done above.
    Problem refusal;
    if (head == "pad") {
      refusal = flip_pad(text, edits, e);
    } else if (head == "fp_arc") {
      refusal = mirror_shape(text, edits, e, true);
    } else if (head == "fp_line" || head == "fp_rect" || head == "fp_circle" || head == "fp_poly" || head == "fp_curve") {
      refusal = mirror_shape(text, edits, e, false);
    } else if (head == "fp_text") {
      const SpanNode* at = find_child_list(e, text, "at");
      refusal = at ? flip_text(text, edits, e, *at) : Problem("has a text without a position");
    } else if (head == "property") {
      // A property without a position is left as it is, whereas an fp_text without one is refused.
      if (const SpanNode* at = find_child_list(e, text, "at")) refusal = flip_text(text, edits, e, *at);
    } else if (head == "fp_text_box") {
      refusal = flip_text_box(text, edits, e);
    } else if (head == "zone") {
      refusal = flip_zone(text, edits, e, fy);
    } else if (head == "point") {
      refusal = flip_board_point(text, edits, e, fy);
    }
    if (refusal) return closed_board_failure(footprint_refusal(reference, *refusal));
  }
  return {};
}

// Reads the layer named directly under the footprint. The flip uses it twice, to choose the action
// and to check the result after writing.
std::optional<std::string> own_layer(std::string_view text, const SpanNode& footprint) {
  const SpanNode* layer = find_child_list(footprint, text, "layer");
  if (layer == nullptr || layer->elements.size() < 2) return std::nullopt;
  return span_node_text(layer->elements[1], text);
}

}  // namespace

// Gives the same layer on the other side, or nothing for a layer without sides: F.SilkS and
// B.SilkS map to each other, while In1.Cu and Edge.Cuts give nothing. Flipping a result again
// returns the original name.
std::optional<std::string> flip_layer_name(std::string_view name) {
  if (name.size() < 3) return std::nullopt;
  std::string_view prefix = name.substr(0, 2);
  if (prefix != "F." && prefix != "B.") return std::nullopt;
  std::string_view rest = name.substr(2);
  // The spelling must match exactly, so F.Silkscreen has no counterpart here.
  for (std::string_view sided : {"Cu", "Fab", "Mask", "SilkS", "Paste", "CrtYd", "Adhes"}) {
    if (rest == sided) return std::string(prefix == "F." ? "B." : "F.") + std::string(rest);
  }
  return std::nullopt;
}

// Gives `offset` itself when no whitespace comes before it. Deleting from this point removes a
// list with its indentation, so no blank line stays behind.
std::size_t whitespace_start_before(std::string_view text, std::size_t offset) {
  while (offset > 0 && is_ascii_space(text[offset - 1])) --offset;
  return offset;
}

// The edits are not built from `target_layer`: a flip goes to the opposite side, and the target is
// only compared with the layer before and after.
Result<FlipResult> flip_footprint_in_saved_board(const fs::path& board, std::string_view reference,
                                                 std::string_view target_layer) {
  TOLVANE_ASSIGN_OR_RETURN(auto located, read_located_board(board));
  const std::string& text = located.text;
  TOLVANE_ASSIGN_OR_RETURN(auto found, find_located_footprint(located, reference));
  auto layer = own_layer(text, *found);
  if (!layer) return closed_board_failure(footprint_refusal(reference, "has no layer of its own"));
  // Already on the wanted side: the result's false says nothing changed, and the file is not
  // written.
  if (*layer == target_layer) return FlipResult{std::string(target_layer), false};
  if (*layer != "F.Cu" && *layer != "B.Cu") {
    return closed_board_failure(footprint_refusal(reference, "is on " + *layer + ", not on F.Cu or B.Cu"));
  }
  Edits edits;
  // A failure here returns before anything is written, so the board on disk is as it was.
  TOLVANE_TRY(flip_footprint_items(text, *found, reference, edits));
  std::string edited = sexp::apply_edits(text, std::move(edits));
  TOLVANE_TRY(write_edited_board(board, text, edited));
  TOLVANE_ASSIGN_OR_RETURN(auto back, read_back_board(board));
  auto again = find_located_footprint(back, reference);
  // By now the file has been written, so a missing footprint or a wrong layer is reported as
  // uncertain and not as a refused edit.
  if (!again || own_layer(back.text, **again) != target_layer) {
    return closed_board_failure(ClosedBoardError::uncertain(
        board, "footprint '" + std::string(reference) + "' does not read back on " + std::string(target_layer)));
  }
  return FlipResult{std::string(target_layer), true};
}

}  // namespace tolvane::core
