// open_project and save_project against the KiCad stand-in: the reachability
// report for a KiCad that answers, an address where nothing listens, a
// listener that is not KiCad, no address at all and a request that fails
// after the transport; the requested board and the board-session record; the
// save of the one open board.
#include <gtest/gtest.h>

#include "../../../src/tools/project/project_tools.hpp"
#include "../../support/test_support.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/board/board_session.hpp"
#include "tolvane_ipc_testing/kicad_standin.hpp"
#include "../../support/tool_call.hpp"

using namespace tolvane;
using namespace tolvane::core;
using ipc::testing::ClosingListener;
using ipc::testing::Fault;
using ipc::testing::KiCadStandIn;
namespace fs = std::filesystem;

namespace {

// These names pick out requests in add_fault and count, so each must match the command the tool
// really sends. With a stale name the fault would hit no request, and a check for a count of zero
// would prove nothing.
constexpr const char* kPing = "kiapi.common.commands.Ping";
constexpr const char* kOpenDocuments = "kiapi.common.commands.GetOpenDocuments";
// The expected sentences are written out in full instead of being read from the tool's code, so a
// change of wording there fails these tests until it is repeated here.
const std::string kAvailable = "KiCad IPC is available; open PCB documents are listed in open_boards.";
const std::string kBoardOpen = "The requested board is open in KiCad.";
const std::string kBoardNotOpen = "KiCad IPC is available, but the requested board is not open.";
const std::string kNotReachable =
    "KiCad IPC is not reachable. Start KiCad and enable the IPC API, or work in file-only mode.";
const std::string kHandshake =
    "A listener at the KiCad IPC address did not complete NNG's handshake, so it is probably not KiCad; see "
    "ipc_failure.";
const std::string kRequestFailed =
    "The KiCad IPC request did not complete and may have reached the endpoint; a KiCad status in ipc_failure "
    "proves receipt, and KiCad may still be starting.";
const std::string kAccessDenied =
    "The KiCad IPC endpoint refused this account, likely a different account or a restrictive ACL; run Tolvane as "
    "the same operating-system user as KiCad. See ipc_failure.";

class ProjectLive : public ::testing::Test {
 protected:
  // A call of the tool against the KiCad at `address`.
  CallToolResult at(const std::string& address, const std::string& name, json args) {
    frame_.context().options.ipc_address = address;
    return frame_.call(name, std::move(args));
  }
  // This is for calls that must succeed, and an unreachable KiCad counts as one: it is described
  // in the JSON, not returned as a tool error. The check is an EXPECT because gtest's ASSERT
  // macros need a function that returns void.
  json report(json args, const std::string& address) {
    CallToolResult r = at(address, "open_project", args);
    EXPECT_FALSE(r.is_error) << *r.first_text();
    return json::parse(*r.first_text());
  }

