#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "tolvane_core/schematic/item_index.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::core {

std::expected<SchematicItemIndex, SchematicTargetError> index_schematic_items_by_uuid(
    const std::filesystem::path& schematic, std::string_view text) {
  std::vector<sexp::Span> spans = sexp::child_list_spans(text, "kicad_sch");
  if (spans.empty()) return std::unexpected(target_error_reason(schematic, "the kicad_sch root is missing or malformed"));
  SchematicItemIndex index;
  for (const sexp::Span& span : spans) {
    std::string_view item = text.substr(span.begin, span.end - span.begin);
    auto tree = sexp::sexp_parse(item);
    if (!tree) return std::unexpected(target_error_from_parse(schematic, tree.error()));
    sexp::SexpNode node = tree->root();
    auto uuid = sexp::sexp_child_value(node, "uuid");
    if (!uuid) continue;
    std::string kind = "unknown";
    if (auto first = node.element(0); first && first->is_text()) kind = std::string(first->text());
    auto [it, inserted] = index.try_emplace(std::string(*uuid), IndexedSchematicItem{kind, std::string(item)});
    if (!inserted) it->second.repeats.push_back({std::move(kind), std::string(item)});
  }
  return index;
}

std::expected<SchematicTreeIndex, SchematicTargetError> index_schematic_tree_by_uuid(
    const std::filesystem::path& schematic, sexp::SexpNode root) {
  if (!root.has_head("kicad_sch"))
    return std::unexpected(target_error_reason(schematic, "the kicad_sch root is missing or malformed"));
  SchematicTreeIndex index;
  // Sized once for every child: a large sheet holds tens of thousands.
  index.reserve(root.size());
  bool head = true;
  for (sexp::SexpNode node : root) {
    if (std::exchange(head, false) || !node.is_list()) continue;
    auto uuid = sexp::sexp_child_value(node, "uuid");
    if (!uuid) continue;
    std::string_view kind = "unknown";
    if (auto first = node.element(0); first && first->is_text()) kind = first->text();
    auto [it, inserted] = index.try_emplace(*uuid, TreeSchematicItem{kind, node});
    if (!inserted) it->second.repeats.push_back(node);
  }
  return index;
}

namespace {

// "no_connect at (115.57, 80.01)": an item by its kind and its first point.
std::string item_description(sexp::SexpNode node) {
  std::string kind = "unknown";
  if (auto first = node.element(0); first && first->is_text()) kind = std::string(first->text());
  std::optional<sexp::Point> at;
  if (auto item_at = sexp::node_at(node)) at = sexp::Point{item_at->x, item_at->y};
  else if (auto segment = sexp::read_segment(node)) at = sexp::Point{segment->x1, segment->y1};
  if (!at) return kind;
  return kind + " at (" + sexp::shortest_decimal(at->x) + ", " + sexp::shortest_decimal(at->y) + ")";
}

SchematicTargetError repeated_uuid_error(std::string_view uuid, std::vector<std::string> items) {
  return SchematicTargetError::ambiguous(
      "schematic UUID " + std::string(uuid) + " (KiCad reads the file, but an edit addressed to the UUID could land "
                                              "on any of the items that carry it)",
      std::move(items));
}

}  // namespace

std::optional<SchematicTargetError> repeated_uuid_refusal(std::string_view uuid, const IndexedSchematicItem& item) {
  if (item.repeats.empty()) return std::nullopt;
  std::vector<std::string> items;
  const auto describe = [&](std::string_view kind, std::string_view text) {
    auto tree = sexp::sexp_parse(text);
    items.push_back(tree ? item_description(tree->root()) : std::string(kind));
  };
  describe(item.kind, item.text);
  for (const RepeatedSchematicItem& r : item.repeats) describe(r.kind, r.text);
  return repeated_uuid_error(uuid, std::move(items));
}

std::optional<SchematicTargetError> repeated_uuid_refusal(std::string_view uuid, const TreeSchematicItem& item) {
  if (item.repeats.empty()) return std::nullopt;
  std::vector<std::string> items{item_description(item.node)};
  for (sexp::SexpNode r : item.repeats) items.push_back(item_description(r));
  return repeated_uuid_error(uuid, std::move(items));
}

std::vector<sexp::Point> unique_points(std::span<const sexp::Point> points) {
  // Kept points are bucketed in cells twice the tolerance wide, so each point
  // is checked against the few kept points of its own and the neighbouring
  // cells, not against all of them.
  constexpr double kTolerance = 0.01;
  auto cell = [](double v) { return static_cast<long long>(std::floor(v / (2 * kTolerance))); };
  auto key = [](long long cx, long long cy) { return (static_cast<unsigned long long>(cx) * 0x9E3779B97F4A7C15ull) ^ static_cast<unsigned long long>(cy); };
  std::unordered_multimap<unsigned long long, std::size_t> cells;
  std::vector<sexp::Point> kept;
  for (const sexp::Point& p : points) {
    long long cx = cell(p.x), cy = cell(p.y);
    bool duplicate = false;
    for (long long dx = -1; dx <= 1 && !duplicate; ++dx) {
      for (long long dy = -1; dy <= 1 && !duplicate; ++dy) {
        auto [first, last] = cells.equal_range(key(cx + dx, cy + dy));
        for (auto it = first; it != last; ++it) {
          const sexp::Point& q = kept[it->second];
          if (std::fabs(q.x - p.x) <= kTolerance && std::fabs(q.y - p.y) <= kTolerance) {
            duplicate = true;
            break;
          }
        }
      }
    }
    if (duplicate) continue;
    cells.emplace(key(cx, cy), kept.size());
    kept.push_back(p);
  }
  return kept;
}

schematic::SchResult<schematic::SchematicNode> model_node_of_item(sexp::SexpNode item, std::size_t lists_around) {
  // A text this reader read the model's reads alike: both take only space,
  // tab, CR and LF between elements, and a byte the model keeps inside an
  // atom where this reader ends one (a vertical tab, a form feed, a Unicode
  // space) fails this reader's parse. The model's depth limit alone is left,
  // past which its own read gives its refusal.
  const std::size_t levels = schematic::kMaxNestingDepth - std::min(lists_around, schematic::kMaxNestingDepth - 1);
  if (item.nests_deeper_than(levels)) return schematic::parse_model_node(item.source_text(), lists_around);
  return schematic::node_of(item);
}

}  // namespace tolvane::core
