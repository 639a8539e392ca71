// Proofs that a schematic write landed as meant. A placing tool re-reads the
// file and proves the new unit; an editing tool proves every unit of the
// component it changed. A proof that fails is never silent: the callers turn
// it into an uncertain outcome, since the file has been written.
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

#include "tolvane_core/schematic/instance_metadata.hpp"
#include "tolvane_core/schematic/item_index.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/target_error.hpp"
#include "tolvane_schematic_editor/design_instances.hpp"
#include "tolvane_schematic_editor/project.hpp"

namespace tolvane::core {

// Whether two spellings name one schematic file (canonical where possible,
// then component by component): a model read from another file never proves
// a write.
inline bool same_schematic_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return schematic::same_file_path(a, b);
}

// What an edit tool bound before writing: the Reference the component must
// carry and one intent per unit.
struct BoundComponent {
  std::string reference;
  std::vector<SymbolPlacementRequest> units;
};

// A component as its units stand in a schematic text, sorted by unit number,
// then UUID.
struct ComponentObservation {
  std::string reference;
  std::vector<SymbolPlacementRequest> units;
};

// Where a field's text stands on a unit: its first (at X Y [A]) whose X and
// Y read as numbers, A or 0, and whether KiCad hides it.
struct FieldPlacementReadback {
  double x = 0;
  double y = 0;
  double rotation = 0;
  bool hide = false;
};

// One use of a sheet placed more than once: the instance path as the symbol
// writes it and the reference the part takes in that use.
struct ComponentUse {
  std::string project;
  std::string path;
  std::string reference;
};

// One unit as the file shows it.
struct UnitReadback {
  std::string uuid;
  std::uint32_t unit = 1;
  std::string lib_id;
  double x = 0;
  double y = 0;
  double rotation = 0;
  bool mirror_x = false;
  bool mirror_y = false;
  // Every property by name (a name held twice is refused before).
  std::map<std::string, std::string> fields;
  // The properties whose text has a readable position.
  std::map<std::string, FieldPlacementReadback> field_placements;
  // (project, path as an answer writes it), in the symbol's own order.
  std::vector<InstancePair> instance_paths;
  // The references its instance paths name.
  std::set<std::string> instance_references;
};

// A component read back from a schematic: its shown Reference, the value,
// footprint and datasheet of its first unit, and its units sorted by unit
// number, then UUID (never none).
struct ComponentReadback {
  std::filesystem::path schematic;
  std::string reference;
  std::string value;
  std::string footprint;
  std::string datasheet;
  std::vector<UnitReadback> units;
  // The uses of a sheet placed more than once, from the first unit whose
  // symbol shows in more than one.
  std::optional<std::vector<ComponentUse>> instances;
};

// A use's path (as an answer writes it) and the reference the part takes there.
struct UseReference {
  std::string path;
  std::string reference;
};

// A unit just placed and saved, read back: the component (of that one unit),
// the project its instance paths name first and those paths sorted, and on
// a sheet placed more than once the reference each use gives it.
struct PlacementReadback {
  ComponentReadback component;
  std::string project;
  std::vector<std::string> instance_paths;
  std::vector<UseReference> use_references;
};

// The placement read-back of a unit just placed and saved.
Result<PlacementReadback> placement_readback(const std::filesystem::path& schematic,
                                             const schematic::Schematic& observed,
                                             const SymbolPlacementRequest& intent,
                                             const schematic::InstanceContext& context);

// placement_readback of every intent (a batch placed into one saved model),
// in order, with the model indexed and its instance records checked once.
std::vector<Result<PlacementReadback>> placement_readbacks(const std::filesystem::path& schematic,
                                                           const schematic::Schematic& observed,
                                                           const std::vector<SymbolPlacementRequest>& intents,
                                                           const schematic::InstanceContext& context);

// The bound units of each edited component as read back (the instances only
// when the symbol shows in more than one use of its sheet), or the
// stale_target / ambiguous_target refusal of the first check that fails, the
// bound intents compared last; for several components of a model just read
// from a text and unchanged since (the file read back, or the text about to
// be written), its items indexed once from that text: one answer per
// component, in order.
std::vector<Result<ComponentReadback>> verify_read_component_edits(const std::filesystem::path& schematic,
                                                                   const schematic::Schematic& observed,
                                                                   const std::vector<BoundComponent>& bound);

// The same read-back for one component of a text just written, from its
// tree and that tree's index: what verify_read_component_edits answers for
// the model read from that text, with only the component's own units read
// into the model. A compare-and-swap write reads the file back as written,
// so the text stands for the file.
Result<ComponentReadback> verify_written_component_edit(const std::filesystem::path& schematic,
                                                        const SchematicTreeIndex& written,
                                                        const BoundComponent& bound);

// Each intent against its unit in the read-back: unit, lib_id, position and
// rotation (absolute difference below 1e-6), mirror, instance pairs, then
// the intent's fields.
std::expected<void, SchematicTargetError> compare_bound_units(const std::filesystem::path& schematic,
                                                              const ComponentReadback& readback,
                                                              const std::vector<SymbolPlacementRequest>& intents);

// The units of the component that carries the Reference in the text. On a
// sheet used more than once a symbol shows in every use, under the reference
// of that use's instance path: a reference that only an instance path names
// finds the symbol, and the observation carries the Reference the symbol
// shows. Instance paths naming other references are refused, except on such
// a symbol (more than one instance path, the shown Reference among them).
std::expected<ComponentObservation, SchematicTargetError> component_mutation_readback(
    const std::filesystem::path& schematic, std::string_view text, std::string_view reference);
// The same from the sheet's parsed tree and its index; `table`, the sheet's
// KiCad 6 design where the caller read it, is not read again.
std::expected<ComponentObservation, SchematicTargetError> component_mutation_readback(
    const std::filesystem::path& schematic, sexp::SexpNode root, const SchematicTreeIndex& index,
    std::string_view reference, const schematic::DesignInstances* table = nullptr);

// "<uuid>: [(\"project\", \"/path\"), ...]" per symbol, its instance pairs in
// its own order.
std::vector<std::string> instance_summary_texts(const std::vector<const schematic::SchematicSymbol*>& symbols);

}  // namespace tolvane::core
