// The library toolset's read-only tools through the tool-call pipeline, over
// a KiCad configuration folder and project folders of the test's own: the
// registered libraries of both tables, the symbols of one library file, the
// footprints of one folder, and the two name searches.
#include <gtest/gtest.h>

#include <algorithm>

#include "../../support/library_support.hpp"
#include "../../support/tool_call.hpp"

using namespace library_test;
using namespace tolvane::core;

namespace {

// Members are built in declaration order, so the configuration folder exists before the tool
// caller, and they are torn down in reverse. Tests create their tables after that, inside the
// body, so each call has to read the tables as they are at that moment.
class LibraryTools : public ::testing::Test {
 protected:

  // Reduces the rows to one field while keeping their order and duplicates, so one comparison
  // checks the order, the repeats and the number of rows. Each row must hold the key as a string;
  // the key is not looked for first.
  static std::vector<std::string> column(const json& rows, const char* key) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row[key].get<std::string>());
    return out;
  }

  // The configuration folder first: the calls read the tables it holds.
  KicadConfig k_;
  tolvane::test::ToolCall tools_{"library"};
};

// A symbol library text in KiCad's layout; each symbol carries a unit symbol
// `<name>_0_1` that must never be listed.
std::string symbol_library(const std::vector<std::string>& names) {
  // With no names the result is only the header and the closing parenthesis, which is still a
  // well-formed library; the empty-library case relies on that.
  std::string text = "(kicad_symbol_lib\n\t(version 20241209)\n\t(generator \"kicad_symbol_editor\")\n";
  // Names go between the quotes without escaping, so a name passed in must not contain a quote or
  // a backslash.
  for (const auto& name : names)
    text += "\t(symbol \"" + name + "\"\n\t\t(in_bom yes)\n\t\t(symbol \"" + name +
            "_0_1\"\n\t\t\t(rectangle\n\t\t\t\t(start -1 1)\n\t\t\t\t(end 1 -1)\n\t\t\t)\n\t\t)\n\t)\n";
  return text + ")\n";
}

}  // namespace

