// init, status and uninstall against temporary home folders: the files they
// write, the settings.json they merge and rewrite, the reports they print,
// the hook commands a shell runs, the first-time setup and the drift check.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "install/client_install.hpp"
#include "install/drift.hpp"
#include "install/setup.hpp"
#include "test_support.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/version.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::install {
namespace {

namespace fs = std::filesystem;
using core::json;

// A text with this build's version where it says @V@.
std::string operator""_v(const char* text, std::size_t size) {
  // The size comes from the literal itself, so a text may hold a zero byte or end without one.
  std::string out(text, size);
  // The search resumes at the place just replaced, so the loop ends only because the version text
  // does not itself contain @V@. A text with two marks, such as "installed by v@V@ ... server
  // v@V@", gets the version in both places.
  for (auto at = out.find("@V@"); at != std::string::npos; at = out.find("@V@", at)) out.replace(at, 3, core::kTolvaneVersion);
  return out;
}

// The space in the folder name forces quoting: an unquoted command line would be split after
// "/opt/tol". No test here starts a program at this path; it only goes into texts that are
// compared.
const char* const kExe = "/opt/tol vane/bin/tolvane";

// The skills folders as `status` names them: below the home folder, in the
// platform's own form.
#ifdef _WIN32
const char* const kClaudeSkillsShown = "~/.claude\\skills";
// The tilde and its slash are fixed text while the rest uses the platform's separator, which is
// why both kinds stand in one path here.
const char* const kCodexSkillsShown = "~/.agents\\skills";
#else
const char* const kClaudeSkillsShown = "~/.claude/skills";
const char* const kCodexSkillsShown = "~/.agents/skills";
#endif

// The environment of the program run by a test in a home folder of its own:
// the home is HOME here and USERPROFILE on Windows.
std::map<std::string, std::string> install_test_home_env(const fs::path& home) {
  // Both home variables are set, so one map serves every platform. Logging is off because some
  // callers compare standard error exactly, and drift_test_serve counts on little being written
  // there.
  return {{"HOME", home.string()}, {"USERPROFILE", home.string()}, {"APPDATA", (home / "appdata").string()},
          {"TOLVANE_LOG", "off"}};
}

// Until the placement toolset lands no shipped tool carries the
// plan-then-apply class; a stand-in toolset gives its hook a target.
std::vector<std::string> hook_toolsets() {
  std::vector<std::string> names;
  for (const auto& row : core::toolset_table()) names.emplace_back(row.name);
  if (core::toolset_tools("placement")->empty()) {
    // A static initialiser runs once in a process. This function is called for every Home and
    // every matcher, and without the static each call would register the same toolset again.
    static const bool registered = [] {
      core::register_extra_toolset_for_testing(
          "install_test_planners",
          {core::make_tool("zz_plan_then_apply", "stand-in", json{{"type", "object"}},
                           [](const json&, std::shared_ptr<core::ServerContext>) -> Result<core::CallToolResult> {
                             return core::text_result("");
                           },
                           core::BoardStateClass::Conditional)});
      return true;
    }();
    (void)registered;
    // This stands outside the static initialiser because the list is built anew on each call,
    // while the registration happens only on the first.
    names.push_back("install_test_planners");
  }
  return names;
}

// A temporary home folder with the environment the installer takes and the text it printed. The
// output callback holds a pointer to this object, so a Home must stay where it was built: a copy
// or a moved one would still append to the old object.
struct Home {
  // Declared before env, so the folder exists by the time the constructor copies its path into
  // env.home.
  test::TempDir dir{"tolvane-install"};
  std::string out;
  InstallEnv env;

  // With kicad set, the search for the KiCAD command line tool answers with a fixed path,
  // otherwise with nothing. The reports therefore do not depend on what the machine running the
  // tests has installed.
  explicit Home(std::string exe = kExe, bool kicad = false) {
    env.home = dir.path();
    env.executable = std::move(exe);
    env.toolsets = hook_toolsets();
    // Appends instead of replacing, since a report may arrive in several pieces; take() marks
    // where one report ends and the next begins.
    env.out = [this](std::string_view s) { out.append(s); };
    if (kicad)
      env.find_kicad_cli = [] { return std::optional<fs::path>("/usr/share/kicad/bin/kicad-cli"); };
    else
      env.find_kicad_cli = [] { return std::optional<fs::path>(); };
  }
  // A file below the home folder, in the platform's own form.
  fs::path path(const std::string& rel) const { return (dir.path() / rel).make_preferred(); }
  // Returns the text gathered so far and leaves it empty, so the next report can be compared
  // whole, without the one before it.
  std::string take() { return std::exchange(out, {}); }
};

std::string read(const fs::path& p) {
  return tolvane::test::read_text(p);
}

// Makes the missing parent folders first, since opening a file for writing does not create them.
// Binary mode keeps "\r\n" as given on each platform. The stream is a temporary, so the file is
// complete and closed when the statement ends.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Lists everything below root, relative to it, with forward slashes on every platform and a slash
// after folder names. An empty folder left behind therefore shows up in a comparison too.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).generic_string() + (e.is_directory() ? "/" : ""));
  // Directory iteration has no defined order, so the list is sorted before it is compared with a
  // fixed one.
  std::sort(out.begin(), out.end());
  return out;
}

// Builds the matcher a hook should get for one board state class, given as the number behind the
// enum. The set sorts the names and drops a tool that more than one toolset holds.
std::string matcher_of(std::uint8_t cls) {
  std::set<std::string> names;
  for (const auto& ts : hook_toolsets()) {
    const auto tools = core::toolset_tools(ts);
    for (const auto& t : *tools)
      if (static_cast<std::uint8_t>(t.board_state_class) == cls) names.insert(t.name);
  }
  std::string out = "mcp__tolvane__(";
  // The last character is the opening bracket only before the first name, so two names a and b
  // give "(a|b)", and no names give "()".
  for (const auto& n : names) out += (out.back() == '(' ? "" : "|") + n;
  return out + ")";
}

// The exact text of one hook entry as it should stand in the file. The quotes are escaped twice,
// once for C++ and once for JSON, so the parsed command reads "/opt/tol vane/bin/tolvane" hook
// "pre-pcb-ipc". The keys are in alphabetical order, as the JSON library sorts them: command
// before type, hooks before matcher.
std::string entry_text(const std::string& hook, std::uint8_t cls) {
  return "      {\n"
         "        \"hooks\": [\n"
         "          {\n"
         "            \"command\": \"\\\"/opt/tol vane/bin/tolvane\\\" hook \\\"" + hook + "\\\"\",\n"
         "            \"type\": \"command\"\n"
         "          }\n"
         "        ],\n"
         "        \"matcher\": \"" + matcher_of(cls) + "\"\n"
         "      }";
}

// The whole settings.json after an install into an empty home. It pairs the four hooks with
// classes 1 to 4 in the order they are written, and ends without a line end.
std::string fresh_settings() {
  return "{\n  \"hooks\": {\n    \"PreToolUse\": [\n" + entry_text("pre-pcb-ipc", 1) + ",\n" +
         entry_text("pre-pcb-fallback", 2) + ",\n" + entry_text("pre-pcb-closed", 3) + ",\n" +
         entry_text("pre-pcb-conditional", 4) + "\n    ]\n  }\n}";
}

