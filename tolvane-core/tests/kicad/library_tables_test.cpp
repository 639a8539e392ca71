// Library tables and path variables: reading tables the way KiCad lays them
// out, broken and nested entries, and where a uri leads.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "../support/library_support.hpp"
#include "tolvane_core/kicad/library/lib_tables.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"

using namespace library_test;
using namespace tolvane::core;
using tolvane::core::json;

namespace {

// Keeps the order of the entries, so a single comparison with a literal list checks which rows
// were read, how many, and in what order. Each entry must hold a string under "nickname".
std::vector<std::string> nicknames(const std::vector<LibTableEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e["nickname"].get<std::string>());
  return out;
}

std::string path_of(const LibTableEntry& e) { return e.contains("path") ? e["path"].get<std::string>() : "<none>"; }

// Where the table's one row with this uri leads: its "path", as a table read
// from `table_folder` (the folder ${KIPRJMOD} stands for) gives it.
std::string expanded(std::string_view uri, const std::optional<fs::path>& table_folder) {
  // The uri goes through sexp_quote_string, so backslashes and quotes in a test's uri reach the
  // reader as characters of the value instead of breaking the table's text.
  auto rows = read_lib_table_rows("(fp_lib_table\n\t(lib (name \"x\")(type \"KiCad\")(uri " +
                                      tolvane::core::sexp_quote_string(uri) + ")(options \"\")(descr \"\"))\n)\n",
                                  0, table_folder);
  // A count other than one comes back as text such as "<0 rows>". It matches no expected path, so
  // the failing check shows the count, and rows[0] is not touched when the list is empty.
  if (rows.size() != 1) return "<" + std::to_string(rows.size()) + " rows>";
  return path_of(rows[0]);
}
std::string none() { return "<none>"; }
std::string shown(const fs::path& p) { return tolvane::test::shown_path(p); }

}  // namespace

TEST(LibTableRows, EntriesAreCutFromTheRawText) {
  cli_test::LogCapture log;
  EXPECT_TRUE(read_lib_table_rows("", 0, std::nullopt).empty());
  EXPECT_TRUE(read_lib_table_rows("(fp_lib_table\n\t(version 7)\n)\n", 0, std::nullopt).empty());
  // Having no rows is a normal state: neither empty text nor a table that holds just its version
  // may warn.
  EXPECT_TRUE(log.lines_with("WARN").empty()) << log.sink;

  // The keys as a tool result shows them; the path is set although no such folder exists.
  auto one = read_lib_table_rows(
      "(fp_lib_table\n\t(lib (name \"A\")(type \"KiCad\")(uri \"D:/libs/A.pretty\")(options \"\")(descr \"first\"))\n)",
      0, std::nullopt);
  ASSERT_EQ(one.size(), 1u);
  // The whole dump is compared, so a surplus key fails as well: the row's "options" value must not
  // turn up in the entry. The uri stays as written, while the path is given in its displayed form.
  EXPECT_EQ(one[0].dump(),
            R"({"description":"first","nickname":"A","path":")" + tolvane::test::json_path_text("D:/libs/A.pretty") +
                R"(","type":"KiCad","uri":"D:/libs/A.pretty"})");

  // Each row tries one way to mislead a scan for "(lib". B holds such text inside a quoted string,
  // "library" and "lib_x" merely begin with the same letters, and C has unquoted values. Broken
  // has a form feed between its children, D has a list where the uri's value belongs, and the last
  // row lacks its closing parenthesis. B, C and D must survive, which also shows that a row that
  // does not parse leaves the rows after it readable.
  const std::string tricky =
      "(sym_lib_table\n"
      "\t(lib (name \"B\")(type \"KiCad\")(uri \"/b.kicad_sym\")(options \"\")(descr \"holds (lib (name X) in text\"))\n"
      "\t(library (name \"NotOne\"))\n"
      "\t(lib_x (name \"NorThis\"))\n"
      "\t(lib (name C)(uri /c.kicad_sym)(type KiCad))\n"
      "\t(lib (name \"Broken\")\f(uri \"/x\"))\n"
      "\t(lib (name \"D\")(uri (nested list))(type \"KiCad\"))\n"
      "\t(lib (name \"Unclosed\")(uri \"/u\")\n";
  auto rows = read_lib_table_rows(tricky, 0, std::nullopt);
  EXPECT_EQ(nicknames(rows), (std::vector<std::string>{"B", "C", "D"}));
  EXPECT_EQ(rows[0]["description"], "holds (lib (name X) in text");
  EXPECT_EQ(rows[1]["description"], "") << "no descr child reads as empty";
  EXPECT_EQ(rows[2]["uri"], "") << "a list in place of the value reads as empty";
  EXPECT_FALSE(rows[2].contains("path"));
  // The offset in the warning is that of the row's opening parenthesis in the full text. Searching
  // for it here keeps the check right when rows above it are edited.
  std::string broken_at = std::to_string(tricky.find("(lib (name \"Broken\""));
  EXPECT_EQ(log.lines_with("lib-table entry at byte " + broken_at + " does not parse — skipped").size(), 1u) << log.sink;
  EXPECT_EQ(log.lines_with("WARN").size(), 1u) << "the unclosed entry is dropped silently\n" << log.sink;
}

