// The annotation run: read, choose the project, reserve the numbers of the
// project's other sheets, plan, edit the designators in place, prove the
// edited text, write it only if the file is unchanged, read it back, prove it
// again and plan once more to tell whether annotation is complete.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "tolvane_core/tool/outcome.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/reference_designator.hpp"
#include "tolvane_core/schematic/annotate.hpp"
#include "tolvane_core/schematic/design_designators.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/outcome.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::core {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxSheetDepth = 20;

std::string path_text(const fs::path& path) { return platform::display_path(path); }

fs::path canonical_or_same(const fs::path& path) {
  auto canonical = platform::file_system().canonical(path);
  return canonical ? *canonical : path;
}

bool is_not_found(const Error& error) {
  const auto* sexp_error = error.find<sexp::SexpError>();
  if (sexp_error == nullptr) return false;
  const auto* io = sexp_error->as<sexp::SexpError::Io>();
  return io != nullptr && io->error.kind == "NotFound";
}

struct ProjectChoice {
  std::string name;
  std::optional<fs::path> root;
  // The design the sheet is read in, whose uses' records are annotated
  // whatever project they name; none where records are chosen by name.
  std::optional<SheetProject> design;
};

struct SheetWalk {
  ReservedNumbers reserved;
  std::vector<std::string> consulted;
  std::vector<std::string> unreadable;
  // The other sheets that hold a part without a number in the project: the
  // design is not annotated while they do, whatever this sheet holds.
  std::vector<std::string> unannotated;
};

// `own` is the schematic's text as read, parsed: ownership is proven without
// reading it again or building models of the project's files. `parsed` gets
// the trees of the other files the proof read.
Result<ProjectChoice> choose_project(const fs::path& schematic, sexp::SexpNode own,
                                     const std::vector<AnnotationSymbol>& symbols,
                                     const std::optional<std::string>& requested,
                                     schematic::ParsedSchematicFiles& parsed) {
  std::set<std::string> name_set;
  for (const auto& symbol : symbols) {
    for (const auto& instance : symbol.instances) {
      if (!instance.project.empty()) name_set.insert(instance.project);
    }
  }
  const std::vector<std::string> names(name_set.begin(), name_set.end());
  const auto refused = [&](std::string reason) { return std::unexpected(refuse_project_choice(std::move(reason), names)); };
  const schematic::ParsedSchematicFile own_file{schematic, own};
  const ProjectOwnership owner = schematic::prove_project_ownership(schematic, &own_file, &parsed);
  // The projects that use the sheet: the one it belongs to, or those that
  // share it, each of whose designs numbers its parts on its own. KiCad
  // reads a part's designator of a use by the use's path alone: the records
  // of the design's uses are its own whatever project they name (a sheet
  // copied from another project, a project renamed or opened without its
  // .kicad_pro, whose project is then the root's name), and those of other
  // paths are left as they stand.
  const SheetProject project = sheet_project(schematic, own, owner);
  if (!requested) {
    if (!project.shared_by.empty())
      return refused("the schematic is shared by the projects " + quoted_project_list(project.shared_by) +
                    ", each numbering its parts in its own design: name one in 'project'");
    if (!owner) {
      // Records that name no project are this file's own alone.
      if (names.empty()) return ProjectChoice{};
      return refused("project ownership is not proven: " + owner.error().message());
    }
    // No project file says in which of the projects that the records of the
    // sheet's own use name it is numbered. KiCad opens such a file as the
    // project of its stem, so where the stem is one of them, that one is.
    if (project.alone) {
      std::set<std::string> own_use;
      for (const auto& symbol : symbols)
        for (const auto& instance : symbol.instances)
          if (!instance.project.empty() && project.counts(instance.path)) own_use.insert(instance.project);
      if (own_use.size() > 1 && !own_use.contains(project.name))
        return refused("the instance records name the projects " +
                       quoted_project_list(std::vector<std::string>(own_use.begin(), own_use.end())) +
                       ", and no .kicad_pro beside or above the schematic says which one it belongs to");
    }
    return ProjectChoice{project.name, project.alone ? std::nullopt : std::optional<fs::path>(project.root_schematic),
                         project};
  }
  // The numbers of the named project's other sheets are held as well.
  if (auto named = sheet_project_named(project, schematic, *requested))
    return ProjectChoice{named->name, named->alone ? std::nullopt : std::optional<fs::path>(named->root_schematic),
                         *named};
  if (!owner) {
    log::info("tolvane_core::tools::sch_annotate", "[annotate] project ownership not proven (" +
                                                       owner.error().message() +
                                                       "); only this file's numbers are reserved");
  }
  // A project the sheet is not read in: the records that name it.
  if (!name_set.contains(*requested)) {
    return refused("'" + *requested + "' is not among the projects named by " + path_text(schematic) +
                  "'s instance records");
  }
  return ProjectChoice{*requested, std::nullopt, std::nullopt};
}

