/*
 * Runs an export in a private staging folder and moves the finished files to where they belong.
 * The staging functions open the parent folder, clear what dead exports left there, and hand back
 * an ExportStagingDir that owns a lock file, the folder beside it and the held parent. The publish
 * functions then verify each staged file, judge what stands at its target, move that into the
 * staging folder as a previous copy, and move the new file in. Entries are mostly reached by name
 * through held folders, so the folder part of a path serves checks and messages. Releasing the
 * staging folder deletes its contents except previous copies that could not be restored, so
 * publishing must come first.
 */
#include "tolvane_core/kicad/cli/publish.hpp"

#include <algorithm>
#include <cerrno>
#include <random>

#include "tolvane_core/kicad/cli/output_formats.hpp"
#include "tolvane_core/kicad/cli/outputs.hpp"
#include "tolvane_core/kicad/cli/runner.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/remove_tree.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/document_folder.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::cli {
namespace {

// Marks an earlier output set aside in a staging folder. Both release_now and the sweep look for
// this prefix and keep a folder that holds such an entry, since it may be the only copy left.
constexpr std::string_view kPreviousPrefix = ".tolvane-previous-";
// The lock lies beside its staging folder, not in it: folder "X" has the lock "X.lck" in the same
// parent.
constexpr std::string_view kOwnerSuffix = ".lck";
// Bounds the search for a free name. With 62 characters in six places there are about 57 billion
// names, so a taken one is rare and a second try nearly always ends it.
constexpr int kMaxNameTries = 65536;

// Six characters from an alphabet of 62. is_staging_name tests for exactly this length and
// alphabet, so the two must change together, or the sweep would no longer recognise the folders
// made here.
std::string random_suffix() {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, seeded at its first use, so that threads share no generator state
  // and need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds of this distribution are inclusive, hence the size less one.
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  std::string s(6, ' ');
  for (auto& c : s) c = kChars[pick(rng)];
  return s;
}

}  // namespace

