// The compiled-in guidance: encoding and front matter of every document, the
// links between them, the tool names they teach against the real registry,
// the four hook texts, and the `hook` and `skill` commands of the program.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "install/guidance.hpp"
#include "test_support.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::install {
namespace {

// The text is only a view, so the bytes must outlive the struct; the label is built at run time
// and therefore owned.
struct NamedText {
  std::string label;
  std::string_view text;
};

// Every Markdown document of the bundle, labelled for failure messages.
std::vector<NamedText> all_documents() {
  std::vector<NamedText> out;
  // Each skill is followed directly by its references, so a label reads like a path, for example
  // kicad-pcb/SKILL.md and then kicad-pcb/references/ plus the file name.
  for (const auto& skill : guidance_skills()) {
    out.push_back({std::string(skill.name) + "/SKILL.md", skill.text});
    for (const auto& ref : skill.references)
      out.push_back({std::string(skill.name) + "/references/" + std::string(ref.file), ref.text});
  }
  for (const auto& agent : guidance_agents()) out.push_back({"agents/" + std::string(agent.file), agent.text});
  return out;
}

// The front matter as keys with either a scalar (quotes removed) or a list.
struct FrontMatter {
  std::map<std::string, std::string> scalars;
  std::map<std::string, std::vector<std::string>> lists;
};

// Strips one outer pair of double quotes and leaves the inside alone, escapes included. The length
// check keeps a lone quote character from being taken for both ends of a pair.
std::string unquoted(std::string v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// Reads just the small subset of YAML the documents use: `key: value` lines and lists indented by
// two spaces. Returns nullopt when the opening or closing fence is absent or a line is neither a
// list item nor holds a colon. A repeated scalar key keeps its last value.
std::optional<FrontMatter> front_matter(std::string_view text) {
  if (!text.starts_with("---\r\n")) return std::nullopt;
  // The search starts at 3, on the line end of the opening fence, so that an empty block is found
  // too: `---`, `---` gives end = 3.
  const auto end = text.find("\r\n---\r\n", 3);
  if (end == std::string_view::npos) return std::nullopt;
  FrontMatter fm;
  std::string last_key;
  // The block starts after the five bytes of the opening fence and keeps the line end before the
  // closing one. With `name: x` as the only line, end is 12 and the length 9, the seven characters
  // plus CRLF. With end = 3 the unsigned sum wraps round to 0.
  std::string_view block = text.substr(5, end - 5 + 2);
  while (!block.empty()) {
    // The block ends in CRLF on every pass, so this find always succeeds and eol + 2 never runs
    // past the end.
    const auto eol = block.find("\r\n");
    std::string line(block.substr(0, eol));
    block.remove_prefix(eol + 2);
    // List items must be tested before the colon is looked for, since an item may contain a colon
    // itself. They belong to the key read last.
    if (line.starts_with("  - ")) {
      fm.lists[last_key].push_back(unquoted(line.substr(4)));
      continue;
    }
    // Only the first colon splits the line, so a description may contain further ones.
    const auto colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    last_key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A key with nothing after the colon opens a list, and the bare subscript creates the entry
    // even if no items follow. A value written as two quotes is not empty at this point and ends
    // up as an empty scalar.
    if (value.empty())
      fm.lists[last_key];
    else
      fm.scalars[last_key] = unquoted(value);
  }
  return fm;
}

// Vectors are compared, not sets, so a reordered table fails as well as a changed one. Other tests
// rely on the order, such as those that take the first skill by index.
TEST(GuidanceBundle, TablesInTheirOrder) {
  std::vector<std::string> skills, agents, hooks;
  for (const auto& s : guidance_skills()) skills.emplace_back(s.name);
  for (const auto& a : guidance_agents()) agents.emplace_back(a.file);
  for (const auto& h : guidance_hooks()) hooks.emplace_back(h.name);
  EXPECT_EQ(skills, (std::vector<std::string>{"tolvane", "kicad-schematic", "kicad-pcb", "kicad-manufacture",
                                              "kicad-review", "kicad-library"}));
  EXPECT_EQ(agents, (std::vector<std::string>{"kicad-design-review-agent.md", "kicad-schematic-build-agent.md"}));
  EXPECT_EQ(hooks,
            (std::vector<std::string>{"pre-pcb-ipc", "pre-pcb-fallback", "pre-pcb-closed", "pre-pcb-conditional"}));
  // The counts stand in the same order as the skills above: kicad-pcb, the third, carries 3
  // reference documents and kicad-library, the last, none.
  std::vector<std::size_t> ref_counts;
  for (const auto& s : guidance_skills()) ref_counts.push_back(s.references.size());
  EXPECT_EQ(ref_counts, (std::vector<std::size_t>{1, 2, 3, 2, 2, 0}));
  EXPECT_EQ(kGuidanceVersion, "0.14.1");
}

TEST(GuidanceBundle, EveryDocumentIsUtf8WithCrlfThroughout) {
  for (const auto& doc : all_documents()) {
    SCOPED_TRACE(doc.label);
    EXPECT_TRUE(text::is_valid_utf8(doc.text));
    ASSERT_GE(doc.text.size(), 2u);
    EXPECT_TRUE(doc.text.ends_with("\r\n"));
    // Both halves of a line end are checked, each from its own side. In CR CR LF the LF is fine,
    // but the first CR fails because another CR follows it. The ASSERT ends the whole test at the
    // first bad byte, which avoids a flood of messages from one badly saved document.
    for (std::size_t i = 0; i < doc.text.size(); ++i) {
      if (doc.text[i] == '\n') {
        ASSERT_TRUE(i > 0 && doc.text[i - 1] == '\r') << "bare LF at byte " << i;
      } else if (doc.text[i] == '\r') {
        ASSERT_TRUE(i + 1 < doc.text.size() && doc.text[i + 1] == '\n') << "bare CR at byte " << i;
      }
    }
  }
}

TEST(GuidanceBundle, SkillFrontMatter) {
  // The first skill is the only one without an argument hint, so the loop has to know when it is
  // on it.
  bool first = true;
  for (const auto& skill : guidance_skills()) {
    SCOPED_TRACE(std::string(skill.name));
    auto fm = front_matter(skill.text);
    ASSERT_TRUE(fm.has_value());
    // The subscript inserts an absent key as an empty string. An absent name or description is
    // therefore caught by these value checks, not by the key set built below.
    EXPECT_EQ(fm->scalars["name"], skill.name);
    EXPECT_GT(fm->scalars["description"].size(), 80u);
    // The description carries the phrases that should bring the skill in.
    EXPECT_NE(fm->scalars["description"].find("'"), std::string::npos);
    std::set<std::string> keys;
    for (const auto& [k, v] : fm->scalars) keys.insert(k);
    if (first) {
      EXPECT_EQ(keys, (std::set<std::string>{"description", "name"}));
    } else {
      EXPECT_EQ(keys, (std::set<std::string>{"argument-hint", "description", "name"}));
      // Surrounding quotes are gone by now, so a value written as "[file]" is seen as [file].
      const auto& hint = fm->scalars["argument-hint"];
      EXPECT_TRUE(hint.starts_with("[") && hint.ends_with("]")) << hint;
    }
    // Lists are kept apart from scalars, so the key set above would not notice one; this line
    // does.
    EXPECT_TRUE(fm->lists.empty());
    first = false;
  }
}

TEST(GuidanceBundle, AgentFrontMatter) {
  struct Expected {
    std::vector<std::string> skills;
    std::string max_turns;
  };
  const std::map<std::string, Expected> expected = {
      {"kicad-design-review-agent", {{"tolvane", "kicad-review", "kicad-manufacture"}, "25"}},
      {"kicad-schematic-build-agent", {{"tolvane", "kicad-schematic"}, "40"}},
  };
  for (const auto& agent : guidance_agents()) {
    // Drops the three bytes of `.md`; the stem has to equal the name in the front matter.
    const std::string stem(agent.file.substr(0, agent.file.size() - 3));
    SCOPED_TRACE(stem);
    auto fm = front_matter(agent.text);
    ASSERT_TRUE(fm.has_value());
    // An agent that is not in the table makes at() throw, which fails the test, so a new agent
    // needs a row here.
    const auto& want = expected.at(stem);
    EXPECT_EQ(fm->scalars["name"], stem);
    EXPECT_GT(fm->scalars["description"].size(), 80u);
    EXPECT_EQ(fm->scalars["model"], "sonnet");
    EXPECT_EQ(fm->scalars["maxTurns"], want.max_turns);
    EXPECT_EQ(fm->lists["skills"], want.skills);
    EXPECT_EQ(fm->lists["tools"], (std::vector<std::string>{"mcp__tolvane__*", "ToolSearch", "Read"}));
    // The six keys are name, description, model, maxTurns, skills and tools. The lookups above
    // have already created any that were absent, so this sum catches additional keys.
    EXPECT_EQ(fm->scalars.size() + fm->lists.size(), 6u);
    // The agent's body names the skills it relies on.
    const std::string_view body = agent.text.substr(agent.text.find("\r\n---\r\n") + 7);
    // The body begins after the seven bytes of the closing fence, so the skills list in the front
    // matter cannot satisfy this check. The name has to appear in backticks.
    for (const auto& s : want.skills) EXPECT_NE(body.find("`" + s + "`"), std::string_view::npos) << s;
  }
}

TEST(GuidanceBundle, ReferenceLinksNameTheSkillsOwnDocuments) {
  // The character class includes the dot, so a full stop directly after a link in running prose
  // would be captured as part of the file name. A closing bracket or a `#` ends the match.
  const std::regex link("references/([A-Za-z0-9._-]+)");
  for (const auto& skill : guidance_skills()) {
    SCOPED_TRACE(std::string(skill.name));
    std::set<std::string> own, linked;
    for (const auto& r : skill.references) own.emplace(r.file);
    // The iterators point into this string, so it needs a name and must live as long as the loop.
    const std::string text(skill.text);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it)
      linked.insert((*it)[1].str());
    for (const auto& l : linked) EXPECT_TRUE(own.contains(l)) << "links a document it does not carry: " << l;
    // Equality covers both directions; the loop before it only adds a message naming the offending
    // link.
    EXPECT_EQ(linked, own) << "every reference document is linked from its SKILL.md";
  }
}

TEST(GuidanceBundle, FirstSkillNamesBothAgentsAndTheirToolsets) {
  const std::string_view text = guidance_skills()[0].text;
  for (const auto& agent : guidance_agents()) {
    const std::string stem(agent.file.substr(0, agent.file.size() - 3));
    const auto at = text.find("**" + stem + "**");
    ASSERT_NE(at, std::string_view::npos) << stem;
    // The slice runs from the agent's name to the end of that line, so the load instruction must
    // come after the name and on the same line.
    const auto line = text.substr(at, text.find("\r\n", at) - at);
    EXPECT_NE(line.find("load `"), std::string_view::npos) << line;
  }
}

// Tools of toolsets whose descriptor tables are not complete yet, by toolset.
// Once a toolset holds as many tools as its table row counts, every name the
// documents use must be among them.
const std::map<std::string, std::string> kNotYetRegistered = {
    {"batch_place_components", "sch_batch"},
    {"batch_connect_to_net", "sch_batch"},
    {"batch_connect_pins", "sch_batch"},
    {"batch_delete", "sch_batch"},
    {"bulk_move_schematic_components", "sch_batch"},
    {"batch_edit_schematic_components", "sch_batch"},
    {"batch_delete_schematic_components", "sch_batch"},
    {"get_board_stackup", "pcb_board"},
    {"score_placement", "placement"},
    {"place_decoupling_caps", "placement"},
    {"plan_bga_fanout", "placement"},
    {"auto_place_from_schematic", "placement"},
    {"refine_placement_force_directed", "placement"},
    {"design_graph_status", "design_graph"},
    {"trace_rail", "design_graph"},
    {"get_component_context", "design_graph"},
    {"query_nets", "design_graph"},
    {"power_tree", "design_graph"},
    {"query_board", "design_graph"},
    {"query_checks", "design_graph"},
    {"audit_decoupling", "design_review"},
    {"audit_connections", "design_review"},
    {"audit_power_rails", "design_review"},
    {"check_bom_health", "design_review"},
    {"audit_manufacturing", "design_review"},
    {"run_design_review", "design_review"},
    {"export_manufacturing_package", "manufacturing"},
    {"validate_for_manufacturing", "manufacturing"},
    {"estimate_cost", "manufacturing"},
};

// Each name written as a call is looked up among the meta tools, then in the toolsets, and last in
// the table of pending names. A name found in none of them is reported with its document, and the
// loop goes on to the next.
TEST(GuidanceBundle, EveryToolTheDocumentsCallExists) {
  std::set<std::string> meta;
  for (const auto& t : core::meta_tool_list()) meta.insert(t.name);
  // A tool call is written as `name(...)` in every document.
  const std::regex call("`([a-z][a-z0-9_]*)\\(");
  std::set<std::string> used;
  for (const auto& doc : all_documents()) {
    const std::string text(doc.text);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
      const std::string name = (*it)[1].str();
      used.insert(name);
      if (meta.contains(name) || core::find_toolset_of_tool(name)) continue;
      auto pending = kNotYetRegistered.find(name);
      if (pending == kNotYetRegistered.end()) {
        ADD_FAILURE() << doc.label << " calls `" << name << "`, which no toolset defines";
        continue;
      }
      auto tools = core::toolset_tools(pending->second);
      ASSERT_TRUE(tools.has_value()) << pending->second;
      // Stays 0 if the table has no row for the toolset, and the comparison below then fails,
      // because no size is less than 0.
      std::uint64_t counted = 0;
      for (const auto& row : core::toolset_table())
        if (row.name == pending->second) counted = row.tool_count;
      // A pending name is excused only while its toolset is incomplete. With 7 tools counted in
      // the row and 3 registered it passes; with 7 registered the name is evidently wrong and the
      // test fails.
      EXPECT_LT(tools->size(), counted) << doc.label << ": `" << name << "` is not among the tools of "
                                        << pending->second << ", whose table is complete";
    }
  }
  // Guards against a pattern that has stopped matching, which would let the loop pass without
  // checking anything. Distinct names are counted.
  EXPECT_GT(used.size(), 150u);
}

