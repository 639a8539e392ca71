#include "tolvane_core/footprint/models.hpp"

#include <cmath>
#include <filesystem>

#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_sexp/value_ranges.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_core/footprint/placed/footprint_metadata.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::footprint {
namespace {

constexpr std::string_view kOperation = "set_footprint_models";

std::string entry_field(std::size_t i, std::string_view member = {}) {
  std::string field = "models[" + std::to_string(i) + "]";
  if (!member.empty()) field += "." + std::string(member);
  return field;
}

FootprintStep<std::array<double, 3>> vector_member(const json& entry, const char* name, std::array<double, 3> fallback,
                                                   const std::string& field, sexp::ValueKind kind) {
  auto it = entry.find(name);
  if (it == entry.end() || it->is_null()) return fallback;
  if (it->is_object()) {
    auto x = it->find("x"), y = it->find("y"), z = it->find("z");
    if (x != it->end() && y != it->end() && z != it->end() && x->is_number() && y->is_number() && z->is_number()) {
      const std::array<double, 3> v{x->get<double>(), y->get<double>(), z->get<double>()};
      const char* axes[] = {"x", "y", "z"};
      for (std::size_t k = 0; k < 3; ++k)
        if (auto problem = sexp::value_problem(kind, v[k]))
          return std::unexpected(invalid_argument_result(field + "." + axes[k], std::move(*problem)));
      return v;
    }
  }
  return std::unexpected(invalid_argument_result(field, "must be an object with numbers x, y and z"));
}

bool has_control_character(std::string_view text) {
  // Decoded as UTF-8 so that C1 controls (U+0080..U+009F, two bytes C2 80..C2 9F)
  // are found as well as the ASCII ones.
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool blank_only(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

bool same_request(const FootprintModel& a, const FootprintModel& b) {
  return a.fields.path == b.fields.path && a.fields.offset == b.fields.offset && a.fields.scale == b.fields.scale &&
         a.fields.rotate == b.fields.rotate;
}

json vector_json(const std::array<double, 3>& v) { return json{{"x", v[0]}, {"y", v[1]}, {"z", v[2]}}; }

json model_json(const FootprintModel& m) {
  return json{{"path", m.fields.path},
              {"offset", vector_json(m.fields.offset)},
              {"scale", vector_json(m.fields.scale)},
              {"rotate", vector_json(m.fields.rotate)},
              {"hidden", m.hidden},
              {"opacity", m.opacity}};
}

const char* mode_name(EditMode mode) {
  switch (mode) {
    case EditMode::Append: return "append";
    case EditMode::Replace: return "replace";
    case EditMode::Delete: return "delete";
  }
  return "append";
}

struct ResultContext {
  std::string footprint_path;
  EditMode mode;
  std::size_t matched;
  std::size_t added;
};

CallToolResult models_result(const ResultContext& ctx, bool written, const std::vector<FootprintModel>& models) {
  json list = json::array();
  for (const auto& m : models) list.push_back(model_json(m));
  return json_text_result(json{{"success", true},
                               {"written", written},
                               {"footprint_path", ctx.footprint_path},
                               {"mode", mode_name(ctx.mode)},
                               {"matched_count", ctx.matched},
                               {"added_count", ctx.added},
                               {"model_count", models.size()},
                               {"models", std::move(list)}});
}

bool is_model_item(const TopLevelItem& item) { return item.node.has_head("model"); }

}  // namespace

bool footprint_models_equal(std::span<const FootprintModel> a, std::span<const FootprintModel> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Doubles compared with ==, so a NaN never matches.
    if (a[i].hidden != b[i].hidden || !(a[i].opacity == b[i].opacity) || a[i].fields.path != b[i].fields.path)
      return false;
    for (std::size_t k = 0; k < 3; ++k) {
      if (!(a[i].fields.offset[k] == b[i].fields.offset[k]) || !(a[i].fields.scale[k] == b[i].fields.scale[k]) ||
          !(a[i].fields.rotate[k] == b[i].fields.rotate[k]))
        return false;
    }
  }
  return true;
}

FootprintStep<std::vector<FootprintModel>> parse_model_entries(const json& args, EditMode mode) {
  const json empty = json::array();
  const json* entries = &empty;
  if (auto it = args.find("models"); it != args.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(invalid_argument_result("models", "must be an array of model objects"));
    entries = &*it;
  }
  if (auto rule = check_entries_for_mode(mode, !entries->empty(), "models"); !rule) return std::unexpected(rule.error());
  std::vector<FootprintModel> out;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const json& entry = (*entries)[i];
    if (!entry.is_object()) return std::unexpected(invalid_argument_result(entry_field(i), "must be an object"));
    auto path = entry.find("path");
    if (path == entry.end() || !path->is_string())
      return std::unexpected(invalid_argument_result(entry_field(i, "path"), "missing or not a string"));
    FootprintModel model;
    model.fields.path = path->get<std::string>();
    if (blank_only(model.fields.path))
      return std::unexpected(invalid_argument_result(
          entry_field(i, "path"), "must not be empty; KiCad drops a model with an empty path when it saves"));
    if (has_control_character(model.fields.path))
      return std::unexpected(invalid_argument_result(entry_field(i, "path"),
                                                     "must not contain control characters such as a newline, tab or NUL"));
    auto scale = vector_member(entry, "scale", {1, 1, 1}, entry_field(i, "scale"), sexp::ValueKind::scale);
    if (!scale) return std::unexpected(std::move(scale.error()));
    for (double v : *scale)
      if (v == 0)
        return std::unexpected(invalid_argument_result(entry_field(i, "scale"),
                                                       "must not be 0 on any axis, which would scale the model to nothing"));
    auto offset = vector_member(entry, "offset", {0, 0, 0}, entry_field(i, "offset"), sexp::ValueKind::coordinate);
    if (!offset) return std::unexpected(std::move(offset.error()));
    auto rotate = vector_member(entry, "rotate", {0, 0, 0}, entry_field(i, "rotate"), sexp::ValueKind::angle);
    if (!rotate) return std::unexpected(std::move(rotate.error()));
    model.fields.scale = *scale;
    model.fields.offset = *offset;
    model.fields.rotate = *rotate;
    for (const auto& earlier : out)
      if (same_request(earlier, model))
        return std::unexpected(invalid_argument_result(
            entry_field(i), "is identical to an earlier model in this request, and would draw on top of it"));
    out.push_back(std::move(model));
  }
  return out;
}

