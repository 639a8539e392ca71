/*
 * Answers registry and named pipe queries where neither exists: lookups give nullopt and the pipe
 * test gives false.
 */
#include "tolvane_platform/registry.hpp"

namespace tolvane::platform {

std::optional<std::vector<std::string>> registry_subkeys(RegistryHive, RegistryView, std::string_view) {
  return std::nullopt;
}

std::optional<std::string> registry_string(RegistryHive, RegistryView, std::string_view, std::string_view) {
  return std::nullopt;
}

bool named_pipe_exists(std::string_view) { return false; }

}  // namespace tolvane::platform
