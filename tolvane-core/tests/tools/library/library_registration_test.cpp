// Registering libraries in KiCad's tables through the tool-call pipeline:
// byte-exact goldens of every row of the insert/update decision in an LF,
// two-space table and a CR LF, tab table; new tables; the uri forms of a
// project library; root repair; and the guarded write's conflict and
// read-back outcomes.
#include <gtest/gtest.h>

#include "tolvane_core/kicad/chosen_kicad.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "../../support/library_support.hpp"
#include "../../support/test_support.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "../../../src/tools/library/registration.hpp"
#include "../../support/tool_call.hpp"
#include "../../support/refusal_answer.hpp"

using namespace library_test;
using namespace tolvane::core;
using namespace tolvane::core::library;
using cli_test::read_file;

namespace {

// A text as it stands inside a JSON string (a Windows path's '\' is doubled).
std::string registration_json_text(const std::string& text) {
  // dump() adds the escapes and a pair of quotes; the quotes are cut off so the text can be set
  // inside a larger JSON string. For example C:\a becomes C:\\a.
  const std::string quoted = nlohmann::json(text).dump();
  return quoted.substr(1, quoted.size() - 2);
}

// Gives each case a project folder, a KiCad configuration of its own and a tool caller. The hooks
// and the search override live outside the object, which is why TearDown has to reset them.
class Registration : public ::testing::Test {
 protected:
  static constexpr const char* kSymbolTool = "register_symbol_library";
  // No KiCad found and no template tables, unless a case stands some in.
  void SetUp() override {
    project_ = k_.folder("proj");
    // Runs for every case, so one that wants template tables must call search again with their
    // folders.
    search({});
  }
  void TearDown() override {
    // Cases leave hooks installed that refer to their own local variables. Clearing them here
    // keeps a later case from calling into a finished one.
    set_footprint_edit_test_hooks({});
    set_kicad_config_search_for_testing(std::nullopt);
  }
  void search(std::vector<fs::path> template_dirs) {
    // The fields are filled by position: the base folder, an optional value left unset, then the
    // template folders.
    set_kicad_config_search_for_testing(KicadConfigSearch{k_ / "config/kicad", std::nullopt, std::move(template_dirs)});
  }

  json project_args(const std::string& library, const std::string& nickname = "Lib") {
    // No scope is given, and the tool then takes project scope. Cases that need the global table
    // write their arguments out.
    return json{{"library_path", library}, {"nickname", nickname}, {"project", project_.string()}};
  }
  fs::path table() const { return project_ / "sym-lib-table"; }
  // Counts the guarded writes and creates that were attempted.
  void count_writes() {
    // The first hook runs before a guarded write or create is carried out, the second at the
    // read-back. Installing a pair replaces the earlier one, and the counter is not reset.
    set_footprint_edit_test_hooks({[this](const fs::path&) { ++writes_; }, nullptr});
  }