// The part of the report that a first and a repeated run share: skills and agents are listed with
// [+] on both, and only the hooks line that follows differs.
const char* const kClaudeInitOutput =
    "Installing Tolvane skills, agents, and hooks for Claude...\n"
    "\n"
    "  [+] Skill: tolvane\n"
    "  [+] Skill: kicad-schematic\n"
    "  [+] Skill: kicad-pcb\n"
    "  [+] Skill: kicad-manufacture\n"
    "  [+] Skill: kicad-review\n"
    "  [+] Skill: kicad-library\n"
    "  [+] Agent: kicad-design-review-agent.md\n"
    "  [+] Agent: kicad-schematic-build-agent.md\n";

// Pins the report, the complete list of files and their contents for an install where nothing was
// there before. A new skill, reference file or agent has to be added to the lists here.
TEST(Init, ClaudeIntoAnEmptyHome) {
  Home h;
  ASSERT_TRUE(install_guidance(GuidanceClient::Claude, h.env).has_value());
  EXPECT_EQ(h.take(), std::string(kClaudeInitOutput) +
                          "  [+] Hooks: 4 entries patched into settings.json\n"
                          "\n"
                          "  [-] KiCAD not found in standard locations\n"
                          "      Set kicad_cli path in your config file manually\n"
                          "\n"
                          "Done: 6 skills, 2 agents, 4 hooks installed for Claude.\n");
  // The whole home is compared, not just .claude, so a stray file anywhere fails the test. Only
  // the marker is in .tolvane: init itself records no drift verdict.
  EXPECT_EQ(tree(h.dir.path()),
            (std::vector<std::string>{
                ".claude/", ".claude/agents/", ".claude/agents/kicad-design-review-agent.md",
                ".claude/agents/kicad-schematic-build-agent.md", ".claude/settings.json", ".claude/skills/",
                ".claude/skills/kicad-library/", ".claude/skills/kicad-library/SKILL.md",
                ".claude/skills/kicad-manufacture/", ".claude/skills/kicad-manufacture/SKILL.md",
                ".claude/skills/kicad-manufacture/references/",
                ".claude/skills/kicad-manufacture/references/gerber-layers.md",
                ".claude/skills/kicad-manufacture/references/jlcpcb-rules.md", ".claude/skills/kicad-pcb/",
                ".claude/skills/kicad-pcb/SKILL.md", ".claude/skills/kicad-pcb/references/",
                ".claude/skills/kicad-pcb/references/design-rules.md",
                ".claude/skills/kicad-pcb/references/layer-reference.md",
                ".claude/skills/kicad-pcb/references/trace-width-table.md", ".claude/skills/kicad-review/",
                ".claude/skills/kicad-review/SKILL.md", ".claude/skills/kicad-review/references/",
                ".claude/skills/kicad-review/references/design-checklist.md",
                ".claude/skills/kicad-review/references/error-taxonomy.md", ".claude/skills/kicad-schematic/",
                ".claude/skills/kicad-schematic/SKILL.md", ".claude/skills/kicad-schematic/references/",
                ".claude/skills/kicad-schematic/references/common-lib-ids.md",
                ".claude/skills/kicad-schematic/references/wiring-patterns.md", ".claude/skills/tolvane/",
                ".claude/skills/tolvane/SKILL.md", ".claude/skills/tolvane/references/",
                ".claude/skills/tolvane/references/reliability-contract.md", ".tolvane/",
                ".tolvane/.installed-claude"}));
  // The installer's own plan supplies the expected texts, so an edit to a skill's wording needs no
  // change here.
  for (const auto& file : planned_guidance_files(GuidanceClient::Claude, h.env.home))
    EXPECT_EQ(read(file.path), file.text) << file.display_name;
  EXPECT_EQ(read(h.path(".claude/settings.json")), fresh_settings());
  EXPECT_EQ(read(h.path(".tolvane/.installed-claude")), "@V@"_v);
  // Ties matcher_of to a literal. Without it the expected matchers would come only from the tool
  // table, and an unnoticed change of a tool's class would pass.
  EXPECT_EQ(matcher_of(3), "mcp__tolvane__(add_layer)");
}

// Running init again must leave settings.json byte for byte the same and report no new hooks,
// rather than add a second set of entries.
TEST(Init, SecondRunChangesNothing) {
  Home h("/opt/tol vane/bin/tolvane", true);
  ASSERT_TRUE(install_guidance(GuidanceClient::Claude, h.env).has_value());
  const std::string first = read(h.path(".claude/settings.json"));
  // Puts a drift verdict in place between the runs, to see that the second init removes it even
  // though no hook changes.
  write(h.path(".tolvane/.guidance-checked-claude"), "{}");
  h.take();
  ASSERT_TRUE(install_guidance(GuidanceClient::Claude, h.env).has_value());
  // The repeated run counts 0 hooks but still 6 skills and 2 agents: the summary counts the hooks
  // patched in, while the skills and agents are written again.
  EXPECT_EQ(h.take(), std::string(kClaudeInitOutput) +
                          "  [=] Hooks: already installed (no changes)\n"
                          "\n"
                          "  [+] Found KiCAD at: " + tolvane::test::shown_path("/usr/share/kicad/bin/kicad-cli") + "\n"
                          "\n"
                          "Done: 6 skills, 2 agents, 0 hooks installed for Claude.\n");
  EXPECT_EQ(read(h.path(".claude/settings.json")), first);
  EXPECT_FALSE(fs::exists(h.path(".tolvane/.guidance-checked-claude")));
}

// Merging has to keep what belongs to other programs, drop this program's older entries and leave
// one current entry for each of the four hooks.
TEST(Init, MergesBesideOtherProgramsAndDropsLegacyEntries) {
  Home h;
  const std::string legacy = legacy_hook_command(kExe, "pre-pcb-ipc");
  const std::string current_closed = hook_command_line(kExe, "pre-pcb-closed");
  json settings = {
      {"theme", "dark"},
      {"hooks",
       {{"PostToolUse", json::array({{{"hooks", json::array({{{"command", "fmt"}, {"type", "command"}}})}}})},
        {"PreToolUse",
         json::array({
             // Another program under this program's matcher: untouched.
             {{"matcher", matcher_of(2)}, {"hooks", json::array({{{"command", "other"}, {"type", "command"}}})}},
             // An older build's entry for this executable: goes.
             {{"matcher", "old"}, {"hooks", json::array({{{"command", legacy}, {"type", "command"}}})}},
             // This program's current command beside another program's hook,
             // under an old matcher: the command moves to an entry of its own.
             {{"matcher", "old"},
              {"hooks", json::array({{{"command", current_closed}, {"type", "command"}},
                                     {{"command", "keep-me"}, {"type", "command"}}})}},
         })}}}};
  write(h.path(".claude/settings.json"), settings.dump());
  ASSERT_TRUE(install_guidance(GuidanceClient::Claude, h.env).has_value());
  // Four entries are reported although one current command was already there: it sat under an old
  // matcher in a shared entry, so it is taken out and written anew with the others.
  EXPECT_NE(h.take().find("  [+] Hooks: 4 entries patched into settings.json\n"), std::string::npos);
  json after = json::parse(read(h.path(".claude/settings.json")));
  EXPECT_EQ(after["theme"], "dark");
  EXPECT_EQ(after["hooks"]["PostToolUse"], settings["hooks"]["PostToolUse"]);
  const json& pre = after["hooks"]["PreToolUse"];
  // Six entries are the two that still hold another program's command, followed by the four of
  // this program. The legacy entry held nothing else, so it is gone as a whole. The size is
  // asserted because the checks below index into the array.
  ASSERT_EQ(pre.size(), 6u) << pre.dump(2);
  EXPECT_EQ(pre[0], settings["hooks"]["PreToolUse"][0]);
  // Only this program's command was taken out of the shared entry; the neighbour stays where it
  // was.
  EXPECT_EQ(pre[1]["hooks"], json::array({{{"command", "keep-me"}, {"type", "command"}}}));
  std::vector<std::string> commands;
  // This program's entries come after the surviving ones, so they are at 2 to 5, with one command
  // in each and in the order of the hooks.
  for (std::size_t i = 2; i < 6; ++i) {
    ASSERT_EQ(pre[i]["hooks"].size(), 1u);
    commands.push_back(pre[i]["hooks"][0]["command"]);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{hook_command_line(kExe, "pre-pcb-ipc"),
                                                hook_command_line(kExe, "pre-pcb-fallback"), current_closed,
                                                hook_command_line(kExe, "pre-pcb-conditional")}));
  // The entry at 4 is the third of the new ones, pre-pcb-closed, which carried the matcher "old"
  // before and now has the current one.
  EXPECT_EQ(pre[4]["matcher"], "mcp__tolvane__(add_layer)");
}

