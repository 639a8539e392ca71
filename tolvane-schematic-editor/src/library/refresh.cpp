/*
 * Replaces symbols embedded in a schematic's text with the library's current form, and builds
 * fields for placed symbols. The refresh works on the text itself: it finds the embedded spans,
 * compares old and new as parsed trees and splices in only what differs, so the text between the
 * spans is left alone. A change that moves or removes pins is held back unless the caller allows
 * it. The field functions turn a library offset into a sheet position, using the symbol's
 * position, angle and mirroring.
 */
#include <algorithm>
#include <charconv>
#include <cmath>

#include "sexp/spans.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_schematic_editor/lib_symbols.hpp"
#include "tolvane_sexp/kicad_format.hpp"

namespace tolvane::schematic {
namespace {

using Kind = LibSymbolRefresh::Kind;

// Turns both CR LF and a lone CR into LF: "a\r\nb\rc" becomes "a\nb\nc".
std::string normalize_newlines(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r') {
      out += '\n';
      if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
    } else {
      out += t[i];
    }
  }
  return out;
}

std::string_view trim_ws(std::string_view t) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!t.empty() && ws(t.front())) t.remove_prefix(1);
  while (!t.empty() && ws(t.back())) t.remove_suffix(1);
  return t;
}

// The quoted name of a span that starts "(symbol", optional blanks, a quote.
std::optional<std::string_view> span_symbol_name(std::string_view span) {
  if (!span.starts_with("(symbol")) return std::nullopt;
  // Starts behind the 7 characters of "(symbol". Only blanks may come before the quote, so a
  // longer head such as "(symbols" is refused.
  std::size_t i = 7;
  while (i < span.size() && (span[i] == ' ' || span[i] == '\t' || span[i] == '\n' || span[i] == '\r')) ++i;
  if (i >= span.size() || span[i] != '"') return std::nullopt;
  auto end = span.find('"', i + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return span.substr(i + 1, end - i - 1);
}

// The index counts the list's head as 0, so in (at 1 2 90) index 1 is x and index 3 the angle. A
// missing or non-numeric item gives nothing.
std::optional<double> item_number(const SchematicNode& list, std::size_t index) {
  if (index >= list.children.size() || !list.children[index].is_value()) return std::nullopt;
  return parse_number(list.children[index].text);
}

// Lists the old pins that have moved or gone; pins that exist only in the new symbol give no
// message. `new_pins` is taken by value because matched pins are removed from it.
std::vector<std::string> pin_messages(const std::vector<LibraryPin>& old_pins, std::vector<LibraryPin> new_pins) {
  std::vector<std::string> out;
  auto at = [](double x, double y) { return "(" + shortest_decimal(x) + ", " + shortest_decimal(y) + ")"; };
  for (const auto& o : old_pins) {
    auto match = std::find_if(new_pins.begin(), new_pins.end(), [&](const LibraryPin& n) {
      return n.number == o.number && std::fabs(n.x - o.x) < 0.000001 && std::fabs(n.y - o.y) < 0.000001;
    });
    if (match != new_pins.end()) {
      *match = std::move(new_pins.back());
      // A matched pin is used up, so two old pins with the same number and place need two new
      // ones. Overwriting it with the last element avoids shifting the others.
      new_pins.pop_back();
      continue;
    }
    auto same = std::find_if(new_pins.begin(), new_pins.end(), [&](const LibraryPin& n) { return n.number == o.number; });
    if (same != new_pins.end())
      out.push_back("pin " + o.number + " moved from " + at(o.x, o.y) + " to " + at(same->x, same->y));
    else
      out.push_back("pin " + o.number + " at " + at(o.x, o.y) + " was removed");
  }
  return out;
}

using text::round4;

}  // namespace

