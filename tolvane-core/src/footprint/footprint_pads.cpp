/*
 * Changes number, shape, size, position, drill, zone connection and fabrication property of pads
 * in a footprint file, by rewriting the text of the selected pads. Pads are matched by number but
 * then tracked by their index among the pads, which survives renumbering. For each selected pad
 * the geometry is read in nanometres, checked against the request and rendered to new text; all
 * pads must pass before the file is written. After the commit the same indices are read again and
 * compared with the requested values. Fields that do not change keep their original spelling where
 * they share an item with one that does.
 */
#include "tolvane_core/footprint/footprint_pads.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_sexp/value_ranges.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_core/footprint/pad_properties.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

using footprint::ZoneConnectMode;

constexpr std::string_view kOperation = "edit_footprint_pad";

// Index 0 is the head, so index 1 is the first value. An absent or non-numeric element gives
// nullopt instead of zero, which lets the reader reject the pad.
std::optional<std::int64_t> nm_element(sexp::SexpNode node, std::size_t index) {
  auto value = sexp::sexp_item_f64(node, index);
  if (!value) return std::nullopt;
  return mm_to_nm(*value);
}

// Returns the number as it is spelled in the file, so an untouched coordinate can be written back
// without reformatting.
std::string element_text(sexp::SexpNode node, std::size_t index) {
  auto element = node.element(index);
  return element ? std::string(element->source_text()) : std::string();
}

std::vector<sexp::Span> pad_children(std::string_view text) { return sexp::child_list_spans(text, "pad"); }

// The span holds offsets into this exact text. It has to be looked up again after each
// replacement, as render_pad_edit does.
std::optional<sexp::Span> first_child_named(std::string_view text, std::string_view name) {
  auto named = footprint::child_spans_named(pad_children(text), text, name);
  if (named.empty()) return std::nullopt;
  return named.front();
}

std::string replace_span(std::string text, sexp::Span span, std::string replacement) {
  return sexp::apply_edits(std::move(text), {sexp::Edit{std::move(replacement), span.begin, span.end}});
}

// The span of the n-th token of the pad list (0 is the head `pad`).
std::optional<sexp::Span> pad_token(std::string_view text, std::size_t n) {
  // Each round starts where the previous token ended, so n + 1 rounds reach token n. In `(pad "1"
  // smd rect ...)`, n = 1 gives `"1"` and n = 3 gives `rect`.
  std::size_t open = text.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t at = open + 1;
  std::optional<sexp::Span> token;
  for (std::size_t i = 0; i <= n; ++i) {
    token = footprint::skip_to_sexp_token(text, text.size(), at);
    if (!token) return std::nullopt;
    at = token->end;
  }
  return token;
}

bool sized(const PadEditArgs& a) { return a.shape || a.width || a.height; }

// Picks the argument a refusal is blamed on, in the order shape, width, height. It expects sized()
// to be true, since it falls through to "height" without checking it.
std::string size_error_field(const PadEditArgs& a) {
  if (a.shape) return "shape";
  if (a.width) return "width";
  return "height";
}

// An argument that was not given is not compared. Lengths are compared exactly, which works
// because both sides are whole nanometres.
bool pad_holds_requested_values(const PadEditArgs& a, const PadGeometry& pad) {
  if (a.new_number && *a.new_number != pad.number) return false;
  if (a.shape && *a.shape != pad.shape) return false;
  if (a.width && *a.width != pad.width) return false;
  if (a.height && *a.height != pad.height) return false;
  if (a.x && *a.x != pad.x) return false;
  if (a.y && *a.y != pad.y) return false;
  // A slotted drill does not satisfy a drill request even when its width matches, because a
  // request stands for a round hole.
  if (a.drill && !(pad.drill.kind == PadDrill::Kind::Round && pad.drill.width == *a.drill)) return false;
  if (a.zone_connect && *a.zone_connect != pad.zone_connect) return false;
  if (a.fabrication_property && *a.fabrication_property != pad.fabrication_property) return false;
  return true;
}

// The top-level items that are pads, in file order.
std::vector<const TopLevelItem*> pad_items(const std::vector<TopLevelItem>& items) {
  std::vector<const TopLevelItem*> pads;
  for (const TopLevelItem& item : items) {
    if (item.node.has_head("pad")) pads.push_back(&item);
  }
  return pads;
}

