#include "../support/cli_support.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"

using namespace cli_test;
using namespace tolvane::core;

namespace {
struct FakeRegistry final : InstallRegistry {
  std::vector<fs::path> folders;
  std::vector<fs::path> install_folders() const override { return folders; }
};

void make_program(const fs::path& p) {
  write_file(p, "#!/bin/sh\n");
  fs::permissions(p, fs::perms::owner_all);
}
}  // namespace

TEST(KicadInstall, DiscoveryOrderAndDeduplication) {
  TempFolder t;
  for (const char* d : {"reg", "opt/10.0", "opt/9.0", "usr", "opt"}) fs::create_directories(t / d);
  fs::create_directories(t / "local/9.0");
  FakeRegistry reg;
  reg.folders = {t / "reg", t / "gone", t / "reg", t / "opt/9.0"};
  InstallSearch search{&reg, {t / "local", t / "opt"}, {t / "usr", t / "missing", t / "opt"}};
  EXPECT_EQ(discover_kicad_install(search),
            (KicadInstallRoots{t / "reg", t / "opt/9.0", t / "opt/10.0", t / "local/9.0", t / "usr", t / "opt"}));
  EXPECT_TRUE(system_install_registry().install_folders().empty());
  EXPECT_TRUE(discover_kicad_install(InstallSearch{}).empty());
}

TEST(KicadInstall, ProgramsAreFoundOnlyByAbsolutePathPathOrRoots) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux's program names and PATH lists; Windows adds PATHEXT's extensions";
#endif
  TempFolder t;
  make_program(t / "pathbin/kicad-cli");
  make_program(t / "root/bin/kicad-cli");
  make_program(t / "root/bin/kicad");
  make_program(t / "project/kicad-cli");
  KicadInstallRoots roots{t / "root"};
  EnvGuard path("PATH", ("relative:" + (t / "pathbin").string()).c_str());

  EXPECT_EQ(find_program_on_path(" kicad-cli "), t / "pathbin/kicad-cli");
  EXPECT_EQ(find_program_on_path((t / "root/bin/kicad-cli").string()), t / "root/bin/kicad-cli");
  EXPECT_EQ(find_program_on_path("kicad-cli.exe"), std::nullopt);  // no extension is added or removed
  EXPECT_EQ(find_program_on_path(""), std::nullopt);

  EXPECT_EQ(locate_kicad_cli("kicad-cli", roots), t / "pathbin/kicad-cli");
  EXPECT_EQ(locate_kicad_cli("kicad-cli-nightly", roots), t / "root/bin/kicad-cli");
  EXPECT_EQ(locate_kicad_cli((t / "nowhere/kicad-cli").string(), {}), std::nullopt);

  // A kicad-cli planted in the working folder is never taken, by bare name or relative path.
  auto old = fs::current_path();
  fs::current_path(t / "project");
  {
    EnvGuard no_path("PATH", "/nonexistent-folder");
    EXPECT_EQ(locate_kicad_cli("kicad-cli", {}), std::nullopt);
    EXPECT_EQ(locate_kicad_cli("./kicad-cli", {}), std::nullopt);
    EXPECT_EQ(find_program_on_path("kicad-cli"), std::nullopt);
  }
  fs::current_path(old);

  // kicad next to a kicad-cli that lives in a bin folder.
  EXPECT_EQ(locate_kicad_exe("kicad", (t / "root/bin/kicad-cli").string(), {}), t / "root/bin/kicad");
  EXPECT_EQ(locate_kicad_exe((t / "missing/kicad").string(), "kicad-cli", roots), t / "root/bin/kicad");
  EXPECT_EQ(locate_kicad_exe("kicad", "kicad-cli", {}), std::nullopt);  // pathbin is not named bin
}

TEST(KicadInstall, LibraryFoldersAndTheOneTimeWarning) {
  TempFolder t;
  fs::create_directories(t / "root/share/kicad/symbols");
  fs::create_directories(t / "root/share/kicad/footprints");
  fs::create_directories(t / "env9/symbols");
  EnvGuard v10("KICAD10_SYMBOL_DIR", (t / "missing").c_str());
  EnvGuard v9("KICAD9_SYMBOL_DIR", (t / "env9/symbols").c_str());
  EnvGuard v8("KICAD8_SYMBOL_DIR", (t / "root/share/kicad/symbols").c_str());
  auto stock = stock_library_roots({t / "root"});
  EXPECT_EQ(stock, std::vector<fs::path>{t / "root/share/kicad"});
  EXPECT_EQ(kicad_library_dir_vars("symbols", stock),
            (std::vector<fs::path>{t / "env9/symbols", t / "root/share/kicad/symbols"}));
  EXPECT_EQ(kicad_library_dir_vars("footprints", stock), std::vector<fs::path>{t / "root/share/kicad/footprints"});

  LogCapture log;
  EXPECT_TRUE(stock_library_roots({t / "nothing"}).empty());
  EXPECT_TRUE(stock_library_roots({}).empty());
  EXPECT_LE(log.lines_with("no KiCad bundled-library root was resolved").size(), 1u);
  EXPECT_TRUE(kicad_library_dir_vars("footprints", {}).empty());
}

