/*
 * Works out which reference, unit, value and footprint a part has at each place its sheet is used
 * in a design whose root holds a symbol instances table. The root's sheet tree is walked into a
 * list of uses, and the table's entries are looked up by the use's path joined with the part's
 * uuid. Parsed trees are gathered in one shared holder, so the walk and later edits can take them
 * from there. Changes to the table are planned as one journal entry for the root file; nothing is
 * written here.
 */
#include "tolvane_schematic_editor/design_instances.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "document_io.hpp"
#include "schematic/building.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::schematic {
namespace fs = std::filesystem;
namespace {

// The root is depth 0, so 32 levels below it are accepted and the 33rd is refused.
constexpr std::size_t kDeepestSheet = 32;

SchematicError refusal(std::string why) {
  return schematic_error_from(sexp::fail_sexp(sexp::SexpError::InvalidValue{std::move(why)}).error());
}

// A path that cannot be resolved, such as that of a missing file, stands for itself instead of
// raising an error.
fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// The state of one walk from the root: the uses found so far, each parent before its children, and
// what has been read on the way.
struct Walk {
  std::vector<SheetUse> out;
  // The files between the root and the sheet being visited, which is how a sheet that leads back
  // to itself is noticed.
  std::set<fs::path> open;
  // The hierarchy of each file read, by its canonical path: a sheet used
  // several times is read once.
  std::map<fs::path, Schematic> read;
  // The trees the call holds: a file one holds is not read or parsed again.
  std::span<const ParsedSchematicFile> known;
  // Not owned, and must be set before the first lookup, as tree_of uses it unchecked.
  ParsedSchematicFiles* parsed = nullptr;

  // The caller's trees are asked before the gathered ones. The key must be canonical already,
  // since only the other side is resolved here.
  std::optional<sexp::SexpNode> tree_of(const fs::path& key) const {
    for (const ParsedSchematicFile& k : known)
      if (canonical_or_self(k.file).compare(key) == 0) return k.root;
    if (const sexp::SexpTree* tree = parsed->find(key)) return tree->root();
    return std::nullopt;
  }
};

// Gives the file's hierarchy from the first source that has it: the walk's own map, a tree at
// hand, or the file's text. The pointer stays good while the walk goes on, because adding to a
// std::map does not move its elements.
SchResult<const Schematic*> hierarchy_of(Walk& walk, const fs::path& file, const fs::path& key) {
  if (auto it = walk.read.find(key); it != walk.read.end()) return &it->second;
  std::optional<sexp::SexpNode> tree = walk.tree_of(key);
  std::optional<std::string> text;
  if (!tree) {
    auto read = document_io::read_document(file);
    if (!read) return std::unexpected(schematic_error_from(read.error()));
    if (auto parsed = sexp::sexp_parse(*read)) {
      walk.parsed->trees.emplace_back(key, std::move(*parsed));
      tree = walk.parsed->trees.back().second.root();
    }
    // The text is kept even when a tree came of it, so the fallback below need not read the file
    // again.
    text = std::move(*read);
  }
  // The sheets come from the tree where the model reads the file alike;
  // otherwise the model's own read of the text decides, and refuses.
  if (tree)
    if (auto model = hierarchy_from_tree(file, *tree)) return &walk.read.emplace(key, std::move(*model)).first->second;
  // Reached without text when a tree already at hand was not accepted by the model, so the file
  // was not read above.
  if (!text) {
    auto read = document_io::read_document(file);
    if (!read) return std::unexpected(schematic_error_from(read.error()));
    text = std::move(*read);
  }
  auto model = parse_schematic_hierarchy(file, *text);
  if (!model) {
    // A walk reads many files: its refusal says which one did not read.
    SchematicError error = model.error();
    if (auto* parse = std::get_if<SchematicError::Parse>(&error.value))
      parse->msg += " in " + platform::display_path(file);
    return std::unexpected(std::move(error));
  }
  return &walk.read.emplace(key, std::move(*model)).first->second;
}

// Adds this use, then those of its child sheets, depth first. A failure anywhere ends the whole
// walk.
SchResult<void> visit(Walk& walk, const fs::path& file, SheetUse use, std::size_t depth) {
  if (depth > kDeepestSheet)
    return std::unexpected(refusal("the sheets below " + platform::display_path(file) + " nest deeper than " +
                                   std::to_string(kDeepestSheet) + " levels"));
  const fs::path key = canonical_or_self(file);
  // A file already open above is skipped without an entry, which ends a cycle. The key is erased
  // on the way out, so the same file placed twice side by side is listed twice.
  if (walk.open.contains(key)) return {};
  TOLVANE_ASSIGN_OR_RETURN(auto model, hierarchy_of(walk, file, key));
  walk.open.insert(key);
  // Copied before the use is moved into the list; a reference to the list's element would not do,
  // as the recursion grows the list and may move its elements.
  const std::string path = use.path;
  const std::string instance_path = use.instance_path;
  const std::string names = use.names;
  walk.out.push_back(std::move(use));
  // KiCad takes a sheet's own sheets by where they stand, x first.
  std::vector<const Sheet*> sheets;
  for (const Sheet& s : model->sheets) sheets.push_back(&s);
  // Sheets at the same position keep their order in the file, as the sort is stable.
  std::stable_sort(sheets.begin(), sheets.end(), [](const Sheet* a, const Sheet* b) {
    return a->at.x != b->at.x ? a->at.x < b->at.x : a->at.y < b->at.y;
  });
  // A sheet's file name is taken relative to the folder of the file that places it, not that of
  // the root.
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  for (const Sheet* s : sheets) {
    SheetUse child;
    // The root's "/" is dropped before joining, so sheet A is "/A" and B inside it "/A/B". The
    // instance path starts with the root's uuid instead: "/R/A/B" for a root R.
    child.path = (path == "/" ? "" : path) + "/" + s->uuid;
    child.instance_path = instance_path + "/" + s->uuid;
    child.names = names + sheet_name(*s) + "/";
    const fs::path child_file = folder / platform::utf8_path(sheet_file(*s));
    child.file = child_file;
    if (auto done = visit(walk, child_file, std::move(child), depth + 1); !done) return done;
  }
  walk.open.erase(key);
  return {};
}

}  // namespace

