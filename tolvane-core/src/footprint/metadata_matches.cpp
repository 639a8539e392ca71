/*
 * Tells whether footprint metadata holds what a request asks for: fields the request leaves unset
 * are not compared, a missing description counts as empty, tags must be equal, and attributes are
 * compared through same_word_set.
 */
#include "tolvane_core/footprint/metadata_matches.hpp"

namespace tolvane::core {

bool metadata_matches(const FootprintMetadataRequest& request, const FootprintMetadata& metadata) {
  if (request.description) {
    const std::string held = metadata.description.value_or("");
    if (held != *request.description) return false;
  }
  if (request.tags && *request.tags != metadata.tags) return false;
  if (request.attributes && !same_word_set(*request.attributes, metadata.attributes)) return false;
  return true;
}

}  // namespace tolvane::core
