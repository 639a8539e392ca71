/*
 * Reads and edits the table in a design's root schematic that says which reference, unit, value
 * and footprint a part has in each use of its sheet; only formats up to kLastUseTableFormat are
 * handled. A read proves which project owns the sheet, finds the root and loads its design, whose
 * readings are then shown on a sheet model or listed. A write plans changes to the root's table
 * beside the sheet's own edit and commits both in one transaction. The planned edits hold only for
 * the root text the design was read from, so the writers compare texts first.
 */
#include "tolvane_core/schematic/use_table.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "tolvane_core/schematic/sheet_hierarchy.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/kicad_format.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/symbol_instances_table.hpp"
#include "tolvane_sexp/transaction.hpp"

namespace tolvane::core {

namespace fs = std::filesystem;

namespace {

// Links and relative spellings are settled on disk where both paths resolve. If either does not,
// as for a file not there yet, the spellings are compared instead, so "a/../b" still equals "b"
// but a link is not followed.
bool same_file(const fs::path& a, const fs::path& b) {
  auto ca = platform::file_system().canonical(a);
  auto cb = platform::file_system().canonical(b);
  return ca && cb ? *ca == *cb : a.lexically_normal() == b.lexically_normal();
}

}  // namespace

Result<std::optional<schematic::DesignInstances>> use_table_design(const fs::path& file, std::string_view text) {
  const auto version = sexp::document_format_version(text);
  // An empty optional is a success that means the sheet has no table to consult; callers must keep
  // it apart from an error. A text whose version cannot be read counts the same way. The test
  // comes before the parse, so later formats cost no tree.
  if (!version || *version > kLastUseTableFormat) return std::optional<schematic::DesignInstances>{};
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::sexp_parse(text));
  return use_table_design(file, text, tree.root());
}

namespace {

Result<std::optional<schematic::DesignInstances>> held_use_table_design(
    const fs::path& file, std::string_view text, sexp::SexpNode root,
    std::shared_ptr<schematic::ParsedSchematicFiles> parsed) {
  const auto version = sexp::document_format_version(text);
  if (!version || *version > kLastUseTableFormat) return std::optional<schematic::DesignInstances>{};
  // Each file the ownership proof parses, the root's among them, is parsed
  // once: the design's sheets and its readers take the proof's trees.
  if (!parsed) parsed = std::make_shared<schematic::ParsedSchematicFiles>();
  const schematic::ParsedSchematicFile own{file, root};
  // The proof must run before the design is read: it fills the set of trees that the next line
  // hands over, and the pointer is given up there.
  const ProjectOwnership owner = schematic::prove_project_ownership(file, &own, parsed.get());
  return use_table_design(file, text, root, owner, std::move(parsed));
}

}  // namespace

Result<std::optional<schematic::DesignInstances>> use_table_design(
    const fs::path& file, std::string_view text, sexp::SexpNode root, const ProjectOwnership& owner,
    std::shared_ptr<schematic::ParsedSchematicFiles> parsed) {
  const auto version = sexp::document_format_version(text);
  if (!version || *version > kLastUseTableFormat) return std::optional<schematic::DesignInstances>{};
  // The sheet asked about may be any sheet of the design. The table is read from the project's
  // root, so a child sheet leads to another file here.
  const SheetProject project = sheet_project(file, root, owner);
  const schematic::ParsedSchematicFile own{file, root};
  const schematic::ParsedSchematicFile known[] = {own};
  // The root's table is read from the tree at hand when the sheet is the
  // root.
  auto design = same_file(project.root_schematic, file)
                    ? schematic::read_design_instances(project.root_schematic, std::string(text), root, known, parsed)
                    : schematic::read_design_instances(project.root_schematic, known, parsed);
  if (!design) return std::unexpected(schematic::to_error(std::move(design).error()));
  return std::move(*design);
}

namespace {

// Drops the held trees of files that no longer hold the text they were
// parsed from: each file is read again.
void drop_changed(schematic::ParsedSchematicFiles& held) {
  // A file that can no longer be read is dropped as well as one whose text differs, so a later
  // look-up cannot find a tree for a deleted sheet.
  std::erase_if(held.trees, [](const auto& entry) {
    auto text = sexp::read_document(entry.first);
    return !text || *text != entry.second.text();
  });
}

}  // namespace

