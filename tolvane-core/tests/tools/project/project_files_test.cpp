// The project toolset's file tools through the tool-call pipeline: what
// the schemas refuse, creating a project (byte goldens, the conflict table,
// names that cannot be a file stem), project information and renaming (dry
// run, real run, backups and folder renames, refusals that change nothing).
#include <gtest/gtest.h>

#include <algorithm>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <regex>
#include <sstream>

#include "../../../src/tools/project/project_tools.hpp"
#include "../../support/test_support.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_sexp/transaction.hpp"
#include "tolvane_testing/path_file_system.hpp"
#include "tolvane_testing/support.hpp"
#include "../../support/tool_call.hpp"

using namespace tolvane;
using namespace tolvane::core;
namespace fs = std::filesystem;

namespace {

using tolvane::test::read_text;
using tolvane::test::write_text;

// TOLVANE_TEST_FIXTURES has to come from the build as a path or string. The files below it are the
// goldens, so tests read them or copy them and leave the originals as they are.
fs::path project_fixtures() { return fs::path(TOLVANE_TEST_FIXTURES) / "project"; }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, because a replacement may contain what it
  // replaces: turning "amp" into "preamp" at position 0 continues at 6, not at the "amp" it just
  // wrote. `from` must not be empty, as an empty string is found at any position and the loop
  // would not end.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// Base fixture for the tool tests: it gives a test its own temporary folder and state directory,
// plus a caller limited to the "project" toolset. A test drives a tool by name with JSON
// arguments, through tools_.ok() where it expects an answer and through the refused helpers below
// where it expects an error.
class ProjectTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // No kicad-cli: new files get the fallback format, KiCad 9's.
    tools_.context().options.kicad_cli = (dir_.path() / "no-kicad-cli").string();
  }

  // The refusal's text: the structured error as JSON, or the plain message.
  std::string refused(const std::string& name, json args) {
    // The expectation is not fatal, so a call that wrongly succeeds is recorded and its text still
    // goes back to the caller, whose own checks then fail with more detail. The result has to
    // carry a text part, since first_text() is dereferenced without a test.
    CallToolResult r = tools_.call(name, args);
    EXPECT_TRUE(r.is_error) << name << " " << args.dump() << " -> " << *r.first_text();
    return *r.first_text();
  }
  // Parsing runs with exceptions off: a refusal that is a plain message gives a discarded value
  // here instead of throwing. Indexing that value with a key then throws in the test, so use
  // refused() for refusals whose text is not JSON. A key absent from a real object reads as null
  // and simply compares unequal.
  json refused_json(const std::string& name, json args) { return json::parse(refused(name, args), nullptr, false); }

  // The order of these members matters: state_ takes its path from dir_, so dir_ has to be
  // constructed first. Destruction runs the other way, so the caller goes first, then the
  // environment variable is restored, and the folder is removed last.
  tolvane::test::TempDir dir_;
  tolvane::test::ScopedEnv state_{"TOLVANE_STATE_DIR", (dir_.path() / "state").string()};
  tolvane::test::ToolCall tools_{{"project"}};
};

// ---- what the schemas refuse ----

TEST_F(ProjectTools, FrameworkRefusesMissingAndUndeclaredArguments) {
  // With both arguments absent the error names "path"; once "path" is given it names "name". The
  // third call passes an argument that save_project does not declare, which has to be refused
  // rather than ignored.
  json e = refused_json("create_project", json::object());
  EXPECT_EQ(e["error"]["field"], "path");
  EXPECT_EQ(e["error"]["reason"], "missing");
  e = refused_json("create_project", {{"path", "x"}});
  EXPECT_EQ(e["error"]["field"], "name");
  e = refused_json("save_project", {{"board", "x"}});
  EXPECT_EQ(e["error"]["kind"], "invalid_argument");
}

// ---- creation ----

TEST_F(ProjectTools, CreatesTheThreeBlankFilesByteForByte) {
  // None of the folders a, b and demo exists yet, so the tool has to create the whole chain and
  // not just the last one.
  fs::path where = dir_.path() / "a" / "b" / "demo";
  json r = tools_.ok("create_project", {{"path", where.string()}, {"name", "demo"}});
  // The reply is compared as a whole object, so an added or dropped key fails as well as a changed
  // value. A new field in the reply means extending this literal.
  EXPECT_EQ(r, json({{"created", true},
                     {"pcb", (where / "demo.kicad_pcb").string()},
                     {"project_file", (where / "demo.kicad_pro").string()},
                     {"schematic", (where / "demo.kicad_sch").string()},
                     {"format", {{"schematic", {{"kicad", "9.0"}, {"version", 20250114}}},
                                 {"pcb", {{"kicad", "9.0"}, {"version", 20241229}}}}}}));
  EXPECT_EQ(read_text(where / "demo.kicad_pro"), read_text(project_fixtures() / "demo.kicad_pro"));
  EXPECT_EQ(read_text(where / "demo.kicad_pcb"), read_text(project_fixtures() / "demo.kicad_pcb"));
  // The fixed size guards the golden itself: a fixture changed together with the writer would
  // still compare equal on the line above, but not against this number.
  EXPECT_EQ(read_text(where / "demo.kicad_pcb").size(), 720u);

  std::string sch = read_text(where / "demo.kicad_sch");
  // Matches a quoted random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b. The UUID differs from run to run, so it is swapped for the fixed one in the golden
  // before comparing. Both have 36 characters, which is why the size check below can use the raw
  // text.
  std::regex uuid("\"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\"");
  EXPECT_TRUE(std::regex_search(sch, uuid)) << sch;
  EXPECT_EQ(std::regex_replace(sch, uuid, "\"00000000-0000-4000-8000-000000000000\""),
            read_text(project_fixtures() / "demo.kicad_sch"));
  EXPECT_EQ(sch.size(), 161u);

  // No journal is left behind, and a second project gets its own UUID.
  for (const auto& e : fs::directory_iterator(where))
    EXPECT_EQ(e.path().filename().string().find(".tolvane-transaction-"), std::string::npos);
  // The folder already holds the three demo files, yet this succeeds: a conflict is about the
  // target names, not about the folder being in use.
  tools_.ok("create_project", {{"path", where.string()}, {"name", "other"}});
  EXPECT_NE(read_text(where / "other.kicad_sch"), sch);
}

