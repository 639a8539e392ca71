// A KiCad configuration of the test's own for the library tests: the user's
// KiCad folder under a temporary XDG_CONFIG_HOME (APPDATA on Windows), and the KICAD<major>_*_DIR
// variables cleared, so that only what a test sets is found.
#pragma once

#include <list>
#include <string>

#include "cli_support.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"

namespace library_test {

namespace fs = std::filesystem;
using cli_test::EnvGuard;
using cli_test::TempFolder;
using cli_test::write_file;

inline fs::path library_fixtures() { return fs::path(TOLVANE_TEST_FIXTURES) / "library"; }

class KicadConfig {
 public:
  KicadConfig() {
    vars_.emplace_back("XDG_CONFIG_HOME", (dir_ / "config").c_str());
#ifdef _WIN32
    // KiCad's folder on Windows is %APPDATA%\kicad.
    vars_.emplace_back("APPDATA", (dir_ / "config").c_str());
#endif
    for (const char* major : {"10", "9", "8"})
      for (const char* kind : {"FOOTPRINT", "SYMBOL", "3DMODEL"})
        vars_.emplace_back(std::string("KICAD") + major + "_" + kind + "_DIR", nullptr);
    fs::create_directories(config());
  }
  // Later changes are undone first, so a variable set twice gets its
  // original value back.
  ~KicadConfig() {
    while (!vars_.empty()) vars_.pop_back();
  }
  KicadConfig(const KicadConfig&) = delete;
  KicadConfig& operator=(const KicadConfig&) = delete;

  // KiCad's user configuration folder (the 10.0 one, which exists).
  fs::path config() const { return dir_ / "config/kicad/10.0"; }
  const fs::path& root() const { return dir_.path(); }
  fs::path operator/(const fs::path& p) const { return dir_ / p; }

  // Sets a variable for the rest of the test (a null value removes it).
  void set(const std::string& name, const char* value) { vars_.emplace_back(name, value); }
  void set(const std::string& name, const fs::path& value) { vars_.emplace_back(name, value.c_str()); }

  // An empty folder (with its parents).
  fs::path folder(const fs::path& rel) const {
    fs::create_directories(dir_ / rel);
    return dir_ / rel;
  }
  // A file with the text (with its folders).
  fs::path file(const fs::path& rel, const std::string& text = "") const {
    write_file(dir_ / rel, text);
    return dir_ / rel;
  }

 private:
  TempFolder dir_;
  std::list<EnvGuard> vars_;
};

// One table entry in KiCad's own layout; the uri quoted as KiCad writes it (a
// Windows path's '\' doubled).
inline std::string lib_line(const std::string& name, const std::string& uri, const std::string& type = "KiCad") {
  std::string quoted;
  for (char c : uri) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return "\t(lib (name \"" + name + "\")(type \"" + type + "\")(uri \"" + quoted + "\")(options \"\")(descr \"\"))\n";
}
inline std::string fp_table(const std::string& lines) { return "(fp_lib_table\n\t(version 7)\n" + lines + ")\n"; }
inline std::string sym_table(const std::string& lines) { return "(sym_lib_table\n\t(version 7)\n" + lines + ")\n"; }

}  // namespace library_test
