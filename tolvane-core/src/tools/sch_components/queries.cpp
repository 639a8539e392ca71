// The read-only component tools: one component or every placed symbol of a
// saved sheet (from the schematic model), and where their pins end on the
// sheet (from the raw tree and the definitions the sheet embeds). Only the
// one file named is read, no sub-sheet followed, but on a sheet of KiCad 6's
// format: its design's root keeps what KiCad reads of each part.
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/named_part.hpp"
#include "tolvane_core/schematic/part_units.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tools/sch_components/component_tools.hpp"

namespace tolvane::core::sch_components {
namespace {

// The sheet's model with its parts as KiCad reads them: on a sheet of KiCad
// 6's format, from its root's table of part uses. The text is parsed once:
// the model comes from its tree where the model reads the text alike, and
// `document` gets the text and the tree, and `design` the design of a KiCad
// 6 sheet, for the readers that follow.
Result<schematic::Schematic> read_model(const std::filesystem::path& path,
                                        std::optional<sexp::LoadedSexpDocument>& document,
                                        std::optional<schematic::DesignInstances>& table) {
  auto text = sexp::read_document(path);
  if (!text) return std::unexpected(schematic::to_error(schematic::schematic_error_from(text.error())));
  std::optional<sexp::SexpTree> tree;
  if (auto parsed = sexp::sexp_parse(*text); parsed && schematic::model_reads_like_tree(parsed->root()))
    tree.emplace(std::move(*parsed));
  auto model = tree ? schematic::schematic_from_tree(path, *tree) : schematic::parse_schematic_document(path, *text);
  if (!model) return std::unexpected(schematic::to_error(std::move(model).error()));
  Result<std::optional<schematic::DesignInstances>> design = std::optional<schematic::DesignInstances>{};
  if (tree) {
    document.emplace(sexp::LoadedSexpDocument{std::move(*text), std::move(*tree)});
    if (model->version && *model->version <= kLastUseTableFormat)
      design = use_table_design(path, document->text, document->root());
  } else {
    design = use_table_design(*model);
  }
  TOLVANE_TRY(design);
  if (*design) show_use_table_readings(*model, **design);
  table = std::move(*design);
  return std::move(*model);
}

// What KiCad reads of the sheet's parts in each use, where its design keeps
// KiCad 6's table of part uses; empty otherwise. The sheet's tree serves the
// design's read, which does not parse the sheet again.
Result<std::vector<UseReading>> table_readings(const std::filesystem::path& path,
                                               const sexp::LoadedSexpDocument& document) {
  TOLVANE_ASSIGN_OR_RETURN(auto design, use_table_design(path, document.text, document.root()));
  if (!design) return std::vector<UseReading>{};
  return use_table_readings(*design, path, document.root());
}

// A part whose units stand on other sheets of its design too: KiCad reads
// each field they share from the lowest unit that gives it (a value, not
// empty), wherever that unit stands, so the answer gives those, and lists
// the other sheets and the units there.
// `sheet` is the sheet as read_model read it, when it holds it, and `table`
// its KiCad 6 design.
Result<void> units_on_other_sheets(const std::filesystem::path& file, const std::string& reference, json& out,
                                   std::optional<sexp::LoadedSexpDocument>& sheet,
                                   const std::optional<schematic::DesignInstances>& table) {
  if (!sheet) {
    TOLVANE_ASSIGN_OR_RETURN(auto loaded, sexp::load_sexp_document(file));
    sheet.emplace(std::move(loaded));
  }
  const sexp::LoadedSexpDocument* document = &*sheet;
  std::optional<sexp::PlacedSymbolItem> primary;
  for (sexp::SexpNode n : sexp::sexp_children_named(document->root(), "symbol"))
    if (sexp::sexp_child_value(n, "uuid") == std::optional<std::string_view>(out["uuid"].get<std::string>()))
      primary = sexp::read_placed_symbol(n);
  if (!primary || !has_several_units(document->root(), *primary)) return {};
  TOLVANE_ASSIGN_OR_RETURN(auto spread, (part_spread(sheet_project(file, document->root()), file, reference, primary->lib_id, document->root(),
                            table ? &*table : nullptr)));
  if (spread.files.size() < 2) return {};
  // Each unit's fields, lowest unit first (the walk's order on a tie).
  std::vector<std::pair<std::uint32_t, std::map<std::string, std::string>>> fields;
  json others = json::array();
  for (const PartUnitsInFile& f : spread.files) {
    const bool here = schematic::same_file_path(f.file, file);
    std::optional<sexp::LoadedSexpDocument> other;
    if (!here) {
      TOLVANE_ASSIGN_OR_RETURN(auto read, sexp::load_sexp_document(f.file));
      other.emplace(std::move(read));
    }
    const sexp::SexpNode root = here ? document->root() : other->root();
    for (std::size_t i = 0; i < f.asked.size(); ++i)
      for (sexp::SexpNode n : sexp::sexp_children_named(root, "symbol")) {
        if (sexp::sexp_child_value(n, "uuid") != std::optional<std::string_view>(f.asked[i])) continue;
        std::map<std::string, std::string> values;
        for (sexp::SexpNode p : sexp::sexp_children_named(n, "property"))
          if (auto nv = sexp::sexp_property_name_value(p); nv && nv->value)
            values.try_emplace(std::string(nv->name), std::string(*nv->value));
        fields.emplace_back(f.asked_units[i], std::move(values));
        break;
      }
    if (here || f.asked.empty()) continue;
    others.push_back(json{{"schematic", platform::display_path(f.file)}, {"units", f.asked_units}});
  }
  if (others.empty()) return {};
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<std::string, std::string> read;
  for (const auto& [unit, values] : fields)
    for (const auto& [name, value] : values)
      if (name != "Reference" && !value.empty()) read.try_emplace(name, value);
  for (const auto& [name, value] : read) {
    out["properties"][name] = value;
    if (name == "Value") out["value"] = value;
    if (name == "Footprint") out["footprint"] = value;
  }
  out["other_sheets"] = std::move(others);
  return {};
}

}  // namespace

Result<SheetRequest> read_sheet_request(const json& args) {
  SheetRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  return request;
}

Result<ComponentRequest> read_component_request(const json& args) {
  ComponentRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.reference, text_arg(args, "reference", Missing::AsInvalidArgument));
  return request;
}

