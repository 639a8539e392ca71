// The sch_batch toolset through the tool-call pipeline: what its schemas
// refuse, batch placement, bulk moves, batch deletion and batch field
// edits, on small sheets written as KiCad 9 writes them. Every call reads
// the sheet once and writes it at most once; a refused call leaves the file
// byte for byte as it was.
#include <gtest/gtest.h>

#include <chrono>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <tuple>

#include "../../support/refusal_answer.hpp"
#include "../../../src/tools/sch_batch/batch_tools.hpp"
#include "../../support/library_support.hpp"
#include "../../support/sch_component_fixture.hpp"
#include "../../support/sch_placement_support.hpp"
#include "../../support/sch_sheet_support.hpp"
#include "../../support/test_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/schematic/field_edits.hpp"
#include "tolvane_core/schematic/wire_text.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/write_hooks.hpp"
#include "tolvane_testing/path_file_system.hpp"

namespace tolvane::core::test {
namespace {

namespace fs = std::filesystem;
namespace sch = tolvane::test::sch;
using tolvane::test::read_text;
using tolvane::test::write_text;

// The UUID an item snippet carries (its first).
std::string uuid_of(const std::string& item) {
  // The seven characters of `(uuid "` are skipped and the next 36 are taken, the length of a UUID
  // in text form. An item that holds further UUIDs in nested lists still answers with the first
  // one in the text, which for the placed symbols used here is the symbol's own. An item without
  // one gives an empty string.
  const std::size_t at = item.find("(uuid \"");
  return at == std::string::npos ? std::string() : item.substr(at + 7, 36);
}

// Only the first match is replaced, so a caller whose pattern occurs more than once changes the
// earliest. A pattern that is not found fails the test without stopping it, and the text comes
// back unchanged; this catches an expected text that has drifted from what the sheet helpers
// write.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Another writer appends a line between the tool's read and its write.
void append_before_write(const fs::path& document) { std::ofstream(document, std::ios::app | std::ios::binary) << "\n"; }

// Another writer replaces the sheet right after the tool's rename put it in
// place, so that the write's own read-back finds other text.
class OverwrittenAfterRename : public tolvane::test::PathFileSystem {
 public:
  fs::path target;
  std::string other;
  // The real rename runs first and its result is passed on. The other text goes in only after a
  // rename that succeeded and only for the target path, so a rename to a different path passes
  // through as usual.
  platform::SysResult<void> rename(const fs::path& from, const fs::path& to) override {
    auto r = FileSystem::rename(from, to);
    if (r && to == target) write_text(to, other);
    return r;
  }
};

// Shared ground for the tests of moves, deletions and field edits: a temporary directory with one
// sheet, and a caller bound to the sch_batch toolset. The tests write a sheet, send a call, then
// read the file again, so the file on disk is the state that links the steps.
class BatchTools : public ::testing::Test {
 protected:
  // The sheet's path becomes a default argument, which is why calls through ok, refused and call
  // can leave out "schematic". The calls through handle further down name it themselves.
  void SetUp() override { tools_.set_defaults({{"schematic", sheet_.string()}}); }
  json answer(const std::string& name, json args, bool error) {
    return error ? tools_.refused(name, std::move(args)) : tools_.ok(name, std::move(args));
  }
  // Replaces the whole file, so a test can start over with a new sheet halfway through, with
  // nothing left from its earlier calls.
  void sheet(const std::vector<std::string>& items) { write_text(sheet_, sch::sheet_text(items)); }

  // Reads the file anew at each call, so the answer shows what was written and not what the tool
  // reported. Text that does not parse fails the test and gives an empty list, so a caller that
  // expects no symbols still sees the failure.
  std::vector<sexp::PlacedSymbolItem> symbols() {
    auto tree = sexp::sexp_parse(read_text(sheet_));
    EXPECT_TRUE(tree);
    return tree ? sexp::read_placed_symbols(tree->root()) : std::vector<sexp::PlacedSymbolItem>{};
  }

