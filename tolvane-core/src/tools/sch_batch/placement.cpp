// batch_place_components: many library symbols built into one model of the
// sheet, entry by entry (each sees the symbols of the ones before it), the
// model printed whole and written once, then every new symbol proven from the
// reloaded file. An entry that cannot be built is reported and skipped; a
// write refused before it replaced anything is answered as for any edit, and
// once a file was replaced, anything short of proving every placement is an
// uncertain outcome, because the file may hold the new symbols.
#include "tolvane_core/tool/result_records.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/observability.hpp"
#include "tolvane_core/tool/outcome.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/component_commit.hpp"
#include "tolvane_core/schematic/instance_metadata.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/readback.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_core/schematic/wire_text.hpp"
#include "tolvane_core/tools/component_answer.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_core/kicad/library/symbol_resolver.hpp"
#include "tools/sch_batch/batch_tools.hpp"

namespace tolvane::core::sch_batch {
namespace {

constexpr std::string_view kOperation = "batch_place_components";
constexpr const char* kSource = "saved_file_readback";

std::optional<std::string> optional_text(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> optional_number(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

struct Batch {
  json errors = json::array();
  json failures = json::array();
  std::vector<std::uint64_t> failed_indexes;
  std::vector<SymbolPlacementRequest> requests;
  // The design's designators, taken from by each part placed.
  DesignDesignators designators;
  // The use of a sheet placed more than once that gets each given reference.
  std::optional<std::string> instance_path;
  // A sheet of a KiCad 6 design, and the uses of the parts placed, for its
  // root's table.
  std::optional<schematic::DesignInstances> table;
  std::vector<schematic::PartUseRecord> uses;

  void fail(std::size_t index, json record, std::string message) {
    record["index"] = index;
    record["message"] = message;
    failures.push_back(std::move(record));
    errors.push_back(std::move(message));
    failed_indexes.push_back(index);
  }
};

// The text a failure is answered with: the refusal's whole answer, else the
// failure's message.
std::string answered_text(const Error& failure) {
  const Refusal* refusal = refusal_of(failure);
  return refusal ? first_error_message(refusal_answer(*refusal).content) : failure.message();
}

std::vector<std::string> placed_uuids(const std::vector<SymbolPlacementRequest>& requests) {
  std::vector<std::string> out;
  for (const SymbolPlacementRequest& r : requests) out.push_back(r.uuid);
  return out;
}

// One entry as given, checked; what is wrong with it, else its spec.
PlaceEntry read_entry(const json& given) {
  // An entry that is not an object lacks every key.
  const json entry = given.is_object() ? given : json::object();
  PlaceEntry out;
  out.lib_id = optional_text(entry, "lib_id");
  if (!out.lib_id) return out.refused("Missing 'lib_id' in component spec");
  const std::string& lib_id = *out.lib_id;
  auto x = optional_number(entry, "x");
  auto y = optional_number(entry, "y");
  if (!x || !y) return out.refused("Missing 'x'/'y' for '" + lib_id + "'");
  for (auto [key, v] : {std::pair{"x", *x}, {"y", *y}})
    if (auto problem = coordinate_problem(v))
      return out.refused("Invalid '" + std::string(key) + "' for '" + lib_id + "': " + *problem);
  SymbolPlacementSpec spec;
  spec.lib_id = lib_id;
  spec.x = *x;
  spec.y = *y;
  const double rotation = optional_number(entry, "rotation").value_or(0.0);
  if (auto problem = sexp::value_problem(sexp::ValueKind::right_angle, rotation))
    return out.refused("Invalid 'rotation' for '" + lib_id + "': " + *problem);
  spec.rotation = *sexp::right_angle(rotation);
  auto mirror = mirror_axis_arg(entry, "mirror");
  if (!mirror) return out.refused("Invalid 'mirror' for '" + lib_id + "': expected \"x\", \"y\" or \"none\"");
  spec.mirror = std::move(*mirror);
  spec.reference = optional_text(entry, "reference");
  if (spec.reference && text::trim_unicode(*spec.reference).empty())
    return out.refused("Invalid 'reference' for '" + lib_id + "': must not be empty");
  spec.value = optional_text(entry, "value");
  spec.footprint = optional_text(entry, "footprint");
  auto unit = count_arg(entry, "unit", 1);
  if (!unit) return out.refused(answered_text(unit.error()));
  spec.unit = static_cast<std::uint32_t>(*unit);
  out.spec = std::move(spec);
  return out;
}

// One entry built into the model, or its failure recorded.
void place_entry(Batch& batch, std::size_t index, const PlaceEntry& given, schematic::Schematic& model,
                 const schematic::InstanceContext& context, const schematic::SymbolLibraryResolver& resolver) {
  if (!given.spec) {
    json record{{"kind", "invalid_item"}};
    if (given.lib_id) record["lib_id"] = *given.lib_id;
    return batch.fail(index, std::move(record), given.problem);
  }
  const std::string* const lib_id = &given.spec->lib_id;
  SymbolPlacementSpec spec = *given.spec;
  spec.designators = &batch.designators;
  spec.instance_path = batch.instance_path;
  spec.table = batch.table ? &*batch.table : nullptr;

  auto placed = build_symbol_from_library(kOperation, model, context, spec, resolver);
  if (!placed) {
    const Refusal* refusal = refusal_of(placed.error());
    const std::optional<CallToolResult> answer =
        refusal ? std::optional<CallToolResult>(refusal_answer(*refusal)) : std::nullopt;
    json record{{"lib_id", *lib_id},
                {"reference", spec.reference.value_or("?")},
                {"kind", answer ? error_kind_of_result(*answer).value_or("handler_error") : "handler_error"}};
    return batch.fail(index, std::move(record),
                      answer ? first_error_message(answer->content) : placed.error().message());
  }
  if (batch.table)
    for (schematic::PartUseRecord& use : placement_use_records(*batch.table, model.path, *placed, spec.unit))
      batch.uses.push_back(std::move(use));
  batch.requests.push_back(placement_request(placed->uuid, context, spec.lib_id, snap_to_grid(spec.x),
                                             snap_to_grid(spec.y), spec.rotation, spec.mirror, placed->reference,
                                             placed->value, placed->footprint, spec.unit));
}

}  // namespace

Result<PlaceRequest> read_place(const json& args) {
  PlaceRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  auto components_arg = args.find("components");
  if (components_arg == args.end() || !components_arg->is_array())
    return std::unexpected(refuse_text("Missing 'components' array"));
  for (const json& entry : *components_arg) request.components.push_back(read_entry(entry));
  // The instance path is checked against the sheet's uses once it is read.
  if (auto named = args.find(kInstancePathArgument); named != args.end() && !named->is_null())
    request.instance_path = json{{kInstancePathArgument, *named}};
  return request;
}

Result<CallToolResult> batch_place_components(const PlaceRequest& request, const ServerContext&) {
  const std::string& target = request.schematic;
  const std::filesystem::path path = platform::utf8_path(target);
  const std::vector<PlaceEntry>& components = request.components;
  const std::uint64_t requested = components.size();

  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(path));
  // A KiCad 6 sheet's tree, parsed once with its model, gives its design.
  std::optional<sexp::SexpTree> tree;
  auto model = read_sheet_model(path, text, tree);
  if (!model) return std::unexpected(schematic::to_error(std::move(model).error()));
  // A sheet of no project gains its root UUID here, written with the sheet.
  // The trees of the design's other files its proof parses serve the reads
  // of the design below.
  auto held = std::make_shared<schematic::ParsedSchematicFiles>();
  auto context = schematic_instance_context(path, *model, *held);
  if (!context) return std::unexpected(schematic_ownership_refusal(context.error()));
  if (auto checked = check_symbol_instance_metadata(path, *model, *context); !checked)
    return std::unexpected(schematic_ownership_refusal(checked.error()));
  auto libraries = project_lib_table_dir(path, tree, *held);
  if (!libraries) return std::unexpected(schematic_ownership_refusal(libraries.error()));
  const schematic::SymbolLibraryResolver resolver = libraries->callback();

  TOLVANE_ASSIGN_OR_RETURN(auto named, instance_path_arg(request.instance_path, kInstancePathArgument, context->instance_paths));

  Batch batch;
  // A sheet of a KiCad 6 design: each use's designator goes into the root's
  // table, with the sheet, in one transaction.
  TOLVANE_ASSIGN_OR_RETURN(auto table, tree ? use_table_design(*model, tree, held) : use_table_design(path, text));
  batch.table = std::move(table);
  batch.designators = DesignDesignators::of_design(sheet_project(*context), known_trees(path, tree, *held),
                                                   batch.table ? &*batch.table : nullptr);
  batch.instance_path = std::move(named);
  for (std::size_t i = 0; i < components.size(); ++i) place_entry(batch, i, components[i], *model, *context, resolver);

  auto uncertain = [&](std::string detail, std::uint64_t completed) {
    return std::unexpected(with_outcome(readback_uncertain(std::string(kOperation), path, std::move(detail)),
                                        outcome_build(OutcomeStatus::Uncertain, target, kSource, requested, completed,
                                                      requested - completed, outcome_retry_guidance_uncertain())));
  };
  json placed = json::array();
  std::size_t junctions_added = 0, junctions_pruned = 0;
  if (!batch.requests.empty()) {
    // The text the placements make (on a KiCad 6 root, with the root's
    // table), parsed for the junction upkeep, is the proof of the write where
    // the upkeep leaves it as it is.
    std::optional<std::string> root_text = saved_root_text(*model, batch.table, tree, batch.uses);
    std::optional<sexp::SexpTree> saved_tree;
    JunctionReconcileResult reconciled;
    if (root_text)
      if (auto root_tree = sexp::sexp_parse(*root_text)) {
        reconciled = reconcile_junctions_after_edit(text, tree->root(), *root_text, root_tree->root());
        if (reconciled.text == *root_text) saved_tree.emplace(std::move(*root_tree));
      }
    // Where the upkeep changes the text, it is made as for any sheet, and
    // the root's table planned on it.
    if (!saved_tree) root_text.reset();
    if (!root_text) {
      std::string after = schematic::schematic_to_string(*model);
      if (!tree) {
        reconciled = reconcile_junctions_after_edit(text, std::move(after));
      } else if (auto after_tree = sexp::sexp_parse(after)) {
        reconciled = reconcile_junctions_after_edit(text, tree->root(), std::move(after), after_tree->root());
        if (reconciled.text == after_tree->text()) saved_tree.emplace(std::move(*after_tree));
      } else {
        reconciled = {std::move(after), 0, 0};
      }
    }
    const sexp::SexpTree* text_tree = saved_tree ? &*saved_tree : nullptr;
    auto written = root_text ? commit_sheet_text(batch.table, path, text, std::move(*root_text))
                             : commit_sheet_text(batch.table, path, text, std::move(reconciled.text), batch.uses,
                                                 text_tree);
    if (!written) {
      if (!find_uncertain_write(written.error())) return std::unexpected(std::move(written).error());
      return uncertain("schematic persistence failed: " + written.error().message(), 0);
    }
    junctions_added = reconciled.added;
    junctions_pruned = reconciled.pruned;
    auto reloaded = read_back_sheet(path, std::move(saved_tree));
    if (!reloaded)
      return uncertain("saved schematic could not be reloaded: " + schematic::to_error(reloaded.error()).message(), 0);
    if (auto shown = show_table_records(*reloaded, placed_uuids(batch.requests), held); !shown)
      return uncertain("the root's table of part uses could not be read back: " + shown.error().message(), 0);
    std::uint64_t proven = 0;
    for (auto& record : placement_readbacks(path, reloaded->model, batch.requests, *context)) {
      if (!record) return uncertain("saved placement readback failed: " + answered_text(record.error()), proven);
      placed.push_back(placed_symbol_result_json(*record));
      ++proven;
    }
  }

  const std::size_t placed_count = placed.size();
  const bool failed_all = placed_count == 0 && !batch.errors.empty();
  OutcomeStatus status = OutcomeStatus::Complete;
  std::optional<json> retry;
  if (!batch.failed_indexes.empty()) {
    status = placed_count > 0 ? OutcomeStatus::Partial : OutcomeStatus::Failed;
    retry = placed_count > 0 ? outcome_retry_guidance_partial(batch.failed_indexes) : outcome_retry_guidance_refused();
  }
  const std::uint64_t failed = batch.failed_indexes.size();
  CallToolResult result = json_text_result(json{{"placed", std::move(placed)},
                                                {"placed_count", placed_count},
                                                {"junctions_added_count", junctions_added},
                                                {"junctions_pruned_count", junctions_pruned},
                                                {"errors", std::move(batch.errors)},
                                                {"failures", std::move(batch.failures)}});
  result.is_error = failed_all;
  return outcome_attach(std::move(result),
                        outcome_build(status, target, kSource, requested, placed_count, failed, std::move(retry)));
}

}  // namespace tolvane::core::sch_batch
