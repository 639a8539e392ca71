#include <gtest/gtest.h>
#include <nng/nng.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <fstream>
#include <thread>

#include "test_support.hpp"
#include "tolvane_ipc/endpoint.hpp"

namespace tolvane::ipc::test {
namespace {

namespace cmd = kiapi::common::commands;

TEST(Exchange, EmptyAddressIsNotConfiguredWithoutSocket) {
  IpcClient client("", "", "tolvane-1");
  auto r = send_command(client, cmd::Ping{});
  ASSERT_FALSE(r);
  const auto* failure = r.error().find<IpcTransportFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->transport_class, IpcTransportClass::not_configured);
  EXPECT_TRUE(r.error().message().starts_with("KiCAD IPC socket path not configured. To fix: (1)"));
  // It sends the user only to what exists: KiCad's own menu, the configuration
  // key and the environment variable this build reads.
  for (const char* named : {"Preferences > Preferences > Plugins", "ipc_address", "KICAD_API_SOCKET"})
    EXPECT_NE(r.error().message().find(named), std::string::npos) << named;
  for (const char* absent : {"settings dialog", "External Plugins", "tolvane-settings.json", "ipc_socket_path", "http"})
    EXPECT_EQ(r.error().message().find(absent), std::string::npos) << absent;
  // message() gives the outer text alone, while describe() also appends the cause, which is where
  // this ending comes from.
  EXPECT_TRUE(r.error().describe().ends_with(": KiCad IPC transport unreachable"));

  // The same failure seen through ping() must carry the same class name and message, so that both
  // routes tell the user the same thing.
  auto kind = ipc_failure_kind(ping(client));
  EXPECT_EQ(kind["kind"], "not_configured");
  EXPECT_EQ(kind["message"], r.error().message());
  EXPECT_EQ(kind.begin().key(), "kind");
}

TEST(Exchange, PingAndVersionCarryTokenAndClientName) {
  KiCadStandIn standin;
  IpcClient client(standin.address(), "tok-1", "tolvane-42");
  EXPECT_EQ(ping(client).kind, IpcPingOutcome::Kind::reachable);
  // Success is reported as a null value, not as an object with a success kind. This is also the
  // second ping, which is why GetVersion is the third request, at index 2 below.
  EXPECT_TRUE(ipc_failure_kind(ping(client)).is_null());
  auto v = get_version(client);
  ASSERT_TRUE(v) << v.error().describe();
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->full_version, "10.0.7");
  auto reqs = standin.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].type_name, "kiapi.common.commands.GetVersion");
  EXPECT_EQ(reqs[2].message.type_url(), "type.googleapis.com/kiapi.common.commands.GetVersion");
  EXPECT_EQ(reqs[2].kicad_token, "tok-1");
  EXPECT_EQ(reqs[2].client_name, "tolvane-42");
}

TEST(Exchange, BareSocketPathIsDialledAsIpc) {
  KiCadStandIn standin;
  IpcClient client(standin.socket_path().string(), "", "t");
  EXPECT_EQ(ping(client).kind, IpcPingOutcome::Kind::reachable);
}

TEST(Exchange, AddressWithANulByteIsRefusedNotShortened) {
  // NNG reads its address as a C string: a NUL would dial the stand-in's own
  // socket, the address before it, instead of the one that was configured.
  KiCadStandIn standin;
  // The explicit length 7 covers the NUL and the six characters after it. Without it the string
  // constructor would stop at the NUL and append nothing, and the test would dial a valid address.
  IpcClient client(standin.address() + std::string("\0.other", 7), "", "t");
  auto r = send_command(client, cmd::Ping{});
  ASSERT_FALSE(r);
  const auto* failure = r.error().find<IpcTransportFailure>();
  ASSERT_NE(failure, nullptr) << r.error().describe();
  EXPECT_EQ(failure->transport_class, IpcTransportClass::transport_error);
  EXPECT_TRUE(r.error().message().starts_with(std::string("Cannot connect to KiCad IPC at ipc://")))
      << r.error().message();
  // The refusal carries NNG's own wording for an invalid address, the same as if the dial itself
  // had returned that code.
  EXPECT_NE(r.error().message().find(nng_strerror(NNG_EADDRINVAL)), std::string::npos) << r.error().message();
  EXPECT_EQ(standin.count("kiapi.common.commands.Ping"), 0u);
  EXPECT_EQ(ping(client).kind, IpcPingOutcome::Kind::transport_failure);
}

