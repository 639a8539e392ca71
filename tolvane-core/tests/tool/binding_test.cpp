// The binders of the descriptor tables: a body's refusal becomes the is_error
// value it describes, any other failure goes on to the pipeline untouched, the
// reader sees the arguments as an object, and a request that cannot be read
// stops the call before the body. The pipeline answers a refusal that reached
// it past a binder the same way.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/observability.hpp"
#include "tolvane_core/tool/outcome.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "../support/tool_call.hpp"

namespace tolvane::core {
namespace {

struct Named {
  std::string name;
};
// The view is a constant, so the word 'view' in an answer shows that the body was handed what this
// function made.
Named named_of(const ServerContext&) { return Named{"view"}; }

struct Request {
  std::string sheet;
};
Result<Request> read_request(const json& args) {
  // The key is looked for before it is read, because reading an absent key from a const json
  // object with [] is not allowed. The lookup finds nothing unless args is an object, which is the
  // form the binder hands to the reader.
  if (!args.contains("sheet") || !args["sheet"].is_string())
    return std::unexpected(refuse_argument("sheet", "missing or not a string"));
  return Request{args["sheet"].get<std::string>()};
}
// Counts runs of request_body over the whole process, so a test that checks it must set it to zero
// first.
int g_request_bodies = 0;
ToolAnswer request_body(const Request& request, const ServerContext&) {
  ++g_request_bodies;
  return json_text_result(json{{"sheet", request.sheet}});
}
ToolAnswer request_view_body(const Request& request, const Named& view) {
  return json_text_result(json{{"sheet", request.sheet}, {"view", view.name}});
}
ToolAnswer refusing_body(const Request&, const ServerContext&) {
  // A failure made with refuse carries the ToolError and message of its answer; the binder can
  // turn it into a result.
  return std::unexpected(refuse(ToolError::file_not_found("/p/a.kicad_sch"), "File not found: /p/a.kicad_sch"));
}
// A failure made with fail has only a message and no answer, so the binder has to hand it on as an
// error.
ToolAnswer failing_body(const Request&, const ServerContext&) { return fail("disk full"); }

// The arguments the reader is handed, as they are.
Result<json> read_all(const json& args) { return args; }
ToolAnswer echo_body(const json& args, const ServerContext&) { return json_text_result(args); }
ToolAnswer named_body(const json& args, const Named& view) {
  return json_text_result(json{{"view", view.name}, {"args", args}});
}

// Both ways of having no text are turned into bracketed words, so a comparison fails with a
// readable text and no null pointer is read.
std::string text_of(const ToolAnswer& answer) {
  if (!answer) return "<failure: " + answer.error().message() + ">";
  const std::string* t = answer->first_text();
  return t ? *t : "<no text>";
}

TEST(Binding, ARefusalBecomesItsAnswerAndOtherFailuresPassOn) {
  tolvane::test::ToolCall frame({});
  const auto& ctx = frame.shared();
  const json sheet{{"sheet", "a.kicad_sch"}};
  ToolAnswer refused = bind_request(&read_request, &refusing_body)(sheet, ctx);
  // After the binder the refusal is a value, not an error: the call has succeeded in giving an
  // answer, and that answer is marked as an error by itself.
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->to_json().dump(),
            tool_error_result(ToolError::file_not_found("/p/a.kicad_sch"), "File not found: /p/a.kicad_sch")
                .to_json()
                .dump());

  ToolAnswer failed = bind_request(&read_request, &failing_body)(sheet, ctx);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "disk full");

  // A MissingArgument keeps going to the pipeline, which words it.
  ToolAnswer missing = answered(std::unexpected(Error::of(MissingArgument{"schematic"})));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find<MissingArgument>(), nullptr);
}

