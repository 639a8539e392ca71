// Page numbering of a whole hierarchy: the root keeps page 1 and every sheet
// instance below it gets 2, 3, 4 ... in depth-first order, stored where KiCad
// keeps it (the sheet's instance record for the project and its instance
// path). Nothing is written until the walk is done; every changed file then
// goes into one journaled transaction, once however many sheets place it, so
// a walk that fails anywhere writes nothing.
#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <set>

#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/command_builders.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/sheet_instances_table.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "tools/sch_hierarchy/hierarchy_tools.hpp"

namespace tolvane::core::sch_hierarchy {
namespace {

namespace fs = std::filesystem;

// A file as the walk holds it: the text first read (what the commit expects
// to find) and the text with every visit's page records so far.
// A text a visit parsed: its tree and its model as read.
struct ParsedVisit {
  sexp::SexpTree tree;
  schematic::Schematic model;
};

struct WalkedFile {
  fs::path path;
  std::string expected;
  std::string working;
  // The last text a visit parsed and left as it was, which the next visit
  // takes while the working text is still that one.
  std::optional<ParsedVisit> parsed;
};

struct WalkState {
  std::string project;
  std::uint32_t next_page = 2;
  json pages = json::array();
  // A file placed by several sheets is visited once per use, and each visit
  // adds the page records of its own instance path to the same text: the
  // commit gets one entry per file, carrying them all.
  std::map<fs::path, WalkedFile> files;
  std::vector<fs::path> order;
  std::set<fs::path> ancestors;
};

// The root's texts: as first read (what the commit expects to find) and with
// its root UUID ensured (what the edits apply to).
struct RootTexts {
  std::string first_read;
  std::string working;
  std::optional<sexp::SexpTree> tree;  // of `working`, when already parsed
};

// The visit's tree and model of the file's working text, taken from the
// file: the last visit's while the text is the same, else from `given` (its
// tree) or a parse, the model read from the tree where the model reads the
// text alike. A text the model refuses is refused as the model says, before
// the tree's own refusal.
Result<ParsedVisit> take_visit(const fs::path& file, WalkedFile& walked, std::optional<sexp::SexpTree> given) {
  std::optional<ParsedVisit> held = std::exchange(walked.parsed, std::nullopt);
  if (held && held->tree.text() == walked.working) return std::move(*held);
  auto tree = given && given->text() == walked.working ? Result<sexp::SexpTree>(std::move(*given))
                                                       : sexp::sexp_parse(walked.working);
  auto model = tree && schematic::model_reads_like_tree(tree->root())
                   ? schematic::schematic_from_tree(file, *tree)
                   : schematic::parse_schematic_document(file, walked.working);
  if (!model) return std::unexpected(schematic::to_error(std::move(model).error()));
  TOLVANE_TRY(tree);
  return ParsedVisit{std::move(*tree), std::move(*model)};
}

// The page the sheet's record of this project and instance path holds.
std::optional<std::string> page_of_use(const schematic::Sheet& sheet, std::string_view project,
                                       std::string_view instance_path) {
  for (const schematic::SheetInstance& record : sheet.instances)
    if (record.project == project && record.path == instance_path) return record.page;
  return std::nullopt;
}

// A page to be written over the value that the sheet's record holds.
struct PageEdit {
  sexp::ByteSpan value;
  std::string text;
};

// The edit that gives the record of (project, instance path) in the sheet
// item of this uuid the page, written in the form of the value it replaces;
// none when the item holds no such record. Written in place, the page leaves
// every other byte of the item as the file has it: a KiCad 7 file's bare
// uuids stay bare, where the model's writer would quote them.
std::optional<PageEdit> page_edit_in_place(sexp::SexpNode root, std::string_view uuid, std::string_view project,
                                           std::string_view instance_path, const std::string& page) {
  for (sexp::SexpNode sheet : sexp::sexp_children_named(root, "sheet")) {
    if (sexp::sexp_child_value(sheet, "uuid") != uuid) continue;
    for (sexp::SexpNode instances : sexp::sexp_children_named(sheet, "instances"))
      for (sexp::SexpNode record : sexp::sexp_children_named(instances, "project")) {
        auto name = record.element(1);
        if (!name || name->is_list() || name->text() != project) continue;
        for (sexp::SexpNode path : sexp::sexp_children_named(record, "path")) {
          auto value = path.element(1);
          if (!value || value->is_list() || value->text() != instance_path) continue;
          auto pages = sexp::sexp_children_named(path, "page");
          if (pages.size() != 1) return std::nullopt;
          auto held = pages.front().element(1);
          if (!held || held->is_list()) return std::nullopt;
          const bool quoted = held->source_text().starts_with('"');
          return PageEdit{held->span(), quoted ? "\"" + page + "\"" : page};
        }
      }
    return std::nullopt;
  }
  return std::nullopt;
}

// Takes a walked file off the walk's current path when its walk returns.
struct LeavesPathOnReturn {
  std::set<fs::path>& set;
  const fs::path& key;
  ~LeavesPathOnReturn() { set.erase(key); }
};

Status renumber_sheet_file(const fs::path& file, const std::string& instance_path, WalkState& state,
                           std::optional<RootTexts> root) {
  const fs::path key = hierarchy_key(file);
  // A sheet leading back to a file on the current path is numbered in its
  // parent, but the file is not walked again.
  if (!state.ancestors.insert(key).second) return ok();
  const LeavesPathOnReturn leave{state.ancestors, key};

  auto held = state.files.find(key);
  std::optional<sexp::SexpTree> given;
  if (held == state.files.end()) {
    WalkedFile walked{absolute_path(file), {}, {}, std::nullopt};
    if (root) {
      walked.expected = std::move(root->first_read);
      walked.working = std::move(root->working);
      given = std::move(root->tree);
    } else {
      TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(file));
      walked.expected = text;
      walked.working = std::move(text);
    }
    held = state.files.emplace(key, std::move(walked)).first;
    state.order.push_back(key);
  }
  // The map's entries stay where they are while the children are added.
  std::string& working = held->second.working;
  TOLVANE_ASSIGN_OR_RETURN(auto visit, (take_visit(file, held->second, std::move(given))));
  const sexp::SexpTree* tree = &visit.tree;
  schematic::Schematic& model = visit.model;

