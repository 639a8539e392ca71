// A refusal carried by an Error is answered byte for byte as the result
// builders answer it, in each of its forms, outcome and bytes that are not
// UTF-8 included.
#include <gtest/gtest.h>

#include <string>

#include "tolvane_core/tool/outcome.hpp"
#include "tolvane_core/tool/result_records.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/tool/tool_result.hpp"

namespace tolvane::core {
namespace {

CallToolResult answer_of(const Error& failure) {
  const Refusal* refusal = refusal_of(failure);
  EXPECT_NE(refusal, nullptr);
  return refusal ? refusal_answer(*refusal) : CallToolResult{};
}

// Item by item and byte for byte: a text need not be UTF-8 (an error text
// keeps what the OS said), which the wire form replaces only when written.
void expect_same(const CallToolResult& actual, const CallToolResult& expected) {
  EXPECT_TRUE(actual.is_error);
  EXPECT_EQ(actual.is_error, expected.is_error);
  ASSERT_EQ(actual.content.size(), expected.content.size());
  for (std::size_t i = 0; i < actual.content.size(); ++i) {
    EXPECT_EQ(actual.content[i].type, expected.content[i].type);
    EXPECT_EQ(actual.content[i].text, expected.content[i].text);
  }
}

TEST(Refusal, EachFormAnswersWhatItsBuilderAnswers) {
  const std::string bad_bytes = "cannot open '\xff\xfe.kicad_sch'";
  struct Case {
    const char* name;
    Error refusal;
    CallToolResult expected;
  };
  const json body{{"refused", true}, {"reasons", json::array({"b", "a"})}, {"count", 0.0}};
  Case cases[] = {
      {"structured", refuse(ToolError::file_not_found("/p/a.kicad_sch"), "File not found: /p/a.kicad_sch"),
       tool_error_result(ToolError::file_not_found("/p/a.kicad_sch"), "File not found: /p/a.kicad_sch")},
      {"structured, not UTF-8", refuse(ToolError::handler_error(bad_bytes), "Tool error: " + bad_bytes),
       tool_error_result(ToolError::handler_error(bad_bytes), "Tool error: " + bad_bytes)},
      {"argument", refuse_argument("width", "must be positive"), invalid_argument_result("width", "must be positive")},
      {"argument, not UTF-8", refuse_argument("name", bad_bytes), invalid_argument_result("name", bad_bytes)},
      {"text", refuse_text("Nothing to do: the sheet has no symbols"),
       error_text_result("Nothing to do: the sheet has no symbols")},
      {"text, not UTF-8", refuse_text(bad_bytes), error_text_result(bad_bytes)},
      {"body", refuse_with_body(body), [&] {
         CallToolResult r = json_text_result(body);
         r.is_error = true;
         return r;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same(answer_of(c.refusal), c.expected);
  }
}

TEST(Refusal, AnOutcomeIsAttachedAsTheOldBuildersAttachedIt) {
  const json outcome = outcome_build(OutcomeStatus::Failed, "/p/a.kicad_sch", "file", 3, 0, 3,
                                     outcome_retry_guidance_refused());
  expect_same(answer_of(with_outcome(refuse(ToolError::stale_target("R1", "moved"), "R1 moved"), outcome)),
              outcome_attach(tool_error_result(ToolError::stale_target("R1", "moved"), "R1 moved"), outcome));
  expect_same(answer_of(with_outcome(refuse_with_body(json{{"applied", 0}}), outcome)), [&] {
    CallToolResult r = json_text_result(json{{"applied", 0}});
    r.is_error = true;
    return outcome_attach(std::move(r), outcome);
  }());
  // A plain text holds no object to add it to, as before.
  expect_same(answer_of(with_outcome(refuse_text("refused"), outcome)),
              outcome_attach(error_text_result("refused"), outcome));
}

TEST(Refusal, TheErrorSaysWhatIsRefusedAndKeepsItsPlaceInAChain) {
  EXPECT_EQ(refuse_argument("x", "must be a number").message(), "Argument 'x' is invalid: must be a number");
  EXPECT_EQ(refuse_text("no").message(), "no");
  EXPECT_EQ(refuse_with_body(json{{"b", 1}, {"a", 2}}).message(), R"({"a":2,"b":1})");

  // Found under a context another layer added, and an outcome given there
  // reaches the answer while the chain keeps every message.
  Error wrapped = refuse_text("locked").context("while replacing the sheet");
  ASSERT_NE(refusal_of(wrapped), nullptr);
  EXPECT_EQ(refusal_of(wrapped)->message, "locked");
  Error attached = with_outcome(wrapped, json{{"status", "failed"}});
  ASSERT_NE(refusal_of(attached), nullptr);
  EXPECT_TRUE(refusal_of(attached)->outcome.has_value());
  EXPECT_EQ(attached.describe(), "while replacing the sheet: locked");

  // Any other failure carries none and is left as it is.
  Error plain("disk full");
  EXPECT_EQ(refusal_of(plain), nullptr);
  EXPECT_EQ(with_outcome(plain, json::object()).describe(), "disk full");
}

}  // namespace
}  // namespace tolvane::core
