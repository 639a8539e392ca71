// The first-time setup screen: what a user sees who starts the program by
// hand from a terminal. It installs the guidance for Claude and prints the
// entry to paste into Claude's MCP configuration, then waits for Enter.
#include "install/setup.hpp"

#include "install/client_install.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/stream.hpp"

namespace tolvane::install {

std::string setup_banner() {
  const std::string rule(43, '=');
  return rule + "\n  Tolvane v" + std::string(kGuidanceVersion) + "\n  First-time Setup\n" + rule + "\n\n";
}

std::string setup_instructions(std::string_view executable) {
  const std::string dashes(43, '-');
  // A JSON string, so that the snippet pastes as valid JSON whatever the path holds.
  const std::string quoted = core::json(std::string(executable)).dump();
  return "\n" + dashes + "\nAdd this to your Claude MCP config:\n" + dashes + "\n\n" +
         "  \"tolvane\": {\n"
         "    \"command\": " + quoted + ",\n"
         "    \"env\": { \"TOLVANE_LOG\": \"info\" }\n"
         "  }\n"
         "\n"
         "Config locations:\n"
         "  Claude Code CLI: claude mcp add tolvane -- " + std::string(executable) + "\n"
         "  Claude Code:    .mcp.json in your project root\n"
         "\n"
         "After editing the config, restart Claude.\n"
         "\n"
         "Press Enter to close...\n";
}

Status run_first_time_setup(const InstallEnv& env, const std::function<void()>& wait_for_enter) {
  env.out(setup_banner());
  TOLVANE_TRY(install_guidance(GuidanceClient::Claude, env));
  TOLVANE_TRY(env.executable);
  env.out(setup_instructions(*env.executable));
  if (wait_for_enter) wait_for_enter();
  return ok();
}

Status first_time_setup() {
  TOLVANE_ASSIGN_OR_RETURN(auto env, default_install_env());
  return run_first_time_setup(env, [] {
    const auto in = platform::standard_input();
    char c = 0;
    for (;;) {
      auto n = platform::read_stream(in, &c, 1);
      if (!n || *n == 0 || c == '\n') return;
    }
  });
}

}  // namespace tolvane::install
