#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/instance_patch.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::core {
namespace fs = std::filesystem;

namespace {

std::string file_stem_text(const fs::path& p) {
  std::string s = platform::path_bytes(p.stem());
  return text::is_valid_utf8(s) ? s : std::string();
}

std::optional<std::uint32_t> record_unit(sexp::SexpNode path) {
  auto unit = sexp::sexp_child_value(path, "unit");
  if (!unit) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(unit->data(), unit->data() + unit->size(), n);
  if (ec != std::errc() || end != unit->data() + unit->size()) return std::nullopt;
  return n;
}

bool is_directory_at(const fs::path& p) {
  auto info = platform::file_system().link_info(p);
  return info && info->kind == platform::FileKind::directory;
}

bool exists_at(const fs::path& p) { return platform::file_system().link_info(p).has_value(); }

// How far the search for a project file reaches: projects kept side by side
// sit a folder or two below the folder they share with the sheet's
// (<name>/, <name>/<variant>/, boards/<name>/<variant>/).
constexpr int kLevelsBelow = 3;
// Without a repository to bound it, how far above the sheet's folder.
constexpr std::size_t kLevelsAboveWithoutRepository = 2;
// The folders entered in all, so that a sheet in a large tree costs a bounded
// look.
constexpr std::size_t kFoldersSearched = 4096;

// The sheet's folder and the folders above it in which project files are
// sought: up to the repository's root, the nearest holding .git.
std::vector<fs::path> folders_above(const fs::path& sheet) {
  auto absolute = platform::file_system().absolute(sheet);
  if (!absolute) return {};
  fs::path dir = absolute->parent_path().lexically_normal();
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  std::vector<fs::path> out;
  for (;;) {
    out.push_back(dir);
    if (exists_at(dir / ".git")) return out;
    if (!dir.has_relative_path()) break;
    fs::path up = dir.parent_path();
    if (up == dir) break;
    dir = std::move(up);
  }
  if (out.size() > kLevelsAboveWithoutRepository + 1) out.resize(kLevelsAboveWithoutRepository + 1);
  return out;
}

// The project name a file name gives: the stem of a .kicad_pro, whose
// extension KiCad takes in any case.
std::optional<std::string> project_name_of(std::string_view file_name) {
  constexpr std::string_view kExtension = ".kicad_pro";
  if (file_name.size() <= kExtension.size()) return std::nullopt;
  if (text::ascii_lower(file_name.substr(file_name.size() - kExtension.size())) != kExtension) return std::nullopt;
  return std::string(file_name.substr(0, file_name.size() - kExtension.size()));
}

struct ProjectSearch {
  const std::set<std::string>& names;
  std::set<fs::path> found;
  std::size_t folders = 0;

  void look_in(const fs::path& dir, int depth, const fs::path& searched) {
    auto entries = platform::file_system().list_directory(dir);
    if (!entries) return;
    std::sort(entries->begin(), entries->end());
    std::vector<fs::path> below;
    for (const std::string& entry : *entries) {
      const fs::path path = dir / platform::utf8_path(entry);
      if (auto name = project_name_of(entry); name && names.contains(*name)) {
        auto info = platform::file_system().path_info(path);
        if (info && info->kind == platform::FileKind::regular) found.insert(path);
        continue;
      }
      // Hidden folders (.git, caches) hold no projects; a link could lead
      // back up.
      if (depth > 0 && !entry.starts_with('.') && path != searched && is_directory_at(path)) below.push_back(path);
    }
    for (const fs::path& child : below) {
      if (++folders > kFoldersSearched) return;
      look_in(child, depth - 1, searched);
    }
  }
};

// The project files in sight of the sheet whose names are among `names`, in
// path order.
std::set<fs::path> project_files_in_sight(const fs::path& sheet, const std::set<std::string>& names) {
  ProjectSearch search{names, {}};
  if (names.empty()) return {};
  // Each folder above is searched below it, but for the folder searched
  // before it, which was searched deeper already.
  fs::path searched;
  for (const fs::path& dir : folders_above(sheet)) {
    search.look_in(dir, kLevelsBelow, searched);
    if (search.folders > kFoldersSearched) break;
    searched = dir;
  }
  return std::move(search.found);
}

bool valid_project_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name != "." && name != ".." && text::is_valid_utf8(name);
}

