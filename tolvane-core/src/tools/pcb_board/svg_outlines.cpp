// Reading SVG outlines on pugixml. pugixml never fetches or opens anything a
// document names: a DOCTYPE and its entity declarations are skipped, and an
// entity reference it does not know stays plain text, so an SVG cannot make
// this server read a local file or reach the network.
#include "tools/pcb_board/svg_outlines.hpp"

#include <pugixml.hpp>

#include <array>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>

#include "tolvane_platform/text.hpp"

namespace tolvane::core::pcb_board {
namespace {

// x' = a x + c y + e, y' = b x + d y + f.
struct Matrix {
  // The defaults form the identity, so an element without a transform leaves its points alone. The
  // members stand in the order of the arguments of SVG's matrix().
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  SvgPoint apply(SvgPoint p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
  // This matrix after `inner`: inner is applied to a point first.
  Matrix then_inner(const Matrix& m) const {
    // The order matters, because the offset of `m` is itself turned and scaled by this matrix: a
    // scale by 2 around a translation by 5 moves points by 10, while the reverse order moves them
    // by 5.
    return {a * m.a + c * m.b, b * m.a + d * m.b, a * m.c + c * m.d, b * m.c + d * m.d, a * m.e + c * m.f + e,
            b * m.e + d * m.f + f};
  }
};

// A comma counts like white space, so "1,2", "1 2" and "1 , 2" read the same.
bool is_separator(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == ','; }

// Numbers of SVG attribute and path syntax, read one at a time.
class NumberReader {
 public:
  // Only a view is kept, so the text must outlive the reader.
  explicit NumberReader(std::string_view text) : text_(text) {}
  void skip_separators() {
    while (at_ < text_.size() && is_separator(text_[at_])) ++at_;
  }
  bool done() {
    skip_separators();
    return at_ >= text_.size();
  }
  // Shows the next character after any separators without consuming it; '\0' stands for the end of
  // the text.
  char peek() {
    skip_separators();
    return at_ < text_.size() ? text_[at_] : '\0';
  }
  // Steps over one character without a bounds check, so it belongs after a peek that found
  // something.
  void advance() { ++at_; }
  // Takes the longest number at the current place, so values need no separator where a sign or a
  // second point starts the next one: "10-5.5.5" reads as 10, -5.5 and 0.5. On failure only
  // separators have been passed.
  std::optional<double> number() {
    skip_separators();
    std::size_t end = at_;
    if (end < text_.size() && (text_[end] == '+' || text_[end] == '-')) ++end;
    bool digits = false;
    while (end < text_.size() && std::isdigit(static_cast<unsigned char>(text_[end]))) ++end, digits = true;
    if (end < text_.size() && text_[end] == '.') {
      ++end;
      while (end < text_.size() && std::isdigit(static_cast<unsigned char>(text_[end]))) ++end, digits = true;
    }
    if (!digits) return std::nullopt;
    // The "e" belongs to the number only if digits follow. In "2em" the number is 2 and "em" is
    // left for rest().
    if (end < text_.size() && (text_[end] == 'e' || text_[end] == 'E')) {
      std::size_t exp = end + 1;
      if (exp < text_.size() && (text_[exp] == '+' || text_[exp] == '-')) ++exp;
      if (exp < text_.size() && std::isdigit(static_cast<unsigned char>(text_[exp]))) {
        while (exp < text_.size() && std::isdigit(static_cast<unsigned char>(text_[exp]))) ++exp;
        end = exp;
      }
    }
    std::size_t from = at_;
    // std::from_chars accepts a minus sign but no leading plus, so the plus is stepped over.
    if (text_[from] == '+') ++from;
    double value = 0;
    auto [ptr, ec] = std::from_chars(text_.data() + from, text_.data() + end, value);
    // A value beyond the range of double, such as 1e999, counts as no number, and so no infinity
    // reaches the geometry.
    if (ec != std::errc() || !std::isfinite(value)) return std::nullopt;
    at_ = end;
    return value;
  }
  // An arc flag: one "0" or "1", which may run straight into what follows.
  std::optional<bool> flag() {
    skip_separators();
    // Reading a single digit is what makes compact arcs work: in "01.5.5" the flags are 0 and 1,
    // and .5 and .5 remain for the end point. number() would take "01.5" as one value.
    if (at_ < text_.size() && (text_[at_] == '0' || text_[at_] == '1')) return text_[at_++] == '1';
    return std::nullopt;
  }
  std::string_view rest() const { return text_.substr(at_); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// Outlines of one shape in board order, points already transformed.
class OutlineBuilder {
 public:
  // Finished outlines are appended to the caller's vector, which must outlive the builder.
  OutlineBuilder(std::vector<SvgOutline>& out, const Matrix& m) : out_(out), m_(m) {}
  // Stores the last outline when the path ends without a close. Copying is disabled because each
  // copy would store its points again on destruction.
  ~OutlineBuilder() { finish(); }
  OutlineBuilder(const OutlineBuilder&) = delete;
  OutlineBuilder& operator=(const OutlineBuilder&) = delete;

  // Starts a new outline after storing the one before. The stored point is transformed, while
  // start_ and at_ keep the drawing's own units for the commands that follow.
  void move(SvgPoint p) {
    finish();
    current_.push_back(m_.apply(p));
    start_ = p;
    at_ = p;
    open_ = true;
  }
  void line(SvgPoint p) {
    reopen();
    current_.push_back(m_.apply(p));
    at_ = p;
  }
  void cubic(SvgPoint k1, SvgPoint k2, SvgPoint e) {
    reopen();
    // The control points are transformed once and the curve is sampled afterwards. An affine map
    // gives the same curve either way, and this saves mapping each sample.
    const SvgPoint p = m_.apply(at_), a = m_.apply(k1), b = m_.apply(k2), c = m_.apply(e);
    // Starts at 1 because the curve's first point is already in the outline. At 16 the weights are
    // 0, 0, 0 and 1, so the last sample is the end point itself.
    for (int i = 1; i <= 16; ++i) {
      const double t = i / 16.0, u = 1 - t;
      const double w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
      current_.push_back({w0 * p.x + w1 * a.x + w2 * b.x + w3 * c.x, w0 * p.y + w1 * a.y + w2 * b.y + w3 * c.y});
    }
    at_ = e;
  }
  // Raises the curve to a cubic of the same shape, whose control points lie two thirds of the way
  // from each end to q. From (0,0) by q (3,3) to (6,0) they are (2,2) and (4,2).
  void quadratic(SvgPoint q, SvgPoint e) {
    const SvgPoint p = at_;
    cubic({p.x + 2.0 / 3.0 * (q.x - p.x), p.y + 2.0 / 3.0 * (q.y - p.y)},
          {e.x + 2.0 / 3.0 * (q.x - e.x), e.y + 2.0 / 3.0 * (q.y - e.y)}, e);
  }
  void arc(double rx, double ry, double rotation_deg, bool large, bool sweep, SvgPoint e);
  // The start point is not added again, since the outline is a polygon that closes by itself. The
  // current point returns to the start, from where relative commands after a close are measured.
  void close() {
    finish();
    at_ = start_;
    open_ = false;
  }
  SvgPoint at() const { return at_; }

 private:
  void finish() {
    // An outline of one point, such as a move followed by another move, is dropped. Two points are
    // kept, as the line element yields just that.
    if (current_.size() >= 2) out_.push_back(std::move(current_));
    current_.clear();
  }
  // Drawing on after a close starts a new outline at the closed one's start.
  void reopen() {
    // After "M0 0 L4 0 L4 4 Z", a following "L9 9" starts a second outline from (0,0) to (9,9).
    // Without this step that outline would lack its first point.
    if (open_) return;
    current_.push_back(m_.apply(at_));
    start_ = at_;
    open_ = true;
  }

  std::vector<SvgOutline>& out_;
  Matrix m_;
  // Holds transformed points, whereas start_ and at_ below are untransformed. Mixing the two would
  // apply the matrix twice.
  SvgOutline current_;
  SvgPoint start_, at_;
  bool open_ = false;
};

// Converts the end point form of an SVG arc to a centre, a start angle and a sweep, then draws it
// as cubics that each span a quarter turn or less.
void OutlineBuilder::arc(double rx, double ry, double rotation_deg, bool large, bool sweep, SvgPoint e) {
  const SvgPoint p0 = at_;
  // By SVG's rules an arc to the current point draws nothing; no single ellipse would be
  // determined by it either.
  if (p0 == e) return;
  rx = std::abs(rx);
  ry = std::abs(ry);
  // A zero radius makes the arc a straight line, and leaving here also keeps the divisions by rx
  // and ry below from dividing by zero.
  if (rx == 0 || ry == 0) {
    line(e);
    return;
  }
  const double phi = rotation_deg * std::numbers::pi / 180.0, cs = std::cos(phi), sn = std::sin(phi);
  const double dx2 = (p0.x - e.x) / 2, dy2 = (p0.y - e.y) / 2;
  // Half the chord, turned into the ellipse's own axes, so that the centre can be found as if
  // there were no rotation.
  const double x1 = cs * dx2 + sn * dy2, y1 = -sn * dx2 + cs * dy2;
  const double lambda = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
  // The radii are too small to reach both ends and are enlarged until they just do. From (0,0) to
  // (10,0) with radii of 3, lambda is 25/9, the factor is 5/3 and both radii become 5.
  if (lambda > 1) {
    rx *= std::sqrt(lambda);
    ry *= std::sqrt(lambda);
  }
  const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
  const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
  // After such a scaling the numerator should be 0, but rounding can leave it slightly negative;
  // the max keeps the square root from giving NaN.
  double coef = den > 0 ? std::sqrt(std::max(0.0, num / den)) : 0;
  // Two ellipses pass through both points, with centres on either side of the chord. Comparing the
  // flags picks the one that fits them.
  if (large == sweep) coef = -coef;
  const double cxp = coef * rx * y1 / ry, cyp = -coef * ry * x1 / rx;
  const double cx = cs * cxp - sn * cyp + (p0.x + e.x) / 2, cy = sn * cxp + cs * cyp + (p0.y + e.y) / 2;
  // The signed angle from u to v, between minus pi and pi, taken from their cross and dot
  // products.
  auto angle = [](double ux, double uy, double vx, double vy) { return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy); };
  const double theta = angle(1, 0, (x1 - cxp) / rx, (y1 - cyp) / ry);
  double delta = angle((x1 - cxp) / rx, (y1 - cyp) / ry, (-x1 - cxp) / rx, (-y1 - cyp) / ry);
  // The angle's sign must follow the sweep flag, so a full turn is added or taken away when it
  // does not: -90 degrees with sweep set becomes 270.
  if (!sweep && delta > 0) delta -= 2 * std::numbers::pi;
  if (sweep && delta < 0) delta += 2 * std::numbers::pi;
  // One piece for each started quarter turn, so 270 degrees gives 3. The small allowance keeps a
  // quarter that rounding made a trifle too large from being split in two.
  const int n = std::max(1, static_cast<int>(std::ceil(std::abs(delta) / (std::numbers::pi / 2) - 1e-9)));
  // The factor that scales the tangents to the cubic's handles, about 0.5523 for a quarter turn.
  // It is negative along with the step, which points the handles the right way for an arc drawn
  // backwards.
  const double step = delta / n, k = 4.0 / 3.0 * std::tan(step / 4);
  auto point = [&](double t) {
    return SvgPoint{cx + rx * std::cos(t) * cs - ry * std::sin(t) * sn, cy + rx * std::cos(t) * sn + ry * std::sin(t) * cs};
  };
  auto slope = [&](double t) {
    return SvgPoint{-rx * std::sin(t) * cs - ry * std::cos(t) * sn, -rx * std::sin(t) * sn + ry * std::cos(t) * cs};
  };
  for (int i = 0; i < n; ++i) {
    const double t1 = theta + i * step, t2 = t1 + step;
    // The last piece ends at e exactly, not at the computed point, so rounding cannot shift where
    // the next command begins.
    const SvgPoint a = point(t1), da = slope(t1), b = i + 1 == n ? e : point(t2), db = slope(t2);
    cubic({a.x + k * da.x, a.y + k * da.y}, {b.x - k * db.x, b.y - k * db.y}, b);
  }
}

// Path data; reading stops at the first error, keeping what came before it,
// as SVG renderers do.
void read_path_data(std::string_view d, OutlineBuilder& out) {
  NumberReader r(d);
  char command = '\0';
  // Valid only while last_kind names the kind of curve that set it; the S and T cases test that
  // before using it.
  SvgPoint last_control;
  char last_kind = '\0';  // 'C' after a cubic, 'Q' after a quadratic
  while (!r.done()) {
    const char next = r.peek();
    // A letter starts a new command, and anything else repeats the current one with further
    // numbers. Numbers before the first command or after a close have nothing to repeat and end
    // the reading.
    if (std::isalpha(static_cast<unsigned char>(next))) {
      command = next;
      r.advance();
    } else if (command == '\0' || command == 'Z' || command == 'z') {
      return;
    }
    const bool rel = std::islower(static_cast<unsigned char>(command)) != 0;
    // The position is fixed before the command draws, so all pairs of a relative curve count from
    // its start. At (10,10), "c 1 0 2 0 3 0" has its controls at (11,10) and (12,10) and ends at
    // (13,10).
    const SvgPoint at = out.at();
    auto pt = [&]() -> std::optional<SvgPoint> {
      auto x = r.number();
      if (!x) return std::nullopt;
      auto y = r.number();
      if (!y) return std::nullopt;
      return rel ? SvgPoint{at.x + *x, at.y + *y} : SvgPoint{*x, *y};
    };
    char kind = '\0';
    switch (text::ascii_upper(command)) {
      case 'M': {
        auto p = pt();
        if (!p) return;
        out.move(*p);
        command = rel ? 'l' : 'L';  // further pairs are lines
        break;
      }
      case 'L': {
        auto p = pt();
        if (!p) return;
        out.line(*p);
        break;
      }
      case 'H': {
        auto x = r.number();
        if (!x) return;
        out.line({rel ? at.x + *x : *x, at.y});
        break;
      }
      case 'V': {
        auto y = r.number();
        if (!y) return;
        out.line({at.x, rel ? at.y + *y : *y});
        break;
      }
      case 'C': {
        auto k1 = pt();
        // Each step reads only if the one before succeeded, so a curve cut short is dropped whole
        // and not drawn from partial numbers.
        auto k2 = k1 ? pt() : std::nullopt;
        auto e = k2 ? pt() : std::nullopt;
        if (!e) return;
        out.cubic(*k1, *k2, *e);
        last_control = *k2;
        kind = 'C';
        break;
      }
      case 'S': {
        // The first control point mirrors the previous cubic's second one through the current
        // point: at (10,10) with the last control at (8,7) it is (12,13). Without a preceding
        // cubic it is the current point.
        const SvgPoint k1 = last_kind == 'C' ? SvgPoint{2 * at.x - last_control.x, 2 * at.y - last_control.y} : at;
        auto k2 = pt();
        auto e = k2 ? pt() : std::nullopt;
        if (!e) return;
        out.cubic(k1, *k2, *e);
        last_control = *k2;
        kind = 'C';
        break;
      }
      case 'Q': {
        auto q = pt();
        auto e = q ? pt() : std::nullopt;
        if (!e) return;
        out.quadratic(*q, *e);
        last_control = *q;
        kind = 'Q';
        break;
      }
      case 'T': {
        const SvgPoint q = last_kind == 'Q' ? SvgPoint{2 * at.x - last_control.x, 2 * at.y - last_control.y} : at;
        auto e = pt();
        if (!e) return;
        out.quadratic(q, *e);
        // The mirrored point is stored although the path never spells it out, because a further T
        // has to mirror this one.
        last_control = q;
        kind = 'Q';
        break;
      }
      case 'A': {
        auto rx = r.number();
        auto ry = rx ? r.number() : std::nullopt;
        auto rot = ry ? r.number() : std::nullopt;
        auto large = rot ? r.flag() : std::nullopt;
        auto sweep = large ? r.flag() : std::nullopt;
        auto e = sweep ? pt() : std::nullopt;
        if (!e) return;
        out.arc(*rx, *ry, *rot, *large, *sweep, *e);
        break;
      }
      case 'Z': out.close(); break;
      default: return;
    }
    // Commands that are not curves leave `kind` at '\0', which makes a later S or T start without
    // a mirrored control point.
    last_kind = kind;
  }
}

// With in_px false the unit is ignored and the bare number returned. With in_px true absolute
// units become CSS pixels at 96 to the inch, so "25.4mm" gives 96.
std::optional<double> length_attribute(const pugi::xml_node& node, const char* name, bool in_px) {
  const pugi::xml_attribute attr = node.attribute(name);
  if (!attr) return std::nullopt;
  NumberReader r(attr.value());
  auto v = r.number();
  if (!v) return std::nullopt;
  if (!in_px) return v;
  const std::string_view unit = r.rest();
  if (unit.empty() || unit == "px") return v;
  if (unit == "mm") return *v * 96.0 / 25.4;
  if (unit == "cm") return *v * 96.0 / 2.54;
  if (unit == "in") return *v * 96.0;
  if (unit == "pt") return *v * 96.0 / 72.0;
  if (unit == "pc") return *v * 16.0;
  return std::nullopt;  // percentages and font-relative units say nothing absolute
}

// A missing or unreadable attribute counts as 0, so shapes can be read without testing each
// attribute.
double number_attribute(const pugi::xml_node& node, const char* name) {
  return length_attribute(node, name, false).value_or(0);
}

// Ends at the first thing that is not a number and keeps the values before it: "1 2 x 3" gives 1
// and 2.
std::vector<double> numbers_of(std::string_view text) {
  std::vector<double> out;
  NumberReader r(text);
  while (auto v = r.number()) out.push_back(*v);
  return out;
}

// Functions are combined from left to right, the rightmost reaching the point first:
// "translate(10,0) scale(2)" takes (3,0) to (6,0) and then to (16,0). An unknown name or a matrix
// without six values counts as the identity.
Matrix parse_transform(std::string_view text) {
  Matrix m;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('(', at);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find(')', open);
    if (close == std::string_view::npos) break;
    std::string_view name = text.substr(at, open - at);
    while (!name.empty() && (is_separator(name.front()))) name.remove_prefix(1);
    while (!name.empty() && (is_separator(name.back()))) name.remove_suffix(1);
    const std::vector<double> v = numbers_of(text.substr(open + 1, close - open - 1));
    Matrix t;
    const double rad = v.empty() ? 0 : v[0] * std::numbers::pi / 180.0;
    if (name == "matrix" && v.size() == 6) {
      t = {v[0], v[1], v[2], v[3], v[4], v[5]};
    } else if (name == "translate" && !v.empty()) {
      t.e = v[0];
      // The defaults differ: translate with one value leaves y alone, while scale with one value
      // applies it to both axes.
      t.f = v.size() > 1 ? v[1] : 0;
    } else if (name == "scale" && !v.empty()) {
      t.a = v[0];
      t.d = v.size() > 1 ? v[1] : v[0];
    } else if (name == "rotate" && !v.empty()) {
      const Matrix rot{std::cos(rad), std::sin(rad), -std::sin(rad), std::cos(rad), 0, 0};
      if (v.size() == 3) {
        // Moves the centre to the origin, rotates, and moves it back. With rotate(90,10,0) the
        // point (11,0) becomes (1,0), then (0,1), and ends at (10,1).
        t = Matrix{1, 0, 0, 1, v[1], v[2]}.then_inner(rot).then_inner(Matrix{1, 0, 0, 1, -v[1], -v[2]});
      } else {
        t = rot;
      }
    } else if (name == "skewX" && !v.empty()) {
      t.c = std::tan(rad);
    } else if (name == "skewY" && !v.empty()) {
      t.b = std::tan(rad);
    }
    m = m.then_inner(t);
    at = close + 1;
  }
  return m;
}

// Drops a namespace prefix, so "svg:path" is handled as "path". The view points into the
// document's memory and is valid only while the document lives.
std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

void read_points_shape(std::string_view points, bool closed, OutlineBuilder& out) {
  const std::vector<double> v = numbers_of(points);
  // The bound needs a full pair, so an odd number at the end is left out: five values give two
  // points.
  for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
    if (i == 0) {
      out.move({v[0], v[1]});
    } else {
      out.line({v[i], v[i + 1]});
    }
  }
  if (closed) out.close();
}

void read_ellipse(double cx, double cy, double rx, double ry, OutlineBuilder& out) {
  if (rx <= 0 || ry <= 0) return;
  // Handle length for a quarter circle as a share of the radius, the same value that arc()
  // computes as k for a quarter turn.
  constexpr double kappa = 0.5522847493;
  out.move({cx + rx, cy});
  out.cubic({cx + rx, cy + ry * kappa}, {cx + rx * kappa, cy + ry}, {cx, cy + ry});
  out.cubic({cx - rx * kappa, cy + ry}, {cx - rx, cy + ry * kappa}, {cx - rx, cy});
  out.cubic({cx - rx, cy - ry * kappa}, {cx - rx * kappa, cy - ry}, {cx, cy - ry});
  out.cubic({cx + rx * kappa, cy - ry}, {cx + rx, cy - ry * kappa}, {cx + rx, cy});
  out.close();
}

void read_rect(const pugi::xml_node& node, OutlineBuilder& out) {
  const double x = number_attribute(node, "x"), y = number_attribute(node, "y");
  const double w = number_attribute(node, "width"), h = number_attribute(node, "height");
  if (w <= 0 || h <= 0) return;
  auto rx_attr = length_attribute(node, "rx", false);
  auto ry_attr = length_attribute(node, "ry", false);
  // A corner radius given for one axis serves for both, and only with neither given are the
  // corners square.
  double rx = std::abs(rx_attr.value_or(ry_attr.value_or(0)));
  double ry = std::abs(ry_attr.value_or(rx_attr.value_or(0)));
  // Limited to half the side so that opposite corners cannot overlap: a width of 10 with rx 8
  // gives 5.
  rx = std::min(rx, w / 2);
  ry = std::min(ry, h / 2);
  if (rx <= 0 || ry <= 0) {
    out.move({x, y});
    out.line({x + w, y});
    out.line({x + w, y + h});
    out.line({x, y + h});
    out.close();
    return;
  }
  // Runs from the top edge round to the right, bottom and left, with y pointing down. The arcs
  // therefore have sweep set, and the opposite flag would bend the corners inwards.
  out.move({x + rx, y});
  out.line({x + w - rx, y});
  out.arc(rx, ry, 0, false, true, {x + w, y + ry});
  out.line({x + w, y + h - ry});
  out.arc(rx, ry, 0, false, true, {x + w - rx, y + h});
  out.line({x + rx, y + h});
  out.arc(rx, ry, 0, false, true, {x, y + h - ry});
  out.line({x, y + ry});
  out.arc(rx, ry, 0, false, true, {x + rx, y});
  out.close();
}

// Walks the tree depth first, so outlines are stored in document order. Each level passes its
// combined matrix down, and its children apply theirs inside it.
void walk(const pugi::xml_node& parent, const Matrix& outer, std::vector<SvgOutline>& out) {
  for (pugi::xml_node node = parent.first_child(); node; node = node.next_sibling()) {
    if (node.type() != pugi::node_element) continue;
    const std::string_view name = local_name(node);
    const Matrix m = outer.then_inner(parse_transform(node.attribute("transform").value()));
    if (name == "g" || name == "svg" || name == "a" || name == "switch") {
      walk(node, m, out);
      continue;
    }
    // One builder for each element: its destructor at the end of the loop body stores an outline
    // left open, before the next element begins.
    OutlineBuilder shape(out, m);
    if (name == "path") {
      read_path_data(node.attribute("d").value(), shape);
    } else if (name == "rect") {
      read_rect(node, shape);
    } else if (name == "circle") {
      const double r = number_attribute(node, "r");
      read_ellipse(number_attribute(node, "cx"), number_attribute(node, "cy"), r, r, shape);
    } else if (name == "ellipse") {
      read_ellipse(number_attribute(node, "cx"), number_attribute(node, "cy"), number_attribute(node, "rx"),
                   number_attribute(node, "ry"), shape);
    } else if (name == "line") {
      shape.move({number_attribute(node, "x1"), number_attribute(node, "y1")});
      shape.line({number_attribute(node, "x2"), number_attribute(node, "y2")});
    } else if (name == "polyline" || name == "polygon") {
      read_points_shape(node.attribute("points").value(), name == "polygon", shape);
    }
    // Texts, images, definitions, clip paths, masks and the like draw no
    // outline of their own here.
  }
}

}  // namespace

Result<SvgOutlines> read_svg_outlines(std::string_view svg_text) {
  if (svg_text.size() > kMaxSvgBytes) {
    return fail("The SVG is " + std::to_string(svg_text.size()) + " bytes; at most " + std::to_string(kMaxSvgBytes) +
                " bytes are read");
  }
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(svg_text.data(), svg_text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    return fail(std::string("The SVG is not well-formed XML: ") + parsed.description() + " at byte " +
                std::to_string(parsed.offset));
  }
  const pugi::xml_node root = doc.document_element();
  // A document without a root element yields an empty name and is refused here as well.
  if (local_name(root) != "svg") return fail("The file is not an SVG drawing: its root element is not <svg>");

  SvgOutlines result;
  Matrix base;
  const std::vector<double> view_box = numbers_of(root.attribute("viewBox").value());
  // A usable viewBox takes precedence over width and height, because the path coordinates are in
  // its units. Its sizes must be positive, as the width later divides.
  if (view_box.size() == 4 && view_box[2] > 0 && view_box[3] > 0) {
    // Points stay in user units; the viewBox's corner becomes the origin.
    result.width = view_box[2];
    result.height = view_box[3];
    // For a viewBox of "10 20 100 50" the offset is (-10,-20), which brings the point (10,20) to
    // the origin.
    base.e = -view_box[0];
    base.f = -view_box[1];
  } else {
    // A missing or relative width such as "100%" ends up as 0, which place_svg_outlines takes as
    // an unknown width.
    result.width = length_attribute(root, "width", true).value_or(0);
    result.height = length_attribute(root, "height", true).value_or(0);
  }
  // walk only looks at children, so the root's own transform has to be applied here. It goes
  // inside the viewBox shift and acts on the points first.
  walk(root, base.then_inner(parse_transform(root.attribute("transform").value())), result.outlines);
  return result;
}

std::vector<SvgOutline> place_svg_outlines(std::vector<SvgOutline> outlines, double svg_width, double width_mm,
                                           double x, double y) {
  // One factor serves both axes and keeps the proportions: 200 units placed 20 mm wide give 0.1,
  // so (50,100) placed at x 100 and y 50 lands on (105,60). With no known width, a unit counts as
  // one millimetre and width_mm has no effect.
  const double s = svg_width > 0 ? width_mm / svg_width : 1.0;
  for (auto& outline : outlines) {
    for (auto& p : outline) p = {p.x * s + x, p.y * s + y};
  }
  return outlines;
}

}  // namespace tolvane::core::pcb_board