Result<ReferencesRequest> read_references_request(const json& args) {
  ReferencesRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(const json* list, array_arg(args, "references"));
  for (const auto& e : *list)
    if (e.is_string()) request.references.push_back(e.get<std::string>());
  return request;
}

ToolAnswer get_schematic_component(const ComponentRequest& request, const ServerContext&) {
  const std::filesystem::path& path = request.schematic;
  const std::string& reference = request.reference;
  std::optional<sexp::LoadedSexpDocument> document;
  std::optional<schematic::DesignInstances> table;
  TOLVANE_ASSIGN_OR_RETURN(auto model, read_model(path, document, table));

  std::vector<const schematic::SchematicSymbol*> matched;
  for (const auto& symbol : model.symbols) {
    auto r = schematic::symbol_reference(symbol);
    if (r && *r == reference) matched.push_back(&symbol);
  }
  // A part of a sheet used twice is found by the reference of either use:
  // its instance records of the sheet's project name them all, and a record
  // another project left on a copied sheet names nothing KiCad reads.
  if (matched.empty()) {
    std::vector<RecordedUse> records;
    for (const auto& symbol : model.symbols)
      for (const auto& instance : schematic::symbol_instances(symbol))
        if (instance.project && instance.path) records.emplace_back(*instance.project, *instance.path);
    // The sheet's own tree, where read_model kept it, is not parsed again.
    const std::optional<schematic::ParsedSchematicFile> known =
        document ? std::optional(schematic::ParsedSchematicFile{path, document->root()}) : std::nullopt;
    const SheetProject project = sheet_project(path, model.uuid.value_or(""), records, known ? &*known : nullptr);
    std::set<std::string> shown;
    for (const auto& symbol : model.symbols)
      for (const auto& instance : schematic::symbol_instances(symbol))
        if (instance.reference && *instance.reference == reference && instance.path && project.counts(*instance.path))
          if (auto r = schematic::symbol_reference(symbol)) shown.insert(std::string(*r));
    if (shown.size() == 1)
      for (const auto& symbol : model.symbols)
        if (auto r = schematic::symbol_reference(symbol); r && *r == *shown.begin()) matched.push_back(&symbol);
  }
  if (matched.empty()) {
    // On a KiCad 6 sheet the model shows the designators KiCad reads; a
    // Reference field that shows another is named so.
    if (table && document) {
      const sexp::SexpNode root = document->root();
      auto named = named_part_units(sheet_project(path, root), root, reference,
                                    use_table_readings(*table, path, root));
      if (!named) return error_text_result(several_parts_text(named.error()));
    }
    return error_text_result("Component '" + reference + "' not found");
  }

  // The lowest unit number stands for the component; the first in the file on a tie.
  const schematic::SchematicSymbol* primary = matched.front();
  for (const auto* s : matched)
    if (s->unit < primary->unit) primary = s;
  json units = json::array();
  for (const auto* s : matched) units.push_back(component_unit_row(*s));
  json out = component_list_row(*primary);
  out["uuid"] = primary->uuid;
  out["unit_count"] = matched.size();
  out["units"] = std::move(units);
  TOLVANE_TRY(units_on_other_sheets(path, reference, out, document, table));
  return json_text_result(out);
}

