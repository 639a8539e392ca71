// What the editor_navigation tests share: a server context with the toolset
// loaded, calls through the pipeline or straight into a handler (past the
// schema, so the handler's own refusals show), and the shape of a refusal.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "test_support.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tool_call.hpp"

namespace tolvane::core::nav_test {

class NavigationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.emplace(std::initializer_list<std::string_view>{"editor_navigation"});
  }

  // A call through the pipeline with KiCad's IPC address set to `address`.
  CallToolResult call_at(const std::string& name, json args, const std::string& address) {
    tools_->context().options.ipc_address = address;
    return tools_->call(name, std::move(args));
  }

  // The handler alone, as a client that bypassed the schema would reach it.
  CallToolResult direct(const std::string& name, const json& args, const std::string& address = {}) {
    tools_->context().options.ipc_address = address;
    for (const auto& tool : editor_navigation_tools()) {
      if (tool.name != name) continue;
      auto r = (*tool.handler)(args, tools_->shared());
      if (!r) ADD_FAILURE() << name << " failed: " << r.error().describe();
      return r ? *r : CallToolResult{};
    }
    ADD_FAILURE() << "no tool " << name;
    return {};
  }

  static json body(const CallToolResult& r) {
    const std::string* text = r.first_text();
    if (text == nullptr) return nullptr;
    return json::parse(*text);
  }

  static void expect_refusal(const CallToolResult& r, const json& error, const std::string& message) {
    ASSERT_TRUE(r.is_error) << (r.first_text() ? *r.first_text() : "");
    json b = body(r);
    EXPECT_EQ(b["error"], error) << b.dump();
    EXPECT_EQ(b["message"], message);
  }

  test::TempDir dir_;
  test::ScopedEnv socket_{"KICAD_API_SOCKET", std::nullopt};
  test::ScopedEnv token_{"KICAD_API_TOKEN", std::nullopt};
  std::optional<::tolvane::test::ToolCall> tools_;
};

inline json editor_unavailable(const std::string& reason) {
  return {{"kind", "editor_unavailable"}, {"editor", "configured_endpoint"}, {"reason", reason}};
}
inline std::string editor_unavailable_message(const std::string& reason) {
  return "KiCad editor state is unavailable: " + reason + ".";
}

}  // namespace tolvane::core::nav_test
