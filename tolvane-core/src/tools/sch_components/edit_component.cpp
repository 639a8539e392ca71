#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <utility>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/pin_changes.hpp"
#include "tolvane_core/tools/pin_change_answer.hpp"
#include "tolvane_core/schematic/component_commit.hpp"
#include "tolvane_core/schematic/design_designators.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_core/schematic/field_edits.hpp"
#include "tolvane_core/schematic/part_units.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/readback.hpp"
#include "tolvane_core/schematic/target_error.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_core/tools/component_answer.hpp"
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
  // The placed unit the field placements apply to, read with them.
  std::optional<std::uint32_t> unit;
};

void set_property(EditState& s, const std::string& property, const std::string& value, const char* label) {
  auto edited = edit_symbol_properties_text(s.text, s.locate_reference, property, value, false, s.form);
  if (!edited) {
    s.errors.push_back(std::string(label) + ": " + edited.error().message());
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
Result<std::vector<ComponentReadback>> committed_read_back(const std::filesystem::path& path,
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
Result<std::vector<ComponentReadback>> commit_with_use_table(const std::filesystem::path& path,
                                                             std::string_view text_as_read,
                                                             const schematic::DesignInstances& design,
                                                             std::string edited, const UseTableChange& change,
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
Result<std::vector<ComponentReadback>> commit_across_sheets(
    const std::filesystem::path& path, std::string_view text_as_read, std::string edited, const std::string& reference,
    const UnitsElsewhere& elsewhere, const PartUnitsChange& change,
    const std::optional<schematic::DesignInstances>& table, const UseTableChange& table_change,
    const ComponentExpectation& expectation, json& other_files) {
  const auto refuse = [&](const std::string& why) -> Result<std::vector<ComponentReadback>> {
    std::string where = sheet_list(elsewhere.others);
    if (!elsewhere.here.empty()) where += (where.empty() ? "" : " and ") + std::string("this sheet");
    return std::unexpected(refuse_text(
        "The change of '" + reference + "' must reach the units of " + text::joined(elsewhere.spread.parts, ", ") +
        " on " + where + " too, which KiCad reads as the same part" + (elsewhere.spread.parts.size() > 1 ? "s" : "") +
        ", and cannot reach every one of them: " + why + ". Nothing was changed."));
  };
  if (!elsewhere.here.empty()) {
    auto more = change_part_units_text(edited, elsewhere.here, elsewhere.here_asked, change);
    if (!more) return refuse(platform::display_path(path) + ": " + more.error().message());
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
    if (!changed) return refuse(platform::display_path(f.file) + ": " + changed.error().message());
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
    TOLVANE_ASSIGN_OR_RETURN(request.unit, placement_unit(args));
  }
  return request;
}

namespace {

// What the edit reaches, read once before any edit is made: the sheet as
// read, its tree where it decides, the root's table of a KiCad 6 design and
// the part's units.
struct ComponentEditTarget {
  std::filesystem::path path;
  std::string text_as_read;
  // The sheet's tree, where it decides what the edit needs: the component's
  // units and the parts that might already hold a new reference, without
  // reading the whole model.
  std::optional<SheetTree> sheet;
  // The design's files the table's read parses serve the naming of the nets
  // before and after the edit.
  std::shared_ptr<schematic::ParsedSchematicFiles> held;
  // A KiCad 6 design keeps what KiCad reads of each use of a part in its
  // root's table: a reference, value or footprint change is written there
  // too, in one transaction with the sheet's own fields.
  std::optional<schematic::DesignInstances> table;
  ComponentObservation found;
  // Asked by the reference of another use of its sheet, the symbol is found
  // by the Reference it shows.
  bool other_use = false;
  std::optional<sexp::SexpTree> own_tree;
  std::optional<sexp::SexpNode> sheet_root;
  // The units' Reference, which the text editors find them by, may stand
  // on parts the reference does not name (an unannotated "R?" named by its
  // designator in the root's table): the edits then run on the units alone,
  // never on the whole sheet.
  bool field_shared = false;
  // The edits run on the units alone where that makes the same edit.
  std::optional<UnitsExcerpt> excerpt;

  const schematic::DesignInstances* table_design() const { return table ? &*table : nullptr; }
};

bool reference_shown_elsewhere(const ComponentEditTarget& t) {
  std::set<std::string_view> own;
  for (const SymbolPlacementRequest& u : t.found.units) own.insert(u.uuid);
  if (!t.sheet_root) return true;
  for (sexp::SexpNode n : sexp::sexp_children_named(*t.sheet_root, "symbol"))
    if (sexp::symbol_property_text(n, "Reference") == t.found.reference &&
        !own.contains(sexp::sexp_child_value(n, "uuid").value_or("")))
      return true;
  return false;
}

Result<ComponentEditTarget> read_edit_target(const ComponentEditRequest& request) {
  ComponentEditTarget t;
  t.path = request.schematic;
  const std::filesystem::path& path = t.path;
  TOLVANE_ASSIGN_OR_RETURN(t.text_as_read, sexp::read_document(path));
  t.sheet = read_sheet_tree(path, t.text_as_read);
  t.held = std::make_shared<schematic::ParsedSchematicFiles>();
  auto table_design = t.sheet ? use_table_design(path, t.text_as_read, t.sheet->root(), t.held)
                              : use_table_design(path, t.text_as_read);
  if (!table_design)
    return std::unexpected(refuse_text(
        "'" + platform::display_path(path) +
        "' is in KiCad 6's format (20211123 or before), whose parts' references, values and footprints KiCad reads "
        "from the root sheet's table of part uses, and that table could not be read: " +
        table_design.error().message() + "; nothing was changed"));
  t.table = std::move(*table_design);

  auto found = t.sheet ? component_mutation_readback(path, t.sheet->root(), t.sheet->items, request.reference,
                                                     t.table_design())
                       : component_mutation_readback(path, t.text_as_read, request.reference);
  // A refusal other than the part's absence is worded by the look-up in the text.
  if (!found && t.sheet && !found.error().is_absent())
    found = component_mutation_readback(path, t.text_as_read, request.reference);
  if (!found) return std::unexpected(target_refused(found.error()));
  t.found = std::move(*found);
  t.other_use = t.found.reference != request.reference;
  if (!t.sheet)
    if (auto parsed = sexp::sexp_parse(t.text_as_read)) t.own_tree.emplace(std::move(*parsed));
  if (t.sheet) t.sheet_root = t.sheet->root();
  else if (t.own_tree) t.sheet_root = t.own_tree->root();
  t.field_shared = reference_shown_elsewhere(t);
  if (t.sheet) {
    std::vector<std::string> searched;
    if (!t.field_shared) searched.push_back(t.found.reference);
    if (request.new_reference) searched.push_back(*request.new_reference);
    std::vector<sexp::Span> spans;
    for (const SymbolPlacementRequest& u : t.found.units)
      if (auto it = t.sheet->items.find(u.uuid); it != t.sheet->items.end())
        spans.push_back({it->second.node.span().start, it->second.node.span().end});
    if (spans.size() == t.found.units.size()) t.excerpt = units_excerpt(t.text_as_read, std::move(spans), searched);
  }
  if (t.field_shared && !t.excerpt)
    return std::unexpected(target_refused(target_error_with_reason(
        path, "component " + request.reference + " shows the Reference " + t.found.reference +
                  " that other parts show too, and its units cannot be edited apart from them")));
  return t;
}

// The new reference, refused where another part of the design holds it.
Status rename_component(const std::string& new_reference, const ComponentEditTarget& t, EditState& s) {
  const std::filesystem::path& path = t.path;
  std::optional<std::vector<schematic::SchematicSymbol>> holders;
  if (t.sheet) holders = symbols_naming(*t.sheet, new_reference);
  if (!holders) {
    auto model = schematic::parse_schematic_document(path, t.text_as_read);
    if (!model) return std::unexpected(schematic::to_error(std::move(model).error()));
    holders = std::move(model->symbols);
  }
  std::vector<std::string> own;
  for (const SymbolPlacementRequest& unit : t.found.units) own.push_back(unit.uuid);
  // Each unit meets the unit of its number of a part that holds the
  // reference: the part is one reason, whatever the count of units.
  std::vector<const schematic::SchematicSymbol*> collisions;
  for (const SymbolPlacementRequest& unit : t.found.units)
    for (const schematic::SchematicSymbol* c :
         reference_holders(*holders, own, unit.instances, unit.lib_id, new_reference, unit.unit))
      if (std::find(collisions.begin(), collisions.end(), c) == collisions.end()) collisions.push_back(c);
  if (!collisions.empty())
    return std::unexpected(reference_conflict_refusal(kOperation, new_reference,
                                                      held_reference_texts(collisions, new_reference),
                                                      "new_reference"));
  // Nor may any other sheet, or another use of this one, show it: a
  // designator stands once in the design.
  if (t.sheet_root) {
    const DesignDesignators designators = DesignDesignators::of_design(
        sheet_project(path, *t.sheet_root), {{path, *t.sheet_root}}, t.table_design());
    auto elsewhere = designators.rename_conflicts(s.reference, new_reference, own, t.found.units.front().lib_id, path);
    if (!elsewhere.empty())
      return std::unexpected(designator_held_refusal(kOperation, new_reference, elsewhere, "new_reference"));
  }

  const std::string saved_text = s.text;
  const std::size_t saved_changes = s.changes.size();
  const auto saved_requested = s.requested;
  if (t.other_use && t.table) {
    // A KiCad 6 part carries no records: the asked use's reference is
    // its entry of the root's table, written with the sheet.
    s.table_rename = new_reference;
    s.changes.push_back("reference in the root's table \u2192 " + new_reference);
  } else if (t.other_use) {
    // References are per instance path: only the asked use's is renamed;
    // the Reference the symbol shows belongs to another use.
    auto instances = rename_instance_references(s.text, s.reference, new_reference, s.locate_reference);
    if (instances) {
      s.text = std::move(instances->text);
      s.renamed_to = new_reference;
      s.changes.push_back("instances reference \u2192 " + new_reference + " (" + std::to_string(instances->replaced) +
                          ")");
    } else {
      s.errors.push_back("instances reference: " + instances.error().message());
    }
  } else if (auto renamed =
                 edit_symbol_properties_text(s.text, s.locate_reference, "Reference", new_reference, false, s.form);
             !renamed) {
    s.errors.push_back("Reference: " + renamed.error().message());
  } else {
    s.text = std::move(renamed->text);
    s.requested["Reference"] = new_reference;
    s.renamed_to = new_reference;
    s.changes.push_back("Reference \u2192 " + new_reference + " (" + std::to_string(renamed->replaced) + " unit(s))");
    if (t.table) {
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
      s.errors.push_back("instances reference: " + instances.error().message());
    }
  }
  return {};
}

void set_custom_fields(const json& fields, EditState& s) {
  for (const auto& [key, value] : fields.items()) {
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
      s.errors.push_back(key + ": " + edited.error().message());
      continue;
    }
    s.text = std::move(edited->text);
    s.requested[key] = v;
    s.changes.push_back(key + " \u2192 " + v + " (" + std::to_string(edited->replaced) + " updated, " +
                        std::to_string(edited->added) + " added)");
  }
}

// One entry of field_placements as a placement; none, with the problem kept,
// for an entry that is not one.
Result<std::optional<FieldPlacementRequest>> field_placement_of(const std::string& field, const json& entry,
                                                                EditState& s) {
  if (!entry.is_object()) {
    s.errors.push_back(field + ": field_placements entries must be objects");
    return std::nullopt;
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
    if (auto problem = sexp::value_problem(kind, *slot))
      return std::unexpected(refuse_argument("field_placements." + field + "." + key, std::move(*problem)));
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
  if (failed) return std::nullopt;
  if (!request.x && !request.y && !request.rotation && !request.hidden) {
    s.errors.push_back(field + ": field_placements entry sets nothing \u2014 give x, y, rotation or hide");
    return std::nullopt;
  }
  return request;
}

Status place_fields(const json& placements, std::optional<std::uint32_t> asked_unit, const ComponentEditTarget& t,
                    EditState& s) {
  s.unit = asked_unit;
  for (const auto& [field, entry] : placements.items()) {
    TOLVANE_ASSIGN_OR_RETURN(std::optional<FieldPlacementRequest> request, field_placement_of(field, entry, s));
    if (!request) continue;
    if ((request->x || request->y) && !s.unit && t.found.units.size() > 1) {
      s.errors.push_back(field + ": '" + s.reference + "' has " + std::to_string(t.found.units.size()) +
                         " placed units, so a field position needs 'unit' \u2014 an absolute coordinate cannot be "
                         "right for all of them");
      continue;
    }
    auto edited = edit_field_placement_text(s.text, s.locate_reference, *request, s.unit, s.form);
    if (!edited) {
      if (!edited.error().missing)
        return std::unexpected(
            refuse_text("No fields were updated on '" + s.reference + "': " + field + ": " + edited.error().message));
      s.errors.push_back(field + ": " + edited.error().message);
      continue;
    }
    s.text = std::move(edited->text);
    s.placements.push_back(std::move(*request));
    s.changes.push_back(field + " placement (" + std::to_string(edited->changed) + " unit(s))");
  }
  return {};
}

// The edits, in the order asked, on `s.text`; a refusal ends the call
// unwritten.
Status make_edits(const ComponentEditRequest& request, const ComponentEditTarget& t, EditState& s) {
  if (request.new_reference) TOLVANE_TRY(rename_component(*request.new_reference, t, s));
  const std::pair<const std::optional<std::string>*, const char*> builtins[] = {
      {&request.value, "Value"}, {&request.footprint, "Footprint"}, {&request.datasheet, "Datasheet"}};
  for (const auto& [given, property] : builtins)
    if (*given) set_property(s, property, **given, property);
  if (request.fields) set_custom_fields(*request.fields, s);
  if (request.field_placements) TOLVANE_TRY(place_fields(*request.field_placements, request.unit, t, s));
  return {};
}

// The sheet's text after the edits, made on the units alone where they can
// be; refused where nothing asked could be changed.
Result<std::string> edited_sheet_text(const ComponentEditRequest& request, const ComponentEditTarget& t,
                                      EditState& s) {
  EditState on_sheet = s;
  s.text = t.excerpt ? t.excerpt->text : t.text_as_read;
  TOLVANE_TRY(make_edits(request, t, s));
  std::optional<std::string> edited_sheet;
  if (t.excerpt) edited_sheet = sheet_with_units(t.text_as_read, *t.excerpt, s.text);
  if (t.excerpt && !edited_sheet) {
    // Never taken while the edits stay inside the units; should one not, the
    // whole text decides, unless other parts carry the units' Reference.
    if (t.field_shared)
      return std::unexpected(target_refused(target_error_with_reason(
          t.path, "the edit of " + s.reference + " reaches beyond its units, whose Reference other parts show too")));
    s = std::move(on_sheet);
    s.text = t.text_as_read;
    TOLVANE_TRY(make_edits(request, t, s));
  }
  if (!edited_sheet) edited_sheet = std::move(s.text);

  if (s.changes.empty()) {
    const bool asked_fields = (request.fields && !request.fields->empty()) ||
                              (request.field_placements && !request.field_placements->empty());
    if (asked_fields || !s.errors.empty()) {
      std::string message = "No fields were updated on '" + s.reference + "'";
      if (!s.errors.empty()) message += ": " + text::joined(s.errors, "; ");
      return std::unexpected(refuse_text(std::move(message)));
    }
  }
  return std::move(*edited_sheet);
}

// A power symbol's Value names its net, and a part's Reference the nets its
// pins alone make ("Net-(R1-Pad2)"): each pin of the sheet whose net either
// changes. A rename changes nothing else, and is told from the sheet as read.
json nets_changed_by_edit(const ComponentEditTarget& t, const EditState& s, const std::string& edited_sheet) {
  if (!t.sheet_root || s.changes.empty()) return json::array();
  if (s.requested.contains("Value") && t.found.reference.starts_with('#')) {
    if (auto after = sexp::sexp_parse(edited_sheet))
      return pin_net_rows(pin_net_changes(t.path, *t.sheet_root, after->root(), *t.held));
  } else if (const auto& to = s.renamed_to ? s.renamed_to : s.table_rename) {
    std::set<std::string> units;
    for (const SymbolPlacementRequest& u : t.found.units) units.insert(u.uuid);
    return pin_net_rows(pin_net_changes_of_rename(t.path, *t.sheet_root, units, s.reference, *to, *t.held));
  }
  return json::array();
}

// The component as the file holds it after the edit, and what the edit
// reached beyond the sheet.
struct WrittenComponentEdit {
  ComponentReadback record;
  json other_sheets;
  std::vector<std::string> parts_reached;
};

// The root table's change of a KiCad 6 design.
UseTableChange use_table_change_of(const ComponentEditTarget& t, const EditState& s,
                                   const std::vector<std::string>& uuids) {
  UseTableChange table_change;
  if (!t.table) return table_change;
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
  return table_change;
}

// A part whose units stand on other sheets too: every unit changes, or none
// does.
Result<std::optional<UnitsElsewhere>> units_on_other_sheets(const ComponentEditTarget& t, const EditState& s,
                                                            const std::vector<std::string>& uuids) {
  if (s.requested.empty() && !s.renamed_to) return std::nullopt;
  std::optional<sexp::SexpTree> parsed;
  if (!t.sheet)
    if (auto tree = sexp::sexp_parse(t.text_as_read)) parsed.emplace(std::move(*tree));
  Result<std::optional<UnitsElsewhere>> units = std::nullopt;
  const bool fields =
      std::any_of(s.requested.begin(), s.requested.end(), [](const auto& r) { return r.first != "Reference"; });
  if (t.sheet || parsed)
    units = units_elsewhere(t.path, t.sheet ? t.sheet->root() : parsed->root(), uuids, s.reference, fields,
                            t.table_design());
  if (!units)
    return std::unexpected(refuse_text("'" + s.reference +
                                       "' may have units on other sheets of its design, and they could not be read: " +
                                       units.error().message() + ". Nothing was changed."));
  return std::move(*units);
}

Result<WrittenComponentEdit> write_component_edit(const ComponentEditTarget& t, const EditState& s,
                                                  const std::string& edited_sheet,
                                                  const ComponentExpectation& expectation) {
  const std::filesystem::path& path = t.path;
  WrittenComponentEdit written;
  std::vector<std::string> uuids;
  for (const SymbolPlacementRequest& u : t.found.units) {
    auto checked = sexp::require_item_uuid(u.uuid);
    if (!checked)
      return std::unexpected(target_refused(
          SchematicTargetError::unresolved("component " + t.found.reference, checked.error().message())));
    uuids.push_back(*checked);
  }
  const std::string label = "Edit " + s.reference;
  Result<std::vector<ComponentReadback>> committed;
  const UseTableChange table_change = use_table_change_of(t, s, uuids);
  TOLVANE_ASSIGN_OR_RETURN(std::optional<UnitsElsewhere> elsewhere, units_on_other_sheets(t, s, uuids));
  if (elsewhere) {
    PartUnitsChange change;
    for (const auto& [name, value] : s.requested) {
      if (name == "Reference") continue;
      const bool builtin = name == "Value" || name == "Footprint" || name == "Datasheet";
      (builtin ? change.fields : change.added).emplace_back(name, value);
    }
    if (s.renamed_to) change.rename = std::pair{s.reference, *s.renamed_to};
    change.records = !t.table;
    committed = commit_across_sheets(path, t.text_as_read, edited_sheet, s.reference, *elsewhere, change, t.table,
                                     table_change, expectation, written.other_sheets);
    if (elsewhere->spread.parts.size() > 1) written.parts_reached = elsewhere->spread.parts;
  } else if (table_change.to || table_change.value || table_change.footprint) {
    committed = commit_with_use_table(path, t.text_as_read, *t.table, edited_sheet, table_change, expectation,
                                      t.sheet_root);
  } else if (std::optional<InPlaceChanges> in_place =
                 // The units were edited in place: their new texts are
                 // found where they stood, and only they are read again.
                 t.sheet ? in_place_changes(*t.sheet, edited_sheet, uuids) : std::nullopt) {
    committed = commit_in_place_with_readback(path, *t.sheet, std::move(*in_place), label, edited_sheet,
                                               {expectation}, kOperation);
  } else {
    TOLVANE_ASSIGN_OR_RETURN(const sexp::SchematicCommand command,
                             sexp::schematic_item_command(t.text_as_read, edited_sheet, uuids, label));
    committed = commit_with_readback(path, t.text_as_read, command, {expectation}, kOperation);
  }
  if (!committed) return std::unexpected(std::move(committed).error());
  written.record = std::move(committed->front());
  return written;
}

json component_edit_answer(EditState s, WrittenComponentEdit written, json nets_changed) {
  const ComponentReadback& record = written.record;
  if (written.other_sheets.is_array() && !written.other_sheets.empty()) {
    std::size_t units = 0;
    std::vector<std::string> files;
    for (const json& f : written.other_sheets) {
      units += f["units"].get<std::size_t>();
      files.push_back(f["schematic"].get<std::string>());
    }
    s.changes.push_back("the same on the part's " + std::to_string(units) + " unit(s) on " + text::joined(files, ", "));
  }
  json out = json::object();
  out["changes"] = s.changes;
  if (record.reference != s.reference) out["requested_reference"] = s.reference;
  if (!s.errors.empty()) out["errors"] = s.errors;
  component_json(out, record);
  if (!written.other_sheets.is_null()) out["other_sheets"] = std::move(written.other_sheets);
  if (!written.parts_reached.empty()) out["parts_reached"] = written.parts_reached;
  out["nets_changed"] = std::move(nets_changed);
  return out;
}

}  // namespace

Result<CallToolResult> edit_schematic_component_body(const ComponentEditRequest& request, const ServerContext&) {
  TOLVANE_ASSIGN_OR_RETURN(const ComponentEditTarget target, read_edit_target(request));
  EditState s;
  s.reference = request.reference;
  s.locate_reference = target.found.reference;
  s.form = sheet_form(target.text_as_read);
  TOLVANE_ASSIGN_OR_RETURN(const std::string edited_sheet, edited_sheet_text(request, target, s));

  const bool unit_filter = s.unit.has_value() && !s.placements.empty();
  const ComponentExpectation expectation = with_field_placements(
      component_expectation(target.found, s.requested),
      s.changes.empty() ? std::vector<FieldPlacementRequest>{} : s.placements, unit_filter, s.unit.value_or(0));
  json nets_changed = nets_changed_by_edit(target, s, edited_sheet);
  WrittenComponentEdit written;
  if (!s.changes.empty()) {
    TOLVANE_ASSIGN_OR_RETURN(written, write_component_edit(target, s, edited_sheet, expectation));
  } else {
    TOLVANE_ASSIGN_OR_RETURN(written.record, load_schematic_for_component_edit(target.path, expectation));
  }
  return json_text_result(component_edit_answer(std::move(s), std::move(written), std::move(nets_changed)));
}

}  // namespace tolvane::core
