#include "tolvane_core/footprint/graphics/edit.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_sexp/value_ranges.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_core/footprint/footprint_pads.hpp"
#include "tolvane_core/kicad/library/symbol_body.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::footprint {
namespace {

using sexp::SexpNode;

constexpr std::string_view kOperation = "set_footprint_graphics";

std::optional<ShapeKind> shape_kind_of(std::string_view type) {
  for (ShapeKind kind : {ShapeKind::Line, ShapeKind::Arc, ShapeKind::Rect, ShapeKind::Circle, ShapeKind::Poly})
    if (shape_type(kind) == type) return kind;
  return std::nullopt;
}

bool is_drawing_head(SexpNode node) {
  for (std::string_view head : {"fp_line", "fp_arc", "fp_rect", "fp_poly", "fp_circle", "fp_curve"})
    if (node.has_head(head)) return true;
  return false;
}

std::string shape_field(std::size_t i, std::string_view key = {}) {
  std::string field = "graphics[" + std::to_string(i) + "]";
  if (!key.empty()) field += "." + std::string(key);
  return field;
}

std::unexpected<CallToolResult> refuse(std::string field, std::string reason) {
  return std::unexpected(invalid_argument_result(std::move(field), std::move(reason)));
}

// {x, y} with exactly those two numeric entries.
std::optional<ShapePoint> point_value(const json& value) {
  if (!value.is_object() || value.size() != 2) return std::nullopt;
  auto x = value.find("x"), y = value.find("y");
  if (x == value.end() || y == value.end() || !x->is_number() || !y->is_number()) return std::nullopt;
  return ShapePoint{mm_to_nm(x->get<double>()), mm_to_nm(y->get<double>())};
}

// Twice the signed area of start, mid, end; exact on nanometres.
__int128 orientation(ShapePoint s, ShapePoint m, ShapePoint e) {
  return static_cast<__int128>(m.x - s.x) * (e.y - s.y) - static_cast<__int128>(m.y - s.y) * (e.x - s.x);
}

bool same_shape(const FootprintShape& a, const FootprintShape& b) {
  if (a.kind != b.kind || a.width != b.width || a.fill != b.fill) return false;
  switch (a.kind) {
    case ShapeKind::Arc: return a.start == b.start && a.mid == b.mid && a.end == b.end;
    case ShapeKind::Poly: return a.points == b.points;
    case ShapeKind::Circle: return a.center == b.center && a.end == b.end;
    default: return a.start == b.start && a.end == b.end;
  }
}

FootprintStep<FootprintShape> parse_shape(const json& entry, std::size_t i) {
  if (!entry.is_object()) return refuse(shape_field(i), "must be an object describing one shape");
  std::string type;
  if (auto t = entry.find("type"); t != entry.end() && t->is_string()) type = t->get<std::string>();
  auto kind = shape_kind_of(type);
  auto kind_fields = library::drawing_kind_fields(type);
  if (!kind || !kind_fields) return refuse(shape_field(i, "type"), "must be line, arc, rect, circle or poly");
  const std::span<const std::string_view> fields = *kind_fields;
  for (const auto& [key, value] : entry.items()) {
    if (std::find(fields.begin(), fields.end(), key) != fields.end()) continue;
    std::string list;
    for (std::string_view f : fields) list += (list.empty() ? "" : ", ") + std::string(f);
    return refuse(shape_field(i, key), "is not a " + type + " key; a " + type + " takes " + list);
  }
  for (std::string_view f : fields)
    if (!entry.contains(f)) return refuse(shape_field(i, f), "is required for a " + type);

  FootprintShape shape;
  shape.kind = *kind;
  const json& width = entry.at("stroke_width_mm");
  if (!width.is_number() || !(width.get<double>() >= 0))
    return refuse(shape_field(i, "stroke_width_mm"), "must be a number of at least 0");
  if (auto problem = sexp::value_problem(sexp::ValueKind::thickness, width.get<double>()))
    return refuse(shape_field(i, "stroke_width_mm"), std::move(*problem));
  shape.width = mm_to_nm(width.get<double>());
  if (shape.kind != ShapeKind::Line && shape.kind != ShapeKind::Arc) {
    const json& fill = entry.at("fill");
    if (fill == "none") {
      shape.fill = false;
    } else if (fill == "solid") {
      shape.fill = true;
    } else {
      return refuse(shape_field(i, "fill"), "must be \"none\" or \"solid\"");
    }
  }
  auto read_point = [&](std::string_view key, ShapePoint& out) -> FootprintStep<void> {
    auto p = point_value(entry.at(key));
    if (!p) return refuse(shape_field(i, key), "must be an object with numbers x and y");
    for (const char* axis : {"x", "y"})
      if (auto problem = sexp::value_problem(sexp::ValueKind::coordinate, entry.at(key).at(axis).get<double>()))
        return refuse(shape_field(i, key) + "." + axis, std::move(*problem));
    out = *p;
    return {};
  };
  auto check = [](FootprintStep<void> r) { return r; };
  switch (shape.kind) {
    case ShapeKind::Arc: {
      for (auto [key, out] : {std::pair{"start", &shape.start}, {"mid", &shape.mid}, {"end", &shape.end}})
        if (auto r = check(read_point(key, *out)); !r) return std::unexpected(std::move(r.error()));
      __int128 turn = orientation(shape.start, shape.mid, shape.end);
      if (turn == 0)
        return refuse(shape_field(i, "mid"), "the three points coincide or lie on one straight line, so they make no arc");
      if (turn < 0) std::swap(shape.start, shape.end);
      break;
    }
    case ShapeKind::Circle: {
      if (auto r = read_point("center", shape.center); !r) return std::unexpected(std::move(r.error()));
      const json& radius = entry.at("radius_mm");
      if (radius.is_number())
        if (auto problem = sexp::value_problem(sexp::ValueKind::width, radius.get<double>()))
          return refuse(shape_field(i, "radius_mm"), std::move(*problem));
      std::int64_t r_nm = radius.is_number() ? mm_to_nm(radius.get<double>()) : 0;
      if (r_nm <= 0) return refuse(shape_field(i, "radius_mm"), "must be greater than 0, at least one nanometre");
      if (shape.center.x + r_nm > std::numeric_limits<std::int32_t>::max())
        return refuse(shape_field(i, "radius_mm"),
                      "puts the circle's edge beyond \u00b12147.483647 mm, KiCad's coordinate range");
      shape.end = ShapePoint{shape.center.x + r_nm, shape.center.y};
      break;
    }
    case ShapeKind::Line:
    case ShapeKind::Rect: {
      if (auto r = read_point("start", shape.start); !r) return std::unexpected(std::move(r.error()));
      if (auto r = read_point("end", shape.end); !r) return std::unexpected(std::move(r.error()));
      if (shape.kind == ShapeKind::Line && shape.start == shape.end)
        return refuse(shape_field(i, "end"), "is the same point as start to the nanometre, so the line draws nothing");
      if (shape.kind == ShapeKind::Rect && (shape.start.x == shape.end.x || shape.start.y == shape.end.y))
        return refuse(shape_field(i, "end"), "must differ from start in both x and y, or the rectangle is flat");
      break;
    }
    case ShapeKind::Poly: {
      const json& points = entry.at("points");
      const char* bad_point = "every point must be an object with numbers x and y";
      if (!points.is_array()) return refuse(shape_field(i, "points"), bad_point);
      for (const json& p : points) {
        auto point = point_value(p);
        if (!point) return refuse(shape_field(i, "points"), bad_point);
        for (const char* axis : {"x", "y"})
          if (auto problem = sexp::value_problem(sexp::ValueKind::coordinate, p.at(axis).get<double>()))
            return refuse(shape_field(i, "points") + "." + axis, std::move(*problem));
        shape.points.push_back(*point);
      }
      if (shape.points.size() >= 2 && shape.points.back() == shape.points.front()) shape.points.pop_back();
      std::set<std::pair<std::int64_t, std::int64_t>> distinct;
      for (ShapePoint p : shape.points) distinct.insert({p.x, p.y});
      if (distinct.size() < 3)
        return refuse(shape_field(i, "points"),
                      "needs at least 3 distinct points, not counting a last point that repeats the first");
      break;
    }
  }
  if (shape.width == 0 && !shape.fill)
    return refuse(shape_field(i, "stroke_width_mm"),
                  "may be 0 only on a filled rect, circle or poly; KiCad would replace a zero width on anything else "
                  "with 0.1");
  return shape;
}

std::string xy_text(std::string_view name, ShapePoint p) {
  return "(" + std::string(name) + " " + sexp::format_nm_as_mm(p.x) + " " + sexp::format_nm_as_mm(p.y) + ")";
}

std::vector<std::string> shape_item_texts(std::string_view text, std::span<const TopLevelItem* const> selected) {
  std::vector<std::string> out;
  out.reserve(selected.size());
  for (const TopLevelItem* item : selected) out.emplace_back(text.substr(item->start, item->end - item->start));
  return out;
}

std::size_t blanks_start(std::string_view text, std::size_t at) {
  while (at > 0 && std::string_view(" \t\n\f\r").find(text[at - 1]) != std::string_view::npos) --at;
  return at;
}

std::vector<std::string> shape_item_ids(std::span<const TopLevelItem* const> selected) {
  std::vector<std::string> ids;
  for (const TopLevelItem* item : selected) {
    for (std::string_view key : {"uuid", "tstamp", "id"}) {
      if (!sexp::sexp_find_child(item->node, key)) continue;
      ids.emplace_back(sexp::sexp_child_value(item->node, key).value_or(""));
      break;
    }
  }
  return ids;
}

std::optional<std::string> group_holding_reason(SexpNode group, const std::vector<std::string>& ids) {
  auto members = sexp::sexp_find_child(group, "members");
  if (!members || members->size() < 2) return std::nullopt;
  std::size_t n = 0;
  bool first = true;
  for (SexpNode member : *members) {
    if (first) {
      first = false;
      continue;
    }
    if (member.is_list()) continue;
    if (std::find(ids.begin(), ids.end(), member.text()) != ids.end()) ++n;
  }
  if (n == 0) return std::nullopt;
  std::string label;
  if (auto name = group.element(1); name && !name->is_list() && !name->text().empty()) {
    label = "Group " + json(std::string(name->text())).dump(-1, ' ', false, json::error_handler_t::replace);
  } else {
    std::string id = "with no uuid";
    for (std::string_view key : {"uuid", "tstamp", "id"}) {
      if (auto v = sexp::sexp_child_value(group, key)) {
        id = std::string(*v);
        break;
      }
    }
    label = "The unnamed group " + id;
  }
  return label + " holds " + std::to_string(n) + " of the selected shapes.";
}

const char* mode_name(EditMode mode) {
  switch (mode) {
    case EditMode::Append: return "append";
    case EditMode::Replace: return "replace";
    case EditMode::Delete: return "delete";
  }
  return "append";
}

}  // namespace