TEST_F(ProjectTools, ProjectFileNamesTheStemNotTheFolderAndStaysJson) {
  fs::path where = dir_.path() / "folder";
  tools_.ok("create_project", {{"path", where.string()}, {"name", "my amp.v2"}});
  json pro = json::parse(read_text(where / "my amp.v2.kicad_pro"));
  EXPECT_EQ(pro["meta"]["filename"], "my amp.v2.kicad_pro");
  // The stem occurs once in the file and the rest is a constant 185 bytes: "my amp.v2" has 9
  // characters, so 194 bytes are expected. The ".v2" is part of the stem and must not be cut off
  // as if it were an extension.
  EXPECT_EQ(read_text(where / "my amp.v2.kicad_pro").size(), 185u + std::string("my amp.v2").size());
}

// One row of the conflict table. `reported` is in the order the tool lists paths (project,
// schematic, board), whatever the order in `existing`; the AllThree row creates them in another
// order to show that.
struct ConflictCase {
  std::string label;
  std::vector<std::string> existing;  // file names made first; a trailing "/" makes a folder
  std::vector<std::string> reported;
};

// ProjectTools already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring a second Test base.
class CreateConflicts : public ProjectTools, public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(CreateConflicts, RefusesAndWritesNothing) {
  const auto& c = GetParam();
  fs::path where = dir_.path() / "p";
  fs::create_directories(where);
  for (const auto& name : c.existing) {
    if (name.ends_with("/")) fs::create_directories(where / name);
    else write_text(where / name, "mine\n");
  }
  json e = refused_json("create_project", {{"path", where.string()}, {"name", "demo"}});
  std::vector<std::string> paths;
  std::string joined;
  // Builds the two forms of the same list: the array for error.paths and the text for the message,
  // joined with ", ". For two entries a and b the message ends in "a, b", with no separator before
  // the first.
  for (const auto& r : c.reported) {
    paths.push_back((where / r).string());
    joined += (joined.empty() ? "" : ", ") + paths.back();
  }
  EXPECT_EQ(e["error"]["kind"], "conflict");
  EXPECT_EQ(e["error"]["paths"], json(paths));
  EXPECT_EQ(e["message"], "Project creation would replace existing path(s): " + joined);
  for (std::string f : {"demo.kicad_pro", "demo.kicad_sch", "demo.kicad_pcb"}) {
    // A folder entry is written with a trailing "/", so both spellings are looked up. In the
    // OnlySchematic row this demands that the schematic still reads "mine" and that the project
    // file and the board do not exist: the refusal has to come before the first of the three is
    // written.
    bool was_there = std::find(c.existing.begin(), c.existing.end(), f) != c.existing.end() ||
                     std::find(c.existing.begin(), c.existing.end(), f + "/") != c.existing.end();
    EXPECT_EQ(fs::exists(where / f), was_there) << f;
    if (was_there && fs::is_regular_file(where / f)) {
      EXPECT_EQ(read_text(where / f), "mine\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CreateConflicts,
    ::testing::Values(ConflictCase{"OnlySchematic", {"demo.kicad_sch"}, {"demo.kicad_sch"}},
                      ConflictCase{"AllThree",
                                   {"demo.kicad_pcb", "demo.kicad_sch", "demo.kicad_pro"},
                                   {"demo.kicad_pro", "demo.kicad_sch", "demo.kicad_pcb"}},
                      ConflictCase{"FolderNamedLikeTheBoard", {"demo.kicad_pcb/"}, {"demo.kicad_pcb"}}),
    [](const auto& info) { return info.param.label; });

TEST_F(ProjectTools, DanglingLinkCountsAsExisting) {
  if (!tolvane::test::symlinks_available()) GTEST_SKIP() << tolvane::test::kNoSymlinks;
  fs::path where = dir_.path() / "p";
  fs::create_directories(where);
  // fs::exists() follows links and answers false for this one, so a conflict check built on it
  // would see a free name. The link itself has to count. Writing through it would create
  // "nowhere", which the last expectation rules out.
  fs::create_symlink(where / "nowhere", where / "demo.kicad_pro");
  json e = refused_json("create_project", {{"path", where.string()}, {"name", "demo"}});
  EXPECT_EQ(e["error"]["paths"], json::array({(where / "demo.kicad_pro").string()}));
  EXPECT_FALSE(fs::exists(where / "nowhere"));
}

TEST_F(ProjectTools, RefusesAProjectFileAsPathAndNamesThatCannotBeAStem) {
  struct Case {
    std::string path, name, field, reason;
  };
  // Shared by the rows that pass a project file where a folder is expected. The reason tells the
  // caller how to split such a path into the two arguments.
  const std::string dir_reason = "pass the containing directory as 'path' and the project filename stem as 'name'";
  // The row "x/.kicad_pro" is there because std::filesystem sees a name that begins with its only
  // dot as a stem without extension, so a test of extension() alone would let it pass. The rows
  // with a backslash and with "C:" hold on every platform, not just where those characters
  // separate paths. Extensions are compared without regard to case.
  std::vector<Case> cases = {
      {"x/demo.KICAD_PRO", "demo", "path", dir_reason},
      {"x/.kicad_pro", "demo", "path", dir_reason},
      {"x", "sub/demo", "name", "must be a bare name, not a path"},
      {"x", "..\\demo", "name", "must be a bare name, not a path"},
      {"x", "C:demo", "name", "must be a bare name, not a path"},
      {"x", "de\"mo", "name", "must not contain any of the characters < > \" | ? *"},
      {"x", "", "name", "must not be empty"},
      {"x", "..", "name", "must be a file name, not '..'"},
      {"x", std::string("a\nb"), "name", "must not contain control characters"},
      // The extension is added to the name; given with it, the files would be x.kicad_pro.kicad_pro.
      {"x", "demo.kicad_pro", "name", "must be given without the .kicad_pro extension"},
      {"x", "Demo.KiCad_Pro", "name", "must be given without the .kicad_pro extension"},
  };
  for (const auto& c : cases) {
    json e = refused_json("create_project", {{"path", (dir_.path() / c.path).string()}, {"name", c.name}});
    EXPECT_EQ(e["error"]["field"], c.field) << c.path << " " << c.name;
    EXPECT_EQ(e["error"]["reason"], c.reason) << c.path << " " << c.name;
  }
  // None of the refused calls may have created the folder they were given, so the arguments have
  // to be checked before any directory is made.
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));
  // Another extension is just a folder name.
  tools_.ok("create_project", {{"path", (dir_.path() / "demo.kicad_sch").string()}, {"name", "demo"}});
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "demo.kicad_sch" / "demo.kicad_pro"));
}

