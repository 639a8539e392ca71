#include "startup.hpp"

#include "tolvane_core/meta_tools.hpp"
#include "tolvane_core/router.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/paths.hpp"
#include "transport/stdio.hpp"

namespace tolvane {
namespace {

constexpr const char* kTarget = "tolvane";

void setup_logging(const Config& config) {
  log::Filter filter;
  auto env = platform::env("TOLVANE_LOG");
  std::optional<log::Filter> from_env = env ? log::parse_filter(*env) : std::nullopt;
  filter = from_env ? *from_env : log::parse_filter_lenient(config.log_level);
  auto no_color = platform::env("NO_COLOR");
  bool colour = !(no_color && !no_color->empty());
  log::init(std::move(filter), colour);
}

std::vector<std::string> socket_candidate_texts() {
  return {(platform::temp_dir() / "kicad" / "api.sock").string()};
}

}  // namespace

std::shared_ptr<core::ServerContext> build_server_context(const LoadedConfig& loaded) {
  const Config& c = loaded.config;
  auto ctx = std::make_shared<core::ServerContext>();
  ctx->options = core::ServerOptions{c.kicad_cli,      c.kicad_binary,       c.ipc_address,    c.project_dir,
                                     c.jlcpcb_db_path, c.auto_load_toolsets, c.eager_toolsets};
  ctx->router = std::make_shared<core::ToolsetRouter>();
  if (c.eager_toolsets) {
    ctx->router->load_all();
  } else {
    for (const auto& name : core::kStarterToolsets) ctx->router->load(name);
  }
  ctx->observability = std::make_shared<core::Observability>(core::call_log_path());
  ctx->meta_tool_validators = core::compile_meta_tool_validators();
  ctx->provenance = loaded.provenance;
  return ctx;
}

Status serve(const std::optional<std::filesystem::path>& config_path) {
  auto loaded = load_config(config_path, [] { return std::optional<std::string>{}; });
  if (!loaded) return std::unexpected(loaded.error());
  setup_logging(loaded->config);
  log::info(kTarget, "Tolvane v0.14.1 starting");
  log_ipc_socket_resolution(loaded->ipc_source, loaded->config.ipc_address, socket_candidate_texts());
  log::info(kTarget, provenance_line(loaded->provenance));

  auto context = build_server_context(*loaded);
  switch (loaded->config.transport) {
    case TransportMode::Stdio:
      return run_stdio(context);
    case TransportMode::Http:
    case TransportMode::Both:
      return fail(std::string("transport '") + transport_mode_text(loaded->config.transport) +
                  "' is not available in this build; use transport = \"stdio\"");
  }
  return ok();
}

}  // namespace tolvane
