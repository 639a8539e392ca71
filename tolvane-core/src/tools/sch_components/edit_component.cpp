#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <utility>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/pin_changes.hpp"
#include "tolvane_core/schematic/component_commit.hpp"
#include "tolvane_core/schematic/design_designators.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_core/schematic/field_edits.hpp"
#include "tolvane_core/schematic/part_units.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/readback.hpp"
#include "tolvane_core/schematic/target_error.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/command_builders.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/schematic_command.hpp"
#include "schematic/sheet_tree.hpp"
#include "tools/sch_components/component_edit.hpp"

namespace tolvane::core {

namespace {

constexpr std::string_view kOperation = "edit_schematic_component";

using text::ascii_lower;

// The placed unit the field placements apply to: none given is none; a
// given one is a whole number from 1.
Result<std::optional<std::uint32_t>> placement_unit(const json& args) {
  if (auto it = args.find("unit"); it == args.end() || it->is_null()) return std::nullopt;
  TOLVANE_ASSIGN_OR_RETURN(const std::uint64_t unit, count_arg(args, "unit", 0));
  if (unit == 0) return std::unexpected(refuse_argument("unit", "expected a positive integer unit number"));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(unit));
}

struct EditState {
  std::string reference;         // as asked, for messages and the command label
  std::string locate_reference;  // the Reference the text editors find the units by
  std::string text;              // the working text
  SheetForm form;                // of the whole sheet, the working text being a part of it
  // A KiCad 6 use renamed in the root's table alone: the part's Reference
  // field names another use, or none.
  std::optional<std::string> table_rename;
  std::vector<std::string> changes;
  std::vector<std::string> errors;
  std::map<std::string, std::string> requested;
  std::vector<FieldPlacementRequest> placements;
  // The new designator, once the rename is made.
  std::optional<std::string> renamed_to;
};

void set_property(EditState& s, const std::string& property, const std::string& value, const char* label) {
  auto edited = edit_symbol_properties_text(s.text, s.locate_reference, property, value, false, s.form);
  if (!edited) {
    s.errors.push_back(std::string(label) + ": " + edited.error());
    return;
  }
  s.text = std::move(edited->text);
  s.requested[property] = value;
  s.changes.push_back(std::string(label) + " \u2192 " + value + " (" + std::to_string(edited->replaced) + " unit(s))");
}

// The number rounded to 4 decimals; none for null or absent; an error for
// anything else.
std::expected<std::optional<double>, std::monostate> placement_number(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::optional<double>{};
  if (!it->is_number()) return std::unexpected(std::monostate{});
  return std::optional<double>(round4(it->get<double>()));
}

// The model's symbols among which a part already holding `name` must be:
// those that carry the name as a text anywhere; none when the name is one
// whose spelling in the file might differ (an escape) or the model reads a
// candidate otherwise than the tree stands, and the whole model decides.
std::optional<std::vector<schematic::SchematicSymbol>> symbols_naming(const SheetTree& sheet, std::string_view name) {
  for (char c : name)
    if (c == '\\' || c == '"' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  std::vector<schematic::SchematicSymbol> out;
  bool head = true;
  for (sexp::SexpNode item : sheet.root()) {
    if (std::exchange(head, false) || !item.is_list() || !item.has_head("symbol")) continue;
    bool names = false;
    for (sexp::SexpNode n : item.preorder())
      if (n.is_text() && n.text() == name) {
        names = true;
        break;
      }
    if (!names) continue;
    auto node = model_node_of(sheet, item);
    if (!node) return std::nullopt;
    // One the model does not read as a symbol it keeps raw: no part.
    if (auto symbol = schematic::symbol_from_node(*node)) out.push_back(std::move(*symbol));
  }
  return out;
}

// The sheet as written, loaded and held against the expectation; a failure
// is uncertain, since the file has been replaced.
Result<std::vector<json>> committed_read_back(const std::filesystem::path& path,
                                              const ComponentExpectation& expectation) {
  auto model = load_schematic_checked(path);
  if (!model)
    return std::unexpected(readback_uncertain(
        std::string(kOperation), path, "The committed schematic could not be loaded: " + model.error().message()));
  auto verified = check_component_expectations(path, *model, {expectation}, "post-commit");
  if (!verified)
    return std::unexpected(
        readback_uncertain(std::string(kOperation), path, readback_failure_message(verified.error())));
  return verified;
}

// The sheet's edit and the root table's, proven on the edited sheet before
// either file is written and read back after.
Result<std::vector<json>> commit_with_use_table(const std::filesystem::path& path, std::string_view text_as_read,
                                                const schematic::DesignInstances& design, std::string edited,
                                                const UseTableChange& change,
                                                const ComponentExpectation& expectation,
                                                std::optional<sexp::SexpNode> tree) {
  TOLVANE_ASSIGN_OR_RETURN(auto writes, use_table_writes(design, path, text_as_read, std::move(edited), {change}, tree));
  std::string sheet_after(text_as_read);
  for (const sexp::JournalEntry& w : writes)
    if (w.path == path) sheet_after = w.replacement;
  auto proven = check_prospective_model(path, sheet_after, {expectation});
  if (!proven) return std::unexpected(std::move(proven).error());
  TOLVANE_TRY(commit_use_table_writes(design, std::move(writes)));
  // The sheet read back as the text proven above, byte for byte, reads as
  // it did; anything else is read and proven again. Both files are replaced
  // by now: a read-back that fails leaves the change standing, never a
  // plain "nothing happened".
  if (auto back = sexp::read_document(path); back && *back == sheet_after) return proven;
  return committed_read_back(path, expectation);
}

// The edit of a part whose units stand on several sheets: every sheet's
// units changed as this sheet's were (and the root's table of a KiCad 6
// design), proven on the prospective texts, written in one transaction and
// read back. `other_files` gets each other sheet and its units changed.
Result<std::vector<json>> commit_across_sheets(
    const std::filesystem::path& path, std::string_view text_as_read, std::string edited, const std::string& reference,
    const UnitsElsewhere& elsewhere, const PartUnitsChange& change,
    const std::optional<schematic::DesignInstances>& table, const UseTableChange& table_change,
    const ComponentExpectation& expectation, json& other_files) {
  const auto refuse = [&](const std::string& why) -> Result<std::vector<json>> {
    std::string where = sheet_list(elsewhere.others);
    if (!elsewhere.here.empty()) where += (where.empty() ? "" : " and ") + std::string("this sheet");
    return std::unexpected(refuse_text(
        "The change of '" + reference + "' must reach the units of " + text::joined(elsewhere.spread.parts, ", ") +
        " on " + where + " too, which KiCad reads as the same part" + (elsewhere.spread.parts.size() > 1 ? "s" : "") +
        ", and cannot reach every one of them: " + why + ". Nothing was changed."));
  };
  if (!elsewhere.here.empty()) {
    auto more = change_part_units_text(edited, elsewhere.here, elsewhere.here_asked, change);
    if (!more) return refuse(platform::display_path(path) + ": " + more.error());
    edited = std::move(*more);
  }
  struct Other {
    std::filesystem::path file;
    std::string text, edited;
    const PartUnitsInFile* units;
  };
  std::vector<Other> others;
  for (const PartUnitsInFile& f : elsewhere.others) {
    auto text = sexp::read_document(f.file);
    if (!text) return refuse(platform::display_path(f.file) + ": " + text.error().message());
    auto changed = change_part_units_text(*text, f.uuids, f.asked, change);
    if (!changed) return refuse(platform::display_path(f.file) + ": " + changed.error());
    others.push_back({f.file, std::move(*text), std::move(*changed), &f});
  }
  std::vector<sexp::JournalEntry> writes;
  if (table) {
    std::vector<SheetPartChanges> sheets;
    UseTableChange here = table_change;
    here.unit_uuids.insert(here.unit_uuids.end(), elsewhere.here.begin(), elsewhere.here.end());
    sheets.push_back({path, std::string(text_as_read), edited, {here}});
    for (const Other& o : others) {
      UseTableChange there = table_change;
      there.unit_uuids = o.units->uuids;
      sheets.push_back({o.file, o.text, o.edited, {there}});
    }
    TOLVANE_ASSIGN_OR_RETURN(auto planned, use_table_writes(*table, std::move(sheets)));
    writes = std::move(planned);
  } else {
    if (edited != text_as_read) writes.push_back({path, std::string(text_as_read), edited});
    for (const Other& o : others)
      if (o.edited != o.text) writes.push_back({o.file, o.text, o.edited});
  }
  // The prospective texts proven before anything is written.
  TOLVANE_TRY(check_prospective_model(path, edited, {expectation}));
  const auto problem_in = [&](const std::string& text, const PartUnitsInFile& units) -> std::optional<std::string> {
    if (auto model = schematic::parse_schematic_document(units.file, text); !model)
      return "it is not readable: " + model.error().message();
    auto tree = sexp::sexp_parse(text);
    if (!tree) return "it is not readable: " + tree.error().message();
    return part_units_problem(tree->root(), units.uuids, units.asked, change);
  };
  for (const Other& o : others)
    if (auto problem = problem_in(o.edited, *o.units))
      return refuse(platform::display_path(o.file) + " as it would be written: " + *problem);
  TOLVANE_TRY(commit_sheet_writes(std::move(writes)));
  // Every file is replaced by now: a read-back that fails leaves the change
  // standing, never a plain "nothing happened".
  auto verified = committed_read_back(path, expectation);
  if (!verified) return verified;
  other_files = json::array();
  for (const Other& o : others) {
    auto text = sexp::read_document(o.file);
    std::optional<std::string> problem = text ? problem_in(*text, *o.units) : std::optional<std::string>(text.error().message());
    if (problem)
      return std::unexpected(readback_uncertain(std::string(kOperation), o.file,
                                                "The committed schematic does not show the change: " + *problem));
    other_files.push_back(json{{"schematic", platform::display_path(o.file)}, {"units", o.units->uuids.size()}});
  }
  return verified;
}

}  // namespace

Result<ComponentEditRequest> read_component_edit_request(const json& args) {
  ComponentEditRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.reference, text_arg(args, "reference", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.new_reference, optional_filled_text_arg(args, "new_reference"));
  TOLVANE_ASSIGN_OR_RETURN(request.value, optional_text_arg(args, "value"));
  TOLVANE_ASSIGN_OR_RETURN(request.footprint, optional_text_arg(args, "footprint"));
  TOLVANE_ASSIGN_OR_RETURN(request.datasheet, optional_text_arg(args, "datasheet"));
  if (auto it = args.find("fields"); it != args.end() && it->is_object()) request.fields = *it;
  if (auto it = args.find("field_placements"); it != args.end() && it->is_object()) {
    request.field_placements = *it;
    request.unit = placement_unit(args);
  }
  return request;
}

Result<CallToolResult> edit_schematic_component_body(const ComponentEditRequest& request, const ServerContext&) {
  const std::filesystem::path& path = request.schematic;

  TOLVANE_ASSIGN_OR_RETURN(auto read, sexp::read_document(path));
  const std::string text_as_read = std::move(read);

  // The sheet's tree, where it decides what the edit needs: the component's
  // units and the parts that might already hold a new reference, without
  // reading the whole model.
  const std::optional<SheetTree> sheet = read_sheet_tree(path, text_as_read);

  // A KiCad 6 design keeps what KiCad reads of each use of a part in its
  // root's table: a reference, value or footprint change is written there
  // too, in one transaction with the sheet's own fields.
  // The design's files the table's read parses serve the naming of the
  // nets before and after the edit.
  auto held = std::make_shared<schematic::ParsedSchematicFiles>();
  auto table_design =
      sheet ? use_table_design(path, text_as_read, sheet->root(), held) : use_table_design(path, text_as_read);
  if (!table_design)
    return error_text_result("'" + platform::display_path(path) +
                             "' is in KiCad 6's format (20211123 or before), whose parts' references, values and "
                             "footprints KiCad reads from the root sheet's table of part uses, and that table could "
                             "not be read: " + table_design.error().message() + "; nothing was changed");

  EditState s;
  s.reference = request.reference;
  s.locate_reference = s.reference;
  s.form = sheet_form(text_as_read);

  auto found = sheet ? component_mutation_readback(path, sheet->root(), sheet->items, s.reference,
                                                   *table_design ? &**table_design : nullptr)
                     : component_mutation_readback(path, text_as_read, s.reference);
  // A refusal other than the part's absence is worded by the look-up in the text.
  if (!found && sheet && !found.error().is_absent())
    found = component_mutation_readback(path, text_as_read, s.reference);
  if (!found) return std::unexpected(target_refused(found.error()));
  // Asked by the reference of another use of its sheet, the symbol is found
  // by the Reference it shows.
  s.locate_reference = found->reference;
  const bool other_use = found->reference != s.reference;
  const std::optional<std::string>& new_reference_arg = request.new_reference;
  // The units' Reference, which the text editors find them by, may stand
  // on parts the reference does not name (an unannotated "R?" named by its
  // designator in the root's table): the edits then run on the units alone,
  // never on the whole sheet.
  std::optional<sexp::SexpTree> own_tree;
  if (!sheet)
    if (auto parsed = sexp::sexp_parse(text_as_read)) own_tree.emplace(std::move(*parsed));
  const std::optional<sexp::SexpNode> sheet_root =
      sheet ? std::optional(sheet->root()) : own_tree ? std::optional(own_tree->root()) : std::nullopt;
  const bool field_shared = [&] {
    std::set<std::string_view> own;
    for (const SymbolPlacementRequest& u : found->units) own.insert(u.uuid);
    if (!sheet_root) return true;
    for (sexp::SexpNode n : sexp::sexp_children_named(*sheet_root, "symbol"))
      if (sexp::symbol_property_text(n, "Reference") == s.locate_reference &&
          !own.contains(sexp::sexp_child_value(n, "uuid").value_or("")))
        return true;
    return false;
  }();
  // The edits run on the units alone where that makes the same edit.
  std::optional<UnitsExcerpt> excerpt;
  if (sheet) {
    std::vector<std::string> searched;
    if (!field_shared) searched.push_back(s.locate_reference);
    if (new_reference_arg) searched.push_back(*new_reference_arg);
    std::vector<sexp::Span> spans;
    for (const SymbolPlacementRequest& u : found->units)
      if (auto it = sheet->items.find(u.uuid); it != sheet->items.end())
        spans.push_back({it->second.node.span().start, it->second.node.span().end});
    if (spans.size() == found->units.size()) excerpt = units_excerpt(text_as_read, std::move(spans), searched);
  }
  if (field_shared && !excerpt)
    return std::unexpected(target_refused(target_error_with_reason(
        path, "component " + s.reference + " shows the Reference " + s.locate_reference +
                  " that other parts show too, and its units cannot be edited apart from them")));

  const json* fields = request.fields ? &*request.fields : nullptr;
  const json* placements = request.field_placements ? &*request.field_placements : nullptr;
  std::optional<std::uint32_t> unit;
  // The edits, in the order asked; an answer ends the call unwritten.
  auto run_edits = [&](EditState& s) -> std::optional<Result<CallToolResult>> {
    // ---- rename ----
    if (new_reference_arg) {
      const std::string& new_reference = *new_reference_arg;
      std::optional<std::vector<schematic::SchematicSymbol>> holders;
      if (sheet) holders = symbols_naming(*sheet, new_reference);
      if (!holders) {
        auto model = schematic::parse_schematic_document(path, text_as_read);
        if (!model) return std::unexpected(schematic::to_error(std::move(model).error()));
        holders = std::move(model->symbols);
      }
      std::vector<std::string> own;
      for (const SymbolPlacementRequest& unit : found->units) own.push_back(unit.uuid);
      // Each unit meets the unit of its number of a part that holds the
      // reference: the part is one reason, whatever the count of units.
      std::vector<const schematic::SchematicSymbol*> collisions;
      for (const SymbolPlacementRequest& unit : found->units)
        for (const schematic::SchematicSymbol* c :
             reference_holders(*holders, own, unit.instances, unit.lib_id, new_reference, unit.unit))
          if (std::find(collisions.begin(), collisions.end(), c) == collisions.end()) collisions.push_back(c);
      if (!collisions.empty())
        return std::unexpected(reference_conflict_refusal(kOperation, new_reference,
                                                          held_reference_texts(collisions, new_reference),
                                                          "new_reference"));
      // Nor may any other sheet, or another use of this one, show it: a
      // designator stands once in the design.
      if (sheet_root) {
        const DesignDesignators designators =
            DesignDesignators::of_design(sheet_project(path, *sheet_root), {{path, *sheet_root}},
                                         *table_design ? &**table_design : nullptr);
        auto elsewhere =
            designators.rename_conflicts(s.reference, new_reference, own, found->units.front().lib_id, path);
        if (!elsewhere.empty())
          return std::unexpected(designator_held_refusal(kOperation, new_reference, elsewhere, "new_reference"));
      }

      const std::string saved_text = s.text;
      const std::size_t saved_changes = s.changes.size();
      const auto saved_requested = s.requested;
      if (other_use && *table_design) {
        // A KiCad 6 part carries no records: the asked use's reference is
        // its entry of the root's table, written with the sheet.
        s.table_rename = new_reference;
        s.changes.push_back("reference in the root's table \u2192 " + new_reference);
      } else if (other_use) {
        // References are per instance path: only the asked use's is renamed;
        // the Reference the symbol shows belongs to another use.
        auto instances = rename_instance_references(s.text, s.reference, new_reference, s.locate_reference);
        if (instances) {
          s.text = std::move(instances->text);
          s.renamed_to = new_reference;
          s.changes.push_back("instances reference \u2192 " + new_reference + " (" +
                              std::to_string(instances->replaced) + ")");
        } else {
          s.errors.push_back("instances reference: " + instances.error());
        }
      } else if (auto renamed =
                     edit_symbol_properties_text(s.text, s.locate_reference, "Reference", new_reference, false, s.form);
                 !renamed) {
        s.errors.push_back("Reference: " + renamed.error());
      } else {
        s.text = std::move(renamed->text);
        s.requested["Reference"] = new_reference;
        s.renamed_to = new_reference;
        s.changes.push_back("Reference \u2192 " + new_reference + " (" + std::to_string(renamed->replaced) + " unit(s))");
        if (*table_design) {
          // KiCad 6's parts carry no records of their own: the root's table
          // holds each use's reference, and is written with the sheet.
          s.locate_reference = new_reference;
        } else if (auto instances = rename_instance_references(s.text, s.reference, new_reference); instances) {
          s.text = std::move(instances->text);
          s.changes.push_back("instances reference \u2192 " + new_reference + " (" + std::to_string(instances->replaced) +
                              ")");
          s.locate_reference = new_reference;
        } else {
          s.text = saved_text;
          s.changes.resize(saved_changes);
          s.requested = saved_requested;
          s.renamed_to.reset();
          s.errors.push_back("instances reference: " + instances.error());
        }
      }
    }

    // ---- the built-in fields ----
    const std::pair<const std::optional<std::string>*, const char*> builtins[] = {
        {&request.value, "Value"}, {&request.footprint, "Footprint"}, {&request.datasheet, "Datasheet"}};
    for (const auto& [given, property] : builtins)
      if (*given) set_property(s, property, **given, property);

    // ---- custom fields ----
    if (fields) {
      for (const auto& [key, value] : fields->items()) {
        if (!value.is_string()) {
          s.errors.push_back(key + ": field values must be strings");
          continue;
        }
        if (key == "Value" || key == "Reference" || key == "Footprint" || key == "Datasheet") {
          s.errors.push_back(key + ": set this through the '" + ascii_lower(key) + "' parameter, not 'fields'");
          continue;
        }
        const std::string v = value.get<std::string>();
        auto edited = edit_symbol_properties_text(s.text, s.locate_reference, key, v, true, s.form);
        if (!edited) {
          s.errors.push_back(key + ": " + edited.error());
          continue;
        }
        s.text = std::move(edited->text);
        s.requested[key] = v;
        s.changes.push_back(key + " \u2192 " + v + " (" + std::to_string(edited->replaced) + " updated, " +
                            std::to_string(edited->added) + " added)");
      }
    }

    // ---- field placements ----
    if (placements) {
      if (!request.unit) return std::unexpected(request.unit.error());
      unit = *request.unit;
      for (const auto& [field, entry] : placements->items()) {
        if (!entry.is_object()) {
          s.errors.push_back(field + ": field_placements entries must be objects");
          continue;
        }
        FieldPlacementRequest request;
        request.field = field;
        bool failed = false;
        for (const char* key : {"x", "y", "rotation"}) {
          auto number = placement_number(entry, key);
          if (!number) {
            s.errors.push_back(field + "." + key + ": expected a number");
            failed = true;
            continue;
          }
          std::optional<double>& slot = key[0] == 'x' ? request.x : key[0] == 'y' ? request.y : request.rotation;
          slot = *number;
          if (!slot) continue;
          const auto kind = key[0] == 'r' ? sexp::ValueKind::right_angle : sexp::ValueKind::coordinate;
          if (auto problem = sexp::value_problem(kind, *slot)) {
            return invalid_argument_result("field_placements." + field + "." + key, std::move(*problem));
          }
          if (kind == sexp::ValueKind::right_angle) slot = *sexp::right_angle(*slot);
        }
        if (auto hide = entry.find("hide"); hide != entry.end() && !hide->is_null()) {
          if (!hide->is_boolean()) {
            s.errors.push_back(field + ".hide: expected true or false");
            failed = true;
          } else {
            request.hidden = hide->get<bool>();
          }
        }
        if (failed) continue;
        if (!request.x && !request.y && !request.rotation && !request.hidden) {
          s.errors.push_back(field + ": field_placements entry sets nothing \u2014 give x, y, rotation or hide");
          continue;
        }
        if ((request.x || request.y) && !unit && found->units.size() > 1) {
          s.errors.push_back(field + ": '" + s.reference + "' has " + std::to_string(found->units.size()) +
                             " placed units, so a field position needs 'unit' \u2014 an absolute coordinate cannot be "
                             "right for all of them");
          continue;
        }
        auto edited = edit_field_placement_text(s.text, s.locate_reference, request, unit, s.form);
        if (!edited) {
          if (!edited.error().missing)
            return error_text_result("No fields were updated on '" + s.reference + "': " + field + ": " +
                                     edited.error().message);
          s.errors.push_back(field + ": " + edited.error().message);
          continue;
        }
        s.text = std::move(edited->text);
        s.placements.push_back(std::move(request));
        s.changes.push_back(field + " placement (" + std::to_string(edited->changed) + " unit(s))");
      }
    }
    return std::nullopt;
  };
  EditState on_sheet = s;
  if (excerpt) s.text = excerpt->text;
  else s.text = text_as_read;
  if (auto answer = run_edits(s)) return std::move(*answer);
  std::optional<std::string> edited_sheet;
  if (excerpt) edited_sheet = sheet_with_units(text_as_read, *excerpt, s.text);
  if (excerpt && !edited_sheet) {
    // Never taken while the edits stay inside the units; should one not, the
    // whole text decides, unless other parts carry the units' Reference.
    if (field_shared)
      return std::unexpected(target_refused(target_error_with_reason(
          path, "the edit of " + s.reference + " reaches beyond its units, whose Reference other parts show too")));
    s = std::move(on_sheet);
    s.text = text_as_read;
    if (auto answer = run_edits(s)) return std::move(*answer);
  }
  if (!edited_sheet) edited_sheet = std::move(s.text);

  // ---- decide ----
  if (s.changes.empty()) {
    bool asked_fields = (fields && !fields->empty()) || (placements && !placements->empty());
    if (asked_fields || !s.errors.empty()) {
      std::string message = "No fields were updated on '" + s.reference + "'";
      if (!s.errors.empty()) message += ": " + text::joined(s.errors, "; ");
      return error_text_result(std::move(message));
    }
  }

  const bool unit_filter = unit.has_value() && !s.placements.empty();
  ComponentExpectation expectation = with_field_placements(component_expectation(*found, s.requested),
                                                           s.changes.empty() ? std::vector<FieldPlacementRequest>{}
                                                                             : s.placements,
                                                           unit_filter, unit.value_or(0));
  // A power symbol's Value names its net, and a part's Reference the nets
  // its pins alone make ("Net-(R1-Pad2)"): the answer names each pin of the
  // sheet whose net either changes. A rename changes nothing else, and is
  // told from the sheet as read.
  json nets_changed = json::array();
  if (sheet_root && !s.changes.empty()) {
    if (s.requested.contains("Value") && found->reference.starts_with('#')) {
      if (auto after = sexp::sexp_parse(*edited_sheet))
        nets_changed = pin_net_rows(pin_net_changes(path, *sheet_root, after->root(), *held));
    } else if (s.renamed_to) {
      std::set<std::string> units;
      for (const SymbolPlacementRequest& u : found->units) units.insert(u.uuid);
      nets_changed = pin_net_rows(pin_net_changes_of_rename(path, *sheet_root, units, *s.renamed_to, *held));
    }
  }
  json record;
  json other_sheets;
  std::vector<std::string> parts_reached;
  if (!s.changes.empty()) {
    std::vector<std::string> uuids;
    for (const SymbolPlacementRequest& u : found->units) {
      auto checked = sexp::require_item_uuid(u.uuid);
      if (!checked)
        return std::unexpected(target_refused(
            SchematicTargetError::unresolved("component " + found->reference, checked.error().message())));
      uuids.push_back(*checked);
    }
    const std::string label = "Edit " + s.reference;
    Result<std::vector<json>> committed;
    UseTableChange table_change;
    if (*table_design) {
      table_change.unit_uuids = uuids;
      if (auto r = s.requested.find("Reference"); r != s.requested.end()) {
        table_change.from = s.reference;
        table_change.to = r->second;
      } else if (s.table_rename) {
        table_change.from = s.reference;
        table_change.to = s.table_rename;
      }
      if (auto v = s.requested.find("Value"); v != s.requested.end()) table_change.value = v->second;
      if (auto f = s.requested.find("Footprint"); f != s.requested.end()) table_change.footprint = f->second;
    }
    // A part whose units stand on other sheets too: every unit changes, or
    // none does.
    std::optional<UnitsElsewhere> elsewhere;
    if (!s.requested.empty() || s.renamed_to) {
      std::optional<sexp::SexpTree> parsed;
      if (!sheet)
        if (auto tree = sexp::sexp_parse(text_as_read)) parsed.emplace(std::move(*tree));
      std::expected<std::optional<UnitsElsewhere>, std::string> units = std::nullopt;
      const bool fields = std::any_of(s.requested.begin(), s.requested.end(),
                                      [](const auto& r) { return r.first != "Reference"; });
      if (sheet || parsed)
        units = units_elsewhere(path, sheet ? sheet->root() : parsed->root(), uuids, s.reference, fields,
                                *table_design ? &**table_design : nullptr);
      if (!units)
        return error_text_result("'" + s.reference + "' may have units on other sheets of its design, and they "
                                 "could not be read: " + units.error() + ". Nothing was changed.");
      elsewhere = std::move(*units);
    }
    if (elsewhere) {
      PartUnitsChange change;
      for (const auto& [name, value] : s.requested) {
        if (name == "Reference") continue;
        const bool builtin = name == "Value" || name == "Footprint" || name == "Datasheet";
        (builtin ? change.fields : change.added).emplace_back(name, value);
      }
      if (s.renamed_to) change.rename = std::pair{s.reference, *s.renamed_to};
      change.records = !*table_design;
      committed = commit_across_sheets(path, text_as_read, *edited_sheet, s.reference, *elsewhere, change,
                                       *table_design, table_change, expectation, other_sheets);
      if (elsewhere->spread.parts.size() > 1) parts_reached = elsewhere->spread.parts;
    } else if (table_change.to || table_change.value || table_change.footprint) {
      committed = commit_with_use_table(path, text_as_read, **table_design, *edited_sheet, table_change, expectation,
                                        sheet_root);
    } else if (std::optional<InPlaceChanges> in_place =
                   // The units were edited in place: their new texts are
                   // found where they stood, and only they are read again.
                   sheet ? in_place_changes(*sheet, *edited_sheet, uuids) : std::nullopt) {
      committed = commit_in_place_with_readback(path, *sheet, std::move(*in_place), label, *edited_sheet, {expectation},
                                                 kOperation);
    } else {
      TOLVANE_ASSIGN_OR_RETURN(auto command, sexp::schematic_item_command(text_as_read, *edited_sheet, uuids, label));
      committed = commit_with_readback(path, text_as_read, command, {expectation}, kOperation);
    }
    if (!committed) return std::unexpected(std::move(committed).error());
    record = std::move(committed->front());
  } else {
    TOLVANE_ASSIGN_OR_RETURN(auto loaded, load_schematic_for_component_edit(path, expectation));
    record = std::move(loaded);
  }

  if (other_sheets.is_array() && !other_sheets.empty()) {
    std::size_t units = 0;
    std::vector<std::string> files;
    for (const json& f : other_sheets) {
      units += f["units"].get<std::size_t>();
      files.push_back(f["schematic"].get<std::string>());
    }
    s.changes.push_back("the same on the part's " + std::to_string(units) + " unit(s) on " + text::joined(files, ", "));
  }
  json out = json::object();
  out["changes"] = s.changes;
  auto observed = record.find("reference");
  if (observed == record.end() || !observed->is_string() || observed->get<std::string>() != s.reference)
    out["requested_reference"] = s.reference;
  if (!s.errors.empty()) out["errors"] = s.errors;
  for (const char* key : {"schematic", "reference", "value", "footprint", "datasheet", "lib_id", "uuid", "x", "y",
                          "rotation", "mirror_x", "mirror_y", "unit_count", "units", "fields"}) {
    auto it = record.find(key);
    out[key] = it != record.end() ? *it : json(nullptr);
  }
  if (auto it = record.find("instances"); it != record.end()) out["instances"] = *it;
  if (!other_sheets.is_null()) out["other_sheets"] = std::move(other_sheets);
  if (!parts_reached.empty()) out["parts_reached"] = parts_reached;
  out["nets_changed"] = std::move(nets_changed);
  return json_text_result(out);
}

}  // namespace tolvane::core
