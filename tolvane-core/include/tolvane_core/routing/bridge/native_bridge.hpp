// KiCad's own Specctra DSN export, reached through the native bridge: a
// KiCad-side plug-in that serves the export over HTTP on the IPv4 loopback
// interface and announces itself with a bridge-*.json registration in the
// bridge folder. Every registration is checked before it is used (protocol,
// pid, a loopback-only address, a token of at least 32 bytes that is sent
// only in the Authorization header), and so is every DSN the bridge hands
// back: inside the bridge folder by canonical path, of the announced size,
// a Specctra PCB design. The DSN file is consumed: deleted once read.
//
// The client never fails as a whole: each problem becomes a note, and the
// result is a native DSN or none. The token appears in no note, log line,
// error or result.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"

namespace tolvane::core::routing {

struct Registration {
  std::uint32_t protocol_version = 0;
  std::uint32_t pid = 0;
  std::string address;
  std::string token;
  double started_at_unix = 0;
};

struct StatusResponse {
  bool success = false;
  std::uint32_t protocol_version = 0;
  std::uint32_t pid = 0;
  bool native_specctra_export = false;
};

struct ExportResponse {
  bool success = false;
  std::uint32_t protocol_version = 0;
  std::uint32_t pid = 0;
  std::string board_path;
  std::string dsn_path;
  std::uint64_t dsn_bytes = 0;
};

struct NativeDsn {
  std::string text;
  std::uint32_t pid = 0;
  std::uint32_t protocol_version = 0;
};

struct NativeBridgeResult {
  std::optional<NativeDsn> dsn;
  std::vector<std::string> notes;
};

// The time limits of one registration's HTTP client.
struct BridgeTimeouts {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds request{35000};
};

inline constexpr std::uint64_t kMaxNativeDsnBytes = 512ull * 1024 * 1024;

// Each record read strictly: every member required, no other allowed, nothing
// but white space after the object. Errors are the record reader's.
Result<Registration> read_bridge_registration(std::string_view text);
Result<StatusResponse> read_status_response(std::string_view body);
Result<ExportResponse> read_export_response(std::string_view body);
// {"expected_board":"<path>"}, compact.
std::string write_export_request(std::string_view board_path);

// A base URL as the WHATWG URL rules read it, for the part those rules
// need here: scheme, credentials, host (IPv4 forms normalised, so 127.1 and
// 0x7f.0.0.1 are 127.0.0.1), port (the scheme's default dropped), path,
// query and fragment. `rest_offset` is where the path begins in the text.
struct ParsedUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};
Result<ParsedUrl> parse_url(std::string_view text);

Status validate_bridge_registration(const Registration& registration);
Status check_export_response(const Registration& registration, const ExportResponse& response,
                             const std::filesystem::path& requested_board);

// TOLVANE_BRIDGE_DIR when set (even empty); else native-bridge in the tolvane
// folder of the user's local application data; none when that is unknown.
std::optional<std::filesystem::path> bridge_directory();
// The bridge-*.json entries directly in the folder, in path order; an
// empty list when the folder is not an existing directory.
Result<std::vector<std::filesystem::path>> list_bridge_registrations(const std::filesystem::path& folder);

// One export through the first registration that works. Registrations are
// read afresh on every call and tried one at a time.
NativeBridgeResult export_via_native_bridge(const std::filesystem::path& requested_board,
                                            BridgeTimeouts timeouts = {});

}  // namespace tolvane::core::routing