  tolvane::test::TempDir dir_;
  tolvane::test::IsolatedState state_;
  library_test::KicadConfig kicad_;
  // Built from dir_, so it must stay declared after it: members are initialized in the order of
  // their declaration.
  fs::path sheet_ = dir_.path() / "main.kicad_sch";
  tolvane::test::ToolCall tools_{{"sch_batch"}};
};

// ---- what the schemas refuse ----

TEST_F(BatchTools, SchemasRefuseUndeclaredKeysAndNothingIsWritten) {
  // An empty sheet is enough, because each call is to be refused for its arguments alone, before
  // any reference or library matters. The text kept here is compared once at the end, which covers
  // all four calls together.
  sheet({});
  const std::string before = read_text(sheet_);
  json e = tools_.refused("batch_edit_schematic_components", {{"edits", {{{"reference", "R1"}, {"colour", "red"}}}}});
  EXPECT_EQ(e["error"]["kind"], "invalid_argument");
  // The key "fields" is declared and free to name any property, but its values must be strings:
  // the number 5 is refused where "5" would pass the type check.
  e = tools_.refused("batch_edit_schematic_components",
              {{"edits", {{{"reference", "R1"}, {"fields", {{"MPN", 5}}}}}}});
  EXPECT_EQ(e["error"]["kind"], "invalid_argument");
  e = tools_.refused("batch_place_components", {{"components", {{{"lib_id", "Lib:R"}, {"x", 0}, {"y", 0}, {"unit", 0}}}}});
  EXPECT_EQ(e["error"]["kind"], "invalid_argument");
  // An empty reference list is not the reason for this refusal, since
  // AMoveOfNothingStillWritesTheSheetAsItWas sends one and succeeds. What is lacking here is "dy",
  // which has to come with "dx".
  e = tools_.refused("bulk_move_schematic_components", {{"references", json::array()}, {"dx", 1}});
  EXPECT_EQ(e["error"]["kind"], "invalid_argument");
  EXPECT_EQ(read_text(sheet_), before);
}

// Compares the index built once over the text with the plain search made per reference; both must
// give the same spans in the same order. The names cover a part of two units, an ordinary part,
// "R" and "U" that only begin a reference, a library id that is no reference, and R"Q, which the
// file holds escaped as R\"Q and which must be found by its unescaped form.
TEST(BatchUnits, OneIndexFindsWhatTheSearchPerReferenceFinds) {
  const std::string text = sch::sheet_text(
      {sch::placed("Amp:Dual", "U1", "TL072", {.x = 50, .y = 50}), sch::placed("Device:R", "R1", "1k", {.x = 10}),
       sch::placed("Amp:Dual", "U1", "TL072", {.x = 50, .y = 80, .unit = 2}),
       sch::placed("Device:R", "R\\\"Q", "1k", {.x = 20})});
  sch_batch::PlacedUnitIndex index(text);
  ASSERT_TRUE(index.listed_for_testing());
  for (const char* reference : {"U1", "R1", "R", "Device:R", "R\"Q", "U"}) {
    std::vector<sexp::Span> spans;
    for (const sch_batch::PlacedUnit& u : index.units(reference)) spans.push_back(u.span);
    EXPECT_EQ(spans, symbol_spans_by_reference(text, reference)) << reference;
  }
  // Equal results would also come from two searches that both find nothing, so the count pins down
  // that the two units of U1 are really there.
  EXPECT_EQ(index.units("U1").size(), 2u);
}

// ---- batch_place_components ----

// A standalone sheet beside a library table naming Lib (R with prefix R, the
// two-unit Dual, #PWR, and a #FLG power flag).
class BatchPlace : public BatchTools {
 protected:
  // The base SetUp has to run too, or the calls would have no default sheet. The power flag is
  // inserted before the last closing parenthesis of the library text, which makes it one more
  // symbol inside the library. Table, library and sheet share one directory because the table's
  // path starts from ${KIPRJMOD}, the project's directory.
  void SetUp() override {
    BatchTools::SetUp();
    std::string library = placement_test::library_text();
    library.insert(library.rfind(')'),
                   "\t(symbol \"PWR_FLAG\"\n\t\t(power)\n\t\t(exclude_from_sim no)\n\t\t(in_bom yes)\n\t\t(on_board "
                   "yes)\n" +
                       placement_test::lib_property("Reference", "#FLG", "0 1.905 0", true) +
                       placement_test::lib_property("Value", "PWR_FLAG", "0 3.81 0") + "\t\t(symbol \"PWR_FLAG_0_1\"\n" +
                       placement_test::lib_pin("1", 0, 0, 90) + "\t\t)\n\t)\n");
    write_text(dir_.path() / "Lib.kicad_sym", library);
    write_text(dir_.path() / "sym-lib-table",
               library_test::sym_table(library_test::lib_line("Lib", "${KIPRJMOD}/Lib.kicad_sym")));
    write_text(sheet_, placement_test::blank_sheet());
  }
  // With error set, the whole call must be refused; without it, the call must succeed, even when
  // some of its entries are listed under "failures".
  json place(json components, bool error = false) {
    return answer("batch_place_components", {{"components", std::move(components)}}, error);
  }
};

TEST_F(BatchPlace, AnEntryTheCoreRefusesIsSkippedAndTheOthersAreWrittenOnce) {
  // Positions snap to the nearest multiple of 1.27 mm. 10 is 7.87 steps and becomes 8, or 10.16;
  // 2.6 is 2.05 steps and becomes 2.54; 0.64 is just over half a step and goes up to 1.27. The
  // -0.5 rounds to zero steps from below, the case in which a negative zero could appear.
  json r = place({{{"lib_id", "Lib:R"}, {"x", 10}, {"y", 2.6}},
                  {{"lib_id", "Nowhere:X"}, {"x", 20}, {"y", 20}},
                  {{"lib_id", "Lib:PWR_FLAG"}, {"x", -0.5}, {"y", 0.64}}});
  ASSERT_EQ(r["placed_count"], 2) << r.dump();
  EXPECT_EQ(r["placed"][0]["reference"], "R?");
  EXPECT_EQ(r["placed"][0]["x"], 10.16);
  EXPECT_EQ(r["placed"][0]["y"], 2.54);
  EXPECT_EQ(r["placed"][1]["reference"], "#FLG?");
  // Compared as text on purpose: -0.0 and 0.0 are equal as numbers, so a numeric comparison would
  // let a negative zero through.
  EXPECT_EQ(r["placed"][1]["x"].dump(), "0.0") << "never -0";
  EXPECT_EQ(r["placed"][1]["y"], 1.27);
  EXPECT_FALSE(r["placed"][0].contains("instance_paths"));
  EXPECT_FALSE(r["placed"][0].contains("mirror_x"));
  ASSERT_EQ(r["failures"].size(), 1u);
  // The index is the entry's place in the request, counted from 0, not its place among the
  // failures. The retry list below uses the same numbers, so a caller can send just those entries
  // again without repeating the two that were written.
  EXPECT_EQ(r["failures"][0]["index"], 1);
  EXPECT_EQ(r["failures"][0]["reference"], "?");
  EXPECT_EQ(r["failures"][0]["lib_id"], "Nowhere:X");
  EXPECT_EQ(r["errors"], json::array({r["failures"][0]["message"]}));
  const json& outcome = r["outcome"];
  EXPECT_EQ(outcome["status"], "partial");
  EXPECT_EQ(outcome["requested"], 3);
  EXPECT_EQ(outcome["completed"], 2);
  EXPECT_EQ(outcome["failed"], 1);
  EXPECT_EQ(outcome["source"], "saved_file_readback");
  EXPECT_EQ(outcome["retry"]["item_indexes"], json::array({1}));
  auto placed = symbols();
  ASSERT_EQ(placed.size(), 2u);
  // The file holds them where KiCad orders them, by uuid.
  std::vector<std::string> references{placed[0].reference, placed[1].reference};
  std::sort(references.begin(), references.end());
  EXPECT_EQ(references, (std::vector<std::string>{"#FLG?", "R?"}));
}

TEST_F(BatchPlace, RefusalsOfTheCoreCarryTheirKindAndText) {
  // The second entry is blocked by the first of the same batch: R5 is not on the saved sheet yet,
  // so the check must also count what the batch has already built. The third asks for unit 3 of a
  // two-unit symbol. The fourth still goes through after both refusals, and becomes placed[1]
  // because "placed" holds successes only.
  json r = place({{{"lib_id", "Lib:R"}, {"x", 0}, {"y", 0}, {"reference", "R5"}},
                  {{"lib_id", "Lib:Dual"}, {"x", 20}, {"y", 0}, {"reference", "R5"}},
                  {{"lib_id", "Lib:Dual"}, {"x", 40}, {"y", 0}, {"unit", 3}},
                  {{"lib_id", "Lib:Dual"}, {"x", 60}, {"y", 0}, {"mirror", "x"}}});
  ASSERT_EQ(r["placed_count"], 2) << r.dump();
  EXPECT_EQ(r["placed"][1]["mirror_x"], true);
  ASSERT_EQ(r["failures"].size(), 2u);
  EXPECT_EQ(r["failures"][0]["index"], 1);
  EXPECT_EQ(r["failures"][0]["kind"], "plan_blocked");
  EXPECT_EQ(r["failures"][0]["reference"], "R5");
  EXPECT_EQ(r["failures"][1]["kind"], "handler_error");
  EXPECT_EQ(r["failures"][1]["message"],
            "Invalid unit 3 for 'Lib:Dual': the symbol has 2 unit(s) (valid: 1..=2).");
  EXPECT_EQ(r["outcome"]["retry"]["item_indexes"], json::array({1, 2}));
}

TEST_F(BatchPlace, NothingBuiltWritesNothing) {
  const std::string before = read_text(sheet_);
  // An empty list counts as complete, with nothing to retry. It is told apart from a list whose
  // entries all fail, which makes the whole call an error and gives the whole request, not single
  // indexes, as the scope of the retry.
  json r = place(json::array());
  EXPECT_EQ(r["placed"], json::array());
  EXPECT_EQ(r["outcome"]["status"], "complete");
  EXPECT_EQ(r["outcome"]["retry"], nullptr);
  r = place({{{"lib_id", "Nowhere:X"}, {"x", 0}, {"y", 0}}, {{"lib_id", "Nowhere:Y"}, {"x", 0}, {"y", 0}}}, true);
  EXPECT_EQ(r["failures"].size(), 2u);
  EXPECT_EQ(r["outcome"]["status"], "failed");
  EXPECT_EQ(r["outcome"]["retry"]["scope"], "whole_request");
  EXPECT_EQ(read_text(sheet_), before);
}

TEST_F(BatchPlace, TheBodyChecksEntriesTheSchemaWouldHaveRefused) {
  // Goes through handle, so the tool's own checks meet entries that the schema would otherwise
  // have stopped. The answer is parsed from the first text of the result; a call that returns no
  // result fails the test and gives a null value.
  auto direct = [&](json components) {
    auto r = tools_.handle("batch_place_components",
                           json{{"schematic", sheet_.string()}, {"components", std::move(components)}});
    EXPECT_TRUE(r);
    return r ? json::parse(*r->first_text()) : json();
  };
  // Six entries give five failures and one placement. The entry at index 4, with the string "90"
  // as its rotation, is the one placed, at rotation 0; so the fifth failure carries index 5, the
  // bare number 7 that is no object at all.
  json r = direct({{{"x", 0}, {"y", 0}},
                   {{"lib_id", "Lib:R"}, {"x", "1"}, {"y", 0}},
                   {{"lib_id", "Lib:R"}, {"x", 0}, {"y", 0}, {"mirror", "X"}},
                   {{"lib_id", "Lib:R"}, {"x", 0}, {"y", 0}, {"unit", 2.5}},
                   {{"lib_id", "Lib:R"}, {"x", 0}, {"y", 0}, {"rotation", "90"}},
                   7});
  ASSERT_EQ(r["failures"].size(), 5u) << r.dump();
  // Compared as a whole object, so it also shows which keys are absent: with no lib_id given, the
  // failure has neither "lib_id" nor "reference".
  EXPECT_EQ(r["failures"][0], (json{{"index", 0}, {"kind", "invalid_item"}, {"message", "Missing 'lib_id' in component spec"}}));
  EXPECT_EQ(r["failures"][1]["message"], "Missing 'x'/'y' for 'Lib:R'");
  EXPECT_EQ(r["failures"][2]["message"], "Invalid 'mirror' for 'Lib:R': expected \"x\", \"y\" or \"none\"");
  // This message is itself the JSON text of an argument refusal, nested as a string in the
  // failure, so it is parsed a second time to reach its field and reason. The other messages
  // checked here are plain sentences.
  const json unit = json::parse(r["failures"][3]["message"].get<std::string>(), nullptr, false);
  EXPECT_EQ(unit["error"]["field"], "unit") << r["failures"][3];
  EXPECT_EQ(unit["error"]["reason"], "must be a non-negative integer");
  EXPECT_EQ(r["failures"][4]["index"], 5);
  ASSERT_EQ(r["placed_count"], 1);
  EXPECT_EQ(r["placed"][0]["rotation"], 0.0);
  auto missing = tools_.handle("batch_place_components", json{{"schematic", sheet_.string()}});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->is_error);
  EXPECT_EQ(*missing->first_text(), "Missing 'components' array");
}

// Nothing of the batch was written: the answer is the conflict any edit of a
// file changed after it was read gets.
TEST_F(BatchPlace, AChangeBetweenReadAndWriteIsAConflictAndKeepsTheOtherWriter) {
  // The hook runs between the tool's read and its write, and stays installed until it is cleared.
  // It is therefore reset right after the call and before the checks, so that neither a later
  // write nor another test gets the extra line.
  sexp::set_conditional_write_hook_for_testing(append_before_write);
  json e = place({{{"lib_id", "Lib:R"}, {"x", 0}, {"y", 0}}, {{"lib_id", "Lib:R"}, {"x", 10}, {"y", 0}}}, true);
  sexp::set_conditional_write_hook_for_testing(nullptr);
  EXPECT_EQ(e["error"]["kind"], "conflict") << e.dump();
  EXPECT_EQ(e["message"], "'" + sheet_.string() +
                              "' changed after it was read, so it was not written and the newer file was left as it "
                              "is. Retry to edit the file as it is now.")
      << e.dump();
  // Two entries had been built when the write was refused. Listing them as placed would tell the
  // caller of parts that are not in the file.
  EXPECT_FALSE(e.contains("placed"));
  EXPECT_TRUE(placement_test::only_lines_appended(read_text(sheet_), placement_test::blank_sheet()))
      << "the other writer appended before each try, and only its lines were added";
}

TEST_F(BatchPlace, ItemsTheModelCannotReadAllSurviveThePrintedSheet) {
  // Five root items that the placement has to carry over without understanding them: two that hold
  // nested lists, an image with its data, an alias without a UUID, and a made-up kind with a
  // made-up property. Placing a part prints the sheet anew, so anything that got lost on the way
  // in would be missing from the file.
  const std::vector<std::string> unknown = {
      "\t(rule_area\n\t\t(polyline\n\t\t\t(pts\n\t\t\t\t(xy 10 10) (xy 20 10) (xy 20 20)\n\t\t\t)\n\t\t\t(stroke\n"
      "\t\t\t\t(width 0)\n\t\t\t\t(type dash)\n\t\t\t)\n\t\t\t(fill\n\t\t\t\t(type none)\n\t\t\t)\n\t\t\t(uuid "
      "\"0a000000-0000-4000-8000-000000000001\")\n\t\t)\n\t\t(exclude_from_sim no)\n\t\t(in_bom yes)\n\t\t(on_board "
      "yes)\n\t\t(dnp no)\n\t)\n",
      "\t(netclass_flag \"\"\n\t\t(length 2.54)\n\t\t(shape round)\n\t\t(at 30 30 0)\n\t\t(fields_autoplaced yes)\n"
      "\t\t(effects\n\t\t\t(font\n\t\t\t\t(size 1.27 1.27)\n\t\t\t)\n\t\t\t(justify left bottom)\n\t\t)\n\t\t(uuid "
      "\"0a000000-0000-4000-8000-000000000002\")\n\t\t(property \"Netclass\" \"HighSpeed\"\n\t\t\t(at 31 29 0)\n"
      "\t\t\t(effects\n\t\t\t\t(font\n\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t\t(italic yes)\n\t\t\t\t)\n\t\t\t)\n\t\t)\n"
      "\t)\n",
      "\t(image\n\t\t(at 40 40)\n\t\t(uuid \"0a000000-0000-4000-8000-000000000003\")\n\t\t(data \"iVBORw0KGgo=\")\n\t)\n",
      "\t(bus_alias \"DATA\"\n\t\t(members \"D0\" \"D1\")\n\t)\n",
      "\t(future_widget\n\t\t(at 1 2)\n\t\t(colour teal)\n\t\t(uuid \"0a000000-0000-4000-8000-000000000004\")\n\t)\n",
  };
  std::string items;
  for (const std::string& u : unknown) items += u;
  write_text(sheet_, placement_test::blank_sheet(items));
  // Collects the head word of each list directly under the root. A multiset keeps the count per
  // word, so losing one of several items of a kind shows as well. The words are copied into
  // strings because the tree they are read from ends with the lambda.
  auto heads = [](const std::string& text) {
    std::multiset<std::string> out;
    auto tree = sexp::sexp_parse(text);
    EXPECT_TRUE(tree);
    const sexp::SexpNode root = tree->root();
    for (sexp::SexpNode n : root)
      if (auto h = n.head()) out.insert(std::string(*h));
    return out;
  };
  std::multiset<std::string> before = heads(read_text(sheet_));
  json r = place({{{"lib_id", "Lib:R"}, {"x", 50}, {"y", 50}}});
  ASSERT_EQ(r["placed_count"], 1) << r.dump();
  const std::string after = read_text(sheet_);
  // The one expected difference is the placed part itself, so one "symbol" is added to the words
  // of the old sheet before the comparison.
  before.insert("symbol");
  std::multiset<std::string> now = heads(after);
  now.erase("symbol_instances");  // the model may add its own index of instances; nothing else
  EXPECT_EQ(now, before);
  // The head words show only that the items are present. These strings lie deep inside them, in
  // strokes, effects, image data and alias members, and show that the contents came through too.
  for (const char* token : {"0a000000-0000-4000-8000-000000000001", "(type dash)", "HighSpeed", "(italic yes)",
                            "iVBORw0KGgo=", "\"D1\"", "(colour teal)", "0a000000-0000-4000-8000-000000000004"})
    EXPECT_NE(after.find(token), std::string::npos) << token << "\n" << after;
}

// ---- what a batch that changes nothing writes ----

// A batch whose every reference is refused, or that changes no byte, leaves
// the file alone: its bytes and its modification time, which KiCad and sync
// clients watch.
TEST_F(BatchTools, ABatchThatChangesNothingLeavesTheFileUntouched) {
  sheet({sch::placed("Device:R", "R1", "10k", {.x = 101.6, .y = 50.8})});
  const std::string before = read_text(sheet_);
  // Whole seconds: a file system may keep no finer time than that.
  const fs::file_time_type long_ago =
      std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  struct Case {
    const char* tool;
    json args;
  };
  // Four ways to change nothing: a move of unknown references, a move by zero of a part that
  // exists, edits of unknown references, and an edit that sets the value already there. The first
  // and third find no part; the second and fourth find R1 and arrive at the same text.
  const std::vector<Case> cases = {
      {"bulk_move_schematic_components", {{"references", {"R9", "Q1"}}, {"dx", 2.54}, {"dy", 0}}},
      {"bulk_move_schematic_components", {{"references", {"R1"}}, {"dx", 0}, {"dy", 0}}},
      {"batch_edit_schematic_components",
       {{"edits", {{{"reference", "R9"}, {"value", "1k"}}, {{"reference", "Q1"}, {"fields", {{"MPN", "x"}}}}}}}},
      {"batch_edit_schematic_components", {{"edits", {{{"reference", "R1"}, {"value", "10k"}}}}}},
  };
  for (const Case& c : cases) {
    // Set again before each case, so that each one is judged alone and a rewrite by one cannot be
    // blamed on the next. A time 400 days back cannot be mistaken for that of a fresh write.
    fs::last_write_time(sheet_, long_ago);
    // These calls succeed: references that are not found are no reason to refuse the whole call.
    tools_.ok(c.tool, c.args);
    EXPECT_EQ(read_text(sheet_), before) << c.tool << " " << c.args.dump();
    EXPECT_EQ(fs::last_write_time(sheet_), long_ago) << c.tool << " " << c.args.dump() << " rewrote the file";
  }
}

// ---- bulk_move_schematic_components ----

TEST_F(BatchTools, EveryUnitMovesByWholeGridStepsAndItsFieldsWithIt) {
  // R1 stands off the grid (50 is 0.47 mm past 49.53): a shift of nothing
  // leaves it there, and the file as it was.
  const std::string r1 = sch::placed("Device:R", "R1", "10k", {.x = 100.33, .y = 50});
  // The Reference field stands at the part's x + 2 and the Value field at x + 2 and y + 2, which
  // is where the (at ...) lists expected below come from.
  sheet({r1});
  const std::string before = read_text(sheet_);
  json r = tools_.ok("bulk_move_schematic_components", {{"references", {"R1"}}, {"dx", 0}, {"dy", 0}});
  EXPECT_EQ(r["moved_count"], 1);
  EXPECT_EQ(r["moved"][0]["placements"][0],
            (json{{"old_x", 100.33}, {"old_y", 50.0}, {"new_x", 100.33}, {"new_y", 50.0}}));
  EXPECT_EQ(read_text(sheet_), before);
  // A shift rounds to whole steps: (1.3, -1.2) is one step right, one up.
  r = tools_.ok("bulk_move_schematic_components", {{"references", {"R1"}}, {"dx", 1.3}, {"dy", -1.2}});
  EXPECT_EQ(r["moved"][0]["placements"][0],
            (json{{"old_x", 100.33}, {"old_y", 50.0}, {"new_x", 101.6}, {"new_y", 48.73}}));
  std::string expected = replaced(before, "(at 100.33 50 0)", "(at 101.6 48.73 0)");
  expected = replaced(expected, "(at 102.33 50 0)", "(at 103.6 48.73 0)");
  expected = replaced(expected, "(at 102.33 52 0)", "(at 103.6 50.73 0)");
  EXPECT_EQ(read_text(sheet_), expected) << "only the numbers of the (at ...) lists change";

  sheet({sch::placed("Amp:Dual", "U1", "TL072", {.x = 100, .y = 50}),
         sch::placed("Amp:Dual", "U1", "TL072", {.x = 100, .y = 80, .unit = 2})});
  // One entry for U1 moves both of its units, and "units" counts them. R9 is unknown and only adds
  // an error; it does not hold back U1.
  r = tools_.ok("bulk_move_schematic_components", {{"references", {"U1", "R9"}}, {"dx", 2.54}, {"dy", 0}});
  ASSERT_EQ(r["moved"].size(), 1u);
  EXPECT_EQ(r["moved"][0]["units"], 2);
  EXPECT_EQ(r["errors"], json::array({"'R9' not found"}));
  for (const auto& s : symbols()) EXPECT_DOUBLE_EQ(s.x, 102.54);
  EXPECT_NE(read_text(sheet_).find("(at 104.54 50 0)"), std::string::npos) << "the Reference moved by (2.54, 0)";

  // A value that reads like a field, with parentheses and escaped quotes,
  // is text: only the fields' own (at ...) lists move.
  sheet({sch::placed("Device:R", "R1", "x) (property \\\"Fake\\\" (at 9 9 0)) \\\\ (y", {.x = 101.6, .y = 50.8})});
  const std::string tricky = read_text(sheet_);
  tools_.ok("bulk_move_schematic_components", {{"references", {"R1"}}, {"dx", 0}, {"dy", 2.54}});
  expected = replaced(tricky, "(at 101.6 50.8 0)", "(at 101.6 53.34 0)");
  expected = replaced(expected, "(at 103.6 50.8 0)", "(at 103.6 53.34 0)");
  expected = replaced(expected, "(at 103.6 52.8 0)", "(at 103.6 55.34 0)");
  EXPECT_EQ(read_text(sheet_), expected);
}

TEST_F(BatchTools, AnUnreadablePlacementIsReportedAndThatUnitStays) {
  std::string text = sch::sheet_text({sch::placed("Device:R", "R1", "1k", {.x = 101.6, .y = 50.8}),
                                      sch::placed("Device:R", "R2", "1k", {.x = 50.8, .y = 50.8})});
  // R1 gets a y that is no number. R2 and its Reference field lose their rotation, which is
  // allowed, so of the two parts only R1 is left behind. The positions of the two parts differ so
  // that each pattern hits the intended list.
  text = replaced(text, "(at 101.6 50.8 0)", "(at 101.6 oops 0)");
  text = replaced(text, "(at 50.8 50.8 0)", "(at 50.8 50.8)");
  text = replaced(text, "(at 52.8 50.8 0)", "(at 52.8 50.8)");
  write_text(sheet_, text);
  // The call still succeeds: one unit that cannot be read does not stop the other part from
  // moving. R2 goes from 50.8 to 53.34 and its Reference field from 52.8 to 55.34.
  json r = tools_.ok("bulk_move_schematic_components", {{"references", {"R1", "R2"}}, {"dx", 2.54}, {"dy", 0}});
  ASSERT_EQ(r["errors"].size(), 1u);
  EXPECT_EQ(r["errors"][0],
            "Unreadable (at 101.6 oops 0) in symbol 'R1': expected x, y and an optional rotation as numbers; the unit "
            "was not moved");
  ASSERT_EQ(r["moved"].size(), 1u);
  EXPECT_EQ(r["moved"][0]["reference"], "R2");
  const std::string after = read_text(sheet_);
  EXPECT_NE(after.find("(at 101.6 oops 0)"), std::string::npos);
  EXPECT_NE(after.find("(at 53.34 50.8 0)"), std::string::npos) << "a rotation of 0 is written";
  EXPECT_NE(after.find("(at 55.34 50.8 0)"), std::string::npos) << "a field of x and y only gains rotation 0";
}

TEST_F(BatchTools, ARepeatedReferenceIsRefusedBeforeTheFileIsRead) {
  // The path names a file that does not exist. If the sheet were opened before the references are
  // checked, the answer would be about the file and not about the list. The reason names each
  // repeated reference once and in sorted order, though U2 comes first in the request and R1
  // occurs three times.
  json e = answer("bulk_move_schematic_components",
                  {{"schematic", (dir_.path() / "absent.kicad_sch").string()},
                   {"references", {"U2", "R1", "C3", "R1", "U2", "R1"}},
                   {"dx", 1},
                   {"dy", 1}},
                  true);
  EXPECT_EQ(e["error"]["field"], "references");
  EXPECT_EQ(e["error"]["reason"],
            "listed more than once: 'R1', 'U2'. Give each reference once; one entry moves every unit of a multi-unit "
            "part. Nothing was written.");
}

TEST_F(BatchTools, ANoConnectOnAMovedPinTravelsAndAMarkerThatCannotFollowRefuses) {
  // The pins of this resistor lie 3.81 above and below its centre, so R1 at y 50.8 has pin 1 at
  // 46.99, where the first marker stands. It goes with the part from x 101.6 to 127. The marker at
  // (20, 20) touches no moved pin and stays.
  sheet({sch::placed("Device:R", "R1", "1k", {.x = 101.6, .y = 50.8}), sch::no_connect(101.6, 46.99),
         sch::no_connect(20, 20)});
  json r = tools_.ok("bulk_move_schematic_components", {{"references", {"R1"}}, {"dx", 25.4}, {"dy", 0}});
  ASSERT_EQ(r["no_connects_moved_count"], 1) << r.dump();
  EXPECT_EQ(r["no_connects_moved"][0]["to"], (json{{"x", 127.0}, {"y", 46.99}}));
  auto tree = sexp::sexp_parse(read_text(sheet_));
  ASSERT_TRUE(tree);
  auto markers = sexp::read_no_connects(tree->root());
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_NEAR(markers[0].x, 127, 1e-9);
  EXPECT_NEAR(markers[1].x, 20, 1e-9);

  // The marker joins R1's pin 1 and R2's pin 2: moving R1 alone splits them.
  sheet({sch::placed("Device:R", "R1", "1k", {.x = 101.6, .y = 50.8}),
         sch::placed("Device:R", "R2", "1k", {.x = 101.6, .y = 43.18}), sch::no_connect(101.6, 46.99)});
  const std::string before = read_text(sheet_);
  json e = tools_.refused("bulk_move_schematic_components", {{"references", {"R1"}}, {"dx", 25.4}, {"dy", 0}});
  EXPECT_TRUE(e["message"].get<std::string>().ends_with("Nothing was written.")) << e.dump();
  EXPECT_EQ(read_text(sheet_), before);
}

// The dots at the pins of a whole move: one that a pin held on a wire's
// middle goes, one that three wire ways hold stays, and a pin that lands on
// a wire's middle gets a dot there and cuts the wire; a no-connect flag
// travels beside.
TEST_F(BatchTools, DotsFollowThePinsAWholeMoveLeavesAndMeets) {
  // Both parts go down by 3.81, three grid steps. R1's upper pin leaves (50.8, 46.99), where only
  // a straight wire remains, so that dot goes; its lower pin goes from 54.61 to 58.42 and meets
  // the second wire in the middle. At (76.2, 46.99) wires still run left, right and up after R2's
  // pin has left, so that dot stays. The flag follows R2's lower pin to (76.2, 58.42), beyond the
  // end of the second wire at 60.96.
  sheet({sch::wire(40.64, 46.99, 60.96, 46.99), sch::junction(50.8, 46.99), sch::wire(40.64, 58.42, 60.96, 58.42),
         sch::wire(66.04, 46.99, 86.36, 46.99), sch::wire(76.2, 46.99, 76.2, 35.56), sch::junction(76.2, 46.99),
         sch::placed("Device:R", "R1", "1k", {.x = 50.8, .y = 50.8}),
         sch::placed("Device:R", "R2", "1k", {.x = 76.2, .y = 50.8}), sch::no_connect(76.2, 54.61)});
  json r = tools_.ok("bulk_move_schematic_components", {{"references", {"R1", "R2"}}, {"dx", 0}, {"dy", 3.81}});
  EXPECT_EQ(r["moved_count"], 2);
  EXPECT_EQ(r["junctions_added_count"], 1) << r.dump();
  EXPECT_EQ(r["junctions_pruned_count"], 1) << r.dump();
  EXPECT_EQ(r["no_connects_moved_count"], 1) << r.dump();
  auto tree = sexp::sexp_parse(read_text(sheet_));
  ASSERT_TRUE(tree);
  // A new dot's place in the file depends on its UUID, so points are put in order of x, then y,
  // before they are compared.
  auto sorted = [](auto v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return std::tie(a.x, a.y) < std::tie(b.x, b.y); });
    return v;
  };
  EXPECT_EQ(sorted(sexp::read_junctions(tree->root())), (std::vector<sexp::Point>{{50.8, 58.42}, {76.2, 46.99}}));
  EXPECT_EQ(sorted(sexp::read_no_connects(tree->root())), (std::vector<sexp::Point>{{76.2, 58.42}}));
  // Four wires become five: the one at y 58.42 is cut at x 50.8 into two that share that end, and
  // the other three keep their ends. The wire that lost its dot stays in one piece.
  std::set<std::vector<double>> wires;
  for (const auto& w : sexp::read_wires(tree->root())) wires.insert({w.x1, w.y1, w.x2, w.y2});
  EXPECT_EQ(wires, (std::set<std::vector<double>>{{40.64, 46.99, 60.96, 46.99},
                                                  {40.64, 58.42, 50.8, 58.42},
                                                  {50.8, 58.42, 60.96, 58.42},
                                                  {66.04, 46.99, 86.36, 46.99},
                                                  {76.2, 46.99, 76.2, 35.56}}));
}

