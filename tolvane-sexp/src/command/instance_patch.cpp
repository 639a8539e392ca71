/*
 * Gives placed symbols a reference and unit for one project and path where they have none yet. The
 * command builder goes through the symbols, skips those that already have the entry and passes the
 * text of each other one to the patcher. The patcher finds the innermost list that already exists,
 * be it the project, the instances or the symbol itself, and inserts the missing lines before its
 * closing parenthesis, indented to match. Working on text rather than on the tree leaves the other
 * bytes of the symbol as they were.
 */
#include "tolvane_sexp/instance_patch.hpp"

#include "../schematic/common.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/command_builders.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::sexp {

using schematic_detail::element_text;

namespace {

bool is_white(std::string_view s) { return tolvane::text::trim_unicode(s).empty(); }

std::unexpected<Error> no_closing_paren() {
  return fail_sexp(SexpError::InvalidValue{"S-expression block has no closing parenthesis"});
}

std::string indent_unit(std::string_view k) {
  // A closing parenthesis with no indentation tells nothing about the style, so a tab is assumed;
  // indentation of blanks without a tab gives steps of two spaces.
  return k.empty() || k.find('\t') != std::string_view::npos ? "\t" : "  ";
}

std::string quoted(std::string_view text) { return "\"" + escape_sexp_string(text) + "\""; }

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// The first direct child span of the list named `head` at the start of
// `text` that parses as a list passing `accept`.
template <typename Accept>
std::optional<Span> first_child(std::string_view text, std::string_view head, Accept accept) {
  for (const Span& s : child_list_spans(text, head)) {
    auto parsed = sexp_parse(text.substr(s.begin, s.end - s.begin));
    if (parsed && parsed->root().is_list() && accept(parsed->root())) return s;
  }
  return std::nullopt;
}

bool second_element_is(SexpNode list, std::string_view value) {
  auto v = element_text(list, 1);
  return v && *v == value;
}

}  // namespace

// Gives the start of the last ")"'s line when only blanks stand before it, otherwise the position
// of the ")" itself: 3 for "(a\n\t)", and 6 for "(a (b))".
Result<std::size_t> closing_paren_insert_point(std::string_view t) {
  std::size_t close = t.rfind(')');
  if (close == std::string_view::npos) return no_closing_paren();
  // With the parenthesis at 0, `close - 1` would wrap round and search the whole text.
  std::size_t lf = close == 0 ? std::string_view::npos : t.rfind('\n', close - 1);
  std::size_t line = lf == std::string_view::npos ? 0 : lf + 1;
  return is_white(t.substr(line, close - line)) ? line : close;
}

// For a `p` from `closing_paren_insert_point` the text up to the parenthesis is blank, or empty
// when `p` is the parenthesis, so the error can only meet other positions.
Result<std::string_view> closing_paren_indent(std::string_view t, std::size_t p) {
  std::size_t close = t.find(')', p);
  if (close == std::string_view::npos) return no_closing_paren();
  std::string_view k = t.substr(p, close - p);
  if (!is_white(k)) return fail_sexp(SexpError::InvalidValue{"S-expression closing parenthesis is not on its own line"});
  return k;
}

bool symbol_has_instance(SexpNode symbol, std::string_view project, std::string_view path) {
  auto instances = sexp_find_child(symbol, "instances");
  if (!instances) return false;
  for (SexpNode p : sexp_children_named(*instances, "project")) {
    if (p.size() < 2 || !second_element_is(p, project)) continue;
    for (SexpNode q : sexp_children_named(p, "path")) {
      if (q.size() >= 2 && second_element_is(q, path)) return true;
    }
  }
  return false;
}

std::optional<std::string> symbol_property_value(SexpNode symbol, std::string_view name) {
  for (SexpNode p : sexp_children_named(symbol, "property")) {
    if (p.size() < 2 || !second_element_is(p, name)) continue;
    auto v = element_text(p, 2);
    // The first property of that name settles the answer, even when it has no value.
    if (!v) return std::nullopt;
    return std::string(*v);
  }
  return std::nullopt;
}

