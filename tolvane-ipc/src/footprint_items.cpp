/*
 * Lists the graphic shapes inside a placed footprint's definition and replaces the vertices of one
 * polygon among them. Reads go from lookup_placed_footprint through keep_polygon_closing_points to
 * footprint_graphic_entries, which decodes the shapes and remembers where each sat in the item
 * list. The shapes arrive in board coordinates, so the listing turns them back into the
 * footprint's own frame and an edit turns the requested points forward. An edit sends the whole
 * footprint back with one item rewritten, then judges the result by a fresh read. polygon_outline
 * is the shared gate deciding which polygons can be edited.
 */
#include "tolvane_ipc/footprint_items.hpp"

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/batch_commit.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_ipc/footprint_polygons.hpp"
#include "tolvane_ipc/items.hpp"

namespace tolvane::ipc {
namespace {

namespace bt = kiapi::board::types;
namespace ct = kiapi::common::types;

std::string uuid_of(const bt::BoardGraphicShape& g) { return g.has_id() ? g.id().value() : std::string(); }

// The empty string stands for unset or unrecognised geometry; callers test has_geometry first,
// which rules out the unset case.
std::string_view geometry_kind(const ct::GraphicShape& shape) {
  switch (shape.geometry_case()) {
    case ct::GraphicShape::kSegment: return "segment";
    case ct::GraphicShape::kRectangle: return "rectangle";
    case ct::GraphicShape::kArc: return "arc";
    case ct::GraphicShape::kCircle: return "circle";
    case ct::GraphicShape::kPolygon: return "polygon";
    case ct::GraphicShape::kBezier: return "bezier";
    default: return "";
  }
}

bool has_geometry(const bt::BoardGraphicShape& g) {
  return g.has_shape() && g.shape().geometry_case() != ct::GraphicShape::GEOMETRY_NOT_SET;
}

Error polygon_error(PolygonEditError::Missing e) { return ipc_error(PolygonEditError{std::move(e)}); }

// The geometry's points that KiCad sent, in the order the records list them;
// points KiCad left out are skipped, as are arc nodes of an outline.
std::vector<NmPoint> geometry_points(const ct::GraphicShape& shape) {
  std::vector<NmPoint> out;
  // An unset point reads as 0,0 in protobuf, so without the presence test a missing point would be
  // listed as the board's origin. A segment that came with only its end therefore yields one
  // point, not two.
  auto add = [&](bool present, const ct::Vector2& v) {
    if (present) out.push_back({v.x_nm(), v.y_nm()});
  };
  switch (shape.geometry_case()) {
    case ct::GraphicShape::kSegment: {
      const auto& s = shape.segment();
      add(s.has_start(), s.start());
      add(s.has_end(), s.end());
      break;
    }
    case ct::GraphicShape::kRectangle: {
      const auto& r = shape.rectangle();
      add(r.has_top_left(), r.top_left());
      add(r.has_bottom_right(), r.bottom_right());
      break;
    }
    case ct::GraphicShape::kArc: {
      const auto& a = shape.arc();
      add(a.has_start(), a.start());
      add(a.has_mid(), a.mid());
      add(a.has_end(), a.end());
      break;
    }
    case ct::GraphicShape::kCircle: {
      const auto& c = shape.circle();
      add(c.has_center(), c.center());
      add(c.has_radius_point(), c.radius_point());
      break;
    }
    case ct::GraphicShape::kBezier: {
      const auto& b = shape.bezier();
      add(b.has_start(), b.start());
      add(b.has_control1(), b.control1());
      add(b.has_control2(), b.control2());
      add(b.has_end(), b.end());
      break;
    }
    case ct::GraphicShape::kPolygon: {
      const auto& polys = shape.polygon().polygons();
      // Only the first polygon's outline is listed; holes and further polygons show up in the
      // record as counts.
      if (!polys.empty() && polys[0].has_outline()) out = point_node_coordinates(polys[0].outline());
      break;
    }
    default: break;
  }
  return out;
}

Result<bt::FootprintInstance> placed_with_definition(const IpcClient& client, const DocumentSpecifier& board,
                                                     const std::string& reference) {
  auto fp = lookup_placed_footprint(client, board, reference);
  TOLVANE_TRY(fp);
  if (!fp->has_definition()) return fail("footprint '" + reference + "' carries no definition");
  return fp;
}

// An empty UUID matches nothing, so a shape without an identity cannot be picked by accident. The
// returned pointer points into entries and is good only while that vector lives unchanged.
const GraphicEntry* find_graphic(const std::vector<GraphicEntry>& entries, const std::string& uuid) {
  if (uuid.empty()) return nullptr;
  for (const auto& e : entries)
    if (e.shape.has_id() && e.shape.id().value() == uuid) return &e;
  return nullptr;
}

}  // namespace

// Items of other types are passed over, but one shape that fails to decode fails the whole list,
// so a caller never works from a partial one.
Result<std::vector<GraphicEntry>> footprint_graphic_entries(const google::protobuf::RepeatedPtrField<AnyItem>& items) {
  std::vector<GraphicEntry> out;
  for (int i = 0; i < items.size(); ++i) {
    if (!any_type_is(items[i], message_names::shape)) continue;
    auto shape = decode_any<bt::BoardGraphicShape>(items[i]);
    if (!shape)
      return fail(shape.error().context("footprint item " + std::to_string(i) + " is not a valid BoardGraphicShape"));
    // The index is the one in items, not in out, because the edit writes back by it: for pad,
    // shape, text, shape the entries hold 1 and 3.
    out.push_back({static_cast<std::size_t>(i), std::move(*shape)});
  }
  return out;
}

Result<IpcFootprintGraphic> footprint_graphic_record(const bt::BoardGraphicShape& graphic, NmPoint position,
                                                     double orientation) {
  IpcFootprintGraphic r;
  r.uuid = uuid_of(graphic);
  if (!has_geometry(graphic)) return fail("graphic '" + r.uuid + "' carries no geometry");
  const auto& shape = graphic.shape();
  r.kind = geometry_kind(shape);
  r.layer = board_layer_name(graphic.layer());
  if (shape.has_polygon()) {
    const auto& polys = shape.polygon().polygons();
    r.outlines = static_cast<std::size_t>(polys.size());
    // Summed over all polygons of the shape: two polygons with one and two holes add 3.
    for (const auto& p : polys) r.holes += static_cast<std::size_t>(p.holes_size());
  }
  // Board to footprint turns back by the orientation: KiCad placed the
  // footprint by turning its local points forward by it.
  r.points = board_points_to_footprint(geometry_points(shape), position, orientation);
  // While points leaves arcs out, nodes keeps them, in outline order. A plain point is stored with
  // start and end equal and no middle, an arc with all three of its points.
  if (shape.has_polygon() && !shape.polygon().polygons().empty() && shape.polygon().polygons(0).has_outline()) {
    auto local = [&](const ct::Vector2& v) {
      return board_points_to_footprint({{v.x_nm(), v.y_nm()}}, position, orientation).front();
    };
    for (const auto& node : shape.polygon().polygons(0).outline().nodes()) {
      if (node.has_point()) {
        const Point p = local(node.point());
        r.nodes.push_back({p, std::nullopt, p});
      } else if (node.has_arc()) {
        const auto& a = node.arc();
        r.nodes.push_back({local(a.start()), local(a.mid()), local(a.end())});
      }
    }
  }
  // Uses the same test as the edit itself, so the listing and edit_placed_footprint_graphic agree
  // on which shapes qualify. The UUID test is needed as well because find_graphic refuses an empty
  // one.
  r.editable = !r.uuid.empty() && polygon_outline(graphic, r.uuid).has_value();
  return r;
}

Result<std::vector<IpcFootprintGraphic>> footprint_graphic_records(const std::vector<GraphicEntry>& entries,
                                                                   NmPoint position, double orientation) {
  std::vector<IpcFootprintGraphic> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    TOLVANE_ASSIGN_OR_RETURN(auto r, footprint_graphic_record(e.shape, position, orientation));
    out.push_back(std::move(r));
  }
  return out;
}