// Sorted by name, then by project file.
void sort_by_name(std::vector<SharingProject>& projects) {
  std::sort(projects.begin(), projects.end(), [](const SharingProject& a, const SharingProject& b) {
    return a.name != b.name ? a.name < b.name : a.project_file < b.project_file;
  });
}

SheetProject of_one(SharingProject p) {
  SheetProject out;
  out.name = std::move(p.name);
  out.root_schematic = std::move(p.root_schematic);
  out.instance_paths = std::move(p.instance_paths);
  return out;
}

SheetProject shared_sheet(const fs::path& file, std::vector<SharingProject> sharing) {
  if (sharing.size() == 1) return of_one(std::move(sharing.front()));
  SheetProject out;
  out.alone = true;
  out.root_schematic = file;
  for (SharingProject& p : sharing) {
    if (out.shared_by.empty() || out.shared_by.back() != p.name) out.shared_by.push_back(p.name);
    out.instance_paths.insert(out.instance_paths.end(), p.instance_paths.begin(), p.instance_paths.end());
  }
  std::sort(out.instance_paths.begin(), out.instance_paths.end());
  out.instance_paths.erase(std::unique(out.instance_paths.begin(), out.instance_paths.end()), out.instance_paths.end());
  out.sharing = std::move(sharing);
  return out;
}

SheetProject alone_as(const fs::path& file, std::string_view own_uuid) {
  SheetProject out;
  out.alone = true;
  out.name = file_stem_text(file.filename());
  out.root_schematic = file;
  out.instance_paths = {"/" + std::string(own_uuid)};
  return out;
}

bool names_project(std::string_view asked, const std::string& name, const fs::path& root,
                   const fs::path& project_file) {
  if (asked == name) return true;
  const fs::path path = platform::utf8_path(std::string(asked));
  return schematic::same_file_path(path, root) || (!project_file.empty() && schematic::same_file_path(path, project_file));
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const std::string& p : names) quoted.push_back("'" + p + "'");
  return text::joined(quoted, ", ");
}

}  // namespace

std::vector<SharingProject> sharing_projects(const fs::path& file, std::string_view own_uuid,
                                             const std::vector<RecordedUse>& records) {
  const std::string own_path = "/" + std::string(own_uuid);
  std::set<std::string> names;
  for (const auto& [project, path] : records) {
    // A sub-sheet's path has a root and at least one sheet: "/a/b" (the
    // root's step is empty in a design of KiCad 5.99: "//b").
    const bool sub_sheet = path.size() > 1 && path.front() == '/' && path.find('/', 1) != std::string::npos;
    if (sub_sheet && path != own_path && valid_project_name(project)) names.insert(project);
  }
  std::vector<SharingProject> out;
  // Records of a project out of sight are those of a sheet copied from it,
  // or of a project since moved: they are kept, and not read.
  for (const fs::path& project_file : project_files_in_sight(file, names)) {
    fs::path root = project_file;
    root.replace_extension("kicad_sch");
    auto uses = schematic::uses_in_design(root, file);
    if (!uses || uses->empty()) continue;
    out.push_back({*project_name_of(platform::path_bytes(project_file.filename())), std::move(*uses), std::move(root),
                   project_file});
  }
  sort_by_name(out);
  return out;
}

std::string shared_sheet_refusal(const fs::path& file, const std::vector<std::string>& projects, bool takes_project) {
  return "'" + platform::display_path(file) + "' is shared by the projects " + quoted_names(projects) +
         ", and its nets and designators differ between their designs. " +
         (takes_project ? "Name one in 'project', or read it through that project's root schematic."
                        : "Read it through the root schematic of the project meant.");
}

