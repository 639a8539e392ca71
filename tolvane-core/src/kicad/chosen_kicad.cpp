#include "tolvane_core/kicad/chosen_kicad.hpp"

#include <charconv>
#include <mutex>
#include <set>
#include <utility>

#include "tolvane_core/kicad/cli/runner.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

std::optional<KicadRelease> release_of(const fs::path& program) {
  auto version = cli::installed_kicad_cli_version(platform::path_bytes(program));
  if (!version) return std::nullopt;
  return KicadRelease{version->major, version->text};
}

std::mutex chosen_mu;
std::string chosen_setting = "kicad-cli";
std::optional<fs::path> chosen_share;
std::optional<ChosenKicad> injected_kicad;
std::optional<std::optional<int>> injected_major;
// The chosen setting's answer, once resolved: library lookups ask for it
// per table row, and each resolution searches PATH.
std::optional<std::pair<std::string, ChosenKicad>> resolved_chosen;

// The releases whose path variables a table's text names (`${KICAD<n>_`).
void add_named_majors(std::string_view text, std::set<int>& majors) {
  constexpr std::string_view kOpen = "${KICAD";
  for (std::size_t at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at + 1)) {
    const char* const digits = text.data() + at + kOpen.size();
    const char* const end = text.data() + text.size();
    int major = 0;
    auto [next, ec] = std::from_chars(digits, end, major);
    if (ec == std::errc() && next != end && *next == '_' && major > 0) majors.insert(major);
  }
}

}  // namespace

bool ChosenKicad::share_of_another_release() const {
  if (!share_setting || !share_major || !major || *share_major == *major) return false;
  // A development build ("9.99.0") already names its libraries with the
  // variables of the release it leads to.
  const std::size_t dot = version_text.find('.');
  int minor = 0;
  const bool development =
      dot != std::string::npos &&
      std::from_chars(version_text.data() + dot + 1, version_text.data() + version_text.size(), minor).ec ==
          std::errc() &&
      minor == 99;
  return !(development && *share_major == *major + 1);
}

std::optional<int> share_folder_major(const fs::path& share) {
  std::set<int> majors;
  for (const char* table : {"sym-lib-table", "fp-lib-table"}) {
    auto text = platform::read_file(share / "template" / table);
    if (text) add_named_majors(*text, majors);
  }
  if (majors.size() != 1) return std::nullopt;
  return *majors.begin();
}

ChosenKicad resolve_chosen_kicad(std::string_view kicad_cli, const KicadInstallRoots& roots,
                                 const KicadReleaseReader& read_release, const std::optional<fs::path>& share_setting) {
  ChosenKicad chosen;
  chosen.share_setting = share_setting;
  const fs::path given = platform::utf8_path(text::trim_unicode(kicad_cli));
  // A path that names nothing chooses no KiCad rather than another one: the
  // runner then fails on that path, and every answer says so.
  if (given.is_absolute()) {
    if (platform::is_regular_file(given)) chosen.program = given;
  } else {
    chosen.program = locate_kicad_cli(kicad_cli, roots);
  }
  if (!chosen.program) return chosen;
  if (read_release) {
    if (auto release = read_release(*chosen.program)) {
      chosen.major = release->major;
      chosen.version_text = release->text;
    }
  }
  const fs::path bin = chosen.program->parent_path();
  if (text::ascii_lower(platform::path_bytes(bin.filename())) == "bin") chosen.install_root = bin.parent_path();
  // The setting names the share folder of a KiCad that is not laid out as
  // an installation (its program a wrapper, or a prefix of its own): it
  // stands alone, so that a folder beside the wrapper never mixes in.
  if (share_setting) {
    chosen.share_major = share_folder_major(*share_setting);
    if (!chosen.share_of_another_release()) push_existing_unique_dir(chosen.stock_roots, *share_setting);
  } else if (chosen.install_root) {
    push_existing_unique_dir(chosen.stock_roots, *chosen.install_root / "share" / "kicad");
  }
  return chosen;
}

ChosenKicad kicad_chosen_by(std::string_view kicad_cli) {
  std::optional<fs::path> share;
  {
    std::lock_guard lock(chosen_mu);
    share = chosen_share;
  }
  // The kicad-cli runner reads each program's release once and remembers it.
  return resolve_chosen_kicad(kicad_cli, kicad_install_roots(), release_of, share);
}

void choose_kicad(std::string kicad_cli, std::optional<fs::path> share_dir) {
  std::lock_guard lock(chosen_mu);
  chosen_setting = std::move(kicad_cli);
  chosen_share = std::move(share_dir);
  resolved_chosen.reset();
}

ChosenKicad chosen_kicad() {
  std::string setting;
  {
    std::lock_guard lock(chosen_mu);
    if (injected_kicad) return *injected_kicad;
    if (resolved_chosen && resolved_chosen->first == chosen_setting) return resolved_chosen->second;
    setting = chosen_setting;
  }
  // Resolved outside the lock (reading the release runs the program); two
  // first calls at once reach the same answer.
  ChosenKicad chosen = kicad_chosen_by(setting);
  std::lock_guard lock(chosen_mu);
  resolved_chosen.emplace(setting, chosen);
  return chosen;
}

void set_chosen_kicad_for_testing(std::optional<ChosenKicad> kicad) {
  std::lock_guard lock(chosen_mu);
  injected_kicad = std::move(kicad);
}

std::optional<int> chosen_kicad_major() {
  {
    std::lock_guard lock(chosen_mu);
    if (injected_major) return *injected_major;
  }
  return chosen_kicad().major;
}

void set_chosen_kicad_major_for_testing(std::optional<int> major) {
  std::lock_guard lock(chosen_mu);
  injected_major = major;
}

void clear_chosen_kicad_major_for_testing() {
  std::lock_guard lock(chosen_mu);
  injected_major.reset();
}

}  // namespace tolvane::core
