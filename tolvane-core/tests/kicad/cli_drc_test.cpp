/*
 * Follows a DRC report from its JSON to the result a caller gets: lenient parsing, tracing items
 * to their owners, withdrawing an empty parity section that proves nothing, and whole runs of the
 * executable standin() names. Ownership comes from a reader passed in as a function, so most tests
 * can choose the index without parsing a real board. The run tests set up a Scenario before the
 * call to decide how the executable behaves, read its argument lists from runs() afterwards, and
 * point the temporary directory at a folder of their own so that leftovers can be listed.
 */
#include <gmock/gmock.h>

#include "../support/cli_support.hpp"
#include "tolvane_core/kicad/cli/drc.hpp"

using namespace cli_test;
using namespace tolvane::core::cli;

namespace {
json fixture_json(const std::string& name) { return json::parse(read_file(fixtures() / name)); }

// The index the board reader would build for a board with footprint R1 (pad
// ...11), a track segment on F.Cu (...21) and an identifier used twice (...31).
BoardOwnerIndex hand_built_index() {
  // The pad record has no layer and the segment record has one, so a test can tell an absent layer
  // from a filled one. Storing nullopt under the third uuid is not the same as leaving the key
  // out: the first gives ambiguous, the second not_found.
  BoardOwnerIndex index;
  index["7d1c2a1e-0000-4000-8000-000000000011"] =
      OwnerRecord{"pad", std::nullopt, ItemOwner::footprint("R1", "7d1c2a1e-0000-4000-8000-0000000000f1")};
  index["7d1c2a1e-0000-4000-8000-000000000021"] = OwnerRecord{"segment", "F.Cu", ItemOwner::board()};
  index["7d1c2a1e-0000-4000-8000-000000000031"] = std::nullopt;
  return index;
}

// The lambda keeps its own copy of the index, so the reader stays valid after the argument is gone
// and can be called again. The board text alone picks the outcome: anything that does not start
// with "(kicad_pcb" gives the error.
BoardOwnerIndexReader reader_of(BoardOwnerIndex index) {
  return [index](std::string_view text) -> tolvane::Result<BoardOwnerIndex> {
    if (!text.starts_with("(kicad_pcb")) return tolvane::fail("unexpected end of input at offset 0");
    return index;
  };
}

// Just enough text to pass the prefix check in reader_of. It holds no items, so the owners found
// in the tests come from hand_built_index.
const char* kBoardText = "(kicad_pcb (version 20241229) (generator \"pcbnew\"))\n";
}  // namespace

TEST(DrcReport, LenientParsing) {
  // Each violation is odd in its own way: the first has no severity, the second has an empty
  // severity and a malformed position, and the third is the number 7. None is dropped, so indexes
  // still match the order in the report.
  auto r = parse_drc_report(json::parse(R"({
    "violations": [
      {"items": [{"description": "a"}, {"description": "b", "pos": {"x": 1, "y": 2}}], "type": "clearance"},
      {"severity": "", "items": [{"pos": {"x": 1, "y": "2"}, "uuid": ""}]},
      7
    ],
    "unconnected_items": {},
    "extra": true
  })"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->violations.size(), 3u);
  // A missing severity becomes "error", whereas the empty string of the second violation is kept
  // as written.
  EXPECT_EQ(r->violations[0].severity, "error");
  EXPECT_EQ(r->violations[0].rule, "clearance");
  EXPECT_EQ(r->violations[0].pos, (ReportPos{1.0, 2.0}));  // the second item's
  EXPECT_EQ(r->violations[1].severity, "");
  // Here y is the string "2", so the whole position is dropped instead of being converted or half
  // filled.
  EXPECT_FALSE(r->violations[1].items[0].pos);
  EXPECT_EQ(r->violations[1].items[0].uuid, std::optional<std::string>(""));
  EXPECT_TRUE(r->violations[2].items.empty());
  // An object where an array belongs counts as an absent section, the same as schematic_parity,
  // which the input does not mention at all.
  EXPECT_FALSE(r->unconnected_items);
  EXPECT_EQ(missing_drc_sections(*r), (std::vector<std::string>{"unconnected_items", "schematic_parity"}));

  auto empty = parse_drc_report(fixture_json("drc_empty.json"));
  ASSERT_TRUE(empty);
  // An empty section differs from a missing one: this report has no items to trace, yet no section
  // is listed as missing.
  EXPECT_FALSE(drc_report_has_items(*empty));
  EXPECT_TRUE(missing_drc_sections(*empty).empty());

  // The violations array is the one section parsing cannot do without. Leaving it out, giving an
  // object in its place or making the root an array all end in the same message.
  for (const char* bad : {R"({"unconnected_items": []})", R"({"violations": {}})", "[]"}) {
    auto e = parse_drc_report(json::parse(bad));
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message(), "DRC report has no 'violations' array; kicad-cli did not produce a report");
  }
}

