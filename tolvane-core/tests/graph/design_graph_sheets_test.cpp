// The notes and labels of a design's sheets: gathering them from sheet text,
// the query_sheets answers, and the fill-once slot over the kicad-cli
// stand-in.
#include <gtest/gtest.h>

#include "../support/cli_support.hpp"
#include "../support/refusal_answer.hpp"
#include "../support/tool_call.hpp"
#include "../../src/tools/design_graph/tools.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/graph/sheets.hpp"
#include "tolvane_sexp/parser.hpp"

using namespace cli_test;
using namespace tolvane::core;
using tolvane::Result;
using tolvane::test::answer_of;

namespace {

fs::path design_fixtures() { return fs::path(TOLVANE_TEST_FIXTURES) / "design_graph"; }

// Parsing without exceptions gives a discarded value for bad JSON, and a result without text gives
// null, so a wrong answer fails the caller's check instead of throwing here.
json body_of(const CallToolResult& r) {
  const std::string* text = r.first_text();
  return text ? json::parse(*text, nullptr, false) : json();
}

// query_sheets as the tool reads its arguments.
Result<json> query_sheets_body(const DesignGraph& graph, const SheetItems& items, const json& args) {
  // A bad argument returns from this line, before any answer is built, so the caller sees argument
  // errors and answer errors through the same Result.
  TOLVANE_ASSIGN_OR_RETURN(auto query, design_graph::read_sheet_query(args));
  return design_graph::sheet_items_answer(graph, items, query);
}

// Adds one sheet to what the items already hold, so repeated calls build up a design. ASSERT_TRUE
// needs a void function and leaves only this helper, not the test that called it.
void collect(SheetItems& items, const std::string& text, const std::string& file) {
  auto tree = tolvane::sexp::sexp_parse_owned(text);
  ASSERT_TRUE(tree) << tree.error().message();
  collect_sheet_items(items, tree->root(), file);
}

// Balanced forms without the enclosing kicad_sch, so they can be wrapped into a sheet of their own
// or inserted into an existing one. The blank text, the empty company and the empty comment must
// give no notes, while the label with an empty name must still be counted. The title repeats the
// first text to show that equal words become one note.
constexpr const char* kRootItems = R"(	(text "Check 3V3 ripple"
		(exclude_from_sim no)
		(at 50 50 0)
	)
	(text "   ")
	(text_box "Fit R2 only for rev B"
		(at 10 10 0)
	)
	(title_block
		(title "Check 3V3 ripple")
		(date "2026-02-03")
		(rev "B")
		(company "")
		(comment 1 "")
		(comment 2 "Reviewed")
	)
	(global_label "PWR_EN" (shape input) (at 1 1 0))
	(global_label "PWR_EN" (shape input) (at 2 1 0))
	(global_label "PWR_EN" (shape input) (at 3 1 0))
	(label "" (at 4 1 0))
	(label "VCC" (at 5 1 0))
)";

SheetItems sample() {
  SheetItems items;
  // Nothing inside a placed symbol is a note.
  collect(items, std::string("(kicad_sch\n\t(symbol (lib_id \"Device:R\") (text \"not a note\"))\n") + kRootItems + ")",
          "board.kicad_sch");
  // The second sheet repeats the title, PWR_EN and VCC of the first, so merging across files
  // shows. VCC appears here both as a label and as a hierarchical label, which must stay apart.
  collect(items,
          "(kicad_sch\n\t(title_block (title \"Check 3V3 ripple\"))\n\t(global_label \"PWR_EN\" (at 1 1 0))\n"
          "\t(hierarchical_label \"VCC\" (at 1 1 0))\n\t(label \"VCC\")\n\t(text \"EN_PWR pulled up\")\n)",
          "sub/power.kicad_sch");
  return items;
}

// Has no parts or nets; what the answers list comes from the SheetItems passed beside it.
std::shared_ptr<DesignGraph> bare_graph() {
  auto g = std::make_shared<DesignGraph>();
  g->design_hash = std::string(64, '0');
  return g;
}

}  // namespace

