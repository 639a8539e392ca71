// The KiCad a user configures, on the road the user takes: build/bin/tolvane
// started with a configuration file that names a kicad-cli (KiCad 9's on the
// host; for KiCad 10, the wrapper of its chroot with the chroot's share folder
// named, as the README tells a user of a KiCad in a container to do), nothing
// stood in; its tools spoken to over stdio; KiCad's own ERC the judge.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../serving_child.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;
using json = nlohmann::json;

// A server started from a configuration file, spoken to one call at a time.
class Served {
 public:
  Served(const fs::path& dir, const std::string& config)
      : config_(write_config(dir, config)), child_(config_, dir / "appdata") {}

  // The call's answer: its text, parsed when it is JSON, and whether it is a refusal.
  struct Answer {
    json body;
    std::string text;
    bool error = false;
  };
  Answer call(const std::string& tool, const json& args) {
    const int id = next_id_++;
    json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}};
    child_.write_input(request.dump() + "\n");
    const std::string head = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",";
    Answer answer;
    const auto line = child_.wait_for_line(head);
    if (!line) {
      ADD_FAILURE() << tool << ": no answer; log:\n" << child_.log_text();
      return answer;
    }
    const json response = json::parse(*line, nullptr, false);
    answer.error = response["result"].value("isError", true);
    answer.text = response["result"]["content"][0].value("text", "");
    answer.body = json::parse(answer.text, nullptr, false);
    return answer;
  }
  json ok(const std::string& tool, const json& args) {
    Answer a = call(tool, args);
    EXPECT_FALSE(a.error) << tool << " " << args.dump() << " -> " << a.text;
    return a.body;
  }

 private:
  static fs::path write_config(const fs::path& dir, const std::string& text) {
    tolvane::test_support::write_text(dir / "tolvane.toml", text);
    return dir / "tolvane.toml";
  }
  fs::path config_;
  tolvane::test_support::ServingChild child_;
  int next_id_ = 1;
};

// What a user writes for that KiCad: KiCad 9's kicad-cli sits in /usr/bin
// beside /usr/share/kicad; KiCad 10's is a wrapper whose KiCad keeps its share
// folder inside the chroot.
std::string user_config(const kit::Kicad& kicad, bool with_share) {
  std::string text = "kicad_cli = \"" + kicad.cli.string() + "\"\n";
  if (with_share && !kicad.chroot.empty()) text += "kicad_share_dir = \"" + kicad.share.string() + "\"\n";
  return text;
}

// KiCad's settings folder for that release, holding the table KiCad makes on
// its first start (a copy of its template), or nothing.
fs::path settings_of(const kit::Kicad& kicad, const fs::path& config_home, bool with_table) {
  const fs::path folder = config_home / "kicad" / (std::to_string(kicad.major) + ".0");
  fs::create_directories(folder);
  if (with_table)
    tolvane::test_support::write_text(folder / "sym-lib-table",
                                      tolvane::test::read_text(kicad.templates() / "sym-lib-table"));
  return folder;
}

// A stock resistor placed into a new project that is refused: the refusal's
// text, the sheet left as it was.
std::string refused_stock_part(Served& server, const fs::path& dir) {
  server.ok("load_toolset", {{"name", "sch_components"}});
  server.ok("create_project", {{"path", (dir / "demo").string()}, {"name", "demo"}});
  const fs::path sch = dir / "demo" / "demo.kicad_sch";
  const std::string before = tolvane::test::read_text(sch);
  Served::Answer refused = server.call(
      "add_schematic_component",
      {{"schematic", sch.string()}, {"lib_id", "Device:R"}, {"x", 101.6}, {"y", 101.6}, {"reference", "R1"}});
  EXPECT_TRUE(refused.error) << refused.text;
  EXPECT_EQ(tolvane::test::read_text(sch), before);
  return refused.text;
}

class ChosenKicadRoad : public ::testing::TestWithParam<kit::Version> {};