TEST(Exchange, MissingSocketIsNoListener) {
  auto folder = testing::make_temp_folder("tvk");
  // The folder exists but holds no socket file, so the dial fails at once with nothing to connect
  // to.
  IpcClient client("ipc://" + (folder / "api.sock").string(), "", "t");
  auto r = send_command(client, cmd::Ping{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find<IpcTransportFailure>()->transport_class, IpcTransportClass::no_listener);
  EXPECT_TRUE(r.error().message().starts_with("Cannot connect to KiCad IPC at ipc://"));
  auto cls = classify_ipc_error(r.error());
  EXPECT_EQ(cls.kind, IpcFailureClass::Kind::Unreachable);
  EXPECT_TRUE(cls.text.ends_with(": KiCad IPC transport unreachable"));
  auto outcome = ping(client);
  EXPECT_EQ(outcome.kind, IpcPingOutcome::Kind::transport_failure);
  EXPECT_EQ(outcome.transport_class, IpcTransportClass::no_listener);
  EXPECT_EQ(outcome.message, r.error().message());
  std::filesystem::remove_all(folder);
}

TEST(Exchange, ListenerThatClosesIsHandshakeFailure) {
  auto folder = testing::make_temp_folder("tvk");
  // This listener accepts connections and then closes them, so the dial gets further than with a
  // missing socket but the NNG handshake cannot finish.
  testing::ClosingListener listener(folder / "api.sock");
  IpcClient client(listener.address(), "", "t");
  auto r = send_command(client, cmd::Ping{});
  ASSERT_FALSE(r);
  const auto* failure = r.error().find<IpcTransportFailure>();
  ASSERT_NE(failure, nullptr) << r.error().describe();
  EXPECT_EQ(failure->transport_class, IpcTransportClass::handshake_failed) << r.error().describe();
  // Dialled once more before the failure is reported, and no more.
  EXPECT_EQ(listener.accepted(), 2);
  std::filesystem::remove_all(folder);
}

TEST(Exchange, DialErrorsSortIntoTransportClasses) {
  struct Case {
    int nng;
    IpcTransportClass cls;
    std::string advice_start;
  };
  // Refused and not-found codes mean nobody listens, and a permission error has its own class.
  // Codes that arise once a peer has been reached count as a failed handshake, and the remaining
  // codes fall into the general class. NNG reports operating system errors as NNG_ESYSERR plus the
  // system's number, so the last case checks that such a sum also lands there.
  const std::vector<Case> cases = {
      {NNG_ECONNREFUSED, IpcTransportClass::no_listener, "Nothing is listening there"},
      {NNG_ENOENT, IpcTransportClass::no_listener, "Nothing is listening there"},
      {NNG_EPERM, IpcTransportClass::access_denied, "The operating system refused"},
      {NNG_ETIMEDOUT, IpcTransportClass::handshake_failed, "A listener accepted"},
      {NNG_ECLOSED, IpcTransportClass::handshake_failed, "A listener accepted"},
      {NNG_EPROTO, IpcTransportClass::handshake_failed, "A listener accepted"},
      {NNG_ECONNABORTED, IpcTransportClass::handshake_failed, "A listener accepted"},
      {NNG_ECONNRESET, IpcTransportClass::handshake_failed, "A listener accepted"},
      {NNG_ECONNSHUT, IpcTransportClass::handshake_failed, "A listener accepted"},
      {NNG_EADDRINVAL, IpcTransportClass::transport_error, "The connection failed before"},
      {NNG_ESYSERR + 5, IpcTransportClass::transport_error, "The connection failed before"},
  };
  for (const auto& c : cases) {
    Error e = dial_failure_error("ipc://x", c.nng);
    EXPECT_EQ(e.find<IpcTransportFailure>()->transport_class, c.cls) << c.nng;
    // The middle part comes from nng_strerror, so the expectation follows the wording of the
    // linked NNG library.
    std::string expected_start =
        std::string("Cannot connect to KiCad IPC at ipc://x: ") + nng_strerror(c.nng) + ". " + c.advice_start;
    EXPECT_TRUE(e.message().starts_with(expected_start)) << e.message();
    // No address outside this build: the help is all in the message.
    EXPECT_EQ(e.message().find("://github"), std::string::npos);
    EXPECT_EQ(e.message().find("Guide"), std::string::npos);
    EXPECT_EQ(classify_ipc_error(e).kind, IpcFailureClass::Kind::Unreachable);
    IpcPingOutcome o{IpcPingOutcome::Kind::transport_failure, e.message(), c.cls};
    // The kind string for a failed transport is the name of its class, so callers can tell the
    // classes apart without parsing the message.
    EXPECT_EQ(ipc_failure_kind(o)["kind"], std::string(transport_class_name(c.cls)));
  }
}

TEST(Exchange, ReplyStatusesAndBrokenReplies) {
  struct Case {
    std::string name;
    Fault fault;
    std::string expected_text;
    bool outcome_unknown;
  };
  Fault bad = status_fault(kiapi::common::AS_BAD_REQUEST);
  Fault busy = status_fault(kiapi::common::AS_BUSY);
  Fault with_message = status_fault(kiapi::common::AS_UNHANDLED, "no such command");
  Fault nine = status_fault(9);
  Fault no_status;
  no_status.omit_status = true;
  Fault garbage;
  garbage.garbage_envelope = true;
  // A status the client recognises is a definite answer, so it stays an ordinary error. An
  // unrecognised or absent status, or an envelope that cannot be decoded, leaves open whether
  // KiCad ran the command. Those cases become an unknown outcome with a warning not to retry, even
  // for a command that only reads, such as GetVersion.
  const std::vector<Case> cases = {
      {"bad request", bad, "KiCad IPC error: AsBadRequest (AS_BAD_REQUEST)", false},
      {"busy", busy, "KiCad IPC error: AsBusy (AS_BUSY)", false},
      {"message", with_message, "KiCad IPC error: no such command (AS_UNHANDLED)", false},
      {"status 9", nine,
       "KiCad IPC outcome unknown for kiapi.common.commands.GetVersion: unknown response status "
       "code. Do not retry the mutation until the live board has been reconciled",
       true},
      {"no status", no_status,
       "KiCad IPC outcome unknown for kiapi.common.commands.GetVersion: KiCad IPC response is "
       "missing its status. Do not retry the mutation until the live board has been reconciled",
       true},
      {"garbage", garbage,
       "KiCad IPC outcome unknown for kiapi.common.commands.GetVersion: Failed to decode "
       "ApiResponse: invalid protobuf encoding. Do not retry the mutation until the live board "
       "has been reconciled",
       true},
  };
  KiCadStandIn standin;
  IpcClient client = client_for(standin);
  for (const auto& c : cases) {
    // A fault is used up by one request, so it must be added again before each call.
    standin.add_fault("kiapi.common.commands.GetVersion", c.fault);
    auto r = get_version(client);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.expected_text) << c.name;
    EXPECT_EQ(classify_ipc_error(r.error()).kind,
              c.outcome_unknown ? IpcFailureClass::Kind::OutcomeUnknown : IpcFailureClass::Kind::Other)
        << c.name;
  }
  standin.add_fault("kiapi.common.commands.GetVersion", bad);
  auto r = get_version(client);
  const auto* status = r.error().find<ApiStatusError>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(status->code_name, "AS_BAD_REQUEST");
  // KiCad sent no text with this status, so the message falls back to a name made from the status.
  // With text, as in the "no such command" case, that text is used.
  EXPECT_EQ(status->message, "AsBadRequest");
}

