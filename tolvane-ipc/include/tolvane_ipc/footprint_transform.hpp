// Moving or turning a placed footprint means moving every item it carries:
// KiCad's API holds a footprint's fields and definition items in absolute
// board coordinates, so a footprint sent with only its own position changed
// would leave its pads and drawings behind.
#pragma once

#include <cstdint>

#include "kiapi/board/types.pb.h"
#include "tolvane_platform/error.hpp"

namespace tolvane::ipc {

struct ItemTransform {
  bool rotate = false;
  std::int64_t x = 0;  // rotation: the centre; translation: the delta (nm)
  std::int64_t y = 0;
  double angle = 0;  // rotation only: the change of orientation in degrees
};

// Applies the transform to the instance's four fields and every definition
// item, in place. An item type it cannot move fails the whole call; the
// caller then discards the instance and sends nothing.
Status transform_footprint_items(kiapi::board::types::FootprintInstance& footprint,
                                 const ItemTransform& transform);

void transform_poly_line_nodes(
    google::protobuf::RepeatedPtrField<kiapi::common::types::PolyLineNode>& nodes,
    const ItemTransform& transform);

}  // namespace tolvane::ipc