// A settings file the installer cannot make sense of must stop it with an error instead of being
// replaced, because it may hold the user's own settings. The cases go from unparsable text to
// valid JSON with the wrong type at the root, at hooks and at PreToolUse.
TEST(Init, SettingsItCannotReadStayUntouched) {
  struct Case {
    std::string content;  // empty: a folder stands in the file's place
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"{not json", "[json.exception.parse_error"},
      {"\xEF\xBB\xBF{}", "settings.json starts with a byte-order mark"},
      {"[1,2]", "Claude settings root is not an object"},
      {R"({"hooks":[]})", "hooks field is not an object"},
      {R"({"hooks":{"PreToolUse":{}}})", "hook event field is not an array"},
  };
  for (const auto& c : cases) {
    // A new home for each case, so the files one failed install leaves cannot affect the next.
    Home h;
    const fs::path settings = h.path(".claude/settings.json");
    if (c.content.empty())
      fs::create_directories(settings);
    else
      write(settings, c.content);
    auto r = install_guidance(GuidanceClient::Claude, h.env);
    ASSERT_FALSE(r.has_value()) << c.content;
    EXPECT_TRUE(r.error().message().starts_with(c.error_start)) << r.error().message();
    if (c.content.empty())
      EXPECT_TRUE(fs::is_directory(settings));
    else
      EXPECT_EQ(read(settings), c.content);
    // The skills were written before the settings step failed; the marker not.
    EXPECT_TRUE(fs::exists(h.path(".claude/skills/tolvane/SKILL.md")));
    // The marker comes after the settings step, so an install that broke off halfway is not
    // recorded as done.
    EXPECT_FALSE(fs::exists(h.path(".tolvane/.installed-claude")));
  }
}

// Codex gets skills only, in .agents, with the marker in the shared .tolvane folder. Its report
// has no agent or hook lines.
TEST(Init, CodexWritesOnlyItsOwnFolders) {
  Home h;
  ASSERT_TRUE(install_guidance(GuidanceClient::Codex, h.env).has_value());
  EXPECT_EQ(h.take(),
            "Installing Tolvane skills for Codex...\n\n"
            "  [+] Skill: tolvane\n  [+] Skill: kicad-schematic\n  [+] Skill: kicad-pcb\n"
            "  [+] Skill: kicad-manufacture\n  [+] Skill: kicad-review\n  [+] Skill: kicad-library\n"
            "\n  [-] KiCAD not found in standard locations\n      Set kicad_cli path in your config file manually\n"
            "\nDone: 6 skills installed for Codex.\n");
  // Collects only the top level of the home, which is enough to show that no .claude folder was
  // made.
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(h.dir.path())) top.insert(e.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{".agents", ".tolvane"}));
  // The index 2 follows the skill's own order of references. It is not alphabetical: sorted by
  // name, design-rules.md would come first.
  EXPECT_EQ(read(h.path(".agents/skills/kicad-pcb/references/design-rules.md")),
            find_guidance_skill("kicad-pcb")->references[2].text);
  EXPECT_EQ(read(h.path(".tolvane/.installed-codex")), "@V@"_v);
}

// Inside double quotes a POSIX shell still acts on the double quote, the backslash, the dollar
// sign and the backquote, so those four get a backslash. The path /a"b/$HOME/`id`/tolvane would
// otherwise end its quotes early, expand HOME and run id. A hook name is escaped in the same way.
TEST(Init, HookTextsEscapeWhatAShellWouldRead) {
  EXPECT_EQ(hook_command_line("C:\\Tools\\tolvane.exe", "pre-pcb-ipc"),
            "\"C:\\\\Tools\\\\tolvane.exe\" hook \"pre-pcb-ipc\"");
  EXPECT_EQ(hook_command_line("/a\"b/$HOME/`id`/tolvane", "x\"y"),
            "\"/a\\\"b/\\$HOME/\\`id\\`/tolvane\" hook \"x\\\"y\"");
  // The tail is the part of the command after the executable, including the space in front of it.
  EXPECT_EQ(hook_command_tail("pre-pcb-closed"), " hook \"pre-pcb-closed\"");
}

// Every registered command, run by a shell as the client runs it, prints the
// hook's JSON line, also from a folder whose name holds a space and a `$`.
TEST(Init, ShellRunsEveryRegisteredCommand) {
#ifdef _WIN32
  GTEST_SKIP() << "runs the hooks with /bin/sh";
#endif
  test::TempDir bin("tolvane-hook-bin");
  // Each special part of this name would change the path if it reached the shell unescaped: the
  // space splits it, $HOME is replaced and `x` is run as a command.
  const fs::path folder = bin.path() / "my tools $HOME `x`";
  fs::create_directories(folder);
  const fs::path exe = folder / "tolvane";
  // A link gives the built program a path through the awkward folder. The commands are written for
  // the link, so the shell has to find exactly that name.
  fs::create_symlink(fs::path(TOLVANE_BIN_DIR) / tolvane::platform::program_file_name("tolvane"), exe);
  Home h(exe.string());
  ASSERT_TRUE(install_guidance(GuidanceClient::Claude, h.env).has_value());
  json settings = json::parse(read(h.path(".claude/settings.json")));
  std::size_t i = 0;
  for (const auto& entry : settings["hooks"]["PreToolUse"]) {
    platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    // The command is taken from the parsed file and handed to the shell as one argument, so the
    // JSON escaping is undone first and the shell quoting second, as for a client.
    spec.args = {"-c", entry["hooks"][0]["command"].get<std::string>()};
    spec.timeout = std::chrono::milliseconds(20000);
    auto r = platform::run_process(spec);
    ASSERT_TRUE(r.has_value());
    // Entries are paired with hooks by position, which relies on the installer writing them in the
    // order of guidance_hooks().
    const auto& hook = guidance_hooks()[i++];
    EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
    // The whole output is compared: one JSON line and nothing before or after it.
    EXPECT_EQ(r->stdout_text, hook_response_json(hook) + "\n") << hook.name;
  }
  // Without this count an empty PreToolUse array would pass, as the loop would have checked
  // nothing.
  EXPECT_EQ(i, 4u);
}

// ---- status ----

std::string status_of(Home& h, GuidanceClient client = GuidanceClient::Claude) {
  // Drops what an earlier init printed, so that only the status report is returned. The result is
  // checked with EXPECT because ASSERT needs a function that returns nothing.
  h.take();
  EXPECT_TRUE(report_status(client, h.env).has_value());
  return h.take();
}

// The status lines of the skill files, all in one state. Only the kind and the display name of
// each planned file are used, so the home folder passed in does not matter. The Codex test uses
// these lines too, since both clients show the same skill names.
std::string skill_lines(const std::string& state) {
  std::string out;
  for (const auto& f : planned_guidance_files(GuidanceClient::Claude, "/"))
    if (f.kind == "skill") out += "  [" + state + "] " + f.display_name + "\n";
  return out;
}

