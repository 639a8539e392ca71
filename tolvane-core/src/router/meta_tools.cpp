/*
 * Answers the built-in tools that let a client discover, load and unload toolsets and read call
 * records, statistics and installation facts. meta_tool_list describes these tools with their
 * input schemas, compile_meta_tool_validators turns the same schemas into validators keyed by tool
 * name, and call_meta_tool picks the handler by name. The handlers keep no state of their own:
 * they read and change the router and the observability object held by the ServerContext. Bad
 * arguments and unknown toolsets come back as error results. A tool added to the list also needs
 * its branch in call_meta_tool, which otherwise returns nullopt for it.
 */
#include "tolvane_core/router/meta_tools.hpp"

#include <set>

#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tool/result_records.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core {
namespace {

constexpr const char* kListHint =
    "Only loaded toolsets contribute tools to tools/list. Call load_toolset(name) to expose a toolset's tools. "
    "Call unload_toolset(name) to prune tools you no longer need (keeps context small).";
constexpr const char* kRecentHint = "Calls are ordered newest-first. Use server_stats for aggregates.";

// Shared by the string and the array form of load_toolset, so both name an unknown toolset in the
// same words.
std::string unknown_toolset_message(const std::string& name) {
  return "Unknown toolset '" + name + "'. Call list_toolboxes() to see valid names.";
}

CallToolResult list_toolboxes(ServerContext& ctx) {
  // The router copies the names under its lock, so each row's loaded flag and loaded_count
  // describe the same moment, even if another call loads a toolset meanwhile.
  auto active = ctx.router->active_toolset_names();
  std::set<std::string> loaded(active.begin(), active.end());
  json toolsets = json::array();
  std::uint64_t total = 0;
  // Rows come from the table alone: a toolset registered outside it gets no row. total adds up the
  // counts declared in the table, whether or not the toolset is loaded.
  for (const auto& row : toolset_table()) {
    toolsets.push_back({{"name", row.name},
                        {"description", row.description},
                        {"category", row.category},
                        {"tool_count", row.tool_count},
                        {"loaded", loaded.count(row.name) > 0}});
    total += row.tool_count;
  }
  return json_text_result({{"toolsets", std::move(toolsets)},
                           {"total_tools", total},
                           {"loaded_count", loaded.size()},
                           {"hint", kListHint}});
}

// Accepts one name or an array of names. A single unknown name is an error; in an array, unknown
// names are collected while the others load, and the call fails only when none of them loaded.
CallToolResult load_toolset(ServerContext& ctx, const json& args) {
  // Points into args instead of copying. It stays null for a non-object or an absent key, so these
  // cases fall through both branches to the last error.
  const json* name = args.is_object() && args.contains("name") ? &args.at("name") : nullptr;
  if (name && name->is_string()) {
    const auto& n = name->get_ref<const std::string&>();
    auto tools = ctx.router->load(n);
    if (!tools) return error_text_result(unknown_toolset_message(n));
    json names = json::array();
    for (const auto& t : *tools) names.push_back(t.name);
    // load returns the toolset's whole list even if it was loaded before, so tools_added is the
    // toolset's size and repeating the call gives the same number.
    return json_text_result({{"loaded", n}, {"tools_added", tools->size()}, {"tools", std::move(names)}});
  }
  if (name && name->is_array()) {
    // The whole array is checked before the first load, so a non-string element ends the call with
    // the router unchanged.
    std::vector<std::string> wanted;
    for (const auto& e : *name) {
      if (!e.is_string()) return error_text_result("name array must contain only strings");
      auto s = e.get<std::string>();
      // Drops duplicates but keeps the order of first mention: ["a", "b", "a"] becomes a, b.
      // Without this a repeated name would be counted twice in tools_added.
      if (std::find(wanted.begin(), wanted.end(), s) == wanted.end()) wanted.push_back(std::move(s));
    }
    json loaded = json::array(), tools = json::array(), errors = json::array();
    std::uint64_t added = 0;
    for (const auto& n : wanted) {
      auto list = ctx.router->load(n);
      if (!list) {
        errors.push_back(unknown_toolset_message(n));
        continue;
      }
      loaded.push_back(n);
      added += list->size();
      for (const auto& t : *list) tools.push_back(t.name);
    }
    // An empty array ends here too, since nothing was loaded; the joined list of names is then
    // empty.
    if (loaded.empty()) {
      const std::string joined = text::joined(wanted, ", ");
      return tool_error_result(ToolError::invalid_argument("name", joined),
                               "No toolsets loaded -- all names were unknown: " + joined +
                                   ". Call list_toolboxes() to see valid names.");
    }
    // Partial success is a normal result. With one known and one unknown name, loaded and errors
    // hold one entry each; errors is an empty array when all names were known.
    return json_text_result({{"loaded", std::move(loaded)},
                             {"tools_added", added},
                             {"tools", std::move(tools)},
                             {"errors", std::move(errors)}});
  }
  return error_text_result("Missing required argument: name (string or array of strings)");
}

// Takes a single string only, unlike load_toolset.
CallToolResult unload_toolset(ServerContext& ctx, const json& args) {
  if (!args.is_object() || !args.contains("name") || !args.at("name").is_string())
    return error_text_result("Missing required argument: name");
  const auto name = args.at("name").get<std::string>();
  // The router returns false only for a name it cannot find among the toolsets. Unloading a known
  // toolset that is not loaded succeeds and gives the same message.
  if (!ctx.router->unload(name)) return error_text_result("Unknown toolset '" + name + "'.");
  return text_result("Toolset '" + name + "' unloaded.");
}

CallToolResult get_active_toolsets(ServerContext& ctx) {
  json summaries = json::array();
  std::uint64_t total = 0;
  for (const auto& name : ctx.router->active_toolset_names()) {
    // toolset_summary knows only the table, so a loaded toolset outside it is left out of both the
    // list and the total.
    auto s = toolset_summary(name);
    if (!s) continue;
    // The count must be read before the next line moves the summary away.
    total += s->at("tool_count").get<std::uint64_t>();
    summaries.push_back(std::move(*s));
  }
  return json_text_result({{"active_toolsets", std::move(summaries)}, {"total_active_tools", total}});
}

CallToolResult get_recent_calls(ServerContext& ctx, const json& args) {
  // Matches the default declared in the tool's schema. A limit that is absent, negative,
  // fractional or not a number leaves it in place.
  std::uint64_t limit = 20;
  if (args.is_object() && args.contains("limit")) {
    const json& l = args.at("limit");
    // Only a non-negative integer written without fraction or exponent counts.
    if (l.is_number_unsigned()) limit = l.get<std::uint64_t>();
    else if (l.is_number_integer() && l.get<std::int64_t>() >= 0) limit = static_cast<std::uint64_t>(l.get<std::int64_t>());
  }
  auto records = ctx.observability->recent(static_cast<std::size_t>(limit));
  json calls = json::array();
  for (const auto& r : records) calls.push_back(call_record_to_json(r));
  std::uint64_t count = records.size();
  // limit_applied repeats the request, except that 0 is replaced by the number returned: with 7
  // records, limit 0 reports 7, while limit 50 reports 50 beside a count of 7.
  return json_text_result({{"calls", std::move(calls)},
                           {"count", count},
                           {"limit_applied", limit == 0 ? count : limit},
                           {"hint", kRecentHint}});
}

}  // namespace

