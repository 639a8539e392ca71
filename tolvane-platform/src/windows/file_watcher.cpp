/*
 * Watches folders through one completion port served by one thread. watch opens a folder, ties it
 * to the port under a new key and starts a read; read_loop takes each finished read, decodes its
 * records, starts the next read and then calls the callback. The mutex guards the folder maps,
 * which callers and the thread share. The system writes into a Folder while its read is pending,
 * so a Folder must stay in place until that read has ended.
 */
#include "tolvane_platform/file_watcher.hpp"

#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "windows/win32.hpp"

namespace fs = std::filesystem;

namespace tolvane::platform {
namespace {

using win32::Handle;

// A save is reported by whichever of these arrives: editors write in place
// (last write), write a new file (file name) or rename one over the old name.
constexpr DWORD kWatchFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE;

// Both halves of a rename count as modify, so a save that renames a new file over the old one is
// seen as a change to it.
std::optional<WatchEventKind> kind_of(DWORD action) {
  switch (action) {
    case FILE_ACTION_ADDED: return WatchEventKind::create;
    case FILE_ACTION_REMOVED: return WatchEventKind::remove;
    case FILE_ACTION_MODIFIED:
    case FILE_ACTION_RENAMED_OLD_NAME:
    case FILE_ACTION_RENAMED_NEW_NAME:
      return WatchEventKind::modify;
    default: return std::nullopt;
  }
}

// One watched folder: its handle, its pending read and the spellings under
// which it was asked for (events are reported under the first).
struct Folder {
  Handle dir;
  OVERLAPPED overlapped{};
  // ReadDirectoryChangesW needs a DWORD-aligned buffer.
  alignas(DWORD) char buffer[64 * 1024];
  std::vector<fs::path> spellings;
  // Set when the last spelling is gone; the entry then only waits for its read to end, and watch
  // no longer reuses it.
  bool closing = false;
};

// The identity of a folder, whatever spelling reaches it.
using FolderId = std::pair<DWORD, std::uint64_t>;

class DirectoryChangesWatcher final : public FileWatcher {
 public:
  DirectoryChangesWatcher(HANDLE port, Callback callback) : port_(port), callback_(std::move(callback)) {}

  ~DirectoryChangesWatcher() override {
    if (thread_.joinable()) {
      // Folder keys start at 1, so key 0 can serve as the stop signal.
      PostQueuedCompletionStatus(port_.get(), 0, 0, nullptr);
      thread_.join();
    }
    // The thread is gone: cancel what is pending and wait for each read to
    // end before its buffer goes.
    for (auto& [key, folder] : folders_) {
      CancelIoEx(folder->dir.get(), &folder->overlapped);
      DWORD n = 0;
      GetOverlappedResult(folder->dir.get(), &folder->overlapped, &n, TRUE);
    }
  }

  void start() { thread_ = std::thread([this] { read_loop(); }); }