  tolvane::test::IsolatedState state_;
  KicadConfig k_;
  fs::path project_;
  // Also used by ProjectUriForms as a plain source of fresh nicknames.
  int writes_ = 0;
  tolvane::test::ToolCall tools_{{"library"}};
};

// KiCad's tables name a file with '/' on every system.
std::string canonical_text(const fs::path& p) { return fs::canonical(p).generic_string(); }

// A table in one of two layouts, with the entry of "Lib" at `uri`.
std::string styled_table(bool crlf, const std::string& uri) {
  // The two layouts differ in both line ending and indent, so an edit that assumed either one
  // would show up in a byte comparison.
  const std::string nl = crlf ? "\r\n" : "\n";
  const std::string in = crlf ? "\t" : "  ";
  // Lib carries an unusual type, options and description, so an update that rebuilt the whole
  // entry instead of only the uri would change the expected bytes. Other must stay as it is in
  // every case.
  return "(sym_lib_table" + nl + in + "(version 7)" + nl + in +
         "(lib (name \"Other\")(type \"KiCad\")(uri \"/x/Other.kicad_sym\")(options \"\")(descr \"\"))" + nl + in +
         "(lib (name \"Lib\")(type \"Legacy\")(uri \"" + uri + "\")(options \"keep\")(descr \"mine\"))" + nl + ")" +
         nl;
}

// One line of the decision table: the request, the uri already in the table and the replace flag
// go in, and whether the table is rewritten comes out.
struct DecisionRow {
  const char* name;
  bool variable_request;  // ${MYLIBS}/L.kicad_sym, else the outside library's canonical path
  const char* existing;   // with {OUT} for the outside folder's canonical path, {PROJ} for the project's
  bool replace_existing;
  // The expected outcome. False means that the file keeps its bytes and that no write is even
  // attempted.
  bool updated;
};

// Without replace_existing nothing changes. With it the uri is rewritten if it differs after
// normalising, or if it is the plain path of a file requested in variable form. In PlainEqual,
// "/./sub/.." folds away, so {OUT}/./sub/../L.kicad_sym equals {OUT}/L.kicad_sym and stays.
const DecisionRow kRows[] = {
    {"PlainEqual", false, "{OUT}/./sub/../L.kicad_sym", true, false},
    {"PlainOtherNoReplace", false, "/elsewhere/L.kicad_sym", false, false},
    {"PlainOtherReplace", false, "/elsewhere/L.kicad_sym", true, true},
    {"VariableOtherNoReplace", true, "/elsewhere/L.kicad_sym", false, false},
    {"VariableOtherReplace", true, "/elsewhere/L.kicad_sym", true, true},
    {"VariableEqualNoReplace", true, "${MYLIBS}\\\\L.kicad_sym", false, false},
    {"VariableEqualReplaceExistingVariable", true, "${MYLIBS}/x/../L.kicad_sym", true, false},
    // ${KIPRJMOD}/L.kicad_sym against the plain path of the same file: rewritten in variable form.
    {"VariableEqualReplaceExistingPlain", true, "{PROJ}/L.kicad_sym", true, true},
};

std::string substitute(std::string text, const std::string& key, const std::string& value) {
  // The search goes on behind the inserted value, so a value that contains the key cannot cause an
  // endless loop. The key must not be empty, since an empty one is found at every position.
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

// The parameter pairs a decision row with the layout, where true stands for CR LF with tabs.
class Decision : public Registration, public ::testing::WithParamInterface<std::tuple<DecisionRow, bool>> {};

TEST_P(Decision, WritesOnlyTheUri) {
  const auto& [row, crlf] = GetParam();
  // The file has to exist, because canonical_text resolves its folder on disk and the tool is
  // expected to give its canonical path.
  fs::path outside = k_.file("out/L.kicad_sym");
  const std::string out_dir = canonical_text(outside.parent_path());
  k_.file("proj/L.kicad_sym");
  std::string library = row.variable_request ? "${MYLIBS}/L.kicad_sym" : outside.string();
  // This row passes the plain path of a file inside the project, not a variable. The tool itself
  // turns it into the ${KIPRJMOD} form.
  if (std::string_view(row.name) == "VariableEqualReplaceExistingPlain") library = (project_ / "L.kicad_sym").string();
  // The three expected forms of a request: a path inside the project becomes ${KIPRJMOD}, a text
  // with a variable stays as given, and an outside path becomes canonical.
  const std::string requested = std::string_view(row.name) == "VariableEqualReplaceExistingPlain"
                                    ? "${KIPRJMOD}/L.kicad_sym"
                                    : row.variable_request ? library : canonical_text(outside);
  std::string existing = substitute(substitute(row.existing, "{OUT}", out_dir), "{PROJ}", canonical_text(project_));
  // The fixture holds a doubled backslash where the uri's text has one.
  const std::string before = styled_table(crlf, existing);
  write_file(table(), before);
  // Installed only after the fixture's table has been written, so the counter covers the tool call
  // alone.
  count_writes();

  json args = project_args(library);
  args["replace_existing"] = row.replace_existing;
  json body = tools_.ok(kSymbolTool, args);
  // Undoes the table's escaping: two backslashes in the file are one in the uri's value, and the
  // answer reports the value.
  const std::string existing_value = substitute(existing, "\\\\", "\\");
  // "uri" is what the table holds after the call and "requested_uri" what was asked for. Keeping
  // another uri is still a success, so a caller has to compare the two to notice it.
  EXPECT_EQ(body, (json{{"success", true},
                        {"nickname", "Lib"},
                        {"scope", "project"},
                        {"table", table().string()},
                        {"state", row.updated ? "updated" : "unchanged"},
                        {"uri", row.updated ? requested : existing_value},
                        {"requested_uri", requested},
                        {"repaired_table_root", false}}));
  EXPECT_EQ(read_file(table()), row.updated ? styled_table(crlf, requested) : before);
  // Equal bytes alone would not show that a write was skipped, as the same text could have been
  // written again.
  EXPECT_EQ(writes_, row.updated ? 1 : 0);
}

// Eight rows in two layouts make 16 cases.
INSTANTIATE_TEST_SUITE_P(Rows, Decision, ::testing::Combine(::testing::ValuesIn(kRows), ::testing::Bool()),
                         [](const auto& info) {
                           // The suffix keeps the names unique, since each row appears twice.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_CrlfTab" : "_LfSpaces");
                         });

}  // namespace

TEST_F(Registration, InsertKeepsTheTablesLayout) {
  for (bool crlf : {false, true}) {
    const std::string before = styled_table(crlf, "/x/L.kicad_sym");
    write_file(table(), before);
    // The backslash after the variable is turned into '/', while the variable itself is left
    // unexpanded.
    json body = tools_.ok(kSymbolTool, project_args("${MYLIBS}\\New.kicad_sym", "New"));
    EXPECT_EQ(body["state"], "inserted");
    EXPECT_EQ(body["uri"], "${MYLIBS}/New.kicad_sym");
    const std::string nl = crlf ? "\r\n" : "\n";
    std::string after = before;
    // The last ")" followed by a line end closes the root, and the new entry goes just before it.
    // Only the line ending and the indent are taken from the table: the entry has its own spacing
    // between fields, unlike its neighbours.
    after.insert(after.rfind(")" + nl), std::string(crlf ? "\t" : "  ") +
                                             "(lib (name \"New\") (type \"KiCad\") (uri \"${MYLIBS}/New.kicad_sym\") "
                                             "(options \"\") (descr \"\"))" + nl);
    EXPECT_EQ(read_file(table()), after);
    // Again: already there, nothing written.
    count_writes();
    EXPECT_EQ(tools_.ok(kSymbolTool, project_args("${MYLIBS}\\New.kicad_sym", "New"))["state"], "unchanged");
    EXPECT_EQ(writes_, 0);
    EXPECT_EQ(read_file(table()), after);
    // The counter keeps its value between passes. With the hook left on, the insert of the second
    // pass would be counted, and its check for 0 would fail.
    set_footprint_edit_test_hooks({});
  }
  // The empty root on one line.
  write_file(table(), "(sym_lib_table)\n");
  tools_.ok(kSymbolTool, project_args("/a/A.kicad_sym", "A"));
  // A root without entries has no indent to copy, so the entry gets a line of its own with a tab,
  // and the closing parenthesis moves to the next line.
  EXPECT_EQ(read_file(table()), "(sym_lib_table\n\t" + lib_table_row_text("A", "/a/A.kicad_sym") + "\n)\n");
}

TEST_F(Registration, MissingGlobalTableIsCreatedAsFourCrlfLines) {
  // No KiCad folder at all yet: the default one is made.
  fs::remove_all(k_.config());
  json body = tools_.ok(kSymbolTool,
      {{"library_path", "libs\\My \"Lib\".kicad_sym"}, {"nickname", "My"}, {"scope", "global"}});
  const fs::path global = k_.config() / "sym-lib-table";
  // The backslash in the path becomes '/', and the quotes are escaped in the file but plain in the
  // answer. In global scope the relative path stays relative.
  EXPECT_EQ(read_file(global),
            "(sym_lib_table\r\n\t(version 7)\r\n\t(lib (name \"My\") (type \"KiCad\") (uri \"libs/My \\\"Lib\\\".kicad_sym\") "
            "(options \"\") (descr \"\"))\r\n)\r\n");
  EXPECT_EQ(body, (json{{"success", true},
                        {"nickname", "My"},
                        {"scope", "global"},
                        {"table", tolvane::test::shown_path(global)},
                        {"state", "inserted"},
                        {"uri", "libs/My \"Lib\".kicad_sym"},
                        {"requested_uri", "libs/My \"Lib\".kicad_sym"},
                        {"repaired_table_root", false}}));

  json fp = tools_.ok("register_footprint_library",
      {{"library_path", "/fp/A.pretty"}, {"nickname", "A"}, {"scope", "global"}});
  // Same layout, with the root name and the file name of the other table kind.
  EXPECT_EQ(read_file(k_.config() / "fp-lib-table"),
            "(fp_lib_table\r\n\t(version 7)\r\n\t" + lib_table_row_text("A", "/fp/A.pretty") + "\r\n)\r\n");
  EXPECT_EQ(fp["table"], tolvane::test::shown_path(k_.config() / "fp-lib-table"));
}

// The expected texts are built from the template strings, so a stock row that was reordered,
// respaced or dropped would fail the comparison.
TEST_F(Registration, AFirstGlobalTableStartsFromKicadsTemplate) {
  // KiCad 9's template form (no version, two-space rows) and KiCad 10's (tab
  // rows): the new table is the template's text with the entry added in its
  // layout, so the stock libraries stay listed beside the new one.
  const std::string nine =
      "(sym_lib_table\n  (lib (name \"Device\")(type \"KiCad\")(uri \"${KICAD9_SYMBOL_DIR}/Device.kicad_sym\")"
      "(options \"\")(descr \"Device\"))\n)\n";
  const std::string ten =
      "(fp_lib_table\n\t(version 7)\n\t(lib (name \"Diode_SMD\") (type \"KiCad\") "
      "(uri \"${KICAD10_FOOTPRINT_DIR}/Diode_SMD.pretty\") (options \"\") (descr \"Diodes\"))\n)\n";
  k_.file("share/template/sym-lib-table", nine);
  k_.file("share/template/fp-lib-table", ten);
  // Replaces the empty template list that SetUp installed.
  search({k_ / "share/template"});
  json body = tools_.ok(kSymbolTool, {{"library_path", "/libs/A.kicad_sym"}, {"nickname", "A"}, {"scope", "global"}});
  const fs::path global = k_.config() / "sym-lib-table";
  EXPECT_EQ(body["table"], tolvane::test::shown_path(global));
  EXPECT_EQ(body["state"], "inserted");
  // The last two characters of the template are ")" and a line feed. Cutting them leaves the text
  // ready for one more row, after which the root is closed again. No version line is added where
  // the template had none.
  EXPECT_EQ(read_file(global), nine.substr(0, nine.size() - 2) + "  " + lib_table_row_text("A", "/libs/A.kicad_sym") +
                                   "\n)\n");
  tools_.ok("register_footprint_library", {{"library_path", "/fp/B.pretty"}, {"nickname", "B"}, {"scope", "global"}});
  EXPECT_EQ(read_file(k_.config() / "fp-lib-table"),
            ten.substr(0, ten.size() - 2) + "\t" + lib_table_row_text("B", "/fp/B.pretty") + "\n)\n");
  // The templates themselves are never written.
  EXPECT_EQ(read_file(k_ / "share/template/sym-lib-table"), nine);

  // A nickname the template holds already: the copy is made, the stock entry
  // kept.
  fs::remove(global);
  json same = tools_.ok(kSymbolTool,
      {{"library_path", "/libs/Device.kicad_sym"}, {"nickname", "Device"}, {"scope", "global"}});
  // The state speaks of the entry, not of the file: the table has just been created, yet Device
  // was already in the copied text and replace_existing was not given.
  EXPECT_EQ(same["state"], "unchanged");
  EXPECT_EQ(same["uri"], "${KICAD9_SYMBOL_DIR}/Device.kicad_sym");
  EXPECT_EQ(read_file(global), nine);

  // A project table never starts from the template.
  tools_.ok(kSymbolTool, project_args("/a/A.kicad_sym", "A"));
  EXPECT_EQ(read_file(table()).find("Device"), std::string::npos);
}

// The KiCad in use has no global table yet and its own default table is out
// of reach (a wrapper for a KiCad elsewhere, its share folder not named): a
// table of the one library, where KiCad would make its own from its default,
// would keep KiCad from ever offering it. Refused with what to set; nothing
// written. A project table needs no default and is still made.
TEST_F(Registration, AFirstGlobalTableIsNotMadeWithoutTheKicadsDefault) {
  // Describes a KiCad with a program and a version but no stock folders, so its default table
  // cannot be located.
  ChosenKicad wrapper;
  wrapper.program = k_ / "wrapper/kicad-cli";
  wrapper.major = 10;
  wrapper.version_text = "10.0.7";
  set_chosen_kicad_for_testing(wrapper);
  const fs::path global = k_.config() / "sym-lib-table";
  const std::string text = tools_.refused_text(kSymbolTool,
      {{"library_path", "/libs/A.kicad_sym"}, {"nickname", "A"}, {"scope", "global"}});
  // The text is checked up to the point where the search failed; the setting to change is looked
  // for separately, so the wording between them is free.
  EXPECT_TRUE(text.starts_with("Not registered: the KiCad in use has no global sym-lib-table yet (" +
                               tolvane::platform::display_path(global) +
                               "), and KiCad makes its first one from its default table. The default library tables "
                               "of the KiCad in use (" +
                               tolvane::platform::display_path(k_ / "wrapper/kicad-cli") + ", KiCad 10.0.7) were not found"))
      << text;
  EXPECT_NE(text.find("Set `kicad_share_dir`"), std::string::npos) << text;
  // The refusal must come before anything is created, because an existing table would count as the
  // first one from then on.
  EXPECT_FALSE(fs::exists(global));
  EXPECT_FALSE(tools_.refused_text("register_footprint_library",
      {{"library_path", "/fp/B.pretty"}, {"nickname", "B"}, {"scope", "global"}}).empty());
  EXPECT_FALSE(fs::exists(k_.config() / "fp-lib-table"));
  tools_.ok(kSymbolTool, project_args("/a/A.kicad_sym", "A"));
  EXPECT_NE(read_file(table()).find("(name \"A\")"), std::string::npos);
  // Its default table named: the first global table starts from it.
  k_.file("share/kicad/template/sym-lib-table", "(sym_lib_table\n\t(version 7)\n)\n");
  // The chosen KiCad and the configuration search are separate settings, so both are pointed at
  // the same share folder.
  wrapper.share_setting = k_ / "share/kicad";
  wrapper.stock_roots = {k_ / "share/kicad"};
  set_chosen_kicad_for_testing(wrapper);
  search({k_ / "share/kicad/template"});
  tools_.ok(kSymbolTool, {{"library_path", "/libs/A.kicad_sym"}, {"nickname", "A"}, {"scope", "global"}});
  // The default table used here has no entries, and that is enough: it needs to be found, not to
  // list anything.
  EXPECT_NE(read_file(global).find("(name \"A\")"), std::string::npos);
  // TearDown does not reset the chosen KiCad, so this has to stay the last step of the case.
  set_chosen_kicad_for_testing(ChosenKicad{});
}

TEST_F(Registration, TheGlobalTableRegisteredInIsTheOneTheListingsRead) {
  // An empty 10.0 folder (k_.config()) beside KiCad 9's table: the entry goes
  // into the 9.0 table, which the listings read, not into a new 10.0 one.
  const fs::path nine = k_.file("config/kicad/9.0/sym-lib-table", "(sym_lib_table\n\t(version 7)\n)\n");
  json body = tools_.ok(kSymbolTool, {{"library_path", "/libs/A.kicad_sym"}, {"nickname", "A"}, {"scope", "global"}});
  // The 10.0 folder exists but holds no table, so it is passed over. Writing there would make it
  // the table that is read and would hide the 9.0 entries.
  EXPECT_EQ(body["table"], tolvane::test::shown_path(nine));
  EXPECT_FALSE(fs::exists(k_.config() / "sym-lib-table"));
  EXPECT_NE(read_file(nine).find("(name \"A\")"), std::string::npos);
}

TEST_F(Registration, ProjectUriForms) {
  k_.file("proj/libs/A.kicad_sym");
  k_.file("elsewhere/B.kicad_sym");
  // Each call takes a new nickname, N1, N2 and so on, so it inserts an entry instead of meeting
  // one left by an earlier call. The reported requested_uri is the form the tool worked out.
  auto uri_of = [&](const std::string& library, const std::string& project) {
    json args{{"library_path", library}, {"nickname", "N" + std::to_string(++writes_)}, {"project", project}};
    return tools_.ok(kSymbolTool, args)["requested_uri"].get<std::string>();
  };
  const std::string pro = (project_ / "proj.kicad_pro").string();  // need not exist
  EXPECT_EQ(uri_of((project_ / "libs/A.kicad_sym").string(), pro), "${KIPRJMOD}/libs/A.kicad_sym");
  // A folder given as the project is the project folder itself; the listing tools take the folder
  // above the path instead. The file exists, so "libs/../libs" is resolved on disk before the
  // comparison.
  EXPECT_EQ(uri_of((project_ / "libs/../libs/A.kicad_sym").string(), project_.string()), "${KIPRJMOD}/libs/A.kicad_sym");
  // Not on disk: compared as given.
  EXPECT_EQ(uri_of((project_ / "new/C.kicad_sym").string(), project_.string()), "${KIPRJMOD}/new/C.kicad_sym");
  // Outside the project there is no "../" form; an existing file is given by its canonical path.
  EXPECT_EQ(uri_of((k_ / "elsewhere/B.kicad_sym").string(), pro), canonical_text(k_ / "elsewhere/B.kicad_sym"));
  // A text that starts with a variable is not looked up on disk; only its separators change.
  EXPECT_EQ(uri_of("${KICAD9_SYMBOL_DIR}\\Device.kicad_sym", pro), "${KICAD9_SYMBOL_DIR}/Device.kicad_sym");
  // This file does not exist and lies outside the project, so the path stays as written.
  EXPECT_EQ(uri_of("/gone/D.kicad_sym", pro), "/gone/D.kicad_sym");
  // The project folder itself.
  EXPECT_EQ(uri_of(project_.string(), project_.string()), "${KIPRJMOD}/");

  // Any scope but "global" is project scope, reported as given.
  json user = tools_.ok(kSymbolTool,
      {{"library_path", "/u/U.kicad_sym"}, {"nickname", "U"}, {"scope", "user"}, {"project", pro}});
  // The word is echoed unchanged, but the table written is the project's.
  EXPECT_EQ(user["scope"], "user");
  EXPECT_EQ(user["table"], table().string());
}

TEST_F(Registration, UrisCompareCaseSensitivelyAfterNormalising) {
  // Works on the text alone: "." is dropped and ".." takes away the segment before it.
  EXPECT_EQ(normalize_uri_for_compare("/a/./b/../c", std::nullopt), "/a/c");
  // The second ".." has nothing left to remove and cannot climb above the drive, so only y
  // remains.
  EXPECT_EQ(normalize_uri_for_compare("C:\\x\\..\\..\\y", std::nullopt), "C:/y");
  // A relative path keeps its leading "..", since there is nothing known to cancel them against.
  // The doubled and the trailing slash are dropped.
  EXPECT_EQ(normalize_uri_for_compare("../../a//b/", std::nullopt), "../../a/b");
  EXPECT_EQ(normalize_uri_for_compare("/..", std::nullopt), "");
  // With a project given, the variable is replaced by the folder's canonical path, so a variable
  // uri and a plain one can be compared.
  EXPECT_EQ(normalize_uri_for_compare("${KIPRJMOD}/libs/A", project_), canonical_text(project_) + "/libs/A");
  EXPECT_EQ(normalize_uri_for_compare("${KIPRJMOD}/", project_), canonical_text(project_));
  EXPECT_EQ(normalize_uri_for_compare("${KIPRJMOD}", project_), canonical_text(project_));
  // Only the exact variable name is expanded.
  EXPECT_EQ(normalize_uri_for_compare("${KIPRJMO}", project_), "${KIPRJMO}");
  EXPECT_EQ(normalize_uri_for_compare("${KIPRJMOD}/x", std::nullopt), "${KIPRJMOD}/x");

  // Differs from the request below only in the case of two letters. If case were ignored, the uris
  // would be equal and nothing would be written.
  write_file(table(), styled_table(false, "/Q/l.kicad_sym"));
  json args = project_args("/q/L.kicad_sym");
  args["replace_existing"] = true;
  EXPECT_EQ(tools_.ok(kSymbolTool, args)["state"], "updated");
  EXPECT_EQ(read_file(table()), styled_table(false, "/q/L.kicad_sym"));
}

TEST_F(Registration, WrongRootIsRepairedOnlyWhenItLeadsTheText) {
  // Has to be in place before the call, since the repair is reported through the log.
  cli_test::LogCapture log;
  // Only white space stands before the wrong root, so it still leads the text. The repaired file
  // begins directly with the root.
  write_file(table(), " \n(fp_lib_table\n\t(version 7)\n)\n");
  json body = tools_.ok(kSymbolTool, project_args("/a/A.kicad_sym", "A"));
  EXPECT_EQ(body["repaired_table_root"], true);
  EXPECT_EQ(body["state"], "inserted");
  EXPECT_EQ(read_file(table()), "(sym_lib_table\n\t(version 7)\n\t" + lib_table_row_text("A", "/a/A.kicad_sym") + "\n)\n");
  // Exactly one line is expected, so a repair logged twice would fail as well.
  EXPECT_EQ(log.lines_with("Repaired the root element of " + table().string() +
                           " \u2014 it declared the wrong table kind, so KiCad was skipping the whole table")
                .size(),
            1u)
      << log.sink;
  EXPECT_EQ(tools_.ok(kSymbolTool, project_args("/a/A.kicad_sym", "A"))["repaired_table_root"], false);

  // Other text stands before the root, so the table is refused and left alone rather than
  // repaired.
  const std::string prefixed = "x (fp_lib_table\n\t(version 7)\n)\n";
  write_file(table(), prefixed);
  EXPECT_EQ(tools_.refused_text(kSymbolTool, project_args("/a/A.kicad_sym", "A")),
            "register_symbol_library did not change '" + table().string() +
                "': the table is not a (sym_lib_table \u2026) table");
  EXPECT_EQ(read_file(table()), prefixed);

  // The entry and the root are left open. Only the start of the answer is checked, as the parser's
  // own text follows.
  write_file(table(), "(sym_lib_table (lib (name \"A\")");
  EXPECT_TRUE(tools_.refused_text(kSymbolTool, project_args("/a/A.kicad_sym", "A"))
                  .starts_with("register_symbol_library did not change '" + table().string() +
                               "': the table does not parse as a KiCad library table: "));
}

TEST_F(Registration, TableRefusalsWriteNothing) {
  // Neither entry can be chosen over the other, so the tool refuses instead of updating the first.
  const std::string twice = "(sym_lib_table\n\t(lib (name \"A\")(uri \"/1\"))\n\t(lib (name \"A\")(uri \"/2\"))\n)\n";
  write_file(table(), twice);
  count_writes();
  EXPECT_EQ(tools_.refused_text(kSymbolTool, project_args("/3", "A")),
            "register_symbol_library did not change '" + table().string() +
                "': the table lists the nickname \"A\" 2 times, and KiCad needs each nickname once; remove the extra "
                "entries first");
  // The nickname contains a quote, which is escaped in the file. The request gives it plain, so
  // the match needs the unescaped value, and the message escapes it again.
  const std::string no_uri = "(sym_lib_table\n\t(lib (name \"A\\\"\")(type \"KiCad\"))\n)\n";
  write_file(table(), no_uri);
  EXPECT_EQ(tools_.refused_text(kSymbolTool, project_args("/3", "A\"")),
            "register_symbol_library did not change '" + table().string() + "': the table entry for \"A\\\"\" has no uri");
  // Covers both refusals above: they come before the guarded write is reached.
  EXPECT_EQ(writes_, 0);
  EXPECT_EQ(read_file(table()), no_uri);

  // Arguments, read in order by the body itself.
  const fs::path global = k_.config() / "sym-lib-table";
  // Calls the argument reader and the body directly instead of through the pipeline. A reading
  // error is turned into the same kind of answer, so both outcomes can be compared as JSON.
  auto direct = [&](json args) {
    auto request = read_register_library(args);
    if (!request) return json::parse(*tolvane::test::answer_of(request.error()).first_text());
    return json::parse(
        *answered(register_library(*request, "register_symbol_library", global, "sym-lib-table"))->first_text());
  };
  auto invalid = [](const std::string& field, const std::string& reason) {
    return json{{"error", {{"kind", "invalid_argument"}, {"field", field}, {"reason", reason}}},
                {"message", "Argument '" + field + "' is invalid: " + reason}};
  };
  EXPECT_EQ(direct({{"nickname", "A"}}), invalid("library_path", "missing or not a string"));
  EXPECT_EQ(direct({{"library_path", "/a"}, {"nickname", 1}}), invalid("nickname", "missing or not a string"));
  // An explicit null is not taken as an absent argument.
  EXPECT_EQ(direct({{"library_path", "/a"}, {"nickname", "A"}, {"replace_existing", nullptr}}),
            invalid("replace_existing", "must be true or false"));
  // Without a scope the project is needed, so a number in its place is answered with what project
  // scope expects.
  EXPECT_EQ(direct({{"library_path", "/a"}, {"nickname", "A"}, {"project", 7}}),
            invalid("project", "project scope needs the project's .kicad_pro file or the directory that holds it"));
  const std::string nowhere = (k_ / "nowhere").string();
  json missing = json::parse(tools_.refused_text(kSymbolTool,
      {{"library_path", "/a"}, {"nickname", "A"}, {"project", nowhere}}));
  EXPECT_EQ(missing, (json{{"error", {{"kind", "file_not_found"}, {"path", nowhere}}},
                           {"message", "Project not found: '" + nowhere +
                                           "' does not exist. Pass the project's .kicad_pro file or the directory "
                                           "that holds it."}}));
  // The project file need not exist, but the folder that would hold it must.
  EXPECT_EQ(json::parse(tools_.refused_text(kSymbolTool,
      {{"library_path", "/a"}, {"nickname", "A"}, {"project", nowhere + "/p.kicad_pro"}}))
                ["error"]["kind"],
            "file_not_found");
  // The refusal must not leave the folder behind, as a write that makes its parent folders would.
  EXPECT_FALSE(fs::exists(k_ / "nowhere"));

  // A table that is a folder cannot be read.
  fs::remove(table());
  fs::create_directory(table());
  EXPECT_TRUE(tools_.refused_text(kSymbolTool,
      project_args("/a", "A")).starts_with("Cannot read lib-table '" + table().string() + "': "));
}

TEST_F(Registration, ConcurrentWritersGetAConflict) {
  // Built as raw text because the whole answer is compared. The path is inserted in its
  // JSON-escaped form, so a backslash in it does not break the comparison.
  const std::string conflict =
      R"({"error":{"kind":"conflict","paths":[")" + registration_json_text(table().string()) + R"("]},"message":"')" +
      registration_json_text(table().string()) +
      R"(' changed after it was read, so it was not written and the newer file was left as it is. Retry to edit the file as it is now."})";
  // The table changes between the read and the commit.
  const std::string before = styled_table(false, "/x/L.kicad_sym");
  // A single extra line end is enough to count as a change, although the table's entries are the
  // same.
  const std::string newer = before + "\n";
  write_file(table(), before);
  // The hook gets the target after the tool has read the table and before it commits, which is
  // just where another writer would interfere.
  set_footprint_edit_test_hooks({[&](const fs::path& target) { write_file(target, newer); }, nullptr});
  EXPECT_EQ(tools_.refused_text(kSymbolTool, project_args("/a/A.kicad_sym", "A")), conflict);
  EXPECT_EQ(read_file(table()), newer);

  // A table appears before the new one is created.
  fs::remove(table());
  const std::string theirs = "(sym_lib_table\n)\n";
  // With no table at first, the tool takes the create road. It must not replace a file that has
  // appeared since, so theirs is expected to survive.
  set_footprint_edit_test_hooks({[&](const fs::path& target) { write_file(target, theirs); }, nullptr});
  EXPECT_EQ(tools_.refused_text(kSymbolTool, project_args("/a/A.kicad_sym", "A")), conflict);
  EXPECT_EQ(read_file(table()), theirs);
}

