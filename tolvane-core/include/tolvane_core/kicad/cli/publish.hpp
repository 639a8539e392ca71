// Staging and publishing of kicad-cli outputs. kicad-cli writes into a fresh
// hidden folder beside the final output; the files are checked there and moved
// into place by rename, so a half-written or empty output never replaces a
// good one, and an existing target is set aside (not overwritten) until the
// new file is in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_platform/held_folder.hpp"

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
// the final output (the current folder for a bare file name). The output's
// folder is held open from before kicad-cli runs until the export ends, and
// the staging folder is made and opened through it: every check of what
// stands at the output and every move into it is made in that folder,
// whatever a link put in place of a path meanwhile points at.
//
// Released, it is removed; but when it still holds a previous copy of a
// user's file (a publish whose restore failed), that copy and its folder are
// kept and a warning names them, since they hold the only copy of the
// earlier output.
//
// While it lives, the empty file of its name with ".lck" beside it is held
// locked: a process killed mid-export lets go of that lock with its life,
// and the folder it left is swept (sweep_dead_export_staging) by the next
// export into the folder or the next start in it.
class ExportStagingDir {
 public:
  ExportStagingDir(platform::HeldFolder parent, std::filesystem::path name, platform::FileHandle owner,
                   platform::HeldFolder folder, std::optional<std::filesystem::path> output_name,
                   std::filesystem::path shown_output_folder);
  ExportStagingDir(ExportStagingDir&& other) noexcept;
  ExportStagingDir& operator=(ExportStagingDir&&) noexcept;
  ~ExportStagingDir();
  // The staging folder's absolute path, which kicad-cli is given.
  const std::filesystem::path& path() const noexcept { return path_; }
  const platform::HeldFolder& folder() const noexcept { return folder_; }
  // The folder the outputs go into, held: the output's own folder, or for a
  // folder output that folder itself (made when first published into).
  Result<const platform::HeldFolder*> output_folder() const;
  // The output folder as the caller named it (empty for the current
  // folder), for the targets' paths in messages.
  const std::filesystem::path& output_folder_path() const noexcept { return shown_output_folder_; }
  // A fresh staging folder for another piece of the same call (a package's
  // drill files after its Gerbers), made inside this one, so that kicad-cli
  // reaches it by this one's path and never through the output folder. It
  // publishes into the output folder this one holds, or into that folder's
  // folder `child` (opened through it, never through a link, made where
  // missing): a call that holds its output folder from its start publishes
  // every piece there, whatever is put in place of the folder's path
  // meanwhile. It is released before this one.
  Result<ExportStagingDir> nested(const std::optional<std::filesystem::path>& child = std::nullopt) const;

 private:
  void release_now();
  platform::HeldFolder parent_;
  std::filesystem::path name_;
  // The held lock file beside the folder.
  platform::FileHandle owner_ = platform::kNoFile;
  platform::HeldFolder folder_;
  std::filesystem::path path_;
  // A folder output's name inside `parent_`; none for a file output.
  std::optional<std::filesystem::path> output_name_;
  std::filesystem::path shown_output_folder_;
  mutable platform::HeldFolder output_;
};

inline constexpr std::string_view kExportStagingPrefix = ".tolvane-export-";

// Removes the staging folders that killed exports left in `folder`: only
// entries named as this system names them (`prefix` and six letters or
// digits), only folders (never through a link), only where the lock file
// beside them is there, empty, this user's and held by no process, and never
// one that holds a previous copy of a user's file, which is the only copy
// left. The number removed; failures are passed over.
std::size_t sweep_dead_export_staging(const platform::HeldFolder& folder,
                                      std::string_view prefix = kExportStagingPrefix);

// A private working folder "<prefix>XXXXXX" in `base` (the temporary folder,
// for a report kicad-cli writes there), owned as a staging folder is: gone
// with its handle, and swept by the next one made there (or the next start)
// when the process that made it was killed.
Result<ExportStagingDir> create_private_staging_dir(const std::filesystem::path& base, std::string_view prefix);

// For an output file.
Result<ExportStagingDir> create_export_staging_dir(const std::filesystem::path& output);
// For output files in folders below one the caller names (a project's
// .tolvane/baselines beside its sheet): `base` is held as named, and each of
// `folders` in turn is opened inside the one before it, never through a link
// (a link there is refused, naming it), and made where missing. The files
// are staged and published in the last, whatever is put in place of a path
// meanwhile.
Result<ExportStagingDir> create_export_staging_dir_below(const std::filesystem::path& base,
                                                         const std::vector<std::filesystem::path>& folders);
// For an output folder, which kicad-cli fills with files it names: the
// folder is checked as an output file is (a link, or anything but a folder,
// is refused), and the staging folder lies beside it.
Result<ExportStagingDir> create_folder_export_staging_dir(const std::filesystem::path& output_dir);

// The file operations of publishing, replaceable so a test can make a move
// fail. Both name entries of folders held open.
struct PublishFileOps {
  // Moves an entry (a link as the link); never replaces what stands at the
  // destination (EEXIST).
  std::function<std::error_code(const platform::HeldFolder&, const std::filesystem::path&,
                                const platform::HeldFolder&, const std::filesystem::path&)>
      move;
  // Removes a file, a link or an empty folder; one already gone is done.
  std::function<std::error_code(const platform::HeldFolder&, const std::filesystem::path&)> remove_file;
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

// Moves a verified staged file (in `staging`) to the target (in its output
// folder). An existing target is moved aside first, checked to be the file
// that was checked, put back when the move fails, and deleted once the new
// file is in place. When it cannot be put back, it stays as the previous
// copy (kept by the staging folder) and the error names where it is.
Result<std::uint64_t> publish_staged_artifact(const ExportStagingDir& staging, const std::filesystem::path& staged,
                                              const std::filesystem::path& target, std::string_view label,
                                              const PublishFileOps& ops = real_publish_file_ops());

// Verifies every staged file first (nothing is published if one fails), then
// publishes each into the output folder under its own name, in list order.
Result<std::vector<std::filesystem::path>> publish_staged_files(const ExportStagingDir& staging,
                                                                const std::vector<std::filesystem::path>& staged,
                                                                std::string_view label,
                                                                const PublishFileOps& ops = real_publish_file_ops());

// Publishes staged files that belong together (a picture and the record that
// describes it) as one: every existing target is set aside before any new
// file moves in, and when a move fails the new files already placed are taken
// back out and every earlier file is put back, so the targets end up holding
// all the earlier files or all the new ones, never a mix. The earlier files
// are deleted once all the new ones stand. Yields the size of each file, in
// list order. Every target lies in the staging's output folder.
struct StagedTarget {
  std::filesystem::path staged;
  std::filesystem::path target;
};
Result<std::vector<std::uint64_t>> publish_staged_together(const ExportStagingDir& staging,
                                                           const std::vector<StagedTarget>& files,
                                                           std::string_view label,
                                                           const PublishFileOps& ops = real_publish_file_ops());

// The whole regular file `name` of a held folder (a staged file read before
// it is published), never through a link; `shown` is its path in messages.
Result<std::string> read_entry(const platform::HeldFolder& folder, const std::filesystem::path& name,
                               const std::filesystem::path& shown);

// Writes `bytes` as the new file `name` of the staging folder (a picture or
// a report tolvane makes itself), to be published as kicad-cli's files are.
Result<std::filesystem::path> stage_bytes(const ExportStagingDir& staging, const std::filesystem::path& name,
                                          std::string_view bytes);

}  // namespace tolvane::core::cli
