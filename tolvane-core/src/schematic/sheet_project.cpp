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

bool regular_file_at(const fs::path& p) {
  auto info = platform::file_system().path_info(p);
  return info && info->kind == platform::FileKind::regular;
}

// The project file of `name` in sight of the sheet: in its folder or any
// folder above it, or in a folder of the project's name there (the layout
// of projects kept side by side, each in its own folder).
std::optional<fs::path> project_file_in_sight(const fs::path& sheet, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." ||
      name == ".." || !text::is_valid_utf8(name))
    return std::nullopt;
  const fs::path file_name = platform::utf8_path(name + ".kicad_pro");
  std::error_code ec;
  fs::path dir = fs::absolute(sheet, ec).parent_path().lexically_normal();
  if (ec) return std::nullopt;
  for (;;) {
    for (const fs::path& candidate : {dir / file_name, dir / platform::utf8_path(name) / file_name})
      if (regular_file_at(candidate)) return candidate;
    if (!dir.has_relative_path()) break;
    fs::path up = dir.parent_path();
    if (up == dir) break;
    dir = std::move(up);
  }
  return std::nullopt;
}

// The uses of `sheet` that the project's root schematic walks to; none
// when the root cannot be read.
std::vector<std::string> uses_from_root(const fs::path& root, const fs::path& sheet) {
  auto document = sexp::load_sexp_document(root);
  if (!document) return {};
  // A root of KiCad 5.99 has no uuid: its uses' paths start with an empty one.
  const std::string uuid(sexp::sexp_child_value(document->root(), "uuid").value_or(""));
  std::vector<std::string> stack, out;
  std::set<fs::path> open;
  schematic::load_sheet_tree(root, sheet, stack, open, 0, uuid, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

SheetProject shared_sheet(const fs::path& file, std::vector<SharingProject> sharing) {
  SheetProject out;
  if (sharing.size() == 1) {
    out.name = std::move(sharing.front().name);
    out.root_schematic = std::move(sharing.front().root_schematic);
    out.instance_paths = std::move(sharing.front().instance_paths);
    return out;
  }
  out.alone = true;
  out.root_schematic = file;
  for (SharingProject& p : sharing) {
    out.shared_by.push_back(p.name);
    out.instance_paths.insert(out.instance_paths.end(), p.instance_paths.begin(), p.instance_paths.end());
  }
  std::sort(out.instance_paths.begin(), out.instance_paths.end());
  out.instance_paths.erase(std::unique(out.instance_paths.begin(), out.instance_paths.end()), out.instance_paths.end());
  return out;
}

}  // namespace

std::vector<SharingProject> sharing_projects(const fs::path& file, std::string_view own_uuid,
                                             const std::vector<RecordedUse>& records) {
  const std::string own_path = "/" + std::string(own_uuid);
  std::map<std::string, std::set<std::string>> recorded;
  for (const auto& [project, path] : records) {
    // A sub-sheet's path has a root and at least one sheet: "/a/b".
    const bool sub_sheet = path.size() > 1 && path.front() == '/' && path.find('/', 1) != std::string::npos;
    if (project.empty() || !sub_sheet || path == own_path) continue;
    recorded[project].insert(path);
  }
  std::vector<SharingProject> out;
  for (auto& [name, paths] : recorded) {
    // Records of a project out of sight are those of a sheet copied from it,
    // or of a project since moved: they are kept, and not read.
    auto project_file = project_file_in_sight(file, name);
    if (!project_file) continue;
    fs::path root = *project_file;
    root.replace_extension("kicad_sch");
    std::vector<std::string> uses = uses_from_root(root, file);
    if (uses.empty()) continue;
    out.push_back({name, std::move(uses), std::move(root)});
  }
  return out;
}

std::string shared_sheet_refusal(const fs::path& file, const std::vector<std::string>& projects) {
  std::vector<std::string> quoted;
  for (const std::string& p : projects) quoted.push_back("'" + p + "'");
  return "'" + platform::display_path(file) + "' is shared by the projects " + text::joined(quoted, ", ") +
         " from a folder outside them, and its nets and designators differ between them. Read it through one "
         "project's root schematic instead.";
}

bool SheetProject::counts(std::string_view instance_path) const {
  return std::binary_search(instance_paths.begin(), instance_paths.end(), instance_path,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

SheetProject sheet_project(const fs::path& file, sexp::SexpNode root) {
  const schematic::ParsedSchematicFile known{file, root};
  auto owner = schematic::prove_project_ownership(file, &known);
  if (owner && *owner && !(*owner)->instance_paths.empty()) {
    const schematic::ProjectOwner& o = **owner;
    SheetProject out;
    out.name = file_stem_text(o.project_file.filename());
    out.root_schematic = o.root_schematic;
    out.instance_paths = o.instance_paths;
    return out;
  }
  if (owner && !*owner) {
    std::vector<RecordedUse> records;
    for (sexp::SexpNode symbol : sexp::sexp_children_named(root, "symbol"))
      for (const SymbolInstanceRecord& r : symbol_instance_records(symbol))
        records.emplace_back(std::string(r.project), std::string(r.path));
    auto sharing = sharing_projects(file, sexp::sexp_child_value(root, "uuid").value_or(""), records);
    if (!sharing.empty()) return shared_sheet(file, std::move(sharing));
  }
  return sheet_alone(file, root);
}

SheetProject sheet_alone(const fs::path& file, sexp::SexpNode root) {
  SheetProject out;
  out.alone = true;
  out.name = file_stem_text(file.filename());
  out.root_schematic = file;
  out.instance_paths = {"/" + std::string(sexp::sexp_child_value(root, "uuid").value_or(""))};
  return out;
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
  std::vector<SymbolInstanceRecord> out = symbol_instance_records(symbol);
  std::erase_if(out, [&](const SymbolInstanceRecord& r) { return !project.counts(r.path); });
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

}  // namespace tolvane::core
