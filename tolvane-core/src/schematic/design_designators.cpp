/*
 * Collects the reference designators a design uses and the parts that hold them, so that callers
 * can test a designator, list clashes and draw free numbers. The uses come from the root's table
 * of part uses where one can be read, else from a walk down the sheet tree that builds each
 * sheet's instance path on the way. Both routes report through one callback, which fills the
 * holders by designator, the used numbers by prefix and the highest number. The queries read only
 * those maps; take and take_next add to them, so later calls on the same object see what was given
 * out before.
 */
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "tolvane_core/schematic/design_designators.hpp"
#include "tolvane_core/schematic/reference_designator.hpp"
#include "tolvane_core/schematic/sheet_hierarchy.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/instance_patch.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core {
namespace fs = std::filesystem;

namespace {

// A sheet as the walk caches it. One taken from the caller's parsed files has only a root; one
// read from disk fills the text and tree too, and a failed read or parse leaves the root empty.
struct ReadSheet {
  std::string text;
  std::optional<sexp::SexpTree> tree;
  std::optional<sexp::SexpNode> root;
};

// Goes depth first from a root and reports each symbol whose designator at the current instance
// path is not empty. One walker can serve several roots, so a file they share is read and parsed
// once.
class DesignWalk {
 public:
  using HoldUse =
      std::function<void(std::string, std::string, std::string, std::string, const fs::path&, std::uint32_t)>;
  explicit DesignWalk(HoldUse hold, const std::vector<schematic::ParsedSchematicFile>& known)
      : hold_(std::move(hold)) {
    // Files the caller already parsed enter the cache under the key the walk looks up, so their
    // content is used in place of what is on disk.
    for (const schematic::ParsedSchematicFile& file : known) {
      auto held = std::make_unique<ReadSheet>();
      held->root = file.root;
      sheets_.emplace(sheet_file_key(file.file), std::move(held));
    }
  }

  // The vector holds the keys of the sheets between the root and this one. Returns before the push
  // leave it untouched and the pop undoes the push, so it comes back as it was passed.
  void walk(const fs::path& file, const std::string& instance_path, std::size_t depth, std::vector<fs::path>& open) {
    const fs::path key = sheet_file_key(file);
    // Only sheets on the current branch stop the walk. A sheet placed twice side by side is
    // visited at both paths, while one that contains itself ends here.
    if (depth > kMaxSheetDepth || std::find(open.begin(), open.end(), key) != open.end()) return;
    const ReadSheet* sheet = read(key, file);
    if (!sheet || !sheet->root) return;
    const sexp::SexpNode root = *sheet->root;
    for (sexp::SexpNode symbol : sexp::sexp_children_named(root, "symbol")) {
      std::string reference = reference_in_use(symbol, instance_path);
      if (reference.empty()) continue;
      hold_(std::move(reference), std::string(sexp::sexp_child_value(symbol, "lib_id").value_or("")),
            std::string(sexp::sexp_child_value(symbol, "uuid").value_or("")), instance_path, key,
            unit_in_use(symbol, instance_path));
    }
    open.push_back(key);
    const fs::path folder = file.parent_path();
    for (sexp::SexpNode placed : sexp::sexp_children_named(root, "sheet")) {
      auto uuid = sexp::sexp_child_value(placed, "uuid");
      // The file name stands under one of two property names; the second is tried when the first
      // is absent or empty.
      std::string name = sexp::symbol_property_value(placed, "Sheetfile").value_or("");
      if (name.empty()) name = sexp::symbol_property_value(placed, "Sheet file").value_or("");
      if (!uuid || name.empty()) continue;
      // The name is resolved against the folder of the sheet that places it, not the root's. A
      // sheet with uuid b placed at path /a is walked at /a/b.
      walk(folder / platform::utf8_path(name), instance_path + "/" + std::string(*uuid), depth + 1, open);
    }
    open.pop_back();
  }

 private:
  // Does not return null: a file that cannot be read or parsed is cached without a root, so its
  // other placements do not try the disk again.
  const ReadSheet* read(const fs::path& key, const fs::path& file) {
    auto it = sheets_.find(key);
    if (it != sheets_.end()) return it->second.get();
    auto held = std::make_unique<ReadSheet>();
    if (auto text = sexp::read_document(file)) {
      // The text moves into the cached object before the parse, so whatever the tree refers to in
      // it lives as long as the tree does.
      held->text = std::move(*text);
      if (auto tree = sexp::sexp_parse(held->text)) {
        held->tree = std::move(*tree);
        held->root = held->tree->root();
      }
    }
    return sheets_.emplace(key, std::move(held)).first->second.get();
  }