TEST(GuidanceBundle, EveryToolsetTheDocumentsLoadExists) {
  std::set<std::string> table;
  for (const auto& row : core::toolset_table()) table.insert(row.name);
  // The argument is either one quoted name or a bracketed list. For load_toolset(["a","b"]) the
  // group captures the whole list, and the second pattern then takes out a and b, which count as
  // two loads.
  const std::regex load("load_toolset\\((\\[[^\\]]*\\]|\"[^\"]*\")\\)");
  const std::regex quoted("\"([^\"]*)\"");
  std::size_t loads = 0;
  for (const auto& doc : all_documents()) {
    const std::string text(doc.text);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), load); it != std::sregex_iterator(); ++it) {
      const std::string args = (*it)[1].str();
      for (auto q = std::sregex_iterator(args.begin(), args.end(), quoted); q != std::sregex_iterator(); ++q) {
        ++loads;
        EXPECT_TRUE(table.contains((*q)[1].str())) << doc.label << " loads " << (*q)[1].str();
      }
    }
  }
  // Repeated names count each time here, unlike the distinct tool names in the test above.
  EXPECT_GT(loads, 20u);
  // The catalogue of the first skill names every toolset of the table.
  const std::string_view first = guidance_skills()[0].text;
  for (const auto& name : table) EXPECT_NE(first.find("`" + name + "`"), std::string_view::npos) << name;
}

