/*
 * Reads components back from a schematic and either returns a record of what is there or refuses
 * with a reason. For a model, the entry points look up the bound UUIDs in an index of items and
 * symbols, build one record from the units found, and compare it with the intended placement. For
 * sheet text or a parsed tree, a component is found by its reference and returned as placement
 * requests. Batches share one index, which points into the model, so the model must stay unchanged
 * while it is in use. Both routes refuse repeated fields, units whose instances differ, and
 * instance references that contradict the shown one.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/instance_metadata.hpp"
#include "tolvane_core/schematic/item_index.hpp"
#include "tolvane_core/schematic/readback.hpp"
#include "tolvane_core/schematic/named_part.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_schematic_editor/sexp.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace tolvane::core {
namespace {

// Looks for the axis letter anywhere in the text, so "xy" mirrors on both axes and an absent
// mirror on neither.
bool mirrors(const std::optional<std::string>& mirror, char axis) {
  return mirror && mirror->find(axis) != std::string::npos;
}

std::string text_or_empty(std::optional<std::string_view> v) { return std::string(v.value_or("")); }

// The first (at X Y [A]) whose X and Y read as numbers; A when it reads.
std::optional<FieldPlacementReadback> field_placement(const schematic::SymbolProperty& p) {
  // `children[0]` is the list's own name, so a value needs at least two children. A bare (hide)
  // and (hide no) both read as not hidden.
  auto is_yes = [](const schematic::SchematicNode& hide) {
    auto v = schematic::node_value(hide);
    return hide.children.size() >= 2 && v && *v == "yes";
  };
  // Kept apart from `at`, because the hide mark may come before or after the position among the
  // children.
  bool hide = false;
  std::optional<FieldPlacementReadback> at;
  for (const schematic::SchematicNode& c : p.children) {
    // An (at ...) whose numbers do not read leaves `at` empty, so a later one can still supply the
    // position. (at 10 20) has three children and gets rotation 0; a fourth child holds the angle.
    if (!at && c.is_list_named("at") && c.children.size() >= 3 && c.children[1].is_value() &&
        c.children[2].is_value()) {
      auto x = schematic::parse_number(c.children[1].text);
      auto y = schematic::parse_number(c.children[2].text);
      if (x && y) {
        double rotation = 0;
        if (c.children.size() >= 4 && c.children[3].is_value())
          rotation = schematic::parse_number(c.children[3].text).value_or(0.0);
        at = FieldPlacementReadback{*x, *y, rotation, false};
      }
    } else if (c.is_list_named("hide")) {
      hide = hide || is_yes(c);
    } else if (c.is_list_named("effects")) {
      // (hide yes) in KiCad 8's effects, the bare word in KiCad 6's and 7's.
      for (const auto& e : c.children)
        if (e.is_list_named("hide")) hide = hide || is_yes(e);
        else if (e.is_atom() && e.text == "hide") hide = true;
    }
  }
  // A field without a readable position has no placement at all, even when it carries a hide mark.
  if (!at) return std::nullopt;
  at->hide = hide;
  return at;
}


// Whether the references of a symbol's instance paths agree with the
// Reference it shows: all the same, or, for a symbol on a sheet used more than
// once (one instance path per use, each with its own reference), the shown
// Reference among them.
bool instance_references_agree(std::string_view shown, std::size_t paths, const std::set<std::string>& named) {
  // With R1 shown, no names or just {R1} agree. {R1, R5} over two paths agrees as well, while {R5}
  // does not, whatever the number of paths.
  if (named.empty() || (named.size() == 1 && *named.begin() == shown)) return true;
  return paths > 1 && named.contains(std::string(shown));
}

// The pairs with their paths as an answer writes them.
std::vector<InstancePair> written_pairs(const std::vector<InstancePair>& pairs) {
  // `compare_bound_units` passes the intended pairs through here too, so that both sides are
  // spelled alike. Order and repeats are kept.
  std::vector<InstancePair> out;
  out.reserve(pairs.size());
  for (const auto& [project, path] : pairs) out.emplace_back(project, written_instance_path(path));
  return out;
}

// The model's top-level items by UUID. A model `as_read` (just read from a
// text and unchanged since) is that text, so the text is indexed as it
// stands: writing the model out again to find it costs a full save on a
// large sheet. Any other model, or one without a text of its own (made from
// a tree), is written out first.
std::expected<SchematicItemIndex, SchematicTargetError> observed_items(const std::filesystem::path& schematic,
                                                                       const schematic::Schematic& observed,
                                                                       bool as_read) {
  // An empty outer optional means the text was not tried. A failed indexing of the text is a
  // result in its own right and is returned as it is, without a second attempt on a written-out
  // model.
  std::optional<std::expected<SchematicItemIndex, SchematicTargetError>> items;
  if (as_read)
    observed.revision.with_lock([&](const std::string& text, const std::vector<schematic::RootSpan>& roots) {
      // No root spans means the model has no text of its own, so `items` stays empty and the model
      // is written out below. The indexing runs inside the lock because `text` is borrowed from
      // the revision.
      if (!roots.empty()) items = index_schematic_items_by_uuid(schematic, text);
    });
  if (items) return std::move(*items);
  return index_schematic_items_by_uuid(schematic, schematic::schematic_to_string(observed));
}

// The observed model's top-level items and placed symbols by UUID, built once
// for every unit a call (or a batch) reads back.
struct ObservedIndex {
  // A failed indexing is stored here rather than reported at once; `readback_record` turns it into
  // a refusal when it comes to use the index.
  std::expected<SchematicItemIndex, SchematicTargetError> items;
  // Keys are views of the symbols' own UUID strings and values point into `observed.symbols`.
  // Adding, removing or moving symbols after construction would leave both dangling. Each UUID
  // maps to a list so that a repeated one can be noticed.
  std::unordered_map<std::string_view, std::vector<const schematic::SchematicSymbol*>> symbols;

  ObservedIndex(const std::filesystem::path& schematic, const schematic::Schematic& observed, bool as_read = false)
      : ObservedIndex(observed_items(schematic, observed, as_read), observed) {}
  // Takes items the caller has already indexed, which lets `verify_written_component_edit` supply
  // just the units it needs without writing out a model.
  ObservedIndex(std::expected<SchematicItemIndex, SchematicTargetError> indexed, const schematic::Schematic& observed)
      : items(std::move(indexed)) {
    symbols.reserve(observed.symbols.size());
    for (const auto& s : observed.symbols) symbols[s.uuid].push_back(&s);
  }
};

Result<ComponentReadback> readback_record(const std::filesystem::path& schematic,
                                          const schematic::Schematic& observed,
                                          const std::vector<std::string>& bound_uuids,
                                          const std::optional<std::string>& expected_reference,
                                          const ObservedIndex* prepared);

}  // namespace

// Gives one text per symbol, in the order given, with the pairs in brackets after the UUID. A
// symbol without instances gives "UUID: []".
std::vector<std::string> instance_summary_texts(const std::vector<const schematic::SchematicSymbol*>& symbols) {
  std::vector<std::string> out;
  out.reserve(symbols.size());
  for (const schematic::SchematicSymbol* s : symbols) {
    std::string text = s->uuid + ": [";
    auto pairs = schematic::collect_symbol_instances(*s);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i > 0) text += ", ";
      text += "(";
      append_debug_text(text, pairs[i].first);
      text += ", ";
      append_debug_text(text, pairs[i].second);
      text += ")";
    }
    out.push_back(text + "]");
  }
  return out;
}

namespace {

// Builds the record in stages: the UUID list is checked, each UUID is matched to one top-level
// item and one model symbol, the units must agree on a reference, and then each unit is read.
// `prepared` may be null, in which case an index is built for this call. The first failed check
// ends the call, so no partial record is returned.
Result<ComponentReadback> readback_record(const std::filesystem::path& schematic,
                                          const schematic::Schematic& observed,
                                          const std::vector<std::string>& bound_uuids,
                                          const std::optional<std::string>& expected_reference,
                                          const ObservedIndex* prepared) {
  auto refuse = [](SchematicTargetError e) { return std::unexpected(target_refused(e)); };
  const std::string target = schematic_target_text(schematic);
  if (!same_schematic_path(schematic, observed.path))
    return refuse(target_error_reason(schematic, "component mutation readback came from a different schematic"));
  // Besides giving a clear reason, this guarantees at least one unit, which `references.begin()`
  // and `units.front()` rely on further down.
  if (bound_uuids.empty()) return refuse(target_error_reason(schematic, "no component UUIDs were bound"));
  {
    std::set<std::string_view> seen;
    for (const auto& u : bound_uuids)
      if (!seen.insert(u).second) return refuse(SchematicTargetError::ambiguous(target, bound_uuids));
  }

  // Declared at function level because `prepared` and the references taken from it point into it
  // until the return.
  std::optional<ObservedIndex> local;
  if (!prepared) prepared = &local.emplace(schematic, observed);
  const auto& index = prepared->items;
  if (!index) return refuse(index.error());

  // Checking in UUID order makes the reported refusal independent of the order in which the caller
  // listed the units.
  std::vector<std::string> ascending = bound_uuids;
  std::sort(ascending.begin(), ascending.end());
  for (const auto& u : ascending) {
    auto it = index->find(u);
    if (it == index->end() || it->second.kind != "symbol")
      return refuse(target_error_with_reason(schematic, "bound UUID " + u + " no longer identifies one top-level symbol"));
    if (auto repeated = repeated_uuid_refusal(u, it->second)) return refuse(std::move(*repeated));
  }

  // The item index was read from text, while this map comes from the model. A UUID must be in
  // both, since an item can be a symbol in the text and still be missing from the model's symbols.
  const auto& by_uuid = prepared->symbols;
  std::vector<const schematic::SchematicSymbol*> units;
  for (const auto& u : ascending) {
    auto it = by_uuid.find(u);
    if (it == by_uuid.end() || it->second.empty())
      return refuse(target_error_with_reason(schematic, "component UUID " + u + " is absent from the observed schematic"));
    if (it->second.size() > 1)
      return refuse(SchematicTargetError::ambiguous("schematic symbol UUID " + u,
                                                    std::vector<std::string>(it->second.size(), u)));
    units.push_back(it->second.front());
  }

  // Collects the distinct references shown by the units. Units showing U1 and U2 give two entries
  // and are refused as ambiguous, so past this point one reference stands for the whole component.
  std::set<std::string> references;
  for (const auto* s : units) {
    auto r = schematic::symbol_reference(*s);
    if (!r) return refuse(target_error_reason(schematic, "a bound component UUID has no observed Reference field"));
    references.emplace(*r);
  }
  if (references.size() > 1)
    return refuse(SchematicTargetError::ambiguous(target, std::vector<std::string>(references.begin(), references.end())));
  const std::string reference = *references.begin();
  if (expected_reference && *expected_reference != reference)
    return refuse(target_error_with_reason(
        schematic, "bound component UUIDs resolve to " + reference + ", not " + *expected_reference));

  // Orders by unit number, then UUID. The first unit after this sort supplies the record's value,
  // footprint and datasheet, so changing the order changes which unit those come from.
  std::stable_sort(units.begin(), units.end(), [](const auto* a, const auto* b) {
    return a->unit != b->unit ? a->unit < b->unit : a->uuid < b->uuid;
  });

  std::vector<UnitReadback> unit_objects;
  unit_objects.reserve(units.size());
  std::optional<std::vector<ComponentUse>> record_instances;
  std::optional<std::vector<InstancePair>> first_pairs;
  for (const auto* s : units) {
    std::map<std::string, std::string> fields;
    std::map<std::string, FieldPlacementReadback> placements;
    for (const auto& p : s->properties) {
      // A map would silently keep one of two fields with the same name, so a repeat is refused
      // instead. The UUID is listed twice because both candidates sit on the same symbol.
      if (!fields.emplace(p.name, p.value).second)
        return refuse(SchematicTargetError::ambiguous(
            "component " + reference + " unit " + std::to_string(s->unit) + " field " + p.name, {s->uuid, s->uuid}));
    }
    // A symbol without an angle passes and is recorded with rotation 0. An angle such as 45 is
    // refused, and `%.10g` prints it as 45 without trailing zeros.
    if (s->at.angle && !sexp::kicad_loads_symbol_angle(*s->at.angle)) {
      char shown[32];
      std::snprintf(shown, sizeof shown, "%.10g", *s->at.angle);
      return refuse(target_error_with_reason(schematic, "component UUID " + s->uuid + " stands at angle " + shown +
                                                            ", which KiCad does not load (0, 90, 180 or 270)"));
    }
    auto pairs = checked_instance_paths(schematic, *s);
    if (!pairs) return refuse(std::move(pairs).error());
    // The first unit's pairs become the standard for the others. Every unit of a component must
    // have the same instances, so one that differs makes the component ambiguous.
    if (!first_pairs) {
      first_pairs = *pairs;
    } else if (*pairs != *first_pairs) {
      return refuse(
          SchematicTargetError::ambiguous("component " + reference + " hierarchy instances", instance_summary_texts(units)));
    }
    std::set<std::string> instance_references;
    std::size_t instance_paths = 0;
    std::vector<ComponentUse> instances;
    for (const auto& r : schematic::symbol_instances(*s)) {
      // An entry lacking a project or a path is passed over, but one that has both must also name
      // a reference.
      if (!r.project || !r.path) continue;
      if (!r.reference)
        return refuse(target_error_with_reason(
            schematic, "component UUID " + s->uuid + " has an instance path without a reference"));
      instance_references.insert(*r.reference);
      ++instance_paths;
      instances.push_back(ComponentUse{*r.project, *r.path, *r.reference});
    }
    // When the check fails, the set holds at least one name other than the shown reference, so the
    // loop below is certain to find it and return.
    if (!instance_references_agree(reference, instance_paths, instance_references))
      for (const auto& other : instance_references)
        if (other != reference)
          return refuse(target_error_with_reason(schematic, "component UUID " + s->uuid + " renders as " + reference +
                                                                " but an instance path still names " + other));
    // Taken from the first unit, in sorted order, that has more than one path. With a single path
    // per unit the record carries no list of uses.
    if (instance_paths > 1 && !record_instances) record_instances = std::move(instances);
    // A field whose position does not read keeps its entry in `fields` and simply has none in
    // `placements`.
    for (const auto& p : s->properties)
      if (!placements.contains(p.name))
        if (auto placed = field_placement(p)) placements.emplace(p.name, *placed);
    // The local containers are moved into the unit, so anything that still needs them has to come
    // before this statement.
    unit_objects.push_back(UnitReadback{s->uuid,
                                        s->unit,
                                        s->lib_id,
                                        s->at.x,
                                        s->at.y,
                                        s->at.angle.value_or(0.0),
                                        mirrors(s->mirror, 'x'),
                                        mirrors(s->mirror, 'y'),
                                        std::move(fields),
                                        std::move(placements),
                                        written_pairs(*pairs),
                                        std::move(instance_references)});
  }

  const schematic::SchematicSymbol& first = *units.front();
  ComponentReadback record{observed.path,
                           reference,
                           text_or_empty(schematic::symbol_value(first)),
                           text_or_empty(schematic::symbol_footprint(first)),
                           text_or_empty(schematic::symbol_datasheet(first)),
                           std::move(unit_objects),
                           // A sheet used more than once shows the one symbol
                           // in each use, under the reference of that use's
                           // instance path.
                           std::move(record_instances)};
  return record;
}

}  // namespace

// The check runs from intent to readback: each intended unit must be present and match, whereas a
// unit in the readback that no intent mentions goes unnoticed. It stops at the first difference
// and names it.
std::expected<void, SchematicTargetError> compare_bound_units(const std::filesystem::path& schematic,
                                                              const ComponentReadback& readback,
                                                              const std::vector<SymbolPlacementRequest>& intents) {
  for (const SymbolPlacementRequest& intent : intents) {
    auto unit = std::find_if(readback.units.begin(), readback.units.end(),
                             [&](const UnitReadback& u) { return u.uuid == intent.uuid; });
    if (unit == readback.units.end())
      return std::unexpected(target_error_reason(schematic, "bound unit missing from readback"));
    auto differs = [&](std::string_view key) {
      return std::unexpected(target_error_with_reason(
          schematic, "observed " + std::string(key) + " differs from bound intent for UUID " + intent.uuid));
    };
    // Absorbs rounding from writing and reading numbers: 100.0000004 matches 100, while 100.00001
    // does not. Rotations are compared as plain numbers too, so 360 does not match 0.
    auto near = [](double observed, double want) { return std::fabs(observed - want) < 0.000001; };
    if (unit->unit != intent.unit) return differs("unit");
    if (unit->lib_id != intent.lib_id) return differs("lib_id");
    if (!near(unit->x, intent.x)) return differs("x");
    if (!near(unit->y, intent.y)) return differs("y");
    if (!near(unit->rotation, intent.rotation)) return differs("rotation");
    // Compared axis by axis and not as text, so "xy" and "yx" count as the same mirroring.
    if (unit->mirror_x != mirrors(intent.mirror, 'x') || unit->mirror_y != mirrors(intent.mirror, 'y'))
      return differs("mirror");
    // Compares the lists element by element, so the same pairs in another order count as a
    // difference.
    if (unit->instance_paths != written_pairs(intent.instances)) return differs("instance_paths");
    // Covers the fields the intent names. Additional fields on the placed symbol are accepted.
    for (const auto& [name, text] : intent.fields) {
      auto field = unit->fields.find(name);
      if (field == unit->fields.end() || field->second != text)
        return std::unexpected(target_error_with_reason(
            schematic, "observed property " + name + " differs from bound intent for UUID " + intent.uuid));
    }
  }
  return {};
}

namespace {

Result<PlacementReadback> placement_record(
    const std::filesystem::path& schematic, const schematic::Schematic& observed, const SymbolPlacementRequest& intent,
    const ObservedIndex* prepared,
    const std::function<const std::expected<void, schematic::ProjectOwnershipError>&()>& instance_metadata) {
  // `readback_record` makes the same path check, but here it comes first so that the refusal is
  // one of ownership and not of target.
  if (!same_schematic_path(schematic, observed.path))
    return std::unexpected(schematic_ownership_refusal(schematic::ProjectOwnershipError{
        schematic::ProjectOwnershipError::Stale{schematic, "placement readback came from a different schematic"}}));
  // An intent without a Reference field leaves this empty, and then whatever reference the symbol
  // shows is accepted.
  std::optional<std::string> expected_reference;
  if (auto r = intent.fields.find("Reference"); r != intent.fields.end()) expected_reference = r->second;
  TOLVANE_ASSIGN_OR_RETURN(auto record, readback_record(schematic, observed, {intent.uuid}, expected_reference, prepared));
  if (auto compared = compare_bound_units(schematic, record, {intent}); !compared)
    return std::unexpected(target_refused(compared.error()));
  // Asked for after the record and the comparison have passed, so a placement that fails either of
  // them does not trigger the metadata check.
  if (const auto& checked = instance_metadata(); !checked) return std::unexpected(schematic_ownership_refusal(checked.error()));

  // The read-back has just found exactly one placed symbol of this UUID.
  const schematic::SchematicSymbol* placed = nullptr;
  // `at` and `front` cannot fail here, because `readback_record` has already found this UUID in
  // the same index with one symbol.
  if (prepared) {
    placed = prepared->symbols.at(intent.uuid).front();
  } else {
    for (const auto& s : observed.symbols)
      if (s.uuid == intent.uuid) placed = &s;
  }
  std::vector<InstancePair> pairs = schematic::collect_symbol_instances(*placed);
  // After sorting, the first pair has the lowest project name, and that project is the one
  // reported. Without the sort it would depend on the order of instances in the symbol.
  std::sort(pairs.begin(), pairs.end());
  if (pairs.empty())
    return std::unexpected(target_refused(target_error_with_reason(
        schematic, "placed symbol UUID '" + intent.uuid + "' has no project in post-write readback")));

  PlacementReadback out{std::move(record), pairs.front().first, {}, {}};
  for (const auto& [project, path] : pairs) out.instance_paths.push_back(written_instance_path(path));
  // Sorted again because the paths were ordered by project first and are now in their written
  // form.
  std::sort(out.instance_paths.begin(), out.instance_paths.end());
  // A sheet used more than once gives the part a designator per use.
  if (out.instance_paths.size() >= 2)
    for (const auto& instance : schematic::symbol_instances(*placed))
      if (instance.path && instance.reference)
        out.use_references.push_back(UseReference{written_instance_path(*instance.path), *instance.reference});
  return out;
}

}  // namespace

Result<PlacementReadback> placement_readback(const std::filesystem::path& schematic,
                                             const schematic::Schematic& observed,
                                             const SymbolPlacementRequest& intent,
                                             const schematic::InstanceContext& context) {
  // Holds the result outside the callback, because the callback returns a reference to it that
  // must stay valid after it returns.
  std::optional<std::expected<void, schematic::ProjectOwnershipError>> checked;
  return placement_record(schematic, observed, intent, nullptr, [&]() -> const auto& {
    if (!checked) checked = check_symbol_instance_metadata(schematic, observed, context);
    return *checked;
  });
}

// Gives one result per intent, in the same order, and a refusal of one does not stop the rest. The
// index and the metadata check are each made at most once and shared, since both depend on the
// model and not on the intent.
std::vector<Result<PlacementReadback>> placement_readbacks(const std::filesystem::path& schematic,
                                                           const schematic::Schematic& observed,
                                                           const std::vector<SymbolPlacementRequest>& intents,
                                                           const schematic::InstanceContext& context) {
  std::vector<Result<PlacementReadback>> out;
  out.reserve(intents.size());
  if (intents.empty()) return out;
  std::optional<ObservedIndex> prepared;
  std::optional<std::expected<void, schematic::ProjectOwnershipError>> checked;
  // A failed check is remembered like a successful one, so it refuses each intent that gets as far
  // as asking for it.
  auto metadata = [&]() -> const std::expected<void, schematic::ProjectOwnershipError>& {
    if (!checked) checked = check_symbol_instance_metadata(schematic, observed, context);
    return *checked;
  };
  for (const SymbolPlacementRequest& intent : intents) {
    // With a model of another file no index is built; the null pointer is harmless because
    // `placement_record` refuses on the path before using it.
    if (!prepared && same_schematic_path(schematic, observed.path)) prepared.emplace(schematic, observed);
    out.push_back(placement_record(schematic, observed, intent, prepared ? &*prepared : nullptr, metadata));
  }
  return out;
}

namespace {

// Reads the bound units back under the bound reference, then compares them with the same units as
// intents. A failure in the first step is returned as it is, without a comparison.
Result<ComponentReadback> bound_readback(const std::filesystem::path& schematic, const schematic::Schematic& observed,
                                         const BoundComponent& bound, const ObservedIndex* prepared) {
  std::vector<std::string> uuids;
  uuids.reserve(bound.units.size());
  for (const auto& u : bound.units) uuids.push_back(u.uuid);
  auto record = readback_record(schematic, observed, uuids, bound.reference, prepared);
  if (!record) return record;
  if (auto compared = compare_bound_units(schematic, *record, bound.units); !compared)
    return std::unexpected(target_refused(compared.error()));
  return record;
}

}  // namespace

// Checks one edited component against an index of the written tree, by assembling a small model
// and item index and sending them through the same checks as a full readback.
Result<ComponentReadback> verify_written_component_edit(const std::filesystem::path& schematic,
                                                        const SchematicTreeIndex& written,
                                                        const BoundComponent& bound) {
  // The record looks up only the bound UUIDs (the index already refused a
  // UUID held twice), so the model and the item index hold just those units.
  schematic::Schematic observed;
  // Set from the argument so that the path check in `readback_record` passes for this assembled
  // model.
  observed.path = schematic;
  SchematicItemIndex items;
  for (const SymbolPlacementRequest& unit : bound.units) {
    auto found = written.find(unit.uuid);
    // A missing UUID is left out on purpose: `readback_record` then does not find it and refuses
    // with its own reason.
    if (found == written.end()) continue;
    // Has to be asked of the written index, because the entry made below takes over just the
    // item's kind.
    if (auto repeated = repeated_uuid_refusal(unit.uuid, found->second))
      return std::unexpected(target_refused(*repeated));
    items.try_emplace(unit.uuid, IndexedSchematicItem{std::string(found->second.kind), std::string()});
    // The item is already in `items`, so one of another kind is refused by its kind in
    // `readback_record`; there is no symbol to read from it.
    if (found->second.kind != "symbol") continue;
    // An item the model does not read as a symbol is kept raw by it: absent
    // from its symbols.
    auto node = model_node_of_item(found->second.node);
    if (!node) continue;
    auto symbol = schematic::symbol_from_node(*node);
    if (symbol) observed.symbols.push_back(std::move(*symbol));
  }
  // Built after the loop because it keeps pointers into `observed.symbols`, which a later
  // `push_back` could move.
  const ObservedIndex prepared(std::move(items), observed);
  return bound_readback(schematic, observed, bound, &prepared);
}

// The `true` passed to the index says that `observed` is unchanged since it was read. A caller
// that has modified the model must not use this function, as the items would then come from the
// old text. Results follow the order of `bound`.
std::vector<Result<ComponentReadback>> verify_read_component_edits(const std::filesystem::path& schematic,
                                                                   const schematic::Schematic& observed,
                                                                   const std::vector<BoundComponent>& bound) {
  std::vector<Result<ComponentReadback>> out;
  out.reserve(bound.size());
  std::optional<ObservedIndex> prepared;
  for (const BoundComponent& b : bound) {
    // A model of another file is refused by the record itself, without an index.
    if (!prepared && same_schematic_path(schematic, observed.path)) prepared.emplace(schematic, observed, true);
    out.push_back(bound_readback(schematic, observed, b, prepared ? &*prepared : nullptr));
  }
  return out;
}

namespace {

// A top-level item of the sheet as the component lookup reads it: its kind
// and its node.
struct LookedUpItem {
  // A view into the caller's item index or a literal, so the index must outlive the lookup.
  std::string_view kind;
  sexp::SexpNode node;
  // Why an edit cannot be addressed to the item: other items carry its UUID.
  std::optional<SchematicTargetError> repeated = std::nullopt;
};

// The component's units in `root`, each top-level item found by `item_of`
// (its UUID to the item, or none).
// `table` is the sheet's KiCad 6 design where the caller read it already.
template <typename ItemOf>
std::expected<ComponentObservation, SchematicTargetError> observe_component(const std::filesystem::path& schematic,
                                                                            sexp::SexpNode root,
                                                                            std::string_view reference,
                                                                            ItemOf&& item_of,
                                                                            const schematic::DesignInstances* table) {
  // On a sheet of a KiCad 6 design a part is named by what KiCad reads for
  // it in each use, from the root's table.
  auto named = named_part_units(sheet_project(schematic, root), root, reference,
                                table ? use_table_readings(*table, schematic, root) : sheet_use_readings(schematic, root));
  if (!named) return std::unexpected(std::move(named).error());
  // Just the placed items are carried on; they are moved out, so `named` must not be read for them
  // afterwards.
  std::vector<sexp::PlacedSymbolItem> kept;
  for (NamedUnit& u : *named) kept.push_back(std::move(u.item));
  // The observation carries the Reference the units show, which the text
  // editors find them by: on a sheet used more than once, or in a KiCad 6
  // design, that of another use, or none KiCad reads at all ("R?").
  std::string ref = kept.empty() ? std::string(reference) : kept.front().reference;
  if (kept.empty())
    return std::unexpected(
        target_error_with_reason(schematic, "component " + std::string(reference) + " is not present"));

  // Collects UUIDs per unit number so that two symbols placed as the same unit can be refused
  // after the loop.
  std::map<std::uint32_t, std::vector<std::string>> by_unit;
  std::vector<SymbolPlacementRequest> observed;
  for (const auto& unit : kept) {
    // Edits are addressed by UUID, so a unit without one makes the whole component unusable and
    // not just that unit.
    if (!unit.uuid) return std::unexpected(target_error_missing_uuid(schematic, reference, unit.unit));
    const std::string& uuid = *unit.uuid;
    std::optional<LookedUpItem> found = item_of(uuid);
    if (!found)
      return std::unexpected(
          target_error_with_reason(schematic, "component " + ref + " UUID " + uuid + " is not a top-level item"));
    if (found->kind != "symbol")
      return std::unexpected(target_error_with_reason(
          schematic, "component " + ref + " UUID " + uuid + " identifies " + std::string(found->kind)));
    // Comes after the kind check, so an item that is not a symbol is reported as such even when
    // its UUID is also repeated.
    if (found->repeated) return std::unexpected(std::move(*found->repeated));
    const sexp::SexpNode item = found->node;
    std::map<std::string, std::string> fields;
    for (sexp::SexpNode p : sexp::sexp_children_named(item, "property")) {
      auto nv = sexp::sexp_property_name_value(p);
      // A property whose name cannot be read is skipped, while one with a name and no value is
      // kept with an empty text.
      if (!nv) continue;
      std::string name(nv->name);
      if (!fields.emplace(name, std::string(nv->value.value_or(""))).second)
        return std::unexpected(SchematicTargetError::ambiguous(
            "component " + ref + " unit " + std::to_string(unit.unit) + " field " + name, {uuid, uuid}));
    }
    std::set<std::string> named_references;
    std::size_t instance_paths = 0;
    for (sexp::SexpNode instances : sexp::sexp_children_named(item, "instances"))
      for (sexp::SexpNode project : sexp::sexp_children_named(instances, "project"))
        for (sexp::SexpNode path : sexp::sexp_children_named(project, "path")) {
          auto named = sexp::sexp_child_value(path, "reference");
          if (!named)
            return std::unexpected(target_error_with_reason(
                schematic, "component " + ref + " UUID " + uuid + " has an instance path without a reference"));
          named_references.insert(std::string(*named));
          ++instance_paths;
        }
    // Compared with `ref`, the reference the first unit shows, and not with the name that was
    // asked for, which may be that of another use.
    if (!instance_references_agree(ref, instance_paths, named_references))
      for (const std::string& named : named_references)
        if (named != ref)
          return std::unexpected(target_error_with_reason(
              schematic, "component " + ref + " UUID " + uuid + " has an instance path naming " + named));
    by_unit[unit.unit].push_back(uuid);
    // The node is also turned into a model symbol, because the mirror and the instance pairs are
    // taken from the model. Position, angle, unit number and library id come from the item found
    // by name.
    auto node = model_node_of_item(found->node);
    if (!node) return std::unexpected(target_error_from_schematic(schematic, node.error()));
    auto symbol = schematic::symbol_from_node(*node);
    if (!symbol) return std::unexpected(target_error_from_schematic(schematic, symbol.error()));
    TOLVANE_ASSIGN_OR_RETURN(auto pairs, symbol_instance_paths(schematic, *symbol));
    SymbolPlacementRequest r;
    r.uuid = uuid;
    r.lib_id = unit.lib_id;
    r.x = unit.x;
    r.y = unit.y;
    r.rotation = unit.angle;
    r.unit = unit.unit;
    r.mirror = symbol->mirror;
    r.fields = std::move(fields);
    r.instances = std::move(pairs);
    observed.push_back(std::move(r));
  }
  for (const auto& [number, uuids] : by_unit)
    if (uuids.size() > 1)
      return std::unexpected(
          SchematicTargetError::ambiguous("component " + ref + " unit " + std::to_string(number), uuids));
  // Each unit is held against the first one; on a mismatch every unit's UUID is listed, since it
  // is not known which of them is wrong.
  for (const auto& u : observed) {
    if (u.instances != observed.front().instances) {
      std::vector<std::string> all;
      for (const auto& o : observed) all.push_back(o.uuid);
      return std::unexpected(SchematicTargetError::ambiguous("component " + ref + " hierarchy instances", all));
    }
  }
  // Gives the unit order that `readback_record` uses. Unit numbers are distinct by now, as repeats
  // were refused above, so the UUID does not get to decide.
  std::stable_sort(observed.begin(), observed.end(), [](const SymbolPlacementRequest& a, const SymbolPlacementRequest& b) {
    return a.unit != b.unit ? a.unit < b.unit : a.uuid < b.uuid;
  });
  return ComponentObservation{ref, std::move(observed)};
}

}  // namespace

// Works from text alone. The whole sheet is parsed to find the component by name, and the text is
// indexed separately to find each unit's item by UUID.
std::expected<ComponentObservation, SchematicTargetError> component_mutation_readback(
    const std::filesystem::path& schematic, std::string_view text, std::string_view reference) {
  auto tree = sexp::sexp_parse(text);
  if (!tree) return std::unexpected(target_error_from_parse(schematic, tree.error()));
  TOLVANE_ASSIGN_OR_RETURN(auto index, index_schematic_items_by_uuid(schematic, text));
  // Each item the lookup asks for parsed from its own text, once.
  std::unordered_map<std::string, sexp::SexpTree> items;
  auto item_of = [&](const std::string& uuid) -> std::optional<LookedUpItem> {
    auto found = index.find(uuid);
    if (found == index.end()) return std::nullopt;
    auto parsed = items.find(uuid);
    if (parsed == items.end()) {
      auto item = sexp::sexp_parse(found->second.text);
      // A kind other than "symbol" makes `observe_component` refuse the item, so the sheet's root
      // merely fills the node's place and is not read as an item.
      if (!item) return LookedUpItem{"unreadable", tree->root()};
      // The parsed tree is stored so that the node handed out still has its tree after this call.
      // Adding further entries to the map does not move the ones already there.
      parsed = items.emplace(uuid, std::move(*item)).first;
    }
    return LookedUpItem{found->second.kind, parsed->second.root(),
                        repeated_uuid_refusal(uuid, found->second)};
  };
  return observe_component(schematic, tree->root(), reference, item_of, nullptr);
}

// For a caller that already has the tree and its index: nodes are taken straight from the index,
// with no second parse. A null `table` means the use readings are worked out from the sheet.
std::expected<ComponentObservation, SchematicTargetError> component_mutation_readback(
    const std::filesystem::path& schematic, sexp::SexpNode root, const SchematicTreeIndex& index,
    std::string_view reference, const schematic::DesignInstances* table) {
  auto item_of = [&](const std::string& uuid) -> std::optional<LookedUpItem> {
    auto found = index.find(uuid);
    if (found == index.end()) return std::nullopt;
    return LookedUpItem{found->second.kind, found->second.node,
                        repeated_uuid_refusal(uuid, found->second)};
  };
  return observe_component(schematic, root, reference, item_of, table);
}

}  // namespace tolvane::core