Result<std::optional<schematic::DesignInstances>> use_table_design(
    const fs::path& file, std::string_view text, sexp::SexpNode root,
    std::shared_ptr<schematic::ParsedSchematicFiles> held) {
  // A null set is allowed: a fresh one is made for this read alone.
  return held_use_table_design(file, text, root, std::move(held));
}

Result<std::optional<schematic::DesignInstances>> use_table_design(const schematic::Schematic& sheet) {
  if (!sheet.version || *sheet.version > kLastUseTableFormat) return std::optional<schematic::DesignInstances>{};
  // The model's version is enough to turn later formats away without touching the disk. For the
  // others the text is read afresh from the file, so edits made only in the model do not take
  // part.
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(sheet.path));
  return use_table_design(sheet.path, text);
}

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The model of a text parsed to `parsed`, where the model reads the text as
// the tree does; none where only the model's own read decides.
std::optional<schematic::SchResult<schematic::Schematic>> model_of_tree(const fs::path& file,
                                                                        const sexp::SexpTree& parsed) {
  // The model refuses a byte-order mark, which the tree does not tell.
  if (parsed.text().starts_with(kByteOrderMark) || !schematic::model_reads_like_tree(parsed.root()))
    return std::nullopt;
  // There are three outcomes: none, a model, or an error. An error here is the model's own verdict
  // on the tree, and the callers pass it on instead of trying the text again.
  return schematic::schematic_from_tree(file, parsed);
}

}  // namespace

schematic::SchResult<schematic::Schematic> read_sheet_model(const fs::path& file, std::string text,
                                                            std::optional<sexp::SexpTree>& tree) {
  // The caller's optional may hold the tree of an earlier read. It is cleared first and filled
  // only along with a model built from the new tree, so a tree found in it afterwards belongs to
  // the model returned.
  tree.reset();
  // The text is not moved into this parse, since the model's own read below needs it whole when
  // the tree cannot stand in for it.
  if (auto parsed = sexp::sexp_parse(text))
    if (auto model = model_of_tree(file, *parsed)) {
      if (*model) tree.emplace(std::move(*parsed));
      return std::move(*model);
    }
  return schematic::parse_schematic_document(file, std::move(text));
}

Result<std::optional<schematic::DesignInstances>> use_table_design(
    const schematic::Schematic& sheet, const std::optional<sexp::SexpTree>& tree,
    std::shared_ptr<schematic::ParsedSchematicFiles> held) {
  // Without a tree the sheet's file is read and parsed again and the held trees are not used. With
  // one, the tree's own text decides, whatever the file holds by now.
  if (!tree) return use_table_design(sheet);
  return held_use_table_design(sheet.path, tree->text(), tree->root(), std::move(held));
}

std::vector<schematic::ParsedSchematicFile> known_trees(const fs::path& file, const std::optional<sexp::SexpTree>& tree,
                                                        const schematic::ParsedSchematicFiles& held) {
  std::vector<schematic::ParsedSchematicFile> known;
  // The sheet's own tree goes first because visit_part_uses takes the first match: if the held set
  // also has this file, the caller's tree wins. The list carries root nodes and not the trees, so
  // both sources must outlive it.
  if (tree) known.push_back({file, tree->root()});
  for (const auto& [held_file, held_tree] : held.trees) known.push_back({held_file, held_tree.root()});
  return known;
}

schematic::SchResult<SheetReadBack> read_back_sheet(const fs::path& file, std::optional<sexp::SexpTree> proven) {
  auto text = sexp::read_document(file);
  if (!text) return std::unexpected(schematic::schematic_error_from(text.error()));
  // The text the write proved, found on disk byte for byte: its tree stands.
  if (proven && proven->text() == *text)
    if (auto model = model_of_tree(file, *proven)) {
      if (!*model) return std::unexpected(std::move(*model).error());
      return SheetReadBack{std::move(**model), std::move(proven)};
    }
  SheetReadBack back;
  // This call fills back.tree itself, and leaves it empty when the model came from its own read of
  // the text.
  TOLVANE_ASSIGN_OR_RETURN(auto model, read_sheet_model(file, std::move(*text), back.tree));
  back.model = std::move(model);
  return back;
}

