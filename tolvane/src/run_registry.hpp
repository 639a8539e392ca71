// The run registry: per serving process, an empty lock file `<pid>.lock` held
// under an exclusive whole-file lock for the life of the server, and a compact JSON
// record `<pid>.json`. A lock that can be taken belongs to no live server, so
// each start sweeps the records of servers that are gone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config.hpp"
#include "tolvane_platform/file_lock.hpp"

namespace tolvane {

// What start-up keeps while it serves; releasing it (or destroying it) unlocks
// the lock file and deletes the body, then the lock file.
class RunRegistration {
 public:
  RunRegistration() = default;
  RunRegistration(platform::FileLock lock, std::filesystem::path lock_path, std::filesystem::path body_path);
  RunRegistration(RunRegistration&& other) noexcept;
  RunRegistration& operator=(RunRegistration&& other) noexcept;
  RunRegistration(const RunRegistration&) = delete;
  RunRegistration& operator=(const RunRegistration&) = delete;
  ~RunRegistration();

  const std::optional<std::filesystem::path>& lock_path() const { return lock_path_; }
  const std::optional<std::filesystem::path>& body_path() const { return body_path_; }

  void release();

 private:
  platform::FileLock lock_;
  std::optional<std::filesystem::path> lock_path_;
  std::optional<std::filesystem::path> body_path_;
};

// The run folder: `run` in the state folder.
std::filesystem::path run_dir();

// Sweeps `run_dir()` and registers this process there. Never fails: every
// failure is logged and leaves the registration empty or partial.
RunRegistration register_run(TransportMode transport);
RunRegistration register_run_in(const std::filesystem::path& dir, TransportMode transport);

// Deletes the stale lock files and the bodies without a lock file.
void sweep_run_dir(const std::filesystem::path& dir);

// The record body: {"pid":..,"version":..,"transport":..,"started_at_ms":..[,"executable_path":..]}.
std::string run_record_text(long pid, TransportMode transport, std::uint64_t started_at_ms,
                            const std::optional<std::filesystem::path>& executable);

// Deletes a file; a missing file (or folder) is not an error.
void remove_run_file(const std::filesystem::path& path);

}  // namespace tolvane