// Does not look for an existing entry: called for a project and path the symbol already has, it
// would add a second one. `symbol_has_instance` must be asked first.
Result<std::string> patch_symbol_instance_text(std::string_view s, std::string_view project, std::string_view path,
                                               std::string_view reference, std::uint32_t unit) {
  const std::string q_project = quoted(project), q_path = quoted(path), q_reference = quoted(reference);
  const std::string unit_text = std::to_string(unit);

  auto instances = first_child(s, "symbol", [](SexpNode n) { return n.has_head("instances"); });
  Span block{0, s.size()};
  std::vector<std::pair<int, std::string>> lines;  // (depth below the base, text)
  std::string base;
  std::string unit_step;
  std::size_t point = 0;

  auto locate = [&](Span b) -> Status {
    std::string_view bt = s.substr(b.begin, b.end - b.begin);
    TOLVANE_ASSIGN_OR_RETURN(auto p, closing_paren_insert_point(bt));
    TOLVANE_ASSIGN_OR_RETURN(auto k, closing_paren_indent(bt, p));
    block = b;
    // `p` counts from the start of the block, while the edit at the end needs an offset into `s`.
    point = b.begin + p;
    base = std::string(k);
    unit_step = indent_unit(k);
    return ok();
  };

  if (!instances) {
    TOLVANE_TRY(locate(Span{0, s.size()}));
    auto children = child_list_spans(s, "symbol");
    // The new list is a sibling of the symbol's children, so it takes the first child's
    // indentation; the closing parenthesis's, one step deeper, serves only when there are none.
    std::string h = children.empty() ? base + unit_step : std::string(line_indent_before(s, children.front().begin));
    base = h;
    lines = {{0, "(instances"},
             {1, "(project " + q_project},
             {2, "(path " + q_path},
             {3, "(reference " + q_reference + ")"},
             {3, "(unit " + unit_text + ")"},
             {2, ")"},
             {1, ")"},
             {0, ")"}};
  } else {
    std::string_view inst_text = s.substr(instances->begin, instances->end - instances->begin);
    auto proj = first_child(inst_text, "instances",
                            [&](SexpNode n) { return n.has_head("project") && second_element_is(n, project); });
    if (proj) {
      // The project's span is relative to the text of the instances list, so that list's start is
      // added.
      TOLVANE_TRY(locate(Span{instances->begin + proj->begin, instances->begin + proj->end}));
      // Depths begin at 1 here because the base is the indentation of the enclosing list's own
      // closing parenthesis, and its children sit one step further in.
      lines = {{1, "(path " + q_path}, {2, "(reference " + q_reference + ")"}, {2, "(unit " + unit_text + ")"}, {1, ")"}};
    } else {
      TOLVANE_TRY(locate(*instances));
      lines = {{1, "(project " + q_project},
               {2, "(path " + q_path},
               {3, "(reference " + q_reference + ")"},
               {3, "(unit " + unit_text + ")"},
               {2, ")"},
               {1, ")"}};
    }
  }

  // When the closing parenthesis shares its line with other text, a line break must come first.
  // Each inserted line ends in one, so the parenthesis ends up on a line of its own.
  std::string inserted = point > block.begin && s[point - 1] == '\n' ? "" : "\n";
  for (const auto& [depth, text] : lines) inserted += base + repeat(unit_step, depth) + text + "\n";
  return apply_edits(std::string(s), {Edit{std::move(inserted), point, point}});
}

Result<std::optional<SchematicCommand>> instance_patch_command(std::string_view text,
                                                               const std::vector<SexpItemSummary>& items,
                                                               std::string_view project, std::string_view path,
                                                               std::string label,
                                                               const InstanceReferenceOf& reference_of) {
  std::vector<SchematicItemChange> changes;
  for (const SexpItemSummary& item : items) {
    if (item.kind != "symbol") continue;
    TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp_parse(item.text));
    SexpNode sym = tree.root();
    if (!sexp_find_child(sym, "lib_id")) continue;
    if (symbol_has_instance(sym, project, path)) continue;
    // Asked only after the skips above, so a symbol that needs no patch may lack a UUID.
    if (!item.uuid) return fail_sexp(SexpError::MissingNode{"placed symbol UUID for instance patch"});
    std::string reference = symbol_property_value(sym, "Reference").value_or("");
    if (reference_of) reference = reference_of(sym, reference);
    // A unit that is missing or does not read as a number counts as 1.
    std::uint32_t unit = 1;
    if (auto u = sexp_find_child(sym, "unit")) {
      if (auto v = element_text(*u, 1)) unit = schematic_detail::parse_u32_decimal(*v).value_or(1);
    }
    TOLVANE_ASSIGN_OR_RETURN(auto patched, patch_symbol_instance_text(item.text, project, path, reference, unit));
    changes.push_back({*item.uuid, std::string(item.text), std::move(patched), ItemPlacement::at_end()});
  }
  // Nothing to patch is a success without a command; a command with no changes would be refused by
  // its validation.
  if (changes.empty()) return std::optional<SchematicCommand>{};
  TOLVANE_ASSIGN_OR_RETURN(auto command, command_from_changes(text, items, std::move(label), std::move(changes)));
  return std::optional<SchematicCommand>{std::move(command)};
}

}  // namespace tolvane::sexp