TEST_F(Registration, ReadBackOutcomes) {
  // Builds the expected answer for a write that was carried out but not confirmed; only the tool,
  // the path and the reason vary.
  auto uncertain = [&](const std::string& tool, const fs::path& path, const std::string& reason) {
    return json{{"error", {{"kind", "mutation_outcome_uncertain"}, {"operation", tool}, {"path", path.string()},
                           {"reason", reason}}},
                {"message", tool + " wrote '" + path.string() + "', but could not confirm the result: " + reason +
                                ". The change may or may not be on disk; read the file before retrying."}};
  };
  // The second hook runs at the read-back. Returning a text makes it fail with that text, while
  // the write before it goes through normally.
  set_footprint_edit_test_hooks({nullptr, [](const fs::path&) { return std::optional<std::string>("IO error: gone"); }});
  write_file(table(), styled_table(false, "/x/L.kicad_sym"));
  EXPECT_EQ(json::parse(tools_.refused_text(kSymbolTool, project_args("/a/A.kicad_sym", "A"))),
            uncertain("register_symbol_library", table(), "the table could not be read back: IO error: gone"));
  // The create road reads back too.
  const fs::path fp_table = project_ / "fp-lib-table";
  EXPECT_EQ(json::parse(tools_.refused_text("register_footprint_library", project_args("/a/A.pretty", "A"))),
            uncertain("register_footprint_library", fp_table, "the table could not be read back: IO error: gone"));
  // The new table stays on disk: an unconfirmed create is reported, not undone.
  EXPECT_TRUE(fs::exists(fp_table));

  // Another writer takes the entry away again, or breaks the table.
  std::string replacement = styled_table(false, "/x/L.kicad_sym");
  // The hook refers to the variable replacement, so assigning it later changes what is written
  // without installing the hook again. An empty result means no read error, and the tool goes on
  // to check the replaced file.
  set_footprint_edit_test_hooks({nullptr, [&](const fs::path& target) {
                                   write_file(target, replacement);
                                   return std::optional<std::string>();
                                 }});
  // The replacement lists Other and Lib but not B, so the entry just written is gone at the
  // read-back.
  EXPECT_EQ(json::parse(tools_.refused_text(kSymbolTool, project_args("/b/B.kicad_sym", "B"))),
            uncertain("register_symbol_library", table(),
                      "the table read back does not map \"B\" to \"/b/B.kicad_sym\""));
  // At the read-back a wrong root is reported as uncertain; it is not repaired as it would be when
  // the table is first read.
  replacement = "(fp_lib_table)\n";
  EXPECT_EQ(json::parse(tools_.refused_text(kSymbolTool, project_args("/c/C.kicad_sym", "C"))),
            uncertain("register_symbol_library", table(), "the table read back is not a (sym_lib_table \u2026) table"));
}