void show_use_table_readings(schematic::Schematic& sheet, const schematic::DesignInstances& design) {
  const std::string project = platform::path_bytes(design.root.stem());
  // Only the first property of the name is overwritten. A symbol that lacks the property does not
  // gain one.
  const auto set = [](schematic::SchematicSymbol& symbol, std::string_view name, const std::string& value) {
    for (schematic::SymbolProperty& p : symbol.properties)
      if (p.name == name) {
        p.value = value;
        return;
      }
  };
  for (schematic::SchematicSymbol& symbol : sheet.symbols) {
    const auto readings = design.readings(schematic::part_fields(symbol), sheet.path);
    if (readings.empty()) continue;
    // The symbol has one set of visible fields but may have several uses, so the first reading
    // supplies them. On a sheet used twice with readings R1 and R101 the Reference field shows R1,
    // and the loop below records both under their instance paths.
    const schematic::PartReading& first = readings.front().second;
    set(symbol, "Reference", first.reference);
    set(symbol, "Value", first.value);
    set(symbol, "Footprint", first.footprint);
    symbol.unit = first.unit;
    for (const auto& [use, reading] : readings)
      schematic::set_symbol_instance(symbol, project, use.instance_path, reading.reference, reading.unit);
  }
}

Result<void> show_table_records(SheetReadBack& back, const std::vector<std::string>& uuids,
                                const std::shared_ptr<schematic::ParsedSchematicFiles>& held) {
  schematic::Schematic& sheet = back.model;
  // Later formats return at once as a success, with the model as it was read.
  if (!sheet.version || *sheet.version > kLastUseTableFormat) return {};
  // The files the write left as they were keep their trees; the others are
  // parsed as they now stand.
  if (held) drop_changed(*held);
  // The design is read after the write, so the readings are those now on disk and not the ones the
  // edit began with.
  TOLVANE_ASSIGN_OR_RETURN(auto design, use_table_design(sheet, back.tree, held));
  if (!design) return {};
  const std::string project = platform::path_bytes(design->root.stem());
  // Only the instance records of the listed symbols are set. Their Reference, Value and Footprint
  // properties stay as the file has them, unlike in show_use_table_readings.
  for (schematic::SchematicSymbol& symbol : sheet.symbols)
    if (std::find(uuids.begin(), uuids.end(), symbol.uuid) != uuids.end())
      for (const auto& [use, reading] : design->readings(schematic::part_fields(symbol), sheet.path))
        schematic::set_symbol_instance(symbol, project, use.instance_path, reading.reference, reading.unit);
  return {};
}

std::vector<UseReading> use_table_readings(const schematic::DesignInstances& design, const fs::path& file,
                                           sexp::SexpNode root) {
  std::vector<UseReading> out;
  for (sexp::SexpNode node : sexp::sexp_children_named(root, "symbol")) {
    auto part = schematic::part_fields(node);
    // A row names its part by UUID alone, so a part without one could not be told from its
    // neighbours and is left out. A part with two readings gives two rows with the same UUID and
    // different instance paths.
    if (!part || part->uuid.empty()) continue;
    for (const auto& [use, reading] : design.readings(*part, file))
      out.push_back({use.instance_path, part->uuid, reading.reference, reading.unit});
  }
  return out;
}

void visit_part_uses(const schematic::DesignInstances& design, std::span<const schematic::ParsedSchematicFile> known,
                     const std::function<bool(const fs::path&)>& take,
                     const std::function<void(const PartUse&)>& visit) {
  std::set<fs::path> read;
  for (const schematic::SheetUse& sheet : design.sheets) {
    // The filter is asked once for each use of a sheet, before repeats are sifted out, so it may
    // see the same file several times and should answer alike.
    if (!take(sheet.file)) continue;
    const fs::path key = sheet_file_key(sheet.file);
    // A file used by several sheets is walked once. Its parts' readings already cover the uses, so
    // a second walk would report each of them again.
    if (!read.insert(key).second) continue;
    // The tree the caller or the design's read holds, else the file's own.
    std::optional<sexp::SexpNode> root;
    for (const schematic::ParsedSchematicFile& k : known)
      if (!root && schematic::same_file_path(k.file, sheet.file)) root = k.root;
    if (!root)
      if (const sexp::SexpTree* held = design.trees->find(sheet.file)) root = held->root();
    // Declared outside the block that fills it, since root points into this tree during the loop
    // below. It ends with this sheet's turn, so a visitor must not keep the node after its call
    // returns.
    std::optional<sexp::SexpTree> tree;
    if (!root) {
      auto text = sexp::read_document(sheet.file);
      // A sheet that cannot be read or parsed is passed over without an error, so the visitor may
      // see fewer files than the design lists.
      if (!text) continue;
      auto parsed = sexp::sexp_parse(*text);
      if (!parsed) continue;
      tree.emplace(std::move(*parsed));
      root = tree->root();
    }
    for (sexp::SexpNode node : sexp::sexp_children_named(*root, "symbol")) {
      auto part = schematic::part_fields(node);
      if (!part) continue;
      for (const auto& [use, reading] : design.readings(*part, sheet.file))
        visit(PartUse{sheet.file, key, node, *part, use, reading});
    }
  }
}