// `own` is the schematic's own text as read, parsed: where the hierarchy
// reaches it, its sheets are taken from there.
// The files of the sheets placed in `sheet` (whose tree is `top`), one level
// deeper, onto the walk's stack.
void push_sub_sheets(std::vector<std::pair<fs::path, int>>& stack, sexp::SexpNode top, const fs::path& sheet, int depth) {
  const fs::path folder = sheet.has_parent_path() ? sheet.parent_path() : fs::path(".");
  for (sexp::SexpNode child : sexp::sexp_children_named(top, "sheet")) {
    for (sexp::SexpNode property : sexp::sexp_children_named(child, "property")) {
      auto key = property.element(1);
      if (!key || key->is_list() || key->text() != "Sheetfile") continue;
      auto value = property.element(2);
      if (value && !value->is_list()) stack.emplace_back(folder / platform::utf8_path(std::string(value->text())), depth + 1);
      break;
    }
  }
}

// `parsed` gets the tree of each sheet the walk read, for the readers of the
// design that follow; a sheet the ownership proof read (`proof`) is taken
// from there.
SheetWalk walk_other_sheets(const fs::path& schematic, sexp::SexpNode own_root, const fs::path& root,
                            const std::string& project, schematic::ParsedSchematicFiles& proof,
                            std::vector<std::pair<fs::path, sexp::SexpTree>>& parsed) {
  SheetWalk walk;
  const fs::path own = canonical_or_same(schematic);
  std::vector<std::pair<fs::path, int>> stack{{root, 0}};
  std::set<fs::path> visited;
  while (!stack.empty()) {
    auto [sheet, depth] = stack.back();
    stack.pop_back();
    if (depth > kMaxSheetDepth) continue;
    const fs::path canonical = canonical_or_same(sheet);
    if (!visited.insert(canonical).second) continue;
    if (canonical == own) {
      push_sub_sheets(stack, own_root, sheet, depth);
      continue;
    }
    std::optional<sexp::SexpTree> tree = proof.take(sheet);
    if (!tree) {
      auto text = sexp::read_document(sheet);
      if (!text) {
        walk.unreadable.push_back(path_text(sheet));
        continue;
      }
      auto read = sexp::sexp_parse_owned(std::move(*text));
      if (!read) {
        walk.unreadable.push_back(path_text(sheet));
        continue;
      }
      tree.emplace(std::move(*read));
    }
    parsed.emplace_back(sheet, std::move(*tree));
    const sexp::SexpNode top = parsed.back().second.root();
    push_sub_sheets(stack, top, sheet, depth);
    auto symbols = read_annotation_symbols(top);
    if (!symbols) {
      walk.unreadable.push_back(path_text(sheet));
      continue;
    }
    walk.consulted.push_back(path_text(sheet));
    bool unnumbered = false;
    for (const auto& symbol : *symbols) {
      for (const auto& instance : symbol.instances) {
        if (!annotation_record_of(instance.project, project)) continue;
        ReferenceDesignator split = split_reference_designator(instance.reference);
        if (split.number) walk.reserved[split.prefix].insert(*split.number);
        else unnumbered = true;
      }
    }
    if (unnumbered) walk.unannotated.push_back(path_text(sheet));
  }
  return walk;
}

