#include "tolvane_core/kicad/cli/publish.hpp"

#include <cerrno>
#include <random>

#include "tolvane_core/kicad/cli/outputs.hpp"
#include "tolvane_core/kicad/cli/runner.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/remove_tree.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::cli {
namespace {

constexpr std::string_view kPreviousPrefix = ".tolvane-previous-";
constexpr int kMaxNameTries = 65536;

std::string random_suffix() {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  std::string s(6, ' ');
  for (auto& c : s) c = kChars[pick(rng)];
  return s;
}

// The last guard of every export: a staged file never takes the place of a
// KiCad design file, of a file of another kind than its own, of a link or a
// special node, nor of a file this user may not replace; the file it
// replaces keeps its owner, group and mode.
Status check_publish_target(const fs::path& staged, const fs::path& target) {
  const std::string ext = platform::path_bytes(staged.extension());
  return prepare_output_replacement(staged, target, {std::string_view(ext)});
}

}  // namespace

UniqueDir& UniqueDir::operator=(UniqueDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

UniqueDir::~UniqueDir() { remove(); }

std::error_code UniqueDir::remove() {
  std::error_code ec;
  if (!path_.empty()) {
    platform::remove_tree(path_, ec);
    path_.clear();
  }
  return ec;
}

Result<UniqueDir> create_unique_dir(const fs::path& base, std::string_view prefix) {
  fs::path abs_base = base;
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
    if (made.error() != EEXIST)
      return fail(io_error("cannot create " + platform::display_path(candidate),
                           std::error_code(made.error(), std::generic_category())));
  }
  return fail("too many temporary files exist");
}

ExportStagingDir& ExportStagingDir::operator=(ExportStagingDir&& other) noexcept {
  if (this != &other) {
    release_now();
    dir_ = std::move(other.dir_);
  }
  return *this;
}

ExportStagingDir::~ExportStagingDir() { release_now(); }

void ExportStagingDir::release_now() {
  if (dir_.path().empty()) return;
  std::error_code ec;
  std::vector<fs::path> kept, others;
  if (auto names = platform::file_system().list_directory(dir_.path()))
    for (const auto& name : *names)
      (name.starts_with(kPreviousPrefix) ? kept : others).push_back(dir_.path() / platform::utf8_path(name));
  if (kept.empty()) {
    dir_.remove();
    return;
  }
  for (const auto& p : others) platform::remove_tree(p, ec);
  for (const auto& p : kept)
    log::warn(kLogTarget, "kept the earlier contents of a published file that could not be restored",
              {log::quoted("path", platform::display_path(p))});
  dir_.release();
}

Result<ExportStagingDir> create_export_staging_dir(const fs::path& output) {
  fs::path parent = output.parent_path();
  if (parent.empty()) parent = ".";
  if (auto made = platform::file_system().create_directories(parent); !made)
    return fail(io_error("cannot create " + platform::display_path(parent),
                         std::error_code(made.error(), std::generic_category())));
  auto dir = create_unique_dir(parent, ".tolvane-export-");
  if (!dir)
    return fail(Error("failed to create an export staging directory").caused_by(std::move(dir).error()));
  return ExportStagingDir(std::move(*dir));
}

const PublishFileOps& real_publish_file_ops() {
  static const PublishFileOps ops{
      [](const fs::path& from, const fs::path& to) {
        auto moved = platform::file_system().rename(from, to);
        return moved ? std::error_code() : std::error_code(moved.error(), std::generic_category());
      },
      [](const fs::path& p) {
        auto removed = platform::remove(p);
        return removed ? std::error_code() : std::error_code(removed.error(), std::generic_category());
      }};
  return ops;
}

Error io_error(std::string_view what, std::error_code ec) {
  return Error(std::string(what) + ": " + ec.message(), ec);
}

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

Status verify_written_output(const fs::path& path, std::string_view label, const OutputBefore& before) {
  if (platform::is_directory(path)) {
    if (auto names = platform::file_system().list_directory(path); !names || names->empty())
      return fail(std::string(label) + " export reported success but wrote nothing into " +
                  platform::display_path(path));
  } else {
    auto length = verify_export_output(path, label);
    if (!length) return std::unexpected(std::move(length).error());
  }
  if (before.existed) {
    const OutputBefore after = output_before(path);
    if (after.entries == before.entries && after.newest == before.newest)
      return fail(std::string(label) + " export reported success but left " + platform::display_path(path) +
                  " as it was");
  }
  return ok();
}

fs::path previous_copy_path(const fs::path& staged, const fs::path& target) {
  std::string name = platform::path_bytes(target.filename());
  if (name.empty() || !text::is_valid_utf8(name)) name = "artifact";
  return staged.parent_path() / platform::utf8_path(std::string(kPreviousPrefix) + name);
}

