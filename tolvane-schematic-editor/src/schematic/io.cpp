#include "document_io.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/parse_counts.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "schematic/building.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tolvane::schematic {

SchematicError schematic_error_from(const Error& error) {
  if (const auto* uncertain = sexp::find_mutation_outcome_uncertain(error)) {
    // The replacement happened: keep that fact, whatever the step that failed.
    std::string text = uncertain->reason;
    for (const Error* e = &error; e; e = e->cause()) {
      if (e->payload<sexp::MutationOutcomeUncertain>() && e->cause()) {
        text += ": " + e->cause()->message();
        break;
      }
    }
    return SchematicError{SchematicError::Io{std::move(text), std::nullopt, *uncertain}};
  }
  if (const auto* wrong = sexp::find_wrong_document_kind(error)) {
    return SchematicError{SchematicError::Io{wrong->message(), std::nullopt, std::nullopt, *wrong}};
  }
  if (const auto* s = error.find<sexp::SexpError>()) return schematic_error_from_file_error(*s);
  if (const auto* s = error.find<SchematicError>()) return *s;
  return SchematicError{SchematicError::Io{error.describe(), std::nullopt}};
}

namespace {

constexpr std::string_view kUnloadable = "; KiCad cannot load this file";

enum class KiCadValue { any, bare_word, yes_no };

// The value KiCad reads right after the head of the child list `list` of
// `item`, checked as KiCad checks it; none when the list is absent or fine.
std::optional<std::string> value_problem(const SchematicNode& item, std::string_view what, std::string_view list,
                                         KiCadValue want) {
  const SchematicNode* c = find_child(item, list);
  if (!c) return std::nullopt;
  const std::string name = std::string(what) + " " + std::string(list);
  const SchematicNode* v = c->children.size() >= 2 && c->children[1].is_value() ? &c->children[1] : nullptr;
  if (!v) return name + " holds no value where KiCad reads one" + std::string(kUnloadable);
  if (want != KiCadValue::any && v->is_quoted()) {
    return name + " is the quoted string \"" + v->text + "\" where KiCad reads a bare keyword" +
           std::string(kUnloadable);
  }
  if (want == KiCadValue::yes_no && v->text != "yes" && v->text != "no") {
    return name + " is " + v->text + " where KiCad reads yes or no" + std::string(kUnloadable);
  }
  return std::nullopt;
}

// What the model would not write back as it read it, in lists KiCad refuses
// anyway: a label's or a sheet pin's shape or a symbol's mirror that is a
// quoted string ("in put" would come back as two words, "a)b" would close
// the list early and "a(" not parse again), and a list the model reads one
// value from that holds none or one KiCad does not take (the model drops it,
// and a repeat of the list takes its place on the next read).
std::optional<std::string> keyword_problem(const SchematicNode& child) {
  const std::string_view head = child.head();
  if (head == "label" || head == "net_label" || head == "global_label" || head == "hierarchical_label") {
    return value_problem(child, head, "shape", KiCadValue::bare_word);
  }
  if (head == "symbol") {
    if (auto p = value_problem(child, "symbol", "mirror", KiCadValue::bare_word)) return p;
    if (auto p = value_problem(child, "symbol", "lib_name", KiCadValue::any)) return p;
    for (std::string_view flag : {"exclude_from_sim", "in_bom", "on_board", "dnp"}) {
      if (auto p = value_problem(child, "symbol", flag, KiCadValue::yes_no)) return p;
    }
    return std::nullopt;
  }
  if (head == "sheet") {
    for (std::size_t i = 1; i < child.children.size(); ++i) {
      const SchematicNode& pin = child.children[i];
      if (!pin.is_list_named("pin")) continue;
      if (pin.children.size() >= 3 && pin.children[1].is_value() && pin.children[2].is_atom()) continue;
      if (pin.children.size() >= 3 && pin.children[2].is_quoted()) {
        return "sheet pin shape is the quoted string \"" + pin.children[2].text + "\" where KiCad reads a bare keyword" +
               std::string(kUnloadable);
      }
      return "a sheet pin lacks its name and shape keyword" + std::string(kUnloadable);
    }
  }
  return std::nullopt;
}

// KiCad reads a `uuid` list as exactly one value and refuses the file
// otherwise; the model drops a uuid that holds none and keeps a later one in
// its place, so `(uuid (xy 1 2)) (uuid "…")` moved on a second save.
std::optional<std::string> uuid_problem(const SchematicNode& node) {
  if (!node.is_list()) return std::nullopt;
  if (node.is_list_named("uuid") && (node.children.size() != 2 || !node.children[1].is_value())) {
    return "a uuid does not hold exactly one value, as KiCad reads it" + std::string(kUnloadable);
  }
  for (std::size_t i = 1; i < node.children.size(); ++i)
    if (auto problem = uuid_problem(node.children[i])) return problem;
  return std::nullopt;
}

// The root's children of a root list after its head, each read and checked
// as KiCad refuses a file, handed to `take` with its span in order.
template <typename Take>
SchResult<void> for_each_root_child(sexp::SexpNode root, Take&& take) {
  bool head = true;
  for (sexp::SexpNode c : root) {
    if (std::exchange(head, false)) continue;
    SchematicNode child = node_of(c);
    const sexp::ByteSpan span = c.span();
    if (auto problem = root_child_problem(child)) {
      return std::unexpected(SchematicError{SchematicError::Parse{span.start, std::move(*problem)}});
    }
    take(std::move(child), RootSpan{span.start, span.end});
  }
  return {};
}

// The refusal of a document whose parse failed. KiCad and the model read a
// root child after the other, so a child that read whole before the place
// the parse failed and that KiCad refuses is what a reader meets first.
SchematicError document_parse_error(std::string_view text, const Error& error) {
  const auto* e = error.find<sexp::SexpError>();
  const auto* p = e ? e->as<sexp::SexpError::Parse>() : nullptr;
  if (p && p->complete_until > 0) {
    auto before = parse_model_tree(std::string(text.substr(0, p->complete_until)) + ")");
    if (before && before->root().is_list()) {
      auto read = for_each_root_child(before->root(), [](SchematicNode, RootSpan) {});
      if (!read) return read.error();
    }
  }
  return model_parse_error(error);
}

// The model of the parsed document `root` of `text`.
SchResult<Schematic> model_from_tree(const std::filesystem::path& path, sexp::SexpNode root, std::string text) {
  if (!root.is_list()) return new_schematic(path, std::move(text));
  Schematic model = new_schematic(path, std::string());
  std::vector<RootSpan> roots;
  TOLVANE_TRY(for_each_root_child(root, [&](SchematicNode child, RootSpan span) {
    roots.push_back(span);
    add_root_child(model, std::move(child), static_cast<std::uint32_t>(roots.size()));
  }));
  model.indent_unit = detect_indent_unit(text);
  model.revision = RevisionText(std::move(text), std::move(roots));
  return model;
}

}  // namespace

