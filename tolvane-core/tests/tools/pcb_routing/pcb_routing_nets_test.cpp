// The routing toolset's nets and net classes: the pattern rule, the class
// report of get_netclasses on its three board-net roads, the project edits
// with their live-board guard against the KiCad stand-in, add_net on saved
// boards, get_nets_list, and add_copper_pour as add_zone's other name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "../../support/board_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_core/board/zones.hpp"
#include "tolvane_core/tools/zone_request.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "../../../src/tools/pcb_board/pcb_board_tools.hpp"
#include "../../../src/tools/pcb_routing/net_classes.hpp"
#include "../../../src/tools/pcb_routing/routing_tools.hpp"

namespace tolvane::core::test {
namespace {

namespace bt = kiapi::board::types;
namespace pr = pcb_routing;
using ipc::testing::Fault;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInState;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::tolvane::test::ok_answer;
using ::tolvane::test::run_body;

// The tools as their tables run them: the request read, then the body.
Result<CallToolResult> add_net(const json& args, const LiveBoardContext& context) {
  // The reader turns the JSON arguments into a request and the body runs on it, so a refusal seen
  // by a test may come from either step.
  return run_body(pr::read_add_net, pr::add_net, args, context);
}
Result<CallToolResult> get_netclasses(const json& args, const LiveBoardContext& context) {
  return run_body(pr::read_get_netclasses, pr::get_netclasses, args, context);
}
Result<CallToolResult> create_netclass(const json& args, const LiveBoardContext& context) {
  return run_body(pr::read_create_netclass, pr::create_netclass, args, context);
}
Result<CallToolResult> assign_net_to_class(const json& args, const LiveBoardContext& context) {
  return run_body(pr::read_assign_net_to_class, pr::assign_net_to_class, args, context);
}
Result<CallToolResult> add_copper_pour(const json& args, const LiveBoardContext& context) {
  // This wrapper and add_zone below use the same reader, so the two tools can differ only in their
  // bodies, which AddCopperPourIsAddZone compares.
  return run_body(read_add_zone_request, pr::add_copper_pour, args, context);
}
Result<CallToolResult> add_zone(const json& args, const LiveBoardContext& context) {
  return run_body(read_add_zone_request, pcb_board::add_zone_body, args, context);
}

// ---- the pattern rule ----

struct MatchCase {
  // The pattern as a project file would hold it, where '*' stands for a run of characters,
  // possibly empty, and '?' for exactly one.
  const char* pattern;
  const char* text;
  // The expected verdict for the whole text; a pattern that fits only a part of it counts as no
  // match.
  bool matches;
};

class WildcardMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(WildcardMatch, WholeNameCaseSensitive) {
  // The failure message prints both strings, since the parameter's index alone would not tell
  // which row broke.
  const MatchCase& c = GetParam();
  EXPECT_EQ(pr::wildcard_match(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
}

// "*_N" against "A_B_N" needs back-tracking: the star first stops at "A", "_" fits, "N" meets "B"
// and fails, so the star grows to "A_B" and the rest fits. "?V3" rejects "13V3" because '?' uses
// up the "1" and "V" then meets "3". "ab?d" rejects "abd" because '?' takes the "d" and nothing is
// left for the pattern's last character.
INSTANTIATE_TEST_SUITE_P(
    Table, WildcardMatch,
    ::testing::Values(MatchCase{"GND*", "GND", true}, MatchCase{"GND*", "GND_A", true},
                      MatchCase{"?V3", "3V3", true}, MatchCase{"?V3", "13V3", false},
                      MatchCase{"a*", "a", true}, MatchCase{"a*", "ab", true},
                      // The pattern's star meets the text's star as an equal
                      // character and leaves no point to back-track to.
                      MatchCase{"a*", "a*b", false}, MatchCase{"*_N", "A_B_N", true},
                      MatchCase{"*_N", "CLK_N", true}, MatchCase{"gnd", "GND", false},
                      MatchCase{"", "GND", false}, MatchCase{"*", "ANY", true},
                      MatchCase{"ab?d", "abxd", true}, MatchCase{"ab?d", "abd", false},
                      // One '?' is one character, not one byte.
                      MatchCase{"?V", "\xC2\xB5V", true}, MatchCase{"??V", "\xC2\xB5V", false}));

// ---- the project on disk ----

constexpr const char* kLegacyBoard =
    "(kicad_pcb\n"
    "\t(version 20241229)\n"
    "\t(generator \"pcbnew\")\n"
    "\t(net 0 \"\")\n"
    "\t(net 1 \"GND\")\n"
    "\t(net 2 \"GND_A\")\n"
    "\t(net 3 \"+3V3\")\n"
    "\t(net 4 \"CLK_N\")\n"
    "\t(net 5 \"VCC\")\n"
    ")\n";

// Gives each test its own folder with one legacy board and a fresh session. No project file is
// written here: a test writes the one it needs, and those about a missing or broken project depend
// on that.
class Project : public ::testing::Test {
 protected:
  // No KiCad found: the project's form is the board's own.
  void SetUp() override {
    // The found version is state outside the fixture, so it is set before each test; a KiCad
    // installed on the test machine would otherwise change the version of newly written net
    // settings.
    set_found_kicad_major_for_testing(std::nullopt);
    board_ = folder_.board("a.kicad_pcb", kLegacyBoard);
  }
  // The project is the board's sibling with the same stem, a.kicad_pcb beside a.kicad_pro. The
  // tools are given only the board and have to arrive at this path themselves.
  fs::path project_path() const { return folder_.path() / "a.kicad_pro"; }
  void write_project(const json& document) { write_text(project_path(), document.dump(2) + "\n"); }
  // Parses the file anew on every call, so an assertion sees what is on disk and not what the tool
  // answered.
  json project() const { return json::parse(read_text(project_path())); }
  json with_board(json args) const {
    args["board"] = board_.string();
    return args;
  }
  // KiCad cannot be reached and left no lock: the edits may go ahead.
  LiveBoardContext down() {
    // Every context made here points at the fixture's one session, so a board seen live through
    // one call is still remembered in the next. A test that needs a clean memory must put in a
    // session of its own.
    LiveBoardContext c;
    c.ipc_address = folder_.dead_address();
    c.session = &session_;
    return c;
  }
  // Reports on the saved board unless the caller names a source, which keeps the class tests
  // independent of any KiCad connection. ok_answer unwraps a successful answer, so refusals have
  // to be tested through get_netclasses directly.
  json netclasses(json args = json::object()) {
    args = with_board(std::move(args));
    if (!args.contains("board_source")) args["board_source"] = "saved";
    return ok_answer(get_netclasses(args, down()));
  }
  // Looks a class up by its exact name, so "Default" and "default" are two different classes. An
  // unknown name records a failure but does not stop the test; the caller goes on with a null
  // value.
  json summary(const json& report, const std::string& name) {
    for (const json& c : report["netclasses"])
      if (c["name"] == name) return c;
    ADD_FAILURE() << "no class " << name;
    return json();
  }

  BoardFolder folder_;
  // The memory of which boards were seen open in KiCad. The edits consult it when KiCad cannot be
  // reached, and it lasts for one test.
  BoardSession session_;
  fs::path board_;
};

// Builds a project in the KiCad 10 form, with net settings of version 5. Tests about version 4
// overwrite that number afterwards.
json settings_with(json classes, json patterns = json::array(), json assignments = json()) {
  json s{{"classes", std::move(classes)}, {"meta", {{"version", 5}}}, {"netclass_patterns", std::move(patterns)}};
  // With the argument left null the key is absent altogether, which is a different input from an
  // empty object.
  if (!assignments.is_null()) s["netclass_assignments"] = std::move(assignments);
  return json{{"meta", {{"version", 3}}}, {"net_settings", std::move(s)}};
}

TEST_F(Project, WithoutADefaultClassTheBuiltInOneIsTheFallBack) {
  write_project(settings_with(
      json::array({json{{"name", "Power"}, {"track_width", 0.5}},
                   json{{"name", "default"}, {"priority", 3}, {"clearance", 0.1}}}),
      json::array({json{{"netclass", "Power"}, {"pattern", "GND*"}}, json{{"netclass", "default"}, {"pattern", "?V3"}}})));
  json report = netclasses();
  // The built-in class supplies values for the report but is not listed as a class: only the two
  // from the file count.
  EXPECT_EQ(report["count"], 2);
  json power = summary(report, "Power");
  // Power sets only track_width, so its clearance, drill and diameter come from the built-in
  // Default, while trace_width stays its own 0.5.
  EXPECT_EQ(power["clearance"], 0.2);
  EXPECT_EQ(power["trace_width"], 0.5);
  EXPECT_EQ(power["via_drill"], 0.3);
  EXPECT_EQ(power["via_diameter"], 0.6);
  // The list holds the report's field names, so the file's track_width appears as trace_width, and
  // it names only values the class did not set itself.
  EXPECT_EQ(power["inherits"], json({"clearance", "via_drill", "via_diameter"}));
  EXPECT_EQ(power["priority"], nullptr);  // never taken from Default
  // Patterns are tried against the saved board's nets: of GND, GND_A, +3V3, CLK_N and VCC, "GND*"
  // takes the first two.
  EXPECT_EQ(power["matched_nets"], json({"GND", "GND_A"}));
  EXPECT_FALSE(power.contains("missing_fields"));
  // Lower-case "default" is an ordinary class: it inherits, reports no
  // missing fields, and keeps its own priority.
  json lower = summary(report, "default");
  EXPECT_EQ(lower["is_default"], false);
  EXPECT_EQ(lower["priority"], 3);
  EXPECT_EQ(lower["inherits"], json({"trace_width", "via_drill", "via_diameter"}));
  EXPECT_FALSE(lower.contains("missing_fields"));
  EXPECT_EQ(lower["matched_nets"], json::array());  // "+3V3" has four characters
}

TEST_F(Project, AnIncompleteDefaultIsReportedAndInheritsNothingItLacks) {
  json full = pr::kicad_default_class();
  // An absent key and a null value are the two ways a field can be missing; clearance below takes
  // the second way, and both must be reported.
  full.erase("track_width");
  full["clearance"] = nullptr;
  full["name"] = "Default";
  // The class's own "nets" list holds a repeated name and a number on purpose: the repeat must
  // collapse into one entry and the number must be dropped. In the assignments a net may name one
  // class as a string or several as an array, and the unknown class "Other" must not disturb the
  // report.
  write_project(settings_with(json::array({full, json{{"name", "HV"}, {"priority", 1}, {"nets", {"VCC", "VCC", 7}}}}),
                              json::array(), json{{"GND", json::array({"HV", "Other"})}, {"+3V3", "Default"}}));
  json report = netclasses();
  json def = summary(report, "Default");
  EXPECT_EQ(def["is_default"], true);
  // Here the names are the file's own keys, hence track_width, unlike the trace_width that
  // "inherits" uses.
  EXPECT_EQ(def["missing_fields"], json({"clearance", "track_width"}));
  EXPECT_EQ(def["note"],
            "Incomplete Default: KiCad resolves these from nothing. Repair with create_netclass(name=\"Default\").");
  EXPECT_EQ(def["clearance"], nullptr);
  // Default is the end of the chain: it takes nothing from the built-in class, even for the two
  // fields it lacks.
  EXPECT_EQ(def["inherits"], json::array());
  EXPECT_EQ(def["assigned_nets"], json({"+3V3"}));
  json hv = summary(report, "HV");
  // Once a Default exists, the built-in values no longer step in. HV has no width and neither has
  // Default, so the answer is null, and the field is left out of "inherits" below.
  EXPECT_EQ(hv["trace_width"], nullptr);
  EXPECT_EQ(hv["clearance"], nullptr);
  EXPECT_EQ(hv["inherits"], json({"via_drill", "via_diameter"}));
  // Two sources are merged: GND comes from netclass_assignments and VCC from the class's own list.
  EXPECT_EQ(hv["assigned_nets"], json({"GND", "VCC"}));
  // There are no patterns in this project, so a net that is assigned directly and exists on the
  // board also counts as matched.
  EXPECT_EQ(hv["matched_nets"], json({"GND", "VCC"}));
}

// KiCad reads a length that is no number as not set: the class takes
// Default's, as the design graph's reader of the same file has it, and a
// Default's own text value is missing.
TEST_F(Project, ALengthThatIsNoNumberIsNotSet) {
  json full = pr::kicad_default_class();
  full["name"] = "Default";
  // A number written as text is not converted, even though it would parse as 0.2.
  full["clearance"] = "0.2";
  write_project(settings_with(
      json::array({full, json{{"name", "Power"}, {"track_width", "0.3"}, {"via_drill", true}, {"clearance", 0.4}}})));
  json report = netclasses();
  json power = summary(report, "Power");
  // Power's "0.3" is text and its via_drill is a boolean, so both count as unset and Default's
  // values show instead; the real number 0.4 for clearance is kept.
  EXPECT_EQ(power["trace_width"], full["track_width"]);
  EXPECT_EQ(power["via_drill"], full["via_drill"]);
  EXPECT_EQ(power["clearance"], 0.4);
  EXPECT_EQ(power["inherits"], json({"trace_width", "via_drill", "via_diameter"}));
  json def = summary(report, "Default");
  EXPECT_EQ(def["clearance"], nullptr);
  // Default has nothing to fall back on, so its text value ends up as null and is listed as
  // missing.
  EXPECT_EQ(def["missing_fields"], json({"clearance"}));
}

TEST_F(Project, OrphanAndUnmatchedPatterns) {
  // An orphan names a class that the project does not define. Its pattern "*" would match every
  // net, so it can be listed for the missing class alone.
  const json orphan{{"netclass", "Gone"}, {"pattern", "*"}};
  const json unmatched{{"netclass", "Power"}, {"pattern", "VBUS*"}};
  // A pattern that is no string shows up in none of the lists checked below, neither as unmatched
  // nor among Power's patterns.
  const json numeric{{"netclass", "Power"}, {"pattern", 5}};
  write_project(settings_with(json::array({json{{"name", "Power"}}}),
                              json::array({orphan, unmatched, numeric, json{{"netclass", "Power"}, {"pattern", "VCC"}}})));
  json report = netclasses();
  // The entries are returned whole, class and pattern together, so they can be found again in the
  // project file.
  EXPECT_EQ(report["orphan_patterns"], json::array({orphan}));
  EXPECT_EQ(report["unmatched_patterns"], json::array({unmatched}));
  // Patterns are listed in file order whether or not they match a net.
  EXPECT_EQ(summary(report, "Power")["patterns"], json({"VBUS*", "VCC"}));
  // The board declares six nets, but number 0 has an empty name and is not counted.
  EXPECT_EQ(report["nets_on_board"], 5);
  EXPECT_EQ(report["sources"]["board_nets"], "saved_board");
  EXPECT_EQ(report["source_evidence"]["reason"], "explicitly_requested");
  EXPECT_THAT(report["nets_source"].get<std::string>(), StartsWith("board file as last saved. board_source='saved'"));
}

TEST_F(Project, AnUnreadableSavedBoardLeavesTheNetsUnavailable) {
  write_project(settings_with(json::array({json{{"name", "Power"}}}),
                              json::array({json{{"netclass", "Power"}, {"pattern", "GND"}}})));
  // Only the board goes; the project stays readable, so the class report is still given and just
  // the net-dependent parts fall away.
  fs::remove(board_);
  json report = netclasses();
  EXPECT_EQ(report["nets_on_board"], 0);
  // Null means that nothing could be checked. An empty list would claim that every pattern matches
  // some net.
  EXPECT_EQ(report["unmatched_patterns"], nullptr);
  EXPECT_EQ(report["sources"]["board_nets"], "unavailable");
  EXPECT_EQ(report["sources"]["unmatched_patterns"], "unavailable");
  EXPECT_EQ(summary(report, "Power")["matched_nets"], json::array());
  EXPECT_THAT(report["nets_source"].get<std::string>(), StartsWith("board could not be read ("));
  // The closing parenthesis of the board is missing: the file can be read but not parsed, and the
  // two failures have different wording.
  write_text(board_, "(kicad_pcb (net 1 \"GND\"");
  EXPECT_THAT(netclasses()["nets_source"].get<std::string>(), StartsWith("board could not be parsed ("));
}

TEST_F(Project, AMissingOrMalformedProjectIsRefusedBeforeKiCadIsAsked) {
  // KiCad is unreachable here and a live read is demanded, so asking KiCad first would give a
  // connection refusal. Getting the project message instead proves the order of the checks.
  auto missing = get_netclasses(with_board({{"board_source", "live"}}), down());
  // A missing project is an ordinary answer with text, whereas the malformed ones below come back
  // as an error of the Result itself.
  ASSERT_TRUE(missing);
  EXPECT_THAT(first_text(*missing), StartsWith("No project file at " + project_path().string() + " — net classes"));
  EXPECT_EQ(session_.contains(board_), false);
  // A UTF-8 byte order mark before an otherwise valid object is enough for the file to be refused.
  write_text(project_path(), "\xEF\xBB\xBF{}");
  auto bom = get_netclasses(with_board({}), down());
  ASSERT_FALSE(bom);
  EXPECT_THAT(bom.error().message(), StartsWith(project_path().string() + " is not valid JSON: "));
  write_text(project_path(), "{\"a\": 1,}");
  EXPECT_FALSE(get_netclasses(with_board({}), down()));
  // A repeated key would lose a value on the next write-back.
  write_text(project_path(), "{\"a\": 1, \"a\": 2}");
  auto twice = create_netclass(with_board({{"name", "X"}}), down());
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().message(), HasSubstr("duplicate field `a`"));
  // The refused edit leaves the file byte for byte as it was, both values of the key included.
  EXPECT_EQ(read_text(project_path()), "{\"a\": 1, \"a\": 2}");
}

TEST_F(Project, TheWriteBackSortsKeysIndentsByTwoAndKeepsRealsReal) {
  // The input mixes the cases that a rewrite could alter: unsorted keys, integers beside reals, an
  // exponent, empty containers and a character outside ASCII.
  write_text(project_path(), "{\"zeta\": [1, 2.0, \"é\"], \"alpha\": {\"b\": 1e0, \"a\": {}}, \"empty\": []}");
  ok_answer(create_netclass(with_board({{"name", "HV"}, {"trace_width", 1}}), down()));
  // The whole text is compared, not the parsed JSON, since key order, indent and 2.0 against 2
  // would be lost in parsing. 1e0 becomes 1.0, the integer 1 in "zeta" stays an integer, and the
  // trace_width given as 1 is stored as 1.0. The unrelated keys survive, and the new net settings
  // get version 4 from the board's form.
  EXPECT_EQ(read_text(project_path()),
            "{\n"
            "  \"alpha\": {\n"
            "    \"a\": {},\n"
            "    \"b\": 1.0\n"
            "  },\n"
            "  \"empty\": [],\n"
            "  \"net_settings\": {\n"
            "    \"classes\": [\n"
            "      {\n"
            "        \"clearance\": 0.2,\n"
            "        \"name\": \"HV\",\n"
            "        \"priority\": -1,\n"
            "        \"track_width\": 1.0,\n"
            "        \"via_diameter\": 0.8,\n"
            "        \"via_drill\": 0.4\n"
            "      }\n"
            "    ],\n"
            "    \"meta\": {\n"
            "      \"version\": 4\n"
            "    },\n"
            "    \"netclass_patterns\": []\n"
            "  },\n"
            "  \"zeta\": [\n"
            "    1,\n"
            "    2.0,\n"
            "    \"é\"\n"
            "  ]\n"
            "}\n");
}

// ---- create_netclass and assign_net_to_class ----

TEST_F(Project, CreateAClassThenUpdateOnlyWhatIsNamed) {
  // The width is the integer 1 on purpose; the last step of this test depends on it.
  write_project(settings_with(json::array({json{{"name", "Power"}, {"track_width", 1}, {"clearance", 0.3}}})));
  json created = ok_answer(create_netclass(with_board({{"name", "HV"}}), down()));
  // A new class is written with a complete set of lengths. Its drill and diameter are 0.4 and 0.8,
  // not the 0.3 and 0.6 that the report shows for a class which leaves them out, so creating a
  // class without arguments is not the same as inheriting.
  EXPECT_EQ(created, json({{"created_netclass", "HV"},
                           {"updated_existing", false},
                           {"is_default", false},
                           {"clearance", 0.2},
                           {"trace_width", 0.25},
                           {"via_drill", 0.4},
                           {"via_diameter", 0.8},
                           {"file", project_path().string()},
                           {"note",
                            "Netclasses live in the project file; assign nets with assign_net_to_class. KiCad reads "
                            "the change on next project open."}}));
  // New classes go to the end of the array, after Power, and -1 is the priority stored when none
  // is given.
  EXPECT_EQ(project()["net_settings"]["classes"][1]["priority"], -1);

  // The same values again: nothing is written.
  const std::string before = read_text(project_path());
  json same = ok_answer(create_netclass(with_board({{"name", "Power"}, {"clearance", 0.3}}), down()));
  EXPECT_EQ(same["updated_existing"], true);
  // An update answers with what the class itself holds and fills nothing in: Power has no drill,
  // so the value is null.
  EXPECT_EQ(same["via_drill"], nullptr);
  EXPECT_EQ(read_text(project_path()), before);

  // The integer 1 turned into the real 1.0 is a change, and is written.
  json real = ok_answer(create_netclass(with_board({{"name", "Power"}, {"trace_width", 1}}), down()));
  EXPECT_EQ(real["trace_width"], 1.0);
  // Comparing with 1.0 would pass for the integer as well, so the stored type is checked on its
  // own.
  EXPECT_TRUE(project()["net_settings"]["classes"][0]["track_width"].is_number_float());
  EXPECT_EQ(project()["net_settings"]["classes"][0]["clearance"], 0.3);
}

TEST_F(Project, AKicad9DefaultNeedsNoTuningProfile) {
  // KiCad 9 writes net settings of version 4, without the tuning_profile that
  // KiCad 10's version 5 adds to every class.
  json nine = pr::kicad_default_class();
  // kicad_default_class gives the version 5 field set; taking out this one key yields what version
  // 4 expects.
  nine.erase("tuning_profile");
  nine["name"] = "Default";
  json settings = settings_with(json::array({nine}));
  // The version in the project's net settings decides which fields a Default must have, so it has
  // to change together with the class.
  settings["net_settings"]["meta"]["version"] = 4;
  write_project(settings);
  json def = summary(netclasses(), "Default");
  EXPECT_EQ(def["missing_fields"], json::array());
  EXPECT_FALSE(def.contains("note"));
  // A repair of a KiCad 9 Default adds what KiCad 9 has, not tuning_profile.
  nine.erase("wire_width");
  // The same settings are written again with the shortened class, this time lacking a field that
  // version 4 does require.
  settings["net_settings"]["classes"] = json::array({nine});
  write_project(settings);
  json repaired = ok_answer(create_netclass(with_board({{"name", "Default"}}), down()));
  EXPECT_THAT(repaired["note"].get<std::string>(), HasSubstr("by adding wire_width."));
  EXPECT_FALSE(project()["net_settings"]["classes"][0].contains("tuning_profile"));

  // In KiCad 10's version 5 the same class lacks it.
  settings["net_settings"]["meta"]["version"] = 5;
  settings["net_settings"]["classes"] = json::array({nine});
  write_project(settings);
  // The project was rewritten with the unrepaired class, so wire_width is missing again, and
  // version 5 adds tuning_profile to the list.
  EXPECT_EQ(summary(netclasses(), "Default")["missing_fields"], json({"tuning_profile", "wire_width"}));
}

TEST_F(Project, DefaultIsRepairedKeepingWhatIsSet) {
  // Starts from a complete class and spoils two fields, one absent and one null, while track_width
  // gets a value that differs from the built-in one so that an overwrite would show.
  json partial = pr::kicad_default_class();
  partial.erase("wire_width");
  partial["clearance"] = nullptr;
  partial["track_width"] = 0.3;
  partial["name"] = "Default";
  write_project(settings_with(json::array({partial})));
  json repaired = ok_answer(create_netclass(with_board({{"name", "Default"}}), down()));
  EXPECT_EQ(repaired["is_default"], true);
  EXPECT_EQ(repaired["clearance"], 0.2);
  // A repair fills only gaps: the 0.3 is kept, while the null clearance becomes the built-in 0.2.
  EXPECT_EQ(repaired["trace_width"], 0.3);
  EXPECT_THAT(repaired["note"].get<std::string>(),
              StartsWith("Repaired an incomplete Default netclass by adding clearance, wire_width. A Default missing "
                         "wire_width stops Eeschema"));
  // The answer has no wire_width field, so the repair is confirmed in the file.
  json stored = project()["net_settings"]["classes"][0];
  EXPECT_EQ(stored["wire_width"], 6);
  EXPECT_EQ(stored["track_width"], 0.3);

  // An argument given in the same call is kept and not listed as repaired.
  partial["clearance"] = nullptr;
  write_project(settings_with(json::array({partial})));
  // The class still lacks both fields, but clearance now comes from the argument; the note
  // therefore names wire_width alone.
  json with_arg = ok_answer(create_netclass(with_board({{"name", "Default"}, {"clearance", 0.15}}), down()));
  EXPECT_EQ(with_arg["clearance"], 0.15);
  EXPECT_THAT(with_arg["note"].get<std::string>(), HasSubstr("by adding wire_width."));

  // No Default at all: the whole built-in class is appended, nothing listed,
  // in net settings of the KiCad 9 board's own form.
  write_project(json{{"meta", {{"version", 3}}}});
  json fresh = ok_answer(create_netclass(with_board({{"name", "Default"}}), down()));
  EXPECT_THAT(fresh["note"].get<std::string>(), StartsWith("Netclasses live in the project file"));
  // The expected class is the built-in one in its version 4 form, because the fixture's board is a
  // KiCad 9 one and no newer KiCad was found.
  json expected = pr::kicad_default_class();
  expected.erase("tuning_profile");
  expected["name"] = "Default";
  EXPECT_EQ(project()["net_settings"]["classes"], json::array({expected}));
  EXPECT_EQ(project()["net_settings"]["meta"], json({{"version", 4}}));
}

TEST_F(Project, NewNetSettingsTakeTheFormOfTheProjectsKicad) {
  // What KiCad 9 and 10 write when they save a project that had none: version
  // 4 without tuning_profile, version 5 with it; never newer than the KiCad
  // found on the machine.
  struct Case {
    // The version stamp put into the board file; "x" stands for one that cannot be read as a
    // number.
    const char* board_version;
    // The major version of the KiCad found on the machine, or nothing when none was found.
    std::optional<int> found;
    // The version expected in the new net settings.
    int written;
  };
  // The board's stamp picks the form and the found KiCad can only lower it: 20260206 gives 5 alone
  // or beside KiCad 10, but 4 beside KiCad 9. The older stamp 20240108 gives 3, and the unreadable
  // one falls back to 4.
  for (const Case& c : {Case{"20241229", std::nullopt, 4}, Case{"20260206", std::nullopt, 5},
                        Case{"20260206", 10, 5}, Case{"20260206", 9, 4}, Case{"20240108", std::nullopt, 3},
                        Case{"x", std::nullopt, 4}}) {
    SCOPED_TRACE(std::string(c.board_version) + " found " + (c.found ? std::to_string(*c.found) : "none"));
    set_found_kicad_major_for_testing(c.found);
    write_text(board_, std::string("(kicad_pcb\n\t(version ") + c.board_version + ")\n\t(generator \"pcbnew\")\n)\n");
    // Without net_settings in the project the tool has to create them, which is the only moment
    // when the board's form matters here.
    write_project(json{{"meta", {{"version", 3}}}});
    ok_answer(create_netclass(with_board({{"name", "Power"}}), down()));
    const json settings = project()["net_settings"];
    EXPECT_EQ(settings["meta"], json({{"version", c.written}}));
    // The second call finds the settings just written and must follow their version, so Default
    // has tuning_profile only where version 5 was chosen.
    ok_answer(create_netclass(with_board({{"name", "Default"}}), down()));
    EXPECT_EQ(project()["net_settings"]["classes"][1].contains("tuning_profile"), c.written == 5);
  }
  // The setting outlives this test, so the last row's value is cleared for whatever runs next.
  set_found_kicad_major_for_testing(std::nullopt);
}

TEST_F(Project, AssignAppendsThenReassignsInPlace) {
  // The "extra" key stands for data the tool does not know; it has to survive a reassignment.
  write_project(settings_with(json::array({json{{"name", "Default"}}, json{{"name", "Power"}}}),
                              json::array({json{{"netclass", "Default"}, {"pattern", "VCC"}, {"extra", 1}},
                                           json{{"netclass", "Power"}, {"pattern", "GND"}}})));
  auto not_found = assign_net_to_class(with_board({{"net_name", "X"}, {"netclass", "HV"}}), down());
  // The unknown class is refused through the answer's is_error flag, not through the Result, which
  // is why the code may dereference it at once.
  EXPECT_TRUE(not_found->is_error);
  EXPECT_EQ(first_text(*not_found), "Netclass 'HV' not found in " + project_path().string() +
                                        " — available: Default, Power. Create it with create_netclass.");

  json moved = ok_answer(assign_net_to_class(with_board({{"net_name", "VCC"}, {"netclass", "Power"}}), down()));
  EXPECT_EQ(moved["previous_class"], "Default");
  EXPECT_EQ(moved["assigned"], true);
  // The entry with the same pattern keeps its place and its other keys; only the class name
  // changes. A second VCC entry would leave two classes claiming one net.
  EXPECT_EQ(project()["net_settings"]["netclass_patterns"][0],
            json({{"netclass", "Power"}, {"pattern", "VCC"}, {"extra", 1}}));
  json added = ok_answer(assign_net_to_class(with_board({{"net_name", "CLK_N"}, {"netclass", "Power"}}), down()));
  // No entry had exactly this name as its pattern, so there is no earlier class and a new entry
  // goes to the end, at index 2.
  EXPECT_EQ(added["previous_class"], nullptr);
  EXPECT_EQ(project()["net_settings"]["netclass_patterns"][2], json({{"netclass", "Power"}, {"pattern", "CLK_N"}}));
  const std::string before = read_text(project_path());
  json again = ok_answer(assign_net_to_class(with_board({{"net_name", "CLK_N"}, {"netclass", "Power"}}), down()));
  // Repeating an assignment gives a differently shaped answer, without "assigned" or
  // "previous_class", and the file is not touched.
  EXPECT_EQ(again, json({{"already_assigned", true},
                         {"net_name", "CLK_N"},
                         {"netclass", "Power"},
                         {"file", project_path().string()}}));
  EXPECT_EQ(read_text(project_path()), before);

  // A project without net settings is treated as one without classes, not as a malformed file.
  write_project(json::object());
  EXPECT_THAT(first_text(*assign_net_to_class(with_board({{"net_name", "X"}, {"netclass", "HV"}}), down())),
              HasSubstr("available: (none)."));
}

TEST_F(Project, AWildcardInANetNameIsRefused) {
  write_project(settings_with(json::array({json{{"name", "Power"}}})));
  const std::string before = read_text(project_path());
  // A net name is stored as a pattern, so "D*" would assign every net that starts with D, and
  // "CLK?" every five-character net that starts with CLK. Both must be refused before anything is
  // written.
  for (const char* name : {"D*", "CLK?"}) {
    json e = error_json(*assign_net_to_class(with_board({{"net_name", name}, {"netclass", "Power"}}), down()));
    EXPECT_EQ(e["error"]["kind"], "invalid_argument");
    EXPECT_EQ(e["error"]["field"], "net_name");
    EXPECT_THAT(e["message"].get<std::string>(), HasSubstr("would also capture other nets"));
  }
  EXPECT_EQ(read_text(project_path()), before);
}

TEST_F(Project, ShapeFailuresWriteNothing) {
  write_text(project_path(), "[1]");
  // The file is valid JSON but has the wrong shape. Each of these cases is an error of the Result
  // whose text starts with the file and then names the part that does not fit.
  auto top = create_netclass(with_board({{"name", "X"}}), down());
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message(), project_path().string() + ": top level is not a JSON object");
  write_project(json{{"net_settings", 3}});
  EXPECT_EQ(create_netclass(with_board({{"name", "X"}}), down()).error().message(),
            project_path().string() + ": net_settings is not an object");
  write_project(json{{"net_settings", {{"classes", 3}}}});
  EXPECT_EQ(create_netclass(with_board({{"name", "X"}}), down()).error().message(),
            project_path().string() + ": net_settings.classes is not an array");
  // The class P exists here, so an unknown class cannot be the cause of the refusal, and the
  // object in place of the patterns array has to be.
  write_project(json{{"net_settings", {{"classes", {{{"name", "P"}}}}, {"netclass_patterns", {{"a", 1}}}}}});
  EXPECT_EQ(assign_net_to_class(with_board({{"net_name", "X"}, {"netclass", "P"}}), down()).error().message(),
            project_path().string() + ": net_settings.netclass_patterns is not an array");
}

// Another program writes the file after it was read and before the checked
// write takes its lock.
class ConcurrentWriter : public platform::FileSystem {
 public:
  // Takes the file to overwrite and the text that the other program is meant to have written.
  ConcurrentWriter(fs::path file, std::string text) : file_(std::move(file)), text_(std::move(text)) {}
  // Taking an exclusive lock marks the start of the checked write, so the foreign text lands just
  // before it. By then the tool has read the old content, and its comparison under the lock must
  // notice the difference.
  platform::SysResult<void> lock(platform::FileHandle file, bool exclusive) override {
    if (exclusive && !fired_) {
      // Set before the write, so that a lock taken while writing cannot start a second write.
      fired_ = true;
      write_text(file_, text_);
    }
    // The real lock is still taken, and the tool goes on as it would without this class.
    return platform::FileSystem::lock(file, exclusive);
  }