// Builds a global table of two entries and a project table of two, with the nickname Device in
// both, then narrows the listing by scope. Each table holds one entry whose file does not exist,
// so the counts also show that such entries are still listed.
TEST_F(LibraryTools, ListingShowsBothTablesWithTheirScope) {
  // Nothing anywhere: no libraries and no table read.
  for (const char* tool : {"list_symbol_libraries", "list_footprint_libraries"}) {
    CallToolResult r = tools_.call(tool, json::object());
    ASSERT_FALSE(r.is_error);
    // The whole text is compared, which also fixes the compact form and the key order. Having no
    // table is a success with empty lists, not an error.
    EXPECT_EQ(*r.first_text(), R"({"count":0,"libraries":[],"tables":[]})");
  }

  fs::path device = k_.file("libs/Device.kicad_sym", symbol_library({"R"}));
  k_.file("config/kicad/10.0/sym-lib-table",
          sym_table(lib_line("Device", device.string()) + lib_line("Shared", "/nowhere/Shared.kicad_sym")));
  fs::path project = k_.folder("proj");
  // Device is repeated here with another uri. The listing does not let the project's entry hide
  // the global one: both rows are expected, which makes 2 + 2 = 4.
  k_.file("proj/sym-lib-table", sym_table(lib_line("Local", "${KIPRJMOD}/local.kicad_sym") +
                                          lib_line("Device", "${KIPRJMOD}/gone.kicad_sym")));
  k_.file("proj/local.kicad_sym", symbol_library({"L"}));
  // The project file itself is never created. Its path only tells the tool which folder holds the
  // project table and what ${KIPRJMOD} stands for.
  const std::string pro = (project / "demo.kicad_pro").string();

  json all = tools_.ok("list_symbol_libraries", {{"project", pro}});
  EXPECT_EQ(all["count"], 4);
  // Global entries come first, then the project's, each group in the order of its table and not
  // sorted by nickname.
  EXPECT_EQ(column(all["libraries"], "nickname"), (std::vector<std::string>{"Device", "Shared", "Local", "Device"}));
  EXPECT_EQ(column(all["libraries"], "scope"), (std::vector<std::string>{"global", "global", "project", "project"}));
  // A row keeps both forms of the location: "uri" is the text from the table, "path" is the file
  // it leads to in its displayed form.
  EXPECT_EQ(all["libraries"][0].dump(),
            json({{"description", ""}, {"nickname", "Device"}, {"path", tolvane::test::shown_path(device)}, {"scope", "global"},
                  {"type", "KiCad"}, {"uri", device.string()}})
                .dump());
  EXPECT_EQ(all["libraries"][2]["path"], tolvane::test::shown_path(project / "local.kicad_sym"));
  // The key is left out altogether rather than set to null. Here ${KIPRJMOD} is known, but
  // gone.kicad_sym is not on disk.
  EXPECT_FALSE(all["libraries"][3].contains("path")) << "an unresolved uri has no path";

  // The same two tables are now read one at a time, so an entry that leaked from the other scope
  // would show up in these lists.
  json global = tools_.ok("list_symbol_libraries", {{"project", pro}, {"scope", "global"}});
  EXPECT_EQ(column(global["libraries"], "scope"), (std::vector<std::string>{"global", "global"}));
  json local = tools_.ok("list_symbol_libraries", {{"project", pro}, {"scope", "project"}});
  EXPECT_EQ(column(local["libraries"], "nickname"), (std::vector<std::string>{"Local", "Device"}));
  EXPECT_EQ(tools_.ok("list_symbol_libraries", {{"scope", "project"}})["count"], 0) << "no project, nothing to read";
  // Scope words are matched exactly. "Global" and "ALL" select neither table, and the answer is an
  // empty list rather than an error, although both tables have entries.
  EXPECT_EQ(tools_.ok("list_symbol_libraries", {{"project", pro}, {"scope", "Global"}})["count"], 0);
  EXPECT_EQ(tools_.ok("list_symbol_libraries", {{"project", pro}, {"scope", "ALL"}})["count"], 0);
  // The other tool reads the other table.
  EXPECT_EQ(tools_.ok("list_footprint_libraries", {{"project", pro}})["count"], 0);

  // A project folder given instead of the .kicad_pro: the table above it is read.
  k_.file("sym-lib-table", sym_table(lib_line("Above", "/a.kicad_sym")));
  // The trailing slash does not make proj itself the base: the lookup still goes one level up. So
  // Above is listed, and Local and Device from proj's own table are not.
  json above = tools_.ok("list_symbol_libraries", {{"project", project.string() + "/"}, {"scope", "project"}});
  EXPECT_EQ(column(above["libraries"], "nickname"), (std::vector<std::string>{"Above"}));
}

// Walks the fallback for the global table in two steps: first an older release's folder when the
// newer one has no table, then the template table when no release folder has one.
TEST_F(LibraryTools, TablesOfAnOlderReleaseOrKicadsTemplatesAreReadAndNamed) {
  fs::path device = k_.file("libs/Device.kicad_sym", symbol_library({"LED", "R"}));
  // What one run of another KiCad's kicad-cli leaves: an empty newer folder
  // (config() is the 10.0 one), beside the user's KiCad 9 tables.
  const fs::path nine = k_.file("config/kicad/9.0/sym-lib-table", sym_table(lib_line("Device", device.string())));
  json listed = tools_.ok("list_symbol_libraries", json::object());
  EXPECT_EQ(column(listed["libraries"], "nickname"), std::vector<std::string>{"Device"});
  // The answer names the table file that was really read, so a caller can see that the entries
  // came from the 9.0 folder.
  EXPECT_EQ(listed["tables"], json::array({{{"path", tolvane::test::shown_path(nine)}, {"scope", "global"}}}));
  // The search finds its table by the same fallback. Of LED and R only LED matches, which gives 1.
  EXPECT_EQ(tools_.ok("search_symbols", {{"query", "LED"}})["count"], 1);

  // No user table at all: KiCad's template table, as a fresh KiCad starts from it.
  fs::remove(nine);
  const fs::path templates = k_.folder("share/kicad/template");
  k_.file("share/kicad/template/sym-lib-table", sym_table(lib_line("Stock", device.string())));
  // Replaces where the global table is looked for: the base holds one folder per release, and the
  // template folders serve when none of those has a table.
  tolvane::core::KicadConfigSearch search;
  search.base = k_ / "config/kicad";
  search.template_dirs = {templates};
  tolvane::core::set_kicad_config_search_for_testing(search);
  json fresh = tools_.ok("list_symbol_libraries", json::object());
  json found = tools_.ok("search_symbols", {{"query", "LED"}});
  // The override lives outside the fixture, so it is taken back straight after the two calls and
  // before the checks. The answers are already stored in fresh and found.
  tolvane::core::set_kicad_config_search_for_testing(std::nullopt);
  EXPECT_EQ(column(fresh["libraries"], "nickname"), std::vector<std::string>{"Stock"});
  // Entries read from the template are still reported as global, because they act as the global
  // libraries; only the row under "tables" says "template".
  EXPECT_EQ(column(fresh["libraries"], "scope"), std::vector<std::string>{"global"});
  const json template_table = {{"path", tolvane::test::shown_path(templates / "sym-lib-table")}, {"scope", "template"}};
  EXPECT_EQ(fresh["tables"], json::array({template_table}));
  EXPECT_EQ(found["count"], 1);
  EXPECT_EQ(found["tables"], json::array({template_table}));
}

