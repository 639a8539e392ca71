// The installed kicad-cli's version, read by the runner: it is the version
// KiCad itself prints, it decides which arguments are built (KiCad 9's
// kicad-cli refuses `pcb drc --refill-zones` and has no STPZ, U3D or 3D-PDF
// export), and a failed run names it.
#include <gtest/gtest.h>

#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/kicad/cli/drc.hpp"
#include "tolvane_core/kicad/cli/runner.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace cli = tolvane::core::cli;
namespace fs = std::filesystem;

namespace {

class InstalledKicadCli : public ::testing::TestWithParam<kit::Version> {};

TEST_P(InstalledKicadCli, VersionDecidesTheArgumentsAndNamesFailures) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  cli::forget_kicad_cli_versions_for_testing();
  auto version = cli::installed_kicad_cli_version(kicad.cli.string());
  ASSERT_TRUE(version);
  EXPECT_EQ(version->text, kicad.version_text);
  EXPECT_EQ(version->major, kicad.major);

  tolvane::test::TempDir dir;
  const fs::path board = *kit::board_file(kit::copy_demo(kicad, "pic_programmer", dir.path()));

  // What kicad-cli itself accepts, from its own help.
  kit::Run help = kit::run_cli(kicad, {"pcb", "export", "--help"});
  for (auto [word, feature] : {std::pair{"stpz", cli::CliFeature::export_stpz},
                               std::pair{"u3d", cli::CliFeature::export_u3d},
                               std::pair{"3dpdf", cli::CliFeature::export_3dpdf}}) {
    const bool listed = help.out.find(std::string(word) + ",") != std::string::npos ||
                        help.out.find(std::string(word) + "}") != std::string::npos;
    EXPECT_EQ(listed, static_cast<bool>(cli::require_cli_feature(feature, version))) << word << "\n" << help.out;
  }
  kit::Run refill = kit::run_cli(kicad, {"pcb", "drc", "--refill-zones", "--format", "json", "--output",
                                         (dir / "refill.json").string(), board.string()});
  auto drc = cli::run_cli_drc(kicad.cli.string(), board, true, cli::saved_board_owner_index_reader());
  if (kicad.major < 10) {
    EXPECT_NE((refill.out + refill.err).find("Unknown argument: --refill-zones"), std::string::npos)
        << refill.describe();
    ASSERT_FALSE(drc);
    EXPECT_TRUE(drc.error().message().starts_with("kicad-cli " + kicad.version_text +
                                                  " cannot refill zones before its DRC"))
        << drc.error().message();
  } else {
    EXPECT_TRUE(refill.ok()) << refill.describe();
    EXPECT_TRUE(drc) << drc.error().describe();
  }

  // A board handed to the schematic netlist export fails in KiCad, in the runner's words.
  auto failed = cli::run_kicad_cli(
      {kicad.cli.string(), cli::netlist_args((dir / "n.net").string(), board.string(), "kicad"), cli::kKicadCliTimeout});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("kicad-cli exited with "))
      << failed.error().message();
}

INSTANTIATE_TEST_SUITE_P(Versions, InstalledKicadCli, TOLVANE_KICAD_VERSIONS);

}  // namespace