std::optional<std::string> root_child_problem(const SchematicNode& child) {
  return keyword_problem(child).or_else([&] { return uuid_problem(child); });
}

SchResult<Schematic> schematic_from_tree(const std::filesystem::path& path, const sexp::SexpTree& tree) {
  sexp::SexpNode root = tree.root();
  // A text of several top-level nodes parses into a wrapper whose first
  // element starts where it does; the model reads the first node alone.
  if (root.is_list() && !root.empty() && (*root.begin()).span().start == root.span().start) root = *root.begin();
  if (root.nests_deeper_than(kMaxNestingDepth)) {
    // Refused as the model refuses it, at the "(" past its limit.
    auto model_tree = sexp::sexp_parse_with(std::string(tree.text()), model_read_rules());
    if (!model_tree) return std::unexpected(document_parse_error(tree.text(), model_tree.error()));
  }
  return model_from_tree(path, root, std::string(tree.text()));
}

SchResult<Schematic> parse_schematic_document(const std::filesystem::path& path, std::string text) {
  sexp::CountedRead counted(sexp::ParseReader::Model);
  counted.note(text);
  if (auto refused = sexp::byte_order_mark_refusal(text, path, "schematic"))
    return std::unexpected(SchematicError{SchematicError::Parse{0, std::move(*refused)}});
  auto tree = sexp::sexp_parse_with(text, model_read_rules());
  if (!tree) return std::unexpected(document_parse_error(text, tree.error()));
  // The tree holds a copy: this one goes before the model takes another.
  std::string().swap(text);
  return schematic_from_tree(path, *tree);
}

