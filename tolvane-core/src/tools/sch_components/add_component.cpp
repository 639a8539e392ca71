// add_schematic_component: one unit of a library symbol placed on a saved
// sheet. Everything that can refuse does so before the file is touched; the
// save is a compare-and-swap write, and the answer is the new unit as the
// reloaded file shows it. A save refused before it replaced anything (KiCad's
// editor lock, a read-only file, a file changed since it was read) wrote
// nothing, and is answered as for any edit; once a file was replaced,
// anything short of that proof is an uncertain outcome: the file may hold the
// symbol.
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/result_records.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/outcome.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/component_commit.hpp"
#include "tolvane_core/schematic/instance_metadata.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/readback.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_core/tools/component_answer.hpp"
#include "tolvane_core/tools/sheet_point_answer.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_core/kicad/library/symbol_resolver.hpp"
#include "tools/sch_components/component_tools.hpp"

namespace tolvane::core::sch_components {
namespace {

constexpr std::string_view kOperation = "add_schematic_component";

// The symbol as asked, each argument in turn; the first refused ends it.
Status read_spec(const json& args, SymbolPlacementSpec& spec) {
  TOLVANE_ASSIGN_OR_RETURN(spec.lib_id, text_arg(args, "lib_id", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(spec.x, number_arg(args, "x"));
  TOLVANE_ASSIGN_OR_RETURN(spec.y, number_arg(args, "y"));
  TOLVANE_ASSIGN_OR_RETURN(spec.rotation, optional_value_arg(args, "rotation", sexp::ValueKind::right_angle, 0.0));
  TOLVANE_ASSIGN_OR_RETURN(spec.mirror, mirror_axis_arg(args, "mirror"));
  TOLVANE_ASSIGN_OR_RETURN(spec.reference, optional_filled_text_arg(args, "reference"));
  TOLVANE_ASSIGN_OR_RETURN(spec.value, optional_text_arg(args, "value"));
  TOLVANE_ASSIGN_OR_RETURN(spec.footprint, optional_text_arg(args, "footprint"));
  TOLVANE_ASSIGN_OR_RETURN(const std::uint64_t unit, count_arg(args, "unit", 1));
  spec.unit = static_cast<std::uint32_t>(unit);
  return {};
}

}  // namespace

Result<AddComponentRequest> read_add_component_request(const json& args) {
  AddComponentRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  // Past the sheet's name, a refusal carries the record of a call that
  // wrote nothing.
  if (auto read = read_spec(args, request.spec); !read)
    return std::unexpected(with_outcome(std::move(read).error(), preflight_outcome(request.schematic)));
  // The instance path is checked against the sheet's uses once it is read.
  if (auto named = args.find(kInstancePathArgument); named != args.end() && !named->is_null())
    request.instance_path = json{{kInstancePathArgument, *named}};
  return request;
}

ToolAnswer add_schematic_component(const AddComponentRequest& request, const ServerContext&) {
  const std::string& target = request.schematic;
  const std::filesystem::path path = platform::utf8_path(target);
  auto preflight_refused = [&](Error refusal) -> Result<CallToolResult> {
    return std::unexpected(with_outcome(std::move(refusal), preflight_outcome(target)));
  };
  auto uncertain = [&](std::string reason) -> Result<CallToolResult> {
    return std::unexpected(with_outcome(readback_uncertain(std::string(kOperation), path, std::move(reason)),
                                        outcome_build(OutcomeStatus::Uncertain, target, "saved_file_readback", 1, 0, 1,
                                                      outcome_retry_guidance_uncertain())));
  };

  SymbolPlacementSpec spec = request.spec;
  // A KiCad 6 sheet's tree, parsed once with its model, gives its design.
  std::optional<sexp::SexpTree> tree;
  auto text = sexp::read_document(path);
  if (!text) return std::unexpected(schematic::to_error(schematic::schematic_error_from(text.error())));
  auto model = read_sheet_model(path, std::move(*text), tree);
  if (!model) return std::unexpected(schematic::to_error(std::move(model).error()));
  // A sheet of no project gains its root UUID here, and keeps it with the save.
  // The trees of the design's other files its proof parses serve the reads
  // of the design below.
  auto held = std::make_shared<schematic::ParsedSchematicFiles>();
  auto context = schematic_instance_context(path, *model, *held);
  if (!context) return preflight_refused(schematic_ownership_refusal(context.error()));
  if (auto checked = check_symbol_instance_metadata(path, *model, *context); !checked)
    return preflight_refused(schematic_ownership_refusal(checked.error()));
  auto named = instance_path_arg(request.instance_path, kInstancePathArgument, context->instance_paths);
  if (!named) return preflight_refused(std::move(named).error());
  spec.instance_path = std::move(*named);
  auto resolver = project_lib_table_dir(path, tree, *held);
  if (!resolver) return preflight_refused(schematic_ownership_refusal(resolver.error()));
  // A sheet of a KiCad 6 design: each use's designator goes into the root's
  // table, with the sheet, in one transaction.
  auto table = use_table_design(*model, tree, held);
  if (!table) return preflight_refused(refuse_text(table.error().message()));
  spec.table = *table ? &**table : nullptr;

  DesignDesignators designators =
      DesignDesignators::of_design(sheet_project(*context), known_trees(path, tree, *held), spec.table);
  spec.designators = &designators;
  auto placed = build_symbol_from_library(kOperation, *model, *context, spec, resolver->callback());
  if (!placed) return outcome_attach(argument_refusal_answer(placed.error()), preflight_outcome(target));
  const SymbolPlacementRequest placement =
      placement_request(placed->uuid, *context, spec.lib_id, snap_to_grid(spec.x), snap_to_grid(spec.y), spec.rotation,
                        spec.mirror, placed->reference, placed->value, placed->footprint, spec.unit);

  // Found by the new symbol's UUID: an unannotated "R?" names every other
  // unannotated resistor too, and their pins must not be joined to wires.
  const std::vector<schematic::PartUseRecord> uses =
      *table ? placement_use_records(**table, path, *placed, spec.unit) : std::vector<schematic::PartUseRecord>{};
  // The text the placement saves (on a KiCad 6 root, with the root's table),
  // parsed to plan the junctions, is the proof of the write where no
  // junction changes it.
  std::optional<std::string> root_text = saved_root_text(*model, *table, tree, uses);
  std::optional<sexp::SexpTree> saved_tree;
  auto junctions =
      add_pin_junctions_to_model(*model, {placed->uuid}, &saved_tree, root_text ? &*root_text : nullptr);
  if (!junctions) return preflight_refused(refuse_text("junction planning failed: " + junctions.error().message()));
  auto saved = root_text && saved_tree
                   ? commit_sheet_text(*table, path, model->revision.get(), std::move(*root_text))
                   : save_sheet(*model, *table, uses, saved_tree ? &*saved_tree : nullptr);
  if (!saved) {
    if (!find_uncertain_write(saved.error())) return std::unexpected(std::move(saved).error());
    return uncertain("schematic persistence failed: " + saved.error().message());
  }
  auto reloaded = read_back_sheet(path, std::move(saved_tree));
  if (!reloaded)
    return uncertain("saved schematic could not be reloaded: " + schematic::to_error(reloaded.error()).message());
  if (auto shown = show_table_records(*reloaded, {placed->uuid}, held); !shown)
    return uncertain("the root's table of part uses could not be read back: " + shown.error().message());
  auto record = placement_readback(path, reloaded->model, placement, *context);
  if (!record) return uncertain("saved placement readback failed: " + readback_failure_message(record.error()));

  json answer = placement_record_json(*record);
  answer["junctions_added"] = junction_point_rows(*junctions);
  return outcome_attach(json_text_result(answer), outcome_build(OutcomeStatus::Complete, target,
                                                                 "saved_file_readback", 1, 1, 0, std::nullopt));
}

}  // namespace tolvane::core::sch_components