TEST(LibTableFile, KicadLayoutWithProjectVariableAndNestedTable) {
  // The fixtures are copied into a temporary project because ${KIPRJMOD} stands for the folder of
  // the table being read. The libraries expected to resolve are then created around them, and
  // Gone.pretty is left out on purpose.
  KicadConfig k;
  fs::path project = k.folder("proj");
  fs::copy(library_fixtures() / "fp-lib-table", project / "fp-lib-table");
  fs::create_directories(project / "tables");
  fs::copy(library_fixtures() / "tables/fp-lib-table", project / "tables/fp-lib-table");
  fs::create_directories(project / "Local.pretty");
  fs::create_directories(project / "Team.pretty");
  fs::path stock = k.folder("stock/footprints");
  fs::create_directories(stock / "Resistor_SMD.pretty");
  k.set("KICAD10_FOOTPRINT_DIR", stock);

  auto entries = parse_lib_table_file(project / "fp-lib-table");
  ASSERT_TRUE(entries) << entries.error().message();
  // The nested table's entries take the place of its "Table" entry.
  EXPECT_EQ(nicknames(*entries), (std::vector<std::string>{"Resistor_SMD", "Local", "Gone", "Team"}));
  EXPECT_EQ(path_of((*entries)[0]), tolvane::test::shown_path(stock / "Resistor_SMD.pretty"));
  EXPECT_EQ(path_of((*entries)[1]), tolvane::test::shown_path(project / "Local.pretty"));
  EXPECT_EQ(path_of((*entries)[2]), "<none>");
  // The uri is kept as written even when it leads to no folder, so a caller can still show what
  // the table asked for.
  EXPECT_EQ((*entries)[2]["uri"], "${KIPRJMOD}/gone.pretty");
  EXPECT_EQ(path_of((*entries)[3]), tolvane::test::shown_path(project / "Team.pretty"))
      << "${KIPRJMOD} of a nested table is the folder of the table first asked for";
  EXPECT_EQ((*entries)[0]["description"], "Resistor SMD chip packages");
}

// The two libraries are placed so that the wrong reading swaps the results: if ${KIPRJMOD} meant
// the nested table's folder proj/sub, There would get a path and Here would not.
TEST(LibTableFile, KiprjmodInANestedTableIsTheFirstTablesFolder) {
  KicadConfig k;
  fs::path project = k.folder("proj");
  k.file("proj/fp-lib-table", fp_table(lib_line("Sub", "${KIPRJMOD}/sub/fp-lib-table", "Table")));
  k.file("proj/sub/fp-lib-table", fp_table(lib_line("Here", "${KIPRJMOD}/Here.pretty") +
                                           lib_line("There", "${KIPRJMOD}/There.pretty")));
  k.folder("proj/Here.pretty");
  k.folder("proj/sub/There.pretty");  // beside the nested table only
  auto entries = parse_lib_table_file(project / "fp-lib-table");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(path_of((*entries)[0]), tolvane::test::shown_path(project / "Here.pretty"));
  EXPECT_EQ(path_of((*entries)[1]), "<none>");
}

