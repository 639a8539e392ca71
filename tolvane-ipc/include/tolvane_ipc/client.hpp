// The blocking KiCad IPC client. Every command is one request/reply exchange
// on a fresh NNG req0 socket; nothing is kept open between commands, so a
// KiCad that restarts between two commands is simply reached again.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "kiapi/common/commands.pb.h"
#include "kiapi/common/types.pb.h"
#include "tolvane_ipc/errors.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::ipc {

using DocumentSpecifier = kiapi::common::types::DocumentSpecifier;
using AnyItem = google::protobuf::Any;
using Clock = std::chrono::steady_clock;

// A value behind a mutual-exclusion lock that becomes unusable when a holder
// ends by an exception while holding it (the value may then be half-written).
template <typename T>
class Guarded {
 public:
  // Runs `fn(value&)` under the lock; none when the lock is poisoned.
  template <typename Fn>
  auto with(Fn&& fn) -> std::optional<decltype(fn(std::declval<T&>()))>
    requires(!std::is_void_v<decltype(fn(std::declval<T&>()))>)
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::nullopt;
    try {
      return fn(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

// The board a client is bound to and the path under which it was bound.
struct BoundBoardTarget {
  DocumentSpecifier document;
  std::string requested_path;
};

// The window of a recoverable batch: while it is set, the exchange switches
// NNG's timed re-send off and recognises replies that come after the base
// receive time-out. The first late reply sets the shared deadline.
struct RecoveryWindow {
  DocumentSpecifier target;
  std::string snapshot;
  std::chrono::nanoseconds base_receive_timeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds late_reply_allowance{std::chrono::seconds(30)};
  std::optional<Clock::time_point> deadline;
};

class IpcClient {
 public:
  IpcClient(std::string socket_address, std::string token, std::string client_name);
  IpcClient(IpcClient&&) noexcept = default;
  IpcClient& operator=(IpcClient&&) noexcept = default;

  const std::string& socket_address() const { return socket_address_; }
  const std::string& token() const { return token_; }
  const std::string& client_name() const { return client_name_; }

  Guarded<std::optional<BoundBoardTarget>>& bound_board() const { return state_->bound_board; }
  Guarded<std::optional<RecoveryWindow>>& recovery() const { return state_->recovery; }

  // Gives this client a recovery window (a batch's copy of a job's client).
  Status set_recovery_window(RecoveryWindow window);

  // A copy for a recoverable batch: same endpoint, token and name, the bound
  // board as read now, locks of its own and no recovery window yet.
  Result<IpcClient> copy_for_batch() const;

 private:
  struct State {
    Guarded<std::optional<BoundBoardTarget>> bound_board;
    Guarded<std::optional<RecoveryWindow>> recovery;
  };
  std::string socket_address_;
  std::string token_;
  std::string client_name_;
  std::unique_ptr<State> state_;
};

// A client for one job: the endpoint when not empty, else KICAD_API_SOCKET
// (even when empty), else auto-detection when it is switched on; the token
// from KICAD_API_TOKEN; the name "tolvane-<pid>".
IpcClient client_from_env(std::string endpoint);
IpcClient client_from_env(std::string_view endpoint);

// The result of `detect_kicad_socket` when auto-detection is on, else none.
std::optional<std::string> detect_socket_if_enabled();

// The transport failure (class not_configured) of a client without endpoint.
Error socket_not_configured_error();

// The transport failure of a failed dial to `endpoint` (already redacted).
Error dial_failure_error(std::string_view endpoint, int nng_error);

// The full type URL under which protobuf packs a message of this name.
std::string type_url_for(std::string_view full_name);
// The message name of a type URL: the text after its last "/".
std::string_view message_name_of(std::string_view type_url);

// One request/reply exchange of `command` (its full message name) carrying the
// encoded `message`. Returns the reply's message on AS_OK (it may be absent).
// `receive_bound` replaces the 30 s receive cap (GetBoardLayerName).
Result<std::optional<AnyItem>> exchange(const IpcClient& client, std::string_view command,
                                        const google::protobuf::Message& message,
                                        std::optional<std::chrono::nanoseconds> receive_bound = {});

// The requests this process has sent to KiCad since it started, by command
// (the request's full message name). A request counts once NNG has taken it
// to send: one refused before it left (no endpoint, nothing listening, a bad
// address) reached no KiCad and is not counted. Read before and after a piece
// of work, the difference is what that work asked of KiCad, whichever threads
// and clients it used.
using RequestTally = std::map<std::string, std::uint64_t, std::less<>>;
RequestTally requests_sent_for_testing();
// How long this process's clients have waited, in all, from sending a request
// to its reply: a call's time beyond what it waited is its own work.
std::chrono::nanoseconds replies_awaited_for_testing();
// What `after` counts beyond `before`, command by command; commands with
// nothing between them are left out.
RequestTally requests_between_for_testing(const RequestTally& before, const RequestTally& after);

// The command's full message name taken from the message itself.
Result<std::optional<AnyItem>> send_command(const IpcClient& client,
                                            const google::protobuf::Message& message);

// The reply payload, or "KiCad returned no <name> response payload".
Result<AnyItem> require_response_payload(std::optional<AnyItem> payload, std::string_view name);

// Decodes the value bytes of a reply as `T`, without looking at its type URL.
Status decode_any_into(const AnyItem& any, google::protobuf::Message& out);
template <typename T>
Result<T> decode_any(const AnyItem& any) {
  T out;
  TOLVANE_TRY(decode_any_into(any, out));
  return out;
}

// One exchange of `request` whose reply must carry a `Response`: the command
// name comes from the request's own message name, and a reply without payload
// is "KiCad returned no <request name> response payload".
template <typename Response>
Result<Response> request_reply(const IpcClient& client, const google::protobuf::Message& request,
                               std::optional<std::chrono::nanoseconds> receive_bound = {}) {
  const auto* descriptor = request.GetDescriptor();
  TOLVANE_ASSIGN_OR_RETURN(auto reply, (exchange(client, descriptor->full_name(), request, receive_bound)));
  TOLVANE_ASSIGN_OR_RETURN(auto payload, require_response_payload(std::move(reply), descriptor->name()));
  return decode_any<Response>(payload);
}

// Packs a message with protobuf's standard type-URL prefix.
AnyItem pack_any(const google::protobuf::Message& message);

IpcPingOutcome ping(const IpcClient& client);

struct KiCadVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::string full_version;
};
Result<KiCadVersion> get_version(const IpcClient& client);
// The version KiCad reports, or 0.0.0 for one that does not answer it (taken
// for the oldest, whose API carries least).
KiCadVersion reported_version(const IpcClient& client);
// KiCad 10.0.7 is the first whose API carries a pad's fabrication property
// and a footprint's reference points; an older one skips them unread.
bool api_carries_points_and_fab_properties(const KiCadVersion& version);

Result<kiapi::common::types::TitleBlockInfo> get_title_block_info(
    const IpcClient& client, std::optional<DocumentSpecifier> document);

// Rounds a nanometre value half away from zero, saturated to the signed
// 64-bit range; not-a-number gives 0.
std::int64_t round_nm(double nm);
// A length in millimetres as KiCad nanometres, rounded as round_nm does.
std::int64_t mm_to_nm(double mm);
inline double nm_to_mm(std::int64_t nm) { return static_cast<double>(nm) / 1'000'000.0; }

// KiCad keeps an orientation in (-180, 180]: a turn to 270 reads back as -90,
// one to -270 as 90. The angle as KiCad stores it (a value that is not finite
// is returned as it is).
double kicad_orientation(double degrees);
// Whether two angles are one orientation: equal modulo 360, to a millionth of
// a degree (finer than any angle KiCad writes). Not-a-number matches nothing.
bool same_orientation(double a, double b);

}  // namespace tolvane::ipc