FootprintStep<std::vector<FootprintShape>> parse_graphics_argument(const json& args, EditMode mode) {
  const json empty = json::array();
  const json* list = &empty;
  if (auto it = args.find("graphics"); it != args.end() && !it->is_null()) {
    if (!it->is_array()) return refuse("graphics", "must be an array of shapes");
    list = &*it;
  }
  if (auto rule = check_entries_for_mode(mode, !list->empty(), "graphics"); !rule) return std::unexpected(rule.error());
  std::vector<FootprintShape> shapes;
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto shape = parse_shape((*list)[i], i);
    if (!shape) return std::unexpected(std::move(shape.error()));
    for (const auto& earlier : shapes)
      if (same_shape(earlier, *shape))
        return refuse(shape_field(i), "is identical to an earlier shape in this request, and would draw on top of it");
    shapes.push_back(std::move(*shape));
  }
  return shapes;
}

std::string render_shape_item(const FootprintShape& shape, std::string_view layer, std::string_view uuid,
                              const ItemLayout& layout) {
  auto level = [&](std::size_t k) {
    std::string out = layout.newline;
    for (std::size_t i = 0; i < k; ++i) out += layout.indent;
    return out;
  };
  std::string out = "(" + std::string(shape_head(shape.kind));
  switch (shape.kind) {
    case ShapeKind::Line:
    case ShapeKind::Rect:
      out += level(2) + xy_text("start", shape.start) + level(2) + xy_text("end", shape.end);
      break;
    case ShapeKind::Arc:
      out += level(2) + xy_text("start", shape.start) + level(2) + xy_text("mid", shape.mid) + level(2) +
             xy_text("end", shape.end);
      break;
    case ShapeKind::Circle:
      out += level(2) + xy_text("center", shape.center) + level(2) + xy_text("end", shape.end);
      break;
    case ShapeKind::Poly: {
      out += level(2) + "(pts";
      const std::size_t row_start = 3 * layout.indent.size();
      std::size_t column = row_start;
      bool row_has_point = false;
      for (ShapePoint p : shape.points) {
        std::string point = xy_text("xy", p);
        if (row_has_point && column <= 98) {
          out += " " + point;
          column += 1 + point.size();
        } else {
          out += level(3) + point;
          column = row_start + point.size();
          row_has_point = true;
        }
      }
      out += level(2) + ")";
      break;
    }
  }
  out += level(2) + "(stroke" + level(3) + "(width " + sexp::format_nm_as_mm(shape.width) + ")" + level(3) +
         "(type solid)" + level(2) + ")";
  if (shape.kind != ShapeKind::Line && shape.kind != ShapeKind::Arc)
    out += level(2) + (shape.fill ? "(fill yes)" : "(fill no)");
  out += level(2) + "(layer " + sexp_quote_string(layer) + ")";
  out += level(2) + "(uuid " + sexp_quote_string(uuid) + ")";
  out += level(1) + ")";
  return out;
}

