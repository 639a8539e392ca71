#include "tolvane_core/board/board_session.hpp"

#include <system_error>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {

KicadLockInspector default_kicad_lock_inspector() {
  return [](const fs::path& document) { return sexp::inspect_kicad_lock(document); };
}

fs::path normalize_board_path(const fs::path& board) {
  auto& files = platform::file_system();
  if (auto canonical = files.canonical(board)) return *canonical;
  if (board.is_absolute()) return board;
  auto cwd = files.current_directory();
  if (!cwd) return board;
  return *cwd / board;
}

BoardSession::BoardSession(KicadLockInspector inspector) : inspector_(std::move(inspector)) {}

// A holder that ends by an exception leaves std::mutex unlocked and the map
// whole (every change is one insert or erase), so there is no poisoned state
// to guard against here.
void BoardSession::remember_live_board(const fs::path& board) {
  std::lock_guard lock(mutex_);
  std::string key = platform::path_bytes(normalize_board_path(board));
  const bool present = inspector_(board).kind == sexp::KicadLockState::Kind::present;
  lock_present_when_seen_.insert_or_assign(std::move(key), present);
}

bool BoardSession::contains(const fs::path& board) {
  std::lock_guard lock(mutex_);
  return lock_present_when_seen_.contains(platform::path_bytes(normalize_board_path(board)));
}

bool BoardSession::observed_live(const fs::path& board) {
  std::string key = platform::path_bytes(normalize_board_path(board));
  std::lock_guard lock(mutex_);
  auto found = lock_present_when_seen_.find(key);
  if (found == lock_present_when_seen_.end()) return false;
  if (!found->second) return true;
  // An uninspectable lock may still be KiCad's: only a lock proven gone
  // releases the board.
  if (inspector_(board).kind == sexp::KicadLockState::Kind::absent) {
    lock_present_when_seen_.erase(found);
    return false;
  }
  return true;
}

BoardSession& board_session() {
  static BoardSession session;
  return session;
}

}  // namespace tolvane::core