SchResult<Schematic> parse_schematic_document(const std::filesystem::path& path, std::string text,
                                              std::optional<sexp::SexpTree>& tree) {
  if (sexp::byte_order_mark_refusal(text, path, "schematic")) {
    tree.reset();
    return parse_schematic_document(path, std::move(text));
  }
  if (!tree)
    if (auto parsed = sexp::sexp_parse(text)) tree.emplace(std::move(*parsed));
  if (!tree || !model_reads_like_tree(tree->root())) return parse_schematic_document(path, std::move(text));
  return schematic_from_tree(path, *tree);
}

SchResult<Schematic> parse_schematic_hierarchy(const std::filesystem::path& path, std::string_view text) {
  sexp::CountedRead counted(sexp::ParseReader::Model);
  counted.note(text);
  if (auto refused = sexp::byte_order_mark_refusal(text, path, "schematic"))
    return std::unexpected(SchematicError{SchematicError::Parse{0, std::move(*refused)}});
  Schematic model = new_schematic(path, std::string());
  auto tree = sexp::sexp_parse_with(std::string(text), model_read_rules());
  if (!tree) return std::unexpected(document_parse_error(text, tree.error()));
  if (!tree->root().is_list()) return model;
  TOLVANE_TRY(for_each_root_child(tree->root(), [&](SchematicNode child, RootSpan) {
    if (is_hierarchy_child(child)) add_root_child(model, std::move(child));
  }));
  return model;
}

std::optional<Schematic> hierarchy_from_tree(const std::filesystem::path& path, sexp::SexpNode root) {
  if (!model_reads_like_tree(root)) return std::nullopt;
  Schematic model = new_schematic(path, std::string());
  bool head = true;
  for (sexp::SexpNode child : root) {
    if (std::exchange(head, false) || !child.is_list() || child.empty()) continue;
    // As is_hierarchy_child tells them: a list whose head is the bare word.
    const sexp::SexpNode first = *child.begin();
    if (!first.is_atom() || (first.text() != "uuid" && first.text() != "sheet")) continue;
    SchematicNode node = node_of(child);
    if (root_child_problem(node)) return std::nullopt;
    add_root_child(model, std::move(node));
  }
  return model;
}

SchResult<Schematic> parse_schematic_text(const std::filesystem::path& path, std::string_view text) {
  return parse_schematic_document(path, std::string(text));
}

SchResult<Schematic> read_schematic_document(const std::filesystem::path& path) {
  auto text = document_io::read_document(path);
  if (!text) return std::unexpected(schematic_error_from(text.error()));
  return parse_schematic_document(path, std::move(*text));
}

