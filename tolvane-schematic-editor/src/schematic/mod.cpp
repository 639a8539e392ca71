/*
 * Builds a Schematic from a parsed root list and turns it back into text. add_root_child sends
 * each root child to a header field, a typed list or kept_nodes, and visit_root_entries replays
 * all of these in one fixed order. Saving goes through schematic_to_string, which works from the
 * stored revision text when that has root spans and otherwise serialises the whole tree. The add
 * functions at the end append new items to the typed lists.
 */
#include <cmath>
#include <cstdio>

#include "tolvane_schematic_editor/schematic.hpp"
#include "schematic/building.hpp"
#include "uuid.hpp"

namespace tolvane::schematic {
namespace {

void skip_line(std::string_view kind, const SchematicError& e) {
  std::string line = "[tolvane-schematic-editor] skipping " + std::string(kind) + ": " + e.message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Reads one item; a refused item is reported and kept raw in its place among
// the kept nodes, so that saving the model does not delete it from the file.
template <typename T, typename Reader>
void read_item(const SchematicNode& node, std::string_view kind, Reader reader, std::vector<T>& list,
               std::vector<SchematicNode>& kept, std::uint32_t source, bool report) {
  // The reader only sees a const node, so after a failure the node is still whole and can be kept.
  // The report flag silences the message only; the node is kept either way.
  auto item = reader(node);
  if (item) {
    item->source = source;
    list.push_back(std::move(*item));
    return;
  }
  if (report) skip_line(kind, item.error());
  kept.push_back(node);
}

// Empty only when the text is not a number; other values are forced into 32 bits. So 7.9 gives 7,
// -3 gives 0 and 5000000000 gives 4294967295. The range checks must come before the cast, because
// converting an out-of-range double to an integer is undefined.
std::optional<std::uint32_t> version_from(std::string_view v) {
  auto n = parse_number(v);
  if (!n) return std::nullopt;
  double d = *n;
  if (std::isnan(d) || d < 0) return 0;
  if (d > 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(std::trunc(d));
}

std::optional<std::string> text_value(const SchematicNode& n) {
  auto v = node_value(n);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

SchematicNode quoted_list(std::string_view head, const std::string& text) {
  return list_node(head, {SchematicNode::quoted(text)});
}

// Picks the kept nodes written after the header fields and before the items. is_section17 picks
// those written last, and the rest go between. A node has one head, so the three passes in
// visit_root_entries emit each kept node exactly once.
bool is_section6(const SchematicNode& n) {
  return n.is_list_named("lib_symbols") || n.is_list_named("title_block") || n.is_list_named("lib_text_vars");
}
bool is_section17(const SchematicNode& n) {
  return n.is_list_named("sheet_instances") || n.is_list_named("symbol_instances");
}

}  // namespace

Schematic new_schematic(std::filesystem::path path, std::string text) {
  Schematic s;
  // The indent must be detected before the text is moved into the revision below.
  s.indent_unit = detect_indent_unit(text);
  s.path = std::move(path);
  s.revision = RevisionText(std::move(text));
  return s;
}

// Called once per root child, in file order. Of repeated header lists the last readable one wins,
// while items accumulate in their lists.
void add_root_child(Schematic& s, SchematicNode c, std::uint32_t source, bool report) {
  std::string_view h = c.head();
  if (h.empty()) {
    s.kept_nodes.push_back(std::move(c));
  } else if (h == "version") {
    // A header list that does not read is kept as written and leaves an
    // earlier value standing, so that a save loses neither.
    auto v = node_value(c);
    auto version = v ? version_from(*v) : std::nullopt;
    if (version) s.version = version;
    else s.kept_nodes.push_back(c);
  } else if (h == "generator" || h == "generator_version" || h == "uuid") {
    auto& field = h == "generator" ? s.generator : h == "uuid" ? s.uuid : s.generator_version;
    auto v = text_value(c);
    if (v) field = std::move(v);
    else s.kept_nodes.push_back(c);
  } else if (h == "paper") {
    if (auto v = text_value(c)) {
      s.paper = std::move(v);
      // Skips the head and the value just stored. (paper "User" 100 200) gives paper "User" with
      // 100 and 200 as extras. Using assign also clears the extras of an earlier paper list.
      s.paper_extra.assign(c.children.begin() + 2, c.children.end());
    } else {
      s.kept_nodes.push_back(c);
    }
  } else if (h == "symbol") {
    read_item(c, "symbol", symbol_from_node, s.symbols, s.kept_nodes, source, report);
  } else if (h == "wire") {
    read_item(c, "wire", wire_from_node, s.wires, s.kept_nodes, source, report);
  } else if (h == "text") {
    read_item(c, "text", text_from_node, s.texts, s.kept_nodes, source, report);
  } else if (h == "label" || h == "net_label") {
    // A net_label is stored as an ordinary label, so it is saved under the head label.
    read_item(c, "label", label_from_node, s.labels, s.kept_nodes, source, report);
  } else if (h == "global_label") {
    read_item(c, "global_label", global_label_from_node, s.global_labels, s.kept_nodes, source, report);
  } else if (h == "hierarchical_label") {
    read_item(c, "hierarchical_label", hierarchical_label_from_node, s.hierarchical_labels, s.kept_nodes, source, report);
  } else if (h == "sheet") {
    read_item(c, "sheet", sheet_from_node, s.sheets, s.kept_nodes, source, report);
  } else if (h == "junction") {
    read_item(c, "junction", junction_from_node, s.junctions, s.kept_nodes, source, report);
  } else if (h == "no_connect") {
    read_item(c, "no_connect", no_connect_from_node, s.no_connects, s.kept_nodes, source, report);
  } else {
    s.kept_nodes.push_back(std::move(c));
  }
}

Schematic schematic_from_tree(SchematicNode root, std::filesystem::path path, std::string text) {
  Schematic s = new_schematic(std::move(path), std::move(text));
  // A root that is not a list still yields a usable schematic with path, text and indent, but no
  // items.
  if (!root.is_list()) return s;
  for (std::size_t i = 1; i < root.children.size(); ++i) add_root_child(s, std::move(root.children[i]));
  return s;
}

// Each entry has either kept or made set. A made node is a parameter of the lambda and dies when
// visit returns, so the visitor must move or use it by then; a kept node belongs to s. Header
// entries have a null source, while items pass the address of theirs, which a visitor can write to
// although s is const.
void visit_root_entries(const Schematic& s, const RootEntryVisitor& visit) {
  auto made = [&](SchematicNode n, std::uint32_t* source) { visit(RootEntry{nullptr, &n, source}); };
  auto kept = [&](const SchematicNode& n) { visit(RootEntry{&n, nullptr, nullptr}); };
  if (s.version) made(list_node("version", {SchematicNode::atom(std::to_string(*s.version))}), nullptr);
  if (s.generator) made(quoted_list("generator", *s.generator), nullptr);
  if (s.generator_version) made(quoted_list("generator_version", *s.generator_version), nullptr);
  if (s.uuid) made(quoted_list("uuid", *s.uuid), nullptr);
  if (s.paper) {
    std::vector<SchematicNode> p{SchematicNode::quoted(*s.paper)};
    p.insert(p.end(), s.paper_extra.begin(), s.paper_extra.end());
    made(list_node("paper", std::move(p)), nullptr);
  }
  for (const auto& k : s.kept_nodes)
    if (is_section6(k)) kept(k);
  for (const auto& j : s.junctions) made(junction_to_node(j), &j.source);
  for (const auto& n : s.no_connects) made(no_connect_to_node(n), &n.source);
  for (const auto& w : s.wires) made(wire_to_node(w), &w.source);
  for (const auto& t : s.texts) made(text_to_node(t), &t.source);
  for (const auto& l : s.labels) made(label_to_node(l), &l.source);
  for (const auto& l : s.global_labels) made(global_label_to_node(l), &l.source);
  for (const auto& l : s.hierarchical_labels) made(hierarchical_label_to_node(l), &l.source);
  for (const auto& sh : s.sheets) made(sheet_to_node(sh), &sh.source);
  for (const auto& sy : s.symbols) made(symbol_to_node(sy), &sy.source);
  for (const auto& k : s.kept_nodes)
    if (!is_section6(k) && !is_section17(k)) kept(k);
  for (const auto& k : s.kept_nodes)
    if (is_section17(k)) kept(k);
}

SchematicNode schematic_to_tree(const Schematic& s) {
  std::vector<SchematicNode> c;
  visit_root_entries(s, [&](const RootEntry& e) { c.push_back(e.kept ? *e.kept : std::move(*e.made)); });
  return list_node("kicad_sch", std::move(c));
}

std::string schematic_to_string(const Schematic& s) {
  std::string out;
  bool surgical = false;
  s.revision.with_lock([&](const std::string& text, const std::vector<RootSpan>& roots) {
    // This return leaves only the lambda. The surgical flag then stays false and the full text is
    // built after with_lock has finished. A flag is used so that the choice does not depend on
    // whether out is empty.
    if (roots.empty()) return;
    out = surgical_schematic_text(s, text, roots).text;
    surgical = true;
  });
  return surgical ? out : full_schematic_text(s);
}

std::string full_schematic_text(const Schematic& s) {
  SchematicNode tree = schematic_to_tree(s);
  // Works on the freshly built tree, so the model itself is not altered. Index 0 is the kicad_sch
  // head and is passed over.
  for (std::size_t i = 1; i < tree.children.size(); ++i) conform_to_schematic_version(tree.children[i], s.version);
  return sexp_to_string(tree, s.indent_unit);
}

void add_symbol_item(Schematic& s, SchematicSymbol symbol) { s.symbols.push_back(std::move(symbol)); }

// The returned index is the position in s.junctions and stops being valid once earlier entries are
// removed. The wire, label and no-connect versions work the same way on their own lists.
std::size_t add_junction_item(Schematic& s, double x, double y) {
  Junction j;
  j.x = x;
  j.y = y;
  // As KiCad writes a junction of the default size and colour.
  j.color = list_node("color", {SchematicNode::atom("0"), SchematicNode::atom("0"), SchematicNode::atom("0"),
                                SchematicNode::atom("0")});
  j.uuid = new_uuid_string();
  s.junctions.push_back(std::move(j));
  return s.junctions.size() - 1;
}

std::size_t add_no_connect_item(Schematic& s, double x, double y) {
  NoConnect n;
  n.x = x;
  n.y = y;
  n.uuid = new_uuid_string();
  s.no_connects.push_back(std::move(n));
  return s.no_connects.size() - 1;
}

std::size_t add_wire_item(Schematic& s, double x1, double y1, double x2, double y2) {
  SchematicWire w;
  w.start = {x1, y1};
  w.end = {x2, y2};
  // In KiCad, width 0 with type default leaves the line style to the program's defaults.
  w.stroke = list_node("stroke", {list_node("width", {SchematicNode::atom("0")}),
                                  list_node("type", {SchematicNode::atom("default")})});
  w.uuid = new_uuid_string();
  s.wires.push_back(std::move(w));
  return s.wires.size() - 1;
}

std::size_t add_label_item(Schematic& s, std::string text, double x, double y) {
  s.labels.push_back(new_label(std::move(text), x, y));
  return s.labels.size() - 1;
}

void add_global_label_item(Schematic& s, std::string text, std::string shape, double x, double y) {
  s.global_labels.push_back(new_global_label(std::move(text), std::move(shape), x, y));
}

void add_hierarchical_label_item(Schematic& s, std::string text, std::string shape, double x, double y) {
  SchematicLabel l = new_label(std::move(text), x, y);
  // new_label sets no shape, so it is added here; hierarchical_label_to_node writes a shape only
  // when one is set.
  l.shape = std::move(shape);
  s.hierarchical_labels.push_back(std::move(l));
}

}  // namespace tolvane::schematic