ToolAnswer list_schematic_components(const SheetRequest& request, const ServerContext&) {
  const std::filesystem::path& path = request.schematic;
  std::optional<sexp::LoadedSexpDocument> read;
  std::optional<schematic::DesignInstances> table;
  TOLVANE_ASSIGN_OR_RETURN(auto model, read_model(path, read, table));
  if (!read) {
    TOLVANE_ASSIGN_OR_RETURN(auto loaded, sexp::load_sexp_document(path));
    read.emplace(std::move(loaded));
  }
  const sexp::LoadedSexpDocument* document = &*read;
  const SheetProject project = sheet_project(path, document->root());
  // A sheet used more than once (or shared by projects) shows each part under
  // a designator per use: every use's record is listed, and the part goes by
  // its first use's, as KiCad reads it rather than by its Reference field.
  json components = json::array();
  for (const auto& symbol : model.symbols) {
    json row = component_list_row(symbol);
    const std::vector<schematic::SymbolInstance> records = schematic::symbol_instances(symbol);
    std::map<std::string_view, const schematic::SymbolInstance*> by_path;
    for (const schematic::SymbolInstance& r : records)
      if (r.path && r.reference && project.counts(*r.path)) by_path[*r.path] = &r;
    if (!by_path.empty()) {
      json uses = json::array();
      for (const std::string& use : project.instance_paths) {
        auto found = by_path.find(use);
        if (found == by_path.end()) continue;
        const schematic::SymbolInstance& r = *found->second;
        json entry{{"instance_path", use}, {"reference", *r.reference}};
        if (r.project) entry["project"] = *r.project;
        if (r.unit) entry["unit"] = *r.unit;
        uses.push_back(std::move(entry));
      }
      row["reference"] = uses.front()["reference"];
      row["instances"] = std::move(uses);
    }
    components.push_back(std::move(row));
  }
  const std::size_t count = components.size();
  json out{{"components", std::move(components)}, {"count", count}};
  if (!project.shared_by.empty()) out["shared_by_projects"] = project.shared_by;
  return json_text_result(out);
}

namespace {

// {reference, component_x, component_y, x, y, rotation (of the
// lowest-numbered unit), unit_count, units, pins}: each unit with its pins,
// and every pin again in one list.
json pin_locations_json(const ComponentPinLocations& component) {
  json units = json::array();
  json all_pins = json::array();
  for (const PlacedUnitPins& unit : component.units) {
    json unit_pins = json::array();
    for (const PlacedPinLocation& pin : unit.pins) {
      json row{{"number", pin.number},
               {"name", pin.name},
               {"unit", pin.unit},
               {"x", pin.x},
               {"y", pin.y},
               {"orientation_degrees", pin.orientation_degrees},
               {"length_mm", pin.length_mm}};
      all_pins.push_back(row);
      unit_pins.push_back(std::move(row));
    }
    units.push_back(
        json{{"unit", unit.unit}, {"x", unit.x}, {"y", unit.y}, {"rotation", unit.rotation}, {"pins", std::move(unit_pins)}});
  }
  return json{{"reference", component.reference},
              {"component_x", component.x},
              {"component_y", component.y},
              {"x", component.x},
              {"y", component.y},
              {"rotation", component.rotation},
              {"unit_count", component.units.size()},
              {"units", std::move(units)},
              {"pins", std::move(all_pins)}};
}

}  // namespace

ToolAnswer get_schematic_pin_locations(const ComponentRequest& request, const ServerContext&) {
  const std::filesystem::path& path = request.schematic;
  TOLVANE_ASSIGN_OR_RETURN(auto document, sexp::load_sexp_document(path));
  TOLVANE_ASSIGN_OR_RETURN(auto table, table_readings(path, document));
  auto report =
      pin_locations_report(sheet_project(path, document.root()), document.root(), request.reference, table);
  if (!report) return error_text_result(std::move(report).error().message());
  return json_text_result(pin_locations_json(*report));
}

ToolAnswer batch_get_schematic_pin_locations(const ReferencesRequest& request, const ServerContext&) {
  const std::filesystem::path& path = request.schematic;
  // The file is read even for an empty list: a missing file is never an empty answer.
  TOLVANE_ASSIGN_OR_RETURN(auto document, sexp::load_sexp_document(path));
  TOLVANE_ASSIGN_OR_RETURN(auto table, table_readings(path, document));
  const auto reports =
      batch_pin_locations(sheet_project(path, document.root()), document.root(), request.references, table);
  json components = json::array();
  for (std::size_t i = 0; i < reports.size(); ++i)
    components.push_back(reports[i] ? pin_locations_json(*reports[i])
                                    : json{{"reference", request.references[i]}, {"error", reports[i].error().message()}});
  return json_text_result(json{{"components", std::move(components)}});
}

}  // namespace tolvane::core::sch_components
