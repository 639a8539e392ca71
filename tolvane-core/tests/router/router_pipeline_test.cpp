// The toolset registry and router, the meta tools, the message handler and
// the road of one tools/call. The real toolsets have no tools yet, so the
// pipeline runs against two small toolsets registered outside the table.
#include <gtest/gtest.h>

#include <functional>

#include "tolvane_core/tool/result_records.hpp"
#include "tolvane_core/router/runtime_info.hpp"

#include <atomic>
#include <set>

#include "../support/test_support.hpp"
#include "tolvane_core/mcp/handler.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/observability.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/tool/notifications.hpp"
#include "tolvane_core/tool/outcome.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/outcome.hpp"
#include "tolvane_sexp/error.hpp"

namespace tolvane::core {
namespace {

// Counts runs of the handlers behind t_echo, t_fail and t_result; t_auto leaves it alone. It lives
// as long as the process and no test resets it, so a test takes the value beforehand and compares
// with that, never with a fixed number.
std::atomic<int> g_handler_runs{0};

// Collects the log in its own string from construction to destruction. The log is handed the
// address of text, so the object has to stay where it is while it lives. The message is read after
// the calls under test, and passing the whole text to a failed expectation shows what was logged
// instead.
struct LogCapture {
  std::string text;
  LogCapture() { log::capture_into_for_testing(&text); }
  ~LogCapture() { log::capture_into_for_testing(nullptr); }
  bool has(const std::string& part) const { return text.find(part) != std::string::npos; }
};

// The installation report probes its own executable with --version: in a
// test that is this test program, which would run every test again in a
// child until the probe's time-out killed it. So no executable and no
// kicad-cli are offered while one of these lives.
struct NoProbedPrograms {
  NoProbedPrograms() {
    // Starts from the default seams and replaces just the two that would lead to another program,
    // so the rest of the installation report is still built in the ordinary way.
    auto seams = default_report_seams();
    seams.executable_path = [] { return std::optional<std::filesystem::path>{}; };
    seams.locate_kicad_cli = [](const std::string&) { return std::optional<std::filesystem::path>{}; };
    set_report_seams_for_testing(seams);
  }
  // Puts back the defaults, not whatever was set before. With two of these alive at once, the end
  // of the inner one would also end the effect of the outer one.
  ~NoProbedPrograms() { set_report_seams_for_testing(default_report_seams()); }
  // A copy would run the destructor a second time and restore the default seams while the first
  // object is still meant to hold them back.
  NoProbedPrograms(const NoProbedPrograms&) = delete;
  NoProbedPrograms& operator=(const NoProbedPrograms&) = delete;
};

// Gives its notice on the first request and nothing from then on, while guidance_report answers
// the same each time. That lets a test tell the one-time notice at initialize apart from the
// lasting state in the installation report.
class OneNotice : public GuidanceProbe {
 public:
  json guidance_report() override { return json{{"state", "current"}}; }
  std::optional<std::string> take_guidance_notice() override {
    if (taken_) return std::nullopt;
    taken_ = true;
    return std::string("Guidance drifted.");
  }

 private:
  bool taken_ = false;
};

// Builds the editor-lock error of the s-expression layer, with the lock file named as the path
// plus ".lck". Passing inspection_error means the lock could not be examined; for a board that
// turns the reason in the answer from kicad_lock_present into kicad_lock_unreadable.
Error sexp_lock(const char* path, std::optional<std::string> inspection_error = std::nullopt) {
  return Error::of(sexp::SexpError{sexp::SexpError::KiCadEditorLocked{path, std::string(path) + ".lck",
                                                                      std::move(inspection_error)}});
}

// The same lock, but wrapped in the schematic editor's own error type. It is used with a board
// path as well as a schematic path, to show that the answer depends on the file's extension and
// not on the layer that reported the lock.
Error schematic_lock(const char* path) {
  return schematic::to_error(
      schematic::SchematicError{schematic::SchematicError::KiCadEditorLocked{path, std::string(path) + ".lck"}});
}

// Returns one prepared error chain for each mode. HandlerFailureShaping holds the answer expected
// for each, so a mode added here needs a row there. The mode is read with at(), which throws when
// it is absent, and the schema of t_fail does not require it: callers must pass it.
Result<CallToolResult> failing_handler(const json& args, std::shared_ptr<ServerContext>) {
  ++g_handler_runs;
  const std::string mode = args.at("mode").get<std::string>();
  // The missing argument is the cause under a plain error "A". The answer must still name "net",
  // so the search has to go down the chain and not stop at the outermost error.
  if (mode == "missing_second") return fail(Error("A").caused_by(Error::of(MissingArgument{"net"})));
  // Three links: "A", then a board lock with context "B", then the missing argument at the bottom.
  // The expected answer is invalid_argument for "ref", so a missing argument takes precedence over
  // a lock that is met earlier in the chain.
  if (mode == "missing_after_lock")
    return fail(Error("A").caused_by(sexp_lock("/p/b.kicad_pcb").context("B").caused_by(Error::of(MissingArgument{"ref"}))));
  // The extension is in capitals and the file still has to be treated as a board, giving
  // unsafe_file_fallback and not the schematic's conflict. The path is answered in the case it was
  // given.
  if (mode == "pcb_caps") return fail(Error("write refused").caused_by(sexp_lock("/p/B.KICAD_PCB")));
  if (mode == "pcb_unreadable") return fail(sexp_lock("/p/b.kicad_pcb", std::string("permission denied")));
  if (mode == "sch") return fail(Error("save").caused_by(sexp_lock("/p/a.kicad_sch")));
  // Without an extension the path is not known to be a board, and the lock is answered like that
  // of a schematic, with kind conflict.
  if (mode == "no_extension") return fail(sexp_lock("/p/board"));
  if (mode == "schematic_error_pcb") return fail(schematic_lock("/p/b.kicad_pcb"));
  if (mode == "schematic_error_sch") return fail(Error("outer").caused_by(schematic_lock("/p/a.kicad_sch")));
  // Neither link is of a kind the pipeline knows, so this falls through to handler_error. The
  // reason is "A" alone; the cause "B" does not appear in the answer.
  if (mode == "plain") return fail(Error("A").caused_by(Error("B")));
  // Builds the error for a file that was already replaced when the check of its content failed.
  // The path decides the answer: a schematic gives mutation_outcome_uncertain, a board gives a
  // plain handler_error that carries the same warning in its text.
  auto replaced = [](const char* path) {
    return sexp::mutation_outcome_uncertain(
        sexp::MutationOutcomeUncertain{path, std::nullopt, "the file was replaced but reads back different text"});
  };
  if (mode == "sch_uncertain") return fail(Error("save").caused_by(replaced("/p/a.kicad_sch")));
  // Takes the uncertain outcome into the schematic editor's error type and back out. The answer
  // has to equal that of sch_uncertain, so the conversion must not lose the path, the reason or
  // the fact that the file may have changed.
  if (mode == "sch_model_uncertain")
    return fail(schematic::to_error(schematic::schematic_error_from(replaced("/p/a.kicad_sch"))));
  if (mode == "pcb_uncertain") return fail(replaced("/p/b.kicad_pcb"));
  // The byte 0xFF cannot occur in UTF-8, and a JSON answer has to be UTF-8. The expected text has
  // U+FFFD, the bytes EF BF BD, in its place, so a strange file name does not cost the client the
  // whole error.
  if (mode == "not_utf8") return fail(Error("cannot open /p/\xff.kicad_sch"));
  // A misspelt mode ends here as a success, which the caller's check of is_error then reports.
  return text_result("unexpected mode");
}

// SetUp calls this before every test of the fixture, but the registry belongs to the process. The
// initializer of the function-local static runs once, so the toolsets are registered a single
// time.
void register_test_toolsets() {
  static const bool done = [] {
    register_extra_toolset_for_testing(
        "test_pipeline",
        {make_tool("t_echo", "echo",
                   json::parse(R"({"type":"object","properties":{"path":{"type":"string"},"n":{"type":"integer"}},
                                   "required":["path"]})"),
                   [](const json& args, std::shared_ptr<ServerContext>) -> Result<CallToolResult> {
                     ++g_handler_runs;
                     return json_text_result(json{{"path", args.at("path")}});
                   }),
         make_tool("t_fail", "fails", json::parse(R"({"type":"object","properties":{"mode":{"type":"string"}}})"),
                   failing_handler),
         make_tool("t_result", "returns the text it is given",
                   json::parse(R"({"type":"object","properties":{"text":{"type":"string"},"is_error":{"type":"boolean"}}})"),
                   [](const json& args, std::shared_ptr<ServerContext>) -> Result<CallToolResult> {
                     ++g_handler_runs;
                     return CallToolResult{{Content::make_text(args.at("text").get<std::string>())},
                                           args.value("is_error", false)};
                   })});
    // A separate toolset that make_context does not load. Its tool t_auto is therefore known to
    // the registry but not active, which is the state that the toolset_not_loaded answer and
    // automatic loading start from.
    register_extra_toolset_for_testing("test_autoload",
                           {make_tool("t_auto", "auto", json{{"type", "object"}},
                                      [](const json&, std::shared_ptr<ServerContext>) -> Result<CallToolResult> {
                                        return text_result("auto ran");
                                      })});
    return true;
  }();
  (void)done;
}

// Gives each test a fresh context with its own router, call records and notification queue, so
// loading toolsets or making calls in one test does not show in the next. What is shared by all of
// them is the registry of extra toolsets and g_handler_runs.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_test_toolsets();
    ctx_ = make_context(false);
  }

  // Builds a context and returns it without storing it in ctx_. It does replace notes_, so after a
  // second call the queue belongs to the newest context; a test that wants automatic loading must
  // assign the result to ctx_ or it would watch the wrong queue.
  std::shared_ptr<ServerContext> make_context(bool auto_load) {
    auto ctx = std::make_shared<ServerContext>();
    ctx->options.auto_load_toolsets = auto_load;
    // Not the kicad-cli that PATH may name on this machine.
    ctx->options.kicad_cli = "/nonexistent/kicad-cli";
    ctx->router = std::make_shared<ToolsetRouter>();
    ctx->design_graphs = make_design_graph_cache();
    // The starter toolsets are project and config. With test_pipeline from the next line a new
    // context has three active toolsets, the number InitializeAndToolsList relies on.
    for (const auto& name : kStarterToolsets) ctx->router->load(name);
    ctx->router->load("test_pipeline");
    // Made without a value, and server_stats then has no log_path member, as
    // ServerStatsAndInstallationInfo checks.
    ctx->observability = std::make_shared<Observability>(std::nullopt);
    ctx->meta_tool_validators = compile_meta_tool_validators();
    notes_ = std::make_shared<NotificationQueue>(kLineQueueCapacity);
    ctx->line_subscribers.subscribe(notes_);
    return ctx;
  }

  // Takes the full road of a tools/call: lookup, argument checks, handler, call record and
  // notification. Tests that use call_meta_tool directly skip the schema check, the record and the
  // notification. Passing nullopt stands for a request with no arguments at all, which differs
  // from the default empty object.
  CallToolResult call(const std::string& name, std::optional<json> args = json::object()) {
    return serve_tool_call(ctx_, CallToolParams{name, std::move(args)});
  }
  // For results whose first text is JSON. A plain sentence, such as the refusal of an unknown
  // toolset, makes the parse throw, so those tests compare first_text() itself.
  json body(const CallToolResult& r) { return json::parse(*r.first_text()); }
  // The newest record comes first. at(0) throws if no call has been recorded yet, so make a call
  // before asking.
  CallRecord last_record() { return ctx_->observability->recent(1).at(0); }

  // Declared before the context and the queue, so it is set up before them and, as members are
  // destroyed in reverse order, outlives them.
  tolvane::test::IsolatedState state_;
  std::shared_ptr<ServerContext> ctx_;
  std::shared_ptr<NotificationQueue> notes_;
};

