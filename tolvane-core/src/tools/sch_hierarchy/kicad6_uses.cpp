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

// The caller's phrase becomes the subject of the sentence, so it has to read on into "is not
// written for". The message says nothing was written, so it belongs before any commit.
Error kicad6_refusal(std::string_view what) {
  return refuse_text(std::string(what) +
                           " is not written for a design in KiCad 6's format (version 20211123), whose root keeps "
                           "every sheet's and part's uses in its own tables; nothing was written. Open and save the "
                           "design in a later KiCad first.");
}

// Three outcomes: an empty optional when use_table_design finds no such design, on which
// renumber_sheet_pages goes on to the per-sheet records; an error when the parent is not among the
// design's sheets; else the design with every use path of the parent.
Result<std::optional<Kicad6Design>> kicad6_design_of(const fs::path& parent, std::string_view parent_text,
                                                     const sexp::SexpTree* tree, const ProjectOwnership* owner,
                                                     std::shared_ptr<schematic::ParsedSchematicFiles> parsed) {
  // A tree of another text is ignored and the parent's text is passed alone; `owner` and `parsed`
  // then go unused too.
  const bool held = tree && tree->text() == parent_text;
  TOLVANE_ASSIGN_OR_RETURN(auto design, (!held  ? use_table_design(parent, parent_text)
                : owner ? use_table_design(parent, parent_text, tree->root(), *owner, std::move(parsed))
                        : use_table_design(parent, parent_text, tree->root())));
  if (!design) return std::optional<Kicad6Design>{};
  Kicad6Design out{std::move(*design), {}, false};
  // A file placed by several sheets yields one path per use; the path "/" is the root's own.
  for (const schematic::SheetUse* use : schematic::uses_of_file(out.design.sheets, parent)) {
    out.parent_uses.push_back(use->path);
    if (use->path == "/") out.parent_is_root = true;
  }
  // Whoever receives a design can rely on at least one parent use.
  if (out.parent_uses.empty())
    return fail(platform::display_path(parent) + " is no sheet of the design whose root is " +
                platform::display_path(out.design.root));
  return std::optional<Kicad6Design>{std::move(out)};
}

