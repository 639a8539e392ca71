/*
 * Holds the bytes of files already read, so that a repeated read of an unchanged file can be
 * answered from memory. Constructing the object makes it the current one of its thread and
 * destroying it restores the one before; a `Lend` does the same with an object that exists
 * already. A lookup asks the file system for the file's present state and gives bytes only if that
 * matches the recorded state.
 */
#include "tolvane_sexp/call_documents.hpp"

#include <algorithm>

#include "tolvane_sexp/document_kind.hpp"

namespace tolvane::sexp {

namespace {

thread_local CallDocuments* t_current = nullptr;

// A file that a write replaced (renamed into place) is another file; one
// written where it stands has another time or size.
bool same_file_as_read(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.id == b.id && a.size == b.size && a.modified_unix_seconds == b.modified_unix_seconds &&
         a.modified_unix_nanoseconds == b.modified_unix_nanoseconds;
}

}  // namespace

CallDocuments::CallDocuments() : previous_(t_current) { t_current = this; }

CallDocuments::~CallDocuments() { t_current = previous_; }

CallDocuments* CallDocuments::current() noexcept { return t_current; }

CallDocuments::Lend::Lend(CallDocuments* documents) noexcept : previous_(t_current) { t_current = documents; }

CallDocuments::Lend::~Lend() { t_current = previous_; }

bool CallDocuments::keeps(const std::filesystem::path& path) {
  const auto kind = document_kind_of_path(path);
  return kind == DocumentKind::schematic || kind == DocumentKind::board || kind == DocumentKind::project;
}

std::optional<std::string> CallDocuments::find(const std::filesystem::path& path) {
  auto info = platform::file_system().path_info(path);
  if (!info || !info->is_regular()) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const Kept& k : kept_)
    if (same_file_as_read(k.info, *info)) return k.bytes;
  return std::nullopt;
}

void CallDocuments::keep(const platform::FileInfo& info, const std::string& bytes) {
  std::lock_guard lock(mutex_);
  // Matched by id alone, so a file changed in place overwrites its stale entry instead of gaining
  // a second.
  auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.info.id == info.id; });
  if (it != kept_.end()) *it = Kept{info, bytes};
  else kept_.push_back(Kept{info, bytes});
}

}  // namespace tolvane::sexp