// "demo.kicad_pro" has no folder part, so the project folder has to come from the process's
// working folder.
TEST_F(LibraryTools, ListingABareProjectNameReadsTheWorkingFolder) {
  fs::path here = k_.folder("work");
  k_.file("work/fp-lib-table", fp_table(lib_line("Here", "${KIPRJMOD}/Here.pretty")));
  k_.folder("work/Here.pretty");
  // The working folder belongs to the whole process. It is put back before the first ASSERT, which
  // could leave the function early and keep later tests running in this folder.
  fs::path before = fs::current_path();
  fs::current_path(here);
  json listed = tools_.ok("list_footprint_libraries", {{"project", "demo.kicad_pro"}, {"scope", "project"}});
  fs::current_path(before);
  // Must stop the test on failure, since the next checks index the first row.
  ASSERT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["libraries"][0]["nickname"], "Here");
  EXPECT_EQ(listed["libraries"][0]["scope"], "project");
  // A path is present only if ${KIPRJMOD} was resolved to the working folder, where Here.pretty
  // exists.
  EXPECT_TRUE(listed["libraries"][0].contains("path"));
}

// Covers rows of type "Table", which point to another table instead of a library. Such a row is
// replaced by the entries of the table it names, so TeamTable itself is not in the expected list.
TEST_F(LibraryTools, ListingFollowsNestedTablesAndEndsASelfIncludingOne) {
  fs::path project = k_.folder("proj");
  k_.file("proj/team/fp-lib-table", fp_table(lib_line("Team", "${KIPRJMOD}/Team.pretty")));
  k_.folder("proj/Team.pretty");
  k_.file("proj/fp-lib-table", fp_table(lib_line("Own", "${KIPRJMOD}/Own.pretty") +
                                        lib_line("TeamTable", "${KIPRJMOD}/team/fp-lib-table", "Table")));
  json nested = tools_.ok("list_footprint_libraries", {{"project", (project / "p.kicad_pro").string()}});
  EXPECT_EQ(column(nested["libraries"], "nickname"), (std::vector<std::string>{"Own", "Team"}));
  EXPECT_EQ(column(nested["libraries"], "scope"), (std::vector<std::string>{"project", "project"}))
      << "a nested table's entries take the scope of the table asked for";

  // The global table names itself: the reader stops after a few levels instead of looping.
  fs::path self = k_.config() / "fp-lib-table";
  // Loop points back at this same file and comes before Plain. Each level that is read adds one
  // more Plain, so the count shows how deep the reader went.
  k_.file("config/kicad/10.0/fp-lib-table",
          fp_table(lib_line("Loop", self.string(), "Table") + lib_line("Plain", "/x.pretty")));
  json looped = tools_.ok("list_footprint_libraries", {{"scope", "global"}});
  // The two bounds leave the exact depth open. At least one row is required, since otherwise the
  // loop below would pass without checking anything.
  ASSERT_GE(looped["count"].get<int>(), 1);
  ASSERT_LE(looped["count"].get<int>(), 8);
  for (const auto& e : looped["libraries"]) {
    EXPECT_EQ(e["nickname"], "Plain");
    EXPECT_EQ(e["scope"], "global");
  }
}

