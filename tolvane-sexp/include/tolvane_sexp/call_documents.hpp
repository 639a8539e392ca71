// The bytes of the KiCad documents one call has read (.kicad_sch, .kicad_pcb,
// .kicad_pro), so that every reader of the call takes them from one read of
// the disk: the check of a file's format, the proof of which project owns a
// sheet, the walk of the hierarchy, the design's hash and the check of
// kicad-cli's inputs. While a call's documents are alive on a thread,
// `read_file_bytes`, `read_file_string`, `read_document` and `file_head`
// serve a document from them where the file is still the one that was read:
// the same file (device and index), size and modification time. A file
// replaced since (a write renames a new file into place) is read again.
// `file_holds`, the write's own check of what is on the disk, always reads
// the disk.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_platform/fileio.hpp"

namespace tolvane::sexp {

class CallDocuments {
 public:
  // Made for one call and alive on the thread that makes it until it goes.
  CallDocuments();
  ~CallDocuments();
  CallDocuments(const CallDocuments&) = delete;
  CallDocuments& operator=(const CallDocuments&) = delete;

  // The call's documents on the calling thread: none outside a call.
  static CallDocuments* current() noexcept;

  // Lends a call's documents to another thread that works for the call (a
  // job the call waits for), for as long as it lives there.
  class Lend {
   public:
    explicit Lend(CallDocuments* documents) noexcept;
    ~Lend();
    Lend(const Lend&) = delete;
    Lend& operator=(const Lend&) = delete;

   private:
    CallDocuments* previous_;
  };

  // Whether the path names a document whose bytes a call keeps.
  static bool keeps(const std::filesystem::path& path);

  // The bytes read of the file at the path, if it is still the file read.
  std::optional<std::string> find(const std::filesystem::path& path);
  // Keeps the bytes read of the file that `info` describes (as it was
  // opened, before the read).
  void keep(const platform::FileInfo& info, const std::string& bytes);

 private:
  struct Kept {
    platform::FileInfo info;
    std::string bytes;
  };
  std::mutex mutex_;
  std::vector<Kept> kept_;
  CallDocuments* previous_;
};

}  // namespace tolvane::sexp
