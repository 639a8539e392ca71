// The body of one unit of a generated schematic symbol: its pins placed and
// written in symbol-library syntax around a rectangle sized to their names,
// a fixed op-amp or logic-gate outline, or shapes the caller draws. Pure
// computation over the pins and shapes asked for; nothing here touches a file.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_core/kicad/library/library_ops.hpp"

namespace tolvane::core {

// One drawn primitive of a unit's body, as checked where it was asked for.
struct DrawnShape {
  std::string type;  // "line", "arc", "rect", "circle" or "poly"
  // line and rect: start, end; arc: start, mid, end; circle: its centre;
  // poly: its points
  std::vector<std::pair<double, double>> points;
  double radius = 0;  // a circle's
  double stroke_width = 0;
  std::string fill = "none";  // "none", "outline" or "background"
};

// One unit's generated items. The box is meaningful only with `has_body`.
struct UnitBody {
  bool has_body = false;
  double min_x = 0;
  double min_y = 0;
  double max_x = 0;
  double max_y = 0;
  std::string text;  // every item begins with a line feed
  std::vector<PlacedPin> pins;
  std::optional<std::string> note;
  std::string body_kind;  // "rectangle", "graphics" or a glyph name
};

// The edges of a body a pin can sit on, from its angle (1 degree tolerance).
enum class PinSide { Left = 0, Right = 1, Bottom = 2, Top = 3 };
std::optional<PinSide> pin_side(double angle);

// The graphic style to write: one of KiCad's eight shaped styles as given,
// "line" for anything else.
std::string_view pin_style_token(const std::optional<std::string>& style);

// The pin's number, name and requested point as given, placed at (x, y)
// rounded to four decimals.
PlacedPin new_placed_pin(const SymbolPin& pin, double x, double y);

// Why KiCad would not take the pin's electrical type; none when it would.
std::optional<std::string> pin_type_problem(const SymbolPin& pin);

// The five lines of one pin, each after a line feed. A name of exactly "~"
// is written as "".
std::string pin_text(std::string_view type, std::string_view style, double x, double y, double angle, double length,
                     std::string_view name, std::string_view number, std::string_view name_size);

// The width the pin names need across the body, over the rows (left and right
// pins) or the columns (bottom and top pins). Each entry is a pin's side (or
// none), its coordinate along the edge and its name.
struct NameExtentPin {
  std::optional<PinSide> side;
  double x = 0;
  double y = 0;
  std::string_view name;
};
double pin_name_extent(std::span<const NameExtentPin> pins, bool rows);

// The default body: edge pins without their edge coordinate spaced on a
// 2.54 mm pitch, a rectangle around the pins' inner ends (widened to the
// names when `fit_names`), and the edge pins moved to touch it.
UnitBody layout_rectangle_body(std::span<const SymbolPin> pins, bool fit_names);

// The member list a drawn primitive of `type` takes ("type" first); none for
// any other text.
std::optional<std::span<const std::string_view>> drawing_kind_fields(std::string_view type);

// The one shape line of a glyph outline.
std::string glyph_polyline_text(std::span<const std::pair<double, double>> points, double stroke_width,
                                std::string_view fill);
// The six shapes of an OR gate's outline, each on its own line.
std::string or_gate_outline_text();

// A unit's body: the drawn `graphics` when present (an empty list counts),
// else the glyph's outline with its pins placed by electrical type, else the
// rectangle. A failure carries only the message text to report.
Result<UnitBody> generate_unit_body(std::span<const SymbolPin> pins, Glyph glyph, bool fit_names,
                                    const std::vector<DrawnShape>* graphics);

}  // namespace tolvane::core