// With nothing installed every file and hook is missing, yet the verdict is not_installed rather
// than out_of_sync, so the user sees no warning. The three bytes in the title are a dash in UTF-8.
TEST(Status, FreshHome) {
  Home h;
  // The _v suffix applies to a whole run of adjacent literals and ends at the next plus sign, so
  // each run that holds a version mark needs its own suffix.
  EXPECT_EQ(status_of(h),
            "Tolvane v@V@ \xE2\x80\x94 Claude Install Status\n\n"_v
            "Skills (" + std::string(kClaudeSkillsShown) + "):\n" +
                skill_lines("missing") +
                "\nAgents (~/.claude/agents/):\n"
                "  [missing] kicad-design-review-agent.md\n"
                "  [missing] kicad-schematic-build-agent.md\n"
                "\nHooks (~/.claude/settings.json):\n"
                "  [missing] pre-pcb-ipc (PreToolUse)\n"
                "  [missing] pre-pcb-fallback (PreToolUse)\n"
                "  [missing] pre-pcb-closed (PreToolUse)\n"
                "  [missing] pre-pcb-conditional (PreToolUse)\n"
                "\nInstall marker: not present\n"
                "Guidance: not_installed\n"
                "\nKiCAD:\n  [-] Not found in standard locations\n");
  // Asking for the status must not write anything, not even the marker folder.
  EXPECT_FALSE(fs::exists(h.path(".tolvane")));
}

// The same home goes from current to out_of_sync by two changes of different kinds, one file
// edited and one deleted, with the hooks left alone.
TEST(Status, CurrentThenEditedAndDeleted) {
  Home h("/opt/tol vane/bin/tolvane", true);
  ASSERT_TRUE(install_guidance(GuidanceClient::Claude, h.env).has_value());
  std::string current = status_of(h);
  EXPECT_NE(current.find(skill_lines("current")), std::string::npos);
  EXPECT_NE(current.find("  [current] pre-pcb-conditional (PreToolUse)\n"), std::string::npos);
  EXPECT_NE(current.find("\nInstall marker: v@V@\nGuidance: current\n\nKiCAD:\n  [+] Found: "_v +
                         tolvane::test::shown_path("/usr/share/kicad/bin/kicad-cli") + "\n"),
            std::string::npos);

  write(h.path(".claude/skills/kicad-pcb/references/design-rules.md"), "# my own rules\r\n");
  fs::remove(h.path(".claude/skills/kicad-review/references/error-taxonomy.md"));
  std::string drifted = status_of(h);
  EXPECT_NE(drifted.find("  [different] kicad-pcb/references/design-rules.md\n"), std::string::npos);
  EXPECT_NE(drifted.find("  [missing] kicad-review/references/error-taxonomy.md\n"), std::string::npos);
  // Both versions in the message are the same here: the verdict comes from comparing file
  // contents, not from the marker. The count follows the two changes above, 1 different and 1
  // missing.
  EXPECT_NE(drifted.find("Guidance: out_of_sync\n  Tolvane Claude guidance (installed by v@V@) does not match "_v
                         "this server v@V@: 1 different, 1 missing. Ask the user to run `tolvane init`; it "_v
                         "overwrites differing files, which may hold their own edits. Do not rewrite these files "
                         "yourself.\n"),
            std::string::npos)
      << drifted;
}

// Only a marker is present, with no guidance behind it, which makes the state out_of_sync instead
// of not_installed. The cases vary the marker's text and file name and look at how each is worded.
TEST(Status, Markers) {
  struct Case {
    std::string file, content, marker_line, reason;
  };
  // A line end after the version is accepted. A space inside it or a text of 65 characters makes
  // it unreadable, and that still counts as an install. The last case is the marker name older
  // builds used.
  const std::vector<Case> cases = {
      {".installed-claude", "@V@\n"_v, "v@V@"_v, "installed by v@V@"_v},
      {".installed-claude", "0.1 4", "present, version unreadable", "unreadable install marker"},
      {".installed-claude", std::string(65, '1'), "present, version unreadable", "unreadable install marker"},
      {".installed-claude", "", "present, version unreadable", "unreadable install marker"},
      {".installed", "0.13.0", "v0.13.0", "installed by v0.13.0"},
  };
  for (const auto& c : cases) {
    Home h;
    write(h.path(".tolvane/" + c.file), c.content);
    const std::string out = status_of(h);
    // The 22 missing are 16 skill files, 2 agents and 4 hooks.
    EXPECT_NE(out.find("Install marker: " + c.marker_line + "\nGuidance: out_of_sync\n  Tolvane Claude guidance (" +
                       c.reason + ") does not match this server v@V@: 22 missing. "_v),
              std::string::npos)
        << c.file << " " << c.content << "\n" << out;
    // A marker comes back for the unreadable texts as well, so a caller can tell "no marker" from
    // "a marker that says nothing useful".
    auto marker = read_install_marker(GuidanceClient::Claude, h.env.home);
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->legacy, c.file == ".installed");
    // Codex never reads the older builds' marker.
    EXPECT_EQ(read_install_marker(GuidanceClient::Codex, h.env.home).has_value(), false);
  }
}

// Status tells three kinds of leftover apart: an older form of the command, the current form for
// another copy of the program, and a command of some other program.
TEST(Status, HookEntriesOfOlderBuildsAndOtherCopies) {
  Home h;
  // The first is the older form for this executable, the second the older form for another path in
  // capitals, the third the current form elsewhere. The file name is matched without regard to
  // case. The fourth is for tolvane2.exe, a different name, so its hook counts as missing.
  const std::vector<std::string> commands = {
      legacy_hook_command(kExe, "pre-pcb-ipc"),
      legacy_hook_command("C:\\old\\TOLVANE.EXE", "pre-pcb-fallback"),
      hook_command_line("D:\\Other Place\\Tolvane.exe", "pre-pcb-closed"),
      hook_command_line("D:\\x\\tolvane2.exe", "pre-pcb-conditional"),
  };
  json entries = json::array();
  for (const auto& c : commands)
    entries.push_back({{"matcher", "m"}, {"hooks", json::array({{{"command", c}, {"type", "command"}}})}});
  write(h.path(".claude/settings.json"), json{{"hooks", {{"PreToolUse", entries}}}}.dump());
  const std::string out = status_of(h);
  EXPECT_NE(out.find("  [different] pre-pcb-ipc (PreToolUse, legacy_handler)\n"
                     "  [different] pre-pcb-fallback (PreToolUse, legacy_handler)\n"
                     "  [different] pre-pcb-closed (PreToolUse, other_executable)\n"
                     "  [missing] pre-pcb-conditional (PreToolUse)\n"),
            std::string::npos)
      << out;
  // Hook entries of other builds are not an install of this one.
  EXPECT_NE(out.find("Install marker: not present\nGuidance: not_installed\n\nKiCAD:"), std::string::npos) << out;
  // With a marker the same entries do count as an install that drifted. The 3 different are the
  // hooks found in another form; the 19 missing are the 18 files and the one hook that was not
  // recognised.
  write(h.path(".tolvane/.installed-claude"), "@V@"_v);
  EXPECT_NE(status_of(h).find("Guidance: out_of_sync\n  Tolvane Claude guidance (installed by v@V@) does not "_v
                              "match this server v@V@: 3 different, 19 missing."_v),
            std::string::npos);
}

