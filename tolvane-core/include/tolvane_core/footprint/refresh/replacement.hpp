// One placed footprint's replacement from its library footprint: what the
// board owns (placement, ids, fields, matched pads' nets, instance flags)
// stays; what the footprint's design owns (pads, drawings, rule areas,
// description, overrides, models) comes from the library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/footprint/refresh/definition_items.hpp"
#include "kiapi/board/types.pb.h"
#include "tolvane_core/footprint/refresh/library_definition.hpp"

namespace tolvane::core::footprint {

struct ChangeRow {
  std::string reference;   // filled by the plan
  std::string library_id;  // filled by the plan
  std::vector<std::string> changed_domains;  // pads, graphics, text, attributes, metadata, overrides, models
  std::vector<std::string> pads_added;
  std::vector<std::string> pads_removed;
  std::vector<std::string> nets_dropped;  // sorted, unique
  Preserved preserved;
};

struct FootprintUpdate {
  kiapi::board::types::FootprintInstance placed;
  kiapi::board::types::FootprintInstance replacement;
  ChangeRow change;
};

// `footprint_name` is the entry name of the placed footprint's library id;
// `fab_property`: the API in use carries pad fabrication properties.
Result<FootprintUpdate> refresh_replacement(const kiapi::board::types::FootprintInstance& placed,
                                               const LibraryFootprintDefinition& library,
                                               std::string_view footprint_name, bool fab_property);

}  // namespace tolvane::core::footprint