TEST(Exchange, PingWithErrorStatusIsRequestFailed) {
  KiCadStandIn standin;
  // KiCad answered, so this is a failed request and not a transport failure, even though the ping
  // did not succeed.
  standin.add_fault("kiapi.common.commands.Ping", status_fault(kiapi::common::AS_UNHANDLED, "nope"));
  auto o = ping(client_for(standin));
  EXPECT_EQ(o.kind, IpcPingOutcome::Kind::request_failed);
  EXPECT_EQ(o.message, "KiCad IPC error: nope (AS_UNHANDLED)");
  EXPECT_EQ(ipc_failure_kind(o)["kind"], "request_failed");
}

TEST(Exchange, MissingAndUndecodablePayloads) {
  KiCadStandIn standin;
  IpcClient client = client_for(standin);
  Fault none;
  none.omit_payload = true;
  standin.add_fault("kiapi.common.commands.GetVersion", none);
  auto r = get_version(client);
  ASSERT_FALSE(r);
  // Comparing describe() instead of message() also shows that no cause is attached.
  EXPECT_EQ(r.error().describe(), "KiCad returned no GetVersion response payload");

  Fault garbage;
  garbage.garbage_payload = true;
  standin.add_fault("kiapi.common.commands.GetVersion", garbage);
  r = get_version(client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to decode protobuf Any body");
  // The decoding error is kept as the cause, so the detail is not lost behind the general message.
  ASSERT_NE(r.error().cause(), nullptr);

  // This reply decodes correctly but leaves its version field unset. Protobuf accepts that, so the
  // client has to check for the field itself.
  standin.set_handler("kiapi.common.commands.GetVersion",
                      [](const testing::StandInRequest&, testing::StandInState&) {
                        return testing::StandInReply::ok(cmd::GetVersionResponse{});
                      });
  r = get_version(client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GetVersion response did not contain a KiCad version");
}

TEST(Exchange, ReceiveBudgetShorterThanTheReplyTimesOut) {
  KiCadStandIn standin;
  Fault slow;
  slow.delay = 300ms;
  standin.add_fault("kiapi.common.commands.GetVersion", slow);
  // Calling exchange() directly lets the test pass its own receive budget: 80 ms against a reply
  // held back for 300 ms.
  auto r = exchange(client_for(standin), "kiapi.common.commands.GetVersion", cmd::GetVersion{}, 80ms);
  ASSERT_FALSE(r);
  const auto* unknown = r.error().find<IpcOutcomeUnknown>();
  ASSERT_NE(unknown, nullptr);
  // The request had already left when the wait ended, so the timeout is reported as an unknown
  // outcome and not as a transport failure.
  EXPECT_EQ(unknown->reason, std::string("NNG recv failed after send: ") + nng_strerror(NNG_ETIMEDOUT));
  EXPECT_EQ(unknown->command, "kiapi.common.commands.GetVersion");
}

TEST(Exchange, LateReplyInsideWindowSetsTheSharedDeadline) {
  KiCadStandIn standin;
  // The reply at about 250 ms misses the 100 ms operation timeout but arrives well within the 600
  // ms recovery window, so it is recognised as late instead of lost.
  IpcClient client = windowed_client(standin, 100ms, 600ms);
  Fault late;
  late.delay = 250ms;
  standin.add_fault("kiapi.common.commands.Ping", late);
  auto before = Clock::now();
  auto r = send_command(client, cmd::Ping{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find<LateReply>(), nullptr) << r.error().describe();
  EXPECT_EQ(classify_ipc_error(r.error()).kind, IpcFailureClass::Kind::Other);
  // The result has two layers to check: the wrapper that with() puts around the lambda's result,
  // and the deadline itself, which is empty until a late reply sets it.
  auto deadline = client.recovery().with([](auto& w) { return w->deadline; });
  ASSERT_TRUE(deadline && *deadline);
  // The bounds are loose to allow for scheduling: the deadline must lie more than 600 ms after the
  // start and less than 700 ms, the timeout plus the window, from now.
  EXPECT_GT(**deadline, before + 600ms);
  EXPECT_LT(**deadline, Clock::now() + 700ms);

  // Under the deadline a timely reply is used normally.
  EXPECT_TRUE(send_command(client, cmd::Ping{}));
}

TEST(Exchange, LateCommitBoundaryReplyIsOutcomeUnknown) {
  KiCadStandIn standin;
  standin.add_board("/b/x.kicad_pcb");
  IpcClient client = windowed_client(standin, 100ms, 600ms);
  Fault late;
  late.delay = 200ms;
  standin.add_fault("kiapi.common.commands.BeginCommit", late);
  // With the same window a late Ping gives LateReply, but BeginCommit changes the transaction
  // state. Its late answer at 200 ms is therefore reported as an unknown outcome, and no rollback
  // is tried on its own.
  auto r = send_command(client, cmd::BeginCommit{});
  ASSERT_FALSE(r);
  const auto* unknown = r.error().find<IpcOutcomeUnknown>();
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->reason, "late transaction-boundary reply; no automatic rollback attempted");
  EXPECT_EQ(classify_ipc_error(r.error()).kind, IpcFailureClass::Kind::OutcomeUnknown);
}

TEST(Exchange, ExhaustedDeadlineFailsBeforeSending) {
  KiCadStandIn standin;
  IpcClient client = client_for(standin);
  RecoveryWindow w;
  // A deadline 1 ms in the past leaves no time at all, so the request must fail before anything is
  // sent.
  w.deadline = Clock::now() - 1ms;
  ASSERT_TRUE(client.set_recovery_window(w));
  auto r = send_command(client, cmd::Ping{});
  ASSERT_FALSE(r);
  const auto* unknown = r.error().find<IpcOutcomeUnknown>();
  ASSERT_NE(unknown, nullptr);
  // The error names the recovery as a whole and not Ping, because the shared time ran out before
  // this command began.
  EXPECT_EQ(unknown->command, "batch recovery");
  EXPECT_EQ(unknown->reason, "shared recovery deadline exhausted");
  EXPECT_EQ(standin.count("kiapi.common.commands.Ping"), 0u);
}

TEST(Exchange, ReplyPastTheDeadlineTimesOut) {
  KiCadStandIn standin;
  IpcClient client = client_for(standin);
  RecoveryWindow w;
  // The request starts with 150 ms left, so it is sent, but the reply comes after 400 ms. The wait
  // is cut off at the deadline, unlike in the test above, where nothing was sent.
  w.deadline = Clock::now() + 150ms;
  ASSERT_TRUE(client.set_recovery_window(w));
  Fault slow;
  slow.delay = 400ms;
  standin.add_fault("kiapi.common.commands.Ping", slow);
  auto r = send_command(client, cmd::Ping{});
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().find<IpcOutcomeUnknown>(), nullptr);
  EXPECT_TRUE(r.error().find<IpcOutcomeUnknown>()->reason.starts_with("NNG recv failed after send"));
}

TEST(Exchange, PoisonedRecoveryLockFailsPlainly) {
  KiCadStandIn standin;
  IpcClient client = client_for(standin);
  poison_by_throwing(client.recovery());
  auto r = send_command(client, cmd::Ping{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(), "recovery lock poisoned");
  EXPECT_EQ(standin.count("kiapi.common.commands.Ping"), 0u);
}

TEST(Exchange, BatchCopyKeepsBindingButNotWindow) {
  IpcClient client("ipc://x", "t", "n");
  // Both a board binding and a recovery window are set on the original, so the copy shows which of
  // the two is carried over.
  client.bound_board().with([](auto& b) {
    b = BoundBoardTarget{DocumentSpecifier{}, "/a.kicad_pcb"};
    return true;
  });
  (void)client.set_recovery_window(RecoveryWindow{});
  auto copy = client.copy_for_batch();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->socket_address(), "ipc://x");
  EXPECT_EQ(*copy->bound_board().with([](auto& b) { return b->requested_path; }), "/a.kicad_pcb");
  // The star unwraps the result of with(); the value inside says whether the copy has a window. A
  // copy starts without one, so it does not inherit a deadline from earlier work.
  EXPECT_FALSE(*copy->recovery().with([](auto& w) { return w.has_value(); }));
  // Copying has to read the binding under its lock. If that fails, the whole copy fails instead of
  // returning a client that has lost its board.
  poison_by_throwing(client.bound_board());
  auto broken = client.copy_for_batch();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "bound board lock poisoned");
}

