#include "tolvane_ipc/footprint_polygons.hpp"

#include "tolvane_ipc/any.hpp"

namespace tolvane::ipc {

namespace bt = kiapi::board::types;
namespace ct = kiapi::common::types;

bool drops_open_outline_end(const KiCadVersion& version) { return version.major > 0 && version.major < 10; }

bool drops_open_outline_end(const IpcClient& client) {
  auto version = get_version(client);
  return version && drops_open_outline_end(*version);
}

void keep_polygon_closing_points(ct::PolySet& set, bool end_dropped) {
  for (auto& polygon : *set.mutable_polygons()) {
    if (!polygon.has_outline()) continue;
    auto& outline = *polygon.mutable_outline();
    const int n = outline.nodes_size();
    if (n < 2 || !outline.nodes(0).has_point() || !outline.nodes(n - 1).has_point()) continue;
    const ct::Vector2 first = outline.nodes(0).point();
    const auto& last = outline.nodes(n - 1).point();
    const bool repeats_first = first.x_nm() == last.x_nm() && first.y_nm() == last.y_nm();
    if (outline.closed()) {
      if (n >= 3 && repeats_first) outline.set_closed(false);
      continue;
    }
    // An arc anywhere makes the point KiCad left out unknowable.
    if (!end_dropped || repeats_first) continue;
    bool plain = true;
    for (const auto& node : outline.nodes()) plain = plain && node.has_point();
    if (plain && n >= 3) *outline.add_nodes()->mutable_point() = first;
  }
}

void keep_polygon_closing_points(bt::FootprintInstance& footprint, bool end_dropped) {
  if (!footprint.has_definition()) return;
  for (auto& item : *footprint.mutable_definition()->mutable_items()) {
    if (!any_type_is(item, message_names::shape)) continue;
    bt::BoardGraphicShape shape;
    if (!shape.ParseFromString(item.value()) || !shape.shape().has_polygon()) continue;
    const std::string before = shape.SerializeAsString();
    keep_polygon_closing_points(*shape.mutable_shape()->mutable_polygon(), end_dropped);
    if (shape.SerializeAsString() != before) item = pack_any(shape, message_names::shape);
  }
}

}  // namespace tolvane::ipc