TEST(LibTableFile, ASelfReferencingTableStopsAtDepthFour) {
  KicadConfig k;
  cli_test::LogCapture log;
  // Plain stands before Self, so each reading of the file adds one Plain and then follows the
  // reference back to the same file.
  fs::path table = k.file("proj/sym-lib-table", sym_table(lib_line("Plain", "/libs/Plain.kicad_sym") +
                                                         lib_line("Self", "${KIPRJMOD}/sym-lib-table", "Table")));
  auto entries = parse_lib_table_file(table);
  ASSERT_TRUE(entries);
  // The file asked for is depth 0 and four references are followed, which makes 1 + 4 = 5 readings
  // and five entries called Plain. Without the limit the recursion would not end.
  EXPECT_EQ(nicknames(*entries), std::vector<std::string>(5, "Plain")) << "depths 0 to 4 are read";
  // One warning is enough: the reading at depth 4 is the one whose Self row is refused, and the
  // four above it were followed.
  EXPECT_EQ(log.lines_with("lib-table nesting deeper than 4 levels at '${KIPRJMOD}/sym-lib-table' — not followed").size(),
            1u)
      << log.sink;
}

TEST(LibTableFile, UnreadableNestedTablesAndFilesAreSkippedOrReported) {
  KicadConfig k;
  cli_test::LogCapture log;
  // Two ways for a nested table to fail: the first uri names a file that is not there, the second
  // leads to the project folder itself, which exists but cannot be read as a file. Kept comes
  // last, so it also shows that reading goes on after both.
  fs::path table = k.file("proj/fp-lib-table", fp_table(lib_line("Nowhere", "${KIPRJMOD}/none/fp-lib-table", "Table") +
                                                        lib_line("Folder", "${KIPRJMOD}", "Table") +
                                                        lib_line("Kept", "/kept.pretty")));
  auto entries = parse_lib_table_file(table);
  // A nested table that fails costs its own rows and a warning; the result for the outer table is
  // still a success.
  ASSERT_TRUE(entries);
  EXPECT_EQ(nicknames(*entries), std::vector<std::string>{"Kept"});
  EXPECT_EQ(log.lines_with("nested lib-table '${KIPRJMOD}/none/fp-lib-table' could not be read").size(), 1u);
  EXPECT_EQ(log.lines_with("nested lib-table '${KIPRJMOD}' could not be read").size(), 1u) << log.sink;

  // A project table that does not exist offers nothing, silently.
  auto missing = parse_lib_table_file(k / "proj/nothing/fp-lib-table");
  // Compare the nested row above: there a missing file is worth a warning because a table names
  // it, while a missing first table is simply an empty result.
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  // A table that is a folder, or not UTF-8, is an error naming the path and the system's text.
  fs::path folder = k.folder("config/kicad/10.0/fp-lib-table");
  auto as_folder = parse_lib_table_file(folder);
  ASSERT_FALSE(as_folder);
  EXPECT_EQ(as_folder.error().message(), "Cannot read lib-table " + tolvane::test::shown_path(folder) + ": " + std::strerror(EISDIR) +
                                             " (os error " + std::to_string(EISDIR) + ")");
  // In Latin-1 the byte E9 is a letter, but in UTF-8 it opens a three-byte sequence, and the quote
  // after it cannot continue one. The text is refused as a whole, not row by row.
  fs::path latin1 = k.file("proj/sym-lib-table", "(sym_lib_table (lib (name \"\xE9\")))");
  auto bad_text = parse_lib_table_file(latin1);
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().message(), "Cannot read lib-table " + tolvane::test::shown_path(latin1) + ": stream did not contain valid UTF-8");

  // read_lib_table turns the error into a warning and no entries.
  log.sink.clear();
  // The log was emptied just before, so the single line counted next must come from this call and
  // not from the nested tables above.
  EXPECT_TRUE(read_lib_table(folder).empty());
  EXPECT_EQ(log.lines_with("Cannot read lib-table " + tolvane::test::shown_path(folder)).size(), 1u) << log.sink;
}