TEST_F(LibraryTools, AnUnreadableGlobalTableIsTheAnswer) {
  // The path exists but cannot be read as a file. That is kept apart from an absent table, which
  // simply counts as empty.
  fs::create_directories(k_.config() / "sym-lib-table");  // a folder where the table belongs
  fs::path project = k_.folder("proj");
  k_.file("proj/sym-lib-table", sym_table(lib_line("Local", "/l.kicad_sym")));
  // Without a scope both tables are wanted, so the failure of the global one is the whole answer
  // and the good project table is not listed on its own.
  CallToolResult unreadable = tools_.call("list_symbol_libraries", {{"project", (project / "p.kicad_pro").string()}});
  EXPECT_TRUE(unreadable.is_error);
  EXPECT_EQ(*unreadable.first_text(), "Cannot read lib-table " + tolvane::test::shown_path(k_.config() / "sym-lib-table") + ": Is a directory (os error 21)");
  // The project table alone is still readable.
  EXPECT_EQ(tools_.ok("list_symbol_libraries", {{"project", (project / "p.kicad_pro").string()}, {"scope", "project"}})["count"],
            1);
}

TEST_F(LibraryTools, SymbolsOfOneLibraryAreSortedLimitedAndNeverUnits) {
  std::vector<std::string> names;
  // The names run from S1000 to S1149. All have the same width, so byte order equals number order
  // and index 99 must be S1099.
  for (int i = 0; i < 150; ++i) names.push_back("S" + std::to_string(1000 + i));
  fs::path big = k_.file("big.kicad_sym", symbol_library(names));

  json all = tools_.ok("list_symbols_in_library", {{"library_path", big.string()}});
  EXPECT_EQ(all["library"], big.string());
  // "count" is the number of symbols in the library, not the number returned: 150 against the 100
  // that the default limit lets through.
  EXPECT_EQ(all["count"], 150);
  EXPECT_EQ(all["truncated"], true);
  ASSERT_EQ(all["symbols"].size(), 100u);
  EXPECT_EQ(all["symbols"][0], "S1000");
  EXPECT_EQ(all["symbols"][99], "S1099");

  // Zero is a real limit here: no names come back, yet the count stays 150 and the list is marked
  // as cut.
  json none = tools_.ok("list_symbols_in_library", {{"library_path", big.string()}, {"limit", 0}});
  EXPECT_EQ(none["symbols"], json::array());
  EXPECT_EQ(none["truncated"], true);
  EXPECT_EQ(none["count"], 150);
  // A negative limit falls back to the default of 100.
  EXPECT_EQ(tools_.ok("list_symbols_in_library", {{"library_path", big.string()}, {"limit", -1}})["symbols"].size(), 100u);
  json wide = tools_.ok("list_symbols_in_library", {{"library_path", big.string()}, {"limit", 500}});
  EXPECT_EQ(wide["symbols"].size(), 150u);
  EXPECT_EQ(wide["truncated"], false);

  fs::path empty = k_.file("empty.kicad_sym", symbol_library({}));
  json nothing = tools_.ok("list_symbols_in_library", {{"library_path", empty.string()}, {"limit", 0}});
  // Truncated means that names were left out. With none to leave out it is false, even at limit 0.
  EXPECT_EQ(nothing["truncated"], false);
  EXPECT_EQ(nothing["count"], 0);

  // Twice defined names count once; capitals sort before small letters; units never appear.
  fs::path mixed = k_.file("mixed.kicad_sym", symbol_library({"b", "R", "a", "R", "C"}));
  // Five definitions with R given twice leave four names. In byte order C and R come before a and
  // b.
  json m = tools_.ok("list_symbols_in_library", {{"library_path", mixed.string()}});
  EXPECT_EQ(m["symbols"], json::array({"C", "R", "a", "b"}));
  EXPECT_EQ(m["count"], 4);
}

