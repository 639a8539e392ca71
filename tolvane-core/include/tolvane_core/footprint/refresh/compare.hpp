// Which placed library item stands for which board item, and whether what
// matters differs. Geometry is compared within small tolerances, so the
// nanometre rounding of a rotation, or of KiCad storing what it was sent,
// never counts as a change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kiapi/board/types.pb.h"

namespace tolvane::core::footprint {

// One entry per library (A) item, in A's order.
struct PairingEntry {
  bool paired = false;
  std::size_t board_index = 0;  // index in B; meaningless when not paired
};
using ItemPairing = std::vector<PairingEntry>;

struct Point2 {
  std::int64_t x = 0;
  std::int64_t y = 0;
  friend bool operator==(const Point2&, const Point2&) = default;
};

struct ShapeSignature {
  int kind = 0;  // the geometry case: 0 none, then the API's field numbers
  std::vector<Point2> points;
  std::optional<Point2> mid;            // arcs only
  std::optional<std::int64_t> radius;   // circles only
  std::int64_t stroke_width = 0;
  int layer = 0;
  int line_style = 0;  // unknown and default count as solid
  bool filled = false;
};

ShapeSignature shape_signature(const kiapi::board::types::BoardGraphicShape& shape);
std::vector<Point2> polyline_points(const kiapi::common::types::PolyLine& line);
bool shapes_match(const ShapeSignature& a, const ShapeSignature& b);

// Angles equal modulo 360 within 1e-5 degree; one angle normalised into [0, 360).
bool angles_equal(double a, double b);
double normalized_angle(double a);

ItemPairing pair_pads(const std::vector<kiapi::board::types::Pad>& a, const std::vector<kiapi::board::types::Pad>& b);
// `fab_property`: the API in use carries pad fabrication properties.
bool pads_equal(const std::vector<kiapi::board::types::Pad>& a, const std::vector<kiapi::board::types::Pad>& b,
                const ItemPairing& pairing, bool fab_property);
// The two pads' signatures (nets, ids, lock state excluded) agree.
bool pad_signatures_equal(const kiapi::board::types::Pad& a, const kiapi::board::types::Pad& b, bool fab_property);

struct PairingWithIdentity {
  ItemPairing pairing;
  bool identical = false;
};
PairingWithIdentity pair_graphic_shapes(const std::vector<kiapi::board::types::BoardGraphicShape>& a,
                                        const std::vector<kiapi::board::types::BoardGraphicShape>& b);
ItemPairing pair_reference_points(const std::vector<kiapi::board::types::ReferencePoint>& a,
                                  const std::vector<kiapi::board::types::ReferencePoint>& b);
ItemPairing pair_texts(const std::vector<kiapi::board::types::BoardText>& a,
                       const std::vector<kiapi::board::types::BoardText>& b);
PairingWithIdentity pair_rule_areas(const std::vector<kiapi::board::types::Zone>& a,
                                    const std::vector<kiapi::board::types::Zone>& b);

bool placed_models_equal(const std::vector<kiapi::board::types::Footprint3DModel>& a,
                         const std::vector<kiapi::board::types::Footprint3DModel>& b);
// Absent records count as records with nothing set.
bool overrides_equal(const kiapi::board::types::FootprintDesignRuleOverrides* a,
                     const kiapi::board::types::FootprintDesignRuleOverrides* b);

std::vector<int> canonical_layer_set(const google::protobuf::RepeatedField<int>& layers);

}  // namespace tolvane::core::footprint