  const fs::path base = sheet_base_folder(file);
  std::vector<std::string> changed;
  std::vector<PageEdit> in_place;
  bool all_in_place = true;
  // Each sheet is taken from the parsed file where the walk met it, never
  // looked up again by name: two sheets of one name each get their own page.
  for (schematic::Sheet& sheet : model.sheets) {
    const std::string page = std::to_string(state.next_page++);
    auto current = page_of_use(sheet, state.project, instance_path);
    if (!current || *current != page) {
      TOLVANE_ASSIGN_OR_RETURN(auto uuid, sexp::require_item_uuid(sheet.uuid));
      if (auto edit = page_edit_in_place(tree->root(), sheet.uuid, state.project, instance_path, page))
        in_place.push_back(std::move(*edit));
      else
        all_in_place = false;
      schematic::set_sheet_instance_page(sheet, state.project, instance_path, page);
      changed.push_back(std::move(uuid));
    }
    state.pages.push_back(
        json{{"sheet_name", schematic::sheet_name(sheet)}, {"file", schematic::sheet_file(sheet)}, {"page", page}});
    const fs::path child = base / platform::utf8_path(schematic::sheet_file(sheet));
    if (!path_is_present(child)) continue;
    TOLVANE_TRY(renumber_sheet_file(child, instance_path + "/" + sheet.uuid, state, std::nullopt));
  }

  // A visit that changed nothing leaves its reading for the next one.
  if (changed.empty()) held->second.parsed = std::move(visit);
  if (!changed.empty() && all_in_place) {
    // Only the page values change, the last first so that the spans before
    // it still hold.
    std::sort(in_place.begin(), in_place.end(),
              [](const PageEdit& a, const PageEdit& b) { return a.value.start > b.value.start; });
    for (const PageEdit& edit : in_place)
      working.replace(edit.value.start, edit.value.end - edit.value.start, edit.text);
  } else if (!changed.empty()) {
    // Only the changed sheet items are replaced; every other byte stays.
    const std::string rewritten = schematic::schematic_to_string(model);
    TOLVANE_ASSIGN_OR_RETURN(auto command, sexp::schematic_item_command(working, rewritten, changed, "Renumber hierarchical sheets"));
    TOLVANE_ASSIGN_OR_RETURN(auto applied, sexp::apply_schematic_command(sexp::display_path(file), working, command));
    working = std::move(applied.new_text);
  }
  return ok();
}

// The files of a KiCad 6 design's walk, each read once however many sheets
// place it: its model, from the tree the design's read holds of it (or the
// root's, `root`) while the file holds that text.
struct Kicad6Files {
  const schematic::ParsedSchematicFiles& held;
  const sexp::SexpTree* root = nullptr;
  std::map<fs::path, schematic::Schematic> models;
};

// The model of `text`, the file's text as read: from `tree` (of that text)
// where the model reads it alike, else parsed from the text.
schematic::SchResult<schematic::Schematic> kicad6_model(const fs::path& file, std::string text,
                                                        const sexp::SexpTree* tree) {
  if (tree && tree->text() == text && schematic::model_reads_like_tree(tree->root()))
    return schematic::schematic_from_tree(file, *tree);
  return schematic::parse_schematic_document(file, std::move(text));
}

// The same walk for a KiCad 6 design, whose pages are the root's
// sheet_instances table's: each use's (path, page) gathered, the files read
// but never written. `path` is the use's in the table's form ("/" for the root).
Status number_kicad6_uses(const fs::path& file, std::string_view text, const std::string& path, WalkState& state,
                          std::vector<std::pair<std::string, std::string>>& pages, Kicad6Files& files) {
  const fs::path key = hierarchy_key(file);
  if (!state.ancestors.insert(key).second) return ok();
  const LeavesPathOnReturn leave{state.ancestors, key};
  auto found = files.models.find(key);
  if (found == files.models.end()) {
    const sexp::SexpTree* tree = files.root && files.root->text() == text ? files.root : files.held.find(file);
    auto parsed = kicad6_model(file, std::string(text), tree);
    if (!parsed) return std::unexpected(schematic::to_error(std::move(parsed).error()));
    found = files.models.emplace(key, std::move(*parsed)).first;
  }
  const fs::path base = sheet_base_folder(file);
  for (const schematic::Sheet& sheet : found->second.sheets) {
    const std::string page = std::to_string(state.next_page++);
    const std::string use = schematic::part_use_path(path, sheet.uuid);
    pages.emplace_back(use, page);
    state.pages.push_back(
        json{{"sheet_name", schematic::sheet_name(sheet)}, {"file", schematic::sheet_file(sheet)}, {"page", page}});
    const fs::path child = base / platform::utf8_path(schematic::sheet_file(sheet));
    if (!path_is_present(child)) continue;
    if (files.models.contains(hierarchy_key(child))) {
      TOLVANE_TRY(number_kicad6_uses(child, {}, use, state, pages, files));
      continue;
    }
    TOLVANE_ASSIGN_OR_RETURN(auto child_text, sexp::read_document(child));
    TOLVANE_TRY(number_kicad6_uses(child, child_text, use, state, pages, files));
  }
  return ok();
}

}  // namespace

