// Shared by the live real-KiCad cases: a server that reaches one KiCad's API,
// and a tool call's answer as text and JSON.
#pragma once

#include <memory>
#include <string>

#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"

namespace live_kicad_test {

using tolvane::core::json;

// A server with every toolset, bound to the KiCad API at `address`.
inline std::shared_ptr<tolvane::core::ServerContext> live_context(const std::string& address) {
  auto ctx = std::make_shared<tolvane::core::ServerContext>();
  ctx->router = std::make_shared<tolvane::core::ToolsetRouter>();
  ctx->design_graphs = tolvane::core::make_design_graph_cache();
  ctx->router->load_all();
  ctx->observability = std::make_shared<tolvane::core::Observability>(std::nullopt);
  ctx->meta_tool_validators = tolvane::core::compile_meta_tool_validators();
  ctx->options.ipc_address = address;
  return ctx;
}

struct LiveAnswer {
  bool is_error = false;
  std::string text;
  json value;  // the text as JSON, null when it is not
};

inline LiveAnswer call_live(const std::shared_ptr<tolvane::core::ServerContext>& ctx, const std::string& tool,
                            json args) {
  auto r = tolvane::core::serve_tool_call(ctx, tolvane::core::CallToolParams{tool, std::move(args)});
  LiveAnswer a;
  a.is_error = r.is_error;
  if (const std::string* t = r.first_text()) a.text = *t;
  a.value = json::parse(a.text, nullptr, false);
  if (a.value.is_discarded()) a.value = nullptr;
  return a;
}

}  // namespace live_kicad_test
