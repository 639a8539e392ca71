// KiCad 6's table of part uses as annotation's record of each use.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "tolvane_core/schematic/annotate.hpp"
#include "tolvane_core/schematic/reference_designator.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::core {

namespace fs = std::filesystem;

void add_use_table_records(std::vector<AnnotationSymbol>& symbols, const schematic::DesignInstances& design,
                           const fs::path& file) {
  const auto uses = schematic::uses_of_file(design.sheets, file);
  for (AnnotationSymbol& s : symbols) {
    // Records the part carries itself (written into the file by a writer
    // that did not keep its format) are read as KiCad reads them, beneath
    // the table's entries: each use is one record, whichever holds it.
    schematic::PartFields part{s.uuid, s.reference, s.unit, s.value, {}, {}};
    for (AnnotationInstance& own : s.instances)
      part.records.push_back({std::move(own.path), std::move(own.reference), own.unit});
    s.instances.clear();
    for (const schematic::SheetUse* u : uses) {
      const schematic::PartReading reading = design.reading(part, u->path);
      s.instances.push_back({"", u->path, reading.reference, reading.unit});
    }
  }
}

UseTableOthers use_table_others(const schematic::DesignInstances& design, const fs::path& file) {
  UseTableOthers out;
  const auto add_once = [](std::vector<std::string>& list, std::string shown) {
    if (std::find(list.begin(), list.end(), shown) == list.end()) list.push_back(std::move(shown));
  };
  for (const schematic::SheetUse& u : design.sheets)
    if (!schematic::same_file_path(u.file, file)) add_once(out.files, platform::display_path(u.file));
  visit_part_uses(
      design, {}, [&](const fs::path& other) { return !schematic::same_file_path(other, file); },
      [&](const PartUse& u) {
        const ReferenceDesignator split = split_reference_designator(u.reading.reference);
        if (split.number) out.reserved[split.prefix].insert(*split.number);
        else add_once(out.unannotated, platform::display_path(u.file));
      });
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
