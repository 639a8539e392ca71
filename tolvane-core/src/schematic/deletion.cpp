/*
 * Plans and carries out the removal of components and other top-level items from a KiCad
 * schematic. Planning resolves the references to units, finds the no-connect flags that only the
 * deleted pins touched, and makes a trial deletion with junction upkeep. It then turns the
 * difference between the item indexes before and after into one command and proves that this
 * command gives the same tree as the trial. The plan carries the text as read, the proven result
 * and the old index to delete_component_structural, which writes the file and reads it back.
 * Failures before the write come back as errors or refusals; after it the outcome is reported as
 * uncertain.
 */
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/component_commit.hpp"
#include "tolvane_core/schematic/deletion.hpp"
#include "tolvane_core/schematic/named_part.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_core/schematic/instance_metadata.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/point_index.hpp"
#include "tolvane_core/schematic/wire_text.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/command_builders.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/outcome.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::core {

namespace {

// How near a no-connect flag has to be to a pin to count as on it, in the sheet's own coordinates.
// The grids of deleted and of kept pins both use it, so the two tests agree on what touching
// means.
constexpr double kPinTolerance = 0.01;

using Unexpected = std::unexpected<SchematicTargetError>;

// Sorting comes first because std::unique drops only neighbours that are equal: R2, R1, R2 becomes
// R1, R2. The order is that of plain text, so R10 comes before R2, and labels and UUID lists do
// not depend on the order the caller gave.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Two trees alike node for node: the same kinds, texts and list lengths in
// the same order.
bool same_tree(sexp::SexpNode a, sexp::SexpNode b) {
  // Walks both trees in step. The list sizes are what fix the shape: (a (b) c) and (a (b c)) give
  // the same atoms in the same order, but their outer lists differ in length, so they are told
  // apart at the first node.
  auto pa = a.preorder();
  auto pb = b.preorder();
  auto ia = pa.begin(), ib = pb.begin();
  for (; ia != pa.end() && ib != pb.end(); ++ia, ++ib) {
    sexp::SexpNode x = *ia, y = *ib;
    if (x.is_list() != y.is_list()) return false;
    if (x.is_list() ? x.size() != y.size() : (x.kind() != y.kind() || x.text() != y.text())) return false;
  }
  // Both walks have to end together, or one tree has nodes the other lacks.
  return ia == pa.end() && ib == pb.end();
}

// The tree of `text`, none when it does not parse: `known` (a tree at hand,
// taken from there) when it is the tree of those bytes, which are not parsed
// again.
std::optional<sexp::SexpTree> tree_of(std::string_view text, std::optional<sexp::SexpTree>& known) {
  // The exchange leaves `known` empty, so the kept tree is handed out once; a later call with the
  // same text parses it anew.
  if (known && known->text() == text) return std::exchange(known, std::nullopt);
  if (auto parsed = sexp::sexp_parse(text)) return std::move(*parsed);
  return std::nullopt;
}

// Whether `a` parses as `b` does (alike, or neither parses), with the tree of
// `a` in `tree_of_a` (none when it does not parse). Texts of the same bytes
// are alike unparsed.
bool same_parse(std::string_view a, std::string_view b, std::optional<sexp::SexpTree>& known,
                std::optional<sexp::SexpTree>& tree_of_a) {
  // `a` is asked about first so that a kept tree of the same bytes ends up in `tree_of_a`, which
  // the caller goes on to use, even when the texts are equal and the function returns on the next
  // line.
  tree_of_a = tree_of(a, known);
  if (a == b) return true;
  std::optional<sexp::SexpTree> tree_of_b = tree_of(b, known);
  if (!tree_of_a || !tree_of_b) return !tree_of_a && !tree_of_b;
  return same_tree(tree_of_a->root(), tree_of_b->root());
}

// The pin ends of every placed symbol, none when some placed symbol's pins
// cannot be taken from the embedded definitions (missing, or an extends
// stub, which carries no pins of its own).
std::optional<std::vector<PlacedSymbolPins>> placed_symbol_pin_geometry(sexp::SexpNode root) {
  auto complete = placed_pin_geometry_complete(root);
  if (!complete) return std::nullopt;
  std::vector<PlacedSymbolPins> placed = std::move(*complete);
  std::unordered_set<std::string_view> stubs;
  if (auto lib = sexp::sexp_find_child(root, "lib_symbols")) {
    std::unordered_set<std::string_view> seen;
    for (sexp::SexpNode definition : sexp::sexp_children_named(*lib, "symbol")) {
      auto name = definition.element(1);
      // The first definition of a name decides whether it is a stub; later ones of the same name
      // are passed over, as are definitions without a text name.
      if (!name || !name->is_text() || !seen.insert(name->text()).second) continue;
      if (sexp::sexp_find_child(definition, "extends")) stubs.insert(name->text());
    }
  }
  for (const PlacedSymbolPins& p : placed) {
    // A symbol's lib_name, where it has one, names its embedded definition in place of lib_id, so
    // the stub lookup has to prefer it too.
    std::string_view name = p.symbol.lib_name ? std::string_view(*p.symbol.lib_name) : std::string_view(p.symbol.lib_id);
    // Having no pins is no reason to give up by itself, since a purely graphic symbol has none.
    // Only together with a stub definition does it mean that the pins are unknown.
    if (p.pins.empty() && stubs.contains(name)) return std::nullopt;
  }
  return placed;
}

// The next top-level item after each added one, in the reconciled text, that
// the text as read already had: the anchor the command inserts it before.
struct AddedItem {
  std::string uuid;
  std::optional<std::string> anchor;  // none: at the end of the root
};

// Goes through the top-level items once, holding back the added ones until an item of the old text
// turns up, which then becomes the anchor of all those waiting. With old A, new j1, new j2, old B,
// new j3, the anchor of j1 and j2 is B and j3 has none. Items without a UUID cannot be anchors and
// are passed over.
std::vector<AddedItem> added_in_text_order(std::string_view reconciled, const std::set<std::string>& added,
                                           const SchematicItemIndex& before) {
  std::vector<AddedItem> out;
  std::vector<std::size_t> waiting;
  for (const sexp::Span& span : sexp::child_list_spans(reconciled, "kicad_sch")) {
    auto tree = sexp::sexp_parse(reconciled.substr(span.begin, span.end - span.begin));
    if (!tree) continue;
    auto uuid = sexp::sexp_child_value(tree->root(), "uuid");
    if (!uuid) continue;
    std::string id(*uuid);
    if (added.contains(id)) {
      waiting.push_back(out.size());
      out.push_back(AddedItem{std::move(id), std::nullopt});
    } else if (before.contains(id)) {
      for (std::size_t i : waiting) out[i].anchor = id;
      waiting.clear();
    }
  }
  return out;
}

}  // namespace

