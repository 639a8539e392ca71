/*
 * Finds the placed symbols that make up a part across the sheets of its designs, edits them in a
 * sheet's text, and commits the changed sheets in one transaction. part_spread gathers the symbols
 * and groups their uuids by file, which is the shape change_part_units_text takes;
 * part_units_problem then checks a tree against the same request. units_elsewhere uses the same
 * spread to find what an edit of one sheet would leave behind, and one_sheet_edit_refusal turns
 * that into a message. A symbol is known by its sheet's key and its uuid, not by its designator,
 * which can differ between uses of one sheet.
 */
#include "tolvane_core/schematic/part_units.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "tolvane_core/schematic/field_edits.hpp"
#include "tolvane_core/schematic/item_index.hpp"
#include "tolvane_core/schematic/pin_nets.hpp"
#include "tolvane_core/schematic/sheet_hierarchy.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_schematic_editor/design_instances.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/instance_patch.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core {
namespace fs = std::filesystem;

namespace {

// One placed symbol in one use of its sheet, under the designator KiCad
// reads for it there.
struct SymbolInUse {
  // Both pointers aim into a Sheet that part_spread holds through a unique_ptr, so they stay valid
  // while its map grows but not after part_spread returns.
  const fs::path* file;
  const fs::path* key;
  std::string uuid;
  std::string lib_id;
  std::string reference;
  // The unit this use shows, which can differ from the one stored on the symbol itself.
  std::uint32_t unit = 1;
};

// The design roots whose designs hold the sheet.
std::vector<fs::path> design_roots(const SheetProject& project, const fs::path& file) {
  std::vector<fs::path> roots;
  for (const SharingProject& p : project.sharing) roots.push_back(p.root_schematic);
  // With no sharing project there is still one root to walk: the sheet itself when it stands
  // alone, else the project's root.
  if (roots.empty()) roots.push_back(project.alone ? file : project.root_schematic);
  return roots;
}

}  // namespace