  HoldUse hold_;
  std::map<fs::path, std::unique_ptr<ReadSheet>> sheets_;
};

}  // namespace

DesignDesignators DesignDesignators::of_design(const SheetProject& project,
                                               const std::vector<schematic::ParsedSchematicFile>& known,
                                               const schematic::DesignInstances* table) {
  DesignDesignators out;
  const auto hold = [&out](std::string reference, std::string lib_id, std::string uuid, std::string path,
                           const fs::path& key, std::uint32_t unit) {
    const ReferenceDesignator d = split_reference_designator(reference);
    // A designator without a number still gets a holder below, but has nothing to add to the used
    // numbers.
    if (d.number) {
      out.numbers_[d.prefix].insert(*d.number);
      out.highest_ = std::max(out.highest_, *d.number);
    }
    auto& holders = out.holders_[reference];
    // A sheet two designs use at one path (roots copied) is walked in each.
    if (std::any_of(holders.begin(), holders.end(),
                    [&](const Holder& h) { return h.uuid == uuid && h.path == path && h.key == key; }))
      return;
    holders.push_back(
        Holder{std::move(lib_id), std::move(uuid), platform::display_path(key), std::move(path), key, unit});
  };
  // A readable table answers for the whole design; walking as well would visit the same uses a
  // second time.
  if (out.add_use_table(project.root_schematic, known, table, hold)) return out;
  // The root's own path: the first step of any of the sheet's uses.
  const auto root_path = [](const std::vector<std::string>& uses) {
    // The search starts at 1 to pass the leading slash, so /a/b/c is cut to /a, and /a stays
    // whole.
    std::string path = uses.empty() ? std::string("/") : uses.front();
    if (const std::size_t second = path.find('/', 1); second != std::string::npos) path.resize(second);
    return path;
  };
  DesignWalk walk(hold, known);
  std::vector<fs::path> open;
  // A sheet several projects share takes a designator free in each design.
  if (project.sharing.size() > 1) {
    for (const SharingProject& p : project.sharing) walk.walk(p.root_schematic, root_path(p.instance_paths), 0, open);
    return out;
  }
  walk.walk(project.root_schematic, root_path(project.instance_paths), 0, open);
  return out;
}

// Returns false when the root yields no table, and reports nothing in that case, so the caller can
// start its walk from an empty result.
bool DesignDesignators::add_use_table(const fs::path& root, const std::vector<schematic::ParsedSchematicFile>& known,
                                      const schematic::DesignInstances* table, const HoldUse& hold) {
  // A KiCad 6 design keeps each use's designator in its root's table of part
  // uses, which KiCad reads over the parts' own fields and records: each use
  // of each part counts once, as KiCad reads it.
  std::optional<schematic::DesignInstances> read;
  // The caller's table counts only if it was made for this root; another design's table is set
  // aside and the root is read instead.
  if (!table || !schematic::same_file_path(table->root, root)) {
    // The root's tree where the caller holds it, else the root's own text.
    Result<std::optional<schematic::DesignInstances>> design = std::optional<schematic::DesignInstances>{};
    auto own = std::find_if(known.begin(), known.end(), [&](const schematic::ParsedSchematicFile& k) {
      return schematic::same_file_path(k.file, root);
    });
    if (own != known.end()) {
      design = use_table_design(root, own->root.source_text(), own->root);
    } else {
      auto text = sexp::read_document(root);
      if (!text) return false;
      design = use_table_design(root, *text);
    }
    if (!design || !*design) return false;
    read = std::move(**design);
    // The pointer now refers to the local optional, which has to outlive the visit below.
    table = &*read;
  }
  visit_part_uses(
      *table, known, [](const fs::path&) { return true; },
      [&](const PartUse& u) {
        if (u.reading.reference.empty()) return;
        hold(u.reading.reference, std::string(sexp::sexp_child_value(u.symbol, "lib_id").value_or("")), u.part.uuid,
             u.use.instance_path, u.key, u.reading.unit);
      });
  return true;
}

