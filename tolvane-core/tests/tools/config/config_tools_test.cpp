// The config toolset through the tool-call pipeline, with a private state
// folder per test: loading with defaults, refusing unusable files without
// touching them, key-path updates, races caught by the write, the merge and
// the design rules.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "../../../src/tools/config/config_tools.hpp"
#include "../../support/refusal_answer.hpp"
#include "tolvane_core/kicad/config_store.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_testing/support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_testing/path_file_system.hpp"

using namespace tolvane;
using namespace tolvane::core;
namespace fs = std::filesystem;

namespace {

using test::read_text;
using test::write_text;

// A file system that lets another "process" act at one moment of the write.
class InterposedFileSystem : public tolvane::test::PathFileSystem {
 public:
  std::function<void()> on_exclusive_lock;  // just before the write's lock is granted
  std::function<void()> after_rename;       // when the new file has just taken its name
  std::function<void()> before_create;      // just before a new file takes its name

  // Shared locks pass straight through; the hook waits for an exclusive one. std::exchange empties
  // the hook before calling it, so it fires once, and neither a later lock nor one taken by the
  // hook itself runs it again. A test that needs a second intrusion has to set the hook anew.
  platform::SysResult<void> lock(platform::FileHandle file, bool exclusive) override {
    if (exclusive && on_exclusive_lock) std::exchange(on_exclusive_lock, nullptr)();
    return FileSystem::lock(file, exclusive);
  }
  // The hook runs while the target name is still free, so a file it writes there makes the
  // no-replace rename that follows meet an occupied name.
  platform::SysResult<void> rename_noreplace(const fs::path& from, const fs::path& to) override {
    if (before_create) std::exchange(before_create, nullptr)();
    return FileSystem::rename_noreplace(from, to);
  }
  // The directory sync marks the moment after the rename: the new file already stands under its
  // final name, but the save has not yet read it back.
  platform::SysResult<void> sync_directory(const fs::path& path) override {
    if (after_rename) std::exchange(after_rename, nullptr)();
    return FileSystem::sync_directory(path);
  }
};

class ConfigTools : public ::testing::Test {
 protected:
  void SetUp() override {
    log::capture_into_for_testing(&log_);
  }
  void TearDown() override {
    // Detaches the logger while log_ still exists; otherwise it would keep a pointer to a string
    // that dies with the fixture.
    log::capture_into_for_testing(nullptr);
  }

  // Lies under the folder that appdata_ puts into APPDATA, so the tools work here and not on the
  // account's real settings.
  fs::path user_file() const { return root_ / "appdata" / "tolvane" / "config.json"; }
  // The fixture does not create this folder. It comes into being when a test or a tool writes a
  // file below it, which lets tests check that a mere load leaves nothing behind.
  fs::path project() const { return root_ / "proj"; }
  fs::path project_file() const { return project() / ".tolvane" / "project.json"; }

  // The body of a refused call (JSON error object, or the plain text).
  json refused(const std::string& name, json args = json::object()) {
    // The check below is EXPECT and not ASSERT, because gtest's ASSERT macros need a function that
    // returns void. A failure is recorded and the caller still gets the body to look at.
    CallToolResult r = tools_.call(name, args);
    EXPECT_TRUE(r.is_error) << name << " " << args.dump() << " -> " << *r.first_text();
    // The last argument turns parse exceptions off, so a plain-text body gives a discarded value
    // instead of a throw.
    return json::parse(*r.first_text(), nullptr, false);
  }

