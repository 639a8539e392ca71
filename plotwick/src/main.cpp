// plotwick: the desktop viewer. Reads its command line into the viewer's
// state and shows the window until it is closed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/shell.hpp"
#include "plotwick/sheets.hpp"
#include "plotwick/state.hpp"

int main(int argc, char** argv) {
  using namespace tolvane::plotwick;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const CommandLine line = parse_command_line(args);
  if (line.help) {
    const std::string text = usage_text();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  // Folders of viewers that ended without removing theirs (killed, crashed).
  remove_stale_viewer_temp_dirs();
  int status = run_viewer_window(make_viewer_state(line));
  // A command or a watch loop may still be running (kicad-cli has no time
  // limit); the process ends without waiting for them or tearing down the
  // state they use.
  std::fflush(nullptr);
  std::quick_exit(status);
}