TEST_F(LibraryTools, SymbolsOfAnUnreadableOrBrokenLibraryFail) {
  fs::path missing = k_.root() / "missing.kicad_sym";
  // The reason quotes the path as it was given, followed by the system's error text.
  json body = tools_.refused("list_symbols_in_library", {{"library_path", missing.string()}});
  EXPECT_EQ(body["error"]["kind"], "handler_error");
  EXPECT_EQ(body["error"]["reason"],
            "Cannot read '" + missing.string() + "': No such file or directory (os error 2)");

  // Two parentheses are left open, so the file can be read but not parsed, which leads to a
  // different reason text than the absent file.
  fs::path broken = k_.file("broken.kicad_sym", "(kicad_symbol_lib (symbol \"R\"");
  json parse = tools_.refused("list_symbols_in_library", {{"library_path", broken.string()}});
  EXPECT_EQ(parse["error"]["kind"], "handler_error");
  // Only the start is fixed; what follows comes from the parser.
  EXPECT_TRUE(parse["error"]["reason"].get<std::string>().starts_with("failed to parse .kicad_sym library: "))
      << parse.dump();
}

TEST_F(LibraryTools, FootprintsOfOneFolder) {
  fs::path pretty = k_.folder("Package.pretty");
  // This file and the next differ only in the case of the extension and give one SOT-23 in the
  // list. A file system that ignores case holds them as one file, so the result is the same there.
  k_.file("Package.pretty/SOT-23.kicad_mod", "(footprint \"SOT-23\")\n");
  k_.file("Package.pretty/SOT-23.KICAD_MOD", "(footprint \"SOT-23\")\n");
  k_.file("Package.pretty/R_0402.kicad_mod", "(footprint \"R_0402\")\n");
  k_.file("Package.pretty/notes.txt", "notes\n");
  // Nothing stands before the extension, so the name is the empty string; it is listed and sorts
  // first.
  k_.file("Package.pretty/.kicad_mod", "");
  k_.folder("Package.pretty/Nested.kicad_mod");  // a folder named like a footprint still counts
  // Only direct entries of the folder count, so Deep is not expected below.
  k_.file("Package.pretty/sub/Deep.kicad_mod", "");

  json listed = tools_.ok("list_library_footprints", {{"library_path", pretty.string()}});
  EXPECT_EQ(listed.dump(), json({{"count", 4},
                                 {"footprints", {"", "Nested", "R_0402", "SOT-23"}},
                                 {"library", pretty.string()}})
                               .dump());

  fs::path empty = k_.folder("Empty.pretty");
  // json::array() is written out because an empty pair of braces would become null, and the answer
  // holds an empty array.
  EXPECT_EQ(*tools_.call("list_library_footprints", {{"library_path", empty.string()}}).first_text(),
            json({{"count", 0}, {"footprints", json::array()}, {"library", empty.string()}}).dump());

  // The first path is a file inside the folder, not a folder. The second is relative and is looked
  // up from the working folder, not beside the test's own folders.
  for (std::string given : {(pretty / "SOT-23.kicad_mod").string(), std::string("Package.pretty")}) {
    CallToolResult r = tools_.call("list_library_footprints", {{"library_path", given}});
    ASSERT_TRUE(r.is_error);
    EXPECT_EQ(*r.first_text(), "Not a directory: " + given) << "a path is used as given";
  }

  // A bare word is the nickname of a registered library: the global table's
  // entry is listed; a nickname no table knows is refused, naming those known.
  k_.file("config/kicad/10.0/fp-lib-table", fp_table(lib_line("my", pretty.string())));
  json by_nickname = tools_.ok("list_library_footprints", {{"library_path", "my"}});
  EXPECT_EQ(by_nickname["footprints"], listed["footprints"]) << by_nickname.dump();
  // The library field echoes the nickname the caller gave, not the folder it led to.
  EXPECT_EQ(by_nickname["library"], "my");
  CallToolResult unknown = tools_.call("list_library_footprints", {{"library_path", "Package"}});
  ASSERT_TRUE(unknown.is_error);
  EXPECT_EQ(*unknown.first_text(),
            "Not a directory, nor the nickname of a footprint library in the fp-lib-table or KiCad's own: Package "
            "(1 libraries known, e.g. my)");
}