// The checks build on each other: the count must be known to be one before polys[0] is read. The
// first failure decides the reason, so a shape with two polygons is refused as Outlines with 2
// even when one of them has holes. The uuid argument serves the error text and is not compared
// with the graphic.
Result<ct::PolyLine> polygon_outline(const bt::BoardGraphicShape& graphic, const std::string& uuid) {
  using E = PolygonEditError;
  auto refuse = [](auto variant) { return fail(ipc_error(E{std::move(variant)})); };
  if (!has_geometry(graphic)) return refuse(E::NotPolygon{uuid, "shape without geometry"});
  const auto& shape = graphic.shape();
  if (!shape.has_polygon()) return refuse(E::NotPolygon{uuid, std::string(geometry_kind(shape))});
  const auto& polys = shape.polygon().polygons();
  if (polys.size() != 1) return refuse(E::Outlines{uuid, static_cast<std::size_t>(polys.size())});
  const auto& poly = polys[0];
  if (poly.holes_size() > 0) return refuse(E::Holes{uuid, static_cast<std::size_t>(poly.holes_size())});
  if (!poly.has_outline()) return refuse(E::NoOutline{uuid});
  for (const auto& node : poly.outline().nodes())
    if (!node.has_point()) return refuse(E::ArcNodes{uuid});
  return poly.outline();
}