TEST_F(ProjectTools, KicadLockBesideTheNewSchematicIsTheEditorLockRefusal) {
  fs::path where = dir_.path() / "p";
  write_text(where / "~demo.kicad_sch.lck", "{}");
  // The lock concerns the schematic alone, but the project is created as a whole or not at all:
  // the project file and the board, which nothing holds, must not appear either.
  json e = refused_json("create_project", {{"path", where.string()}, {"name", "demo"}});
  EXPECT_EQ(e["error"]["kind"], "conflict");
  EXPECT_FALSE(fs::exists(where / "demo.kicad_pro"));
  EXPECT_FALSE(fs::exists(where / "demo.kicad_pcb"));
}

// ---- information ----

TEST_F(ProjectTools, InfoReportsNamesVersionsAndTheirAgreement) {
  // The name has two dots; only the last extension comes off, so the project is "my.amp" and its
  // schematic and board are looked up under that stem.
  fs::path p = dir_.path() / "my.amp.kicad_pro";
  write_text(p, R"({"meta": {"version": "3"}})");
  // With two generator_version entries the first one counts, so "9.0" is reported and "x" is
  // ignored. The board below has its version unquoted, and it still has to come back as the text
  // "10.0", not as a number.
  write_text(dir_.path() / "my.amp.kicad_sch", "(kicad_sch (version 1) (generator_version \"9.0\") (generator_version \"x\"))");
  write_text(dir_.path() / "my.amp.kicad_pcb", "(kicad_pcb (generator_version 10.0))");
  json r = tools_.ok("get_project_info", {{"path", p.string()}});
  EXPECT_EQ(r["name"], "my.amp");
  EXPECT_EQ(r["schematic"], (dir_.path() / "my.amp.kicad_sch").string());
  EXPECT_EQ(r["schematic_generator_version"], "9.0");
  EXPECT_EQ(r["pcb_generator_version"], "10.0");
  // kicad_version is filled in when the files agree. Here the schematic says 9.0 and the board
  // 10.0, so it is null while both single versions are still reported.
  EXPECT_TRUE(r["kicad_version"].is_null());
  EXPECT_EQ(r["project_file_version"], "3");
  EXPECT_TRUE(r["last_modified_unix"].is_number_integer());

  // Without a board there is nothing to disagree with, so the schematic's version alone becomes
  // kicad_version.
  fs::remove(dir_.path() / "my.amp.kicad_pcb");
  r = tools_.ok("get_project_info", {{"path", p.string()}});
  EXPECT_FALSE(r["pcb_exists"]);
  EXPECT_TRUE(r["pcb_generator_version"].is_null());
  EXPECT_EQ(r["kicad_version"], "9.0");

  // A generator_version nested in another list does not count; it has to be a direct child of the
  // root. The file exists but its version is null, and so is the combined one. The project file
  // without "meta" likewise gives a null version rather than an error.
  write_text(dir_.path() / "my.amp.kicad_sch", "(kicad_sch (version 1) (sub (generator_version \"9.0\")))");
  write_text(p, R"({"board": {}})");
  r = tools_.ok("get_project_info", {{"path", p.string()}});
  EXPECT_TRUE(r["schematic_exists"]);
  EXPECT_TRUE(r["schematic_generator_version"].is_null());
  EXPECT_TRUE(r["kicad_version"].is_null());
  EXPECT_TRUE(r["project_file_version"].is_null());
}

TEST_F(ProjectTools, InfoRefusesMissingAndNonJsonProjectFiles) {
  fs::path p = dir_.path() / "none.kicad_pro";
  json e = refused_json("get_project_info", {{"path", p.string()}});
  EXPECT_EQ(e["error"]["kind"], "file_not_found");
  EXPECT_EQ(e["message"], "Project file not found: " + p.string());
  // The same path as before, now existing but unreadable as JSON: the error kind has to change
  // from file_not_found, so a caller can tell a wrong path from a damaged file.
  write_text(p, "not json");
  e = refused_json("get_project_info", {{"path", p.string()}});
  EXPECT_EQ(e["error"]["kind"], "handler_error");
}

// ---- renaming ----

class ProjectRename : public ProjectTools {
 protected:
  void SetUp() override {
    ProjectTools::SetUp();
    amp_ = dir_.path() / "amp";
    fs::copy(project_fixtures() / "amp", amp_, fs::copy_options::recursive);
  }
  // The path is built from amp_ at the time of the call, so a test that moves the folder only has
  // to update amp_. Entries in `more` replace the defaults: args({{"new_name", "amp"}}) asks for
  // "amp" instead of "preamp".
  json args(json more = json::object()) {
    json a = {{"project", (amp_ / "amp.kicad_pro").string()}, {"new_name", "preamp"}};
    a.update(more);
    return a;
  }
  std::string original(const std::string& name) { return read_text(project_fixtures() / "amp" / name); }
  fs::path amp_;
};

TEST_F(ProjectRename, RealRunRenamesFilesReferencesBackupsAndFolder) {
  json r = tools_.ok("rename_project", args({{"rename_directory", true}}));
  fs::path pre = dir_.path() / "preamp";
  EXPECT_EQ(r["files"], json::parse(R"([{"from":"amp.kicad_pro","to":"preamp.kicad_pro"},
      {"from":"amp.kicad_sch","to":"preamp.kicad_sch"},{"from":"amp.kicad_pcb","to":"preamp.kicad_pcb"},
      {"from":"amp.kicad_prl","to":"preamp.kicad_prl"}])"));
  // A real run lists just the files whose text changed, so the board with no reference is left out
  // here, while the dry run below reports it with 0. power.kicad_sch keeps its file name but is
  // listed, because the sheet refers to the project by name.
  EXPECT_EQ(r["content_rewrites"], json::parse(R"([{"file":"preamp.kicad_pro","references_updated":1},
      {"file":"preamp.kicad_sch","references_updated":2},{"file":"preamp.kicad_prl","references_updated":1},
      {"file":"power.kicad_sch","references_updated":1}])"));
  EXPECT_EQ(r["backups_folder"], "preamp-backups");
  EXPECT_EQ(r["directory"], pre.string());
  EXPECT_EQ(r["old_name"], "amp");
  EXPECT_FALSE(fs::exists(amp_));

  // Only the project name changed: net classes, patterns and values named
  // "amp" stay, and so does the board (its net "amp" is not the project).
  EXPECT_EQ(read_text(pre / "preamp.kicad_pro"),
            replaced(original("amp.kicad_pro"), "\"amp.kicad_pro\"", "\"preamp.kicad_pro\""));
  EXPECT_EQ(read_text(pre / "preamp.kicad_prl"),
            replaced(original("amp.kicad_prl"), "\"amp.kicad_prl\"", "\"preamp.kicad_prl\""));
  EXPECT_EQ(read_text(pre / "preamp.kicad_sch"),
            replaced(original("amp.kicad_sch"), "(project \"amp\"", "(project \"preamp\""));
  EXPECT_EQ(read_text(pre / "power.kicad_sch"),
            replaced(original("power.kicad_sch"), "(project \"amp\"", "(project \"preamp\""));
  EXPECT_EQ(read_text(pre / "preamp.kicad_pcb"), original("amp.kicad_pcb"));
  // A sheet in a subfolder moves along with the project folder but its text is left alone, and it
  // does not appear in content_rewrites.
  EXPECT_EQ(read_text(pre / "sub" / "other.kicad_sch"), original("sub/other.kicad_sch"));
  EXPECT_TRUE(fs::is_directory(pre / "preamp-backups"));
  EXPECT_FALSE(fs::exists(pre / "amp-backups"));
  // After a successful rename the tree must hold neither lock files nor journals, so the whole
  // folder is walked, subfolders included.
  for (const auto& e : fs::recursive_directory_iterator(pre)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".tolvane.lck") || name.starts_with(".tolvane-")) << "left behind: " << e.path();
  }
}

