/*
 * Parses a sheet once and works on a few of its top-level items by byte position, giving an empty
 * result wherever the shortcut cannot be shown to hold. A SheetTree is built first.
 * in_place_changes then compares its text with an edited text and yields the changes with their
 * parsed trees, and index_after_replacements turns such changes into index entries.
 * rewrite_item_edit goes from a model node back to a text edit. Nodes and string views point into
 * a tree's text, so the tree has to outlive them.
 */
#include "sheet_tree.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "tolvane_platform/text.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::core {
namespace {

// The whole text has to be consumed: "42" gives 42, while "42a" stops early, "" and "-1" hold no
// unsigned digits, and "4294967296" overflows 32 bits; all four give none.
std::optional<std::uint32_t> plain_number(std::string_view text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<SheetTree> read_sheet_tree(const std::filesystem::path& path, std::string text) {
  auto tree = sexp::sexp_parse_owned(std::move(text));
  if (!tree) return std::nullopt;
  return sheet_tree_of(path, std::move(*tree));
}

std::optional<SheetTree> sheet_tree_of(const std::filesystem::path& path, sexp::SexpTree parsed) {
  // take_sheet_tree wants an optional it can empty. This one is local, so on a refusal the tree is
  // gone, unlike for a caller of take_sheet_tree itself.
  std::optional<sexp::SexpTree> tree(std::move(parsed));
  return take_sheet_tree(path, tree);
}

std::optional<SheetTree> take_sheet_tree(const std::filesystem::path& path, std::optional<sexp::SexpTree>& tree) {
  if (!tree) return std::nullopt;
  std::string indent = schematic::detect_indent_unit(tree->text());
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
    // The exchange is true for the first element alone, which skips the root list's own keyword.
    if (std::exchange(head, false) || !item.is_list()) continue;
    if (!item.has_head("version")) continue;
    auto v = item.element(1);
    // The size is tested before `v` is dereferenced, since a bare (version) has no element 1. A
    // second version list is refused even if it repeats the first; a sheet with none passes and
    // leaves `version` empty.
    if (++versions > 1 || item.size() != 2 || !v->is_atom()) return std::nullopt;
    version = plain_number(v->text());
    if (!version) return std::nullopt;
  }
  // Nothing is moved out of `tree` until every check has passed, so each earlier return leaves the
  // caller's tree whole. The index built above holds nodes of this tree and relies on their
  // staying valid across the move.
  SheetTree out{std::move(*tree), std::move(*items), std::move(indent), version};
  // Moving the value out leaves the optional engaged around a moved-from tree; the reset makes it
  // plainly empty for the caller.
  tree.reset();
  return out;
}

std::optional<InPlaceChanges> in_place_changes(const SheetTree& sheet, std::string_view prospective,
                                               const std::vector<std::string>& uuids) {
  struct Placed {
    const std::string* uuid;
    sexp::SexpNode node;
  };
  std::vector<Placed> items;
  items.reserve(uuids.size());
  for (const std::string& uuid : uuids) {
    auto it = sheet.items.find(uuid);
    if (it == sheet.items.end()) return std::nullopt;
    items.push_back({&uuid, it->second.node});
  }
  if (items.empty()) return std::nullopt;
  const std::string_view base = sheet.text();
  // Positions are sorted rather than the items, so results keep the order of `uuids`. Items
  // starting at bytes 300 and 100 give the order 1, 0, and `after` is still filled by original
  // position.
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return items[a].node.span().start < items[b].node.span().start; });
  // Walked in text order: the bytes before each item stand unchanged in the
  // prospective text, and the item's new text is the one list that opens
  // there.
  std::vector<std::string_view> after(items.size());
  std::size_t in_base = 0, in_prospective = 0;
  for (std::size_t i : order) {
    const sexp::Span span{items[i].node.span().start, items[i].node.span().end};
    // An item that begins before the previous one ended is nested in it or named twice. Refusing
    // it also keeps the subtraction below from wrapping around.
    if (span.begin < in_base || span.end <= span.begin || span.end > base.size()) return std::nullopt;
    if (sexp::list_span_at(base, span.begin) != std::optional<sexp::Span>(span)) return std::nullopt;
    const std::string_view gap = base.substr(in_base, span.begin - in_base);
    // A prospective text that ends too soon gives a shorter piece here, which differs from the gap
    // and is refused.
    if (prospective.substr(in_prospective, gap.size()) != gap) return std::nullopt;
    in_prospective += gap.size();
    auto now = sexp::list_span_at(prospective, in_prospective);
    if (!now) return std::nullopt;
    after[i] = prospective.substr(now->begin, now->end - now->begin);
    in_base = span.end;
    in_prospective = now->end;
  }
  // Without this comparison an edit after the last named item would go unnoticed.
  if (base.substr(in_base) != prospective.substr(in_prospective)) return std::nullopt;

  // A command's texts must each carry its target's UUID, one not blank, and
  // name each target once.
  const auto carries = [](sexp::SexpNode root, std::string_view uuid) {
    if (!root.is_list() || root.empty()) return false;
    auto v = sexp::sexp_child_value(root, "uuid");
    return v && *v == uuid && !text::trim_unicode(*v).empty();
  };
  std::set<std::string_view> targets;
  InPlaceChanges out;
  out.changes.reserve(items.size());
  out.trees.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string& uuid = *items[i].uuid;
    if (!targets.insert(uuid).second || !carries(items[i].node, uuid)) return std::nullopt;
    const std::string_view new_text = after[i];
    auto tree = sexp::sexp_parse(new_text);
    // The root has to span the new text from its first byte to its last, so nothing stands beside
    // the list. index_after_replacements asks the same of the trees handed to it.
    if (!tree || !tree->root().is_list() || tree->root().span().start != 0 ||
        tree->root().span().end != new_text.size() || !carries(tree->root(), uuid))
      return std::nullopt;
    out.changes.push_back({uuid, std::string(items[i].node.source_text()), std::string(new_text),
                           sexp::ItemPlacement::at_end()});
    // Pushed in step with the change, so trees[i] belongs to changes[i], the pairing
    // index_after_replacements expects of `parsed`.
    out.trees.push_back(std::move(*tree));
  }
  return out;
}

