#include "tools/sch_components/sheet_tree.hpp"

#include <charconv>
#include <utility>

#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core {
namespace {

// Whether the first element after the head of `list` is an atom (`bare`) or
// any text.
bool value_reads(sexp::SexpNode list, bool bare) {
  auto v = list.element(1);
  return v && (bare ? v->is_atom() : v->is_text());
}

bool yes_or_no(sexp::SexpNode list) {
  auto v = list.element(1);
  return v && v->is_atom() && (v->text() == "yes" || v->text() == "no");
}

// What the model refuses to load in a top-level item, judged on the tree,
// and more strictly: every list of a name, not only the one the model reads.
bool item_loads(sexp::SexpNode item) {
  const std::string_view head = item.head().value_or("");
  const bool label = head == "label" || head == "net_label" || head == "global_label" || head == "hierarchical_label";
  const bool symbol = head == "symbol", sheet = head == "sheet";
  if (!label && !symbol && !sheet) return true;
  bool head_seen = false;
  for (sexp::SexpNode c : item) {
    if (!std::exchange(head_seen, true) || !c.is_list()) continue;
    const std::string_view name = c.head().value_or("");
    if (label && name == "shape" && !value_reads(c, true)) return false;
    if (symbol) {
      if (name == "mirror" && !value_reads(c, true)) return false;
      if (name == "lib_name" && !value_reads(c, false)) return false;
      if ((name == "exclude_from_sim" || name == "in_bom" || name == "on_board" || name == "dnp") && !yes_or_no(c))
        return false;
    }
    if (sheet && name == "pin") {
      auto pin_name = c.element(1);
      auto shape = c.element(2);
      if (!pin_name || !pin_name->is_text() || !shape || !shape->is_atom()) return false;
    }
  }
  return true;
}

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
  // What the model refuses anywhere in the file (uuid lists that are not one
  // value each, lists nested deeper than its reader takes) leaves the edit to
  // the model, which says why.
  if (!schematic::model_reads_like_tree(root)) return std::nullopt;
  std::optional<std::uint32_t> version;
  std::size_t versions = 0;
  bool head = true;
  for (sexp::SexpNode item : root) {
    if (std::exchange(head, false) || !item.is_list()) continue;
    if (!item_loads(item)) return std::nullopt;
    if (!item.has_head("version")) continue;
    auto v = item.element(1);
    if (++versions > 1 || item.size() != 2 || !v->is_atom()) return std::nullopt;
    version = plain_number(v->text());
    if (!version) return std::nullopt;
  }
  return SheetTree{std::move(*tree), std::move(*items), std::move(indent), version};
}

std::optional<ReplacedItems> index_after_replacements(const SheetTree& before, const sexp::SchematicCommand& command) {
  ReplacedItems out;
  out.trees.reserve(command.changes.size());
  std::vector<std::pair<std::string_view, TreeSchematicItem>> replaced;
  for (const sexp::SchematicItemChange& change : command.changes) {
    if (!change.before || !change.after) return std::nullopt;
    auto it = before.items.find(change.uuid);
    if (it == before.items.end() || it->second.node.source_text() != *change.before) return std::nullopt;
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
    if (!schematic::model_reads_child_like_tree(item) || !item_loads(item)) return std::nullopt;
    // The views point into the tree's own copy of the text, which moves with it.
    replaced.push_back({*uuid, TreeSchematicItem{kind, item}});
    out.trees.push_back(std::move(*tree));
  }
  out.items = before.items;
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
