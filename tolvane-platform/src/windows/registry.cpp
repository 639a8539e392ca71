/*
 * Reads registry subkeys and string values, and tells whether a named pipe exists. Both registry
 * readers open their key through Key, which closes it at the end of the scope, and return nullopt
 * when it cannot be opened, so a missing key differs from one without subkeys. Text is UTF-8 for
 * callers and UTF-16 for the system calls.
 */
#include "tolvane_platform/registry.hpp"

#include "windows/win32.hpp"

namespace tolvane::platform {
namespace {

class Key {
 public:
  Key(RegistryHive hive, RegistryView view, std::string_view path) {
    // 64-bit Windows keeps separate 64-bit and 32-bit views of parts of the registry; the flag
    // picks one whatever the bitness of this program.
    const REGSAM sam = KEY_READ | (view == RegistryView::bits64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY);
    HKEY root = hive == RegistryHive::current_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    if (RegOpenKeyExW(root, win32::wide(path).c_str(), 0, sam, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

std::optional<std::vector<std::string>> registry_subkeys(RegistryHive hive, RegistryView view,
                                                         std::string_view key) {
  Key k(hive, view, key);
  if (!k.get()) return std::nullopt;
  std::vector<std::string> names;
  // Key names are at most 255 characters.
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    // The call overwrites size with the name's length, so the buffer's capacity is set again for
    // each index.
    DWORD size = 256;
    LSTATUS rc = RegEnumKeyExW(k.get(), i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) continue;
    names.push_back(win32::narrow(std::wstring_view(name, size)));
  }
  return names;
}

std::optional<std::string> registry_string(RegistryHive hive, RegistryView view, std::string_view key,
                                           std::string_view name) {
  Key k(hive, view, key);
  if (!k.get()) return std::nullopt;
  const std::wstring value_name = win32::wide(name);
  DWORD type = 0, size = 0;
  // Without a buffer the call reports only the type and the size in bytes; the second call below
  // reads the text.
  if (RegQueryValueExW(k.get(), value_name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  // size counts bytes: a value of 8 bytes gets 5 characters, one of them spare, and got then
  // starts at 10.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegQueryValueExW(k.get(), value_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &got) !=
      ERROR_SUCCESS)
    return std::nullopt;
  text.resize(got / sizeof(wchar_t));
  // A stored string need not end in its terminator, or may hold several.
  if (auto nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
  return win32::narrow(text);
}

bool named_pipe_exists(std::string_view name) {
  // Pipe names are compared without regard to case, and the invariant locale keeps the result
  // independent of the user's language.
  auto lower = [](std::wstring s) {
    if (s.empty()) return s;
    int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, s.data(), static_cast<int>(s.size()), nullptr, 0,
                          nullptr, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, s.data(), static_cast<int>(s.size()), out.data(), n,
                  nullptr, nullptr, 0);
    return out;
  };
  const std::wstring wanted = lower(win32::wide(name));
  // Asking for the pipe by name takes no connection from its server: a free
  // instance answers at once, a busy one times out, a missing one is not found.
  // Wine cannot list \\.\pipe\, so this comes first and the listing second.
  const std::wstring full = LR"(\\.\pipe\)" + win32::wide(name);
  // A timeout of 0 would select the server's own default wait, so 1 millisecond is asked for.
  if (WaitNamedPipeW(full.c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT) return true;
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW(LR"(\\.\pipe\*)", &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  do {
    if (lower(data.cFileName) == wanted) found = true;
  } while (!found && FindNextFileW(find, &data));
  FindClose(find);
  return found;
}

}  // namespace tolvane::platform
