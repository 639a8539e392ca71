/*
 * Sends protobuf commands to KiCad over NNG and turns each reply, or the lack of one, into a
 * result or a typed error. A client carries an address, a token, a name and lock-guarded state:
 * the bound board and an optional recovery window. Requests go through exchange, which opens a
 * socket for the one call, dials, sends, waits and decodes. The successful send is the dividing
 * line: failing to get a readable reply after it is reported as an unknown outcome, as KiCad may
 * have run the command. A recovery window can put several calls under one shared deadline.
 */
#include "tolvane_ipc/client.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include "kiapi/common/envelope.pb.h"
#include "endpoint_internal.hpp"
#include "tolvane_ipc/endpoint.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::ipc {

namespace {

constexpr std::string_view kLogTarget = "tolvane_ipc::client";
constexpr auto kSendCap = std::chrono::seconds(5);
constexpr auto kReceiveCap = std::chrono::seconds(30);
constexpr std::string_view kTypeUrlPrefix = "type.googleapis.com/";

// NNG takes whole milliseconds in a signed 32-bit number. Rounded up: a wait
// cut down to the millisecond would end before the caller's deadline, and a
// budget under a millisecond would become NNG's "do not wait at all".
nng_duration to_ms(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  // The largest value, 2147483647 ms, is about 24 days. A longer wait would not fit the 32-bit
  // type and could come out negative, and NNG gives negative durations meanings of their own.
  if (ms > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<nng_duration>(ms);
}

Error nng_error(int rv) { return Error(nng_strerror(rv)); }

// Made right after the socket opens, so each later return from exchange closes it, error paths
// included.
struct SocketCloser {
  nng_socket socket;
  ~SocketCloser() { nng_close(socket); }
};

// Every client of the process counts into one tally: a tool's requests are
// sent from its job's thread, by clients made for that job.
struct SentRequests {
  std::mutex mutex;
  RequestTally tally;
  std::chrono::nanoseconds awaited{0};  // from each send to its reply
};
SentRequests& sent_requests() {
  static SentRequests sent;
  return sent;
}

void count_sent(std::string_view command) {
  auto& sent = sent_requests();
  std::lock_guard lock(sent.mutex);
  if (auto it = sent.tally.find(command); it != sent.tally.end())
    ++it->second;
  else
    sent.tally.emplace(std::string(command), 1);
}

Error recovery_lock_poisoned() { return Error("recovery lock poisoned"); }

struct WindowTime {
  bool has_window = false;
  std::optional<std::chrono::nanoseconds> remaining;  // set only under a deadline
};

// Cuts a passed deadline to zero, which the check below turns into an error, so callers see a
// remaining time above zero or none at all. exchange asks before dialling and again after the
// send, because the time left shrinks in between.
Result<WindowTime> recovery_time_remaining(const IpcClient& client) {
  auto read = client.recovery().with([](std::optional<RecoveryWindow>& w) {
    WindowTime out;
    out.has_window = w.has_value();
    if (w && w->deadline) {
      auto left = *w->deadline - Clock::now();
      out.remaining = left.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                                       : std::chrono::nanoseconds(0);
    }
    return out;
  });
  if (!read) return fail(recovery_lock_poisoned());
  if (read->remaining && read->remaining->count() == 0) {
    return fail(ipc_error(IpcOutcomeUnknown{"batch recovery", "shared recovery deadline exhausted"}));
  }
  return *read;
}

// Indexes the table without a range check, so the code must be 0 to 8; exchange turns other codes
// away first. The order follows the status numbers: 7 gives AS_BUSY.
std::string_view status_code_name(int code) {
  static constexpr std::string_view names[] = {
      "AS_UNKNOWN",     "AS_OK",           "AS_TIMEOUT", "AS_BAD_REQUEST",  "AS_NOT_READY",
      "AS_UNHANDLED",   "AS_TOKEN_MISMATCH", "AS_BUSY",  "AS_UNIMPLEMENTED"};
  return names[code];
}

std::string_view status_short_name(int code) {
  static constexpr std::string_view names[] = {
      "AsUnknown",   "AsOk",            "AsTimeout", "AsBadRequest",    "AsNotReady",
      "AsUnhandled", "AsTokenMismatch", "AsBusy",    "AsUnimplemented"};
  return names[code];
}

Error outcome_unknown(std::string_view command, std::string reason) {
  return ipc_error(IpcOutcomeUnknown{std::string(command), std::move(reason)});
}

}  // namespace

IpcClient::IpcClient(std::string socket_address, std::string token, std::string client_name)
    : socket_address_(std::move(socket_address)),
      token_(std::move(token)),
      client_name_(std::move(client_name)),
      state_(std::make_unique<State>()) {}

Status IpcClient::set_recovery_window(RecoveryWindow window) {
  auto done = recovery().with([&](std::optional<RecoveryWindow>& w) {
    w = std::move(window);
    return true;
  });
  if (!done) return fail(recovery_lock_poisoned());
  return ok();
}

// The copy gets a State of its own with the same board binding, so binding it elsewhere leaves
// this client alone. The recovery window is not carried over; a batch that needs one must set it
// on the copy.
Result<IpcClient> IpcClient::copy_for_batch() const {
  auto bound = bound_board().with([](std::optional<BoundBoardTarget>& b) { return b; });
  if (!bound) return fail("bound board lock poisoned");
  IpcClient copy(socket_address_, token_, client_name_);
  copy.bound_board().with([&](std::optional<BoundBoardTarget>& b) {
    b = std::move(*bound);
    return true;
  });
  return copy;
}

namespace {
// A variable with invalid UTF-8 counts as unset, so the address search moves on to the next source
// instead of using damaged text.
std::optional<std::string> env_unicode(const char* name) {
  auto value = platform::env(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}
}  // namespace

// The first source that gives an address wins: the argument, then the environment, then detection.
// If none does, the address stays empty and the failure shows only when exchange is called.
// Process 4242 names its client "tolvane-4242".
IpcClient client_from_env(std::string endpoint) {
  std::string address;
  if (!endpoint.empty()) {
    address = std::move(endpoint);
  } else if (auto from_env = env_unicode("KICAD_API_SOCKET")) {
    address = std::move(*from_env);
  } else if (auto detected = detect_socket_if_enabled()) {
    address = std::move(*detected);
  }
  std::string token = env_unicode("KICAD_API_TOKEN").value_or("");
  return IpcClient(std::move(address), std::move(token),
                   "tolvane-" + std::to_string(platform::process_id()));
}

IpcClient client_from_env(std::string_view endpoint) { return client_from_env(std::string(endpoint)); }

// Repeats the order of client_from_env and must change with it. True means detection would be
// tried, not that it found a socket.
bool endpoint_is_detected(std::string_view endpoint) {
  return endpoint.empty() && !env_unicode("KICAD_API_SOCKET") && socket_auto_detection_enabled();
}

Error socket_not_configured_error() {
  return transport_failure(
      "KiCAD IPC socket path not configured. To fix: (1) in KiCAD, enable Preferences > Preferences > "
      "Plugins > 'Enable KiCad API' and copy the listed ipc:// address; (2) set it as ipc_address in "
      "Tolvane's configuration file, or in the environment variable KICAD_API_SOCKET (KiCAD sets it for "
      "programs it launches); (3) restart the AI client so the server rereads its configuration.",
      IpcTransportClass::not_configured);
}

// Turns NNG's code into a class for programs and advice for people. The endpoint goes into the
// message as given, so callers must redact it first, as exchange does.
Error dial_failure_error(std::string_view endpoint, int nng_err) {
  IpcTransportClass cls;
  std::string_view advice;
  switch (nng_err) {
    case NNG_ECONNREFUSED:
    case NNG_ENOENT:
      cls = IpcTransportClass::no_listener;
      advice =
          "Nothing is listening there: KiCad may be closed, its API disabled (Preferences > Preferences > "
          "Plugins > 'Enable KiCad API'), or this address left behind by a closed session.";
      break;
    case NNG_EPERM:
      cls = IpcTransportClass::access_denied;
      advice =
          "The operating system refused this account access to the endpoint. Likely causes: the "
          "endpoint was created by a different account, as when a sandboxed AI client (for "
          "example Codex on Windows) runs Tolvane as a separate user, or a restrictive ACL. Known "
          "workaround: run Tolvane as the same operating-system user as KiCad, outside the "
          "sandbox.";
      break;
    case NNG_ETIMEDOUT:
    case NNG_ECLOSED:
    case NNG_EPROTO:
    case NNG_ECONNABORTED:
    case NNG_ECONNRESET:
    case NNG_ECONNSHUT:
      cls = IpcTransportClass::handshake_failed;
      advice =
          "A listener accepted the connection but did not complete NNG's handshake, so it is "
          "probably not KiCad's API server; another program may hold this address.";
      break;
    default:
      cls = IpcTransportClass::transport_error;
      advice = "The connection failed before a request reached KiCad.";
      break;
  }
  std::string message = "Cannot connect to KiCad IPC at " + std::string(endpoint) + ": " +
                        nng_strerror(nng_err) + ". " + std::string(advice);
  return transport_failure(std::move(message), cls);
}

std::string type_url_for(std::string_view full_name) {
  return std::string(kTypeUrlPrefix) + std::string(full_name);
}

std::string_view message_name_of(std::string_view type_url) {
  auto slash = type_url.rfind('/');
  return slash == std::string_view::npos ? type_url : type_url.substr(slash + 1);
}

AnyItem pack_any(const google::protobuf::Message& message) {
  AnyItem any;
  any.PackFrom(message);
  return any;
}

// Runs one request from start to finish. An OK status without a payload is a success with an empty
// optional, which callers that need data must check. receive_bound replaces the 30 s receive cap.
// Failures after the send are an unknown outcome, a late reply or KiCad's own error status; a
// recovery deadline that is already used up counts as an unknown outcome even before the send.
Result<std::optional<AnyItem>> exchange(const IpcClient& client, std::string_view command,
                                        const google::protobuf::Message& message,
                                        std::optional<std::chrono::nanoseconds> receive_bound) {
  if (client.socket_address().empty()) return fail(socket_not_configured_error());

  kiapi::common::ApiRequest request;
  request.mutable_header()->set_kicad_token(client.token());
  request.mutable_header()->set_client_name(client.client_name());
  // The URL comes from command but the bytes come from message, so command must be the full name
  // of that message's type. send_command takes it from the descriptor.
  request.mutable_message()->set_type_url(type_url_for(command));
  if (!message.SerializeToString(request.mutable_message()->mutable_value()))
    throw std::logic_error("protobuf encode failed");
  std::string envelope;
  if (!request.SerializeToString(&envelope)) throw std::logic_error("protobuf encode failed");

  const std::string shown = redact_endpoint(client.socket_address());
  log::debug(kLogTarget, "[BETA] IPC → " + std::string(command) + " (" +
                             std::to_string(envelope.size()) + " bytes) to " + shown);

  nng_socket socket;
  if (int rv = nng_req0_open(&socket); rv != 0)
    return fail(Error("Failed to create NNG socket").caused_by(nng_error(rv)));
  SocketCloser closer{socket};

  TOLVANE_ASSIGN_OR_RETURN(auto window, recovery_time_remaining(client));
  const bool has_deadline = window.remaining.has_value();

  const std::chrono::nanoseconds cap = receive_bound.value_or(kReceiveCap);
  std::chrono::nanoseconds bound = cap;
  std::chrono::nanoseconds allowance{0};
  if (window.has_window) {
    auto base = client.recovery().with([&](std::optional<RecoveryWindow>& w) -> std::chrono::nanoseconds {
      allowance = w ? w->late_reply_allowance : std::chrono::nanoseconds(0);
      if (window.remaining) return *window.remaining;
      return w ? w->base_receive_timeout : std::chrono::nanoseconds(kReceiveCap);
    });
    if (!base) return fail(recovery_lock_poisoned());
    // The cap still holds: a base of 45 s with a 30 s cap gives 30 s, a base of 12 s stays 12 s.
    bound = std::min(*base, cap);
    // An NNG request socket sends its request again when no reply comes within the resend time; -1
    // turns that timer off. Within a recovery window a repeat could make KiCad run a command
    // twice.
    if (int rv = nng_socket_set_ms(socket, NNG_OPT_REQ_RESENDTIME, -1); rv != 0)
      return fail(nng_error(rv));
  }

  const std::chrono::nanoseconds send_timeout =
      has_deadline ? std::min<std::chrono::nanoseconds>(*window.remaining, kSendCap) : kSendCap;
  if (int rv = nng_socket_set_ms(socket, NNG_OPT_SENDTIMEO, to_ms(send_timeout)); rv != 0)
    return fail(Error("Failed to set NNG send timeout").caused_by(nng_error(rv)));
  if (int rv = nng_socket_set_ms(socket, NNG_OPT_RECVTIMEO, to_ms(bound)); rv != 0)
    return fail(Error("Failed to set NNG receive timeout").caused_by(nng_error(rv)));

  const std::string& address = client.socket_address();
  std::string dial_address = address.starts_with("ipc://") || address.starts_with("tcp://") ||
                                     address.starts_with("inproc://")
                                 ? address
                                 : "ipc://" + address;
  const std::string shown_dial = redact_endpoint(dial_address);
  // NNG reads the address as a C string; a NUL inside would silently dial a
  // shorter address, so it is refused as NNG refuses any invalid address.
  if (dial_address.find('\0') != std::string::npos)
    return fail(dial_failure_error(shown_dial, NNG_EADDRINVAL));
  // A plain nng_dial blocks until the connection succeeds or fails, which could outlast a
  // deadline. The non-blocking form connects in the background, so the send timeout limits the
  // wait, and an absent listener shows up as a failed send, not a failed dial.
  const int dial_flags = has_deadline ? NNG_FLAG_NONBLOCK : 0;
  int dialled = nng_dial(socket, dial_address.c_str(), nullptr, dial_flags);
  // A connection dropped before NNG's handshake completed is dialled once
  // more before it is reported: nothing has been sent yet, and a listener
  // that was replacing its endpoint (Windows named pipes, seen under load)
  // answers the second dial.
  if (dialled == NNG_ECLOSED || dialled == NNG_ECONNRESET || dialled == NNG_ECONNSHUT ||
      dialled == NNG_ECONNABORTED) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    dialled = nng_dial(socket, dial_address.c_str(), nullptr, dial_flags);
  }
  if (dialled != 0) return fail(dial_failure_error(shown_dial, dialled));

