// Adding a hierarchical sheet to a parent, and duplicating one with its child
// file. The parent and the child (a new file, or an existing one whose
// symbols gain instance records for the new sheet) are written together in
// one journaled transaction rooted at the parent's folder, so a change by
// anyone to either file since it was read fails the commit, and a crash in
// the middle is rolled forward by the next transaction there.
//
// The new sheet's instance record (and its child symbols' records) must name
// the path from the project's root schematic down to it, as KiCad and the
// page numbering key them. A parent that is itself a sub-sheet of a project
// therefore gets one record per place the project uses it; a parent of no
// project is taken as a root of its own.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "tolvane_core/tool/format_record.hpp"
#include "tolvane_core/kicad/file_format.hpp"
#include "tolvane_sexp/kicad_format.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/design_designators.hpp"
#include "tolvane_core/schematic/reference_designator.hpp"
#include "tolvane_core/schematic/sheet_hierarchy.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/command_builders.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/instance_patch.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_writers.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "tools/sch_hierarchy/hierarchy_tools.hpp"

namespace tolvane::core::sch_hierarchy {
namespace fs = std::filesystem;

namespace {

// An unsigned 32-bit decimal, an optional leading "+" aside.
std::optional<std::uint64_t> page_value(std::string_view page) {
  if (!page.empty() && page.front() == '+') page.remove_prefix(1);
  if (page.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : page) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 4294967295ULL) return std::nullopt;
  }
  return value;
}

}  // namespace

std::uint64_t next_sheet_page_number(const schematic::Schematic& parent, std::string_view project) {
  std::uint64_t highest = 1;
  for (const schematic::Sheet& sheet : parent.sheets) {
    auto page = schematic::sheet_page_for_project(sheet, project);
    if (!page) continue;
    if (auto value = page_value(*page); value && *value > highest) highest = *value;
  }
  return highest + 1;
}