// ---- registry and router ----

TEST_F(PipelineTest, TableHasTwentyTwoToolsetsOf240Tools) {
  // SetUp has already registered the two test toolsets, yet the table must keep to its 22 rows:
  // registered extras can be looked up by name, as the last expectation shows, but do not join the
  // table. Adding a toolset or a tool to the table means changing the numbers in several tests
  // here.
  auto table = toolset_table();
  ASSERT_EQ(table.size(), 22u);
  std::uint64_t total = 0;
  for (const auto& row : table) {
    total += row.tool_count;
    EXPECT_TRUE(toolset_tool_list(row.name).has_value()) << row.name;
  }
  EXPECT_EQ(total, 240u);
  EXPECT_STREQ(table.front().name, "project");
  EXPECT_STREQ(table.back().name, "manufacturing");
  EXPECT_EQ(toolset_tool_list("nope"), std::nullopt);
  EXPECT_EQ(toolset_tools("test_pipeline")->size(), 3u);
}

// Strict JSON Schema validators (2020-12) refuse `required` or `properties`
// in a schema that does not say it is an object: every tool's input schema,
// at every depth, says so.
TEST_F(PipelineTest, EverySchemaWithPropertiesSaysItIsAnObject) {
  std::vector<std::string> wrong;
  // Held in a std::function because the lambda has to call itself by name. It captures itself and
  // the list of faults by reference, so it is good only inside this test.
  std::function<void(const json&, const std::string&)> walk = [&](const json& schema, const std::string& where) {
    if (!schema.is_object()) return;
    // A missing type reads as null and counts as wrong. So does a list such as ["object", "null"],
    // since the comparison is with the single word "object".
    if ((schema.contains("required") || schema.contains("properties")) && schema.value("type", json()) != "object")
      wrong.push_back(where);
    for (const auto& [key, value] : schema.items()) {
      // Keywords are sorted by what they hold: a map from names to schemas, a list of schemas, or
      // one schema. The names in a map are not keywords themselves: an argument called "items" is
      // walked as a schema at "/properties/items" and its name is never matched against these
      // lists.
      if (key == "properties" || key == "patternProperties" || key == "$defs") {
        if (value.is_object())
          for (const auto& [name, sub] : value.items()) walk(sub, where + "/" + key + "/" + name);
      } else if (key == "allOf" || key == "anyOf" || key == "oneOf" || key == "prefixItems") {
        if (value.is_array())
          for (std::size_t i = 0; i < value.size(); ++i) walk(value[i], where + "/" + key + "/" + std::to_string(i));
      } else if (key == "items" || key == "additionalProperties" || key == "not" || key == "if" || key == "then" ||
                 key == "else" || key == "contains") {
        // The value may be something other than a schema object, for instance additionalProperties
        // set to false. The check at the top of walk turns those back.
        walk(value, where + "/" + key);
      }
    }
  };
  std::size_t tools = 0;
  for (const auto& row : toolset_table())
    for (const ToolDefinition& t : toolset_tools(row.name).value_or(std::vector<ToolDefinition>{})) {
      walk(t.input_schema, t.name);
      ++tools;
    }
  // Without this count the test would also pass when no tool was found, because value_or turns an
  // unknown toolset into an empty list.
  EXPECT_EQ(tools, 240u);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

// Covers the return values callers rely on: load gives nullopt for an unknown name and the tools
// otherwise, while unload gives false for an unknown name and true for a known one, loaded or not.
// Case and surrounding spaces matter.
TEST_F(PipelineTest, RouterNamesAreExactAndLoadingRepeats) {
  ToolsetRouter router;
  EXPECT_EQ(router.load("Project"), std::nullopt);
  EXPECT_EQ(router.load(" project"), std::nullopt);
  EXPECT_FALSE(router.unload("nope"));
  EXPECT_TRUE(router.active_toolset_names().empty());

  EXPECT_EQ(router.load("test_pipeline")->size(), 3u);
  // The second load returns the same three tools without adding them again, so the active list
  // keeps one name and loaded_tools() keeps three entries.
  EXPECT_EQ(router.load("test_pipeline")->size(), 3u);
  EXPECT_EQ(router.active_toolset_names(), std::vector<std::string>{"test_pipeline"});
  EXPECT_EQ(router.loaded_tools().size(), 3u);
  EXPECT_NE(router.get_tool("t_echo"), nullptr);

  EXPECT_TRUE(router.unload("pcb_board"));  // known but not loaded: no change
  EXPECT_EQ(router.loaded_tools().size(), 3u);
  EXPECT_TRUE(router.unload("test_pipeline"));
  EXPECT_EQ(router.get_tool("t_echo"), nullptr);
  EXPECT_TRUE(router.loaded_tools().empty());
  router.load("test_pipeline");
  EXPECT_NE(router.get_tool("t_echo"), nullptr);
}

TEST_F(PipelineTest, LoadAllLoadsTheTableOnly) {
  ToolsetRouter router;
  router.load_all();
  auto names = router.active_toolset_names();
  // The extras were registered in SetUp, so leaving them out is a decision of load_all and not a
  // matter of order. A tool of an extra toolset has to be loaded by name.
  EXPECT_EQ(names.size(), 22u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "test_pipeline"), 0);
}

