// Router state. Locks are always taken names first, then tools, and never held
// while a tool runs: callers get copies, or a shared tool that stays whole
// when it is unloaded meanwhile.
#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "tolvane_core/router/router.hpp"

namespace tolvane::core {

std::optional<std::vector<ToolDefinition>> ToolsetRouter::load(const std::string& name) {
  auto tools = toolset_tools(name);
  if (!tools) return std::nullopt;
  std::unique_lock names(names_mu_);
  std::unique_lock map(tools_mu_);
  loaded_toolsets_.insert(name);
  for (const auto& t : *tools) tool_map_.insert_or_assign(t.name, std::make_shared<const ToolDefinition>(t));
  return tools;
}

bool ToolsetRouter::unload(const std::string& name) {
  auto tools = toolset_tools(name);
  if (!tools) return false;
  std::unique_lock names(names_mu_);
  std::unique_lock map(tools_mu_);
  loaded_toolsets_.erase(name);
  for (const auto& t : *tools) tool_map_.erase(t.name);
  return true;
}

void ToolsetRouter::load_all() {
  for (const auto& row : toolset_table()) load(row.name);
}

std::vector<std::string> ToolsetRouter::active_toolset_names() const {
  std::shared_lock lock(names_mu_);
  return {loaded_toolsets_.begin(), loaded_toolsets_.end()};
}

std::shared_ptr<const ToolDefinition> ToolsetRouter::get_tool(const std::string& name) const {
  std::shared_lock lock(tools_mu_);
  auto it = tool_map_.find(name);
  if (it == tool_map_.end()) return nullptr;
  return it->second;
}

std::vector<ToolDefinition> ToolsetRouter::loaded_tools() const {
  // In the toolset table's order, each toolset's tools in the order its table
  // declares them, then the toolsets outside the table by name: the order a
  // reader (and a model) takes them in, the same on every call.
  std::vector<std::string> order;
  for (const auto& row : toolset_table()) order.emplace_back(row.name);
  std::shared_lock names(names_mu_);
  for (const auto& name : loaded_toolsets_)
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  std::shared_lock lock(tools_mu_);
  std::vector<ToolDefinition> out;
  out.reserve(tool_map_.size());
  std::unordered_set<std::string> listed;
  for (const auto& toolset : order) {
    if (!loaded_toolsets_.contains(toolset)) continue;
    auto tools = toolset_tools(toolset);
    if (!tools) continue;
    for (const auto& tool : *tools) {
      auto it = tool_map_.find(tool.name);
      if (it != tool_map_.end() && listed.insert(tool.name).second) out.push_back(*it->second);
    }
  }
  return out;
}

}  // namespace tolvane::core
