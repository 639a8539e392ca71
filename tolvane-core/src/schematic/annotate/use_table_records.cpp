// KiCad 6's table of part uses as annotation's record of each use.
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "tolvane_core/schematic/annotate.hpp"
#include "tolvane_core/schematic/reference_designator.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::core {

namespace fs = std::filesystem;

namespace {

// The table's entry paths of every use of every symbol of the file.
std::unordered_set<std::string> own_entry_paths(const std::vector<const schematic::SheetUse*>& uses,
                                                const std::vector<AnnotationSymbol>& symbols) {
  std::unordered_set<std::string> out;
  for (const AnnotationSymbol& s : symbols)
    for (const schematic::SheetUse* u : uses) out.insert(schematic::part_use_path(u->path, s.uuid));
  return out;
}

// The sheet path of an entry's path: all but its last uuid ("/" for a part
// on the root).
std::string_view entry_sheet_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void add_use_table_records(std::vector<AnnotationSymbol>& symbols, const schematic::DesignInstances& design,
                           const fs::path& file) {
  const auto uses = schematic::uses_of_file(design.sheets, file);
  for (AnnotationSymbol& s : symbols) {
    const schematic::PartFields part{s.uuid, s.reference, s.unit, s.value, {}};
    for (const schematic::SheetUse* u : uses) {
      const schematic::PartReading reading = design.reading(part, u->path);
      s.instances.push_back({"", u->path, reading.reference, reading.unit});
    }
  }
}

UseTableOthers use_table_others(const schematic::DesignInstances& design, const fs::path& file,
                                const std::vector<AnnotationSymbol>& symbols) {
  UseTableOthers out;
  const auto own = own_entry_paths(schematic::uses_of_file(design.sheets, file), symbols);
  std::set<std::string> unannotated;
  for (const sexp::SymbolInstancesEntry& e : design.entries) {
    if (own.contains(e.path) || !e.reference) continue;
    const ReferenceDesignator split = split_reference_designator(*e.reference);
    if (split.number) out.reserved[split.prefix].insert(*split.number);
    else unannotated.insert(std::string(entry_sheet_path(e.path)));
  }
  const auto own_uses = schematic::uses_of_file(design.sheets, file);
  const auto add_once = [](std::vector<std::string>& list, std::string shown) {
    if (std::find(list.begin(), list.end(), shown) == list.end()) list.push_back(std::move(shown));
  };
  for (const schematic::SheetUse& u : design.sheets) {
    if (std::find(own_uses.begin(), own_uses.end(), &u) != own_uses.end()) continue;
    add_once(out.files, platform::display_path(u.file));
    // A file used twice is named once, whichever use holds the part.
    if (unannotated.contains(u.path)) add_once(out.unannotated, platform::display_path(u.file));
  }
  return out;
}

std::vector<sexp::SymbolInstancesChange> use_table_annotation_changes(const schematic::DesignInstances& design,
                                                                      sexp::SexpNode sheet,
                                                                      const std::vector<AnnotationAssignment>& assigned) {
  std::vector<sexp::SymbolInstancesChange> out;
  std::vector<sexp::PlacedSymbolItem> placed;
  std::unordered_map<std::string, std::size_t> placed_by_uuid;
  for (const AnnotationAssignment& a : assigned) {
    const std::string path = schematic::part_use_path(a.path, a.uuid);
    sexp::SymbolInstancesChange c{path, a.to, {}, {}, {}};
    if (!design.entry(path)) {
      // A new entry needs all four: the use's unit, and the value and
      // footprint KiCad reads of the part today.
      if (placed.empty()) {
        placed = sexp::read_placed_symbols(sheet);
        for (std::size_t i = 0; i < placed.size(); ++i)
          if (placed[i].uuid) placed_by_uuid.emplace(*placed[i].uuid, i);
      }
      c.unit = a.unit;
      if (auto it = placed_by_uuid.find(a.uuid); it != placed_by_uuid.end()) {
        const schematic::PartReading now = design.reading(schematic::part_fields(placed[it->second]), a.path);
        c.value = now.value;
        c.footprint = now.footprint;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tolvane::core
