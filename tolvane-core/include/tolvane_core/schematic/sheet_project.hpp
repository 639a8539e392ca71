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
// A sheet used by several projects (two projects in one folder whose roots
// both place it, or a sheet kept in a folder of its own that projects
// elsewhere use) is read by each of those projects' designs: a reader that
// answers for one design takes the project, or refuses naming them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core {

// A project that uses a sheet, with its own uses of it.
struct SharingProject {
  std::string name;
  // Its uses of the sheet, sorted, unique, never empty.
  std::vector<std::string> instance_paths;
  // Its root schematic, beside its project file.
  std::filesystem::path root_schematic;
  std::filesystem::path project_file;
};

struct SheetProject {
  // The project's name (its .kicad_pro file's stem); the sheet's own stem
  // when it is alone.
  std::string name;
  // The design's root schematic; the sheet itself when it is alone.
  std::filesystem::path root_schematic;
  // The sheet's uses in the design: instance paths, sorted, unique, never
  // empty ("/" followed by the root's uuid, then each sheet's uuid on the way
  // down). A root without a uuid, as KiCad 5.99 wrote them, is an empty
  // step: "/" for the root, "//<sheet uuid>" below it; every reader of a
  // use (the net naming, the root's table of KiCad 6) takes that one form.
  std::vector<std::string> instance_paths;
  bool alone = false;
  // The projects that share the sheet, when more than one does, sorted: the
  // instance paths are then the uses of all of them, and a reader that must
  // name the nets of one design cannot choose. (Empty for one project named
  // of them, whose copies `sharing` lists.)
  std::vector<std::string> shared_by;
  // The same projects, each with its own uses and root, in that order; for
  // one project named of them, it and its copies.
  std::vector<SharingProject> sharing;
  // A sheet alone because a design that may place it could not be read
  // whole: the files of it that could not be read. A writer that must reach
  // every use of the sheet's parts refuses, naming them.
  std::vector<std::filesystem::path> unread;

  // Whether a record of this instance path is one of the project's.
  bool counts(std::string_view instance_path) const;
};

// One (project, instance path) of a placed symbol's records.
using RecordedUse = std::pair<std::string, std::string>;

// The project of the sheet `file` (whose own uuid is `own_uuid`, and whose
// symbols' records are `records`); never fails: a sheet whose project
// cannot be proven (none, or a candidate that cannot be read) is alone. Its
// projects are those beside or above it whose root schematics reach it and,
// where none of them does, the projects its records name (sharing_projects):
// one is the sheet's project, several share it. `known` is the sheet's own
// text as the caller holds it, parsed.
SheetProject sheet_project(const std::filesystem::path& file, std::string_view own_uuid,
                           const std::vector<RecordedUse>& records,
                           const schematic::ParsedSchematicFile* known = nullptr);
// The same for a sheet whose tree the caller holds.
SheetProject sheet_project(const std::filesystem::path& file, sexp::SexpNode root);
// The same with the sheet's ownership proven already: what
// prove_project_ownership answered for it, given its tree.
using schematic::ProjectOwnership;
SheetProject sheet_project(const std::filesystem::path& file, sexp::SexpNode root, const ProjectOwnership& owner);
// The same for a sheet given by its uuid and records, as the first form.
SheetProject sheet_project(const std::filesystem::path& file, std::string_view own_uuid,
                           const std::vector<RecordedUse>& records, const ProjectOwnership& owner);

// The design `project` of the sheet (a project's name, or the path of its
// .kicad_pro or root schematic): the sheet's own project when it is that,
// or one of the projects that share it (with, in `sharing`, itself and the
// projects whose roots are copies of its root, which use the sheet at its
// paths), or a project in sight whose root places the sheet though no
// record names it; refused, naming the sheet's projects, when it is none of
// them or names several.
Result<SheetProject> sheet_project_named(const SheetProject& sheet,
                                         const std::filesystem::path& file,
                                         std::string_view project);

// The one design a reader names the sheet's nets and designators in: the
// project asked for (sheet_project_named), else the sheet's own; refused
// when several projects share the sheet and none is asked for, naming them.
Result<SheetProject> reading_project(const std::filesystem::path& file, sexp::SexpNode root,
                                     const std::optional<std::string>& project);
// The same with the sheet's ownership proven already (see sheet_project).
Result<SheetProject> reading_project(const std::filesystem::path& file, sexp::SexpNode root,
                                     const std::optional<std::string>& project,
                                     const ProjectOwnership& owner);

// The projects that use `file` (whose own uuid is `own_uuid`) by its
// symbols' records: each project a record names at a sub-sheet's path
// ("/<root>/<sheet>..."; a record of "/<own uuid>" is the sheet's own as a
// root) whose project file is in sight and whose root schematic walks to the
// sheet; its uses are those of the walk. A project file is in sight in the
// sheet's folder or a folder above it, up to the repository's root (the
// nearest folder above holding .git; two folders above the sheet's without
// one), or in a folder up to three levels below one of those (projects kept
// side by side, each in a folder of its name or in <name>/<variant>/);
// hidden folders and links are not entered, and the search ends after a few
// thousand folders. The records of a project out of sight are a copied
// sheet's, and not read: no project is ever made up. Sorted by name, then by
// project file.
std::vector<SharingProject> sharing_projects(const std::filesystem::path& file, std::string_view own_uuid,
                                             const std::vector<RecordedUse>& records);

// The refusal of a reader that must read a shared sheet in one project's
// design and is not told which: names the projects, and says to name one in
// the `project` argument where the tool takes it, else to read the
// project's root schematic.
std::string shared_sheet_refusal(const std::filesystem::path& file, const std::vector<std::string>& projects,
                                 bool takes_project = true);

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
// The records of the symbol that count in `project`, in file order: of
// several of one path, the last, which KiCad reads.
std::vector<SymbolInstanceRecord> counted_instance_records(const SheetProject& project, sexp::SexpNode symbol);

// A use's path as the design's files write it, for an answer: a root
// without a uuid (KiCad 5.99) takes no step there, so "//<sheet uuid>" is
// "/<sheet uuid>"; every other path, the root's own "/" among them, stays.
std::string written_instance_path(std::string_view instance_path);

// The designator a symbol shows in the use `instance_path`: the reference of
// its record of that path, else its Reference field (as KiCad falls back to
// it), else empty.
std::string reference_in_use(sexp::SexpNode symbol, std::string_view instance_path);

// The unit a symbol shows in the use `instance_path`: the unit of its last
// record of that path that gives one, else `own`; without `own`, its own
// (unit N), else 1.
std::uint32_t unit_in_use(sexp::SexpNode symbol, std::string_view instance_path, std::uint32_t own);
std::uint32_t unit_in_use(sexp::SexpNode symbol, std::string_view instance_path);

}  // namespace tolvane::core