// The folder held so far is removed before the other one is taken over. The exchange empties the
// source's path, so its destructor removes nothing, and the self test keeps an object from
// deleting its own folder.
UniqueDir& UniqueDir::operator=(UniqueDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

UniqueDir::~UniqueDir() { remove(); }

// May be called more than once: the path is cleared even when the removal failed, so a later call,
// the destructor's included, does nothing and returns no error. Only the call that tried the
// removal reports how it went.
std::error_code UniqueDir::remove() {
  std::error_code ec;
  if (!path_.empty()) {
    // A call that wrote in the folder holds it to its end, and on Windows
    // no folder held open can be removed: the call lets go of it first.
    sexp::forget_call_folders_under(path_);
    platform::remove_tree(path_, ec);
    path_.clear();
  }
  return ec;
}

Result<UniqueDir> create_unique_dir(const fs::path& base, std::string_view prefix) {
  fs::path abs_base = base;
  // The stored path is made absolute because it is used again at removal, when the working
  // directory may be another one.
  if (!base.is_absolute()) {
    auto made = platform::file_system().absolute(base);
    if (!made)
      return fail(io_error("cannot make " + platform::display_path(base) + " absolute",
                           std::error_code(made.error(), std::generic_category())));
    abs_base = made->lexically_normal();
  }
  for (int i = 0; i < kMaxNameTries; ++i) {
    fs::path candidate = abs_base / platform::utf8_path(std::string(prefix) + random_suffix());
    // Only a refusal with EEXIST tells a taken name from our own (the
    // standard library's create_directory succeeds on an existing folder).
    auto made = platform::file_system().create_directory(candidate, fs::perms::owner_all);
    if (made) return UniqueDir(candidate);
    // A failure such as a missing base or a denied write would meet each further name too, so only
    // a taken name is worth another try.
    if (made.error() != EEXIST)
      return fail(io_error("cannot create " + platform::display_path(candidate),
                           std::error_code(made.error(), std::generic_category())));
  }
  return fail("too many temporary files exist");
}

namespace {

// The generic category gives errno values their POSIX meaning, which lets publish_staged_artifact
// compare a failed move with std::errc::file_exists.
std::error_code errc(int e) { return std::error_code(e, std::generic_category()); }

Error staging_error(const fs::path& where, Error cause) {
  return Error("failed to create an export staging directory in " + platform::display_path(where))
      .caused_by(std::move(cause));
}

// The folder that holds an output, absolute, made when missing.
Result<fs::path> output_parent(const fs::path& output) {
  fs::path parent = output.parent_path();
  // A bare name such as "board.pdf" has an empty parent path, which stands for the working
  // directory.
  if (parent.empty()) parent = ".";
  if (auto made = platform::file_system().create_directories(parent); !made)
    return fail(io_error("cannot create " + platform::display_path(parent), errc(made.error())));
  if (parent.is_absolute()) return parent;
  auto absolute = platform::file_system().absolute(parent);
  if (!absolute)
    return fail(io_error("cannot make " + platform::display_path(parent) + " absolute", errc(absolute.error())));
  // With the working directory "/work", the parent "./out" becomes "/work/out". A parent that was
  // absolute already is returned as it was given.
  return absolute->lexically_normal();
}

// Whether `name` is a staging folder's name as staging_in makes them.
bool is_staging_name(std::string_view name, std::string_view prefix) {
  // The length and the prefix are tested first, so the scan starts inside the name. With the
  // prefix "p-", "p-Ab3xY9" passes, while "p-Ab3xY" is too short and "p-Ab3x_9" holds a character
  // that random_suffix never picks.
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// The folder `name` of a held folder, made where missing, never reached
// through a link; `shown` is its path in messages.
Result<platform::HeldFolder> open_or_make_child(const platform::HeldFolder& in, const fs::path& name,
                                                const fs::path& shown) {
  auto opened = in.open_child(name);
  if (!opened && opened.error() == ENOENT) {
    // EEXIST is no failure here: someone else made the entry after the first open. The second open
    // decides whether it is a folder that can be used.
    if (auto made = in.create_child(name, fs::perms::all); !made && made.error() != EEXIST)
      return fail(io_error("cannot create " + platform::display_path(shown), errc(made.error())));
    opened = in.open_child(name);
  }
  if (!opened) return fail(output_folder_changed_error(shown, opened.error()));
  return std::move(*opened);
}

// Takes over the held parent and makes a lock and a folder of the same stem in it. Each step that
// fails undoes the ones before it, and a taken name only leads to the next try. Without an
// `output_name` the parent itself is the output folder; with one, the output is that child, opened
// later by output_folder().
Result<ExportStagingDir> staging_in_held(platform::HeldFolder held, std::optional<fs::path> output_name,
                                         fs::path shown_output_folder,
                                         std::string_view prefix = kExportStagingPrefix) {
  const fs::path parent_path = held.path();
  auto* parent = &held;
  (void)sweep_dead_export_staging(*parent, prefix);
  auto& files = platform::file_system();
  for (int i = 0; i < kMaxNameTries; ++i) {
    const std::string stem = std::string(prefix) + random_suffix();
    const fs::path name = platform::utf8_path(stem);
    const fs::path owner_name = platform::utf8_path(stem + std::string(kOwnerSuffix));
    // The lock first and gone last: a folder without its lock is one kept
    // on purpose, never a live export's.
    auto owner = parent->create_entry(owner_name);
    // The name belongs to another export or to its leftovers, so its lock is left alone and a new
    // suffix is drawn.
    if (!owner && owner.error() == EEXIST) continue;
    if (!owner)
      return fail(staging_error(parent_path, io_error("cannot create " + platform::display_path(parent_path / owner_name),
                                                      errc(owner.error()))));
    // Undoes the first step on each way out before the return that succeeds. The handle is closed
    // before the entry goes.
    const auto drop_owner = [&] {
      (void)files.close(*owner);
      (void)parent->remove_entry(owner_name);
    };
    if (auto held = files.try_lock(*owner, true); !held) {
      drop_owner();
      return fail(staging_error(parent_path, io_error("cannot lock " + platform::display_path(parent_path / owner_name),
                                                      errc(held.error()))));
    }
    auto made = parent->create_child(name, fs::perms::owner_all);
    // A folder can stand here without a lock, for release_now removes the lock even where it keeps
    // the folder. Such a folder is left as it is, and only the lock just made is dropped.
    if (!made && made.error() == EEXIST) {
      drop_owner();
      continue;
    }
    if (!made) {
      drop_owner();
      return fail(staging_error(parent_path, io_error("cannot create " + platform::display_path(parent_path / name),
                                                      errc(made.error()))));
    }
    auto folder = parent->open_child(name);
    if (!folder) {
      (void)parent->remove_tree(name);
      drop_owner();
      return fail(staging_error(parent_path, io_error("cannot open " + platform::display_path(parent_path / name),
                                                      errc(folder.error()))));
    }
    // From here the returned object owns the lock handle, and release_now closes it and removes
    // its entry; drop_owner must not run any more.
    return ExportStagingDir(std::move(*parent), name, *owner, std::move(*folder), std::move(output_name),
                            std::move(shown_output_folder));
  }
  return fail(staging_error(parent_path, Error("too many temporary files exist")));
}

Result<ExportStagingDir> staging_in(const fs::path& parent_path, std::optional<fs::path> output_name,
                                    fs::path shown_output_folder) {
  auto parent = platform::HeldFolder::open(parent_path);
  if (!parent)
    return fail(staging_error(parent_path,
                              io_error("cannot open " + platform::display_path(parent_path), errc(parent.error()))));
  return staging_in_held(std::move(*parent), std::move(output_name), std::move(shown_output_folder));
}

}  // namespace

// Works from the lock files, not from the folders, so a folder without a lock is never considered.
// Returns how many folders were removed; a lock whose folder is already gone is deleted without
// being counted, and a folder that cannot be listed gives 0.
std::size_t sweep_dead_export_staging(const platform::HeldFolder& folder, std::string_view prefix) {
  auto names = folder.list();
  if (!names) return 0;
  auto& files = platform::file_system();
  std::size_t removed = 0;
  for (const std::string& owner_name : *names) {
    if (!owner_name.ends_with(kOwnerSuffix)) continue;
    const std::string stem = owner_name.substr(0, owner_name.size() - kOwnerSuffix.size());
    if (!is_staging_name(stem, prefix)) continue;
    // The lock is an empty file of this user's (a shared temporary folder
    // holds other users' too); a name taken by anything else is left.
    auto owner_info = folder.entry_info(platform::utf8_path(owner_name));
    if (!owner_info || !owner_info->is_regular() || owner_info->size != 0 || !platform::owned_by_this_user(*owner_info))
      continue;
    auto owner = folder.open_entry(platform::utf8_path(owner_name));
    if (!owner) continue;
    // A live export holds its lock until its folder is gone.
    if (!files.try_lock(*owner, true)) {
      (void)files.close(*owner);
      continue;
    }
    const fs::path name = platform::utf8_path(stem);
    // Only a folder (never a link) is removed, and none that holds a
    // previous copy; where the name is gone, only its lock is left over.
    auto info = folder.entry_info(name);
    // Starts as keep unless the name is known to be gone. An entry that cannot be looked at, one
    // that is no folder, and a folder that cannot be opened or listed all stay so, and their lock
    // stays with them.
    bool keep = info || info.error() != ENOENT;
    if (info && info->is_directory()) {
      // Closed before the removal: Windows removes no folder held open.
      if (auto staged = folder.open_child(name))
        if (auto inside = staged->list())
          keep = std::any_of(inside->begin(), inside->end(),
                             [](const std::string& n) { return n.starts_with(kPreviousPrefix); });
      if (!keep && folder.remove_tree(name)) ++removed;
    }
    (void)files.close(*owner);
    if (!keep) (void)folder.remove_entry(platform::utf8_path(owner_name));
  }
  return removed;
}

// `path_` is built from the members, as the parameters have been moved from by then. Members are
// initialised in the order the class declares them, so `parent_` and `name_` must be declared
// before `path_`.
ExportStagingDir::ExportStagingDir(platform::HeldFolder parent, fs::path name, platform::FileHandle owner,
                                   platform::HeldFolder folder, std::optional<fs::path> output_name,
                                   fs::path shown_output_folder)
    : parent_(std::move(parent)),
      name_(std::move(name)),
      owner_(owner),
      folder_(std::move(folder)),
      path_(parent_.path() / name_),
      output_name_(std::move(output_name)),
      shown_output_folder_(std::move(shown_output_folder)) {}

// The lock handle is closed by hand in release_now, so the source must give it up for kNoFile;
// otherwise two objects would close the same handle.
ExportStagingDir::ExportStagingDir(ExportStagingDir&& other) noexcept
    : parent_(std::move(other.parent_)),
      name_(std::move(other.name_)),
      owner_(std::exchange(other.owner_, platform::kNoFile)),
      folder_(std::move(other.folder_)),
      path_(std::move(other.path_)),
      output_name_(std::move(other.output_name_)),
      shown_output_folder_(std::move(other.shown_output_folder_)),
      output_(std::move(other.output_)) {}

// Releases the staging folder held so far, with its unpublished files and its lock, before taking
// over the other. Without the self test an object would release its own folder and then move from
// emptied members.
ExportStagingDir& ExportStagingDir::operator=(ExportStagingDir&& other) noexcept {
  if (this != &other) {
    release_now();
    parent_ = std::move(other.parent_);
    name_ = std::move(other.name_);
    owner_ = std::exchange(other.owner_, platform::kNoFile);
    folder_ = std::move(other.folder_);
    path_ = std::move(other.path_);
    output_name_ = std::move(other.output_name_);
    shown_output_folder_ = std::move(other.shown_output_folder_);
    output_ = std::move(other.output_);
  }
  return *this;
}

ExportStagingDir::~ExportStagingDir() { release_now(); }

// The steps run in a fixed order: sort and delete the contents, close the holds, remove the
// folder, then the lock, then let go of the parent. The parent comes last because the folder and
// the lock are both removed through it.
void ExportStagingDir::release_now() {
  // A closed parent marks an object that has nothing left to release, which makes a second call
  // harmless.
  if (!parent_.is_open()) return;
  std::vector<std::string> kept, others;
  if (auto names = folder_.list())
    for (const auto& name : *names) (name.starts_with(kPreviousPrefix) ? kept : others).push_back(name);
  // Entries go one by one while the folder is still held, so that staged files are cleared even
  // when a previous copy keeps the folder itself in place.
  for (const auto& name : others) (void)folder_.remove_tree(platform::utf8_path(name));
  // Closed before the folder goes, the call's own hold of it too: Windows
  // removes no folder held open.
  output_ = {};
  folder_ = {};
  sexp::forget_call_folders_under(path_);
  if (kept.empty()) {
    (void)parent_.remove_tree(name_);
  } else {
    // The folder stays on disk with the copies, and the log gives each one's path, because no
    // later sweep or release will touch it.
    for (const auto& name : kept)
      log::warn(kLogTarget, "kept the earlier contents of a published file that could not be restored",
                {log::quoted("path", platform::display_path(path_ / platform::utf8_path(name)))});
  }
  // A kept folder loses its lock here as well, which is what makes later sweeps pass it by.
  if (owner_ != platform::kNoFile) {
    (void)platform::file_system().close(std::exchange(owner_, platform::kNoFile));
    fs::path owner_name = name_;
    // Appends to the name itself, giving "X.lck"; the / operator would name an entry inside the
    // folder instead.
    owner_name += platform::utf8_path(std::string(kOwnerSuffix));
    (void)parent_.remove_entry(owner_name);
  }
  parent_ = {};
}

// Gives the folder that targets are reached through: the one already open, else the parent when no
// name was given, else the named child, opened or made now and remembered. Asking is thus what
// creates a missing output folder, and an export that fails before it publishes leaves none
// behind. The pointer leads into this object and must not be used after the object is moved or
// destroyed.
Result<const platform::HeldFolder*> ExportStagingDir::output_folder() const {
  if (output_.is_open()) return &output_;
  if (!output_name_) return &parent_;
  TOLVANE_ASSIGN_OR_RETURN(auto opened, open_or_make_child(parent_, *output_name_, shown_output_folder_));
  output_ = std::move(opened);
  return &output_;
}

// Makes a staging folder inside this one whose files are published to this one's output folder, or
// to `child` below it. The inner folder lies within the outer, and releasing the outer clears its
// contents, so publish from the inner one before that.
Result<ExportStagingDir> ExportStagingDir::nested(const std::optional<fs::path>& child) const {
  TOLVANE_ASSIGN_OR_RETURN(auto out, output_folder());
  fs::path shown = shown_output_folder_;
  platform::HeldFolder into;
  if (child) {
    shown /= *child;
    TOLVANE_ASSIGN_OR_RETURN(auto opened, open_or_make_child(*out, *child, shown));
    into = std::move(opened);
  } else {
    // The nested object closes its own hold when it is released, so it needs a second hold of the
    // same folder, not this object's.
    auto again = out->duplicate();
    if (!again) return fail(io_error("cannot hold " + platform::display_path(shown) + " again", errc(again.error())));
    into = std::move(*again);
  }
  auto here = folder_.duplicate();
  if (!here)
    return fail(staging_error(path_, io_error("cannot hold " + platform::display_path(path_) + " again",
                                              errc(here.error()))));
  auto staging = staging_in_held(std::move(*here), std::nullopt, std::move(shown));
  if (!staging) return staging;
  // Set after the fact so that output_folder() finds it open at its first test. With neither this
  // nor an output name, it would answer with the parent, which here is the outer staging folder.
  staging->output_ = std::move(into);
  return staging;
}

// Walks down from `base`, which must exist, making each missing folder through the one above it:
// with "a" and "b" it opens base, base/a and base/a/b. The staging folder is made in the last one,
// which is also where the files are published. These folders exist as soon as this returns, before
// anything is exported.
Result<ExportStagingDir> create_export_staging_dir_below(const fs::path& base, const std::vector<fs::path>& folders) {
  fs::path shown = base;
  auto held = platform::HeldFolder::open(base.empty() ? fs::path(".") : base);
  if (!held) return fail(output_folder_changed_error(base, held.error()));
  for (const fs::path& name : folders) {
    shown /= name;
    TOLVANE_ASSIGN_OR_RETURN(auto child, open_or_make_child(*held, name, shown));
    held = std::move(child);
  }
  return staging_in_held(std::move(*held), std::nullopt, shown);
}

// `base` must exist already. The prefix also limits the sweep, so folders staged under another
// prefix are not cleared from here.
Result<ExportStagingDir> create_private_staging_dir(const fs::path& base, std::string_view prefix) {
  auto held = platform::HeldFolder::open(base);
  if (!held)
    return fail(staging_error(base, io_error("cannot open " + platform::display_path(base), errc(held.error()))));
  return staging_in_held(std::move(*held), std::nullopt, base, prefix);
}

// The staging folder is made in the output's own folder, so that publishing is a move within one
// file system and not a copy. A missing parent is created here, before the export runs.
Result<ExportStagingDir> create_export_staging_dir(const fs::path& output) {
  TOLVANE_ASSIGN_OR_RETURN(auto parent, output_parent(output));
  return staging_in(parent, std::nullopt, output.parent_path());
}

// Stages beside the output folder, not in it. For "a/out/" the parent "a" is made if missing, the
// staging folder is put there, and "out" is passed on as the name that output_folder() opens or
// makes at publishing.
Result<ExportStagingDir> create_folder_export_staging_dir(const fs::path& output_dir) {
  TOLVANE_TRY(check_output_folder(output_dir));
  // "out/" names the folder "out".
  fs::path folder = output_dir;
  while (folder.has_parent_path() && !folder.has_filename() && folder != folder.root_path()) folder = folder.parent_path();
  const fs::path name = folder.filename();
  // Such a path gives no name to open from a parent, so the staging folder goes inside the folder
  // itself. No output name is passed, which makes that folder the output; it must exist, as
  // staging_in only opens it.
  if (name.empty() || name == "." || name == "..") {
    // A folder named by "." or a root is published into as it stands.
    auto absolute = platform::file_system().absolute(output_dir);
    if (!absolute)
      return fail(io_error("cannot make " + platform::display_path(output_dir) + " absolute", errc(absolute.error())));
    return staging_in(absolute->lexically_normal(), std::nullopt, output_dir);
  }
  TOLVANE_ASSIGN_OR_RETURN(auto parent, output_parent(folder));
  return staging_in(parent, name, output_dir);
}

// The file operations the publish functions are given to work with. Any other set must keep the
// same contract: a move that finds its destination taken replaces nothing and reports it, for
// publish_staged_artifact takes file_exists as its cue to look again.
const PublishFileOps& real_publish_file_ops() {
  static const PublishFileOps ops{
      [](const platform::HeldFolder& from, const fs::path& from_name, const platform::HeldFolder& to,
         const fs::path& to_name) {
        auto moved = platform::file_system().move_entry(from, from_name, to, to_name);
        return moved ? std::error_code() : errc(moved.error());
      },
      [](const platform::HeldFolder& folder, const fs::path& name) {
        auto removed = folder.remove_entry(name);
        // A file that is already gone counts as removed, since its absence is all the caller
        // wants.
        return removed || removed.error() == ENOENT ? std::error_code() : errc(removed.error());
      }};
  return ops;
}

Error io_error(std::string_view what, std::error_code ec) {
  return Error(std::string(what) + ": " + ec.message(), ec);
}

// An exporter's own report of success is not enough: a path with nothing there, an entry that is
// no regular file and an empty file each become an error. The length returned is therefore never
// 0.
Result<std::uint64_t> verify_export_output(const fs::path& path, std::string_view label) {
  auto st = platform::file_system().path_info(path);
  if (!st)
    return fail(
        Error(std::string(label) + ", export reported success but did not create " + platform::display_path(path))
            .caused_by(io_error("cannot read " + platform::display_path(path),
                                std::error_code(st.error(), std::generic_category()))));
  if (!st->is_regular())
    return fail(std::string(label) + " export reported success but " + platform::display_path(path) + " is not a file");
  auto size = platform::file_size(path);
  if (!size)
    return fail(
        Error(std::string(label) + ", export reported success but did not create " + platform::display_path(path))
            .caused_by(io_error("cannot read " + platform::display_path(path),
                                std::error_code(size.error(), std::generic_category()))));
  if (*size == 0)
    return fail(std::string(label) + " export reported success but created an empty file at " +
                platform::display_path(path));
  return *size;
}

// Takes the state that verify_written_output compares with later, so it must be called before the
// export starts. For a folder it counts the direct entries and keeps their latest modification
// time, without descending; an entry that cannot be looked at is still counted.
OutputBefore output_before(const fs::path& path) {
  OutputBefore out;
  auto& files = platform::file_system();
  if (platform::is_directory(path)) {
    out.existed = true;
    if (auto names = files.list_directory(path))
      for (const auto& name : *names) {
        ++out.entries;
        if (auto info = files.path_info(path / platform::utf8_path(name));
            info && info->modified_unix_nanoseconds > out.newest)
          out.newest = info->modified_unix_nanoseconds;
      }
    return out;
  }
  if (auto info = files.path_info(path)) {
    out.existed = true;
    out.newest = info->modified_unix_nanoseconds;
  }
  return out;
}

// Checks that something is there, then that it is not merely what was there before. In a folder of
// three files, a fourth changes the count and a rewritten one raises the newest time; only when
// both are unchanged is the export held to have done nothing.
Status verify_written_output(const fs::path& path, std::string_view label, const OutputBefore& before) {
  if (platform::is_directory(path)) {
    if (auto names = platform::file_system().list_directory(path); !names || names->empty())
      return fail(std::string(label) + " export reported success but wrote nothing into " +
                  platform::display_path(path));
  } else {
    TOLVANE_TRY(verify_export_output(path, label));
  }
  // An output that did not exist before needs no comparison: its presence alone shows that it was
  // written.
  if (before.existed) {
    const OutputBefore after = output_before(path);
    if (after.entries == before.entries && after.newest == before.newest)
      return fail(std::string(label) + " export reported success but left " + platform::display_path(path) +
                  " as it was");
  }
  return ok();
}

// Only computes a path. For staged "S/new.pdf" and target "out/board.pdf" it gives
// "S/.tolvane-previous-board.pdf". The name follows the target, so a person who finds a kept copy
// can tell what it was.
fs::path previous_copy_path(const fs::path& staged, const fs::path& target) {
  std::string name = platform::path_bytes(target.filename());
  if (name.empty() || !text::is_valid_utf8(name)) name = "artifact";
  return staged.parent_path() / platform::utf8_path(std::string(kPreviousPrefix) + name);
}

namespace {

// What the recognisers read of an entry of a held folder (read_output_sample)
// and what the opened file is.
struct EntryHead {
  // Read from the open handle, so it describes the very file whose bytes were read, even if the
  // name has since come to mean another.
  platform::FileInfo info;
  // Stays empty when the entry is not a regular file, so `info` must be tested before this is
  // used.
  std::string head;
};

// With `whole`, the head is the whole file.
Result<EntryHead> read_entry_head(const platform::HeldFolder& folder, const fs::path& name, const fs::path& shown,
                                  bool whole = false) {
  auto& files = platform::file_system();
  auto fd = folder.open_entry(name);
  if (!fd) return fail(io_error("cannot open " + platform::display_path(shown), errc(fd.error())));
  // Closes the handle on each way out below, the early returns included.
  struct Closer {
    platform::FileHandle file;
    ~Closer() { (void)platform::file_system().close(file); }
  } closer{*fd};
  auto info = files.handle_info(*fd);
  if (!info) return fail(io_error("cannot look at " + platform::display_path(shown), errc(info.error())));
  EntryHead out{*info, {}};
  if (!info->is_regular()) return out;
  auto read = whole ? platform::read_to_end(*fd, static_cast<std::size_t>(info->size))
                    : read_output_sample(*fd, info->size);
  if (!read) return fail(io_error("cannot read " + platform::display_path(shown), errc(read.error())));
  out.head = std::move(*read);
  return out;
}

// A staged file, whole: a regular file (the entry itself, never a link)
// that is not empty. Its length.
Result<std::uint64_t> verify_staged(const platform::HeldFolder& folder, const fs::path& staged, std::string_view label) {
  // Only the last part of `staged` is looked up, in the held folder; that the rest names this
  // folder is for in_staging to check beforehand.
  auto st = folder.entry_info(staged.filename());
  if (!st)
    return fail(Error(std::string(label) + ", export reported success but did not create " +
                      platform::display_path(staged))
                    .caused_by(io_error("cannot read " + platform::display_path(staged), errc(st.error()))));
  if (!st->is_regular())
    return fail(std::string(label) + " export reported success but " + platform::display_path(staged) + " is not a file");
  if (st->size == 0)
    return fail(std::string(label) + " export reported success but created an empty file at " +
                platform::display_path(staged));
  return st->size;
}

// What one staged file is to replace, checked through the held folders:
// nothing (none), or a regular file of the new file's own kind that this
// user may replace, whose owner and mode the new file is then given.
Result<std::optional<platform::FileInfo>> check_target(const ExportStagingDir& staging, const fs::path& staged,
                                                       const platform::HeldFolder& out, const fs::path& target) {
  const fs::path name = target.filename();
  auto st = out.entry_info(name);
  if (!st) {
    if (st.error() == ENOENT) {
      // With nothing to replace, only the target's name is left to judge.
      TOLVANE_TRY(check_output_name(target));
      return std::optional<platform::FileInfo>();
    }
    return fail(io_error("cannot look at " + platform::display_path(target), errc(st.error())));
  }
  TOLVANE_TRY(check_output_entry(target, *st));
  TOLVANE_ASSIGN_OR_RETURN(auto there, read_entry_head(out, name, target));
  // The entry was looked at by name and then opened by name. Differing ids mean that it was
  // exchanged between the two, so what was judged is not what was read.
  if (there.info.id != st->id || !there.info.is_regular()) return fail(output_changed_error(target));
  TOLVANE_ASSIGN_OR_RETURN(auto made, read_entry_head(staging.folder(), staged.filename(), staged));
  // Kept in a variable because the list passed below holds only a view of it.
  const std::string ext = platform::path_bytes(staged.extension());
  TOLVANE_TRY(check_replaced_content(target, there.head, made.head, {std::string_view(ext)}));
  // Owner and mode are given while the file is still staged, so it never appears at the target
  // with others.
  auto fd = staging.folder().open_entry(staged.filename(), true);
  if (!fd) return fail(io_error("cannot open " + platform::display_path(staged), errc(fd.error())));
  Status given = sexp::give_owner_and_mode(*fd, staged, *st, target);
  (void)platform::file_system().close(*fd);
  // The outcome is tested only after the handle is closed, so a failure leaks none.
  TOLVANE_TRY(given);
  // Carries the file id by which set_aside later recognises the file that was checked.
  return std::optional<platform::FileInfo>(*st);
}

// Moves the checked file at the target into the staging folder as its
// previous copy, and proves it is the file that was checked: a link or
// another file put there since goes back where it stood, and the output is
// refused.
Status set_aside(const ExportStagingDir& staging, const platform::HeldFolder& out, const fs::path& target,
                 const fs::path& previous, const platform::FileInfo& checked, const PublishFileOps& ops) {
  // The move comes before the proof because a check made first could be out of date by the time of
  // the move. Once in the staging folder, the entry examined is the one that was really taken.
  if (auto e = ops.move(out, target.filename(), staging.folder(), previous.filename()))
    return fail(
        Error("cannot preserve the previous artifact at " + platform::display_path(target) + " before publishing")
            .caused_by(io_error(
                "cannot move " + platform::display_path(target) + " to " + platform::display_path(previous), e)));
  auto moved = staging.folder().entry_info(previous.filename());
  if (moved && moved->id == checked.id && moved->is_regular()) return ok();
  // If this move fails as well, the entry keeps its previous-copy name, so release_now keeps the
  // staging folder and the path in the message stays good.
  if (auto e = ops.move(staging.folder(), previous.filename(), out, target.filename()))
    return fail(output_changed_error(target).message() + "; what stood there then could not be put back (" +
                e.message() + ") and is kept at " + platform::display_path(previous));
  return fail(output_changed_error(target));
}

Result<const platform::HeldFolder*> held_output(const ExportStagingDir& staging) { return staging.output_folder(); }

// The publish functions use only the file name of a staged path, so a path from elsewhere would be
// taken for a staged file of the same name. The comparison is textual: the path must be
// staging.path() with one name added.
Status in_staging(const ExportStagingDir& staging, const fs::path& staged) {
  if (staged.parent_path() != staging.path() || !staged.has_filename())
    return fail(platform::display_path(staged) + " is not a file of the staging folder " +
                platform::display_path(staging.path()));
  return ok();
}

}  // namespace

// Publishes one file and returns its length. A free target takes a single move; a taken one is set
// aside, replaced, and its copy deleted last, so a failure in between can still put the earlier
// file back.
Result<std::uint64_t> publish_staged_artifact(const ExportStagingDir& staging, const fs::path& staged,
                                              const fs::path& target, std::string_view label,
                                              const PublishFileOps& ops) {
  TOLVANE_TRY(in_staging(staging, staged));
  auto length = verify_staged(staging.folder(), staged, label);
  if (!length) return length;
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..")
    return fail(std::string(label) + " output " + platform::display_path(target) + " has no file name");
  TOLVANE_ASSIGN_OR_RETURN(auto out, held_output(staging));
  // A file that appears at the target between the look and the move is
  // looked at in its turn: the move never replaces anything.
  for (int attempt = 0; attempt < 3; ++attempt) {
    TOLVANE_ASSIGN_OR_RETURN(auto checked, check_target(staging, staged, *out, target));
    if (!checked) {
      auto e = ops.move(staging.folder(), staged.filename(), *out, name);
      if (!e) return length;
      // The target was free when checked and taken when moved to. The next round checks the
      // newcomer like any other file and, if it may be replaced, sets it aside.
      if (e == std::errc::file_exists) continue;
      return fail(
          io_error("cannot move " + platform::display_path(staged) + " to " + platform::display_path(target), e));
    }
    const fs::path previous = previous_copy_path(staged, target);
    TOLVANE_TRY(set_aside(staging, *out, target, previous, *checked, ops));
    if (auto e1 = ops.move(staging.folder(), staged.filename(), *out, name)) {
      // The failed move left the target's name free, so the earlier file can go back. When it
      // does, the caller gets the plain error below and the old output stands as before.
      if (auto e2 = ops.move(staging.folder(), previous.filename(), *out, name))
        // The earlier output now exists only as the previous copy: the staging
        // folder keeps it when released, and the message says where it is.
        return fail("failed to publish " + platform::display_path(target) + " (" + e1.message() +
                    ") and restore its previous contents (" + e2.message() +
                    "); the previous contents are kept at " + platform::display_path(previous));
      return fail(
          Error("failed to publish verified artifact " + platform::display_path(target))
              .caused_by(io_error(
                  "cannot move " + platform::display_path(staged) + " to " + platform::display_path(target), e1)));
    }
    // The new file is in place by now, so an error here means only that the earlier one could not
    // be deleted from the staging folder.
    if (auto e = ops.remove_file(staging.folder(), previous.filename()))
      return fail(io_error("cannot delete " + platform::display_path(previous), e));
    return length;
  }
  // Reached only when a file turned up at the target on each of the three tries, just after it had
  // been found free.
  return fail(output_changed_error(target));
}

// Publishes each file under its own name in the output folder and returns the targets in the same
// order. The moves are made one by one: if the third fails, the first two stay published. Where
// that will not do, publish_staged_together takes them back.
Result<std::vector<fs::path>> publish_staged_files(const ExportStagingDir& staging, const std::vector<fs::path>& staged,
                                                   std::string_view label, const PublishFileOps& ops) {
  const fs::path folder = staging.output_folder_path();
  for (const auto& f : staged) {
    TOLVANE_TRY(in_staging(staging, f));
    TOLVANE_TRY(verify_staged(staging.folder(), f, label));
  }
  // With no files the output folder is not asked for, and so not created.
  if (!staged.empty()) {
    TOLVANE_ASSIGN_OR_RETURN(auto out, held_output(staging));
    // Every target is judged before any file moves.
    for (const auto& f : staged) {
      // Only the verdict counts here; publish_staged_artifact checks again just before its move,
      // as the target may have changed by then.
      TOLVANE_TRY(check_target(staging, f, *out, folder / f.filename()));
    }
  }
  std::vector<fs::path> targets;
  for (const auto& f : staged) {
    fs::path target = folder / f.filename();
    TOLVANE_TRY(publish_staged_artifact(staging, f, target, label, ops));
    targets.push_back(std::move(target));
  }
  return targets;
}

// Publishes all the files or puts things back as they were, as far as the moves allow. It first
// verifies and checks each one, then sets all the earlier files aside, then moves the new ones in,
// and deletes the earlier ones last. Targets are reached by file name through the one output
// folder, so they must all belong there. The lengths come back in the order of `files`.
Result<std::vector<std::uint64_t>> publish_staged_together(const ExportStagingDir& staging,
                                                           const std::vector<StagedTarget>& files,
                                                           std::string_view label, const PublishFileOps& ops) {
  std::vector<std::uint64_t> lengths;
  for (const auto& f : files) {
    TOLVANE_TRY(in_staging(staging, f.staged));
    TOLVANE_ASSIGN_OR_RETURN(auto length, verify_staged(staging.folder(), f.staged, label));
    lengths.push_back(length);
  }
  TOLVANE_ASSIGN_OR_RETURN(auto out_folder, held_output(staging));
  const platform::HeldFolder& out = *out_folder;
  // Runs parallel to `files`: entry i is empty when target i was free, else it describes the file
  // to set aside.
  std::vector<std::optional<platform::FileInfo>> checked;
  for (const auto& f : files) {
    TOLVANE_ASSIGN_OR_RETURN(auto c, check_target(staging, f.staged, out, f.target));
    checked.push_back(std::move(c));
  }

  // Earlier files set aside so far, and new files moved in so far.
  std::vector<std::pair<fs::path, fs::path>> aside;  // (previous copy, target)
  // Points into the caller's list, which outlives this call.
  std::vector<const StagedTarget*> placed;
  // Takes the new files back out and puts the earlier ones back; the text of
  // every step that failed, empty when all of them worked.
  auto roll_back = [&]() {
    std::string problems;
    auto note = [&](const std::string& text) { problems += (problems.empty() ? "" : "; ") + text; };
    // The new files go first because a move replaces nothing: an earlier file can return only once
    // its name is free. One that will not move back to the staging folder is deleted from the
    // output instead.
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
      if (auto e = ops.move(out, (*it)->target.filename(), staging.folder(), (*it)->staged.filename())) {
        if (auto e2 = ops.remove_file(out, (*it)->target.filename()))
          note("cannot take back " + platform::display_path((*it)->target) + ": " + e2.message());
      }
    }
    // Say A and B existed, C did not, and C fails to move in: A and B are both in `placed` and
    // `aside`, so the new B and A leave first, then the old B and A return. C appears in neither
    // list.
    for (auto it = aside.rbegin(); it != aside.rend(); ++it)
      if (auto e = ops.move(staging.folder(), it->first.filename(), out, it->second.filename()))
        note("cannot put back " + platform::display_path(it->second) + " (" + e.message() +
             "); the previous contents are kept at " + platform::display_path(it->first));
    return problems;
  };

  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!checked[i]) continue;
    const StagedTarget& f = files[i];
    fs::path previous = previous_copy_path(f.staged, f.target);
    // The file that fails here is not in `aside` yet; set_aside has itself tried to put it back,
    // so the roll back deals only with the ones before it.
    if (Status set = set_aside(staging, out, f.target, previous, *checked[i], ops); !set) {
      if (std::string problems = roll_back(); !problems.empty())
        return fail(set.error().message() + ", and the earlier files could not all be restored: " + problems);
      return std::unexpected(std::move(set).error());
    }
    aside.emplace_back(std::move(previous), f.target);
  }
  for (const auto& f : files) {
    // A target taken since its check is not looked at again here, unlike in
    // publish_staged_artifact; it ends the whole set with a roll back.
    if (auto e = ops.move(staging.folder(), f.staged.filename(), out, f.target.filename())) {
      if (std::string problems = roll_back(); !problems.empty())
        return fail("failed to publish " + platform::display_path(f.target) + " (" + e.message() +
                    ") and restore the earlier files: " + problems);
      return fail(
          Error("failed to publish verified artifact " + platform::display_path(f.target))
              .caused_by(io_error(
                  "cannot move " + platform::display_path(f.staged) + " to " + platform::display_path(f.target), e)));
    }
    placed.push_back(&f);
  }
  // Deleting waits until each new file is in place, for after the first deletion the old set could
  // no longer be restored.
  for (const auto& [previous, target] : aside)
    if (auto e = ops.remove_file(staging.folder(), previous.filename()))
      return fail(io_error("cannot delete " + platform::display_path(previous), e));
  return lengths;
}

