/*
 * Works out what a change to a sheet means when the project places that sheet several times.
 * wire_in_uses finds the designators both ends show in each use, refuses a wire whose named ends
 * share no use, and otherwise lists the pins joined in every use. The uses_changed_together
 * overloads lead from text, tree or model to one project description, and each_use_note puts their
 * result into a sentence. With fewer than two instance paths there is nothing to tell, and the
 * answer is empty.
 */
#include "tolvane_core/schematic/sheet_uses.hpp"

#include <algorithm>
#include <unordered_map>

#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core {
namespace fs = std::filesystem;
namespace {

// The designator KiCad reads for the placed unit `uuid` in the use `path`.
class UseDesignators {
 public:
  // A non-empty table is the sole source, so the symbols are indexed only without one. If symbols
  // share a UUID the first is kept. The table and the nodes are not copied and must outlive this
  // object.
  UseDesignators(sexp::SexpNode root, std::span<const UseReading> table) : table_(table) {
    if (!table.empty()) return;
    for (sexp::SexpNode n : sexp::sexp_children_named(root, "symbol"))
      if (auto uuid = sexp::sexp_child_value(n, "uuid")) by_uuid_.emplace(std::string(*uuid), n);
  }

  std::string of(std::string_view uuid, std::string_view path) const {
    if (!table_.empty()) {
      for (const UseReading& r : table_)
        if (r.uuid == uuid && r.instance_path == path) return r.reference;
      // A table without a matching row means no designator; the tree is not asked instead.
      return {};
    }
    auto it = by_uuid_.find(std::string(uuid));
    return it == by_uuid_.end() ? std::string() : reference_in_use(it->second, path);
  }

 private:
  std::span<const UseReading> table_;
  std::unordered_map<std::string, sexp::SexpNode> by_uuid_;
};

// A path is listed once however many units match there. If a unit shows R1 in /a and R5 in /b,
// asking for R5 gives /b alone.
std::vector<std::string> uses_showing(const SheetProject& project, const UseDesignators& designators,
                                      std::span<const NamedUnit> units, std::string_view reference) {
  std::vector<std::string> out;
  for (const std::string& path : project.instance_paths)
    for (const NamedUnit& u : units)
      if (u.item.uuid && designators.of(*u.item.uuid, path) == reference) {
        out.push_back(path);
        break;
      }
  return out;
}

// The designator the part shows in `path`: that of its first unit there.
std::string designator_in(const UseDesignators& designators, std::span<const NamedUnit> units, std::string_view path) {
  // Units with no UUID or no designator in this use are passed over, so a later unit can still
  // name the part.
  for (const NamedUnit& u : units)
    if (u.item.uuid)
      if (std::string d = designators.of(*u.item.uuid, path); !d.empty()) return d;
  return {};
}

}  // namespace

Result<std::vector<UseWire>> wire_in_uses(const SheetProject& project, sexp::SexpNode root,
                                          std::span<const UseReading> table, const WireEnd& from,
                                          const WireEnd& to) {
  if (project.instance_paths.size() < 2) return std::vector<UseWire>{};
  const UseDesignators designators(root, table);
  const std::vector<std::string> a = uses_showing(project, designators, from.units, from.reference);
  const std::vector<std::string> b = uses_showing(project, designators, to.units, to.reference);
  // One common use is enough. An end whose designator is shown in no use has an empty list, so it
  // fails here too.
  const bool shared = std::any_of(a.begin(), a.end(),
                                  [&](const std::string& p) { return std::find(b.begin(), b.end(), p) != b.end(); });
  if (!shared) {
    const std::string count = std::to_string(project.instance_paths.size());
    return fail(
        std::string(from.reference) + " and " + std::string(to.reference) + " are in different uses of this sheet (" +
        std::string(from.reference) + " in " + text::joined(a, ", ") + "; " + std::string(to.reference) + " in " +
        text::joined(b, ", ") + "). The sheet is placed " + count +
        " times and a wire drawn on it is in every use, so it would not join these two: in each use it would join "
        "the parts that use shows at these pins. Join pins of two uses in the sheet that places them, through "
        "hierarchical labels and sheet pins.");
  }
  std::vector<UseWire> out;
  // Goes through all uses, not just the shared ones, because the wire also joins pins where the
  // parts bear other designators.
  for (const std::string& path : project.instance_paths)
    out.push_back({path, designator_in(designators, from.units, path) + "." + std::string(from.pin),
                   designator_in(designators, to.units, path) + "." + std::string(to.pin)});
  return out;
}

std::vector<SheetUse> uses_changed_together(const SheetProject& project,
                                            const schematic::ParsedSchematicFiles* parsed) {
  if (project.instance_paths.size() < 2) return {};
  return sheet_uses_in_design(project, parsed);
}

std::vector<SheetUse> uses_changed_together(const fs::path& file, sexp::SexpNode root) {
  schematic::ParsedSchematicFiles proof;
  const schematic::ParsedSchematicFile own{file, root};
  // `own` hands over the root already at hand for this file. The ownership check gets `proof`
  // before the lookup of uses reads it, so the two calls must keep this order.
  const SheetProject project = sheet_project(file, root, schematic::prove_project_ownership(file, &own, &proof));
  return uses_changed_together(project, &proof);
}

std::vector<SheetUse> uses_changed_together(const fs::path& file, std::string_view text) {
  auto tree = sexp::sexp_parse(text);
  // Text that does not parse gives the same empty answer as a sheet used once; a caller cannot
  // tell them apart from the result.
  if (!tree) return {};
  return uses_changed_together(file, tree->root());
}

std::vector<SheetUse> uses_changed_together(schematic::Schematic& model) {
  schematic::ParsedSchematicFiles held;
  auto context = schematic_instance_context(model.path, model, held);
  if (!context) return {};
  return uses_changed_together(sheet_project(*context), &held);
}

// Meant for a non-empty list, as the count is taken from it. A use without a sheet path is named
// by its instance path.
std::string each_use_note(std::span<const SheetUse> uses) {
  std::vector<std::string> named;
  for (const SheetUse& u : uses) named.push_back(u.sheet_path.empty() ? u.instance_path : u.sheet_path);
  return "This sheet is placed " + std::to_string(uses.size()) +
         " times, and what is drawn on it is in every use: each use changed (" + text::joined(named, ", ") + ").";
}

}  // namespace tolvane::core
