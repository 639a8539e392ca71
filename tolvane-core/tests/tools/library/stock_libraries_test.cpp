// What every library tool says of the chosen KiCad's own libraries: with no
// share folder found, or the `kicad_share_dir` of another release, each says
// what is missing and what to set, in the same words; with the right one it
// answers from it and says nothing; with one that cannot tell its release it
// answers from it and says so. The share folders are small fakes laid out as
// KiCad 9's and KiCad 10's are, and the chosen KiCad is a wrapper program
// whose release is stood in.
#include <gtest/gtest.h>

#include "../../support/library_support.hpp"
#include "../../support/test_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/kicad/chosen_kicad.hpp"

using namespace library_test;
using namespace tolvane::core;

namespace {

// A share folder with one symbol library and one footprint library, and the
// default tables of the release, whose uris begin with its variables (none:
// the unnumbered variables of KiCad 5's tables, which tell no release).
void lay_share(const KicadConfig& k, const fs::path& share, std::optional<int> release) {
  k.file(share / "symbols/Device.kicad_sym",
         "(kicad_symbol_lib\n\t(version 20241209)\n\t(generator \"kicad_symbol_editor\")\n"
         "\t(symbol \"R\"\n\t\t(property \"Reference\" \"R\")\n\t)\n)\n");
  k.file(share / "footprints/Resistor_SMD.pretty/R_0402.kicad_mod",
         "(footprint \"R_0402\"\n\t(version 20241229)\n\t(generator \"kicad-footprint-generator\")\n"
         "\t(layer \"F.Cu\")\n\t(pad \"1\" smd rect\n\t\t(at 0 0)\n\t\t(size 0.5 0.5)\n"
         "\t\t(layers \"F.Cu\")\n\t)\n)\n");
  const std::string major = release ? std::to_string(*release) : std::string();
  k.file(share / "template/sym-lib-table",
         sym_table(lib_line("Device", "${KICAD" + major + "_SYMBOL_DIR}/Device.kicad_sym")));
  k.file(share / "template/fp-lib-table",
         fp_table(lib_line("Resistor_SMD", "${KICAD" + major + "_FOOTPRINT_DIR}/Resistor_SMD.pretty")));
}

struct ShareCase {
  const char* name;
  int chosen;                      // the chosen KiCad's major
  std::optional<std::string> share;  // the kicad_share_dir folder, under the test folder
  bool found;                      // the stock libraries answer
  std::vector<std::string> said;   // what the note says, in part; none: no note
};

void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.name; }

class StockLibraries : public ::testing::TestWithParam<ShareCase> {
 protected:
  void SetUp() override {
    lay_share(k_, "share9", 9);
    lay_share(k_, "share10", 10);
    lay_share(k_, "untold", std::nullopt);
    k_.file("wrapper/bin/kicad-cli", "#!/bin/sh\n");
    const ShareCase& c = GetParam();
    const int major = c.chosen;
    const std::optional<fs::path> share = c.share ? std::optional<fs::path>(k_ / *c.share) : std::nullopt;
    chosen_ = resolve_chosen_kicad(
        (k_ / "wrapper/bin/kicad-cli").string(), {},
        [major](const fs::path&) { return KicadRelease{major, std::to_string(major) + ".0.7"}; }, share);
    set_chosen_kicad_for_testing(chosen_);
  }
  void TearDown() override { set_chosen_kicad_for_testing(ChosenKicad{}); }

  // Every part the case says must be said is in the text.
  void expect_said(const std::string& text) {
    for (const std::string& part : GetParam().said)
      EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }

  tolvane::test::IsolatedState state_;
  KicadConfig k_;
  ChosenKicad chosen_;
  tolvane::test::ToolCall tools_{{"library"}};
};

const std::string kSet = "Set `kicad_share_dir` in tolvane's configuration to that KiCad's share folder";

