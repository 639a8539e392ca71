/*
 * Turns the text of a footprint into the pads, drawings and field positions needed to place it on
 * a board. Each parse function parses the text itself, walks the children of the root by kind and
 * passes each node to a small reader. Pads and drawings are strict: one unreadable item fails the
 * whole call, so a footprint is not placed with parts missing, except that a property which cannot
 * be drawn is skipped. Field positions are lenient and stay empty when they cannot be read.
 * Lengths stay in the units of the file, as doubles.
 */
#include "tolvane_core/footprint/footprint_readers.hpp"

#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_core/footprint/placed/footprint_metadata.hpp"
#include "tolvane_core/footprint/refresh/library_reading.hpp"

namespace tolvane::core::footprint {
namespace {

using ipc::LibraryDrawing;
using ipc::Point;
using sexp::SexpNode;

// Older footprints have no stroke and no width; KiCad draws them with its
// default silkscreen line.
constexpr double kDefaultLineWidth = 0.12;
// Ratio of stroke thickness to text size: a size of 2 gives 0.3. Without any size it is used as
// the thickness itself, as if the size were 1.
constexpr double kThicknessPerSize = 0.15;

// The width inside a stroke item wins, then a width directly on the item, then the default. A
// stroke without a readable width falls through to the next source.
double line_width(SexpNode item) {
  if (auto stroke = sexp::sexp_find_child(item, "stroke")) {
    if (auto w = sexp::sexp_child_f64(*stroke, "width")) return *w;
  }
  return sexp::sexp_child_f64(item, "width").value_or(kDefaultLineWidth);
}

// Handles both spellings of a filled shape. A missing fill, or any other value, counts as
// unfilled.
bool is_filled(SexpNode item) {
  auto fill = sexp::sexp_child_value(item, "fill");
  return fill && (*fill == "yes" || *fill == "solid");
}

// Reads every item of one kind, in document order, with `read`.
template <typename Read>
Status read_all(SexpNode root, std::string_view kind, std::vector<FootprintDrawing>& out, Read read) {
  // Stops at the first item that fails and returns its error; `kind` is passed on so that the
  // message can name the item type.
  for (SexpNode item : sexp::sexp_children_named(root, kind)) {
    TOLVANE_ASSIGN_OR_RETURN(auto drawing, read(item, std::string(kind)));
    out.push_back(FootprintDrawing{std::move(drawing)});
  }
  return ok();
}

// Position and layer are required, while size and thickness come from helpers that return a plain
// value. Whether a failure matters is left to the caller: fp_text passes it on, property ignores
// it.
Result<LibraryDrawing::Text> text_drawing(SexpNode item, std::string_view text, std::string_view kind) {
  TOLVANE_ASSIGN_OR_RETURN(auto at, footprint_item_position(item, kind));
  TOLVANE_ASSIGN_OR_RETURN(auto layer, read_drawing_layer(item, kind));
  return LibraryDrawing::Text{std::string(text), std::move(layer), Point{at.x, at.y}, at.rotation,
                              footprint_text_size(item), text_thickness(item)};
}

// Follows effects, font and then the named child, giving nullopt as soon as one level is missing.
// For `size`, which holds two numbers, the first is returned.
std::optional<double> font_number(SexpNode node, std::string_view name) {
  auto effects = sexp::sexp_find_child(node, "effects");
  auto font = effects ? sexp::sexp_find_child(*effects, "font") : std::nullopt;
  auto child = font ? sexp::sexp_find_child(*font, name) : std::nullopt;
  return child ? sexp::sexp_item_f64(*child, 1) : std::nullopt;
}

}  // namespace

// Reads one pad or fails with a message naming the part that is wrong. Shape, number, type,
// position, size and layers are required; drill, rotation and corner ratio have fallbacks.
Result<PlacementPad> read_placement_pad(SexpNode pad) {
  auto parts = elements_of(pad);
  // Four parts are the head, number, type and shape. Checking the count here lets the later code
  // index parts 1 to 3 directly.
  if (!pad.is_list() || parts.size() < 4 || parts[3].is_list()) return fail("footprint pad is missing shape");
  PlacementPad out;
  out.shape = std::string(parts[3].text());
  if (out.shape == "custom") return fail("custom-shape pads are not supported by KiCad 10's typed placement path");
  auto at = sexp::sexp_find_child(pad, "at");
  if (!at) return fail("footprint pad is missing its position");
  auto size = sexp::sexp_find_child(pad, "size");
  if (!size) return fail("footprint pad is missing its size");
  auto layers = sexp::sexp_find_child(pad, "layers");
  if (!layers) return fail("footprint pad is missing its layer set");
  // The first element of the layers item is the word `layers`, which must not end up in the list
  // of names.
  bool head = true;
  for (SexpNode name : *layers) {
    if (!head && !name.is_list()) out.layers.emplace_back(name.text());
    head = false;
  }
  if (auto drill = sexp::sexp_find_child(pad, "drill")) {
    auto first = drill->element(1);
    const bool oval = first && !first->is_list() && first->text() == "oval";
    // The word `oval` pushes the numbers one place further. `(drill oval 1.2 0.8)` gives 1.2 by
    // 0.8 with the flag 1, and `(drill 0.8)` gives 0.8 by 0.8 with the flag 0. A missing second
    // number repeats the width.
    const std::size_t at_width = oval ? 2 : 1;
    // A drill item without a number in this place leaves the pad without a drill instead of
    // failing it.
    if (auto width = sexp::sexp_item_f64(*drill, at_width)) {
      out.drill = ipc::LibraryPadDrill{*width, sexp::sexp_item_f64(*drill, at_width + 1).value_or(*width),
                                       oval ? 1u : 0u};
    }
  }
  if (parts[1].is_list()) return fail("footprint pad is missing number");
  out.number = std::string(parts[1].text());
  if (parts[2].is_list()) return fail("footprint pad is missing type");
  out.pad_type = std::string(parts[2].text());
  auto x = sexp::sexp_item_f64(*at, 1);
  if (!x) return fail("footprint pad has an invalid X position");
  auto y = sexp::sexp_item_f64(*at, 2);
  if (!y) return fail("footprint pad has an invalid Y position");
  out.position = Point{*x, *y};
  // The rotation is optional in the file, and its absence means no rotation.
  out.rotation = sexp::sexp_item_f64(*at, 3).value_or(0.0);
  auto width = sexp::sexp_item_f64(*size, 1);
  if (!width) return fail("footprint pad has an invalid width");
  auto height = sexp::sexp_item_f64(*size, 2);
  if (!height) return fail("footprint pad has an invalid height");
  out.size = Point{*width, *height};
  out.roundrect_ratio = sexp::sexp_child_f64(pad, "roundrect_rratio").value_or(0.0);
  return out;
}

// Reads the X and Y of one named child such as `start` or `center`. `child` selects the node and
// `kind` appears just in the messages, as in "footprint fp_line has an invalid start X".
Result<ipc::Point> read_drawing_point(SexpNode node, std::string_view child, std::string_view kind) {
  const std::string prefix = "footprint " + std::string(kind);
  const std::string name(child);
  auto point = sexp::sexp_find_child(node, child);
  if (!point) return fail(prefix + " is missing its (" + name + " …)");
  auto x = sexp::sexp_item_f64(*point, 1);
  if (!x) return fail(prefix + " has an invalid " + name + " X");
  auto y = sexp::sexp_item_f64(*point, 2);
  if (!y) return fail(prefix + " has an invalid " + name + " Y");
  return Point{*x, *y};
}

Result<std::string> read_drawing_layer(SexpNode node, std::string_view kind) {
  auto layer = sexp::sexp_child_value(node, "layer");
  if (!layer) return fail("footprint " + std::string(kind) + " is missing its layer");
  return std::string(*layer);
}

// Accepts two forms: a `(hide yes)` child and a bare `hide` word among the item's own elements.
// Neither check looks inside nested items such as effects.
bool text_item_is_hidden(SexpNode node) {
  if (sexp::sexp_child_value(node, "hide") == "yes") return true;
  for (SexpNode e : node) {
    if (e.is_atom() && e.text() == "hide") return true;
  }
  return false;
}

// An explicit thickness wins, then one derived from the text size, then the plain constant, so the
// caller gets a number in each case.
double text_thickness(SexpNode node) {
  if (auto t = font_number(node, "thickness")) return *t;
  if (auto s = font_number(node, "size")) return *s * kThicknessPerSize;
  return kThicknessPerSize;
}

// The outline's point nodes; an arc node (a rounded edge, which the drawing
// this feeds has no place for) is refused rather than left out, or the
// footprint placed would lose its rounded edge.
Result<std::vector<ipc::Point>> poly_points(SexpNode pts) {
  std::vector<Point> out;
  if (!sexp::sexp_children_named(pts, "arc").empty())
    return fail("footprint fp_poly has an arc node (a rounded edge), which Tolvane cannot carry yet");
  // Points are kept in file order, which defines the outline. A list without any points gives an
  // empty vector and no error.
  for (SexpNode xy : sexp::sexp_children_named(pts, "xy")) {
    auto x = sexp::sexp_item_f64(xy, 1);
    if (!x) return fail("footprint fp_poly has an invalid X");
    auto y = sexp::sexp_item_f64(xy, 2);
    if (!y) return fail("footprint fp_poly has an invalid Y");
    out.push_back(Point{*x, *y});
  }
  return out;
}

// One unreadable pad fails the whole list, so the caller gets all pads of the footprint or an
// error.
Result<std::vector<PlacementPad>> parse_footprint_pads(std::string_view text) {
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::parse_board_item_text(text));
  std::vector<PlacementPad> out;
  for (SexpNode pad : sexp::sexp_children_named(tree.root(), "pad")) {
    TOLVANE_ASSIGN_OR_RETURN(auto read, read_placement_pad(pad));
    out.push_back(std::move(read));
  }
  return out;
}