namespace {

// The tree's own forms of the model's node tests: a list whose first element
// is the bare atom `head` (a quoted head names nothing to the model).
bool tree_list_named(sexp::SexpNode n, std::string_view head) {
  if (!n.is_list() || n.empty()) return false;
  const sexp::SexpNode first = *n.begin();
  return first.is_atom() && first.text() == head;
}

std::optional<sexp::SexpNode> tree_find_child(sexp::SexpNode n, std::string_view head) {
  bool first = true;
  for (sexp::SexpNode c : n) {
    if (std::exchange(first, false)) continue;
    if (tree_list_named(c, head)) return c;
  }
  return std::nullopt;
}

// Element i of a list, none past its end.
std::optional<sexp::SexpNode> tree_element(sexp::SexpNode n, std::size_t i) { return n.element(i); }

// Whether the first element after the head of `list` is a bare word
// (`bare`) or any text.
bool tree_value_reads(sexp::SexpNode list, bool bare) {
  auto v = tree_element(list, 1);
  return v && (bare ? v->is_atom() : v->is_text());
}

bool tree_yes_or_no(sexp::SexpNode list) {
  auto v = tree_element(list, 1);
  return v && v->is_atom() && (v->text() == "yes" || v->text() == "no");
}

// keyword_problem on the tree, and more strictly: every list of a name is
// held to the rule, not only the one the model's reader takes, and a head
// written as a quoted string counts as the word, so that no difference
// between the two readers over which list is the one read can let through
// what the model refuses.
bool tree_keyword_problem(sexp::SexpNode child) {
  const std::string_view head = child.is_list() ? child.head().value_or("") : "";
  const bool label = head == "label" || head == "net_label" || head == "global_label" || head == "hierarchical_label";
  const bool symbol = head == "symbol", sheet = head == "sheet";
  if (!label && !symbol && !sheet) return false;
  bool head_seen = false;
  for (sexp::SexpNode c : child) {
    if (!std::exchange(head_seen, true) || !c.is_list()) continue;
    const std::string_view name = c.head().value_or("");
    if (label && name == "shape" && !tree_value_reads(c, true)) return true;
    if (symbol) {
      if (name == "mirror" && !tree_value_reads(c, true)) return true;
      if (name == "lib_name" && !tree_value_reads(c, false)) return true;
      if ((name == "exclude_from_sim" || name == "in_bom" || name == "on_board" || name == "dnp") &&
          !tree_yes_or_no(c))
        return true;
    }
    if (sheet && name == "pin") {
      auto pin_name = tree_element(c, 1), shape = tree_element(c, 2);
      if (!pin_name || !pin_name->is_text() || !shape || !shape->is_atom()) return true;
    }
  }
  return false;
}

// uuid_problem on the tree, and lists nested too deep for the model's
// reader (with a margin): whether either is there. `depth` counts the lists
// around `node`, the root included; a list k deep inside `node` (`node`
// itself 1 deep) stands at depth + k - 1.
bool tree_uuid_or_depth_problem(sexp::SexpNode node, std::size_t depth) {
  if (!node.is_list()) return false;
  if (depth + 8 >= kMaxNestingDepth || node.nests_deeper_than(kMaxNestingDepth - 8 - depth)) return true;
  for (sexp::SexpNode uuid : node.lists_headed("uuid")) {
    auto v = tree_element(uuid, 1);
    if (uuid.size() != 2 || !v || v->is_list()) return true;
  }
  return false;
}

// The values of a list after its head, as node_values gives them.
std::vector<std::string_view> tree_values(sexp::SexpNode n) {
  std::vector<std::string_view> out;
  bool first = true;
  for (sexp::SexpNode c : n) {
    if (std::exchange(first, false)) continue;
    if (!c.is_list()) out.push_back(c.text());
  }
  return out;
}

// xy_from_node / position_from_node on the tree: the first two values.
std::optional<Point> tree_point(sexp::SexpNode n) {
  auto v = tree_values(n);
  if (v.size() < 2) return std::nullopt;
  auto x = parse_number(v[0]);
  auto y = parse_number(v[1]);
  if (!x || !y) return std::nullopt;
  return Point{*x, *y};
}

}  // namespace

bool model_reads_child_like_tree(sexp::SexpNode child) {
  return !tree_keyword_problem(child) && !tree_uuid_or_depth_problem(child, 1);
}

bool model_reads_like_tree(sexp::SexpNode root) {
  if (!tree_list_named(root, "kicad_sch")) return false;
  bool head = true;
  for (sexp::SexpNode child : root) {
    if (std::exchange(head, false)) continue;
    if (tree_keyword_problem(child)) return false;
  }
  // The children's lists in one go from the root, each child one level
  // below it as model_reads_child_like_tree counts. (The root's head is an
  // atom and holds none.)
  return !tree_uuid_or_depth_problem(root, 0);
}