TEST(DrcReport, IndentedFormKeepsTheDeclaredOrder) {
  auto r = parse_drc_report(json::parse(R"({"violations": [{"severity": "warning", "description": "d", "type": "t",
      "items": [{"description": "i", "pos": {"x": 1, "y": 2.5}}]}], "schematic_parity": []})"));
  ASSERT_TRUE(r);
  // The text must match exactly. The report's "type" comes out as "rule", the integer 1 is printed
  // as 1.0, and the violation's pos is copied from its item. The absent unconnected_items prints
  // as null and the empty parity list as [], so a reader can tell not checked from nothing found.
  // Ownership fields do not appear, because enrichment has not run.
  EXPECT_EQ(drc_report_indented(*r), R"({
  "violations": [
    {
      "severity": "warning",
      "description": "d",
      "rule": "t",
      "pos": {
        "x": 1.0,
        "y": 2.5
      },
      "items": [
        {
          "description": "i",
          "pos": {
            "x": 1.0,
            "y": 2.5
          }
        }
      ]
    }
  ],
  "unconnected_items": null,
  "schematic_parity": []
})");
}

TEST(DrcOwnership, ItemsAreTracedToTheirFootprintOwners) {
  auto r = parse_drc_report(fixture_json("drc_report.json"));
  ASSERT_TRUE(r);
  // Enrichment changes the report in place, so the references taken below see the filled fields.
  enrich_drc_ownership(*r, kBoardText, reader_of(hand_built_index()));
  EXPECT_FALSE(r->ownership_diagnostic);
  const auto& pad = r->violations[0].items[0];
  EXPECT_EQ(pad.ownership_status, OwnershipStatus::resolved);
  EXPECT_EQ(pad.item_kind, std::optional<std::string>("pad"));
  EXPECT_FALSE(pad.layer);
  // owner is an optional within an optional. The outer one is set once enrichment has dealt with
  // the item, and the inner one holds a value when an owner was found, so both are tested before
  // the double dereference.
  ASSERT_TRUE(pad.owner && *pad.owner);
  EXPECT_EQ(**pad.owner, ItemOwner::footprint("R1", "7d1c2a1e-0000-4000-8000-0000000000f1"));
  EXPECT_EQ(report_item_json(pad)["owner"],
            json::parse(R"({"kind": "footprint", "reference": "R1", "uuid": "7d1c2a1e-0000-4000-8000-0000000000f1"})"));

  const auto& track = r->violations[0].items[1];
  EXPECT_EQ(track.layer, std::optional<std::string>("F.Cu"));
  // A board owner is written with its kind alone; reference and uuid are left out rather than set
  // to null.
  EXPECT_EQ(report_item_json(track)["owner"], json::parse(R"({"kind": "board"})"));

  const auto& absent = r->violations[1].items[0];
  EXPECT_EQ(absent.ownership_status, OwnershipStatus::not_found);
  const auto& no_uuid = r->violations[1].items[1];
  EXPECT_EQ(no_uuid.ownership_status, OwnershipStatus::uuid_missing);
  const auto& twice = (*r->unconnected_items)[0].items[0];
  EXPECT_EQ(twice.ownership_status, OwnershipStatus::ambiguous);
  // Three different statuses share one JSON shape: owner is there as null, and item_kind is left
  // out.
  for (const auto* item : {&absent, &no_uuid, &twice}) {
    json v = report_item_json(*item);
    EXPECT_TRUE(v["owner"].is_null());
    EXPECT_FALSE(v.contains("item_kind"));
  }
  // Keys are in alphabetical order here, unlike the declared order that drc_report_indented keeps.
  EXPECT_EQ(report_item_json(no_uuid).dump(),
            R"({"description":"Board edge","owner":null,"ownership_status":"uuid_missing","pos":null})");
}