// The result is grouped by kind, not by position in the file: lines, rectangles, circles, arcs,
// polygons, texts and then properties. File order holds within a group. An error at any stage
// discards what was gathered before it.
Result<std::vector<FootprintDrawing>> parse_footprint_drawings(std::string_view text) {
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::parse_board_item_text(text));
  SexpNode root = tree.root();
  std::vector<FootprintDrawing> out;
  TOLVANE_TRY(read_all(root, "fp_line", out, [](SexpNode item, const std::string& kind) -> Result<LibraryDrawing::Line> {
    TOLVANE_ASSIGN_OR_RETURN(auto start, read_drawing_point(item, "start", kind));
    TOLVANE_ASSIGN_OR_RETURN(auto end, read_drawing_point(item, "end", kind));
    TOLVANE_ASSIGN_OR_RETURN(auto layer, read_drawing_layer(item, kind));
    return LibraryDrawing::Line{std::move(layer), start, end, line_width(item)};
  }));
  TOLVANE_TRY(read_all(root, "fp_rect", out, [](SexpNode item, const std::string& kind) -> Result<LibraryDrawing::Rect> {
    TOLVANE_ASSIGN_OR_RETURN(auto start, read_drawing_point(item, "start", kind));
    TOLVANE_ASSIGN_OR_RETURN(auto end, read_drawing_point(item, "end", kind));
    TOLVANE_ASSIGN_OR_RETURN(auto layer, read_drawing_layer(item, kind));
    return LibraryDrawing::Rect{std::move(layer), start, end, line_width(item), is_filled(item)};
  }));
  TOLVANE_TRY(read_all(root, "fp_circle", out, [](SexpNode item, const std::string& kind) -> Result<LibraryDrawing::Circle> {
    // A circle is stored as its centre and a second point taken from `end`, as in the file; no
    // radius is computed here.
    TOLVANE_ASSIGN_OR_RETURN(auto center, read_drawing_point(item, "center", kind));
    TOLVANE_ASSIGN_OR_RETURN(auto end, read_drawing_point(item, "end", kind));
    TOLVANE_ASSIGN_OR_RETURN(auto layer, read_drawing_layer(item, kind));
    return LibraryDrawing::Circle{std::move(layer), center, end, line_width(item), is_filled(item)};
  }));
  // An arc of an old file (start, end and angle, no mid) is refused by the
  // point reader: its three-point form would have to be computed, not read.
  TOLVANE_TRY(read_all(root, "fp_arc", out, [](SexpNode item, const std::string& kind) -> Result<LibraryDrawing::Arc> {
    TOLVANE_ASSIGN_OR_RETURN(auto start, read_drawing_point(item, "start", kind));
    TOLVANE_ASSIGN_OR_RETURN(auto mid, read_drawing_point(item, "mid", kind));
    TOLVANE_ASSIGN_OR_RETURN(auto end, read_drawing_point(item, "end", kind));
    TOLVANE_ASSIGN_OR_RETURN(auto layer, read_drawing_layer(item, kind));
    return LibraryDrawing::Arc{std::move(layer), start, mid, end, line_width(item)};
  }));
  TOLVANE_TRY(read_all(root, "fp_poly", out, [](SexpNode item, const std::string& kind) -> Result<LibraryDrawing::Poly> {
    auto pts = sexp::sexp_find_child(item, "pts");
    if (!pts) return fail("footprint fp_poly is missing its (pts …)");
    TOLVANE_ASSIGN_OR_RETURN(auto points, poly_points(*pts));
    TOLVANE_ASSIGN_OR_RETURN(auto layer, read_drawing_layer(item, kind));
    return LibraryDrawing::Poly{std::move(points), std::move(layer), line_width(item), is_filled(item)};
  }));
  for (SexpNode item : sexp::sexp_children_named(root, "fp_text")) {
    // Tested before anything else is read, so a hidden text with a missing layer or position does
    // not fail the footprint.
    if (text_item_is_hidden(item)) continue;
    auto parts = elements_of(item);
    // The parts are the head, the kind of text and the text itself, which is why index 2 is used.
    if (parts.size() < 3 || parts[2].is_list()) return fail("footprint fp_text is missing its text");
    TOLVANE_ASSIGN_OR_RETURN(auto text, text_drawing(item, parts[2].text(), "fp_text"));
    out.push_back(FootprintDrawing{std::move(text)});
  }
  // User properties shown on the board are texts; Reference and Value are
  // fields of the footprint, and a property that cannot be drawn is simply
  // not drawn (KiCad keeps such properties as data only).
  for (SexpNode item : sexp::sexp_children_named(root, "property")) {
    auto parts = elements_of(item);
    // A property is laid out as head, name and value; one without a plain value has nothing to
    // draw.
    if (parts.size() < 3 || parts[2].is_list()) continue;
    if (!parts[1].is_list() && (parts[1].text() == "Reference" || parts[1].text() == "Value")) continue;
    if (text_item_is_hidden(item)) continue;
    auto text = text_drawing(item, parts[2].text(), "property");
    if (!text) continue;
    out.push_back(FootprintDrawing{std::move(*text)});
  }
  return out;
}

