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

// A loaded tool (tool/tool.hpp): named here only by the router's interface,
// so what the engines read of the context reaches no tool's answer.
struct ToolDefinition;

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

// Which toolsets are loaded and which tools are callable. The router
// (router/router.hpp), which sits above the tools, implements it; start-up
// installs one per run.
class LoadedToolsets {
 public:
  virtual ~LoadedToolsets() = default;
  // The toolset's tools, now callable; none for a name that is no toolset.
  virtual std::optional<std::vector<ToolDefinition>> load(const std::string& name) = 0;
  // False for a name that is no toolset.
  virtual bool unload(const std::string& name) = 0;
  virtual void load_all() = 0;
  virtual std::vector<std::string> active_toolset_names() const = 0;
  // The loaded tool of that name, shared, not copied: a call looks its tool up
  // every time, and a copy would copy its schema.
  virtual std::shared_ptr<const ToolDefinition> get_tool(const std::string& name) const = 0;
  virtual std::vector<ToolDefinition> loaded_tools() const = 0;
};

// The design graphs built in this run. What it holds is the graph layer's
// (DesignGraphCache, graph/design_graph.hpp), which sits above the tools;
// start-up installs one per run, shared by every call.
class DesignGraphStore {
 public:
  virtual ~DesignGraphStore() = default;
};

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
  std::shared_ptr<LoadedToolsets> router;  // installed by start-up
  std::shared_ptr<Observability> observability;
  ConfigProvenance provenance;
  std::shared_ptr<GuidanceProbe> guidance;  // set at most once, before serving
  SubscriberList event_stream_subscribers;
  SubscriberList line_subscribers;
  std::map<std::string, std::shared_ptr<const SchemaValidator>> meta_tool_validators;
  std::shared_ptr<DesignGraphStore> design_graphs;  // installed by start-up
};

}  // namespace tolvane::core
