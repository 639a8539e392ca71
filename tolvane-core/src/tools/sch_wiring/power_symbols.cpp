// Power symbols from the "power" library, numbered #PWR0n with the lowest
// free n, placed through the placement core and proven by read-back. A pin
// that lands inside a wire gets a junction dot; the symbol is found by its
// UUID for that, never by its reference.
#include <cstdint>
#include <string>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/reference_designator.hpp"
#include "tolvane_core/schematic/component_commit.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_core/schematic/instance_metadata.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/readback.hpp"
#include "tolvane_core/schematic/wire_end_snap.hpp"
#include "tolvane_core/tools/component_answer.hpp"
#include "tolvane_core/tools/net_answer.hpp"
#include "tolvane_core/tools/sheet_point_answer.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/library.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_core/kicad/library/symbol_resolver.hpp"
#include "tools/sch_wiring/wiring_tools.hpp"

namespace tolvane::core::sch_wiring {

Result<PowerSymbolRequest> read_add_power_symbol(const json& args) {
  PowerSymbolRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.path, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.power_net, text_arg(args, "power_net", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.x, number_arg(args, "x"));
  TOLVANE_ASSIGN_OR_RETURN(request.y, number_arg(args, "y"));
  TOLVANE_ASSIGN_OR_RETURN(request.rotation,
                           optional_value_arg(args, "rotation", sexp::ValueKind::right_angle, 0.0));
  return request;
}

ToolAnswer add_power_symbol(const PowerSymbolRequest& asked, const ServerContext&) {
  constexpr const char* kTool = "add_power_symbol";
  const std::string* path = &asked.path;
  const std::string* net = &asked.power_net;
  const double rotation = asked.rotation;
  // A power symbol's pin is its origin: asked at a pin end or a wire end off
  // the grid, it stands there, on what it is to join.
  const sexp::Point at = SheetEndSnap(platform::utf8_path(*path)).snap(asked.x, asked.y);
  const double X = at.x, Y = at.y;

  TOLVANE_ASSIGN_OR_RETURN(auto read, sexp::read_document(platform::utf8_path(*path)));
  // A KiCad 6 sheet's tree, parsed once with its model, gives its design.
  std::optional<sexp::SexpTree> tree;
  auto model = read_sheet_model(platform::utf8_path(*path), std::move(read), tree);
  if (!model) return std::unexpected(schematic::to_error(std::move(model).error()));
  // The trees of the design's other files its proof parses serve the reads
  // of the design below.
  auto held = std::make_shared<schematic::ParsedSchematicFiles>();
  auto context = schematic_instance_context(platform::utf8_path(*path), *model, *held);
  if (!context) return std::unexpected(schematic_ownership_refusal(context.error()));
  if (auto checked = check_symbol_instance_metadata(platform::utf8_path(*path), *model, *context); !checked)
    return std::unexpected(schematic_ownership_refusal(checked.error()));

  const std::string lib_id = "power:" + std::string(*net);
  auto libraries = project_lib_table_dir(platform::utf8_path(*path), tree, *held);
  if (!libraries) return std::unexpected(schematic_ownership_refusal(libraries.error()));
  const schematic::SymbolLibraryResolver resolver = libraries->callback();
  // The library's own wording names the lib_id whole ("power:VCC"), which is
  // what the client asked for.
  if (!schematic::embed_lib_symbol(*model, lib_id, resolver))
    return std::unexpected(refuse_text(library_symbol_missing_issue(lib_id, resolver).front()));
  // The symbol's own reference prefix, as KiCad annotates it: "#PWR" for a
  // supply, "#FLG" for PWR_FLAG.
  std::string prefix = schematic::lib_symbol_default_fields(*model, lib_id).reference;
  while (!prefix.empty() && (prefix.back() == '?' || (prefix.back() >= '0' && prefix.back() <= '9'))) prefix.pop_back();
  if (!prefix.starts_with('#')) prefix = "#PWR";
  // A sheet of a KiCad 6 design: each use's designator goes into the root's
  // table, with the sheet and the pins' junctions, in one transaction.
  TOLVANE_ASSIGN_OR_RETURN(auto table, use_table_design(*model, tree, held));
  // Numbered across the design: a sub-sheet's #PWR03 is taken on the root too.
  DesignDesignators designators = DesignDesignators::of_design(
      sheet_project(*context), known_trees(model->path, tree, *held), table ? &*table : nullptr);
  const std::string reference = designators.take_next(prefix);

  SymbolPlacementSpec spec;
  spec.lib_id = lib_id;
  spec.x = X;
  spec.y = Y;
  spec.snap = false;
  spec.rotation = rotation;
  spec.reference = reference;
  spec.value = std::string(*net);
  spec.designators = &designators;
  spec.table = table ? &*table : nullptr;
  TOLVANE_ASSIGN_OR_RETURN(auto placed, build_symbol_from_library(kTool, *model, *context, spec, resolver));
  const SymbolPlacementRequest request = placement_request(placed.uuid, *context, lib_id, X, Y, rotation,
                                                           std::nullopt, placed.reference, placed.value,
                                                           placed.footprint, 1);
  const std::vector<schematic::PartUseRecord> uses =
      table ? placement_use_records(*table, model->path, placed, 1) : std::vector<schematic::PartUseRecord>{};
  // The text the placement saves (on a KiCad 6 root, with the root's table),
  // parsed to plan the junctions, is the proof of the write where no
  // junction changes it.
  std::optional<std::string> root_text = saved_root_text(*model, table, tree, uses);
  std::optional<sexp::SexpTree> saved_tree;
  TOLVANE_ASSIGN_OR_RETURN(auto junctions, add_pin_junctions_to_model(*model, {placed.uuid}, &saved_tree, root_text ? &*root_text : nullptr));
  auto saved = root_text && saved_tree
                   ? commit_sheet_text(table, model->path, model->revision.get(), std::move(*root_text))
                   : save_sheet(*model, table, uses, saved_tree ? &*saved_tree : nullptr);
  if (!saved)
    return std::unexpected(uncertain_write_refusal(kTool, saved.error()).value_or(std::move(saved).error()));

  // From here on the symbol is in the file: a failure may not read as if
  // nothing happened, or a retry would place a second one.
  auto observed = read_back_sheet(platform::utf8_path(*path), std::move(saved_tree));
  if (!observed)
    return std::unexpected(readback_uncertain(
        kTool, platform::utf8_path(*path),
        "saved schematic could not be reloaded: " + schematic::to_error(observed.error()).message()));
  if (auto shown = show_table_records(*observed, {placed.uuid}, held); !shown)
    return std::unexpected(
        readback_uncertain(kTool, platform::utf8_path(*path),
                           "the root's table of part uses could not be read back: " + shown.error().message()));
  auto record = placement_readback(platform::utf8_path(*path), observed->model, request, *context);
  if (!record)
    return std::unexpected(readback_uncertain(kTool, platform::utf8_path(*path),
                                              "saved placement readback failed: " +
                                                  readback_failure_message(record.error())));
  json row = placed_symbol_result_json(*record);
  row["added_power"] = record->component.value;
  row["junctions_added"] = junction_point_rows(junctions);
  put_each_use(row, uses_changed_together(sheet_project(*context), held.get()));
  return json_text_result(row);
}

}  // namespace tolvane::core::sch_wiring