TEST(RegistrationText, RowAndUriTexts) {
  // The backslash is doubled and the line feed becomes a backslash and an n, so an entry always
  // stays on one line.
  EXPECT_EQ(lib_table_row_text("A\\B", "x\ny"),
            "(lib (name \"A\\\\B\") (type \"KiCad\") (uri \"x\\ny\") (options \"\") (descr \"\"))");
  // The Windows long-path prefix is dropped and the separators become '/'.
  EXPECT_EQ(path_to_uri_text(fs::path("\\\\?\\C:\\libs\\A.kicad_sym")), "C:/libs/A.kicad_sym");
  // Only the separators change here; folding "." away is left to normalize_uri_for_compare.
  EXPECT_EQ(path_to_uri_text(fs::path("a\\.\\b")), "a/./b");
  // Holds three traps before and after the real child: "(uri x)" inside a quoted string, a longer
  // name that begins with uri, and a second uri. The first real child must win.
  const std::string entry = "(lib (name \"A\") (descr \"(uri x)\") (urix 1) (uri \"/u\") (uri \"/v\"))";
  auto span = find_uri_child_span(entry);
  ASSERT_TRUE(span);
  // The end lies one past the closing parenthesis, so end minus begin is the length of the child.
  EXPECT_EQ(entry.substr(span->begin, span->end - span->begin), "(uri \"/u\")");
  EXPECT_FALSE(find_uri_child_span("(lib (name \"A\"))"));
}
