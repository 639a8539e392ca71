/*
 * Checks that the KiCad version named in an ERC report decides what happens to its coordinates,
 * that reports of the wrong shape are refused, and that a run removes its private folder. There
 * are three treatments: corrected multiplies by 100, verbatim passes the numbers on, and withheld
 * leaves pos empty and keeps the reported numbers in a separate field. The first test looks at the
 * decision and its wording alone, the next at its effect on parsed items. The run tests then go
 * through the executable standin() names and end in the same parsing, with a Scenario set up
 * before each call.
 */
#include "../support/cli_support.hpp"
#include "tolvane_core/kicad/cli/erc.hpp"

using namespace cli_test;
using namespace tolvane::core::cli;

namespace {
// A discarded value leaves the version key out. Any other value is stored as given, even a number,
// so a test can supply a version of the wrong type.
json report_with_version(const json& version) {
  json doc = json::parse(R"({"sheets": [{"path": "/", "violations": [
      {"description": "Pin not connected", "items": [{"description": "Symbol R1 Pin 1", "pos": {"x": 1.234567, "y": 2.5}},
                                                     {"description": "no position"}]}]}]})");
  if (!version.is_discarded()) doc["kicad_version"] = version;
  return doc;
}
// The two escaped bytes are the multiplication sign in UTF-8. The string begins with a space
// because it is appended to a finished sentence.
const std::string kWithheld =
    " Coordinates are in kicad_reported_x/kicad_reported_y, exactly as KiCad wrote them, and may be 100\xC3\x97 too small.";
}  // namespace

TEST(ErcCoordinates, VersionsDecideTheTreatment) {
  struct Case { std::string version; ErcCoordinateStatus status; };
  // Parts are compared as numbers: 10.0.12 comes after 10.0.7 although "12" sorts before "7" as
  // text, and 09 counts as 9. The boundary lies between 10.0.6 and 10.0.7. Minor 99 is withheld as
  // a development branch, while 98 and 100 are ordinary. Anything but three plain numbers joined
  // by dots is withheld too, including a leading space, a suffix, a fourth part, and a major
  // version too large for a 64-bit integer.
  for (const auto& c : std::vector<Case>{{"9.0.3", ErcCoordinateStatus::corrected},
                                         {"10.0.6", ErcCoordinateStatus::corrected},
                                         {"8.0.0", ErcCoordinateStatus::corrected},
                                         {"10.0.7", ErcCoordinateStatus::verbatim},
                                         {"10.0.12", ErcCoordinateStatus::verbatim},
                                         {"10.1.0", ErcCoordinateStatus::verbatim},
                                         {"10.98.0", ErcCoordinateStatus::verbatim},
                                         {"10.100.0", ErcCoordinateStatus::verbatim},
                                         {"11.0.0", ErcCoordinateStatus::verbatim},
                                         {"09.0.3", ErcCoordinateStatus::corrected},
                                         {"10.99.0", ErcCoordinateStatus::withheld},
                                         {"10.99.17", ErcCoordinateStatus::withheld},
                                         {"10.0", ErcCoordinateStatus::withheld},
                                         {"10.0.7.1", ErcCoordinateStatus::withheld},
                                         {"10.0.7-rc1", ErcCoordinateStatus::withheld},
                                         {"10.0.", ErcCoordinateStatus::withheld},
                                         {" 10.0.7", ErcCoordinateStatus::withheld},
                                         {"", ErcCoordinateStatus::withheld},
                                         {"99999999999999999999.0.0", ErcCoordinateStatus::withheld}})
    EXPECT_EQ(erc_coordinate_treatment(c.version).status, c.status) << "'" << c.version << "'";

  // An empty version and an absent one share the withheld status but not the reason: this one
  // quotes the empty string, the next says that no version was named.
  EXPECT_EQ(erc_coordinate_treatment(std::string("")).reason,
            "The ERC report's kicad_version '' is not a major.minor.patch version, so it cannot be placed against "
            "the coordinate scaling defect KiCad fixed in 10.0.7 (kicad#25582)." + kWithheld);
  EXPECT_EQ(erc_coordinate_treatment(std::nullopt).reason,
            "The ERC report names no kicad_version, so it cannot be placed against the coordinate scaling defect "
            "KiCad fixed in 10.0.7 (kicad#25582)." + kWithheld);
  EXPECT_EQ(erc_coordinate_treatment(std::string("10.99.0")).reason,
            "KiCad 10.99.0 is a development build of the branch the fix for the ERC coordinate scaling defect "
            "(kicad#25582) landed on mid-cycle, so the version cannot say whether this build predates it." + kWithheld);
  // The corrected and verbatim reasons lack the kWithheld ending, since their coordinates are
  // found in pos as usual.
  EXPECT_EQ(erc_coordinate_treatment(std::string("9.0.3")).reason,
            "KiCad 9.0.3 writes every ERC JSON coordinate at 1/100 of its true value (kicad#25582, fixed in 10.0.7); "
            "Tolvane multiplied it back. A length quoted inside KiCad's own violation text is scaled the same way "
            "and is left as KiCad wrote it.");
  EXPECT_EQ(erc_coordinate_treatment(std::string("10.0.7")).reason,
            "KiCad 10.0.7 carries the fix for the ERC JSON coordinate scaling defect (kicad#25582, fixed in 10.0.7), "
            "so its coordinates are passed through unchanged.");
}

