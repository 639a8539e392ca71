// add_schematic_component: one unit of a library symbol placed on a saved
// sheet. Everything that can refuse does so before the file is touched; the
// save is a compare-and-swap write, and the answer is the new unit as the
// reloaded file shows it. Once the save was attempted, anything short of that
// proof is an uncertain outcome: the file may hold the symbol.
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/outcome.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/component_commit.hpp"
#include "tolvane_core/schematic/component_records.hpp"
#include "tolvane_core/schematic/instance_metadata.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/readback.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_core/kicad/library/symbol_resolver.hpp"
#include "tools/sch_components/component_tools.hpp"

namespace tolvane::core::sch_components {
namespace {

constexpr std::string_view kOperation = "add_schematic_component";

std::optional<std::string> optional_text(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// On a sheet of a KiCad 6 design, KiCad 9 and 10 read a part's reference and
// unit in each use from the root's table of part uses, not from the records
// the part carries: a part placed without an entry there is read unannotated
// (and with another use's reference where it has one). So every use of the
// sheet gets an entry naming what the placement gave it, written after the
// sheet, against the root as it stands then.
Result<void> record_uses_in_table(const std::filesystem::path& path, const PlacedSymbolFields& placed,
                                  std::uint32_t unit) {
  auto text = sexp::read_document(path);
  if (!text) return std::unexpected(std::move(text).error());
  auto design = use_table_design(path, *text);
  if (!design) return std::unexpected(std::move(design).error());
  if (!*design) return {};
  std::vector<schematic::PartUseRecord> records;
  for (const schematic::SheetUse* use : schematic::uses_of_file((*design)->sheets, path)) {
    std::string reference = placed.reference;
    for (const auto& [instance_path, given] : placed.instance_references)
      if (instance_path == use->instance_path || instance_path == use->path) reference = given;
    records.push_back({path, placed.uuid, use->path, std::move(reference), unit, placed.value, placed.footprint});
  }
  auto write = schematic::plan_use_records(**design, records);
  if (!write) return std::unexpected(schematic::to_error(std::move(write).error()));
  if (!*write) return {};
  std::vector<sexp::JournalEntry> writes;
  writes.push_back(std::move(**write));
  return commit_use_table_writes(**design, std::move(writes));
}

}  // namespace

Result<CallToolResult> add_schematic_component(const json& args, const ServerContext&) {
  auto path_arg = get_string_arg(args, "schematic");
  if (!path_arg) return std::unexpected(std::move(path_arg).error());
  const std::string target = *path_arg;
  const std::filesystem::path path = platform::utf8_path(target);
  auto preflight = [&](CallToolResult refusal) { return preflight_refusal_outcome(std::move(refusal), target); };
  auto uncertain = [&](std::string reason) {
    return outcome_attach(readback_uncertain_result(std::string(kOperation), path, std::move(reason)),
                          outcome_build(OutcomeStatus::Uncertain, target, "saved_file_readback", 1, 0, 1,
                                        outcome_retry_guidance_uncertain()));
  };

  SymbolPlacementSpec spec;
  auto lib_id = get_str_arg_result(args, "lib_id");
  if (!lib_id) return preflight(std::move(lib_id).error());
  spec.lib_id = std::string(*lib_id);
  auto x = get_number_arg(args, "x");
  if (!x) return preflight(std::move(x).error());
  auto y = get_number_arg(args, "y");
  if (!y) return preflight(std::move(y).error());
  spec.x = *x;
  spec.y = *y;
  auto rotation = get_optional_value_arg(args, "rotation", sexp::ValueKind::right_angle, 0.0);
  if (!rotation) return preflight(std::move(rotation).error());
  spec.rotation = *rotation;
  auto mirror = parse_mirror_axis(args, "mirror");
  if (!mirror) return preflight(std::move(mirror).error());
  spec.mirror = std::move(*mirror);
  spec.reference = optional_text(args, "reference");
  spec.value = optional_text(args, "value");
  spec.footprint = optional_text(args, "footprint");
  auto unit = get_unit_number_arg(args, "unit");
  if (!unit) return preflight(std::move(unit).error());
  spec.unit = unit->value_or(1);

  auto model = schematic::read_schematic_document(path);
  if (!model) return std::unexpected(schematic::to_error(std::move(model).error()));
  // A sheet of no project gains its root UUID here, and keeps it with the save.
  auto context = schematic_instance_context(path, *model);
  if (!context) return preflight(schematic_error_result(context.error()));
  if (auto checked = check_symbol_instance_metadata(path, *model, *context); !checked)
    return preflight(schematic_error_result(checked.error()));
  auto named = parse_instance_path(args, kInstancePathArgument, context->instance_paths);
  if (!named) return preflight(std::move(named).error());
  spec.instance_path = std::move(*named);
  auto resolver = library::project_lib_table_dir(path);
  if (!resolver) return preflight(schematic_error_result(resolver.error()));

  DesignDesignators designators = DesignDesignators::of_design(sheet_project(*context));
  spec.designators = &designators;
  auto placed = build_symbol_from_library(kOperation, *model, *context, spec, resolver->callback());
  if (!placed) return preflight(std::move(placed).error());
  const SymbolPlacementRequest request =
      placement_request(placed->uuid, *context, spec.lib_id, snap_to_grid(spec.x), snap_to_grid(spec.y), spec.rotation,
                        spec.mirror, placed->reference, placed->value, placed->footprint, spec.unit);

  if (auto saved = schematic::save_schematic(*model); !saved)
    return uncertain("schematic persistence failed: " + saved.error().message());
  // Found by the new symbol's UUID: an unannotated "R?" names every other
  // unannotated resistor too, and their pins must not be joined to wires.
  auto junctions = junctions_at_component_pins(path, placed->uuid);
  if (!junctions) return uncertain("post-write junction processing failed: " + junctions.error().message());
  if (auto recorded = record_uses_in_table(path, *placed, spec.unit); !recorded)
    return uncertain("the part was placed, but its entries in the root's table of part uses were not written: " +
                     recorded.error().message());
  auto reloaded = load_schematic_checked(path);
  if (!reloaded) return uncertain("saved schematic could not be reloaded: " + reloaded.error().message());
  auto record = placement_readback(path, *reloaded, request, *context);
  if (!record) return uncertain("saved placement readback failed: " + readback_failure_message(record.error()));

  (*record)["junctions_added"] = junction_point_rows(*junctions);
  return outcome_attach(json_text_result(*record), outcome_build(OutcomeStatus::Complete, target,
                                                                 "saved_file_readback", 1, 1, 0, std::nullopt));
}

}  // namespace tolvane::core::sch_components