  nng_msg* out = nullptr;
  if (int rv = nng_msg_alloc(&out, 0); rv != 0)
    return fail(transport_failure(std::string("NNG send failed: ") + nng_strerror(rv),
                                  IpcTransportClass::transport_error));
  nng_msg_append(out, envelope.data(), envelope.size());
  // NNG takes ownership of the message only when the send succeeds. On failure it is still ours
  // and must be freed; freeing it after a success would free it twice.
  if (int rv = nng_sendmsg(socket, out, 0); rv != 0) {
    nng_msg_free(out);
    return fail(transport_failure(std::string("NNG send failed: ") + nng_strerror(rv),
                                  IpcTransportClass::transport_error));
  }
  const auto sent_at = Clock::now();
  count_sent(command);

  // From here on KiCad may have executed the command.
  {
    // Sets the receive timeout afresh, since sending used up time. Under a deadline it is whatever
    // is left now. In a window without one it is bound plus the late-reply allowance, so a slow
    // reply is still collected and can be marked late below: 10 s plus 5 s waits 15 s.
    auto rearm = [&]() -> Status {
      TOLVANE_ASSIGN_OR_RETURN(auto again, recovery_time_remaining(client));
      std::chrono::nanoseconds timeout = bound;
      if (again.remaining) {
        timeout = *again.remaining;
      } else if (again.has_window) {
        auto allowed = client.recovery().with([&](std::optional<RecoveryWindow>& w) {
          return w ? w->late_reply_allowance : std::chrono::nanoseconds(0);
        });
        if (!allowed) return fail(recovery_lock_poisoned());
        timeout = bound + *allowed;
      }
      if (int rv = nng_socket_set_ms(socket, NNG_OPT_RECVTIMEO, to_ms(timeout)); rv != 0)
        return fail(Error("Failed to set NNG receive timeout").caused_by(nng_error(rv)));
      return ok();
    };
    if (auto armed = rearm(); !armed)
      return fail(outcome_unknown(command, "receive configuration failed after send")
                      .caused_by(std::move(armed).error()));
  }

