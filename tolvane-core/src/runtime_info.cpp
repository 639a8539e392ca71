// The runtime and installation report of get_installation_info (the short
// form: build, executable, configuration origin and IPC endpoint state).
#include "tolvane_core/meta_tools.hpp"
#include "tolvane_core/server_context.hpp"
#include "tolvane_platform/paths.hpp"

namespace tolvane::core {

// The switch names its enumerators and has no default, so a compiler can warn when a new one is
// missed; the return after it covers a value outside the enumeration, such as one made by a cast.
const char* config_source_text(ConfigSource source) {
  switch (source) {
    case ConfigSource::ExplicitPath: return "explicit_path";
    case ConfigSource::SearchPath: return "search_path";
    case ConfigSource::Defaults: return "defaults";
    case ConfigSource::Unavailable: return "unavailable";
  }
  return "unavailable";
}

json installation_report(const ServerContext& context) {
  json configuration{{"source", config_source_text(context.provenance.source)}};
  configuration["selected_path"] =
      context.provenance.selected_path ? json(context.provenance.selected_path->string()) : json(nullptr);
  json skipped = json::array();
  for (const auto& p : context.provenance.skipped_existing_paths) skipped.push_back(p.string());
  configuration["skipped_existing_paths"] = std::move(skipped);
  // Tested before it is dereferenced below: an executable path that cannot be had is reported as
  // null, and its key stays in the report.
  auto exe = platform::executable_path();
  json report{{"version", "0.14.1"},
              {"executable_path", exe ? json(exe->string()) : json(nullptr)},
              {"configuration", std::move(configuration)},
              {"ipc_endpoint_configured", !context.options.ipc_address.empty()}};
  // Unlike the paths above, this key is left out altogether when there is no guidance, so a reader
  // must test for its presence.
  if (context.guidance) report["guidance"] = context.guidance->guidance_report();
  return report;
}

}  // namespace tolvane::core
