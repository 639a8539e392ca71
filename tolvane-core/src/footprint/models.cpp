/*
 * Reads, compares and rewrites the 3D model items of a footprint file. An edit parses the file,
 * works out the model list it expects afterwards, changes the text by offset and writes only when
 * the bytes differ. It then reads the file back and compares the models with the expected list.
 * Unreadable content found before the write is refused as a bad footprint_path, while a mismatch
 * or parse failure after it is reported as an unconfirmed write.
 */
#include "tolvane_core/footprint/models.hpp"

#include <cmath>
#include <filesystem>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_sexp/value_ranges.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_core/footprint/placed/footprint_metadata.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::footprint {
namespace {

constexpr std::string_view kOperation = "set_footprint_models";

bool is_model_item(const TopLevelItem& item) { return item.node.has_head("model"); }

}  // namespace

// Order counts: the same models in another sequence are unequal. Numbers are compared without a
// tolerance, so in the check after a write they must come back from the file's text exactly as
// requested.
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

Result<std::vector<FootprintModel>> read_footprint_models(std::span<const TopLevelItem> items) {
  std::vector<FootprintModel> out;
  for (const auto& item : items) {
    if (!is_model_item(item)) continue;
    auto spec = footprint_model_from_sexpr(item.node);
    // One unreadable model fails the whole read, so an edit never goes on with a partial list.
    if (!spec) return fail("a 3D model in it cannot be read: " + spec.error().message());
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

// Append keeps the existing models; any other mode removes them all first, so an empty request
// then leaves none. The edits are collected against offsets in the original text and applied
// together at the end.
std::string rewrite_model_items(std::string_view text, std::span<const TopLevelItem> items, EditMode mode,
                                std::span<const FootprintModel> requested) {
  const ItemLayout layout = match_line_endings(text, items);
  std::vector<sexp::Edit> edits;
  if (mode != EditMode::Append) {
    for (const auto& item : items) {
      if (!is_model_item(item)) continue;
      // The removal also takes the whitespace before the item, so its line break and indent go
      // with it and no blank line is left.
      std::size_t start = item.start;
      while (start > 0 && std::string_view(" \t\n\f\r").find(text[start - 1]) != std::string_view::npos) --start;
      edits.push_back(sexp::Edit{"", start, item.end});
    }
  }
  if (!requested.empty()) {
    std::string inserted;
    // Each model brings its own leading line break and indent, in the style found in the file, so
    // several can be joined into one insertion.
    for (const auto& model : requested)
      inserted += layout.newline + layout.indent + model_item_text(model.fields, layout.newline, layout.indent);
    std::size_t at = top_level_insertion_point(text, items, items.size());
    edits.push_back(sexp::Edit{std::move(inserted), at, at});
  }
  return sexp::apply_edits(std::string(text), std::move(edits));
}

Result<FootprintModelsEdit> edit_footprint_models(const fs::path& path, EditMode mode,
                                                                          std::span<const FootprintModel> requested) {
  TOLVANE_ASSIGN_OR_RETURN(auto text, read_footprint_file(path));
  auto tree = parse_footprint_root(text);
  if (!tree) return fail(refuse_argument("footprint_path", tree.error().message()));
  auto items = locate_top_level_items(text, tree->root());
  if (!items) return fail(refuse_argument("footprint_path", items.error().message()));
  auto existing = read_footprint_models(*items);
  if (!existing) return fail(refuse_argument("footprint_path", existing.error().message()));

  // The list the file should hold after the write. Appended models come after the existing ones,
  // and the read-back comparison depends on that order.
  std::vector<FootprintModel> target;
  if (mode == EditMode::Append) target = *existing;
  target.insert(target.end(), requested.begin(), requested.end());
  // Counts the models present before the edit, also when they are about to be removed.
  const std::size_t matched = existing->size();

  std::string new_text = rewrite_model_items(text, *items, mode, requested);
  // Appending nothing, or replacing models with ones that produce the same bytes, ends here: no
  // hook runs, nothing is written, and the result is marked unchanged.
  if (new_text == text) return FootprintModelsEdit{false, matched, std::move(*existing)};

  run_before_commit_hook(path);
  // The guarded write receives the text read at the start along with the new text, so that text
  // must stay unmodified up to here.
  TOLVANE_TRY(commit_guarded_write(path, sexp::DocumentKind::footprint, text, std::move(new_text), kOperation));
  TOLVANE_ASSIGN_OR_RETURN(auto back, verify_footprint_readback(path, kOperation));
  auto unconfirmed = [&](std::string reason) {
    return fail(write_unconfirmed(path, kOperation, std::move(reason)));
  };
  auto back_tree = parse_footprint_root(back);
  if (!back_tree) return unconfirmed("the file read back after writing " + back_tree.error().message());
  auto back_items = locate_top_level_items(back, back_tree->root());
  if (!back_items) return unconfirmed("in the file read back after writing, " + back_items.error().message());
  auto back_models = read_footprint_models(*back_items);
  if (!back_models) return unconfirmed("in the file read back after writing, " + back_models.error().message());
  if (!footprint_models_equal(*back_models, target))
    return unconfirmed("the models read back after writing are not the ones intended");
  return FootprintModelsEdit{true, matched, std::move(*back_models)};
}

}  // namespace tolvane::core::footprint
