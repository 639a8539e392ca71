// The 3D-model items of one library footprint file added, replaced or removed
// as byte-range edits, written only when the file still holds what was read,
// and read back to be exactly the intended list.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"

namespace tolvane::core::footprint {

// One model entry, as requested or as read from a file.
struct FootprintModel {
  ModelItemFields fields;
  double opacity = 1.0;
  bool hidden = false;
};

// Exact equality, entry by entry: path bytes, the nine numbers, opacity and
// the hidden flag. The lists must be of one length.
bool footprint_models_equal(std::span<const FootprintModel> a, std::span<const FootprintModel> b);

// The models of the located items, in file order, or why one cannot be read.
Result<std::vector<FootprintModel>> read_footprint_models(std::span<const TopLevelItem> items);

// The text with the existing models removed (replace, delete; each with the
// blanks before it) and the requested ones added after the last item.
std::string rewrite_model_items(std::string_view text, std::span<const TopLevelItem> items, EditMode mode,
                                std::span<const FootprintModel> requested);

struct FootprintModelsEdit {
  bool written = false;
  std::size_t matched = 0;             // the models the file held before
  std::vector<FootprintModel> models;  // the models it holds now
};

// The requested models written into the footprint file at `path` (already
// checked to be one) in the given mode, as byte-range edits under the guarded
// write, and read back to be exactly the intended list. A refusal is an Error
// carrying its answer; nothing is written when the text would
// not change.
Result<FootprintModelsEdit> edit_footprint_models(const std::filesystem::path& path, EditMode mode,
                                                  std::span<const FootprintModel> requested);

}  // namespace tolvane::core::footprint
