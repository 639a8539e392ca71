#include "run_registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "tolvane_core/json.hpp"
#include "tolvane_core/observability.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/paths.hpp"

namespace tolvane {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "tolvane::run_registry";

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

log::Field path_field(const char* name, const fs::path& p) { return log::field(name, p.string()); }

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Only `<digits>.lock` / `<digits>.json`, extension in lower case exactly.
bool is_registry_name(const fs::path& p, const char* extension) {
  return p.extension() == extension && all_digits(p.stem().string());
}

// An exclusive lock without waiting. The kernel drops it when the process
// ends, however it ends, which is what makes a lockable file provably stale.
int try_lock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

void unlock(int fd) { ::flock(fd, LOCK_UN); }

}  // namespace

RunRegistration::RunRegistration(int fd, fs::path lock_path, fs::path body_path)
    : fd_(fd), lock_path_(std::move(lock_path)), body_path_(std::move(body_path)) {}

RunRegistration::RunRegistration(RunRegistration&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      lock_path_(std::exchange(other.lock_path_, std::nullopt)),
      body_path_(std::exchange(other.body_path_, std::nullopt)) {}

RunRegistration& RunRegistration::operator=(RunRegistration&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    lock_path_ = std::exchange(other.lock_path_, std::nullopt);
    body_path_ = std::exchange(other.body_path_, std::nullopt);
  }
  return *this;
}

RunRegistration::~RunRegistration() { release(); }

void RunRegistration::release() {
  if (fd_ >= 0) {
    unlock(fd_);
    ::close(fd_);
    fd_ = -1;
  }
  // The body goes first: a sweep never deletes the body of a held lock, and
  // never sees a body whose lock vanished before it.
  for (auto* p : {&body_path_, &lock_path_}) {
    if (!*p) continue;
    if (::unlink((*p)->c_str()) != 0) {
      log::debug(kTarget, "could not remove run record", {path_field("path", **p), log::field("err", os_error(errno))});
    }
    p->reset();
  }
}

fs::path run_dir() { return core::app_state_dir() / "run"; }

void remove_run_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return;
  int err = errno;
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
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }

  for (const auto& path : entries) {
    if (!is_registry_name(path, ".lock")) continue;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      log::warn(kTarget, "could not open run lock", {path_field("path", path), log::field("err", os_error(errno))});
      continue;
    }
    if (int err = try_lock(fd); err != 0) {
      log::debug(kTarget, "run record has a live owner", {path_field("path", path), log::field("err", os_error(err))});
      ::close(fd);
      continue;
    }
    unlock(fd);
    ::close(fd);
    if (::unlink(path.c_str()) != 0) {
      log::warn(kTarget, "could not reap run lock", {path_field("path", path), log::field("err", os_error(errno))});
    } else {
      log::debug(kTarget, "reaped stale run record", {path_field("path", path)});
    }
  }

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
  body["version"] = "0.14.1";
  body["transport"] = transport_mode_text(transport);
  body["started_at_ms"] = started_at_ms;
  if (executable) body["executable_path"] = executable->string();
  // A path that is not valid UTF-8 is still worth recording; its bad bytes
  // become U+FFFD instead of losing the whole record.
  return body.dump(-1, ' ', false, core::ordered_json::error_handler_t::replace);
}

RunRegistration register_run(TransportMode transport) { return register_run_in(run_dir(), transport); }

RunRegistration register_run_in(const fs::path& dir, TransportMode transport) {
  sweep_run_dir(dir);

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    log::warn(kTarget, "no run directory; this server will not be recorded",
              {path_field("dir", dir), log::field("err", ec.message())});
    return {};
  }
  long pid = platform::process_id();
  fs::path lock_path = dir / (std::to_string(pid) + ".lock");
  fs::path temp_path = dir / (std::to_string(pid) + ".tmp");

  // Locked under a temporary name first, so a sweep elsewhere never finds the
  // lock file of a live server unlocked.
  int fd = ::open(temp_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    log::warn(kTarget, "could not create run lock", {path_field("path", temp_path), log::field("err", os_error(errno))});
    return {};
  }
  if (int err = try_lock(fd); err != 0) {
    log::warn(kTarget, "run lock already held", {path_field("path", temp_path), log::field("err", os_error(err))});
    ::close(fd);
    return {};
  }
  if (::rename(temp_path.c_str(), lock_path.c_str()) != 0) {
    log::warn(kTarget, "could not publish run record",
              {path_field("path", temp_path), log::field("err", os_error(errno))});
    unlock(fd);
    ::close(fd);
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
  if (!body.empty()) {
    int bfd = ::open(body_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool written = bfd >= 0;
    int err = written ? 0 : errno;
    for (std::size_t done = 0; written && done < body.size();) {
      ssize_t n = ::write(bfd, body.data() + done, body.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        written = false;
        err = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (bfd >= 0 && ::close(bfd) != 0 && written) {
      written = false;
      err = errno;
    }
    if (!written) {
      log::debug(kTarget, "run record body not written", {path_field("path", body_path), log::field("err", os_error(err))});
    }
  }
  log::debug(kTarget, "registered run record", {path_field("path", lock_path)});
  return RunRegistration(fd, lock_path, body_path);
}

}  // namespace tolvane
