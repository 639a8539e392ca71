/*
 * Keeps one lock file and one JSON body per serving process, and clears what ended processes left
 * behind. Registration sweeps the folder first, then creates and locks a temporary file, renames
 * it into place and writes the body beside it. The returned object owns the held lock and both
 * paths, so the record lasts as long as that object does. Failures are logged rather than
 * returned: a caller gets an empty registration, or one whose body is absent or incomplete.
 */
#include "run_registry.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/observability.hpp"
#include "tolvane_core/tool/version.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "tolvane::run_registry";

std::string os_error(int err) { return platform::os_error_text(err); }

log::Field path_field(const char* name, const fs::path& p) { return log::field(name, platform::display_path(p)); }

// An empty string is refused explicitly, since the loop alone would accept it.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Only `<digits>.lock` / `<digits>.json`, extension in lower case exactly.
bool is_registry_name(const fs::path& p, const char* extension) {
  // With ".lock", `4120.lock` passes, while `4120.LOCK`, `12a.lock` and `4120.tmp` do not. A bare
  // `.lock` fails too, because the filesystem library treats that whole name as the stem.
  return p.extension() == platform::utf8_path(extension) && all_digits(platform::path_bytes(p.stem()));
}

// An exclusive lock without waiting. The system drops it when the process
// ends, however it ends, which is what makes a lockable file provably stale.
int try_lock(platform::FileLock& lock) {
  // Returns 0 once the lock is taken, otherwise the error number. A lock held elsewhere and any
  // other failure both come back as nonzero, so callers treat either as not theirs.
  auto locked = lock.try_lock(true);
  return locked ? 0 : locked.error();
}

// 0, or the error number of a failed removal.
int remove_file(const fs::path& path) {
  auto removed = platform::file_system().remove_file(path);
  return removed ? 0 : removed.error();
}

}  // namespace

RunRegistration::RunRegistration(platform::FileLock lock, fs::path lock_path, fs::path body_path)
    : lock_(std::move(lock)), lock_path_(std::move(lock_path)), body_path_(std::move(body_path)) {}

// The paths are exchanged for nullopt because a moved-from optional stays engaged. Without that,
// the source's destructor would still go through its removal loop.
RunRegistration::RunRegistration(RunRegistration&& other) noexcept
    : lock_(std::move(other.lock_)),
      lock_path_(std::exchange(other.lock_path_, std::nullopt)),
      body_path_(std::exchange(other.body_path_, std::nullopt)) {}

RunRegistration& RunRegistration::operator=(RunRegistration&& other) noexcept {
  if (this != &other) {
    // The record already owned here is ended before the new one is taken over, or its files would
    // stay on disk with no owner. The self-assignment check matters for the same reason: without
    // it an object would delete its own record.
    release();
    lock_ = std::move(other.lock_);
    lock_path_ = std::exchange(other.lock_path_, std::nullopt);
    body_path_ = std::exchange(other.body_path_, std::nullopt);
  }
  return *this;
}

RunRegistration::~RunRegistration() { release(); }

// Can be called repeatedly: each path is reset after its removal attempt, so the destructor finds
// nothing left to do after an explicit call. A failed removal is logged and not retried.
void RunRegistration::release() {
  if (lock_.is_open()) {
    (void)lock_.unlock();
    lock_.close();
  }
  // The body goes first: a sweep never deletes the body of a held lock, and
  // never sees a body whose lock vanished before it.
  for (auto* p : {&body_path_, &lock_path_}) {
    if (!*p) continue;
    if (int err = remove_file(**p); err != 0) {
      log::debug(kTarget, "could not remove run record", {path_field("path", **p), log::field("err", os_error(err))});
    }
    p->reset();
  }
}

fs::path run_dir() { return core::app_state_dir() / "run"; }

void remove_run_file(const fs::path& path) {
  int err = remove_file(path);
  if (err == 0) return;
  if (err == ENOENT || err == ENOTDIR) return;
  log::debug(kTarget, "could not remove run record body", {path_field("path", path), log::field("err", os_error(err))});
}

void sweep_run_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log::debug(kTarget, "no run directory to sweep", {path_field("dir", dir), log::field("err", ec.message())});
    return;
  }
  // The names are collected before anything is deleted, so removals cannot disturb the directory
  // iteration, and both passes below work from the same list.
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }

  for (const auto& path : entries) {
    if (!is_registry_name(path, ".lock")) continue;
    auto lock = platform::FileLock::open_existing(path);
    if (!lock) {
      log::warn(kTarget, "could not open run lock", {path_field("path", path), log::field("err", os_error(lock.error()))});
      continue;
    }
    // Any failure to lock counts as a live owner, so in doubt the record is kept.
    if (int err = try_lock(*lock); err != 0) {
      log::debug(kTarget, "run record has a live owner", {path_field("path", path), log::field("err", os_error(err))});
      continue;
    }
    (void)lock->unlock();
    lock->close();
    if (int err = remove_file(path); err != 0) {
      log::warn(kTarget, "could not reap run lock", {path_field("path", path), log::field("err", os_error(err))});
    } else {
      log::debug(kTarget, "reaped stale run record", {path_field("path", path)});
    }
  }

  // The second pass looks at the disk again, not at the list. If `4120.lock` was reaped above,
  // `4120.json` now has no lock and goes as well; if that removal failed, the body stays with its
  // lock.
  for (const auto& path : entries) {
    if (!is_registry_name(path, ".json")) continue;
    fs::path lock = path;
    lock.replace_extension(".lock");
    if (!fs::exists(fs::symlink_status(lock, ec))) {
      log::debug(kTarget, "reaped body with no lock", {path_field("path", path)});
      remove_run_file(path);
    }
  }
}