TEST_F(ProjectRename, DryRunReportsThePlanAndTouchesNothing) {
  json r = tools_.ok("rename_project", args({{"rename_directory", true}, {"dry_run", true}}));
  EXPECT_EQ(r["dry_run"], true);
  EXPECT_EQ(r["content_rewrites"], json::parse(R"([{"file":"preamp.kicad_pro","references_updated":1},
      {"file":"preamp.kicad_sch","references_updated":2},{"file":"preamp.kicad_pcb","references_updated":0},
      {"file":"preamp.kicad_prl","references_updated":1},{"file":"power.kicad_sch","references_updated":1}])"));
  EXPECT_EQ(r["backups_folder"], "preamp-backups");
  EXPECT_EQ(r["directory"], (dir_.path() / "preamp").string());
  // The reply already speaks of the new names, so the files are compared one by one to show that
  // the plan was not carried out.
  for (std::string f : {"amp.kicad_pro", "amp.kicad_sch", "amp.kicad_pcb", "amp.kicad_prl", "power.kicad_sch"})
    EXPECT_EQ(read_text(amp_ / f), original(f)) << f;
  EXPECT_TRUE(fs::is_directory(amp_ / "amp-backups"));
  EXPECT_FALSE(fs::exists(dir_.path() / "preamp"));
}

TEST_F(ProjectRename, WithoutPrlAndFolderOfAnotherName) {
  fs::remove(amp_ / "amp.kicad_prl");
  fs::path other = dir_.path() / "work";
  // The project folder follows the rename only if it bears the project's old name. "work" does
  // not, so it stays where it is and "directory" is null, although rename_directory was asked for.
  // With the .kicad_prl gone, three files are renamed and its absence is no error.
  fs::rename(amp_, other);
  amp_ = other;
  json r = tools_.ok("rename_project", args({{"rename_directory", true}}));
  EXPECT_EQ(r["files"].size(), 3u);
  EXPECT_TRUE(r["directory"].is_null());
  EXPECT_TRUE(fs::exists(other / "preamp.kicad_pro"));
}

TEST_F(ProjectRename, SameNameIsANote) {
  // Asking for the current name is an answer and not an error: ok() expects success. The whole
  // reply is compared, so no plan or file list may come with it.
  json r = tools_.ok("rename_project", args({{"new_name", "amp"}}));
  EXPECT_EQ(r, json({{"note", "new_name matches the current name"}, {"renamed", false}}));
}

TEST_F(ProjectRename, RefusalsChangeNothing) {
  // Compares the five files with the fixture and checks that the backups folder kept its name. It
  // is called after a group of refusals, and whatever file a step planted has to be removed first
  // if it changed one of these.
  auto unchanged = [&] {
    for (std::string f : {"amp.kicad_pro", "amp.kicad_sch", "amp.kicad_pcb", "amp.kicad_prl", "power.kicad_sch"})
      EXPECT_EQ(read_text(amp_ / f), original(f)) << f;
    EXPECT_TRUE(fs::is_directory(amp_ / "amp-backups"));
  };
  // Names that are paths or cannot be file names.
  for (std::string bad : {"sub/preamp", "D:preamp", "..\\preamp"}) {
    json e = refused_json("rename_project", args({{"new_name", bad}}));
    EXPECT_EQ(e["error"]["reason"], "must be a bare name, not a path") << bad;
    EXPECT_EQ(e["message"], "new_name must not contain a path separator.") << bad;
  }
  json e = refused_json("rename_project", args({{"new_name", "pre\"amp"}}));
  EXPECT_EQ(e["error"]["field"], "new_name");
  for (std::string with_extension : {"preamp.kicad_pro", "preamp.KICAD_PRO"}) {
    e = refused_json("rename_project", args({{"new_name", with_extension}}));
    EXPECT_EQ(e["error"]["kind"], "invalid_argument") << with_extension;
    EXPECT_EQ(e["message"], "new_name must be given without the .kicad_pro extension.") << with_extension;
  }
  // A schematic or board is not the project.
  for (std::string sheet : {"amp.kicad_sch", "amp.kicad_pcb", "power.KICAD_SCH"}) {
    // The extension is judged without regard to case. Where file names are case sensitive,
    // power.KICAD_SCH does not even exist, yet the answer has to be that the argument is wrong,
    // not that a file was not found.
    e = refused_json("rename_project", args({{"project", (amp_ / sheet).string()}}));
    EXPECT_EQ(e["error"]["kind"], "invalid_argument") << sheet;
    EXPECT_EQ(e["error"]["field"], "project") << sheet;
  }
  unchanged();

  // A target that exists already, in a dry run too.
  write_text(amp_ / "preamp.kicad_sch", "theirs");
  for (bool dry : {true, false}) {
    // This refusal is a plain message and not a structured error, hence refused(). The dry run has
    // to give the same text as the real run, otherwise it would promise a rename that then fails.
    std::string text = refused("rename_project", args({{"dry_run", dry}}));
    EXPECT_EQ(text, "Refusing to rename: these target files already exist: " + (amp_ / "preamp.kicad_sch").string());
  }
  // Each planted obstacle is removed before the next step. Left in place, this file would make the
  // later calls fail for the existing target and hide the refusal they are meant to show.
  fs::remove(amp_ / "preamp.kicad_sch");
  unchanged();

  // KiCad holds a sub-sheet open: refused before any rename.
  write_text(amp_ / "~power.kicad_sch.lck", "{}");
  e = refused_json("rename_project", args());
  EXPECT_EQ(e["error"]["kind"], "conflict");
  EXPECT_FALSE(fs::exists(amp_ / "preamp.kicad_pro"));
  unchanged();
  fs::remove(amp_ / "~power.kicad_sch.lck");

  // ... or the board.
  write_text(amp_ / "~amp.kicad_pcb.lck", "{}");
  e = refused_json("rename_project", args());
  // A lock on the board gives another error kind than a lock on a sheet, which is "conflict"
  // above.
  EXPECT_EQ(e["error"]["kind"], "unsafe_file_fallback");
  unchanged();
  fs::remove(amp_ / "~amp.kicad_pcb.lck");

  // A project file that is not JSON cannot be rewritten safely.
  write_text(amp_ / "amp.kicad_prl", "{ broken");
  e = refused_json("rename_project", args());
  EXPECT_EQ(e["error"]["kind"], "handler_error");
  // unchanged() cannot be used here, as amp.kicad_prl no longer matches the fixture. Instead the
  // project file must still have its old name: the broken file has to be noticed before the first
  // rename.
  EXPECT_TRUE(fs::exists(amp_ / "amp.kicad_pro"));
  EXPECT_FALSE(fs::exists(amp_ / "preamp.kicad_pro"));

  e = refused_json("rename_project", args({{"project", (amp_ / "gone.kicad_pro").string()}}));
  EXPECT_EQ(e["error"]["kind"], "file_not_found");
}

