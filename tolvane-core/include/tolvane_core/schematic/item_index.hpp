// The top-level items of a schematic text by UUID, the index that deletion,
// read-back proofs and the component tools share; and the de-duplication of
// points that junction planning uses.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tolvane_core/schematic/target_error.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_schematic_editor/sexp.hpp"
#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core {

// One later top-level item that carries the UUID of an indexed one.
struct RepeatedSchematicItem {
  std::string kind;
  std::string text;
  friend bool operator==(const RepeatedSchematicItem&, const RepeatedSchematicItem&) = default;
};

struct IndexedSchematicItem {
  std::string kind;  // the item's head word (symbol, wire, ...); "unknown" without one
  std::string text;  // the item's own text
  // The later items that carry the same UUID, in file order: the item and
  // they compare as one, so that a proof that nothing else changed sees a
  // change to any of them.
  std::vector<RepeatedSchematicItem> repeats = {};
  friend bool operator==(const IndexedSchematicItem&, const IndexedSchematicItem&) = default;
};

// Ordered by UUID text.
using SchematicItemIndex = std::map<std::string, IndexedSchematicItem, std::less<>>;

// Every direct child of the first kicad_sch list that has a uuid, by uuid.
// KiCad reads a file whose items share a UUID (its pre-releases wrote some),
// so such a file is indexed as well, the first item under the UUID and the
// others as its repeats: only an edit addressed to that UUID is refused
// (repeated_uuid_refusal), since it could land on any of them.
std::expected<SchematicItemIndex, SchematicTargetError> index_schematic_items_by_uuid(
    const std::filesystem::path& schematic, std::string_view text);

// The same index over a parsed schematic (the children of its kicad_sch
// root), its items as nodes of the tree: no text is copied or parsed again,
// for edits that keep the tree of the whole sheet at hand.
struct TreeSchematicItem {
  std::string_view kind;
  sexp::SexpNode node;
  // The later items that carry the same UUID, in file order.
  std::vector<sexp::SexpNode> repeats = {};
};
using SchematicTreeIndex = std::unordered_map<std::string_view, TreeSchematicItem>;
std::expected<SchematicTreeIndex, SchematicTargetError> index_schematic_tree_by_uuid(
    const std::filesystem::path& schematic, sexp::SexpNode root);

// The schematic model's value of a node of a tree parsed by tolvane-sexp's
// reader (an item of the index above), as the model's reader reads the
// node's own text from inside `lists_around` lists, without parsing it again;
// the model's refusal where it refuses that text.
schematic::SchResult<schematic::SchematicNode> model_node_of_item(sexp::SexpNode item, std::size_t lists_around = 0);

// The refusal of an edit addressed to `uuid` when more than one item of the
// file carries it, naming each of them by its kind and place; none when the
// item is the only one.
std::optional<SchematicTargetError> repeated_uuid_refusal(std::string_view uuid, const IndexedSchematicItem& item);
std::optional<SchematicTargetError> repeated_uuid_refusal(std::string_view uuid, const TreeSchematicItem& item);

// The points in order, each dropped when an earlier kept one lies within
// 0.01 mm of it on both axes.
std::vector<sexp::Point> unique_points(std::span<const sexp::Point> points);

}  // namespace tolvane::core
