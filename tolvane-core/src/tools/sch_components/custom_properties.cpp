// add_component_annotation and group_components: one custom property written
// on every placed unit of one or several components, as one item-change
// command over the text as read, committed and read back by the commit path.
// The answers come from the read-back, so they show what the file holds.
// The sheet is parsed once a call: its tree finds the parts, decides what
// their units elsewhere are and proves the changed units, and a KiCad 6
// design's root is read once for all of it.
#include <set>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/schematic/component_commit.hpp"
#include "tolvane_core/schematic/field_edits.hpp"
#include "tolvane_core/schematic/named_part.hpp"
#include "tolvane_core/schematic/part_units.hpp"
#include "tolvane_core/schematic/readback.hpp"
#include "tolvane_core/schematic/target_error.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_core/tools/component_answer.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/command_builders.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_command.hpp"
#include "schematic/sheet_tree.hpp"
#include "tools/sch_components/component_tools.hpp"

namespace tolvane::core::sch_components {
namespace {

// Appends the component's unit UUIDs to the change list; an unusable one is
// the refusal that names the component.
std::expected<void, SchematicTargetError> append_unit_uuids(const ComponentObservation& found,
                                                            std::vector<std::string>& uuids) {
  for (const SymbolPlacementRequest& unit : found.units) {
    auto checked = sexp::require_item_uuid(unit.uuid);
    if (!checked)
      return std::unexpected(SchematicTargetError::unresolved("component " + found.reference, checked.error().message()));
    uuids.push_back(*checked);
  }
  return {};
}

using text::joined;

std::optional<sexp::SexpTree> parsed(std::string_view text) {
  auto tree = sexp::sexp_parse(text);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

// The sheet as the call read it: its tree and index where they decide the
// edit (else its text alone, which each step then reads as it always did),
// and the KiCad 6 design it belongs to, read once from that tree.
struct SheetAsRead {
  std::string text;
  std::optional<SheetTree> sheet;
  std::optional<schematic::DesignInstances> design;
  // A tree of the text for the units-elsewhere check when there is no
  // sheet tree, parsed the first time it is asked for.
  std::optional<std::optional<sexp::SexpTree>> own_tree;

  const schematic::DesignInstances* table() const { return design ? &*design : nullptr; }
  std::optional<sexp::SexpNode> root() {
    if (sheet) return sheet->root();
    if (!own_tree) own_tree = parsed(text);
    return *own_tree ? std::optional((*own_tree)->root()) : std::nullopt;
  }
};

SheetAsRead read_sheet(const std::filesystem::path& path, std::string text) {
  SheetAsRead out;
  out.sheet = read_sheet_tree(path, text);
  // A design whose root cannot be read is left to each step, which says so
  // in its own words.
  if (out.sheet)
    if (auto design = use_table_design(path, text, out.sheet->root()); design && *design)
      out.design = std::move(**design);
  out.text = std::move(text);
  return out;
}

// The component that shows `reference`, found in the sheet's tree. A refusal
// other than its absence is worded by the look-up in the text, as the edit
// tools word it.
std::expected<ComponentObservation, SchematicTargetError> observed(const std::filesystem::path& path,
                                                                   const SheetAsRead& read,
                                                                   const std::string& reference) {
  if (!read.sheet) return component_mutation_readback(path, read.text, reference);
  auto found = component_mutation_readback(path, read.sheet->root(), read.sheet->items, reference, read.table());
  if (!found && !found.error().is_absent()) return component_mutation_readback(path, read.text, reference);
  return found;
}

// A part whose units stand on other sheets too: these tools write one sheet,
// so they refuse it rather than leave its units disagreeing.
std::optional<CallToolResult> units_elsewhere_refusal(const std::filesystem::path& path, SheetAsRead& read,
                                                      const ComponentObservation& found, const std::string& reference,
                                                      std::string_view operation) {
  const std::optional<sexp::SexpNode> root = read.root();
  if (!root) return std::nullopt;
  std::vector<std::string> units;
  for (const SymbolPlacementRequest& unit : found.units) units.push_back(unit.uuid);
  if (auto refusal = one_sheet_edit_refusal(path, *root, units, reference, operation, read.table()))
    return error_text_result(std::move(*refusal));
  return std::nullopt;
}

// The units' new texts committed: where they stand in place of the old ones,
// only they are read anew to prove the prospective text; otherwise as one
// item-change command over the whole text.
Result<std::vector<ComponentReadback>> commit_units(const std::filesystem::path& path, const SheetAsRead& read,
                                                    const std::string& edited, const std::vector<std::string>& uuids,
                                                    const std::string& label,
                                                    const std::vector<ComponentExpectation>& expectations,
                                                    std::string_view operation) {
  if (read.sheet)
    if (std::optional<InPlaceChanges> in_place = in_place_changes(*read.sheet, edited, uuids))
      return commit_in_place_with_readback(path, *read.sheet, std::move(*in_place), label, edited, expectations,
                                           operation);
  TOLVANE_ASSIGN_OR_RETURN(auto command, sexp::schematic_item_command(read.text, edited, uuids, label));
  return commit_with_readback(path, read.text, command, expectations, operation);
}

// The field of the component's first unit, null where it has none.
json field_of(const ComponentReadback& record, const std::string& name) {
  if (record.units.empty()) return nullptr;
  auto it = record.units.front().fields.find(name);
  return it != record.units.front().fields.end() ? json(it->second) : json(nullptr);
}

}  // namespace

Result<AnnotationRequest> read_annotation_request(const json& args) {
  AnnotationRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.reference, text_arg(args, "reference", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.key, text_arg(args, "key", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.value, text_arg(args, "value", Missing::AsInvalidArgument));
  return request;
}

ToolAnswer add_component_annotation(const AnnotationRequest& request, const ServerContext&) {
  constexpr std::string_view kOperation = "add_component_annotation";
  const std::filesystem::path& path = request.schematic;
  const std::string& reference = request.reference;
  const std::string& key = request.key;
  const std::string& value = request.value;
  if (key == "Value" || key == "Reference" || key == "Footprint" || key == "Datasheet")
    return error_text_result("'" + key +
                             "' is a built-in field \u2014 set it through edit_schematic_component's dedicated "
                             "parameter, not as an annotation.");

  TOLVANE_ASSIGN_OR_RETURN(auto read, sexp::read_document(path));
  SheetAsRead sheet = read_sheet(path, std::move(read));
  const std::string& text_as_read = sheet.text;
  auto found = observed(path, sheet, reference);
  if (!found) return std::unexpected(target_refused(found.error()));
  if (auto refusal = units_elsewhere_refusal(path, sheet, *found, reference, kOperation)) return std::move(*refusal);
  auto edited = edit_symbol_properties_text(text_as_read, found->reference, key, value, true);
  if (!edited) return error_text_result(key + ": " + edited.error().message());
  std::vector<std::string> uuids;
  if (auto listed = append_unit_uuids(*found, uuids); !listed) return std::unexpected(target_refused(listed.error()));
  TOLVANE_ASSIGN_OR_RETURN(auto committed, (commit_units(path, sheet, edited->text, uuids, "Add " + key + " property to " + reference,
                                {component_expectation(*found, {{key, value}})}, kOperation)));
  const ComponentReadback& record = committed.front();

  // Counted on the component as it was before the change.
  std::size_t updated = 0;
  for (const SymbolPlacementRequest& unit : found->units)
    if (unit.fields.contains(key)) ++updated;
  json out = json::object();
  component_json(out, record);
  out["added_property"] = key;
  out["updated_existing"] = updated > 0;
  out["updated_units"] = updated;
  out["added_units"] = found->units.size() - updated;
  out["component_value"] = record.value;
  out["value"] = field_of(record, key);
  return json_text_result(out);
}

Result<GroupRequest> read_group_request(const json& args) {
  GroupRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.group_name, text_arg(args, "group_name", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(const json* list, array_arg(args, "references"));
  if (list->empty()) return std::unexpected(refuse_text("No references provided"));
  request.references.assign(list->begin(), list->end());
  return request;
}

ToolAnswer group_components(const GroupRequest& request, const ServerContext&) {
  constexpr std::string_view kOperation = "group_components";
  const std::filesystem::path& path = request.schematic;
  const std::string& group = request.group_name;

  TOLVANE_ASSIGN_OR_RETURN(auto read, sexp::read_document(path));
  SheetAsRead sheet = read_sheet(path, std::move(read));
  const std::string& base = sheet.text;
  std::string working = base;
  std::vector<std::string> errors;
  std::vector<std::string> uuids;
  std::vector<ComponentExpectation> expectations;
  std::set<std::string> seen;
  PartsNamedOnce named_once;
  for (const json& element : request.references) {
    if (!element.is_string()) {
      errors.push_back("Component reference must be a string");
      continue;
    }
    const std::string reference = element.get<std::string>();
    if (!seen.insert(reference).second) continue;
    // Looked up in the text as read: the working text only gains Group values.
    auto found = observed(path, sheet, reference);
    if (!found) {
      const SchematicTargetError& e = found.error();
      if (e.is_absent()) {
        errors.push_back("Component '" + reference + "' not found");
        continue;
      }
      return std::unexpected(target_refused(e));
    }
    std::vector<std::string> unit_uuids;
    for (const SymbolPlacementRequest& unit : found->units) unit_uuids.push_back(unit.uuid);
    if (auto twice = named_once.add(reference, unit_uuids)) return std::unexpected(target_refused(*twice));
    if (auto refusal = units_elsewhere_refusal(path, sheet, *found, reference, kOperation)) return std::move(*refusal);
    auto edited = edit_symbol_properties_text(working, found->reference, "Group", group, true);
    if (!edited) {
      errors.push_back(reference + ": " + edited.error().message());
      continue;
    }
    working = std::move(edited->text);
    if (auto listed = append_unit_uuids(*found, uuids); !listed) return std::unexpected(target_refused(listed.error()));
    expectations.push_back(component_expectation(*found, {{"Group", group}}));
  }
  if (uuids.empty())
    return std::unexpected(target_refused(
        unresolvable_target(path, errors.empty() ? std::string("no components were selected") : joined(errors, "; "))));

  TOLVANE_ASSIGN_OR_RETURN(auto committed, commit_units(path, sheet, working, uuids, "Group components as " + group, expectations, kOperation));
  const std::vector<ComponentReadback>& records = committed;

  json grouped = json::array();
  json components = json::array();
  for (const ComponentReadback& r : records) {
    grouped.push_back(r.reference);
    components.push_back(component_record_json(r));
  }
  return json_text_result(json{{"group_name", field_of(records.front(), "Group")},
                               {"grouped_count", records.size()},
                               {"grouped", std::move(grouped)},
                               {"schematic", platform::display_path(records.front().schematic)},
                               {"components", std::move(components)},
                               {"errors", errors}});
}

}  // namespace tolvane::core::sch_components