Result<CallToolResult> renumber_sheet_pages(const SheetTreeRequest& request, const ServerContext&) {
  const fs::path schematic = platform::utf8_path(request.schematic);
  WalkState state;
  state.project = request.project;
  if (!path_is_present(schematic)) return std::unexpected(schematic_not_found(request.schematic));

  TOLVANE_ASSIGN_OR_RETURN(auto first_read, sexp::read_document(schematic));
  // A KiCad 6 design's root is parsed once, for its design, its walk and
  // its table's change.
  std::optional<sexp::SexpTree> k6_root;
  const auto version = sexp::document_format_version(first_read);
  if (version && *version <= kLastUseTableFormat)
    if (auto parsed = sexp::sexp_parse(first_read)) k6_root.emplace(std::move(*parsed));
  TOLVANE_ASSIGN_OR_RETURN(auto k6, kicad6_design_of(schematic, first_read, k6_root ? &*k6_root : nullptr));
  if (k6) {
    if (!k6->parent_is_root)
      return std::unexpected(kicad6_refusal("Numbering the pages from a sheet that is not the design's root"));
    std::vector<std::pair<std::string, std::string>> pages;
    Kicad6Files files{*k6->design.trees, k6_root ? &*k6_root : nullptr, {}};
    TOLVANE_TRY(number_kicad6_uses(schematic, first_read, "/", state, pages, files));
    sexp::RootTablesChange change{{}, std::move(pages)};
    TOLVANE_ASSIGN_OR_RETURN(auto numbered, (k6_root ? sexp::apply_root_tables_change(first_read, k6_root->root(), change)
                            : sexp::apply_root_tables_change(first_read, change)));
    if (numbered != first_read) {
      std::vector<sexp::Transition> entries;
      entries.push_back(sexp::Transition{absolute_path(schematic), std::move(first_read), std::move(numbered)});
      TOLVANE_TRY(sexp::commit_file_transaction(absolute_path(folder_or_dot(schematic)), std::move(entries)));
    }
    const std::size_t count = state.pages.size();
    return json_text_result(json{{"renumbered_count", count}, {"pages", std::move(state.pages)}});
  }
  std::optional<sexp::SexpTree> root_tree;
  TOLVANE_ASSIGN_OR_RETURN(auto ensured, ensure_root_uuid(first_read, &root_tree));
  const std::string root_path = "/" + ensured.uuid;
  TOLVANE_TRY(renumber_sheet_file(schematic, root_path, state,
                                  RootTexts{std::move(first_read), std::move(ensured.text), std::move(root_tree)}));

  std::vector<sexp::Transition> entries;
  for (const fs::path& key : state.order) {
    WalkedFile& walked = state.files.at(key);
    // The transaction takes a relative target as relative to its own root.
    if (walked.working != walked.expected)
      entries.push_back(sexp::Transition{walked.path, std::move(walked.expected), std::move(walked.working)});
  }
  if (!entries.empty()) {
    TOLVANE_TRY(sexp::commit_file_transaction(absolute_path(folder_or_dot(schematic)), std::move(entries)));
  }
  const std::size_t count = state.pages.size();
  return json_text_result(json{{"renumbered_count", count}, {"pages", std::move(state.pages)}});
}

}  // namespace tolvane::core::sch_hierarchy
