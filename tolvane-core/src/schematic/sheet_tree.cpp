#include "sheet_tree.hpp"

#include <charconv>
#include <utility>

#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core {
namespace {

std::optional<std::uint32_t> plain_number(std::string_view text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<SheetTree> read_sheet_tree(const std::filesystem::path& path, std::string text) {
  std::string indent = schematic::detect_indent_unit(text);
  auto tree = sexp::sexp_parse_owned(std::move(text));
  if (!tree) return std::nullopt;
  const sexp::SexpNode root = tree->root();
  auto items = index_schematic_tree_by_uuid(path, root);
  if (!items) return std::nullopt;
  // What the model refuses anywhere in the file (a keyword given as a quoted
  // string, uuid lists that are not one value each, lists nested deeper than
  // its reader takes) leaves the edit to the model, which says why.
  if (!schematic::model_reads_like_tree(root)) return std::nullopt;
  std::optional<std::uint32_t> version;
  std::size_t versions = 0;
  bool head = true;
  for (sexp::SexpNode item : root) {
    if (std::exchange(head, false) || !item.is_list()) continue;
    if (!item.has_head("version")) continue;
    auto v = item.element(1);
    if (++versions > 1 || item.size() != 2 || !v->is_atom()) return std::nullopt;
    version = plain_number(v->text());
    if (!version) return std::nullopt;
  }
  return SheetTree{std::move(*tree), std::move(*items), std::move(indent), version};
}

std::optional<ReplacedItems> index_after_replacements(const SheetTree& before,
                                                      const std::vector<sexp::SchematicItemChange>& changes) {
  ReplacedItems out;
  out.trees.reserve(changes.size());
  std::vector<std::pair<std::string_view, TreeSchematicItem>> replaced;
  for (const sexp::SchematicItemChange& change : changes) {
    if (!change.before || !change.after) return std::nullopt;
    auto it = before.items.find(change.uuid);
    // An item whose UUID others carry is left to the whole text's proof,
    // which says so.
    if (it == before.items.end() || !it->second.repeats.empty() || it->second.node.source_text() != *change.before)
      return std::nullopt;
    auto tree = sexp::sexp_parse(*change.after);
    if (!tree) return std::nullopt;
    const sexp::SexpNode item = tree->root();
    if (!item.is_list() || item.span().start != 0 || item.span().end != change.after->size()) return std::nullopt;
    // Indexed as index_schematic_tree_by_uuid indexes it, and checked as
    // read_sheet_tree checks it; a version list decides what the whole
    // sheet is written as, so it is never one of them.
    auto uuid = sexp::sexp_child_value(item, "uuid");
    auto first = item.element(0);
    const std::string_view kind = first && first->is_text() ? first->text() : std::string_view("unknown");
    if (!uuid || *uuid != change.uuid || kind != it->second.kind || kind == "version") return std::nullopt;
    if (!schematic::model_reads_child_like_tree(item)) return std::nullopt;
    // The views point into the tree's own copy of the text, which moves with it.
    replaced.push_back({*uuid, TreeSchematicItem{kind, item}});
    out.trees.push_back(std::move(*tree));
  }
  for (auto& [uuid, item] : replaced) out.items.insert_or_assign(uuid, item);
  return out;
}

std::optional<schematic::SchematicNode> model_node_of(const SheetTree& sheet, sexp::SexpNode item) {
  const sexp::ByteSpan span = item.span();
  std::size_t pos = span.start;
  auto node = schematic::parse_sexp_value(sheet.text().substr(0, span.end), pos, 1);
  if (!node || pos != span.end) return std::nullopt;
  return std::move(*node);
}

sexp::Edit rewrite_item_edit(const SheetTree& sheet, sexp::SexpNode item, const schematic::SchematicNode& node) {
  const sexp::ByteSpan span = item.span();
  return sexp::Edit{schematic::rewritten_root_child(sheet.text(), schematic::RootSpan{span.start, span.end}, node,
                                                    sheet.indent_unit, sheet.version),
                    span.start, span.end};
}

}  // namespace tolvane::core
