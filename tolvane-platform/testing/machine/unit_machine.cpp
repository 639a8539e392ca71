// Every unit test program starts on a machine of its own making, whatever is
// installed or set where it runs: KiCad's environment variables (the library
// folders of KICAD<major>_*_DIR, the API socket and token a process started by
// KiCad inherits, the third-party folders) are removed, and the home and
// configuration folders are the build's test home. A test that needs any of
// them sets its own.
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

extern char** environ;

namespace {

bool start_on_a_machine_of_its_own() {
  std::vector<std::string> kicad_names;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    if (text.starts_with("KICAD")) kicad_names.push_back(text.substr(0, text.find('=')));
  }
  for (const auto& name : kicad_names) ::unsetenv(name.c_str());
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) ::unsetenv(name);
  ::setenv("HOME", TOLVANE_TEST_HOME, 1);
  return true;
}

[[maybe_unused]] const bool unit_machine_ready = start_on_a_machine_of_its_own();

}  // namespace
