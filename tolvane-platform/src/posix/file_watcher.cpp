#include "tolvane_platform/file_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace fs = std::filesystem;

namespace tolvane::platform {
namespace {

// A save is reported by whichever of these arrives: editors write in place
// (modify, close-write), write a new file (create) or rename one over the
// old name (moved-to).
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR;

std::optional<WatchEventKind> kind_of(std::uint32_t mask) {
  if (mask & IN_CREATE) return WatchEventKind::create;
  if (mask & IN_DELETE) return WatchEventKind::remove;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO)) return WatchEventKind::modify;
  return std::nullopt;
}

class InotifyWatcher final : public FileWatcher {
 public:
  InotifyWatcher(int inotify_fd, int wake_fd, Callback callback)
      : inotify_fd_(inotify_fd), wake_fd_(wake_fd), callback_(std::move(callback)) {}

  ~InotifyWatcher() override {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      // The reader wakes on the eventfd; a failed write cannot happen for a
      // counter this far from overflowing.
      (void)!::write(wake_fd_, &one, sizeof one);
      thread_.join();
    }
    ::close(inotify_fd_);
    ::close(wake_fd_);
  }

  void start() { thread_ = std::thread([this] { read_loop(); }); }

  Status watch(const fs::path& folder) override {
    std::lock_guard lock(mutex_);
    // Held across the call so that no event of the new watch is read before
    // its folder is known.
    int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), kWatchMask);
    if (wd < 0) return fail(os_error_text(errno));
    auto& spellings = folders_[wd];
    for (const auto& s : spellings)
      if (s == folder) return ok();
    spellings.push_back(folder);
    return ok();
  }

  Status unwatch(const fs::path& folder) override {
    std::lock_guard lock(mutex_);
    for (auto it = folders_.begin(); it != folders_.end(); ++it) {
      auto& spellings = it->second;
      for (auto s = spellings.begin(); s != spellings.end(); ++s) {
        if (*s != folder) continue;
        spellings.erase(s);
        if (spellings.empty()) {
          int wd = it->first;
          folders_.erase(it);
          if (::inotify_rm_watch(inotify_fd_, wd) != 0 && errno != EINVAL) return fail(os_error_text(errno));
        }
        return ok();
      }
    }
    return fail("Path is not being watched: " + display_path(folder));
  }

 private:
  void read_loop() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        callback_(fail(os_error_text(errno)));
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t got = ::read(inotify_fd_, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        callback_(fail(os_error_text(errno)));
        return;
      }
      for (WatchEvent& event : decode(buffer, static_cast<std::size_t>(got))) callback_(std::move(event));
    }
  }

  std::vector<WatchEvent> decode(const char* data, std::size_t size) {
    std::vector<WatchEvent> out;
    std::lock_guard lock(mutex_);
    for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
      const auto* e = reinterpret_cast<const inotify_event*>(data + at);
      at += sizeof(inotify_event) + e->len;
      if (e->mask & IN_Q_OVERFLOW) continue;
      auto folder = folders_.find(e->wd);
      if (folder == folders_.end()) continue;
      if (e->mask & IN_IGNORED) {
        // The folder itself went away: the kernel dropped its watch.
        folders_.erase(folder);
        continue;
      }
      auto kind = kind_of(e->mask);
      if (!kind || e->len == 0 || e->name[0] == '\0') continue;
      out.push_back(WatchEvent{*kind, {folder->second.front() / e->name}});
    }
    return out;
  }

  int inotify_fd_;
  int wake_fd_;
  std::mutex mutex_;
  // The spellings under which each watch was asked for; events are reported
  // under the first.
  std::unordered_map<int, std::vector<fs::path>> folders_;
  Callback callback_;
  std::thread thread_;  // last: started after, and joined before, the rest goes
};

}  // namespace

Result<std::unique_ptr<FileWatcher>> create_file_watcher(FileWatcher::Callback callback) {
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return fail(os_error_text(errno));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(in);
    return fail(os_error_text(err));
  }
  auto watcher = std::make_unique<InotifyWatcher>(in, wake, std::move(callback));
  try {
    watcher->start();
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the watcher thread: ") + e.what());
  }
  return std::unique_ptr<FileWatcher>(std::move(watcher));
}

}  // namespace tolvane::platform