TEST_F(PipelineTest, FindToolsetOfTool) {
  EXPECT_EQ(find_toolset_of_tool("t_auto"), "test_autoload");
  EXPECT_EQ(find_toolset_of_tool("t_echo"), "test_pipeline");
  // Meta tools belong to no toolset, so a lookup for one gives the same nullopt as a name that
  // does not exist.
  EXPECT_EQ(find_toolset_of_tool("list_toolboxes"), std::nullopt);
  EXPECT_EQ(find_toolset_of_tool("nope"), std::nullopt);
  // Every tool of the table is found in the first toolset, in table order,
  // that defines it.
  std::set<std::string> seen;
  // insert reports true for a name met the first time, so a tool listed in two toolsets would be
  // checked against the earlier one only. As 240 tools are listed and 240 different names are
  // seen, no name is shared at present.
  for (const auto& row : toolset_table()) {
    const auto tools = toolset_tools(row.name);
    ASSERT_TRUE(tools) << row.name;
    for (const auto& tool : *tools)
      if (seen.insert(tool.name).second) {
        EXPECT_EQ(find_toolset_of_tool(tool.name), row.name) << tool.name;
      }
  }
  EXPECT_EQ(seen.size(), 240u);
  EXPECT_EQ(find_toolset_of_tool("get_board_stackup"), "pcb_board");
}

// ---- meta tools ----

TEST_F(PipelineTest, MetaToolListOrderAndSchemas) {
  // The order is part of what is checked, since tools/list puts these first in this order. Each
  // schema also has to refuse unknown members, which MetaToolSchemaRefusesBeforeTheToolRuns
  // depends on.
  auto list = meta_tool_list();
  std::vector<std::string> names;
  for (const auto& t : list) {
    names.push_back(t.name);
    EXPECT_EQ(t.input_schema.at("additionalProperties"), false) << t.name;
    EXPECT_EQ(t.input_schema.at("type"), "object") << t.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"list_toolboxes", "load_toolset", "unload_toolset", "get_active_toolsets",
                                             "get_recent_calls", "server_stats", "get_installation_info"}));
  // nullopt means that the name is no meta tool, as opposed to a meta tool that failed. The
  // comparison is exact, so a capital letter is enough to miss.
  EXPECT_EQ(call_meta_tool("List_toolboxes", json::object(), ctx_), std::nullopt);
  EXPECT_EQ(ctx_->meta_tool_validators.size(), 7u);
}

TEST_F(PipelineTest, ListToolboxesAndActiveToolsets) {
  // Leaves just project and config loaded, so loaded_count is 2 and the 14 active tools below are
  // theirs alone.
  ctx_->router->unload("test_pipeline");
  auto v = body(*call_meta_tool("list_toolboxes", json::object(), ctx_));
  ASSERT_EQ(v["toolsets"].size(), 22u);
  EXPECT_EQ(v["total_tools"], 240);
  EXPECT_EQ(v["loaded_count"], 2);
  EXPECT_EQ(v["hint"],
            "Only loaded toolsets contribute tools to tools/list. Call load_toolset(name) to expose a toolset's tools. "
            "Call unload_toolset(name) to prune tools you no longer need (keeps context small).");
  auto table = toolset_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& row = v["toolsets"][i];
    EXPECT_EQ(row["name"], table[i].name);
    EXPECT_EQ(row["category"], table[i].category);
    EXPECT_EQ(row["tool_count"], table[i].tool_count);
    EXPECT_EQ(row["loaded"], row["name"] == "project" || row["name"] == "config") << row.dump();
  }
  auto active = body(*call_meta_tool("get_active_toolsets", json::object(), ctx_));
  EXPECT_EQ(active["total_active_tools"], 14);
  EXPECT_EQ(active["active_toolsets"].size(), 2u);
  for (const auto& s : active["active_toolsets"]) EXPECT_EQ(s.size(), 3u) << s.dump();
}

TEST_F(PipelineTest, LoadToolsetForms) {
  // make_context loads test_pipeline, so it is taken out first to see a real load. The load after
  // that one finds it already present.
  ctx_->router->unload("test_pipeline");
  auto one = call_meta_tool("load_toolset", json{{"name", "test_pipeline"}}, ctx_);
  EXPECT_FALSE(one->is_error);
  EXPECT_EQ(*one->first_text(), R"({"loaded":"test_pipeline","tools":["t_echo","t_fail","t_result"],"tools_added":3})");
  // tools_added is the number of tools in the toolset, not of those newly made active: a repeated
  // load says 3 again, and a client may retry without getting a different answer.
  EXPECT_EQ(*call_meta_tool("load_toolset", json{{"name", "test_pipeline"}}, ctx_)->first_text(), *one->first_text());

  auto unknown = call_meta_tool("load_toolset", json{{"name", "nope"}}, ctx_);
  EXPECT_TRUE(unknown->is_error);
  EXPECT_EQ(*unknown->first_text(), "Unknown toolset 'nope'. Call list_toolboxes() to see valid names.");

  // One good name is enough for a success. The repeated sch_bus is answered once, the unknown name
  // goes to errors, and the tools keep the order of the names: four from sch_bus and one from
  // test_autoload make 5.
  auto array = call_meta_tool("load_toolset", json{{"name", {"sch_bus", "test_autoload", "sch_bus", "nope"}}}, ctx_);
  EXPECT_FALSE(array->is_error);
  EXPECT_EQ(*array->first_text(),
            R"({"errors":["Unknown toolset 'nope'. Call list_toolboxes() to see valid names."],)"
            R"("loaded":["sch_bus","test_autoload"],)"
            R"("tools":["add_bus","batch_add_bus","add_bus_entry","connect_pins_to_bus","t_auto"],"tools_added":5})");

  // With no known name at all the answer becomes an error. The names are listed in the order given
  // and without repeats, so "nope", "nah", "nope" turns into "nope, nah".
  auto all_unknown = call_meta_tool("load_toolset", json{{"name", {"nope", "nah", "nope"}}}, ctx_);
  EXPECT_EQ(*all_unknown->first_text(),
            R"({"error":{"field":"name","kind":"invalid_argument","reason":"nope, nah"},)"
            R"("message":"No toolsets loaded -- all names were unknown: nope, nah. Call list_toolboxes() to see valid names."})");
  // An empty list loads nothing and is answered as if all of its names were unknown, which leaves
  // the reason empty.
  auto empty = call_meta_tool("load_toolset", json{{"name", json::array()}}, ctx_);
  EXPECT_TRUE(empty->is_error);
  EXPECT_EQ(*empty->first_text(),
            R"({"error":{"field":"name","kind":"invalid_argument","reason":""},)"
            R"("message":"No toolsets loaded -- all names were unknown: . Call list_toolboxes() to see valid names."})");

  // The whole list is checked before anything is loaded: pcb_board is a good name and comes before
  // the 5, yet it must not be active afterwards.
  auto mixed = call_meta_tool("load_toolset", json{{"name", {"pcb_board", 5}}}, ctx_);
  EXPECT_EQ(*mixed->first_text(), "name array must contain only strings");
  auto active = ctx_->router->active_toolset_names();
  EXPECT_EQ(std::count(active.begin(), active.end(), "pcb_board"), 0);

  // The schema would stop these in a real call, but call_meta_tool is used directly here, so the
  // tool itself has to cope with a missing, numeric or null name and with arguments that are not
  // an object.
  for (const json& args : {json::object(), json{{"name", 5}}, json{{"name", nullptr}}, json::array()}) {
    auto r = call_meta_tool("load_toolset", args, ctx_);
    EXPECT_TRUE(r->is_error);
    EXPECT_EQ(*r->first_text(), "Missing required argument: name (string or array of strings)") << args.dump();
  }
}