std::vector<UseReading> sheet_use_readings(const fs::path& file, sexp::SexpNode root) {
  auto design = use_table_design(file, root.source_text(), root);
  // A failed read and a format without a table both come out as no rows; a caller that must tell
  // them apart needs use_table_design.
  if (!design || !*design) return {};
  return use_table_readings(**design, file, root);
}

SheetDesignReading sheet_design_reading(const fs::path& file, sexp::SexpNode root) {
  // One proof of the sheet's project serves the table and the project.
  auto parsed = std::make_shared<schematic::ParsedSchematicFiles>();
  const schematic::ParsedSchematicFile own{file, root};
  const ProjectOwnership owner = schematic::prove_project_ownership(file, &own, parsed.get());
  SheetDesignReading out;
  // The set of trees is shared and not moved, because it is handed out at the end. When the design
  // cannot be read the table stays empty, and the project below is still filled in.
  if (auto design = use_table_design(file, root.source_text(), root, owner, parsed); design && *design)
    out.table = use_table_readings(**design, file, root);
  out.project = sheet_project(file, root, owner);
  out.trees = std::move(parsed);
  return out;
}

Result<std::vector<sexp::JournalEntry>> use_table_writes(const schematic::DesignInstances& design, const fs::path& file,
                                                         std::string_view text_as_read, std::string edited,
                                                         const std::vector<UseTableChange>& changes,
                                                         std::optional<sexp::SexpNode> tree) {
  // The one-sheet form is a batch of one, so both forms keep the same rules.
  return use_table_writes(design,
                          {SheetPartChanges{file, std::string(text_as_read), std::move(edited), changes, tree}});
}