  nng_msg* in = nullptr;
  // On success the message belongs to this function and must be freed on each path from here.
  const int received = nng_recvmsg(socket, &in, 0);
  {
    auto& sent = sent_requests();
    std::lock_guard lock(sent.mutex);
    sent.awaited += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent_at);
  }
  if (received != 0)
    return fail(outcome_unknown(command, std::string("NNG recv failed after send: ") + nng_strerror(received)));

  bool late = false;
  if (window.has_window && !has_deadline) {
    auto elapsed = Clock::now() - sent_at;
    if (elapsed >= bound) {
      auto stored = client.recovery().with([&](std::optional<RecoveryWindow>& w) {
        // Counted from the send, not from now. With a bound of 10 s, an allowance of 5 s and a
        // reply after 12 s, the deadline falls 15 s after the send and leaves 3 s for the calls
        // that follow. Those see a deadline from the start and skip this block.
        if (w) w->deadline = sent_at + bound + w->late_reply_allowance;
        return true;
      });
      if (!stored) {
        nng_msg_free(in);
        return fail(outcome_unknown(command, "recovery lock poisoned after late reply"));
      }
      late = true;
    }
  }

  // Decoded from NNG's buffer itself: a reply of a whole board's items runs
  // to megabytes.
  kiapi::common::ApiResponse response;
  const bool parsed = response.ParseFromArray(nng_msg_body(in), static_cast<int>(nng_msg_len(in)));
  nng_msg_free(in);
  if (!parsed)
    return fail(outcome_unknown(command, "Failed to decode ApiResponse: invalid protobuf encoding"));
  if (!response.has_status())
    return fail(outcome_unknown(command, "KiCad IPC response is missing its status"));
  const int code = static_cast<int>(response.status().status());
  // Keeps the two name tables within their nine entries. Code 0, AS_UNKNOWN, passes and is
  // reported below like any other error status.
  if (code < 0 || code > 8) return fail(outcome_unknown(command, "unknown response status code"));
  // Lateness is judged before the status, so even a late AS_OK is returned as an error. A late
  // BeginCommit or EndCommit is reported as an unknown outcome instead of a LateReply.
  if (late) {
    if (command.ends_with("BeginCommit") || command.ends_with("EndCommit"))
      return fail(
          outcome_unknown(command, "late transaction-boundary reply; no automatic rollback attempted"));
    return fail(ipc_error(LateReply{}));
  }
  if (code == kiapi::common::AS_OK) {
    log::debug(kLogTarget, "[BETA] IPC ← OK");
    if (!response.has_message()) return std::optional<AnyItem>{};
    return std::optional<AnyItem>(std::move(*response.mutable_message()));
  }
  // KiCad's own words are preferred. With code 7 and no message, the text is "AsBusy" and the name
  // "AS_BUSY".
  std::string text = response.status().error_message().empty()
                         ? std::string(status_short_name(code))
                         : response.status().error_message();
  std::string name(status_code_name(code));
  log::debug(kLogTarget, "[BETA] IPC ← error: " + text + " (" + name + ")");
  return fail(ipc_error(ApiStatusError{code, std::move(name), std::move(text)}));
}