// When the settings cannot be understood, the hooks' state is unknown, and calling them missing
// would claim too much. This holds down to a single PreToolUse element that is not an object.
TEST(Status, BrokenSettingsMakeEveryHookUnreadable) {
  for (const std::string text : {"", "nope", R"({"hooks":[]})", R"({"hooks":{"PreToolUse":["x"]}})"}) {
    Home h;
    write(h.path(".claude/settings.json"), text);
    auto report = claude_install_state(GuidanceClient::Claude, h.env.home, kExe);
    // The report still lists the four hooks, so a reader of it need not handle a shorter list.
    ASSERT_EQ(report.hooks.size(), 4u);
    for (const auto& hook : report.hooks) EXPECT_EQ(hook.state, GuidanceState::Unreadable) << text;
  }
}

// The Codex report has the skills, marker and verdict, but neither an agents nor a hooks section.
TEST(Status, Codex) {
  Home h;
  ASSERT_TRUE(install_guidance(GuidanceClient::Codex, h.env).has_value());
  const std::string out = status_of(h, GuidanceClient::Codex);
  EXPECT_TRUE(out.starts_with("Tolvane v@V@ \xE2\x80\x94 Codex Install Status\n\nSkills ("_v +
                              std::string(kCodexSkillsShown) + "):\n" +
                              skill_lines("current") + "\nInstall marker: v@V@\nGuidance: current\n"_v))
      << out;
  EXPECT_EQ(out.find("Hooks"), std::string::npos);
}

// ---- uninstall ----

TEST(Uninstall, TakesBackOnlyWhatInitWrote) {
  Home h;
  ASSERT_TRUE(install_guidance(GuidanceClient::Claude, h.env).has_value());
  // A skill folder is removed as a whole: the tree expected below does not hold this added file.
  write(h.path(".claude/skills/kicad-pcb/notes.txt"), "mine");
  write(h.path(".tolvane/.installed"), "0.13.0");
  write(h.path(".tolvane/.guidance-checked-claude"), "{}");
  json settings = json::parse(read(h.path(".claude/settings.json")));
  auto& pre = settings["hooks"]["PreToolUse"];
  // Another program's command joins this program's first entry. Uninstall must take only its own
  // command out and leave the entry with its matcher.
  pre[0]["hooks"].push_back({{"command", "other"}, {"type", "command"}});
  // An entry without any hooks does nothing, and it is gone from the result expected below.
  pre.push_back({{"matcher", "x"}, {"hooks", json::array()}});
  // The same hook registered for a copy at another path. It belongs to that copy, so the uninstall
  // leaves it.
  pre.push_back({{"matcher", "y"}, {"hooks", json::array({{{"command", hook_command_line("/else/tolvane", "pre-pcb-ipc")},
                                                          {"type", "command"}}})}});
  write(h.path(".claude/settings.json"), settings.dump());
  h.take();
  ASSERT_TRUE(uninstall_guidance(GuidanceClient::Claude, h.env).has_value());
  EXPECT_EQ(h.take(),
            "Uninstalling Tolvane guidance for Claude...\n\n"
            "  [-] Removed skill: tolvane\n  [-] Removed skill: kicad-schematic\n  [-] Removed skill: kicad-pcb\n"
            "  [-] Removed skill: kicad-manufacture\n  [-] Removed skill: kicad-review\n"
            "  [-] Removed skill: kicad-library\n"
            "  [-] Removed agent: kicad-design-review-agent.md\n  [-] Removed agent: kicad-schematic-build-agent.md\n"
            "  [-] Removed hook entries from settings.json\n\nDone.\n");
  // The markers' folder goes with its last marker, the skills and agents
  // folders with their last file.
  EXPECT_EQ(tree(h.dir.path()), (std::vector<std::string>{".claude/", ".claude/settings.json"}));
  // The variable pre still refers to the test's own copy of the settings, so its last element is
  // the other copy's entry as it was written before the uninstall.
  EXPECT_EQ(read(h.path(".claude/settings.json")),
            settings_text(json{{"hooks",
                                {{"PreToolUse",
                                  json::array({{{"matcher", matcher_of(1)},
                                                {"hooks", json::array({{{"command", "other"}, {"type", "command"}}})}},
                                               pre.back()})}}}}));
  // A second run finds nothing of its own.
  ASSERT_TRUE(uninstall_guidance(GuidanceClient::Claude, h.env).has_value());
  // The settings line is printed again although no entry of this program is left, because it
  // follows from rewriting the file and not from finding something in it. Skills and agents are
  // listed only when they were there.
  EXPECT_EQ(h.take(), "Uninstalling Tolvane guidance for Claude...\n\n  [-] Removed hook entries from settings.json\n"
                      "\nDone.\n");
}

// Uninstall accepts valid JSON of a shape it does not know and writes it back with the same
// content, while text that is not JSON stops it.
TEST(Uninstall, OtherShapesAreRewrittenUnchangedInContent) {
  for (const std::string text : {R"([3, {"b":1,"a":2}])", R"({"hooks":"none"})"}) {
    Home h;
    write(h.path(".claude/settings.json"), text);
    ASSERT_TRUE(uninstall_guidance(GuidanceClient::Claude, h.env).has_value());
    // The layout may change though the content does not: keys come out sorted and indented by two,
    // so {"b":1,"a":2} is written with a first.
    EXPECT_EQ(read(h.path(".claude/settings.json")), json::parse(text).dump(2));
  }
  // The failure leaves both the settings and the marker in place, so the home still counts as
  // installed and uninstall can be run again after the file is repaired.
  Home broken;
  write(broken.path(".claude/settings.json"), "{");
  write(broken.path(".tolvane/.installed-claude"), "@V@"_v);
  EXPECT_FALSE(uninstall_guidance(GuidanceClient::Claude, broken.env).has_value());
  EXPECT_EQ(read(broken.path(".claude/settings.json")), "{");
  EXPECT_TRUE(fs::exists(broken.path(".tolvane/.installed-claude")));
}

// Both clients share the .tolvane folder, so removing one must take out only its own marker. The
// older builds' marker counts for Claude and stays as well.
TEST(Uninstall, CodexLeavesClaudeAlone) {
  Home h;
  ASSERT_TRUE(install_guidance(GuidanceClient::Claude, h.env).has_value());
  ASSERT_TRUE(install_guidance(GuidanceClient::Codex, h.env).has_value());
  write(h.path(".tolvane/.installed"), "0.13.0");
  const auto before = tree(h.path(".claude"));
  ASSERT_TRUE(uninstall_guidance(GuidanceClient::Codex, h.env).has_value());
  EXPECT_EQ(tree(h.path(".claude")), before);
  EXPECT_TRUE(fs::exists(h.path(".tolvane/.installed")));
  EXPECT_FALSE(fs::exists(h.path(".tolvane/.installed-codex")));
  // Nothing else was in .agents, so the folder goes with its last skill.
  EXPECT_FALSE(fs::exists(h.path(".agents")));
}