// The sheet's root items but its library, with every UUID masked and each
// run of one kind in sorted order: new dots stand among their kind by their
// random UUIDs.
std::vector<std::string> batch_items_in_runs(const std::string& text) {
  auto tree = sexp::sexp_parse(text);
  EXPECT_TRUE(tree) << text;
  if (!tree) return {};
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::vector<std::pair<std::string, std::string>> children;
  for (sexp::SexpNode c : tree->root())
    if (c.is_list() && !c.has_head("lib_symbols"))
      children.emplace_back(std::string(c.head().value_or("")),
                            std::regex_replace(std::string(c.source_text()), uuid, "U"));
  std::vector<std::string> out;
  // A run is a stretch of neighbours with the same head word: junction, wire, wire gives two runs,
  // and only the two wires are sorted against each other. The first child of a run matches itself,
  // so each round moves on by at least one and the loop ends.
  for (std::size_t run = 0; run < children.size();) {
    std::size_t end = run;
    std::vector<std::string> texts;
    while (end < children.size() && children[end].first == children[run].first) texts.push_back(children[end++].second);
    std::sort(texts.begin(), texts.end());
    out.insert(out.end(), texts.begin(), texts.end());
    run = end;
  }
  return out;
}

// A move whose sheet holds wires keeps its dots and cuts from the text it
// read, in the same pass as the move: the sheet it leaves is the one the
// upkeep makes of the moved text (the same move of the sheet without its
// wires and dots, with them put back).
TEST_F(BatchTools, TheUpkeepBesideTheMoveLeavesTheSheetTheMovedTextGets) {
  struct Case {
    const char* name;
    std::vector<std::string> wiring;
    std::vector<std::string> parts;
    double dx, dy;
    std::size_t added, pruned;
  };
  // The last two numbers of a case are the dots added and pruned. In the first, the part turned by
  // 90 degrees has its pins 3.81 to the left and right of x 76.2; the right one comes down at
  // (80.01, 54.61), inside the upright wire from 52.07 to 60.96. With R1's lower pin on the other
  // wire that makes two dots added, and the one R1's upper pin held is pruned.
  std::vector<Case> cases{
      {"a dot a pin held goes; pins, one of a turned part, land on wires' middles",
       {sch::wire(40.64, 46.99, 60.96, 46.99), sch::junction(50.8, 46.99), sch::wire(40.64, 58.42, 60.96, 58.42),
        sch::wire(80.01, 52.07, 80.01, 60.96)},
       {sch::placed("Device:R", "R1", "1k", {.x = 50.8, .y = 50.8}),
        sch::placed("Device:R", "R2", "1k", {.x = 76.2, .y = 50.8, .angle = 90})},
       0, 3.81, 2, 1},
      {"a dot where three wire ways meet stays",
       {sch::wire(40.64, 46.99, 60.96, 46.99), sch::wire(50.8, 46.99, 50.8, 35.56), sch::junction(50.8, 46.99)},
       {sch::placed("Device:R", "R1", "1k", {.x = 50.8, .y = 50.8})},
       0, 3.81, 0, 0},
      {"a move into empty space",
       {sch::wire(40.64, 46.99, 60.96, 46.99), sch::junction(50.8, 46.99), sch::wire(50.8, 46.99, 50.8, 40)},
       {sch::placed("Device:R", "R1", "1k", {.x = 50.8, .y = 50.8}),
        sch::placed("Device:R", "R2", "1k", {.x = 76.2, .y = 50.8, .angle = 90})},
       25.4, 12.7, 0, 0},
  };
  // More probes than a few: the whole sheet's grids answer them. Every
  // lower pin lands inside one long wire, which is cut at each; the dots the
  // upper pins held on another go.
  Case row{"forty parts down onto a wire", {sch::wire(0, 46.99, 508, 46.99), sch::wire(0, 58.42, 508, 58.42)}, {}, 0,
           3.81, 40, 5};
  // The parts stand 10.16 apart from x 20.32 to 416.56, inside the wires that end at 508. All 40
  // lower pins go from 54.61 to 58.42, so 40 dots are added. Only the first five upper pins had a
  // dot on the wire at 46.99, so five are pruned.
  for (int k = 0; k < 40; ++k) {
    const double x = 20.32 + 10.16 * k;
    if (k < 5) row.wiring.push_back(sch::junction(x, 46.99));
    row.parts.push_back(sch::placed("Device:R", "R" + std::to_string(k + 1), "1k", {.x = x, .y = 50.8}));
  }
  cases.push_back(std::move(row));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json references = json::array();
    // Takes each reference from the part's own text: the 13 characters of `"Reference" "` are
    // skipped and the name runs up to the next quote. This keeps the request in step with the
    // parts of the case.
    for (const std::string& part : c.parts) {
      const std::size_t at = part.find("\"Reference\" \"");
      references.push_back(part.substr(at + 13, part.find('"', at + 13) - at - 13));
    }
    const json args{{"references", references}, {"dx", c.dx}, {"dy", c.dy}};
    // First the reference sheet: the same parts are moved with no wiring present, so there is
    // nothing for the upkeep of dots to do.
    sheet(c.parts);
    // Measured before the move and used after it. The move changes only text from the first part
    // onward, so this offset still marks where the parts begin, and the wiring put in there stands
    // in the same order as in the sheet built below.
    const std::size_t parts_at = read_text(sheet_).find(c.parts.front());
    tools_.ok("bulk_move_schematic_components", args);
    std::string moved = read_text(sheet_);
    std::string wiring;
    for (const std::string& w : c.wiring) wiring += w;
    moved.insert(parts_at, wiring);

    // Now the sheet under test, with wiring and parts together. The part texts are the same
    // strings as before, so the symbols have the same UUIDs in both sheets.
    std::vector<std::string> items = c.wiring;
    items.insert(items.end(), c.parts.begin(), c.parts.end());
    sheet(items);
    const std::string before = read_text(sheet_);
    // Uses call to get at the answer's raw text, which is compared with what the JSON library
    // prints for the same content; a parsed answer would hide a difference in spacing, number form
    // or key order.
    const CallToolResult call_result = tools_.call("bulk_move_schematic_components", args);
    ASSERT_FALSE(call_result.is_error);
    ASSERT_TRUE(call_result.first_text());
    // The answer is written a part at a time, as the JSON library writes it.
    const std::string text = *call_result.first_text();
    const json r = json::parse(text);
    EXPECT_EQ(text, r.dump());
    EXPECT_EQ(r["moved_count"], c.parts.size());
    EXPECT_EQ(r["junctions_added_count"], c.added) << r.dump();
    EXPECT_EQ(r["junctions_pruned_count"], c.pruned) << r.dump();
    // The upkeep is run by itself on the sheet before the move and on the moved text. Its counts
    // and its resulting sheet must match those of the tool, which does both in one pass. Were the
    // two to differ, the same move would leave other dots depending on which path handled it.
    const JunctionReconcileResult careful = reconcile_junctions_after_edit(before, moved);
    EXPECT_EQ(careful.added, c.added);
    EXPECT_EQ(careful.pruned, c.pruned);
    EXPECT_EQ(batch_items_in_runs(read_text(sheet_)), batch_items_in_runs(careful.text));
  }
}