RequestTally requests_sent_for_testing() {
  auto& sent = sent_requests();
  std::lock_guard lock(sent.mutex);
  return sent.tally;
}

std::chrono::nanoseconds replies_awaited_for_testing() {
  auto& sent = sent_requests();
  std::lock_guard lock(sent.mutex);
  return sent.awaited;
}

// Ping 2 before, then Ping 5 and GetVersion 1 after, gives Ping 3 and GetVersion 1. Skipping
// counts that did not grow also keeps the unsigned subtraction from wrapping.
RequestTally requests_between_for_testing(const RequestTally& before, const RequestTally& after) {
  RequestTally out;
  for (const auto& [command, count] : after) {
    auto was = before.find(command);
    const std::uint64_t earlier = was == before.end() ? 0 : was->second;
    if (count > earlier) out.emplace(command, count - earlier);
  }
  return out;
}

Result<std::optional<AnyItem>> send_command(const IpcClient& client,
                                            const google::protobuf::Message& message) {
  return exchange(client, message.GetDescriptor()->full_name(), message);
}

Result<AnyItem> require_response_payload(std::optional<AnyItem> payload, std::string_view name) {
  if (!payload) return fail("KiCad returned no " + std::string(name) + " response payload");
  return std::move(*payload);
}

Status decode_any_into(const AnyItem& any, google::protobuf::Message& out) {
  if (!out.ParseFromString(any.value())) {
    return fail(Error("Failed to decode protobuf Any body")
                    .caused_by(Error("cannot parse " + out.GetDescriptor()->full_name() +
                                     ": invalid protobuf encoding")));
  }
  return ok();
}