  Status watch(const fs::path& folder) override {
    // Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS, and the overlapped flag lets its reads
    // finish through the port. Full sharing lets other programs go on writing, renaming and
    // deleting.
    Handle dir(CreateFileW(win32::api_path(folder).c_str(), FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!dir) return fail(os_error_text(win32::last_errno()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(dir.get(), &info)) return fail(os_error_text(win32::last_errno()));
    // The open above also succeeds for a plain file, so the type is checked here.
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(os_error_text(ENOTDIR));
    // Volume serial and file index are the same for every spelling of a folder, so a second
    // spelling joins the existing read and its new handle is not kept.
    const FolderId id{info.dwVolumeSerialNumber, (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    std::lock_guard lock(mutex_);
    for (auto& [key, existing] : folders_) {
      if (existing->closing || ids_[key] != id) continue;
      for (const auto& s : existing->spellings)
        if (s == folder) return ok();
      existing->spellings.push_back(folder);
      return ok();
    }
    auto entry = std::make_unique<Folder>();
    entry->dir = std::move(dir);
    entry->spellings.push_back(folder);
    const ULONG_PTR key = ++last_key_;
    // The port must be tied before the first read, or that read's end would not be queued. The
    // mutex is held until the maps are filled; otherwise read_loop could get the key first, find
    // no folder and drop the events.
    if (!CreateIoCompletionPort(entry->dir.get(), port_.get(), key, 0)) return fail(os_error_text(win32::last_errno()));
    if (!read_next(*entry)) return fail(os_error_text(win32::last_errno()));
    ids_[key] = id;
    folders_[key] = std::move(entry);
    return ok();
  }

  // Compares the spelling as given, not the folder's identity. The read goes on while another
  // spelling remains, and events are then reported under the first one left.
  Status unwatch(const fs::path& folder) override {
    std::lock_guard lock(mutex_);
    for (auto& [key, entry] : folders_) {
      if (entry->closing) continue;
      auto& spellings = entry->spellings;
      for (auto s = spellings.begin(); s != spellings.end(); ++s) {
        if (*s != folder) continue;
        spellings.erase(s);
        if (spellings.empty()) {
          // The folder goes once its cancelled read has come back.
          entry->closing = true;
          CancelIoEx(entry->dir.get(), &entry->overlapped);
        }
        return ok();
      }
    }
    return fail("Path is not being watched: " + display_path(folder));
  }

 private:
  static bool read_next(Folder& folder) {
    // Each read starts from a cleared OVERLAPPED. The FALSE below leaves out changes inside
    // subfolders.
    folder.overlapped = OVERLAPPED{};
    return ReadDirectoryChangesW(folder.dir.get(), folder.buffer, sizeof folder.buffer, FALSE, kWatchFilter, nullptr,
                                 &folder.overlapped, nullptr) != 0;
  }

  void read_loop() {
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      BOOL done = GetQueuedCompletionStatus(port_.get(), &bytes, &key, &overlapped, INFINITE);
      if (key == 0) return;  // the destructor's wake-up
      if (!done && overlapped == nullptr) {
        callback_(fail(os_error_text(win32::last_errno())));
        return;
      }
      std::vector<WatchEvent> events;
      {
        std::lock_guard lock(mutex_);
        auto it = folders_.find(key);
        if (it == folders_.end()) continue;
        Folder& folder = *it->second;
        if (folder.closing || (!done && GetLastError() == ERROR_OPERATION_ABORTED)) {
          // This read has ended, so the system no longer writes to the buffer and the entry can be
          // freed.
          folders_.erase(it);
          ids_.erase(key);
          continue;
        }
        // Decoding comes before read_next, because the next read overwrites the same buffer.
        if (done && bytes > 0) events = decode(folder, bytes);
        // A zero count means the buffer overflowed: events were lost, the
        // next change is reported.
        if (!read_next(folder)) {
          // The folder itself went away.
          folders_.erase(it);
          ids_.erase(key);
        }
      }
      // The mutex is free again here, so the callback may call watch or unwatch without a
      // deadlock. It runs on the watcher thread, and a slow one delays later events.
      for (WatchEvent& event : events) callback_(std::move(event));
    }
  }

  static std::vector<WatchEvent> decode(const Folder& folder, DWORD size) {
    std::vector<WatchEvent> out;
    for (DWORD at = 0; at < size;) {
      const auto* e = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(folder.buffer + at);
      if (auto kind = kind_of(e->Action); kind && e->FileNameLength > 0) {
        // The name has no terminator and its length is in bytes: 8 bytes make 4 characters.
        std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
        out.push_back(WatchEvent{*kind, {folder.spellings.front() / name}});
      }
      if (e->NextEntryOffset == 0) break;
      // The offset counts from the current record, not from the start of the buffer; 0 marks the
      // last record.
      at += e->NextEntryOffset;
    }
    return out;
  }

  Handle port_;
  std::mutex mutex_;
  std::map<ULONG_PTR, std::unique_ptr<Folder>> folders_;
  std::map<ULONG_PTR, FolderId> ids_;
  ULONG_PTR last_key_ = 0;
  Callback callback_;
  std::thread thread_;  // last: started after, and joined before, the rest goes
};

}  // namespace

Result<std::unique_ptr<FileWatcher>> create_file_watcher(FileWatcher::Callback callback) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port == nullptr) return fail(os_error_text(win32::last_errno()));
  auto watcher = std::make_unique<DirectoryChangesWatcher>(port, std::move(callback));
  try {
    // The thread starts outside the constructor, so if this throws, the watcher is complete and
    // its destructor skips the join.
    watcher->start();
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the watcher thread: ") + e.what());
  }
  return std::unique_ptr<FileWatcher>(std::move(watcher));
}

}  // namespace tolvane::platform