TEST_F(BatchTools, AMoveOfNothingStillWritesTheSheetAsItWas) {
  sheet({sch::placed("Device:R", "R1", "1k", {.x = 101.6, .y = 50.8})});
  const std::string before = read_text(sheet_);
  // The answer gives back the dx that was asked for. For a part to move, 5 would round to four
  // steps, or 5.08, but the field stays at 5. With no references the lists are present and empty,
  // not missing.
  json r = tools_.ok("bulk_move_schematic_components", {{"references", json::array()}, {"dx", 5}, {"dy", 5}});
  EXPECT_EQ(r["moved_count"], 0);
  EXPECT_EQ(r["no_connects_moved"], json::array());
  EXPECT_EQ(r["dx"], 5);
  EXPECT_EQ(read_text(sheet_), before);
}

// ---- batch_delete, batch_delete_schematic_components ----

TEST_F(BatchTools, DeletionTakesWholePartsAndItemsAndReportsTheRest) {
  const std::string u1a = sch::placed("Amp:Dual", "U1", "TL072", {.x = 50, .y = 50});
  const std::string u1b = sch::placed("Amp:Dual", "U1", "TL072", {.x = 50, .y = 80, .unit = 2});
  const std::string r1 = sch::placed("Device:R", "R1", "1k", {.x = 101.6, .y = 50.8});
  const std::string marker = sch::no_connect(101.6, 46.99);
  const std::string w = sch::wire(0, 0, 10, 0);
  const std::string l = sch::label("N", 30, 30);
  sheet({u1a, u1b, r1, marker, w, l});
  // The UUID of U1's second unit selects the whole part, so both units go. R1 is given twice and
  // deleted once without an error, unlike in a bulk move, where a repeated reference is refused.
  // The marker stands on R1's upper pin and goes with it.
  json r = tools_.ok("batch_delete", {{"uuids", {uuid_of(l), uuid_of(u1b), "nope", uuid_of(w)}},
                               {"references", {"R1", "R9", "R1"}}});
  // Parts come first and single items after them, in the order the request gives their UUIDs. The
  // count of 4 is two parts and two items: U1's units count as one part, and the marker is
  // reported apart.
  EXPECT_EQ(r["deleted"], json::array({"R1", "U1", uuid_of(l), uuid_of(w)}));
  EXPECT_EQ(r["deleted_count"], 4);
  EXPECT_EQ(r["deleted_item_uuids"], json::array({uuid_of(l), uuid_of(w)}));
  ASSERT_EQ(r["deleted_components"].size(), 2u);
  EXPECT_EQ(r["deleted_components"][1]["reference"], "U1");
  EXPECT_EQ(r["deleted_components"][1]["deleted_units"], 2);
  // The order of the units within a part is not something the test relies on, so both sides are
  // sorted. The expected list needs no sort, since u1a got its UUID before u1b.
  std::vector<std::string> units = r["deleted_components"][1]["deleted_unit_uuids"];
  std::sort(units.begin(), units.end());
  EXPECT_EQ(units, (std::vector<std::string>{uuid_of(u1a), uuid_of(u1b)}));
  EXPECT_EQ(r["removed_no_connect_uuids"], json::array({uuid_of(marker)}));
  EXPECT_EQ(r["errors"], json::array({"Component 'R9' not found", "UUID 'nope' not found"}));
  EXPECT_TRUE(symbols().empty());
  const std::string after = read_text(sheet_);
  for (const std::string* gone : {&marker, &w, &l}) EXPECT_EQ(after.find(uuid_of(*gone)), std::string::npos);
}