  // Members are built in this order and destroyed in reverse. root_ needs dir_, the two
  // environment values need root_, and tools_ comes last so that it is constructed after them and
  // is gone before the folder is.
  test::TempDir dir_{"tolvane-config"};
  fs::path root_ = dir_.path();
  test::ScopedEnv appdata_{"APPDATA", (root_ / "appdata").string()};
  test::ScopedEnv state_{"TOLVANE_STATE_DIR", (root_ / "state").string()};
  std::string log_;
  test::ToolCall tools_{{"config"}};
};

std::string fixture(const std::string& name) {
  return read_text(fs::path(TOLVANE_TEST_FIXTURES) / "config" / name);
}

TEST_F(ConfigTools, FirstLoadWritesTheDefaultsAndTheSecondReadsThem) {
  json first = tools_.ok("load_user_config");
  EXPECT_EQ(first["source"], "defaults");
  EXPECT_EQ(first["persisted"], true);
  EXPECT_FALSE(first.contains("persist_error"));
  EXPECT_EQ(first["path"], user_file().string());
  EXPECT_EQ(first["note"],
            "No user preferences file existed, so these are Tolvane's defaults. Project config may override these "
            "values.");
  // json_value_eq and not ==, because nlohmann's == holds 2 and 2.0 to be equal, and a default
  // with the wrong number type would slip through.
  EXPECT_TRUE(json_value_eq(first["config"], default_user_config()));
  // The written text, byte for byte: key order, indentation, floats and the
  // unsigned layer count, no final newline.
  EXPECT_EQ(read_text(user_file()), fixture("default_config.json"));
  EXPECT_NE(log_.find("[BETA] Loading user config"), std::string::npos);

  json second = tools_.ok("load_user_config");
  EXPECT_EQ(second["source"], "file");
  // The member belongs to the defaults answer. Once a file has been read there was nothing to
  // write, so it is left out and not set to false.
  EXPECT_FALSE(second.contains("persisted"));
  EXPECT_EQ(second["note"], "User preferences loaded from the file. Project config may override these values.");
  EXPECT_EQ(second["config"], first["config"]);

  json effective = tools_.ok("get_effective_config");
  // No project_dir is passed and no default folder is set, hence not_configured. A known project
  // folder that merely lacks the file is reported as defaults instead.
  EXPECT_EQ(effective["sources"], json({{"user", "file"}, {"project", "not_configured"}}));
  EXPECT_TRUE(json_value_eq(effective["effective_config"], default_user_config()));
  EXPECT_EQ(effective["note"], "Merged user defaults + project overrides. Use these values for all design decisions.");
}

TEST_F(ConfigTools, DefaultsThatCannotBeWrittenAreStillAnswered) {
  // A file where the state folder should be: no folder can be made there.
  write_text(root_ / "appdata" / "tolvane", "not a folder");
  json body = tools_.ok("load_user_config");
  EXPECT_EQ(body["source"], "defaults");
  EXPECT_EQ(body["persisted"], false);
  // Just the prefix is compared; the wording after it is left open.
  EXPECT_TRUE(body["persist_error"].get<std::string>().starts_with("IO error: ")) << body["persist_error"];
  EXPECT_EQ(read_text(root_ / "appdata" / "tolvane"), "not a folder");

  // The same obstacle turns a save into an error. For the load, writing the defaults is a side
  // effect and the answer is still useful; for the save, the write is the request itself, so a
  // failure may not pass as success.
  json save = refused("save_user_config", {{"key_path", "x"}, {"value", 1}});
  EXPECT_EQ(save["error"]["kind"], "mutation_outcome_uncertain");
  EXPECT_EQ(save["error"]["operation"], "save_user_config");
}

TEST_F(ConfigTools, UnusableFilesAreRefusedAndLeftByteIdentical) {
  // reason_prefix is compared with starts_with, so a case can pin the whole reason or stop after
  // the category and leave the parser's own wording open.
  struct Case {
    const char* name;
    std::string text;  // empty with `folder` set: a folder stands at the path
    bool folder;
    std::string reason_prefix;
  };
  const std::vector<Case> cases = {
      {"empty", "", false, "malformed_json: "},
      {"byte-order mark", "\xEF\xBB\xBF{}", false, "malformed_json: "},
      {"truncated", "{\"design_rules\": [", false, "malformed_json: "},
      {"two values", "{} {}", false, "malformed_json: "},
      {"array root", "[]", false, "malformed_json: the document root is array, not an object"},
      {"null root", "null", false, "malformed_json: the document root is null, not an object"},
      {"invalid UTF-8", "{\"a\": \"\xFF\"}", false, "unreadable: "},
      // The reader would keep the later value and the next save drop the first.
      {"repeated key", "{\"design_rules\": [],\n \"design_rules\": [\"x\"]}", false,
       "malformed_json: duplicate field `design_rules` at line 2 column 16"},
      {"repeated nested key", "{\"fab_constraints\": {\"fab_house\": \"A\", \"fab_h\\u006fuse\": \"B\"}}", false,
       "malformed_json: duplicate field `fab_house`"},
      {"folder", "", true, "unreadable: "},
      // Numbers beyond the double range used to abort the whole server.
      {"number too large", "{\"fab_constraints\": {\"min_trace_mm\": 1e400}}", false, "malformed_json: "},
      {"number too small", "{\"x\": -1e999}", false, "malformed_json: "},
  };
  // The arguments are valid in themselves, so a refusal can only come from the state of the file.
  // Reading tools are included because answering from defaults would hide the broken file just as
  // a save would destroy it.
  const std::vector<std::pair<std::string, json>> calls = {
      {"load_user_config", json::object()},
      {"save_user_config", {{"key_path", "fab_constraints.fab_house"}, {"value", "PCBWay"}}},
      {"get_effective_config", json::object()},
      {"list_design_rules", json::object()},
      {"add_design_rule", {{"rule", "r"}, {"scope", "user"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all also clears the folder that the folder case leaves at this path; the number cases
    // after it need to put a plain file there.
    fs::remove_all(user_file());
    if (c.folder) fs::create_directories(user_file());
    else write_text(user_file(), c.text);
    // The file is not rewritten between the tools, so each one meets the bytes its predecessor
    // left, and the check at the end of the round names the tool that changed them.
    for (const auto& [tool, args] : calls) {
      SCOPED_TRACE(tool);
      json body = refused(tool, args);
      EXPECT_EQ(body["error"]["kind"], "invalid_configuration");
      EXPECT_EQ(body["error"]["path"], user_file().string());
      EXPECT_TRUE(body["error"]["reason"].get<std::string>().starts_with(c.reason_prefix)) << body["error"]["reason"];
      // The expected message is built from the reported path and reason, so the text for people
      // and the structured fields cannot drift apart unnoticed.
      EXPECT_EQ(body["message"], "The user configuration at '" + user_file().string() +
                                     "' exists but cannot be used (" + body["error"]["reason"].get<std::string>() +
                                     "). Tolvane did not substitute defaults and wrote nothing, because saving over "
                                     "it would replace your settings. Repair or move the file, then retry.");
      // A folder has no text to compare, so it is enough that it still stands there.
      if (c.folder) {
        EXPECT_TRUE(fs::is_directory(user_file()));
      }
      else EXPECT_EQ(read_text(user_file()), c.text);
    }
  }
}

TEST_F(ConfigTools, AnUnusableProjectFileIsNamedAndAProjectWithoutFileGetsDefaults) {
  json loaded = tools_.ok("load_project_config", {{"project_dir", project().string()}});
  EXPECT_EQ(loaded["source"], "defaults");
  EXPECT_EQ(loaded["config"], default_project_config());
  EXPECT_EQ(loaded["path"], project_file().string());
  EXPECT_EQ(loaded["project_dir"], project().string());
  // Loading a project without a file answers with defaults but creates nothing, whereas
  // load_user_config writes its defaults to disk.
  EXPECT_FALSE(fs::exists(project()));

  write_text(project_file(), "{\"fab_constraints\": 4,}");
  // No user file exists in this test, so the two merging tools have sound user defaults and must
  // put the blame on the project path. The comma before the closing brace is what makes the text
  // malformed.
  for (const char* tool : {"load_project_config", "get_effective_config", "list_design_rules"}) {
    json body = refused(tool, {{"project_dir", project().string()}});
    EXPECT_EQ(body["error"]["kind"], "invalid_configuration") << tool;
    EXPECT_EQ(body["error"]["path"], project_file().string()) << tool;
    EXPECT_TRUE(body["message"].get<std::string>().starts_with("The project configuration at ")) << tool;
  }
  EXPECT_EQ(read_text(project_file()), "{\"fab_constraints\": 4,}");

  write_text(project_file(), "{\"design_rules\": [1e400]}");
  for (const char* tool : {"load_project_config", "get_effective_config", "list_design_rules"}) {
    json body = refused(tool, {{"project_dir", project().string()}});
    EXPECT_EQ(body["error"]["kind"], "invalid_configuration") << tool;
    EXPECT_EQ(body["error"]["path"], project_file().string()) << tool;
  }
  EXPECT_EQ(read_text(project_file()), "{\"design_rules\": [1e400]}");
}

TEST_F(ConfigTools, SavesCreateThenUpdateAndKeepUnknownMembers) {
  json first = tools_.ok("save_user_config", {{"key_path", "fab_constraints.fab_house"}, {"value", "PCBWay"}});
  EXPECT_EQ(first["created"], true);
  EXPECT_EQ(first["updated"], "fab_constraints.fab_house");
  EXPECT_EQ(first["value"], "PCBWay");
  // A save with no file on disk starts from the full defaults and changes one member, so the
  // created file is complete and not just the saved key.
  json expected = default_user_config();
  expected["fab_constraints"]["fab_house"] = "PCBWay";
  EXPECT_TRUE(json_value_eq(first["config"], expected));

  // A member this program does not know, added by hand, survives.
  std::string text = read_text(user_file());
  // Position 1 is right behind the opening brace. The inserted text ends in a comma, which joins
  // it to the first existing member and keeps the document valid.
  text.insert(1, "\n  \"my_own\": {\"keep\": [1, 2.5, null]},");
  write_text(user_file(), text);

  json second = tools_.ok("save_user_config", {{"key_path", "fab_constraints.layer_count"}, {"value", 2.0}});
  EXPECT_EQ(second["created"], false);
  EXPECT_EQ(second["config"]["my_own"], json::parse(R"({"keep": [1, 2.5, null]})"));
  // The float stays a float on disk, so the read-back comparison holds.
  EXPECT_NE(read_text(user_file()).find("\"layer_count\": 2.0"), std::string::npos);
  // 2 and 2.0 are equal as numbers, yet this save must still change the text. The comma in the
  // search below matters: it matches "2," but not "2.0,".
  tools_.ok("save_user_config", {{"key_path", "fab_constraints.layer_count"}, {"value", 2}});
  EXPECT_NE(read_text(user_file()).find("\"layer_count\": 2,"), std::string::npos);
  EXPECT_NE(log_.find("[BETA] Saving user config"), std::string::npos);
}

TEST_F(ConfigTools, KeyPathsCreateOrReplaceObjectsOnTheWay) {
  // pointer is a JSON pointer, which can name empty keys: "/" is the member with the empty name,
  // while an empty pointer would be the whole document. So "a..b" splits into a, an empty key and
  // b, and is found at "/a//b".
  struct Case {
    const char* key_path;
    json value;
    const char* pointer;  // where the value must end up
  };
  const std::vector<Case> cases = {
      {"a.b.c", 1, "/a/b/c"},
      {"fab_constraints.layer_count.x", "v", "/fab_constraints/layer_count/x"},
      {"", true, "/"},
      {"a..b", json::array(), "/a//b"},
      {"default_passives", {{"pull_up", "4k7"}}, "/default_passives"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_path);
    // A fresh copy per case, because the call edits the document in place and an earlier case
    // would otherwise prepare the way for a later one.
    json base = default_user_config();
    ASSERT_TRUE(set_config_value_at_path(base, c.key_path, c.value));
    EXPECT_EQ(base.at(json::json_pointer(c.pointer)), c.value);
  }
  // layer_count is a number in the defaults. A path that goes through it replaces the number with
  // an object, while its sibling fab_house is left alone.
  json base = default_user_config();
  ASSERT_TRUE(set_config_value_at_path(base, "fab_constraints.layer_count.x", 1));
  EXPECT_EQ(base["fab_constraints"]["layer_count"], json({{"x", 1}}));
  EXPECT_EQ(base["fab_constraints"]["fab_house"], "JLCPCB");

  // Only members on the way may be replaced, not the root: an array as the document is an error,
  // and the empty quotes in the message are the path of the root.
  json not_object = json::array();
  auto failed = set_config_value_at_path(not_object, "a.b", 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Cannot set 'a.b': '' is not an object (found array)");

  // Through the tool: an object value replaces the whole member.
  json saved = tools_.ok("save_user_config", {{"key_path", "default_passives"}, {"value", {{"pull_up", "4k7"}}}});
  EXPECT_EQ(saved["config"]["default_passives"], json({{"pull_up", "4k7"}}));
  json empty = tools_.ok("save_user_config", {{"key_path", ""}, {"value", 0}});
  // An empty key_path is a legal key and sets the member named by the empty string; leaving
  // key_path out is refused.
  EXPECT_EQ(empty["config"][""], 0);

  // A file nested deeper than the reader accepts would be refused on every
  // later load, so it is never written.
  const std::string before = read_text(user_file());
  // One k and 130 more make 131 keys, hence 131 nested objects counting the root.
  std::string deep = "k";
  for (int i = 0; i < 130; ++i) deep += ".k";
  json too_deep = refused("save_user_config", {{"key_path", deep}, {"value", 1}});
  EXPECT_EQ(too_deep["error"]["field"], "key_path");
  // One empty array wrapped 127 times is 128 arrays; the root and the object at a bring it to 130
  // levels. The depth of the value therefore counts together with that of the path, and the
  // refusal names key_path in both cases.
  json nested = json::array();
  for (int i = 0; i < 127; ++i) nested = json::array({nested});
  EXPECT_EQ(refused("save_user_config", {{"key_path", "a.b"}, {"value", nested}})["error"]["field"], "key_path");
  EXPECT_EQ(read_text(user_file()), before);
}

TEST_F(ConfigTools, ArgumentsAreCheckedBeforeAnyFileIsRead) {
  // An explicit null counts as no value at all, so a save cannot be used to store null.
  json missing = refused("save_user_config", {{"key_path", "a"}, {"value", nullptr}});
  EXPECT_EQ(missing["message"], "Argument 'value' is invalid: missing");
  json no_key = refused("save_user_config", {{"value", 1}});
  EXPECT_EQ(no_key["error"]["field"], "key_path");
  EXPECT_EQ(refused("load_user_config", {{"x", 1}})["error"]["kind"], "invalid_argument");
  EXPECT_EQ(refused("list_design_rules", {{"scope", "user"}})["error"]["kind"], "invalid_argument");
  EXPECT_EQ(refused("get_effective_config", {{"project_dir", 3}})["error"]["field"], "project_dir");

  // The handler's own check, behind the pipeline's.
  auto value = config::read_value(json{{"value", nullptr}});
  // Called directly, because a null never gets past the pipeline and this check could not be
  // reached through the tool.
  ASSERT_FALSE(value);
  EXPECT_EQ(*tolvane::test::answer_of(value.error()).first_text(), "Missing required argument: 'value'");
  // false is a real value: the check is for absence or null, not for truth.
  EXPECT_TRUE(config::read_value(json{{"value", false}}));

  // project_dir is optional in the schema, since a default folder may be configured. Having
  // neither is therefore found by the handler and reported as handler_error, not invalid_argument.
  json no_dir = refused("load_project_config");
  EXPECT_EQ(no_dir["error"]["kind"], "handler_error");
  EXPECT_EQ(no_dir["message"], "Tool error: No project directory specified. Pass 'project_dir' or configure a default.");
  EXPECT_EQ(refused("save_project_config", {{"key_path", "a"}, {"value", 1}})["error"]["kind"], "handler_error");
  // load_user_config was among the refused calls and would have written the defaults had it run,
  // so the missing file shows that the refusal came first.
  EXPECT_FALSE(fs::exists(user_file()));
}

TEST_F(ConfigTools, AFileChangedBeforeTheWriteIsLeftAsTheOtherWriterMadeIt) {
  // Puts a file in place so that the save below edits an existing document and does not take the
  // creation path.
  tools_.ok("load_user_config");
  const std::string editor_text = "{\"fab_constraints\": {\"fab_house\": \"edited by hand\"}}";
  InterposedFileSystem files;
  // The other writer acts after the save has read the file but before its lock is granted. The
  // save must therefore compare the file again under the lock; trusting its first reading would
  // overwrite the edit.
  files.on_exclusive_lock = [&] { write_text(user_file(), editor_text); };
  platform::ScopedFileSystem scoped(files);

  json body = refused("save_user_config", {{"key_path", "fab_constraints.fab_house"}, {"value", "PCBWay"}});
  EXPECT_EQ(body["error"]["kind"], "conflict");
  EXPECT_EQ(body["error"]["paths"], json::array({user_file().string()}));
  EXPECT_EQ(body["message"], "'" + user_file().string() +
                                 "' changed after it was read, so it was not written and the newer file was left as "
                                 "it is. Retry to edit the file as it is now.");
  EXPECT_EQ(read_text(user_file()), editor_text);
}

TEST_F(ConfigTools, AFileThatAppearsDuringCreationIsNeverOverwritten) {
  const std::string other = "{\"design_rules\": [\"theirs\"]}";
  InterposedFileSystem files;
  // No project file exists yet, so adding a rule creates one. A check for existence made earlier
  // would miss this file; the no-replace rename is what catches it.
  files.before_create = [&] { write_text(project_file(), other); };
  platform::ScopedFileSystem scoped(files);

  json body = refused("add_design_rule", {{"rule", "mine"}, {"project_dir", project().string()}});
  EXPECT_EQ(body["error"]["kind"], "conflict");
  EXPECT_EQ(body["message"], "A project configuration appeared at '" + project_file().string() +
                                 "' while it was being created; nothing was written. Retry to update the file "
                                 "that is there now.");
  EXPECT_EQ(read_text(project_file()), other);

  // load_user_config only ever creates: its defaults give way too.
  files.before_create = [&] { write_text(user_file(), "{}"); };
  // The hook had to be set again, as its first run emptied it. Where the save answered with a
  // conflict, the load still succeeds and reports the lost race through persisted and
  // persist_error.
  json loaded = tools_.ok("load_user_config");
  EXPECT_EQ(loaded["persisted"], false);
  EXPECT_TRUE(loaded["persist_error"].get<std::string>().starts_with("IO error: "));
  EXPECT_EQ(read_text(user_file()), "{}");
}

TEST_F(ConfigTools, AReadBackThatDiffersIsAnUncertainOutcome) {
  InterposedFileSystem files;
  // With no file beforehand this goes down the creation path. The save itself succeeds, then the
  // content is swapped, so the answer may claim neither success nor that nothing was written.
  files.after_rename = [&] { write_text(user_file(), "{}"); };
  platform::ScopedFileSystem scoped(files);
  json body = refused("save_user_config", {{"key_path", "a"}, {"value", 1}});
  EXPECT_EQ(body["error"]["kind"], "mutation_outcome_uncertain");
  EXPECT_EQ(body["error"]["operation"], "save_user_config");
  EXPECT_EQ(body["error"]["reason"],
            "the saved file did not read back as written (Loaded { value: {}, text: \"{}\" })");
  EXPECT_EQ(body["message"], "save_user_config could not prove what is now on disk at '" + user_file().string() +
                                 "': " + body["error"]["reason"].get<std::string>() +
                                 ". The file may or may not have been replaced; read it before retrying.");

  // Replacing an existing file: the document layer's own read-back catches it.
  write_text(user_file(), "{\"a\": 0}");
  // Three values tell the states apart: 0 was there before, 1 is being saved and 2 comes from the
  // other writer.
  files.after_rename = [&] { write_text(user_file(), "{\"a\": 2}"); };
  json replaced = refused("save_user_config", {{"key_path", "a"}, {"value", 1}});
  EXPECT_EQ(replaced["error"]["kind"], "mutation_outcome_uncertain");
  EXPECT_TRUE(replaced["error"]["reason"].get<std::string>().starts_with("write to ")) << replaced["error"]["reason"];
}

TEST(ConfigMerge, ProjectWinsNullKeepsTheUserValueArraysReplace) {
  struct Case {
    const char* name;
    const char* base;
    const char* over;
    const char* merged;
  };
  // A null in the project means "not set here", so it cannot delete a user value. Objects are
  // merged member by member; as soon as one side is not an object, the project's value is taken
  // whole, and arrays are not joined.
  const std::vector<Case> cases = {
      {"nested member wins", R"({"f":{"a":1,"b":2}})", R"({"f":{"b":4}})", R"({"f":{"a":1,"b":4}})"},
      {"null keeps the user value", R"({"f":{"a":1}})", R"({"f":{"a":null}})", R"({"f":{"a":1}})"},
      {"null the user lacks stays null", R"({})", R"({"n":null})", R"({"n":null})"},
      {"arrays replace", R"({"r":[1,2,3]})", R"({"r":[9]})", R"({"r":[9]})"},
      {"empty array replaces", R"({"r":["x"]})", R"({"r":[]})", R"({"r":[]})"},
      {"object replaces scalar", R"({"f":1})", R"({"f":{"a":1}})", R"({"f":{"a":1}})"},
      {"scalar replaces object", R"({"f":{"a":1}})", R"({"f":"s"})", R"({"f":"s"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json base = json::parse(c.base), over = json::parse(c.over);
    json merged = merge_config_values(base, over);
    EXPECT_TRUE(json_value_eq(merged, json::parse(c.merged))) << merged.dump();
    // The merge returns a new value and must leave the user's side unchanged.
    EXPECT_EQ(base, json::parse(c.base));
  }
  // Number types are told apart where nlohmann's == would not: it converts before comparing, so 2
  // equals 2.0, and -1 equals 18446744073709551615, which has the same 64 bits. Signed and
  // unsigned integers of the same value still match, as the last line shows.
  EXPECT_FALSE(json_value_eq(json::parse("2"), json::parse("2.0")));
  EXPECT_FALSE(json_value_eq(json::parse("-1"), json::parse("18446744073709551615")));
  EXPECT_TRUE(json_value_eq(json(2), json::parse("2")));
}

TEST_F(ConfigTools, EffectiveConfigMergesTheProjectOverTheUser) {
  write_text(user_file(), R"({"design_rules": ["user rule"], "fab_constraints": {"layer_count": 2, "fab_house": "JLCPCB"},
                              "naming_conventions": {"net_prefix_ground": "GND"}})");
  write_text(project_file(), R"({"fab_constraints": {"layer_count": 4}, "naming_conventions": {"net_prefix_ground": null}})");
  json body = tools_.ok("get_effective_config", {{"project_dir", project().string()}});
  const json& eff = body["effective_config"];
  EXPECT_EQ(eff["fab_constraints"], json::parse(R"({"layer_count": 4, "fab_house": "JLCPCB"})"));
  EXPECT_EQ(eff["naming_conventions"]["net_prefix_ground"], "GND");
  // This project file has no design_rules member at all, so the user's list stays.
  EXPECT_EQ(eff["design_rules"], json::array({"user rule"}));
  EXPECT_EQ(body["sources"], json({{"user", "file"}, {"project", "file"}}));

  // The project defaults hold an empty list, which replaces the user's.
  tools_.context().options.project_dir = root_ / "no-such-project";
  json defaults = tools_.ok("get_effective_config");
  EXPECT_EQ(defaults["effective_config"]["design_rules"], json::array());
  EXPECT_EQ(defaults["sources"]["project"], "defaults");
}

TEST_F(ConfigTools, DesignRulesAreAddedToTheChosenFileAndListed) {
  tools_.context().options.project_dir = project();
  json added = tools_.ok("add_design_rule", {{"rule", "Route USB as a 90-ohm pair"}});
  EXPECT_EQ(added, json({{"added_rule", "Route USB as a 90-ohm pair"},
                         {"created", true},
                         {"path", project_file().string()},
                         {"scope", "project"}}));
  // The whole file is compared, so a created project file holds the project defaults plus the rule
  // and nothing from the user's side.
  json project_json = json::parse(read_text(project_file()));
  json expected = default_project_config();
  expected["design_rules"] = json::array({"Route USB as a 90-ohm pair"});
  EXPECT_EQ(project_json, expected);

  // Adding the same rule again is not an error and is not filtered out; the list further down
  // holds it twice.
  json twice = tools_.ok("add_design_rule", {{"rule", "Route USB as a 90-ohm pair"}, {"scope", "project"}});
  EXPECT_EQ(twice["scope"], "project");
  EXPECT_EQ(twice["created"], false);
  // A scope outside the known two is refused, never read as the project.
  const std::string before = read_text(project_file());
  // "User" differs from a known scope by case alone, and the empty text is not taken for an
  // omitted scope, which would mean the project.
  for (const char* scope : {"User", "global", ""}) {
    json e = refused("add_design_rule", {{"rule", "x"}, {"scope", scope}});
    EXPECT_EQ(e["error"]["kind"], "invalid_argument") << scope;
    EXPECT_EQ(e["error"]["field"], "scope") << scope;
  }
  EXPECT_EQ(read_text(project_file()), before);

  // The user scope needs no project folder.
  tools_.context().options.project_dir.reset();
  json user = tools_.ok("add_design_rule", {{"rule", ""}, {"scope", "user"}});
  EXPECT_EQ(user["created"], true);
  json user_expected = default_user_config();
  user_expected["design_rules"] = json::array({""});
  EXPECT_TRUE(json_value_eq(json::parse(read_text(user_file())), user_expected));
  // The scope is valid here; what is missing is the folder, so the kind is handler_error and not
  // invalid_argument.
  EXPECT_EQ(refused("add_design_rule", {{"rule", "x"}, {"scope", "project"}})["error"]["kind"], "handler_error");

  json listed = tools_.ok("list_design_rules", {{"project_dir", project().string()}});
  EXPECT_EQ(listed["user_rules"], json::array({""}));
  EXPECT_EQ(listed["project_rules"], json::array({"Route USB as a 90-ohm pair", "Route USB as a 90-ohm pair"}));
  // One user rule plus the project's two equal entries.
  EXPECT_EQ(listed["total"], 3);
  EXPECT_EQ(listed["sources"], json({{"user", "file"}, {"project", "file"}}));
  json no_project = tools_.ok("list_design_rules");
  EXPECT_EQ(no_project["sources"]["project"], "not_configured");
  EXPECT_EQ(no_project["project_rules"], json::array());
}

TEST_F(ConfigTools, DesignRuleListsOfOtherShapes) {
  tools_.context().options.project_dir = project();
  write_text(project_file(), R"({"design_rules": "a single text", "sourcing": {"avl": [1]}})");
  // A design_rules member that is not a list reads as no rules and is no error. Adding a rule then
  // replaces it with a new list, while the other members stay.
  EXPECT_EQ(tools_.ok("list_design_rules")["project_rules"], json::array());
  tools_.ok("add_design_rule", {{"rule", "new"}});
  json after = json::parse(read_text(project_file()));
  EXPECT_EQ(after, json::parse(R"({"design_rules": ["new"], "sourcing": {"avl": [1]}})"));

  write_text(project_file(), R"({"design_rules": ["one", 7, null, {"x": 1}, "two"]})");
  json listed = tools_.ok("list_design_rules");
  // Entries that are not texts are skipped in the listing and in the total, 2 of 5 here, but the
  // next add must keep them in the file at their places.
  EXPECT_EQ(listed["project_rules"], json::array({"one", "two"}));
  EXPECT_EQ(listed["total"], 2);
  tools_.ok("add_design_rule", {{"rule", "three"}});
  EXPECT_EQ(json::parse(read_text(project_file()))["design_rules"],
            json::parse(R"(["one", 7, null, {"x": 1}, "two", "three"])"));
}

TEST_F(ConfigTools, ProjectSavesCreateTheFoldersAndAnswerWithoutTheConfig) {
  // Neither folder exists, so the save has to create both as well as .tolvane below them.
  const fs::path deep = root_ / "new" / "project";
  json saved = tools_.ok("save_project_config",
                  {{"project_dir", deep.string()}, {"key_path", "fab_constraints.layer_count"}, {"value", 4}});
  // Equality with the full object also proves that no config member is sent back, which
  // save_user_config does include.
  EXPECT_EQ(saved, json({{"created", true},
                         {"path", (deep / ".tolvane" / "project.json").string()},
                         {"project_dir", deep.string()},
                         {"updated", "fab_constraints.layer_count"},
                         {"value", 4}}));
  json loaded = tools_.ok("load_project_config", {{"project_dir", deep.string()}});
  EXPECT_EQ(loaded["source"], "file");
  EXPECT_EQ(loaded["config"]["fab_constraints"], json({{"layer_count", 4}}));
  EXPECT_EQ(loaded["config"]["design_rules"], json::array());
}

}  // namespace
