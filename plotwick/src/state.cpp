/*
 * Turns the command line into the viewer's starting state and takes that state down again.
 * Arguments are parsed into a CommandLine, the drawing program is settled from it, and both go
 * into a new ViewerState; no design is opened here. Background loops run on detached threads, and
 * a field whose lock was left by a failure ends the process.
 */
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "plotwick/app.hpp"
#include "plotwick/state.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::plotwick {

void poisoned_field(const char* field) {
  std::fprintf(stderr, "plotwick: the lock of the viewer state's %s was left by a failure; its value cannot be trusted\n",
               field);
  std::abort();
}

// A thread that cannot be started is reported as false. A started one is never joined, so the body
// must own or share whatever it uses.
bool AppHandle::start_loop(std::move_only_function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--kicad-cli") {
      // The next argument is taken whatever it looks like, so "--help" here is a value. As the
      // last argument, the option drops an earlier choice.
      if (i + 1 < args.size()) out.kicad_cli = args[++i];
      else out.kicad_cli.reset();
    } else if (a == "-h" || a == "--help") {
      out.help = true;
    } else if (a.starts_with("-")) {
      // Options other than --kicad-cli take no value: the next argument is
      // read on its own.
    } else {
      out.startup_file = a;
    }
  }
  return out;
}

std::string usage_text() {
  return "plotwick [--kicad-cli <path>] [<file>.kicad_sch]\n\n"
         "Shows a KiCad schematic design sheet by sheet, as kicad-cli draws each\n"
         "sheet, and follows its files as they are saved. A .kicad_sch file dropped\n"
         "on the window opens instead.\n\n"
         "OPTIONS:\n"
         "  --kicad-cli <path>       The kicad-cli program that draws the sheets\n"
         "                           (default: the kicad-cli found on PATH or in\n"
         "                           KiCad's installation folders)\n"
         "  -h, --help               This message\n";
}

// An empty choice counts as none. The bare name is the last resort, which leaves a missing program
// to show up when it is run.
std::string choose_kicad_cli(const std::optional<std::string>& given, const core::KicadInstallRoots& roots) {
  if (given && !given->empty()) return *given;
  if (auto found = core::locate_kicad_cli("kicad-cli", roots)) return platform::path_bytes(*found);
  return "kicad-cli";
}

std::string choose_kicad_cli(const std::optional<std::string>& given) {
  return choose_kicad_cli(given, core::kicad_install_roots());
}

std::filesystem::path kicad_program(const std::string& kicad_cli, const core::KicadInstallRoots& roots) {
  if (auto found = core::locate_kicad_exe("kicad", kicad_cli, roots)) return *found;
  return "kicad";
}

std::unique_ptr<ViewerState> make_viewer_state(const CommandLine& command_line) {
  return std::make_unique<ViewerState>(command_line.startup_file, choose_kicad_cli(command_line.kicad_cli));
}

void shut_down_viewer(ViewerState& state) {
  state.watcher.set(nullptr);
  remove_viewer_temp_dir();
}

}  // namespace tolvane::plotwick
