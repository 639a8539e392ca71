// The KiCad the server is set to is the one whose stock libraries it embeds
// from, whichever KiCad is on PATH: KiCad 9 on the host's PATH, KiCad 10 in
// its chroot.
#include "kicad_tools_support.hpp"

#include "tolvane_core/kicad/chosen_kicad.hpp"
#include "tolvane_core/kicad/cli/runner.hpp"

using namespace kicad_tools;

namespace {

class ChosenKicadServed : public ::testing::TestWithParam<kit::Version> {};

// A stock resistor placed into a new project: the chosen KiCad's ERC finds
// its embedded symbol equal to the one in its own library. Each release's
// settings folder holds its own template's table, as each KiCad makes one on
// its first start, so a table of the other release names the other KiCad's
// library of the same name.
TEST_P(ChosenKicadServed, AStockPartEmbedsTheChosenKicadsSymbol) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path config = dir.path() / "config";
  for (kit::Version version : kit::all_versions()) {
    if (const kit::Kicad* each = kit::find(version))
      tolvane::test::write_text(config / "kicad" / (std::to_string(each->major) + ".0") / "sym-lib-table",
                                read_bytes(each->templates() / "sym-lib-table"));
  }
  tolvane::test::ScopedEnv xdg("XDG_CONFIG_HOME", config.string().c_str());
  ToolRig rig(kicad, {"project", "sch_components"});
  EXPECT_EQ(tolvane::core::chosen_kicad_major(), kicad.major);
  const fs::path where = dir.path() / "demo";
  rig.ok("create_project", {{"path", where.string()}, {"name", "demo"}});
  const fs::path sch = where / "demo.kicad_sch";
  json placed = rig.ok("add_schematic_component",
                       {{"schematic", sch.string()}, {"lib_id", "Device:R"}, {"x", 101.6}, {"y", 101.6},
                        {"reference", "R1"}});
  ASSERT_FALSE(placed.is_null());
  // The project's own table is empty: the symbol is the stock library's,
  // found through the global table of that KiCad's settings.
  auto report = kit::erc_report(kicad, sch);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(kit::erc_violations_of(*report, "lib_symbol_mismatch"), 0) << report->dump(1);
  EXPECT_EQ(kit::erc_violations_of(*report, "lib_symbol_issues"), 0) << report->dump(1);
}

// The other release's settings folder holds a table and the chosen one's
// none yet: the chosen KiCad's template is read (as that KiCad starts from
// it), and a global registration goes into its own settings folder, where it
// reads it.
TEST_P(ChosenKicadServed, TheGlobalTablesAreTheChosenKicads) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path config = dir.path() / "config";
  const fs::path own = config / "kicad" / (std::to_string(kicad.major) + ".0");
  const fs::path other = config / "kicad" / (kicad.major == 10 ? "9.0" : "10.0");
  fs::create_directories(own);
  const std::string other_table =
      "(sym_lib_table\n  (version 7)\n  (lib (name \"OtherOnly\")(type \"KiCad\")(uri \"/nowhere/OtherOnly.kicad_sym\")"
      "(options \"\")(descr \"\"))\n)\n";
  tolvane::test::write_text(other / "sym-lib-table", other_table);
  tolvane::test::write_text(dir.path() / "Mine.kicad_sym",
                            "(kicad_symbol_lib\n  (version 20241209)\n  (generator \"kicad_symbol_editor\")\n)\n");
  tolvane::test::ScopedEnv xdg("XDG_CONFIG_HOME", config.string().c_str());
  ToolRig rig(kicad, {"library"});

  json listed = rig.ok("list_symbol_libraries", {{"scope", "global"}});
  ASSERT_EQ(listed["tables"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["tables"][0]["scope"], "template");
  EXPECT_EQ(fs::path(listed["tables"][0]["path"].get<std::string>()), kicad.templates() / "sym-lib-table");
  for (const json& lib : listed["libraries"]) EXPECT_NE(lib.value("nickname", ""), "OtherOnly");

  rig.ok("register_symbol_library",
         {{"library_path", (dir.path() / "Mine.kicad_sym").string()}, {"nickname", "Mine"}, {"scope", "global"}});
  ASSERT_TRUE(fs::exists(own / "sym-lib-table"));
  EXPECT_EQ(read_bytes(other / "sym-lib-table"), other_table);
  EXPECT_NE(read_bytes(own / "sym-lib-table").find("\"Mine\""), std::string::npos);
  EXPECT_EQ(kit::load_problem(kicad, own / "sym-lib-table"), std::nullopt);
  json after = rig.ok("list_symbol_libraries", {{"scope", "global"}});
  ASSERT_EQ(after["tables"].size(), 1u) << after.dump();
  EXPECT_EQ(after["tables"][0]["scope"], "global");
  EXPECT_EQ(fs::path(after["tables"][0]["path"].get<std::string>()), own / "sym-lib-table");
}

// Each installed KiCad's share folder tells the release its kicad-cli
// prints; named for the chosen KiCad, the other release's is not taken, and
// the library tools say so, naming both; its own is taken.
TEST_P(ChosenKicadServed, AShareFolderOfTheOtherReleaseIsNotTaken) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  auto printed = tolvane::core::cli::installed_kicad_cli_version(kicad.cli.string());
  ASSERT_TRUE(printed);
  EXPECT_EQ(tolvane::core::share_folder_major(kicad.share), printed->major);
  const tolvane::core::KicadReleaseReader release = [&](const fs::path&) {
    return std::optional<tolvane::core::KicadRelease>({printed->major, printed->text});
  };
  tolvane::test::TempDir dir;
  tolvane::test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "config").string().c_str());
  tolvane::test::ToolCall tools({"library"});
  const tolvane::core::ChosenKicad own =
      tolvane::core::resolve_chosen_kicad(kicad.cli.string(), {}, release, kicad.share);
  EXPECT_EQ(own.stock_roots, std::vector<fs::path>{kicad.share});
  tolvane::core::set_chosen_kicad_for_testing(own);
  json found = tools.ok("search_symbols", {{"query", "r_us"}, {"limit", 1}});
  EXPECT_EQ(found["count"], 1) << found.dump();
  EXPECT_FALSE(found.contains("note")) << found.dump();
  for (kit::Version version : kit::all_versions()) {
    const kit::Kicad* other = kit::find(version);
    if (other == nullptr || other->major == kicad.major) continue;
    EXPECT_EQ(tolvane::core::share_folder_major(other->share), other->major);
    const tolvane::core::ChosenKicad mixed =
        tolvane::core::resolve_chosen_kicad(kicad.cli.string(), {}, release, other->share);
    EXPECT_TRUE(mixed.stock_roots.empty());
    tolvane::core::set_chosen_kicad_for_testing(mixed);
    json empty = tools.ok("search_symbols", {{"query", "r_us"}, {"limit", 1}});
    EXPECT_EQ(empty["count"], 0) << empty.dump();
    EXPECT_NE(empty.value("note", "").find("the share folder of KiCad " + std::to_string(other->major) +
                                           " (its default library tables name KICAD" + std::to_string(other->major) +
                                           " variables), not of KiCad " + printed->text),
              std::string::npos)
        << empty.dump();
  }
  tolvane::core::set_chosen_kicad_for_testing(std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Versions, ChosenKicadServed, TOLVANE_KICAD_VERSIONS);

}  // namespace