// A home that held nothing of Claude's before `init` holds nothing of it after
// `uninstall`: the settings file `init` made and its folders go, while a
// folder or a setting of the user's stays.
TEST(Uninstall, RemovesWhatInitMadeWhenNothingElseIsInIt) {
  Home h;
  ASSERT_TRUE(install_guidance(GuidanceClient::Claude, h.env).has_value());
  ASSERT_TRUE(uninstall_guidance(GuidanceClient::Claude, h.env).has_value());
  // The settings file init made is gone too: with the hooks taken out nothing would be left in it.
  EXPECT_EQ(tree(h.dir.path()), std::vector<std::string>{});

  // The counterpart: one agent and one setting of the user's are there before init, so the agents
  // folder and settings.json have to survive.
  Home kept;
  write(kept.path(".claude/agents/mine.md"), "mine");
  write(kept.path(".claude/settings.json"), R"({"theme":"dark"})");
  ASSERT_TRUE(install_guidance(GuidanceClient::Claude, kept.env).has_value());
  ASSERT_TRUE(uninstall_guidance(GuidanceClient::Claude, kept.env).has_value());
  EXPECT_EQ(tree(kept.dir.path()), (std::vector<std::string>{".claude/", ".claude/agents/", ".claude/agents/mine.md",
                                                             ".claude/settings.json"}));
  // Compared as parsed JSON because the file was rewritten in another layout. The hooks key that
  // init added is gone, not left behind empty.
  EXPECT_EQ(json::parse(read(kept.path(".claude/settings.json"))), json({{"theme", "dark"}}));
}

// ---- first-time setup ----

TEST(Setup, ScreenAroundTheInstaller) {
  // The backslashes and the quote in this path show whether the config snippet escapes it for
  // JSON.
  Home h("C:\\Tools\\tol\"vane.exe");
  bool waited = false;
  // The second argument is what the program does to wait for Enter. The test passes a function
  // that only notes the call, so nothing blocks.
  ASSERT_TRUE(run_first_time_setup(h.env, [&] { waited = true; }).has_value());
  EXPECT_TRUE(waited);
  const std::string out = h.take();
  const std::string rule(43, '=');
  EXPECT_TRUE(out.starts_with(rule + "\n  Tolvane v@V@\n  First-time Setup\n"_v + rule + "\n\n" +
                              "Installing Tolvane skills, agents, and hooks for Claude...\n"));
  // The path appears twice in different forms: escaped in the JSON snippet, and as it is in the
  // command line for the CLI.
  EXPECT_TRUE(out.ends_with("Done: 6 skills, 2 agents, 4 hooks installed for Claude.\n"
                            "\n" + std::string(43, '-') + "\nAdd this to your Claude MCP config:\n" +
                            std::string(43, '-') +
                            "\n\n"
                            "  \"tolvane\": {\n"
                            "    \"command\": \"C:\\\\Tools\\\\tol\\\"vane.exe\",\n"
                            "    \"env\": { \"TOLVANE_LOG\": \"info\" }\n"
                            "  }\n\n"
                            "Config locations:\n"
                            "  Claude Code CLI: claude mcp add tolvane -- C:\\Tools\\tol\"vane.exe\n"
                            "  Claude Code:    .mcp.json in your project root\n\n"
                            "After editing the config, restart Claude.\n\n"
                            "Press Enter to close...\n"))
      << out;
  // The snippet is one member of a JSON object.
  const auto open = out.find("  \"tolvane\": {");
  // Finds the end of the snippet by two spaces and a brace at a line end. The env line also ends
  // in a brace but has a single space before it, so it does not match.
  const auto close = out.find("  }\n", open);
  // Taking 3 characters from the closing position includes the two spaces and the brace but not
  // the line end. With braces around it the member becomes a document, and the parser is told to
  // return a discarded value instead of throwing.
  EXPECT_FALSE(json::parse("{" + out.substr(open, close + 3 - open) + "}", nullptr, false).is_discarded());
}

// From a terminal the program shows the screen, whatever the options say.
TEST(Setup, ProgramOnATerminal) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a terminal, which script(1) makes here";
#endif
  test::TempDir dir("tolvane-setup");
  platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  const std::string exe = (fs::path(TOLVANE_BIN_DIR) / tolvane::platform::program_file_name("tolvane")).string();
  // script runs the program on a pseudo-terminal, throws its own record away and passes on the
  // exit code. The printf supplies the Enter key that ends the screen. The inner quotes keep a
  // program path with spaces in one piece.
  spec.args = {"-c", "printf '\\n' | script -qec \"'" + exe + "' --config missing.toml\" /dev/null"};
  spec.working_dir = dir.path();
  spec.extra_env = install_test_home_env(dir.path());
  spec.timeout = std::chrono::milliseconds(30000);
  auto r = platform::run_process(spec);
  ASSERT_TRUE(r.has_value());
  // A terminal turns each line end into "\r\n", so the texts looked for here hold no line ends.
  EXPECT_NE(r->stdout_text.find("  First-time Setup"), std::string::npos) << r->stdout_text;
  EXPECT_NE(r->stdout_text.find("[+] Skill: kicad-library"), std::string::npos) << r->stdout_text;
  EXPECT_TRUE(fs::exists(dir.path() / ".claude" / "skills" / "tolvane" / "SKILL.md"));
  if (core::toolset_tools("placement")->empty()) {
    // No shipped tool has the plan-then-apply class yet, so the hook merge
    // refuses and the screen ends there.
    EXPECT_NE(r->stdout_text.find("Error: hook 'pre-pcb-conditional' has no registered tool targets"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path() / ".claude" / "settings.json"));
  } else {
    EXPECT_NE(r->stdout_text.find("Press Enter to close..."), std::string::npos) << r->stdout_text;
    EXPECT_EQ(r->exit_code, 0);
  }
  EXPECT_EQ(r->stdout_text.find("No such file"), std::string::npos) << "the configuration was not read";
}

// ---- drift check ----

json check_file(const Home& h, const std::string& client) {
  // Reads the stored drift verdict of a client and also checks its form: writing the parsed value
  // again must give the same bytes, which rules out spaces, another key order and a line end.
  const std::string text = read(h.path(".tolvane/.guidance-checked-" + client));
  const json parsed = json::parse(text);
  EXPECT_EQ(text, parsed.dump()) << "compact, sorted, no line end";
  return parsed;
}

TEST(Drift, FreshHomeThenInstallThenEarlier) {
  Home h;
  {
    // Each context stands for one start of the server. The blocks end it before the next begins,
    // so what carries over is only what was written to disk.
    GuidanceInstallContext ctx(h.env.home, kExe, "@V@"_v);
    json report = ctx.guidance_report();
    EXPECT_EQ(report["probe_status"], "ok");
    EXPECT_EQ(report["claude"]["state"], "not_installed");
    EXPECT_EQ(report["claude"]["checked"], "now");
    // The 18 files are the 16 skill files and 2 agents; the hooks are reported separately.
    EXPECT_EQ(report["claude"]["files"].size(), 18u);
    EXPECT_EQ(report["codex"]["state"], "not_installed");
    EXPECT_EQ(ctx.take_guidance_notice(), std::nullopt);
    EXPECT_FALSE(fs::exists(h.path(".tolvane"))) << "nothing is recorded for clients with nothing installed";
  }
  ASSERT_TRUE(install_guidance(GuidanceClient::Claude, h.env).has_value());
  // The install leaves no verdict behind, so the next start has to look at the files itself.
  EXPECT_FALSE(fs::exists(h.path(".tolvane/.guidance-checked-claude")));
  {
    GuidanceInstallContext ctx(h.env.home, kExe, "@V@"_v);
    json report = ctx.guidance_report();
    EXPECT_EQ(report["claude"]["state"], "current");
    EXPECT_EQ(report["claude"]["checked"], "now");
    // A full check lists each hook with its status. The reason is null when there is nothing to
    // explain.
    EXPECT_EQ(report["claude"]["hooks"][3], (json{{"event", "PreToolUse"}, {"name", "pre-pcb-conditional"},
                                                  {"reason", nullptr}, {"status", "current"}}));
    // No verdict was recorded for Codex because it is not installed, so it is checked afresh even
    // though an earlier context looked already.
    EXPECT_EQ(report["codex"]["checked"], "now");
  }
  {
    GuidanceInstallContext ctx(h.env.home, kExe, "@V@"_v);
    json report = ctx.guidance_report();
    // An answer from the stored verdict holds only the state and the marker. There is no list of
    // files or hooks, since none were looked at.
    EXPECT_EQ(report["claude"],
              (json{{"state", "current"},
                    {"checked", "earlier"},
                    {"marker", {{"legacy", false},
                                {"path", h.path(".tolvane/.installed-claude").string()},
                                {"version", "@V@"_v}}}}));
  }
  // A new build or another path is checked afresh.
  for (auto [exe, version] : {std::pair{kExe, "0.15.0"}, std::pair{"/else/tolvane", "0.14.1"}}) {
    // The stored verdict's key holds the version and the executable. The first pair changes the
    // version, the second the path.
    GuidanceInstallContext ctx(h.env.home, exe, version);
    EXPECT_EQ(ctx.guidance_report()["claude"]["checked"], "now") << exe << " " << version;
  }
}

