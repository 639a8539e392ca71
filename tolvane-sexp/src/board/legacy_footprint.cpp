#include "tolvane_sexp/legacy_footprint.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace tolvane::sexp {
namespace {

// KiCad 4 wrote a model's offset as `at`, in inches; KiCad 5 writes `at` only
// when the offset is zero. KiCad reads `at` as inches in every version.
constexpr double kMillimetresPerInch = 25.4;
// Board files of KiCad 5 carry 20171130; anything before it is KiCad 4's.
constexpr long long kFirstKicad5Version = 20170000;

std::string number(double mm) { return resolution_decimal(mm, kFootprintResolution); }

// The lists of these formats that hold only words and numbers: KiCad's reader
// takes their values one by one and then needs the closing parenthesis, so a
// list inside one of them is a file it does not load ("Unable to load
// library"). A model's (at (xyz …)) is the one `at` that holds a list.
constexpr std::string_view kWordLists[] = {"start", "end",  "center", "mid",  "xy",    "xyz",    "size",
                                           "angle", "width", "thickness", "layer", "layers", "tedit", "tstamp",
                                           "descr", "tags", "path", "attr", "justify", "version", "at"};

bool holds_words_only(std::string_view head, std::optional<std::string_view> parent) {
  if (head == "at" && parent == "model") return false;
  for (std::string_view word : kWordLists)
    if (head == word) return true;
  return false;
}

// "(start …) of a (fp_arc …)", as a refusal names the place.
std::string where(std::string_view head, std::optional<std::string_view> parent) {
  std::string out = "(" + std::string(head) + " …)";
  if (parent) out += " of a (" + std::string(*parent) + " …)";
  return out;
}

struct Point {
  double x = 0;
  double y = 0;
};

std::optional<Point> point_of(SexpNode list) {
  auto x = sexp_item_f64(list, 1);
  auto y = sexp_item_f64(list, 2);
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
  return Point{*x, *y};
}

// `p` turned about `c` by `degrees`, in the board's frame (y down), the way
// KiCad turns an old arc's start to reach its end.
Point turned(Point p, Point c, double degrees) {
  const double a = degrees * std::numbers::pi / 180.0;
  const double dx = p.x - c.x;
  const double dy = p.y - c.y;
  return Point{c.x + dx * std::cos(a) - dy * std::sin(a), c.y + dx * std::sin(a) + dy * std::cos(a)};
}

class Converter {
 public:
  explicit Converter(std::string_view text) : text_(text) {}

  void quote_atom(std::optional<SexpNode> node) {
    if (!node || !node->is_atom()) return;
    const ByteSpan s = node->span();
    edits_.push_back(Edit{quote_sexp_string(node->text()), s.start, s.end});
  }

  // KiCad reads an old text's %R and %V as the variables they became, and
  // its ~ marks as overbars; the overbar rewrite is not made here, so such a
  // text is refused rather than shown with its marks.
  Status text_item(SexpNode item) {
    auto text = item.element(2);
    if (!text) return ok();
    if (text->is_list()) return fail("an (fp_text …) holds a list where KiCad reads its text");
    const std::string_view written = text->text();
    if (written.find('~') != std::string_view::npos)
      return fail("the text " + quote_sexp_string(written) + " uses KiCad 5's ~ overbar marks");
    std::string now;
    for (std::size_t i = 0; i < written.size(); ++i) {
      if (written.substr(i).starts_with("%R")) {
        now += "${REFERENCE}";
        ++i;
      } else if (written.substr(i).starts_with("%V")) {
        now += "${VALUE}";
        ++i;
      } else {
        now += written[i];
      }
    }
    const ByteSpan s = text->span();
    if (text->is_atom() || now != written) edits_.push_back(Edit{quote_sexp_string(now), s.start, s.end});
    return ok();
  }

  void insert(std::size_t at, std::string text) { edits_.push_back(Edit{std::move(text), at, at}); }

  void replace(SexpNode node, std::string text) {
    const ByteSpan s = node.span();
    edits_.push_back(Edit{std::move(text), s.start, s.end});
  }

  Status model(SexpNode item) {
    quote_atom(item.element(1));
    for (SexpNode child : item) {
      if (!child.is_list() || !child.has_head("at")) continue;
      auto xyz = sexp_find_child(child, "xyz");
      auto x = xyz ? sexp_item_f64(*xyz, 1) : std::nullopt;
      auto y = xyz ? sexp_item_f64(*xyz, 2) : std::nullopt;
      auto z = xyz ? sexp_item_f64(*xyz, 3) : std::nullopt;
      if (!x || !y || !z) return fail("a 3D model's (at (xyz …)) offset is not three numbers");
      replace(child, "(offset (xyz " + number(*x * kMillimetresPerInch) + " " + number(*y * kMillimetresPerInch) +
                         " " + number(*z * kMillimetresPerInch) + "))");
    }
    return ok();
  }

  Status arc(SexpNode item) {
    auto angle_list = sexp_find_child(item, "angle");
    if (!angle_list) return ok();  // already start, mid and end
    auto start = sexp_find_child(item, "start");
    auto end = sexp_find_child(item, "end");
    const auto centre = start ? point_of(*start) : std::nullopt;
    const auto first = end ? point_of(*end) : std::nullopt;
    const auto angle = sexp_item_f64(*angle_list, 1);
    if (!centre || !first || !angle || !std::isfinite(*angle))
      return fail("an fp_arc's centre, start or angle is missing or not a number");
    const Point from = *first;
    const Point mid = turned(from, *centre, *angle / 2);
    const Point to = turned(from, *centre, *angle);
    replace(*start, "(start " + number(from.x) + " " + number(from.y) + ") (mid " + number(mid.x) + " " +
                        number(mid.y) + ")");
    replace(*end, "(end " + number(to.x) + " " + number(to.y) + ")");
    // The angle goes with the white space before it.
    ByteSpan s = angle_list->span();
    std::size_t begin = s.start;
    while (begin > 0 && (text_[begin - 1] == ' ' || text_[begin - 1] == '\t')) --begin;
    edits_.push_back(Edit{"", begin, s.end});
    return ok();
  }

