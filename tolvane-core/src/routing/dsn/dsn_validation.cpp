// The DSN read back into a summary keyed by names.
#include "tolvane_core/routing/dsn/dsn_validation.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core::routing {

namespace {

std::string with_label(std::string_view before, std::string_view label, std::string_view after = {}) {
  std::string out(before);
  out += label;
  out += after;
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal float the way the DSN readers of the routing tools accept it:
// optional sign, digits with an optional fraction and exponent, or the words
// inf, infinity and nan in any case. The error is the parser's own text.
Result<double> parse_float_text(std::string_view text) {
  if (text.empty()) return fail("cannot parse float from empty string");
  std::string_view body = text;
  bool negative = false;
  // The sign is taken off first because std::from_chars accepts no leading plus; it is put back at
  // the return. A second sign, as in "--5", is left in the body and fails the digit count below.
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (text::equals_ignore_ascii_case(body, "inf") || text::equals_ignore_ascii_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (text::equals_ignore_ascii_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // Checks the whole token before converting it, since std::from_chars would stop quietly at the
  // first character it cannot use and read "1e" as 1. With this scan "5." and ".5" pass, while
  // ".", "1e" and "5x" fail.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return fail("invalid float literal");
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return fail("invalid float literal");
  }
  if (i != body.size()) return fail("invalid float literal");
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as an infinity and underflow as zero, as a float parser does.
    bool tiny = false;
    // std::from_chars leaves the value untouched when it is out of range, so the sign of the
    // exponent decides: "1e-999" becomes 0 and "1e999" an infinity, which read_dsn_number then
    // refuses.
    std::size_t e = body.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-') tiny = true;
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return fail("invalid float literal");
  }
  return negative ? -value : value;
}

// An unsigned 64-bit decimal: an optional "+", then digits only.
Result<std::uint64_t> parse_u64_text(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  std::uint64_t value = 0;
  // A separate pass over the characters, so that a bad character is reported as such even when the
  // digits before it would already overflow.
  for (char c : digits) {
    if (!is_digit(c)) return fail("invalid digit found in string");
  }
  for (char c : digits) {
    std::uint64_t d = std::uint64_t(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap without notice. At
    // 1844674407370955161 a next digit of 5 still fits and gives the largest value, while a 6
    // lowers the bound to 1844674407370955160 and fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return fail("number too large to fit in target type");
    }
    value = value * 10 + d;
  }
  return value;
}

// Gives nothing for a node that is not a list, an index past the end or an element that is itself
// a list, so callers handle all three as a missing value. Element 0 is the list's head, and values
// start at 1.
std::optional<std::string_view> text_element(sexp::SexpNode node, std::size_t index) {
  if (!node.is_list()) return std::nullopt;
  auto element = node.element(index);
  if (!element || element->is_list()) return std::nullopt;
  return element->text();
}

}  // namespace

std::string debug_optional_word(std::optional<std::string_view> word) {
  if (!word) return "None";
  return "Some(" + text::debug_quoted(*word) + ")";
}

Result<std::string> require_dsn_text(std::optional<std::string_view> text, std::string_view label) {
  if (!text) return fail(with_label("DSN is missing ", label));
  return std::string(*text);
}

Result<std::string> read_dsn_text(sexp::SexpNode node, std::size_t index, std::string_view label) {
  return require_dsn_text(text_element(node, index), label);
}

// Tells three failures apart: no value, text that is not a number (with the parser's error as the
// cause) and a number that is not finite. The parser accepts inf and nan, so the last test is what
// keeps them out of the conversions to integers.
Result<double> read_dsn_number(sexp::SexpNode node, std::size_t index, std::string_view label) {
  auto text = text_element(node, index);
  if (!text) return fail(with_label("DSN is missing ", label));
  auto value = parse_float_text(*text);
  if (!value) return fail(Error(with_label("DSN ", label, " is not numeric")).caused_by(std::move(value).error()));
  if (!std::isfinite(*value)) return fail(with_label("DSN ", label, " is not finite"));
  return *value;
}

Result<std::int64_t> read_dsn_integer(sexp::SexpNode node, std::size_t index, std::string_view label) {
  TOLVANE_ASSIGN_OR_RETURN(auto value, read_dsn_number(node, index, label));
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // "12.0" passes as 12 and "12.5" is refused. The bound lets 2^63 itself through, because the
  // largest 64-bit integer has no exact double and reads as 2^63.
  if (std::trunc(value) != value || std::fabs(value) > kLimit) {
    return fail(with_label("DSN ", label, " is not a supported integer"));
  }
  // Casting 2^63 to a signed 64-bit integer is undefined, so it is clamped to the maximum. The
  // lower limit, -2^63, fits and is cast as it is.
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

// Turns a micrometre value into whole thousandths, so that later comparisons work on integers and
// not on doubles.
Result<std::int64_t> read_dsn_thousandths(sexp::SexpNode node, std::size_t index, std::string_view label) {
  TOLVANE_ASSIGN_OR_RETURN(auto value, read_dsn_number(node, index, label));
  const double scaled = value * 1000.0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The product may miss the whole number by a rounding error, which the small tolerance below
  // absorbs. 1.5 gives 1500; 0.1234 gives 123.4, which is 0.4 away from 123 and is refused.
  const double whole = std::round(scaled);
  // Both exporters write a shape's and a position's numbers to the
  // nanometre, at most three decimals of the micrometre.
  if (std::fabs(scaled - whole) > 1e-3 || std::fabs(whole) >= kLimit)
    return fail(with_label("DSN ", label, " has more than three decimals"));
  // The range test above has to come first, as casting a double that does not fit is undefined. A
  // negated zero becomes a plain 0 here.
  return static_cast<std::int64_t>(whole);
}

// Reads the geometry inside one shape list, with lengths in thousandths of a micrometre. A
// geometry that is a bare word leaves the kind empty, matches no branch and ends in the error at
// the bottom, which then says None.
Result<DsnShape> parse_dsn_shape(sexp::SexpNode shape) {
  auto geometry = shape.element(1);
  if (!geometry) return fail("DSN shape has no geometry");
  std::optional<std::string_view> kind;
  if (geometry->is_list()) kind = geometry->head();
  if (kind == "circle") {
    DsnCircle circle;
    TOLVANE_ASSIGN_OR_RETURN(auto layer, read_dsn_text(*geometry, 1, "circle layer"));
    TOLVANE_ASSIGN_OR_RETURN(auto diameter, read_dsn_thousandths(*geometry, 2, "circle diameter"));
    circle.layer = std::move(layer);
    circle.diameter = diameter;
    return circle;
  }
  if (kind == "rect") {
    DsnRect rect;
    TOLVANE_ASSIGN_OR_RETURN(auto layer, read_dsn_text(*geometry, 1, "rect layer"));
    rect.layer = std::move(layer);
    static constexpr std::string_view kLabels[] = {"rect x1", "rect y1", "rect x2", "rect y2"};
    // Labels and slots are matched by position, and value i is element 2 + i of the list, after
    // the head and the layer. Both arrays must be changed together. The corners are stored as
    // written, without sorting them into minimum and maximum.
    std::int64_t* slots[] = {&rect.x1, &rect.y1, &rect.x2, &rect.y2};
    for (std::size_t i = 0; i < 4; ++i) {
      TOLVANE_ASSIGN_OR_RETURN(auto v, read_dsn_thousandths(*geometry, 2 + i, kLabels[i]));
      *slots[i] = v;
    }
    return rect;
  }
  if (kind == "path") {
    DsnPath path;
    TOLVANE_ASSIGN_OR_RETURN(auto layer, read_dsn_text(*geometry, 1, "path layer"));
    path.layer = std::move(layer);
    // Seven elements are the head, the layer, the width and two coordinate pairs. A stroke with
    // more points has no place in DsnPath.
    if (geometry->size() != 7) return fail("DSN padstack path is not one stroke between two points");
    static constexpr std::string_view kLabels[] = {"path width", "path x1", "path y1", "path x2", "path y2"};
    std::int64_t* slots[] = {&path.width, &path.x1, &path.y1, &path.x2, &path.y2};
    for (std::size_t i = 0; i < 5; ++i) {
      TOLVANE_ASSIGN_OR_RETURN(auto v, read_dsn_thousandths(*geometry, 2 + i, kLabels[i]));
      *slots[i] = v;
    }
    // KiCad writes an oval pad of equal sides as a stroke of no length; the
    // copper is the circle of the stroke's width (the built-in export writes
    // that circle). A circle's offset is not compared, so none is kept here.
    if (path.x1 == path.x2 && path.y1 == path.y2) return DsnCircle{std::move(path.layer), path.width};
    return path;
  }
  if (kind == "polygon") {
    DsnPolygon polygon;
    TOLVANE_ASSIGN_OR_RETURN(auto layer, read_dsn_text(*geometry, 1, "polygon layer"));
    polygon.layer = std::move(layer);
    TOLVANE_ASSIGN_OR_RETURN(auto aperture, read_dsn_thousandths(*geometry, 2, "polygon aperture"));
    // A stroke round the outline would widen the copper by half its width.
    if (aperture != 0) return fail("DSN padstack polygon has an aperture");
    // Cannot wrap below zero: the aperture was read from element 2, so the list has at least three
    // elements. A polygon of four corners has 11 elements and leaves 8 values.
    const std::size_t values = geometry->size() - 3;
    if (values % 2 != 0 || values < 6) return fail("DSN padstack polygon has fewer than three points");
    // The steps of an arc: to the nearest thousandth, however many decimals
    // an exporter wrote (the built-in one writes the doubles it computed).
    auto point_value = [&](std::size_t i, std::string_view label) -> Result<std::int64_t> {
      TOLVANE_ASSIGN_OR_RETURN(auto v, read_dsn_number(*geometry, i, label));
      // Checked before rounding, because the result of llround is unspecified when it does not
      // fit.
      if (std::fabs(v) * 1000.0 >= 9223372036854775808.0) return fail(with_label("DSN ", label, " is out of range"));
      // 0.1234567 becomes 123 here, where read_dsn_thousandths would refuse it.
      return static_cast<std::int64_t>(std::llround(v * 1000.0));
    };
    for (std::size_t i = 3; i + 1 < geometry->size(); i += 2) {
      TOLVANE_ASSIGN_OR_RETURN(auto x, point_value(i, "polygon x"));
      TOLVANE_ASSIGN_OR_RETURN(auto y, point_value(i + 1, "polygon y"));
      polygon.points.emplace_back(x, y);
    }
    return polygon;
  }
  return fail("DSN padstack has unsupported shape " + debug_optional_word(kind));
}

namespace {

// Layers are keyed by their index, so the order of the lists in the file does not matter. A layer
// without an index fails, as its position cannot be known.
Status read_layers(sexp::SexpNode structure, DsnSummary& summary) {
  for (sexp::SexpNode layer : sexp::sexp_children_named(structure, "layer")) {
    TOLVANE_ASSIGN_OR_RETURN(auto name, read_dsn_text(layer, 1, "layer name"));
    std::optional<std::string_view> index_text;
    if (auto property = sexp::sexp_find_child(layer, "property")) {
      if (auto index = sexp::sexp_find_child(*property, "index")) index_text = text_element(*index, 1);
    }
    if (!index_text) return fail("DSN layer has no index");
    auto index = parse_u64_text(*index_text);
    if (!index) return fail(Error("DSN layer index is not an integer").caused_by(std::move(index).error()));
    // The message leaves out the name because it may already have been moved from when emplace
    // finds the index taken.
    if (!summary.layers.emplace(*index, std::move(name)).second) return fail("DSN repeats a layer index");
  }
  return ok();
}

using ImagePins = std::map<std::string, std::map<std::string, DsnPin>>;

// Collects the pins by image name and then by pin number. They go into a map of their own because
// the summary holds pins per component; read_components joins the two.
Status read_images(sexp::SexpNode library, ImagePins& images) {
  for (sexp::SexpNode image : sexp::sexp_children_named(library, "image")) {
    TOLVANE_ASSIGN_OR_RETURN(auto name, read_dsn_text(image, 1, "image name"));
    std::map<std::string, DsnPin> pins;
    for (sexp::SexpNode pin : sexp::sexp_children_named(image, "pin")) {
      TOLVANE_ASSIGN_OR_RETURN(auto padstack, read_dsn_text(pin, 1, "pin padstack"));
      // A pad turned within its footprint: (pin <padstack> (rotate <deg>) <number> <x> <y>).
      std::size_t at = 2;
      double rotation = 0;
      // Without a turn the number, x and y are elements 2, 3 and 4; with one they are 3, 4 and 5.
      // The test for a list keeps a pin that is merely named "rotate" from being taken for a turn.
      if (auto turn = pin.element(2); turn && turn->is_list() && turn->has_head("rotate")) {
        TOLVANE_ASSIGN_OR_RETURN(auto degrees, read_dsn_number(*turn, 1, "pin rotation"));
        rotation = degrees;
        at = 3;
      }
      TOLVANE_ASSIGN_OR_RETURN(auto number, read_dsn_text(pin, at, "pin number"));
      TOLVANE_ASSIGN_OR_RETURN(auto x, read_dsn_thousandths(pin, at + 1, "pin x"));
      TOLVANE_ASSIGN_OR_RETURN(auto y, read_dsn_thousandths(pin, at + 2, "pin y"));
      if (!pins.emplace(std::move(number), DsnPin{std::move(padstack), x, y, rotation}).second) {
        return fail("DSN image '" + name + "' repeats a pin number");
      }
    }
    // Tested before the emplace, since the message needs the name that the next line moves away.
    if (images.contains(name)) return fail("DSN repeats image '" + name + "'");
    images.emplace(std::move(name), std::move(pins));
  }
  return ok();
}

// A padstack may hold several shapes, usually one per layer, and they stay in file order. One
// without any shape is refused, as it would describe no copper.
Status read_padstacks(sexp::SexpNode library, DsnSummary& summary) {
  for (sexp::SexpNode padstack : sexp::sexp_children_named(library, "padstack")) {
    TOLVANE_ASSIGN_OR_RETURN(auto name, read_dsn_text(padstack, 1, "padstack name"));
    std::vector<DsnShape> shapes;
    for (sexp::SexpNode shape : sexp::sexp_children_named(padstack, "shape")) {
      TOLVANE_ASSIGN_OR_RETURN(auto parsed, parse_dsn_shape(shape));
      shapes.push_back(std::move(parsed));
    }
    if (shapes.empty() || summary.padstacks.contains(name)) {
      return fail("DSN contains an empty or duplicate padstack '" + name + "'");
    }
    summary.padstacks.emplace(std::move(name), std::move(shapes));
  }
  return ok();
}

Status read_components(sexp::SexpNode placement, const ImagePins& images, DsnSummary& summary) {
  for (sexp::SexpNode component : sexp::sexp_children_named(placement, "component")) {
    TOLVANE_ASSIGN_OR_RETURN(auto image, read_dsn_text(component, 1, "component image"));
    auto pins = images.find(image);
    // The images must have been read before this, or all placements would fail here.
    if (pins == images.end()) return fail("DSN placement uses unknown image '" + image + "'");
    for (sexp::SexpNode place : sexp::sexp_children_named(component, "place")) {
      TOLVANE_ASSIGN_OR_RETURN(auto reference, read_dsn_text(place, 1, "place reference"));
      TOLVANE_ASSIGN_OR_RETURN(auto x, read_dsn_thousandths(place, 2, "place x"));
      TOLVANE_ASSIGN_OR_RETURN(auto y, read_dsn_thousandths(place, 3, "place y"));
      TOLVANE_ASSIGN_OR_RETURN(auto side, read_dsn_text(place, 4, "place side"));
      TOLVANE_ASSIGN_OR_RETURN(auto rotation, read_dsn_number(place, 5, "place rotation"));
      if (summary.components.contains(reference)) return fail("DSN repeats component '" + reference + "'");
      // One image may have several places, so its name and pins are copied into each component;
      // moving them would leave the next place empty.
      summary.components.emplace(std::move(reference),
                                 DsnComponent{image, std::move(side), x, y, rotation, pins->second});
    }
  }
  return ok();
}

Status read_nets(sexp::SexpNode network, DsnSummary& summary) {
  for (sexp::SexpNode net : sexp::sexp_children_named(network, "net")) {
    TOLVANE_ASSIGN_OR_RETURN(auto name, read_dsn_text(net, 1, "net name"));
    auto pins_item = sexp::sexp_find_child(net, "pins");
    if (!pins_item) return fail("DSN net has no pins");
    std::set<std::string> pins;
    bool first = true;
    for (sexp::SexpNode element : *pins_item) {
      // Skips the head word "pins", which is element 0 of the list and would otherwise be counted
      // as a pin.
      if (std::exchange(first, false)) continue;
      if (element.is_list()) return fail("DSN pins contains a list");
      // Pins go into a set, so their order in the file is lost and a pin listed twice counts once.
      pins.emplace(element.text());
    }
    if (pins.empty() || summary.nets.contains(name)) {
      return fail("DSN contains an empty or duplicate net '" + name + "'");
    }
    summary.nets.emplace(std::move(name), std::move(pins));
  }
  return ok();
}

Status read_classes(sexp::SexpNode network, DsnSummary& summary) {
  // Gathered from the network itself and not from the summary. A net without a readable name is
  // passed over here, because read_nets is the one that reports it.
  std::set<std::string, std::less<>> declared_nets;
  for (sexp::SexpNode net : sexp::sexp_children_named(network, "net")) {
    if (auto name = text_element(net, 1)) declared_nets.emplace(*name);
  }
  for (sexp::SexpNode cls : sexp::sexp_children_named(network, "class")) {
    TOLVANE_ASSIGN_OR_RETURN(auto name, read_dsn_text(cls, 1, "class name"));
    DsnClass out;
    std::size_t index = 0;
    for (sexp::SexpNode element : cls) {
      // Skips the head and the class name, then takes bare words up to the first list. In (class a
      // N1 N2 (circuit ...)) the members are N1 and N2.
      if (index++ < 2) continue;
      if (element.is_list()) break;
      out.members.emplace(element.text());
    }
    std::optional<std::string_view> via;
    if (auto circuit = sexp::sexp_find_child(cls, "circuit")) {
      if (auto use_via = sexp::sexp_find_child(*circuit, "use_via")) via = text_element(*use_via, 1);
    }
    if (!via) return fail("DSN class has no use_via");
    out.via_padstack = std::string(*via);
    TOLVANE_ASSIGN_OR_RETURN(auto rule, require_node(sexp::sexp_find_child(cls, "rule"), "DSN class has no rule"));
    TOLVANE_ASSIGN_OR_RETURN(auto width, require_node(sexp::sexp_find_child(rule, "width"), "DSN class has no width"));
    TOLVANE_ASSIGN_OR_RETURN(auto clearance, require_node(sexp::sexp_find_child(rule, "clearance"), "DSN class has no clearance"));
    // Width and clearance are whole micrometres, unlike shapes and positions, which are held in
    // thousandths. A track width of 200 is stored as 200, whereas a circle diameter of 200 is
    // stored as 200000.
    TOLVANE_ASSIGN_OR_RETURN(auto w, read_dsn_integer(width, 1, "class width"));
    TOLVANE_ASSIGN_OR_RETURN(auto c, read_dsn_integer(clearance, 1, "class clearance"));
    out.width = w;
    out.clearance = c;
    // A class without members counts as invalid, and so does one that names a net the network does
    // not declare.
    bool members_declared = !out.members.empty();
    for (const std::string& member : out.members) {
      if (!declared_nets.contains(member)) members_declared = false;
    }
    if (!members_declared || summary.classes.contains(name)) {
      return fail("DSN contains an invalid or duplicate class '" + name + "'");
    }
    summary.classes.emplace(std::move(name), std::move(out));
  }
  return ok();
}

}  // namespace

// Stops at the first error and returns no partial summary. It covers layers, padstacks,
// components, nets and classes; the boundary and the wiring are not read.
Result<DsnSummary> validate_dsn(sexp::SexpNode root) {
  if (!root.is_list() || !root.has_head("pcb")) return fail("Specctra export root is not 'pcb'");
  DsnSummary summary;
  auto structure = sexp::sexp_find_child(root, "structure");
  if (!structure) return fail("DSN has no structure");
  TOLVANE_TRY(read_layers(*structure, summary));
  auto library = sexp::sexp_find_child(root, "library");
  if (!library) return fail("DSN has no library");
  // Lives for this call alone and carries the pins from the library to the placement. That is why
  // the library is read first, though build_dsn_document writes the placement before it; sections
  // are found by name, so their order in the file does not matter.
  ImagePins images;
  TOLVANE_TRY(read_images(*library, images));
  TOLVANE_TRY(read_padstacks(*library, summary));
  auto placement = sexp::sexp_find_child(root, "placement");
  if (!placement) return fail("DSN has no placement");
  TOLVANE_TRY(read_components(*placement, images, summary));
  auto network = sexp::sexp_find_child(root, "network");
  if (!network) return fail("DSN has no network");
  TOLVANE_TRY(read_nets(*network, summary));
  TOLVANE_TRY(read_classes(*network, summary));
  return summary;
}

}  // namespace tolvane::core::routing