TEST(DrcOwnership, UnparsableBoardMarksEveryItemUnavailable) {
  auto r = parse_drc_report(fixture_json("drc_report.json"));
  ASSERT_TRUE(r);
  LogCapture log;
  enrich_drc_ownership(*r, "garbage", reader_of(hand_built_index()));
  // A board that does not parse is no error for the caller: the violations stay in the report, and
  // the reason goes into the diagnostic and into one log line.
  EXPECT_EQ(r->ownership_diagnostic, std::optional<std::string>("board did not parse: unexpected end of input at offset 0"));
  EXPECT_EQ(log.lines_with("[BETA] DRC ownership enrichment unavailable: board did not parse").size(), 1u);
  for (const auto& v : r->violations)
    for (const auto& item : v.items) {
      EXPECT_EQ(item.ownership_status, OwnershipStatus::unavailable);
      EXPECT_TRUE(item.owner && !*item.owner);
    }
  EXPECT_NE(drc_report_indented(*r).find("\"ownership_diagnostic\": \"board did not parse"), std::string::npos);
}

TEST(DrcParity, EmptyParityIsWithdrawnOnlyWhenTheSchematicCouldNotBeRead) {
  TempFolder t;
  // Each case needs a newly parsed report, because schematic_parity_source changes its argument
  // and a withdrawn section would carry over into the next case.
  auto fresh = [] { return *parse_drc_report(fixture_json("drc_report.json")); };
  // The time in front and the newline behind do not appear in the expected diagnostic, so the
  // phrase has to be found inside a longer line of output.
  const std::string phrase = "11:02:03: Failed to fetch schematic netlist for parity tests.\n";
  auto r = fresh();
  schematic_parity_source(r, phrase, t / "main.kicad_pcb");
  EXPECT_FALSE(r.schematic_parity);
  // The schematic's path is the board's path with the extension changed, so main.kicad_pcb leads
  // to main.kicad_sch in the same folder.
  EXPECT_EQ(r.schematic_parity_diagnostic,
            "kicad-cli reported \"Failed to fetch schematic netlist for parity tests\" for " +
                (t / "main.kicad_pcb").string() + ": the parity test reads the project's root schematic " +
                (t / "main.kicad_sch").string() +
                " (which does not exist), so the empty parity result it wrote is not a checked zero");
  write_file(t / "main.kicad_sch", "(kicad_sch)");
  r = fresh();
  schematic_parity_source(r, phrase, t / "main.kicad_pcb");
  // The disk is consulted at the time of the call: with the schematic now in place, the diagnostic
  // says that it exists but could not be read.
  EXPECT_NE(r.schematic_parity_diagnostic->find("(which exists but could not be read for parity)"), std::string::npos);

  r = fresh();
  // Without the phrase, an empty parity list is a checked zero and stays.
  schematic_parity_source(r, "all fine\n", t / "main.kicad_pcb");
  EXPECT_TRUE(r.schematic_parity);
  r = fresh();
  // One entry shows that the parity test produced results, so the section is kept although the
  // phrase is present.
  r.schematic_parity->push_back({});
  schematic_parity_source(r, phrase, t / "main.kicad_pcb");
  EXPECT_TRUE(r.schematic_parity);
}

TEST(DrcRun, ReportIsReadFromAPrivateFolderAndNothingStaysBesideTheBoard) {
  TempFolder t, tmp;
  // Private report folders are created in the temporary directory. Pointing it at the empty tmp
  // means that anything found there afterwards was left by the run.
  EnvGuard tmpdir(tolvane::test::kTempDirVariable, tmp.path().c_str());
  write_file(t / "main.kicad_pcb", kBoardText);
  // This has the same file name as the private report but is not JSON, so a run that read it would
  // fail to parse.
  write_file(t / "main.drc.json", "stale report of an earlier run");
  Scenario s(json::object({{"stderr", "Failed to fetch schematic netlist for parity tests\n"}}));
  auto r = run_cli_drc(standin(), t / "main.kicad_pcb", true, reader_of(hand_built_index()));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->violations.size(), 2u);
  EXPECT_EQ(r->violations[0].items[0].ownership_status, OwnershipStatus::resolved);
  EXPECT_FALSE(r->schematic_parity);
  EXPECT_TRUE(r->schematic_parity_diagnostic);
  // The user's file beside the board is neither read nor removed, and no temporary folder is left.
  EXPECT_EQ(read_file(t / "main.drc.json"), "stale report of an earlier run");
  EXPECT_TRUE(entries(tmp.path()).empty());

  auto runs = s.runs();
  ASSERT_EQ(runs.size(), 1u);
  const auto& a = runs[0];
  // Index 3 is the report path; the five arguments after it are compared as one list, ending with
  // the board.
  ASSERT_EQ(a.size(), 9u);
  // The 13 is one path separator plus the 12 characters of "tolvane-drc-". The rest of the
  // folder's name is left out of the comparison.
  EXPECT_EQ(a[3].substr(0, tmp.path().string().size() + 13), (tmp / "tolvane-drc-").string());
  EXPECT_EQ(fs::path(a[3]).filename(), "main.drc.json");
  EXPECT_EQ(std::vector<std::string>(a.begin() + 4, a.end()),
            (std::vector<std::string>{"--format", "json", "--schematic-parity", "--refill-zones",
                                      (t / "main.kicad_pcb").string()}));
}

