// How a component tool's change reaches a saved schematic and is proven
// there. The change is a structural command prepared on the text as read; it
// is applied in memory first and the prospective text must parse and show
// what was asked, before anything is written. The command is then run on the
// file as it is at that moment (a change elsewhere in the file is kept, a
// change to one of its own items refuses it), and the file is reloaded and
// checked again. A check that fails after the write never reads as success:
// it is mutation_outcome_uncertain, because the file has been replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/schematic/field_edits.hpp"
#include "tolvane_core/schematic/instance_metadata.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/readback.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::sexp {
struct SchematicCommand;
}

namespace tolvane::core {

// One requested field-text placement (x, y and rotation already rounded to 4
// decimals by the caller).
using FieldPlacementRequest = FieldPlacement;

// What one component must show after its change: its Reference, each unit as
// read before with the requested field values applied, the field placements
// asked for, and whether they concern one unit only.
struct ComponentExpectation {
  std::string reference;
  std::vector<SymbolPlacementRequest> units;
  std::vector<FieldPlacementRequest> placements;
  bool unit_filter = false;
  std::uint32_t unit = 0;
};

// The component as read, every unit showing `fields` (inserted or replaced);
// a "Reference" among them replaces the expected Reference.
ComponentExpectation component_expectation(const ComponentObservation& found,
                                           const std::map<std::string, std::string>& fields);
ComponentExpectation with_field_placements(ComponentExpectation expectation,
                                           std::vector<FieldPlacementRequest> placements, bool unit_filter,
                                           std::uint32_t unit);

// The read-back of every expectation, in order, with the requested
// placements checked too (within 1e-6; a hide must be there and equal);
// `label` ("prospective" or "post-commit") opens a placement mismatch.
// `observed` is a model just read from a text and unchanged since. A record
// that is not there is refused, as is a placement that differs (stale_target).
Result<std::vector<ComponentReadback>> check_component_expectations(
    const std::filesystem::path& schematic, const schematic::Schematic& observed,
    const std::vector<ComponentExpectation>& expectations, std::string_view label);

// The saved schematic read under the shared document lock and parsed; a
// failure carries the schematic error.
Result<schematic::Schematic> load_schematic_checked(const std::filesystem::path& schematic);

// Refuses a prospective text that does not parse as a schematic or whose
// model does not show every expectation; else the records of the
// expectations, as check_component_expectations gives them.
Result<std::vector<ComponentReadback>> check_prospective_model(const std::filesystem::path& schematic,
                                                               const std::string& prospective_text,
                                                               const std::vector<ComponentExpectation>& expectations);

// The component as the file now shows it, held against the expectation; a
// failure to read the file is not a refusal, a record that differs is.
Result<ComponentReadback> load_schematic_for_component_edit(const std::filesystem::path& schematic,
                                                            const ComponentExpectation& expectation);

// Prospective apply, parse and check; commit; reload and check. Refusals
// before the write leave the file untouched; after it, a failed reload or
// check, or a write whose read-back failed, is mutation_outcome_uncertain
// naming `operation`. A command that cannot be applied, a target item changed
// since it was read, and KiCad's editor lock are failures that carry no
// refusal, which the pipeline shapes by their cause.
Result<std::vector<ComponentReadback>> commit_with_readback(const std::filesystem::path& schematic,
                                                            std::string_view text_as_read,
                                                            const sexp::SchematicCommand& command,
                                                            const std::vector<ComponentExpectation>& expectations,
                                                            std::string_view operation);
// The same for a command of the changes in_place_changes found between the
// text as read and `prospective_text`, the text it makes of it: where the sheet's
// tree decides the edit, only the changed items are read anew to prove it.
// (The tools pass the tree they read; see sheet_tree.hpp.)
Result<std::vector<ComponentReadback>> commit_in_place_with_readback(
    const std::filesystem::path& schematic, std::string_view text_as_read, const sexp::SchematicCommand& command,
    const std::string& prospective_text, const std::vector<ComponentExpectation>& expectations,
    std::string_view operation);

}  // namespace tolvane::core