TEST(SheetItems, NotesAndLabelsOfTheSheets) {
  SheetItems items = sample();
  EXPECT_EQ(items.sheets, 2u);
  std::vector<std::string> notes;
  // Notes are keyed by their text and come out sorted by it. The date isn't among them, and the
  // title shared by both sheets appears once.
  for (const auto& [text, note] : items.notes) notes.push_back(text);
  EXPECT_EQ(notes, (std::vector<std::string>{"B", "Check 3V3 ripple", "EN_PWR pulled up", "Fit R2 only for rev B",
                                             "Reviewed"}));
  const SheetNote& check = items.notes.at("Check 3V3 ripple");
  // One note gathers each kind and each file its words were found in: text and title on the board
  // sheet, title again on the power sheet.
  EXPECT_EQ(check.kinds, (std::set<std::string>{"text", "title"}));
  EXPECT_EQ(check.files, (std::set<std::string>{"board.kicad_sch", "sub/power.kicad_sch"}));
  EXPECT_EQ(items.notes.at("Reviewed").kinds, std::set<std::string>{"comment"});
  EXPECT_EQ(items.notes.at("B").kinds, std::set<std::string>{"rev"});
  // A label's key is its name with its kind, and its value counts placements per file. A missing
  // key makes at() throw, which fails the test.
  auto label = [&](const char* name, const char* kind) { return items.labels.at({name, kind}); };
  EXPECT_EQ(label("PWR_EN", "global_label"),
            (std::map<std::string, std::size_t>{{"board.kicad_sch", 3}, {"sub/power.kicad_sch", 1}}));
  EXPECT_EQ(label("", "label"), (std::map<std::string, std::size_t>{{"board.kicad_sch", 1}}));
  // Two files hold the VCC label, so the map has two entries; the hierarchical label has its own
  // key and one file.
  EXPECT_EQ(label("VCC", "label").size(), 2u);
  EXPECT_EQ(label("VCC", "hierarchical_label").size(), 1u);
}

TEST(SheetItems, TheAnswers) {
  SheetItems items = sample();
  auto g = bare_graph();
  // EXPECT is used because a lambda that returns a value can't use ASSERT. The fallback return
  // keeps a failed check from reading a result that isn't there.
  auto answer = [&](json args) {
    auto a = query_sheets_body(*g, items, args);
    EXPECT_TRUE(a) << args.dump();
    return a ? *a : json();
  };
  auto refusal = [&](json args) {
    auto a = query_sheets_body(*g, items, args);
    EXPECT_FALSE(a) << args.dump();
    return a ? std::string() : body_of(answer_of(a.error()))["message"].get<std::string>();
  };
  json counts = answer(json::object());
  EXPECT_EQ(counts["sheets"], 2);
  EXPECT_EQ(counts["notes"], 5);
  // Labels are counted by placement, not by name: PWR_EN gives 3 + 1 = 4 global labels, and the
  // plain labels are the empty one and a VCC on each sheet, 3 in all.
  EXPECT_EQ(counts["labels"], (json{{"global_label", 4}, {"hierarchical_label", 1}, {"label", 3}}));
  EXPECT_EQ(counts["connectivity_source"], "kicad_netlist");
  EXPECT_EQ(answer(json::object())["labels"].is_object(), true);

  json notes = answer({{"what", "notes"}, {"detail", true}});
  EXPECT_EQ(notes["match_count"], 5);
  EXPECT_EQ(notes["notes_are"], "The designer's own words on the sheets. KiCad doesn't check them.");
  EXPECT_EQ(notes["columns"], json::parse(R"(["text","kind","files"])"));
  // Rows follow the text order, so B is row 0 and this one row 1. The kinds are joined into one
  // string, while the files stay an array.
  EXPECT_EQ(notes["lines"][1],
            json::parse(R"(["Check 3V3 ripple","text,title",["board.kicad_sch","sub/power.kicad_sch"]])"));
  EXPECT_EQ(answer({{"what", "notes"}, {"text", "pwr*"}})["match_count"], 0);  // EN_PWR... does not start with it
  EXPECT_EQ(answer({{"what", "notes"}, {"text", "EN"}})["match_count"], 1);

  json labels = answer({{"what", "labels"}, {"detail", true}, {"text", "*_en"}});
  EXPECT_EQ(labels["match_count"], 1);
  EXPECT_EQ(labels["lines"], json::parse(R"([["PWR_EN","global_label",{"board.kicad_sch":3,"sub/power.kicad_sch":1}]])"));
  EXPECT_EQ(answer({{"what", "labels"}, {"text", "pwr*"}})["match_count"], 1);
  // A match is a name with its kind, so the three placements of VCC make two matches, label and
  // hierarchical_label.
  EXPECT_EQ(answer({{"what", "labels"}, {"text", "vcc"}})["match_count"], 2);
  EXPECT_FALSE(answer({{"what", "labels"}}).contains("lines"));
  // The sample has four label rows: PWR_EN, the empty name, and VCC under two kinds. Offset 4 is
  // therefore just past the end, which gives an empty page without next_offset rather than a
  // refusal.
  json past = answer({{"what", "labels"}, {"detail", true}, {"offset", 4}});
  EXPECT_EQ(past["lines"], json::array());
  EXPECT_FALSE(past.contains("next_offset"));

  // Without 'what' only the counts can be given, so either 'detail' or 'text' makes it required.
  EXPECT_EQ(refusal({{"detail", true}}), "Argument 'what' is invalid: must be notes or labels when listing or searching");
  EXPECT_EQ(refusal({{"text", "x"}}), "Argument 'what' is invalid: must be notes or labels when listing or searching");
  EXPECT_EQ(refusal({{"what", "Notes"}}), "Argument 'what' is invalid: must be notes or labels");
  // With two bad arguments the order of the checks decides the message: offset comes before the
  // type of detail, and that before the value of what.
  EXPECT_EQ(refusal({{"what", "Notes"}, {"detail", "yes"}}), "Argument 'detail' must be a boolean");
  EXPECT_EQ(refusal({{"detail", "yes"}, {"offset", -1}}), "Argument 'offset' is invalid: must be a non-negative integer");

  SheetItems empty;
  empty.sheets = 3;
  auto none = query_sheets_body(*g, empty, json::object());
  ASSERT_TRUE(none);
  // With nothing to count, labels is still an object, not null.
  EXPECT_EQ((*none)["labels"], json::object());
  EXPECT_EQ((*none)["notes"], 0);
}

