// Placing a library symbol on a loaded schematic model: the placed symbol is
// built from the definition the schematic embeds (snapped to the 1.27 mm
// grid, its fields turned with the symbol, one instance record per sheet
// instance of the file), after the checks that keep KiCad from merging or
// misreading parts: the '#' of board-less symbols, the unit range and
// references already held on the sheet. Nothing here touches the file; the
// caller saves and proves the write with the placement read-back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane_core/schematic/design_designators.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_schematic_editor/design_instances.hpp"
#include "tolvane_schematic_editor/library.hpp"
#include "tolvane_schematic_editor/project.hpp"

namespace tolvane::core {

// What one placed unit must look like after the save; also the bound intent
// of an edited unit and the observed state of a unit read back. (Named apart
// from the footprint placement request of the closed-board edits.)
struct SymbolPlacementRequest {
  std::string uuid;
  std::string lib_id;
  std::vector<std::pair<std::string, std::string>> instances;  // (project, path), sorted
  std::optional<std::string> mirror;
  std::map<std::string, std::string> fields;
  double x = 0;
  double y = 0;
  double rotation = 0;
  std::uint32_t unit = 1;
  friend bool operator==(const SymbolPlacementRequest&, const SymbolPlacementRequest&) = default;
};

struct PlacedSymbolFields {
  std::string uuid;
  std::string reference;
  std::string value;
  std::string footprint;
  // What each sheet instance path got, in the context's order: the reference
  // on the named use, the next free designator of its prefix on every other.
  std::vector<std::pair<std::string, std::string>> instance_references;
  // Where the symbol stands: the requested point snapped to the grid.
  double x = 0;
  double y = 0;
};

// One request to place a library symbol. Absent reference, value and
// footprint are taken from the library; an empty given text is used as it is.
struct SymbolPlacementSpec {
  std::string lib_id;
  double x = 0;  // as given; snapped when placed, unless `snap` is false
  double y = 0;
  // False when x and y are already where the part goes (a point the caller
  // settled, such as a pin end off the grid): they are written as they are.
  bool snap = true;
  double rotation = 0;
  std::optional<std::string> mirror;  // "x" or "y"
  std::optional<std::string> reference;
  std::optional<std::string> value;
  std::optional<std::string> footprint;
  std::uint32_t unit = 1;
  // The design's designators, when the file is used more than once or the
  // reference must stand once across the design; taken from as parts are
  // placed. Without it every use gets the reference.
  DesignDesignators* designators = nullptr;
  // The use that gets `reference`; the first of the context's paths when
  // absent.
  std::optional<std::string> instance_path;
  // The design of a sheet whose format keeps each use's reference in the
  // root's table of part uses (KiCad 6; use_table.hpp): the parts already
  // there are read through it, and the new part carries no records of its
  // own, its file's format having none; the caller writes its uses into the
  // table (placement_use_records, save_sheet).
  const schematic::DesignInstances* table = nullptr;
};

// The project name and the sheet instance paths under which the file is
// placed in its project (a standalone sheet: its own stem and "/<uuid>"). A
// sheet that several projects share (see sheet_project) is placed in every
// one of them, each use under its own project's name: a record for a project
// named after the file would name a project that does not exist.
std::expected<schematic::InstanceContext, schematic::ProjectOwnershipError> schematic_instance_context(
    const std::filesystem::path& schematic, schematic::Schematic& model);
// The same for a sheet whose model the caller read from the file's text as
// read: the sheet is not read again, and the trees of the other files its
// ownership proof parses are kept in `parsed` for the reads of its design.
std::expected<schematic::InstanceContext, schematic::ProjectOwnershipError> schematic_instance_context(
    const std::filesystem::path& schematic, schematic::Schematic& model, schematic::ParsedSchematicFiles& parsed);

// round(round(v / 1.27) * 1.27, 4 decimals), halves away from zero, never -0.
double snap_to_grid(double v);
// Where a part at `current` goes when asked to `requested`: the nearest point
// of the grid it stands on, so it keeps its own offset from the 1.27 mm grid
// (none for a part on the grid, which lands on snap_to_grid(requested)). A
// part placed off the grid has its wires ending on its off-grid pins; snapping
// its new point to the grid would put every pin beside its wire end. A part
// asked to stay where it is does not move.
double snap_keeping_grid_offset(double requested, double current);
using text::round4;

// The argument naming the use of a sheet placed more than once that gets the
// reference asked for (read by instance_path_arg).
inline constexpr const char* kInstancePathArgument = "instance_path";
inline constexpr const char* kInstancePathDescription =
    "For a sheet placed more than once, the use that gets the designators given: an instance path as the "
    "answer's instance_paths lists it ('/<root uuid>/<sheet uuid>'). Every other use gets the next free "
    "designators of the prefix across the design. Default: the first instance path";
// Value: the given one, else the library's non-empty Value, else the symbol
// name (the lib_id after its last ':'). Footprint: the given one, else the
// library's.
std::pair<std::string, std::string> placed_value_and_footprint(std::string_view lib_id,
                                                               const schematic::LibSymbolDefaults& defaults,
                                                               const std::optional<std::string>& value,
                                                               const std::optional<std::string>& footprint);

// The records of each use a placed symbol shows: its own (instances …)
// records, or on a sheet of a KiCad 6 design (`table`, the sheet `file`) one
// per use as KiCad reads it there (design_instances.hpp), under `project`.
std::vector<schematic::SymbolInstance> shown_instances(const schematic::SchematicSymbol& symbol,
                                                       const schematic::DesignInstances* table,
                                                       const std::filesystem::path& file, std::string_view project);

// The placed symbols (not excluded) that hold the annotated reference, read
// as shown_instances reads them, in file order.
std::vector<const schematic::SchematicSymbol*> reference_holders(
    const std::vector<schematic::SchematicSymbol>& symbols, const std::vector<std::string>& excluded_uuids,
    const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view lib_id, std::string_view reference,
    std::uint32_t unit, const schematic::DesignInstances* table = nullptr, const std::filesystem::path& file = {});

// One text per part among the holders (its units: those of one lib_id and
// Value), in their order: "<lib_id> '<value>' unit <unit> at (<x>, <y>)
// already holds '<reference>'", "... units 1, 2 at (<x1>, <y1>), (<x2>,
// <y2>) already holds ..." for a part several of whose units hold it.
std::vector<std::string> held_reference_texts(const std::vector<const schematic::SchematicSymbol*>& holders,
                                              std::string_view reference);

// held_reference_texts of the reference_holders.
std::vector<std::string> find_reference_conflicts(const std::vector<schematic::SchematicSymbol>& symbols,
                                                  const std::vector<std::string>& excluded_uuids,
                                                  const std::vector<std::pair<std::string, std::string>>& pairs,
                                                  std::string_view lib_id, std::string_view reference,
                                                  std::uint32_t unit, const schematic::DesignInstances* table = nullptr,
                                                  const std::filesystem::path& file = {});

// plan_blocked {operation, reasons}: "Not written: <reasons> on this sheet.
// ... Give <argument> a designator no other part holds, ...", where
// `argument` is the one that named the designator (a rename's new_reference).
Error reference_conflict_refusal(std::string_view operation, std::string_view reference,
                                 const std::vector<std::string>& conflicts, std::string_view argument = "reference");

// plan_blocked {operation, one reason per place}: "Not written: '<reference>'
// already names a part in <where>. A designator stands once in a design
// ...": a designator that a part shows elsewhere in the design (another
// sheet, or another use of this one), where `where` are "<file> <instance
// path>" texts.
Error designator_held_refusal(std::string_view operation, std::string_view reference,
                              const std::vector<std::string>& where, std::string_view argument = "reference");

// Embeds the definition, checks reference, unit and conflicts, and appends
// the placed symbol to the model. After a refusal the model may hold the
// embedded definition, so the caller must not save.
Result<PlacedSymbolFields> build_symbol_from_library(
    std::string_view operation, schematic::Schematic& model, const schematic::InstanceContext& context,
    const SymbolPlacementSpec& spec, const schematic::SymbolLibraryResolver& resolver);

// The read-back intent of a symbol just placed at the snapped (x, y).
SymbolPlacementRequest placement_request(std::string uuid, const schematic::InstanceContext& context, std::string lib_id,
                                   double x, double y, double rotation, std::optional<std::string> mirror,
                                   std::string reference, std::string value, std::string footprint,
                                   std::uint32_t unit);

// The context's (project, path) of each of its uses, each use under the
// project it belongs to.
std::vector<std::pair<std::string, std::string>> instance_pairs_for_paths(const schematic::InstanceContext& context);

}  // namespace tolvane::core