// The answers that list or search: found, or empty with the note; the
// answers that look one thing up: found, or refused ending with that note.
TEST_P(StockLibraries, EveryLibraryToolSaysWhyNothingIsFound) {
  const ShareCase& c = GetParam();
  struct Tool {
    const char* tool;
    json args;
    const char* kind;
    const char* rows;  // where a listing's rows are; none: a lookup
  };
  const std::vector<Tool> tools = {
      {"search_symbols", {{"query", "r"}}, "symbols", "results"},
      {"search_footprints", {{"query", "0402"}}, "footprints", "results"},
      {"list_symbol_libraries", {{"scope", "global"}}, "symbols", "libraries"},
      {"list_footprint_libraries", {{"scope", "all"}}, "footprints", "libraries"},
      {"get_symbol_info", {{"lib_id", "Device:R"}}, "symbols", nullptr},
      {"get_footprint_info", {{"footprint_path", "Resistor_SMD:R_0402"}}, "footprints", nullptr},
      {"list_library_footprints", {{"library_path", "Resistor_SMD"}}, "footprints", nullptr},
  };
  for (const Tool& t : tools) {
    SCOPED_TRACE(t.tool);
    // The note of the kind, as a search that finds nothing gives it.
    const json searched =
        tools_.ok(std::string(t.kind) == "symbols" ? "search_symbols" : "search_footprints", {{"query", "zzz"}});
    ASSERT_EQ(searched.contains("note"), !c.said.empty()) << searched.dump();
    const std::string note = searched.value("note", "");
    if (t.rows) {
      const json body = tools_.ok(t.tool, t.args);
      EXPECT_EQ(body[t.rows].size(), c.found ? 1u : 0u) << body.dump();
      EXPECT_EQ(body.value("note", ""), note) << body.dump();
    } else if (c.found) {
      tools_.ok(t.tool, t.args);
    } else {
      const std::string text = tools_.refused_text(t.tool, t.args);
      EXPECT_TRUE(text.ends_with(note)) << text;
    }
    expect_said(note);
    // Each kind is named in its own words.
    if (!c.found && !note.empty()) {
      EXPECT_TRUE(note.starts_with(std::string("The ") + (std::string(t.kind) == "symbols" ? "symbol" : "footprint") +
                                   " libraries of the KiCad in use"))
          << note;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shares, StockLibraries,
    ::testing::Values(
        ShareCase{"KiCad10WithNoShareFolder", 10, std::nullopt, false,
                  {"were not found: there is no share folder beside its program", kSet, "or set KICAD10_"}},
        ShareCase{"KiCad10WithKiCad9sShareFolder", 10, "share9", false,
                  {"names ", "share9, the share folder of KiCad 9 (its default library tables name KICAD9 variables), "
                   "not of KiCad 10.0.7", kSet}},
        ShareCase{"KiCad9WithKiCad10sShareFolder", 9, "share10", false,
                  {"share10, the share folder of KiCad 10 (its default library tables name KICAD10 variables), "
                   "not of KiCad 9.0.7", kSet}},
        ShareCase{"KiCad10WithItsOwn", 10, "share10", true, {}},
        ShareCase{"KiCad9WithItsOwn", 9, "share9", true, {}},
        ShareCase{"KiCad10WithOneThatCannotTell", 10, "untold", true,
                  {"untold, does not tell which KiCad it belongs to", "taken as the share folder of the KiCad in use, "
                   "KiCad 10.0.7"}}),
    [](const ::testing::TestParamInfo<ShareCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The user's own global tables, as the KiCad in use made them, whose stock
// entries no folder of that KiCad resolves: a lookup through them says why,
// as a lookup without them does.
TEST(StockLibrariesOfTheUsersTables, AnEntryThatDoesNotResolveSaysWhy) {
  tolvane::test::IsolatedState state;
  KicadConfig k;
  tolvane::test::ToolCall tools{{"library"}};
  k.file("wrapper/bin/kicad-cli", "#!/bin/sh\n");
  k.file(k.config() / "sym-lib-table", sym_table(lib_line("Device", "${KICAD10_SYMBOL_DIR}/Device.kicad_sym")));
  k.file(k.config() / "fp-lib-table",
         fp_table(lib_line("Resistor_SMD", "${KICAD10_FOOTPRINT_DIR}/Resistor_SMD.pretty")));
  set_chosen_kicad_for_testing(resolve_chosen_kicad(
      (k / "wrapper/bin/kicad-cli").string(), {}, [](const fs::path&) { return KicadRelease{10, "10.0.7"}; }));
  const std::string footprints = tools.ok("search_footprints", {{"query", "r"}})["note"];
  EXPECT_TRUE(footprints.starts_with("The footprint libraries of the KiCad in use")) << footprints;
  EXPECT_EQ(tools.refused_text("get_footprint_info", {{"footprint_path", "Resistor_SMD:R_0402"}}),
            "Library 'Resistor_SMD' has an unresolvable URI '${KICAD10_FOOTPRINT_DIR}/Resistor_SMD.pretty'. " +
                footprints);
  EXPECT_EQ(tools.refused_text("list_library_footprints", {{"library_path", "Resistor_SMD"}}),
            "Library 'Resistor_SMD' has an unresolvable URI '${KICAD10_FOOTPRINT_DIR}/Resistor_SMD.pretty'. " +
                footprints);
  const json symbols = tools.ok("search_symbols", {{"query", "r"}});
  EXPECT_EQ(symbols["count"], 0);
  const std::string refused = tools.refused_text("get_symbol_info", {{"lib_id", "Device:R"}});
  EXPECT_EQ(refused, "Library 'Device' not found in the project or global sym-lib-table (lib_id 'Device:R'). " +
                         symbols["note"].get<std::string>());
  set_chosen_kicad_for_testing(ChosenKicad{});
}

}  // namespace