// Collects every symbol of lib_id that is tied to the reference, directly or through another
// designator it shows in some use. file_root, when given, stands in for the file's content on
// disk, and a given design is reused for the root it was read from. If nothing matches, the result
// holds the reference as its only part and no files.
Result<PartSpread> part_spread(const SheetProject& project, const fs::path& file, std::string_view reference,
                               std::string_view lib_id, std::optional<sexp::SexpNode> file_root,
                               const schematic::DesignInstances* given) {
  // A design that may place the sheet and could not be read whole may hold
  // units of the part: the spread of the sheet alone would leave them out.
  if (!project.unread.empty()) {
    std::vector<std::string> names;
    for (const fs::path& f : project.unread) names.push_back(platform::display_path(f));
    return fail(text::joined(names, ", ") + " cannot be read" +
                ", so the units of " + std::string(reference) + " there are not known");
  }
  // One sheet's tree, shared by all its uses. document is filled only when the sheet was loaded
  // here, and root then points into it; otherwise the caller or walked_trees keeps the tree alive.
  struct Sheet {
    fs::path file;
    fs::path key;
    std::optional<sexp::LoadedSexpDocument> document;
    std::optional<sexp::SexpNode> root;
  };
  // Stays empty without a caller's tree, and an empty optional equals no key, so the test below
  // then never picks *file_root.
  const std::optional<fs::path> file_key = file_root ? std::optional(sheet_file_key(file)) : std::nullopt;
  std::vector<schematic::ParsedSchematicFile> known;
  if (file_root) known.push_back({file, *file_root});
  std::map<fs::path, std::unique_ptr<Sheet>> sheets;
  // The trees the walks of the designs parsed, which the sheets above take
  // theirs from: a sheet of two designs is read once, by the first.
  std::vector<std::shared_ptr<const schematic::ParsedSchematicFiles>> walked_trees;
  // Holds one entry per symbol and use: a symbol on a sheet placed twice appears twice, perhaps as
  // U1 and as U5.
  std::vector<SymbolInUse> symbols;
  for (const fs::path& root : design_roots(project, file)) {
    // The sheets' trees: those the walk of the design parsed, else each
    // file's own.
    std::shared_ptr<const schematic::ParsedSchematicFiles> trees;
    std::vector<schematic::SheetUse> walked;
    const std::vector<schematic::SheetUse>* uses = nullptr;
    std::optional<schematic::DesignInstances> read_table;
    // A KiCad 6 design keeps each use's designator in its root's table.
    const schematic::DesignInstances* table = nullptr;
    // The caller's design fits only its own root. Any other root in the list is walked afresh.
    if (given && schematic::same_file_path(given->root, root)) {
      uses = &given->sheets;
      table = given;
      trees = given->trees;
    } else {
      auto parsed = std::make_shared<schematic::ParsedSchematicFiles>();
      auto found = schematic::design_sheet_uses(root, known, *parsed);
      if (!found) return std::unexpected(schematic::to_error(std::move(found).error()));
      walked = std::move(*found);
      uses = &walked;
      trees = parsed;
      TOLVANE_ASSIGN_OR_RETURN(auto root_text, sexp::read_document(root));
      // The walk's tree is handed on only if its text equals what was just read. The walk may have
      // been given the caller's tree for this file, which can differ from the disk.
      const sexp::SexpTree* root_tree = parsed->find(root);
      TOLVANE_ASSIGN_OR_RETURN(auto design, (root_tree && root_tree->text() == root_text
                        ? use_table_design(root, root_text, root_tree->root())
                        : use_table_design(root, root_text)));
      read_table = std::move(design);
      if (read_table) table = &*read_table;
    }
    // Nodes kept in the sheets point into these trees, and the local pointer ends with this pass
    // of the loop, so a lasting owner is needed.
    walked_trees.push_back(trees);
    for (const schematic::SheetUse& use : *uses) {
      const fs::path key = sheet_file_key(use.file);
      // A reference to the map's slot, null the first time a sheet is met. The caller's tree is
      // tried first, then the walk's, and the disk last, so unsaved content wins over the saved
      // file.
      std::unique_ptr<Sheet>& sheet = sheets[key];
      if (!sheet && key == file_key) {
        sheet = std::make_unique<Sheet>(Sheet{use.file, key, std::nullopt, *file_root});
      } else if (const sexp::SexpTree* held = sheet ? nullptr : trees->find(use.file)) {
        sheet = std::make_unique<Sheet>(Sheet{use.file, key, std::nullopt, held->root()});
      } else if (!sheet) {
        TOLVANE_ASSIGN_OR_RETURN(auto document, sexp::load_sexp_document(use.file));
        sheet = std::make_unique<Sheet>(Sheet{use.file, key, std::move(document), std::nullopt});
        // The root is taken after the document has moved into its Sheet, so that it comes from the
        // copy that stays.
        sheet->root = sheet->document->root();
      }
      for (sexp::SexpNode node : sexp::sexp_children_named(*sheet->root, "symbol")) {
        auto placed = sexp::read_placed_symbol(node);
        // Without a uuid a symbol could neither be told apart here nor be found again for an edit,
        // so it is left out.
        if (!placed || !placed->uuid) continue;
        std::string shown;
        std::uint32_t unit = placed->unit;
        // Where a table exists it decides both designator and unit; otherwise both come from the
        // symbol's own node for this instance path.
        if (table) {
          const schematic::PartReading reading = table->reading(schematic::part_fields(*placed), use.path);
          shown = reading.reference;
          unit = reading.unit;
        } else {
          shown = reference_in_use(node, use.instance_path);
          unit = unit_in_use(node, use.instance_path, placed->unit);
        }
        symbols.push_back({&sheet->file, &sheet->key, *placed->uuid, placed->lib_id, std::move(shown), unit});
      }
    }
  }
  // The parts reached and their symbols, closed over each other.
  std::set<std::string> parts{std::string(reference)};
  std::set<std::pair<fs::path, std::string>> reached;
  // Example: asked for U1, symbol a shows U1 in one use and U5 in another. The first pass reaches
  // a and adds U5; the next reaches symbol b on another sheet, which shows only U5. Both sets only
  // grow and are bounded by the symbols, so the loop ends.
  for (bool grew = true; grew;) {
    grew = false;
    // The insertion stands last in the condition, so only a matching symbol is added, and only a
    // new one asks for another pass.
    for (const SymbolInUse& s : symbols)
      if (s.lib_id == lib_id && parts.contains(s.reference) && reached.emplace(*s.key, s.uuid).second) grew = true;
    for (const SymbolInUse& s : symbols)
      if (s.lib_id == lib_id && reached.contains({*s.key, s.uuid}) && parts.insert(s.reference).second) grew = true;
  }
  PartSpread out;
  out.parts.assign(parts.begin(), parts.end());
  std::map<fs::path, std::size_t> file_index;
  std::set<std::pair<fs::path, std::string>> listed, asked;
  for (const SymbolInUse& s : symbols) {
    if (!reached.contains({*s.key, s.uuid})) continue;
    // The index offered is the size before the push, which is the place the new file takes. Files
    // keep the order in which their symbols were first met.
    auto [at, added] = file_index.try_emplace(*s.key, out.files.size());
    if (added) out.files.push_back({*s.file, {}, {}});
    PartUnitsInFile& in_file = out.files[at->second];
    // Symbols repeat once per use, so the two sets keep each uuid single in its list. asked and
    // asked_units run in parallel, and the unit is that of the first use showing the reference.
    if (listed.emplace(*s.key, s.uuid).second) in_file.uuids.push_back(s.uuid);
    if (s.reference == reference && asked.emplace(*s.key, s.uuid).second) {
      in_file.asked.push_back(s.uuid);
      in_file.asked_units.push_back(s.unit);
    }
  }
  return out;
}

