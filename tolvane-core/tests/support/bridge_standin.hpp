// A stand-in for the KiCad-side native export bridge: it serves /v1/status
// and /v1/export-specctra-dsn on 127.0.0.1 and, like the plug-in, writes the
// DSN that KiCad exported into the bridge folder before answering. What it
// answers can be bent for each fault the client must refuse.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::testing {

struct BridgeStandInOptions {
  std::uint32_t pid = 4711;
  std::string token = std::string(40, 'k');
  // Status answer.
  std::optional<std::uint32_t> status_pid;  // the registration's pid when unset
  bool native_specctra_export = true;
  std::chrono::milliseconds status_delay{0};
  int status_code = 200;
  // Export answer.
  std::string dsn_text = "(pcb board.kicad_pcb\n)\n";
  std::optional<std::filesystem::path> dsn_path;  // <bridge folder>/export-<n>.dsn when unset
  std::int64_t dsn_bytes_delta = 0;               // added to the written size
  std::optional<std::string> board_path;          // the request's expected_board when unset
  std::optional<std::string> export_body;         // replaces the whole answer
  // What happens in KiCad and on disk while the plug-in exports (the user
  // edits the board, another program takes a path), before the DSN is written.
  std::function<void()> on_export;
};

class BridgeStandIn {
 public:
  BridgeStandIn(std::filesystem::path bridge_folder, BridgeStandInOptions options = {});
  ~BridgeStandIn();
  BridgeStandIn(const BridgeStandIn&) = delete;
  BridgeStandIn& operator=(const BridgeStandIn&) = delete;

  int port() const;
  std::string address() const;  // http://127.0.0.1:<port>
  // The registration JSON, and the same written into the folder as `file_name`.
  std::string registration_json(std::optional<std::string> address = std::nullopt) const;
  std::filesystem::path write_registration(const std::string& file_name,
                                           std::optional<std::string> address = std::nullopt) const;

  struct Seen {
    std::string method;
    std::string target;
    std::string authorization;
    std::string body;
  };
  std::vector<Seen> requests() const;
  // Where the last export answer said the DSN was.
  std::optional<std::filesystem::path> last_dsn() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::testing