// An OK reply gives the default outcome. Failures are split by what the error chain carries: with
// TransportUnreachable it is a transport failure with a class, otherwise a failed request.
IpcPingOutcome ping(const IpcClient& client) {
  auto reply = send_command(client, kiapi::common::commands::Ping{});
  if (reply) return {};
  const Error& err = reply.error();
  std::string shown =
      client.socket_address().empty() ? "<unconfigured socket>" : redact_endpoint(client.socket_address());
  log::warn(kLogTarget, "[BETA] Ping to " + shown + " failed: " + err.message());
  IpcPingOutcome out;
  if (err.find<TransportUnreachable>() == nullptr) {
    out.kind = IpcPingOutcome::Kind::request_failed;
    out.message = err.describe(": ");
    return out;
  }
  out.kind = IpcPingOutcome::Kind::transport_failure;
  out.message = err.message();
  const auto* failure = err.find<IpcTransportFailure>();
  out.transport_class = failure ? failure->transport_class : IpcTransportClass::transport_error;
  return out;
}

Result<KiCadVersion> get_version(const IpcClient& client) {
  TOLVANE_ASSIGN_OR_RETURN(auto decoded, request_reply<kiapi::common::commands::GetVersionResponse>(client, kiapi::common::commands::GetVersion{}));
  if (!decoded.has_version()) return fail("GetVersion response did not contain a KiCad version");
  const auto& v = decoded.version();
  return KiCadVersion{v.major(), v.minor(), v.patch(), v.full_version()};
}

