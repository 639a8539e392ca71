// Staging and publishing of kicad-cli outputs. kicad-cli writes into a fresh
// hidden folder beside the final output; the files are checked there and moved
// into place by rename, so a half-written or empty output never replaces a
// good one, and an existing target is set aside (not overwritten) until the
// new file is in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tolvane_platform/error.hpp"

namespace tolvane::core::cli {

// A uniquely named folder "<prefix>XXXXXX" (six random letters and digits),
// removed with its contents when the handle is released.
class UniqueDir {
 public:
  UniqueDir() = default;
  explicit UniqueDir(std::filesystem::path path) : path_(std::move(path)) {}
  UniqueDir(UniqueDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  UniqueDir& operator=(UniqueDir&& other) noexcept;
  UniqueDir(const UniqueDir&) = delete;
  UniqueDir& operator=(const UniqueDir&) = delete;
  ~UniqueDir();

  const std::filesystem::path& path() const noexcept { return path_; }
  // Removes the folder now, reporting the failure; afterwards the handle is empty.
  std::error_code remove();
  // Gives the folder up without removing it.
  std::filesystem::path release() noexcept { return std::exchange(path_, {}); }

 private:
  std::filesystem::path path_;
};

// Creates "<base>/<prefix>XXXXXX"; a taken name is never reused. The base is
// made absolute against the current folder.
Result<UniqueDir> create_unique_dir(const std::filesystem::path& base, std::string_view prefix);

// The staging folder of one export: ".tolvane-export-XXXXXX" in the parent of
// the final output (the current folder for a bare file name). Released, it is
// removed; but when it still holds a previous copy of a user's file (a publish
// whose restore failed), that copy and its folder are kept and a warning names
// them, since they hold the only copy of the earlier output.
class ExportStagingDir {
 public:
  explicit ExportStagingDir(UniqueDir dir) : dir_(std::move(dir)) {}
  ExportStagingDir(ExportStagingDir&&) noexcept = default;
  ExportStagingDir& operator=(ExportStagingDir&&) noexcept;
  ~ExportStagingDir();
  const std::filesystem::path& path() const noexcept { return dir_.path(); }

 private:
  void release_now();
  UniqueDir dir_;
};

Result<ExportStagingDir> create_export_staging_dir(const std::filesystem::path& output);

// The file operations of publishing, replaceable so a test can make a rename fail.
struct PublishFileOps {
  std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> rename;
  std::function<std::error_code(const std::filesystem::path&)> remove_file;
};
const PublishFileOps& real_publish_file_ops();

// An I/O error: "<what>: <OS text>", with the std::error_code as payload.
Error io_error(std::string_view what, std::error_code ec);

// Length of a staged output, or "<label>, export reported success but did not
// create <path>" / "<label> export reported success but <path> is not a file" /
// "<label> export reported success but created an empty file at <path>".
Result<std::uint64_t> verify_export_output(const std::filesystem::path& path, std::string_view label);

// The same for an output kicad-cli writes in place (not staged), checked
// after a run that ended well: a file as above, or a folder output that holds
// at least one entry ("<label> export reported success but wrote nothing into
// <path>"). kicad-cli can finish with exit code 0 without writing anything
// (KiCad 10 does when the output's folder is missing).
//
// `before` is what stood at the path before the run (`output_before`): a file
// or folder the run left as it was is not a new export either ("<label> export
// reported success but left <path> as it was").
struct OutputBefore {
  bool existed = false;
  // The file's, or a folder's newest entry's, write time in nanoseconds (the
  // C library's on Windows counts whole seconds: a second export within the
  // same second would look like none).
  std::int64_t newest = 0;
  std::size_t entries = 0;                   // a folder's
};
OutputBefore output_before(const std::filesystem::path& path);
Status verify_written_output(const std::filesystem::path& path, std::string_view label,
                             const OutputBefore& before = {});

// The previous-copy path: beside the staged file, ".tolvane-previous-<target name>"
// ("artifact" in place of a name that is missing or not valid text).
std::filesystem::path previous_copy_path(const std::filesystem::path& staged,
                                         const std::filesystem::path& target);

// Moves a verified staged file to the target. An existing target is moved
// aside first, put back when the move fails, and deleted once the new file is
// in place. When it cannot be put back, it stays as the previous copy (kept by
// the staging folder) and the error names where it is.
Result<std::uint64_t> publish_staged_artifact(const std::filesystem::path& staged,
                                              const std::filesystem::path& target,
                                              std::string_view label,
                                              const PublishFileOps& ops = real_publish_file_ops());

// Verifies every staged file first (nothing is published if one fails), then
// publishes each into the output folder under its own name, in list order.
Result<std::vector<std::filesystem::path>> publish_staged_files(
    const std::vector<std::filesystem::path>& staged, const std::filesystem::path& output_dir,
    std::string_view label, const PublishFileOps& ops = real_publish_file_ops());

// Publishes staged files that belong together (a picture and the record that
// describes it) as one: every existing target is set aside before any new
// file moves in, and when a move fails the new files already placed are taken
// back out and every earlier file is put back, so the targets end up holding
// all the earlier files or all the new ones, never a mix. The earlier files
// are deleted once all the new ones stand. Yields the size of each file, in
// list order.
struct StagedTarget {
  std::filesystem::path staged;
  std::filesystem::path target;
};
Result<std::vector<std::uint64_t>> publish_staged_together(const std::vector<StagedTarget>& files,
                                                           std::string_view label,
                                                           const PublishFileOps& ops = real_publish_file_ops());

}  // namespace tolvane::core::cli