// A stock resistor placed into a new project is the chosen KiCad's own: its
// ERC finds the embedded symbol equal to its library's.
TEST_P(ChosenKicadRoad, AStockPartIsTheConfiguredKicadsOwn) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  tolvane::test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "config").c_str());
  settings_of(kicad, dir.path() / "config", true);
  Served server(dir.path(), user_config(kicad, true));
  server.ok("load_toolset", {{"name", "sch_components"}});
  server.ok("create_project", {{"path", (dir.path() / "demo").string()}, {"name", "demo"}});
  const fs::path sch = dir.path() / "demo" / "demo.kicad_sch";
  server.ok("add_schematic_component",
            {{"schematic", sch.string()}, {"lib_id", "Device:R"}, {"x", 101.6}, {"y", 101.6}, {"reference", "R1"}});
  auto report = kit::erc_report(kicad, sch);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(kit::erc_violations_of(*report, "lib_symbol_mismatch"), 0) << report->dump(1);
  EXPECT_EQ(kit::erc_violations_of(*report, "lib_symbol_issues"), 0) << report->dump(1);
}

// The share folder of the other release named for this one (KiCad 9's
// /usr/share/kicad for the chroot's KiCad 10, or the chroot's for KiCad 9):
// it is not taken. A search says why it finds nothing, and placing a stock
// part is refused, each naming both releases; nothing is written.
TEST_P(ChosenKicadRoad, AShareFolderOfTheOtherReleaseIsRefusedNamingBoth) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const kit::Kicad* other = nullptr;
  for (kit::Version version : kit::all_versions())
    if (const kit::Kicad* each = kit::find(version); each && each->major != kicad.major) other = each;
  if (other == nullptr) GTEST_SKIP() << "only one KiCad is installed";
  tolvane::test::TempDir dir;
  tolvane::test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "config").c_str());
  settings_of(kicad, dir.path() / "config", true);
  Served server(dir.path(), "kicad_cli = \"" + kicad.cli.string() + "\"\nkicad_share_dir = \"" +
                                other->share.string() + "\"\n");
  const std::string both = "names " + other->share.string() + ", the share folder of KiCad " +
                           std::to_string(other->major) + " (its default library tables name KICAD" +
                           std::to_string(other->major) + " variables), not of KiCad " + kicad.version_text;
  server.ok("load_toolset", {{"name", "library"}});
  const json found = server.ok("search_symbols", {{"query", "R_US"}, {"limit", 1}});
  EXPECT_EQ(found["count"], 0) << found.dump();
  EXPECT_NE(found.value("note", "").find(both), std::string::npos) << found.dump();
  const std::string refused = refused_stock_part(server, dir.path());
  EXPECT_NE(refused.find(both), std::string::npos) << refused;
}

INSTANTIATE_TEST_SUITE_P(Versions, ChosenKicadRoad, TOLVANE_KICAD_VERSIONS);

// The chroot's KiCad 10 named without its share folder: nothing of the host's
// KiCad 9 stands in. Placing a stock part is refused with what to set, and
// nothing is written.
TEST(ChosenKicadRoadTen, WithoutItsShareFolderAStockPartIsRefusedNamingWhatToSet) {
  TOLVANE_KICAD_OR_SKIP(kicad, kit::Version::kicad10);
  tolvane::test::TempDir dir;
  tolvane::test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "config").c_str());
  settings_of(kicad, dir.path() / "config", true);
  Served server(dir.path(), user_config(kicad, false));
  const std::string refused = refused_stock_part(server, dir.path());
  EXPECT_NE(refused.find("The symbol libraries of the KiCad in use (" + kicad.cli.string() + ", KiCad " +
                         kicad.version_text + ") were not found"),
            std::string::npos)
      << refused;
  EXPECT_NE(refused.find("Set `kicad_share_dir`"), std::string::npos) << refused;
  EXPECT_NE(refused.find("or set KICAD10_SYMBOL_DIR"), std::string::npos) << refused;
}

