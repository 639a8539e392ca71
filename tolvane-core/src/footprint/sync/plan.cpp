// Matching is by exact text. The symbol path is the stable key and the
// reference the fallback, so that a part renamed in the schematic is updated
// where it lies rather than added twice; a board footprint that no schematic
// record claims is board-only and left untouched.
#include "tolvane_core/footprint/sync/plan.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "tolvane_core/footprint/sync/digest.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core::footprint {

namespace {

using sexp::SexpNode;

// Feeds the tree to the hash depth first. The leading tag byte tells lists (2), atoms (0) and
// other text nodes (1) apart, and each size goes in ahead of its content, so neighbouring items
// cannot run together: "ab" "c" and "a" "bc" give different bytes. The list (a b) is fed as 2,
// size 2, then 0, size 1, "a", then 0, size 1, "b".
void encode_sexp_canonical(SexpNode node, Sha256& out) {
  if (node.is_list()) {
    out.update_byte(2);
    out.update_u64(node.size());
    for (SexpNode child : node) encode_sexp_canonical(child, out);
    return;
  }
  out.update_byte(node.is_atom() ? 0 : 1);
  const std::string_view text = node.text();
  out.update_u64(text.size());
  out.update(text);
}

// When the netlist parses, only its components and nets sections count, so a change elsewhere in
// the export leaves the fingerprint as it was. The board side adds the bounds, the footprints with
// their pad nets, and the routed nets.
std::string input_fingerprint(std::string_view netlist_text, const BoardReading& board) {
  Sha256 hash;
  if (auto tree = sexp::sexp_parse(netlist_text)) {
    for (const char* section : {"components", "nets"}) {
      if (auto child = sexp::sexp_find_child(tree->root(), section)) {
        // A presence byte goes in for either outcome, so an absent section hashes differently from
        // an empty one.
        hash.update_byte(1);
        encode_sexp_canonical(*child, hash);
      } else {
        hash.update_byte(0);
      }
    }
  } else {
    // Text that does not parse is hashed as it stands, so the function still returns a
    // fingerprint.
    hash.update(netlist_text);
  }
  ordered_json bounds = ordered_json::object();
  // JSON has no number for infinity or NaN, so a bound that is not finite is written as null.
  for (auto [key, value] : {std::pair{"min_x", board.bounds.min_x}, std::pair{"min_y", board.bounds.min_y},
                            std::pair{"max_x", board.bounds.max_x}, std::pair{"max_y", board.bounds.max_y}})
    bounds[key] = std::isfinite(value) ? ordered_json(value) : ordered_json(nullptr);
  hash.update(bounds.dump());
  std::vector<const BoardFootprint*> by_kiid;
  by_kiid.reserve(board.footprints.size());
  for (const auto& f : board.footprints) by_kiid.push_back(&f);
  // Ordering by kiid keeps the fingerprint independent of the order in which the board lists its
  // footprints. Pointers are sorted so that the reading itself stays unchanged.
  std::stable_sort(by_kiid.begin(), by_kiid.end(),
                   [](const BoardFootprint* a, const BoardFootprint* b) { return a->kiid < b->kiid; });
  for (const BoardFootprint* f : by_kiid) {
    hash.update(f->kiid);
    hash.update(f->reference);
    hash.update(f->footprint_id);
    if (f->symbol_path) hash.update(*f->symbol_path);
    for (const auto& [pad, net] : f->pad_nets) {
      hash.update(pad);
      hash.update(net);
    }
  }
  // The count is hashed along with the name, so a net whose count changes alters the fingerprint
  // even when the set of routed nets stays the same.
  for (const auto& [net, count] : board.routed_nets) {
    hash.update(net);
    hash.update_u64(count);
  }
  return hash.hex();
}

// A pad missing from the map reads as the empty net, so it compares equal to a pad listed with an
// empty name. The static string is there because a reference is returned and needs something
// lasting to refer to.
const std::string& net_of(const PadNets& nets, const std::string& pad) {
  static const std::string kNone;
  auto it = nets.find(pad);
  return it == nets.end() ? kNone : it->second;
}

// The union of both maps' pad numbers, ascending.
std::vector<std::string> pad_union(const PadNets& a, const PadNets& b) {
  // A merge of two sorted maps: the smaller key is taken first, and when both hold the key both
  // iterators advance, so the pad appears once. Pads {1, 2} and {2, 3} give 1, 2, 3.
  std::vector<std::string> out;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() || j != b.end()) {
    if (j == b.end() || (i != a.end() && i->first < j->first)) {
      out.push_back((i++)->first);
    } else if (i == a.end() || j->first < i->first) {
      out.push_back((j++)->first);
    } else {
      out.push_back(i->first);
      ++i;
      ++j;
    }
  }
  return out;
}

