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
#include <unordered_map>
#include <vector>

#include "tolvane_core/schematic/target_error.hpp"
#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/node.hpp"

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

// The same index over a parsed schematic (the children of its kicad_sch
// root), its items as nodes of the tree: no text is copied or parsed again,
// for edits that keep the tree of the whole sheet at hand.
struct TreeSchematicItem {
  std::string_view kind;
  sexp::SexpNode node;
};
using SchematicTreeIndex = std::unordered_map<std::string_view, TreeSchematicItem>;
std::expected<SchematicTreeIndex, SchematicTargetError> index_schematic_tree_by_uuid(
    const std::filesystem::path& schematic, sexp::SexpNode root);

// The points in order, each dropped when an earlier kept one lies within
// 0.01 mm of it on both axes.
std::vector<sexp::Point> unique_points(std::span<const sexp::Point> points);

}  // namespace tolvane::core
