// The names of the configuration's origins, as the installation report and
// the configuration line of the server's log give them.
#include "tolvane_core/tool/server_context.hpp"

namespace tolvane::core {

const char* config_source_text(ConfigSource source) {
  switch (source) {
    case ConfigSource::ExplicitPath: return "explicit_path";
    case ConfigSource::SearchPath: return "search_path";
    case ConfigSource::Defaults: return "defaults";
    case ConfigSource::Unavailable: return "unavailable";
  }
  return "unavailable";
}

}  // namespace tolvane::core