TEST(GuidanceHooks, TextsAreExactSingleLines) {
  const std::vector<std::pair<std::string, std::size_t>> sizes = {
      {"pre-pcb-ipc", 255}, {"pre-pcb-fallback", 256}, {"pre-pcb-closed", 218}, {"pre-pcb-conditional", 261}};
  // The classes run from 1 to 4 in the order of the list, so the order of the rows matters.
  std::uint8_t cls = 1;
  for (const auto& [name, size] : sizes) {
    const auto* hook = find_guidance_hook(name);
    ASSERT_NE(hook, nullptr) << name;
    EXPECT_EQ(hook->text.size(), size) << name;
    EXPECT_EQ(hook->text.find_first_of("\r\n"), std::string_view::npos) << name;
    EXPECT_EQ(hook->event, "PreToolUse");
    // EXPECT_EQ evaluates its arguments once, so the increment happens exactly once per hook.
    EXPECT_EQ(hook->board_state_class, cls++);
  }
  EXPECT_TRUE(find_guidance_hook("pre-pcb-ipc")->text.starts_with("This operation is live-IPC-only. KiCad must"));
  EXPECT_TRUE(find_guidance_hook("pre-pcb-closed")->text.ends_with("do not bypass the server-side open-board refusal."));
  // Lookup is case-sensitive for hooks and skills alike.
  EXPECT_EQ(find_guidance_hook("PRE-PCB-IPC"), nullptr);
  EXPECT_EQ(find_guidance_skill("Tolvane"), nullptr);
}

