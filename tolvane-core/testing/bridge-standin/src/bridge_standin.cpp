/*
 * Runs a local HTTP server that plays the bridge for tests, answering a status and an export
 * endpoint from configurable options. The constructor registers the handlers, binds a port and
 * starts the listening thread; the destructor stops and joins it. A client finds the address and
 * token through the registration file. Handlers run on the server's threads, so the request log
 * and export state they share with the test sit behind one mutex.
 */
#include "bridge_standin.hpp"

#include <httplib.h>

#include <fstream>
#include <mutex>
#include <thread>

namespace tolvane::testing {

namespace {

// Escapes quotes, backslashes and newlines only, so the input must hold no other control
// characters. `C:\a` becomes `"C:\\a"`.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The value of "expected_board" in the request body (the client writes it compact).
std::string expected_board(const std::string& body) {
  const std::string key = "\"expected_board\":\"";
  std::size_t at = body.find(key);
  if (at == std::string::npos) return {};
  std::string out;
  for (std::size_t i = at + key.size(); i < body.size() && body[i] != '"'; ++i) {
    // Skips the backslash and keeps the character after it, so an escaped quote does not end the
    // value.
    if (body[i] == '\\' && i + 1 < body.size()) ++i;
    out += body[i];
  }
  return out;
}

}  // namespace

struct BridgeStandIn::Impl {
  std::filesystem::path folder;
  BridgeStandInOptions options;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Guards seen, last_dsn and exports.
  mutable std::mutex mutex;
  std::vector<Seen> seen;
  std::optional<std::filesystem::path> last_dsn;
  int exports = 0;

  // Handlers call this before the token check, so a test also sees the requests that were refused.
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    seen.push_back({req.method, req.target, req.get_header_value("Authorization"), req.body});
  }
  bool authorised(const httplib::Request& req) const {
    return req.get_header_value("Authorization") == "Bearer " + options.token;
  }
};

BridgeStandIn::BridgeStandIn(std::filesystem::path bridge_folder, BridgeStandInOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->folder = std::move(bridge_folder);
  impl_->options = std::move(options);
  // The handlers keep this raw pointer, which stays valid because the destructor joins the thread
  // before Impl is freed.
  Impl* d = impl_.get();
  auto status = [d](const httplib::Request& req, httplib::Response& res) {
    d->record(req);
    if (!d->authorised(req)) {
      res.status = 401;
      return;
    }
    std::this_thread::sleep_for(d->options.status_delay);
    res.status = d->options.status_code;
    // Lets the status answer claim another process than the registration and the export do.
    std::uint32_t pid = d->options.status_pid.value_or(d->options.pid);
    res.set_content("{\"success\":true,\"protocol_version\":1,\"pid\":" + std::to_string(pid) +
                        ",\"native_specctra_export\":" + (d->options.native_specctra_export ? "true" : "false") + "}",
                    "application/json");
  };
  auto exporter = [d](const httplib::Request& req, httplib::Response& res) {
    d->record(req);
    if (!d->authorised(req)) {
      res.status = 401;
      return;
    }
    // Runs before the file exists and outside the lock, so the callback may call requests()
    // without a deadlock.
    if (d->options.on_export) d->options.on_export();
    std::filesystem::path dsn;
    {
      std::lock_guard lock(d->mutex);
      // The fallback is evaluated even when dsn_path is set, so the counter grows with each
      // authorised export.
      dsn = d->options.dsn_path.value_or(d->folder / ("export-" + std::to_string(++d->exports) + ".dsn"));
      d->last_dsn = dsn;
    }
    std::error_code ec;
    std::filesystem::create_directories(dsn.parent_path(), ec);
    {
      // The inner scope closes the file before the answer goes out, so the client finds it
      // flushed.
      std::ofstream out(dsn, std::ios::binary | std::ios::trunc);
      out << d->options.dsn_text;
    }
    // The delta makes the reported size disagree with the file: 100 bytes and -5 report 95, and a
    // negative sum reports 0.
    std::int64_t size = static_cast<std::int64_t>(d->options.dsn_text.size()) + d->options.dsn_bytes_delta;
    std::string board = d->options.board_path.value_or(expected_board(req.body));
    res.set_content(d->options.export_body.value_or(
                        "{\"success\":true,\"protocol_version\":1,\"pid\":" + std::to_string(d->options.pid) +
                        ",\"board_path\":" + json_string(board) + ",\"dsn_path\":" + json_string(dsn.string()) +
                        ",\"dsn_bytes\":" + std::to_string(size < 0 ? 0 : size) + "}"),
                    "application/json");
  };
  // Any path that ends in the endpoint's name, so that the test sees which
  // target the client asked for.
  d->server.Get(R"(.*/v1/status)", status);
  d->server.Post(R"(.*/v1/export-specctra-dsn)", exporter);
  // Binding comes before the thread starts, so the port is known and set once.
  d->port = d->server.bind_to_any_port("127.0.0.1");
  d->thread = std::thread([d] { d->server.listen_after_bind(); });
  // Waits until the server runs, for at most 5000 sleeps of a millisecond or more.
  for (int i = 0; i < 5000 && !d->server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

BridgeStandIn::~BridgeStandIn() {
  // Stopping makes the listen call return; without it the join would wait forever.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int BridgeStandIn::port() const { return impl_->port; }

std::string BridgeStandIn::address() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string BridgeStandIn::registration_json(std::optional<std::string> address) const {
  // The parameter hides the method of the same name, hence `this->`.
  return "{\"protocol_version\":1,\"pid\":" + std::to_string(impl_->options.pid) +
         ",\"address\":" + json_string(address.value_or(this->address())) +
         ",\"token\":" + json_string(impl_->options.token) + ",\"started_at_unix\":1765000000.5}";
}

std::filesystem::path BridgeStandIn::write_registration(const std::string& file_name,
                                                        std::optional<std::string> address) const {
  std::filesystem::path p = impl_->folder / file_name;
  // Replaces an existing file but creates no folder, so the bridge folder must exist.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << registration_json(std::move(address));
  return p;
}

std::vector<BridgeStandIn::Seen> BridgeStandIn::requests() const {
  // The copy is made under the lock, so the caller's list no longer changes.
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::optional<std::filesystem::path> BridgeStandIn::last_dsn() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_dsn;
}

}  // namespace tolvane::testing
