// What a call read of a design's documents (its .kicad_sch, .kicad_pcb and
// .kicad_pro files): a file system over the real one that records each time a
// document's bytes are read, from the first read of an open file to its close,
// on any thread. Each read is judged against the documents as they were before
// the call: a read of their bytes (or of the start of them, where a reader
// looks at a file's head) is a read of the document; a read of other bytes is
// one of bytes the call wrote.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_platform/fileio.hpp"

namespace tolvane::test {

inline bool is_design_document(const std::filesystem::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".kicad_sch" || ext == ".kicad_pcb" || ext == ".kicad_pro";
}

// Per document, what a call read of it.
struct DocumentReadCount {
  int reads_before = 0;  // reads of the bytes it held before the call
  int reads_written = 0;  // reads of other bytes: those the call wrote
  bool written = false;   // whether it holds other bytes after the call (or is new)
};

class DocumentReadRecorder : public platform::FileSystem {
 public:
  // The documents under `folder` as they are now: what each read is judged by.
  explicit DocumentReadRecorder(const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file() || !is_design_document(entry.path())) continue;
      const auto path = std::filesystem::canonical(entry.path());
      auto bytes = platform::read_file(path);
      if (bytes) before_[path] = std::move(*bytes);
      remember_id(path);
      before_ids_[path] = ids_[path];
    }
    previous_ = platform::set_file_system(this);
  }
  ~DocumentReadRecorder() override { stop(); }
  DocumentReadRecorder(const DocumentReadRecorder&) = delete;
  DocumentReadRecorder& operator=(const DocumentReadRecorder&) = delete;

  // Puts the file system back; the counts are final from here.
  void stop() {
    if (!installed_) return;
    platform::set_file_system(previous_);
    installed_ = false;
  }

  // The counts of each document the call read or wrote, by canonical path.
  std::map<std::filesystem::path, DocumentReadCount> counts() const {
    std::lock_guard lock(mutex_);
    std::map<std::filesystem::path, DocumentReadCount> out;
    for (const Read& r : reads_) {
      auto& c = out[r.path];
      auto it = before_.find(r.path);
      auto id = before_ids_.find(r.path);
      // A write puts a new file in the document's place: what is read of
      // that is what the call wrote, whatever bytes it holds.
      const bool of_before = it != before_.end() && id != before_ids_.end() && id->second == r.id &&
                             it->second.compare(0, r.bytes.size(), r.bytes) == 0;
      ++(of_before ? c.reads_before : c.reads_written);
    }
    for (auto& [path, c] : out) {
      auto it = before_.find(path);
      // A document replaced by the same bytes is written too.
      auto now = platform::read_file(path);
      auto now_info = platform::file_system().path_info(path);
      auto id = before_ids_.find(path);
      c.written = it == before_.end() || !now || *now != it->second || !now_info || id == before_ids_.end() ||
                  !(now_info->id == id->second);
    }
    return out;
  }

  platform::SysResult<platform::FileHandle> open(const std::filesystem::path& p, platform::OpenMode mode,
                                                 std::filesystem::perms perms) override {
    auto handle = FileSystem::open(p, mode, perms);
    if (handle && is_design_document(p)) {
      std::error_code ec;
      auto path = std::filesystem::weakly_canonical(p, ec);
      std::lock_guard lock(mutex_);
      open_paths_[*handle] = ec ? p : path;
    }
    return handle;
  }
  platform::SysResult<std::size_t> read(platform::FileHandle file, char* data, std::size_t size) override {
    auto n = FileSystem::read(file, data, size);
    if (!n || *n == 0) return n;
    std::lock_guard lock(mutex_);
    auto session = sessions_.find(file);
    if (session == sessions_.end()) {
      std::optional<std::filesystem::path> path;
      if (auto it = open_paths_.find(file); it != open_paths_.end()) path = it->second;
      else if (auto info = FileSystem::handle_info(file)) {
        // A file opened inside a held folder: known by which file it is.
        for (const auto& [p, id] : ids_)
          if (id == info->id) path = p;
      }
      if (!path) return n;
      auto info = FileSystem::handle_info(file);
      session = sessions_.emplace(file, Read{*path, info ? info->id : platform::FileId{}, {}}).first;
    }
    session->second.bytes.append(data, *n);
    return n;
  }
  platform::SysResult<void> close(platform::FileHandle file) override {
    {
      std::lock_guard lock(mutex_);
      if (auto it = sessions_.find(file); it != sessions_.end()) {
        reads_.push_back(std::move(it->second));
        sessions_.erase(it);
      }
      open_paths_.erase(file);
    }
    return FileSystem::close(file);
  }
  platform::SysResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    auto r = FileSystem::rename(from, to);
    if (r && is_design_document(to)) {
      std::lock_guard lock(mutex_);
      remember_id(to);
    }
    return r;
  }

 private:
  struct Read {
    std::filesystem::path path;
    platform::FileId id;
    std::string bytes;
  };
  void remember_id(const std::filesystem::path& path) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(path, ec);
    if (ec) return;
    if (auto info = FileSystem::path_info(canonical)) ids_[canonical] = info->id;
  }

  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::string> before_;
  std::map<std::filesystem::path, platform::FileId> ids_;
  std::map<std::filesystem::path, platform::FileId> before_ids_;
  std::map<platform::FileHandle, std::filesystem::path> open_paths_;
  std::map<platform::FileHandle, Read> sessions_;
  std::vector<Read> reads_;
  platform::FileSystem* previous_ = nullptr;
  bool installed_ = true;
};

}  // namespace tolvane::test