TEST(KicadInstall, TheConfigFolderOfTheKicadFoundElseTheNewestWithTables) {
  TempFolder t;
  struct Case {
    const char* name;
    std::vector<std::string> files;  // under <config>/kicad; a name ending in "/" is a folder
    std::optional<int> found_major;
    std::string config;              // kicad_config_dir, under <config>/kicad
    std::string symbols;             // the global sym-lib-table, under the test folder
    bool from_template = false;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, std::nullopt, "10.0", "template/sym-lib-table", true},
      {"nothing, KiCad 9 found", {}, 9, "9.0", "template/sym-lib-table", true},
      {"an empty 10.0 beside 9.0's tables", {"10.0/", "9.0/sym-lib-table"}, std::nullopt, "9.0",
       "kicad/9.0/sym-lib-table"},
      {"both have tables", {"10.0/sym-lib-table", "9.0/sym-lib-table"}, std::nullopt, "10.0",
       "kicad/10.0/sym-lib-table"},
      {"KiCad 9 found, both have tables", {"10.0/sym-lib-table", "9.0/sym-lib-table"}, 9, "9.0",
       "kicad/9.0/sym-lib-table"},
      {"KiCad 10 found, its folder empty", {"10.0/", "9.0/sym-lib-table"}, 10, "10.0", "kicad/9.0/sym-lib-table"},
      {"only a footprint table in 9.0", {"10.0/", "9.0/fp-lib-table"}, std::nullopt, "9.0", "template/sym-lib-table",
       true},
      {"empty folders only", {"10.0/", "9.0/"}, std::nullopt, "10.0", "template/sym-lib-table", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(t / "kicad");
    fs::create_directories(t / "kicad");
    for (const auto& f : c.files) {
      if (f.ends_with('/')) fs::create_directories(t / "kicad" / f);
      else write_file(t / "kicad" / f, "(sym_lib_table)");
    }
    write_file(t / "template/sym-lib-table", "(sym_lib_table)");
    KicadConfigSearch search{t / "kicad", c.found_major, {t / "nowhere", t / "template"}};
    EXPECT_EQ(kicad_config_dir(search), t / "kicad" / c.config);
    const GlobalLibTable table = global_lib_table("sym-lib-table", search);
    EXPECT_EQ(table.path, t / c.symbols);
    EXPECT_EQ(table.from_template, c.from_template);
    // Without templates, the configuration folder's table, which does not exist.
    search.template_dirs.clear();
    if (c.from_template) {
      EXPECT_EQ(global_lib_table("sym-lib-table", search).path, t / "kicad" / c.config / "sym-lib-table");
    }
  }
}

TEST(KicadInstall, ConfigFolderAndSymbolTables) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux's XDG configuration folder; windows_install_test.cpp has %APPDATA%'s";
#endif
  TempFolder t;
  EnvGuard xdg("XDG_CONFIG_HOME", t.path().c_str());
  EXPECT_EQ(kicad_config_dir(), t / "kicad/10.0");  // although it does not exist
  fs::create_directories(t / "kicad/9.0");
  EXPECT_EQ(kicad_config_dir(), t / "kicad/9.0");
  fs::create_directories(t / "kicad/10.0");
  EXPECT_EQ(kicad_config_dir(), t / "kicad/10.0");

  auto reader = [](const fs::path& p) {
    std::vector<std::string> rows;
    if (p.parent_path().filename() == "proj") rows = {"proj-a", "proj-b"};
    if (p.parent_path().filename() == "10.0") rows = {"global"};
    return rows;
  };
  EXPECT_EQ(load_symbol_lib_tables(std::optional<fs::path>(t / "proj"), reader),
            (std::vector<std::string>{"proj-a", "proj-b", "global"}));
  EXPECT_EQ(load_symbol_lib_tables(std::nullopt, reader), std::vector<std::string>{"global"});
  EXPECT_EQ(symbol_lib_table_files(t / "proj"),
            (std::vector<fs::path>{t / "proj/sym-lib-table", t / "kicad/10.0/sym-lib-table"}));
}
