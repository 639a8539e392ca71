// The frame of the tests that call tools as a client does: a server context
// of their own with the toolsets they name loaded, and the call through the
// whole pipeline (schema check, handler, answer).
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/observability.hpp"
#include "tolvane_core/tool/server_context.hpp"

namespace tolvane::test {

inline std::shared_ptr<core::ServerContext> tool_context(std::initializer_list<std::string_view> toolsets) {
  auto ctx = std::make_shared<core::ServerContext>();
  ctx->router = std::make_shared<core::ToolsetRouter>();
  ctx->design_graphs = core::make_design_graph_cache();
  for (std::string_view toolset : toolsets) ctx->router->load(std::string(toolset));
  ctx->observability = std::make_shared<core::Observability>(std::nullopt);
  return ctx;
}

}  // namespace tolvane::test
