// The compiled-in toolset table, the process-wide toolset registry and the
// router state: which toolsets are loaded and which tools are callable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"

namespace tolvane::core {

struct ToolsetEntry {
  const char* name;
  const char* description;
  const char* category;
  std::uint64_t tool_count;
};

// The 22 toolsets in their significant order.
std::span<const ToolsetEntry> toolset_table();

// The list a toolset's builder returns (a fresh list per call); none for a
// name that is no toolset.
std::optional<std::vector<ToolDefinition>> toolset_tool_list(const std::string& name);
// The registered list (built once per process, on first use).
std::optional<std::vector<ToolDefinition>> toolset_tools(const std::string& name);
// The first toolset, in table order, that defines the tool.
std::optional<std::string> find_toolset_of_tool(const std::string& tool_name);

// A toolset outside the table, for tests that need tools before the real
// toolsets have any: the router loads and unloads it and the tool lookup finds
// its tools (after the table's), but list_toolboxes and load_all never see it.
// Registering a name again replaces its list.
void register_extra_toolset_for_testing(const std::string& name, std::vector<ToolDefinition> tools);

inline const std::vector<std::string> kStarterToolsets = {"project", "config"};

class ToolsetRouter final : public LoadedToolsets {
 public:
  ToolsetRouter() = default;

  std::optional<std::vector<ToolDefinition>> load(const std::string& name) override;
  bool unload(const std::string& name) override;
  void load_all() override;
  std::vector<std::string> active_toolset_names() const override;
  std::shared_ptr<const ToolDefinition> get_tool(const std::string& name) const override;
  std::vector<ToolDefinition> loaded_tools() const override;

 private:
  // Always taken names first, then tools.
  mutable std::shared_mutex names_mu_;
  std::set<std::string> loaded_toolsets_;
  mutable std::shared_mutex tools_mu_;
  std::unordered_map<std::string, std::shared_ptr<const ToolDefinition>> tool_map_;
};

}  // namespace tolvane::core