TEST(SheetItems, LongNotesPageWithinTheBudget) {
  SheetItems items;
  // Notes with equal text merge, and the letters repeat after 26, so the number at the end keeps
  // all 30 apart. At about 400 characters each they come to some 12,000, which can't fit one page
  // of 6000.
  for (int i = 0; i < 30; ++i) add_sheet_note(items, "text", std::string(400, 'a' + i % 26) + std::to_string(i), "a.kicad_sch");
  // This note is over the budget by itself. It sorts last, after the shorter run of z's that ends
  // in 25, and must still be handed out.
  add_sheet_note(items, "text", std::string(7000, 'z'), "a.kicad_sch");
  auto g = bare_graph();
  std::size_t seen = 0;
  json page = *query_sheets_body(*g, items, {{"what", "notes"}, {"detail", true}});
  for (;;) {
    const std::size_t rows = page["lines"].size();
    // Each page has to bring at least one row, or the offset would stand still and this loop
    // wouldn't end.
    ASSERT_GE(rows, 1u);
    // A page with a single row may exceed the budget, since a row that is too long would otherwise
    // never be delivered.
    if (rows > 1) {
      EXPECT_LE(compact(page).size(), 6000u);
    }
    seen += rows;
    if (!page.contains("next_offset")) break;
    page = *query_sheets_body(*g, items, {{"what", "notes"}, {"detail", true}, {"offset", page["next_offset"]}});
  }
  // 30 + 1 rows in total: no page boundary drops or repeats a note.
  EXPECT_EQ(seen, 31u);
}

namespace {

class QuerySheets : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests rewrite sheets, so they work on a copy and the fixture folder stays as it is.
    fs::copy(design_fixtures() / "project", proj_, fs::copy_options::recursive);
    std::string root = read_file(proj_ / "board.kicad_sch");
    // Inserting ahead of sheet_instances keeps the items inside the root's outer list. If that
    // text weren't found, insert would throw and the test would fail here.
    root.insert(root.find("\t(sheet_instances"), kRootItems);
    write_file(proj_ / "board.kicad_sch", root);
    tools_.context().options.kicad_cli = standin();
  }
  // The answer of query_sheets asked from the power sheet.
  json query(json args) {
    // Asking from a sub-sheet must still answer for the whole design: the counts below include the
    // root's notes.
    args["schematic"] = (proj_ / "power.kicad_sch").string();
    return tools_.ok("query_sheets", std::move(args));
  }

  // Both netlist formats come from fixed fixture files, so editing a sheet in a test changes the
  // sheet text but not the netlist.
  Scenario scenario_{json{{"netlist",
                           {{"kicadsexpr", {{"content", {{"fixture", (design_fixtures() / "board.net").string()}}}}},
                            {"kicadxml", {{"content", {{"fixture", (design_fixtures() / "board.xml").string()}}}}}}}}};
  tolvane::test::IsolatedState state_;
  TempFolder dir_;
  // Members are built in the order they are declared, so dir_ has to stay above this line.
  fs::path proj_ = dir_ / "proj";
  tolvane::test::ToolCall tools_{{"design_graph"}};
};

}  // namespace

