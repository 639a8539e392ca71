#include <algorithm>
#include <charconv>

#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/instance_patch.hpp"
#include "tolvane_sexp/query.hpp"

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

}  // namespace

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