// KiCad 10 that has never started on this machine: no table of its own.
// A stock part is still its own (from its default table), its ERC's warnings
// about libraries the configuration does not include are said to come from
// that, with how KiCad makes the tables, and a first global registration
// starts from KiCad 10's default table, never from KiCad 9's, and KiCad 10
// reads it.
TEST(ChosenKicadRoadTen, WhereItHasNoLibraryTableYet) {
  TOLVANE_KICAD_OR_SKIP(kicad, kit::Version::kicad10);
  tolvane::test::TempDir dir;
  tolvane::test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() / "config").c_str());
  const fs::path settings = settings_of(kicad, dir.path() / "config", false);
  // The other release's tables, which KiCad 10 never reads.
  tolvane::test_support::write_text(dir.path() / "config/kicad/9.0/sym-lib-table",
                                    "(sym_lib_table\n  (version 7)\n  (lib (name \"Device\")(type \"KiCad\")"
                                    "(uri \"${KICAD9_SYMBOL_DIR}/Device.kicad_sym\")(options \"\")(descr \"\"))\n)\n");
  Served server(dir.path(), user_config(kicad, true));
  server.ok("load_toolset", {{"name", "sch_components"}});
  server.ok("load_toolset", {{"name", "sch_export"}});
  server.ok("load_toolset", {{"name", "library"}});
  server.ok("create_project", {{"path", (dir.path() / "demo").string()}, {"name", "demo"}});
  const fs::path sch = dir.path() / "demo" / "demo.kicad_sch";
  server.ok("add_schematic_component", {{"schematic", sch.string()},
                                        {"lib_id", "Device:R"},
                                        {"x", 101.6},
                                        {"y", 101.6},
                                        {"reference", "R1"},
                                        {"footprint", "Resistor_SMD:R_0603_1608Metric"}});
  json erc = server.ok("run_erc", {{"schematic", sch.string()}});
  ASSERT_TRUE(erc.contains("note")) << erc.dump().substr(0, 3000);
  const std::string note = erc["note"].get<std::string>();
  for (const auto& [what, table] : {std::pair{"symbol", "sym-lib-table"}, std::pair{"footprint", "fp-lib-table"}}) {
    EXPECT_NE(note.find("KiCad " + kicad.version_text + " has no global " + what + " library table on this machine (" +
                        (settings / table).string() + " does not exist)"),
              std::string::npos)
        << note;
    EXPECT_NE(note.find("the warning that the current configuration does not include a " + std::string(what) +
                        " library comes from that"),
              std::string::npos)
        << note;
    EXPECT_NE(note.find("offers to copy its default table (" + (kicad.templates() / table).string() + "): start KiCad " +
                        kicad.version_text + " once and accept that offer, rather than writing the table by hand."),
              std::string::npos)
        << note;
    EXPECT_EQ(note.find("copying that file"), std::string::npos) << note;
  }
  EXPECT_NE(note.find("KiCad makes the table the first time its project manager or schematic editor starts"),
            std::string::npos)
      << note;

  tolvane::test_support::write_text(dir.path() / "Mine.kicad_sym",
                                    "(kicad_symbol_lib\n  (version 20241209)\n  (generator \"kicad_symbol_editor\")\n)\n");
  server.ok("register_symbol_library",
            {{"library_path", (dir.path() / "Mine.kicad_sym").string()}, {"nickname", "Mine"}, {"scope", "global"}});
  const std::string table = tolvane::test::read_text(settings / "sym-lib-table");
  EXPECT_NE(table.find("\"Mine\""), std::string::npos);
  EXPECT_NE(table.find("${KICAD10_SYMBOL_DIR}/Device.kicad_sym"), std::string::npos);
  EXPECT_EQ(table.find("KICAD9_"), std::string::npos);
  EXPECT_EQ(kit::load_problem(kicad, settings / "sym-lib-table"), std::nullopt);
  // With its table made, KiCad 10 finds the placed resistor equal to its own.
  auto report = kit::erc_report(kicad, sch);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(kit::erc_violations_of(*report, "lib_symbol_mismatch"), 0) << report->dump(1);
  EXPECT_EQ(kit::erc_violations_of(*report, "lib_symbol_issues"), 0) << report->dump(1);
}

}  // namespace