KiCadVersion reported_version(const IpcClient& client) {
  auto version = get_version(client);
  return version ? std::move(*version) : KiCadVersion{};
}

// The first version accepted is 10.0.7: 10.0.6 is false, while 10.0.7, 10.1.0 and 11.0.0 are true.
bool api_carries_points_and_fab_properties(const KiCadVersion& v) {
  return v.major > 10 || (v.major == 10 && (v.minor > 0 || v.patch >= 7));
}

Result<kiapi::common::types::TitleBlockInfo> get_title_block_info(
    const IpcClient& client, std::optional<DocumentSpecifier> document) {
  kiapi::common::commands::GetTitleBlockInfo request;
  if (document) *request.mutable_document() = std::move(*document);
  return request_reply<kiapi::common::types::TitleBlockInfo>(client, request);
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. Values too large, infinities included,
// stop at the ends of the range, because C++ leaves a cast of an out-of-range double undefined.
std::int64_t round_nm(double nm) {
  if (std::isnan(nm)) return 0;
  const double r = std::round(nm);
  // 2^63 is exactly representable; anything at or above it saturates.
  constexpr double limit = 9223372036854775808.0;
  if (r >= limit) return std::numeric_limits<std::int64_t>::max();
  if (r <= -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::int64_t mm_to_nm(double mm) { return round_nm(mm * 1'000'000.0); }

// Brings an angle above -180 and up to 180: 270 gives -90, -180 gives 180. Infinities and NaN come
// back unchanged.
double kicad_orientation(double degrees) {
  if (!std::isfinite(degrees)) return degrees;
  // fmod keeps the sign, so v lies strictly between -360 and 360 and one turn is enough below.
  double v = std::fmod(degrees, 360.0);
  if (v <= -180.0) v += 360.0;
  else if (v > 180.0) v -= 360.0;
  return v + 0.0;  // never -0
}

// Measures the gap the short way round, so 359.9999999 and 0 differ by only 0.0000001 and match,
// as do 180 and -180. Infinities and NaN match nothing, not even themselves.
bool same_orientation(double a, double b) {
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  const double d = std::fmod(std::fabs(a - b), 360.0);
  return (d < 360.0 - d ? d : 360.0 - d) <= 1e-6;
}

}  // namespace tolvane::ipc