// Lists the uses of all sheets in the design, the root first. Trees parsed on the way are added to
// parsed.
SchResult<std::vector<SheetUse>> design_sheet_uses(const fs::path& root, std::span<const ParsedSchematicFile> known,
                                                   ParsedSchematicFiles& parsed) {
  Walk walk;
  walk.known = known;
  walk.parsed = &parsed;
  TOLVANE_ASSIGN_OR_RETURN(auto model, hierarchy_of(walk, root, canonical_or_self(root)));
  // A root without a uuid gets the instance path "/", so a sheet A below it gets "//A".
  SheetUse top{"/", "/" + model->uuid.value_or(""), "/", root};
  TOLVANE_TRY(visit(walk, root, std::move(top), 0));
  return std::move(walk.out);
}

// Compares resolved paths, so different spellings of one file match. The pointers lead into uses
// and hold only while that vector is unchanged; their order is that of the walk.
std::vector<const SheetUse*> uses_of_file(const std::vector<SheetUse>& uses, const fs::path& file) {
  std::vector<const SheetUse*> out;
  for (const SheetUse& u : uses)
    if (same_file_path(u.file, file)) out.push_back(&u);
  return out;
}

PartFields part_fields(const SchematicSymbol& symbol) {
  PartFields out;
  out.uuid = symbol.uuid;
  out.unit = symbol.unit;
  if (auto v = symbol_reference(symbol)) out.reference = std::string(*v);
  if (auto v = symbol_value(symbol)) out.value = std::string(*v);
  if (auto v = symbol_footprint(symbol)) out.footprint = std::string(*v);
  // A record without a path or a reference is dropped, since it could not name the part in a use.
  for (SymbolInstance& r : symbol_instances(symbol))
    if (r.path && r.reference) out.records.push_back({std::move(*r.path), std::move(*r.reference), r.unit});
  return out;
}

// The placed item supplies no records here, so they stay empty; the overload taking a node fills
// them in afterwards.
PartFields part_fields(const sexp::PlacedSymbolItem& symbol) {
  return PartFields{symbol.uuid.value_or(""), symbol.reference, symbol.unit, symbol.value, symbol.footprint, {}};
}