  test::TempDir dir_;
  // Members are built in declaration order, so both variables are dealt with before frame_ is
  // constructed and released only after it is destroyed. Keep them above frame_.
  test::ScopedEnv socket_{"KICAD_API_SOCKET", std::nullopt};
  test::ScopedEnv token_{"KICAD_API_TOKEN", std::nullopt};
  ::tolvane::test::ToolCall frame_{{"project"}};
};

TEST_F(ProjectLive, KicadAnsweringListsBoardsAndChecksTheRequestedOne) {
  KiCadStandIn kicad;
  fs::path amp = dir_.path() / "amp.kicad_pcb";
  kicad.add_board(amp.string());

  json r = report(json::object(), kicad.address());
  EXPECT_EQ(r["message"], kAvailable);
  EXPECT_EQ(r["ipc_available"], true);
  EXPECT_EQ(r["kicad_ui_running"], true);
  EXPECT_TRUE(r["ipc_failure"].is_null());
  EXPECT_EQ(r["ipc_address"], kicad.address());
  EXPECT_EQ(r["open_boards"], json::array({amp.string()}));
  EXPECT_EQ(r["open_board_count"], 1);
  EXPECT_TRUE(r["requested_path"].is_null());
  EXPECT_TRUE(r["requested_open"].is_null());

  // The project file names the board beside it, in any case of its extension.
  std::string pro = (dir_.path() / "amp.KICAD_PRO").string();
  // The answer keeps two forms of the request: requested_path repeats the argument unchanged,
  // while requested_board is the board derived from it. Here amp.KICAD_PRO becomes amp.kicad_pcb
  // in the same folder, which matches the open document and enters the board session.
  r = report({{"path", pro}}, kicad.address());
  EXPECT_EQ(r["message"], kBoardOpen);
  EXPECT_EQ(r["requested_path"], pro);
  EXPECT_EQ(r["requested_board"], amp.string());
  EXPECT_EQ(r["requested_open"], true);
  EXPECT_TRUE(r["requested_check_error"].is_null());
  EXPECT_TRUE(board_session().contains(amp));

  fs::path other = dir_.path() / "other.kicad_pcb";
  r = report({{"path", other.string()}}, kicad.address());
  EXPECT_EQ(r["message"], kBoardNotOpen);
  EXPECT_EQ(r["requested_open"], false);
  // A board that is not open still gives a successful answer; the reason goes into
  // requested_check_error, and the path must stay out of the board session.
  EXPECT_TRUE(r["requested_check_error"].is_string());
  EXPECT_FALSE(board_session().contains(other));
}

TEST_F(ProjectLive, ListingFailureIsReportedInsideTheAnswer) {
  KiCadStandIn kicad;
  // The fault covers only the listing, so the ping still succeeds and KiCad counts as available.
  // The list must then be an empty array beside the error text, not null.
  kicad.add_fault(kOpenDocuments, Fault{.status = 3, .error_message = "no"});
  json r = report(json::object(), kicad.address());
  EXPECT_EQ(r["message"], kAvailable);
  EXPECT_TRUE(r["open_boards_error"].is_string());
  EXPECT_EQ(r["open_boards"], json::array());
}

// One row of the table. The label becomes part of the test name, so gtest needs it unique and
// limited to letters, digits and underscores. The setup returns the address to call.
struct Unreachable {
  std::string label;
  std::function<std::string(const fs::path& dir, std::optional<KiCadStandIn>&, std::optional<ClosingListener>&)> setup;
  std::string kind;
  std::string message;
};

// ProjectLive already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would add a second Test base.
class ProjectUnreachable : public ProjectLive, public ::testing::WithParamInterface<Unreachable> {};

TEST_P(ProjectUnreachable, ReportsTheClassAndKeepsTheRequest) {
  // Both peers are owned by the test body, so one that setup starts outlives the lambda and is
  // still there when the tool calls its address. A row fills at most one of them.
  std::optional<KiCadStandIn> kicad;
  std::optional<ClosingListener> listener;
  std::string address = GetParam().setup(dir_.path(), kicad, listener);
  std::string board = (dir_.path() / "amp.kicad_pcb").string();
  json r = report({{"path", board}}, address);
  EXPECT_EQ(r["ipc_failure"]["kind"], GetParam().kind) << r.dump();
  EXPECT_TRUE(r["ipc_failure"]["message"].is_string());
  EXPECT_EQ(r["message"], GetParam().message);
  EXPECT_EQ(r["ipc_available"], false);
  EXPECT_EQ(r["kicad_ui_running"], false);
  EXPECT_EQ(r["open_boards"], json::array());
  EXPECT_EQ(r["open_board_count"], 0);
  EXPECT_EQ(r["requested_path"], board);
  EXPECT_EQ(r["requested_board"], board);
  // Null means the question could not be answered, whereas false is kept for a KiCad that answered
  // without listing the board.
  EXPECT_TRUE(r["requested_open"].is_null());
  EXPECT_TRUE(r["requested_check_error"].is_null());
  EXPECT_TRUE(r["open_boards_error"].is_null());
  EXPECT_EQ(r["ipc_address"], address);
  if (kicad) {
    EXPECT_EQ(kicad->count(kOpenDocuments), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProjectUnreachable,
    ::testing::Values(
        Unreachable{"NoListener",
                    [](const fs::path& dir, auto&, auto&) { return "ipc://" + (dir / "none.sock").string(); },
                    "no_listener", kNotReachable},
        Unreachable{"NotConfigured", [](const fs::path&, auto&, auto&) { return std::string(); }, "not_configured",
                    kNotReachable},
        Unreachable{"ListenerThatIsNotNng",
                    [](const fs::path& dir, auto&, std::optional<ClosingListener>& l) {
                      l.emplace(dir / "closing.sock");
                      return l->address();
                    },
                    "handshake_failed", kHandshake},
        Unreachable{"KicadRefusesThePing",
                    [](const fs::path&, std::optional<KiCadStandIn>& k, auto&) {
                      k.emplace();
                      k->add_fault(kPing, Fault{.status = 4, .error_message = "starting"});
                      return k->address();
                    },
                    "request_failed", kRequestFailed}),
    [](const auto& info) { return info.param.label; });

TEST(ProjectReachabilityMessages, AccessDeniedHasItsOwnSentence) {
  // A refused account cannot be staged when the tests run as root.
  ipc::IpcPingOutcome denied{ipc::IpcPingOutcome::Kind::transport_failure, "denied",
                             ipc::IpcTransportClass::access_denied};
  EXPECT_EQ(project::reachability_message(denied, true, false), kAccessDenied);
  // A transport failure without a more specific class falls back to the general sentence, the same
  // one a missing listener gets.
  ipc::IpcPingOutcome other{ipc::IpcPingOutcome::Kind::transport_failure, "x",
                            ipc::IpcTransportClass::transport_error};
  EXPECT_EQ(project::reachability_message(other, false, false), kNotReachable);
}

TEST_F(ProjectLive, BadPathsAreRefusedBeforeAnyRequest) {
  KiCadStandIn kicad;
  struct Case {
    json path;
    std::string reason;
  };
  // Blanks alone count as empty. The name .kicad_pro is refused because a leading dot starts a
  // file name without an extension, as std::filesystem reads it, so no project name is left.
  std::vector<Case> cases = {{"   ", "must be a non-empty .kicad_pro or .kicad_pcb path"},
                             {"", "must be a non-empty .kicad_pro or .kicad_pcb path"},
                             {"a/amp.sch", "must end in .kicad_pro or .kicad_pcb"},
                             {"a/.kicad_pro", "must end in .kicad_pro or .kicad_pcb"},
                             {"amp", "must end in .kicad_pro or .kicad_pcb"}};
  for (const auto& c : cases) {
    CallToolResult r = at(kicad.address(), "open_project", {{"path", c.path}});
    ASSERT_TRUE(r.is_error);
    json e = json::parse(*r.first_text());
    EXPECT_EQ(e["error"]["kind"], "invalid_argument");
    EXPECT_EQ(e["error"]["reason"], c.reason) << c.path;
    EXPECT_EQ(e["message"], "Argument 'path' " + c.reason);
  }
  // Checked after the whole loop: not even a ping was sent, so the path is validated before KiCad
  // is contacted.
  EXPECT_EQ(kicad.received().size(), 0u);
  // JSON null means no board requested (the schema refuses it earlier; the
  // body still reads it so).
  frame_.context().options.ipc_address = kicad.address();
  auto request = project::read_open_project(json{{"path", nullptr}});
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->path);
  EXPECT_FALSE(request->board);
  // These direct calls bypass at(), which is why the address was set by hand. With neither path
  // nor board in the request, the answer is the plain listing message.
  auto r = project::open_project(*request, frame_.context());
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(*r->first_text())["message"], kAvailable);
}

TEST_F(ProjectLive, SaveSavesTheOneOpenBoardAndRefusesTwo) {
  KiCadStandIn kicad;
  kicad.add_board((dir_.path() / "amp.kicad_pcb").string());
  CallToolResult r = at(kicad.address(), "save_project", json::object());
  ASSERT_FALSE(r.is_error) << *r.first_text();
  EXPECT_EQ(*r.first_text(), "Board saved successfully.");
  EXPECT_EQ(kicad.with_state([](auto& s) { return s.documents[0].saves; }), 1);

  // A second open board leaves no single target, so the same call now fails. The kind is
  // handler_error, not invalid_argument, since the arguments are fine and KiCad's state is what
  // stops it.
  kicad.add_board((dir_.path() / "second.kicad_pcb").string());
  r = at(kicad.address(), "save_project", json::object());
  ASSERT_TRUE(r.is_error);
  json e = json::parse(*r.first_text());
  EXPECT_EQ(e["error"]["kind"], "handler_error");
  EXPECT_EQ(e["message"], "Tool error: board readiness could not be established");
}

}  // namespace