TEST_F(PipelineTest, UnloadToolsetTexts) {
  // Unloading asks for an end state, so a known toolset that was never loaded gets the same
  // success text as one that was. A name outside the registry is the error.
  auto not_loaded = call_meta_tool("unload_toolset", json{{"name", "pcb_board"}}, ctx_);
  EXPECT_FALSE(not_loaded->is_error);
  EXPECT_EQ(*not_loaded->first_text(), "Toolset 'pcb_board' unloaded.");
  EXPECT_EQ(*call_meta_tool("unload_toolset", json{{"name", "config"}}, ctx_)->first_text(), "Toolset 'config' unloaded.");
  auto active = ctx_->router->active_toolset_names();
  EXPECT_EQ(std::count(active.begin(), active.end(), "config"), 0);
  auto unknown = call_meta_tool("unload_toolset", json{{"name", "nope"}}, ctx_);
  EXPECT_TRUE(unknown->is_error);
  EXPECT_EQ(*unknown->first_text(), "Unknown toolset 'nope'.");
  auto missing = call_meta_tool("unload_toolset", json{{"name", 1}}, ctx_);
  EXPECT_TRUE(missing->is_error);
  EXPECT_EQ(*missing->first_text(), "Missing required argument: name");
}

TEST_F(PipelineTest, RecentCallsLimits) {
  // Asks the meta tool directly and not through call(), so reading the records adds none and the
  // counts below stay fixed.
  auto recent = [&](json args) { return body(*call_meta_tool("get_recent_calls", args, ctx_)); };
  for (int i = 0; i < 3; ++i) call("nope");
  auto three = recent(json{{"limit", 500}});
  EXPECT_EQ(three["count"], 3);
  // The limit applied is the one asked for, even though just three calls exist; count tells how
  // many came back.
  EXPECT_EQ(three["limit_applied"], 500);
  EXPECT_EQ(three["hint"], "Calls are ordered newest-first. Use server_stats for aggregates.");
  EXPECT_EQ(three["calls"][0]["tool"], "nope");

  // Three calls from above and these thirty make 33 records, more than the default limit of 20, so
  // a default and "everything" can be told apart.
  for (int i = 0; i < 30; ++i) call("nope");
  struct Case {
    json args;
    std::uint64_t count, applied;
  };
  // A limit of 0 means all, and the limit applied is then the real number, 33. A negative number,
  // a fraction, a string, no limit or arguments that are not an object give the default of 20. So
  // does 2.0: a number written with a decimal point is not taken as an integer.
  const std::vector<Case> cases = {
      {json::object(), 20, 20},          {json{{"limit", 0}}, 33, 33},    {json{{"limit", 5}}, 5, 5},
      {json{{"limit", -1}}, 20, 20},     {json{{"limit", 2.0}}, 20, 20},  {json{{"limit", 2.5}}, 20, 20},
      {json{{"limit", "5"}}, 20, 20},    {json::array(), 20, 20},
  };
  for (const auto& c : cases) {
    auto v = recent(c.args);
    EXPECT_EQ(v["count"], c.count) << c.args.dump();
    EXPECT_EQ(v["limit_applied"], c.applied) << c.args.dump();
  }
}

TEST_F(PipelineTest, ServerStatsAndInstallationInfo) {
  call("nope");
  auto stats = json::parse(*call_meta_tool("server_stats", json::object(), ctx_)->first_text());
  EXPECT_EQ(stats["total_calls"], 1);
  EXPECT_FALSE(stats.contains("log_path"));
  EXPECT_EQ(stats["per_tool"]["nope"]["last_status"], "not_found");
  NoProbedPrograms no_probes;
  auto info = body(*call_meta_tool("get_installation_info", json::object(), ctx_));
  EXPECT_EQ(info["build"]["version"], "0.14.1");
  EXPECT_EQ(info["configuration"]["source"], "unavailable");
}

// ---- the tool-call pipeline ----

TEST_F(PipelineTest, UnknownToolIsNotFound) {
  auto r = call("nope", std::nullopt);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(*r.first_text(),
            R"({"error":{"kind":"unknown_tool","tool":"nope"},)"
            R"("message":"Tool 'nope' not found. Use list_toolboxes() to see available toolsets."})");
  auto rec = last_record();
  EXPECT_EQ(rec.status, CallStatus::NotFound);
  EXPECT_EQ(rec.error_kind, "unknown_tool");
  EXPECT_EQ(rec.toolset, std::nullopt);
  // Absent arguments are measured as the empty object "{}", hence 2 bytes. The result is measured
  // by its text alone, without the message around it.
  EXPECT_EQ(rec.args_bytes, 2u);
  EXPECT_EQ(rec.result_bytes, r.first_text()->size());
  // Names that match no tool get statistics too, so a client's misspelling shows up in
  // server_stats.
  EXPECT_EQ(ctx_->observability->stats().per_tool.at(0).first, "nope");
  EXPECT_EQ(notes_->size(), 0u);
}

// The registry knows the tool, so the answer names the toolset to load and has a kind of its own.
// The status is not_found as for an unknown tool, but the record keeps the toolset.
TEST_F(PipelineTest, ToolOfUnloadedToolsetWithoutAutoLoad) {
  auto r = call("t_auto");
  EXPECT_EQ(*r.first_text(),
            R"({"error":{"kind":"toolset_not_loaded","tool":"t_auto","toolset":"test_autoload"},)"
            R"("message":"Tool 't_auto' is in toolset 'test_autoload' which is not currently loaded. )"
            R"(Call load_toolset('test_autoload') first, then retry."})");
  auto rec = last_record();
  EXPECT_EQ(rec.status, CallStatus::NotFound);
  EXPECT_EQ(rec.error_kind, "toolset_not_loaded");
  EXPECT_EQ(rec.toolset, "test_autoload");
  EXPECT_EQ(notes_->size(), 0u);
}