 private:
  fs::path file_;
  std::string text_;
  bool fired_ = false;
};

TEST_F(Project, AConcurrentChangeIsAConflictAndKept) {
  write_project(settings_with(json::array({json{{"name", "Power"}}})));
  const std::string theirs = "{\"theirs\": true}\n";
  // Both project edits go through the same check: 0 is create_netclass, 1 is assign_net_to_class.
  for (int tool = 0; tool < 2; ++tool) {
    // A new writer for each pass, since one fires only once.
    ConcurrentWriter other(project_path(), theirs);
    Result<CallToolResult> r;
    {
      // The replacement file system is in force only inside this block, so the reads and the reset
      // below do not pass through it.
      platform::ScopedFileSystem scoped(other);
      // As the table row answers it: the refusal as its value.
      r = answered(tool == 0
                       ? create_netclass(with_board({{"name", "HV"}}), down())
                       : assign_net_to_class(with_board({{"net_name", "VCC"}, {"netclass", "Power"}}), down()));
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(error_json(*r)["error"]["kind"], "conflict") << tool;
    // The other program's text must remain whole; neither an overwrite nor a merge is acceptable.
    EXPECT_EQ(read_text(project_path()), theirs);
    // The foreign text has no classes, so the project is restored for the second tool, which needs
    // Power to exist.
    write_project(settings_with(json::array({json{{"name", "Power"}}})));
  }
}

// ---- the live-board guard, against the KiCad stand-in ----

class Guarded : public Project {
 protected:
  LiveBoardContext up() {
    LiveBoardContext c = down();
    c.ipc_address = kicad_.address();
    return c;
  }
  Result<CallToolResult> create(const LiveBoardContext& c) { return create_netclass(with_board({{"name", "HV"}}), c); }
  // True when HV has joined Power in the file. It holds only after reset(), which leaves exactly
  // one class.
  bool written() { return project()["net_settings"]["classes"].size() == 2; }
  void reset() { write_project(settings_with(json::array({json{{"name", "Power"}}}))); }

  KiCadStandIn kicad_;
};

TEST_F(Guarded, TheGuardTable) {
  reset();
  // Unreachable, no lock: the edit goes on.
  ok_answer(create(down()));
  EXPECT_TRUE(written());
  // Unreachable with KiCad's sibling lock beside the board.
  reset();
  write_text(BoardFolder::lock_of(board_), "{}");
  // The lock alone is enough to refuse although KiCad does not answer, because it shows that an
  // editor may have the board open.
  EXPECT_EQ(error_json(*create(down()))["error"]["reason"], "kicad_lock_present");
  fs::remove(BoardFolder::lock_of(board_));
  EXPECT_FALSE(written());
  // KiCad answers with another board open: the edit goes on.
  kicad_.add_board((folder_.path() / "other.kicad_pcb").string());
  // An answer that lists other boards only is proof that this one is not held, so the edit may be
  // written to the file.
  ok_answer(create(up()));
  EXPECT_TRUE(written());
  // No PCB editor, or busy: KiCad has not shown it does not hold the board.
  reset();
  kicad_.add_fault("kiapi.common.commands.GetOpenDocuments",
                   Fault{.status = kiapi::common::AS_UNHANDLED, .error_message = "no handler"});
  // An error reply is not such proof. The edit is refused here, and again below when KiCad reports
  // that it is busy.
  EXPECT_THAT(first_text(*create(up())), StartsWith("KiCAD rejected the netclass change over IPC: "));
  kicad_.add_fault("kiapi.common.commands.GetOpenDocuments", Fault{.status = kiapi::common::AS_BUSY}, -1);
  EXPECT_TRUE(create(up())->is_error);
  // The faults must be gone before the last part, which needs a proper list of open documents.
  kicad_.clear_faults();
  EXPECT_FALSE(written());
  // KiCad holds the board: refused and remembered; once it is unreachable
  // the memory refuses too.
  kicad_.add_board(board_.string());
  auto held = create(up());
  EXPECT_EQ(first_text(*held),
            "KiCAD currently holds this board open, and a netclass change written to the file would be discarded by "
            "KiCAD's next save. Close the board in KiCAD (or make the edit there) and retry — this tool has no IPC "
            "path for a live board yet.");
  // The refusal also records the board in the session, which the next call relies on.
  EXPECT_TRUE(session_.contains(board_));
  // KiCad is unreachable and there is no lock, the same state in which the first step was allowed.
  // Only the session's memory makes the difference, and it binds the other tool as well.
  EXPECT_EQ(error_json(*assign_net_to_class(with_board({{"net_name", "VCC"}, {"netclass", "Power"}}), down()))
                ["error"]["reason"],
            "board_previously_observed_live");
  EXPECT_FALSE(written());
}

// ---- add_net ----

class AddNet : public Project {};

TEST_F(AddNet, DeclaresTheNextIdBeforeTheBoardsLastParenthesis) {
  // The name holds a quote, a backslash and a tab, which all need escaping in the file but come
  // back unchanged in the answer. The highest number in the table is 5, so the new one is 6.
  json r = ok_answer(add_net(with_board({{"net_name", "V\"\\\t"}}), down()));
  EXPECT_EQ(r, json({{"created", true}, {"net_id", 6}, {"net_name", "V\"\\\t"}}));
  std::string expected = kLegacyBoard;
  // In the file the name reads V\"\\\t: the quote and the backslash each get a backslash, and the
  // tab becomes a backslash and a t.
  expected.insert(expected.rfind(')'), "\t(net 6 \"V\\\"\\\\\\t\")\n");
  EXPECT_EQ(read_text(board_), expected);

  // A name that is already declared returns its existing number with "created" false, and the
  // board is not rewritten.
  EXPECT_EQ(ok_answer(add_net(with_board({{"net_name", "GND"}}), down())),
            json({{"created", false}, {"net_id", 1}, {"net_name", "GND"}}));
  // The empty name is no error: it is declared as net 0 and found like any other.
  EXPECT_EQ(ok_answer(add_net(with_board({{"net_name", ""}}), down()))["net_id"], 0);
  EXPECT_EQ(read_text(board_), expected);
}

TEST_F(AddNet, KeepsCrLfAndSkipsIdsThatAreNotNumbers) {
  // None of the three numbers counts: -4 is negative, "-" has no digits and x9 starts with a
  // letter. The entry for "B" is therefore not taken as a declaration, and numbering starts at 1.
  write_text(board_, "(kicad_pcb\r\n\t(version 20241229)\r\n\t(net -4 \"A\")\r\n\t(net - \"B\")\r\n\t(net x9 \"C\"))");
  EXPECT_EQ(ok_answer(add_net(with_board({{"net_name", "B"}}), down())),
            json({{"created", true}, {"net_id", 1}, {"net_name", "B"}}));
  // The new line copies the board's line ending and its tab indent. The board has no line break
  // before its last parenthesis, and none is added.
  EXPECT_EQ(read_text(board_),
            "(kicad_pcb\r\n\t(version 20241229)\r\n\t(net -4 \"A\")\r\n\t(net - \"B\")\r\n\t(net x9 \"C\")\r\n"
            "\t(net 1 \"B\"))");
}

// The new net is written where KiCad keeps its nets: after the last one of the
// table, before the items that use them; a board without a table gets it
// before its last parenthesis.
TEST_F(AddNet, TheNewNetJoinsTheNetTable) {
  struct Case {
    // The board's text before and after adding the net NEW; the comparison covers every byte.
    std::string board, expected;
  };
  // The pad and the segment hold net entries of their own. They are nested in items, so they must
  // not be mistaken for the end of the table.
  const std::string items = "\t(footprint \"R\"\n\t\t(pad \"1\" smd (net 1 \"GND\"))\n\t)\n"
                            "\t(segment (start 0 0) (end 1 0) (net 1))\n";
  // The second case indents with two spaces and the new line has to follow that. The third has no
  // table, and its new net still gets number 1, not 0.
  const std::vector<Case> cases = {
      {"(kicad_pcb\n\t(version 20241229)\n\t(setup)\n\t(net 0 \"\")\n\t(net 1 \"GND\")\n" + items + ")\n",
       "(kicad_pcb\n\t(version 20241229)\n\t(setup)\n\t(net 0 \"\")\n\t(net 1 \"GND\")\n\t(net 2 \"NEW\")\n" + items +
           ")\n"},
      {"(kicad_pcb\n  (version 20241229)\n  (net 0 \"\")\n" + items + ")\n",
       "(kicad_pcb\n  (version 20241229)\n  (net 0 \"\")\n  (net 1 \"NEW\")\n" + items + ")\n"},
      {"(kicad_pcb\n\t(version 20241229)\n\t(gr_line (start 0 0) (end 1 1))\n)\n",
       "(kicad_pcb\n\t(version 20241229)\n\t(gr_line (start 0 0) (end 1 1))\n\t(net 1 \"NEW\")\n)\n"},
  };
  for (const auto& c : cases) {
    write_text(board_, c.board);
    EXPECT_EQ(ok_answer(add_net(with_board({{"net_name", "NEW"}}), down()))["created"], true) << c.board;
    EXPECT_EQ(read_text(board_), c.expected);
  }
}

TEST_F(AddNet, AKiCad10BoardIsRefused) {
  // Two signs mark the newer format: a version above 20260100, or a pad that names its net without
  // a number. The second board is refused for its pad although its version is an older one.
  for (const char* text : {"(kicad_pcb\n\t(version 20260101)\n\t(net 1 \"GND\")\n)\n",
                           "(kicad_pcb\n\t(version 20241229)\n\t(footprint \"R\" (pad \"1\" smd (net \"GND\")))\n)\n"}) {
    write_text(board_, text);
    json e = error_json(*add_net(with_board({{"net_name", "VCC"}}), down()));
    EXPECT_EQ(e["error"]["kind"], "unsupported_capability");
    EXPECT_EQ(e["error"]["capability"], "legacy_top_level_net_table");
    EXPECT_EQ(e["error"]["kicad_version"], "10");
    EXPECT_THAT(e["message"].get<std::string>(),
                StartsWith("Cannot add net 'VCC' to this board: it is in the KiCad 10 format, which has no top-level "
                           "net table. A net exists only by being named on an item — (net \"VCC\") on a pad"));
    EXPECT_EQ(read_text(board_), text);
  }
  // 20260100 itself is still the legacy format.
  write_text(board_, "(kicad_pcb\n\t(version 20260100)\n\t(net 1 \"GND\")\n)\n");
  // This is the highest version still accepted; the table's only net has number 1, so the new one
  // gets 2.
  EXPECT_EQ(ok_answer(add_net(with_board({{"net_name", "VCC"}}), down()))["net_id"], 2);
}

TEST_F(AddNet, AConcurrentChangeIsAConflictAndKiCadHoldingTheBoardRefuses) {
  std::string theirs = kLegacyBoard;
  // The other program takes number 6, the same one MINE would have been given, so writing over it
  // would lose a net.
  theirs.insert(theirs.rfind(')'), "\t(net 6 \"THEIRS\")\n");
  {
    ConcurrentWriter other(board_, theirs);
    platform::ScopedFileSystem scoped(other);
    // No call to answered() is needed here: add_net itself already returns the conflict as an
    // answer.
    auto r = add_net(with_board({{"net_name", "MINE"}}), down());
    ASSERT_TRUE(r);
    EXPECT_EQ(error_json(*r)["error"]["kind"], "conflict");
  }
  EXPECT_EQ(read_text(board_), theirs);

  KiCadStandIn kicad;
  kicad.add_board(board_.string());
  LiveBoardContext live = down();
  live.ipc_address = kicad.address();
  auto held = add_net(with_board({{"net_name", "MINE"}}), live);
  // The opening of the refusal is shared with the class edits, and only the name of the change
  // differs.
  EXPECT_THAT(first_text(*held), StartsWith("KiCAD currently holds this board open, and a net declaration"));
  EXPECT_EQ(read_text(board_), theirs);
}

// ---- the live roads ----

class LiveNets : public Project {
 protected:
  void SetUp() override {
    Project::SetUp();
    doc_ = kicad_.add_board(board_.string());
    kicad_.with_state([](StandInState& st) {
      // The codes run from 0 to 3 in list order, so VBUS appears twice, as 1 and 3, beside an
      // empty name. The live names also differ from the saved board's, which lets a test tell
      // which source was read.
      int code = 0;
      for (const char* name : {"", "VBUS", "GND", "VBUS"}) {
        bt::Net net;
        net.mutable_code()->set_value(code++);
        net.set_name(name);
        st.documents.at(0).nets.push_back(net);
      }
      return 0;
    });
  }
  LiveBoardContext up() {
    LiveBoardContext c = down();
    c.ipc_address = kicad_.address();
    return c;
  }
  KiCadStandIn kicad_;
  ipc::DocumentSpecifier doc_;
};

TEST_F(LiveNets, GetNetsListReturnsKiCadsListAsItIs) {
  json r = ok_answer(run_body(pr::read_nets_list, pr::get_nets_list, with_board({}), up()));
  // All four entries come back, the empty and the repeated name included; get_netclasses below
  // drops those from the same board.
  EXPECT_EQ(r["count"], 4);
  EXPECT_EQ(r["nets"][0], json({{"name", ""}, {"netcode", 0}}));
  EXPECT_EQ(r["nets"][3], json({{"name", "VBUS"}, {"netcode", 3}}));
  // Reading from the live board is enough to have it remembered, not only a refused edit.
  EXPECT_TRUE(session_.contains(board_));
  // This tool does not fall back to the saved board, although that file is there and readable.
  EXPECT_THAT(first_text(*run_body(pr::read_nets_list, pr::get_nets_list, with_board({}), down())),
              StartsWith("KiCAD must be running with the board loaded (IPC error: "));
  // KiCad answers but does not have this board open, which is reported as a different failure from
  // being unreachable.
  json other{{"board", (folder_.path() / "b.kicad_pcb").string()}};
  EXPECT_EQ(error_json(*run_body(pr::read_nets_list, pr::get_nets_list, other, up()))["error"]["kind"],
            "wrong_document");
}

TEST_F(LiveNets, GetNetclassesTakesBoardNetsFromTheLiveBoardOrTheSavedOne) {
  write_project(settings_with(json::array({json{{"name", "Power"}}}),
                              json::array({json{{"netclass", "Power"}, {"pattern", "VBUS"}}})));
  // No source is named, so the automatic choice applies, and the open board wins over the saved
  // file.
  auto live = ok_answer(get_netclasses(with_board({}), up()));
  EXPECT_EQ(live["nets_on_board"], 2);  // empty and repeated names dropped
  EXPECT_EQ(live["sources"]["board_nets"], "ipc");
  EXPECT_EQ(live["netclasses"][0]["matched_nets"], json({"VBUS"}));
  EXPECT_EQ(live["unmatched_patterns"], json::array());

  // Seen live, now unreachable: refused for auto.
  EXPECT_EQ(error_json(*get_netclasses(with_board({}), down()))["error"]["reason"],
            "board_previously_observed_live");
  // session_ has seen the board live by now and would refuse again, so an empty memory is needed
  // to reach the fall-back to the file.
  BoardSession fresh;
  LiveBoardContext unreachable = down();
  unreachable.session = &fresh;
  json saved = ok_answer(get_netclasses(with_board({}), unreachable));
  EXPECT_EQ(saved["source_evidence"]["reason"], "kicad_ipc_unreachable");
  // The saved board has no VBUS, so the pattern that matched the live board is unmatched here. A
  // report is only as good as its source, which is why it names it.
  EXPECT_EQ(saved["unmatched_patterns"], json::array({json{{"netclass", "Power"}, {"pattern", "VBUS"}}}));
  // An explicit demand for the live board is refused rather than answered from the file.
  EXPECT_EQ(error_json(*get_netclasses(with_board({{"board_source", "live"}}), unreachable))["error"]["kind"],
            "editor_unavailable");
}

TEST_F(LiveNets, ABoardKiCadDoesNotHoldIsReadSavedOnlyForAuto) {
  const fs::path closed = folder_.board("b.kicad_pcb", kLegacyBoard);
  // A missing project file is answered before KiCad is asked, so this second board needs one of
  // its own, even with no classes in it.
  write_text(folder_.path() / "b.kicad_pro", settings_with(json::array()).dump());
  json auto_read = ok_answer(get_netclasses(json{{"board", closed.string()}}, up()));
  EXPECT_EQ(auto_read["source_evidence"]["reason"], "board_not_open_in_kicad");
  EXPECT_EQ(auto_read["nets_on_board"], 5);
  // KiCad is reachable but holds only the first board, so the demand for a live read fails on the
  // document, not on the connection.
  auto live_only = get_netclasses(json{{"board", closed.string()}, {"board_source", "live"}}, up());
  EXPECT_EQ(error_json(*live_only)["error"]["kind"], "wrong_document");
  // No PCB editor at the endpoint: get_nets_list names KiCad's own text.
  kicad_.add_fault("kiapi.common.commands.GetOpenDocuments",
                   Fault{.status = kiapi::common::AS_UNHANDLED, .error_message = "no pcb editor here"});
  EXPECT_THAT(first_text(*run_body(pr::read_nets_list, pr::get_nets_list, json{{"board", closed.string()}}, up())),
              ::testing::AllOf(StartsWith("The board is not open in a KiCad PCB editor: "),
                               HasSubstr("no pcb editor here")));
}

TEST_F(LiveNets, AddCopperPourIsAddZone) {
  // Three points are the fewest a zone may have; the last check of this test goes just below that.
  const json args{{"net_name", "GND"},
                  {"layer", "F.Cu"},
                  {"points", {{{"x", 0}, {"y", 0}}, {{"x", 5}, {"y", 0}}, {{"x", 5}, {"y", 5}}}},
                  {"name", "pour"},
                  {"priority", 2}};
  // Each call gets its own session, and session_ never sees the board live. The saved road further
  // down uses session_ and would be refused otherwise.
  BoardSession a, b;
  LiveBoardContext first = up(), second = up();
  first.session = &a;
  second.session = &b;
  json pour = ok_answer(add_copper_pour(with_board(args), first));
  json zone = ok_answer(add_zone(with_board(args), second));
  EXPECT_EQ(pour["source"], "ipc");
  EXPECT_NE(pour["zone_id"], zone["zone_id"]);  // two zones, each with KiCad's own id
  // The identifiers are the only part that may differ, so they are removed and the rest is
  // compared whole.
  pour.erase("zone_id");
  zone.erase("zone_id");
  EXPECT_EQ(pour, zone);
  EXPECT_EQ(pour["point_count"], 3);

  // The saved road, on two copies of one board.
  fs::path copy = folder_.board("c.kicad_pcb", kLegacyBoard);
  // The second zone goes to a copy, since two zones in one file would not start from the same
  // board.
  json on_copy = args;
  on_copy["board"] = copy.string();
  json saved_pour = ok_answer(add_copper_pour(with_board(args), down()));
  BoardSession other;
  LiveBoardContext copy_context = down();
  copy_context.session = &other;
  // Beyond the board's path the two calls have the same input, so the full answers must be equal,
  // with nothing removed beforehand.
  EXPECT_EQ(saved_pour, ok_answer(add_zone(on_copy, copy_context)));
  EXPECT_EQ(saved_pour["source"], "file");
  // The net is written with both its number and its name; the number 1 comes from the board's net
  // table, as the caller gave only "GND".
  EXPECT_THAT(read_text(board_), HasSubstr("(net 1) (net_name \"GND\")"));
  // One argument check of the shared procedure.
  json two = with_board(args);
  // The list has three elements, but the 7 is no point, so only two count and the minimum is not
  // met.
  two["points"] = json::array({{{"x", 0}, {"y", 0}}, {{"x", 1}, {"y", 1}}, 7});
  EXPECT_EQ(first_text(*add_copper_pour(two, down())), "Zone requires at least 3 points");
}

}  // namespace
}  // namespace tolvane::core::test