// The tally counts what reached KiCad, as KiCad itself received it: a
// refusal is a request KiCad answered, a failed dial is none, and a request
// sent from another thread, by another client, counts in the same tally.
TEST(Exchange, RequestsSentAreCountedByCommandAsKiCadReceivesThem) {
  KiCadStandIn standin;
  standin.add_fault("kiapi.common.commands.GetVersion", status_fault(kiapi::common::AS_BAD_REQUEST, "no"));
  // The tally is shared by all clients in the process, so earlier tests may already have added to
  // it. The test compares two snapshots instead of expecting totals.
  const RequestTally before = requests_sent_for_testing();
  IpcClient client = client_for(standin);
  EXPECT_EQ(ping(client).kind, IpcPingOutcome::Kind::reachable);
  EXPECT_FALSE(get_version(client));  // refused, yet KiCad received it
  std::thread other([&standin] {
    IpcClient own = client_for(standin);
    EXPECT_TRUE(get_version(own));
  });
  // Joining first makes sure the other thread's request is counted before the second snapshot is
  // taken.
  other.join();
  auto folder = testing::make_temp_folder("tvk");
  IpcClient nowhere("ipc://" + (folder / "api.sock").string(), "", "t");
  EXPECT_FALSE(send_command(nowhere, cmd::Ping{}));
  IpcClient unconfigured("", "", "t");
  EXPECT_FALSE(send_command(unconfigured, cmd::GetOpenDocuments{}));

  const RequestTally sent = requests_between_for_testing(before, requests_sent_for_testing());
  // The two GetVersion requests are the refused one and the one from the other thread. The single
  // Ping is the one that was answered; the Ping to the absent socket and the request without an
  // address add nothing.
  const RequestTally expected = {{"kiapi.common.commands.GetVersion", 2}, {"kiapi.common.commands.Ping", 1}};
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(standin.count("kiapi.common.commands.Ping"), 1u);
  EXPECT_EQ(standin.count("kiapi.common.commands.GetVersion"), 2u);
  std::filesystem::remove_all(folder);
}

