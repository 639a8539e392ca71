/*
 * Reads footprints, pads, nets, positions and track segments from a parsed board tree without
 * changing it. Absent or unusable values come back as nullopt or kSideUnknown, so callers can tell
 * them from real ones. The segment reader ties the helpers together: it builds the net table once,
 * then resolves each segment's points, width, layer, net and id, and counts those it cannot use.
 * Net names depend on that table, which must come from the same board as the item.
 */
#include <cmath>

#include "board/common.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/board_items.hpp"

namespace tolvane::sexp {

using board::child_text1;
using board::first_elements;
using board::number_of;
using board::text_of;

bool is_footprint_node(SexpNode node) {
  return node.is_list() && (node.has_head("footprint") || node.has_head("module"));
}

std::vector<SexpNode> footprint_nodes(SexpNode root) {
  std::vector<SexpNode> out;
  for (SexpNode n : root)
    if (is_footprint_node(n)) out.push_back(n);
  return out;
}

// Counts only pads that are direct children of footprints directly under the root; pads nested
// deeper are not found.
std::size_t board_pad_count(SexpNode root) {
  std::size_t n = 0;
  for (SexpNode fp : root) {
    if (!is_footprint_node(fp)) continue;
    for (SexpNode c : fp) {
      if (c.is_list() && c.has_head("pad")) ++n;
    }
  }
  return n;
}

std::optional<std::string> footprint_reference(SexpNode footprint) {
  for (SexpNode p : footprint) {
    if (!p.is_list() || !p.has_head("property")) continue;
    auto e = first_elements<3>(p);
    if (text_of(e[1]) != std::string_view("Reference")) continue;
    auto v = text_of(e[2]);
    // The first Reference property settles the answer: without readable text it gives nullopt, and
    // the fp_text form below is not tried.
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  }
  // Boards before KiCad 8 name the reference with (fp_text reference "R1").
  for (SexpNode t : footprint) {
    if (!t.is_list() || !t.has_head("fp_text")) continue;
    auto e = first_elements<3>(t);
    if (text_of(e[1]) != std::string_view("reference")) continue;
    auto v = text_of(e[2]);
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  }
  return std::nullopt;
}

std::uint8_t footprint_side(SexpNode footprint) {
  auto layer = child_text1(footprint, "layer");
  // An absent layer compares unequal to both names and so ends as unknown.
  if (layer == std::string_view("F.Cu")) return kSideFront;
  if (layer == std::string_view("B.Cu")) return kSideBack;
  return kSideUnknown;
}

// Resolves the layer through the board's table, so a renamed outer copper layer still gets its
// side. Inner copper and non-copper layers give kSideUnknown.
std::uint8_t footprint_side(SexpNode footprint, const BoardLayerTable& layers) {
  auto layer = child_text1(footprint, "layer");
  if (!layer) return kSideUnknown;
  auto side = layers.copper_side(*layer);
  if (side == CopperSide::front) return kSideFront;
  if (side == CopperSide::back) return kSideBack;
  return kSideUnknown;
}

std::optional<ItemAt> item_at(SexpNode item) {
  auto at = sexp_find_child(item, "at");
  if (!at) return std::nullopt;
  // Element 0 is the head, so (at 10 20 90) gives x 10, y 20, angle 90, and (at 10 20) gives angle
  // 0.
  auto e = first_elements<4>(*at);
  auto x = number_of(e[1]);
  auto y = number_of(e[2]);
  if (!x || !y) return std::nullopt;
  double angle = number_of(e[3]).value_or(0.0);
  if (!std::isfinite(*x) || !std::isfinite(*y) || !std::isfinite(angle)) return std::nullopt;
  return ItemAt{*x, *y, angle};
}

std::optional<std::string> item_uuid(SexpNode item) {
  if (auto u = child_text1(item, "uuid")) return std::string(*u);
  auto ts = child_text1(item, "tstamp");
  if (!ts) return std::nullopt;
  // Only the tstamp is lowercased; a uuid is returned as written. For example, 5A2F01C3 gains four
  // zeros and ends as 00000000-0000-0000-0000-00005a2f01c3.
  std::string t = text::ascii_lower(*ts);
  if (t.find('-') != std::string::npos) return t;
  // A legacy 32-bit timestamp becomes the last group of a nil-prefixed UUID,
  // the form KiCad itself gives such items when it upgrades a board.
  if (t.size() < 12) t.insert(0, 12 - t.size(), '0');
  return "00000000-0000-0000-0000-" + t;
}

NetNameTable board_nets(SexpNode root) {
  NetNameTable nets = net_names_by_number(sexp_children_named(root, "net"));
  if (board_marks_overbars_by_tildes(root))
    for (auto& [number, name] : nets) name = tilde_overbars_as_braces(name);
  return nets;
}

std::optional<std::string> item_net_name(SexpNode item, const NetNameTable& nets) {
  auto net = sexp_find_child(item, "net");
  if (!net) return std::nullopt;
  auto e = first_elements<3>(*net);
  if (!e[1] || e[1]->is_list()) return std::nullopt;
  auto nonempty = [](std::string_view s) -> std::optional<std::string> {
    if (s.empty()) return std::nullopt;
    return std::string(s);
  };
  // A quoted first value is the net's name itself, as in (net "GND"), and needs no table.
  if (e[1]->is_str()) return nonempty(e[1]->text());
  std::string_view num = e[1]->text();
  // KiCad reads a numbered clause by its number; the board's table holds the
  // name as KiCad reads it (an old board's overbars converted), which is the
  // clause's own name in every file KiCad wrote.
  auto it = nets.find(std::string(num));
  // The table wins over the clause's own name, which serves only when the number is not listed. An
  // empty name means no net.
  if (e[2] && e[2]->is_str()) return nonempty(it != nets.end() ? it->second : std::string(e[2]->text()));
  // Tested before the lookup, so a bare net 0 is unconnected whatever the table holds.
  if (num == "0") return std::nullopt;
  // An unlisted number is returned as its own text, which keeps the item distinct from an
  // unconnected one.
  if (it == nets.end()) return std::string(num);
  return nonempty(it->second);
}

std::optional<Point> child_point(SexpNode node, std::string_view name) {
  auto c = sexp_find_child(node, name);
  if (!c) return std::nullopt;
  return board::list_point(*c);
}

TrackSegments read_board_segments(SexpNode root) {
  TrackSegments out;
  NetNameTable nets = board_nets(root);
  for (SexpNode seg : sexp_collect_children_named(root, "segment")) {
    auto start = child_point(seg, "start");
    auto end = child_point(seg, "end");
    auto width = sexp_child_f64(seg, "width");
    auto layer = child_text1(seg, "layer");
    // NaN would pass the <= 0 test, hence the separate finite check. A missing net or uuid does
    // not skip a segment.
    if (!start || !end || !width || !std::isfinite(*width) || *width <= 0 || !layer) {
      ++out.skipped;
      continue;
    }
    TrackSegment t;
    t.layer = std::string(*layer);
    t.net = item_net_name(seg, nets);
    t.uuid = item_uuid(seg);
    t.x1 = start->x;
    t.y1 = start->y;
    t.x2 = end->x;
    t.y2 = end->y;
    t.width = *width;
    out.segments.push_back(std::move(t));
  }
  return out;
}

}  // namespace tolvane::sexp
