// Shared pieces of the board-source and closed-board tests: a temporary
// project folder with its own lock-state folder, board files, and a reader of
// tool-error results.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_ipc_testing/kicad_standin.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::core::test {

namespace fs = std::filesystem;

using tolvane::test::read_text;

inline void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string fixture_text(const std::string& name) {
  return read_text(fs::path(TOLVANE_TEST_FIXTURES) / "board" / name);
}

// A folder of its own per test, with document locks kept inside it.
class BoardFolder {
 public:
  // The folder stays short (under /tmp) because the dead address below is a
  // Unix socket path.
  BoardFolder() : folder_(ipc::testing::make_temp_folder("tvb")), state_("TOLVANE_STATE_DIR", (folder_ / "state").string()) {}
  ~BoardFolder() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  BoardFolder(const BoardFolder&) = delete;
  BoardFolder& operator=(const BoardFolder&) = delete;

  const fs::path& path() const { return folder_; }
  fs::path board(const std::string& name, std::string_view text = "(kicad_pcb (version 20241229))\n") const {
    fs::path p = folder_ / name;
    write_text(p, text);
    return p;
  }
  static fs::path lock_of(const fs::path& board) {
    return board.parent_path() / ("~" + board.filename().string() + ".lck");
  }
  // An address where nothing listens.
  std::string dead_address() const { return "ipc://" + (folder_ / "no-kicad.sock").string(); }

 private:
  fs::path folder_;
  tolvane::test::ScopedEnv state_;
};

// The JSON of a structured tool error: {"error": {...}, "message": ...}.
inline json error_json(const CallToolResult& result) {
  EXPECT_TRUE(result.is_error);
  const std::string* text = result.first_text();
  if (text == nullptr) return json();
  return json::parse(*text, nullptr, false);
}

// The same JSON of the refusal an Error carries, answered as the binder answers it.
inline json error_json(const Error& failure) {
  const Refusal* refusal = refusal_of(failure);
  EXPECT_NE(refusal, nullptr) << failure.describe(": ");
  return refusal ? error_json(refusal_answer(*refusal)) : json();
}

inline std::string first_text(const CallToolResult& result) {
  const std::string* text = result.first_text();
  return text == nullptr ? std::string() : *text;
}

}  // namespace tolvane::core::test