// The notice goes out once for a context, so a client is not warned again and again, while the
// report can be asked for as often as needed.
TEST(Drift, WarningIsHandedOutOnce) {
  Home h;
  ASSERT_TRUE(install_guidance(GuidanceClient::Claude, h.env).has_value());
  write(h.path(".claude/skills/tolvane/SKILL.md"), "edited\r\n");
  GuidanceInstallContext ctx(h.env.home, kExe, "@V@"_v);
  // The notice is asked for before any report, so the context has to run the check by itself.
  auto warning = ctx.take_guidance_notice();
  ASSERT_TRUE(warning.has_value());
  EXPECT_TRUE(warning->starts_with("Tolvane Claude guidance (installed by v@V@) does not match this server "_v
                                   "v@V@: 1 different. "_v))
      << *warning;
  EXPECT_EQ(ctx.take_guidance_notice(), std::nullopt);
  EXPECT_EQ(ctx.guidance_report()["claude"]["state"], "out_of_sync");
  EXPECT_EQ(ctx.guidance_report()["claude"]["files"][0]["status"], "different");
}

// A stored verdict counts only if its key matches this build, executable and marker and its state
// is one the check knows. Otherwise the check runs again and replaces the file.
TEST(Drift, StoredVerdictsThatDoNotFitAreIgnored) {
  Home h;
  write(h.path(".tolvane/.installed-claude"), "@V@"_v);
  const json key = {{"bundle_version", "@V@"_v},
                    {"executable", kExe},
                    {"marker", {{"legacy", false}, {"version", "@V@"_v}}}};
  // The first has the right key but a state that is not known. The second has a known state, but
  // its key lacks fields and names another version in the marker.
  for (const json& stored : {json{{"key", key}, {"state", "unknown"}},
                             json{{"key", {{"marker", {{"legacy", false}, {"version", "0.13.0"}}}}}, {"state", "current"}}}) {
    write(h.path(".tolvane/.guidance-checked-claude"), stored.dump());
    GuidanceInstallContext ctx(h.env.home, kExe, "@V@"_v);
    EXPECT_EQ(ctx.guidance_report()["claude"]["checked"], "now");
    // The fresh verdict is out_of_sync because there is a marker but no guidance, and it is stored
    // under the key of this build.
    EXPECT_EQ(check_file(h, "claude"), (json{{"key", key}, {"state", "out_of_sync"}}));
  }
  // A folder where the check files go: nothing recorded, the report still fresh.
  Home blocked;
  // An ordinary file takes the place of the folder, so the check files cannot be created. The
  // check must report all the same.
  write(blocked.path(".tolvane"), "a file");
  GuidanceInstallContext ctx(blocked.env.home, kExe, "@V@"_v);
  EXPECT_EQ(ctx.guidance_report()["codex"]["checked"], "now");
}

// A check file is kept only for a client whose guidance is installed, and
// uninstalling removes it with everything else `init` and the check wrote.
TEST(Drift, CheckFilesOnlyForInstalledClients) {
  struct Case {
    std::vector<GuidanceClient> installed;
    bool stale_codex_verdict;
    std::vector<std::string> kept;
  };
  // The second and third cases put a Codex verdict where Codex is not installed, once alone and
  // once beside a Claude install. In both the check has to remove it, and in the third it must
  // leave Claude's files.
  const std::vector<Case> cases = {
      {{}, false, {}},
      {{}, true, {}},
      {{GuidanceClient::Claude}, true, {".guidance-checked-claude", ".installed-claude"}},
      {{GuidanceClient::Codex}, false, {".guidance-checked-codex", ".installed-codex"}},
  };
  for (const auto& c : cases) {
    Home h;
    for (auto client : c.installed) ASSERT_TRUE(install_guidance(client, h.env).has_value());
    // What an older build recorded for a client with nothing installed.
    if (c.stale_codex_verdict)
      write(h.path(".tolvane/.guidance-checked-codex"),
            json{{"key", {{"bundle_version", "@V@"_v}, {"executable", kExe}, {"marker", nullptr}}},
                 {"state", "not_installed"}}.dump());
    // The context is a temporary and its report is not used: the call is made for the files it
    // writes and removes.
    GuidanceInstallContext(h.env.home, kExe, "@V@"_v).guidance_report();
    std::vector<std::string> kept;
    // Iterating over a folder that does not exist would throw, and in the cases with nothing
    // installed it may be absent.
    if (fs::exists(h.path(".tolvane")))
      for (const auto& e : fs::directory_iterator(h.path(".tolvane"))) kept.push_back(e.path().filename().string());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept) << c.installed.size() << " " << c.stale_codex_verdict;
    if (c.installed.empty()) continue;
    for (auto client : c.installed) ASSERT_TRUE(uninstall_guidance(client, h.env).has_value());
    EXPECT_FALSE(fs::exists(h.path(".tolvane"))) << "uninstall leaves nothing of tolvane's in the home folder";
  }
}

// The program's standard output for the lines given on its standard input,
// and its standard error, once it has ended.
Result<platform::ProcessOutput> drift_test_serve(const platform::ProcessSpec& spec, const std::string& input) {
  // The input is written in full before any output is read. That suits a few short lines; with
  // more, the program could fill its output pipe and stop reading while this side still writes.
  auto started = platform::PipedChild::start(spec);
  if (!started) return std::unexpected(started.error());
  platform::PipedChild child = std::move(*started);
  const platform::StreamHandle in = child.take_stdin(), out = child.take_stdout(), err = child.take_stderr();
  // A write may take only part of the data, so the loop goes on from where the last one stopped.
  // It gives up on an error or when nothing is taken, and the caller then notices the missing
  // answers.
  for (std::size_t done = 0; done < input.size();) {
    auto n = platform::write_stream(in, input.data() + done, input.size() - done);
    if (!n || *n == 0) break;
    done += *n;
  }
  // Closing the pipe gives the program the end of its input, which lets it finish. Without it the
  // reads below would run into their time limit.
  platform::close_stream(in);
  platform::ProcessOutput r;
  // Standard error is read after standard output has ended: with logging
  // off the program writes little there, far less than a pipe holds.
  for (auto [stream, text] : {std::pair{out, &r.stdout_text}, std::pair{err, &r.stderr_text}}) {
    char buf[4096];
    while (true) {
      // The limit of 30 seconds holds for each wait, not for the whole run, so a program that
      // hangs ends the loop instead of blocking the test.
      auto ready = platform::wait_readable(stream, 30000);
      if (!ready || !*ready) break;
      auto n = platform::read_stream(stream, buf, sizeof buf);
      if (!n || *n == 0) break;
      text->append(buf, *n);
    }
    platform::close_stream(stream);
  }
  auto code = child.wait_for(std::chrono::milliseconds(30000));
  // The outer value says whether waiting worked and the inner one whether the program had ended;
  // -1 stands for both failures.
  r.exit_code = code && *code ? **code : -1;
  return r;
}

