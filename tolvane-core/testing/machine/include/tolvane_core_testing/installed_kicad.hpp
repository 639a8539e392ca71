// A KiCad installation of a test's own making (folders holding `bin` and
// `share/kicad`) stands in for the machine's until the end of the scope; then
// the test program sees no installation again.
#pragma once

#include <utility>

#include "tolvane_core/kicad/kicad_install.hpp"

namespace tolvane::test {

class InstalledKicad {
 public:
  explicit InstalledKicad(core::KicadInstallRoots roots) {
    core::set_kicad_install_roots_for_testing(std::move(roots));
  }
  ~InstalledKicad() { core::set_kicad_install_roots_for_testing(core::KicadInstallRoots{}); }
  InstalledKicad(const InstalledKicad&) = delete;
  InstalledKicad& operator=(const InstalledKicad&) = delete;
};

}  // namespace tolvane::test