TEST(LibTableRowPaths, PlainPathsAndTheProjectFolder) {
  KicadConfig k;
  fs::path project = k.folder("proj");
  // An empty uri gives no path at all, not the project folder.
  EXPECT_EQ(expanded("", project), none());
  EXPECT_EQ(expanded("libs/x.pretty", project), shown(fs::path("libs/x.pretty"))) << "relative and unchecked";
  EXPECT_EQ(expanded("${KICAD9_FOOTPRINT_DIR/x.pretty", project), none()) << "no closing brace";

  EXPECT_EQ(expanded("${KIPRJMOD}/mylib.pretty", project), none()) << "the folder must exist";
  k.folder("proj/mylib.pretty");
  EXPECT_EQ(expanded("${KIPRJMOD}/mylib.pretty", project), shown(project / "mylib.pretty"));
  // The C++ literal stands for two slashes and one backslash. Separators of either kind after the
  // variable are dropped, so the rest is joined below the folder instead of being taken as an
  // absolute path.
  EXPECT_EQ(expanded("${KIPRJMOD}//\\mylib.pretty", project), shown(project / "mylib.pretty"));
  EXPECT_EQ(expanded("${KIPRJMOD}", project), shown(project));

  // KIPRJMOD is the project folder alone, never the environment.
  k.set("KIPRJMOD", project);
  // The same uri resolved a moment ago with a table folder. Without one it leads nowhere, although
  // the environment now holds a KIPRJMOD that would fit.
  EXPECT_EQ(expanded("${KIPRJMOD}/mylib.pretty", std::nullopt), none());
  EXPECT_EQ(expanded("${KIPRJMOD}", std::nullopt), none());
}

TEST(LibTableRowPaths, EnvironmentThenKicadCommonThenStockRoots) {
  KicadConfig k;
  fs::path env_libs = k.folder("env_libs");
  fs::path common_libs = k.folder("common_libs");
  k.folder("common_libs/a.pretty");
  k.file("config/kicad/10.0/kicad_common.json",
         json{{"environment", {{"vars", {{"MYLIBS", common_libs.string()}, {"COUNT", 3}}}}}}.dump(1, '\t'));
  k.set("MYLIBS", env_libs);

  // The environment's folder lacks the library, so kicad_common.json's is taken.
  EXPECT_EQ(expanded("${MYLIBS}/a.pretty", std::nullopt), shown(common_libs / "a.pretty"));
  // Once the folder exists, the same uri leads to the environment's copy. The order is decided by
  // which candidate exists at the time of the lookup, not just by which source defines the
  // variable.
  k.folder("env_libs/a.pretty");
  EXPECT_EQ(expanded("${MYLIBS}/a.pretty", std::nullopt), shown(env_libs / "a.pretty"));
  EXPECT_EQ(expanded("${COUNT}/a.pretty", std::nullopt), none()) << "a number is no variable";
  // UNKNOWN_LIBS is defined in neither source, and its ending belongs to no kind of stock library,
  // so there are no roots left to search.
  EXPECT_EQ(expanded("${UNKNOWN_LIBS}/a.pretty", std::nullopt), none());

  // Only the leading reference is expanded.
  k.folder("env_libs/${B}/x");
  // The folder on disk is literally called ${B}. A second round of expansion would look for a
  // variable B and miss it.
  EXPECT_EQ(expanded("${MYLIBS}/${B}/x", std::nullopt), shown(env_libs / "${B}/x"));

  // A name known nowhere still finds its library under the stock roots of its suffix.
  fs::path first = k.folder("stock10/footprints");
  fs::path second = k.folder("stock9/footprints");
  k.folder("stock9/footprints/x.pretty");
  k.folder("stock9/symbols_by_mistake/x.pretty");
  // Both variables now act as footprint roots. The first folder stays empty, so a hit must come
  // from trying the next root after a miss.
  k.set("KICAD10_FOOTPRINT_DIR", first);
  k.set("KICAD9_FOOTPRINT_DIR", second);
  EXPECT_EQ(expanded("${MY_FOOTPRINT_DIR}/x.pretty", std::nullopt), shown(second / "x.pretty"));
  // The version in the variable's name does not restrict the search: a KICAD8 name is served from
  // the folder set for KICAD9.
  EXPECT_EQ(expanded("${KICAD8_FOOTPRINT_DIR}/x.pretty", std::nullopt), shown(second / "x.pretty"));
  EXPECT_EQ(expanded("${MY_SYMBOL_DIR}/x.pretty", std::nullopt), none()) << "another kind's roots";
  EXPECT_EQ(expanded("${my_footprint_dir}/x.pretty", std::nullopt), none()) << "case-sensitive suffix";
  k.set("KICAD10_3DMODEL_DIR", k.folder("models"));
  k.folder("models/R.3dshapes");
  // The same rule for 3D models: the uri asks for version 9 and the folder set for version 10
  // answers.
  EXPECT_EQ(expanded("${KICAD9_3DMODEL_DIR}/R.3dshapes", std::nullopt), shown(k / "models/R.3dshapes"));
}