std::optional<ReplacedItems> index_after_replacements(const SheetTree& before,
                                                      const std::vector<sexp::SchematicItemChange>& changes) {
  std::vector<sexp::SexpTree> parsed;
  parsed.reserve(changes.size());
  for (const sexp::SchematicItemChange& change : changes) {
    // A change without new text removes its item, which is no replacement. A missing old text is
    // caught by the overload called below.
    if (!change.after) return std::nullopt;
    auto tree = sexp::sexp_parse(*change.after);
    if (!tree) return std::nullopt;
    parsed.push_back(std::move(*tree));
  }
  return index_after_replacements(before, changes, std::move(parsed));
}

std::optional<ReplacedItems> index_after_replacements(const SheetTree& before,
                                                      const std::vector<sexp::SchematicItemChange>& changes,
                                                      std::vector<sexp::SexpTree> parsed) {
  if (parsed.size() != changes.size()) return std::nullopt;
  ReplacedItems out;
  out.trees.reserve(changes.size());
  std::vector<std::pair<std::string_view, TreeSchematicItem>> replaced;
  for (std::size_t k = 0; k < changes.size(); ++k) {
    const sexp::SchematicItemChange& change = changes[k];
    if (!change.before || !change.after) return std::nullopt;
    auto it = before.items.find(change.uuid);
    // An item whose UUID others carry is left to the whole text's proof,
    // which says so.
    if (it == before.items.end() || !it->second.repeats.empty() || it->second.node.source_text() != *change.before)
      return std::nullopt;
    sexp::SexpTree& tree = parsed[k];
    const sexp::SexpNode item = tree.root();
    // Ties each handed-in tree to its change: a tree of other text, or trees in another order,
    // would index the wrong item.
    if (tree.text() != *change.after) return std::nullopt;
    if (!item.is_list() || item.span().start != 0 || item.span().end != change.after->size()) return std::nullopt;
    // Indexed as index_schematic_tree_by_uuid indexes it, and checked as
    // read_sheet_tree checks it; a version list decides what the whole
    // sheet is written as, so it is never one of them.
    auto uuid = sexp::sexp_child_value(item, "uuid");
    auto first = item.element(0);
    // An item that does not open with a text element is of kind "unknown". The kind must equal the
    // old one, so a replacement cannot turn one sort of item into another.
    const std::string_view kind = first && first->is_text() ? first->text() : std::string_view("unknown");
    if (!uuid || *uuid != change.uuid || kind != it->second.kind || kind == "version") return std::nullopt;
    if (!schematic::model_reads_child_like_tree(item)) return std::nullopt;
    // The views point into the tree's own copy of the text, which moves with it.
    replaced.push_back({*uuid, TreeSchematicItem{kind, item}});
    out.trees.push_back(std::move(tree));
  }
  // Only the changed items are entered. Should two changes name one UUID, the later entry stands.
  for (auto& [uuid, item] : replaced) out.items.insert_or_assign(uuid, item);
  return out;
}

std::optional<schematic::SchematicNode> model_node_of(const SheetTree&, sexp::SexpNode item) {
  auto node = model_node_of_item(item, 1);
  if (!node) return std::nullopt;
  return std::move(*node);
}

sexp::Edit rewrite_item_edit(const SheetTree& sheet, sexp::SexpNode item, const schematic::SchematicNode& node) {
  // The offsets count bytes of the sheet's text as parsed. Once an earlier item in that text has
  // been rewritten to another length, they no longer fit the result.
  const sexp::ByteSpan span = item.span();
  return sexp::Edit{schematic::rewritten_root_child(sheet.text(), schematic::RootSpan{span.start, span.end}, node,
                                                    sheet.indent_unit, sheet.version),
                    span.start, span.end};
}

}  // namespace tolvane::core
