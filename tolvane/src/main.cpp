// Program entry: classify the arguments, then help, version, a one-shot
// command, or serving. Every failure reaching here becomes one error report on
// standard error and exit status 1.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.hpp"
#include "install/client_install.hpp"
#include "install/guidance.hpp"
#include "install/setup.hpp"
#include "startup.hpp"
#include "transaction_cli.hpp"
#include "tolvane_core/tool/version.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace {

using namespace tolvane;

Status run_command(const std::string& word, const std::vector<std::string>& rest) {
  if (word == "init" || word == "uninstall" || word == "status") {
    TOLVANE_ASSIGN_OR_RETURN(auto client, parse_client_option(rest, std::nullopt));
    if (word == "init") return install::install_for_client(client);
    if (word == "status") return install::report_install_status(client);
    return install::uninstall_for_client(client);
  }
  if (word == "hook" || word == "skill") {
    // Only the first argument counts; the empty name is an unknown one.
    const std::string name = rest.empty() ? std::string() : rest.front();
    if (word == "hook") return install::print_hook_response(name);
    install::print_guidance(name);
    return ok();
  }
  if (word == "transaction") return run_transaction_command(rest);
  return fail("unknown command '" + word + "'");
}

Status serving_road(const std::vector<std::string>& args) {
  // The terminal is tested before any option is read: from a console the
  // rest of the command line does not matter.
  if (platform::stdin_is_console()) return install::first_time_setup();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  TOLVANE_TRY(parse_client_option(rest, std::string("--config")));
  std::optional<std::filesystem::path> config;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--config") {
      if (i + 1 < rest.size()) config = platform::utf8_path(rest[i + 1]);
      break;
    }
  }
  return serve(config);
}

}  // namespace

int main(int argc, char** argv) {
  platform::binary_standard_streams();
  std::vector<std::string> args = platform::program_arguments(argc, argv);
  ArgAction action = classify_args(args);
  Status result;
  switch (action.kind) {
    case ArgAction::Kind::Help:
      print_usage(action.topic);
      break;
    case ArgAction::Kind::Version:
      std::printf("tolvane %s\n", core::kTolvaneVersion);
      break;
    case ArgAction::Kind::Command:
      result = run_command(action.command, std::vector<std::string>(args.begin() + 2, args.end()));
      break;
    case ArgAction::Kind::Serve:
      result = serving_road(args);
      break;
  }
  std::fflush(stdout);
  if (!result) {
    std::string report = error_report(result.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  return 0;
}