Result<std::vector<sexp::JournalEntry>> use_table_writes(const schematic::DesignInstances& design,
                                                         std::vector<SheetPartChanges> sheets) {
  // Changes from all sheets are gathered before any text is edited. The root may come first in the
  // batch, and its text must also take the changes that later sheets bring.
  std::vector<sexp::SymbolInstancesChange> table;
  // One look-up of the table per use of a part, whatever the batch's size.
  std::unordered_map<std::string_view, const sexp::SymbolInstancesEntry*> entries;
  // The keys are views into the design's entries, which must stay put while the map is used. Of
  // two entries with the same path, the first is kept.
  for (const sexp::SymbolInstancesEntry& e : design.entries) entries.emplace(e.path, &e);
  for (const SheetPartChanges& sheet : sheets) {
    const auto uses = schematic::uses_of_file(design.sheets, sheet.file);
    if (uses.empty())
      return std::unexpected(Error(platform::display_path(sheet.file) + " is no sheet of the design whose root is " +
                                   platform::display_path(design.root)));
    // Each unit is looked up under each use of its sheet: two units on a sheet used three times
    // make six paths to try. A path with no entry is skipped, and no entry is added for it.
    for (const UseTableChange& change : sheet.changes)
      for (const std::string& uuid : change.unit_uuids)
        for (const schematic::SheetUse* use : uses) {
          const std::string path = schematic::part_use_path(use->path, uuid);
          auto found = entries.find(path);
          if (found == entries.end()) continue;
          const sexp::SymbolInstancesEntry* entry = found->second;
          sexp::SymbolInstancesChange c{path, {}, {}, {}, {}};
          // The reference changes only in uses that still read the old one. For a change from R1
          // to R5, a use reading R1 becomes R5 and a use reading R101 keeps it, though its unit
          // may still change.
          if (change.to && entry->reference == change.from) c.reference = change.to;
          if (change.unit && entry->unit != change.unit) c.unit = change.unit;
          // Value and footprint are replaced only where the entry already has that field; an entry
          // without it is not extended.
          if (change.value && entry->value) c.value = change.value;
          if (change.footprint && entry->footprint) c.footprint = change.footprint;
          if (c.reference || c.unit || c.value || c.footprint) table.push_back(std::move(c));
        }
  }
  std::vector<sexp::JournalEntry> out;
  bool root_written = false;
  for (SheetPartChanges& sheet : sheets) {
    if (same_file(sheet.file, design.root)) {
      // The entries and the edits planned below are positions in design.root_text. If the sheet
      // was edited from another text, they could land on the wrong bytes.
      if (sheet.text_as_read != design.root_text)
        return std::unexpected(
            Error(platform::display_path(sheet.file) + " changed while it was read; nothing was written"));
      // The table is a child of the root's own: its edits never touch the
      // parts'. They are planned on the tree of the text as read, when there
      // is one, and moved to the edited text; only where they cannot be is
      // the edited text parsed, and the table found there.
      if (!table.empty()) {
        // The caller's tree is preferred, then the one the design holds. With neither, or when the
        // edits cannot be planned or moved, the edited text is parsed.
        const std::optional<sexp::SexpNode> as_read = sheet.tree ? sheet.tree : design.root_tree();
        std::optional<std::string> moved;
        if (as_read)
          if (auto edits = sexp::symbol_instances_edits(design.root_text, *as_read, table))
            moved = sexp::symbol_instances_changes_moved(
                design.root_text, *as_read, sexp::apply_edits_to_copy(design.root_text, std::move(*edits)),
                sheet.edited);
        if (!moved) {
          TOLVANE_ASSIGN_OR_RETURN(auto with_table, sexp::apply_symbol_instances_changes(sheet.edited, table));
          moved = std::move(with_table);
        }
        sheet.edited = std::move(*moved);
      }
      // Set even when the table has no changes, to mark that the root's text is dealt with here.
      // Without it the block after the loop would add a second entry for the root, made from the
      // old text and lacking the sheet's edit.
      root_written = true;
    }
    if (sheet.edited != sheet.text_as_read)
      out.push_back({sheet.file, std::move(sheet.text_as_read), std::move(sheet.edited)});
  }
  // None of the sheets was the root, so the table's changes need an entry of their own, built on
  // the root text as read.
  if (!root_written && !table.empty()) {
    const auto tree = design.root_tree();
    TOLVANE_ASSIGN_OR_RETURN(auto root, tree ? sexp::apply_symbol_instances_changes(design.root_text, *tree, table)
                     : sexp::apply_symbol_instances_changes(design.root_text, table));
    if (root != design.root_text) out.push_back({design.root, design.root_text, std::move(root)});
  }
  return out;
}

Result<void> commit_use_table_writes(const schematic::DesignInstances& design, std::vector<sexp::JournalEntry> writes) {
  // With nothing to write, no transaction is opened and no path is resolved.
  if (writes.empty()) return {};
  for (sexp::JournalEntry& w : writes) {
    auto absolute = platform::file_system().absolute(w.path);
    if (!absolute) return std::unexpected(Error("cannot make " + platform::display_path(w.path) + " absolute"));
    w.path = *absolute;
  }
  // A root given as a bare file name has no parent path, so the current folder stands for it. The
  // transaction is placed in the root's folder even when the sheets lie elsewhere.
  auto folder = platform::file_system().absolute(design.root.has_parent_path() ? design.root.parent_path() : fs::path("."));
  if (!folder) return std::unexpected(Error("cannot make the folder of " + platform::display_path(design.root) + " absolute"));
  TOLVANE_TRY(sexp::commit_file_transaction(*folder, std::move(writes)));
  return {};
}

std::vector<schematic::PartUseRecord> placement_use_records(const schematic::DesignInstances& design,
                                                            const fs::path& file, const PlacedSymbolFields& placed,
                                                            std::uint32_t unit) {
  std::vector<schematic::PartUseRecord> records;
  for (const schematic::SheetUse* use : schematic::uses_of_file(design.sheets, file)) {
    std::string reference = placed.reference;
    // The symbol's own reference is the fallback, and an instance's reference replaces it when
    // either form of the use's path matches. With R1 on the symbol and R7 given for one of two
    // uses, the records read R7 and R1. If several match, the last one counts.
    for (const auto& [instance_path, given] : placed.instance_references)
      if (instance_path == use->instance_path || instance_path == use->path) reference = given;
    records.push_back({file, placed.uuid, use->path, std::move(reference), unit, placed.value, placed.footprint});
  }
  return records;
}