std::optional<std::string_view> pad_number_of(const TopLevelItem& pad) {
  auto number = pad.node.element(1);
  // A pad without a readable number gives nullopt, which compares unequal to any requested number,
  // so such a pad is not matched.
  if (!number || number->is_list()) return std::nullopt;
  return number->text();
}

// The selected pads as `text` holds them; when `written`, each is also
// checked to hold the requested values. A failure text otherwise.
Result<std::vector<PadGeometry>> read_selected_pads(const PadEditContext& context, bool written,
                                                                        std::string_view text) {
  // Parses the given text afresh and finds the pads by index rather than by number. After a
  // renumbering the old number would no longer find them, while their order in the file is
  // unchanged.
  TOLVANE_ASSIGN_OR_RETURN(auto tree, parse_footprint_root(text));
  TOLVANE_ASSIGN_OR_RETURN(auto items, locate_top_level_items(text, tree.root()));
  std::vector<const TopLevelItem*> pads = pad_items(items);
  std::vector<PadGeometry> selected;
  for (std::size_t index : context.selected) {
    // Guards the lookup in case the text read back holds fewer pads than the one the indices were
    // taken from.
    if (index >= pads.size()) return fail("a selected pad is missing");
    const TopLevelItem& item = *pads[index];
    auto geometry = read_pad_geometry(item.node, text.substr(item.start, item.end - item.start));
    if (!geometry) return fail("a selected pad cannot be read");
    selected.push_back(std::move(*geometry));
  }
  // Skipped when nothing was written; the pads are then just read for the answer.
  if (written) {
    for (const PadGeometry& pad : selected) {
      if (!pad_holds_requested_values(context.args, pad)) {
        return fail("the pads read back after writing do not hold the requested values");
      }
    }
  }
  return selected;
}

}  // namespace

