#include "tolvane_ipc/endpoint.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>

#include "endpoint_internal.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/registry.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::ipc {
namespace {
std::atomic<bool> g_auto_detection{false};

// The size test demands at least one digit: "api-.sock" has 9 characters, exactly prefix plus
// suffix, and would otherwise pass because all_of is true for an empty range.
bool is_pid_socket_name(const std::string& name) {
  constexpr std::string_view prefix = "api-";
  constexpr std::string_view suffix = ".sock";
  if (name.size() <= prefix.size() + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

void enable_socket_auto_detection() { g_auto_detection.store(true); }

bool socket_auto_detection_enabled() { return g_auto_detection.load(); }

std::vector<std::filesystem::path> default_socket_candidates() {
  return {platform::temp_dir() / "kicad" / "api.sock"};
}

// The first KiCad found: api.sock, else the first api-<pid>.sock.
std::optional<std::string> detect_kicad_socket() {
  auto all = detect_kicad_sockets();
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

std::vector<std::string> detect_kicad_sockets() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& candidate : default_socket_candidates()) {
    // KiCad's endpoint is a socket file on Linux and a named pipe of the
    // same name on Windows (NNG's ipc:// transport there).
    if (std::filesystem::exists(candidate, ec) || platform::named_pipe_exists(platform::path_bytes(candidate)))
      out.push_back("ipc://" + platform::path_bytes(candidate));
    std::vector<std::string> names;
    std::filesystem::directory_iterator it(candidate.parent_path(), ec);
    // A directory that cannot be listed ends this candidate only; an api.sock or pipe already
    // found for it stays in the result.
    if (ec) continue;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = platform::path_bytes(it->path().filename());
      if (is_pid_socket_name(name)) names.push_back(std::move(name));
    }
    // Directory order is unspecified, so sorting makes the pick repeatable. The order is by text,
    // not by number: api-10.sock comes before api-9.sock.
    std::sort(names.begin(), names.end());
    for (const auto& name : names)
      out.push_back("ipc://" + platform::path_bytes(candidate.parent_path() / platform::utf8_path(name)));
  }
  return out;
}

std::optional<std::string> detect_socket_if_enabled() {
  if (!socket_auto_detection_enabled()) return std::nullopt;
  return detect_kicad_socket();
}

std::string redact_endpoint(std::string_view endpoint) {
  std::string text(endpoint);
  bool cut = false;
  if (auto pos = text.find('#'); pos != std::string::npos) {
    text.resize(pos);
    cut = true;
  }
  if (auto pos = text.find('?'); pos != std::string::npos) {
    text.resize(pos);
    cut = true;
  }
  if (auto scheme = text.find("://"); scheme != std::string::npos) {
    if (auto at = text.find('@', scheme + 3); at != std::string::npos) {
      text = text.substr(0, scheme) + "://[redacted]@" + text.substr(at + 1);
    }
  }
  if (cut) text += " [query/fragment redacted]";
  return text;
}

}  // namespace tolvane::ipc
