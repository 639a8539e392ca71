// batch_edit_schematic_components: field values set on every placed unit of
// many references in one write. Each assignment sees the ones before it, and
// is all or nothing over the units of its reference. The assignments edit a
// working copy item by item, so a batch of thousands costs one pass over the
// sheet, not one per assignment.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/field_edits.hpp"
#include "tolvane_core/schematic/part_units.hpp"
#include "tolvane_core/schematic/pin_changes.hpp"
#include "tolvane_core/tools/pin_change_answer.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_core/schematic/named_part.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/sheet_working_copy.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tools/sch_batch/batch_tools.hpp"

namespace tolvane::core::sch_batch {
namespace {

constexpr std::string_view kOperation = "batch_edit_schematic_components";

// The sheet text under edit: a working copy of its items when they can be
// listed, else the whole text (each assignment then rewrites it). The
// text's tree, where it parsed, lists the items without parsing it again.
class WorkingSheet {
 public:
  WorkingSheet(const std::string& text, std::optional<sexp::SexpNode> root)
      : whole_(text), form_(sheet_form(text)) {
    if (root)
      if (auto copy = sexp::SheetWorkingCopy::open(text, *root)) {
        copy_.emplace(std::move(*copy));
        index_.emplace(copy_->base(), *root);
        return;
      }
    if (auto copy = sexp::SheetWorkingCopy::open(text)) {
      copy_.emplace(std::move(*copy));
      index_.emplace(copy_->base());
    }
  }

  // Whether some unit of the reference opens a property of that name. With
  // `only`, the units are those of these uuids among the units that show the
  // Reference (the part a KiCad 6 table names, whose field others share).
  bool has_property(std::string_view reference, std::string_view name, const std::vector<std::string>* only) const {
    const std::string needle = "(property \"" + std::string(name) + "\" \"";
    auto holds = [&](std::string_view unit) {
      const std::size_t hit = unit.find(needle);
      return hit != std::string_view::npos && unit.find('"', hit + needle.size()) != std::string_view::npos;
    };
    if (!copy_) {
      for (const sexp::Span& s : symbol_spans_by_reference(whole_, reference))
        if (holds(std::string_view(whole_).substr(s.begin, s.end - s.begin))) return true;
      return false;
    }
    for (const PlacedUnit& u : units(reference, only))
      if (holds(copy_->item_text(u.item))) return true;
    return false;
  }

  Result<PropertyEdit> assign(std::string_view reference, const FieldAssignment& a,
                              const std::vector<std::string>* only) {
    if (!copy_) {
      if (only) return fail("'" + std::string(reference) + "' cannot be told apart from other parts here");
      auto edit = edit_symbol_properties_text(whole_, reference, a.name, a.value, a.may_create, form_);
      if (edit) whole_ = edit->text;
      return edit;
    }
    const std::vector<PlacedUnit> units = this->units(reference, only);
    if (units.empty()) return fail("symbol '" + std::string(reference) + "' not found in this schematic");
    PropertyEdit total;
    std::vector<std::string> texts;
    texts.reserve(units.size());
    for (const PlacedUnit& u : units) {
      TOLVANE_ASSIGN_OR_RETURN(auto edit, (edit_symbol_properties_text(copy_->item_text(u.item), reference, a.name, a.value, a.may_create, form_)));
      total.replaced += edit.replaced;
      total.added += edit.added;
      texts.push_back(std::move(edit.text));
    }
    for (std::size_t i = 0; i < units.size(); ++i) copy_->set_item_text(units[i].item, std::move(texts[i]));
    return total;
  }

  std::string text() const { return copy_ ? copy_->text() : whole_; }

 private:
  std::vector<PlacedUnit> units(std::string_view reference, const std::vector<std::string>* only) const {
    std::vector<PlacedUnit> out = index_->units(reference);
    if (only)
      std::erase_if(out, [&](const PlacedUnit& u) {
        const std::string_view text = copy_->item_text(u.item);
        return std::none_of(only->begin(), only->end(), [&](const std::string& uuid) {
          return sexp::find_uuid_clause(text, uuid).has_value();
        });
      });
    return out;
  }

