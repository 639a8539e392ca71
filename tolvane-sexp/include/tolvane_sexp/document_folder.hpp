// The folders a call's documents are in. A call opens each such folder once,
// the first time it reads or writes a document there, and holds it to its
// end: what it reads and writes there afterwards goes through that one
// handle. Before each write the path is opened again: when it reaches
// another folder now (the folder, or one above it, was renamed and a link or
// another folder put in its place), the write is refused and nothing is
// written, neither in the folder the path now reaches nor in the one held.
// The folder the user named is taken to be the one the path reached when the
// call first used it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "tolvane_platform/error.hpp"
#include "tolvane_platform/held_folder.hpp"

namespace tolvane::sexp {

// While one is alive, the calling thread's document folders are held for
// it; a scope opened inside another is part of the outer one.
class CallFolders {
 public:
  struct Scope;

  CallFolders();
  ~CallFolders();
  CallFolders(const CallFolders&) = delete;
  CallFolders& operator=(const CallFolders&) = delete;

  // The folders the calling thread's call holds: none outside a call.
  static Scope* current() noexcept;

  // Lends a call's folders to another thread that works for the call (a job
  // the call waits for), for as long as it lives there: what that thread
  // reads and writes goes through the folders the call holds, and a folder
  // it takes up first is the call's from then on.
  class Lend {
   public:
    explicit Lend(Scope* folders) noexcept;
    ~Lend();
    Lend(const Lend&) = delete;
    Lend& operator=(const Lend&) = delete;

   private:
    Scope* previous_;
  };

 private:
  bool outer_ = false;
};

using SharedFolder = std::shared_ptr<const platform::HeldFolder>;

// The folder a write lands in: the call's held folder once the path is
// checked to reach it still (else the refusal that names the swap), or,
// outside a call, the folder opened now for this write alone.
Result<SharedFolder> folder_for_write(const std::filesystem::path& folder);

// The call's held folder for reading a document in it (held now, the first
// time); none outside a call, where a read goes by the path.
SharedFolder folder_for_read(const std::filesystem::path& folder);

// The call's held folder for looking into `folder` before a write (KiCad's
// lock beside a document, a journal, a file a change removes): the refusal
// that names the swap when its path now reaches another folder than the
// one held; none outside a call or where the folder cannot be opened now,
// where the caller looks by the path.
Result<SharedFolder> folder_for_check(const std::filesystem::path& folder);

// The folder's canonical path (links resolved), once it is checked to name
// the folder the call holds for `folder` as named: the refusal that names
// the swap when it names another. `Io` as either path cannot be opened or
// canonicalising fails.
Result<std::filesystem::path> canonical_held_folder(const std::filesystem::path& folder);

// What stands at `path` (a link reported as a link), asked of the call's
// held folder of its parent: none when nothing; the refusal that names the
// swap; `Io` naming the path as the look fails.
Result<std::optional<platform::FileInfo>> held_entry_info(const std::filesystem::path& path);

// The refusal of a write whose folder path now reaches another folder than
// the one the call holds.
std::unexpected<Error> refuse_swapped_folder(const std::filesystem::path& folder);

// The call lets go of the folder and of every folder inside it: a call that
// renames a project folder no longer writes through its old handle (which
// on Windows would keep the rename from happening).
void forget_call_folders_under(const std::filesystem::path& folder);

}  // namespace tolvane::sexp