TEST_F(PipelineTest, AutoLoadLoadsAnnouncesAndRuns) {
  // Replaces both the context and, through make_context, the queue in notes_. The one notice
  // expected below is therefore caused by the automatic load and not by anything earlier.
  ctx_ = make_context(true);
  auto r = call("t_auto");
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(*r.first_text(), "auto ran");
  EXPECT_EQ(notes_->size(), 1u);
  EXPECT_EQ(*notes_->try_pop(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  EXPECT_EQ(last_record().toolset, "test_autoload");
  EXPECT_EQ(last_record().status, CallStatus::Ok);
}

TEST_F(PipelineTest, RequiredArgumentsBeforeTheSchema) {
  const int before = g_handler_runs;
  // A null path counts as missing. The order of the checks shows in the answer: the schema check
  // would object to the type of null or to the unknown "bogus", but the client is told first which
  // argument is missing.
  for (const json& args : {json::object(), json{{"path", nullptr}}, json{{"path", nullptr}, {"bogus", 1}}}) {
    auto r = call("t_echo", args);
    EXPECT_EQ(*r.first_text(),
              R"({"error":{"field":"path","kind":"invalid_argument","reason":"missing"},)"
              R"("message":"Argument 'path' is invalid: missing"})")
        << args.dump();
    EXPECT_EQ(last_record().status, CallStatus::Error);
    EXPECT_EQ(last_record().error_kind, "invalid_argument");
    EXPECT_EQ(last_record().toolset, "test_pipeline");
  }
  auto no_args = call("t_echo", std::nullopt);
  EXPECT_EQ(last_record().args_bytes, 2u);
  EXPECT_EQ(json::parse(*no_args.first_text())["error"]["field"], "path");
  // The counter is compared with its value at the start because earlier tests in the same process
  // may have raised it.
  EXPECT_EQ(g_handler_runs, before);
}

TEST_F(PipelineTest, SchemaErrorsStopTheCall) {
  const int before = g_handler_runs;
  auto wrong_type = body(call("t_echo", json{{"path", 5}}));
  EXPECT_EQ(wrong_type["error"]["field"], "path");
  EXPECT_EQ(wrong_type["error"]["reason"], "5 is not of type \"string\"");
  // The schema given for t_echo says nothing about additional members, and "pth" is still refused
  // and named. A misspelt optional argument is thus reported and not silently ignored.
  auto extra = body(call("t_echo", json{{"path", "p"}, {"pth", 1}}));
  EXPECT_EQ(extra["error"]["field"], "pth");
  EXPECT_EQ(last_record().error_kind, "invalid_argument");
  EXPECT_EQ(g_handler_runs, before);

  auto ok = call("t_echo", json{{"path", "p"}, {"n", 2}});
  EXPECT_EQ(*ok.first_text(), R"({"path":"p"})");
  EXPECT_EQ(last_record().status, CallStatus::Ok);
  EXPECT_EQ(last_record().error_kind, std::nullopt);
  // The size is that of the compact JSON with its keys in alphabetical order, 18 bytes here, and
  // does not depend on how the client spaced or ordered them.
  EXPECT_EQ(last_record().args_bytes, std::string(R"({"n":2,"path":"p"})").size());
  EXPECT_EQ(g_handler_runs, before + 1);
}

TEST_F(PipelineTest, HandlerFailureShaping) {
  struct Case {
    const char* mode;
    std::string kind;
    json fields;  // the error's members besides "kind"
    std::string message;
  };
  // A template that starts with the quote closing the path and has a "%" where the reason goes.
  // The lambda below fills the reason in before it puts the path in front, so a "%" in a path
  // could not be mistaken for the mark.
  const std::string board_message =
      "' cannot be replaced safely (%): a KiCad editor lock appeared before the committed write, so saved-file "
      "authority cannot be proven. Tolvane did not modify it. Close or recover Pcbnew, reconcile any unsaved work, "
      "and save the authoritative state. Retry only after confirming that no KiCad process owns the board and the "
      "lock is gone.";
  auto board = [&](const std::string& path, const std::string& reason) {
    std::string m = board_message;
    m.replace(m.find('%'), 1, reason);
    return "Board '" + path + m;
  };
  auto schematic = [](const std::string& path) {
    return "Schematic '" + path +
           "' has a KiCad editor lock. Close Eeschema, or resolve a stale lock only after confirming no editor "
           "owns the file, then retry.";
  };
  // A schematic replaced before the failure is never answered as if nothing happened.
  const std::string uncertain =
      "t_fail committed a schematic mutation, but immediate readback did not prove the requested result. The file at "
      "'" + tolvane::test::shown_path("/p/a.kicad_sch") + "' may have changed; reload and inspect it before retrying. "
      "the file was replaced but reads back different text.";
  // The rows belong to the modes of failing_handler. For an uncertain schematic the reason ends in
  // a full stop that the error itself does not have, and the operation is the tool's name; the
  // uncertain board keeps the error's own text, without the stop.
  const std::vector<Case> cases = {
      {"missing_second", "invalid_argument", {{"field", "net"}, {"reason", "missing or not a string"}},
       "Argument 'net' is invalid: missing or not a string"},
      {"missing_after_lock", "invalid_argument", {{"field", "ref"}, {"reason", "missing or not a string"}},
       "Argument 'ref' is invalid: missing or not a string"},
      {"pcb_caps", "unsafe_file_fallback", {{"path", "/p/B.KICAD_PCB"}, {"reason", "kicad_lock_present"}},
       board("/p/B.KICAD_PCB", "kicad_lock_present")},
      {"pcb_unreadable", "unsafe_file_fallback", {{"path", "/p/b.kicad_pcb"}, {"reason", "kicad_lock_unreadable"}},
       board("/p/b.kicad_pcb", "kicad_lock_unreadable")},
      {"schematic_error_pcb", "unsafe_file_fallback", {{"path", "/p/b.kicad_pcb"}, {"reason", "kicad_lock_present"}},
       board("/p/b.kicad_pcb", "kicad_lock_present")},
      {"sch", "conflict", {{"paths", {"/p/a.kicad_sch"}}}, schematic("/p/a.kicad_sch")},
      {"no_extension", "conflict", {{"paths", {"/p/board"}}}, schematic("/p/board")},
      {"schematic_error_sch", "conflict", {{"paths", {"/p/a.kicad_sch"}}}, schematic("/p/a.kicad_sch")},
      {"plain", "handler_error", {{"reason", "A"}}, "Tool error: A"},
      {"sch_uncertain", "mutation_outcome_uncertain",
       {{"operation", "t_fail"}, {"path", tolvane::test::shown_path("/p/a.kicad_sch")}, {"reason", "the file was replaced but reads back different text."}},
       uncertain},
      {"sch_model_uncertain", "mutation_outcome_uncertain",
       {{"operation", "t_fail"}, {"path", tolvane::test::shown_path("/p/a.kicad_sch")}, {"reason", "the file was replaced but reads back different text."}},
       uncertain},
      {"pcb_uncertain", "handler_error",
       {{"reason", "write to " + tolvane::test::shown_path("/p/b.kicad_pcb") +
                       " may have taken effect: the file was replaced but reads back different text"}},
       "Tool error: write to " + tolvane::test::shown_path("/p/b.kicad_pcb") +
           " may have taken effect: the file was replaced but reads back different text"},
      {"not_utf8", "handler_error", {{"reason", "cannot open /p/\xEF\xBF\xBD.kicad_sch"}},
       "Tool error: cannot open /p/\xEF\xBF\xBD.kicad_sch"},
  };
  for (const auto& c : cases) {
    auto r = call("t_fail", json{{"mode", c.mode}});
    EXPECT_TRUE(r.is_error) << c.mode;
    // The expected error is put together from the row and compared as a whole, so a member too
    // many fails as well as one missing.
    json expected_error = c.fields;
    expected_error["kind"] = c.kind;
    EXPECT_EQ(body(r), (json{{"error", expected_error}, {"message", c.message}})) << c.mode;
    EXPECT_EQ(last_record().status, CallStatus::Error) << c.mode;
    EXPECT_EQ(last_record().error_kind, c.kind) << c.mode;
  }
}

TEST_F(PipelineTest, HandlerResultsAreMeasured) {
  struct Case {
    std::string text;
    bool is_error;
    CallStatus status;
    std::optional<std::string> kind;
  };
  // The outcome in the text settles the status where it is one of the known words in lower case;
  // "Failed" with a capital is ignored. The error kind follows the flag instead: a failed outcome
  // without is_error has none, and a flagged result takes error.kind from its text or else
  // "handler_error".
  const std::vector<Case> cases = {
      {R"({"outcome":{"status":"failed"}})", false, CallStatus::Error, std::nullopt},
      {R"({"outcome":{"status":"Failed"}})", false, CallStatus::Ok, std::nullopt},
      {R"({"outcome":{"status":"partial"}})", true, CallStatus::Partial, "handler_error"},
      {R"({"error":{"kind":"stale_target"},"outcome":{"status":"uncertain"}})", true, CallStatus::Uncertain,
       "stale_target"},
      {"plain failure", true, CallStatus::Error, "handler_error"},
  };
  for (const auto& c : cases) {
    call("t_result", json{{"text", c.text}, {"is_error", c.is_error}});
    EXPECT_EQ(last_record().status, c.status) << c.text;
    EXPECT_EQ(last_record().error_kind, c.kind) << c.text;
  }
}

TEST_F(PipelineTest, MetaToolsNotifyWhateverTheirOutcome) {
  // The load fails and the client is still told that the list may have changed. The notice follows
  // from which meta tool ran, not from its result. The record has status Error but no error kind,
  // unlike a failed tool from a toolset.
  call("load_toolset", json{{"name", "nope"}});
  EXPECT_EQ(notes_->size(), 1u);
  EXPECT_EQ(last_record().status, CallStatus::Error);
  EXPECT_EQ(last_record().error_kind, std::nullopt);
  EXPECT_EQ(last_record().toolset, std::nullopt);

  call("unload_toolset", json{{"name", "config"}});
  EXPECT_EQ(notes_->size(), 2u);
  EXPECT_EQ(last_record().status, CallStatus::Ok);

  // Two toolsets loaded by one call give one notice, so the count goes from 2 to 3.
  call("load_toolset", json{{"name", {"sch_bus", "pcb_board"}}});
  EXPECT_EQ(notes_->size(), 3u);

  call("list_toolboxes");
  EXPECT_EQ(notes_->size(), 3u);
}

TEST_F(PipelineTest, MetaToolSchemaRefusesBeforeTheToolRuns) {
  struct Case {
    const char* tool;
    json args;
    std::string field;
  };
  // The same bad arguments that LoadToolsetForms hands to the tool directly are stopped here by
  // the compiled schema, with a structured error naming the field in place of the tool's own
  // sentence.
  const std::vector<Case> cases = {
      {"load_toolset", json::object(), "name"},
      {"load_toolset", json{{"name", 5}}, "name"},
      {"unload_toolset", json{{"name", "config"}, {"force", true}}, "force"},
      {"get_recent_calls", json{{"limit", "5"}}, "limit"},
      {"list_toolboxes", json{{"verbose", true}}, "verbose"},
  };
  for (const auto& c : cases) {
    auto r = call(c.tool, c.args);
    EXPECT_EQ(body(r)["error"]["kind"], "invalid_argument") << c.tool << c.args.dump();
    EXPECT_EQ(body(r)["error"]["field"], c.field) << c.tool << c.args.dump();
    EXPECT_EQ(last_record().error_kind, "invalid_argument");
    EXPECT_EQ(last_record().status, CallStatus::Error);
  }
  // Even load_toolset and unload_toolset send no notice when the schema refuses them, since the
  // tool never ran. That is the limit of the rule in MetaToolsNotifyWhateverTheirOutcome.
  EXPECT_EQ(notes_->size(), 0u);
  auto active = ctx_->router->active_toolset_names();
  // The refused call named config along with an unknown "force"; config must still be loaded, so
  // nothing of a refused call takes effect.
  EXPECT_EQ(std::count(active.begin(), active.end(), "config"), 1);
}

TEST_F(PipelineTest, StartEndAndFailureEvents) {
  // Has to exist before the calls. The expected pieces start with a space or end in a line break
  // where a longer value would otherwise match as well.
  LogCapture log;
  call("nope");
  EXPECT_TRUE(log.has(" INFO tolvane_core::mcp::handler: tool_call_start call_id=")) << log.text;
  EXPECT_TRUE(log.has(" tool=nope toolset=\"-\"\n")) << log.text;
  EXPECT_TRUE(log.has(" tool=nope status=not_found dur_ms=")) << log.text;
  call("t_echo", json{{"path", "p"}});
  EXPECT_TRUE(log.has(" tool=t_echo toolset=\"test_pipeline\"\n")) << log.text;
  call("t_fail", json{{"mode", "plain"}});
  EXPECT_TRUE(log.has(" WARN tolvane_core::mcp::handler: ")) << log.text;
  // The log has the outermost message "A" only, the same text the client gets as the reason.
  EXPECT_TRUE(log.has(" tool=t_fail error=A\n")) << log.text;
}

TEST(CallStatusOfResult, Table) {
  struct Case {
    CallToolResult result;
    CallStatus status;
  };
  // A recognised outcome beats the error flag: "complete" is Ok even on a flagged result. An
  // unknown word or a status that is no string leaves the decision to the flag. The row with the
  // image shows that an outcome is looked for in the first item only, so the "failed" in the text
  // after it is not seen.
  const std::vector<Case> cases = {
      {text_result(R"({"outcome":{"status":"complete"}})"), CallStatus::Ok},
      {CallToolResult{{Content::make_text(R"({"outcome":{"status":"complete"}})")}, true}, CallStatus::Ok},
      {text_result(R"({"outcome":{"status":"partial"}})"), CallStatus::Partial},
      {text_result(R"({"outcome":{"status":"failed"}})"), CallStatus::Error},
      {text_result(R"({"outcome":{"status":"uncertain"}})"), CallStatus::Uncertain},
      {text_result(R"({"outcome":{"status":"COMPLETE"}})"), CallStatus::Ok},
      {error_text_result(R"({"outcome":{"status":7}})"), CallStatus::Error},
      {CallToolResult{{Content::make_image("e30=", "image/png"), Content::make_text(R"({"outcome":{"status":"failed"}})")},
                      false},
       CallStatus::Ok},
      {CallToolResult{{}, true}, CallStatus::Error},
  };
  for (const auto& c : cases) EXPECT_EQ(call_status_of_result(c.result), c.status) << c.result.to_json().dump();
}

TEST(ResultTextBytes, CountsBytesNotCharacters) {
  // The accented letter takes two bytes in UTF-8, so five characters give 6 bytes.
  EXPECT_EQ(result_text_bytes(text_result("h\xC3\xA9llo")), 6u);
  // The JSON string "a" is 3 bytes with its quotes. The image counts with the 4 characters of its
  // base64 text as sent, not with the 3 bytes they decode to.
  EXPECT_EQ(result_text_bytes(json_text_result_with_image(json("a"), "QUJD")), 3u + 4u);
  EXPECT_EQ(result_text_bytes(CallToolResult{}), 0u);
}

// ---- the message handler ----

class HandlerTest : public PipelineTest {
 protected:
  // As a transport answers a message it read: from its text.
  std::optional<std::string> answer(const std::string& message) {
    // Reading and answering are separate steps, and the answer is built from what the reader
    // returns. Text that cannot be read fails the test here, so malformed JSON belongs in
    // ParseJsonMessage and not in these tables.
    auto read = read_incoming_message(message);
    EXPECT_TRUE(read) << message;
    if (!read) return std::nullopt;
    auto r = answer_message(*read, ctx_);
    // An empty answer means that nothing is to be sent, which is different from an answer with an
    // empty result.
    if (r.empty()) return std::nullopt;
    return *answer_wire_text(r);
  }
};

TEST_F(HandlerTest, NotificationsAndResponsesAreNeverAnswered) {
  // Without an id there is no answer even for an unknown method or a tools/call without
  // parameters. The last message is a list holding just a notification and a response; it gets
  // silence too, not an empty list.
  for (const char* m : {R"({"jsonrpc":"2.0","method":"ping"})", R"({"jsonrpc":"2.0","method":"no/such"})",
                        R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                        R"({"jsonrpc":"2.0","method":"tools/call"})", R"({"jsonrpc":"2.0","id":1,"result":{}})",
                        R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"m"}})",
                        R"([{"jsonrpc":"2.0","method":"ping"},{"jsonrpc":"2.0","id":2,"result":{}}])"}) {
    EXPECT_EQ(answer(m), std::nullopt) << m;
  }
}