TEST(ErcCoordinates, TreatmentOfItemsAndOfTheReport) {
  auto corrected = parse_erc_report(report_with_version("9.0.3"));
  ASSERT_TRUE(corrected) << corrected.error().describe();
  const auto& item = corrected->violations[0].items[0];
  // Both axes are scaled: 1.234567 times 100 is 123.4567, and 2.5 times 100 is 250.
  EXPECT_EQ(item.pos, (ReportPos{123.4567, 250.0}));
  // An item that came without a position stays without one; it does not turn into a scaled zero.
  EXPECT_FALSE(corrected->violations[0].items[1].pos);
  // The violation's text is joined to the description of its first item. The second item's "no
  // position" is not added.
  EXPECT_EQ(corrected->violations[0].description, "Pin not connected: Symbol R1 Pin 1");
  EXPECT_EQ(corrected->coordinates.scale_applied, 100.0);
  EXPECT_EQ(corrected->coordinates.status, ErcCoordinateStatus::corrected);

  auto verbatim = parse_erc_report(report_with_version("10.0.7"));
  ASSERT_TRUE(verbatim);
  EXPECT_EQ(verbatim->violations[0].items[0].pos, (ReportPos{1.234567, 2.5}));
  EXPECT_EQ(verbatim->coordinates.status, ErcCoordinateStatus::verbatim);
  EXPECT_EQ(verbatim->coordinates.kicad_version, "10.0.7");
  // scale_applied is empty rather than 1 when nothing was multiplied.
  EXPECT_FALSE(verbatim->coordinates.scale_applied);

  auto withheld = parse_erc_report(report_with_version("10.99.1"));
  ASSERT_TRUE(withheld);
  const auto& w = withheld->violations[0].items;
  // With pos empty, a caller that reads only pos cannot mistake a number of unknown scale for a
  // true coordinate.
  EXPECT_FALSE(w[0].pos);
  EXPECT_EQ(w[0].kicad_reported_pos, (ReportPos{1.234567, 2.5}));
  EXPECT_FALSE(w[1].pos);
  // The second item had no position in the report, so there is nothing to keep in the separate
  // field either.
  EXPECT_FALSE(w[1].kicad_reported_pos);

  // A version given as the JSON number 10 is not a string, so it is treated as if none had been
  // named.
  auto number = parse_erc_report(report_with_version(10));
  ASSERT_TRUE(number);
  EXPECT_FALSE(number->coordinates.kicad_version);
  EXPECT_EQ(number->coordinates.status, ErcCoordinateStatus::withheld);
}