// Reads the records kept in the symbol itself, under instances, project and path. The project's
// name is not looked at: reading() picks records by their instance path.
std::vector<PartRecord> part_records(sexp::SexpNode symbol) {
  std::vector<PartRecord> out;
  for (sexp::SexpNode instances : sexp::sexp_children_named(symbol, "instances"))
    for (sexp::SexpNode project : sexp::sexp_children_named(instances, "project"))
      for (sexp::SexpNode path : sexp::sexp_children_named(project, "path")) {
        auto at = path.element(1);
        auto reference = sexp::sexp_child_value(path, "reference");
        if (!at || !at->is_text() || !reference) continue;
        PartRecord r{std::string(at->text()), std::string(*reference), std::nullopt};
        if (auto unit = sexp::sexp_child_value(path, "unit"))
          r.unit = parse_u32(*unit);
        out.push_back(std::move(r));
      }
  return out;
}

std::optional<PartFields> part_fields(sexp::SexpNode symbol) {
  auto item = sexp::read_placed_symbol(symbol);
  if (!item) return std::nullopt;
  PartFields out = part_fields(*item);
  out.records = part_records(symbol);
  return out;
}

// Builds the key of a table entry: part U is "/U" on the root sheet and "/A/U" on sheet "/A".
std::string part_use_path(std::string_view sheet_path, std::string_view symbol_uuid) {
  return (sheet_path == "/" ? std::string() : std::string(sheet_path)) + "/" + std::string(symbol_uuid);
}

// A held tree counts only if it was parsed from the very text in root_text, because edits planned
// from it are applied to that text.
std::optional<sexp::SexpNode> DesignInstances::root_tree() const {
  const sexp::SexpTree* tree = trees->find(root);
  if (!tree || tree->text() != root_text) return std::nullopt;
  return tree->root();
}

// Looks the path up in an index built on first use and rebuilt when the number of entries or the
// address of their storage differs. The result points into entries, or is null when the path has
// none.
const sexp::SymbolInstancesEntry* DesignInstances::entry(std::string_view path) const {
  if (indexed_ != entries.size() || indexed_data_ != entries.data()) {
    by_path_.clear();
    // The first entry of a path is the one found, as a search in file order
    // finds it.
    for (std::size_t i = 0; i < entries.size(); ++i) by_path_.emplace(entries[i].path, i);
    indexed_ = entries.size();
    indexed_data_ = entries.data();
  }
  auto it = by_path_.find(std::string(path));
  return it == by_path_.end() ? nullptr : &entries[it->second];
}

// Starts from the part's own fields and lays over them what the table says, then what the part's
// own record says if this use has no entry. A sheet path that is not among the uses skips the pass
// over the file's uses and the records.
PartReading DesignInstances::reading(const PartFields& part, std::string_view sheet_path) const {
  PartReading out{part.reference, part.unit, part.value, part.footprint, false};
  const SheetUse* use = nullptr;
  for (const SheetUse& u : sheets)
    if (u.path == sheet_path) use = &u;
  // KiCad sets the part's fields from each use's entry in turn, the uses in
  // its order: the value and footprint it reads are the last ones an entry
  // gave (an empty one gives none), and a use without an entry of its own
  // gets the reference and unit the last entry left.
  if (use) {
    // Say /A has R1 and 10k, and /B has R2 and 22k. Read for /A, this pass ends with R2 and 22k,
    // and the step below puts R1 back, giving R1 with 22k.
    for (const SheetUse* u : uses_of_file(sheets, use->file)) {
      const auto* e = entry(part_use_path(u->path, part.uuid));
      if (!e) continue;
      if (e->reference) out.reference = *e->reference;
      if (e->unit) out.unit = *e->unit;
      if (e->value && !e->value->empty()) out.value = *e->value;
      if (e->footprint && !e->footprint->empty()) out.footprint = *e->footprint;
    }
  }
  // The use's own entry has the last word on reference and unit. Only a reference given for this
  // very use sets recorded; one left over from another use does not.
  if (const auto* e = entry(part_use_path(sheet_path, part.uuid))) {
    if (e->reference) {
      out.reference = *e->reference;
      out.recorded = true;
    }
    if (e->unit) out.unit = *e->unit;
  } else if (use) {
    // KiCad keeps the last of two records of one path.
    for (const PartRecord& r : part.records) {
      if (r.instance_path != use->instance_path) continue;
      out.reference = r.reference;
      if (r.unit) out.unit = *r.unit;
      out.recorded = true;
    }
  }
  return out;
}

// Gives one reading for each use of the file, in walk order. The uses are copied, so the result
// does not point into the design.
std::vector<std::pair<SheetUse, PartReading>> DesignInstances::readings(const PartFields& part,
                                                                         const fs::path& file) const {
  std::vector<std::pair<SheetUse, PartReading>> out;
  for (const SheetUse* u : uses_of_file(sheets, file)) out.emplace_back(*u, reading(part, u->path));
  return out;
}