TEST_F(BatchTools, DeletionRefusalsWriteNothing) {
  std::string text = sch::sheet_text({sch::placed("Device:R", "R1", "1k", {.x = 101.6, .y = 50.8})});
  // Gives the title block a UUID, so that the UUID is found in the file but belongs to something
  // that is not an item to be deleted.
  text = replaced(text, "\t(paper \"A4\")\n",
                  "\t(paper \"A4\")\n\t(title_block\n\t\t(title \"T\")\n\t\t(uuid \"0b000000-0000-4000-8000-000000000001\")\n\t)\n");
  write_text(sheet_, text);
  json e = tools_.refused("batch_delete", json::object());
  EXPECT_EQ(e["error"]["reason"], "no schematic items were selected");
  e = tools_.refused("batch_delete_schematic_components", {{"references", json::array()}});
  EXPECT_EQ(e["error"]["reason"], "no schematic items were selected");
  // Nothing that was selected can be deleted, so this is a refusal and not an answer with errors.
  // The reason joins the problems with a semicolon, references before UUIDs, as in the list of
  // errors of a deletion that partly succeeds.
  e = tools_.refused("batch_delete", {{"uuids", {"0b000000-0000-4000-8000-000000000001"}}, {"references", {"Q1"}}});
  EXPECT_EQ(e["error"]["kind"], "stale_target");
  EXPECT_EQ(e["error"]["reason"],
            "Component 'Q1' not found; UUID '0b000000-0000-4000-8000-000000000001' belongs to protected schematic "
            "structure 'title_block'");
  // Strict mode never looks at UUIDs, and needs its references array.
  auto strict = tools_.handle("batch_delete_schematic_components", json{{"schematic", sheet_.string()}, {"uuids", {"x"}}});
  ASSERT_TRUE(strict);
  EXPECT_EQ(*strict->first_text(), "Missing 'references' array");
  // The request is read and carried out directly here, because a number among the references would
  // not get past the schema. Reading accepts it, and the deletion reports it as a problem of that
  // entry, beside the one for R9.
  auto request = sch_batch::read_batch_delete(json{{"schematic", sheet_.string()}, {"references", {5, "R9"}}});
  ASSERT_TRUE(request);
  auto lenient = sch_batch::delete_items(*request, tools_.context());
  ASSERT_FALSE(lenient);
  EXPECT_EQ(json::parse(*tolvane::test::answer_of(lenient.error()).first_text())["error"]["reason"],
            "Component reference must be a string; Component 'R9' not found");
  EXPECT_EQ(read_text(sheet_), text);
}