TEST(ErcReport, ShapeErrors) {
  struct Case { const char* doc; std::string message; };
  // The cases go from the outside in: the root, the sheets array, at least one sheet, then the
  // violations of each sheet. One sheet without violations fails the whole report, even when
  // another sheet is complete. A sheet without a path is named by its index from zero, so #1 is
  // the second one. Top-level keys are listed in byte order, which puts B before a.
  for (const auto& c : std::vector<Case>{
           {"[]", "ERC report has no 'sheets' array; kicad-cli did not produce an ERC report (the document root is not an object)"},
           {"{}", "ERC report has no 'sheets' array; kicad-cli did not produce an ERC report (the document is an empty object)"},
           {R"({"a": 1, "B": 2})", "ERC report has no 'sheets' array; kicad-cli did not produce an ERC report (top-level keys: B, a)"},
           {R"({"sheets": []})", "ERC report lists no sheets, so nothing was checked; kicad-cli reports at least the root sheet for every schematic"},
           {R"({"sheets": [{"path": "/", "violations": []}, {}]})", "ERC report sheet #1 has no 'violations' array, so its result is unknown"},
           {R"({"sheets": [{"path": "/sub/", "violations": {}}]})", "ERC report sheet '/sub/' has no 'violations' array, so its result is unknown"}}) {
    auto r = parse_erc_report(json::parse(c.doc));
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto sheets = parse_erc_report(json::parse(read_file(fixtures() / "erc_report.json")));
  ASSERT_TRUE(sheets);
  ASSERT_EQ(sheets->violations.size(), 2u);
  // Violations of different sheets end up in one flat list, and sheet_path records where each came
  // from.
  EXPECT_EQ(sheets->violations[1].sheet_path, std::optional<std::string>("/power/"));
  EXPECT_EQ(sheets->violations[1].severity, "warning");
  EXPECT_EQ(sheets->violations[1].rule, "power_pin_not_driven");
}

TEST(ErcRun, ReportInAPrivateFolderThatIsAlwaysRemoved) {
  TempFolder t, tmp;
  EnvGuard tmpdir(tolvane::test::kTempDirVariable, tmp.path().c_str());
  write_file(t / "main.kicad_sch", "(kicad_sch)");
  {
    Scenario s;
    auto r = run_erc_to_temp_report(standin(), t / "main.kicad_sch");
    ASSERT_TRUE(r) << r.error().describe();
    // The default Scenario yields a report from a version before 10.0.7, so the run returns the
    // multiplied coordinates.
    EXPECT_EQ(r->coordinates.status, ErcCoordinateStatus::corrected);
    EXPECT_EQ(r->violations[0].items[0].pos, (ReportPos{123.4567, 250.0}));
    auto runs = s.runs();
    ASSERT_EQ(runs.size(), 1u);
    // Index 3 is the report path and index 8, the last, is the schematic.
    ASSERT_EQ(runs[0].size(), 9u);
    EXPECT_TRUE(runs[0][3].starts_with((tmp / "tolvane-erc-").string()));
    EXPECT_EQ(fs::path(runs[0][3]).filename(), "report.json");
    EXPECT_EQ(runs[0][8], (t / "main.kicad_sch").string());
    EXPECT_TRUE(entries(tmp.path()).empty());
  }
  struct Case { json scenario; std::string chain; };
  // The expected text is compared as a prefix, because what follows varies: the rest of the
  // private folder's name in one case, the JSON parser's own words in another. The DRC fixture
  // serves as valid JSON that is not an ERC report.
  for (const auto& c : std::vector<Case>{
           {{{"output", "missing"}},
            "ERC output file not found: kicad-cli finished without writing " + tolvane::test::shown_path(tmp / "tolvane-erc-")},
           {{{"output", "invalid_json"}}, "kicad-cli's ERC report is not valid JSON: "},
           {{{"report", "drc_report.json"}}, "ERC report has no 'sheets' array"},
           {{{"exit_code", 3}}, "kicad-cli exited with 3:\nno diagnostic output"}}) {
    Scenario s(c.scenario);
    auto r = run_erc_to_temp_report(standin(), t / "main.kicad_sch");
    ASSERT_FALSE(r) << c.scenario.dump();
    EXPECT_TRUE(r.error().describe().starts_with(c.chain)) << r.error().describe();
    EXPECT_TRUE(entries(tmp.path()).empty());
  }
#ifndef _WIN32
  // Only a Linux path can hold bytes that are not UTF-8.
  Scenario s;
  auto not_text = run_erc_to_temp_report(standin(), t / "ma\xffin.kicad_sch");
  // The path is refused before the executable starts, and no private folder is left behind.
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().message(), "schematic path is not UTF-8");
  EXPECT_TRUE(s.runs().empty());
  EXPECT_TRUE(entries(tmp.path()).empty());
#endif
}

TEST(ErcRun, CleanUpFailures) {
  TempFolder t, tmp;
  EnvGuard tmpdir(tolvane::test::kTempDirVariable, tmp.path().c_str());
  write_file(t / "main.kicad_sch", "(kicad_sch)");
  // This really removes the folder and then reports an error, so the failure path is taken without
  // leaving files in tmp.
  RemoveFolder failing = [](const fs::path& p) {
    fs::remove_all(p);
    return std::make_error_code(std::errc::device_or_resource_busy);
  };
  // The wording for an error code differs between platforms, so the expected text is built from
  // the same code.
  std::string busy = std::make_error_code(std::errc::device_or_resource_busy).message();
  {
    Scenario s(json::object({{"report", "erc_report_10_0_7.json"}}));
    auto r = run_erc_to_temp_report(standin(), t / "main.kicad_sch", failing);
    // The report was read without trouble, yet the call still fails: a folder that could not be
    // removed is not passed over in silence.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().describe(), "failed to clean up temporary ERC report directory: " + busy);
  }
  {
    Scenario s(json::object({{"exit_code", 3}}));
    auto r = run_erc_to_temp_report(standin(), t / "main.kicad_sch", failing);
    ASSERT_FALSE(r);
    // When the run and the clean-up both fail, neither error is lost. The clean-up failure is
    // named first and the run's own error closes the chain.
    EXPECT_EQ(r.error().describe(), "also failed to clean up the temporary ERC report: failed to clean up temporary "
                                    "ERC report directory: " + busy + ": kicad-cli exited with 3:\nno diagnostic output");
  }
}
