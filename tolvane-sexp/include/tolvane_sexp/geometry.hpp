// Points and placements as KiCad writes them: millimetres, y pointing down,
// angles in degrees, never rounded on reading.
#pragma once

namespace tolvane::sexp {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// x, y and angle of an item's (at X Y [ANGLE]) child, exactly as written.
struct ItemAt {
  double x = 0;
  double y = 0;
  double angle = 0;
  friend bool operator==(const ItemAt&, const ItemAt&) = default;
};

}  // namespace tolvane::sexp
