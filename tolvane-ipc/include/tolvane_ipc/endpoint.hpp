// Where a running KiCad's IPC API listens, and how an endpoint is shown.
// On Linux KiCad puts its socket under the temporary folder: "kicad/api.sock",
// or "kicad/api-<pid>.sock" when another instance already holds the first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::ipc {

// Switches the process-wide socket auto-detection on (never off again): from
// then on a client built without an endpoint and without KICAD_API_SOCKET
// looks for KiCad's socket itself, so a KiCad started after the server is found.
void enable_socket_auto_detection();

// The socket paths at which a running KiCad is looked for, in order.
std::vector<std::filesystem::path> default_socket_candidates();

// "ipc://<path>" of the first candidate socket that exists, else of the first
// "api-<pid>.sock" (by name) in the candidate's folder; none when neither exists.
std::optional<std::string> detect_kicad_socket();

// Every socket a running KiCad listens on, as "ipc://<path>": api.sock
// first, then each api-<pid>.sock by name.
std::vector<std::string> detect_kicad_sockets();
// Whether a client built from `endpoint` takes its address from detection:
// the endpoint is empty, KICAD_API_SOCKET is unset and detection is on. Only
// such a client may be pointed at another KiCad than the first one found.
bool endpoint_is_detected(std::string_view endpoint);

// The endpoint as it may appear in logs and messages: query and fragment cut
// off (with " [query/fragment redacted]" appended), user information after
// "://" replaced by "[redacted]".
std::string redact_endpoint(std::string_view endpoint);

}  // namespace tolvane::ipc
