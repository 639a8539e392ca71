// apply_template: a template's parts placed as symbols into a saved sheet,
// one column 15 mm apart, references numbered per prefix from one first
// number. Every part is placed in memory before the one compare-and-swap
// save, so a refused part leaves the file untouched; the save is then proven
// by reading the file back. No wire is drawn: the answer is the template's
// connection list, under the caller's net names, for the wiring tools.
#include <charconv>
#include <unordered_map>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/instance_metadata.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_schematic_editor/symbol.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_schematic_editor/library.hpp"
#include "tolvane_core/kicad/library/symbol_resolver.hpp"
#include "tools/templates/templates.hpp"

namespace tolvane::core::templates {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOperation = "apply_template";
constexpr const char* kNextSteps =
    "Use connect_to_net or connect_pins to wire the placed components according to the connections list above.";

// A JSON integer written without a fraction or exponent and not negative.
std::optional<std::uint64_t> non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string text_or(const json& value, const char* key, std::string fallback) {
  const json* m = member(value, key);
  return m && m->is_string() ? m->get<std::string>() : std::move(fallback);
}


struct PlacedRecord {
  std::string uuid;
  std::string reference;
};

std::vector<std::string> placed_uuids(const std::vector<PlacedRecord>& records) {
  std::vector<std::string> out;
  for (const PlacedRecord& r : records) out.push_back(r.uuid);
  return out;
}

// A save refused before anything was written (the file changed since it was
// read, or KiCad holds it open) says so, instead of warning that the file may
// have changed. A write that began and was not confirmed is an Io failure
// that keeps that fact, and is answered as an uncertain outcome.
std::optional<Error> save_refusal(const fs::path& path, const schematic::SchematicError& error) {
  using E = schematic::SchematicError;
  if (error.as<E::Conflict>()) return file_changed_conflict(path);
  // The file named is the one KiCad holds: on a sheet of a KiCad 6 design
  // that may be the root, whose table the save writes too.
  if (const auto* locked = error.as<E::KiCadEditorLocked>()) {
    const std::string shown = platform::display_path(locked->path);
    return refuse(ToolError::conflict({shown}),
                  "Schematic '" + shown +
                      "' has a KiCad editor lock, so it was not written and nothing was placed. Close Eeschema, or "
                      "resolve a stale lock only after confirming no editor owns the file, then retry.");
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t next_reference_number(std::string_view text) {
  constexpr std::string_view kNeedle = "(reference \"";
  std::uint64_t max = 0;
  for (std::size_t at = text.find(kNeedle); at != std::string_view::npos; at = text.find(kNeedle, at + 13)) {
    const std::size_t start = at + kNeedle.size();
    const std::size_t close = text.find('"', start);
    if (close == std::string_view::npos) continue;
    const std::string_view reference = text.substr(start, close - start);
    std::size_t digits = reference.size();
    while (digits > 0 && reference[digits - 1] >= '0' && reference[digits - 1] <= '9') --digits;
    if (digits == reference.size()) continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(reference.data() + digits, reference.data() + reference.size(), n);
    if (ec != std::errc() || end != reference.data() + reference.size()) continue;
    if (n > max) max = n;
  }
  return max + 1;
}

json remap_connection_net(const json& connection, const NetMappings& mappings) {
  json copy = connection;
  const json* net = member(copy, "to_net");
  if (!net || !net->is_string()) return copy;
  auto mapped = mappings.find(net->get<std::string>());
  if (mapped == mappings.end()) return copy;
  copy["mapped_from"] = net->get<std::string>();
  copy["to_net"] = mapped->second;
  return copy;
}

Result<ApplyTemplateRequest> read_apply_template(const json& args) {
  ApplyTemplateRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.template_id, text_arg(args, "template_id", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.position_x,
                           optional_value_arg(args, "position_x", sexp::ValueKind::coordinate, 100.0));
  TOLVANE_ASSIGN_OR_RETURN(request.position_y,
                           optional_value_arg(args, "position_y", sexp::ValueKind::coordinate, 100.0));
  request.logged_mappings = json::object();
  if (const json* given = member(args, "net_mappings"); given && given->is_object())
    for (const auto& [from, to] : given->items())
      if (to.is_string()) {
        request.mappings[from] = to.get<std::string>();
        request.logged_mappings[from] = to;
      }
  if (const json* given = member(args, "ref_start")) request.ref_start = non_negative_integer(*given);
  if (const json* given = member(args, kInstancePathArgument)) request.instance_path[kInstancePathArgument] = *given;
  return request;
}

namespace {

// Where the template's parts go: the sheet's model in memory, what names its
// uses, and the design's designators, taken from as parts are placed.
struct TemplateTarget {
  schematic::Schematic& model;
  const schematic::InstanceContext& context;
  const schematic::SymbolLibraryResolver& resolver;
  DesignDesignators& designators;
  const std::optional<std::string>& instance_path;
  const std::optional<schematic::DesignInstances>& table;
  const fs::path& path;
};

// Each component of the template placed in memory, in order, `quantity`
// copies each, references numbered per prefix from `first_number`; the
// answer's rows of the parts placed. Each use's record of a KiCad 6 design
// goes into `uses`, each part into `records`.
Result<json> place_template_components(const ApplyTemplateRequest& request, const json& chosen,
                                       std::uint64_t first_number, TemplateTarget& target,
                                       std::vector<PlacedRecord>& records,
                                       std::vector<schematic::PartUseRecord>& uses) {
  const json* listed = member(chosen, "components");
  const json components = listed && listed->is_array() ? *listed : json::array();

  std::unordered_map<std::string, std::uint64_t> counters;
  json placed_rows = json::array();
  for (const json& entry : components) {
    const std::string prefix = text_or(entry, "ref_prefix", "U");
    std::string lib_id = text_or(entry, "lib_id", "Device:R");
    // A part that KiCad releases name differently lists the other names: the
    // first one the installed libraries hold is placed.
    if (const json* others = member(entry, "lib_id_alternatives"); others && others->is_array() &&
        !schematic::load_library_symbol_text(target.resolver, lib_id)) {
      for (const json& other : *others) {
        if (!other.is_string() || !schematic::load_library_symbol_text(target.resolver, other.get<std::string>()))
          continue;
        lib_id = other.get<std::string>();
        break;
      }
    }
    const std::string value = text_or(entry, "value", "");
    const std::string notes = text_or(entry, "notes", "");
    const json* quantity_member = member(entry, "quantity");
    const std::uint64_t quantity = quantity_member ? non_negative_integer(*quantity_member).value_or(1) : 1;
    for (std::uint64_t copy = 0; copy < quantity; ++copy) {
      auto counter = counters.try_emplace(prefix, first_number).first;
      const std::string reference = prefix + std::to_string(counter->second);
      ++counter->second;
      const double x = request.position_x;
      const double y = request.position_y + 15.0 * static_cast<double>(records.size());
      SymbolPlacementSpec spec;
      spec.lib_id = lib_id;
      spec.x = x;
      spec.y = y;
      spec.reference = reference;
      spec.value = value;  // an empty value stays empty
      spec.designators = &target.designators;
      spec.instance_path = target.instance_path;
      spec.table = target.table ? &*target.table : nullptr;
      TOLVANE_ASSIGN_OR_RETURN(auto placed, build_symbol_from_library(kOperation, target.model, target.context, spec, target.resolver));
      records.push_back({placed.uuid, reference});
      if (target.table)
        for (schematic::PartUseRecord& use : placement_use_records(*target.table, target.path, placed, spec.unit))
          uses.push_back(std::move(use));
      // x and y are the point asked for; placed_at is where the part stands
      // after the snap to the grid.
      json row{{"reference", reference}, {"lib_id", lib_id}, {"value", value}, {"x", x}, {"y", y}, {"notes", notes},
               {"placed_at", {{"x", placed.x}, {"y", placed.y}}}};
      // A sheet placed more than once gives the part a designator per use.
      if (placed.instance_references.size() >= 2) {
        json got = json::array();
        for (const auto& [instance, given] : placed.instance_references)
          got.push_back({{"path", instance}, {"reference", given}});
        row["instance_references"] = std::move(got);
      }
      placed_rows.push_back(std::move(row));
      log::debug(kLogTarget, "Placed template component",
                 {log::field("reference", reference), log::field("lib_id", lib_id), log::field("value", value)});
    }
  }
  return placed_rows;
}

// The one save of the sheet with every part placed, proven by reading the
// file back: each part there under its reference and UUID.
Status save_template_parts(const TemplateTarget& target, const std::optional<sexp::SexpTree>& tree,
                           const std::vector<schematic::PartUseRecord>& uses,
                           const std::vector<PlacedRecord>& records,
                           const std::shared_ptr<schematic::ParsedSchematicFiles>& held,
                           const ApplyTemplateHooks& hooks) {
  const fs::path& path = target.path;
  const schematic::Schematic& model = target.model;
  const std::optional<schematic::DesignInstances>& table = target.table;
  const schematic::InstanceContext& context = target.context;
  auto uncertain = [&](std::string reason) -> Status {
    return std::unexpected(readback_uncertain(kOperation, path, std::move(reason)));
  };
  // On a KiCad 6 root the text saved, with the root's table, is made
  // without a parse of the model's text.
  std::optional<std::string> root_text = saved_root_text(model, table, tree, uses);
  auto saved = root_text ? commit_sheet_text(table, path, model.revision.get(), std::move(*root_text))
                         : save_sheet(model, table, uses);
  if (!saved) {
    const auto* known = saved.error().find<schematic::SchematicError>();
    if (auto refused = save_refusal(path, known ? *known : schematic::schematic_error_from(saved.error())))
      return std::unexpected(std::move(*refused));
    if (!find_uncertain_write(saved.error())) return std::unexpected(std::move(saved).error());
    return uncertain("schematic persistence failed: " + saved.error().message());
  }
  if (hooks.after_save) hooks.after_save(path);
  auto back = read_back_sheet(path);
  if (!back) return uncertain("saved schematic could not be reloaded: " + back.error().message());
  if (auto shown = show_table_records(*back, placed_uuids(records), held); !shown)
    return uncertain("the root's table of part uses could not be read back: " + shown.error().message());
  const schematic::Schematic* reloaded = &back->model;
  if (auto checked = check_symbol_instance_metadata(path, *reloaded, context); !checked)
    return uncertain("saved template instance validation failed: " + checked.error().message());
  std::unordered_multimap<std::string_view, const schematic::SchematicSymbol*> by_uuid;
  by_uuid.reserve(reloaded->symbols.size());
  for (const schematic::SchematicSymbol& symbol : reloaded->symbols) by_uuid.emplace(symbol.uuid, &symbol);
  for (const PlacedRecord& record : records) {
    bool present = false;
    for (auto [it, end] = by_uuid.equal_range(record.uuid); it != end && !present; ++it) {
      auto reference = schematic::symbol_reference(*it->second);
      present = reference && *reference == record.reference;
    }
    if (!present)
      return uncertain("saved template readback did not contain " + record.reference + " with UUID " + record.uuid);
  }
  return {};
}

}  // namespace

Result<CallToolResult> apply_template_body(const ApplyTemplateRequest& request, const ApplyTemplateHooks& hooks) {
  const fs::path path = platform::utf8_path(request.schematic);
  const std::string& template_id = request.template_id;
  const double position_x = request.position_x;
  const double position_y = request.position_y;
  const NetMappings& mappings = request.mappings;
  const std::optional<std::uint64_t>& ref_start = request.ref_start;

  log::info(kLogTarget, "Applying template",
            {log::field("template_id", template_id), log::field("schematic", request.schematic),
             log::field("position", "(" + json(position_x).dump() + ", " + json(position_y).dump() + ")"),
             log::field("net_mappings", compact(request.logged_mappings))});

  const std::vector<json> catalogue = load_template_catalogue();
  const json* found = find_template(catalogue, template_id);
  if (!found) {
    log::warn(kLogTarget, "Template not found for apply", {log::field("template_id", template_id)});
    return std::unexpected(refuse_text("Template '" + template_id + "' not found"));
  }
  const json chosen = *found;

  auto text = sexp::read_document(path);
  if (!text) return std::unexpected(refuse_text(schematic::schematic_error_from(text.error()).message()));
  // A KiCad 6 sheet's tree, parsed once with its model, gives its design.
  std::optional<sexp::SexpTree> tree;
  auto model = read_sheet_model(path, std::move(*text), tree);
  if (!model) return std::unexpected(refuse_text(model.error().message()));
  // The trees of the design's other files its proof parses serve the reads
  // of the design below.
  auto held = std::make_shared<schematic::ParsedSchematicFiles>();
  auto context = schematic_instance_context(path, *model, *held);
  if (!context) return std::unexpected(schematic_ownership_refusal(context.error()));
  if (auto checked = check_symbol_instance_metadata(path, *model, *context); !checked)
    return std::unexpected(schematic_ownership_refusal(checked.error()));
  TOLVANE_ASSIGN_OR_RETURN(auto named, instance_path_arg(request.instance_path, kInstancePathArgument, context->instance_paths));
  auto libraries = project_lib_table_dir(path, tree, *held);
  if (!libraries) return std::unexpected(schematic_ownership_refusal(libraries.error()));
  const schematic::SymbolLibraryResolver resolver = libraries->callback();
  // A sheet of a KiCad 6 design: each use's designator goes into the root's
  // table, with the sheet, in one transaction.
  auto table = use_table_design(*model, tree, held);
  if (!table) return std::unexpected(refuse_text(table.error().message()));
  std::vector<schematic::PartUseRecord> uses;

  // Numbered above every designator of the design, so that no part of any
  // sheet already holds one; the other uses of a sheet placed more than once
  // take the next free designators.
  DesignDesignators designators = DesignDesignators::of_design(
      sheet_project(*context), known_trees(path, tree, *held), *table ? &**table : nullptr);
  const std::uint64_t first_number =
      ref_start ? *ref_start
                : std::max<std::uint64_t>(next_reference_number(schematic::schematic_to_string(*model)),
                                          std::uint64_t{designators.highest_number()} + 1);
  TemplateTarget target{*model, *context, resolver, designators, named, *table, path};
  std::vector<PlacedRecord> records;
  TOLVANE_ASSIGN_OR_RETURN(json placed_rows,
                           place_template_components(request, chosen, first_number, target, records, uses));
  TOLVANE_TRY(save_template_parts(target, tree, uses, records, held, hooks));
  log::info(kLogTarget, "Template applied successfully",
            {log::field("template_id", template_id),
             log::field("components_placed", static_cast<std::uint64_t>(records.size()))});

  json wiring = json::array();
  if (const json* connections = member(chosen, "connections"); connections && connections->is_array())
    for (const json& connection : *connections) wiring.push_back(remap_connection_net(connection, mappings));
  const json* notes = member(chosen, "design_notes");
  return json_text_result({{"components_placed", std::move(placed_rows)},
                           {"connections_to_wire", std::move(wiring)},
                           {"design_notes", notes ? *notes : json(nullptr)},
                           {"next_steps", kNextSteps},
                           {"template", template_id}});
}

}  // namespace tolvane::core::templates