// Collects pins from the symbol and from the units nested in it, using a stack instead of
// recursion. A pin without readable coordinates is skipped; one without a readable number is
// listed as "?".
std::vector<LibraryPin> library_symbol_pins(const SchematicNode& symbol) {
  std::vector<LibraryPin> out;
  std::vector<const SchematicNode*> stack{&symbol};
  while (!stack.empty()) {
    const SchematicNode* n = stack.back();
    stack.pop_back();
    for (const auto* pin : children_named(*n, "pin")) {
      const SchematicNode* at = find_child(*pin, "at");
      auto x = at ? item_number(*at, 1) : std::nullopt;
      auto y = at ? item_number(*at, 2) : std::nullopt;
      if (!x || !y) continue;
      const SchematicNode* num = find_child(*pin, "number");
      std::string number = num && num->children.size() >= 2 && num->children[1].is_value() ? num->children[1].text : "?";
      out.push_back({std::move(number), *x, *y});
    }
    for (const auto* unit : children_named(*n, "symbol")) stack.push_back(unit);
  }
  return out;
}

// The results match `lib_ids` by position, one for each id. `text` changes only in the last loop,
// and the calls before it see the original text.
std::vector<LibSymbolRefresh> refresh_lib_symbols(std::string& text, const std::vector<std::string>& lib_ids,
                                                  bool allow_pin_moves, const SymbolLibraryResolver& resolver) {
  std::vector<LibSymbolRefresh> out;
  auto children = spans::child_list_spans(text, "lib_symbols");
  // The library text is written for the format version of this document.
  const std::optional<std::uint32_t> version = sexp::document_format_version(text);
  struct Edit {
    std::size_t start, end;
    std::string text;
  };
  // The spans are byte offsets into the unchanged text, so replacements are collected here and
  // applied at the end.
  std::vector<Edit> edits;
  for (const auto& id : lib_ids) {
    auto span = std::find_if(children.begin(), children.end(), [&](const spans::Span& s) {
      return span_symbol_name(std::string_view(text).substr(s.first, s.second - s.first)) ==
             std::optional<std::string_view>(id);
    });
    if (span == children.end()) {
      out.push_back({Kind::NotEmbedded, {}});
      continue;
    }
    auto library = library_symbol_to_string(resolver, id, version);
    if (!library) {
      out.push_back({Kind::LibraryMissing, {}});
      continue;
    }
    std::string replacement(trim_ws(normalize_newlines(*library)));
    auto fresh_tree = parse_model_tree(replacement);
    auto fresh = fresh_tree ? std::optional<SchematicNode>(node_of(fresh_tree->root())) : std::nullopt;
    if (!fresh) {
      // Splicing text that does not parse would break the whole schematic.
      out.push_back({Kind::LibraryMissing, {}});
      continue;
    }
    auto embedded_tree = parse_model_tree(text.substr(span->first, span->second - span->first));
    auto embedded = embedded_tree ? std::optional<SchematicNode>(node_of(embedded_tree->root())) : std::nullopt;
    // An embedded symbol that does not parse cannot be compared, so it is replaced without the
    // equality and pin checks.
    if (embedded) {
      if (*embedded == *fresh) {
        out.push_back({Kind::Unchanged, {}});
        continue;
      }
      // With moves allowed, the pin comparison is skipped and the result is Updated, without
      // messages about pins.
      if (!allow_pin_moves) {
        auto messages = pin_messages(library_symbol_pins(*embedded), library_symbol_pins(*fresh));
        if (!messages.empty()) {
          out.push_back({Kind::PinsMoved, std::move(messages)});
          continue;
        }
      }
    }
    edits.push_back({span->first, span->second, std::move(replacement)});
    out.push_back({Kind::Updated, {}});
  }
  // Replacing from the end keeps the earlier offsets valid: with edits at 100 and 500, changing
  // the one at 500 first leaves 100 in place, whatever the new length.
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start > b.start; });
  for (const auto& e : edits) text.replace(e.start, e.end - e.start, e.text);
  return out;
}

SymbolProperty new_symbol_property(std::string name, std::string value, double x, double y, double angle, bool hidden,
                                   const TextJustify& justify) {
  SymbolProperty p{std::move(name), std::move(value), false, {}};
  p.children.push_back(list_node("at", {SchematicNode::atom(format_coord(x)), SchematicNode::atom(format_coord(y)),
                                        SchematicNode::atom(format_coord(angle))}));
  if (hidden) p.children.push_back(list_node("hide", {SchematicNode::atom("yes")}));
  std::vector<SchematicNode> effects{
      list_node("font", {list_node("size", {SchematicNode::atom("1.27"), SchematicNode::atom("1.27")})})};
  auto tokens = justify_tokens(justify);
  // Without tokens the justify list is left out, so no empty list is written.
  if (!tokens.empty()) {
    std::vector<SchematicNode> t;
    for (auto& tok : tokens) t.push_back(SchematicNode::atom(std::move(tok)));
    effects.push_back(list_node("justify", std::move(t)));
  }
  p.children.push_back(list_node("effects", std::move(effects)));
  return p;
}