Result<std::vector<IpcFootprintGraphic>> read_placed_footprint_graphics(const IpcClient& client,
                                                                        const DocumentSpecifier& board,
                                                                        const std::string& reference) {
  TOLVANE_ASSIGN_OR_RETURN(auto fp, lookup_placed_footprint(client, board, reference));
  // Absent fields would read as zero in protobuf and the points would come out in the wrong frame,
  // so their absence is an error.
  if (!fp.has_position()) return fail("footprint readback has no position");
  if (!fp.has_orientation()) return fail("footprint readback has no orientation");
  if (!fp.has_definition()) return fail("footprint readback has no definition, so its graphics are unknown");
  // The points KiCad holds, not the ones its answer carries: the same
  // outlines a footprint sent back is given, so that points listed and sent
  // again leave the polygon as it was.
  keep_polygon_closing_points(fp, client);
  TOLVANE_ASSIGN_OR_RETURN(auto entries, footprint_graphic_entries(fp.definition().items()));
  return footprint_graphic_records(entries, {fp.position().x_nm(), fp.position().y_nm()},
                                   fp.orientation().value_degrees());
}

Result<std::vector<NmPoint>> read_placed_graphic_polygon(const IpcClient& client, const DocumentSpecifier& board,
                                                         const std::string& reference, const std::string& uuid) {
  TOLVANE_ASSIGN_OR_RETURN(auto fp, placed_with_definition(client, board, reference));
  // Has to come before the entries are made, because they are decoded copies of fp's items and
  // would not follow a later change to it.
  keep_polygon_closing_points(fp, client);
  TOLVANE_ASSIGN_OR_RETURN(auto entries, footprint_graphic_entries(fp.definition().items()));
  const GraphicEntry* entry = find_graphic(entries, uuid);
  if (entry == nullptr) return fail(polygon_error({reference, uuid}));
  TOLVANE_ASSIGN_OR_RETURN(auto outline, (polygon_outline(entry->shape, uuid)));
  return point_node_coordinates(outline);
}

Status commit_footprint_graphic_update(const IpcClient& client, const DocumentSpecifier& board,
                                       const AnyItem& footprint) {
  // The bool carries no information; success or failure travels in the Result around it.
  TOLVANE_TRY(run_batch_commit<bool>(client, "Edit footprint graphic", [&](const IpcClient& c) -> Result<bool> {
    TOLVANE_TRY(update_items(c, board, {footprint}));
    return true;
  }));
  return ok();
}

Status commit_footprint_graphic_update(const IpcClient& client, const AnyItem& footprint) {
  TOLVANE_ASSIGN_OR_RETURN(auto board, resolve_bound_board(client));
  return commit_footprint_graphic_update(client, board, footprint);
}