// A read-only sheet or board among the files the rename replaces is refused
// before the journal: nothing is renamed, nothing new is left, no journal.
TEST_F(ProjectRename, AReadOnlyFileOfTheProjectRefusesTheWholeRename) {
  const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  for (std::string file : {"power.kicad_sch", "amp.kicad_pcb"}) {
    // Kept so that the permissions can be put back at the end of the pass. If power.kicad_sch
    // stayed read-only, the second pass would have two read-only files and could not show that the
    // board is refused on its own account.
    const auto before = fs::status(amp_ / file).permissions();
    std::vector<std::string> names_before;
    for (const auto& entry : fs::directory_iterator(amp_)) names_before.push_back(entry.path().filename().string());
    std::sort(names_before.begin(), names_before.end());
    // On POSIX systems, replacing a file by a rename needs write permission on the folder, not on
    // the file, so the system would let the change through. The refusal has to come from the tool
    // looking at the permissions itself.
    fs::permissions(amp_ / file, read_only);
    std::string text = refused("rename_project", args());
    EXPECT_NE(text.find("read-only"), std::string::npos) << file << ": " << text;
    EXPECT_NE(text.find(file), std::string::npos) << file << ": " << text;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(amp_))
      if (!entry.path().filename().string().ends_with(".tolvane.lck")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // Lock files are left out of both listings: one may remain after a refusal, and the second
    // pass would then already see it in names_before. Journals and scratch files are not filtered,
    // so one left behind makes the lists differ.
    std::erase_if(names_before, [](const std::string& n) { return n.ends_with(".tolvane.lck"); });
    EXPECT_EQ(names, names_before) << file;
    EXPECT_EQ(read_text(amp_ / file), original(file)) << file;
    // Masking with perms::all keeps the read, write and execute bits. The tool must not have
    // lifted the read-only mode on its way to refusing.
    EXPECT_EQ(fs::status(amp_ / file).permissions() & fs::perms::all, read_only) << file;
    fs::permissions(amp_ / file, before);
  }
}

// Counts every call that changes the disk and fails the N-th and every one
// after it, as a kill or a power cut in the middle of the rename would.
class PowerCut : public tolvane::test::PathFileSystem {
 public:
  explicit PowerCut(int cut_at) : cut_at_(cut_at) {}
  // False after a finished call means that the operation needed fewer than cut_at steps, which is
  // how the loops below know they have tried them all.
  bool cut() const { return cut_; }

  platform::SysResult<platform::FileHandle> open(const fs::path& p, platform::OpenMode mode, fs::perms perms) override {
    // Opening for reading is neither counted nor failed, since it changes nothing. The mode is
    // tested first, so hit() does not advance the counter for it.
    if (mode != platform::OpenMode::read && hit()) return std::unexpected(EIO);
    return FileSystem::open(p, mode, perms);
  }
  platform::SysResult<std::size_t> write(platform::FileHandle f, const char* data, std::size_t size) override {
    if (hit()) return std::unexpected(EIO);
    return FileSystem::write(f, data, size);
  }
  platform::SysResult<void> sync(platform::FileHandle f) override {
    if (hit()) return std::unexpected(EIO);
    return FileSystem::sync(f);
  }
  platform::SysResult<void> rename(const fs::path& a, const fs::path& b) override {
    if (hit()) return std::unexpected(EIO);
    return FileSystem::rename(a, b);
  }
  platform::SysResult<void> rename_noreplace(const fs::path& a, const fs::path& b) override {
    if (hit()) return std::unexpected(EIO);
    return FileSystem::rename_noreplace(a, b);
  }
  platform::SysResult<void> remove_file(const fs::path& p) override {
    if (hit()) return std::unexpected(EIO);
    return FileSystem::remove_file(p);
  }
  platform::SysResult<void> sync_directory(const fs::path& p) override {
    if (hit()) return std::unexpected(EIO);
    return FileSystem::sync_directory(p);
  }

 private:
  // Once set, cut_ stays set. With cut_at 3 the first two calls go through, the third fails, and
  // so does whatever follows; with cut_at 1 nothing reaches the disk.
  bool hit() {
    if (++count_ >= cut_at_) cut_ = true;
    return cut_;
  }
  int cut_at_;
  int count_ = 0;
  bool cut_ = false;
};