TEST(KicadCommonVars, OnlyStringVariablesOfAWellFormedShallowFile) {
  // The number and the null are skipped one by one; they do not spoil the string beside them.
  EXPECT_EQ(kicad_common_path_vars(R"({"environment":{"vars":{"A":"/a","N":1,"Z":null}}})"),
            (std::map<std::string, std::string, std::less<>>{{"A", "/a"}}));
  // Text that is empty, cut short or of the wrong shape yields no variables and no exception. In
  // the last text A could be read before the stray comma, yet a file that is not well-formed JSON
  // counts for nothing.
  for (const char* text : {"", "{", "[]", R"({"environment":[]})", R"({"environment":{"vars":"x"}})",
                           R"({"environment":{"vars":{"A":"/a"}},})"})
    EXPECT_TRUE(kicad_common_path_vars(text).empty()) << text;

  // Deeper than the server's JSON readers allow: no variables, and no exhausted stack.
  std::string deep = R"({"environment":{"vars":{"A":"/a"}},"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(kicad_common_path_vars(deep).empty());
  // The outer object is one level and each bracket adds one, so the depth is brackets + 1. The
  // variables sit at level 3, which means the limit is about the file as a whole and not about
  // where they stand.
  auto nested = [](std::size_t brackets) {
    return R"({"environment":{"vars":{"A":"/a"}},"x":)" + std::string(brackets, '[') + std::string(brackets, ']') + "}";
  };
  EXPECT_EQ(kicad_common_path_vars(nested(127)).size(), 1u) << "128 levels with the outer object";
  EXPECT_TRUE(kicad_common_path_vars(nested(128)).empty()) << "129 levels";

  KicadConfig k;
  fs::path libs = k.folder("libs");
  k.folder("libs/a.pretty");
  // The environment is asked before kicad_common.json, so an A defined there could answer in place
  // of the file this part is about.
  k.set("A", nullptr);
  auto common = [&](std::size_t brackets) {
    return R"({"environment":{"vars":{"A":")" + tolvane::test::json_path_text(libs) + R"("}},"x":)" + std::string(brackets, '[') +
           std::string(brackets, ']') + "}";
  };
  k.file("config/kicad/10.0/kicad_common.json", common(10));
  EXPECT_EQ(expanded("${A}/a.pretty", std::nullopt), shown(libs / "a.pretty"));
  // The same file is rewritten and the next lookup already sees the change, so settings may be
  // shared within one table's reading but must not be kept for later ones.
  k.file("config/kicad/10.0/kicad_common.json", common(100000));
  EXPECT_EQ(expanded("${A}/a.pretty", std::nullopt), none());
}

