// The unit test programs above the platform see no KiCad installation: a test
// that needs one makes it in a folder and stands it in through
// set_kicad_install_roots_for_testing. No KiCad is found either, so the user's
// KiCad configuration folder is chosen by the folders alone (a test that
// needs a found KiCad or template tables stands in a search of its own).
#include "tolvane_core/kicad/chosen_kicad.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"

namespace {

[[maybe_unused]] const bool no_kicad_installed = [] {
  tolvane::core::set_kicad_install_roots_for_testing(tolvane::core::KicadInstallRoots{});
  tolvane::core::set_found_kicad_major_for_testing(std::nullopt);
  tolvane::core::set_chosen_kicad_for_testing(tolvane::core::ChosenKicad{});
  return true;
}();

}  // namespace