// As KiCad's own update judges a part's fields: one the symbol has that the
// footprint lacks, or holds with another text. A field only the footprint
// has is left on it, so it is no change.
bool fields_pending(const SymbolFields& symbol, const std::map<std::string, std::string>& footprint) {
  for (const auto& [name, text] : symbol) {
    auto it = footprint.find(name);
    if (it == footprint.end() || it->second != text) return true;
  }
  return false;
}

PreservedBoardState preserved(const BoardFootprint& f) { return {f.position, f.rotation, f.layer, f.locked}; }

using KeptGroups = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;

}  // namespace

// Names all the missing pads of one part in a single diagnostic, with "pad" for one and "pads" for
// more.
SyncDiagnostic footprint_pad_missing_diagnostic(const std::string& reference, const std::string& footprint_id,
                                                const std::vector<std::string>& pads) {
  const std::string list = text::joined(pads, ", ");
  return sync_diagnostic_with_refs("footprint_pad_missing",
                                   "the schematic connects " + reference + (pads.size() == 1 ? " pad " : " pads ") +
                                       list + ", which footprint " + footprint_id + " does not have",
                                   {reference}, footprint_id);
}

// The steps depend on their order. Skipped and unassigned symbols claim their footprints before
// components are matched, so those footprints are not offered as rename candidates. Conflicts are
// gathered rather than returned at the first one, and at the end a single diagnostic is enough to
// empty the list of changes.
PcbSyncPlan plan_pcb_sync(std::string_view netlist_text, const std::vector<SyncComponent>& components,
                          const std::vector<SkippedInstance>& skipped, const std::vector<UnassignedSymbol>& unassigned,
                          const BoardReading& board, FootprintPolicy policy) {
  PcbSyncPlan plan;
  plan.policy = policy;
  const auto& footprints = board.footprints;
  auto diag = [&](std::string code, std::string message, const std::string& reference) {
    plan.diagnostics.push_back(new_sync_diagnostic(std::move(code), std::move(message), reference));
  };

  // 1. Board indexes; a later holder of a key replaces the earlier one.
  std::unordered_set<std::string> schematic_refs;
  // References from all three schematic lists are pooled, so a repeated board reference is
  // reported only if the schematic uses it. Two board footprints both called H1, a name the
  // schematic lacks, raise nothing.
  for (const auto& c : components) schematic_refs.insert(c.reference);
  for (const auto& s : skipped) schematic_refs.insert(s.reference);
  for (const auto& u : unassigned) schematic_refs.insert(u.reference);
  std::unordered_map<std::string, std::size_t> by_ref;
  std::unordered_map<std::string, std::size_t> by_path;
  for (std::size_t i = 0; i < footprints.size(); ++i) {
    const auto& f = footprints[i];
    // The flag is false when the key was already present, so three footprints sharing a reference
    // give two diagnostics and the index ends on the third.
    auto [slot, fresh] = by_ref.insert_or_assign(f.reference, i);
    (void)slot;
    if (!fresh && schematic_refs.contains(f.reference))
      diag("duplicate_board_reference", "board contains duplicate reference " + f.reference, f.reference);
    if (f.symbol_path) {
      auto [path_slot, path_fresh] = by_path.insert_or_assign(*f.symbol_path, i);
      (void)path_slot;
      if (!path_fresh)
        diag("duplicate_board_identity", "board contains duplicate schematic identity " + *f.symbol_path, f.reference);
    }
  }
  // Returns a pointer into the index, or null for no match, so that footprint 0 is not mistaken
  // for a miss. The indexes are not modified after step 1, which keeps these pointers valid.
  auto find = [](const std::unordered_map<std::string, std::size_t>& index, const std::string& key) -> const std::size_t* {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &it->second;
  };

  // 2.
  std::unordered_set<std::string> component_paths;
  // Collected from the whole list up front, so step 5 can tell whether a path held by a board
  // footprint belongs to a component it has not reached yet.
  for (const auto& c : components) component_paths.insert(c.symbol_path);
  // Runs parallel to footprints by index. Whatever is still false at the end is counted as
  // board-only.
  std::vector<bool> claimed(footprints.size(), false);

  // 3. on_board=no instances.
  {
    std::unordered_set<std::string> seen_refs, seen_paths;
    for (const auto& s : skipped) {
      // A repeat of either key is enough to reject the entry, and a rejected entry adds neither
      // key to the sets and is left out of the count.
      if (seen_refs.contains(s.reference) || seen_paths.contains(s.symbol_path)) {
        diag("duplicate_skipped_identity",
             "on_board=no instance " + s.reference + " has a duplicate reference or identity", s.reference);
        continue;
      }
      seen_refs.insert(s.reference);
      seen_paths.insert(s.symbol_path);
      ++plan.skipped_by_flag.planned;
      const std::size_t* hit = find(by_path, s.symbol_path);
      if (hit == nullptr) hit = find(by_ref, s.reference);
      if (hit != nullptr) {
        // Claimed despite the conflict, so the footprint is not also counted as board-only.
        claimed[*hit] = true;
        diag("on_board_exclusion_conflict", s.reference + " is marked on_board=no but already exists on the board",
             s.reference);
      }
    }
  }

  // 4. Symbols without a footprint.
  for (const auto& u : unassigned) {
    const std::size_t* hit = find(by_path, u.symbol_path);
    if (hit == nullptr) hit = find(by_ref, u.reference);
    // A match here raises no diagnostic, so a symbol without a footprint does not block the plan.
    // Claiming the footprint keeps it out of the board-only count and the rename candidates.
    if (hit != nullptr) claimed[*hit] = true;
    plan.unassigned_footprints.push_back(UnassignedFootprint{
        u.reference, u.value, u.lib_id, u.symbol_path,
        hit != nullptr ? UnassignedBoardState::kept : UnassignedBoardState::absent});
    ++plan.unassigned_footprint.planned;
  }

  // Rename candidates by (footprint id, value): unlinked footprints that may
  // be a part renamed in the schematic.
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> unlinked;
  for (std::size_t i = 0; i < footprints.size(); ++i) {
    const auto& f = footprints[i];
    // A footprint with a symbol path already has an identity, and one flagged as not in the
    // schematic is not expected to match a part, so neither can be a rename candidate.
    if (!f.symbol_path && !f.not_in_schematic) unlinked[{f.footprint_id, f.value}].push_back(i);
  }

  // 5. Components.
  KeptGroups kept_group;
  std::vector<std::string> identity_kept;
  std::unordered_set<std::string> seen_refs, seen_paths;
  for (const auto& s : components) {
    // Only the first component with a given reference is planned. A repeat stops here, before its
    // path is recorded.
    if (!seen_refs.insert(s.reference).second) {
      diag("duplicate_schematic_reference", "schematic export contains duplicate reference " + s.reference,
           s.reference);
      continue;
    }
    if (!seen_paths.insert(s.symbol_path).second) {
      diag("duplicate_schematic_identity", "schematic export contains duplicate identity " + s.symbol_path,
           s.reference);
      continue;
    }
    const std::size_t* hit = find(by_path, s.symbol_path);
    if (hit == nullptr) {
      // The path is unknown to the board but the reference is there. If that footprint carries
      // another path, it is a conflict when a component still uses that path; otherwise the
      // footprint is kept and nothing is added. If it carries no path, it is matched by reference
      // and the update will give it one.
      if (const std::size_t* by_reference = find(by_ref, s.reference)) {
        const auto& held = footprints[*by_reference];
        if (held.symbol_path) {
          if (component_paths.contains(*held.symbol_path)) {
            diag("reference_identity_conflict",
                 "reference " + s.reference + " belongs to a different schematic identity on the board", held.reference);
          } else {
            claimed[*by_reference] = true;
            identity_kept.push_back(s.reference);
          }
          continue;
        }
        hit = by_reference;
      }
    }
    if (hit == nullptr) {
      // Neither path nor reference matched. An unclaimed, unlinked footprint with the same id and
      // value might be this part under its old name, so adding is refused. With an unlinked R5 of
      // 10k on the board and a new R7 of 10k and the same footprint in the schematic, R7 is
      // reported with R5 as the candidate.
      std::vector<std::string> candidates;
      if (auto it = unlinked.find({s.footprint_id, s.value}); it != unlinked.end())
        for (std::size_t i : it->second)
          if (!claimed[i]) candidates.push_back(footprints[i].reference);
      if (!candidates.empty()) {
        const std::string names = text::joined(candidates, ", ");
        diag("reference_only_rename_ambiguous",
             s.reference + " has no stable board identity and could be a rename of " + names +
                 "; link or resolve the identity in KiCad",
             s.reference);
        continue;
      }
      plan.changes.push_back(AddChange{s.reference, s.value, s.footprint_id, s.symbol_path, s.dnp, s.pad_nets, {},
                                       s.datasheet, s.description, s.fields, s.exclude_from_bom});
      ++plan.footprints_added.planned;
      continue;
    }
    const std::size_t fi = *hit;
    const BoardFootprint& f = footprints[fi];
    // Claimed before the checks below, so a part that ends in a conflict still does not count as
    // board-only.
    claimed[fi] = true;
    // True only after a match by path, since a match by reference has equal texts.
    const bool renamed = f.reference != s.reference;
    if (renamed) {
      // The index describes the board before any change, so exchanging R1 and R2 in the schematic
      // is reported as a collision for both parts.
      if (const std::size_t* other = find(by_ref, s.reference); other != nullptr && *other != fi) {
        diag("reference_rename_collision",
             "cannot rename " + f.reference + " to " + s.reference + " because that reference belongs to board footprint " +
                 footprints[*other].kiid,
             s.reference);
        continue;
      }
    }
    const bool same_id = f.footprint_id == s.footprint_id;
    // Replacement needs the replace policy and an unchanged reference. A part that is both renamed
    // and given another footprint id is a conflict under either policy.
    const bool replace = !same_id && policy == FootprintPolicy::replace && !renamed;
    if (!same_id && !replace) {
      if (renamed) {
        diag("footprint_id_changed",
             s.reference + " uses " + f.footprint_id + " on the board but " + s.footprint_id +
                 " in the schematic, and is renamed from " + f.reference + "; update its footprint in KiCad first",
             s.reference);
        continue;
      }
      // As KiCad's own update does with footprints kept: the board's
      // footprint stays, and the part's value, fields and pad nets still
      // reach it.
      kept_group[{f.footprint_id, s.footprint_id}].push_back(s.reference);
    }
    // Skipped for a replacement, because f.pads describes the footprint that is about to go.
    if (!replace) {
      std::vector<std::string> missing;
      for (const auto& [pad, net] : s.pad_nets)
        if (!f.pads.contains(pad)) missing.push_back(pad);
      if (!missing.empty()) {
        plan.diagnostics.push_back(footprint_pad_missing_diagnostic(s.reference, f.footprint_id, missing));
        continue;
      }
    }
    std::uint64_t reassigned = 0;
    // The union also catches pads that only one side connects. With schematic {1: GND, 2: VCC} and
    // board {1: GND, 3: SIG}, pad 1 is equal, pad 2 goes from empty to VCC and pad 3 from SIG to
    // empty, so two are reassigned. If VCC is routed, pad 2 becomes a conflict and the count is
    // one.
    for (const auto& pad : pad_union(s.pad_nets, f.pad_nets)) {
      const std::string& schematic_net = net_of(s.pad_nets, pad);
      const std::string& board_net = net_of(f.pad_nets, pad);
      if (schematic_net == board_net) continue;
      if (board.routed_nets.contains(board_net) || board.routed_nets.contains(schematic_net)) {
        diag("routed_pad_net_change",
             s.reference + " pad " + pad + " would change from '" + board_net + "' to '" + schematic_net +
                 "' while routed copper uses that net",
             s.reference);
      } else {
        ++reassigned;
      }
    }
    if (replace) {
      plan.changes.push_back(ReplaceChange{f.kiid, s.reference, f.footprint_id, s.footprint_id, s.value, s.symbol_path,
                                           s.dnp, s.pad_nets, preserved(f), s.fields, s.exclude_from_bom});
      ++plan.footprints_replaced.planned;
      plan.pads_reassigned.planned += reassigned;
      continue;
    }
    // A footprint without a symbol path is never unchanged, so a match by reference yields an
    // update that links it. The path is tested for presence before it is read.
    const bool unchanged = !renamed && f.value == s.value && f.datasheet == s.datasheet &&
                           f.description == s.description && f.symbol_path && *f.symbol_path == s.symbol_path &&
                           f.dnp == s.dnp && f.exclude_from_bom == s.exclude_from_bom && reassigned == 0 &&
                           !fields_pending(s.fields, f.fields);
    if (unchanged) continue;
    plan.changes.push_back(UpdateChange{f.kiid, s.reference, s.value, s.symbol_path, s.dnp, s.pad_nets, preserved(f),
                                        s.datasheet, s.description, s.fields, s.exclude_from_bom});
    ++plan.footprints_updated.planned;
    plan.pads_reassigned.planned += reassigned;
  }

  // 6. Kept notices.
  if (!identity_kept.empty()) {
    // Kept notices go to their own list and not to the diagnostics, so they do not turn the plan
    // into a conflict.
    plan.kept_footprint.planned += identity_kept.size();
    plan.kept_footprints.push_back(sync_diagnostic_with_refs(
        "reference_identity_kept",
        "kept board footprints " + join_reference_list(identity_kept) +
            ": each reference belongs to another schematic identity on the board, so the schematic part was not added",
        identity_kept));
  }
  // One notice for each pair of board id and schematic id, in the map's sorted order. A part
  // listed here may also have an update among the changes, and then it is counted in both places.
  for (const auto& [ids, refs] : kept_group) {
    plan.kept_footprint.planned += refs.size();
    plan.kept_footprints.push_back(sync_diagnostic_with_refs(
        "footprint_id_kept",
        "kept board footprint " + ids.first + " for " + join_reference_list(refs) + "; the schematic names " + ids.second,
        refs, ids.first));
  }
  // 7. Counts and status.
  plan.board_only_preserved.planned = static_cast<std::uint64_t>(std::count(claimed.begin(), claimed.end(), false));
  plan.conflicts.planned = plan.diagnostics.size();
  // All or nothing: ten additions and one conflict leave no changes, zero added and one conflict.
  // The skipped, unassigned, board-only and kept counts stay, as they describe the inputs and not
  // pending work.
  if (!plan.diagnostics.empty()) {
    plan.changes.clear();
    plan.footprints_added.planned = plan.footprints_updated.planned = plan.footprints_replaced.planned =
        plan.pads_reassigned.planned = 0;
    plan.status = PlanStatus::conflict;
  } else {
    // Kept notices alone still give noop, since only changes make a plan ready.
    plan.status = plan.changes.empty() ? PlanStatus::noop : PlanStatus::ready;
  }

  // 8.
  plan.revision = input_fingerprint(netlist_text, board);
  return plan;
}

}  // namespace tolvane::core::footprint