// Builds the whole deletion without writing the file; every doubt on the way ends in an error
// instead of a partial plan. References and item UUIDs may be given together, but not both empty.
// Duplicates in either list are dropped before anything is looked up.
std::expected<ComponentDeletionPlan, SchematicTargetError> delete_schematic_items(
    const std::filesystem::path& schematic, const sexp::SexpTree& sheet, const NamedParts& parts,
    const std::vector<std::string>& references, const std::vector<std::string>& item_uuids) {
  std::vector<std::string> refs = references;
  sort_unique(refs);
  std::vector<std::string> selected = item_uuids;
  sort_unique(selected);

  // Used in the descriptions of the command and its changes and in one refusal. When references
  // and single items are both given, only the references are named.
  std::string label;
  if (!refs.empty()) {
    label = text::joined(refs, ", ");
  } else if (selected.empty()) {
    return Unexpected(target_error_reason(schematic, "no schematic items were selected"));
  } else {
    label = "selected items";
  }

  const std::string_view text = sheet.text();
  const sexp::SexpNode root = sheet.root();
  auto index_before = index_schematic_items_by_uuid(schematic, text);
  if (!index_before) return Unexpected(std::move(index_before).error());

  for (const std::string& uuid : selected) {
    auto found = index_before->find(uuid);
    if (found == index_before->end())
      return Unexpected(target_error_with_reason(schematic, "schematic item UUID " + uuid + " is not present"));
    if (auto repeated = repeated_uuid_refusal(uuid, found->second)) return Unexpected(std::move(*repeated));
  }

  // ---- the units ----
  // Each reference names one part, as KiCad reads the sheet's uses (on a
  // KiCad 6 sheet, from the root's table), or is refused.
  std::vector<std::pair<std::string, sexp::PlacedSymbolItem>> matched;
  // Lives across the whole loop, so each reference is checked against the units the earlier ones
  // led to.
  PartsNamedOnce named_once;
  for (const std::string& r : refs) {
    auto named = parts.units(r);
    if (!named) return Unexpected(std::move(named).error());
    if (named->empty()) return Unexpected(target_error_with_reason(schematic, "component " + r + " is not present"));
    if (auto twice = named_once.add(r, std::span<const NamedUnit>(*named))) return Unexpected(std::move(*twice));
    for (NamedUnit& u : *named) matched.emplace_back(r, std::move(u.item));
  }

  // Keyed by reference and unit, to find two symbols that claim the same place. U1 with units 1
  // and 2 gives two keys of one UUID each and passes; two symbols that are both R1 unit 1 share a
  // key and are refused below as ambiguous.
  std::map<std::pair<std::string, std::uint32_t>, std::vector<std::string>> by_unit;
  std::map<std::string, std::vector<std::string>> units_by_reference;
  std::vector<std::string> deleted;
  for (const auto& [reference, s] : matched) {
    if (!s.uuid) return Unexpected(target_error_missing_uuid(schematic, reference, s.unit));
    // The item has to be in the index as a symbol, because the commands further down address it
    // there by this UUID.
    auto found = index_before->find(*s.uuid);
    if (found == index_before->end() || found->second.kind != "symbol")
      return Unexpected(target_error_with_reason(schematic, "UUID " + *s.uuid + " no longer identifies a top-level symbol"));
    if (auto repeated = repeated_uuid_refusal(*s.uuid, found->second)) return Unexpected(std::move(*repeated));
    by_unit[{reference, s.unit}].push_back(*s.uuid);
    units_by_reference[reference].push_back(*s.uuid);
    deleted.push_back(*s.uuid);
  }
  for (const auto& [key, uuids] : by_unit)
    if (uuids.size() > 1)
      return Unexpected(SchematicTargetError::ambiguous(
          "component " + key.first + " unit " + std::to_string(key.second), uuids));
  for (auto& [ref, uuids] : units_by_reference) sort_unique(uuids);
  // The count before duplicates are dropped. If it is larger than the count after, two matches
  // share a UUID, and one deletion would stand for both.
  const std::size_t matched_count = deleted.size();
  sort_unique(deleted);
  if (deleted.size() != matched_count)
    return Unexpected(SchematicTargetError::ambiguous("components " + label, deleted));

  // ---- the pins that go and the pins that stay ----
  std::vector<sexp::Point> deleted_pins;
  std::vector<sexp::Point> kept_pins;
  // Pin geometry is needed only when components go. With selected items alone both pin lists stay
  // empty, no flag is looked for, and a sheet with unresolved library pins can still be edited.
  if (!deleted.empty()) {
    auto geometry = placed_symbol_pin_geometry(root);
    if (!geometry)
      return Unexpected(
          target_error_reason(schematic, "one or more placed symbols have unresolved library pin geometry"));
    // Holds views into the strings of `deleted`, which must not change while the set is in use.
    const std::unordered_set<std::string_view> gone(deleted.begin(), deleted.end());
    for (const PlacedSymbolPins& p : *geometry) {
      // A placed symbol without a UUID cannot be among the deleted ones, so its pins count as
      // kept.
      bool is_deleted = p.symbol.uuid && gone.contains(*p.symbol.uuid);
      std::vector<sexp::Point>& into = is_deleted ? deleted_pins : kept_pins;
      for (const sexp::Point& point : pin_points(p)) into.push_back(point);
    }
    deleted_pins = unique_points(deleted_pins);
    kept_pins = unique_points(kept_pins);
  }

  // ---- the no-connect flags only the deleted pins needed ----
  std::vector<std::string> removed_flags;
  if (!deleted_pins.empty()) {
    auto deleted_grid = build_point_grid(deleted_pins, kPinTolerance);
    auto kept_grid = build_point_grid(kept_pins, kPinTolerance);
    for (const sexp::Span& span : sexp::child_list_spans(text, "kicad_sch")) {
      std::string_view child = text.substr(span.begin, span.end - span.begin);
      // A cheap test on the text spares parsing every item of the sheet. It would also let through
      // a longer head that merely begins this way, which is why the head is checked again after
      // the parse.
      if (!child.starts_with("(no_connect")) continue;
      auto item = sexp::sexp_parse(child);
      if (!item) return Unexpected(target_error_from_parse(schematic, item.error()));
      sexp::SexpNode node = item->root();
      if (!node.has_head("no_connect")) continue;
      auto at = sexp::node_at(node);
      if (!at) continue;
      // A flag goes only if it lies on a deleted pin and on no kept one. With a deleted pin at
      // (10, 20), a flag at (10.005, 20) is within the tolerance and goes, unless a kept pin also
      // ends at (10, 20); then that pin still needs the flag.
      if (!grid_any_near(*deleted_grid, at->x, at->y) || grid_any_near(*kept_grid, at->x, at->y)) continue;
      auto uuid = sexp::sexp_child_value(node, "uuid");
      // Refused rather than skipped: the flag cannot be addressed without a UUID and would be left
      // behind with no pin under it.
      if (!uuid)
        return Unexpected(target_error_with_reason(schematic, "attached no-connect at (" + sexp::shortest_decimal(at->x) +
                                                                  ", " + sexp::shortest_decimal(at->y) + ") has no UUID"));
      // A flag whose UUID another item carries cannot be told from it.
      if (auto found = index_before->find(*uuid); found != index_before->end())
        if (auto repeated = repeated_uuid_refusal(*uuid, found->second)) return Unexpected(std::move(*repeated));
      removed_flags.emplace_back(*uuid);
    }
    sort_unique(removed_flags);
  }

  // ---- delete, then junction upkeep at the deleted pins ----
  std::vector<std::string> all = deleted;
  // A flag found here may also have been selected by the caller. Joining the three lists before
  // dropping duplicates means that it is asked for once.
  all.insert(all.end(), removed_flags.begin(), removed_flags.end());
  all.insert(all.end(), selected.begin(), selected.end());
  sort_unique(all);
  for (std::string& uuid : all) {
    auto checked = sexp::require_item_uuid(uuid);
    if (!checked) return Unexpected(target_error_from_parse(schematic, checked.error()));
    uuid = std::move(*checked);
  }
  // The commands address the items of the text as read, listed once from
  // its tree.
  auto items = sexp::schematic_top_level_items(text, root);
  if (!items) return Unexpected(target_error_from_parse(schematic, items.error()));
  // A trial run, whose command is not the one written. It exists to give the junction upkeep a
  // text with the items gone; the final command is derived from what differs afterwards.
  auto prepare = sexp::delete_items_command(text, *items, all, "prepare component delete");
  if (!prepare) return Unexpected(target_error_from_parse(schematic, prepare.error()));
  const std::string path_text = platform::path_bytes(schematic);
  auto prepared = sexp::apply_schematic_command(path_text, text, *items, *prepare);
  if (!prepared) return Unexpected(target_error_from_parse(schematic, prepared.error()));
  // The upkeep's parse of the text with the items gone is kept: where the
  // upkeep changes nothing, it is the tree of the text written.
  std::optional<sexp::SexpTree> prepared_tree;
  // The upkeep takes over the trial text, so `prepared` must not be read for it from here on. Only
  // the places where deleted pins ended are handed over as points to look at.
  JunctionReconcileResult reconciled =
      reconcile_junctions(std::move(prepared->new_text), deleted_pins, &prepared_tree);

  auto index_after = index_schematic_items_by_uuid(schematic, reconciled.text);
  if (!index_after) return Unexpected(std::move(index_after).error());

  std::vector<std::string> removed;
  std::set<std::string> added;
  std::vector<std::string> changed;
  // Compares the sheet before with the sheet after, by UUID. An item that is gone is removed, one
  // that is present but differs is changed, and one that is equal needs no edit. Junctions the
  // upkeep pruned therefore fall into `removed` beside the items asked for.
  for (const auto& [uuid, item] : *index_before) {
    auto after = index_after->find(uuid);
    if (after != index_after->end() && after->second == item) continue;
    // The command addresses items by UUID: one of several that share it
    // cannot be told from the others.
    if (auto repeated = repeated_uuid_refusal(uuid, item)) return Unexpected(std::move(*repeated));
    if (after == index_after->end()) removed.push_back(uuid);
    else changed.push_back(uuid);
  }
  for (const auto& [uuid, item] : *index_after)
    if (!index_before->contains(uuid)) added.insert(uuid);

  // ---- the one command ----
  std::vector<sexp::SchematicItemChange> changes;
  // Moves the changes of one partial command into the common list. All parts are built against the
  // same original text and items, so they can be applied together as a single edit.
  auto take = [&](Result<sexp::SchematicCommand> part) -> std::expected<void, SchematicTargetError> {
    if (!part) return Unexpected(target_error_from_parse(schematic, part.error()));
    for (auto& c : part->changes) changes.push_back(std::move(c));
    return {};
  };
  if (!removed.empty()) {
    // These UUIDs are keys of the index and are used as they stand; the check only refuses
    // malformed ones, and its returned form is not needed.
    for (std::string& uuid : removed) {
      auto checked = sexp::require_item_uuid(uuid);
      if (!checked) return Unexpected(target_error_from_parse(schematic, checked.error()));
    }
    if (auto r = take(sexp::delete_items_command(text, *items, removed, "delete " + label + " and dependent markers"));
        !r)
      return Unexpected(std::move(r).error());
  }
  // The upkeep put every new dot at one anchor; insertions at one place land
  // in front of those made before them, so each run goes in last first, and
  // the command reproduces the reconciled order exactly.
  std::vector<AddedItem> new_items = added_in_text_order(reconciled.text, added, *index_before);
  // Takes the runs of equal anchors from the end of the list backwards. With anchors B, B, none,
  // the first pass covers index 2 alone; the second has end 2 and begin 0 and inserts index 1,
  // then index 0, which leaves the two in their order in front of B.
  for (std::size_t end = new_items.size(); end > 0;) {
    std::size_t begin = end - 1;
    while (begin > 0 && new_items[begin - 1].anchor == new_items[end - 1].anchor) --begin;
    for (std::size_t i = end; i > begin; --i) {
      const AddedItem& a = new_items[i - 1];
      sexp::ItemPlacement placement =
          a.anchor ? sexp::ItemPlacement::before_item(*a.anchor) : sexp::ItemPlacement::at_end();
      // The lookup cannot miss: a UUID gets into `new_items` only if it is in `added`, and that
      // set was filled from the keys of `index_after`.
      if (auto r = take(sexp::insert_item_command(text, *items, index_after->at(a.uuid).text, placement,
                                                  "restore junction after deleting " + label));
          !r)
        return Unexpected(std::move(r).error());
    }
    end = begin;
  }
  // A changed item is replaced whole by its text after the upkeep, under the same UUID.
  for (const std::string& uuid : changed) {
    if (auto r = take(sexp::replace_item_command(text, *items, uuid, index_after->at(uuid).text,
                                                 "reconcile " + uuid + " after deleting " + label));
        !r)
      return Unexpected(std::move(r).error());
  }
  if (auto valid = sexp::validate_schematic_command(changes); !valid)
    return Unexpected(target_error_from_parse(schematic, valid.error()));
  // The revision is taken from the text as read, the one every change was built against and the
  // one the plan keeps for the commit.
  sexp::SchematicCommand command{"delete components " + label, std::move(changes), sexp::text_revision(text), true};

  // Applies the finished command to the original text and compares the result with the reconciled
  // one as trees, so differences in white space pass. This catches what the comparison by UUID
  // cannot see, such as a change to an item that has no UUID.
  auto proof = sexp::apply_schematic_command(path_text, text, *items, command);
  if (!proof) return Unexpected(target_error_from_parse(schematic, proof.error()));
  std::optional<sexp::SexpTree> written;
  if (!same_parse(proof->new_text, reconciled.text, prepared_tree, written))
    return Unexpected(target_error_reason(schematic, "the structural command cannot represent every dependent connectivity edit"));

  ComponentDeletionPlan plan;
  plan.command = std::move(command);
  // `text` is only a view into the caller's tree, so the plan takes a copy and can outlive that
  // tree.
  plan.text_as_read = std::string(text);
  plan.applied = std::move(*proof);
  plan.written = std::move(written);
  // Moved last, after its final use here; the commit needs it to tell which junctions are new and
  // which are gone.
  plan.index_before = std::move(*index_before);
  plan.deleted_unit_uuids = std::move(deleted);
  plan.removed_no_connect_uuids = std::move(removed_flags);
  plan.selected_item_uuids = std::move(selected);
  plan.units_by_reference = std::move(units_by_reference);
  return plan;
}