// A table of KiCad's stock libraries names each through a variable the
// environment may not hold: KiCad's settings file is read once for the whole
// table and the table it names, not once per row.
TEST(KicadCommonVars, ReadOnceForAWholeTable) {
  KicadConfig k;
  fs::path libs = k.folder("libs");
  std::string rows, nested_rows;
  for (int i = 0; i < 155; ++i) {
    const std::string name = "L" + std::to_string(i);
    // A path that begins with a variable is given just when its target exists, so each library
    // needs a file.
    k.file("libs/" + name + ".kicad_sym");
    rows += lib_line(name, "${MY_SYMBOLS}/" + name + ".kicad_sym");
    nested_rows += lib_line("N" + name, "${MY_SYMBOLS}/" + name + ".kicad_sym");
  }
  k.file("nested/sym-lib-table", sym_table(nested_rows));
  // The row for the nested table depends on a settings variable as well, and it comes last. The
  // outer rows therefore take indexes 0 to 154 and the nested ones 155 to 309.
  rows += lib_line("Nested", "${MY_TABLES}/sym-lib-table", "Table");
  k.file("config/kicad/10.0/kicad_common.json",
         json{{"environment", {{"vars", {{"MY_SYMBOLS", libs.string()}, {"MY_TABLES", (k / "nested").string()}}}}}}
             .dump());
  const fs::path table = k.file("proj/sym-lib-table", sym_table(rows));

  // Counts by file name and then hands the call to the base class, so the reader still gets the
  // real contents.
  struct CountingFiles : tolvane::platform::FileSystem {
    int settings_opened = 0;
    tolvane::platform::SysResult<tolvane::platform::FileHandle> open(const fs::path& path, tolvane::platform::OpenMode mode,
                                                                     fs::perms permissions) override {
      if (path.filename() == "kicad_common.json") ++settings_opened;
      return FileSystem::open(path, mode, permissions);
    }
  } files;
  // Put in place after the fixtures are written, so that opening the settings file for writing
  // cannot be counted. It is declared after files and so is destroyed first, while the object it
  // refers to still lives.
  tolvane::platform::ScopedFileSystem scoped(files);
  const auto entries = read_lib_table(table);
  ASSERT_EQ(entries.size(), 310u);
  EXPECT_EQ(path_of(entries[0]), tolvane::platform::display_path(libs / "L0.kicad_sym"));
  // Index 309 is 155 + 154, the nested row NL154, whose uri names the file of L154.
  EXPECT_EQ(path_of(entries[309]), tolvane::platform::display_path(libs / "L154.kicad_sym"));
  EXPECT_EQ(files.settings_opened, 1);
}

TEST(FirstExistingUnderRoots, FirstRootInListOrder) {
  KicadConfig k;
  fs::path a = k.folder("a"), b = k.folder("b"), c = k.folder("c");
  k.file("b/lib.kicad_sym");
  k.folder("c/lib.kicad_sym");
  // Root a has no such entry, b has it as a file and c as a folder. Swapping b and c changes the
  // answer, so the order of the list decides and not the kind of entry.
  EXPECT_EQ(first_existing_under_roots({a, b, c}, "lib.kicad_sym"), b / "lib.kicad_sym");
  EXPECT_EQ(first_existing_under_roots({a, c, b}, "lib.kicad_sym"), c / "lib.kicad_sym") << "a folder exists too";
  EXPECT_EQ(first_existing_under_roots({a}, "lib.kicad_sym"), std::nullopt);
  EXPECT_EQ(first_existing_under_roots({}, "lib.kicad_sym"), std::nullopt);
}
