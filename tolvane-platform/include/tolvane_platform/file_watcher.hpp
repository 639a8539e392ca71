// Change notifications for the entries of folders. Each watched folder is
// watched on its own, never recursively: a change inside a sub-folder is not
// reported unless that sub-folder is watched too. Notifications arrive on a
// thread of the watcher's own; destroying the watcher stops that thread and
// destroys the callback, so nothing is called after the destructor returns.
//
// Linux: inotify, one watch per folder, read by one thread that an eventfd
// wakes for shutdown. A kernel queue overflow loses events; it is not
// reported (the next change is).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "tolvane_platform/error.hpp"

namespace tolvane::platform {

enum class WatchEventKind { create, modify, remove, other };

// One change: what happened and the full paths it concerns (the watched
// folder's path, as it was given to `watch`, joined with the entry's name).
// A rename is reported as two modify events, one per name.
struct WatchEvent {
  WatchEventKind kind = WatchEventKind::other;
  std::vector<std::filesystem::path> paths;
};

class FileWatcher {
 public:
  // Called on the watcher's thread with each event, or with an error the
  // watcher met while reading its notifications. It must not destroy the
  // watcher that calls it.
  using Callback = std::move_only_function<void(Result<WatchEvent>)>;

  virtual ~FileWatcher() = default;

  // Starts reporting the entries of one folder. Watching a folder twice (by
  // the same or another spelling) is harmless.
  virtual Status watch(const std::filesystem::path& folder) = 0;
  // Stops reporting a folder watched under this spelling.
  virtual Status unwatch(const std::filesystem::path& folder) = 0;
};

// A watcher with the platform's default settings and its thread running.
Result<std::unique_ptr<FileWatcher>> create_file_watcher(FileWatcher::Callback callback);

}  // namespace tolvane::platform
