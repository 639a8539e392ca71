// The serving road: configuration, logging, run registration, the shared
// server context with its starter toolsets, then the transports.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "config.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane {

// Builds the shared context from a loaded configuration (no transport).
std::shared_ptr<core::ServerContext> build_server_context(const LoadedConfig& loaded);

Status serve(const std::optional<std::filesystem::path>& config_path);

}  // namespace tolvane
