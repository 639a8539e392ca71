// KiCad's installers record themselves in the Windows registry: the uninstall
// entries and KiCad's own keys, written here with reg.exe into the current
// user's hive (of the Wine prefix the Windows tests run in).
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane;
using namespace tolvane::core;
namespace fs = std::filesystem;

namespace {

bool windows_reg(std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = platform::env("SystemRoot").value_or(R"(C:\windows)") + std::string(R"(\system32\reg.exe)");
  spec.args = std::move(args);
  auto out = platform::run_process(spec);
  return out && out->exit_code == 0;
}

// Registry keys that one test adds and takes away again.
class WindowsRegistryKeys {
 public:
  void add(const std::string& key, const std::string& name, const std::string& value) {
    keys_.push_back(key);
    std::vector<std::string> args = {"add", key};
    if (name.empty()) args.push_back("/ve");
    else args.insert(args.end(), {"/v", name});
    args.insert(args.end(), {"/d", value, "/f"});
    ASSERT_TRUE(windows_reg(args)) << key;
  }
  ~WindowsRegistryKeys() {
    for (const auto& key : keys_) windows_reg({"delete", key, "/f"});
  }

 private:
  std::vector<std::string> keys_;
};

}  // namespace

TEST(WindowsKicadInstall, UninstallEntriesThenKicadKeysNewestVersionFirst) {
  tolvane::test::TempDir dir;
  for (const char* d : {"KiCad9", "KiCad10", "Own9", "Default8", "Gone"}) fs::create_directories(dir / d);
  fs::remove(dir / "Gone");
  const std::string uninstall = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\)";
  const std::string tag = std::to_string(platform::process_id());
  WindowsRegistryKeys keys;
  const std::string nine = uninstall + "TolvaneTest KiCad 9 " + tag;
  keys.add(nine, "DisplayName", "KiCad 9.0.8");
  keys.add(nine, "DisplayVersion", "9.0.8");
  keys.add(nine, "InstallLocation", "  " + (dir / "KiCad9").string() + "  ");
  const std::string ten = uninstall + "TolvaneTest KiCad 10 " + tag;
  keys.add(ten, "DisplayName", "KiCad 10.0.1 (64-bit)");
  keys.add(ten, "InstallLocation", (dir / "KiCad10").string());
  const std::string gone = uninstall + "TolvaneTest KiCad gone " + tag;
  keys.add(gone, "DisplayName", "KiCad 9.0.1");
  keys.add(gone, "InstallLocation", (dir / "Gone").string());
  const std::string other = uninstall + "TolvaneTest KiCadlike " + tag;
  keys.add(other, "DisplayName", "KiCadTools 9.0");
  keys.add(other, "InstallLocation", (dir / "Own9").string());
  keys.add(R"(HKCU\Software\KiCad\9.0)", "InstallDir", (dir / "Own9").string());
  keys.add(R"(HKCU\Software\KiCad\KiCad)", "", (dir / "Default8").string());

  std::vector<fs::path> found;
  for (const auto& f : RegistryInstallFolders().install_folders()) {
    // Only what this test wrote: the prefix may hold a real installation.
    if (f.string().starts_with(dir.path().string())) found.push_back(f);
  }
  // 10.0 entries first; a missing folder and a name that is not "KiCad "
  // are skipped; KiCad's own keys come after every uninstall entry, and
  // SOFTWARE\KiCad\KiCad (its default value standing in for InstallDir) is
  // asked in the 10.0 round already, before SOFTWARE\KiCad\9.0.
  EXPECT_EQ(found, (std::vector<fs::path>{dir / "KiCad10", dir / "KiCad9", dir / "Default8", dir / "Own9"}));
}