// A record whose path is no use of the sheet in its design (one at the root's
// own path on a sub-sheet, left by a copy or an older save) is not read by
// KiCad, which shows each part by its record of the use it draws: the plan
// sees only the uses, and the writer leaves the other records as they stand.
void keep_uses_only(std::vector<AnnotationSymbol>& symbols, const std::optional<SheetProject>& project) {
  if (!project) return;
  for (AnnotationSymbol& symbol : symbols)
    std::erase_if(symbol.instances, [&](const AnnotationInstance& i) { return !project->counts(i.path); });
}

// The innermost list of that name around `position` within the block, else
// in the whole text, as `enclosing_list_span` of the whole text finds it: a
// list that encloses a place inside the block either lies inside the block or
// encloses the whole block.
std::optional<sexp::Span> enclosing_in_block(std::string_view text, sexp::Span block, std::string_view name,
                                             std::size_t position) {
  std::string_view inside = text.substr(block.begin, block.end - block.begin);
  if (auto span = sexp::enclosing_list_span(inside, name, position - block.begin))
    return sexp::Span{span->begin + block.begin, span->end + block.begin};
  return sexp::enclosing_list_span(text, name, position);
}

// The edits of every planned change, against the text as read; the first
// thing that cannot be placed with certainty is the refusal's reason. The
// text is searched once for every symbol, not once per symbol.
// `records_in_table`: the records are a KiCad 6 root's table of part uses,
// written apart; only the Reference fields are edited here.
Result<std::vector<sexp::Edit>> build_edits(std::string_view text,
                                            const std::vector<AnnotationSymbol>& symbols,
                                            const std::vector<AnnotationAssignment>& assigned,
                                            bool records_in_table) {
  std::map<std::string, std::vector<const AnnotationAssignment*>> by_uuid;
  for (const auto& a : assigned) by_uuid[a.uuid].push_back(&a);
  std::unordered_map<std::string_view, const AnnotationSymbol*> symbol_of;
  for (const AnnotationSymbol& s : symbols) symbol_of.emplace(s.uuid, &s);
  // KiCad 6 and 7 write a symbol's uuid bare, later ones quoted: either
  // form places the symbol.
  const auto uuid_places = sexp::first_uuid_clauses(text);
  const std::vector<std::size_t> symbol_starts = sexp::find_list_starts(text, "symbol");
  std::vector<sexp::Edit> edits;
  for (const auto& [uuid, changes] : by_uuid) {
    auto found_symbol = symbol_of.find(uuid);
    if (found_symbol == symbol_of.end()) return fail("assignment for unknown symbol " + uuid);
    const AnnotationSymbol* symbol = found_symbol->second;
    // A UUID holding a quote or a backslash is written escaped: searched for
    // as it reads, it is never found, so it is taken as not in the file.
    auto place = uuid.find_first_of("\"\\") == std::string::npos ? uuid_places.find(uuid) : uuid_places.end();
    if (place == uuid_places.end()) return fail("symbol " + uuid + " is not in the file");
    const std::size_t at = place->second;
    auto span = sexp::enclosing_list_span(text, symbol_starts, at);
    if (!span) return fail("symbol " + uuid + " has no enclosing (symbol …) block");
    std::string_view block = text.substr(span->begin, span->end - span->begin);
    if (block.find("(lib_id ") == std::string_view::npos) {
      return fail("symbol " + uuid + " resolved to a library definition, not a placement");
    }
    for (const AnnotationAssignment* change : records_in_table ? std::vector<const AnnotationAssignment*>{} : changes) {
      std::size_t project_at = block.find("(project \"" + change->project + "\"");
      if (project_at == std::string_view::npos) {
        return fail("symbol " + uuid + " has no instance records for project '" + change->project + "'");
      }
      auto project_span = enclosing_in_block(text, *span, "project", span->begin + project_at + 1);
      if (!project_span) return fail("symbol " + uuid + ": instance project block not found");
      std::string_view project_block = text.substr(project_span->begin, project_span->end - project_span->begin);
      std::size_t path_at = project_block.find("(path \"" + change->path + "\"");
      if (path_at == std::string_view::npos) {
        return fail("symbol " + uuid + " has no instance path '" + change->path + "' in project '" +
                    change->project + "'");
      }
      auto path_span = enclosing_in_block(text, *project_span, "path", project_span->begin + path_at + 1);
      if (!path_span) return fail("symbol " + uuid + ": instance path block not found");
      TOLVANE_ASSIGN_OR_RETURN(auto edit, (replace_quoted_value_in_block(text, path_span->begin, path_span->end, "(reference \"", change->to,
                                                "symbol " + uuid + " instance '" + change->path + "'")));
      edits.push_back(std::move(edit));
    }
    std::string new_reference = symbol->reference;
    for (const AnnotationAssignment* change : changes) {
      if (change->from == symbol->reference) {
        new_reference = change->to;
        break;
      }
    }
    if (new_reference != symbol->reference) {
      TOLVANE_ASSIGN_OR_RETURN(auto edit, (replace_quoted_value_in_block(text, span->begin, span->end, "(property \"Reference\" \"",
                                                new_reference, "symbol " + uuid + " Reference property")));
      edits.push_back(std::move(edit));
    }
  }
  return edits;
}