// Plans the deletion of a single reference with no extra items. The table of uses and the project
// are read from the sheet itself, so the caller needs only the path and the parsed tree.
std::expected<ComponentDeletionPlan, SchematicTargetError> plan_component_deletion(
    const std::filesystem::path& schematic, const sexp::SexpTree& sheet, std::string_view reference) {
  const std::vector<UseReading> table = sheet_use_readings(schematic, sheet.root());
  const NamedParts parts(sheet_project(schematic, sheet.root()), sheet.root(), table);
  return delete_schematic_items(schematic, sheet, parts, {std::string(reference)}, {});
}

// Writes a plan made earlier and proves the result from the file on disk. The plan's text and its
// applied result go along with the command, so nothing is worked out again here. Callers have to
// tell a refusal, where the file was not replaced, from an uncertain write, where it may have
// been.
Result<ComponentDeletionOutcome> delete_component_structural(const std::filesystem::path& schematic,
                                                             const ComponentDeletionPlan& plan,
                                                             std::string_view operation) {
  auto refuse = [&](std::string reason) -> Result<ComponentDeletionOutcome> {
    return std::unexpected(target_refused(target_error_with_reason(schematic, std::move(reason))));
  };
  auto committed = sexp::run_schematic_command(schematic, plan.command, plan.text_as_read, plan.applied);
  if (!committed) {
    const Error& failure = committed.error();
    // Checked first: a replaced file whose read-back differs also carries a
    // conflict, but the change may stand.
    if (auto uncertain = uncertain_write_refusal(operation, failure)) return std::unexpected(std::move(*uncertain));
    // Conflicts with a plain meaning for the user become refusals with a reason; any other failure
    // is passed on unchanged.
    if (const auto* e = failure.find<sexp::SexpError>()) {
      if (e->as<sexp::SexpError::Conflict>()) return refuse("the schematic changed after deletion was planned");
      if (e->as<sexp::SexpError::KiCadEditorLocked>())
        return refuse("KiCad owns the schematic; use a live editor mutation or close the document");
      if (e->as<sexp::SexpError::ItemConflict>()) return refuse(e->message());
    }
    return std::unexpected(failure);
  }

  // From here on the file has been replaced: a proof that fails says the
  // outcome is unknown, never that nothing happened.
  auto uncertain = [&](std::string reason) -> Result<ComponentDeletionOutcome> {
    return std::unexpected(readback_uncertain(std::string(operation), schematic, std::move(reason)));
  };
  auto uncertain_target = [&](const SchematicTargetError& e) {
    return uncertain(readback_failure_message(target_refused(e)));
  };
  // Read from disk and not taken from the plan, since the point is to prove what the file now
  // holds.
  auto text = sexp::read_document(schematic);
  if (!text) return uncertain("The deleted schematic could not be read back: " + text.error().message());
  auto index_after = index_schematic_items_by_uuid(schematic, *text);
  if (!index_after) return uncertain_target(index_after.error());
  // A text read back as the proof's is not parsed again.
  std::optional<sexp::SexpTree> parsed;
  // Equal bytes mean that the tree proven during planning describes the file too. When the plan
  // holds no tree, the text is always parsed.
  const bool as_proven = plan.written && *text == plan.written->text();
  if (!as_proven) {
    auto tree = sexp::sexp_parse(*text);
    if (!tree) return uncertain_target(target_error_from_parse(schematic, tree.error()));
    parsed.emplace(std::move(*tree));
  }
  // The root belongs either to the plan's tree or to `parsed`, which is declared outside the
  // branch so that it lives as long as the root is used.
  const sexp::SexpNode root = as_proven ? plan.written->root() : parsed->root();

  const std::vector<sexp::PlacedSymbolItem> placed = sexp::read_placed_symbols(root);
  // Looks by reference and not by UUID, so a unit of the component that the plan never listed is
  // found as well.
  for (const auto& [reference, uuids] : plan.units_by_reference) {
    std::size_t count = std::count_if(placed.begin(), placed.end(),
                                      [&](const sexp::PlacedSymbolItem& s) { return s.reference == reference; });
    if (count > 0)
      return uncertain_target(target_error_with_reason(
          schematic, "post-write readback still contains " + std::to_string(count) + " unit(s) of " + reference));
  }
  // The second check goes by UUID and covers what has no reference, such as no-connect flags and
  // selected items.
  for (const auto* list : {&plan.deleted_unit_uuids, &plan.removed_no_connect_uuids, &plan.selected_item_uuids})
    for (const std::string& uuid : *list)
      if (index_after->contains(uuid))
        return uncertain_target(
            target_error_with_reason(schematic, "post-write readback still contains deleted item UUID " + uuid));

  // The lists of what was asked for are copied from the plan, which the checks above have
  // confirmed against the file; the junction lists are worked out from the two indexes.
  ComponentDeletionOutcome outcome;
  outcome.removed_no_connect_uuids = plan.removed_no_connect_uuids;
  outcome.deleted_item_uuids = plan.selected_item_uuids;
  outcome.units_by_reference = plan.units_by_reference;
  for (const auto& [uuid, item] : *index_after)
    if (item.kind == "junction" && !plan.index_before.contains(uuid)) outcome.junctions_added.push_back(uuid);
  // A junction the caller selected for deletion is listed here as well as in `deleted_item_uuids`,
  // because this goes only by its absence from the new index.
  for (const auto& [uuid, item] : plan.index_before)
    if (item.kind == "junction" && !index_after->contains(uuid)) outcome.junctions_pruned.push_back(uuid);
  return outcome;
}

}  // namespace tolvane::core