// What is not a request gets Invalid Request, with the id it gave so that a
// client waiting on that id is answered; a batch is refused member by member,
// since the protocol version spoken has no batches.
TEST_F(HandlerTest, WhatIsNotARequestIsRefused) {
  const std::string batch = R"(Invalid request: batches are not part of MCP protocol version 2025-06-18; send each message on its own)";
  struct Case {
    std::string message, response;
  };
  // In the last row five members give three answers: the request with id "a", the 7 with a null id
  // since it has none, and the object with id 4. The notification and the response in between are
  // passed over, as they would be on their own.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":904})",
       R"({"jsonrpc":"2.0","id":904,"error":{"code":-32600,"message":"Invalid request: missing field `method`"}})"},
      {"{}", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request: missing field `method`"}})"},
      {"[]",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request: an empty array is neither a request nor a batch"}})"},
      {"5", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request: a message is a JSON object, not integer `5`"}})"},
      {R"("ping")",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request: a message is a JSON object, not string \"ping\""}})"},
      {R"({"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request: missing field `jsonrpc`"}})"},
      {R"({"jsonrpc":"2.0","method":5})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request: invalid type: integer `5`, expected a string"}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"([{"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":")" + batch + R"("}}])"},
      {R"([{"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"t_echo"}},{"jsonrpc":"2.0","method":"ping"},7,{"jsonrpc":"2.0","id":3,"result":{}},{"id":4}])",
       R"([{"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":")" + batch + R"("}},)"
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":")" + batch + R"("}},)"
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":")" + batch + R"("}}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(c.message), c.response) << c.message;
    // The refused flag has to go with these answers in addition to the text, so the caller can
    // tell them from errors to proper requests.
    EXPECT_TRUE(answer_message(json::parse(c.message), ctx_).refused) << c.message;
  }
  // No member of a refused batch ran.
  EXPECT_TRUE(ctx_->observability->recent(10).empty());
  // An unknown method is an error in a well-formed request, so the flag stays false.
  EXPECT_FALSE(answer_message(json::parse(R"({"jsonrpc":"2.0","id":1,"method":"no/such"})"), ctx_).refused);
}

