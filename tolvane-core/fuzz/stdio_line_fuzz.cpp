// One line of the stdio transport: the JSON reader, then the message handler
// with the starter toolsets loaded. Any line is answered or ignored; none may
// end the process. Run from a scratch folder (the fuzz script does): a line
// that names a real tool call runs it there.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "tolvane_core/mcp/handler.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/tool/observability.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/text.hpp"

namespace {

std::shared_ptr<tolvane::core::ServerContext> make_context() {
  using namespace tolvane::core;
  auto ctx = std::make_shared<ServerContext>();
  ctx->router = std::make_shared<ToolsetRouter>();
  ctx->design_graphs = make_design_graph_cache();
  for (const auto& name : kStarterToolsets) ctx->router->load(name);
  ctx->observability = std::make_shared<Observability>(std::nullopt);
  ctx->meta_tool_validators = compile_meta_tool_validators();
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane;
  static auto context = make_context();
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // The transport refuses text that is not UTF-8 before parsing, and trims it.
  if (!text::is_valid_utf8(line)) return 0;
  auto parsed = core::read_incoming_message(text::trim_unicode(line));
  if (!parsed) return 0;
  auto response = core::handle_message(*parsed, context);
  if (response) (void)core::response_wire_text(*response);
  return 0;
}