TEST(GuidanceHooks, ResponseIsCompactWithSortedKeys) {
  const auto* hook = find_guidance_hook("pre-pcb-closed");
  // The hook text is pasted in unescaped, so this holds only while the text contains nothing JSON
  // has to escape, such as a double quote or a backslash.
  EXPECT_EQ(hook_response_json(*hook),
            "{\"hookSpecificOutput\":{\"additionalContext\":\"" + std::string(hook->text) +
                "\",\"hookEventName\":\"PreToolUse\"}}");
}

// Names of the tools of every table toolset (and of the named extra ones)
// that carry a board-state class.
std::set<std::string> tools_of_class(std::uint8_t cls, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> toolsets;
  for (const auto& row : core::toolset_table()) toolsets.emplace_back(row.name);
  toolsets.insert(toolsets.end(), extra.begin(), extra.end());
  std::set<std::string> out;
  for (const auto& ts : toolsets) {
    auto tools = core::toolset_tools(ts);
    // A name the registry does not know is skipped, so the result can be an empty set but the call
    // does not fail.
    if (!tools) continue;
    for (const auto& t : *tools)
      if (static_cast<std::uint8_t>(t.board_state_class) == cls) out.insert(t.name);
  }
  return out;
}

TEST(GuidanceHooks, EveryHookClassGuardsSomeTool) {
  // The placement planners are the only tools of the plan-then-apply class;
  // until their table lands a stand-in toolset carries one.
  std::vector<std::string> extra;
  // Once the placement toolset has tools, nothing is registered, extra stays empty and class 4
  // must be met by the table's toolsets like the others.
  if (core::toolset_tools("placement")->empty()) {
    core::register_extra_toolset_for_testing(
        "test_plan_then_apply",
        {core::make_tool("test_plan_then_apply_tool", "stand-in", core::json{{"type", "object"}},
                         [](const core::json&, std::shared_ptr<core::ServerContext>) -> Result<core::CallToolResult> {
                           return core::text_result("");
                         },
                         core::BoardStateClass::Conditional)});
    extra.push_back("test_plan_then_apply");
  }
  for (const auto& hook : guidance_hooks()) {
    // Only class 4 may count the test toolset; the hooks of classes 1 to 3 have to find their
    // tools in the toolsets of the table.
    const bool seam = hook.board_state_class == 4 && !extra.empty();
    EXPECT_FALSE(tools_of_class(hook.board_state_class, seam ? extra : std::vector<std::string>{}).empty())
        << hook.name;
  }
  // One known tool for each of the classes 1 to 3 pins the numbering, which a mere non-empty check
  // would not notice if two classes were swapped.
  EXPECT_TRUE(tools_of_class(3).contains("add_layer"));
  EXPECT_TRUE(tools_of_class(1).contains("route_trace"));
  EXPECT_TRUE(tools_of_class(2).contains("move_component"));
}

