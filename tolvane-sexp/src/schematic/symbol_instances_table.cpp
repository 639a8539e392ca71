#include "tolvane_sexp/symbol_instances_table.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "common.hpp"
#include "text_lines.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::sexp {

using schematic_detail::element_text;
using schematic_detail::parse_u32_decimal;

namespace {

// The children of an entry, in the order KiCad 6 writes them.
constexpr std::array<std::string_view, 4> kFields{"reference", "unit", "value", "footprint"};

std::optional<SexpNode> table_of(SexpNode root) { return sexp_find_child(root, "symbol_instances"); }

std::optional<std::string> text_child(SexpNode entry, std::string_view name) {
  auto c = sexp_find_child(entry, name);
  if (!c) return std::nullopt;
  auto v = element_text(*c, 1);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// A value written as the old one was: quoted, or bare where the old one was
// bare and the new one reads the same without quotes.
std::string value_token(std::string_view value, bool bare) {
  const bool plain = !value.empty() && value.find_first_of(" \t\r\n()\"\\") == std::string_view::npos;
  return bare && plain ? std::string(value) : quote_sexp_string(value);
}

std::string field_value_text(std::string_view field, const SymbolInstancesChange& change) {
  if (field == "reference") return quote_sexp_string(*change.reference);
  if (field == "unit") return std::to_string(*change.unit);
  if (field == "value") return quote_sexp_string(*change.value);
  return quote_sexp_string(*change.footprint);
}

bool change_sets(std::string_view field, const SymbolInstancesChange& change) {
  if (field == "reference") return change.reference.has_value();
  if (field == "unit") return change.unit.has_value();
  if (field == "value") return change.value.has_value();
  return change.footprint.has_value();
}

std::string_view line_indent(std::string_view text, std::size_t at) {
  std::size_t begin = text.rfind('\n', at == 0 ? 0 : at - 1);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  std::size_t end = begin;
  while (end < at && (text[end] == ' ' || text[end] == '\t')) ++end;
  return end == at ? text.substr(begin, end - begin) : std::string_view();
}

std::unexpected<Error> invalid(std::string what) { return fail_sexp(SexpError::InvalidValue{std::move(what)}); }

// Merges the changes of one path, later fields over earlier ones.
std::map<std::string, SymbolInstancesChange> by_path(std::span<const SymbolInstancesChange> changes) {
  std::map<std::string, SymbolInstancesChange> out;
  for (const SymbolInstancesChange& c : changes) {
    auto [it, fresh] = out.try_emplace(c.path, c);
    if (fresh) continue;
    SymbolInstancesChange& m = it->second;
    if (c.reference) m.reference = c.reference;
    if (c.unit) m.unit = c.unit;
    if (c.value) m.value = c.value;
    if (c.footprint) m.footprint = c.footprint;
  }
  return out;
}

}  // namespace

bool has_symbol_instances_table(SexpNode root) { return table_of(root).has_value(); }

std::vector<SymbolInstancesEntry> read_symbol_instances_table(SexpNode root) {
  std::vector<SymbolInstancesEntry> out;
  auto table = table_of(root);
  if (!table) return out;
  for (SexpNode entry : sexp_children_named(*table, "path")) {
    auto path = element_text(entry, 1);
    if (!path) continue;
    SymbolInstancesEntry e;
    e.path = std::string(*path);
    e.reference = text_child(entry, "reference");
    if (auto u = text_child(entry, "unit")) e.unit = parse_u32_decimal(*u);
    e.value = text_child(entry, "value");
    e.footprint = text_child(entry, "footprint");
    const ByteSpan s = entry.span();
    e.span = Span{s.start, s.end};
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<Edit>> symbol_instances_edits(std::string_view root_text,
                                                 std::span<const SymbolInstancesChange> changes) {
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp_parse(root_text));
  return symbol_instances_edits(root_text, tree.root(), changes);
}

Result<std::vector<Edit>> symbol_instances_edits(std::string_view root_text, SexpNode root,
                                                 std::span<const SymbolInstancesChange> changes) {
  auto table = table_of(root);
  if (!table) return invalid("the schematic has no symbol_instances table to record the part's uses in");
  TOLVANE_TRY(require_utf8_to_edit(root_text, "its symbol_instances table"));
  std::map<std::string_view, SexpNode> entries;
  std::vector<SexpNode> in_order;
  for (SexpNode entry : sexp_children_named(*table, "path")) {
    auto path = element_text(entry, 1);
    if (!path) continue;
    entries.emplace(*path, entry);
    in_order.push_back(entry);
  }
  // KiCad 6 records each use's value and footprint in its entry; some of the
  // development formats before it record only the reference and unit. An
  // entry is written as the table's own entries are.
  const auto table_holds = [&](std::string_view field) {
    return in_order.empty() || std::any_of(in_order.begin(), in_order.end(),
                                           [&](SexpNode n) { return sexp_find_child(n, field).has_value(); });
  };
  const bool values = table_holds("value"), footprints = table_holds("footprint");
  std::vector<Edit> edits;
  // New entries by where they go, in path order: two that go to one place
  // are written there one after the other.
  std::map<std::size_t, std::string> new_entries;
  for (const auto& [path, change] : by_path(changes)) {
    auto found = entries.find(path);
    if (found == entries.end()) {
      if (!change.reference || !change.unit)
        return invalid("a new symbol_instances entry for " + path + " needs a reference and a unit");
      if (in_order.empty()) return invalid("the symbol_instances table has no entry to place a new one beside");
      // Beside an entry KiCad wrote, in its layout: the entry's own line
      // indent and, for the line of its fields, the indent of its first child.
      const SexpNode model = in_order.front();
      const std::string_view text = root_text;
      const std::size_t model_open = model.span().start;
      const std::string indent(line_indent(text, model_open));
      std::string inner = indent + "  ";
      if (auto first = std::find_if(model.begin(), model.end(), [](SexpNode n) { return n.is_list(); });
          first != model.end()) {
        std::string_view i = line_indent(text, (*first).span().start);
        if (!i.empty()) inner = std::string(i);
      }
      std::string fields =
          "(reference " + quote_sexp_string(*change.reference) + ") (unit " + std::to_string(*change.unit) + ")";
      if (values) fields += " (value " + quote_sexp_string(change.value.value_or("")) + ")";
      if (footprints) fields += " (footprint " + quote_sexp_string(change.footprint.value_or("")) + ")";
      const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
      std::string entry_text = "(path " + quote_sexp_string(path) + eol + inner + fields + eol + indent + ")";
      // Before the first entry whose path sorts after it, else after the last.
      auto after = std::find_if(in_order.begin(), in_order.end(),
                                [&](SexpNode n) { return *element_text(n, 1) > std::string_view(path); });
      if (after != in_order.end()) {
        const std::size_t at = (*after).span().start;
        new_entries[at] += entry_text + eol + std::string(line_indent(text, at));
      } else {
        const std::size_t at = in_order.back().span().end;
        new_entries[at] += eol + std::string(line_indent(text, in_order.back().span().start)) + entry_text;
      }
      continue;
    }
    const SexpNode entry = found->second;
    // Where the last field before each one ends: a missing field goes there.
    std::size_t insert_at = (*entry.element(1)).span().end;
    for (std::string_view field : kFields) {
      auto child = sexp_find_child(entry, field);
      if (child && child->size() >= 2 && !(*child->element(1)).is_list()) {
        const SexpNode value = *child->element(1);
        if (change_sets(field, change)) {
          std::string token = field == "unit" ? std::to_string(*change.unit)
                              : field == "reference" ? value_token(*change.reference, value.is_atom())
                              : field == "value"     ? value_token(*change.value, value.is_atom())
                                                     : value_token(*change.footprint, value.is_atom());
          const ByteSpan s = value.span();
          if (root_text.substr(s.start, s.end - s.start) != token) edits.push_back(Edit{std::move(token), s.start, s.end});
        }
        insert_at = child->span().end;
      } else if (change_sets(field, change) && (field != "value" || values) && (field != "footprint" || footprints)) {
        edits.push_back(Edit{" (" + std::string(field) + " " + field_value_text(field, change) + ")", insert_at, insert_at});
      }
    }
  }
  for (auto& [at, text] : new_entries) edits.push_back(Edit{std::move(text), at, at});
  return edits;
}

Result<std::string> apply_symbol_instances_changes(std::string_view root_text,
                                                   std::span<const SymbolInstancesChange> changes) {
  TOLVANE_ASSIGN_OR_RETURN(auto edits, symbol_instances_edits(root_text, changes));
  return apply_edits_to_copy(root_text, std::move(edits));
}

Result<std::string> apply_symbol_instances_changes(std::string_view root_text, SexpNode root,
                                                   std::span<const SymbolInstancesChange> changes) {
  TOLVANE_ASSIGN_OR_RETURN(auto edits, symbol_instances_edits(root_text, root, changes));
  return apply_edits_to_copy(root_text, std::move(edits));
}

std::optional<std::string> symbol_instances_changes_moved(std::string_view root_text, SexpNode root,
                                                          std::string_view planned, std::string_view later) {
  // The one table of the root, as the plans find it.
  std::optional<SexpNode> table;
  for (SexpNode child : sexp_children_named(root, "symbol_instances")) {
    if (table) return std::nullopt;
    table = child;
  }
  if (!table) return std::nullopt;
  const ByteSpan span = table->span();
  const std::string_view bytes = root_text.substr(span.start, span.end - span.start);
  const std::size_t at = later.find(bytes);
  if (at == std::string_view::npos || later.find(bytes, at + 1) != std::string_view::npos) return std::nullopt;
  // The table and what follows it stand in the later text as read.
  if (later.substr(at) != root_text.substr(span.start)) return std::nullopt;
  // New entries take their indent from the lines of the table's entries, the
  // table's own first line among them, and their line ends from the text.
  const std::size_t read_line = detail::line_start(root_text, span.start), line = detail::line_start(later, at);
  if (root_text.substr(read_line, span.start - read_line) != later.substr(line, at - line) ||
      (root_text.find("\r\n") == std::string_view::npos) != (later.find("\r\n") == std::string_view::npos))
    return std::nullopt;
  // Only the table's bytes change.
  const std::size_t tail = root_text.size() - span.end;
  if (planned.size() < span.start + tail || planned.substr(0, span.start) != root_text.substr(0, span.start) ||
      planned.substr(planned.size() - tail) != root_text.substr(span.end))
    return std::nullopt;
  std::string out(later.substr(0, at));
  out += planned.substr(span.start, planned.size() - tail - span.start);
  out += later.substr(at + bytes.size());
  return out;
}

}  // namespace tolvane::sexp
