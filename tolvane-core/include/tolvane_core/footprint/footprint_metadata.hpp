// A library footprint's description, keywords and fabrication attributes:
// the `descr`, `tags` and `attr` items, read, rewritten in place and inserted
// where KiCad itself puts them.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"

namespace tolvane::core {

// The attribute words this program knows, in the order it writes them.
inline constexpr std::array<std::string_view, 8> kFootprintAttributes = {
    "smd", "through_hole", "board_only", "exclude_from_pos_files", "exclude_from_bom", "allow_missing_courtyard",
    "dnp", "allow_soldermask_bridges"};

// What the caller asked for; a field supplied empty removes its item.
struct FootprintMetadataRequest {
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<std::string>> attributes;
};

// What a footprint file holds.
struct FootprintMetadata {
  std::optional<std::size_t> descr_item;
  std::optional<std::size_t> tags_item;
  std::optional<std::size_t> attr_item;
  std::vector<TopLevelItem> items;
  std::optional<std::string> description;  // absent when missing or empty
  std::vector<std::string> tags;
  std::vector<std::string> attributes;  // in file order
};

struct RenderedMetadata {
  std::string text;
  std::vector<std::string> changed_fields;  // "description", "tags", "attributes"
};

// One of kFootprintAttributes, exactly.
bool is_footprint_attribute(std::string_view word);

Result<FootprintMetadata> read_footprint_metadata(std::string_view text, sexp::SexpNode root);
Result<std::optional<std::size_t>> find_unique_item(const std::vector<TopLevelItem>& items,
                                                                        std::string_view head);
RenderedMetadata render_footprint_metadata(std::string_view text, const FootprintMetadata& metadata,
                                           const FootprintMetadataRequest& request);
bool same_word_set(const std::vector<std::string>& a, const std::vector<std::string>& b);

// A metadata edit done: whether the file was written, the fields that
// changed, and the description, keywords and attributes the file now holds.
struct FootprintMetadataEdit {
  bool written = false;
  std::vector<std::string> changed_fields;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::vector<std::string> attributes;
};

// The whole metadata edit of the footprint file at `path` (already checked to
// be one): the locked read, the plan, the guarded write and the read-back
// that proves the file holds the request. A refusal is an Error carrying its
// answer; nothing is written when nothing changes.
Result<FootprintMetadataEdit> edit_footprint_metadata(const std::filesystem::path& path,
                                                      const FootprintMetadataRequest& request);

}  // namespace tolvane::core
