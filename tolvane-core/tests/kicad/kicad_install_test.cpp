#include "../support/cli_support.hpp"
#include "tolvane_core/kicad/chosen_kicad.hpp"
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

TEST(KicadInstall, LibraryFoldersAndTheWarningOnceForEachReason) {
  TempFolder t;
  fs::create_directories(t / "root/share/kicad/symbols");
  fs::create_directories(t / "root/share/kicad/footprints");
  fs::create_directories(t / "env9/symbols");
  EnvGuard v10("KICAD10_SYMBOL_DIR", (t / "missing").c_str());
  EnvGuard v9("KICAD9_SYMBOL_DIR", (t / "env9/symbols").c_str());
  EnvGuard v8("KICAD8_SYMBOL_DIR", (t / "root/share/kicad/symbols").c_str());
  const std::vector<fs::path> stock{t / "root/share/kicad"};
  EXPECT_EQ(kicad_library_dir_vars("symbols", stock),
            (std::vector<fs::path>{t / "env9/symbols", t / "root/share/kicad/symbols"}));
  EXPECT_EQ(kicad_library_dir_vars("footprints", stock), std::vector<fs::path>{t / "root/share/kicad/footprints"});
  // With a KiCad chosen, only its release's variable counts.
  EXPECT_EQ(kicad_library_dir_vars("symbols", stock, 8),
            (std::vector<fs::path>{t / "root/share/kicad/symbols"}));
  EXPECT_EQ(kicad_library_dir_vars("symbols", stock, 10), (std::vector<fs::path>{t / "root/share/kicad/symbols"}));
  EXPECT_EQ(kicad_library_dir_vars("symbols", {}, 9), (std::vector<fs::path>{t / "env9/symbols"}));

  EXPECT_TRUE(kicad_library_dir_vars("footprints", {}).empty());

  // A KiCad in use whose stock libraries are not found is warned of once for
  // each reason, the reason as the library tools give it: a share folder
  // refused as another release's is named as that, not asked for.
  LogCapture log;
  ChosenKicad bare;
  bare.program = t / "wrapper/kicad-cli";
  set_chosen_kicad_for_testing(bare);
  EXPECT_TRUE(stock_library_roots().empty());
  EXPECT_TRUE(stock_library_roots().empty());
  const auto bare_lines = log.lines_with("The stock libraries of the KiCad in use (" + tolvane::platform::display_path(t / "wrapper/kicad-cli"));
  ASSERT_EQ(bare_lines.size(), 1u);
  EXPECT_NE(bare_lines[0].find("does not sit in an installation's bin folder"), std::string::npos) << bare_lines[0];
  ChosenKicad other = bare;
  other.major = 10;
  other.version_text = "10.0.7";
  other.share_setting = t / "share9";
  other.share_major = 9;
  set_chosen_kicad_for_testing(other);
  EXPECT_TRUE(stock_library_roots().empty());
  EXPECT_TRUE(stock_library_roots().empty());
  const auto other_lines = log.lines_with("the share folder of KiCad 9 (its default library tables name KICAD9");
  ASSERT_EQ(other_lines.size(), 1u);
  EXPECT_NE(other_lines[0].find("not of KiCad 10.0.7"), std::string::npos) << other_lines[0];
  set_chosen_kicad_for_testing(ChosenKicad{});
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
      // The chosen KiCad reads its own release folder only: another release's
      // table is one it never reads, so its template stands in.
      {"KiCad 10 found, its folder empty", {"10.0/", "9.0/sym-lib-table"}, 10, "10.0", "template/sym-lib-table", true},
      {"KiCad 10 found, no folder of its own", {"9.0/sym-lib-table"}, 10, "10.0", "template/sym-lib-table", true},
      {"KiCad 9 found, only 10.0 has tables", {"10.0/sym-lib-table", "9.0/"}, 9, "9.0", "template/sym-lib-table",
       true},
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

// Two KiCads side by side, as a user moving a project between releases keeps
// them: the one the setting names is the one served, with its own stock
// libraries, whichever is found first.
TEST(KicadInstall, TheChosenKicadIsTheOneTheSettingNames) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux's program names; windows_install_test.cpp has the Windows tree";
#endif
  TempFolder t;
  make_program(t / "kicad9/bin/kicad-cli");
  make_program(t / "kicad10/bin/kicad-cli");
  make_program(t / "loose/kicad-cli");
  make_program(t / "wrapper/bin/kicad-cli");
  make_program(t / "nightly/bin/kicad-cli");
  fs::create_directories(t / "kicad9/share/kicad/symbols");
  fs::create_directories(t / "kicad10/share/kicad/symbols");
  fs::create_directories(t / "kicad10/share/kicad/template");
  fs::create_directories(t / "chroot/usr/share/kicad/symbols");
  fs::create_directories(t / "chroot10/usr/share/kicad/symbols");
  // Share folders that say their release as KiCad's own do: the variables
  // their default tables begin their uris with.
  write_file(t / "kicad9/share/kicad/template/sym-lib-table",
             "(sym_lib_table\n  (lib (name \"Device\")(type \"KiCad\")(uri \"${KICAD9_SYMBOL_DIR}/Device.kicad_sym\")"
             "(options \"\")(descr \"\"))\n)\n");
  write_file(t / "chroot10/usr/share/kicad/template/fp-lib-table",
             "(fp_lib_table\n\t(version 7)\n\t(lib (name \"Battery\") (type \"KiCad\") "
             "(uri \"${KICAD10_FOOTPRINT_DIR}/Battery.pretty\") (options \"\") (descr \"\"))\n)\n");
  const KicadInstallRoots roots{t / "kicad9", t / "kicad10"};
  auto release = [&](const fs::path& program) -> std::optional<KicadRelease> {
    if (program.parent_path().parent_path() == t / "kicad10") return KicadRelease{10, "10.0.7"};
    if (program.parent_path() == t / "loose" || program.parent_path().parent_path() == t / "wrapper")
      return KicadRelease{10, "10.0.7"};
    if (program.parent_path().parent_path() == t / "kicad9") return KicadRelease{9, "9.0.8"};
    if (program.parent_path().parent_path() == t / "nightly") return KicadRelease{9, "9.99.0"};
    return std::nullopt;
  };
  EnvGuard path("PATH", (t / "kicad9/bin").c_str());

  struct Case {
    const char* name;
    std::string setting;
    std::optional<fs::path> share;  // kicad_share_dir
    std::optional<fs::path> program;
    std::optional<int> major;
    std::optional<fs::path> root;
    std::vector<fs::path> stock;
    std::optional<int> share_major = std::nullopt;  // as the share folder's files tell
  };
  const std::vector<Case> cases = {
      {"KiCad 10 named while KiCad 9 is on PATH", (t / "kicad10/bin/kicad-cli").string(), std::nullopt,
       t / "kicad10/bin/kicad-cli", 10, t / "kicad10", {t / "kicad10/share/kicad"}},
      {"the bare name: PATH's", "kicad-cli", std::nullopt, t / "kicad9/bin/kicad-cli", 9, t / "kicad9",
       {t / "kicad9/share/kicad"}},
      {"nothing set: the first installed", "", std::nullopt, t / "kicad9/bin/kicad-cli", 9, t / "kicad9",
       {t / "kicad9/share/kicad"}},
      {"a missing path chooses no other KiCad", (t / "kicad11/bin/kicad-cli").string(), std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, {}},
      // A wrapper for a KiCad that lives elsewhere: another installation's
      // libraries are never its own, whatever is installed.
      {"a program outside a bin folder", (t / "loose/kicad-cli").string(), std::nullopt, t / "loose/kicad-cli", 10,
       std::nullopt, {}},
      {"a wrapper in a bin folder with no share folder", (t / "wrapper/bin/kicad-cli").string(), std::nullopt,
       t / "wrapper/bin/kicad-cli", 10, t / "wrapper", {}},
      {"the wrapper with its KiCad's share folder named", (t / "loose/kicad-cli").string(),
       t / "chroot/usr/share/kicad", t / "loose/kicad-cli", 10, std::nullopt, {t / "chroot/usr/share/kicad"}},
      {"the setting over the folder beside the program", (t / "kicad10/bin/kicad-cli").string(),
       t / "chroot/usr/share/kicad", t / "kicad10/bin/kicad-cli", 10, t / "kicad10", {t / "chroot/usr/share/kicad"}},
      {"a setting that names nothing takes nothing else", (t / "kicad10/bin/kicad-cli").string(),
       t / "chroot/usr/share/nothing", t / "kicad10/bin/kicad-cli", 10, t / "kicad10", {}},
      // A share folder says its release: another release's is not taken, and
      // one that cannot tell is taken (its answers say so).
      {"KiCad 9's share folder named for KiCad 10", (t / "wrapper/bin/kicad-cli").string(),
       t / "kicad9/share/kicad", t / "wrapper/bin/kicad-cli", 10, t / "wrapper", {}, 9},
      {"KiCad 10's share folder named for KiCad 9", (t / "kicad9/bin/kicad-cli").string(),
       t / "chroot10/usr/share/kicad", t / "kicad9/bin/kicad-cli", 9, t / "kicad9", {}, 10},
      {"KiCad 10's share folder named for KiCad 10", (t / "wrapper/bin/kicad-cli").string(),
       t / "chroot10/usr/share/kicad", t / "wrapper/bin/kicad-cli", 10, t / "wrapper",
       {t / "chroot10/usr/share/kicad"}, 10},
      {"KiCad 10's share folder named for a build leading to KiCad 10", (t / "nightly/bin/kicad-cli").string(),
       t / "chroot10/usr/share/kicad", t / "nightly/bin/kicad-cli", 9, t / "nightly", {t / "chroot10/usr/share/kicad"},
       10},
      {"KiCad 9's share folder named for a build leading to KiCad 10", (t / "nightly/bin/kicad-cli").string(),
       t / "kicad9/share/kicad", t / "nightly/bin/kicad-cli", 9, t / "nightly", {t / "kicad9/share/kicad"}, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChosenKicad chosen = resolve_chosen_kicad(c.setting, roots, release, c.share);
    EXPECT_EQ(chosen.program, c.program);
    EXPECT_EQ(chosen.major, c.major);
    EXPECT_EQ(chosen.install_root, c.root);
    EXPECT_EQ(chosen.share_setting, c.share);
    EXPECT_EQ(chosen.stock_roots, c.stock);
    EXPECT_EQ(chosen.share_major, c.share_major);
    // What is served is that KiCad's alone.
    set_chosen_kicad_for_testing(chosen);
    EXPECT_EQ(stock_library_roots(), c.stock);
    EXPECT_EQ(missing_stock_libraries("symbols").has_value(), c.program && c.stock.empty());
  }
  set_chosen_kicad_for_testing(ChosenKicad{});
}

// Where the KiCad in use has no stock libraries of a kind, the refusal says
// why and what to set, naming its own release's variable; with its libraries
// found, or with no KiCad at all, there is nothing to say.
TEST(KicadInstall, MissingStockLibrariesNameWhatToSet) {
  TempFolder t;
  fs::create_directories(t / "share/kicad/footprints");
  ChosenKicad wrapper;
  wrapper.program = t / "wrapper/kicad-cli";
  wrapper.major = 10;
  wrapper.version_text = "10.0.7";
  const std::string program = tolvane::platform::display_path(t / "wrapper/kicad-cli");
  const std::string advice =
      ". Set `kicad_share_dir` in tolvane's configuration to that KiCad's share folder as this machine sees it (the "
      "folder that holds its symbols, footprints and template folders; for a KiCad in a container or chroot, that "
      "folder inside it, reached from here)";
  EXPECT_EQ(missing_stock_libraries(wrapper, "symbols", {}),
            "The symbol libraries of the KiCad in use (" + program +
                ", KiCad 10.0.7) were not found: its program does not sit in an installation's bin folder, beside its "
                "share folder, and KICAD10_SYMBOL_DIR is not set" + advice + ", or set KICAD10_SYMBOL_DIR.");
  ChosenKicad prefix = wrapper;
  prefix.install_root = t / "prefix";
  EXPECT_EQ(missing_stock_libraries(prefix, "footprints", {}),
            "The footprint libraries of the KiCad in use (" + program + ", KiCad 10.0.7) were not found: there is no "
                "share folder beside its program (" + tolvane::platform::display_path(t / "prefix/share/kicad") +
                "), and KICAD10_FOOTPRINT_DIR is not set" + advice + ", or set KICAD10_FOOTPRINT_DIR.");
  ChosenKicad named = wrapper;
  named.share_setting = t / "share/kicad";
  EXPECT_EQ(missing_stock_libraries(named, "template", {}),
            "The default library tables of the KiCad in use (" + program + ", KiCad 10.0.7) were not found: "
                "tolvane's setting `kicad_share_dir` names " + tolvane::platform::display_path(t / "share/kicad") +
                ", which holds no template folder" + advice + ".");
  named.share_setting = t / "elsewhere";
  EXPECT_NE(missing_stock_libraries(named, "symbols", {})->find("names " + tolvane::platform::display_path(t / "elsewhere") +
                                                               ", which is not a folder"),
            std::string::npos);
  // KiCad 9's share folder named for KiCad 10: both releases named.
  ChosenKicad other = named;
  other.share_setting = t / "share/kicad";
  other.share_major = 9;
  EXPECT_EQ(missing_stock_libraries(other, "footprints", {}),
            "The footprint libraries of the KiCad in use (" + program + ", KiCad 10.0.7) were not found: "
                "tolvane's setting `kicad_share_dir` names " + tolvane::platform::display_path(t / "share/kicad") +
                ", the share folder of KiCad 9 (its default library tables name KICAD9 variables), not of KiCad "
                "10.0.7, and KICAD10_FOOTPRINT_DIR is not set" + advice + ", or set KICAD10_FOOTPRINT_DIR.");
  EXPECT_EQ(missing_stock_libraries(wrapper, "symbols", {t / "share/kicad/symbols"}), std::nullopt);
  EXPECT_EQ(missing_stock_libraries(ChosenKicad{}, "symbols", {}), std::nullopt);
}

// A share folder tells its release by the variables its default library
// tables begin their uris with, written by each release with its own; tables
// that name none, or two releases, tell nothing.
TEST(KicadInstall, AShareFolderTellsItsReleaseByItsDefaultTables) {
  TempFolder t;
  const std::string nine_fp =
      "(fp_lib_table\n  (lib (name Battery)(type KiCad)(uri ${KICAD9_FOOTPRINT_DIR}/Battery.pretty)(options \"\")"
      "(descr \"\"))\n)\n";
  const std::string ten_sym =
      "(sym_lib_table\n\t(version 7)\n\t(lib (name \"4xxx\") (type \"KiCad\") "
      "(uri \"${KICAD10_SYMBOL_DIR}/4xxx.kicad_sym\") (options \"\") (descr \"\"))\n)\n";
  const std::string own = "(sym_lib_table\n  (lib (name \"Mine\")(type \"KiCad\")(uri \"/libs/Mine.kicad_sym\"))\n)\n";
  struct Case {
    const char* name;
    std::string sym_table;  // empty: no such file
    std::string fp_table;
    std::optional<int> major;
  };
  const std::vector<Case> cases = {
      {"KiCad 9's footprint table, unquoted", "", nine_fp, 9},
      {"KiCad 10's symbol table", ten_sym, "", 10},
      {"both tables of one release", ten_sym, "(fp_lib_table (lib (name A)(uri \"${KICAD10_FOOTPRINT_DIR}/A\")))", 10},
      {"no default tables", "", "", std::nullopt},
      {"tables naming no release", own, "(fp_lib_table (lib (name A)(uri \"${KICAD_USER_DIR}/A\")))", std::nullopt},
      {"tables of two releases", ten_sym, nine_fp, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path share = t / std::to_string(n++);
    fs::create_directories(share / "symbols");
    if (!c.sym_table.empty()) write_file(share / "template/sym-lib-table", c.sym_table);
    if (!c.fp_table.empty()) write_file(share / "template/fp-lib-table", c.fp_table);
    EXPECT_EQ(share_folder_major(share), c.major);
  }
  EXPECT_EQ(share_folder_major(t / "missing"), std::nullopt);
}

// What the process serves reads the one stood in: its settings folder, its
// template, its stock libraries and its major.
TEST(KicadInstall, EveryVersionedChoiceReadsTheChosenKicad) {
  TempFolder t;
  fs::create_directories(t / "kicad10/share/kicad/symbols");
  write_file(t / "kicad10/share/kicad/template/sym-lib-table", "(sym_lib_table)");
  write_file(t / "config/kicad/9.0/sym-lib-table", "(sym_lib_table)");
  EnvGuard xdg("XDG_CONFIG_HOME", (t / "config").c_str());
  EnvGuard appdata("APPDATA", (t / "config").c_str());
  ChosenKicad ten;
  ten.program = t / "kicad10/bin/kicad-cli";
  ten.major = 10;
  ten.install_root = t / "kicad10";
  ten.stock_roots = {t / "kicad10/share/kicad"};
  set_chosen_kicad_for_testing(ten);
  set_chosen_kicad_major_for_testing(10);
  EXPECT_EQ(chosen_kicad_major(), 10);
  EXPECT_EQ(stock_library_roots(), std::vector<fs::path>{t / "kicad10/share/kicad"});
  EXPECT_EQ(kicad_library_dir_vars("symbols"), std::vector<fs::path>{t / "kicad10/share/kicad/symbols"});
  EXPECT_EQ(kicad_config_dir(), t / "config/kicad/10.0");
  const GlobalLibTable table = global_lib_table("sym-lib-table");
  EXPECT_EQ(table.path, t / "kicad10/share/kicad/template/sym-lib-table");
  EXPECT_TRUE(table.from_template);
  set_chosen_kicad_for_testing(ChosenKicad{});
  set_chosen_kicad_major_for_testing(std::nullopt);
}
