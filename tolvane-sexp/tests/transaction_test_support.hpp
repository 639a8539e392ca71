// Scratch folders, file helpers and a file system that fails on request, shared
// by the document-layer tests.
#pragma once

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_testing/faulty_file_system.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::sexp::testing {

namespace fs = std::filesystem;

// A scratch folder; every test program takes its document locks in one
// lock-state folder of its own.
class TempDir : public tolvane::test::TempDir {
 public:
  TempDir() { tolvane::test::use_program_lock_state(); }
};

inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names in a folder, sorted, without the document lock files that every
// locked read or write leaves beside its document for good.
inline std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = tolvane::platform::path_bytes(e.path().filename());
    if (!name.ends_with(".tolvane.lck")) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline const SexpError* sexp_error(const Error& e) { return e.find<SexpError>(); }

// The project file and root sheet of the project "amp" of the folder tests.
inline constexpr const char* kAmpPro = "{\"meta\":{\"filename\":\"amp.kicad_pro\"}}";
inline constexpr const char* kAmpSch = "(kicad_sch (project \"amp\"))";

// The project "amp" in `root`: its project file, its sheet and KiCad's
// backups folder with one backup.
inline void write_amp_project(const fs::path& root) {
  fs::create_directories(root / "amp-backups");
  write_file(root / "amp.kicad_pro", kAmpPro);
  write_file(root / "amp.kicad_sch", kAmpSch);
  write_file(root / "amp-backups" / "amp-2025-01-01.zip", "zip");
}

// The file system that fails on request, shared with the tests above this
// layer that prove their own multi-file writes.
using FaultyFileSystem = tolvane::test::FaultyFileSystem;

}  // namespace tolvane::sexp::testing