// Rounds to the nearest nanometre, so 1.27 mm gives 1270000 even if the product is slightly off in
// floating point. NaN becomes 0, and values out of range stop at the integer limits.
std::int64_t mm_to_nm(double mm) {
  if (std::isnan(mm)) return 0;
  double nm = std::round(mm * 1'000'000.0);
  // This constant is 2^63 as a double, one more than the largest int64. Converting such a value
  // would be undefined behaviour, so it is caught before the cast, hence >= and not >.
  if (nm >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (nm <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(nm);
}

std::string quoted_pad_number(std::string_view number) {
  // Used for messages. The replace handler substitutes invalid UTF-8 in a number, where the
  // default handler would throw while an error text is being built.
  return json(std::string(number)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// `pad_text` must be the source of the same `pad` node, since zone connection and fabrication
// property are read from the text and the rest from the node. Nullopt means the number, type,
// shape, position or size could not be read; problems in the drill or rotation do not reject the
// pad.
std::optional<PadGeometry> read_pad_geometry(sexp::SexpNode pad, std::string_view pad_text) {
  // The four leading elements are the head, number, type and shape. This check also makes the
  // element() dereferences below valid.
  if (pad.size() < 4) return std::nullopt;
  for (std::size_t i = 1; i < 4; ++i) {
    if (pad.element(i)->is_list()) return std::nullopt;
  }
  auto at = sexp::sexp_find_child(pad, "at");
  auto size = sexp::sexp_find_child(pad, "size");
  if (!at || !size) return std::nullopt;
  auto x = nm_element(*at, 1);
  auto y = nm_element(*at, 2);
  auto w = nm_element(*size, 1);
  auto h = nm_element(*size, 2);
  if (!x || !y || !w || !h) return std::nullopt;
  PadGeometry g;
  g.number = std::string(pad.element(1)->text());
  g.type = std::string(pad.element(2)->text());
  g.shape = std::string(pad.element(3)->text());
  g.x = *x;
  g.y = *y;
  g.width = *w;
  g.height = *h;
  // The original spellings are kept beside the nanometre values, so render_pad_edit can change one
  // axis and repeat the other as written.
  g.x_text = element_text(*at, 1);
  g.y_text = element_text(*at, 2);
  g.width_text = element_text(*size, 1);
  g.height_text = element_text(*size, 2);
  if (auto rotation = at->element(3); rotation && !rotation->is_list()) {
    g.rotation_text = std::string(rotation->source_text());
    g.rotation = sexp::parse_sexp_number(rotation->text());
  }
  for (sexp::SexpNode drill : sexp::sexp_children_named(pad, "drill")) {
    auto first = drill.element(1);
    // A drill that starts with a list, such as one holding just an offset, gives no diameter, so
    // the search moves on to the next drill child.
    if (!first || first->is_list()) continue;
    if (first->text() == "oval") {
      auto dw = nm_element(drill, 2);
      auto dh = nm_element(drill, 3);
      // A slot needs both lengths; with one missing, the drill keeps its default state.
      if (dw && dh) g.drill = {PadDrill::Kind::Slotted, *dw, *dh};
    } else if (auto d = nm_element(drill, 1)) {
      g.drill = {PadDrill::Kind::Round, *d, *d};
    }
    // The first drill whose leading element is not a list settles the matter, even if its numbers
    // could not be read.
    break;
  }
  g.roundrect_rratio = sexp::sexp_child_f64(pad, "roundrect_rratio");
  g.zone_connect = footprint::read_pad_zone_connect(pad_text);
  g.fabrication_property = std::string(footprint::read_pad_fabrication_property(pad_text));
  return g;
}

// Judges the pad as it would be after the edit: requested values where given, present ones
// otherwise. It changes nothing, so the caller can run it on a pad before rendering it.
Status check_pad_geometry(const PadEditArgs& a, const PadGeometry& pad) {
  const std::string number = quoted_pad_number(pad.number);
  const std::int64_t new_w = a.width.value_or(pad.width);
  const std::int64_t new_h = a.height.value_or(pad.height);
  if (sized(a) && (pad.shape == "custom" || pad.shape == "trapezoid")) {
    return fail(refuse_argument(size_error_field(a),
                                   "pad " + number + " is a " + pad.shape +
                                       " pad, whose shape and size this tool does not change; its position, drill, "
                                       "number and zone connection can still be edited"));
  }
  if (a.drill) {
    if (pad.type != "thru_hole" && pad.type != "np_thru_hole") {
      return fail(refuse_argument("drill", "pad " + number + " is " + pad.type +
                                                  "; only thru_hole and np_thru_hole pads have a drill, and KiCad "
                                                  "drops one from any other pad"));
    }
    if (pad.drill.kind == PadDrill::Kind::Slotted) {
      return fail(refuse_argument("drill", "pad " + number + " has a slotted drill; this tool sets round drills only"));
    }
    // A drill equal to the pad size passes. On a 1.5 by 0.7 mm pad a 0.8 mm drill is refused,
    // because 800000 exceeds the height of 700000.
    if (*a.drill > new_w || *a.drill > new_h) {
      return fail(refuse_argument("drill", "the drill of pad " + number + " would be larger than the pad"));
    }
  } else if (a.width || a.height) {
    // No new drill is requested here, but a smaller pad could become too small for the hole it
    // already has, so the existing drill is tested against the new size.
    bool too_big = false;
    if (pad.drill.kind == PadDrill::Kind::Round) too_big = pad.drill.width > new_w || pad.drill.width > new_h;
    // A slot is compared axis by axis: a slot of 2.0 by 1.0 mm fits a pad of 2.2 by 1.2 mm,
    // although its width exceeds the pad height.
    if (pad.drill.kind == PadDrill::Kind::Slotted) too_big = pad.drill.width > new_w || pad.drill.height > new_h;
    if (too_big) {
      return fail(refuse_argument(a.width ? "width" : "height",
                                     "the drill of pad " + number + " would be larger than the pad"));
    }
  }
  // Also catches a change of shape alone. Turning a 1.5 by 1.0 mm rect into a circle is refused
  // until the request makes both sides equal. Edits that touch neither shape nor size skip the
  // test.
  if (sized(a) && a.shape.value_or(pad.shape) == "circle" && new_w != new_h) {
    return fail(refuse_argument(size_error_field(a), "a circle pad needs equal width and height, and pad " + number +
                                                            " would be " + sexp::format_nm_as_mm(new_w) + " \u00d7 " +
                                                            sexp::format_nm_as_mm(new_h) +
                                                            " mm; give both width and height"));
  }
  return {};
}

// Applies the changes one after another to a copy of the pad text. Each step looks up its spans in
// the current text, because earlier steps may have moved everything behind them. `pad` must
// describe `pad_text` as it was before the edit. Steps whose value already matches are mostly
// skipped, so their text keeps its formatting.
std::string render_pad_edit(std::string_view pad_text, const PadGeometry& pad, const PadEditArgs& a) {
  std::string text(pad_text);
  if (a.new_number && *a.new_number != pad.number) {
    // The number is written as a quoted string, while the shape below goes in as a bare word.
    if (auto token = pad_token(text, 1)) text = replace_span(std::move(text), *token, sexp_quote_string(*a.new_number));
  }
  if (a.shape && *a.shape != pad.shape) {
    if (auto token = pad_token(text, 3)) text = replace_span(std::move(text), *token, *a.shape);
    // These children describe rounded or chamfered corners, so they are dropped when the pad stops
    // being a roundrect.
    if (pad.shape == "roundrect") {
      for (std::string_view child : {"chamfer", "chamfer_ratio", "roundrect_rratio"}) {
        text = footprint::rewrite_pad_item(text, child, std::nullopt, {});
      }
    }
    // The ratio is added just when the pad has none; one that is already in the text is kept.
    if (*a.shape == "roundrect" && !footprint::pad_has_child_list(pad_children(text), text, "roundrect_rratio")) {
      text = footprint::insert_pad_child_after(text, "(roundrect_rratio 0.25)",
                                               {"at", "size", "drill", "property", "layers", "remove_unused_layers"});
    }
  }
  const bool width_changes = a.width && *a.width != pad.width;
  const bool height_changes = a.height && *a.height != pad.height;
  if (width_changes || height_changes) {
    if (auto size = first_child_named(text, "size")) {
      // The whole size item is rewritten, but the unchanged axis reuses its spelling. Setting the
      // height to 2 mm on `(size 1.50 1.0)` keeps the `1.50`.
      std::string w = width_changes ? sexp::format_nm_as_mm(*a.width) : pad.width_text;
      std::string h = height_changes ? sexp::format_nm_as_mm(*a.height) : pad.height_text;
      text = replace_span(std::move(text), *size, "(size " + w + " " + h + ")");
    }
  }
  const bool x_changes = a.x && *a.x != pad.x;
  const bool y_changes = a.y && *a.y != pad.y;
  if (x_changes || y_changes) {
    if (auto at = first_child_named(text, "at")) {
      std::string x = x_changes ? sexp::format_nm_as_mm(*a.x) : pad.x_text;
      std::string y = y_changes ? sexp::format_nm_as_mm(*a.y) : pad.y_text;
      // Position and rotation share the `at` item, so the rotation has to be copied over;
      // otherwise moving a pad would also turn it back to zero.
      std::string rotation = pad.rotation_text ? " " + *pad.rotation_text : "";
      text = replace_span(std::move(text), *at, "(at " + x + " " + y + rotation + ")");
    }
  }
  if (a.drill && !(pad.drill.kind == PadDrill::Kind::Round && pad.drill.width == *a.drill)) {
    const std::string d = sexp::format_nm_as_mm(*a.drill);
    if (auto drill = first_child_named(text, "drill")) {
      // The existing drill item is patched rather than replaced, so that an offset inside it
      // survives.
      std::string_view child = std::string_view(text).substr(drill->begin, drill->end - drill->begin);
      // Starts at 1 to step over the opening parenthesis, which makes the token found the word
      // `drill`.
      auto head = footprint::skip_to_sexp_token(child, child.size(), 1);
      std::size_t after_head = head ? head->end : 1;
      std::size_t next = after_head;
      while (next < child.size() && (child[next] == ' ' || child[next] == '\t' || child[next] == '\n' ||
                                     child[next] == '\r' || child[next] == '\f')) {
        ++next;
      }
      std::string rewritten(child);
      // Three forms are handled. With 0.8 mm requested, `(drill (offset 0.1 0))` gets the number
      // before the list, `(drill 0.6)` has its number replaced, and an item with no further token
      // gets the number before its closing parenthesis.
      if (next < child.size() && child[next] == '(') {
        rewritten.insert(next, d + " ");
      } else if (auto token = footprint::skip_to_sexp_token(child, child.size(), after_head)) {
        rewritten.replace(token->begin, token->end - token->begin, d);
      } else {
        rewritten.insert(child.size() - 1, " " + d);
      }
      text = replace_span(std::move(text), *drill, std::move(rewritten));
    } else {
      text = footprint::insert_pad_child_after(text, "(drill " + d + ")", {"at", "size"});
    }
  }
  if (a.zone_connect && *a.zone_connect != pad.zone_connect) {
    std::optional<std::string> item;
    switch (*a.zone_connect) {
      case ZoneConnectMode::None: item = "(zone_connect 0)"; break;
      case ZoneConnectMode::Thermal: item = "(zone_connect 1)"; break;
      case ZoneConnectMode::Solid: item = "(zone_connect 2)"; break;
      // Other modes leave the item empty, so the zone_connect child is removed and the pad states
      // no mode of its own.
      default: break;
    }
    text = footprint::rewrite_pad_item(
        text, "zone_connect", item ? std::optional<std::string_view>(*item) : std::nullopt,
        {"thermal_bridge_width", "thermal_bridge_angle", "thermal_gap", "options", "primitives",
         "zone_layer_connections", "padstack", "teardrops", "uuid"});
  }
  if (a.fabrication_property) {
    // The old property is removed first and a new one is added when the requested value has a
    // token. A value without a token therefore clears the property. This runs even if the value is
    // unchanged, so the result can equal the input.
    text = footprint::rewrite_pad_item(text, "property", std::nullopt, {});
    if (auto token = footprint::pad_property_token(*a.fabrication_property)) {
      const std::string item = "(property " + std::string(*token) + ")";
      text = footprint::rewrite_pad_item(text, "property", item, {"layers"});
    }
  }
  return text;
}

// The context is taken by value, filled with the match counts and selection on the way, and handed
// back inside the outcome.
Result<PadEditOutcome> edit_library_footprint_pads(PadEditContext context) {
  const fs::path path = platform::utf8_path(context.footprint_path);
  TOLVANE_TRY(validate_footprint_path(path));
  TOLVANE_ASSIGN_OR_RETURN(auto text, read_footprint_file(path));
  auto tree = parse_footprint_root(text);
  if (!tree) return fail(refuse_argument("footprint_path", tree.error().message()));
  auto items = locate_top_level_items(text, tree->root());
  if (!items) return fail(refuse_argument("footprint_path", items.error().message()));

  std::vector<const TopLevelItem*> pads = pad_items(*items);
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < pads.size(); ++i) {
    // Several pads may carry the same number, so the positions of all of them are collected.
    if (pad_number_of(*pads[i]) == context.pad_number) matches.push_back(i);
  }
  if (matches.empty()) {
    return fail(refuse_argument(
        "pad_number", "no pad in the footprint is numbered " + quoted_pad_number(context.pad_number)));
  }
  context.matched_count = matches.size();
  // Without match_all just the first match in file order is edited, while matched_count still
  // tells how many there were. With three pads numbered "1", the count is 3 and one index is
  // selected.
  context.selected = context.args.match_all ? matches : std::vector<std::size_t>{matches.front()};

  std::vector<sexp::Edit> edits;
  for (std::size_t index : context.selected) {
    const TopLevelItem& item = *pads[index];
    std::string_view pad_text = std::string_view(text).substr(item.start, item.end - item.start);
    auto geometry = read_pad_geometry(item.node, pad_text);
    if (!geometry) {
      return fail(refuse_argument(
          "footprint_path", "pad " + quoted_pad_number(context.pad_number) + " has no readable position or size"));
    }
    // A refusal for one pad returns before anything is written, so an edit of several pads is
    // applied as a whole or not at all.
    TOLVANE_TRY(check_pad_geometry(context.args, *geometry));
    std::string rendered = render_pad_edit(pad_text, *geometry, context.args);
    // Pads whose text comes out the same are not counted as updated, and they add no edit.
    if (rendered != pad_text) {
      edits.push_back({std::move(rendered), item.start, item.end});
      ++context.updated_count;
    }
  }

  // Each selected pad already had the requested text, so the file is not written and the outcome
  // says so.
  if (edits.empty()) {
    auto pads_held = read_selected_pads(context, false, text);
    if (!pads_held) return fail(refuse_text(pads_held.error().message()));
    return PadEditOutcome{std::move(context), false, std::move(*pads_held)};
  }
  // The offsets of all edits refer to the text as read, so they are applied in one pass rather
  // than pad by pad.
  std::string new_text = sexp::apply_edits(text, std::move(edits));
  run_before_commit_hook(path);
  TOLVANE_TRY(commit_guarded_write(path, sexp::DocumentKind::footprint, text, std::move(new_text), kOperation));
  TOLVANE_ASSIGN_OR_RETURN(auto back, verify_footprint_readback(path, kOperation));
  // Passing true also compares each pad with the request; a mismatch is reported as an unconfirmed
  // write because the commit has already happened.
  auto pads_written = read_selected_pads(context, true, back);
  if (!pads_written) return fail(write_unconfirmed(path, kOperation, pads_written.error().message()));
  return PadEditOutcome{std::move(context), true, std::move(*pads_written)};
}

}  // namespace tolvane::core