// Rotates the offset, then mirrors it, then adds the symbol's position. The minus in dy turns the
// library's upward y axis into the sheet's downward one. Offset (2, 1) with the symbol at (100,
// 50) and angle 90 gives dx = -1 and dy = -2, so (99, 48); with mirror_y it is (101, 48).
std::tuple<double, double, double> rotate_point_degrees(const std::optional<FieldOffset>& explicit_offset,
                                                        const FieldOffset& default_offset,
                                                        const SymbolPlacement& pl) {
  const FieldOffset& o = explicit_offset ? *explicit_offset : default_offset;
  double theta = pl.angle * 3.141592653589793 / 180.0;
  double c = std::cos(theta), s = std::sin(theta);
  double dx = o.x * c - o.y * s;
  if (pl.mirror_y) dx = -dx;
  double dy = -(o.x * s + o.y * c);
  if (pl.mirror_x) dy = -dy;
  // The field's own angle is brought into the range from 0 up to but not including 180: 270
  // becomes 90, 180 becomes 0, and -90 becomes 90. The symbol's angle is not added.
  double a = std::fmod(o.angle, 180.0);
  if (a < 0) a += 180.0;
  return {round4(pl.x + dx), round4(pl.y + dy), a};
}

// Makes a placed field from a library field. The position is recomputed, the id list is dropped,
// and the hide marks are merged into one entry; the remaining children keep their order.
SymbolProperty place_library_property(const SymbolProperty& lib, const SymbolPlacement& placement) {
  FieldOffset offset;
  bool hidden = false;
  std::vector<SchematicNode> kept;
  for (const auto& c : lib.children) {
    if (c.is_value()) {
      kept.push_back(c);
    } else if (c.is_list_named("at")) {
      auto a = item_number(c, 1), b = item_number(c, 2);
      // If x or y cannot be read, the offset keeps its default; a missing angle counts as 0.
      if (a && b) offset = {*a, *b, item_number(c, 3).value_or(0.0)};
    } else if (c.is_list_named("id")) {
    } else if (c.is_list_named("hide")) {
      // Only an explicit "no" leaves the field visible; a hide list without a value hides it.
      hidden = node_value(c) != std::optional<std::string_view>("no");
    } else if (c.is_list_named("effects")) {
      // Copies effects without its hide entries, since the flag is written as a list of the field
      // itself. Index 0 is the head and is kept untested.
      SchematicNode e = SchematicNode::list();
      for (std::size_t i = 0; i < c.children.size(); ++i) {
        const auto& ec = c.children[i];
        if (i > 0 && ec.is_atom() && ec.text == "hide") {
          hidden = true;
        } else if (i > 0 && ec.is_list_named("hide")) {
          // A "no" in here does not undo a hide that was found earlier.
          if (node_value(ec) != std::optional<std::string_view>("no")) hidden = true;
        } else {
          e.children.push_back(ec);
        }
      }
      kept.push_back(std::move(e));
    } else {
      kept.push_back(c);
    }
  }
  auto [x, y, a] = rotate_point_degrees(std::nullopt, offset, placement);
  SymbolProperty out{lib.name, lib.value, lib.is_private, {}};
  // The order is position, then hide, then the kept children, as in new_symbol_property.
  out.children.push_back(list_node(
      "at", {SchematicNode::atom(format_coord(x)), SchematicNode::atom(format_coord(y)), SchematicNode::atom(format_coord(a))}));
  if (hidden) out.children.push_back(list_node("hide", {SchematicNode::atom("yes")}));
  for (auto& k : kept) out.children.push_back(std::move(k));
  return out;
}

}  // namespace tolvane::schematic