// One more than the highest all-digit page in the table. The count starts at 1, the root's page,
// so an empty table gives 2; pages "1", "3" and "A7" give 4.
std::uint64_t kicad6_next_page(sexp::SexpNode root) {
  std::uint64_t highest = 1;
  for (const sexp::SheetInstancesEntry& e : sexp::read_sheet_instances_table(root)) {
    if (!e.page) continue;
    std::uint64_t value = 0;
    bool digits = !e.page->empty();
    for (char c : *e.page) {
      // The bound is tested before the next digit goes in, so the value stays at or below
      // 42949672959 and cannot overflow 64 bits. A page that fails here is passed over like one
      // with letters.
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

// Prefers the tree already held for the file while its text is the same, else parses. A parsed
// tree belongs to this object and lasts only until a later call has to parse again; null means the
// text did not parse.
const sexp::SexpTree* SheetFileTree::of(const fs::path& file, const std::string& text,
                                        const schematic::ParsedSchematicFiles* held) {
  if (held)
    if (const sexp::SexpTree* tree = held->find(file); tree && tree->text() == text) return tree_ = tree;
  // Cleared first, so that a failed parse gives null and not the previous file's tree.
  parsed_.reset();
  if (auto tree = sexp::sexp_parse(text)) parsed_.emplace(std::move(*tree));
  return tree_ = parsed_ ? &*parsed_ : nullptr;
}

// A null tree, as SheetFileTree::of returns for an unparsable text, counts as placing no sheets.
bool places_sheets(const sexp::SexpTree* tree) {
  return tree && !sexp::sexp_children_named(tree->root(), "sheet").empty();
}

std::string kicad6_empty_sheet_text(std::uint32_t version) {
  return "(kicad_sch (version " + std::to_string(version) + ") (generator tolvane)\n\n  (uuid " +
         sexp::new_uuid_string() + ")\n\n  (paper \"A4\")\n\n  (lib_symbols)\n)\n";
}

// Works on texts only: the new root text comes back in the result for the caller to commit. Pages
// go in first, then the part entries on top of that text.
Result<Kicad6Uses> record_kicad6_sheet_uses(const Kicad6Design& k6, std::string_view root_text,
                                            std::string_view sheet_uuid, std::string_view child_text,
                                            const Kicad6PartSource& source, DesignDesignators& designators,
                                            const sexp::SexpTree* child_tree) {
  Kicad6Uses out;
  // The root's text is parsed once, for its table's pages and their change:
  // the root as read is the design's read's tree.
  std::optional<sexp::SexpNode> root = root_text == k6.design.root_text ? k6.design.root_tree() : std::nullopt;
  // Declared out here because `root` may be a node of this tree and is used until the page change
  // is applied.
  std::optional<sexp::SexpTree> parsed_root;
  std::optional<Error> unparsed;
  if (!root) {
    if (auto read = sexp::sexp_parse(root_text)) root = parsed_root.emplace(std::move(*read)).root();
    else unparsed = std::move(read).error();
  }
  // For an unparsed root the 2 is a filler: its error is returned right after the loop.
  std::uint64_t page = root ? kicad6_next_page(*root) : 2;
  sexp::RootTablesChange pages;
  // Each use of the parent makes one use of the new sheet, with consecutive pages: if the highest
  // is 5, two uses get 6 and 7.
  for (const std::string& use : k6.parent_uses) {
    out.paths.push_back(schematic::part_use_path(use, sheet_uuid));
    out.pages.push_back(std::to_string(page++));
    pages.pages.emplace_back(out.paths.back(), out.pages.back());
  }
  if (unparsed) return std::unexpected(std::move(*unparsed));
  TOLVANE_ASSIGN_OR_RETURN(auto with_pages, sexp::apply_root_tables_change(root_text, *root, pages));

  std::optional<sexp::SexpTree> parsed_child;
  if (!child_tree || child_tree->text() != child_text) {
    TOLVANE_ASSIGN_OR_RETURN(auto child, sexp::sexp_parse(child_text));
    child_tree = &parsed_child.emplace(std::move(child));
  }
  const std::vector<sexp::PlacedSymbolItem> parts = sexp::read_placed_symbols(child_tree->root());
  std::vector<sexp::PlacedSymbolItem> originals;
  if (!source.text.empty()) {
    std::optional<sexp::SexpTree> parsed_source;
    const sexp::SexpTree* tree = source.tree && source.tree->text() == source.text ? source.tree : nullptr;
    if (!tree) {
      TOLVANE_ASSIGN_OR_RETURN(auto read, sexp::sexp_parse(source.text));
      tree = &parsed_source.emplace(std::move(read));
    }
    originals = sexp::read_placed_symbols(tree->root());
    // Parts are paired with their originals by position, so the copy must keep the source's order;
    // this catches only a differing count.
    if (originals.size() != parts.size()) return fail("the copied sheet's parts do not match its source's");
  }
  std::vector<sexp::SymbolInstancesChange> changes;
  for (std::size_t u = 0; u < out.paths.size(); ++u) {
    // The units of one part keep sharing their designator in the new use.
    std::map<std::string, std::string, std::less<>> given;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Without a uuid there is no path to key an entry by, so the part gets none and is not
      // counted.
      if (!parts[i].uuid) continue;
      // The values come from the source's item, while the entry is keyed by the copy's uuid.
      const sexp::PlacedSymbolItem& from = originals.empty() ? parts[i] : originals[i];
      const schematic::PartFields fields = schematic::part_fields(from);
      // What KiCad reads for the part where it is already used: a new entry
      // with another value would change what every use reads.
      schematic::PartReading reading{fields.reference, fields.unit, fields.value, fields.footprint, false};
      if (!source.uses.empty()) {
        // New use u reads from source use u, and those past the end from the last: three new uses
        // of a source with two read 0, 1, 1.
        const std::string& use = source.uses[std::min(u, source.uses.size() - 1)];
        reading = k6.design.reading(fields, use);
      }
      std::string reference = reading.reference;
      // A reference without a number is written as it stands and reserves nothing.
      if (split_reference_designator(reference).number) {
        if (auto it = given.find(reading.reference); it != given.end()) {
          reference = it->second;
        } else {
          // Either branch reserves the result, so the next use, whose `given` starts empty, finds
          // it held and takes another number.
          if (designators.holds(reference)) reference = designators.take_next(split_reference_designator(reference).prefix);
          else designators.take(reference);
          given.emplace(reading.reference, reference);
        }
      }
      changes.push_back({schematic::part_use_path(out.paths[u], *parts[i].uuid), reference, reading.unit,
                         reading.value, reading.footprint});
      // Counted in the first use only, so the figure is placed items per sheet, not entries
      // written.
      if (u == 0) ++out.parts;
    }
  }
  // With no part entries to add, the root changes in its pages alone.
  if (changes.empty()) {
    out.root_text = std::move(with_pages);
    return out;
  }
  TOLVANE_ASSIGN_OR_RETURN(auto with_parts, sexp::apply_symbol_instances_changes(with_pages, changes));
  out.root_text = std::move(with_parts);
  return out;
}

}  // namespace tolvane::core::sch_hierarchy