TEST(GuidanceCommands, LegacyHookCommandDoublesBackslashes) {
  // Every backslash is doubled by itself, without regard to pairs: the two after the drive letter
  // become four, the single one becomes two. Forward slashes stay as they are, and a path with
  // spaces gets no quotes.
  EXPECT_EQ(legacy_hook_command("C:\\\\tools\\tolvane.exe", "pre-pcb-ipc"),
            "C:\\\\\\\\tools\\\\tolvane.exe skill pre-pcb-ipc");
  EXPECT_EQ(legacy_hook_command("/usr/bin/tolvane", "pre-pcb-closed"), "/usr/bin/tolvane skill pre-pcb-closed");
  EXPECT_EQ(legacy_hook_command("C:\\Program Files\\tolvane.exe", "x"), "C:\\\\Program Files\\\\tolvane.exe skill x");
}

TEST(GuidanceCommands, OwnExecutableName) {
  // Either slash separates the last component, which alone decides. With `.exe` the letter case is
  // ignored, without it the name must match exactly. A trailing slash leaves an empty last
  // component, hence false.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"tolvane", true},
      {"/usr/local/bin/tolvane", true},
      {"C:\\bin\\tolvane.exe", true},
      {"C:\\bin\\TOLVANE.EXE", true},
      {"C:/bin/Tolvane.Exe", true},
      {"tolvane.exe", true},
      {"Tolvane", false},
      {"/bin/TOLVANE", false},
      {"tolvane.exe.bak", false},
      {"tolvane.ex", false},
      {"tolvane2", false},
      {"x/tolvane/", false},
      {"", false},
      {"plotwick.exe", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(is_own_executable_name(path), want) << path;
}

TEST(GuidanceCommands, PrintableNames) {
  EXPECT_EQ(printable_guidance("kicad-pcb"), find_guidance_skill("kicad-pcb")->text);
  EXPECT_EQ(printable_guidance("pre-pcb-ipc"), find_guidance_hook("pre-pcb-ipc")->text);
  // Only skills and hooks can be printed by name. Agents and reference documents are refused in
  // each spelling tried here.
  for (const char* name : {"kicad-design-review-agent", "kicad-design-review-agent.md", "design-rules.md", "",
                           "KICAD-PCB", "references/design-rules.md"})
    EXPECT_FALSE(printable_guidance(name).has_value()) << name;
}

// ---- the program ----

platform::ProcessOutput run_tolvane(const std::vector<std::string>& args, const test::TempDir& dir) {
  platform::ProcessSpec spec;
  spec.program = std::filesystem::path(TOLVANE_BIN_DIR) / tolvane::platform::program_file_name("tolvane");
  spec.args = args;
  spec.working_dir = dir.path();
  // Both variables point into the temporary directory to keep the run away from the user's own
  // settings. Colour and logging are turned off because the tests compare stderr exactly.
  spec.extra_env = {{"APPDATA", (dir.path() / "appdata").string()}, {"HOME", (dir.path() / "home").string()},
                    {"NO_COLOR", "1"}, {"TOLVANE_LOG", "off"}};
  spec.timeout = std::chrono::milliseconds(20000);
  auto r = platform::run_process(spec);
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns one. If the process could not be run, the caller goes on with a default output and the
  // test is already marked as failed.
  EXPECT_TRUE(r.has_value());
  return r ? *r : platform::ProcessOutput{};
}

TEST(GuidanceProgram, HookPrintsOneLine) {
  test::TempDir dir;
  // The surplus argument must change neither the output nor the exit code.
  auto r = run_tolvane({"hook", "pre-pcb-closed", "ignored"}, dir);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, hook_response_json(*find_guidance_hook("pre-pcb-closed")) + "\n");
  EXPECT_EQ(r.stderr_text, "");
}