std::string renew_uuids(std::string_view bare_or_quoted) {
  // KiCad 6 and 7 wrote uuids bare, (uuid 0a1b…): those are renewed in their
  // clauses first, each kept bare, and then with the quoted ones everywhere
  // a string names them (the paths of the instance records).
  std::map<std::string, std::string, std::less<>> renewed;
  std::string rebared;
  rebared.reserve(bare_or_quoted.size());
  std::size_t copied = 0;
  for (const sexp::UuidClause& clause : sexp::uuid_clauses(bare_or_quoted)) {
    if (clause.uuid.empty()) continue;
    auto it = renewed.find(clause.uuid);
    if (it == renewed.end()) it = renewed.emplace(std::string(clause.uuid), sexp::new_uuid_string()).first;
    if (!clause.bare) continue;
    const std::size_t at = static_cast<std::size_t>(clause.uuid.data() - bare_or_quoted.data());
    rebared.append(bare_or_quoted.substr(copied, at - copied));
    rebared += it->second;
    copied = at + clause.uuid.size();
  }
  if (renewed.empty()) return std::string(bare_or_quoted);
  rebared.append(bare_or_quoted.substr(copied));
  const std::string_view text = rebared;

  auto renew_piece = [&](std::string_view piece) -> std::string {
    auto it = renewed.find(piece);
    return it == renewed.end() ? std::string(piece) : it->second;
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('"', i);
    if (open == std::string_view::npos) break;
    std::size_t close = open + 1;
    while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
    if (close >= text.size()) break;  // a string still open at the end is copied as it is
    out.append(text.substr(i, open + 1 - i));
    const std::string_view content = text.substr(open + 1, close - open - 1);
    if (auto it = renewed.find(content); it != renewed.end()) {
      out += it->second;
    } else if (content.find('/') != std::string_view::npos) {
      std::size_t start = 0;
      while (true) {
        const std::size_t slash = content.find('/', start);
        out += renew_piece(content.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        out += '/';
        start = slash + 1;
      }
    } else {
      out.append(content);
    }
    out += '"';
    i = close + 1;
  }
  out.append(text.substr(i));
  return out;
}

namespace {

// Where a new sheet of this parent stands in its project: the project name
// the records go under and the parent's own instance paths.
struct Placement {
  std::string project;
  std::vector<std::string> parent_paths;
  // The design's root: the parent itself when it is one.
  fs::path root;
};

// The parent's project, proven once a call when a step asks for it, from
// the parent's tree where the call holds one: the read of a KiCad 6 design
// and the new sheet's placement take the one proof, and the designators of
// the design the trees of the files it parsed.
class ParentOwnership {
 public:
  ParentOwnership(const fs::path& file, const LoadedParent& parent) : file_(file), parent_(parent) {}

  const ProjectOwnership& owner() {
    if (!owner_) {
      if (parent_.tree) {
        const schematic::ParsedSchematicFile own{file_, parent_.tree->root()};
        owner_.emplace(schematic::prove_project_ownership(file_, &own, parsed_.get()));
      } else {
        owner_.emplace(schematic::load_project_schematics(file_));
      }
    }
    return *owner_;
  }
  const std::shared_ptr<schematic::ParsedSchematicFiles>& parsed() const { return parsed_; }

  // The design of the parent when it is a sheet of a KiCad 6 design; the
  // project is proven only for a parent of that format.
  Result<std::optional<Kicad6Design>> kicad6_design() {
    const auto version = sexp::document_format_version(parent_.text);
    if (!parent_.tree || !version || *version > kLastUseTableFormat)
      return kicad6_design_of(file_, parent_.text, parent_.tree_as_read());
    return kicad6_design_of(file_, parent_.text, parent_.tree_as_read(), &owner(), parsed_);
  }

  // The trees the call holds of the design's files as they stand: the
  // parent's own and those the proof and the design's read parsed.
  std::vector<schematic::ParsedSchematicFile> known() const {
    return known_trees(file_, parent_.tree, *parsed_);
  }

 private:
  const fs::path& file_;
  const LoadedParent& parent_;
  std::shared_ptr<schematic::ParsedSchematicFiles> parsed_ = std::make_shared<schematic::ParsedSchematicFiles>();
  std::optional<ProjectOwnership> owner_;
};

// `given` is the project_name argument when it is a text.
Result<Placement> placement_in_project(const std::optional<std::string>& given, const std::string& schematic,
                                       const std::string& root_uuid, ParentOwnership& ownership) {
  Placement out;
  out.project = given.value_or(default_project_name(schematic));
  out.parent_paths = {"/" + root_uuid};
  out.root = platform::utf8_path(schematic);
  // A project's own root is a root of its own: its file name is the project's.
  fs::path project_file = platform::utf8_path(schematic);
  project_file.replace_extension(".kicad_pro");
  if (path_is_present(project_file)) return out;
  const ProjectOwnership& owner = ownership.owner();
  if (!owner) return std::unexpected(schematic_ownership_refusal(owner.error()));
  if (!*owner) return out;
  if (!given) out.project = default_project_name(platform::path_bytes((*owner)->project_file));
  out.parent_paths = (*owner)->instance_paths;
  out.root = (*owner)->root_schematic;
  return out;
}

// The designators of the parent's design as its files stand; the files the
// call holds parsed (`known`) are not read again, nor is the table of a
// KiCad 6 design (`table`) when given.
DesignDesignators design_designators(const Placement& placement,
                                     const std::vector<schematic::ParsedSchematicFile>& known,
                                     const schematic::DesignInstances* table = nullptr) {
  SheetProject project;
  project.name = placement.project;
  project.root_schematic = placement.root;
  project.instance_paths = placement.parent_paths;
  return DesignDesignators::of_design(project, known, table);
}

// The sheet item: its first record as the writer makes it, then one more per
// further place of the parent.
std::string new_sheet_item(sexp::SheetItemSpec spec, const std::vector<std::string>& parent_paths,
                           std::string_view parent_text) {
  spec.path = parent_paths.front();
  // The parent keeps its own format: the sheet holds to what it knows.
  std::string item = sexp::sheet_text(spec, sexp::document_format_version(parent_text));
  constexpr std::string_view kTail = "\n      )\n    )\n  )";
  std::string more;
  for (std::size_t i = 1; i < parent_paths.size(); ++i) {
    more += "\n        (path \"" + sexp::escape_sexp_string(parent_paths[i]) + "\" (page \"" +
            sexp::escape_sexp_string(spec.page) + "\"))";
  }
  if (!more.empty() && item.ends_with(kTail)) item.insert(item.size() - kTail.size(), more);
  // A KiCad 6 or 7 parent writes its uuids bare, and keeps doing so.
  return sexp::with_uuid_quoting(item, sexp::uuid_quoting_of(parent_text));
}

struct InsertedSheet {
  std::string text;
  std::string uuid;
};

// The text's items are listed once, for the command and its application:
// from the parent's tree as read (`tree`) while the text is still that one.
Result<InsertedSheet> insert_sheet(const std::string& prepared, const std::string& item, const std::string& label,
                                   const std::string& shown, const char* empty_message, const sexp::SexpTree* tree) {
  TOLVANE_ASSIGN_OR_RETURN(auto items, (tree && tree->text() == prepared ? sexp::schematic_top_level_items(prepared, tree->root())
                                                : sexp::schematic_top_level_items(prepared)));
  TOLVANE_ASSIGN_OR_RETURN(auto command, sexp::insert_item_command(prepared, items, item, sexp::ItemPlacement::automatic(), label));
  if (command.changes.empty()) return fail(empty_message);
  std::string uuid = command.changes.front().uuid;
  TOLVANE_ASSIGN_OR_RETURN(auto applied, sexp::apply_schematic_command(shown, prepared, items, command));
  return InsertedSheet{std::move(applied.new_text), std::move(uuid)};
}

struct PatchedChild {
  std::string text;
  std::size_t symbols = 0;
};

// Every placed symbol of the child gains a record for each path below the new
// sheet that it lacks; a symbol counts once however many it gains. Each new
// use numbers its parts apart: a designator the design does not hold yet is
// kept, any other becomes the next free one of its prefix, and the units of
// one part keep sharing theirs. Each text is listed once, for its command
// and the command's application: the text as given from `tree` when that
// is its tree.
Result<PatchedChild> patch_child_symbols(std::string text, const std::string& project,
                                         const std::vector<std::string>& parent_paths, const std::string& sheet_uuid,
                                         const std::string& label, const std::string& shown,
                                         DesignDesignators& designators, const sexp::SexpTree* tree = nullptr) {
  std::set<std::string> patched;
  for (const std::string& parent : parent_paths) {
    std::map<std::string, std::string, std::less<>> given;
    auto reference_of = [&](sexp::SexpNode, std::string_view reference) -> std::string {
      const ReferenceDesignator d = split_reference_designator(reference);
      if (!d.number) return std::string(reference);
      if (auto it = given.find(reference); it != given.end()) return it->second;
      std::string chosen(reference);
      if (designators.holds(reference)) chosen = designators.take_next(d.prefix);
      else designators.take(reference);
      given.emplace(std::string(reference), chosen);
      return chosen;
    };
    TOLVANE_ASSIGN_OR_RETURN(auto items, (tree && tree->text() == text ? sexp::schematic_top_level_items(text, tree->root())
                                              : sexp::schematic_top_level_items(text)));
    TOLVANE_ASSIGN_OR_RETURN(auto command, sexp::instance_patch_command(text, items, project, parent + "/" + sheet_uuid, label, reference_of));
    if (!command) continue;
    for (const sexp::SchematicItemChange& change : command->changes) patched.insert(change.uuid);
    TOLVANE_ASSIGN_OR_RETURN(auto applied, sexp::apply_schematic_command(shown, text, items, *command));
    text = std::move(applied.new_text);
  }
  return PatchedChild{std::move(text), patched.size()};
}

fs::path nested_file_key(const fs::path& p) {
  auto c = platform::weakly_canonical(absolute_path(p));
  return c ? *c : p;
}

// A sheet file below the new sheet, as read and as patched so far.
struct NestedFile {
  fs::path file;
  std::string as_read;
  std::string text;
};

// The sheets that `text` (the file `file`, used at each of `paths`) places
// are used once more below each of those paths, and so are theirs: the
// symbols of their files gain records for those new uses, numbered apart as
// the child's own are. A file placed at several depths gathers its records
// in one text. `open` holds the files on the way down, which are not
// followed again. `known`, when it is the tree of `text`, is not parsed again.
Result<void> patch_nested_sheets(const fs::path& file, const std::string& text, const std::string& project,
                                 const std::vector<std::string>& paths, DesignDesignators& designators,
                                 std::map<fs::path, NestedFile>& files, std::vector<fs::path>& open,
                                 const sexp::SexpTree* known = nullptr) {
  if (open.size() > kMaxSheetDepth) return {};
  std::optional<sexp::SexpTree> parsed;
  const sexp::SexpTree* tree = known && known->text() == text ? known : nullptr;
  if (!tree)
    if (auto read = sexp::sexp_parse(text)) tree = &parsed.emplace(std::move(*read));
  if (!tree) return {};  // the child was written by the caller's own writer; nothing nests in what cannot be read
  std::vector<std::pair<std::string, fs::path>> placed;
  for (sexp::SexpNode sheet : sexp::sexp_children_named(tree->root(), "sheet")) {
    auto uuid = sexp::sexp_child_value(sheet, "uuid");
    std::string name = sexp::symbol_property_value(sheet, "Sheetfile").value_or("");
    if (name.empty()) name = sexp::symbol_property_value(sheet, "Sheet file").value_or("");
    if (!uuid || uuid->empty() || name.empty()) continue;
    placed.emplace_back(std::string(*uuid), file.parent_path() / platform::utf8_path(name));
  }
  for (const auto& [uuid, nested] : placed) {
    const fs::path key = nested_file_key(nested);
    if (std::find(open.begin(), open.end(), key) != open.end()) continue;
    auto found = files.find(key);
    if (found == files.end()) {
      auto read = sexp::read_document(nested);
      if (!read) continue;  // KiCad shows a missing sheet empty: no part of it needs a record
      std::string as_read = *read;
      found = files.emplace(key, NestedFile{nested, std::move(as_read), std::move(*read)}).first;
    }
    TOLVANE_ASSIGN_OR_RETURN(auto linked, (patch_child_symbols(found->second.text, project, paths, uuid, "Link nested child symbols",
                                      sexp::display_path(nested), designators)));
    found->second.text = std::move(linked.text);
    std::vector<std::string> below;
    below.reserve(paths.size());
    for (const std::string& p : paths) below.push_back(p + "/" + uuid);
    open.push_back(key);
    const std::string current = found->second.text;
    auto deeper = patch_nested_sheets(nested, current, project, below, designators, files, open);
    open.pop_back();
    if (!deeper) return deeper;
  }
  return {};
}

// The new uses of every sheet nested in the child, added to the
// transaction's entries; the number of symbols that gained records.
// `child_tree`, when it is the tree of `child_text`, is not parsed again.
Result<std::size_t> link_nested_sheets(const fs::path& parent, const fs::path& child, const std::string& child_text,
                                       const Placement& placement, const std::string& sheet_uuid,
                                       DesignDesignators& designators, std::vector<sexp::Transition>& entries,
                                       const sexp::SexpTree* child_tree = nullptr) {
  std::vector<std::string> paths;
  for (const std::string& p : placement.parent_paths) paths.push_back(p + "/" + sheet_uuid);
  std::map<fs::path, NestedFile> files;
  std::vector<fs::path> open{nested_file_key(parent), nested_file_key(child)};
  TOLVANE_TRY(patch_nested_sheets(child, child_text, placement.project, paths, designators, files, open, child_tree));
  std::size_t changed = 0;
  for (auto& [key, nested] : files) {
    if (nested.text == nested.as_read) continue;
    ++changed;
    entries.push_back(sexp::Transition{absolute_path(nested.file), std::move(nested.as_read), std::move(nested.text)});
  }
  return changed;
}

// The writes of a new sheet of a KiCad 6 design, for one transaction: the
// parent with the sheet item, the root's tables with the new uses and their
// parts' entries (in the parent's write when the parent is the root), and a
// new child file.
Result<std::vector<sexp::Transition>> kicad6_sheet_writes(const Kicad6Design& k6, const fs::path& parent,
                                                         const std::string& parent_as_read, std::string parent_text,
                                                         const std::string& sheet_uuid, const fs::path& child,
                                                         std::optional<std::string> new_child,
                                                         std::string_view child_text, const Kicad6PartSource& source,
                                                         DesignDesignators& designators, Kicad6Uses& uses,
                                                         const sexp::SexpTree* child_tree = nullptr) {
  TOLVANE_ASSIGN_OR_RETURN(auto recorded, record_kicad6_sheet_uses(k6, k6.parent_is_root ? std::string_view(parent_text) : k6.design.root_text,
                                           sheet_uuid, child_text, source, designators, child_tree));
  uses = std::move(recorded);
  std::vector<sexp::Transition> entries;
  if (k6.parent_is_root) {
    entries.push_back(sexp::Transition{absolute_path(parent), parent_as_read, uses.root_text});
  } else {
    entries.push_back(sexp::Transition{absolute_path(parent), parent_as_read, std::move(parent_text)});
    entries.push_back(sexp::Transition{absolute_path(k6.design.root), k6.design.root_text, uses.root_text});
  }
  if (new_child) entries.push_back(sexp::Transition{absolute_path(child), std::nullopt, std::move(*new_child)});
  return entries;
}

// The answer's sheet record of a KiCad 6 design: its page is the root's
// table's, not the sheet item's.
json kicad6_sheet_summary(const schematic::Sheet& sheet, const std::string& project, const Kicad6Uses& uses) {
  SheetSummary out = sheet_summary(sheet, project);
  if (!uses.pages.empty()) out.page = uses.pages.front();
  return sheet_summary_json(out);
}

}  // namespace

Result<NewSheetRequest> read_new_sheet(const json& args) {
  NewSheetRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.sheet_file, text_arg(args, "sheet_file", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(auto name, optional_text_arg(args, "sheet_name"));
  request.sheet_name = name.value_or("Sheet");
  request.x = optional_number_arg(args, "x").value_or(50);
  request.y = optional_number_arg(args, "y").value_or(50);
  // A corner beyond KiCad's range (or one that does not survive the
  // rounding, which would be written as 0) is refused.
  for (auto [field, value] : {std::pair{"x", request.x}, std::pair{"y", request.y}}) {
    if (auto problem = coordinate_problem(schematic_mm(value)))
      return std::unexpected(refuse_argument(field, std::move(*problem)));
  }
  TOLVANE_ASSIGN_OR_RETURN(request.width, positive_mm_argument(args, "width"));
  TOLVANE_ASSIGN_OR_RETURN(request.height, positive_mm_argument(args, "height"));
  TOLVANE_ASSIGN_OR_RETURN(request.project_name, optional_text_arg(args, "project_name"));
  return request;
}

Result<CallToolResult> add_hierarchical_sheet(const NewSheetRequest& request, const ServerContext& ctx) {
  const fs::path schematic = platform::utf8_path(request.schematic);
  const std::string& file = request.sheet_file;
  const std::string& name = request.sheet_name;
  const fs::path parent_folder = folder_or_dot(schematic);
  const fs::path child = parent_folder / platform::utf8_path(file);
  if (!is_plain_sheet_file_name(file, true)) {
    return std::unexpected(refuse_text("sheet_file must be a relative .kicad_sch path without parent traversal"));
  }
  if (!folder_exists(child.parent_path()))
    return std::unexpected(refuse_text("The child sheet directory does not exist"));
  if (same_path_components(child, schematic)) {
    return std::unexpected(refuse_text("A hierarchical sheet cannot reference its parent file"));
  }

  TOLVANE_ASSIGN_OR_RETURN(auto loaded, load_parent(schematic));
  if (schematic::find_sheet_by_name(loaded.model.sheets, name)) {
    return std::unexpected(refuse_text("Sheet named '" + name +
                                       "' already exists in this schematic \u2014 use edit_sheet to modify it or "
                                       "pick a different name"));
  }
  auto child_info = platform::file_system().path_info(child);
  if (child_info && !child_info->is_regular()) {
    return std::unexpected(refuse_text("The child schematic path exists but is not a regular file"));
  }
  const bool reused = child_info.has_value();
  ParentOwnership ownership(schematic, loaded);
  TOLVANE_ASSIGN_OR_RETURN(auto k6, ownership.kicad6_design());
  std::optional<std::string> reused_text;
  SheetFileTree reused_tree;
  if (reused && k6) {
    TOLVANE_ASSIGN_OR_RETURN(auto read, sexp::read_document(child));
    reused_text = std::move(read);
    // The parts of sheets nested in the reused one would need entries for
    // uses two levels down, which these writes do not make.
    if (places_sheets(reused_tree.of(child, *reused_text, k6->design.trees.get())))
      return std::unexpected(kicad6_refusal("Placing a sheet that places sheets of its own"));
  }

  TOLVANE_ASSIGN_OR_RETURN(auto ensured, ensure_root_uuid(loaded.text, nullptr, loaded.tree_as_read()));
  TOLVANE_ASSIGN_OR_RETURN(auto placement, placement_in_project(request.project_name, request.schematic, ensured.uuid, ownership));
  const std::string page = std::to_string(next_sheet_page_number(loaded.model, placement.project));
  // KiCad 6 keeps the pages in the root's table alone: a sub-sheet gains none.
  TOLVANE_ASSIGN_OR_RETURN(auto prepared, k6 ? Result<std::string>(std::move(ensured.text)) : ensure_root_instance_blocks(std::move(ensured.text)));

  sexp::SheetItemSpec spec{name,      file,      placement.project,         {}, page,
                           request.x, request.y, request.width.value_or(80), request.height.value_or(50)};
  const std::string shown = sexp::display_path(schematic);
  TOLVANE_ASSIGN_OR_RETURN(auto inserted, insert_sheet(prepared, new_sheet_item(spec, placement.parent_paths, prepared), "Add hierarchical sheet",
                               shown, "sheet insertion produced no item change", loaded.tree_as_read()));

  if (k6) {
    const auto version = sexp::document_format_version(loaded.text).value_or(20211123);
    // A new file in the format of the design it joins, which KiCad 6 opens.
    std::optional<std::string> new_child;
    if (!reused) new_child = kicad6_empty_sheet_text(version);
    Kicad6PartSource source;
    if (reused)
      for (const schematic::SheetUse* use : schematic::uses_of_file(k6->design.sheets, child)) source.uses.push_back(use->path);
    if (source.uses.size() > 1) source.uses.resize(1);
    DesignDesignators designators = design_designators(placement, ownership.known(), &k6->design);
    Kicad6Uses uses;
    const std::string child_text = reused ? *reused_text : *new_child;
    TOLVANE_ASSIGN_OR_RETURN(auto writes, kicad6_sheet_writes(*k6, schematic, loaded.text, std::move(inserted.text), inserted.uuid, child,
                                      std::move(new_child), child_text, source, designators, uses, reused_tree.get()));
    TOLVANE_TRY(sexp::commit_file_transaction(absolute_path(folder_or_dot(k6->design.root)), std::move(writes)));
    auto reread = schematic::read_schematic_document(schematic);
    if (!reread) return std::unexpected(schematic::to_error(std::move(reread).error()));
    const schematic::Sheet* sheet = schematic::find_sheet_by_name(reread->sheets, name);
    if (!sheet) return fail("committed sheet was not readable");
    json answer{{"added", name},
                {"sheet", kicad6_sheet_summary(*sheet, placement.project, uses)},
                {"child_file", platform::path_bytes(child)},
                {"reused_existing_file", reused},
                {"patched_symbol_instances", uses.parts}};
    if (!reused) answer["child_format"] = format_record(sexp::KicadFileFormat{6, version, {}});
    return json_text_result(answer);
  }

  std::vector<sexp::Transition> entries;
  entries.push_back(
      sexp::Transition{absolute_path(schematic), loaded.text, std::move(inserted.text)});
  std::size_t patched = 0;
  if (!reused) {
    entries.push_back(sexp::Transition{absolute_path(child), std::nullopt,
                                       sexp::new_schematic_text_a4(new_file_format(ctx, sexp::FormatFileKind::schematic))});
  } else {
    TOLVANE_ASSIGN_OR_RETURN(auto child_text, sexp::read_document(child));
    std::string as_read = child_text;
    // The child is parsed once, for the design's designators, its records
    // and the sheets it places.
    SheetFileTree child_tree;
    std::vector<schematic::ParsedSchematicFile> known = ownership.known();
    if (const sexp::SexpTree* tree = child_tree.of(child, as_read, ownership.parsed().get());
        tree && !ownership.parsed()->find(child))
      known.push_back({child, tree->root()});
    DesignDesignators designators = design_designators(placement, known);
    TOLVANE_ASSIGN_OR_RETURN(auto linked, patch_child_symbols(std::move(child_text), placement.project, placement.parent_paths,
                                      inserted.uuid, "Link hierarchical child symbols", sexp::display_path(child),
                                      designators, child_tree.get()));
    patched = linked.symbols;
    TOLVANE_TRY(link_nested_sheets(schematic, child, linked.text, placement,
                                     inserted.uuid, designators, entries, child_tree.get()));
    if (patched != 0)
      entries.push_back(sexp::Transition{absolute_path(child), std::move(as_read), std::move(linked.text)});
  }
  TOLVANE_TRY(sexp::commit_file_transaction(absolute_path(parent_folder), std::move(entries)));

  auto reread = schematic::read_schematic_document(schematic);
  if (!reread) return std::unexpected(schematic::to_error(std::move(reread).error()));
  const schematic::Sheet* sheet = schematic::find_sheet_by_name(reread->sheets, name);
  if (!sheet) return fail("committed sheet was not readable");
  json answer{{"added", name},
              {"sheet", sheet_summary_json(sheet_summary(*sheet, placement.project))},
              {"child_file", platform::path_bytes(child)},
              {"reused_existing_file", reused},
              {"patched_symbol_instances", patched}};
  if (!reused) answer["child_format"] = format_record(new_file_format(ctx, sexp::FormatFileKind::schematic));
  return json_text_result(answer);
}

Result<DuplicateSheetRequest> read_duplicate_sheet(const json& args) {
  DuplicateSheetRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.source_sheet_name, text_arg(args, "source_sheet_name", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.new_sheet_name, text_arg(args, "new_sheet_name", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.new_file, text_arg(args, "new_file", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.project_name, optional_text_arg(args, "project_name"));
  return request;
}

Result<CallToolResult> duplicate_sheet(const DuplicateSheetRequest& request, const ServerContext&) {
  const fs::path schematic = platform::utf8_path(request.schematic);
  const std::string& source_name = request.source_sheet_name;
  const std::string& new_name = request.new_sheet_name;
  const std::string& new_file = request.new_file;

  TOLVANE_ASSIGN_OR_RETURN(auto loaded, load_parent(schematic));
  if (schematic::find_sheet_by_name(loaded.model.sheets, new_name)) {
    return std::unexpected(refuse_text("Sheet named '" + new_name + "' already exists"));
  }
  const schematic::Sheet* source = schematic::find_sheet_by_name(loaded.model.sheets, source_name);
  if (!source) return std::unexpected(sheet_not_found(source_name));
  const std::string source_file = schematic::sheet_file(*source);

  const fs::path folder = folder_or_dot(schematic);
  const fs::path source_child = folder / platform::utf8_path(source_file);
  const fs::path new_child = (folder / platform::utf8_path(new_file)).make_preferred();
  if (!is_plain_sheet_file_name(new_file, false) || !folder_exists(new_child.parent_path())) {
    return std::unexpected(
        refuse_text("new_file must be a relative .kicad_sch path in an existing project directory"));
  }
  if (path_is_present(new_child)) {
    return std::unexpected(refuse_text("'" + new_file +
                                       "' already exists \u2014 pick a different file name, or use "
                                       "add_hierarchical_sheet to link the existing file instead of duplicating"));
  }
  if (!path_is_present(source_child)) {
    return std::unexpected(
        refuse_text("Source sheet's file '" + source_file + "' was not found on disk \u2014 cannot duplicate"));
  }

  ParentOwnership ownership(schematic, loaded);
  TOLVANE_ASSIGN_OR_RETURN(auto k6, ownership.kicad6_design());
  TOLVANE_ASSIGN_OR_RETURN(auto ensured, ensure_root_uuid(loaded.text, nullptr, loaded.tree_as_read()));
  TOLVANE_ASSIGN_OR_RETURN(auto placement, placement_in_project(request.project_name, request.schematic, ensured.uuid, ownership));
  const std::string page = std::to_string(next_sheet_page_number(loaded.model, placement.project));
  // KiCad 6 keeps the pages in the root's table alone: a sub-sheet gains none.
  TOLVANE_ASSIGN_OR_RETURN(auto prepared, k6 ? Result<std::string>(std::move(ensured.text)) : ensure_root_instance_blocks(std::move(ensured.text)));

  sexp::SheetItemSpec spec{new_name,          new_file,      placement.project, {}, page, source->at.x + 20,
                           source->at.y + 20, source->width, source->height};
  TOLVANE_ASSIGN_OR_RETURN(auto inserted, insert_sheet(prepared, new_sheet_item(spec, placement.parent_paths, prepared), "Duplicate hierarchical sheet",
                   sexp::display_path(schematic), "sheet duplication produced no item change", loaded.tree_as_read()));

  TOLVANE_ASSIGN_OR_RETURN(auto source_text, sexp::read_document(source_child));
  SheetFileTree source_tree;
  if (k6 && places_sheets(source_tree.of(source_child, source_text, k6->design.trees.get())))
    return std::unexpected(kicad6_refusal("Copying a sheet that places sheets of its own"));
  TOLVANE_ASSIGN_OR_RETURN(auto copy, set_root_uuid(renew_uuids(source_text), sexp::new_uuid_string()));
  DesignDesignators designators =
      k6 ? design_designators(placement, ownership.known(), &k6->design)
          : design_designators(placement, ownership.known());
  if (k6) {
    // The copy's parts read, in the new use, what KiCad reads now for the
    // parts they were copied from in the source's use below the same parent
    // use; the copy itself stays as KiCad 6 wrote its source, with no record
    // of its own.
    Kicad6PartSource from{{}, source_text, source_tree.get()};
    for (const std::string& use : k6->parent_uses) from.uses.push_back(schematic::part_use_path(use, source->uuid));
    Kicad6Uses uses;
    const std::string copied = copy;
    TOLVANE_ASSIGN_OR_RETURN(auto writes, kicad6_sheet_writes(*k6, schematic, loaded.text, std::move(inserted.text),
                                      inserted.uuid, new_child, std::move(copy), copied, from, designators, uses));
    TOLVANE_TRY(sexp::commit_file_transaction(absolute_path(folder_or_dot(k6->design.root)), std::move(writes)));
    auto reread = schematic::read_schematic_document(schematic);
    if (!reread) return std::unexpected(schematic::to_error(std::move(reread).error()));
    const schematic::Sheet* sheet = schematic::find_sheet_by_name(reread->sheets, new_name);
    if (!sheet) return fail("duplicated sheet was not readable");
    return json_text_result(json{{"child_file", platform::path_bytes(new_child)},
                                 {"duplicated_from", source_name},
                                 {"patched_symbol_instances", uses.parts},
                                 {"sheet", kicad6_sheet_summary(*sheet, placement.project, uses)}});
  }
  TOLVANE_ASSIGN_OR_RETURN(auto linked, patch_child_symbols(std::move(copy), placement.project, placement.parent_paths, inserted.uuid,
                                    "Link duplicated child symbols", sexp::display_path(new_child), designators));

  std::vector<sexp::Transition> entries;
  entries.push_back(
      sexp::Transition{absolute_path(schematic), loaded.text, std::move(inserted.text)});
  TOLVANE_TRY(link_nested_sheets(schematic, new_child, linked.text, placement,
                                   inserted.uuid, designators, entries));
  entries.push_back(sexp::Transition{absolute_path(new_child), std::nullopt, std::move(linked.text)});
  TOLVANE_TRY(sexp::commit_file_transaction(absolute_path(folder), std::move(entries)));

  auto reread = schematic::read_schematic_document(schematic);
  if (!reread) return std::unexpected(schematic::to_error(std::move(reread).error()));
  const schematic::Sheet* sheet = schematic::find_sheet_by_name(reread->sheets, new_name);
  if (!sheet) return fail("duplicated sheet was not readable");
  return json_text_result(json{{"child_file", platform::path_bytes(new_child)},
                               {"duplicated_from", source_name},
                               {"patched_symbol_instances", linked.symbols},
                               {"sheet", sheet_summary_json(sheet_summary(*sheet, placement.project))}});
}

}  // namespace tolvane::core::sch_hierarchy
