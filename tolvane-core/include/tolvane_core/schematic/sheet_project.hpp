// The project a saved sheet belongs to, and so which of its symbols' instance
// records count. A placed symbol keeps one record per use of its sheet and
// per project that ever placed it: a sheet copied from another project still
// carries that project's records. KiCad reads a symbol's designator by the
// instance path of the use it shows, so the records that count are those
// whose path is a use of the sheet in its own project (found from the root
// schematic of the .kicad_pro beside it); the project name a record carries
// is not read, as KiCad does not read it. A sheet that no single project
// places is read the way KiCad reads it alone: as its own root, its one use
// "/<its uuid>". The records of other projects are ignored by readers and
// kept as they stand by writers.
//
// A sheet kept in a folder of its own and used by several projects (no
// .kicad_pro beside or above it) is read by the records of the projects that
// use it: each project its symbols' records name as a sub-sheet whose
// project file is in sight, with the uses its root schematic walks to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core {

struct SheetProject {
  // The project's name (its .kicad_pro file's stem); the sheet's own stem
  // when it is alone.
  std::string name;
  // The design's root schematic; the sheet itself when it is alone.
  std::filesystem::path root_schematic;
  // The sheet's uses in the design: instance paths, sorted, unique, never
  // empty ("/" followed by the root's uuid, then each sheet's uuid on the way
  // down).
  std::vector<std::string> instance_paths;
  bool alone = false;
  // The projects that share the sheet from a folder outside them, when more
  // than one does, sorted: the instance paths are then the uses of all of
  // them, and a reader that must name the nets of one design cannot choose.
  std::vector<std::string> shared_by;

  // Whether a record of this instance path is one of the project's.
  bool counts(std::string_view instance_path) const;
};

// The project of the sheet `file`, whose tree the caller holds; never fails:
// a sheet whose project cannot be proven (none, or several candidates) is
// alone.
SheetProject sheet_project(const std::filesystem::path& file, sexp::SexpNode root);

// The sheet as KiCad reads it alone, its own root; reads no other file.
SheetProject sheet_alone(const std::filesystem::path& file, sexp::SexpNode root);

// A project that uses a sheet no project beside or above it owns.
struct SharingProject {
  std::string name;
  // Its uses of the sheet, sorted, unique, never empty.
  std::vector<std::string> instance_paths;
  // Its root schematic, beside its project file.
  std::filesystem::path root_schematic;
};

// One (project, instance path) of a placed symbol's records.
using RecordedUse = std::pair<std::string, std::string>;

// The projects that use `file` (whose own uuid is `own_uuid`), a sheet no
// .kicad_pro beside or above it owns, from its symbols' records: each project
// a record names at a sub-sheet's path ("/<root>/<sheet>..."; a record of
// "/<own uuid>" is the sheet's own as a root) whose project file is in
// sight, <folder>/<name>.kicad_pro or <folder>/<name>/<name>.kicad_pro for
// the sheet's folder or any folder above it, and whose root schematic walks
// to the sheet; its uses are those of the walk. The records of a project out
// of sight are a copied sheet's, and not read. Sorted by name.
std::vector<SharingProject> sharing_projects(const std::filesystem::path& file, std::string_view own_uuid,
                                             const std::vector<RecordedUse>& records);

// The refusal of a reader that must read a shared sheet in one project's
// design and is not told which: names the projects.
std::string shared_sheet_refusal(const std::filesystem::path& file, const std::vector<std::string>& projects);

// The project a writer's instance context names.
SheetProject sheet_project(const schematic::InstanceContext& context);

// One (instances (project P (path A (reference R) (unit U)))) record of a
// placed symbol.
struct SymbolInstanceRecord {
  std::string_view project;
  std::string_view path;
  std::string_view reference;
  std::optional<std::uint32_t> unit;
};
// Every record of the symbol, of any project, in file order.
std::vector<SymbolInstanceRecord> symbol_instance_records(sexp::SexpNode symbol);
// The records of the symbol that count in `project`, in file order.
std::vector<SymbolInstanceRecord> counted_instance_records(const SheetProject& project, sexp::SexpNode symbol);

// The designator a symbol shows in the use `instance_path`: the reference of
// its record of that path, else its Reference field (as KiCad falls back to
// it), else empty.
std::string reference_in_use(sexp::SexpNode symbol, std::string_view instance_path);

}  // namespace tolvane::core