TEST(Exchange, RequestsBetweenTwoTalliesLeaveOutCommandsNotSentSince) {
  // The count for "a" grows from 3 to 5 and gives 2. The count for "b" does not change, so it is
  // left out instead of listed as 0. A command new in the second tally, like "c", counts from
  // zero.
  const RequestTally before = {{"a", 3}, {"b", 1}};
  const RequestTally after = {{"a", 5}, {"b", 1}, {"c", 2}};
  const RequestTally expected = {{"a", 2}, {"c", 2}};
  EXPECT_EQ(requests_between_for_testing(before, after), expected);
  EXPECT_TRUE(requests_between_for_testing(after, after).empty());
}

TEST(Units, MillimetresToNanometres) {
  struct Case {
    double mm;
    std::int64_t nm;
  };
  // Values beyond the 64-bit range, infinity included, are clamped to the nearest limit, and NaN
  // gives 0. A plain cast would be undefined behaviour for these inputs.
  const std::vector<Case> cases = {
      {0.0, 0},
      {1.0, 1'000'000},
      {-2.5, -2'500'000},
      {0.0000005, 1},     // half a nanometre rounds away from zero
      {-0.0000005, -1},
      {0.0000004, 0},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::max()},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(mm_to_nm(c.mm), c.nm) << c.mm;
  EXPECT_DOUBLE_EQ(nm_to_mm(1'234'567), 1.234567);
}

