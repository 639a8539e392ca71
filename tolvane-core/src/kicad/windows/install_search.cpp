// Where KiCad is installed and keeps its configuration on Windows.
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
  std::vector<fs::path> roots;
  auto add = [&](const fs::path& p) {
    for (const auto& q : roots)
      if (q == p) return;
    roots.push_back(p);
  };
  if (auto v = platform::env("LOCALAPPDATA")) roots.push_back(platform::utf8_path(*v) / "Programs" / "KiCad");
  if (auto v = platform::env("ProgramFiles")) roots.push_back(platform::utf8_path(*v) / "KiCad");
  if (auto v = platform::env("ProgramFiles(x86)")) roots.push_back(platform::utf8_path(*v) / "KiCad");
  for (const char* usual : {R"(C:\Program Files\KiCad)", R"(C:\KiCad)", R"(D:\KiCad)", R"(D:\Program Files\KiCad)"})
    add(platform::utf8_path(usual));
  s.versioned_bases = roots;
  s.base_roots = roots;
  return s;
}

fs::path kicad_config_base() {
  // APPDATA unset or not valid text counts as empty: the folder is then
  // relative to the working folder.
  std::string appdata = platform::env("APPDATA").value_or("");
  if (!text::is_valid_utf8(appdata)) appdata.clear();
  fs::path base = platform::utf8_path(appdata) / "kicad";
  return base;
}

}  // namespace tolvane::core