// Applies one change to each symbol in uuids and returns the whole new text, or fails at the first
// symbol that cannot be changed. Only uuids also listed in renamed take the rename. A uuid should
// be listed once, as part_spread does, since a repeat would give two edits over one span.
Result<std::string> change_part_units_text(std::string_view text,
                                           const std::vector<std::string>& uuids,
                                           const std::vector<std::string>& renamed,
                                           const PartUnitsChange& change) {
  auto tree = sexp::sexp_parse(text);
  if (!tree) return fail(tree.error().message());
  auto index = index_schematic_tree_by_uuid({}, tree->root());
  if (!index) return fail(index.error().reason);
  const SheetForm form = sheet_form(text);
  std::vector<sexp::Edit> edits;
  for (const std::string& uuid : uuids) {
    auto found = index->find(uuid);
    if (found == index->end() || found->second.kind != "symbol")
      return fail("no placed symbol " + uuid + " stands there");
    // A uuid held by more than one item does not say which to edit, so the whole change is
    // refused.
    if (auto repeated = repeated_uuid_refusal(uuid, found->second))
      return fail("the placed symbol " + uuid + " shares its uuid with " +
                  text::joined(repeated->candidates, ", "));
    const sexp::SexpNode node = found->second.node;
    const std::string shown(sexp::symbol_property_value(node, "Reference").value_or(""));
    // Each step rewrites this copy of the symbol, so later steps build on earlier ones while the
    // tree and its offsets stay as parsed.
    std::string unit(node.source_text());
    const auto set = [&](const std::string& name, const std::string& value, bool add) -> std::optional<std::string> {
      auto edited = edit_symbol_properties_text(unit, shown, name, value, add, form);
      if (!edited) return name + ": " + edited.error().message();
      unit = std::move(edited->text);
      return std::nullopt;
    };
    for (const auto& [name, value] : change.fields)
      if (auto failed = set(name, value, false)) return fail("unit " + uuid + ": " + *failed);
    for (const auto& [name, value] : change.added)
      if (auto failed = set(name, value, true)) return fail("unit " + uuid + ": " + *failed);
    // The rename comes after the field edits because those are passed the designator the symbol
    // showed at the start.
    if (change.rename && std::find(renamed.begin(), renamed.end(), uuid) != renamed.end()) {
      const auto& [from, to] = *change.rename;
      if (shown == from) {
        auto edited = edit_symbol_properties_text(unit, shown, "Reference", to, false, form);
        if (!edited) return fail("unit " + uuid + ": Reference: " + edited.error().message());
        unit = std::move(edited->text);
        if (change.records) {
          auto records = rename_instance_references(unit, from, to);
          if (!records) return fail("unit " + uuid + ": instances reference: " + records.error().message());
          unit = std::move(records->text);
        }
      } else if (change.records) {
        auto records = rename_instance_references(unit, from, to, shown);
        if (!records) return fail("unit " + uuid + ": instances reference: " + records.error().message());
        unit = std::move(records->text);
      }
    }
    // Spans refer to the original text, so the edits are collected and applied together at the
    // end; applying one at once would shift the offsets of those after it. An unchanged symbol
    // gives no edit.
    const sexp::ByteSpan span = node.span();
    if (unit != node.source_text()) edits.push_back(sexp::Edit{std::move(unit), span.start, span.end});
  }
  return sexp::apply_edits(std::string(text), std::move(edits));
}

