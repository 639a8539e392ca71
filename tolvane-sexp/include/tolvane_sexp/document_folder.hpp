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

#include "tolvane_platform/error.hpp"
#include "tolvane_platform/held_folder.hpp"

namespace tolvane::sexp {

// While one is alive, the calling thread's document folders are held for
// it; a scope opened inside another is part of the outer one.
class CallFolders {
 public:
  CallFolders();
  ~CallFolders();
  CallFolders(const CallFolders&) = delete;
  CallFolders& operator=(const CallFolders&) = delete;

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

// The call lets go of the folder and of every folder inside it: a call that
// renames a project folder no longer writes through its old handle (which
// on Windows would keep the rename from happening).
void forget_call_folders_under(const std::filesystem::path& folder);

}  // namespace tolvane::sexp
