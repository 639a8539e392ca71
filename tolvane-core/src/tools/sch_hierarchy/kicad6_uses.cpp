// The sheet tools on a design in KiCad 6's format (20211123 and before): its
// root keeps the page of every sheet use in its (sheet_instances …) table and
// the reference, unit, value and footprint of every part use in its
// (symbol_instances …) table, and KiCad 9 and 10 read both from there. A tool
// that adds, copies or removes a use of a sheet writes those tables as
// KiCad 6 would, in the transaction that writes the sheet item.
#include <algorithm>
#include <map>

#include "tolvane_core/schematic/reference_designator.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/kicad_format.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/sheet_instances_table.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_sexp/symbol_instances_table.hpp"
#include "tools/sch_hierarchy/hierarchy_tools.hpp"

namespace tolvane::core::sch_hierarchy {
namespace fs = std::filesystem;

Error kicad6_refusal(std::string_view what) {
  return refuse_text(std::string(what) +
                           " is not written for a design in KiCad 6's format (version 20211123), whose root keeps "
                           "every sheet's and part's uses in its own tables; nothing was written. Open and save the "
                           "design in a later KiCad first.");
}

Result<std::optional<Kicad6Design>> kicad6_design_of(const fs::path& parent, std::string_view parent_text) {
  auto design = use_table_design(parent, parent_text);
  if (!design) return std::unexpected(std::move(design).error());
  if (!*design) return std::optional<Kicad6Design>{};
  Kicad6Design out{std::move(**design), {}, false};
  for (const schematic::SheetUse* use : schematic::uses_of_file(out.design.sheets, parent)) {
    out.parent_uses.push_back(use->path);
    if (use->path == "/") out.parent_is_root = true;
  }
  if (out.parent_uses.empty())
    return fail(platform::display_path(parent) + " is no sheet of the design whose root is " +
                platform::display_path(out.design.root));
  return std::optional<Kicad6Design>{std::move(out)};
}

std::uint64_t kicad6_next_page(std::string_view root_text) {
  std::uint64_t highest = 1;
  auto tree = sexp::sexp_parse(root_text);
  if (!tree) return highest + 1;
  for (const sexp::SheetInstancesEntry& e : sexp::read_sheet_instances_table(tree->root())) {
    if (!e.page) continue;
    std::uint64_t value = 0;
    bool digits = !e.page->empty();
    for (char c : *e.page) {
      if (c < '0' || c > '9' || value > 4294967295ULL) {
        digits = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits && value > highest) highest = value;
  }
  return highest + 1;
}

bool places_sheets(std::string_view text) {
  auto tree = sexp::sexp_parse(text);
  return tree && !sexp::sexp_children_named(tree->root(), "sheet").empty();
}

std::string kicad6_empty_sheet_text(std::uint32_t version) {
  return "(kicad_sch (version " + std::to_string(version) + ") (generator tolvane)\n\n  (uuid " +
         sexp::new_uuid_string() + ")\n\n  (paper \"A4\")\n\n  (lib_symbols)\n)\n";
}

Result<Kicad6Uses> record_kicad6_sheet_uses(const Kicad6Design& k6, std::string_view root_text,
                                            std::string_view sheet_uuid, std::string_view child_text,
                                            const Kicad6PartSource& source, DesignDesignators& designators) {
  Kicad6Uses out;
  std::uint64_t page = kicad6_next_page(root_text);
  sexp::RootTablesChange pages;
  for (const std::string& use : k6.parent_uses) {
    out.paths.push_back(schematic::part_use_path(use, sheet_uuid));
    out.pages.push_back(std::to_string(page++));
    pages.pages.emplace_back(out.paths.back(), out.pages.back());
  }
  auto with_pages = sexp::apply_root_tables_change(root_text, pages);
  if (!with_pages) return std::unexpected(std::move(with_pages).error());

  auto child = sexp::sexp_parse(child_text);
  if (!child) return std::unexpected(std::move(child).error());
  const std::vector<sexp::PlacedSymbolItem> parts = sexp::read_placed_symbols(child->root());
  std::vector<sexp::PlacedSymbolItem> originals;
  if (!source.text.empty()) {
    auto tree = sexp::sexp_parse(source.text);
    if (!tree) return std::unexpected(std::move(tree).error());
    originals = sexp::read_placed_symbols(tree->root());
    if (originals.size() != parts.size()) return fail("the copied sheet's parts do not match its source's");
  }
  std::vector<sexp::SymbolInstancesChange> changes;
  for (std::size_t u = 0; u < out.paths.size(); ++u) {
    // The units of one part keep sharing their designator in the new use.
    std::map<std::string, std::string, std::less<>> given;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (!parts[i].uuid) continue;
      const sexp::PlacedSymbolItem& from = originals.empty() ? parts[i] : originals[i];
      const schematic::PartFields fields = schematic::part_fields(from);
      // What KiCad reads for the part where it is already used: a new entry
      // with another value would change what every use reads.
      schematic::PartReading reading{fields.reference, fields.unit, fields.value, fields.footprint, false};
      if (!source.uses.empty()) {
        const std::string& use = source.uses[std::min(u, source.uses.size() - 1)];
        reading = k6.design.reading(fields, use);
      }
      std::string reference = reading.reference;
      if (split_reference_designator(reference).number) {
        if (auto it = given.find(reading.reference); it != given.end()) {
          reference = it->second;
        } else {
          if (designators.holds(reference)) reference = designators.take_next(split_reference_designator(reference).prefix);
          else designators.take(reference);
          given.emplace(reading.reference, reference);
        }
      }
      changes.push_back({schematic::part_use_path(out.paths[u], *parts[i].uuid), reference, reading.unit,
                         reading.value, reading.footprint});
      if (u == 0) ++out.parts;
    }
  }
  if (changes.empty()) {
    out.root_text = std::move(*with_pages);
    return out;
  }
  auto with_parts = sexp::apply_symbol_instances_changes(*with_pages, changes);
  if (!with_parts) return std::unexpected(std::move(with_parts).error());
  out.root_text = std::move(*with_parts);
  return out;
}

}  // namespace tolvane::core::sch_hierarchy