// The symbols of a KiCad 6 sheet's text with their records from the table of
// the root's text, each text parsed once: the root's is the sheet's when the
// sheet is the root (`on_root`).
Result<std::vector<AnnotationSymbol>> symbols_with_table(const fs::path& file,
                                                         std::string_view sheet_text,
                                                         std::string_view root_text, bool on_root,
                                                         const schematic::DesignInstances& design) {
  auto sheet = sexp::sexp_parse(sheet_text);
  if (!sheet) return fail(path_text(file) + ": " + sheet.error().message());
  auto symbols = read_annotation_symbols(sheet->root());
  if (!symbols) return symbols;
  std::optional<sexp::SexpTree> root;
  if (!on_root) {
    auto parsed = sexp::sexp_parse(root_text);
    if (!parsed) return fail(path_text(design.root) + ": " + parsed.error().message());
    root.emplace(std::move(*parsed));
  }
  schematic::DesignInstances now;
  now.root = design.root;
  now.sheets = design.sheets;
  now.entries = sexp::read_symbol_instances_table(root ? root->root() : sheet->root());
  add_use_table_records(*symbols, now, file);
  return symbols;
}

AnnotationRun run_of(const std::string& schematic, const AnnotateOptions& options, const AnnotationPlan& plan,
                     const SheetWalk& walk) {
  return AnnotationRun{schematic, options, plan, walk.consulted, walk.unreadable, walk.unannotated, std::nullopt};
}

}  // namespace