TEST_F(HandlerTest, RequestsAndErrors) {
  struct Case {
    std::string message, response;
  };
  // An id of null still makes a request and is answered. Method names are compared exactly, so a
  // capital or a trailing space is an unknown method. Bad parameters of tools/call give -32603
  // where a bad message gives -32600, and a resource that is not found gives back the uri, or null
  // if there was none.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: Ping"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping "})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: ping "}})"},
      {R"({"id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid request: missing field `jsonrpc`"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid request: invalid type: integer `5`, expected a string"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"invalid type: null, expected struct CallToolParams"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":["a",{},3]})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"invalid length 3, expected fewer elements in array"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{}}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"missing field `name`"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"x"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"Resource not found","data":{"uri":"x"}}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"Resource not found","data":{"uri":null}}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", R"({"jsonrpc":"2.0","id":1,"result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})", R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.message), c.response) << c.message;
}

// JSON-RPC 2.0's id is a string, a number or null, and comes back exactly as
// the client wrote it, however many digits a number has; a message of
// another version of the protocol is not served.
TEST_F(HandlerTest, IdsAsJsonRpcTwoAllowsThemAndExactlyAsSent) {
  struct Case {
    std::string message, response;
  };
  // The common beginning of the refusals for a bad id. Each row adds the type that was found and
  // the closing quote and braces.
  const std::string id_rule = R"("error":{"code":-32600,"message":"Invalid request: invalid type: )";
  // 18446744073709551616 is one more than an unsigned 64-bit integer can hold, and the longer
  // numbers would be rounded as a double, so the id has to be kept as text. The same goes for 1.0,
  // 1E2 and -0, whose spelling a parsed number would lose. An id of a type not allowed is not
  // echoed but answered with null.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-98765432109876543210987654321,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-98765432109876543210987654321,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.0,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1E2,"method":"ping"})", R"({"jsonrpc":"2.0","id":1E2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", R"({"jsonrpc":"2.0","id":-0,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"no/such"})",
       R"({"jsonrpc":"2.0","id":18446744073709551616,"error":{"code":-32601,"message":"Method not found: no/such"}})"},
      {"{ \"jsonrpc\" : \"2.0\" ,\n \"id\" :\t0.1000000000000000000001 , \"method\":\"ping\" }",
       R"({"jsonrpc":"2.0","id":0.1000000000000000000001,"result":{}})"},
      // The key spelt with an escape is the key "id"; the last of two counts, as for the reader.
      {R"({"jsonrpc":"2.0","\u0069d":77777777777777777777777,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":77777777777777777777777,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"params":{"id":5},"id":22222222222222222222222,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":22222222222222222222222,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":33333333333333333333333,"id":"s","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"s","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"1.0","method":"ping"})", R"({"jsonrpc":"2.0","id":"1.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,)" + id_rule + R"(boolean `true`, expected a string, a number or null"}})"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,)" + id_rule + R"(map, expected a string, a number or null"}})"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"tools/call","params":{"name":"t_echo"}})",
       R"({"jsonrpc":"2.0","id":null,)" + id_rule + R"(sequence, expected a string, a number or null"}})"},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"Invalid request: invalid value: string \"1.0\", expected \"2.0\""}})"},
      {R"({"jsonrpc":"2.0 ","id":5,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid request: invalid value: string \"2.0 \", expected \"2.0\""}})"},
      {R"([{"jsonrpc":"2.0","id":44444444444444444444444,"method":"ping"},{"jsonrpc":"2.0","id":false,"method":"ping"},3])",
       R"([{"jsonrpc":"2.0","id":44444444444444444444444,"error":{"code":-32600,"message":"Invalid request: )" +
           batch_refusal_text() + R"("}},{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request: )" +
           batch_refusal_text() + R"("}},{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request: )" +
           batch_refusal_text() + R"("}}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.message), c.response) << c.message;
  // Nothing refused ran: neither the call with a list for its id nor the pings.
  EXPECT_TRUE(ctx_->observability->recent(10).empty());
}

