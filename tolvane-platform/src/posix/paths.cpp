#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/utf8_path.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace tolvane::platform {

fs::path utf8_path(std::string_view text) { return fs::path(std::string(text)); }

std::string path_bytes(const fs::path& path) { return path.native(); }

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<fs::path> home_dir() {
  if (auto h = env_nonempty("HOME"); h && fs::path(*h).is_absolute()) return fs::path(*h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

namespace {
fs::path xdg_folder(const char* variable, const char* fallback_under_home) {
  if (auto v = env_nonempty(variable); v && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto h = home_dir()) return *h / fallback_under_home;
  // No home at all: keep the folder absolute rather than under the working folder.
  return temp_dir() / fallback_under_home;
}
}  // namespace

fs::path app_state_dir() {
  if (auto a = env_nonempty("APPDATA")) return fs::path(*a) / "tolvane";
  return xdg_folder("XDG_CONFIG_HOME", ".config") / "tolvane";
}

fs::path temp_dir() {
  if (auto t = env_nonempty("TMPDIR"); t && fs::path(*t).is_absolute()) return fs::path(*t);
  return fs::path("/tmp");
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  // Linux names a running file that has been unlinked "<path> (deleted)";
  // a rebuild or an update writes a new file under the old name, which is
  // the executable's path still.
  constexpr std::string_view kDeleted = " (deleted)";
  std::string text = p.native();
  if (text.ends_with(kDeleted) && !fs::exists(p, ec)) text.resize(text.size() - kDeleted.size());
  return fs::path(std::move(text));
}

bool executable_replaced_on_disk() {
  // /proc/self/exe leads to the image this process runs, whatever now
  // stands at its path.
  struct stat running {};
  if (::stat("/proc/self/exe", &running) != 0) return false;
  const auto path = executable_path();
  if (!path) return false;
  struct stat on_disk {};
  if (::stat(path->c_str(), &on_disk) != 0) return true;
  return running.st_dev != on_disk.st_dev || running.st_ino != on_disk.st_ino;
}

std::string program_file_name(const std::string& base) { return base; }

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

void binary_standard_streams() {}

bool stdin_is_console() { return isatty(STDIN_FILENO) == 1; }

bool stderr_is_console() { return isatty(STDERR_FILENO) == 1; }

long process_id() { return static_cast<long>(getpid()); }

}  // namespace tolvane::platform