std::expected<std::vector<FootprintModel>, std::string> read_footprint_models(std::span<const TopLevelItem> items) {
  std::vector<FootprintModel> out;
  for (const auto& item : items) {
    if (!is_model_item(item)) continue;
    auto spec = footprint_model_from_sexpr(item.node);
    if (!spec) return std::unexpected("a 3D model in it cannot be read: " + spec.error().message());
    FootprintModel model;
    model.fields.path = spec->path;
    model.fields.offset = spec->offset;
    model.fields.scale = spec->scale;
    model.fields.rotate = spec->rotation;
    model.opacity = spec->opacity;
    model.hidden = spec->hidden;
    out.push_back(std::move(model));
  }
  return out;
}

std::string rewrite_model_items(std::string_view text, std::span<const TopLevelItem> items, EditMode mode,
                                std::span<const FootprintModel> requested) {
  const ItemLayout layout = match_line_endings(text, items);
  std::vector<sexp::Edit> edits;
  if (mode != EditMode::Append) {
    for (const auto& item : items) {
      if (!is_model_item(item)) continue;
      std::size_t start = item.start;
      while (start > 0 && std::string_view(" \t\n\f\r").find(text[start - 1]) != std::string_view::npos) --start;
      edits.push_back(sexp::Edit{"", start, item.end});
    }
  }
  if (!requested.empty()) {
    std::string inserted;
    for (const auto& model : requested)
      inserted += layout.newline + layout.indent + model_item_text(model.fields, layout.newline, layout.indent);
    std::size_t at = top_level_insertion_point(text, items, items.size());
    edits.push_back(sexp::Edit{std::move(inserted), at, at});
  }
  return sexp::apply_edits(std::string(text), std::move(edits));
}

CallToolResult set_footprint_models_edit(const json& args) {
  auto path_arg = footprint_path_argument(args);
  if (!path_arg) return std::move(path_arg.error());
  const std::string path_text = std::move(*path_arg);
  const fs::path path = platform::utf8_path(path_text);
  auto mode = edit_mode_argument(args);
  if (!mode) return std::move(mode.error());
  auto requested = parse_model_entries(args, *mode);
  if (!requested) return std::move(requested.error());
  auto text = read_footprint_file(path);
  if (!text) return std::move(text.error());
  auto tree = parse_footprint_root(*text);
  if (!tree) return invalid_argument_result("footprint_path", tree.error());
  auto items = locate_top_level_items(*text, tree->root());
  if (!items) return invalid_argument_result("footprint_path", items.error());
  auto existing = read_footprint_models(*items);
  if (!existing) return invalid_argument_result("footprint_path", existing.error());

  std::vector<FootprintModel> target;
  if (*mode == EditMode::Append) target = *existing;
  target.insert(target.end(), requested->begin(), requested->end());
  const ResultContext ctx{path_text, *mode, existing->size(), requested->size()};

  std::string new_text = rewrite_model_items(*text, *items, *mode, *requested);
  if (new_text == *text) return models_result(ctx, false, *existing);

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
  auto back_models = read_footprint_models(*back_items);
  if (!back_models)
    return write_unconfirmed_error(path, kOperation, "in the file read back after writing, " + back_models.error());
  if (!footprint_models_equal(*back_models, target))
    return write_unconfirmed_error(path, kOperation, "the models read back after writing are not the ones intended");
  return models_result(ctx, true, *back_models);
}

}  // namespace tolvane::core::footprint
