/*
 * Lists the pads with a net whose copper would be lost or shifted if one footprint replaced
 * another. Both footprints are decoded, each current pad is matched to at most one new pad with
 * the same number, and the pair is checked for position and then for copper layers.
 */
#include "tolvane_core/footprint/refresh/routed_pads.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "tolvane_core/footprint/refresh/definition_items.hpp"

namespace tolvane::core::footprint {

namespace bt = kiapi::board::types;

namespace {

// The limit is inclusive and applies to each axis separately: an offset of (10, 10) still matches,
// (11, 0) does not.
constexpr std::int64_t kTolerance = 10;  // nm

std::pair<std::int64_t, std::int64_t> position_of(const bt::Pad& pad) {
  if (!pad.has_position()) return {0, 0};
  return {pad.position().x_nm(), pad.position().y_nm()};
}

bool within(const bt::Pad& a, const bt::Pad& b) {
  const auto [ax, ay] = position_of(a);
  const auto [bx, by] = position_of(b);
  // Differences of far-apart pads may not fit; compare without overflow.
  auto close = [](std::int64_t p, std::int64_t q) {
    return p >= q ? static_cast<std::uint64_t>(p) - static_cast<std::uint64_t>(q) <= kTolerance
                  : static_cast<std::uint64_t>(q) - static_cast<std::uint64_t>(p) <= kTolerance;
  };
  return close(ax, bx) && close(ay, by);
}

// An empty result means either no pad stack or no copper in it; the caller treats both alike.
std::vector<int> copper_layers(const bt::Pad& pad) {
  std::vector<int> out;
  if (!pad.has_pad_stack()) return out;
  for (int l : pad.pad_stack().layers())
    if (l >= bt::BL_F_Cu && l <= bt::BL_B_Cu) out.push_back(l);
  return out;
}

}  // namespace

Result<std::vector<RoutedPadChange>> routed_pad_changes(const bt::FootprintInstance& current,
                                                           const bt::FootprintInstance& replacement) {
  TOLVANE_ASSIGN_OR_RETURN(auto now, decode_definition_items(current));
  TOLVANE_ASSIGN_OR_RETURN(auto next, decode_definition_items(replacement));
  const auto& new_pads = next.pads;
  std::vector<bool> matched(new_pads.size(), false);
  std::vector<RoutedPadChange> out;
  for (const auto& pad : now.pads) {
    std::optional<std::size_t> found;
    // A pad at the same place is preferred; the second loop then accepts any free pad with the
    // same number, which is what later shows up as moved.
    for (std::size_t i = 0; i < new_pads.size() && !found; ++i)
      if (!matched[i] && new_pads[i].number() == pad.number() && within(pad, new_pads[i])) found = i;
    for (std::size_t i = 0; i < new_pads.size() && !found; ++i)
      if (!matched[i] && new_pads[i].number() == pad.number()) found = i;
    // Pads without a net are matched too, before they are skipped, so that they use up their
    // counterpart and a later pad with the same number cannot claim it.
    if (found) matched[*found] = true;
    const std::string& net = pad.net().name();
    if (net.empty()) continue;
    const auto layers = copper_layers(pad);
    std::optional<RoutedPadChangeKind> kind;
    // Missing data on the current pad is tested first, so such a pad is reported as unknown even
    // when it has no match.
    if (!pad.has_position() || !pad.has_pad_stack() || layers.empty()) {
      kind = RoutedPadChangeKind::copper_unknown;
    } else if (!found) {
      kind = RoutedPadChangeKind::removed;
    } else if (!within(pad, new_pads[*found])) {
      kind = RoutedPadChangeKind::moved;
    } else {
      const auto kept = copper_layers(new_pads[*found]);
      // One missing layer is enough. Layers the new pad gains are not reported.
      for (int l : layers)
        if (std::find(kept.begin(), kept.end(), l) == kept.end()) kind = RoutedPadChangeKind::copper_layer_lost;
    }
    if (kind) out.push_back({pad.number(), net, *kind});
  }
  return out;
}

}  // namespace tolvane::core::footprint
