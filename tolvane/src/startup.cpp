#include "startup.hpp"

#include "install/drift.hpp"

#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/kicad/chosen_kicad.hpp"
#include "tolvane_core/kicad/cli/drc.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/version.hpp"
#include "tolvane_ipc/endpoint.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/held_folder.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/document_folder.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "run_registry.hpp"
#include "transport/http.hpp"
#include "transport/stdio.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tolvane {
namespace {

constexpr const char* kTarget = "tolvane";

void setup_logging(const Config& config) {
  log::Filter filter;
  auto env = platform::env("TOLVANE_LOG");
  std::optional<log::Filter> from_env = env ? log::parse_filter(*env) : std::nullopt;
  filter = from_env ? *from_env : log_filter_of(config);
  auto no_color = platform::env("NO_COLOR");
  bool colour = !(no_color && !no_color->empty()) && platform::stderr_is_console();
  log::init(std::move(filter), colour);
}

// When the client closes standard input it has gone (or asks the server to
// end, as MCP's shutdown does): a call that still waits for kicad-cli or
// another child would answer nobody, so the children end at once and the
// call with them, and a call after it starts none; each is told why (the
// input closed). The server then ends with the input.
void end_children_of_gone_client(const std::string& why) { platform::end_children(why); }

std::vector<std::string> socket_candidate_texts() {
  std::vector<std::string> out;
  for (const auto& c : ipc::default_socket_candidates()) out.push_back(platform::path_bytes(c));
  return out;
}

// Both transports on one context. The first to end ends serving: the end of
// standard input is success, while a transport that fails is a failure of
// the program, named after the transport, rather than a silent exit 0.
Status serve_both(const std::shared_ptr<core::ServerContext>& context, const std::string& http_address) {
  auto http = std::make_shared<HttpTransport>(context);
  if (auto bound = http->bind(http_address); !bound) {
    return std::unexpected(Error("HTTP transport failed").caused_by(bound.error()));
  }
  struct FirstEnd {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> result;
    void finish(Status status) {
      std::lock_guard lock(mu);
      if (!result) result = std::move(status);
      cv.notify_all();
    }
  };
  auto first = std::make_shared<FirstEnd>();
  // Neither thread is joined: the transport that is still running stops with
  // the process (a blocked read of standard input cannot be interrupted).
  std::thread([http, first] {
    Status s = http->run();
    first->finish(s ? fail("HTTP transport failed: the listener stopped")
                    : std::unexpected(Error("HTTP transport failed").caused_by(s.error())));
  }).detach();
  std::thread([context, first] {
    Status s = run_stdio(context, platform::standard_input(), platform::standard_output(), end_children_of_gone_client);
    first->finish(s ? ok() : std::unexpected(Error("STDIO transport failed").caused_by(s.error())));
  }).detach();
  std::unique_lock lock(first->mu);
  first->cv.wait(lock, [&] { return first->result.has_value(); });
  http->stop();
  return *first->result;
}

}  // namespace

std::shared_ptr<core::ServerContext> build_server_context(const LoadedConfig& loaded) {
  const Config& c = loaded.config;
  auto ctx = std::make_shared<core::ServerContext>();
  // A detected socket is not pinned: several KiCads may run (api.sock and
  // api-<pid>.sock), and each job looks for the one that holds its board.
  const std::string pinned = loaded.ipc_source == IpcAddressSource::AutoDetection ? std::string() : c.ipc_address;
  ctx->options = core::ServerOptions{c.kicad_cli,      c.kicad_binary,       pinned,           c.project_dir,
                                     c.jlcpcb_db_path, c.auto_load_toolsets, c.eager_toolsets};
  // Library tables, stock libraries and net naming follow this KiCad, not
  // whichever kicad-cli is on PATH.
  core::choose_kicad(c.kicad_cli, c.kicad_share_dir);
  ctx->router = std::make_shared<core::ToolsetRouter>();
  if (c.eager_toolsets) {
    ctx->router->load_all();
  } else {
    for (const auto& name : core::kStarterToolsets) ctx->router->load(name);
  }
  // One cache for the whole run: every call reuses the graphs built before it.
  ctx->design_graphs = core::make_design_graph_cache();
  ctx->observability = std::make_shared<core::Observability>(core::call_log_path());
  ctx->meta_tool_validators = core::compile_meta_tool_validators();
  ctx->provenance = loaded.provenance;
  return ctx;
}

// Whether the folder holds a KiCad project file.
bool is_project_folder(const std::filesystem::path& folder) {
  auto names = platform::file_system().list_directory(folder);
  if (!names) return false;
  for (const std::string& name : *names) {
    if (name.size() > 10 && text::ends_with_ignore_ascii_case(name, ".kicad_pro")) return true;
  }
  return false;
}