// Checks a tree against the change it should show and returns the first mismatch, or nothing when
// all the listed units agree.
std::optional<std::string> part_units_problem(sexp::SexpNode root, const std::vector<std::string>& uuids,
                                              const std::vector<std::string>& renamed,
                                              const PartUnitsChange& change) {
  auto index = index_schematic_tree_by_uuid({}, root);
  if (!index) return index.error().reason;
  for (const std::string& uuid : uuids) {
    auto found = index->find(uuid);
    if (found == index->end() || found->second.kind != "symbol" || !found->second.repeats.empty())
      return "the placed symbol " + uuid + " is not there once";
    const sexp::SexpNode node = found->second.node;
    for (const auto* fields : {&change.fields, &change.added})
      for (const auto& [name, value] : *fields)
        if (sexp::symbol_property_value(node, name) != std::optional<std::string_view>(value))
          return "unit " + uuid + " does not show " + name + " '" + value + "'";
    if (!change.rename || std::find(renamed.begin(), renamed.end(), uuid) == renamed.end()) continue;
    const auto& [from, to] = *change.rename;
    // The new designator may stand in the property or in any instance record, but the old one must
    // be gone from all of them. After U1 becomes U9, property U5 with record U9 passes, while one
    // record left at U1 fails.
    bool shows_new = sexp::symbol_property_value(node, "Reference") == std::optional<std::string_view>(to);
    bool shows_old = sexp::symbol_property_value(node, "Reference") == std::optional<std::string_view>(from);
    for (const SymbolInstanceRecord& r : symbol_instance_records(node)) {
      shows_new = shows_new || r.reference == to;
      shows_old = shows_old || r.reference == from;
    }
    if (!shows_new || shows_old) return "unit " + uuid + " does not show the designator " + to + " alone";
  }
  return std::nullopt;
}

// Returns the part's units that edited does not cover, or nothing when it covers them all. The
// first edited uuid supplies the lib_id for the search, so the edited symbols are taken to be of
// one part. With fields false, only symbols that show the reference itself count, not those tied
// to it through another designator.
Result<std::optional<UnitsElsewhere>> units_elsewhere(const fs::path& file, sexp::SexpNode root,
                                                      const std::vector<std::string>& edited,
                                                      const std::string& reference, bool fields,
                                                      const schematic::DesignInstances* table) {
  if (edited.empty()) return std::nullopt;
  std::optional<sexp::PlacedSymbolItem> first;
  for (sexp::SexpNode n : sexp::sexp_children_named(root, "symbol"))
    if (sexp::sexp_child_value(n, "uuid") == std::optional<std::string_view>(edited.front())) {
      first = sexp::read_placed_symbol(n);
      break;
    }
  // A part with a single unit has nothing elsewhere to find, which spares the walk of the design.
  if (!first || !has_several_units(root, *first)) return std::nullopt;
  auto spread = part_spread(sheet_project(file, root), file, reference, first->lib_id, root, table);
  if (!spread) return fail(spread.error().message());
  if (!fields) {
    spread->parts = {reference};
    for (PartUnitsInFile& f : spread->files) f.uuids = f.asked;
    std::erase_if(spread->files, [](const PartUnitsInFile& f) { return f.uuids.empty(); });
  }
  UnitsElsewhere out;
  const std::set<std::string> here(edited.begin(), edited.end());
  for (PartUnitsInFile& f : spread->files) {
    if (!schematic::same_file_path(f.file, file)) {
      out.others.push_back(std::move(f));
      continue;
    }
    for (const std::string& uuid : f.uuids)
      if (!here.contains(uuid)) out.here.push_back(uuid);
    for (const std::string& uuid : f.asked)
      if (!here.contains(uuid)) out.here_asked.push_back(uuid);
  }
  // here_asked needs no test of its own, since every asked uuid is also in uuids and would be in
  // here.
  if (out.here.empty() && out.others.empty()) return std::nullopt;
  out.spread = std::move(*spread);
  // The loop moved entries out of the spread's own list, so it is replaced by the files other than
  // this sheet.
  out.spread.files = out.others;
  return out;
}