// Matches ".kicad_" anywhere in the name, so scratch and lock files of a project file are listed
// along with it, and journals through their prefix. The backups folder is not. Directory order is
// unspecified, hence the sort before lists are compared.
std::vector<std::string> project_names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (name.find(".kicad_") != std::string::npos || name.starts_with(".tolvane-")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A lock file that a cut left as its removal began: still under its name, or
// (Windows, which renames a lock file aside before removing it) under the
// name it was set aside as, "~<name>.tolvane.lck.<pid>.<counter>.gone".
bool is_lock_file_left(const std::string& name) {
  return name.ends_with(".tolvane.lck") || (name.find(".tolvane.lck.") != std::string::npos && name.ends_with(".gone"));
}

TEST_F(ProjectRename, KilledAtEveryStepTheRecoveredProjectIsOldOrNewNeverBoth) {
  const std::vector<std::string> old_files = {"amp.kicad_pcb", "amp.kicad_prl", "amp.kicad_pro", "amp.kicad_sch",
                                              "power.kicad_sch"};
  const std::vector<std::string> new_files = {"power.kicad_sch", "preamp.kicad_pcb", "preamp.kicad_prl",
                                              "preamp.kicad_pro", "preamp.kicad_sch"};
  int old_seen = 0, new_seen = 0;
  // There is no upper bound: the loop cuts one step later each time and ends after the first run
  // that was not cut. That last, complete run goes through the same checks as the others.
  for (int n = 1;; ++n) {
    SCOPED_TRACE("cut at step " + std::to_string(n));
    fs::remove_all(amp_);
    fs::copy(project_fixtures() / "amp", amp_, fs::copy_options::recursive);
    PowerCut power(n);
    CallToolResult result;
    {
      // The failing file system is installed for the tool call alone. Recovery and the checks
      // after this block run on the normal one, as a newly started process would.
      platform::ScopedFileSystem scoped(power);
      result = tools_.call("rename_project", args());
    }
    // Success is answered only once the rename is whole: a cut after that
    // (only the lock files were still to be removed) changes nothing, and a
    // cut before it is an error.
    if (!power.cut()) {
      EXPECT_FALSE(result.is_error);
    }
    // Tolerates scratch and lock files but not a journal: project_names_in() lists ".tolvane-"
    // names and none is filtered here. An answer of success therefore means that the journal is
    // already gone.
    if (!result.is_error) {
      std::vector<std::string> now;
      for (const auto& name : project_names_in(amp_))
        if (!name.ends_with(".kicad_tmp") && !is_lock_file_left(name)) now.push_back(name);
      EXPECT_EQ(now, new_files) << "success answered before the rename was whole";
    }
    auto recovered = sexp::recover_pending_transactions(amp_);
    ASSERT_TRUE(recovered) << recovered.error().describe();

    std::vector<std::string> names;
    // Stricter than the filter above: a lock file set aside as ".gone" is no longer excused, and
    // neither is a journal, so recovery has to have cleared both.
    for (const auto& name : project_names_in(amp_))
      if (!name.ends_with(".kicad_tmp") && !name.ends_with(".tolvane.lck")) names.push_back(name);
    // The complete listing decides which outcome this is. A mixture of old and new names equals
    // neither list, so it lands in the other branch and fails there.
    if (names == old_files) {
      ++old_seen;
      for (const auto& f : old_files) EXPECT_EQ(read_text(amp_ / f), original(f)) << f;
    } else {
      ++new_seen;
      ASSERT_EQ(names, new_files);
      EXPECT_EQ(read_text(amp_ / "preamp.kicad_sch"),
                replaced(original("amp.kicad_sch"), "(project \"amp\"", "(project \"preamp\""));
      EXPECT_EQ(read_text(amp_ / "power.kicad_sch"),
                replaced(original("power.kicad_sch"), "(project \"amp\"", "(project \"preamp\""));
      EXPECT_EQ(read_text(amp_ / "preamp.kicad_pro"),
                replaced(original("amp.kicad_pro"), "\"amp.kicad_pro\"", "\"preamp.kicad_pro\""));
      EXPECT_EQ(read_text(amp_ / "preamp.kicad_pcb"), original("amp.kicad_pcb"));
    }
    if (!power.cut()) break;
  }
  // Proves that the sweep did cut something. If the tool bypassed the installed file system, the
  // first run would finish uncut and the test would end with 0 old and 1 new, having shown
  // nothing.
  EXPECT_GT(old_seen, 3);
  EXPECT_GT(new_seen, 3);
}

// The same with the project folder renamed too: recovery, run where the
// folder is now, ends every run with the whole project under its new name in
// its new folder, or untouched in its old one; never renamed inside the old
// folder.
TEST_F(ProjectRename, KilledAtEveryStepWithItsFolderRecoveryFinishesTheFolderToo) {
  const fs::path pre = dir_.path() / "preamp";
  // In sorted order, where "-" comes before ".": amp-backups stands ahead of amp.kicad_pcb. An
  // added file has to go in at its sorted place.
  const std::vector<std::string> old_files = {"amp-backups",   "amp.kicad_pcb", "amp.kicad_prl",
                                              "amp.kicad_pro", "amp.kicad_sch", "power.kicad_sch"};
  const std::vector<std::string> new_files = {"power.kicad_sch",  "preamp-backups",   "preamp.kicad_pcb",
                                              "preamp.kicad_prl", "preamp.kicad_pro", "preamp.kicad_sch"};
  // Unlike project_names_in(), this includes the backups folder and skips scratch files itself.
  // Lock files and journals stay in the list, so one that survives recovery makes the listing
  // differ from both expected ones. A lock file can meet both conditions and be added twice, which
  // does no harm as neither list expects it.
  auto names_in = [](const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
      std::string name = e.path().filename().string();
      // Scratch files of this process, which lost its "power" but lives on,
      // are its own to remove.
      if (name.find(".kicad_") != std::string::npos && !name.ends_with(".kicad_tmp")) out.push_back(name);
      if (name.ends_with("-backups") || name.starts_with(".tolvane-") || name.ends_with(".tolvane.lck"))
        out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  int old_seen = 0, new_seen = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE("cut at step " + std::to_string(n));
    fs::remove_all(amp_);
    // The previous round may have ended in either folder, so both are cleared before the fixture
    // is copied again.
    fs::remove_all(pre);
    fs::copy(project_fixtures() / "amp", amp_, fs::copy_options::recursive);
    PowerCut power(n);
    {
      // The answer is ignored on purpose: a cut at any step may yield an error or a success, and
      // what counts is the state of the disk after recovery.
      platform::ScopedFileSystem scoped(power);
      (void)tools_.call("rename_project", args({{"rename_directory", true}}));
    }
    // The cut may fall before or after the folder moved, so recovery is started in whichever
    // folder is there.
    const fs::path where = fs::exists(amp_) ? amp_ : pre;
    auto recovered = sexp::recover_pending_transactions(where);
    ASSERT_TRUE(recovered) << recovered.error().describe();
    // Asked again instead of reusing `where`: recovery started in the old folder may itself
    // complete the move, after which amp_ no longer exists.
    if (fs::exists(amp_)) {
      ASSERT_FALSE(fs::exists(pre));
      ASSERT_EQ(names_in(amp_), old_files);
      ++old_seen;
    } else {
      ASSERT_EQ(names_in(pre), new_files);
      EXPECT_EQ(read_text(pre / "preamp.kicad_sch"),
                replaced(original("amp.kicad_sch"), "(project \"amp\"", "(project \"preamp\""));
      EXPECT_EQ(read_text(pre / "power.kicad_sch"),
                replaced(original("power.kicad_sch"), "(project \"amp\"", "(project \"preamp\""));
      ++new_seen;
    }
    if (!power.cut()) break;
  }
  EXPECT_GT(old_seen, 3);
  EXPECT_GT(new_seen, 3);
}

#ifndef _WIN32
// A FIFO or a dangling link named like a sheet in the project folder stops
// nothing: the rename is refused at once, naming it, and changes nothing.
TEST_F(ProjectRename, ASheetThatIsNoRegularFileIsNamedAndStopsNothing) {
  // The FIFO comes first because opening one for reading normally blocks until a writer appears. A
  // tool that opened each sheet without looking at its type would hang here instead of failing. On
  // the second pass the FIFO is removed to make room for the link.
  for (const std::string kind : {"fifo", "dangling link"}) {
    const fs::path odd = amp_ / "odd.kicad_sch";
    fs::remove(odd);
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(odd.c_str(), 0644), 0);
    } else {
      fs::create_symlink(amp_ / "gone.kicad_sch", odd);
    }
    CallToolResult r = tools_.call("rename_project", args());
    ASSERT_TRUE(r.is_error) << kind;
    const std::string message = json::parse(*r.first_text())["message"];
    // The message has to name the odd entry by its full path; which words precede it is left open,
    // as the two kinds may fail differently.
    EXPECT_NE(message.find(" at path \"" + odd.string() + "\""), std::string::npos) << kind << ": " << message;
    for (std::string f : {"amp.kicad_pro", "amp.kicad_sch", "amp.kicad_pcb", "amp.kicad_prl", "power.kicad_sch"})
      EXPECT_EQ(read_text(amp_ / f), original(f)) << kind << ": " << f;
    EXPECT_FALSE(fs::exists(amp_ / "preamp.kicad_pro")) << kind;
  }
}
#endif

