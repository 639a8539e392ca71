// The unit test programs above the platform see no KiCad installation: a test
// that needs one makes it in a folder and stands it in through
// set_kicad_install_roots_for_testing.
#include "tolvane_core/kicad/kicad_install.hpp"

namespace {

[[maybe_unused]] const bool no_kicad_installed = [] {
  tolvane::core::set_kicad_install_roots_for_testing(tolvane::core::KicadInstallRoots{});
  return true;
}();

}  // namespace