std::string sheet_list(const std::vector<PartUnitsInFile>& files) {
  std::vector<std::string> names;
  for (const PartUnitsInFile& f : files) names.push_back(platform::display_path(f.file));
  return text::joined(names, ", ");
}

// Returns the message that stops an edit limited to one sheet, or nothing when the edit leaves no
// unit behind. A failed search also refuses, because units might exist that could not be seen.
std::optional<std::string> one_sheet_edit_refusal(const fs::path& file, sexp::SexpNode root,
                                                  const std::vector<std::string>& edited, const std::string& reference,
                                                  std::string_view operation,
                                                  const schematic::DesignInstances* table) {
  auto elsewhere = units_elsewhere(file, root, edited, reference, true, table);
  if (!elsewhere)
    return "'" + reference + "' may have units on other sheets of its design, and they could not be read: " +
           elsewhere.error().message() + ". Nothing was changed.";
  if (!*elsewhere) return std::nullopt;
  std::string where = sheet_list((*elsewhere)->others);
  // Joins the places into one phrase, such as "a.kicad_sch, b.kicad_sch and this sheet", or just
  // "this sheet" when no other file is involved.
  if (!(*elsewhere)->here.empty()) where += (where.empty() ? "" : " and ") + std::string("this sheet");
  return "Not written: " + std::string(operation) + " changes the units on this sheet only, but " +
         text::joined((*elsewhere)->spread.parts, ", ") + " also " +
         ((*elsewhere)->spread.parts.size() > 1 ? "have" : "has") + " units on " + where +
         ", which KiCad reads as the same part" + ((*elsewhere)->spread.parts.size() > 1 ? "s" : "") +
         ", so their fields would disagree. edit_schematic_component changes every unit.";
}

// Commits all the writes as one transaction, run from the deepest folder that holds every file. An
// empty list succeeds without touching anything.
Result<void> commit_sheet_writes(std::vector<sexp::JournalEntry> writes) {
  if (writes.empty()) return {};
  // Being optional, it tells "no file seen yet" from a shared folder that came out empty.
  std::optional<fs::path> folder;
  for (sexp::JournalEntry& w : writes) {
    auto absolute = platform::file_system().absolute(w.path);
    if (!absolute) return std::unexpected(Error("cannot make " + platform::display_path(w.path) + " absolute"));
    // The folders are compared step by step, so relative paths and ".." steps must be resolved
    // first: /p/a/../b has to count as /p/b.
    w.path = absolute->lexically_normal();
    const fs::path parent = w.path.parent_path();
    if (!folder) {
      folder = parent;
      continue;
    }
    // The longest run of leading steps both folders share.
    fs::path common;
    for (auto a = folder->begin(), b = parent.begin(); a != folder->end() && b != parent.end() && *a == *b; ++a, ++b)
      common /= *a;
    // The shared folder can only get shorter: /p/a and then /p/b leave /p, and a later /p/a/c
    // still leaves /p.
    folder = std::move(common);
  }
  TOLVANE_TRY(sexp::commit_file_transaction(*folder, std::move(writes)));
  return {};
}

bool has_several_units(sexp::SexpNode root, const sexp::PlacedSymbolItem& unit) {
  const auto counts = unit_counts(root);
  // A symbol with a lib_name uses the sheet's own variant of the library symbol under that name,
  // so it is looked up before lib_id. A name without a count is treated as having one unit.
  auto it = counts.find(unit.lib_name ? *unit.lib_name : unit.lib_id);
  return it != counts.end() && it->second > 1;
}

}  // namespace tolvane::core
