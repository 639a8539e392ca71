#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/utf8_path.hpp"

#include <shlobj.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "windows/win32.hpp"

#include <shellapi.h>

namespace fs = std::filesystem;

namespace tolvane::platform {

fs::path utf8_path(std::string_view text) { return fs::path(win32::wide(text)); }

std::string path_bytes(const fs::path& path) { return win32::narrow(path.native()); }

std::optional<std::string> env(const char* name) {
  const std::wstring wname = win32::wide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    // Set to the empty text: the call gives 0 but no error.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return win32::narrow(value);
}

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

namespace {

std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR text = nullptr;
  // No flags and no user token: the folder of the user this process runs as.
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &text);
  std::optional<fs::path> out;
  if (SUCCEEDED(hr) && text && *text) out = fs::path(text);
  CoTaskMemFree(text);
  return out;
}

// Absolute in the Windows sense: a drive or network prefix and a root, as in
// X:\state or \\server\share (X:state and \state are not).
bool is_absolute_text(const std::string& text) { return utf8_path(text).is_absolute(); }

}  // namespace

std::optional<fs::path> home_dir() {
  // The user's profile folder; USERPROFILE names it for the processes of a
  // session (and lets a test point it elsewhere).
  if (auto h = env_nonempty("USERPROFILE"); h && is_absolute_text(*h)) return utf8_path(*h);
  return known_folder(FOLDERID_Profile);
}

fs::path app_state_dir() {
  if (auto a = env_nonempty("APPDATA")) return utf8_path(*a) / "tolvane";
  if (auto roaming = known_folder(FOLDERID_RoamingAppData)) return *roaming / "tolvane";
  return temp_dir() / "tolvane";
}

fs::path temp_dir() {
  // TMP, then TEMP, then USERPROFILE, then the Windows folder.
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return fs::path(L"C:\\Windows\\Temp");
  std::wstring text(buffer, n);
  while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
  return fs::path(text);
}

std::optional<fs::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Windows refuses to overwrite or delete the file of a running executable.
bool executable_replaced_on_disk() { return false; }

std::string program_file_name(const std::string& base) { return base + ".exe"; }

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr || count != argc) {
    if (wide) LocalFree(wide);
    return {argv, argv + argc};
  }
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(win32::narrow(wide[i]));
  LocalFree(wide);
  return out;
}

void binary_standard_streams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

bool stdin_is_console() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

bool stderr_is_console() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace tolvane::platform
