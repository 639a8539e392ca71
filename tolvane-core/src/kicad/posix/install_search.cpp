// Where KiCad is installed and keeps its configuration on Linux.
#include "tolvane_core/kicad/kicad_install.hpp"

#include <system_error>

#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {

InstallSearch system_install_search() {
  InstallSearch s;
  s.registry = &system_install_registry();
  s.versioned_bases = {"/opt/kicad"};
  s.base_roots = {"/usr", "/usr/local", "/opt/kicad"};
  return s;
}

// A value of XDG_CONFIG_HOME that is relative or not valid UTF-8 is treated as unset. So /cfg
// gives /cfg/kicad, while cfg falls through to .config/kicad under the home folder, or under the
// temporary folder when no home is known. The folder is not created here.
fs::path kicad_config_base() {
  fs::path config;
  if (auto x = platform::env_nonempty("XDG_CONFIG_HOME");
      x && text::is_valid_utf8(*x) && platform::utf8_path(*x).is_absolute())
    config = platform::utf8_path(*x);
  else if (auto h = platform::home_dir())
    config = *h / ".config";
  else
    config = platform::temp_dir() / ".config";
  fs::path base = config / "kicad";
  return base;
}

}  // namespace tolvane::core