// The second test is needed for numbers given out by take_next, which enter the used numbers
// without a holder entry.
bool DesignDesignators::holds(std::string_view reference) const {
  if (holders_.contains(std::string(reference))) return true;
  const ReferenceDesignator d = split_reference_designator(reference);
  if (!d.number) return false;
  auto it = numbers_.find(d.prefix);
  return it != numbers_.end() && it->second.contains(*d.number);
}

// Lists up to three places, as file and instance path, where parts outside the given file hold the
// designator. One recorded only by take has no holders and gives an empty list.
std::vector<std::string> DesignDesignators::held_elsewhere(std::string_view reference, std::string_view lib_id,
                                                          std::uint32_t unit, const fs::path& except) const {
  std::vector<std::string> out;
  auto it = holders_.find(std::string(reference));
  if (it == holders_.end()) return out;
  const fs::path skip = sheet_file_key(except);
  for (const Holder& h : it->second) {
    // Another unit of one multi-unit part may stand on another sheet.
    if (h.key == skip || (h.lib_id == lib_id && h.unit != unit)) continue;
    if (out.size() == 3) break;
    out.push_back(h.file + " " + h.path);
  }
  return out;
}

std::vector<std::string> DesignDesignators::rename_conflicts(std::string_view from, std::string_view to,
                                                            const std::vector<std::string>& uuids,
                                                            std::string_view lib_id, const fs::path& file) const {
  std::vector<std::string> out;
  auto held = holders_.find(std::string(to));
  if (held == holders_.end() || from == to) return out;
  const fs::path key = sheet_file_key(file);
  // The units each use renames, by the unit they are there.
  std::vector<const Holder*> renamed;
  // Only parts in the given file, with a listed uuid and now under the old designator, count as
  // renamed; their unit numbers decide below who may join.
  if (auto shown = holders_.find(std::string(from)); shown != holders_.end())
    for (const Holder& h : shown->second)
      if (h.key == key && std::find(uuids.begin(), uuids.end(), h.uuid) != uuids.end()) renamed.push_back(&h);
  for (const Holder& h : held->second) {
    // Another unit of one multi-unit part may share the designator.
    const bool joins = h.lib_id == lib_id && std::none_of(renamed.begin(), renamed.end(), [&](const Holder* r) {
                         return r->unit == h.unit;
                       });
    if (joins) continue;
    // The units of one part in one use stand in one place.
    std::string where = h.file + " " + h.path;
    if (std::find(out.begin(), out.end(), where) != out.end()) continue;
    if (out.size() == 3) break;
    out.push_back(std::move(where));
  }
  return out;
}

// Numbers by prefix that have at least one holder besides the counted uuid and path pairs of the
// own file. A number held both by a counted use and by another sheet is therefore still listed.
std::map<std::string, std::set<std::uint32_t>> DesignDesignators::numbers_outside(
    const fs::path& own, const std::set<std::pair<std::string, std::string>>& counted) const {
  std::map<std::string, std::set<std::uint32_t>> out;
  const fs::path key = sheet_file_key(own);
  for (const auto& [reference, holders] : holders_) {
    const ReferenceDesignator d = split_reference_designator(reference);
    if (!d.number) continue;
    for (const Holder& h : holders) {
      if (h.key == key && counted.contains({h.uuid, h.path})) continue;
      out[d.prefix].insert(*d.number);
      break;
    }
  }
  return out;
}

// Each prefix has a cursor that starts at 1 and moves only forward. With 1, 2 and 4 used, the
// first call gives 3 and the next skips 4 and gives 5.
std::string DesignDesignators::take_next(std::string_view prefix) {
  const std::string key(prefix);
  auto& used = numbers_[key];
  std::uint32_t& n = next_.try_emplace(key, 1).first->second;
  while (used.contains(n)) ++n;
  used.insert(n);
  highest_ = std::max(highest_, n);
  // The increment comes after the number is formatted and recorded, so the stored cursor already
  // points past it.
  return format_reference_designator(prefix, n++);
}

void DesignDesignators::take(std::string_view reference) {
  const ReferenceDesignator d = split_reference_designator(reference);
  if (!d.number) return;
  numbers_[d.prefix].insert(*d.number);
  highest_ = std::max(highest_, *d.number);
  // The entry has no holders: holds() finds the designator, yet the clash lists have no place to
  // report for it.
  holders_.try_emplace(std::string(reference));
}

}  // namespace tolvane::core