Schematic wiring_outline(sexp::SexpNode root) {
  Schematic out;
  std::uint32_t number = 0;
  bool head = true;
  for (sexp::SexpNode child : root) {
    if (std::exchange(head, false)) continue;
    ++number;
    if (tree_list_named(child, "wire")) {
      // As wire_from_node reads it: the first two xy lists of the first pts.
      auto pts = tree_find_child(child, "pts");
      if (!pts) continue;
      std::optional<sexp::SexpNode> first, second;
      bool more = false, lead = true;
      for (sexp::SexpNode c : *pts) {
        if (std::exchange(lead, false)) continue;
        if (tree_list_named(c, "xy") && !first) first = c;
        else if (tree_list_named(c, "xy") && !second) second = c;
        else more = true;
      }
      auto start = first ? tree_point(*first) : std::nullopt;
      auto end = second ? tree_point(*second) : std::nullopt;
      if (!start || !end) continue;
      SchematicWire w;
      w.start = *start;
      w.end = *end;
      if (more) w.extra_points.push_back(SchematicNode::atom("xy"));
      w.source = number;
      out.wires.push_back(std::move(w));
    } else if (tree_list_named(child, "junction")) {
      auto at = tree_find_child(child, "at");
      auto p = at ? tree_point(*at) : std::nullopt;
      if (!p) continue;
      Junction j;
      j.x = p->x;
      j.y = p->y;
      j.source = number;
      out.junctions.push_back(std::move(j));
    }
  }
  return out;
}

std::optional<Schematic> read_root_children(const std::filesystem::path& path, std::string_view text,
                                            sexp::SexpNode root, std::span<const std::uint32_t> numbers,
                                            std::vector<ParsedRootChild>* parsed) {
  sexp::CountedRead counted(sexp::ParseReader::Model);
  counted.note(text, sexp::ParseSpan::RootChildren);
  std::vector<std::uint32_t> wanted(numbers.begin(), numbers.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  Schematic part = new_schematic(path, std::string());
  part.indent_unit = detect_indent_unit(text);
  std::uint32_t number = 0;
  std::size_t items = 0;
  bool head = true;
  for (sexp::SexpNode child : root) {
    if (std::exchange(head, false)) continue;
    ++number;
    const bool item = std::binary_search(wanted.begin(), wanted.end(), number);
    // The version lists too: the last one that reads is the file's version,
    // to which anything written anew is held.
    if (!item && !tree_list_named(child, "version")) continue;
    // The model reads a root child at most kMaxNestingDepth lists deep, the
    // root counted.
    if (child.nests_deeper_than(kMaxNestingDepth - 1)) return std::nullopt;
    std::optional<SchematicNode> node = node_of(child);
    if (item) {
      if (parsed) parsed->push_back(ParsedRootChild{number, *node});
      const std::size_t kept = part.kept_nodes.size();
      add_root_child(part, std::move(*node), number, false);
      if (part.kept_nodes.size() != kept) return std::nullopt;
      ++items;
    } else {
      add_root_child(part, std::move(*node), 0, false);
    }
  }
  if (items != wanted.size()) return std::nullopt;
  // Only the items: a version that did not read stays in its place as written.
  part.kept_nodes.clear();
  return part;
}

SchResult<void> save_schematic_text(const std::filesystem::path& path, std::string_view expected,
                                    std::string_view text) {
  auto written = document_io::write_document_if_unchanged(path, expected, text);
  if (!written) return std::unexpected(schematic_error_from(written.error()));
  return {};
}

SchResult<void> save_schematic(const Schematic& schematic) {
  std::optional<SchematicError> failure;
  bool usable = schematic.revision.with_lock([&](std::string& revision, std::vector<RootSpan>& roots) {
    SurgicalText out;
    if (roots.empty()) out.text = full_schematic_text(schematic);
    else out = surgical_schematic_text(schematic, revision, roots);
    auto written = document_io::write_document_if_unchanged(schematic.path, revision, out.text);
    if (written) {
      revision = std::move(out.text);
      roots = std::move(out.roots);
      for (auto [field, number] : out.sources) *field = number;
    } else {
      failure = schematic_error_from(written.error());
    }
  });
  if (!usable)
    return std::unexpected(SchematicError{
        SchematicError::Io{"schematic revision state is unavailable after a panic", std::nullopt}});
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace tolvane::schematic
