// The project-file road of the verification toolset: finding and reading a
// board's .kicad_pro, the compare-and-replace write with its read-back, the
// board-wide rule minimums, and the Pre-defined Sizes lists; the live-board
// refusal against the KiCad stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../support/board_support.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "../../support/refusal_answer.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/kicad/project_settings.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "../../../src/tools/verification/design_rule_tools.hpp"

namespace tolvane::core::test {
namespace {

namespace dr = design_rules;
namespace vr = verification;
using ipc::testing::KiCadStandIn;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::tolvane::test::ok_answer;
using ::tolvane::test::refused_answer;
using ::tolvane::test::refused_answer_text;

// The bodies as their table rows run them, on a context of the test's own.
Result<CallToolResult> get_design_rules(const json& args, const LiveBoardContext& context) {
  // Both getters go through read_board_request, since a board path is the one argument they are
  // given here; the setters below have request readers of their own, which is where a bad value is
  // refused.
  return ::tolvane::test::run_body(vr::read_board_request, vr::get_design_rules, args, context);
}
Result<CallToolResult> set_design_rules(const json& args, const LiveBoardContext& context) {
  return ::tolvane::test::run_body(vr::read_design_rules_request, vr::set_design_rules, args, context);
}
Result<CallToolResult> get_predefined_sizes(const json& args, const LiveBoardContext& context) {
  return ::tolvane::test::run_body(vr::read_board_request, vr::get_predefined_sizes, args, context);
}
Result<CallToolResult> set_predefined_sizes(const json& args, const LiveBoardContext& context) {
  return ::tolvane::test::run_body(vr::read_predefined_sizes_request, vr::set_predefined_sizes, args, context);
}

// Gives a test its own folder with a board path in it. SetUp leaves demo.kicad_pro absent, so a
// test that needs a project calls write_project first, and the missing-project test relies on that
// gap.
class ProjectFiles : public ::testing::Test {
 protected:
  void SetUp() override { board_ = folder_.board("demo.kicad_pcb"); }
  // The hooks are installed through a free function, so they outlive the test object. Left in
  // place, a lambda that captured a test's locals by reference would be called by a later test's
  // write.
  void TearDown() override { set_footprint_edit_test_hooks({}); }
  fs::path project_path() const { return folder_.path() / "demo.kicad_pro"; }
  void write_project(std::string_view text) { write_text(project_path(), text); }
  std::string project_text() const { return read_text(project_path()); }
  // KiCad cannot be reached and left no lock: writes may go ahead.
  LiveBoardContext down() {
    // The context holds a plain pointer to session_, so it must not be used after the fixture is
    // gone. Contexts made within one test share that session.
    LiveBoardContext c;
    c.ipc_address = folder_.dead_address();
    c.session = &session_;
    return c;
  }
  // The board is set after the caller's values, so a "board" passed in `more` is overwritten. A
  // test that needs another board path builds its JSON by hand.
  json args(json more = json::object()) const {
    more["board"] = board_.string();
    return more;
  }

