// Opening the loaded design in the KiCad application.
#include "plotwick/commands.hpp"
#include "plotwick/state.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace fs = std::filesystem;

namespace tolvane::plotwick {
namespace {

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);  // a failed test counts as "not there"
}

}  // namespace

Status open_in_kicad(ViewerState& state) {
  const auto root = state.root_file.get();
  if (!root) return fail("No schematic loaded");
  const auto active = state.active_file.get();
  const fs::path fallback = active ? *active : *root;

  fs::path project = *root;
  project.replace_extension("kicad_pro");
  const fs::path document = entry_exists(project) ? project : fallback;

  // KiCad keeps "~<name>.lck" beside a document while one of its windows has
  // it open; a second window on the same document would fight the first.
  const std::string name = platform::path_bytes(document.filename());
  const fs::path folder = document.has_parent_path() ? document.parent_path() : fs::path(".");
  if (entry_exists(folder / ("~" + name + ".lck")))
    return fail("'" + name +
                "' is already open in another KiCAD window — switch to that window instead of opening a new "
                "one.");

  platform::ProcessSpec spec;
  spec.program = kicad_program(state.kicad_cli.get(), core::kicad_install_roots());
  spec.args = {platform::path_bytes(document)};
  if (auto started = platform::launch_independent(spec); !started) {
    const auto* f = started.error().find<platform::SpawnFailure>();
    return fail("Failed to launch KiCAD: " + (f ? f->text : started.error().message()));
  }
  return {};
}

}  // namespace tolvane::plotwick
