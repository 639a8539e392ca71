// The answer a client gets for a failure that carries a Refusal, for tests
// that call an engine or a body directly; a failure that carries none fails
// the test and answers its description as a plain text.
#pragma once

#include <gtest/gtest.h>

#include <type_traits>

#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::test {

inline core::CallToolResult answer_of(const Error& failure) {
  if (const core::Refusal* refusal = core::refusal_of(failure)) return core::refusal_answer(*refusal);
  ADD_FAILURE() << "not a refusal: " << failure.describe();
  return core::error_text_result(failure.describe());
}

// A body run as its table row runs it, for tests that hand it arguments past
// the schema or a context of their own: the request read from `args` first,
// and a refusal from either answered as the value the handler gives.
template <typename Request, typename Ctx>
Result<core::CallToolResult> run_body(Result<Request> (*read)(const core::json&),
                                      core::ToolAnswer (*body)(const Request&, const Ctx&), const core::json& args,
                                      const std::type_identity_t<Ctx>& context) {
  auto request = read(args);
  if (!request) return core::answered(std::unexpected(std::move(request).error()));
  return core::answered(body(*request, context));
}

}  // namespace tolvane::test