TEST(GuidanceProgram, UnknownHookIsAnError) {
  test::TempDir dir;
  // No argument and an empty one give the same message, with the space after the colon kept. The
  // name of a skill is not accepted as a hook.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"hook", "PRE-PCB-IPC"}, "Error: unknown hook: PRE-PCB-IPC\n"},
      {{"hook"}, "Error: unknown hook: \n"},
      {{"hook", ""}, "Error: unknown hook: \n"},
      {{"hook", "kicad-pcb"}, "Error: unknown hook: kicad-pcb\n"},
  };
  for (const auto& [args, err] : cases) {
    auto r = run_tolvane(args, dir);
    EXPECT_EQ(r.exit_code, 1) << err;
    EXPECT_EQ(r.stdout_text, "") << err;
    EXPECT_EQ(r.stderr_text, err);
  }
}

TEST(GuidanceProgram, SkillPrintsTheEmbeddedBytes) {
#ifdef _WIN32
  GTEST_SKIP() << "compares the bytes with /bin/sh and cmp";
#endif
  test::TempDir dir;
  auto r = run_tolvane({"skill", "kicad-pcb"}, dir);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text, "");
  const auto embedded = find_guidance_skill("kicad-pcb")->text;
  // Byte for byte, as `cmp` sees the two files.
  const auto printed_path = dir.path() / "printed.md";
  const auto embedded_path = dir.path() / "embedded.md";
  // Each stream is a temporary, so it is flushed and closed at the end of its statement, before
  // cmp opens the file. Binary mode keeps the line ends as they are.
  std::ofstream(printed_path, std::ios::binary) << r.stdout_text;
  std::ofstream(embedded_path, std::ios::binary) << embedded;
  platform::ProcessSpec cmp;
  cmp.program = "/usr/bin/cmp";
  cmp.args = {printed_path.string(), embedded_path.string()};
  auto same = platform::run_process(cmp);
  ASSERT_TRUE(same.has_value());
  // cmp exits with 0 only for identical files, and it reports the first difference on stdout,
  // which therefore serves as the failure message.
  EXPECT_EQ(same->exit_code, 0) << same->stdout_text;
  EXPECT_EQ(r.stdout_text.size(), embedded.size());

  // The skill command prints a hook's bare text, without the JSON wrapper and the final newline
  // that the hook command adds.
  auto hook = run_tolvane({"skill", "pre-pcb-ipc"}, dir);
  EXPECT_EQ(hook.exit_code, 0);
  EXPECT_EQ(hook.stdout_text, find_guidance_hook("pre-pcb-ipc")->text);
  EXPECT_EQ(hook.stdout_text.size(), 255u);
}

TEST(GuidanceProgram, UnknownSkillHasItsOwnMessage) {
  test::TempDir dir;
  for (const std::string name : {"kicad-design-review-agent", "design-rules.md", "", "Kicad-pcb"}) {
    // The empty name is run with no argument at all, and the message then ends right after the
    // colon and space. Unlike the hook command's message, this one has no `Error: ` in front.
    auto r = run_tolvane(name.empty() ? std::vector<std::string>{"skill"} : std::vector<std::string>{"skill", name},
                         dir);
    EXPECT_EQ(r.exit_code, 1) << name;
    EXPECT_EQ(r.stdout_text, "") << name;
    EXPECT_EQ(r.stderr_text, "Unknown skill: " + name + "\n");
  }
}

}  // namespace
}  // namespace tolvane::install