// The first initialize answer of a serving process carries the warning, the
// second does not.
TEST(Drift, InitializeInstructions) {
  test::TempDir dir("tolvane-drift");
  // A marker with no files behind it is the shortest way to an install that is out of sync.
  write(dir.path() / ".tolvane" / ".installed-claude", "@V@"_v);
  platform::ProcessSpec spec;
  spec.program = fs::path(TOLVANE_BIN_DIR) / tolvane::platform::program_file_name("tolvane");
  const std::string init =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
  std::string second = init;
  // The 6 characters replaced are "id":1 with its quotes, so the second request differs from the
  // first only in its id.
  second.replace(second.find("\"id\":1"), 6, "\"id\":2");
  const std::string info = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_installation_info","arguments":{}}})";
  spec.working_dir = dir.path();
  spec.extra_env = install_test_home_env(dir.path());
  spec.extra_env["KICAD_API_SOCKET"] = "";
  auto r = drift_test_serve(spec, init + "\n" + second + "\n" + info + "\n");
  ASSERT_TRUE(r.has_value()) << r.error().describe();
  std::istringstream lines(r->stdout_text);
  std::vector<json> answers;
  for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line));
  // One answer for each request and no other line on standard output. The count is asserted
  // because the answers are then taken by position.
  ASSERT_EQ(answers.size(), 3u) << r->stdout_text << r->stderr_text;
  const std::string first = answers[0]["result"]["instructions"];
  const std::string next = answers[1]["result"]["instructions"];
  EXPECT_NE(first.find("\n\nTolvane Claude guidance (installed by v@V@) does not match this server v@V@: "_v),
            std::string::npos)
      << first;
  EXPECT_EQ(next.find("Tolvane Claude guidance"), std::string::npos);
  // The second answer has the plain instructions, and the first is the same text with the warning
  // added at its end.
  EXPECT_TRUE(first.starts_with(next));
  EXPECT_TRUE(fs::exists(dir.path() / ".tolvane" / ".guidance-checked-claude"));
  EXPECT_FALSE(fs::exists(dir.path() / ".tolvane" / ".guidance-checked-codex")) << "no Codex guidance is installed";
  // The tool's result carries its report as text, so that text has to be parsed once more to reach
  // the fields.
  const json report = json::parse(answers[2]["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(report["guidance"]["claude"]["state"], "out_of_sync");
  EXPECT_EQ(report["guidance"]["codex"]["state"], "not_installed");
  EXPECT_EQ(report["guidance"]["bundle_version"], "@V@"_v);
}

}  // namespace
}  // namespace tolvane::install

namespace tolvane::install {
namespace {

// Records the renames the drift check makes and otherwise is the real file system.
class RenameRecorder : public platform::FileSystem {
 public:
  std::vector<std::pair<fs::path, fs::path>> renames;
  platform::SysResult<void> rename(const fs::path& from, const fs::path& to) override {
    // Noted before the real rename runs, so an attempt that fails would be listed as well.
    renames.emplace_back(from, to);
    return platform::FileSystem::rename(from, to);
  }
};

// A verdict is written to a temporary file beside its target and then renamed over it, so a reader
// finds the old file or the new one but not half of one.
TEST(Drift, CheckFilesGoThroughATemporaryFileAndARename) {
  Home h;
  ASSERT_TRUE(install_guidance(GuidanceClient::Claude, h.env).has_value());
  ASSERT_TRUE(install_guidance(GuidanceClient::Codex, h.env).has_value());
  RenameRecorder recorder;
  {
    // Put in place only after both installs, so their file operations are not recorded, and taken
    // out at the end of the block. The recorder is declared outside and so outlives it.
    platform::ScopedFileSystem scoped(recorder);
    GuidanceInstallContext ctx(h.env.home, kExe, "@V@"_v);
    ctx.guidance_report();
  }
  const std::string pid = std::to_string(platform::process_id());
  // One rename for each installed client, Claude first. The count is asserted because the checks
  // below index into the list.
  ASSERT_EQ(recorder.renames.size(), 2u);
  // The temporary name ends in the process id, so two servers checking the same home at once do
  // not write into each other's file.
  EXPECT_EQ(recorder.renames[0].first, h.path(".tolvane/.guidance-checked-claude.tmp-" + pid));
  EXPECT_EQ(recorder.renames[0].second, h.path(".tolvane/.guidance-checked-claude"));
  EXPECT_EQ(recorder.renames[1].second, h.path(".tolvane/.guidance-checked-codex"));
  EXPECT_FALSE(fs::exists(recorder.renames[0].first));
}

// The commands of the program itself, in a temporary home.
TEST(Commands, ProgramRunsInitStatusAndUninstall) {
  test::TempDir dir("tolvane-commands");
  // Runs the built program once in the shared temporary home, so each command finds what the
  // earlier ones left. If it cannot be started, the test records a failure and goes on with an
  // empty result.
  auto run = [&](std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = fs::path(TOLVANE_BIN_DIR) / tolvane::platform::program_file_name("tolvane");
    spec.args = std::move(args);
    spec.working_dir = dir.path();
    spec.extra_env = install_test_home_env(dir.path());
    spec.timeout = std::chrono::milliseconds(20000);
    auto r = platform::run_process(spec);
    EXPECT_TRUE(r.has_value());
    return r ? *r : platform::ProcessOutput{};
  };
  // The client's name is accepted in capitals too.
  auto status = run({"status", "--client", "CODEX"});
  EXPECT_EQ(status.exit_code, 0) << status.stderr_text;
  EXPECT_TRUE(status.stdout_text.starts_with("Tolvane v@V@ \xE2\x80\x94 Codex Install Status\n"_v)) << status.stdout_text;
  EXPECT_NE(status.stdout_text.find("Guidance: not_installed\n"), std::string::npos);

  // Without --client the command installs for Claude, as the agent line shows; Codex has no
  // agents.
  auto init = run({"init"});
  EXPECT_NE(init.stdout_text.find("  [+] Agent: kicad-schematic-build-agent.md\n"), std::string::npos);
  if (core::toolset_tools("placement")->empty()) {
    EXPECT_EQ(init.exit_code, 1);
    EXPECT_EQ(init.stderr_text, "Error: hook 'pre-pcb-conditional' has no registered tool targets\n");
  } else {
    EXPECT_EQ(init.exit_code, 0) << init.stderr_text;
    EXPECT_NE(init.stdout_text.find("  [+] Hooks: 4 entries patched into settings.json\n"), std::string::npos);
  }
  // The Codex install has no hook step, so it succeeds whichever way the Claude one ended.
  auto codex = run({"init", "--client", "codex"});
  EXPECT_EQ(codex.exit_code, 0) << codex.stderr_text;
  EXPECT_TRUE(codex.stdout_text.ends_with("\nDone: 6 skills installed for Codex.\n"));

  auto removed = run({"uninstall", "--client", "codex"});
  EXPECT_EQ(removed.exit_code, 0) << removed.stderr_text;
  EXPECT_FALSE(fs::exists(dir.path() / ".agents" / "skills" / "tolvane"));
  // The option stands last with no value after it, which has to give an error and not fall back to
  // a default client.
  auto bad = run({"uninstall", "--client"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.stderr_text, "Error: --client requires 'claude' or 'codex'\n");
}

}  // namespace
}  // namespace tolvane::install
