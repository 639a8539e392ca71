// The server configuration file: at most one file is read (TOML, or JSON when
// its extension is exactly "json"), never merged, and where it came from is
// remembered for the start-up log and the installation report.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_platform/log.hpp"

namespace tolvane {

enum class TransportMode { Stdio, Http, Both };
const char* transport_mode_text(TransportMode mode);

struct Config {
  std::string kicad_cli = "kicad-cli";
  std::string kicad_binary = "kicad";
  std::optional<std::filesystem::path> project_dir;
  std::string ipc_address;
  TransportMode transport = TransportMode::Stdio;
  std::string http_address = "127.0.0.1:3000";
  std::optional<std::filesystem::path> jlcpcb_db_path;
  std::string log_level = "info";
  bool auto_load_toolsets = false;
  bool eager_toolsets = false;
  // The share folder of the KiCad `kicad_cli` names, for one whose share
  // folder does not sit beside its program (a wrapper for a KiCad in a
  // container or chroot, a custom prefix): where its stock libraries are.
  std::optional<std::filesystem::path> kicad_share_dir;
  // Top-level keys of the file that are none of the above, in the file's
  // order; they are ignored.
  std::vector<std::string> unknown_keys;
};

enum class IpcAddressSource { Config, Environment, AutoDetection, None };

struct LoadedConfig {
  Config config;
  IpcAddressSource ipc_source = IpcAddressSource::None;
  core::ConfigProvenance provenance;
};

// Finds a running KiCad's socket; injectable for tests.
using SocketDetector = std::function<std::optional<std::string>()>;

Result<Config> read_config_file(const std::filesystem::path& path);
Result<LoadedConfig> load_config(const std::optional<std::filesystem::path>& explicit_path,
                                 const SocketDetector& detect);
IpcAddressSource resolve_ipc_socket(Config& config, const SocketDetector& detect);
std::filesystem::path absolute_path(const std::filesystem::path& path);

// The candidate files of the search list, in order.
std::vector<std::filesystem::path> config_candidates();

// The INFO or WARN line about the KiCad IPC address.
void log_ipc_socket_resolution(IpcAddressSource source, const std::string& address,
                               const std::vector<std::string>& candidates);
// One WARN line per unknown key of the file, naming the key, the file and the
// known key nearest to it (a misspelt `transport` must not silently serve
// stdio).
std::vector<std::string> unknown_key_lines(const Config& config, const std::filesystem::path& file);

// The log filter of the configuration's `log_level`, its invalid directives
// skipped; the default level when none is valid, so that a misspelt level
// never silences the warnings.
log::Filter log_filter_of(const Config& config);
// The WARN line naming `log_level` in the file when it holds no valid
// directive; none otherwise.
std::optional<std::string> log_level_line(const Config& config, const std::filesystem::path& file);

// "configuration: ..." line text.
std::string provenance_line(const core::ConfigProvenance& provenance);

}  // namespace tolvane