std::vector<const TopLevelItem*> shapes_on_layer(std::span<const TopLevelItem> items, std::string_view layer) {
  std::vector<const TopLevelItem*> out;
  for (const auto& item : items)
    if (is_drawing_head(item.node) && sexp::sexp_child_value(item.node, "layer") == std::optional(layer))
      out.push_back(&item);
  return out;
}

std::string plan_graphics_edit(std::string_view text, std::span<const TopLevelItem> items,
                               std::span<const TopLevelItem* const> selected, EditMode mode,
                               std::span<const std::string> item_texts, const ItemLayout& layout) {
  std::vector<sexp::Edit> edits;
  if (mode != EditMode::Append)
    for (const TopLevelItem* item : selected) edits.push_back(sexp::Edit{"", blanks_start(text, item->start), item->end});
  if (!item_texts.empty()) {
    std::size_t at = 0;
    if (!selected.empty()) {
      at = mode == EditMode::Replace ? blanks_start(text, selected.front()->start) : selected.back()->end;
    } else {
      const TopLevelItem* last_drawing = nullptr;
      for (const auto& item : items)
        if (is_drawing_head(item.node)) last_drawing = &item;
      const TopLevelItem* before = nullptr;
      if (!last_drawing) {
        for (const auto& item : items) {
          SexpNode n = item.node;
          auto second = n.element(1);
          bool user_text = n.has_head("fp_text") && second && second->is_atom() && second->text() == "user";
          if (n.has_head("pad") || n.has_head("zone") || n.has_head("group") || n.has_head("model") ||
              n.has_head("embedded_fonts") || user_text) {
            before = &item;
            break;
          }
        }
      }
      if (last_drawing)
        at = last_drawing->end;
      else if (before)
        at = blanks_start(text, before->start);
      else
        at = top_level_insertion_point(text, items, items.size());
    }
    std::string inserted;
    for (const auto& item_text : item_texts) inserted += layout.newline + layout.indent + item_text;
    // Listed after the removals, so that at a shared start the removal goes
    // first and the new items land where the old one began.
    edits.push_back(sexp::Edit{std::move(inserted), at, at});
  }
  return sexp::apply_edits(std::string(text), std::move(edits));
}

