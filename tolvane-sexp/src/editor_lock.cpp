#include "tolvane_sexp/editor_lock.hpp"

#include <cerrno>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/document_folder.hpp"
#include "tolvane_sexp/error.hpp"

namespace fs = std::filesystem;

namespace tolvane::sexp {
namespace {

fs::path resolve_document(const fs::path& document) {
  auto& files = platform::file_system();
  if (auto canonical = files.canonical(document)) return *canonical;
  fs::path name = document.filename();
  if (!name.empty() && name != "." && name != "..") {
    fs::path parent = document.parent_path();
    if (parent.empty()) parent = ".";
    if (auto canonical = files.canonical(parent)) return *canonical / name;
  }
  return document;
}

}  // namespace

std::optional<fs::path> kicad_lock_path(const fs::path& document) {
  fs::path resolved = resolve_document(document);
  fs::path name = resolved.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string ext = platform::path_bytes(resolved.extension());
  if (ext.size() != 10 || ext[0] != '.' || !text::is_valid_utf8(ext)) return std::nullopt;
  std::string lower = text::ascii_lower(std::string_view(ext).substr(1));
  if (lower != "kicad_sch" && lower != "kicad_pcb") return std::nullopt;
  return resolved.parent_path() / platform::utf8_path("~" + platform::path_bytes(name) + ".lck");
}

namespace {

KicadLockState lock_state(const fs::path& lock, const platform::SysResult<platform::FileInfo>& st) {
  if (st) return KicadLockState{KicadLockState::Kind::present, lock, 0, {}};
  if (st.error() == ENOENT) return {};
  IoError io = io_error_from_errno(st.error());
  return KicadLockState{KicadLockState::Kind::unreadable, lock, st.error(), io.message};
}

// KiCad's lock as `folder`, the folder the call holds for the document,
// shows it where the document is no link (a linked one is locked beside its
// target, reached by the path): the lock beside the text the call reads and
// writes, whatever the path names meanwhile. By the path without a folder.
KicadLockState inspect_in(const SharedFolder& folder, const fs::path& document) {
  auto lock = kicad_lock_path(document);
  if (!lock) return {};
  if (folder) {
    auto entry = folder->entry_info(document.filename());
    if (!entry || !entry->is_symlink()) return lock_state(*lock, folder->entry_info(lock->filename()));
  }
  return lock_state(*lock, platform::file_system().link_info(*lock));
}

fs::path folder_of(const fs::path& document) {
  fs::path parent = document.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

KicadLockState inspect_kicad_lock(const fs::path& document) {
  return inspect_in(folder_for_read(folder_of(document)), document);
}

Status check_kicad_editor_lock(const fs::path& document) {
  // Refused first where the document's folder path now reaches another
  // folder than the one the call holds.
  TOLVANE_ASSIGN_OR_RETURN(auto folder, folder_for_check(folder_of(document)));
  const KicadLockState state = inspect_in(folder, document);
  if (!state.blocks_write()) return ok();
  std::optional<std::string> inspection;
  if (state.kind == KicadLockState::Kind::unreadable) inspection = state.error_text;
  return fail_sexp(SexpError::KiCadEditorLocked{document, state.lock_path, inspection});
}

}  // namespace tolvane::sexp
