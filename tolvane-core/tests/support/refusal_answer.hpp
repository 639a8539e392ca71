// The answer a client gets for a failure that carries a Refusal, for tests
// that call an engine or a body directly; a failure that carries none fails
// the test and answers its description as a plain text.
#pragma once

#include <gtest/gtest.h>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::test {

inline core::CallToolResult answer_of(const Error& failure) {
  if (const core::Refusal* refusal = core::refusal_of(failure)) return core::refusal_answer(*refusal);
  ADD_FAILURE() << "not a refusal: " << failure.describe();
  return core::error_text_result(failure.describe());
}

}  // namespace tolvane::test
