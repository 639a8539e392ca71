// Annotation of the reference designators of one saved schematic for its
// project: every "R?" gets the first free number of its prefix (in ascending
// X per sheet instance), keeping clear of the numbers the project's other
// sheets use. Works on the file's text; only the annotated file is written,
// by byte-range edits of its designators, and read back to prove it: and, on
// a sheet of KiCad 6's format, the root's table of part uses with it, in one
// transaction, as KiCad reads each use's designator there.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_schematic_editor/design_instances.hpp"
#include "tolvane_sexp/symbol_instances_table.hpp"

namespace tolvane::sexp {
class SexpNode;
struct Edit;
}

namespace tolvane::core {

struct AnnotationInstance {
  std::string project;  // empty when the project entry has no name
  std::string path;     // the sheet instance path as written
  std::string reference;
  // The unit the use shows where it is its own (KiCad 6's table gives each
  // use one); else the symbol's.
  std::optional<std::uint32_t> unit;
};

// Whether a record of project entry `record_project` belongs to the annotated
// `project`: one whose entry has no name counts as the project's own, as
// KiCad writes it for the sheets of the project it opens.
inline bool annotation_record_of(std::string_view record_project, std::string_view project) {
  return record_project == project || record_project.empty();
}

struct AnnotationSymbol {
  std::string uuid;
  // The part's library symbol, which its units share whatever copy of it
  // each shows; and the embedded copy it shows: lib_name when present, else
  // lib_id.
  std::string lib_id;
  std::string library_key;
  std::string value;
  std::string reference;
  std::vector<AnnotationInstance> instances;
  std::optional<std::uint32_t> unit_count;  // absent: the library key names no lib_symbols entry
  double x = 0;
  double y = 0;
  std::uint32_t unit = 1;
};

// All or nothing: the first symbol lacking what annotation relies on ends the
// read with an error text.
Result<std::vector<AnnotationSymbol>> parse_schematic_symbol_instances(std::string_view label,
                                                                                          std::string_view text);
Result<std::vector<AnnotationSymbol>> read_annotation_symbols(sexp::SexpNode root);
std::optional<std::string> symbol_property_value(sexp::SexpNode node, std::string_view name);

using ReservedNumbers = std::map<std::string, std::set<std::uint32_t>>;

struct AnnotationAssignment {
  std::string uuid, project, path, from, to;
  std::uint32_t unit = 1;
};
struct UnresolvedGroup {
  std::string reference, project;
  std::vector<std::string> paths, uuids;
  std::string reason;
};
struct DuplicateGroup {
  std::string reference, project;
  std::vector<std::string> paths, uuids;
};
struct OutsideProjectSymbol {
  std::string uuid, reference;
  std::vector<std::string> projects;
};

struct AnnotationPlan {
  std::string project;
  std::vector<std::string> paths;
  std::vector<DuplicateGroup> duplicates_before;
  std::vector<AnnotationAssignment> assigned;
  std::vector<UnresolvedGroup> unresolved;
  std::vector<OutsideProjectSymbol> outside_project;
  std::uint64_t unannotated_before = 0;
};

// The reason of separate single-unit parts sharing a designator while
// duplicates may not be renumbered; retry guidance recognises it by equality.
extern const char* const kDuplicateDesignatorReason;

// Reads and writes nothing; the same inputs always give the same plan. With
// `design`, the design the sheet is read in, a record counts when its path
// is one of the design's uses, whatever project it names (KiCad reads a
// part's designator of a use by its path alone); without one, when it names
// `project` or none.
AnnotationPlan plan_annotation(const std::vector<AnnotationSymbol>& symbols, std::string_view project,
                               const ReservedNumbers& reserved, bool resolve_duplicates,
                               const SheetProject* design = nullptr);

// Names in square brackets, each quoted with backslash escapes: ["a", "b"].
std::string quoted_project_list(const std::vector<std::string>& names);

// invalid_argument {field "project"} naming the candidate projects.
Error refuse_project_choice(std::string reason, const std::vector<std::string>& candidates);
// The edit of the quoted value after the one `needle` of [block_start, block_end).
Result<sexp::Edit> replace_quoted_value_in_block(std::string_view text, std::size_t block_start,
                                                                    std::size_t block_end, std::string_view needle,
                                                                    std::string_view new_value,
                                                                    std::string_view context);
// Nothing when `after` shows exactly the planned designators, else the first difference.
std::optional<std::string> compare_annotation_readback(const std::vector<AnnotationSymbol>& before,
                                                       const std::vector<AnnotationSymbol>& after,
                                                       const std::vector<AnnotationAssignment>& assigned);
// What a client can do about the unresolved groups: call again with
// resolve_duplicates when they are all duplicates it may renumber, else edit
// the designators itself; nothing without unresolved groups.
enum class AnnotationRetry { renumber_duplicates, edit_designators };
std::optional<AnnotationRetry> annotation_retry(const std::vector<UnresolvedGroup>& unresolved,
                                                bool resolve_duplicates);

// ---- KiCad 6's records ----
// A KiCad 6 design keeps each use's designator in its root's table of part
// uses (use_table.hpp), not in the parts: there it is each part's record.

// Each symbol of `file` given one record per use of the file in the design,
// in place of the records it carries: the project's own (no name), the use's
// path in the table's form ("/S1"), the reference KiCad reads for the use
// (from the table's entry, else from the symbol's own record of the use).
void add_use_table_records(std::vector<AnnotationSymbol>& symbols, const schematic::DesignInstances& design,
                           const std::filesystem::path& file);

// What the rest of the design holds, as KiCad reads each use of each part of
// the other files (the table's entry, else the part's own record, else its
// field): the numbers they show, and those files (by display path, each
// once, in the design's order) where a use shows no number.
struct UseTableOthers {
  ReservedNumbers reserved;
  std::vector<std::string> files;
  std::vector<std::string> unannotated;
};
UseTableOthers use_table_others(const schematic::DesignInstances& design, const std::filesystem::path& file);

// The table's changes that record the planned designators; an entry the
// table lacks is added with the part's value and footprint from `sheet`.
std::vector<sexp::SymbolInstancesChange> use_table_annotation_changes(const schematic::DesignInstances& design,
                                                                      sexp::SexpNode sheet,
                                                                      const std::vector<AnnotationAssignment>& assigned);

struct AnnotateOptions {
  std::optional<std::string> project;
  bool resolve_duplicates = false;
  bool dry_run = false;
};

// What an annotation did: the sheet's plan, the other sheets of the design it
// read, and, once written, the plan of the file read back (what is left).
struct AnnotationRun {
  std::string schematic;  // the path as the answer names it
  AnnotateOptions options;
  AnnotationPlan plan;
  std::vector<std::string> other_sheets_consulted;
  std::vector<std::string> other_sheets_unreadable;
  std::vector<std::string> other_sheets_unannotated;
  std::optional<AnnotationPlan> after;
};

// The annotation run, or its refusal (a refusal after the write carries its
// uncertain outcome); blocking (run it on the blocking-task pool).
Result<AnnotationRun> annotate_saved_schematic(const std::filesystem::path& schematic, const AnnotateOptions& options);

}  // namespace tolvane::core