TEST_F(QuerySheets, ReadsTheSheetsOncePerGraph) {
  // `text` without `what` passes the schema; the answer refuses it.
  CallToolResult searched =
      tools_.call("query_sheets", {{"schematic", (proj_ / "board.kicad_sch").string()}, {"text", "x"}});
  ASSERT_TRUE(searched.is_error);
  EXPECT_EQ(body_of(searched)["message"],
            "Argument 'what' is invalid: must be notes or labels when listing or searching");

  // The four notes are those of kRootItems: the shared text and title, the text box, the revision
  // and the second comment. Its three PWR_EN labels are the global ones.
  json counts = query(json::object());
  EXPECT_EQ(counts["sheets"], 2);
  EXPECT_EQ(counts["notes"], 4);
  EXPECT_EQ(counts["labels"]["global_label"], 3);
  json labels = query({{"what", "labels"}, {"detail", true}, {"text", "sw"}});
  EXPECT_EQ(labels["lines"], json::parse(R"([["SW","label",{"power.kicad_sch":1}]])"));

  auto load = open_design_graph(tools_.context(), (proj_ / "board.kicad_sch").string());
  ASSERT_TRUE(load);
  auto first = load_sheet_items(*load->graph);
  ASSERT_TRUE(first);
  EXPECT_EQ(*load_sheet_items(*load->graph), *first);  // the same items: nothing read again

  // A saved sheet makes a new graph, which reads every sheet again.
  std::string power = read_file(proj_ / "power.kicad_sch");
  // The last parenthesis closes the sheet, so the new text goes in just before it. The count then
  // rises from 4 to 5.
  power.insert(power.rfind(')'), "\t(text \"New note\")\n");
  write_file(proj_ / "power.kicad_sch", power);
  EXPECT_EQ(query(json::object())["notes"], 5);

  // Sheets that changed after the graph was built: nothing is stored.
  power.insert(power.rfind(')'), "\t(text \"Another note\")\n");
  // This save gives the next open a new graph whose sheet items haven't been loaded; a graph that
  // already held them could answer without reading the files.
  write_file(proj_ / "power.kicad_sch", power);
  auto built = open_design_graph(tools_.context(), (proj_ / "board.kicad_sch").string());
  ASSERT_TRUE(built);
  // One added newline changes nothing in the sheet's meaning, yet it is enough to count as a
  // change since the graph was built.
  write_file(proj_ / "power.kicad_sch", power + "\n");
  auto stale = load_sheet_items(*built->graph);
  ASSERT_FALSE(stale);
  EXPECT_EQ(body_of(answer_of(stale.error()))["message"],
            (proj_ / "board.kicad_sch").string() +
                " changed while the sheets were read, so the result can't be trusted. Retry once the files stop "
                "changing.");
  // The slot stays empty after the refusal, so a failed read isn't kept as the graph's answer.
  EXPECT_FALSE(built->graph->sheet_items.get());

  // A sheet that no longer parses.
  auto again = open_design_graph(tools_.context(), (proj_ / "board.kicad_sch").string());
  ASSERT_TRUE(again);
  // The list is never closed. This file has also changed since the graph was opened, but the
  // message checked below is the one about reading it, and it names the power sheet rather than
  // the root.
  write_file(proj_ / "power.kicad_sch", "(kicad_sch");
  auto unreadable = load_sheet_items(*again->graph);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(answer_of(unreadable.error()).first_text()->starts_with((proj_ / "power.kicad_sch").string() + " couldn't be read: "))
      << *answer_of(unreadable.error()).first_text();
}