// Symbol libraries for the searches: the global table lists A and a folder
// library; the project table lists A again and an entry that leads nowhere.
class LibrarySearch : public LibraryTools {
 protected:
  // A holds two names that contain "res" in some case, PRESET and Resistor, and B holds one, Pres.
  // The Dir and Broken entries are there to be passed over: neither may add a row or make a search
  // fail.
  void SetUp() override {
    LibraryTools::SetUp();
    a_ = k_.file("libs/A.kicad_sym", symbol_library({"Resistor", "R_Small", "PRESET", "Capacitor"}));
    b_ = k_.file("libs/B.kicad_sym", symbol_library({"Pres", "Zener"}));
    k_.folder("libs/Dir.kicad_symdir");
    k_.file("libs/Dir.kicad_symdir/Resistor.kicad_sym", symbol_library({"Resistor"}));
    // The broken file is written while the table's text is being put together, since k_.file
    // returns the path that its row needs.
    k_.file("config/kicad/10.0/sym-lib-table",
            sym_table(lib_line("A", a_.string()) + lib_line("Dir", (k_.root() / "libs/Dir.kicad_symdir").string()) +
                      lib_line("B", b_.string()) + lib_line("Broken", k_.file("libs/broken.kicad_sym", "(x").string())));
    project_ = k_.folder("proj");
    // The first entry uses a variable that is not defined, so it cannot be resolved; the walk must
    // go on to the A after it.
    k_.file("proj/sym-lib-table", sym_table(lib_line("Nowhere", "${NO_SUCH_VARIABLE_ANYWHERE}/x.kicad_sym") +
                                            lib_line("A", a_.string())));
  }
  fs::path a_, b_, project_;
};

TEST_F(LibrarySearch, SymbolsMatchByLowerCasedNameInWalkOrder) {
  // Both the query and the names are lower-cased for matching, and the answer echoes the lowered
  // query. The ids and names keep their own case.
  json found = tools_.ok("search_symbols", {{"query", "RES"}});
  EXPECT_EQ(found["query"], "res");
  EXPECT_EQ(column(found["results"], "id"), (std::vector<std::string>{"A:PRESET", "A:Resistor", "B:Pres"}));
  EXPECT_EQ(found["count"], 3);
  EXPECT_EQ(found["results"][0].dump(), R"({"id":"A:PRESET","library":"A","name":"PRESET"})");

  // The project's table adds its own entries; A, listed twice, is searched twice.
  json twice = tools_.ok("search_symbols", {{"query", "RES"}, {"project_dir", project_.string()}});
  // Three matches from the global table plus two from the second A give five. Rows are not merged
  // by nickname or by file.
  EXPECT_EQ(column(twice["results"], "id"),
            (std::vector<std::string>{"A:PRESET", "A:Resistor", "B:Pres", "A:PRESET", "A:Resistor"}));
  // The configured project folder stands in for a missing argument.
  tools_.context().options.project_dir = project_;
  // Five again, the same as with the argument, so the configured folder was used.
  EXPECT_EQ(tools_.ok("search_symbols", {{"query", "RES"}})["count"], 5);
  tools_.context().options.project_dir.reset();

  // An empty query is every name: each library's names in byte order, library after library.
  json every = tools_.ok("search_symbols", {{"query", ""}});
  // R_Small comes before Resistor because '_' has a lower byte value than 'e'. The order starts
  // afresh at B, so Pres follows Resistor.
  EXPECT_EQ(column(every["results"], "name"),
            (std::vector<std::string>{"Capacitor", "PRESET", "R_Small", "Resistor", "Pres", "Zener"}));
}