// A server started in a project folder finishes what a killed one left
// there: pending journals are rolled forward and dead writers' lock and
// scratch files removed, in the folder and in its footprint libraries (a
// footprint is written beside the others of its library), before any tool
// can touch the files they cover, and the staging folders of exports killed
// midway are swept. Only in a project folder: a server started in the home
// or the temporary folder has no business with what lies there.
void recover_working_folder() {
  // The temporary folder is swept of this user's DRC folders alone, those
  // whose runs were killed: the rest of it is everybody's.
  if (auto temp = platform::HeldFolder::open(platform::temp_dir()))
    (void)core::cli::sweep_dead_export_staging(*temp, core::cli::kDrcFolderPrefix);
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::current_path(ec);
  if (ec || !is_project_folder(folder)) return;
  if (auto held = platform::HeldFolder::open(folder))
    if (std::size_t swept = core::cli::sweep_dead_export_staging(*held); swept > 0)
      log::info(kTarget, "removed the staging folders of interrupted exports",
                {log::field("folders", static_cast<std::uint64_t>(swept))});
  // The folder held from its first use to the recovery's end, as a tool
  // call holds it.
  auto recovered = [&] {
    sexp::CallFolders folders;
    return sexp::recover_pending_transactions(folder);
  }();
  if (!recovered) {
    log::warn(kTarget, "a pending transaction journal in the working folder could not be rolled forward: " +
                           recovered.error().message() + "; run `tolvane transaction status " +
                           platform::display_path(folder) + "`");
    return;
  }
  for (const auto& r : *recovered) {
    if (r.not_applied) {
      log::warn(kTarget, "a transaction journal in the working folder is not applied: " + *r.not_applied,
                {log::field("journal", platform::display_path(r.journal))});
      continue;
    }
    log::info(kTarget, "recovered an interrupted transaction",
              {log::field("id", r.id), log::field("files", std::to_string(r.rewritten))});
    if (r.renamed_root) {
      log::warn(kTarget, "the recovery finished an interrupted rename of the working folder, which is now " +
                             platform::display_path(*r.renamed_root));
    }
  }
}

Status serve(const std::optional<std::filesystem::path>& config_path) {
  TOLVANE_ASSIGN_OR_RETURN(auto loaded, load_config(config_path, [] { return ipc::detect_kicad_socket(); }));
  setup_logging(loaded.config);
  log::info(kTarget, "Tolvane v" + std::string(core::kTolvaneVersion) + " starting");
  log_ipc_socket_resolution(loaded.ipc_source, ipc::redact_endpoint(loaded.config.ipc_address),
                            socket_candidate_texts());
  // With no address yet, IPC clients built later look for a KiCad that starts
  // after the server.
  if (loaded.ipc_source == IpcAddressSource::None || loaded.ipc_source == IpcAddressSource::AutoDetection)
    ipc::enable_socket_auto_detection();
  log::info(kTarget, provenance_line(loaded.provenance));
  if (loaded.provenance.selected_path) {
    for (const auto& line : unknown_key_lines(loaded.config, *loaded.provenance.selected_path))
      log::warn("tolvane::config", line);
    if (auto line = log_level_line(loaded.config, *loaded.provenance.selected_path))
      log::warn("tolvane::config", *line);
  }

  const TransportMode mode = loaded.config.transport;
  // The HTTP transport has no login: an address beyond loopback is refused
  // before anything is registered or served.
  if (mode != TransportMode::Stdio) TOLVANE_TRY(check_http_address(loaded.config.http_address));
  RunRegistration registration = register_run(mode);
  // A server told to stop (or whose terminal closes) takes its children
  // with it.
  platform::end_children_on_termination_signals();
  recover_working_folder();

  auto context = build_server_context(loaded);
  if (auto guidance = install::guidance_install_context())
    context->guidance = *guidance;
  else
    log::warn(kTarget, "guidance drift detection unavailable: " + guidance.error().message());
  Status result;
  switch (mode) {
    case TransportMode::Stdio:
      result = run_stdio(context, platform::standard_input(), platform::standard_output(), end_children_of_gone_client);
      break;
    case TransportMode::Http:
      result = serve_http(context, loaded.config.http_address);
      break;
    case TransportMode::Both:
      result = serve_both(context, loaded.config.http_address);
      break;
  }
  // No child outlives the server: what the other transport's calls still
  // wait for ends now.
  platform::end_children("the server is ending");
  registration.release();
  return result;
}

}  // namespace tolvane