std::optional<std::string> saved_root_text(const schematic::Schematic& model,
                                           const std::optional<schematic::DesignInstances>& design,
                                           const std::optional<sexp::SexpTree>& as_read,
                                           const std::vector<schematic::PartUseRecord>& records) {
  // The plan and the move both work on positions in the text as read, so the tree must be of
  // exactly the design's root text, and the model must be that root. Otherwise there is no answer.
  if (!design || !as_read || as_read->text() != design->root_text || !same_file(model.path, design->root))
    return std::nullopt;
  auto planned = schematic::plan_use_records(*design, records, as_read->root());
  if (!planned) return std::nullopt;
  // The model leaves the table's bytes as they stand: the records planned on
  // the text as read are moved to the model's text.
  return sexp::symbol_instances_changes_moved(design->root_text, as_read->root(),
                                              *planned ? std::string_view((*planned)->replacement)
                                                       : std::string_view(design->root_text),
                                              schematic::schematic_to_string(model));
}

Result<void> commit_sheet_text(const std::optional<schematic::DesignInstances>& design, const fs::path& file,
                               std::string_view text_as_read, std::string text,
                               const std::vector<schematic::PartUseRecord>& records,
                               const sexp::SexpTree* text_tree) {
  if (!design) {
    // Without a table only this file changes, so a single write guarded by the text as read is
    // enough, and the records have no place to go.
    TOLVANE_TRY(sexp::write_document_if_unchanged(file, sexp::DocumentKind::schematic, text_as_read, text));
    return {};
  }
  std::vector<sexp::JournalEntry> writes;
  // When the sheet is the root, its edit and the table's go into one entry for one file. Two
  // entries would each start from the old text and the later would undo the earlier.
  if (same_file(file, design->root)) {
    if (text_as_read != design->root_text)
      return std::unexpected(Error(platform::display_path(file) + " changed while it was read; nothing was written"));
    // A sheet's edit leaves the table's bytes as they stand, so its entries
    // are found in the new text where they were in the old.
    schematic::DesignInstances now = *design;
    // The plan is made on a copy of the design that holds the new text, so the replacement it
    // returns carries the sheet's edit and the table's together.
    now.root_text = text;
    std::optional<sexp::SexpNode> text_root;
    // A tree of any other text would give positions that do not fit, so it is used only when the
    // texts are equal.
    if (text_tree && text_tree->text() == text) text_root = text_tree->root();
    auto table = schematic::plan_use_records(now, records, text_root);
    if (!table) return std::unexpected(schematic::to_error(std::move(table).error()));
    if (*table) text = std::move((*table)->replacement);
    if (text != text_as_read) writes.push_back({file, std::string(text_as_read), std::move(text)});
  } else {
    // The table lies in another file here, so the sheet and the root get an entry each, and either
    // is left out when it does not change.
    auto table = schematic::plan_use_records(*design, records);
    if (!table) return std::unexpected(schematic::to_error(std::move(table).error()));
    if (text != text_as_read) writes.push_back({file, std::string(text_as_read), std::move(text)});
    if (*table) writes.push_back(std::move(**table));
  }
  return commit_use_table_writes(*design, std::move(writes));
}

Result<void> save_sheet(const schematic::Schematic& model, const std::optional<schematic::DesignInstances>& design,
                        const std::vector<schematic::PartUseRecord>& records, const sexp::SexpTree* text_tree) {
  // Without a design the model is saved by itself, and neither the records nor the tree is used.
  // With one, the model's text goes the way of any sheet edit, so the sheet and the root's table
  // are committed together.
  if (!design) {
    if (auto saved = schematic::save_schematic(model); !saved)
      return std::unexpected(schematic::to_error(saved.error()));
    return {};
  }
  return commit_sheet_text(design, model.path, model.revision.get(), schematic::schematic_to_string(model), records,
                           text_tree);
}

}  // namespace tolvane::core