TEST_F(LibrarySearch, TheLimitIsTestedAfterEachMatch) {
  EXPECT_EQ(tools_.ok("search_symbols", {{"query", "res"}, {"limit", 1}})["results"].size(), 1u);
  EXPECT_EQ(tools_.ok("search_symbols", {{"query", "res"}, {"limit", 0}})["results"].size(), 1u)
      << "the first match is added before the limit is tested";
  // Three names match, so a limit of 2 really cuts the list.
  EXPECT_EQ(tools_.ok("search_symbols", {{"query", "res"}, {"limit", 2}})["results"].size(), 2u);

  // A negative limit, like an absent one, is 50.
  std::vector<std::string> many;
  for (int i = 0; i < 60; ++i) many.push_back("Part" + std::to_string(100 + i));
  // Replaces A in place, while the table still points to it. The next searches must read the new
  // content.
  k_.file("libs/A.kicad_sym", symbol_library(many));
  // 60 names match, so the count here is the number of rows returned, unlike
  // list_symbols_in_library, where it is the library's total.
  EXPECT_EQ(tools_.ok("search_symbols", {{"query", "part"}, {"limit", -1}})["count"], 50);
  EXPECT_EQ(tools_.ok("search_symbols", {{"query", "part"}})["count"], 50);
  EXPECT_EQ(tools_.ok("search_symbols", {{"query", "part"}, {"limit", 55}})["count"], 55);
}

TEST_F(LibraryTools, FootprintSearchListsFoldersAndEchoesTheQuery) {
  fs::path one = k_.folder("fp/One.pretty");
  // The footprint files are empty on purpose: the search goes by file names, so their content does
  // not matter.
  k_.file("fp/One.pretty/PRESET_Trimmer.kicad_mod", "");
  k_.file("fp/One.pretty/Resistor_0402.kicad_mod", "");
  k_.file("fp/One.pretty/R_Small.kicad_mod", "");
  k_.file("fp/One.pretty/SOT-23.kicad_mod", "");
  k_.file("fp/One.pretty/SOT-23.KICAD_MOD", "");
  k_.file("fp/One.pretty/notes.txt", "");
  k_.file("fp/One.pretty/.kicad_mod", "");
  fs::path project = k_.folder("proj");
  k_.file("proj/fp-lib-table", fp_table(lib_line("ProjectOnly", one.string())));
  // Gone cannot be resolved and Missing has no folder, and both are passed over. One and Again
  // share a folder, so each match is expected once under each nickname.
  k_.file("config/kicad/10.0/fp-lib-table",
          fp_table(lib_line("Gone", "${NO_SUCH_VARIABLE_ANYWHERE}/x.pretty") + lib_line("One", one.string()) +
                   lib_line("Missing", (k_.root() / "fp/Missing.pretty").string()) + lib_line("Again", one.string())));

  json found = tools_.ok("search_footprints", {{"query", "RES"}});
  EXPECT_EQ(found["query"], "RES") << "echoed as given";
  // Works on a sorted copy of the ids, while the check of the first row below uses the answer's
  // own order to see that One comes before Again.
  auto ids = column(found["results"], "id");
  std::sort(ids.begin(), ids.end());  // a folder is searched in the order the system lists it
  EXPECT_EQ(ids, (std::vector<std::string>{"Again:PRESET_Trimmer", "Again:Resistor_0402", "One:PRESET_Trimmer",
                                           "One:Resistor_0402"}));
  EXPECT_EQ(found["results"][0]["library"], "One") << "global table order";

  json sot = tools_.ok("search_footprints", {{"query", "sot"}});
  // The two SOT-23 files give one row for each library.
  EXPECT_EQ(column(sot["results"], "id"), (std::vector<std::string>{"One:SOT-23", "Again:SOT-23"}));

  json every = tools_.ok("search_footprints", {{"query", ""}, {"limit", 100}});
  // The five are PRESET_Trimmer, Resistor_0402, R_Small, SOT-23 and the empty name. notes.txt is
  // not one of them, and two listings make 10.
  EXPECT_EQ(every["count"], 10) << "five names in each listing of the folder, the empty one included";
  // As in the symbol search, the first match is added before the limit is looked at, so limit 0
  // still gives one row.
  EXPECT_EQ(tools_.ok("search_footprints", {{"query", ""}, {"limit", 0}})["count"], 1);
  EXPECT_EQ(tools_.ok("search_footprints", {{"query", ""}, {"limit", 3}})["count"], 3);

  // No global table: nothing is searched, not even a project table.
  fs::remove(k_.config() / "fp-lib-table");
  CallToolResult r = tools_.call("search_footprints", {{"query", "x"}});
  // The answer keeps its usual shape, and the empty "tables" shows that no table was read.
  EXPECT_EQ(*r.first_text(), R"({"count":0,"query":"x","results":[],"tables":[]})");
}