// ---- batch_edit_schematic_components ----

sch::UnitSpec unit(std::string uuid, unsigned n, std::string extra = "") {
  // Units are numbered from 1 and stand 30 mm apart: unit 1 at y 50, unit 2 at y 80. An n of 0
  // must not be passed, as n - 1 is unsigned and would wrap around to a huge position. The extra
  // text holds further fields for this unit only.
  sch::UnitSpec u;
  u.uuid = std::move(uuid);
  u.unit = n;
  u.x = 50;
  u.y = 50 + 30.0 * (n - 1);
  u.extra = std::move(extra);
  return u;
}

TEST_F(BatchTools, FieldEditsSetEveryUnitAndCreateOnlyWhatMayBeCreated) {
  const std::string mpn = sch::field("MPN", "old", 52, 50, true);
  write_text(sheet_, sch::sheet_text({sch::unit_block(unit(sch::next_uuid(), 1, mpn)),
                                      sch::unit_block(unit(sch::next_uuid(), 2)),
                                      sch::placed("Device:R", "R1", "1k", {.x = 101.6, .y = 50.8})}));
  // U1 has MPN on its first unit only, and its Value is given twice, once by the "value" key and
  // once under "fields"; the first one counts. With create_missing, MPN and Description are added
  // where they are missing, but Footprint and Datasheet are not and end up as errors.
  json r = tools_.ok("batch_edit_schematic_components",
              {{"create_missing", true},
               {"edits",
                {{{"reference", "U1"}, {"value", "TL074"}, {"fields", {{"MPN", "X"}, {"Value", "no"}, {"Reference", "U9"}}}},
                 {{"reference", "R1"}, {"value", "a\"b\\c"}, {"footprint", "R_0402"},
                  {"fields", {{"Datasheet", "ds"}, {"Description", "res"}}}},
                 {{"reference", "Q7"}, {"value", "v"}, {"fields", {{"Note", "n"}}}}}}});
  ASSERT_EQ(r["updated_count"], 2) << r.dump();
  const json& u1 = r["updated"][0];
  EXPECT_EQ(u1["changes"], json::array({"Value \u2192 TL074 (2 units)", "MPN \u2192 X (2 units)"}));
  // Of U1's two units, one had the property and was updated, the other got it new. The line in
  // "changes" adds the two up to "(2 units)"; a part with one unit, like R1 below, has no such
  // ending.
  EXPECT_EQ(u1["fields"][1], (json{{"name", "MPN"}, {"value", "X"}, {"updated_units", 1}, {"created_units", 1}}));
  EXPECT_EQ(u1["updated_fields"], json::array({"MPN", "Value"}));
  EXPECT_EQ(u1["created_fields"], json::array({"MPN"}));
  const json& rec = r["updated"][1];
  EXPECT_EQ(rec["changes"], json::array({"Value \u2192 a\"b\\c", "Description \u2192 res"}));
  // The totals count single fields on single units. Updated: Value on both units of U1, MPN on the
  // first, Value on R1, which makes 4. Created: MPN on U1's second unit and Description on R1,
  // which makes 2.
  EXPECT_EQ(r["updated_unit_copies"], 4);
  EXPECT_EQ(r["created_unit_copies"], 2);
  EXPECT_EQ(r["errors"], json::array({"Field 'Reference' on 'U1' cannot be edited through 'fields'",
                                      "Duplicate assignment for field 'Value' on 'U1'",
                                      "Field 'Footprint' not found on 'R1'", "Field 'Datasheet' not found on 'R1'",
                                      "Field 'Value' not found on 'Q7'",
                                      "symbol 'Q7' not found in this schematic"}));
  const std::string after = read_text(sheet_);
  // The quote and the backslash in a"b\c must each be written with a backslash before it, or the
  // string would end early in the file.
  EXPECT_NE(after.find("(property \"Value\" \"a\\\"b\\\\c\""), std::string::npos);
  EXPECT_EQ(after.find("\"old\""), std::string::npos);
  EXPECT_EQ(after.find("(property \"Datasheet\" \"ds\""), std::string::npos);
  EXPECT_NE(after.find("\t\t(property \"MPN\" \"X\"\n\t\t\t(at 50 80 0)\n\t\t\t(hide yes)\n"), std::string::npos)
      << "created at the unit's own position, hidden";
}