Result<std::uint64_t> publish_staged_artifact(const fs::path& staged, const fs::path& target,
                                              std::string_view label, const PublishFileOps& ops) {
  auto length = verify_export_output(staged, label);
  if (!length) return length;
  TOLVANE_TRY(check_publish_target(staged, target));
  if (fs::path parent = target.parent_path(); !parent.empty()) {
    if (auto made = platform::file_system().create_directories(parent); !made)
      return fail(io_error("cannot create " + platform::display_path(parent),
                           std::error_code(made.error(), std::generic_category())));
  }
  bool exists = platform::exists(target);
  if (!exists) {
    if (auto e = ops.rename(staged, target))
      return fail(
          io_error("cannot move " + platform::display_path(staged) + " to " + platform::display_path(target), e));
    return length;
  }
  fs::path previous = previous_copy_path(staged, target);
  if (auto e = ops.rename(target, previous))
    return fail(
        Error("cannot preserve the previous artifact at " + platform::display_path(target) + " before publishing")
            .caused_by(io_error(
                "cannot move " + platform::display_path(target) + " to " + platform::display_path(previous), e)));
  if (auto e1 = ops.rename(staged, target)) {
    if (auto e2 = ops.rename(previous, target))
      // The earlier output now exists only as the previous copy: the staging
      // folder keeps it when released, and the message says where it is.
      return fail("failed to publish " + platform::display_path(target) + " (" + e1.message() +
                  ") and restore its previous contents (" + e2.message() + "); the previous contents are kept at " +
                  platform::display_path(previous));
    return fail(
        Error("failed to publish verified artifact " + platform::display_path(target))
            .caused_by(io_error(
                "cannot move " + platform::display_path(staged) + " to " + platform::display_path(target), e1)));
  }
  if (auto e = ops.remove_file(previous)) return fail(io_error("cannot delete " + platform::display_path(previous), e));
  return length;
}

Result<std::vector<fs::path>> publish_staged_files(const std::vector<fs::path>& staged,
                                                   const fs::path& output_dir, std::string_view label,
                                                   const PublishFileOps& ops) {
  for (const auto& f : staged) {
    auto v = verify_export_output(f, label);
    if (!v) return std::unexpected(std::move(v).error());
    TOLVANE_TRY(check_publish_target(f, output_dir / f.filename()));
  }
  std::vector<fs::path> targets;
  for (const auto& f : staged) {
    if (!f.has_filename()) return fail("export produced a path without a file name");
    fs::path target = output_dir / f.filename();
    auto p = publish_staged_artifact(f, target, label, ops);
    if (!p) return std::unexpected(std::move(p).error());
    targets.push_back(std::move(target));
  }
  return targets;
}

Result<std::vector<std::uint64_t>> publish_staged_together(const std::vector<StagedTarget>& files,
                                                           std::string_view label, const PublishFileOps& ops) {
  std::vector<std::uint64_t> lengths;
  for (const auto& f : files) {
    auto length = verify_export_output(f.staged, label);
    if (!length) return std::unexpected(std::move(length).error());
    TOLVANE_TRY(check_publish_target(f.staged, f.target));
    lengths.push_back(*length);
  }
  for (const auto& f : files) {
    if (fs::path parent = f.target.parent_path(); !parent.empty()) {
      if (auto made = platform::file_system().create_directories(parent); !made)
        return fail(io_error("cannot create " + platform::display_path(parent),
                             std::error_code(made.error(), std::generic_category())));
    }
  }

  // Earlier files set aside so far, and new files moved in so far.
  std::vector<std::pair<fs::path, fs::path>> aside;  // (previous copy, target)
  std::vector<const StagedTarget*> placed;
  // Takes the new files back out and puts the earlier ones back; the text of
  // every step that failed, empty when all of them worked.
  auto roll_back = [&]() {
    std::string problems;
    auto note = [&](const std::string& text) { problems += (problems.empty() ? "" : "; ") + text; };
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
      if (auto e = ops.rename((*it)->target, (*it)->staged)) {
        if (auto e2 = ops.remove_file((*it)->target))
          note("cannot take back " + platform::display_path((*it)->target) + ": " + e2.message());
      }
    }
    for (auto it = aside.rbegin(); it != aside.rend(); ++it)
      if (auto e = ops.rename(it->first, it->second))
        note("cannot put back " + platform::display_path(it->second) + " (" + e.message() +
             "); the previous contents are kept at " + platform::display_path(it->first));
    return problems;
  };

  for (const auto& f : files) {
    const bool exists = platform::exists(f.target);
    if (!exists) continue;
    fs::path previous = previous_copy_path(f.staged, f.target);
    if (auto e = ops.rename(f.target, previous)) {
      Error error =
          Error("cannot preserve the previous artifact at " + platform::display_path(f.target) + " before publishing")
              .caused_by(io_error(
                  "cannot move " + platform::display_path(f.target) + " to " + platform::display_path(previous), e));
      if (std::string problems = roll_back(); !problems.empty())
        return fail(error.message() + ", and the earlier files could not all be restored: " + problems);
      return fail(std::move(error));
    }
    aside.emplace_back(std::move(previous), f.target);
  }
  for (const auto& f : files) {
    if (auto e = ops.rename(f.staged, f.target)) {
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
  for (const auto& [previous, target] : aside)
    if (auto e = ops.remove_file(previous))
      return fail(io_error("cannot delete " + platform::display_path(previous), e));
  return lengths;
}

}  // namespace tolvane::core::cli