// Another change's journal pending in the folder: the rename is refused
// before anything moves (rolling that change forward first would change
// the texts the rename has read), and says so.
TEST_F(ProjectRename, AnotherPendingChangeIsRefusedBeforeAnythingMoves) {
  const std::string power = original("power.kicad_sch");
  std::string changed = power;
  // Inserted ahead of the last closing parenthesis, which ends the root list, so the changed sheet
  // is still well formed.
  changed.insert(changed.rfind(')'), "\n  (text \"other change\")\n");
  const fs::path journal = amp_ / ".tolvane-transaction-other.json";
  // The journal's entry gives the sheet's name, the text it has now and the text it is to get.
  // Because the sheet on disk still has the first text, this is a change waiting to be carried
  // out.
  write_text(journal, sexp::serialize_journal(sexp::Journal{1, "other", {{"power.kicad_sch", power, changed}}}));
  std::string text = refused("rename_project", args({{"rename_directory", true}}));
  // The journal's path is expected in canonical form, but the folder in the suggested command as
  // the caller gave it. The two differ where the temporary folder is reached through a link.
  EXPECT_EQ(text, "Refusing to rename: the folder holds the pending journal of another change, " +
                      fs::canonical(journal).string() +
                      ", which must be finished or set aside first (`tolvane transaction status " + amp_.string() +
                      "`). Nothing was changed.");
  for (std::string f : {"amp.kicad_pro", "amp.kicad_sch", "amp.kicad_pcb", "amp.kicad_prl", "power.kicad_sch"})
    EXPECT_EQ(read_text(amp_ / f), original(f)) << f;
  // The other change was neither carried out nor dropped: its journal is still there, and the loop
  // above found the sheet with its old text.
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_TRUE(fs::is_directory(amp_ / "amp-backups"));
  EXPECT_FALSE(fs::exists(dir_.path() / "preamp"));
}

// Opening a project finishes the rename a killed server left in its folder,
// before any tool can write a file the journal covers.
TEST_F(ProjectRename, OpeningTheProjectFinishesAKilledRename) {
  // Adds the result of the prefix test as 0 or 1, which makes it a count of the journals in the
  // folder.
  auto journals = [&] {
    std::size_t n = 0;
    for (const auto& name : project_names_in(amp_)) n += name.starts_with(".tolvane-transaction-");
    return n;
  };
  bool tried = false;
  for (int n = 1; !tried; ++n) {
    SCOPED_TRACE("cut at step " + std::to_string(n));
    fs::remove_all(amp_);
    fs::copy(project_fixtures() / "amp", amp_, fs::copy_options::recursive);
    PowerCut power(n);
    {
      platform::ScopedFileSystem scoped(power);
      (void)tools_.call("rename_project", args());
    }
    // Stops the search: a run that was not cut means no later step exists either, and without this
    // the loop would go on for ever. Cuts that left no journal are skipped below, and the first
    // one that did is used for the rest of the test.
    ASSERT_TRUE(power.cut()) << "no step left a journal";
    if (journals() == 0) continue;
    tried = true;
    // Nothing listens at this address: the answer says KiCad is not reached,
    // and the journal is finished all the same.
    tools_.context().options.ipc_address = "ipc://" + (dir_.path() / "none.sock").string();
    // Uses call() and not ok(), because with KiCad out of reach the answer may be an error. Its
    // text is JSON either way and has to list the one recovered journal.
    json r = json::parse(*tools_.call("open_project", {{"path", (amp_ / "amp.kicad_pro").string()}}).first_text());
    EXPECT_EQ(r["recovered_transactions"].size(), 1u) << r.dump();
    EXPECT_EQ(journals(), 0u);
    // Recovery went forward to the new name; it did not undo the rename.
    EXPECT_EQ(read_text(amp_ / "preamp.kicad_sch"),
              replaced(original("amp.kicad_sch"), "(project \"amp\"", "(project \"preamp\""));
    EXPECT_FALSE(fs::exists(amp_ / "amp.kicad_sch"));
  }
}

