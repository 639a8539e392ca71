// Pin net names on the fixtures of unannotated parts, "~" pin names and group
// buses across sheets, for each KiCad's rules. Each expected name is what
// `kicad-cli sch export netlist --format kicadsexpr` of KiCad 9.0.8 or 10.0.7
// gives for that pin (the fixtures' READMEs say which); where KiCad 9 lists
// no net, the name KiCad 10 gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_core/schematic/part_nets.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;

struct Case {
  const char* file;  // under fixtures/
  int kicad;
  const char* reference;
  const char* pin;
  // The nets of that pin of every part of the reference, sorted, each once.
  std::vector<std::string> names;
};

class PinNetNames : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { machine_major_ = core::found_kicad_major(); }
  void TearDown() override { core::set_found_kicad_major_for_testing(machine_major_); }
  std::optional<int> machine_major_;
};

TEST_P(PinNetNames, AsTheChosenKicadNamesThem) {
  const Case& c = GetParam();
  core::set_found_kicad_major_for_testing(c.kicad);
  auto sheet = core::SheetPartNets::load(fs::path(TOLVANE_TEST_FIXTURES) / c.file);
  ASSERT_TRUE(sheet) << sheet.error().message();
  std::vector<std::string> names;
  for (const core::SheetPartPin& pin : sheet->part(c.reference).pins)
    if (pin.pin->number == c.pin) names.push_back(pin.net.name.value_or("(none)"));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(names, c.names);
}

constexpr const char* kAlone = "unannotated_parts/alone/unann.kicad_sch";
constexpr const char* kTilde9 = "net_naming/tilde_pin_names/tilde.kicad_sch";
constexpr const char* kTilde10 = "kicad10_pin_names/tilde/tilde10.kicad_sch";
constexpr const char* kUnlabelled = "net_naming/group_bus_unlabelled/group_bus_unlabelled.kicad_sch";
constexpr const char* kUnlabelledDrv = "net_naming/group_bus_unlabelled/drv.kicad_sch";
constexpr const char* kFirst = "net_naming/group_bus_unlabelled_first/group_bus_unlabelled_first.kicad_sch";
constexpr const char* kFirstDrv = "net_naming/group_bus_unlabelled_first/drv.kicad_sch";

const std::vector<std::string> kUnannotatedPin1{
    "unconnected-(R?-084287df-Pad1)", "unconnected-(R?-8a19c4fb-Pad1)", "unconnected-(R?-a9e83889-Pad1)",
    "unconnected-(R?-b5e92f89-Pad1)", "unconnected-(R?-f5032b8a-Pad1)"};

INSTANTIATE_TEST_SUITE_P(
    Fixtures, PinNetNames,
    ::testing::Values(
        // Unannotated parts: a tag of each part's uuid on KiCad 10, and the
        // same where KiCad 9 names no net of theirs.
        Case{kAlone, 10, "R?", "1", kUnannotatedPin1}, Case{kAlone, 9, "R?", "1", kUnannotatedPin1},
        Case{kAlone, 10, "R?", "2",
             {"Net-(R5-Pad2)", "Net-(R?-8a19c4fb-Pad2)", "unconnected-(R?-084287df-Pad2)",
              "unconnected-(R?-b5e92f89-Pad2)"}},
        Case{kAlone, 10, "U?", "1", {"unconnected-(U?-a4fe18fe-Pad1)", "unconnected-(U?-fac3797a-Pad1)"}},
        Case{kAlone, 10, "R5", "2", {"Net-(R5-Pad2)"}}, Case{kAlone, 9, "R5", "2", {"unconnected-(R5-Pad2)"}},
        Case{kAlone, 10, "R7", "1", {"Net-(R7-Pad1)"}}, Case{kAlone, 9, "R7", "1", {"unconnected-(R7-Pad1)"}},
        Case{kAlone, 9, "R7", "2", {"Net-(R7-Pad2)"}}, Case{kAlone, 9, "R5", "1", {"Net-(R5-Pad1)"}},
        // "~" is a name in KiCad 10's own format, no name before it and on
        // KiCad 9.
        Case{kTilde10, 10, "C1", "1", {"unconnected-(C1-~-Pad1)"}},
        Case{kTilde10, 10, "C2", "2", {"Net-(C2-~-Pad2)"}},
        Case{kTilde10, 10, "U1", "1", {"unconnected-(U1-~{CS}-Pad1)"}},
        Case{kTilde10, 9, "C1", "1", {"unconnected-(C1-Pad1)"}},
        Case{kTilde9, 10, "C1", "1", {"unconnected-(C1-Pad1)"}}, Case{kTilde9, 10, "C2", "2", {"Net-(C2-Pad2)"}},
        Case{kTilde9, 10, "U1", "2", {"unconnected-(U1-Pad2)"}},
        // The root's member labels join the unlabelled bus whose first sheet
        // comes later in the file.
        Case{kUnlabelled, 9, "R1", "1", {"/Drv2/G.EN"}}, Case{kUnlabelled, 10, "R2", "1", {"/Drv2/G.D0"}},
        Case{kUnlabelledDrv, 9, "R11", "1", {"/Drv1/G.EN"}}, Case{kUnlabelledDrv, 10, "R21", "1", {"/Drv2/G.EN"}},
        Case{kFirst, 9, "R1", "1", {"/Drv1/G.EN"}}, Case{kFirst, 10, "R3", "1", {"/Drv1/G.D1"}},
        Case{kFirstDrv, 9, "R21", "1", {"/Drv2/G.EN"}}, Case{kFirstDrv, 10, "R11", "1", {"/Drv1/G.EN"}}));

}  // namespace