std::string run_record_text(long pid, TransportMode transport, std::uint64_t started_at_ms,
                            const std::optional<fs::path>& executable) {
  core::ordered_json body = core::ordered_json::object();
  body["pid"] = static_cast<std::uint32_t>(pid);
  body["version"] = core::kTolvaneVersion;
  body["transport"] = transport_mode_text(transport);
  body["started_at_ms"] = started_at_ms;
  if (executable) body["executable_path"] = platform::path_bytes(*executable);
  // A path that is not valid UTF-8 is still worth recording; its bad bytes
  // become U+FFFD instead of losing the whole record.
  return body.dump(-1, ' ', false, core::ordered_json::error_handler_t::replace);
}

RunRegistration register_run(TransportMode transport) { return register_run_in(run_dir(), transport); }

RunRegistration register_run_in(const fs::path& dir, TransportMode transport) {
  // On a first start the folder does not exist yet; the sweep then logs that and returns, and the
  // folder is created below.
  sweep_run_dir(dir);

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    log::warn(kTarget, "no run directory; this server will not be recorded",
              {path_field("dir", dir), log::field("err", ec.message())});
    return {};
  }
  long pid = platform::process_id();
  fs::path lock_path = dir / platform::utf8_path(std::to_string(pid) + ".lock");
  fs::path temp_path = dir / platform::utf8_path(std::to_string(pid) + ".tmp");

  // Locked under a temporary name first, so a sweep elsewhere never finds the
  // lock file of a live server unlocked.
  auto& files = platform::file_system();
  auto lock = platform::FileLock::create_or_truncate(temp_path);
  if (!lock) {
    log::warn(kTarget, "could not create run lock",
              {path_field("path", temp_path), log::field("err", os_error(lock.error()))});
    return {};
  }
  if (int err = try_lock(*lock); err != 0) {
    log::warn(kTarget, "run lock already held", {path_field("path", temp_path), log::field("err", os_error(err))});
    // The temporary file is left in place here, because the lock on it was not obtained.
    return {};
  }
  // The lock belongs to the open file, not to its name, so it remains held across the rename.
  if (auto renamed = files.rename(temp_path, lock_path); !renamed) {
    log::warn(kTarget, "could not publish run record",
              {path_field("path", temp_path), log::field("err", os_error(renamed.error()))});
    (void)lock->unlock();
    lock->close();
    remove_run_file(temp_path);
    return {};
  }

  fs::path body_path = lock_path;
  body_path.replace_extension(".json");
  std::string body;
  try {
    body = run_record_text(pid, transport, core::now_unix_ms(), platform::executable_path());
  } catch (const std::exception& e) {
    log::debug(kTarget, "run record body not serialized", {log::field("err", e.what())});
  }
  // From here on a failure costs only the body. The lock is already published, and the
  // registration is still returned with it.
  if (!body.empty()) {
    constexpr auto kBodyPermissions = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read;
    auto opened = files.open(body_path, platform::OpenMode::create_or_truncate, kBodyPermissions);
    bool written = opened.has_value();
    int err = written ? 0 : opened.error();
    // A write may take fewer bytes than offered: if 100 of 150 are accepted, the next call starts
    // at offset 100 with 50 left. A write of zero bytes is turned into EIO, since retrying it
    // could loop forever.
    for (std::size_t done = 0; written && done < body.size();) {
      auto n = files.write(*opened, body.data() + done, body.size() - done);
      if (!n || *n == 0) {
        written = false;
        err = n ? EIO : n.error();
        break;
      }
      done += *n;
    }
    if (opened) {
      auto closed = files.close(*opened);
      // An error on close also means the body was not written, but it does not replace an earlier
      // write error.
      if (!closed && written) {
        written = false;
        err = closed.error();
      }
    }
    if (!written) {
      log::debug(kTarget, "run record body not written", {path_field("path", body_path), log::field("err", os_error(err))});
    }
  }
  log::debug(kTarget, "registered run record", {path_field("path", lock_path)});
  // The caller must keep the returned object while serving, because destroying it unlocks and
  // deletes the record. The body path is passed even when the write failed, so that release also
  // removes a partly written body.
  return RunRegistration(std::move(*lock), lock_path, body_path);
}

}  // namespace tolvane
