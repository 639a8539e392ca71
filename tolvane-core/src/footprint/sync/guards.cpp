// A pad counts as routed by its net alone: which track touches which pad is
// not traced, so a change to any pad on a net with copper is refused rather
// than risk leaving a track dangling.
#include <set>

#include "tolvane_core/footprint/sync/library_items.hpp"
#include "tolvane_core/footprint/sync/plan.hpp"
#include "tolvane_core/footprint/refresh/routed_pads.hpp"
#include "tolvane_core/footprint/refresh/update_items.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core::footprint {

namespace bt = kiapi::board::types;

namespace {

// Returns the schematic's pad numbers the footprint lacks, in the order of the pad map; an empty
// result means each one was found. Pads the footprint has beyond the schematic's are not reported.
std::vector<std::string> missing_pads(const PadNets& pad_nets, const std::set<std::string>& present) {
  std::vector<std::string> out;
  for (const auto& [number, net] : pad_nets)
    if (!present.contains(number)) out.push_back(number);
  return out;
}

// One kind of routed pad change, with its diagnostic code and the words that join the footprint id
// to the pad list in the message.
struct Category {
  RoutedPadChangeKind kind;
  const char* code;
  const char* phrase;
};
// The order here is the order in which one part's diagnostics come out. Each phrase must read on
// into " pad " or " pads ".
constexpr Category kCategories[] = {
    {RoutedPadChangeKind::removed, "routed_pad_removed", "would remove"},
    {RoutedPadChangeKind::moved, "routed_pad_moved", "would move"},
    {RoutedPadChangeKind::copper_layer_lost, "routed_pad_layers_lost", "would take a copper layer off"},
    {RoutedPadChangeKind::copper_unknown, "routed_pad_copper_unknown",
     "cannot be checked: KiCad sent no position or copper layers for"},
};

}  // namespace

// Builds each replacement as it would be sent to KiCad and compares its pads with the placed
// footprint's. Adds and updates are passed over here. An empty result means no replacement was
// refused.
std::vector<SyncDiagnostic> routed_pad_conflicts(const PcbSyncPlan& plan, const ReplacementLibrarySet& library,
                                                 const BoardReading& board) {
  std::vector<SyncDiagnostic> out;
  for (const auto& change : plan.changes) {
    const auto* r = std::get_if<ReplaceChange>(&change);
    if (r == nullptr) continue;
    auto entry = library.footprints.find(r->footprint_id);
    // A footprint that did not load is already in the library's failures, which the job reports on
    // its own.
    if (entry == library.footprints.end()) continue;
    std::string reason;
    std::vector<RoutedPadChange> issues;
    // Each step needs the one before it, and the names declared in the conditions stay in scope
    // down the chain. The first step to fail sets the reason; only the last branch fills the
    // issues.
    if (auto raw = board.raw_footprints.find(r->kiid); raw == board.raw_footprints.end()) {
      reason = "board footprint " + r->kiid + " disappeared";
    } else if (bt::FootprintInstance placed; !placed.ParseFromString(raw->second.value())) {
      reason = "KiCad sent an unreadable footprint: the bytes do not decode as " + raw->second.type_url();
    } else if (auto replacement = library_footprint_update_items(placed, entry->second, r->footprint_id);
               !replacement) {
      reason = replacement.error().message();
    } else if (auto compared = routed_pad_changes(placed, *replacement); !compared) {
      reason = compared.error().message();
    } else {
      issues = std::move(*compared);
    }
    // Without a comparison there is nothing to say about single pads, so the part gets this one
    // diagnostic and its other checks are left out.
    if (!reason.empty()) {
      out.push_back(sync_diagnostic_with_refs("unsupported_library_footprint",
                                              r->footprint_id + " cannot replace " + r->reference + ": " + reason,
                                              {r->reference}, r->footprint_id));
      continue;
    }
    // Several pads may share a number; the set needs each number once, as a schematic pad is met
    // by any of them.
    std::set<std::string> numbers;
    for (const auto& pad : entry->second.pads) numbers.insert(pad.number());
    if (auto missing = missing_pads(r->pad_nets, numbers); !missing.empty())
      out.push_back(footprint_pad_missing_diagnostic(r->reference, r->footprint_id, missing));
    // One diagnostic for each kind of change, naming its pads together. If pads 1 (GND) and 2
    // (VCC) both move and only GND is routed, the list is "1 (GND)" and the wording is "would move
    // pad".
    for (const auto& category : kCategories) {
      std::vector<std::string> shown;
      for (const auto& issue : issues)
        if (issue.kind == category.kind && board.routed_nets.contains(issue.net))
          shown.push_back(issue.number + " (" + issue.net + ")");
      if (shown.empty()) continue;
      const std::string list = text::joined(shown, ", ");
      out.push_back(sync_diagnostic_with_refs(category.code,
                                              "replacing " + r->reference + " with " + r->footprint_id + " " +
                                                  category.phrase + (shown.size() == 1 ? " pad " : " pads ") + list +
                                                  ", which routed copper ends on",
                                              {r->reference}, r->footprint_id));
    }
  }
  return out;
}

// An added footprint has no copper on it yet, so the one thing to check is that it has each pad
// the schematic connects.
std::vector<SyncDiagnostic> added_footprint_pad_check(const PcbSyncPlan& plan, const AddLibrarySet& library) {
  std::vector<SyncDiagnostic> out;
  for (const auto& change : plan.changes) {
    const auto* a = std::get_if<AddChange>(&change);
    if (a == nullptr) continue;
    auto entry = library.footprints.find(a->footprint_id);
    if (entry == library.footprints.end()) continue;
    std::set<std::string> numbers;
    for (const auto& pad : entry->second.definition.pads) numbers.insert(pad.number());
    if (auto missing = missing_pads(a->pad_nets, numbers); !missing.empty())
      out.push_back(footprint_pad_missing_diagnostic(a->reference, a->footprint_id, missing));
  }
  return out;
}

}  // namespace tolvane::core::footprint