// Returns the whole content, where the target checks read only a sample. An empty file gives an
// empty string and no error.
Result<std::string> read_entry(const platform::HeldFolder& folder, const fs::path& name, const fs::path& shown) {
  TOLVANE_ASSIGN_OR_RETURN(auto read, read_entry_head(folder, name, shown, /*whole=*/true));
  if (!read.info.is_regular()) return fail(platform::display_path(shown) + " is not a file");
  // A member of a local is not moved by a plain return, so this spares copying the whole file.
  return std::move(read.head);
}

// Writes bytes made in memory as a staged file. Only the last part of `name` is used, and the path
// returned has the form that in_staging asks for, so it can go straight to a publish function.
Result<fs::path> stage_bytes(const ExportStagingDir& staging, const fs::path& name, std::string_view bytes) {
  const fs::path staged = staging.path() / name.filename();
  auto fd = staging.folder().create_entry(name.filename());
  if (!fd) return fail(io_error("cannot create " + platform::display_path(staged), errc(fd.error())));
  auto written = platform::write_all(*fd, bytes);
  // The bytes are synced before the file can be moved over an earlier output. A failed write skips
  // the sync and carries its own error on to the test below.
  auto synced = written ? platform::file_system().sync(*fd) : written;
  (void)platform::file_system().close(*fd);
  // A partly written file is left where it is; it goes with the other contents when the staging
  // folder is released.
  if (!synced) return fail(io_error("cannot write " + platform::display_path(staged), errc(synced.error())));
  return staged;
}

}  // namespace tolvane::core::cli
