// Reading the placed symbols of one schematic text for annotation: identity,
// library unit count, designators per project and sheet instance, position.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "tolvane_core/schematic/annotate.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::core {
namespace {

using sexp::SexpNode;

// The text of (KEY X): X of the first such child when it is an atom or string.
std::optional<std::string> child_text(SexpNode node, std::string_view key) {
  auto child = sexp::sexp_find_child(node, key);
  if (!child) return std::nullopt;
  auto second = child->element(1);
  if (!second || second->is_list()) return std::nullopt;
  return std::string(second->text());
}

std::optional<std::string> list_name(SexpNode list) {
  auto second = list.element(1);
  if (!second || second->is_list()) return std::nullopt;
  return std::string(second->text());
}

// `numbered` separates an entry with units of its own from one that has to look to its parent for
// them.
struct LibraryEntry {
  bool numbered = false;
  std::uint32_t highest = 0;
};

// Works in two passes, because an entry may extend one that stands later in the list: the first
// collects each entry's own units and parent, the second follows the parents. An entry that finds
// no numbered unit on the way counts as 1.
std::map<std::string, std::uint32_t> library_unit_counts(SexpNode root) {
  std::map<std::string, LibraryEntry> entries;
  std::map<std::string, std::string> parents;
  auto lib_symbols = sexp::sexp_find_child(root, "lib_symbols");
  if (!lib_symbols) return {};
  for (SexpNode symbol : sexp::sexp_children_named(*lib_symbols, "symbol")) {
    if (symbol.size() < 2) continue;
    auto name = list_name(symbol);
    if (!name) continue;
    LibraryEntry entry;
    for (SexpNode sub : sexp::sexp_children_named(symbol, "symbol")) {
      auto sub_name = list_name(sub);
      if (!sub_name) continue;
      auto unit = sexp::parse_unit_number(*sub_name);
      // Unit 0 does not make an entry numbered, so an entry with nothing else still takes its
      // parent's count.
      if (unit && *unit >= 1) {
        entry.numbered = true;
        // The highest unit number, not how many there are: units 1 and 3 give 3.
        entry.highest = std::max(entry.highest, *unit);
      }
    }
    if (auto parent = child_text(symbol, "extends")) {
      parents[*name] = *parent;
    } else {
      // A repeated name replaces the earlier entry, so the parent recorded for that one must go
      // too.
      parents.erase(*name);
    }
    entries[*name] = entry;
  }
  std::map<std::string, std::uint32_t> counts;
  for (const auto& [name, unused] : entries) {
    std::string current = name;
    std::set<std::string> visited;
    std::uint32_t count = 1;
    for (;;) {
      // Ends a circle of parents: where A extends B and B extends A, neither with units, both get
      // 1.
      if (!visited.insert(current).second) break;
      auto found = entries.find(current);
      if (found == entries.end()) break;
      if (found->second.numbered) {
        count = found->second.highest;
        break;
      }
      auto parent = parents.find(current);
      if (parent == parents.end()) break;
      current = parent->second;
    }
    counts[name] = count;
  }
  return counts;
}

}  // namespace

// The first property of that name decides: if its value is missing or a list, the result is
// nullopt and later ones are not tried.
std::optional<std::string> symbol_property_value(SexpNode node, std::string_view name) {
  for (SexpNode property : sexp::sexp_children_named(node, "property")) {
    if (property.size() < 2) continue;
    auto key = property.element(1);
    if (key->is_list() || key->text() != name) continue;
    auto value = property.element(2);
    if (!value || value->is_list()) return std::nullopt;
    return std::string(value->text());
  }
  return std::nullopt;
}

// One placed symbol without a readable position, uuid or Reference fails the whole read, so
// callers never plan on a partial list. Symbols keep their order in the text.
Result<std::vector<AnnotationSymbol>> read_annotation_symbols(SexpNode root) {
  const auto counts = library_unit_counts(root);
  std::vector<AnnotationSymbol> out;
  for (SexpNode symbol : sexp::sexp_children_named(root, "symbol")) {
    auto lib_id = child_text(symbol, "lib_id");
    if (!lib_id) continue;
    AnnotationSymbol record;
    record.lib_id = *lib_id;
    // `lib_name`, where present, names the entry in `lib_symbols` that this placement uses, so it
    // goes before `lib_id` in the unit count lookup below.
    record.library_key = child_text(symbol, "lib_name").value_or(*lib_id);
    auto at = sexp::sexp_find_child(symbol, "at");
    if (!at) return fail("a placed '" + *lib_id + "' has no (at …)");
    auto x = sexp::sexp_item_f64(*at, 1);
    auto y = sexp::sexp_item_f64(*at, 2);
    if (!x || !y) return fail("a placed '" + *lib_id + "' has a malformed (at …)");
    record.x = *x;
    record.y = *y;
    if (auto unit = sexp::sexp_child_f64(symbol, "unit"); unit && !std::isnan(*unit)) {
      // Converting a double outside the target's range is undefined, and clamp lets NaN through,
      // hence the test above and the clamp here: 2.9 becomes 2 and -1 becomes 0. Without a usable
      // unit the record keeps its default.
      record.unit = static_cast<std::uint32_t>(std::clamp(std::trunc(*unit), 0.0, 4294967295.0));
    }
    auto uuid = child_text(symbol, "uuid");
    if (!uuid) {
      return fail("the '" + *lib_id + "' at (" + sexp::shortest_decimal(*x) + ", " +
                  sexp::shortest_decimal(*y) + ") has no uuid");
    }
    record.uuid = *uuid;
    auto reference = symbol_property_value(symbol, "Reference");
    if (!reference) return fail("symbol " + record.uuid + " has no Reference property");
    record.reference = *reference;
    record.value = symbol_property_value(symbol, "Value").value_or("");
    if (auto instances = sexp::sexp_find_child(symbol, "instances")) {
      for (SexpNode project : sexp::sexp_children_named(*instances, "project")) {
        // A project without a name is kept under the empty string; choose_project leaves such
        // records out of the names it collects.
        std::string project_name = list_name(project).value_or("");
        for (SexpNode path : sexp::sexp_children_named(project, "path")) {
          auto path_text = list_name(path);
          if (!path_text) continue;
          auto designator = child_text(path, "reference");
          // A path without text is skipped, but one without a reference is an error: its use would
          // otherwise be missing from the plan unnoticed.
          if (!designator) return fail("symbol " + record.uuid + " has an instance path without a reference");
          record.instances.push_back({project_name, *path_text, *designator});
        }
      }
    }
    // A placement whose library entry is not in the text keeps the default unit count.
    if (auto count = counts.find(record.library_key); count != counts.end()) record.unit_count = count->second;
    out.push_back(std::move(record));
  }
  return out;
}

// `label` only prefixes parse errors; those of read_annotation_symbols are passed on without it.
// The annotation run uses this to read its edited text before writing, and the saved text again if
// it differs.
Result<std::vector<AnnotationSymbol>> parse_schematic_symbol_instances(std::string_view label,
                                                                                          std::string_view text) {
  auto tree = sexp::sexp_parse(text);
  if (!tree) return fail(std::string(label) + ": " + tree.error().message());
  return read_annotation_symbols(tree->root());
}

}  // namespace tolvane::core
