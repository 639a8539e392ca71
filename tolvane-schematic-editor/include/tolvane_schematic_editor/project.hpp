// Finding the KiCad project that owns a schematic, and the sheet-instance
// paths under which the schematic is used there.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::schematic {

struct ProjectOwner {
  std::filesystem::path project_file;
  std::filesystem::path root_schematic;
  std::vector<std::string> instance_paths;  // sorted, unique, never empty
};

struct ProjectOwnershipError {
  struct InspectFailed { std::filesystem::path directory; std::string message; };
  struct NotUnique {
    std::filesystem::path schematic;
    std::vector<std::filesystem::path> candidates;
    // The candidates whose sheets reach the schematic, each with its uses,
    // in the order of the candidates: two or more share it. When `complete`
    // is false some candidate could not be read, and might reach it too.
    std::vector<ProjectOwner> users = {};
    bool complete = true;
    // The files that could not be read, in the order the walks met them.
    std::vector<std::filesystem::path> unread = {};
  };
  struct Stale { std::filesystem::path schematic; std::string reason; };
  using Variant = std::variant<InspectFailed, NotUnique, Stale>;
  Variant value;

  template <typename V>
  const V* as() const noexcept { return std::get_if<V>(&value); }
  std::string message() const;
};

// An owner, no project (std::nullopt: a standalone schematic), or the reason
// ownership could not be proven. Its own error type rather than an Error's
// payload: every caller branches on which reason it is and reads its fields.
using ProjectOwnership = std::expected<std::optional<ProjectOwner>, ProjectOwnershipError>;

ProjectOwnership load_project_schematics(
    const std::filesystem::path& schematic);

// A schematic file the caller holds parsed already, its tree read from the
// text as it stands in the file.
struct ParsedSchematicFile {
  std::filesystem::path file;
  sexp::SexpNode root;
};

// The trees of the files an ownership proof read, each parsed by
// tolvane-sexp's reader from its file's text as read, for a caller that goes
// on to read the design's sheets: those files are not read or parsed again.
struct ParsedSchematicFiles {
  std::vector<std::pair<std::filesystem::path, sexp::SexpTree>> trees;  // by canonical path
  // The tree of `file`, taken out; none when no tree of it is held.
  std::optional<sexp::SexpTree> take(const std::filesystem::path& file);
  // The same left in place.
  const sexp::SexpTree* find(const std::filesystem::path& file) const;
};

// The owner load_project_schematics finds, and the same refusals, without
// building a model of any file: each file yields only its uuid and its
// sheets (read and refused as the model reads them), and `known` is not read
// again; its uuid and sheets come from its tree. For callers that need the
// owner alone, or with `parsed`, the trees of the other files it read.
ProjectOwnership prove_project_ownership(
    const std::filesystem::path& schematic, const ParsedSchematicFile* known = nullptr,
    ParsedSchematicFiles* parsed = nullptr);

// The owner load_project_schematics finds, and the same refusals, each file
// read as the model reads it (a file the model refuses is unread), but its
// text parsed once by tolvane-sexp's reader and the model read from that
// tree where the model reads the text alike; each tree goes to `parsed`, for
// a caller that goes on to read the design's sheets. A file the proof asks
// for twice is read once, and a tree `parsed` holds already of the text its
// file holds is not parsed again.
ProjectOwnership load_project_schematics(
    const std::filesystem::path& schematic, ParsedSchematicFiles& parsed);

// The uses of `schematic` in the design whose root schematic is `root`
// (instance paths, sorted, unique; none when the design does not place it),
// read as prove_project_ownership reads each file; std::nullopt when some
// file of the design could not be read.
std::optional<std::vector<std::string>> uses_in_design(const std::filesystem::path& root,
                                                       const std::filesystem::path& schematic);

// Canonical paths compared component by component; a path that cannot be
// made canonical is compared as given.
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);

std::vector<std::filesystem::path> project_root_schematics(const std::set<std::filesystem::path>& project_files);
std::vector<std::string> paths_to_strings(const std::vector<std::filesystem::path>& paths);

struct InstanceContext {
  std::string project;
  std::string path;
  std::vector<std::string> instance_paths;
  bool is_sub_sheet = false;
  // The design's root schematic: the schematic itself when no project places it.
  std::filesystem::path root_schematic;
  bool in_project = false;
  // The project of each of `instance_paths`, in their order, where the uses
  // belong to different projects (a sheet that several projects share from a
  // folder outside them); empty when every use is `project`'s. Projects whose
  // roots are copies (one root uuid) use the sheet at one path: that path is
  // then listed once for each of them, and each takes its own record of it.
  std::vector<std::string> path_projects;
  // The root schematic of each of `path_projects`, in their order.
  std::vector<std::filesystem::path> path_roots;
};

// The project name and sheet-instance path under which a symbol placed in the
// schematic must be recorded. Gives the schematic a UUID when it has none and
// no project places it (its one use's path is its own uuid); a sheet of a
// project keeps the file as it is, uuid or none.
std::expected<InstanceContext, ProjectOwnershipError> symbol_instance_context(const std::filesystem::path& path,
                                                                             Schematic& schematic);
// The same for a sheet whose model the caller read from the file's text as
// read: the sheet is not read again, and each other file the proof reads is
// parsed once, its tree kept in `parsed` (or taken from there while the file
// still holds its text) for the readers of the design. Ownership is proven,
// and refused, as the first form proves it.
std::expected<InstanceContext, ProjectOwnershipError> symbol_instance_context(const std::filesystem::path& path,
                                                                             Schematic& schematic,
                                                                             ParsedSchematicFiles& parsed);

}  // namespace tolvane::schematic