TEST_F(HandlerTest, ToolsCallObjectAndListForms) {
  auto object_form = answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t_echo","arguments":{"path":"p"}}})");
  // Parameters may also be a list, read by position as name and arguments. Two members are the
  // most it may have; RequestsAndErrors shows three being refused.
  auto list_form = answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":["t_echo",{"path":"p"}]})");
  EXPECT_EQ(object_form, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"{\"path\":\"p\"}","type":"text"}],"isError":false}})");
  EXPECT_EQ(list_form, object_form);
  auto name_only = json::parse(*answer(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"t_echo"}})"));
  // The missing path is reported inside an ordinary result with isError set and not as a JSON-RPC
  // error: the request was well formed, and it was the tool call that failed.
  EXPECT_EQ(name_only["result"]["isError"], true);
  EXPECT_EQ(last_record().args_bytes, 2u);
}

TEST_F(HandlerTest, InitializeAndToolsList) {
  auto init = json::parse(*answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"claude"}}})"));
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["result"]["capabilities"], json::parse(R"({"tools":{"listChanged":true}})"));
  EXPECT_EQ(init["result"]["serverInfo"], json::parse(R"({"name":"tolvane","version":"0.14.1"})"));
  EXPECT_TRUE(init["result"]["instructions"].get<std::string>().starts_with("Tolvane's tools come in toolsets"));
  // Project, config and test_pipeline, as make_context left them: this client name does not change
  // what is loaded.
  EXPECT_EQ(ctx_->router->active_toolset_names().size(), 3u);

  auto list = json::parse(*answer(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  const auto& tools = list["result"]["tools"];
  EXPECT_EQ(list["result"].size(), 1u);
  // The 7 meta tools come first and are listed whatever is loaded; behind them come the tools of
  // the loaded toolsets.
  ASSERT_EQ(tools.size(), 7u + ctx_->router->loaded_tools().size());
  EXPECT_EQ(tools[0]["name"], "list_toolboxes");
  EXPECT_EQ(tools[6]["name"], "get_installation_info");

  answer(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"clientInfo":{"name":" Claude-AI Desktop"}}})");
  // This client gets the 22 toolsets of the table at initialize; test_pipeline, loaded before,
  // makes 23. No notice is queued for it, as the next line checks.
  EXPECT_EQ(ctx_->router->active_toolset_names().size(), 23u);
  EXPECT_EQ(notes_->size(), 0u);

  // Every tool in the toolset table's order, each toolset's tools as its
  // table declares them, then the toolsets outside the table; the same list
  // however the toolsets were loaded.
  std::vector<std::string> declared;
  for (const auto& t : meta_tool_list()) declared.push_back(t.name);
  std::vector<std::string> toolsets;
  for (const auto& row : toolset_table()) toolsets.emplace_back(row.name);
  toolsets.emplace_back("test_pipeline");
  for (const auto& toolset : toolsets) {
    const auto tools = toolset_tools(toolset);
    ASSERT_TRUE(tools) << toolset;
    for (const auto& t : *tools) declared.push_back(t.name);
  }
  auto names_listed = [&] {
    std::vector<std::string> names;
    auto all = json::parse(*answer(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"));
    for (const auto& t : all["result"]["tools"]) names.push_back(t["name"]);
    return names;
  };
  EXPECT_EQ(names_listed(), declared);
  // Takes out two toolsets and loads them again in the opposite order. A list built in order of
  // loading would now end with them, so an unchanged answer shows that the order comes from the
  // table.
  ctx_->router->unload("project");
  ctx_->router->unload("sch_wiring");
  ctx_->router->load("sch_wiring");
  ctx_->router->load("project");
  EXPECT_EQ(names_listed(), declared);
}

TEST_F(HandlerTest, GuidanceNoticeOnceAndClientLog) {
  ctx_->guidance = std::make_shared<OneNotice>();
  NoProbedPrograms no_probes;
  LogCapture log;
  auto first = json::parse(*answer(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
  auto second = json::parse(*answer(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"clientInfo":{"name":5}}})"));
  // By the second initialize the notice has been used up, so this is the plain text to compare
  // with. The first answer must be that text with the notice after a blank line.
  const std::string instructions = second["result"]["instructions"];
  EXPECT_EQ(first["result"]["instructions"], instructions + "\n\nGuidance drifted.");
  EXPECT_EQ(first["result"]["protocolVersion"], second["result"]["protocolVersion"]);
  // The name 5 in the second request is no string, and the client is logged as unnamed instead of
  // being refused.
  EXPECT_TRUE(log.has("INFO tolvane_core::mcp::handler: MCP client: (unnamed)\n")) << log.text;
  answer(R"({"jsonrpc":"2.0","id":3,"method":"tools/lists"})");
  EXPECT_TRUE(log.has("WARN tolvane_core::mcp::handler: Unknown method: tools/lists\n")) << log.text;
  // The report still gives the guidance state after the notice has been taken: the two come from
  // different methods, and using up one does not affect the other.
  EXPECT_EQ(json::parse(*call_meta_tool("get_installation_info", json::object(), ctx_)->first_text())["guidance"]["state"],
            "current");
}

TEST(ParseJsonMessage, DepthAndTrailingValues) {
  // Makes depth opening brackets followed by as many closing ones. 128 levels are accepted and 129
  // are not, and the error points to column 129, the very bracket that goes too deep, before any
  // closing bracket is read.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_message(nested(128)).has_value());
  auto deep = parse_json_message(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().message().ends_with(" at line 1 column 129")) << deep.error().message();
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_json_message("[\"" + std::string(200, '[') + "\"]").has_value());

  // One message holds one value. A second one after it is an error with a position, and is not
  // ignored.
  auto two = parse_json_message(R"({"a":1} {"b":2})");
  ASSERT_FALSE(two.has_value());
  EXPECT_NE(two.error().message().find(" at line 1 column "), std::string::npos) << two.error().message();
  EXPECT_FALSE(parse_json_message("{").has_value());
}

// ---- notifications ----

TEST(Notifications, FullQueueDropsTheItemButKeepsItsSubscriber) {
  SubscriberList list;
  auto small = std::make_shared<NotificationQueue>(2);
  auto gone = std::make_shared<NotificationQueue>(2);
  list.subscribe(small);
  list.subscribe(gone);
  // A closed receiver is taken off the list by the next offer, with no separate unsubscribe. That
  // leaves one subscriber below, while the full queue stays on the list.
  gone->close_receiver();
  // The queue holds two, so n0 and n1 are kept and n2 is lost: the newest item is dropped and the
  // sender does not wait. Once the two are taken out there is room again, and "later" arrives.
  for (int i = 0; i < 3; ++i) list.offer("n" + std::to_string(i));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(small->size(), 2u);
  EXPECT_EQ(*small->try_pop(), "n0");
  EXPECT_EQ(*small->try_pop(), "n1");
  list.offer("later");
  EXPECT_EQ(*small->try_pop(), "later");
  EXPECT_EQ(small->try_pop(), std::nullopt);
}

TEST(Notifications, NotifyReachesEveryList) {
  ServerContext ctx;
  // With both lists empty this has to do nothing, and nothing is kept for those who subscribe
  // later: each queue below yields the text of the second call.
  notify_tools_changed(ctx);  // nobody subscribed
  auto line = std::make_shared<NotificationQueue>(kLineQueueCapacity);
  auto stream_a = std::make_shared<NotificationQueue>(kEventStreamQueueCapacity);
  auto stream_b = std::make_shared<NotificationQueue>(kEventStreamQueueCapacity);
  ctx.line_subscribers.subscribe(line);
  ctx.event_stream_subscribers.subscribe(stream_a);
  ctx.event_stream_subscribers.subscribe(stream_b);
  notify_tools_changed(ctx);
  // Line and event-stream subscribers are in separate lists with capacities of their own. One call
  // has to reach both lists, and every queue gets the same text.
  for (const auto& q : {line, stream_a, stream_b})
    EXPECT_EQ(q->try_pop(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  EXPECT_EQ(tools_list_changed_text(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
}

}  // namespace
}  // namespace tolvane::core
