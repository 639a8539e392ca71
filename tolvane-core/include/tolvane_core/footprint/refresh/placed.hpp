// A library footprint's items put where a board footprint lies: mirrored to
// the back when it sits there, turned by its orientation, moved to its
// position. What cannot be mirrored with certainty (inner copper, user layers,
// curves) is refused with a phrase naming it, never placed on a guessed layer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "kiapi/board/types.pb.h"
#include "tolvane_core/footprint/refresh/library_definition.hpp"

namespace tolvane::core::footprint {

struct FootprintPose {
  std::int64_t x = 0;  // nm, board coordinates of the anchor
  std::int64_t y = 0;
  double orientation = 0;  // degrees
  bool back = false;
};

// Position (absent: origin), orientation (absent: 0), back exactly on B.Cu.
FootprintPose footprint_pose(const kiapi::board::types::FootprintInstance& footprint);

struct PlacedLibraryItems {
  std::vector<kiapi::board::types::Pad> pads;
  std::vector<kiapi::board::types::BoardGraphicShape> graphic_shapes;
  std::vector<kiapi::board::types::BoardText> texts;
  std::vector<kiapi::board::types::Field> fields;
  std::vector<kiapi::board::types::ReferencePoint> reference_points;
  std::vector<kiapi::board::types::Zone> rule_areas;
};

// The library field as the API's field message (no field id: the library has none).
kiapi::board::types::Field library_field_message(const LibraryField& field);

// The layer an item on `layer` occupies once its footprint is on the back, or
// the reason it has no fixed one, worded to follow "... is on ".
Result<std::int32_t> layer_flip_partner_check(std::int32_t layer);

Result<PlacedLibraryItems> place_library_footprint(const LibraryFootprintDefinition& definition,
                                                      const FootprintPose& pose);

}  // namespace tolvane::core::footprint