TEST(Units, OrientationsAsKiCadKeepsThem) {
  struct Case {
    double degrees, kicad;
  };
  // Angles are brought into the range above -180 up to and including 180. So 270 becomes 270 - 360
  // = -90, 540 becomes 540 - 360 = 180, and -180 becomes 180, which gives a half turn a single
  // form.
  const std::vector<Case> cases = {{0, 0},     {180, 180},  {-180, 180}, {270, -90}, {-270, 90},
                                   {540, 180}, {-90, -90},  {360, 0},    {-360, 0},  {179.5, 179.5},
                                   {720.25, 0.25}};
  for (const auto& c : cases) {
    EXPECT_EQ(kicad_orientation(c.degrees), c.kicad) << c.degrees;
    EXPECT_TRUE(same_orientation(c.degrees, c.kicad)) << c.degrees;
  }
  // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign of zero needs a check of its own.
  EXPECT_FALSE(std::signbit(kicad_orientation(-360)));
  // Adding 720 rounds away some of the last digits of 0.1, so an exact comparison could fail here.
  EXPECT_TRUE(same_orientation(0.1 + 720, 0.1)) << "within a millionth of a degree";
  // The two angles are far apart as numbers but only 0.0000001 degrees apart around the circle, so
  // the comparison has to work across the full turn.
  EXPECT_TRUE(same_orientation(359.9999999, 0));
  EXPECT_FALSE(same_orientation(90, -90));
  EXPECT_FALSE(same_orientation(0, 0.001));
  // Angles that are not finite match nothing, not even themselves.
  EXPECT_FALSE(same_orientation(std::nan(""), std::nan("")));
  EXPECT_FALSE(same_orientation(std::numeric_limits<double>::infinity(), 0));
}

}  // namespace
}  // namespace tolvane::ipc::test
