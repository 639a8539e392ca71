// KiCad's own editor lock files. While KiCad's schematic or board editor has a
// document open it keeps "~" + file name + ".lck" beside it; writes of such a
// document are refused while that file exists or cannot be examined. This
// system only looks at the file, never creates, changes or deletes it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tolvane_platform/error.hpp"

namespace tolvane::sexp {

// The lock path of a .kicad_sch or .kicad_pcb document (extension compared
// without regard to ASCII case), beside the document's canonical path (or its
// canonical folder joined with the file name, or the path as given); none for
// other documents. Never fails and does not look at the lock file.
std::optional<std::filesystem::path> kicad_lock_path(const std::filesystem::path& document);

// Whether KiCad's lock is there, keeping apart "no lock" and "could not look".
struct KicadLockState {
  enum class Kind { absent, present, unreadable };
  Kind kind = Kind::absent;
  std::filesystem::path lock_path;  // empty when absent
  int error = 0;                    // errno, when unreadable
  std::string error_text;           // the operating system's text, when unreadable

  bool blocks_write() const noexcept { return kind != Kind::absent; }
};

// Looks at the lock path without following a link: anything there (a file, a
// folder, a dangling link) is present; not-found is absent; any other refusal
// is unreadable. Never fails. Inside a call, the lock beside a document that
// is no link is looked at in the folder the call holds for it.
KicadLockState inspect_kicad_lock(const std::filesystem::path& document);

// Succeeds when KiCad's lock is absent; otherwise `KiCadEditorLocked` with the
// document path as given, the lock path and, when the lock could not be
// examined, the inspection error's text. Inside a call, the refusal that
// names the swap when the document's folder path now reaches another folder
// than the one the call holds (document_folder.hpp).
Status check_kicad_editor_lock(const std::filesystem::path& document);

}  // namespace tolvane::sexp
