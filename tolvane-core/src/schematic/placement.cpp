/*
 * Places library symbols on a schematic sheet and decides which designator each use of the sheet
 * shows. schematic_instance_context comes first and lists the uses as paths with their projects.
 * build_symbol_from_library takes that context, embeds the definition, checks unit and designator,
 * builds fields and records, and adds the symbol last. The conflict helpers compare a designator
 * with what other symbols show at the same paths, read from their own records or from a design
 * table, and the refusals wrap their texts. What changes is the caller's model and, where given,
 * the designators object in the spec.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/reference_designator.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_schematic_editor/lib_symbols.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/kicad_format.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::core {
namespace {

// A library field with no position falls back to x 0, the caller's default_y and angle 0; a
// position without an angle counts as angle 0.
schematic::FieldOffset offset_of(const std::optional<schematic::SchematicPosition>& at, double default_y) {
  if (!at) return {0, default_y, 0};
  return {at->x, at->y, at->angle.value_or(0.0)};
}

}  // namespace

// std::round takes halves away from zero, on both sides of it. For 2.0, 2.0 / 1.27 is about 1.57,
// which rounds to 2 steps and gives 2.54.
double snap_to_grid(double v) { return round4(std::round(v / 1.27) * 1.27); }

double snap_keeping_grid_offset(double requested, double current) {
  // The grid the part stands on is the 1.27 mm grid shifted by the part's own
  // offset from it; a part on the grid has none, and goes where
  // snap_to_grid puts the point asked, half a step rounding away from zero
  // as every placement rounds it.
  const double offset = round4(current - snap_to_grid(current));
  // With current 10.5, the nearest grid point is 10.16 and the offset 0.34. A request for 20
  // becomes 19.66 without the offset, snaps to 19.05 and returns as 19.39, so the part moves by
  // whole steps only.
  return round4(offset + snap_to_grid(requested - offset));
}

// The value comes from the first source that has one: the argument, the library default, then the
// name in lib_id. The footprint has only the first two, so it may end up empty.
std::pair<std::string, std::string> placed_value_and_footprint(std::string_view lib_id,
                                                               const schematic::LibSymbolDefaults& defaults,
                                                               const std::optional<std::string>& value,
                                                               const std::optional<std::string>& footprint) {
  std::string v;
  // Presence is what counts here: an empty string given on purpose is kept and does not fall back
  // to the default.
  if (value) {
    v = *value;
  } else if (!defaults.value.empty()) {
    v = defaults.value;
  } else {
    // The last colon splits library from name, so "Device:R" gives "R"; an id without a colon is
    // used whole.
    auto colon = lib_id.rfind(':');
    v = std::string(colon == std::string_view::npos ? lib_id : lib_id.substr(colon + 1));
  }
  return {std::move(v), footprint ? *footprint : defaults.footprint};
}

namespace {

// Tells whether a symbol shows the reference at one of the paths in pairs, in a way that clashes
// with the unit being placed. Only the path of each pair is compared, not its project.
bool records_hold_reference(const schematic::SchematicSymbol& symbol,
                            const std::vector<schematic::SymbolInstance>& records, std::string_view reference,
                            std::uint32_t unit, std::string_view lib_id,
                            const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const schematic::SymbolInstance& r : records) {
    if (!r.reference || *r.reference != reference || !r.project || !r.path) continue;
    // Two units of one library symbol may share a designator, so U1 unit 1 beside U1 unit 2
    // passes. U1 unit 1 twice clashes, and so does U1 on a different lib_id, whatever the unit.
    bool shares = (r.unit && *r.unit == unit) || symbol.lib_id != lib_id;
    if (!shares) continue;
    // KiCad shows a use's record whatever project it names: a sheet copied
    // from another project shows that project's designators where the
    // paths agree.
    for (const auto& pair : pairs)
      if (*r.path == pair.second) return true;
  }
  return false;
}

}  // namespace

// Gives what a symbol shows in each use. Without a table that is its own records; with one, the
// table's readings for this file replace them, each labelled with the project passed in.
std::vector<schematic::SymbolInstance> shown_instances(const schematic::SchematicSymbol& symbol,
                                                       const schematic::DesignInstances* table,
                                                       const std::filesystem::path& file, std::string_view project) {
  if (!table) return schematic::symbol_instances(symbol);
  std::vector<schematic::SymbolInstance> out;
  for (auto& [use, reading] : table->readings(schematic::part_fields(symbol), file))
    out.push_back({std::string(project), use.instance_path, reading.reference, reading.unit});
  return out;
}

// Returns pointers into symbols, not copies, so they hold only while that vector lives and is not
// resized. The excluded uuids let a caller leave out symbols that must not count as holders, such
// as the one being edited.
std::vector<const schematic::SchematicSymbol*> reference_holders(
    const std::vector<schematic::SchematicSymbol>& symbols, const std::vector<std::string>& excluded_uuids,
    const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view lib_id, std::string_view reference,
    std::uint32_t unit, const schematic::DesignInstances* table, const std::filesystem::path& file) {
  std::vector<const schematic::SchematicSymbol*> out;
  // A designator without a number names no particular part, so many symbols may show it and no
  // holder is looked for.
  if (!split_reference_designator(reference).number) return out;
  for (const auto& symbol : symbols) {
    if (std::find(excluded_uuids.begin(), excluded_uuids.end(), symbol.uuid) != excluded_uuids.end()) continue;
    // The project passed here is empty, yet records_hold_reference asks only that the field is
    // set, so readings from a table still pass its test.
    if (!records_hold_reference(symbol, shown_instances(symbol, table, file, {}), reference, unit, lib_id, pairs))
      continue;
    out.push_back(&symbol);
  }
  return out;
}

// Writes one text per part instead of one per symbol. Symbols with the same lib_id and value count
// as units of one part, and a missing value is read as an empty one.
std::vector<std::string> held_reference_texts(const std::vector<const schematic::SchematicSymbol*>& holders,
                                              std::string_view reference) {
  // The units of one part hold the reference together: the part is told
  // once, with each of its units.
  struct Part {
    std::string lib_id;
    std::string value;
    std::vector<const schematic::SchematicSymbol*> units;
  };
  std::vector<Part> parts;
  for (const schematic::SchematicSymbol* symbol : holders) {
    const std::string value(schematic::symbol_value(*symbol).value_or(""));
    auto part = std::find_if(parts.begin(), parts.end(),
                             [&](const Part& p) { return p.lib_id == symbol->lib_id && p.value == value; });
    // The insert returns the position of the new entry, so part is valid on the next line whether
    // the entry was found or just made.
    if (part == parts.end()) part = parts.insert(parts.end(), Part{symbol->lib_id, value, {}});
    if (std::find(part->units.begin(), part->units.end(), symbol) == part->units.end()) part->units.push_back(symbol);
  }
  std::vector<std::string> out;
  for (const Part& part : parts) {
    std::string units, places;
    for (const schematic::SchematicSymbol* u : part.units) {
      // Both lists grow in the same pass, so the second unit number belongs to the second place:
      // "units 1, 2 at (10, 20), (30, 20)".
      units += (units.empty() ? "" : ", ") + std::to_string(u->unit);
      places += std::string(places.empty() ? "" : ", ") + "(" + sexp::shortest_decimal(u->at.x) + ", " +
                sexp::shortest_decimal(u->at.y) + ")";
    }
    out.push_back(part.lib_id + " '" + part.value + "' " + (part.units.size() == 1 ? "unit " : "units ") + units +
                  " at " + places + " already holds '" + std::string(reference) + "'");
  }
  return out;
}

// Chains the search for holders with their description. An empty result means the designator is
// free on this sheet for that unit.
std::vector<std::string> find_reference_conflicts(const std::vector<schematic::SchematicSymbol>& symbols,
                                                  const std::vector<std::string>& excluded_uuids,
                                                  const std::vector<std::pair<std::string, std::string>>& pairs,
                                                  std::string_view lib_id, std::string_view reference,
                                                  std::uint32_t unit, const schematic::DesignInstances* table,
                                                  const std::filesystem::path& file) {
  return held_reference_texts(reference_holders(symbols, excluded_uuids, pairs, lib_id, reference, unit, table, file),
                              reference);
}

namespace {

// What to give the argument that named the designator instead.
std::string other_designator_advice(std::string_view reference, std::string_view argument) {
  // The prefix followed by '?' is always offered as a way out, since it carries no number to clash
  // with: for R5 the advice names 'R?'.
  return "Give " + std::string(argument) + " a designator no other part holds, or '" +
         split_reference_designator(reference).prefix + "?' and number it with annotate_schematic.";
}

}  // namespace

// Only builds the error; the caller has to return it before it changes anything more. The
// conflicts go in twice, as a list in the ToolError and joined with "; " in the message.
Error reference_conflict_refusal(std::string_view operation, std::string_view reference,
                                 const std::vector<std::string>& conflicts, std::string_view argument) {
  const std::string reasons = text::joined(conflicts, "; ");
  return refuse(ToolError::plan_blocked(std::string(operation), conflicts),
                "Not written: " + reasons +
                    " on this sheet. KiCad would merge the parts into one and drop one from the netlist. " +
                    other_designator_advice(reference, argument));
}

// Counterpart of reference_conflict_refusal for a designator held outside the sheet. The ToolError
// gets one full sentence per place, while the message names the designator once and joins the
// places.
Error designator_held_refusal(std::string_view operation, std::string_view reference,
                              const std::vector<std::string>& where, std::string_view argument) {
  std::vector<std::string> reasons;
  for (const std::string& w : where) reasons.push_back("'" + std::string(reference) + "' already names a part in " + w);
  return refuse(ToolError::plan_blocked(std::string(operation), reasons),
                "Not written: '" + std::string(reference) + "' already names a part in " + text::joined(where, "; ") +
                    ". A designator stands once in a design, and KiCad would merge the parts. " +
                    other_designator_advice(reference, argument));
}

// Pairs each path with its project, in that order. path_projects runs parallel to instance_paths
// but may be shorter or empty; a path past its end gets context.project, so two paths with no
// path_projects both get that one name.
std::vector<std::pair<std::string, std::string>> instance_pairs_for_paths(const schematic::InstanceContext& context) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(context.instance_paths.size());
  for (std::size_t i = 0; i < context.instance_paths.size(); ++i)
    out.emplace_back(i < context.path_projects.size() ? context.path_projects[i] : context.project,
                     context.instance_paths[i]);
  return out;
}

namespace {

// The context once the sheet's own project is proven (`context`).
std::expected<schematic::InstanceContext, schematic::ProjectOwnershipError> sharing_instance_context(
    const std::filesystem::path& schematic, schematic::Schematic& model,
    std::expected<schematic::InstanceContext, schematic::ProjectOwnershipError> context) {
  // Projects that share the sheet (two beside it whose roots both place it,
  // or projects elsewhere its records name, its own project's copies among
  // them) each get their records; a project nobody can find is never
  // written.
  if (!context && !context.error().as<schematic::ProjectOwnershipError::NotUnique>()) return context;
  // Records that lack a project or a path are skipped, as they cannot point to a use.
  std::vector<RecordedUse> records;
  for (const schematic::SchematicSymbol& symbol : model.symbols)
    for (const schematic::SymbolInstance& r : schematic::symbol_instances(symbol))
      if (r.project && r.path) records.emplace_back(*r.project, *r.path);
  std::optional<SheetProject> found;
  // A context with a proven project is only widened, with that owner passed on. The other branch
  // serves a sheet in no project and one whose owner was not unique, and has no owner to pass.
  if (context && context->in_project) {
    // Only a record of another project can name another user of the sheet.
    if (std::all_of(records.begin(), records.end(), [&](const RecordedUse& r) { return r.first == context->project; }))
      return context;
    // The project file is taken to stand beside the root schematic under the same stem, so
    // main.kicad_sch gives main.kicad_pro.
    std::filesystem::path project_file = context->root_schematic;
    project_file.replace_extension("kicad_pro");
    const ProjectOwnership owner =
        std::optional(schematic::ProjectOwner{project_file, context->root_schematic, context->instance_paths});
    found = sheet_project(schematic, model.uuid.value_or(""), records, owner);
    // Fewer than two sharers means the context already found says everything, so it is returned
    // untouched.
    if (found->sharing.size() < 2) return context;
  } else {
    found = sheet_project(schematic, model.uuid.value_or(""), records);
  }
  const SheetProject& project = *found;
  // Nothing was found that uses the sheet, so the first answer stands, including its error if it
  // was one.
  if (project.alone && project.sharing.empty()) return context;
  std::vector<SharingProject> sharing = project.sharing;
  // From here on one project and several are handled alike, so a lone project becomes a list of
  // one.
  if (sharing.empty()) sharing.push_back({project.name, project.instance_paths, project.root_schematic, {}});
  schematic::InstanceContext out;
  // The path stands first in the tuple so that the sort orders by path and then by project, which
  // makes the result independent of the order the projects were found in.
  std::vector<std::tuple<std::string, std::string, std::filesystem::path>> uses;
  for (const SharingProject& p : sharing)
    for (const std::string& path : p.instance_paths) uses.emplace_back(path, p.name, p.root_schematic);
  std::sort(uses.begin(), uses.end());
  uses.erase(std::unique(uses.begin(), uses.end(),
                         [](const auto& a, const auto& b) {
                           // The root is left out of the comparison: the same path and project
                           // under two roots is one use. Two projects at the same path both stay,
                           // since each needs its own record.
                           return std::get<0>(a) == std::get<0>(b) && std::get<1>(a) == std::get<1>(b);
                         }),
             uses.end());
  out.project = sharing.front().name;
  // The three lists are filled together and must stay the same length, as index i in each
  // describes one use. uses is emptied by the moves and not read again.
  for (auto& [path, name, root] : uses) {
    out.instance_paths.push_back(std::move(path));
    out.path_projects.push_back(std::move(name));
    out.path_roots.push_back(std::move(root));
  }
  // The lowest path in sort order becomes the main one; it need not belong to the project named in
  // out.project, which is the first sharer.
  out.path = out.instance_paths.front();
  out.is_sub_sheet = !schematic::same_file_path(sharing.front().root_schematic, schematic);
  // With several sharers no single root can speak for the sheet, so the sheet itself stands in as
  // root and in_project is false, even if one project was proven before.
  out.root_schematic = sharing.size() == 1 ? sharing.front().root_schematic : schematic;
  out.in_project = sharing.size() == 1;
  return out;
}

}  // namespace

std::expected<schematic::InstanceContext, schematic::ProjectOwnershipError> schematic_instance_context(
    const std::filesystem::path& schematic, schematic::Schematic& model) {
  return sharing_instance_context(schematic, model, schematic::symbol_instance_context(schematic, model));
}

// The parsed files are handed to the first lookup only; the step that widens the context to
// sharing projects works without them.
std::expected<schematic::InstanceContext, schematic::ProjectOwnershipError> schematic_instance_context(
    const std::filesystem::path& schematic, schematic::Schematic& model, schematic::ParsedSchematicFiles& parsed) {
  return sharing_instance_context(schematic, model, schematic::symbol_instance_context(schematic, model, parsed));
}

// Checks run before the symbol is built, and the symbol joins the model only at the end, so a
// refusal never leaves it half placed. The context should come from schematic_instance_context for
// the same model.
Result<PlacedSymbolFields> build_symbol_from_library(
    std::string_view operation, schematic::Schematic& model, const schematic::InstanceContext& context,
    const SymbolPlacementSpec& spec, const schematic::SymbolLibraryResolver& resolver) {
  const std::string& lib_id = spec.lib_id;
  // Embedding has to come first, because the default fields, field positions and extra properties
  // below are all read from the model's copy of the definition.
  if (!schematic::embed_lib_symbol(model, lib_id, resolver))
    return std::unexpected(library_symbol_refusal(lib_id, resolver));

  schematic::LibSymbolDefaults defaults = schematic::lib_symbol_default_fields(model, lib_id);
  auto [value, footprint] = placed_value_and_footprint(lib_id, defaults, spec.value, spec.footprint);
  // A library default of "R" gives "R?", a part still to be numbered.
  std::string reference = spec.reference ? *spec.reference : defaults.reference + "?";

  // With a default of "#PWR", "#PWR01" passes and "PWR01" is refused; an empty reference is
  // refused as well.
  if (!defaults.reference.empty() && defaults.reference.front() == '#' &&
      (reference.empty() || reference.front() != '#')) {
    return std::unexpected(refuse(
        ToolError::invalid_argument("reference", "'" + lib_id + "' has no part on the board, so its reference keeps the '#'"),
        "'" + reference + "' drops the '#' from " + lib_id + "'s reference " + defaults.reference +
            ", and without it KiCad expects a footprint for it on the board. Use '" + defaults.reference +
            "?' to have it annotated, or leave 'reference' out."));
  }

  // An unknown or zero count is treated as 1, so unit 1 is accepted for each symbol and unit 2 is
  // refused unless the library tells of more.
  std::uint32_t count = std::max<std::uint32_t>(1, schematic::library_symbol_unit_count(resolver, lib_id).value_or(1));
  if (spec.unit < 1 || spec.unit > count) {
    std::string n = std::to_string(count);
    return std::unexpected(refuse_text("Invalid unit " + std::to_string(spec.unit) + " for '" + lib_id +
                                       "': the symbol has " + n + " unit(s) (valid: 1..=" + n + ")."));
  }

  // No uuid is excluded, since the new symbol is not in the model yet and cannot clash with
  // itself.
  auto pairs = instance_pairs_for_paths(context);
  auto conflicts =
      find_reference_conflicts(model.symbols, {}, pairs, lib_id, reference, spec.unit, spec.table, model.path);
  if (!conflicts.empty()) return std::unexpected(reference_conflict_refusal(operation, reference, conflicts));
  const ReferenceDesignator designator = split_reference_designator(reference);
  // The check above covers this sheet; this one asks about the rest of the design, and only for a
  // numbered designator when the caller supplied the means.
  if (spec.designators && designator.number) {
    std::vector<std::string> elsewhere = spec.designators->held_elsewhere(reference, lib_id, spec.unit, model.path);
    if (!elsewhere.empty()) return std::unexpected(designator_held_refusal(operation, reference, elsewhere));
  }

  const double X = spec.snap ? snap_to_grid(spec.x) : round4(spec.x);
  const double Y = spec.snap ? snap_to_grid(spec.y) : round4(spec.y);
  schematic::SchematicSymbol symbol;
  symbol.lib_id = lib_id;
  symbol.at = {X, Y, spec.rotation};
  symbol.mirror = spec.mirror;
  symbol.unit = spec.unit;
  symbol.uuid = sexp::new_uuid_string();

  // Mirroring is matched on the exact texts "x" and "y"; no value, or another one, mirrors neither
  // way.
  const schematic::SymbolPlacement placement{X, Y, spec.rotation, spec.mirror == "x", spec.mirror == "y"};
  const schematic::LibFieldPlacement fields = schematic::lib_symbol_attributes(model, lib_id);
  // Either sign is enough, so a power symbol from another library still counts if its designator
  // starts with "#PWR".
  const bool power = lib_id.starts_with("power:") || reference.starts_with("#PWR");
  // Field positions in the library are offsets from the symbol's origin. This turns them with the
  // part's rotation and mirror into sheet positions, starting from default_y where the library
  // gives none: 3.81, three grid steps, for the reference and -3.81 for the value.
  auto turned = [&](const std::optional<schematic::SchematicPosition>& at, double default_y) {
    schematic::FieldOffset offset = offset_of(at, default_y);
    return schematic::rotate_point_degrees(offset, offset, placement);
  };
  auto [rx, ry, ra] = turned(fields.reference_at, 3.81);
  auto [vx, vy, va] = turned(fields.value_at, -3.81);
  const schematic::TextJustify centred;
  symbol.properties.push_back(
      schematic::new_symbol_property("Reference", reference, rx, ry, ra, power, fields.reference_justify));
  symbol.properties.push_back(schematic::new_symbol_property("Value", value, vx, vy, va, false, fields.value_justify));
  // Footprint and the fields after it sit on the part's own origin at angle 0, so they need no
  // turning.
  symbol.properties.push_back(schematic::new_symbol_property("Footprint", footprint, X, Y, 0, true, centred));
  symbol.properties.push_back(schematic::new_symbol_property("Datasheet", defaults.datasheet, X, Y, 0, true, centred));
  // KiCad 6 and 7 keep a part's description in its library symbol alone.
  if (!model.version ||
      sexp::format_knows(sexp::FormatFileKind::schematic, *model.version, sexp::FormatConstruct::description_field))
    symbol.properties.push_back(
        schematic::new_symbol_property("Description", defaults.description, X, Y, 0, true, centred));
  for (const schematic::SymbolProperty& p : schematic::lib_symbol_properties(model, lib_id))
    symbol.properties.push_back(schematic::place_library_property(p, placement));

  // The named use shows the reference; every other use of the sheet gets a
  // designator of its own, as KiCad's annotation would give it.
  const std::string named = spec.instance_path && std::find(context.instance_paths.begin(),
                                                            context.instance_paths.end(),
                                                            *spec.instance_path) != context.instance_paths.end()
                                ? *spec.instance_path
                                : (context.instance_paths.empty() ? std::string() : context.instance_paths.front());
  // Another unit of a part already placed takes that part's designator in
  // every use.
  std::vector<schematic::SymbolInstance> sibling;
  // Looks for a placed symbol of the same lib_id that shows this reference in the named use, and
  // stops at the first. All its records are kept, not just the match, because the other uses are
  // looked up in them below.
  if (designator.number)
    for (const schematic::SchematicSymbol& s : model.symbols) {
      if (s.lib_id != lib_id) continue;
      std::vector<schematic::SymbolInstance> shown = shown_instances(s, spec.table, model.path, {});
      for (const schematic::SymbolInstance& r : shown)
        if (r.path == named && r.reference == reference) sibling = shown;
      if (!sibling.empty()) break;
    }
  // Gives nothing when there is no sibling or it shows no reference at that path, and the caller
  // then draws a new designator.
  auto sibling_reference = [&](const std::string& path) -> std::optional<std::string> {
    for (const schematic::SymbolInstance& r : sibling)
      if (r.path == path && r.reference && !r.reference->empty()) return *r.reference;
    return std::nullopt;
  };
  // The uuid is copied here because symbol is moved into the model at the end.
  PlacedSymbolFields placed{symbol.uuid, reference, value, footprint, {}, X, Y};
  // Taken before the loop draws designators for other uses, and after the held_elsewhere check,
  // which has to see the state without it.
  if (spec.designators && designator.number) spec.designators->take(reference);
  // KiCad shows a use by its path whatever project a record names, so the
  // projects that use the sheet at one path (roots copied, one uuid) show
  // one designator there, each in its own record.
  std::map<std::string, std::string> given_at;
  // Say R5 is placed with /a as the named use, and the pairs are P at /a, Q at /a and P at /b.
  // Both records at /a show R5, while /b takes its sibling's designator or the next one drawn.
  for (const auto& [project, path] : instance_pairs_for_paths(context)) {
    auto [given, fresh] = given_at.try_emplace(path, reference);
    // A path seen before keeps its first answer, so take_next runs at most once per path. Without
    // a number, or without designators, each use shows the reference as given.
    if (fresh && path != named && spec.designators && designator.number) {
      if (auto shared = sibling_reference(path)) given->second = std::move(*shared);
      else given->second = spec.designators->take_next(designator.prefix);
    }
    // With a table the symbol gets no records of its own; the designators still reach the caller
    // through instance_references, which lists each path once.
    if (!spec.table) schematic::set_symbol_instance(symbol, project, path, given->second, spec.unit);
    if (fresh) placed.instance_references.emplace_back(path, given->second);
  }

  schematic::add_symbol_item(model, std::move(symbol));
  return placed;
}

// Gathers the placement into a request with its uses sorted, so their order in the context does
// not show. Reference, value and footprint are neighbouring strings, and a swapped pair at a call
// would still compile.
SymbolPlacementRequest placement_request(std::string uuid, const schematic::InstanceContext& context, std::string lib_id,
                                   double x, double y, double rotation, std::optional<std::string> mirror,
                                   std::string reference, std::string value, std::string footprint,
                                   std::uint32_t unit) {
  SymbolPlacementRequest r;
  r.uuid = std::move(uuid);
  r.lib_id = std::move(lib_id);
  r.instances = instance_pairs_for_paths(context);
  std::sort(r.instances.begin(), r.instances.end());
  r.mirror = std::move(mirror);
  // The fields are listed by name in alphabetical order, not in the order of the parameters.
  r.fields = {{"Footprint", std::move(footprint)}, {"Reference", std::move(reference)}, {"Value", std::move(value)}};
  r.x = x;
  r.y = y;
  r.rotation = rotation;
  r.unit = unit;
  return r;
}

}  // namespace tolvane::core