std::vector<McpTool> meta_tool_list() {
  std::vector<McpTool> list = {
      {"list_toolboxes",
       "List KiCad toolsets with descriptions, categories, tool counts and load state. Only the starter kit "
       "(project, config) loads at startup; call load_toolset(name) to expose more tools. Always call this first "
       "to discover tools for the task.",
       schema::object(json::object())},
      {"load_toolset",
       "Load a toolset so its tools appear in tools/list and can be called. Returns the added tool names. "
       "list_toolboxes() gives valid names. Pass an array to load several at once, with one tools/list refresh.",
       schema::object({{"name",
                        {{"anyOf", json::array({schema::string(), schema::array_of(schema::string())})},
                         {"description", "Toolset name (e.g. 'sch_components') or an array of names"}}}},
                      {"name"})},
      {"unload_toolset",
       "Remove a toolset's tools from the session, to keep the list manageable. With auto_load_toolsets enabled, "
       "tools reload on use.",
       schema::object({{"name", schema::string("Name of a loaded toolset, as list_toolboxes gives it")}}, {"name"})},
      {"get_active_toolsets", "List loaded toolsets and each one's tool count.",
       schema::object(json::object())},
      {"get_recent_calls",
       "Return this session's recent tool calls, newest first, with status (ok/error/not_found) and error_kind. "
       "Use it to diagnose a failed call.",
       schema::object({{"limit", schema::with_default(
                                     schema::integer("Most calls to return (max 100); 0 for all buffered"), 20)}})},
      {"server_stats",
       "Return server uptime, total/error call counts, per-tool statistics and the JSONL call log path.",
       schema::object(json::object())},
      {"get_installation_info",
       "Read-only provenance of the Tolvane process serving this call: version, commit, executable path, install "
       "source, on-disk binary version, KiCad CLI version, IPC endpoint, newer-binary state, restart guidance, and "
       "whether installed skills, agents and hooks match this build.",
       schema::object(json::object())},
  };
  // Every schema is normalized before the list leaves, so clients and the compiled validators work
  // from the same form.
  for (auto& t : list) normalize_tool_schema(t.input_schema);
  return list;
}

// Builds the list and compiles every schema anew on each call. The keys are the names that
// call_meta_tool compares against.
std::map<std::string, std::shared_ptr<const SchemaValidator>> compile_meta_tool_validators() {
  std::map<std::string, std::shared_ptr<const SchemaValidator>> out;
  for (const auto& t : meta_tool_list()) out[t.name] = compile_input_schema(t.name, t.input_schema);
  return out;
}

// Gives name, description and tool count of a table row, without the load state. Returns nullopt
// for a name outside the table, including toolsets registered as extras.
std::optional<json> toolset_summary(const std::string& name) {
  for (const auto& row : toolset_table()) {
    if (name == row.name)
      return json{{"name", row.name}, {"description", row.description}, {"tool_count", row.tool_count}};
  }
  return std::nullopt;
}

// Returns nullopt when the name is no meta tool, which differs from a CallToolResult that reports
// an error: the caller can still look the name up elsewhere. The context is dereferenced without a
// check, so it must not be null.
std::optional<CallToolResult> call_meta_tool(const std::string& name, const json& arguments,
                                             const std::shared_ptr<ServerContext>& context) {
  ServerContext& ctx = *context;
  if (name == "list_toolboxes") return list_toolboxes(ctx);
  if (name == "load_toolset") return load_toolset(ctx, arguments);
  if (name == "unload_toolset") return unload_toolset(ctx, arguments);
  if (name == "get_active_toolsets") return get_active_toolsets(ctx);
  if (name == "get_recent_calls") return get_recent_calls(ctx, arguments);
  if (name == "server_stats") return server_stats_result(ctx.observability->stats());
  if (name == "get_installation_info") return json_text_result(installation_report(ctx));
  return std::nullopt;
}

}  // namespace tolvane::core
