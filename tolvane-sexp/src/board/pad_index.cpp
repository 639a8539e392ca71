/*
 * Builds a lookup from a parsed board of which pads and track segments belong to which net, and
 * answers queries on it. footprint_pad_nets fills the index, pads first and segments after;
 * pads_of_net and pad_index_net_names only read it. Their spans and string views point into the
 * index, so it has to outlive them and stay unchanged.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

#include "board/common.hpp"
#include "tolvane_sexp/board_items.hpp"

namespace tolvane::sexp {

std::size_t PadKeyHash::operator()(const std::pair<std::string, std::string>& k) const noexcept {
  // The shifts make the order of the pair count, and keep two equal strings from cancelling out to
  // zero as a plain XOR would.
  std::size_t h = std::hash<std::string>{}(k.first);
  return h ^ (std::hash<std::string>{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

namespace {

// A pad whose copper reaches both outer layers, by KiCad's names or the
// names the board's table gives them.
bool pad_through_hole(SexpNode pad, const BoardLayerTable& table) {
  auto layers = sexp_find_child(pad, "layers");
  if (!layers) return false;
  bool front = false;
  bool back = false;
  bool first = true;
  for (SexpNode e : *layers) {
    if (first) {
      first = false;
      continue;
    }
    if (e.is_list()) continue;
    std::string_view t = e.text();
    if (t == "*.Cu" || t == "F&B.Cu") return true;
    auto side = table.copper_side(t);
    front = front || side == CopperSide::front;
    back = back || side == CopperSide::back;
  }
  return front && back;
}

}  // namespace

PadNetIndex footprint_pad_nets(SexpNode root) {
  PadNetIndex out;
  NetNameTable nets = board_nets(root);
  const BoardLayerTable layers = read_board_layer_table(root);
  for (SexpNode fp : footprint_nodes(root)) {
    auto at = item_at(fp);
    // Without a position the side stays unknown, which makes the loop below skip each of this
    // footprint's pads and so never read the empty position.
    std::uint8_t side = at ? footprint_side(fp, layers) : kSideUnknown;
    auto reference = footprint_reference(fp);
    double theta = at ? at->angle * std::numbers::pi / 180.0 : 0.0;
    double c = std::cos(theta);
    double s = std::sin(theta);
    for (SexpNode pad : sexp_children_named(fp, "pad")) {
      auto name = board::text_of(board::first_elements<2>(pad)[1]);
      auto local = child_point(pad, "at");
      if (side == kSideUnknown || !reference || !name || !local) {
        ++out.skipped_pads;
        continue;
      }
      PadRecord r;
      r.reference = *reference;
      r.pad = std::string(*name);
      // Local offsets are turned by the footprint's angle with y pointing down: at 90 degrees a
      // pad at local (1,0) lands at (x, y - 1).
      r.x = at->x + local->x * c + local->y * s;
      r.y = at->y - local->x * s + local->y * c;
      r.back = side == kSideBack;
      r.through_hole = pad_through_hole(pad, layers);
      auto net = item_net_name(pad, nets);
      if (!net) {
        out.unconnected_pads.push_back(std::move(r));
        continue;
      }
      // The first pad with a given reference and number decides its net.
      out.net_by_pad.try_emplace({r.reference, r.pad}, *net);
      auto it = out.pads_by_net.find(*net);
      if (it == out.pads_by_net.end()) it = out.pads_by_net.emplace(*net, std::vector<PadRecord>{}).first;
      it->second.push_back(std::move(r));
    }
  }
  TrackSegments segs = read_board_segments(root);
  out.skipped_segments = segs.skipped;
  for (TrackSegment& t : segs.segments) {
    if (!t.net) continue;
    std::string net = *t.net;
    out.segments_by_net[net].push_back(std::move(t));
  }
  return out;
}

std::span<const PadRecord> pads_of_net(const PadNetIndex& index, std::string_view net) {
  auto it = index.pads_by_net.find(net);
  if (it == index.pads_by_net.end()) return {};
  return it->second;
}

std::vector<std::string_view> pad_index_net_names(const PadNetIndex& index) {
  std::vector<std::string_view> out;
  out.reserve(index.pads_by_net.size() + index.segments_by_net.size());
  for (const auto& [k, v] : index.pads_by_net) out.push_back(k);
  for (const auto& [k, v] : index.segments_by_net) out.push_back(k);
  std::sort(out.begin(), out.end());
  // A net with both pads and tracks was added twice; unique drops only neighbouring duplicates, so
  // the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tolvane::sexp