// Does not report errors: text that cannot be parsed gives a result with both positions empty, the
// same as a footprint that has no such fields.
FootprintFields parse_footprint_fields(std::string_view text) {
  FootprintFields out;
  auto tree = sexp::parse_board_item_text(text);
  if (!tree) return out;
  auto placed_at = [](SexpNode item) -> std::optional<ipc::TextPlacement> {
    auto at = sexp::sexp_find_child(item, "at");
    // The size counts the head, so at least 3 is needed for X and Y. A missing rotation becomes 0.
    if (!at || at->size() < 3) return std::nullopt;
    auto x = sexp::sexp_item_f64(*at, 1);
    auto y = sexp::sexp_item_f64(*at, 2);
    if (!x || !y) return std::nullopt;
    return ipc::TextPlacement{*x, *y, sexp::sexp_item_f64(*at, 3).value_or(0.0)};
  };
  for (SexpNode item : sexp::sexp_children_named(tree->root(), "property")) {
    auto name = item.element(1);
    if (!name || name->is_list()) continue;
    auto placed = placed_at(item);
    if (!placed) continue;
    // Assigned without a check, so if a name occurs twice, the last one with a readable position
    // is used.
    if (name->text() == "Reference") out.reference_at = placed;
    if (name->text() == "Value") out.value_at = placed;
  }
  // Files before KiCad 8 hold the two fields as (fp_text reference …) and
  // (fp_text value …); KiCad reads them as the fields.
  for (SexpNode item : sexp::sexp_children_named(tree->root(), "fp_text")) {
    auto kind = item.element(1);
    if (!kind || kind->is_list()) continue;
    // Filled in just when no property gave a position, so a property takes precedence over the
    // older form. Among several fp_text items the first readable one is kept.
    if (kind->text() == "reference" && !out.reference_at) out.reference_at = placed_at(item);
    if (kind->text() == "value" && !out.value_at) out.value_at = placed_at(item);
  }
  return out;
}

}  // namespace tolvane::core::footprint