SchResult<std::optional<DesignInstances>> read_design_instances(const fs::path& root,
                                                                std::span<const ParsedSchematicFile> known,
                                                                std::shared_ptr<ParsedSchematicFiles> parsed) {
  const fs::path key = canonical_or_self(root);
  const sexp::SexpTree* tree = parsed->find(key);
  if (!tree) {
    auto text = document_io::read_document(root);
    if (!text) return std::unexpected(schematic_error_from(text.error()));
    auto read = sexp::sexp_parse(*text);
    if (!read) return std::unexpected(schematic_error_from(read.error()));
    // Kept among the shared trees so that root_tree() can find it later without another parse.
    parsed->trees.emplace_back(key, std::move(*read));
    tree = &parsed->trees.back().second;
  }
  const sexp::SexpNode node = tree->root();
  // The text is copied because the design keeps its own root_text, against which trees and edits
  // are checked and made.
  return read_design_instances(root, std::string(tree->text()), node, known, std::move(parsed));
}

SchResult<std::optional<DesignInstances>> read_design_instances(const fs::path& root, std::string text,
                                                                sexp::SexpNode tree,
                                                                std::span<const ParsedSchematicFile> known,
                                                                std::shared_ptr<ParsedSchematicFiles> parsed) {
  // A root without the table is no error: the result is empty, and no sheet is walked.
  if (!sexp::has_symbol_instances_table(tree)) return std::optional<DesignInstances>{};
  DesignInstances out;
  out.root = root;
  out.entries = sexp::read_symbol_instances_table(tree);
  out.root_text = std::move(text);
  // The root is known to the walk by the tree at hand.
  std::vector<ParsedSchematicFile> with_root(known.begin(), known.end());
  with_root.push_back({root, tree});
  TOLVANE_ASSIGN_OR_RETURN(auto sheets, design_sheet_uses(root, with_root, *parsed));
  out.sheets = std::move(sheets);
  // Handed over last, since the walk above still adds trees through the pointer.
  out.trees = std::move(parsed);
  return std::optional<DesignInstances>{std::move(out)};
}

// Turns the wanted records into one replacement of the root's text, or into nothing when no edit
// is needed. One record whose sheet path is not a use of its file refuses the whole plan. A
// root_tree passed in must be the tree of design.root_text.
SchResult<std::optional<sexp::JournalEntry>> plan_use_records(const DesignInstances& design,
                                                             const std::vector<PartUseRecord>& records,
                                                             std::optional<sexp::SexpNode> root_tree) {
  std::vector<sexp::SymbolInstancesChange> changes;
  for (const PartUseRecord& r : records) {
    const auto uses = uses_of_file(design.sheets, r.file);
    if (std::none_of(uses.begin(), uses.end(), [&](const SheetUse* u) { return u->path == r.sheet_path; }))
      return std::unexpected(
          refusal("the sheet path " + r.sheet_path + " is no use of " + platform::display_path(r.file)));
    const std::string path = part_use_path(r.sheet_path, r.symbol_uuid);
    sexp::SymbolInstancesChange c{path, r.reference, r.unit, {}, {}};
    // Value and footprint are given only for an entry the table lacks; for an existing one the
    // change carries just the reference and unit.
    if (!design.entry(path)) {
      c.value = r.value;
      c.footprint = r.footprint;
    }
    changes.push_back(std::move(c));
  }
  if (changes.empty()) return std::optional<sexp::JournalEntry>{};
  // The caller's tree comes first, then the held one; with neither, the edits are worked out from
  // the text alone.
  const auto root = root_tree ? root_tree : design.root_tree();
  auto edits = root ? sexp::symbol_instances_edits(design.root_text, *root, changes)
                    : sexp::symbol_instances_edits(design.root_text, changes);
  if (!edits) return std::unexpected(schematic_error_from(edits.error()));
  if (edits->empty()) return std::optional<sexp::JournalEntry>{};
  sexp::JournalEntry e;
  e.path = design.root;
  // The entry carries the text the plan was made from next to the one that replaces it, both for
  // the whole file.
  e.expected = design.root_text;
  e.replacement = sexp::apply_edits_to_copy(design.root_text, std::move(*edits));
  return std::optional<sexp::JournalEntry>{std::move(e)};
}

}  // namespace tolvane::schematic