  std::string whole_;
  SheetForm form_;
  std::optional<sexp::SheetWorkingCopy> copy_;
  std::optional<PlacedUnitIndex> index_;
};

json sorted_names(const std::set<std::string>& names) {
  json out = json::array();
  for (const std::string& n : names) out.push_back(n);
  return out;
}

}  // namespace

Result<FieldEditsRequest> read_field_edits(const json& args) {
  FieldEditsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  auto edits = args.find("edits");
  if (edits == args.end() || !edits->is_array()) return std::unexpected(refuse_text("Missing 'edits' array"));
  TOLVANE_ASSIGN_OR_RETURN(const bool create_missing,
                           flag_arg(args, "create_missing", false, FlagRefusal::Invalid));
  for (const json& spec : *edits) {
    FieldEdit& edit = request.edits.emplace_back();
    auto reference_it = spec.is_object() ? spec.find("reference") : spec.end();
    if (!spec.is_object() || reference_it == spec.end() || !reference_it->is_string()) continue;
    edit.reference = reference_it->get<std::string>();
    const std::string& reference = *edit.reference;
    for (auto [key, name] : {std::pair{"value", "Value"}, std::pair{"footprint", "Footprint"}})
      if (auto v = spec.find(key); v != spec.end() && v->is_string())
        edit.assignments.push_back(FieldAssignment{name, v->get<std::string>(), false});
    if (auto fields = spec.find("fields"); fields != spec.end() && !fields->is_null()) {
      if (!fields->is_object()) {
        edit.errors.push_back("'fields' for '" + reference + "' must be an object");
      } else {
        // Ascending byte order of the names, whatever order the client used.
        std::map<std::string, const json*> ordered;
        for (auto it = fields->begin(); it != fields->end(); ++it) ordered.emplace(it.key(), &it.value());
        for (const auto& [name, value] : ordered) {
          if (!value->is_string()) {
            edit.errors.push_back("Field '" + name + "' on '" + reference + "' must have a string value");
          } else if (name == "Reference") {
            edit.errors.push_back("Field 'Reference' on '" + reference + "' cannot be edited through 'fields'");
          } else {
            const bool built_in = name == "Value" || name == "Footprint" || name == "Datasheet";
            edit.assignments.push_back(FieldAssignment{name, value->get<std::string>(), create_missing && !built_in});
          }
        }
      }
    }
  }
  return request;
}

Result<CallToolResult> batch_edit_schematic_components(const FieldEditsRequest& request, const ServerContext&) {
  const std::string& path = request.schematic;

  TOLVANE_ASSIGN_OR_RETURN(auto expected, sexp::read_document(platform::utf8_path(path)));
  // One parse of the text serves the working copy's items, the table's
  // design and the parts' names.
  auto tree = sexp::sexp_parse(expected);
  WorkingSheet sheet(expected, tree ? std::optional(tree->root()) : std::nullopt);
  json errors = json::array();
  json updated = json::array();
  std::set<std::pair<std::string, std::string>> assigned;
  std::size_t updated_copies = 0, created_copies = 0;
  bool names_nets = false;
  // A KiCad 6 design keeps each use's value and footprint in its root's
  // table of part uses: what KiCad reads changes there, with the fields.
  // The design's files the table's read parses serve the naming of the
  // nets before and after the edits.
  auto held = std::make_shared<schematic::ParsedSchematicFiles>();
  auto table_design = tree ? use_table_design(platform::utf8_path(path), expected, tree->root(), held)
                           : use_table_design(platform::utf8_path(path), expected);
  if (!table_design)
    return error_text_result("'" + path +
                             "' is in KiCad 6's format (20211123 or before), whose parts' values and footprints KiCad "
                             "reads from the root sheet's table of part uses, and that table could not be read: " +
                             table_design.error().message() + "; nothing was changed");
  std::map<std::string, UseTableChange> table_changes;
  // The part each reference names, as KiCad reads the sheet (on a KiCad 6
  // sheet, by its designators in the root's table): one that names several
  // parts is refused.
  TOLVANE_TRY(tree);
  const std::vector<UseReading> readings =
      *table_design ? use_table_readings(**table_design, platform::utf8_path(path), tree->root())
                    : std::vector<UseReading>{};
  const NamedParts parts(sheet_project(platform::utf8_path(path), tree->root()), tree->root(), readings);
  PartsNamedOnce named_once;

  for (const FieldEdit& edit : request.edits) {
    if (!edit.reference) {
      errors.push_back("Missing 'reference' in edit spec");
      continue;
    }
    const std::string& reference = *edit.reference;
    auto named = parts.units(reference);
    if (!named) {
      errors.push_back(several_parts_text(named.error()));
      continue;
    }
    if (auto twice = named_once.add(reference, std::span<const NamedUnit>(*named)))
      return std::unexpected(target_refused(*twice));
    // The Reference the part's units show, which the edits find them by; on
    // a KiCad 6 sheet it may be another use's, or one other parts show too.
    const std::string shown = named->empty() ? reference : named->front().item.reference;
    std::vector<std::string> uuids;
    for (const NamedUnit& u : *named)
      if (u.item.uuid) uuids.push_back(*u.item.uuid);
    const std::vector<std::string>* only = shown != reference ? &uuids : nullptr;
    for (const std::string& e : edit.errors) errors.push_back(e);
    const std::vector<FieldAssignment>& assignments = edit.assignments;

    // A part whose units may stand on other sheets too: this tool writes
    // one sheet, so it leaves such a part, saying so, rather than its units
    // disagreeing.
    if (!assignments.empty() && std::any_of(named->begin(), named->end(), [&](const NamedUnit& u) {
          return u.item.uuid && has_several_units(tree->root(), u.item);
        }))
      if (auto refusal = one_sheet_edit_refusal(platform::utf8_path(path), tree->root(), uuids, reference,
                                                kOperation)) {
        errors.push_back(reference + ": " + *refusal);
        continue;
      }
    json changes = json::array();
    json records = json::array();
    std::set<std::string> updated_fields, created_fields;
    for (const FieldAssignment& a : assignments) {
      if (!assigned.emplace(reference, a.name).second) {
        errors.push_back("Duplicate assignment for field '" + a.name + "' on '" + reference + "'");
        continue;
      }
      if (!a.may_create && !sheet.has_property(shown, a.name, only)) {
        errors.push_back("Field '" + a.name + "' not found on '" + reference + "'");
        continue;
      }
      auto edit = sheet.assign(shown, a, only);
      if (!edit) {
        errors.push_back(std::move(edit).error().message());
        continue;
      }
      if (*table_design && (a.name == "Value" || a.name == "Footprint")) {
        UseTableChange& change = table_changes[reference];
        change.unit_uuids = uuids;
        (a.name == "Value" ? change.value : change.footprint) = a.value;
      }
      // A power symbol's Value names its net, a part's Reference the nets
      // its pins alone make.
      names_nets = names_nets || (a.name == "Value" && shown.starts_with('#')) || a.name == "Reference";
      if (edit->replaced > 0) updated_fields.insert(a.name);
      if (edit->added > 0) created_fields.insert(a.name);
      const std::size_t units = edit->replaced + edit->added;
      changes.push_back(a.name + " \u2192 " + a.value + (units < 2 ? "" : " (" + std::to_string(units) + " units)"));
      records.push_back(json{{"name", a.name},
                             {"value", a.value},
                             {"updated_units", edit->replaced},
                             {"created_units", edit->added}});
      updated_copies += edit->replaced;
      created_copies += edit->added;
    }
    if (!changes.empty())
      updated.push_back(json{{"reference", reference},
                             {"changes", std::move(changes)},
                             {"fields", std::move(records)},
                             {"updated_fields", sorted_names(updated_fields)},
                             {"created_fields", sorted_names(created_fields)}});
  }

  if (!table_changes.empty()) {
    std::vector<UseTableChange> changes;
    for (auto& [reference, change] : table_changes) changes.push_back(std::move(change));
    TOLVANE_ASSIGN_OR_RETURN(auto writes, use_table_writes(**table_design, platform::utf8_path(path), expected, sheet.text(), changes));
    if (auto committed = commit_use_table_writes(**table_design, std::move(writes)); !committed)
      return std::unexpected(
          uncertain_write_refusal(kOperation, committed.error()).value_or(std::move(committed).error()));
  } else if (auto written = sheet.text() == expected
                                ? Status{}
                                : sexp::write_document_if_unchanged(platform::utf8_path(path),
                                                                    sexp::DocumentKind::schematic, expected,
                                                                    sheet.text());
             !written) {
    return std::unexpected(uncertain_write_refusal(kOperation, written.error()).value_or(std::move(written).error()));
  }
  std::optional<std::vector<PinNetChange>> nets_changed = std::vector<PinNetChange>{};
  if (names_nets && tree) {
    nets_changed = std::nullopt;
    if (auto after = sexp::sexp_parse(sheet.text()))
      nets_changed = pin_net_changes(platform::utf8_path(path), tree->root(), after->root(), *held);
  }
  const std::size_t count = updated.size();
  return json_text_result(json{{"updated_count", count},
                               {"updated_unit_copies", updated_copies},
                               {"created_unit_copies", created_copies},
                               {"updated", std::move(updated)},
                               {"errors", std::move(errors)},
                               {"nets_changed", pin_net_rows(nets_changed)}});
}

}  // namespace tolvane::core::sch_batch