  Status item(SexpNode node) {
    if (node.has_head("layer")) {
      quote_atom(node.element(1));
    } else if (node.has_head("layers")) {
      std::size_t i = 0;
      for (SexpNode name : node)
        if (i++ > 0) quote_atom(name);
    } else if (node.has_head("fp_text")) {
      return text_item(node);
    } else if (node.has_head("pad")) {
      if (auto number = node.element(1); number && number->is_list())
        return fail("a (pad …) holds a list where KiCad reads its number");
      quote_atom(node.element(1));
    } else if (node.has_head("model")) {
      return model(node);
    } else if (node.has_head("fp_arc")) {
      return arc(node);
    }
    return ok();
  }

  // Every rewrite replaces one list or word of its own; two that reach into
  // each other would leave unbalanced text, read cut short.
  Result<std::string> finish() {
    std::vector<Edit> sorted = edits_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < sorted.size(); ++i)
      if (sorted[i].start < sorted[i - 1].end) return fail("two of its items overlap where they are rewritten");
    return apply_edits_to_copy(text_, std::move(edits_));
  }

  // Whether KiCad would take the lists below `node` (whose head is `head`)
  // apart as the rewrites do; checked before any is rewritten, since a
  // rewrite reads the values of the lists it replaces.
  Status check(SexpNode node, std::string_view head) {
    for (SexpNode child : node) {
      if (!child.is_list()) continue;
      auto child_head = child.head();
      if (!child_head)
        return fail("its (" + std::string(head) + " …) holds a list without a name, which KiCad does not load");
      if (holds_words_only(*child_head, head))
        for (SexpNode inner : child)
          if (inner.is_list())
            return fail("its " + where(*child_head, head) +
                        " holds a list where KiCad reads only words and numbers, so KiCad does not load the file");
      if (*child_head == "at" && head == "model" && (child.size() != 2 || !child.element(1)->has_head("xyz")))
        return fail("its " + where(*child_head, head) +
                    " holds something besides its one (xyz …) list, so KiCad does not load the file");
      TOLVANE_TRY(check(child, *child_head));
    }
    return ok();
  }

  // The items below `node`, depth first.
  Status rewrite(SexpNode node) {
    for (SexpNode child : node) {
      if (!child.is_list()) continue;
      TOLVANE_TRY(item(child));
      TOLVANE_TRY(rewrite(child));
    }
    return ok();
  }

 private:
  std::string_view text_;
  std::vector<Edit> edits_;
};

}  // namespace

bool is_legacy_footprint(SexpNode root) { return root.is_list() && root.has_head("module"); }

std::string legacy_footprint_format(SexpNode root) {
  auto version = sexp_find_child(root, "version");
  auto value = version ? version->element(1) : std::nullopt;
  if (value && !value->is_list()) {
    const std::string written(value->text());
    const auto n = parse_sexp_number(written);
    if (n && *n < kFirstKicad5Version) return "KiCad 4's format (version " + written + ")";
    return "KiCad 5's format (version " + written + ")";
  }
  return "the format of KiCad 5 or older (a `(module …)` file without a version)";
}

std::string legacy_footprint_refusal(SexpNode root) {
  return "the footprint file is in " + legacy_footprint_format(root) +
         ", which is not written here; open and save the library in KiCad (or run `kicad-cli fp upgrade` on it) to "
         "convert it, then retry";
}

Result<std::string> modern_footprint_text(std::string_view text) {
  auto tree = parse_board_item_text(text);
  if (!tree) return std::string(text);
  SexpNode root = tree->root();
  if (!is_legacy_footprint(root)) return std::string(text);
  // Every rewrite replaces whole UTF-8 characters; text of other bytes
  // (which KiCad reads as no text at all) is refused rather than rewritten.
  if (!text::is_valid_utf8(text))
    return fail("the footprint cannot be read as KiCad reads it: its text is not valid UTF-8");
  Converter convert(text);
  if (auto name = root.element(1); !name || name->is_list())
    return fail("the footprint cannot be read as KiCad reads it: its (module …) names no footprint before its lists");
  convert.replace(*root.element(0), "footprint");
  convert.quote_atom(root.element(1));
  // A footprint of these versions with no (attr …) is a through-hole part:
  // KiCad reads it so, and files of today say it.
  if (!sexp_find_child(root, "attr")) {
    auto layer = sexp_find_child(root, "layer");
    auto after = layer ? std::optional<SexpNode>(layer) : root.element(1);
    if (after) convert.insert(after->span().end, " (attr through_hole)");
  }
  auto done = convert.check(root, "module");
  if (done) done = convert.rewrite(root);
  Result<std::string> modern = done ? convert.finish() : std::unexpected(std::move(done).error());
  if (modern) {
    // The text handed on is read by the footprint reader; one it refuses
    // would be a footprint read in part.
    if (auto whole = parse_footprint_text(*modern); !whole) modern = fail("the converted text does not read whole");
  }
  if (!modern) return fail("the footprint cannot be read as KiCad reads it: " + modern.error().message());
  return modern;
}

}  // namespace tolvane::sexp