CallToolResult set_footprint_graphics_edit(const json& args) {
  auto path_arg = footprint_path_argument(args);
  if (!path_arg) return std::move(path_arg.error());
  const std::string path_text = std::move(*path_arg);
  const fs::path path = platform::utf8_path(path_text);
  auto selector = args.find("selector");
  const json* layer_value = nullptr;
  if (selector != args.end() && selector->is_object())
    if (auto l = selector->find("layer"); l != selector->end() && l->is_string()) layer_value = &*l;
  if (!layer_value) return invalid_argument_result("selector.layer", "missing or not a string");
  const std::string layer = layer_value->get<std::string>();
  if (auto problem = layer_name_problem(layer)) {
    std::string reason = *problem;
    if (layer.find('*') != std::string::npos) reason += "; a wildcard such as *.Cu is not a layer";
    return invalid_argument_result("selector.layer", reason);
  }
  auto mode = edit_mode_argument(args);
  if (!mode) return std::move(mode.error());
  auto shapes = parse_graphics_argument(args, *mode);
  if (!shapes) return std::move(shapes.error());
  auto text = read_footprint_file(path);
  if (!text) return std::move(text.error());
  auto tree = parse_footprint_root(*text);
  if (!tree) return invalid_argument_result("footprint_path", tree.error());
  auto items = locate_top_level_items(*text, tree->root());
  if (!items) return invalid_argument_result("footprint_path", items.error());
  std::vector<const TopLevelItem*> selected = shapes_on_layer(*items, layer);

  if (*mode != EditMode::Append) {
    const std::vector<std::string> ids = shape_item_ids(selected);
    std::vector<std::string> reasons;
    for (const auto& item : *items)
      if (item.node.has_head("group"))
        if (auto reason = group_holding_reason(item.node, ids)) reasons.push_back(std::move(*reason));
    if (!reasons.empty()) {
      std::string joined;
      for (const auto& r : reasons) joined += (joined.empty() ? "" : " ") + r;
      std::string message = "Nothing was written: " + std::string(mode_name(*mode)) + " would remove shapes on " + layer +
                            " that belong to a group, and KiCad would then shrink or delete the group when it next "
                            "saves the footprint. " +
                            joined + " Take them out of the group in KiCad first, or use append.";
      return tool_error_result(ToolError::plan_blocked(std::string(kOperation), std::move(reasons)), std::move(message));
    }
  }

  const ItemLayout layout = match_line_endings(*text, *items);
  std::vector<std::string> uuids;
  for (std::size_t i = 0; i < shapes->size(); ++i) uuids.push_back(sexp::new_uuid_string());
  std::vector<std::string> item_texts;
  for (std::size_t i = 0; i < shapes->size(); ++i)
    item_texts.push_back(render_shape_item((*shapes)[i], layer, uuids[i], layout));
  std::string new_text = plan_graphics_edit(*text, *items, selected, *mode, item_texts, layout);

  json result{{"success", true},
              {"footprint_path", path_text},
              {"layer", layer},
              {"mode", mode_name(*mode)},
              {"matched_count", selected.size()},
              {"added_count", shapes->size()}};
  if (new_text == *text) {
    result["written"] = false;
    result["graphic_count"] = selected.size();
    result["added"] = json::array();
    return json_text_result(result);
  }
  std::vector<std::string> expected;
  if (*mode == EditMode::Append) expected = shape_item_texts(*text, selected);
  expected.insert(expected.end(), item_texts.begin(), item_texts.end());

  run_before_commit_hook(path);
  if (auto committed = commit_footprint_write(path, sexp::DocumentKind::footprint, *text, std::move(new_text), kOperation); !committed)
    return std::move(committed.error());
  auto back = verify_footprint_readback(path, kOperation);
  if (!back) return std::move(back.error());
  auto back_tree = parse_footprint_root(*back);
  if (!back_tree) return write_unconfirmed_error(path, kOperation, "the file read back after writing " + back_tree.error());
  auto back_items = locate_top_level_items(*back, back_tree->root());
  if (!back_items)
    return write_unconfirmed_error(path, kOperation, "in the file read back after writing, " + back_items.error());
  std::vector<const TopLevelItem*> back_selected = shapes_on_layer(*back_items, layer);
  if (shape_item_texts(*back, back_selected) != expected)
    return write_unconfirmed_error(path, kOperation,
                                   "the shapes on " + layer + " read back after writing are not the ones intended");
  json added = json::array();
  for (const TopLevelItem* item : back_selected) {
    auto uuid = sexp::sexp_child_value(item->node, "uuid");
    if (!uuid || std::find(uuids.begin(), uuids.end(), *uuid) == uuids.end()) continue;
    if (auto shape = read_footprint_shape(item->node)) added.push_back(describe_shape(*shape, *uuid));
  }
  result["written"] = true;
  result["graphic_count"] = back_selected.size();
  result["added"] = std::move(added);
  return json_text_result(result);
}

}  // namespace tolvane::core::footprint