TEST_F(BatchTools, WithoutCreateMissingAPropertyOnSomeUnitsOnlyIsRefusedWhole) {
  const std::string mpn = sch::field("MPN", "old", 52, 50, true);
  const std::string text = sch::with_crlf(sch::sheet_text(
      {sch::unit_block(unit(sch::next_uuid(), 1, mpn)), sch::unit_block(unit(sch::next_uuid(), 2))}));
  write_text(sheet_, text);
  // The call succeeds but sets nothing: unit 1 does have an MPN, yet it is not updated alone,
  // since that would leave the two units of one part with different data.
  json r = tools_.ok("batch_edit_schematic_components", {{"edits", {{{"reference", "U1"}, {"fields", {{"MPN", "X"}}}}}}});
  EXPECT_EQ(r["errors"], json::array({"'U1' is missing the shared 'MPN' property on one of its placed units"}));
  EXPECT_EQ(r["updated"], json::array());
  EXPECT_EQ(read_text(sheet_), text);
  // Created, the property takes the sheet's own line break.
  r = tools_.ok("batch_edit_schematic_components",
         {{"create_missing", true}, {"edits", {{{"reference", "U1"}, {"fields", {{"MPN", "X"}}}}}}});
  EXPECT_EQ(r["updated_count"], 1);
  const std::string after = read_text(sheet_);
  EXPECT_NE(after.find("(property \"MPN\" \"X\"\r\n\t\t\t(at 50 80 0)\r\n"), std::string::npos);
}

