// The read-back check of a footprint metadata edit: does the file hold what
// was asked, on the fields the request supplies.
#pragma once

#include "tolvane_core/footprint/footprint_metadata.hpp"

namespace tolvane::core {

bool metadata_matches(const FootprintMetadataRequest& request, const FootprintMetadata& metadata);

}  // namespace tolvane::core