TEST(Binding, TheReaderSeesAnObjectAndTheBodyItsViewOfTheContext) {
  tolvane::test::ToolCall frame({});
  const auto& ctx = frame.shared();
  // Null arguments and an array both reach the reader as an empty object, while an object arrives
  // unchanged. Readers can therefore look up keys without first checking what they were given.
  EXPECT_EQ(text_of(bind_request(&read_all, &echo_body)(json(nullptr), ctx)), "{}");
  EXPECT_EQ(text_of(bind_request(&read_all, &echo_body)(json::array({1}), ctx)), "{}");
  EXPECT_EQ(text_of(bind_request(&read_all, &echo_body)(json{{"a", 1}}, ctx)), R"({"a":1})");
  EXPECT_EQ(text_of(bind_request(&read_all, &named_body, &named_of)(json(nullptr), ctx)),
            R"({"args":{},"view":"view"})");
}

TEST(Binding, ARequestThatCannotBeReadIsRefusedBeforeTheBody) {
  tolvane::test::ToolCall frame({});
  const auto& ctx = frame.shared();
  // The counter goes to zero before the handler runs; the good request raises it to 1, and the
  // refused one must leave it there, which proves that the body was not entered.
  g_request_bodies = 0;
  ToolHandler handler = bind_request(&read_request, &request_body);
  EXPECT_EQ(text_of(handler(json{{"sheet", "a.kicad_sch"}}, ctx)), R"({"sheet":"a.kicad_sch"})");
  EXPECT_EQ(g_request_bodies, 1);
  ToolAnswer refused = handler(json{{"sheet", 3}}, ctx);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->is_error);
  EXPECT_EQ(text_of(refused), text_of(invalid_argument_result("sheet", "missing or not a string")));
  EXPECT_EQ(g_request_bodies, 1);
  EXPECT_EQ(text_of(bind_request(&read_request, &request_view_body, &named_of)(json{{"sheet", "s"}}, ctx)),
            R"({"sheet":"s","view":"view"})");
}

TEST(Binding, AToolNotBuiltSaysSoAndTouchesNothing) {
  tolvane::test::ToolCall frame({});
  const auto& ctx = frame.shared();
  ToolAnswer answer = not_built_tool("route_board")(json::object(), ctx);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(text_of(answer), text_of(tool_not_available_result("route_board")));
}

TEST(Binding, ThePipelineAnswersARefusalThatReachedItAsItsValue) {
  // The static makes the registration happen once in the process, even if the test is run
  // repeatedly. It comes before the frame below, which asks for the toolset by this name.
  static const bool registered = [] {
    register_extra_toolset_for_testing(
        "test_refusal_net",
        {make_tool("t_refuse_raw", "refuses past any binder", json{{"type", "object"}},
                   [](const json&, std::shared_ptr<ServerContext>) -> ToolAnswer {
                     return std::unexpected(with_outcome(
                         refuse_with_body(json{{"applied", 0}}).context("while planning"),
                         outcome_build(OutcomeStatus::Failed, "t", "file", 1, 0, 1, std::nullopt)));
                   })});
    return true;
  }();
  ASSERT_TRUE(registered);
  tolvane::test::ToolCall frame({"test_refusal_net"});
  const auto& ctx = frame.shared();
  CallToolResult answer = frame.call("t_refuse_raw");
  EXPECT_TRUE(answer.is_error);
  ASSERT_NE(answer.first_text(), nullptr);
  // The outcome is merged into the refusal's own body, with keys sorted at both levels. The
  // context 'while planning' belongs to the failure and does not show in the answer.
  EXPECT_EQ(*answer.first_text(),
            R"({"applied":0,"outcome":{"completed":0,"failed":1,"requested":1,"retry":null,"source":"file","status":"failed","target":"t"}})");
  auto recent = ctx->observability->recent(1);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].status, CallStatus::Error);
  // The body has no error object that could name a kind, and the call is recorded under
  // 'handler_error'. The size is asserted first because the record is read by index.
  EXPECT_EQ(recent[0].error_kind, std::optional<std::string>("handler_error"));
}

}  // namespace
}  // namespace tolvane::core