TEST_F(ProjectRename, ATargetThatAppearsBeforeTheCommitIsNeverReplaced) {
  // The conflict check has passed; the file appears before the transaction
  // reads its targets (here: as the first journal-folder listing happens).
  struct Intruder : platform::FileSystem {
    fs::path target;
    bool done = false;
    // Plants the file once, at the first listing, and then behaves normally. `done` keeps a
    // repeated run from writing it again. The stream is a temporary, closed at the end of its
    // statement, so the file is complete on disk before the listing goes on.
    platform::SysResult<std::vector<std::string>> list_directory(const fs::path& p) override {
      if (!done) {
        done = true;
        std::ofstream(target) << "theirs";
      }
      return FileSystem::list_directory(p);
    }
  } intruder;
  // Set from outside, since a local struct cannot see the fixture's amp_.
  intruder.target = amp_ / "preamp.kicad_sch";
  std::string text;
  {
    platform::ScopedFileSystem scoped(intruder);
    text = refused("rename_project", args());
  }
  // Without this the test could pass for nothing: if no listing took place, no file would have
  // appeared in between.
  EXPECT_TRUE(intruder.done);
  EXPECT_EQ(read_text(amp_ / "preamp.kicad_sch"), "theirs");
  // The commit lost to the intruder before writing anything, so the tool ran
  // again, and its own check now names the file that appeared.
  EXPECT_EQ(text, "Refusing to rename: these target files already exist: " + (amp_ / "preamp.kicad_sch").string());
  for (std::string f : {"amp.kicad_pro", "amp.kicad_sch", "amp.kicad_pcb", "amp.kicad_prl", "power.kicad_sch"})
    EXPECT_EQ(read_text(amp_ / f), original(f)) << f;
  EXPECT_FALSE(fs::exists(amp_ / "preamp.kicad_pro"));
}

TEST_F(ProjectRename, ANameTooLongForTheFileSystemIsRefusedAsSuch) {
  // One byte over the limit and made of plain letters, so no other rule about names can be the
  // cause of the refusal.
  const std::string too_long(project::kMaxProjectNameBytes + 1, 'a');
  json e = refused_json("rename_project", args({{"new_name", too_long}}));
  EXPECT_EQ(e["error"]["kind"], "invalid_argument");
  EXPECT_EQ(e["error"]["field"], "new_name");
  EXPECT_TRUE(e["message"].get<std::string>().starts_with("new_name is too long: ")) << e["message"];
  // The message quotes the usual limit for a whole file name, not the limit for the stem.
  // ".kicad_sch" alone takes 10 bytes, so a stem of more than 245 could not fit.
  EXPECT_NE(e["message"].get<std::string>().find("255 bytes"), std::string::npos) << e["message"];
  EXPECT_EQ(project_names_in(amp_), (std::vector<std::string>{"amp.kicad_pcb", "amp.kicad_prl", "amp.kicad_pro",
                                                              "amp.kicad_sch", "power.kicad_sch"}));
  // The longest accepted name renames, and the project can be saved again.
  const std::string longest(project::kMaxProjectNameBytes, 'b');
  json r = tools_.ok("rename_project", args({{"new_name", longest}}));
  EXPECT_EQ(r["new_name"], longest);
  EXPECT_TRUE(fs::exists(amp_ / (longest + ".kicad_sch")));
}

TEST(ProjectNameRewrite, EscapesNamesAndKeepsStringsThatOnlyEqualTheName) {
  using project::rewrite_project_name;
  // Unescaped, the first reference is (project "a\"b"), which stands for the name a"b. It is
  // compared by its decoded value, so "a" and "ab" do not match, and the new name c\d is written
  // with its backslash doubled.
  auto sch = rewrite_project_name("a.kicad_sch", "(project \"a\\\"b\") (project \"a\") (project \"ab\")", "a\"b", "c\\d");
  ASSERT_TRUE(sch);
  EXPECT_EQ(sch->count, 1u);
  EXPECT_EQ(sch->text, "(project \"c\\\\d\") (project \"a\") (project \"ab\")");

  std::string pro = "{\"meta\": {\"filename\": \"amp.kicad_pro\"}, \"x\": {\"filename\": \"amp.kicad_pro\"}, "
                    "\"net\": \"amp\", \"list\": [\"amp.kicad_sch\"]}";
  // Only meta.filename is the project's own name. The same text under "x", the net "amp" and the
  // list entry stay, so the count is 1. Parsing the result shows that the quotes and the backslash
  // in the new name were escaped for JSON.
  auto r = rewrite_project_name("amp.kicad_pro", pro, "amp", "new \\ \"one\"");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 1u);
  json parsed = json::parse(r->text);
  EXPECT_EQ(parsed["meta"]["filename"], "new \\ \"one\".kicad_pro");
  EXPECT_EQ(parsed["x"]["filename"], "amp.kicad_pro");
  EXPECT_EQ(parsed["net"], "amp");

  // Text that breaks off gives an error and no partly rewritten result.
  EXPECT_FALSE(rewrite_project_name("amp.kicad_prl", "{\"meta\": ", "amp", "b"));
}

TEST(ProjectJsonSpans, FindsStringValuesWithTheirPaths) {
  // Two of the values are strings; the keys, the number and `true` yield no span. A path names the
  // keys from the root down, with an array position as decimal text: "x\"y" is element 1 of "a".
  std::string text = R"({"a": [1, "x\"y", {"b": "\u00e9"}], "c": true})";
  auto spans = project::json_string_spans(text);
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 2u);
  EXPECT_EQ((*spans)[0].value, "x\"y");
  EXPECT_EQ((*spans)[0].path, (std::vector<std::string>{"a", "1"}));
  // start and end bound the raw token with its quotes and escapes, end exclusive: here 10 and 16,
  // six characters for a decoded value of three. A rewrite can thus replace that range and leave
  // the rest of the text as it is.
  EXPECT_EQ(text.substr((*spans)[0].start, (*spans)[0].end - (*spans)[0].start), R"("x\"y")");
  // The raw string holds the six characters of the escape, and the decoded value is the letter's
  // two UTF-8 bytes.
  EXPECT_EQ((*spans)[1].value, "\xc3\xa9");
  EXPECT_EQ((*spans)[1].path, (std::vector<std::string>{"a", "2", "b"}));
}

}  // namespace