TEST(WindowsKicadInstall, UsualFoldersAndTheConfigurationFolder) {
  tolvane::test::TempDir dir;
  tolvane::test::ScopedEnv local("LOCALAPPDATA", platform::path_bytes(dir / "local").c_str());
  tolvane::test::ScopedEnv program_files("ProgramFiles", R"(C:\Program Files)");
  tolvane::test::ScopedEnv x86("ProgramFiles(x86)", platform::path_bytes(dir / "x86").c_str());
  InstallSearch search = system_install_search();
  EXPECT_EQ(search.base_roots,
            (std::vector<fs::path>{dir / "local" / "Programs" / "KiCad", fs::path(R"(C:\Program Files\KiCad)"),
                                   dir / "x86" / "KiCad", fs::path(R"(C:\KiCad)"), fs::path(R"(D:\KiCad)"),
                                   fs::path(R"(D:\Program Files\KiCad)")}));
  fs::create_directories(dir / "x86" / "KiCad" / "9.0");
  fs::create_directories(dir / "local" / "Programs" / "KiCad");
  InstallSearch mine{nullptr, search.versioned_bases, search.base_roots};
  auto roots = discover_kicad_install(mine);
  std::vector<fs::path> ours;
  for (const auto& r : roots)
    if (r.string().starts_with(dir.path().string())) ours.push_back(r);
  EXPECT_EQ(ours, (std::vector<fs::path>{dir / "x86" / "KiCad" / "9.0", dir / "local" / "Programs" / "KiCad",
                                         dir / "x86" / "KiCad"}));
  EXPECT_EQ(kicad_cli_candidate_paths({dir.path()}), std::vector<fs::path>{dir / "bin" / "kicad-cli.exe"});

  tolvane::test::ScopedEnv appdata("APPDATA", platform::path_bytes(dir / "roaming").c_str());
  EXPECT_EQ(kicad_config_dir(), dir / "roaming" / "kicad" / "10.0");
  fs::create_directories(dir / "roaming" / "kicad" / "9.0");
  EXPECT_EQ(kicad_config_dir(), dir / "roaming" / "kicad" / "9.0");
}

namespace {
// A standard install tree that exists only for the file system's questions:
// C:\KiCad and C:\Program Files\KiCad cannot be made inside a test folder.
class InstallTree final : public platform::FileSystem {
 public:
  std::set<fs::path> folders, files;
  void add_program(const fs::path& program) {
    files.insert(program);
    for (fs::path p = program.parent_path(); p.has_relative_path(); p = p.parent_path()) folders.insert(p);
  }
  platform::SysResult<platform::FileInfo> path_info(const fs::path& p) override {
    platform::FileInfo info;
    if (folders.contains(p)) info.kind = platform::FileKind::directory;
    else if (files.contains(p)) info.kind = platform::FileKind::regular;
    else return std::unexpected(ENOENT);
    return info;
  }
};
}  // namespace

// KiCad 10 in C:\KiCad\10.0 and KiCad 9 under Program Files, neither on
// PATH: the installation search (which plotwick uses too) finds KiCad 10's
// kicad-cli, and KiCad beside it.
TEST(WindowsKicadInstall, KicadCliAndKicadInTheStandardFolders) {
  tolvane::test::ScopedEnv program_files("ProgramFiles", R"(C:\Program Files)");
  tolvane::test::ScopedEnv path("PATH", R"(C:\nowhere)");
  InstallTree tree;
  for (const char* program : {R"(C:\Program Files\KiCad\9.0\bin\kicad-cli.exe)", R"(C:\Program Files\KiCad\9.0\bin\kicad.exe)",
                              R"(C:\KiCad\10.0\bin\kicad-cli.exe)", R"(C:\KiCad\10.0\bin\kicad.exe)"})
    tree.add_program(fs::path(program));
  platform::ScopedFileSystem installed(tree);
  const KicadInstallRoots roots = discover_kicad_install(system_install_search());
  // Every 10.0 folder before any 9.0 one, then the bare roots.
  EXPECT_EQ(roots, (KicadInstallRoots{fs::path(R"(C:\KiCad\10.0)"), fs::path(R"(C:\Program Files\KiCad\9.0)"),
                                      fs::path(R"(C:\Program Files\KiCad)"), fs::path(R"(C:\KiCad)")}));
  EXPECT_EQ(locate_kicad_cli("", roots), fs::path(R"(C:\KiCad\10.0\bin\kicad-cli.exe)"));
  EXPECT_EQ(locate_kicad_cli("kicad-cli", roots), fs::path(R"(C:\KiCad\10.0\bin\kicad-cli.exe)"));
  EXPECT_EQ(locate_kicad_exe("kicad", R"(C:\Program Files\KiCad\9.0\bin\kicad-cli.exe)", roots),
            fs::path(R"(C:\Program Files\KiCad\9.0\bin\kicad.exe)"));
  EXPECT_EQ(locate_kicad_exe("kicad", "kicad-cli", roots), fs::path(R"(C:\KiCad\10.0\bin\kicad.exe)"));
}