TEST_F(BatchTools, AFieldEditWriteThatFailsSaysWhetherTheFileWasReplaced) {
  sheet({sch::placed("Device:R", "R1", "1k", {.x = 101.6, .y = 50.8})});
  const json args{{"edits", {{{"reference", "R1"}, {"value", "2k"}}}}};
  // In this first half the other writer comes before the replacement, so the tool can be sure that
  // its own text never reached the file, and says conflict.
  sexp::set_conditional_write_hook_for_testing(append_before_write);
  json e = tools_.refused("batch_edit_schematic_components", args);
  sexp::set_conditional_write_hook_for_testing(nullptr);
  EXPECT_EQ(e["error"]["kind"], "conflict") << "refused before the replacement: nothing was written";
  EXPECT_EQ(read_text(sheet_).find("\"2k\""), std::string::npos);

  sheet({sch::placed("Device:R", "R1", "1k", {.x = 101.6, .y = 50.8})});
  // In the second half the rename succeeds and the other text lands on top of it. The edit was
  // written and then lost, so the tool can claim neither success nor that nothing happened, and
  // the answer says the outcome is uncertain.
  OverwrittenAfterRename files;
  files.target = sheet_;
  files.other = sch::sheet_text({});
  {
    platform::ScopedFileSystem scope(files);
    e = tools_.refused("batch_edit_schematic_components", args);
  }
  EXPECT_EQ(e["error"]["kind"], "mutation_outcome_uncertain") << e.dump();
  EXPECT_EQ(e["error"]["operation"], "batch_edit_schematic_components");
  EXPECT_TRUE(e["error"]["reason"].get<std::string>().starts_with("the file was replaced but reads back different text"));

  // The same read-back failure of a bulk move.
  sheet({sch::placed("Device:R", "R1", "1k", {.x = 101.6, .y = 50.8})});
  {
    platform::ScopedFileSystem scope(files);
    e = tools_.refused("bulk_move_schematic_components", {{"references", {"R1"}}, {"dx", 2.54}, {"dy", 0}});
  }
  EXPECT_EQ(e["error"]["kind"], "mutation_outcome_uncertain") << e.dump();
  EXPECT_EQ(e["error"]["operation"], "bulk_move_schematic_components");
}

TEST_F(BatchTools, AnEmptyEditListStillRewritesTheSheetUnchanged) {
  sheet({sch::placed("Device:R", "R1", "1k", {.x = 101.6, .y = 50.8})});
  const std::string before = read_text(sheet_);
  json r = tools_.ok("batch_edit_schematic_components", {{"edits", json::array()}, {"create_missing", false}});
  // The whole answer is compared, so a key that is missing or new fails as well: an empty edit
  // list gives all the counts as 0 and all the lists as empty.
  EXPECT_EQ(r, (json{{"updated_count", 0},
                     {"updated_unit_copies", 0},
                     {"created_unit_copies", 0},
                     {"updated", json::array()},
                     {"errors", json::array()},
                     {"nets_changed", json::array()}}));
  EXPECT_EQ(read_text(sheet_), before);
  CallToolResult missing = tools_.call("batch_edit_schematic_components", json::object());
  EXPECT_TRUE(missing.is_error);
  // The string "yes" for a boolean is sent through handle, past the schema, to show that the tool
  // checks the type itself and does not read it as true.
  auto direct = tools_.handle("batch_edit_schematic_components",
      json{{"schematic", sheet_.string()}, {"edits", json::array()}, {"create_missing", "yes"}});
  ASSERT_TRUE(direct);
  EXPECT_EQ(json::parse(*direct->first_text())["error"]["reason"], "must be a boolean");
}

}  // namespace
}  // namespace tolvane::core::test