Result<AnnotationRun> annotate_saved_schematic(const fs::path& schematic_path, const AnnotateOptions& options) {
  const std::string schematic = path_text(schematic_path);
  auto text = sexp::read_document(schematic_path);
  if (!text) {
    if (is_not_found(text.error())) {
      return std::unexpected(refuse(ToolError::file_not_found(schematic), "Schematic not found: " + schematic));
    }
    return std::unexpected(refuse(ToolError::handler_error(text.error().message()),
                             "Could not read " + schematic + ": " + text.error().message()));
  }
  // One parse of the text serves the symbols, the ownership proof and the
  // walk of the other sheets; it is let go before the edit.
  std::optional<sexp::SexpTree> tree;
  Result<std::vector<AnnotationSymbol>> symbols;
  if (auto parsed = sexp::sexp_parse(*text)) {
    tree.emplace(std::move(*parsed));
    symbols = read_annotation_symbols(tree->root());
  } else {
    symbols = fail(schematic + ": " + parsed.error().message());
  }
  if (!symbols) {
    return std::unexpected(refuse(ToolError::handler_error(symbols.error().message()),
                             "Could not read the schematic's symbols: " + symbols.error().message()));
  }
  // A sheet of KiCad 6's format: its parts' records are its root's table.
  auto table = use_table_design(schematic_path, *text, tree->root());
  if (!table)
    return std::unexpected(refuse(
        ToolError::handler_error(table.error().message()),
        "Annotation refused; " + schematic + " is unchanged: it is in KiCad 6's format (20211123 or before), whose "
        "designators KiCad reads from the root sheet's table of part uses, and that table could not be read: " +
            table.error().message()));
  Result<ProjectChoice> choice = ProjectChoice{};
  // The files the ownership proof parsed, which the walk of the design's
  // sheets reads again.
  schematic::ParsedSchematicFiles proof_trees;
  SheetWalk walk;
  std::optional<SheetProject> uses;
  if (*table) {
    add_use_table_records(*symbols, **table, schematic_path);
    const SheetProject project = sheet_project(schematic_path, tree->root());
    choice = ProjectChoice{options.project.value_or(project.alone ? std::string() : project.name), std::nullopt};
    UseTableOthers others = use_table_others(**table, schematic_path);
    walk.reserved = std::move(others.reserved);
    walk.consulted = std::move(others.files);
    walk.unannotated = std::move(others.unannotated);
  } else {
    choice = choose_project(schematic_path, tree->root(), *symbols, options.project, proof_trees);
  }
  if (!choice) return std::unexpected(std::move(choice).error());
  if (choice->design) {
    // The uses of the design numbered: one of those that share the sheet,
    // or the sheet as its own root.
    uses = std::move(choice->design);
    keep_uses_only(*symbols, uses);
    // The sheets read once: the design's readers below take the trees.
    std::vector<std::pair<fs::path, sexp::SexpTree>> walked;
    if (choice->root)
      walk = walk_other_sheets(schematic_path, tree->root(), *choice->root, choice->name, proof_trees, walked);
    std::vector<schematic::ParsedSchematicFile> known{{schematic_path, tree->root()}};
    for (const auto& [file, walked_tree] : walked) known.push_back({file, walked_tree.root()});
    // Every designator the design shows, as KiCad reads it, is held: a part
    // whose records all name another project (a sheet copied from one) shows
    // the designator of its record of the use's path, on this sheet as on
    // the others. The records planned here are left to the planner; the
    // other sheets' records that are no use of theirs are not shown either.
    std::set<std::pair<std::string, std::string>> planned;
    for (const AnnotationSymbol& symbol : *symbols)
      for (const AnnotationInstance& instance : symbol.instances) planned.emplace(symbol.uuid, instance.path);
    walk.reserved.clear();
    for (auto& [prefix, numbers] : DesignDesignators::of_design(*uses, known).numbers_outside(schematic_path, planned))
      walk.reserved[prefix].merge(numbers);
  }
  if (!*table) tree.reset();

  const AnnotationPlan plan =
      plan_annotation(*symbols, choice->name, walk.reserved, options.resolve_duplicates, uses ? &*uses : nullptr);
  const std::uint64_t changes = plan.assigned.size();
  const std::uint64_t unresolved = plan.unresolved.size();
  const auto uncertain = [&](std::string detail) {
    return std::unexpected(with_outcome(readback_uncertain("annotate_schematic", schematic_path, std::move(detail)),
                                        outcome_build(OutcomeStatus::Uncertain, schematic, "saved_file_readback",
                                                      changes + unresolved, 0, changes + unresolved,
                                                      outcome_retry_guidance_uncertain())));
  };
  const auto refuse_before_writing = [&](const std::string& reason) {
    return std::unexpected(with_outcome(
        refuse(ToolError::stale_target(schematic, reason),
               "Annotation refused before writing; " + schematic + " is unchanged: " + reason),
        outcome_build(OutcomeStatus::Failed, schematic, "saved_file", changes + unresolved, 0, changes + unresolved,
                      outcome_retry_guidance_uncertain())));
  };

  if (changes == 0 || options.dry_run) return run_of(schematic, options, plan, walk);

  auto edits = build_edits(*text, *symbols, plan.assigned, table->has_value());
  if (!edits) return refuse_before_writing(edits.error().message());
  if (*table) {
    const schematic::DesignInstances& design = **table;
    const auto changes_of_table = use_table_annotation_changes(design, tree->root(), plan.assigned);
    const bool on_root = canonical_or_same(schematic_path) == canonical_or_same(design.root);
    if (on_root && *text != design.root_text) return refuse_before_writing("the root sheet changed while it was read");
    std::vector<sexp::JournalEntry> writes;
    std::string root_after;
    // The table's edits are found on the trees the call parsed.
    if (on_root) {
      auto table_edits = sexp::symbol_instances_edits(*text, tree->root(), changes_of_table);
      if (!table_edits) return refuse_before_writing(table_edits.error().message());
      for (sexp::Edit& e : *table_edits) edits->push_back(std::move(e));
    } else {
      const auto root_tree = design.root_tree();
      auto applied = root_tree ? sexp::apply_symbol_instances_changes(design.root_text, *root_tree, changes_of_table)
                               : sexp::apply_symbol_instances_changes(design.root_text, changes_of_table);
      if (!applied) return refuse_before_writing(applied.error().message());
      root_after = std::move(*applied);
    }
    tree.reset();
    const std::string edited = sexp::apply_edits(*text, std::move(*edits));
    const std::string_view root_text = on_root ? std::string_view(edited) : std::string_view(root_after);
    auto edited_symbols = symbols_with_table(schematic_path, edited, root_text, on_root, design);
    if (!edited_symbols) return refuse_before_writing(edited_symbols.error().message());
    if (auto difference = compare_annotation_readback(*symbols, *edited_symbols, plan.assigned))
      return refuse_before_writing(*difference);
    // Only the files that change are written: a use whose table entry alone
    // needs its number leaves the sheet as it stands.
    if (edited != *text) writes.push_back({schematic_path, *text, edited});
    if (!on_root && root_after != design.root_text) writes.push_back({design.root, design.root_text, root_after});
    if (auto committed = commit_use_table_writes(design, std::move(writes)); !committed) {
      if (!committed.error().find<sexp::MutationOutcomeUncertain>())
        return refuse_before_writing(committed.error().message());
      return uncertain("the transaction of the sheet and its root's table failed: " + committed.error().message());
    }
    auto back = sexp::read_document(schematic_path);
    auto back_root = on_root ? back : sexp::read_document(design.root);
    if (!back || !back_root)
      return uncertain("saved schematic could not be reloaded: " + (!back ? back : back_root).error().message());
    // The files read back as the texts proven above, byte for byte, read as
    // they did; anything else is read and proven again.
    auto reread = *back == edited && *back_root == root_text
                      ? std::move(edited_symbols)
                      : symbols_with_table(schematic_path, *back, on_root ? *back : *back_root, on_root, design);
    if (!reread) return uncertain("saved schematic could not be reloaded: " + reread.error().message());
    if (auto difference = compare_annotation_readback(*symbols, *reread, plan.assigned))
      return uncertain("the saved schematic does not show the annotation as planned: " + *difference);
    AnnotationRun run = run_of(schematic, options, plan, walk);
    run.after = plan_annotation(*reread, choice->name, walk.reserved, options.resolve_duplicates, nullptr);
    return run;
  }
  const std::string edited = sexp::apply_edits(*text, std::move(*edits));
  auto edited_symbols = parse_schematic_symbol_instances(schematic, edited);
  if (!edited_symbols) return refuse_before_writing(edited_symbols.error().message());
  keep_uses_only(*edited_symbols, uses);
  if (auto difference = compare_annotation_readback(*symbols, *edited_symbols, plan.assigned)) {
    return refuse_before_writing(*difference);
  }

  if (auto written = sexp::write_document_if_unchanged(schematic_path, sexp::DocumentKind::schematic, *text, edited); !written) {
    return uncertain("schematic persistence failed: " + written.error().message());
  }
  auto back = sexp::read_document(schematic_path);
  if (!back) return uncertain("saved schematic could not be reloaded: " + back.error().message());
  // The file read back as the text proven above, byte for byte, reads as it
  // did; anything else is read and proven again.
  std::vector<AnnotationSymbol> back_symbols;
  if (*back == edited) {
    back_symbols = std::move(*edited_symbols);
  } else {
    auto reread = parse_schematic_symbol_instances(schematic, *back);
    if (!reread) return uncertain("saved schematic could not be reloaded: " + reread.error().message());
    keep_uses_only(*reread, uses);
    if (auto difference = compare_annotation_readback(*symbols, *reread, plan.assigned)) {
      return uncertain("the saved schematic does not show the annotation as planned: " + *difference);
    }
    back_symbols = std::move(*reread);
  }

  AnnotationRun run = run_of(schematic, options, plan, walk);
  run.after = plan_annotation(back_symbols, choice->name, walk.reserved, options.resolve_duplicates,
                              uses ? &*uses : nullptr);
  return run;
}

}  // namespace tolvane::core
