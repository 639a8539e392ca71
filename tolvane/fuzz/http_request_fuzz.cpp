// The bytes of one HTTP connection: the request reader, the guards, the
// routes and the message handler with the starter toolsets loaded. The first
// byte chooses how the rest is cut into reads, so heads and bodies split at
// every place are read too. No input may end the process, and nothing may be
// written once the server has ended the connection: a refusal is the last
// thing a connection says. Run from a scratch folder (the fuzz script does):
// a request that names a real tool call runs it there.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/tool/notifications.hpp"
#include "tolvane_core/tool/observability.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "transport/http_connection.hpp"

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

class FuzzChannel : public tolvane::http::Channel {
 public:
  FuzzChannel(std::string_view input, std::size_t piece) : input_(input), piece_(piece) {}
  Read read(std::string& into, std::chrono::milliseconds) override {
    if (input_.empty()) return Read::End;
    std::size_t n = std::min(piece_, input_.size());
    into.append(input_.substr(0, n));
    input_.remove_prefix(n);
    return Read::Data;
  }
  bool write(std::string_view bytes) override {
    if (ended_) std::abort();
    (void)bytes;
    return true;
  }
  void end_sending() override {
    if (ended_) std::abort();
    ended_ = true;
  }

 private:
  std::string_view input_;
  std::size_t piece_;
  bool ended_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto context = make_context();
  // Event streams end at once: the fuzzer has no client to wait for.
  static const std::atomic<bool> stopping{true};
  if (size == 0) return 0;
  std::size_t piece = data[0] == 0 ? size : data[0];
  FuzzChannel channel(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  tolvane::http::serve_connection(channel, context, stopping);
  // An offer drops the streams that have ended, which would otherwise pile up
  // over the run.
  context->event_stream_subscribers.offer(tolvane::core::tools_list_changed_text());
  return 0;
}
