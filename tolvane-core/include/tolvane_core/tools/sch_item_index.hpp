// The top-level items of a schematic text by UUID, the index that deletion,
// read-back proofs and the component tools share; and the de-duplication of
// points that junction planning uses.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tools/sch_target_error.hpp"
#include "tolvane_sexp/geometry.hpp"

namespace tolvane::core {

struct IndexedSchematicItem {
  std::string kind;  // the item's head word (symbol, wire, ...); "unknown" without one
  std::string text;  // the item's own text
  friend bool operator==(const IndexedSchematicItem&, const IndexedSchematicItem&) = default;
};

// Ordered by UUID text.
using SchematicItemIndex = std::map<std::string, IndexedSchematicItem, std::less<>>;

// Every direct child of the first kicad_sch list that has a uuid. A UUID
// given to two items is refused as ambiguous: an edit addressed to it could
// land on either.
std::expected<SchematicItemIndex, SchematicTargetError> index_schematic_items_by_uuid(
    const std::filesystem::path& schematic, std::string_view text);
inline std::expected<SchematicItemIndex, SchematicTargetError> top_level_items_by_uuid(
    const std::filesystem::path& schematic, std::string_view text) {
  return index_schematic_items_by_uuid(schematic, text);
}

// The points in order, each dropped when an earlier kept one lies within
// 0.01 mm of it on both axes.
std::vector<sexp::Point> unique_points(std::span<const sexp::Point> points);

}  // namespace tolvane::core