// A returned error means either that a step before the commit failed, or that the commit failed
// and a fresh read still showed the old vertices. Once the commit has been tried, anything not
// proven comes back as Uncertain, which callers must not treat as "nothing changed".
Result<GraphicEditOutcome> edit_placed_footprint_graphic(const IpcClient& client, const DocumentSpecifier& board,
                                                         const std::string& reference, const std::string& uuid,
                                                         const std::vector<Point>& points) {
  using O = GraphicEditOutcome;
  TOLVANE_ASSIGN_OR_RETURN(auto fp, lookup_placed_footprint(client, board, reference));
  if (!fp.has_position()) return fail("footprint readback has no position");
  if (!fp.has_orientation()) return fail("footprint readback has no orientation");
  const NmPoint position{fp.position().x_nm(), fp.position().y_nm()};
  TOLVANE_ASSIGN_OR_RETURN(auto requested, footprint_points_to_board(points, position, fp.orientation().value_degrees()));
  // KiCad keeps no point equal to the one before it; the same outline is
  // sent without them, so that the read-back can prove every point sent.
  std::vector<std::size_t> repeats;
  std::vector<NmPoint> sent;
  sent.reserve(requested.size());
  // Points are compared after conversion to board nanometres, so two that differ by less can also
  // coincide. For A, A, B, C, C the loop sends A, B, C and records repeats 1 and 4, which are
  // indices into the list before the repeats are dropped.
  for (std::size_t i = 0; i < requested.size(); ++i) {
    if (!sent.empty() && requested[i] == sent.back()) repeats.push_back(i);
    else sent.push_back(requested[i]);
  }
  requested = std::move(sent);
  if (!fp.has_definition()) return fail("footprint '" + reference + "' carries no definition");
  // The footprint's other polygons go back whole, and the old vertices are
  // the ones KiCad holds, as the fresh read below gives them.
  keep_polygon_closing_points(fp, client);
  TOLVANE_ASSIGN_OR_RETURN(auto entries, footprint_graphic_entries(fp.definition().items()));
  const GraphicEntry* entry = find_graphic(entries, uuid);
  if (entry == nullptr) return fail(polygon_error({reference, uuid}));
  TOLVANE_ASSIGN_OR_RETURN(auto outline, (polygon_outline(entry->shape, uuid)));
  // Kept so that, after a failed commit, an unchanged polygon can be told from one in an unknown
  // state.
  const std::vector<NmPoint> old_vertices = point_node_coordinates(outline);

  bt::BoardGraphicShape changed = entry->shape;
  auto* polygon = changed.mutable_shape()->mutable_polygon();
  auto* line = polygon->mutable_polygons(0)->mutable_outline();
  line->clear_nodes();
  for (auto& node : points_to_nodes(requested)) *line->add_nodes() = std::move(node);
  line->set_closed(true);
  // Points that end on the first one, as the listing answers such an
  // outline, are kept every one.
  keep_polygon_closing_points(*polygon, false);
  // Writes into the slot the shape was decoded from. Only the value bytes are replaced; the item's
  // type URL can stay, as the message type is the same.
  AnyItem& item = (*fp.mutable_definition()->mutable_items())[static_cast<int>(entry->position)];
  if (!changed.SerializeToString(item.mutable_value())) throw std::logic_error("protobuf encode failed");
  const AnyItem packed = pack_any(fp, message_names::footprint);

  // From here on KiCad may hold the change whatever the commit reported; only
  // the fresh read says what the board now is.
  auto update = commit_footprint_graphic_update(client, board, packed);
  auto back = read_placed_polygon_vertices(client, board, reference, uuid);
  // Tested before the commit's own status: vertices found on the board count as Verified even when
  // the commit reported an error. The count excludes the dropped repeats, so A, A, B, C, C gives
  // 3.
  if (back && *back == requested) return O{O::Verified{requested.size(), std::move(repeats)}};
  if (!update) {
    if (back && *back == old_vertices)
      return fail(update.error().context(
          "KiCad rejected the footprint graphic edit; fresh readback confirmed the polygon is unchanged"));
    return O{O::Uncertain{
        "the footprint update returned an error and fresh readback proved neither the old nor the requested "
        "vertices: " +
        update.error().describe()}};
  }
  if (!back)
    return O{O::Uncertain{"KiCad accepted the footprint update, but fresh readback could not read the polygon: " +
                          back.error().describe()}};
  return O{O::Uncertain{"KiCad accepted the footprint update, but fresh readback shows " +
                        std::to_string(back->size()) + " vertices that are not the " +
                        std::to_string(requested.size()) + " requested"}};
}

// Results follow the order of references. Each footprint is moved out of readback, which empties
// the caller's map as it goes: a reference listed twice is missing the second time and fails the
// call, and a failure leaves the earlier ones already taken out.
Result<std::vector<bt::FootprintInstance>> updated_footprints_by_reference(
    const std::vector<std::string>& references, std::unordered_map<std::string, bt::FootprintInstance>& readback) {
  std::vector<bt::FootprintInstance> out;
  out.reserve(references.size());
  for (const auto& ref : references) {
    auto node = readback.extract(ref);
    if (node.empty()) return fail("footprint '" + ref + "' was updated but is missing from the post-commit read-back");
    out.push_back(std::move(node.mapped()));
  }
  return out;
}

nlohmann::ordered_json to_json(const IpcVector3& vector) {
  // JSON has no NaN or infinity, so such a component is written as null while its key stays
  // present.
  auto component = [](double v) { return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(); };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["x"] = component(vector.x);
  out["y"] = component(vector.y);
  out["z"] = component(vector.z);
  return out;
}

}  // namespace tolvane::ipc
