// A placed footprint with its definition replaced by a library footprint,
// for the schematic-to-board update: the instance (id, placement, fields,
// symbol link) stays, every pad, drawing, text and reference point is the
// library's, placed where the footprint lies, under a new id and without nets.
#pragma once

#include <string_view>

#include "kiapi/board/types.pb.h"
#include "tolvane_core/footprint/refresh/library_definition.hpp"

namespace tolvane::core::footprint {

// The library's clearance, mask and paste margins and zone connection as the
// instance's rule overrides.
kiapi::board::types::FootprintDesignRuleOverrides library_overrides(const LibraryFootprintDefinition& library);

// The definition settings a replacement takes from the library: description
// and keywords (no mounting style, no flags: those live on the instance), net
// ties, private layers and the jumper flag (without groups).
void take_library_definition_settings(kiapi::board::types::Footprint& definition,
                                      const LibraryFootprintDefinition& library);

// `library_id` is "nickname:entry" (split at the first colon; either part may
// be empty). Fails with one text and builds nothing else.
Result<kiapi::board::types::FootprintInstance> library_footprint_update_items(
    const kiapi::board::types::FootprintInstance& placed, const LibraryFootprintDefinition& library,
    std::string_view library_id);

}  // namespace tolvane::core::footprint
