// Every unit test program starts on a machine of its own making, whatever is
// installed or set where it runs: KiCad's environment variables (the library
// folders of KICAD<major>_*_DIR, the API socket and token a process started by
// KiCad inherits, the third-party folders) are removed, and the home and
// configuration folders are the build's test home. A test that needs any of
// them sets its own.
#include <cstdlib>
#include <string>
#include <vector>

#include "tolvane_testing/support.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace {

bool start_on_a_machine_of_its_own() {
  std::vector<std::string> kicad_names;
#ifdef _WIN32
  char** entries = _environ;
#else
  char** entries = environ;
#endif
  for (char** entry = entries; entry && *entry; ++entry) {
    std::string text(*entry);
    if (text.starts_with("KICAD")) kicad_names.push_back(text.substr(0, text.find('=')));
  }
  for (const auto& name : kicad_names) tolvane::test::set_env_var(name, nullptr);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) tolvane::test::set_env_var(name, nullptr);
  tolvane::test::set_env_var("HOME", TOLVANE_TEST_HOME);
  return true;
}

[[maybe_unused]] const bool unit_machine_ready = start_on_a_machine_of_its_own();

}  // namespace