  BoardFolder folder_;
  BoardSession session_;
  fs::path board_;
};

// ---- the project file ----

TEST(ProjectFilePath, OnlyTheLastComponentsExtensionIsReplaced) {
  // The extension is looked for in the last path component alone. In "p/rev1.2/demo" the last dot
  // belongs to the folder, and cutting there would give "p/rev1.kicad_pro"; with no extension to
  // replace, the new one is appended.
  EXPECT_EQ(dr::project_file_for_board("p/demo.kicad_pcb"), fs::path("p/demo.kicad_pro"));
  EXPECT_EQ(dr::project_file_for_board("p/demo"), fs::path("p/demo.kicad_pro"));
  EXPECT_EQ(dr::project_file_for_board("p/rev1.2/demo.kicad_pcb"), fs::path("p/rev1.2/demo.kicad_pro"));
  EXPECT_EQ(dr::project_file_for_board("p/rev1.2/demo"), fs::path("p/rev1.2/demo.kicad_pro"));
  // Just the final suffix goes: "board.v2.kicad_pcb" loses ".kicad_pcb" and keeps ".v2", so the
  // rules file still carries the board's full name.
  EXPECT_EQ(dr::board_sibling_file("p/board.v2.kicad_pcb", "kicad_dru"), fs::path("p/board.v2.kicad_dru"));
}

TEST_F(ProjectFiles, AMissingProjectIsNeverCreated) {
  // These three tools share one structured refusal, so they run through the same checks. No round
  // may create the file, or the next tool would find a project and answer differently.
  for (const char* tool : {"get_design_rules", "set_design_rules", "set_predefined_sizes"}) {
    Result<CallToolResult> r = std::string(tool) == "get_design_rules"
                                   ? get_design_rules(args(), down())
                                   : std::string(tool) == "set_design_rules"
                                         ? set_design_rules(args({{"min_clearance", 0.2}}), down())
                                         : set_predefined_sizes(args({{"track_widths", {0.3}}}), down());
    json e = refused_answer(std::move(r));
    EXPECT_EQ(e["error"], (json{{"kind", "file_not_found"}, {"path", project_path().string()}})) << tool;
    // The message names what the tool edits, and that is its one difference between the tools; the
    // error object is the same for the three.
    const std::string subject = std::string(tool) == "set_predefined_sizes" ? "Pre-defined Sizes" : "design rules";
    EXPECT_EQ(e["message"], "No project file at " + project_path().string() + ": " + subject +
                                " live in the .kicad_pro, and nothing was created in its place. Create the project "
                                "(KiCad: File > Save a Copy, or place the board inside a project) and retry.");
    EXPECT_FALSE(fs::exists(project_path())) << tool;
  }
  // The reader of the sizes has its own plain-text answer.
  EXPECT_EQ(refused_answer_text(get_predefined_sizes(args(), down())),
            "No project file at " + project_path().string() +
                " \u2014 Pre-defined Sizes live in the .kicad_pro, and a list written anywhere else is never read. "
                "Create the project (KiCad: File > Save a Copy, or place the board inside a project) and retry.");
}

TEST_F(ProjectFiles, ABoardWithoutExtensionOrInADottedFolderFindsItsProject) {
  // Neither board file is created here, just the project beside them. The rules come from the
  // project file, so the getter answers for a board path with nothing behind it.
  fs::create_directories(folder_.path() / "rev1.2");
  write_text(folder_.path() / "rev1.2" / "demo.kicad_pro", R"({"board": {"design_settings": {"rules": {"min_clearance": 0.2}}}})");
  for (const fs::path& board : {folder_.path() / "rev1.2" / "demo", folder_.path() / "rev1.2" / "demo.kicad_pcb"}) {
    json got = ok_answer(get_design_rules({{"board", board.string()}}, down()));
    EXPECT_EQ(got["project"], (folder_.path() / "rev1.2" / "demo.kicad_pro").string());
    EXPECT_EQ(got["rules"]["min_clearance"], 0.2);
    // The answer repeats the board path as it was given, without adding the missing extension,
    // while `project` shows the path that was worked out from it.
    EXPECT_EQ(got["board"], board.string());
  }
}

// One project text that parses as JSON but has the wrong type at one level: the root, `board`, or
// `board.design_settings`.
struct ShapeCase {
  const char* name;
  const char* text;
  const char* reason;  // with <path> for the project path
};

// Takes the folder and helpers from ProjectFiles and adds the parameter, so each shape runs in a
// fresh folder.
class ProjectShapes : public ProjectFiles, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(ProjectShapes, AreRefusedOnBoardAndLeftUntouched) {
  const ShapeCase& c = GetParam();
  write_project(c.text);
  std::string reason = c.reason;
  // The 6 is the length of "<path>". Just the first occurrence is replaced, and a row without the
  // marker makes find return npos, on which replace throws, so a new row must contain it once.
  reason.replace(reason.find("<path>"), 6, project_path().string());
  // The project is written once, before the loop. That is enough because a refusal leaves the file
  // as it was, which the last check of each round confirms before the next tool runs.
  for (int tool = 0; tool < 3; ++tool) {
    Result<CallToolResult> r = tool == 0   ? get_design_rules(args(), down())
                               : tool == 1 ? set_design_rules(args({{"min_clearance", 0.2}}), down())
                                           : set_predefined_sizes(args({{"track_widths", {0.3}}}), down());
    json e = refused_answer(std::move(r));
    EXPECT_EQ(e["error"], (json{{"kind", "invalid_argument"}, {"field", "board"}, {"reason", reason}})) << tool;
    EXPECT_EQ(e["message"], "Argument 'board' is invalid: " + reason);
    // Compared as text and not as parsed JSON, so a rewrite that merely changed the spacing would
    // fail too.
    EXPECT_EQ(project_text(), c.text);
  }
}

// The last argument turns the row's name into part of the test name, so names must be unique and
// made of letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Table, ProjectShapes,
    ::testing::Values(
        ShapeCase{"array", "[]", "the project file '<path>' is not a JSON object, so it was left untouched"},
        ShapeCase{"board_number", R"({"board": 5})",
                  "`board` in the project file '<path>' is not an object, so the file was left untouched"},
        ShapeCase{"design_settings_string", R"({"board": {"design_settings": "x"}})",
                  "`board.design_settings` in the project file '<path>' is not an object, so the file was left "
                  "untouched"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProjectFiles, TextThatIsNotOneJsonObjectIsRefusedWithTheReadersReason) {
  const std::string shown = project_path().string();
  // The text stops where a value is due. Just the start and the end of the reason are compared,
  // which leaves the parser's own wording between the brackets free to differ.
  write_project("{\"board\": ");
  json e = refused_answer(set_design_rules(args({{"min_clearance", 0.2}}), down()));
  EXPECT_THAT(e["error"]["reason"].get<std::string>(),
              StartsWith("the project file '" + shown + "' is not valid JSON ("));
  EXPECT_THAT(e["error"]["reason"].get<std::string>(), HasSubstr("), so it was left untouched"));
  // The reader keeps one value of a repeated key; a write-back would drop
  // the other.
  write_project(R"({"board": {}, "board": {}})");
  e = refused_answer(set_design_rules(args({{"min_clearance", 0.2}}), down()));
  EXPECT_THAT(e["error"]["reason"].get<std::string>(),
              StartsWith("the project file '" + shown + "' is not valid JSON (duplicate field `board` at line 1"));
  // The second `board` is still there: the refusal came before any write, so neither copy of the
  // key was lost.
  EXPECT_EQ(project_text(), R"({"board": {}, "board": {}})");
}

TEST_F(ProjectFiles, AProjectPathThatCannotBeReadIsReportedInPlainText) {
  // A directory in the project's place exists but cannot be read as a file. That must give the
  // read error and not the file_not_found answer, which would tell the user to create a project
  // that cannot be created there.
  fs::create_directory(project_path());
  EXPECT_THAT(refused_answer_text(set_design_rules(args({{"min_clearance", 0.2}}), down())),
              StartsWith("Cannot read '" + project_path().string() + "': "));
  EXPECT_TRUE(fs::is_directory(project_path()));
}

TEST_F(ProjectFiles, WrittenFilesAreSortedTwoSpaceIndentedWithAFinalLineFeed) {
  // The input is compact and has its keys out of order, so the expected text shows both effects of
  // a write: sorting at each level and two-space indentation. Members the tool has no interest in
  // (`a`, `meta`, `z`) survive, and the version stays the integer 3.
  write_project("{\"meta\":{\"version\":3},\"board\":{\"design_settings\":{\"rules\":{}}},\"a\":[],\"z\":{}}");
  json got = ok_answer(set_design_rules(args({{"min_clearance", 0.2}, {"min_via_drill", 0.3}}), down()));
  EXPECT_EQ(got["written"], true);
  EXPECT_EQ(project_text(),
            "{\n"
            "  \"a\": [],\n"
            "  \"board\": {\n"
            "    \"design_settings\": {\n"
            "      \"rules\": {\n"
            "        \"min_clearance\": 0.2,\n"
            "        \"min_through_hole_diameter\": 0.3\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"meta\": {\n"
            "    \"version\": 3\n"
            "  },\n"
            "  \"z\": {}\n"
            "}\n");
}

TEST_F(ProjectFiles, AFileChangedAfterItWasReadIsNotOverwritten) {
  const std::string newer = R"({"board": {"edited": true}})";
  write_project(R"({"board": {}})");
  // The first hook gets the target path after the tool has read the file and before it replaces
  // it. Writing other text there plays the part of a second program saving in between, so the
  // comparison finds a difference and the tool gives up its own write.
  set_footprint_edit_test_hooks({[&](const fs::path& target) { write_text(target, newer); }, nullptr});
  json e = refused_answer(set_design_rules(args({{"min_clearance", 0.2}}), down()));
  EXPECT_EQ(e["error"], (json{{"kind", "conflict"}, {"paths", {project_path().string()}}}));
  // The other program's text wins; the tool neither merges its value into it nor puts the old text
  // back.
  EXPECT_EQ(project_text(), newer);
  // The hook is still installed, so the old text has to be put back first. Otherwise the sizes
  // tool would read `newer`, the hook would write the same text again, and the comparison would
  // find no conflict.
  write_project(R"({"board": {}})");
  e = refused_answer(set_predefined_sizes(args({{"via_dimensions", {{{"diameter", 0.6}, {"drill", 0.3}}}}}), down()));
  EXPECT_EQ(e["error"]["kind"], "conflict");
  EXPECT_EQ(project_text(), newer);
}

TEST_F(ProjectFiles, AReadBackThatFailsIsReportedUncertain) {
  write_project(R"({"board": {}})");
  // The second hook stands in for the read-back after the write. The text it returns is taken as
  // the read error and appears word for word in the reason.
  set_footprint_edit_test_hooks({nullptr, [](const fs::path&) { return std::optional<std::string>("IO error: gone"); }});
  json e = refused_answer(set_design_rules(args({{"min_clearance", 0.2}}), down()));
  // This is a kind of its own and not a plain failure, because the replace has already happened by
  // then: a caller must read the file before trying again.
  EXPECT_EQ(e["error"], (json{{"kind", "mutation_outcome_uncertain"},
                              {"operation", "set_design_rules"},
                              {"path", project_path().string()},
                              {"reason", "the file could not be read back: IO error: gone"}}));
  EXPECT_EQ(e["message"], "set_design_rules wrote '" + project_path().string() +
                              "', but could not confirm the result: the file could not be read back: IO error: gone. "
                              "The change may or may not be on disk; read the file before retrying.");
}

// ---- design rules ----

TEST_F(ProjectFiles, ArgumentRefusalsComeBeforeTheFileIsRead) {
  // Not JSON at all: a refusal that reached the file would say so.
  write_project("not json");
  // With no rule given there is no single argument to blame, so the refusal names the field
  // "rules", which is not itself an argument, and lists the six that are.
  json e = refused_answer(set_design_rules(args(), down()));
  EXPECT_EQ(e["error"], (json{{"kind", "invalid_argument"},
                              {"field", "rules"},
                              {"reason", "give at least one of min_clearance, min_trace_width, min_via_size, "
                                         "min_via_drill, min_hole_to_hole and min_hole_clearance"}}));
  // The valid min_trace_width does not hide the bad min_clearance beside it. Zero is allowed and
  // means no minimum, so the limit lies just below it: 0 passes and -0.1 does not.
  e = refused_answer(set_design_rules(args({{"min_trace_width", 0.2}, {"min_clearance", -0.1}}), down()));
  EXPECT_EQ(e["message"],
            "Argument 'min_clearance' is invalid: must be 0 or more (0 means no minimum); KiCad treats a negative "
            "minimum as no check at all");
  e = refused_answer(set_design_rules(args({{"min_hole_to_hole", -1}}), down()));
  EXPECT_EQ(e["error"]["field"], "min_hole_to_hole");
  // A number in quotes is refused and not converted, even when its text would parse.
  e = refused_answer(set_design_rules(args({{"min_via_size", "0.3"}}), down()));
  EXPECT_EQ(e["message"], "Argument 'min_via_size' is invalid: must be a number of millimetres");
  EXPECT_EQ(project_text(), "not json");
}

TEST_F(ProjectFiles, MinimumsAreStoredUnderKiCadsNamesAndReportedUnderTheArguments) {
  // The project has no `board` at all. The getter reports null for the six rules instead of
  // refusing, and the setter below creates `board`, `design_settings` and `rules` on the way to
  // its values.
  write_project(R"({"meta": {"version": 3}})");
  json got = ok_answer(get_design_rules(args(), down()));
  EXPECT_EQ(got["rules"], (json{{"min_clearance", nullptr}, {"min_trace_width", nullptr}, {"min_via_size", nullptr},
                                {"min_via_drill", nullptr}, {"min_hole_to_hole", nullptr},
                                {"min_hole_clearance", nullptr}}));
  // Drill, size and clearance are given in one order and reported in another: `changed` follows
  // the tool's own order, the same as in its list of arguments, whatever order the caller used.
  got = ok_answer(set_design_rules(args({{"min_via_drill", 0.3}, {"min_via_size", 0.6}, {"min_clearance", 0}}), down()));
  EXPECT_EQ(got["changed"], json({"min_clearance", "min_via_size", "min_via_drill"}));
  EXPECT_EQ(got["written"], true);
  EXPECT_EQ(got["success"], true);
  EXPECT_EQ(got["project"], project_path().string());
  EXPECT_EQ(got["rules"]["min_via_drill"], 0.3);
  // The answer covers rules the call did not touch, so one that is not stored shows up as null
  // even after a write.
  EXPECT_EQ(got["rules"]["min_trace_width"], nullptr);
  json stored = json::parse(project_text());
  // Two of the stored names differ from the arguments: min_via_drill becomes
  // min_through_hole_diameter and min_via_size becomes min_via_diameter. The argument names must
  // not reach the file.
  EXPECT_EQ(stored["board"]["design_settings"]["rules"],
            (json{{"min_clearance", 0.0}, {"min_through_hole_diameter", 0.3}, {"min_via_diameter", 0.6}}));
  // The JSON comparison above takes 0 and 0.0 as equal, so it cannot tell which was stored. This
  // shows that the integer 0 given was written as a real.
  EXPECT_TRUE(stored["board"]["design_settings"]["rules"]["min_clearance"].is_number_float());
  EXPECT_EQ(stored["meta"]["version"], 3);
}

TEST_F(ProjectFiles, AValueEqualToTheNanometreLeavesTheFileByteForByte) {
  const std::string text =
      "{\"board\":{\"design_settings\":{\"rules\":{\"min_track_width\":0.15,\"min_clearance\":0,"
      "\"min_hole_to_hole\":0.25}}}}";
  write_project(text);
  // Values are compared in whole nanometres. 0.15 mm is 150000 nm, and 0.1500000004 mm is
  // 150000.0004 nm, which rounds to the same 150000, so neither counts as a change.
  for (double width : {0.15, 0.1500000004}) {
    json got = ok_answer(set_design_rules(args({{"min_trace_width", width}, {"min_clearance", 0}}), down()));
    EXPECT_EQ(got["changed"], json::array());
    EXPECT_EQ(got["written"], false);
    EXPECT_EQ(got["rules"]["min_trace_width"], 0.15);
    // An integer stays an integer.
    EXPECT_TRUE(got["rules"]["min_clearance"].is_number_integer());
    // The stored text is compact while a write would indent it, so equal text proves that the file
    // was not rewritten at all.
    EXPECT_EQ(project_text(), text);
  }
  // 0.2000000004 mm rounds to 200000 nm. That differs from the stored 150000 nm, so it is written,
  // and as the rounded 0.2, not with the digits the caller gave.
  json got = ok_answer(set_design_rules(args({{"min_trace_width", 0.2000000004}}), down()));
  EXPECT_EQ(got["changed"], json({"min_trace_width"}));
  EXPECT_EQ(json::parse(project_text())["board"]["design_settings"]["rules"]["min_track_width"], 0.2);
}

TEST_F(ProjectFiles, AStoredValueThatIsNotANumberIsReportedEvenAfterAWrite) {
  write_project(R"({"board": {"design_settings": {"rules": {"min_hole_to_hole": "0.25"}}}})");
  const std::string reason = "`board.design_settings.rules.min_hole_to_hole` in the project file '" +
                             project_path().string() + "' is not a number";
  // A rule that is present with the wrong type is an error, unlike an absent one, which is
  // reported as null.
  EXPECT_EQ(refused_answer(get_design_rules(args(), down()))["error"]["reason"], reason);
  // The setter writes min_clearance first and then reads the six rules back for its answer, where
  // it meets the bad min_hole_to_hole. A refusal from this tool therefore does not prove that the
  // file is unchanged, as the 0.1 found below shows.
  EXPECT_EQ(refused_answer(set_design_rules(args({{"min_clearance", 0.1}}), down()))["error"]["reason"], reason);
  EXPECT_EQ(json::parse(project_text())["board"]["design_settings"]["rules"]["min_clearance"], 0.1);
}

// ---- the live board ----

TEST_F(ProjectFiles, ABoardOpenInKiCadIsNotWrittenButStillRead) {
  const std::string text = R"({"board": {"design_settings": {"rules": {"min_clearance": 0.2}}}})";
  write_project(text);
  KiCadStandIn kicad;
  kicad.add_board(board_.string());
  LiveBoardContext up = down();
  up.ipc_address = kicad.address();
  // The refusals of the two setters share their wording apart from the subject, so one helper
  // builds both.
  auto held = [&](std::string subject) {
    return "KiCAD currently holds this board open, and a " + subject +
           " written to the file would be discarded by KiCAD's next save. Close the board in KiCAD (or make the "
           "edit there) and retry \u2014 this tool has no IPC path for a live board yet.";
  };
  EXPECT_EQ(refused_answer_text(set_design_rules(args({{"min_clearance", 0.3}}), up)), held("design rule"));
  EXPECT_EQ(refused_answer_text(set_predefined_sizes(args({{"track_widths", {0.3}}}), up)),
            held("Pre-defined Sizes list"));
  EXPECT_EQ(project_text(), text);
  // Reading goes ahead while the board is open, and the value comes from the project file: 0.2 as
  // stored, not the refused 0.3.
  EXPECT_EQ(ok_answer(get_design_rules(args(), up))["rules"]["min_clearance"], 0.2);
  // No list is stored in this project, so the getter shows the lone zero row.
  EXPECT_EQ(ok_answer(get_predefined_sizes(args(), up))["track_widths"], json({0.0}));
  // The sizes refuse their arguments before they look at KiCad.
  EXPECT_EQ(refused_answer_text(set_predefined_sizes(args(), up)),
            "Argument 'track_widths' is invalid: name at least one of track_widths, via_dimensions");
  // The board is still open in this context, yet the answer is about the argument: had KiCad been
  // asked first, the text would be the one `held` builds.
  EXPECT_EQ(refused_answer_text(set_predefined_sizes(args({{"track_widths", {-0.2}}}), up)),
            "Argument 'track_widths[0]' is invalid: must be more than 0 mm and at most 2147.483647 mm, KiCad's "
            "range of lengths");
}

// ---- pre-defined sizes ----

struct RowsCase {
  // One list for a normaliser, with either the list expected from it or the refusal text. A
  // refused row leaves `stored` as a null placeholder that is not looked at.
  const char* name;
  bool vias;
  json rows;
  json stored;          // when accepted
  const char* refusal;  // otherwise
  // leading_only is for lists a caller gives, where a zero is accepted in the first row and
  // refused later. folded is for lists already stored, where a zero row further down is merged
  // into the first.
  vr::ZeroRows zeros = vr::ZeroRows::leading_only;
};

class SizeRows : public ::testing::TestWithParam<RowsCase> {};

TEST_P(SizeRows, AreNormalisedBehindTheZeroRow) {
  const RowsCase& c = GetParam();
  // The normalisers are called directly on the rows, so these cases need neither a project file
  // nor a board.
  auto got = c.vias ? vr::normalize_via_dimensions(c.rows, c.zeros) : vr::normalize_track_widths(c.rows, c.zeros);
  if (c.refusal[0] == '\0') {
    ASSERT_TRUE(got) << got.error().describe();
    // The dumps are compared because JSON equality takes 0 and 0.0 as the same number, while the
    // text tells an integer from a real.
    EXPECT_EQ(got->dump(), c.stored.dump());
  } else {
    ASSERT_FALSE(got);
    const CallToolResult answer = tolvane::test::answer_of(got.error());
    EXPECT_TRUE(answer.is_error);
    EXPECT_EQ(first_text(answer), c.refusal);
  }
}

// Taking doubles makes via(0, 0) dump as 0.0 and not 0, which the text comparison depends on.
json via(double d, double r) { return json{{"diameter", d}, {"drill", r}}; }

// Worked rows: 0, 0.25, 0.25, 0.3 keeps its zero row and loses the repeat; 1, 2, 1.0 becomes 0.0,
// 1.0, 2.0, as 1 and 1.0 are one width. 0.0000004 mm is more than 0 but is 0.4 nm, which rounds to
// nothing, so it has a refusal of its own. The upper limit of 2147.483647 mm is the largest signed
// 32-bit count of nanometres. A via's diameter must exceed its drill, so equal values are refused
// too.
INSTANTIATE_TEST_SUITE_P(
    Table, SizeRows,
    ::testing::Values(
        RowsCase{"widths_folded", false, json{0, 0.25, 0.25, 0.3}, json{0.0, 0.25, 0.3}, ""},
        // A 0 after the first row is a width KiCad cannot route with; in a
        // list KiCad stored it is read as the netclass row.
        RowsCase{"width_zero", false, json{0.25, 0}, json(),
                 "Argument 'track_widths[1]' is invalid: must be more than 0 mm and at most 2147.483647 mm, KiCad's "
                 "range of lengths"},
        RowsCase{"width_zero_stored", false, json{0.25, 0, 0.3}, json{0.0, 0.25, 0.3}, "", vr::ZeroRows::folded},
        RowsCase{"width_rounds_to_zero", false, json{0.0000004}, json(),
                 "Argument 'track_widths[0]' is invalid: rounds to zero at the board resolution of 0.000001 mm"},
        RowsCase{"widths_integers_become_reals", false, json{1, 2, 1.0}, json{0.0, 1.0, 2.0}, ""},
        RowsCase{"widths_empty", false, json::array(), json{0.0}, ""},
        RowsCase{"width_negative", false, json{0.2, -0.2}, json(),
                 "Argument 'track_widths[1]' is invalid: must be more than 0 mm and at most 2147.483647 mm, KiCad's "
                 "range of lengths"},
        RowsCase{"width_not_number", false, json{"0.2"}, json(),
                 "Argument 'track_widths[0]' is invalid: missing or not a number"},
        RowsCase{"vias_folded", true, json{via(0, 0), via(0.6, 0.3), via(0.6, 0.3), via(0.8, 0.4)},
                 json{via(0, 0), via(0.6, 0.3), via(0.8, 0.4)}, ""},
        RowsCase{"via_zero", true, json{via(0.6, 0.3), via(0, 0)}, json(),
                 "Argument 'via_dimensions[1].diameter' is invalid: must be more than 0 mm and at most 2147.483647 "
                 "mm, KiCad's range of lengths"},
        RowsCase{"via_zero_stored", true, json{via(0.6, 0.3), via(0, 0)}, json{via(0, 0), via(0.6, 0.3)}, "",
                 vr::ZeroRows::folded},
        RowsCase{"via_drill_larger", true, json{via(0.3, 0.6)}, json(),
                 "Argument 'via_dimensions[0].diameter' is invalid: must be more than the drill's 0.6 mm, or the via "
                 "has no copper ring"},
        RowsCase{"via_drill_equal", true, json{via(0.6, 0.6)}, json(),
                 "Argument 'via_dimensions[0].diameter' is invalid: must be more than the drill's 0.6 mm, or the via "
                 "has no copper ring"},
        RowsCase{"via_drill_zero", true, json{via(0.6, 0)}, json(),
                 "Argument 'via_dimensions[0].drill' is invalid: must be more than 0 mm and at most 2147.483647 mm, "
                 "KiCad's range of lengths"},
        RowsCase{"via_diameter_negative", true, json{via(0.6, 0.3), via(-2, 0.3)}, json(),
                 "Argument 'via_dimensions[1].diameter' is invalid: must be more than 0 mm and at most 2147.483647 "
                 "mm, KiCad's range of lengths"},
        RowsCase{"via_no_drill", true, json{json{{"diameter", 0.6}}}, json(),
                 "Argument 'via_dimensions[0].drill' is invalid: missing or not a number"},
        RowsCase{"via_not_object", true, json{0.6}, json(),
                 "Argument 'via_dimensions[0]' is invalid: missing or not an object"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProjectFiles, SizesAreWrittenBothListsAtOnce) {
  write_project(R"({"board": {"design_settings": {"track_widths": [0, 0.25]}}})");
  json got = ok_answer(get_predefined_sizes(args(), down()));
  // A stored list is reported as the setter writes it.
  EXPECT_EQ(got["track_widths"].dump(), "[0.0,0.25]");
  EXPECT_EQ(got["via_dimensions"].dump(), R"([{"diameter":0.0,"drill":0.0}])");

  // The first row is the zero row and the second 0.25 is a repeat, so four rows become three.
  // `changed` names just the widths, though the via placeholder is written for the first time as
  // well.
  got = ok_answer(set_predefined_sizes(args({{"track_widths", {0, 0.25, 0.25, 0.3}}}), down()));
  EXPECT_EQ(got["changed"], json({"track_widths"}));
  EXPECT_EQ(got["note"],
            "Pre-defined Sizes live in the project file and fill the Track/Via dropdowns. They are not DRC limits. "
            "KiCad reads the change on next project open.");
  EXPECT_EQ(got["track_widths"].dump(), "[0.0,0.25,0.3]");
  json stored = json::parse(project_text())["board"]["design_settings"];
  EXPECT_EQ(stored["track_widths"].dump(), "[0.0,0.25,0.3]");
  // The list not given is stored as its placeholder.
  EXPECT_EQ(stored["via_dimensions"].dump(), R"([{"diameter":0.0,"drill":0.0}])");

  // Equal lists leave the file untouched.
  const std::string before = project_text();
  // The widths come without a zero row, which is put in front for them, and their order is kept,
  // not sorted: 0.0, 0.3, 0.25 is a change from 0.0, 0.25, 0.3. The empty via list becomes the
  // placeholder already stored, so it is not reported.
  got = ok_answer(set_predefined_sizes(args({{"track_widths", {0.3, 0.25}}, {"via_dimensions", json::array()}}), down()));
  EXPECT_EQ(got["changed"], json({"track_widths"}));  // order differs
  got = ok_answer(set_predefined_sizes(args({{"track_widths", {0.3, 0.25}}, {"via_dimensions", json::array()}}), down()));
  EXPECT_EQ(got["changed"], json::array());
  const std::string settled = project_text();
  // Shows that the reordering did reach the file, so the untouched text after the next call means
  // something.
  EXPECT_NE(settled, before);
  // The widths are left out here. An omitted list that is already stored keeps its rows and is not
  // reset to the placeholder.
  ok_answer(set_predefined_sizes(args({{"via_dimensions", json::array()}}), down()));
  EXPECT_EQ(project_text(), settled);
}

// get_predefined_sizes reads a stored list the way set_predefined_sizes writes
// it, so what it shows, set again, changes nothing.
TEST_F(ProjectFiles, SizesAreReadAsTheSetterWritesThem) {
  struct Case {
    json stored, widths, vias;
  };
  const json zero_via = {{"diameter", 0.0}, {"drill", 0.0}};
  const json via = {{"diameter", 0.6}, {"drill", 0.3}};
  // In the first case the later 0.5 is dropped and the earlier one keeps its place. In the second
  // the trailing zero moves into the first row, and the repeated via is folded behind the zero
  // via.
  const std::vector<Case> cases = {
      {{{"track_widths", {0.5, 0.4, 0.5}}}, {0.0, 0.5, 0.4}, {zero_via}},
      {{{"track_widths", {0, 0.25, 0.0}}, {"via_dimensions", {via, via, zero_via}}}, {0.0, 0.25}, {zero_via, via}},
      {json::object(), {0.0}, {zero_via}},
      // What the setter would refuse is shown as it is stored.
      {{{"track_widths", {"x", 0.3}}, {"via_dimensions", {{{"diameter", 0.2}, {"drill", 0.3}}}}},
       {"x", 0.3},
       {{{"diameter", 0.2}, {"drill", 0.3}}}},
  };
  for (const auto& c : cases) {
    // The whole project is replaced for each case, so nothing the setter wrote in the round before
    // carries over.
    write_project(json{{"board", {{"design_settings", c.stored}}}}.dump());
    json got = ok_answer(get_predefined_sizes(args(), down()));
    EXPECT_EQ(got["track_widths"], c.widths) << c.stored.dump();
    EXPECT_EQ(got["via_dimensions"], c.vias) << c.stored.dump();
    // The raw list is left out of the round trip, since the setter would refuse "x". Such a list
    // gets no zero row in front either.
    if (c.widths[0] != "x") {
      // The round trip compares the lists in the answers, not the file's text: a stored list with
      // repeats is still rewritten in its folded form.
      json again = ok_answer(set_predefined_sizes(
          args({{"track_widths", got["track_widths"]}, {"via_dimensions", got["via_dimensions"]}}), down()));
      EXPECT_EQ(again["track_widths"], got["track_widths"]) << c.stored.dump();
      EXPECT_EQ(again["via_dimensions"], got["via_dimensions"]) << c.stored.dump();
    }
  }
}

TEST_F(ProjectFiles, AnIntegerZeroFirstRowIsRewrittenAsAReal) {
  // As JSON values, [0, 0.3] and [0.0, 0.3] are equal, so the check for a change must also look at
  // the kind of number. This is stricter than for the rule minimums, where a stored integer 0 is
  // left alone.
  const std::string text = R"({"board": {"design_settings": {"track_widths": [0, 0.3]}}})";
  write_project(text);
  json got = ok_answer(set_predefined_sizes(args({{"track_widths", {0.3}}}), down()));
  EXPECT_EQ(got["changed"], json({"track_widths"}));
  EXPECT_EQ(json::parse(project_text())["board"]["design_settings"]["track_widths"].dump(), "[0.0,0.3]");
}

TEST_F(ProjectFiles, ListArgumentsThatAreNotArraysAreRefusedInPlainText) {
  write_project("{}");
  EXPECT_EQ(refused_answer_text(set_predefined_sizes(args({{"track_widths", 0.3}}), down())),
            "Argument 'track_widths' is invalid: missing or not an array");
  EXPECT_EQ(refused_answer_text(set_predefined_sizes(args({{"via_dimensions", "x"}}), down())),
            "Argument 'via_dimensions' is invalid: missing or not an array");
  // Null means not given.
  EXPECT_EQ(refused_answer_text(set_predefined_sizes(args({{"track_widths", nullptr}}), down())),
            "Argument 'track_widths' is invalid: name at least one of track_widths, via_dimensions");
  EXPECT_EQ(project_text(), "{}");
}

TEST_F(ProjectFiles, GetPredefinedSizesReportsPlaceholdersForAnyOtherShape) {
  // The first two texts are ones get_design_rules refuses. This getter treats them, and a
  // `track_widths` that is an object, as a project with no list stored.
  for (const char* text : {"[]", R"({"board": 5})", R"({"board": {"design_settings": {"track_widths": {}}}})"}) {
    write_project(text);
    json got = ok_answer(get_predefined_sizes(args(), down()));
    EXPECT_EQ(got["track_widths"].dump(), "[0.0]") << text;
    EXPECT_EQ(got["via_dimensions"].dump(), R"([{"diameter":0.0,"drill":0.0}])") << text;
  }
  // The leniency ends at text that does not parse: that is an error which names the file, not a
  // pair of placeholders.
  write_project("{");
  auto r = get_predefined_sizes(args(), down());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith(project_path().string() + " is not valid JSON: "));
}

TEST_F(ProjectFiles, TheToolsAreServedFromTheVerificationTable) {
  write_project(R"({"board": {"design_settings": {"rules": {"min_clearance": 0.2}}}})");
  ::tolvane::test::ToolCall tools;
  // The tests above call the bodies directly. This one goes through the tool table, so it needs
  // the validators for load_toolset and an unreachable KiCad address, which lets the writes go
  // ahead as in down().
  tools.context().meta_tool_validators = compile_meta_tool_validators();
  tools.context().options.ipc_address = folder_.dead_address();
  // Asserted and not just expected, because the calls below depend on the toolset being loaded.
  ASSERT_TRUE(call_meta_tool("load_toolset", json{{"name", "verification"}}, tools.shared()));
  auto call = [&](const char* tool, json more) { return tools.call(tool, args(std::move(more))); };
  EXPECT_EQ(json::parse(first_text(call("get_design_rules", json::object())))["rules"]["min_clearance"], 0.2);
  // The value is a string, and the refusal must still name the argument at fault when the call
  // comes through the table.
  CallToolResult r = call("set_design_rules", {{"min_trace_width", "0.2"}});
  EXPECT_EQ(error_json(r)["error"]["field"], "min_trace_width");
  r = call("set_design_rules", {{"min_trace_width", 0.2}});
  EXPECT_FALSE(r.is_error) << first_text(r);
  // The via lacks its drill, a fault inside a list row, and it comes back under the same
  // invalid_argument kind as one in a plain argument.
  r = call("set_predefined_sizes", {{"via_dimensions", {{{"diameter", 0.6}}}}});
  EXPECT_EQ(error_json(r)["error"]["kind"], "invalid_argument");
  r = call("get_predefined_sizes", json::object());
  EXPECT_FALSE(r.is_error) << first_text(r);
  r = call("set_layer_constraints", {{"layer", "B.Cu"}, {"min_trace_width", 0.2}});
  EXPECT_FALSE(r.is_error) << first_text(r);
  // The layer constraint goes to the .kicad_dru beside the board, a file the test did not create,
  // and not into the project.
  EXPECT_TRUE(fs::exists(folder_.path() / "demo.kicad_dru"));
  // The width accepted earlier through the table is in the project under KiCad's name
  // min_track_width, and is still there after the sizes and layer calls.
  EXPECT_EQ(json::parse(project_text())["board"]["design_settings"]["rules"]["min_track_width"], 0.2);
}

}  // namespace
}  // namespace tolvane::core::test
