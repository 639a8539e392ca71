// The server process's memory of the boards it has reached live in KiCad.
// Once a board has been bound over IPC its saved file may be older than what
// the editor holds, so when KiCad later becomes unreachable or stops showing
// the board, the saved file must not pass for the board's current state.
// Each entry keeps one fact seen at binding time: whether KiCad's sibling lock
// of the board was present. Nothing is written to disk.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tolvane_sexp/editor_lock.hpp"

namespace tolvane::core {

// How KiCad's sibling lock of a document is looked at; tests put an inspector
// of their own in its place (an "unreadable" lock cannot be made with file
// modes when the tests run as root).
using KicadLockInspector = std::function<sexp::KicadLockState(const std::filesystem::path& document)>;

// The real inspector: one metadata query of the lock path.
KicadLockInspector default_kicad_lock_inspector();

// The key form of a board path: canonical when the file system can resolve it;
// else the path itself when absolute, or joined to the working folder.
std::filesystem::path normalize_board_path(const std::filesystem::path& board);

class BoardSession {
 public:
  explicit BoardSession(KicadLockInspector inspector = default_kicad_lock_inspector());

  // Records the board as reached live, with the sibling lock as it is now
  // (an uninspectable lock is recorded as absent).
  void remember_live_board(const std::filesystem::path& board);
  // Plain membership, without expiry.
  bool contains(const std::filesystem::path& board);
  // Membership after the expiry rule: an entry seen while KiCad held its lock
  // is forgotten once that lock is gone; one seen without a lock never expires.
  bool observed_live(const std::filesystem::path& board);

 private:
  std::mutex mutex_;
  KicadLockInspector inspector_;
  std::unordered_map<std::string, bool> lock_present_when_seen_;
};

// The one process-wide session that every tool call shares.
BoardSession& board_session();

inline void remember_live_board(const std::filesystem::path& board) { board_session().remember_live_board(board); }

}  // namespace tolvane::core
