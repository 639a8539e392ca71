// The shared server context: one per server run, built by start-up before any
// transport runs and shared with every transport, request and tool call.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/notifications.hpp"
#include "tolvane_core/tool/observability.hpp"
#include "tolvane_core/tool/schema.hpp"

namespace tolvane::core {

class ToolsetRouter;  // the router's state (router/router.hpp), which sits above the tools

// Where the server configuration came from.
enum class ConfigSource { ExplicitPath, SearchPath, Defaults, Unavailable };
const char* config_source_text(ConfigSource source);

struct ConfigProvenance {
  ConfigSource source = ConfigSource::Unavailable;
  std::optional<std::filesystem::path> selected_path;
  std::vector<std::filesystem::path> skipped_existing_paths;
};

// The configuration keys that tools read while serving.
struct ServerOptions {
  std::string kicad_cli = "kicad-cli";
  std::string kicad_binary = "kicad";
  std::string ipc_address;  // already resolved; empty when none was found
  std::optional<std::filesystem::path> project_dir;
  std::optional<std::filesystem::path> jlcpcb_db_path;
  bool auto_load_toolsets = false;
  bool eager_toolsets = false;
};

class DesignGraphCache;
// An empty cache (defined with the design graph, whose header is heavy).
std::shared_ptr<DesignGraphCache> make_design_graph_cache();

// The guidance drift probe installed by start-up (AI-client guidance).
class GuidanceProbe {
 public:
  virtual ~GuidanceProbe() = default;
  virtual json guidance_report() = 0;
  // The pending drift notice, handed out at most once per process.
  virtual std::optional<std::string> take_guidance_notice() = 0;
};

struct ServerContext {
  ServerOptions options;
  std::shared_ptr<ToolsetRouter> router;
  std::shared_ptr<Observability> observability;
  ConfigProvenance provenance;
  std::shared_ptr<GuidanceProbe> guidance;  // set at most once, before serving
  SubscriberList event_stream_subscribers;
  SubscriberList line_subscribers;
  std::map<std::string, std::shared_ptr<const SchemaValidator>> meta_tool_validators;
  // The design graphs built in this process, shared by every call.
  std::shared_ptr<DesignGraphCache> design_graphs = make_design_graph_cache();
};

}  // namespace tolvane::core