std::string written_instance_path(std::string_view instance_path) {
  if (instance_path.starts_with("//")) instance_path.remove_prefix(1);
  return std::string(instance_path);
}

bool SheetProject::counts(std::string_view instance_path) const {
  return std::binary_search(instance_paths.begin(), instance_paths.end(), instance_path,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

namespace {

SheetProject sheet_project_owned(const fs::path& file, std::string_view own_uuid,
                                 const std::vector<RecordedUse>& records, const ProjectOwnership& owner) {
  std::vector<SharingProject> users;
  if (owner && *owner && !(*owner)->instance_paths.empty()) {
    const schematic::ProjectOwner& o = **owner;
    users.push_back({file_stem_text(o.project_file.filename()), o.instance_paths, o.root_schematic, o.project_file});
  } else if (!owner) {
    // Two projects beside or above the sheet that both place it share it;
    // with a candidate unread, or a folder that cannot be looked in, nothing
    // is proven.
    const auto* not_unique = owner.error().as<schematic::ProjectOwnershipError::NotUnique>();
    if (!not_unique || !not_unique->complete) {
      SheetProject alone = alone_as(file, own_uuid);
      if (not_unique) alone.unread = not_unique->unread;
      return alone;
    }
    for (const schematic::ProjectOwner& o : not_unique->users)
      users.push_back({file_stem_text(o.project_file.filename()), o.instance_paths, o.root_schematic, o.project_file});
  }
  // Records of uses those projects do not make name the projects elsewhere
  // that use the sheet too (or the projects a copied sheet came from, which
  // are not found): only they are looked for.
  std::vector<RecordedUse> others;
  for (const RecordedUse& r : records) {
    const bool known_use = std::any_of(users.begin(), users.end(), [&](const SharingProject& p) {
      return p.name == r.first && std::binary_search(p.instance_paths.begin(), p.instance_paths.end(), r.second);
    });
    if (!known_use) others.push_back(r);
  }
  if (!others.empty())
    for (SharingProject& p : sharing_projects(file, own_uuid, others))
      if (std::none_of(users.begin(), users.end(),
                       [&](const SharingProject& u) { return schematic::same_file_path(u.root_schematic, p.root_schematic); }))
        users.push_back(std::move(p));
  sort_by_name(users);
  if (users.empty()) return alone_as(file, own_uuid);
  return shared_sheet(file, std::move(users));
}

std::vector<RecordedUse> recorded_uses(sexp::SexpNode root) {
  std::vector<RecordedUse> records;
  for (sexp::SexpNode symbol : sexp::sexp_children_named(root, "symbol"))
    for (const SymbolInstanceRecord& r : symbol_instance_records(symbol))
      records.emplace_back(std::string(r.project), std::string(r.path));
  return records;
}

}  // namespace

SheetProject sheet_project(const fs::path& file, std::string_view own_uuid, const std::vector<RecordedUse>& records,
                           const schematic::ParsedSchematicFile* known) {
  return sheet_project_owned(file, own_uuid, records, schematic::prove_project_ownership(file, known));
}

SheetProject sheet_project(const fs::path& file, sexp::SexpNode root) {
  const schematic::ParsedSchematicFile known{file, root};
  return sheet_project(file, sexp::sexp_child_value(root, "uuid").value_or(""), recorded_uses(root), &known);
}

SheetProject sheet_project(const fs::path& file, std::string_view own_uuid, const std::vector<RecordedUse>& records,
                           const ProjectOwnership& owner) {
  return sheet_project_owned(file, own_uuid, records, owner);
}

SheetProject sheet_project(const fs::path& file, sexp::SexpNode root, const ProjectOwnership& owner) {
  return sheet_project_owned(file, sexp::sexp_child_value(root, "uuid").value_or(""), recorded_uses(root), owner);
}

namespace {

// The project `asked` names where no record of the sheet names it: its
// project file in sight by that name, or the .kicad_pro or root schematic
// the path gives, whose design places the sheet. A project whose root is a
// copy of another's (one root uuid) uses the sheet at the other's paths, and
// KiCad shows it the other's records there, as it reads a use by its path.
std::optional<SheetProject> unrecorded_project(const fs::path& file, std::string_view asked) {
  fs::path project_file = platform::utf8_path(std::string(asked));
  const std::string extension = text::ascii_lower(platform::path_bytes(project_file.extension()));
  if (extension == ".kicad_pro" || extension == ".kicad_sch") {
    project_file.replace_extension("kicad_pro");
    auto info = platform::file_system().path_info(project_file);
    if (!info || info->kind != platform::FileKind::regular) return std::nullopt;
  } else {
    if (!valid_project_name(std::string(asked))) return std::nullopt;
    const std::set<fs::path> found = project_files_in_sight(file, {std::string(asked)});
    if (found.size() != 1) return std::nullopt;
    project_file = *found.begin();
  }
  fs::path root = project_file;
  root.replace_extension("kicad_sch");
  auto uses = schematic::uses_in_design(root, file);
  if (!uses || uses->empty()) return std::nullopt;
  return of_one({file_stem_text(project_file.filename()), std::move(*uses), std::move(root), project_file});
}

}  // namespace

Result<SheetProject> sheet_project_named(const SheetProject& sheet, const fs::path& file,
                                         std::string_view project) {
  const std::string shown = "'" + platform::display_path(file) + "'";
  if (!sheet.sharing.empty()) {
    std::vector<const SharingProject*> found;
    for (const SharingProject& p : sheet.sharing)
      if (names_project(project, p.name, p.root_schematic, p.project_file)) found.push_back(&p);
    if (found.size() == 1) {
      SheetProject named = of_one(*found.front());
      // Projects whose roots are copies of this one's (one root uuid) use
      // the sheet at its paths: their designs show what is written there.
      std::vector<SharingProject> copies;
      for (const SharingProject& p : sheet.sharing)
        if (std::any_of(p.instance_paths.begin(), p.instance_paths.end(),
                        [&](const std::string& path) { return named.counts(path); }))
          copies.push_back(p);
      if (copies.size() > 1) named.sharing = std::move(copies);
      return named;
    }
    if (found.empty())
      if (auto unrecorded = unrecorded_project(file, project)) return std::move(*unrecorded);
    if (found.empty())
      return fail("'" + std::string(project) + "' is not one of the projects that use " + shown + ": " +
                  quoted_names(sheet.shared_by) + ".");
    std::vector<std::string> files;
    for (const SharingProject* p : found) files.push_back(platform::display_path(p->project_file));
    return fail("'" + std::string(project) + "' names several projects that use " + shown + ": " +
                text::joined(files, ", ") + ". Give the path of one's .kicad_pro in 'project'.");
  }
  fs::path project_file = sheet.root_schematic;
  project_file.replace_extension("kicad_pro");
  if (names_project(project, sheet.name, sheet.root_schematic, sheet.alone ? fs::path() : project_file)) return sheet;
  if (auto unrecorded = unrecorded_project(file, project)) return std::move(*unrecorded);
  if (sheet.alone)
    return fail(shown + " is used by no project in sight, so it is read as its own root ('" + sheet.name +
                "'), not in '" + std::string(project) + "'.");
  return fail(shown + " belongs to the project '" + sheet.name + "', not '" + std::string(project) + "'.");
}

namespace {

Result<SheetProject> reading_of(const fs::path& file, SheetProject sheet,
                                const std::optional<std::string>& project) {
  if (project) return sheet_project_named(sheet, file, *project);
  if (!sheet.shared_by.empty()) return fail(shared_sheet_refusal(file, sheet.shared_by));
  return sheet;
}

}  // namespace

Result<SheetProject> reading_project(const fs::path& file, sexp::SexpNode root,
                                     const std::optional<std::string>& project) {
  return reading_of(file, sheet_project(file, root), project);
}

Result<SheetProject> reading_project(const fs::path& file, sexp::SexpNode root,
                                     const std::optional<std::string>& project,
                                     const ProjectOwnership& owner) {
  return reading_of(file, sheet_project(file, root, owner), project);
}

SheetProject sheet_project(const schematic::InstanceContext& context) {
  SheetProject out;
  out.name = context.project;
  out.root_schematic = context.root_schematic;
  out.instance_paths = context.instance_paths;
  std::sort(out.instance_paths.begin(), out.instance_paths.end());
  out.instance_paths.erase(std::unique(out.instance_paths.begin(), out.instance_paths.end()), out.instance_paths.end());
  out.alone = !context.in_project;
  std::set<std::string> projects(context.path_projects.begin(), context.path_projects.end());
  if (projects.size() > 1) out.shared_by.assign(projects.begin(), projects.end());
  if (projects.size() < 2 || context.path_roots.size() != context.path_projects.size()) return out;
  // Each project's own uses and root: a designator given there must be
  // free in each design.
  for (std::size_t i = 0; i < context.path_projects.size() && i < context.instance_paths.size(); ++i) {
    auto p = std::find_if(out.sharing.begin(), out.sharing.end(), [&](const SharingProject& s) {
      return s.name == context.path_projects[i] && s.root_schematic == context.path_roots[i];
    });
    if (p == out.sharing.end()) {
      fs::path project_file = context.path_roots[i];
      project_file.replace_extension("kicad_pro");
      p = out.sharing.insert(out.sharing.end(), {context.path_projects[i], {}, context.path_roots[i], project_file});
    }
    p->instance_paths.push_back(context.instance_paths[i]);
  }
  for (SharingProject& p : out.sharing) std::sort(p.instance_paths.begin(), p.instance_paths.end());
  sort_by_name(out.sharing);
  return out;
}

std::vector<SymbolInstanceRecord> symbol_instance_records(sexp::SexpNode symbol) {
  std::vector<SymbolInstanceRecord> out;
  for (sexp::SexpNode instances : sexp::sexp_children_named(symbol, "instances"))
    for (sexp::SexpNode project : sexp::sexp_children_named(instances, "project"))
      for (sexp::SexpNode path : sexp::sexp_children_named(project, "path")) {
        auto name = project.element(1), at = path.element(1);
        auto r = sexp::sexp_child_value(path, "reference");
        if (name && name->is_text() && at && at->is_text() && r)
          out.push_back({name->text(), at->text(), *r, record_unit(path)});
      }
  return out;
}

std::vector<SymbolInstanceRecord> counted_instance_records(const SheetProject& project, sexp::SexpNode symbol) {
  std::vector<SymbolInstanceRecord> all = symbol_instance_records(symbol);
  std::vector<SymbolInstanceRecord> out;
  // KiCad keeps the last record of a path, whatever project each names: two
  // projects whose roots are copies use the sheet at one path, and both show
  // the record written last.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (project.counts(all[i].path) &&
        std::none_of(all.begin() + i + 1, all.end(), [&](const SymbolInstanceRecord& r) { return r.path == all[i].path; }))
      out.push_back(all[i]);
  return out;
}

std::string reference_in_use(sexp::SexpNode symbol, std::string_view instance_path) {
  // KiCad keeps the last record of a path when a file holds two.
  std::optional<std::string_view> found;
  for (const SymbolInstanceRecord& r : symbol_instance_records(symbol))
    if (r.path == instance_path) found = r.reference;
  if (found) return std::string(*found);
  return sexp::symbol_property_value(symbol, "Reference").value_or("");
}

std::uint32_t unit_in_use(sexp::SexpNode symbol, std::string_view instance_path, std::uint32_t own) {
  std::optional<std::uint32_t> found;
  for (const SymbolInstanceRecord& r : symbol_instance_records(symbol))
    if (r.path == instance_path && r.unit) found = r.unit;
  return found.value_or(own);
}

std::uint32_t unit_in_use(sexp::SexpNode symbol, std::string_view instance_path) {
  return unit_in_use(symbol, instance_path, record_unit(symbol).value_or(1));
}

}  // namespace tolvane::core
