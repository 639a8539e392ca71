/*
 * Finds symbols in KiCad library files and turns them into the self-contained form that a
 * schematic embeds. A lookup goes from the lib_id to the resolver's candidates, cuts the symbol's
 * text out of a file, puts the nickname into its name and its parent reference, and parses it.
 * Flattening then walks the extends chain and merges in what the child lacks. The result goes into
 * the schematic's lib_symbols list or out as text. The last functions read fields and placements
 * back from that embedded copy, without opening a library file.
 */
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/library.hpp"
#include "tolvane_schematic_editor/symbol.hpp"

#include <set>

#include "document_io.hpp"
#include "schematic/building.hpp"
#include "sexp/spans.hpp"

namespace tolvane::schematic {
namespace fs = std::filesystem;
namespace {

// The closing quote is part of the head, so a search for "R" does not stop at "R_Small".
std::string symbol_head(std::string_view name) { return "(symbol \"" + std::string(name) + "\""; }
std::string extends_entry(std::string_view name) { return "(extends \"" + std::string(name) + "\")"; }

// Splits at the first colon: "Device:R" gives "Device" and "R", and "a:b:c" gives "a" and "b:c".
// An id without a colon names no library and gives nothing.
std::optional<std::pair<std::string, std::string>> split_lib_id(std::string_view lib_id) {
  auto colon = lib_id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(lib_id.substr(0, colon)), std::string(lib_id.substr(colon + 1))};
}

std::string after_colon(std::string_view id) {
  auto colon = id.find(':');
  return std::string(colon == std::string_view::npos ? id : id.substr(colon + 1));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // matched again. `from` must not be empty; the caller passes a whole extends entry.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// Copies the name, so that it outlives changes to the node it came from.
std::optional<std::string> name_of(const SchematicNode& n) {
  auto v = node_value(n);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// A candidate is either a library file, returned as it is, or a directory with one file per
// symbol, where "R" leads to R.kicad_sym. The error_code overloads make a path that cannot be
// examined count as absent instead of throwing.
std::optional<fs::path> library_file_path(const fs::path& candidate, std::string_view name) {
  std::error_code ec;
  if (fs::is_directory(candidate, ec)) {
    fs::path file = candidate / platform::utf8_path(std::string(name) + ".kicad_sym");
    if (fs::is_regular_file(file, ec)) return file;
    return std::nullopt;
  }
  if (fs::exists(candidate, ec) && !fs::is_directory(candidate, ec)) return candidate;
  return std::nullopt;
}

// Tells only whether some path for the nickname exists; whether a given symbol is in it is not
// checked.
bool library_candidate_exists(const SymbolLibraryResolver& resolver, std::string_view nickname) {
  for (const auto& c : resolver(nickname)) {
    std::error_code ec;
    if (fs::exists(c, ec)) return true;
  }
  return false;
}

// Returns the text of the first matching list, from its opening to its closing parenthesis. A list
// that does not close gives nothing, the same as a missing symbol.
std::optional<std::string> cut_symbol_block(std::string_view text, std::string_view name) {
  const std::string head = symbol_head(name);
  auto starts = spans::find_list_starts_if(text, [&](std::size_t i) { return text.substr(i, head.size()) == head; });
  if (starts.empty()) return std::nullopt;
  auto close = spans::list_close(text, starts[0]);
  if (!close) return std::nullopt;
  return std::string(text.substr(starts[0], *close + 1 - starts[0]));
}

namespace {

// A symbol that KiCad rescued into a project library is written under a name
// that carries a nickname ("nick:name"). KiCad reads a library symbol's name
// as a library id and goes by the part after the first colon, so such a
// symbol is found by its plain name too; the exact name still wins.
struct CutSymbol {
  std::string block;
  // Length of the opening part up to and including the quote after the name: 11 for (symbol "R"
  // and 15 for (symbol "old:R". The loader replaces exactly this part to rename the symbol.
  std::size_t head_size = 0;
};

std::optional<CutSymbol> cut_named_or_nicknamed_symbol(std::string_view text, std::string_view name) {
  if (auto exact = cut_symbol_block(text, name)) return CutSymbol{std::move(*exact), symbol_head(name).size()};
  static constexpr std::string_view kHead = "(symbol \"";
  const std::string tail = ":" + std::string(name) + "\"";
  auto starts = spans::find_list_starts_if(text, [&](std::size_t i) {
    if (text.substr(i, kHead.size()) != kHead) return false;
    std::size_t close = text.find('"', i + kHead.size());
    if (close == std::string_view::npos) return false;
    // `written` keeps its closing quote, so comparing from the first colon fixes both ends of the
    // name. For "R" the tail is :R" and matches old:R" but not old:R_Small". An empty nickname is
    // refused.
    std::string_view written = text.substr(i + kHead.size(), close + 1 - i - kHead.size());
    std::size_t colon = written.find(':');
    if (colon == std::string_view::npos || colon == 0 || written.substr(colon) != tail) return false;
    // The name was cut at the next quote, which may be an escaped one, so a name with a backslash
    // is not matched.
    return written.find('\\') == std::string_view::npos;
  });
  if (starts.empty()) return std::nullopt;
  std::size_t head_size = text.find('"', starts[0] + kHead.size()) + 1 - starts[0];
  auto close = spans::list_close(text, starts[0]);
  if (!close) return std::nullopt;
  return CutSymbol{std::string(text.substr(starts[0], *close + 1 - starts[0])), head_size};
}

}  // namespace

// Tries the candidates in the resolver's order. One without a file, with an unreadable file or
// without the symbol is passed over, and the first that yields a block ends the search.
std::optional<std::string> load_library_symbol_text(const SymbolLibraryResolver& resolver, std::string_view lib_id) {
  auto parts = split_lib_id(lib_id);
  if (!parts) return std::nullopt;
  const auto& [nick, name] = *parts;
  std::optional<CutSymbol> cut;
  for (const auto& candidate : resolver(nick)) {
    auto file = library_file_path(candidate, name);
    if (!file) continue;
    auto text = document_io::read_file_string(*file);
    if (!text) continue;
    cut = cut_named_or_nicknamed_symbol(*text, name);
    if (cut) break;
  }
  if (!cut) return std::nullopt;
  std::optional<std::string> block = std::move(cut->block);
  // The embedded name is the full lib_id, so "R" from library "Device" becomes "Device:R". A block
  // found under another nickname gets the requested one.
  block->replace(0, cut->head_size, symbol_head(nick + ":" + name));
  static constexpr std::string_view kExtends = "(extends \"";
  if (auto at = block->find(kExtends); at != std::string::npos) {
    auto begin = at + kExtends.size();
    auto quote = block->find('"', begin);
    if (quote != std::string::npos) {
      // A parent is named without a nickname inside its own library. Adding the child's makes
      // (extends "R") read (extends "Device:R"), which the next lookup can split and resolve.
      std::string parent = block->substr(begin, quote - begin);
      replace_all(*block, extends_entry(parent), extends_entry(nick + ":" + parent));
    }
  }
  return block;
}

std::optional<SchematicNode> load_library_symbol_node(const SymbolLibraryResolver& resolver, std::string_view lib_id) {
  auto text = load_library_symbol_text(resolver, lib_id);
  if (!text) return std::nullopt;
  auto tree = parse_model_tree(std::move(*text));
  if (!tree) return std::nullopt;
  return node_of(tree->root());
}

// Returns the symbol with its ancestors' content merged in and its extends entry removed. The
// child's own content wins. If an ancestor cannot be loaded, the walk stops and what was merged so
// far is returned; only a missing child gives nothing.
std::optional<SchematicNode> flatten_library_symbol(const SymbolLibraryResolver& resolver, std::string_view lib_id) {
  auto node = load_library_symbol_node(resolver, lib_id);
  if (!node) return std::nullopt;
  if (lib_id.find(':') == std::string_view::npos) return node;
  const std::string child_name = after_colon(lib_id);
  const SchematicNode* ext = find_child(*node, "extends");
  auto parent = ext ? name_of(*ext) : std::nullopt;
  if (!parent) return node;
  std::erase_if(node->children, [first = true](const SchematicNode& c) mutable {
    bool head = first;
    first = false;
    return !head && c.is_list_named("extends");
  });
  // Holds the ids already merged, beginning with the child, so that a chain such as A extends B
  // extends A ends instead of looping.
  std::set<std::string> visited{std::string(lib_id)};
  while (parent) {
    if (!visited.insert(*parent).second) break;
    auto pnode = load_library_symbol_node(resolver, *parent);
    if (!pnode) break;
    const std::string pname = after_colon(*parent);
    // Collected anew for each ancestor from the node as merged so far, so a nearer ancestor wins
    // over a more distant one.
    std::set<std::string> units, props, heads;
    for (std::size_t i = 1; i < node->children.size(); ++i) {
      const auto& c = node->children[i];
      if (c.is_list_named("symbol")) {
        if (auto n = name_of(c)) units.insert(*n);
      } else if (c.is_list_named("property")) {
        if (auto n = name_of(c)) props.insert(*n);
      }
      if (!c.head().empty()) heads.insert(std::string(c.head()));
    }
    std::vector<SchematicNode> additions;
    for (std::size_t i = 1; i < pnode->children.size(); ++i) {
      const auto& c = pnode->children[i];
      std::string_view h = c.head();
      // Bare atoms are not inherited. Neither is extends: the chain is followed below, and the
      // result must not refer to a parent any more.
      if (h.empty() || h == "extends") continue;
      auto n = name_of(c);
      if (h == "property") {
        if (n && !props.contains(*n)) additions.push_back(c);
      } else if (h == "symbol") {
        if (!n || !n->starts_with(pname)) continue;
        // Unit names begin with the symbol's name. With parent "R" and child "R_US", the unit
        // "R_0_1" leaves "_0_1" and is taken over as "R_US_0_1".
        std::string rest = n->substr(pname.size());
        // The rest must read _<digits>_<digits>.
        if (rest.size() < 4 || rest[0] != '_') continue;
        // The prefix test alone would accept too much: for parent "R", "R_Small_0_1" leaves
        // "_Small_0_1", and "Small" is not a number.
        auto mid = rest.find('_', 1);
        if (mid == std::string::npos || !is_digits(rest.substr(1, mid - 1)) || !is_digits(rest.substr(mid + 1)))
          continue;
        std::string renamed = child_name + rest;
        if (units.contains(renamed)) continue;
        SchematicNode copy = c;
        copy.children[1] = SchematicNode::quoted(renamed);
        additions.push_back(std::move(copy));
      } else if (!heads.contains(std::string(h))) {
        // Other lists are inherited by head: if the child has one with this head, the parent's are
        // left out. `heads` is not updated during the scan, so several parent lists with the same
        // head come over together.
        additions.push_back(c);
      }
    }
    for (auto& a : additions) node->children.push_back(std::move(a));
    // The loader has already put the nickname into this name, so it can be looked up directly in
    // the next round.
    const SchematicNode* next = find_child(*pnode, "extends");
    parent = next ? name_of(*next) : std::nullopt;
  }
  return node;
}

// True means that the symbol is embedded on return. A copy already there is kept without
// consulting the library. On false the schematic is unchanged.
bool embed_lib_symbol(Schematic& schematic, std::string_view lib_id, const SymbolLibraryResolver& resolver) {
  for (const auto& k : schematic.kept_nodes) {
    if (!k.is_list_named("lib_symbols")) continue;
    for (const auto* s : children_named(k, "symbol"))
      if (node_value(*s) == std::optional<std::string_view>(lib_id)) return true;
  }
  auto flat = flatten_library_symbol(resolver, lib_id);
  if (!flat) return false;
  for (auto& k : schematic.kept_nodes)
    if (k.is_list_named("lib_symbols")) {
      k.children.push_back(std::move(*flat));
      return true;
    }
  // Without a lib_symbols list a new one goes to the front of the kept nodes, holding just this
  // symbol.
  schematic.kept_nodes.insert(schematic.kept_nodes.begin(), list_node("lib_symbols", {std::move(*flat)}));
  return true;
}

// Reads the second to last number of a unit name: "R_2_1" gives 2 and "R_0_1" gives 0. Both
// trailing parts must be numbers, so "R_Small" gives nothing.
std::optional<std::uint32_t> parse_unit_number(std::string_view name) {
  auto last = name.rfind('_');
  if (last == std::string_view::npos) return std::nullopt;
  // With the only underscore at index 0, `last - 1` would wrap around, so that case is caught
  // first.
  auto second = last == 0 ? std::string_view::npos : name.rfind('_', last - 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto unit = parse_u32(name.substr(second + 1, last - second - 1));
  if (!unit || !parse_u32(name.substr(last + 1))) return std::nullopt;
  return unit;
}

// Gives the highest unit number, not the number of blocks: units 0, 1 and 2 give 2. A symbol with
// no unit above 0 takes the answer from its parent, and 1 is the fallback. Nothing is returned
// when a symbol along the chain cannot be loaded.
std::optional<std::uint32_t> library_symbol_unit_count(const SymbolLibraryResolver& resolver,
                                                       std::string_view lib_id) {
  std::set<std::string> visited;
  std::string current(lib_id);
  while (true) {
    if (!visited.insert(current).second) return 1;
    auto node = load_library_symbol_node(resolver, current);
    if (!node) return std::nullopt;
    std::uint32_t best = 0;
    for (const auto* u : children_named(*node, "symbol"))
      if (auto n = name_of(*u))
        if (auto number = parse_unit_number(*n); number && *number > best) best = *number;
    if (best != 0) return best;
    if (node->children.size() < 2) return 1;
    const SchematicNode* ext = find_child(*node, "extends");
    auto parent = ext ? name_of(*ext) : std::nullopt;
    // A parent name without a colon cannot be looked up, so the walk ends here with the fallback
    // and not with a failed load.
    if (!parent || parent->find(':') == std::string::npos) return 1;
    current = *parent;
  }
}

std::optional<std::string> library_symbol_to_string(const SymbolLibraryResolver& resolver, std::string_view lib_id) {
  auto flat = flatten_library_symbol(resolver, lib_id);
  if (!flat) return std::nullopt;
  return sexp_to_string(*flat, "  ");
}

// Adapts the flattened tree to the schematic's format version before writing it;
// refresh_lib_symbols uses this form, so the spliced text suits the file around it.
std::optional<std::string> library_symbol_to_string(const SymbolLibraryResolver& resolver, std::string_view lib_id,
                                                    std::optional<std::uint32_t> version) {
  auto flat = flatten_library_symbol(resolver, lib_id);
  if (!flat) return std::nullopt;
  conform_library_symbol_to_schematic_version(*flat, version);
  return sexp_to_string(*flat, "  ");
}

// Searches the first lib_symbols list and no later one. The pointer leads into `kept` and goes
// stale when those nodes are changed or moved.
const SchematicNode* find_embedded_lib_symbol(const std::vector<SchematicNode>& kept, std::string_view lib_id) {
  for (const auto& k : kept) {
    if (!k.is_list_named("lib_symbols")) continue;
    for (const auto* s : children_named(k, "symbol"))
      if (node_value(*s) == std::optional<std::string_view>(lib_id)) return s;
    return nullptr;
  }
  return nullptr;
}

// Matches by exact case, so "value" counts as a custom field while "Value" and names starting with
// "ki_" do not.
bool is_custom_field_name(std::string_view name) {
  for (auto std_name : {"Reference", "Value", "Footprint", "Datasheet", "Description"})
    if (name == std_name) return false;
  return !name.starts_with("ki_");
}

// Returns the embedded symbol's custom fields. A symbol that is not embedded gives an empty list,
// and fields that cannot be read are left out.
std::vector<SymbolProperty> lib_symbol_properties(const Schematic& schematic, std::string_view lib_id) {
  std::vector<SymbolProperty> out;
  const SchematicNode* sym = find_embedded_lib_symbol(schematic.kept_nodes, lib_id);
  if (!sym) return out;
  for (const auto* p : children_named(*sym, "property"))
    if (auto prop = property_from_node(*p); prop && is_custom_field_name(prop->name)) out.push_back(std::move(*prop));
  return out;
}

LibSymbolDefaults lib_symbol_default_fields(const Schematic& schematic, std::string_view lib_id) {
  LibSymbolDefaults d;
  const SchematicNode* sym = find_embedded_lib_symbol(schematic.kept_nodes, lib_id);
  if (!sym) return d;
  auto field = [&](std::string_view name) -> std::string {
    for (const auto* p : children_named(*sym, "property")) {
      // In (property "Value" "10k") the head is child 0, the name child 1 and the value child 2.
      // The first property with the name decides, even if it has no usable value; the result is
      // then empty.
      if (node_value(*p) != std::optional<std::string_view>(name)) continue;
      if (p->children.size() > 2 && p->children[2].is_value()) return p->children[2].text;
      return {};
    }
    return {};
  };
  d.reference = field("Reference");
  d.value = field("Value");
  d.footprint = field("Footprint");
  d.datasheet = field("Datasheet");
  d.description = field("Description");
  return d;
}

LibFieldPlacement lib_symbol_attributes(const Schematic& schematic, std::string_view lib_id) {
  LibFieldPlacement out;
  const SchematicNode* sym = find_embedded_lib_symbol(schematic.kept_nodes, lib_id);
  if (!sym) return out;
  for (const auto* p : children_named(*sym, "property")) {
    auto name = node_value(*p);
    if (name != std::optional<std::string_view>("Reference") && name != std::optional<std::string_view>("Value"))
      continue;
    const SchematicNode* at = find_child(*p, "at");
    auto pos = at ? position_from_node(*at) : std::nullopt;
    // Without a readable position the justification is skipped too, so the two are set together or
    // not at all.
    if (!pos) continue;
    // A position written without an angle counts as 0, so a position returned from here has an
    // angle.
    if (!pos->angle) pos->angle = 0.0;
    if (*name == "Reference") {
      out.reference_at = pos;
      out.reference_justify = text_justify_from_node(*p);
    } else {
      out.value_at = pos;
      out.value_justify = text_justify_from_node(*p);
    }
  }
  return out;
}

}  // namespace tolvane::schematic
