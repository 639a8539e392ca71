// reset_schematic_field_positions: Reference and Value texts back on the
// anchors the embedded library definition gives them, carried through each
// symbol's rotation and mirroring. Written through the model with a
// compare-and-swap save, and only when a field moved.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/field_edits.hpp"
#include "tolvane_core/schematic/named_part.hpp"
#include "tolvane_core/schematic/target_error.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_schematic_editor/library.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tools/sch_components/component_tools.hpp"

namespace tolvane::core::sch_components {

Result<SymbolsRequest> read_symbols_request(const json& args) {
  SymbolsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.references, text_list_arg(args, "references", ListRefusal::SkipOthers));
  TOLVANE_ASSIGN_OR_RETURN(request.dry_run, flag_arg(args, "dry_run", false, FlagRefusal::UseFallback));
  return request;
}

namespace {

// What the reset did to each field, as "<reference>.<field>".
struct FieldResets {
  json moved = json::array();
  json unchanged = json::array();
  json no_anchor = json::array();
  json no_property = json::array();
};

// The symbol's Reference and Value put back where its library symbol has
// them, turned and mirrored with the symbol, their text upright.
void reset_symbol_fields(schematic::SchematicSymbol& symbol, const std::string& reference,
                         const schematic::LibFieldPlacement& placement, FieldResets& out) {
  const double theta = symbol.at.angle.value_or(0.0) * 3.141592653589793 / 180.0;
  const double c = std::cos(theta), s = std::sin(theta);
  const bool mirror_x = symbol.mirror && symbol.mirror->find('x') != std::string::npos;
  const bool mirror_y = symbol.mirror && symbol.mirror->find('y') != std::string::npos;
  for (const char* field : {"Reference", "Value"}) {
    const std::string entry = reference + "." + field;
    const auto& anchor = std::string_view(field) == "Reference" ? placement.reference_at : placement.value_at;
    if (!anchor) {
      out.no_anchor.push_back(entry);
      continue;
    }
    const double ax = anchor->x, ay = anchor->y, a = anchor->angle.value_or(0.0);
    double dx = ax * c - ay * s;
    double dy = -ay * c - ax * s;
    if (mirror_y) dx = -dx;
    if (mirror_x) dy = -dy;
    const double x = text::round4(symbol.at.x + dx), y = text::round4(symbol.at.y + dy);
    double angle = std::fmod(a, 180.0);
    if (angle < 0) angle += 180.0;
    auto property = std::find_if(symbol.properties.begin(), symbol.properties.end(),
                                 [&](const schematic::SymbolProperty& p) { return p.name == field; });
    if (property == symbol.properties.end()) {
      out.no_property.push_back(entry);
      continue;
    }
    (set_property_at(*property, x, y, angle) ? out.moved : out.unchanged).push_back(entry);
  }
}

}  // namespace

ToolAnswer reset_schematic_field_positions(const SymbolsRequest& request, const ServerContext&) {
  const std::filesystem::path& path = request.schematic;
  std::optional<std::set<std::string>> selection;
  if (request.references) selection.emplace(request.references->begin(), request.references->end());
  const bool dry_run = request.dry_run;

  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(path));
  std::optional<sexp::SexpTree> tree;
  auto model = read_sheet_model(path, std::move(text), tree);
  if (!model) return std::unexpected(schematic::to_error(std::move(model).error()));

  // The parts asked, by the designators KiCad reads (on a KiCad 6 sheet, the
  // root's table's), each unit under the designator it was asked by; every
  // part when none is asked, each under the designator KiCad reads for it.
  std::map<std::string, std::string> asked_by_uuid;
  std::set<std::string> not_found;
  std::map<std::string, std::string> read_as;
  if (tree) {
    const SheetDesignReading design = sheet_design_reading(path, tree->root());
    for (const UseReading& r : design.table) read_as.try_emplace(r.uuid, r.reference);
    if (selection) {
      const NamedParts parts(design.project, tree->root(), design.table);
      PartsNamedOnce named_once;
      for (const std::string& reference : *selection) {
        auto named = parts.units(reference);
        if (!named) return std::unexpected(target_refused(named.error()));
        if (auto twice = named_once.add(reference, std::span<const NamedUnit>(*named)))
          return std::unexpected(target_refused(*twice));
        if (named->empty()) not_found.insert(reference);
        for (const NamedUnit& u : *named)
          if (u.item.uuid) asked_by_uuid.emplace(*u.item.uuid, reference);
      }
    }
  } else if (selection) {
    not_found = *selection;
  }

  std::map<std::string, schematic::LibFieldPlacement> anchors;
  for (const auto& s : model->symbols)
    if (!anchors.contains(s.lib_id)) anchors.emplace(s.lib_id, schematic::lib_symbol_attributes(*model, s.lib_id));

  FieldResets resets;
  for (auto& symbol : model->symbols) {
    std::string reference;
    if (tree) {
      auto asked = asked_by_uuid.find(symbol.uuid);
      if (selection && asked == asked_by_uuid.end()) continue;
      if (asked != asked_by_uuid.end()) {
        reference = asked->second;
      } else if (auto read = read_as.find(symbol.uuid); read != read_as.end()) {
        reference = read->second;
      }
    }
    if (reference.empty()) {
      // A part the table does not name (a later format), or a text whose
      // tree the model does not read alike: by its Reference field.
      auto reference_view = schematic::symbol_reference(symbol);
      if (!reference_view) continue;
      reference = std::string(*reference_view);
      if (selection && !selection->contains(reference)) continue;
      not_found.erase(reference);
    }
    reset_symbol_fields(symbol, reference, anchors.at(symbol.lib_id), resets);
  }

  if (!dry_run && !resets.moved.empty()) {
    if (auto saved = schematic::save_schematic(*model); !saved) {
      if (auto uncertain = uncertain_write_refusal("reset_schematic_field_positions", path, saved.error()))
        return std::unexpected(std::move(*uncertain));
      return std::unexpected(schematic::to_error(std::move(saved).error()));
    }
  }
  return json_text_result(json{{"moved_count", resets.moved.size()},
                               {"moved", std::move(resets.moved)},
                               {"unchanged", std::move(resets.unchanged)},
                               {"no_library_anchor", std::move(resets.no_anchor)},
                               {"no_property", std::move(resets.no_property)},
                               {"not_found", std::vector<std::string>(not_found.begin(), not_found.end())},
                               {"dry_run", dry_run}});
}

}  // namespace tolvane::core::sch_components
