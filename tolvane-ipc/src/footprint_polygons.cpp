/*
 * Mends polygon outlines in a footprint read from KiCad so that an outline ending on its first
 * point keeps that point when it is sent back. The footprint overloads unpack its polygon shapes,
 * run the PolySet overload on them and repack those that changed. Whether the point was dropped is
 * judged from KiCad's version, which is asked for once some outline looks short, and the answer
 * stays in the caller's optional for the next footprint.
 */
#include "tolvane_ipc/footprint_polygons.hpp"

#include "tolvane_ipc/any.hpp"

namespace tolvane::ipc {

namespace bt = kiapi::board::types;
namespace ct = kiapi::common::types;

// Majors 1 to 9 give true; 10 and above, and a major of 0, give false.
bool drops_open_outline_end(const KiCadVersion& version) { return version.major > 0 && version.major < 10; }

bool drops_open_outline_end(const IpcClient& client) {
  auto version = get_version(client);
  // A failed version query counts as false, so no point is added on a guess.
  return version && drops_open_outline_end(*version);
}

namespace {

bool repeats_first(const ct::PolyLine& outline) {
  const int n = outline.nodes_size();
  if (n < 2 || !outline.nodes(0).has_point() || !outline.nodes(n - 1).has_point()) return false;
  const auto& first = outline.nodes(0).point();
  const auto& last = outline.nodes(n - 1).point();
  return first.x_nm() == last.x_nm() && first.y_nm() == last.y_nm();
}

// An open outline of plain points, at least two, that does not end on its
// first point: the one kind a short answer leaves. An arc anywhere makes the
// point KiCad left out unknowable.
bool may_be_short(const ct::PolyLine& outline) {
  if (outline.closed() || outline.nodes_size() < 2 || repeats_first(outline)) return false;
  for (const auto& node : outline.nodes())
    if (!node.has_point()) return false;
  return true;
}

template <typename F>
void for_each_polygon(bt::FootprintInstance& footprint, F&& edit) {
  if (!footprint.has_definition()) return;
  for (auto& item : *footprint.mutable_definition()->mutable_items()) {
    if (!any_type_is(item, message_names::shape)) continue;
    bt::BoardGraphicShape shape;
    if (!shape.ParseFromString(item.value()) || !shape.shape().has_polygon()) continue;
    // The bytes are compared so that an item the edit left alone keeps its own encoding.
    const std::string before = shape.SerializeAsString();
    edit(*shape.mutable_shape()->mutable_polygon());
    if (shape.SerializeAsString() != before) item = pack_any(shape, message_names::shape);
  }
}

}  // namespace

void keep_polygon_closing_points(ct::PolySet& set, bool end_dropped) {
  for (auto& polygon : *set.mutable_polygons()) {
    if (!polygon.has_outline()) continue;
    auto& outline = *polygon.mutable_outline();
    if (outline.closed()) {
      // A closed A, B, C, A becomes an open outline with the same four nodes.
      if (outline.nodes_size() >= 3 && repeats_first(outline)) outline.set_closed(false);
    } else if (end_dropped && may_be_short(outline)) {
      // An open A, B, C becomes A, B, C, A.
      const ct::Vector2 first = outline.nodes(0).point();
      *outline.add_nodes()->mutable_point() = first;
    }
  }
}

void keep_polygon_closing_points(bt::FootprintInstance& footprint, bool end_dropped) {
  for_each_polygon(footprint, [&](ct::PolySet& set) { keep_polygon_closing_points(set, end_dropped); });
}

void keep_polygon_closing_points(bt::FootprintInstance& footprint, const IpcClient& client,
                                 std::optional<bool>& end_dropped) {
  // A value already held is used without asking KiCad.
  if (!end_dropped) {
    bool short_outline = false;
    for_each_polygon(footprint, [&](ct::PolySet& set) {
      for (const auto& polygon : set.polygons()) short_outline = short_outline || may_be_short(polygon.outline());
    });
    if (short_outline) end_dropped = drops_open_outline_end(client);
  }
  // Still empty means no outline can be short, so false loses nothing here.
  keep_polygon_closing_points(footprint, end_dropped.value_or(false));
}

void keep_polygon_closing_points(bt::FootprintInstance& footprint, const IpcClient& client) {
  std::optional<bool> end_dropped;
  keep_polygon_closing_points(footprint, client, end_dropped);
}

}  // namespace tolvane::ipc
