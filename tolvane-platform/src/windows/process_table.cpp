/*
 * Lists the running processes from a snapshot, giving each row its pid, its image name and, when
 * the process can be opened, the file name of its executable. A snapshot that cannot be taken
 * gives an empty list.
 */
#include "tolvane_platform/process_table.hpp"

#include "windows/win32.hpp"

#include <tlhelp32.h>

#include <iterator>

namespace tolvane::platform {

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  win32::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return out;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    ProcessEntry row;
    row.pid = static_cast<long>(entry.th32ProcessID);
    // The image name, as a task list shows it ("kicad.exe").
    row.name = win32::narrow(entry.szExeFile);
    win32::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (process) {
      wchar_t image[MAX_PATH * 4];
      DWORD size = static_cast<DWORD>(std::size(image));
      if (QueryFullProcessImageNameW(process.get(), 0, image, &size)) {
        // On success size is the length without the terminator: C:\a\b.exe gives 10, and the row
        // gets b.exe.
        std::wstring_view full(image, size);
        auto slash = full.find_last_of(L"\\/");
        row.executable = win32::narrow(slash == std::wstring_view::npos ? full : full.substr(slash + 1));
      }
    }
    if (row.name.empty() && row.executable.empty()) continue;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace tolvane::platform