// A run killed midway left its private folder and that folder's lock in the
// temporary folder: the next run sweeps both, and leaves a folder of that
// name's form without a lock, which no run of this system left.
TEST(DrcRun, ARunSweepsTheFolderAKilledRunLeftInTheTemporaryFolder) {
  TempFolder t, tmp;
  EnvGuard tmpdir(tolvane::test::kTempDirVariable, tmp.path().c_str());
  write_file(t / "main.kicad_pcb", kBoardText);
  write_file(tmp / "tolvane-drc-Kill3d" / "main.drc.json", "{\"partial");
  // The lock lies beside the folder, under the folder's name with .lck added, and is a plain file
  // that no process holds.
  write_file(tmp / "tolvane-drc-Kill3d.lck", "");
  write_file(tmp / "tolvane-drc-Notes1" / "notes.txt", "a user's");
  Scenario s;
  auto r = run_cli_drc(standin(), t / "main.kicad_pcb", false, reader_of(hand_built_index()));
  ASSERT_TRUE(r) << r.error().describe();
  // Comparing the full listing also shows that the new run removed its own folder and lock.
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"tolvane-drc-Notes1"});
  EXPECT_EQ(read_file(tmp / "tolvane-drc-Notes1" / "notes.txt"), "a user's");
}

TEST(DrcRun, Failures) {
  TempFolder t, tmp;
  EnvGuard tmpdir(tolvane::test::kTempDirVariable, tmp.path().c_str());
  write_file(t / "main.kicad_pcb", kBoardText);
  // names_the_report selects a comparison by prefix and by substring, because that message
  // contains a folder name the test cannot know beforehand. The other messages are compared whole.
  struct Case { json scenario; std::string message; bool names_the_report = false; };
  std::vector<Case> cases{
      // The report kicad-cli did not write is named, in its private folder.
      {{{"output", "missing"}}, "DRC output file not found: kicad-cli finished without writing " + tolvane::test::shown_path(tmp / "tolvane-drc-"), true},
      {{{"output", "invalid_json"}}, "kicad-cli's DRC report is not valid JSON"},
      {{{"report", "drc_no_violations_key.json"}},
       "DRC report has no 'violations' array; kicad-cli did not produce a report"},
      {{{"exit_code", 3}, {"stderr", "Failed to load board"}}, "kicad-cli exited with 3:\nstderr:\nFailed to load board"},
  };
  for (const auto& c : cases) {
    Scenario s(c.scenario);
    auto r = run_cli_drc(standin(), t / "main.kicad_pcb", false, reader_of(hand_built_index()));
    ASSERT_FALSE(r) << c.scenario.dump();
    if (c.names_the_report) {
      EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
      EXPECT_THAT(r.error().message(), ::testing::HasSubstr(tolvane::test::shown_path("/main.drc.json") + " (a kicad-cli in a container or chroot"));
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
    // Clean-up has to happen on each of these failures too, whether the executable failed or its
    // report was unusable.
    EXPECT_TRUE(entries(tmp.path()).empty()) << c.scenario.dump();
  }
  EXPECT_EQ(entries(t.path()), std::vector<std::string>{"main.kicad_pcb"});

#ifndef _WIN32
  // Only a Linux path can hold bytes that are not UTF-8.
  Scenario s;
  auto not_text = run_cli_drc(standin(), t / "ma\xffin.kicad_pcb", false, {});
  // The byte 0xFF cannot occur in UTF-8. The path is refused before the executable starts, which
  // is why no run is recorded below.
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().message(), "board path is not UTF-8");
  EXPECT_TRUE(s.runs().empty());
#endif
}

TEST(DrcRun, ReportWithoutItemsDoesNotReadTheBoard) {
  TempFolder tmp;
  EnvGuard tmpdir(tolvane::test::kTempDirVariable, tmp.path().c_str());
  // This report has no items, so there is no owner to look up and no reason to open the board.
  Scenario s(json::object({{"report", "drc_empty.json"}}));
  // The board does not exist: reading it would mark the items unavailable.
  auto r = run_cli_drc(standin(), tmp / "gone.kicad_pcb", false, {});
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_FALSE(r->ownership_diagnostic);
}
