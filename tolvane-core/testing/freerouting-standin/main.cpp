// Freerouting's MCP server over standard streams, as the routing job meets
// it: JSON-RPC 2.0 one message per line, the seven job tools with their input
// schemas, sessions and jobs with ids of its own, a DSN read on upload, job
// states that advance with each status query, and an SES written on download.
// Its log goes to standard error as Freerouting's does.
//
// FREEROUTING_STANDIN_SCENARIO names a JSON file whose members change it:
//   protocol_version, server_version     the initialize answer
//   omit_tools [names], schemas {tool: schema}   the tool list
//   before {method: [lines]}             raw lines written before an answer ("{id}" is the id)
//   answer {method: [lines]}             raw lines written instead of the answer
//   results {tool: result}               a tool's whole result, instead of its own
//   states [..]                          what successive status queries report (the last repeats)
//   delay_ms {tool: ms}                  a pause before a tool answers
//   ses_text                             the SES written on download, instead of one from the DSN
//   stderr_text, stderr_bytes            what is logged at start ("" and 0: nothing)
//   quiet                                nothing at all on standard error
//   stop_text                            what is logged when standard input ends
//   hang_on_stop                         keep running after standard input ends
//   require_http_endpoints               refuse to start without an HTTP MCP endpoint
//   create_on_start                      a file another program makes while the job runs
//   record                               a file that gets the arguments and every line read
//   version_stdout, version_stderr, version_exit, version_delay_ms
//                                        the answer to `-version`, which the tests start
//                                        it for as `java` (default: OpenJDK 17's line on
//                                        standard error, exit 0)
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

using json = nlohmann::json;

namespace {

json scenario = json::object();
std::ofstream record;

std::string new_id() {
  static std::mt19937_64 gen{std::random_device{}()};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08llx-%04llx", static_cast<unsigned long long>(gen() & 0xffffffffULL),
                static_cast<unsigned long long>(gen() & 0xffffULL));
  return buf;
}

// An absolute path as Freerouting's Java takes it: from the root, or on
// Windows from a drive (C:\ or C:/) or a server (\\server).
bool is_absolute_path(const std::string& path) {
  if (path.empty()) return false;
  if (path[0] == '/') return true;
#ifdef _WIN32
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/'))
    return true;
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return true;
#endif
  return false;
}

void send_line(const std::string& line) {
  std::cout << line << '\n';
  std::cout.flush();
}

void log(const std::string& text) {
  if (scenario.value("quiet", false)) return;
  std::cerr << text;
  std::cerr.flush();
}

json object_schema(json properties, json required) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

json job_path_schema() {
  return object_schema({{"jobId", {{"type", "string"}}}}, {"jobId"});
}

std::vector<std::pair<std::string, json>> own_tools() {
  return {
      {"create_session", object_schema(json::object(), json::array())},
      {"enqueue_job", object_schema({{"body", object_schema({{"session_id", {{"type", "string"}}},
                                                             {"name", {{"type", "string"}}}},
                                                            {"session_id"})}},
                                    {"body"})},
      {"upload_job_input_from_local_file",
       object_schema({{"jobId", {{"type", "string"}}}, {"filePath", {{"type", "string"}}}}, {"jobId", "filePath"})},
      {"update_job_settings",
       object_schema({{"path", job_path_schema()}, {"body", {{"type", "object"}}}}, {"path", "body"})},
      {"start_job", object_schema({{"path", job_path_schema()}}, {"path"})},
      {"get_job_details", object_schema({{"path", job_path_schema()}}, {"path"})},
      {"download_job_output_to_local_file",
       object_schema({{"jobId", {{"type", "string"}}}, {"filePath", {{"type", "string"}}}}, {"jobId", "filePath"})},
      {"get_system_status", object_schema(json::object(), json::array())},
  };
}

struct Job {
  std::string session;
  std::string dsn_text;
  std::string board_name;
  bool started = false;
  std::size_t queries = 0;
  json settings = json::object();
};

std::map<std::string, std::string> sessions;
std::map<std::string, Job> jobs;

json text_result(const json& value) {
  return {{"content", json::array({{{"type", "text"}, {"text", value.dump()}}})}, {"isError", false}};
}

json error_result(const std::string& text) {
  return {{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", true}};
}

std::string job_id_of(const json& args) {
  if (args.contains("jobId") && args["jobId"].is_string()) return args["jobId"];
  if (args.contains("path") && args["path"].is_object() && args["path"].contains("jobId") &&
      args["path"]["jobId"].is_string())
    return args["path"]["jobId"];
  return {};
}

std::string state_of(Job& job) {
  json states = scenario.value("states", json::array({"QUEUED", "RUNNING", "COMPLETED"}));
  if (job.dsn_text.rfind("(pcb", 0) != 0) return "FAILED";
  std::size_t i = job.queries < states.size() ? job.queries : states.size() - 1;
  ++job.queries;
  return states[i].get<std::string>();
}

std::string ses_for(const Job& job) {
  if (scenario.contains("ses_text")) return scenario["ses_text"].get<std::string>();
  return "(session \"" + job.board_name + ".ses\"\n  (base_design \"" + job.board_name +
         ".dsn\")\n  (placement\n    (resolution um 10)\n  )\n  (was_is\n  )\n  (routes\n    (resolution um 10)\n"
         "    (parser\n      (host_cad \"KiCad's Pcbnew\")\n      (host_version \"9.0\")\n    )\n"
         "    (library_out\n    )\n    (network_out\n    )\n  )\n)\n";
}

json call_tool(const std::string& name, const json& args) {
  if (auto delays = scenario.value("delay_ms", json::object()); delays.contains(name))
    std::this_thread::sleep_for(std::chrono::milliseconds(delays[name].get<long long>()));
  if (auto results = scenario.value("results", json::object()); results.contains(name)) return results[name];
  if (name == "create_session") {
    std::string id = new_id();
    sessions[id] = id;
    log("INFO  Session " + id + " created\n");
    return text_result({{"id", id}, {"host", "Tolvane"}});
  }
  if (name == "enqueue_job") {
    std::string session = args.value("body", json::object()).value("session_id", "");
    if (!sessions.count(session)) return error_result("session " + session + " does not exist");
    std::string id = new_id();
    jobs[id].session = session;
    return text_result({{"jobId", id}, {"sessionId", session}, {"state", "QUEUED"}});
  }
  std::string job_id = job_id_of(args);
  auto it = jobs.find(job_id);
  if (it == jobs.end()) return error_result("job " + job_id + " does not exist");
  Job& job = it->second;
  if (name == "upload_job_input_from_local_file") {
    std::string path = args.value("filePath", "");
    if (!is_absolute_path(path)) return error_result("filePath must be absolute: " + path);
    std::ifstream in(path, std::ios::binary);
    if (!in) return error_result("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    job.dsn_text = s.str();
#ifdef _WIN32
    auto slash = path.find_last_of("/\\");
#else
    auto slash = path.find_last_of('/');
#endif
    std::string file = path.substr(slash + 1);
    job.board_name = file.substr(0, file.find_last_of('.'));
    log("INFO  Job " + job_id + ": input " + file + " (" + std::to_string(job.dsn_text.size()) + " bytes)\n");
    return text_result({{"jobId", job_id}, {"size", job.dsn_text.size()}});
  }
  if (name == "update_job_settings") {
    job.settings = args.value("body", json::object());
    return text_result({{"jobId", job_id}, {"settings", job.settings}});
  }
  if (name == "start_job") {
    if (job.dsn_text.empty()) return error_result("job " + job_id + " has no input");
    job.started = true;
    if (scenario.contains("create_on_start")) std::ofstream(scenario["create_on_start"].get<std::string>()) << "x";
    log("INFO  Job " + job_id + " started\n");
    return text_result({{"jobId", job_id}, {"state", "RUNNING"}});
  }
  if (name == "get_job_details") {
    if (!job.started) return text_result({{"jobId", job_id}, {"state", "QUEUED"}});
    std::string state = state_of(job);
    return text_result({{"jobId", job_id}, {"state", state}, {"sessionId", job.session}});
  }
  if (name == "download_job_output_to_local_file") {
    std::string path = args.value("filePath", "");
    if (!is_absolute_path(path)) return error_result("filePath must be absolute: " + path);
    std::ofstream out(path, std::ios::binary);
    if (!out) return error_result("cannot write " + path);
    out << ses_for(job);
    log("INFO  Job " + job_id + ": output written\n");
    return text_result({{"jobId", job_id}, {"filePath", path}});
  }
  return error_result("unknown tool " + name);
}

json answer(const std::string& method, const json& params) {
  if (method == "initialize")
    return {{"protocolVersion", scenario.value("protocol_version", "2024-11-05")},
            {"capabilities", {{"tools", {{"listChanged", false}}}}},
            {"serverInfo", {{"name", "freerouting"}, {"version", scenario.value("server_version", "2.1.0")}}}};
  if (method == "tools/list") {
    json omit = scenario.value("omit_tools", json::array());
    json schemas = scenario.value("schemas", json::object());
    json tools = json::array();
    for (auto& [name, schema] : own_tools()) {
      if (std::find(omit.begin(), omit.end(), name) != omit.end()) continue;
      tools.push_back({{"name", name},
                       {"description", "Freerouting " + name},
                       {"inputSchema", schemas.contains(name) ? schemas[name] : schema}});
    }
    return {{"tools", tools}};
  }
  if (method == "tools/call") return call_tool(params.value("name", ""), params.value("arguments", json::object()));
  return nullptr;
}

std::string with_id(std::string line, const json& id) {
  for (auto at = line.find("{id}"); at != std::string::npos; at = line.find("{id}"))
    line.replace(at, 4, id.dump());
  return line;
}

bool has_http_endpoint(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string key = "--mcp_server-endpoints=";
    if (a.rfind(key, 0) == 0 && a.size() > key.size()) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = std::getenv("FREEROUTING_STANDIN_SCENARIO")) {
    std::ifstream in(path);
    if (in) scenario = json::parse(in, nullptr, false);
    if (!scenario.is_object()) scenario = json::object();
  }
#ifdef _WIN32
  // The lines are protocol: no "\r" added before each "\n" or taken away.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  // Started as `java -version`, it answers the runtime check as OpenJDK does.
  if (argc == 2 && std::string(argv[1]) == "-version") {
    std::cout << scenario.value("version_stdout", std::string()) << std::flush;
    std::cerr << scenario.value("version_stderr", std::string("openjdk version \"17.0.13\" 2024-10-15\n")) << std::flush;
    std::this_thread::sleep_for(std::chrono::milliseconds(scenario.value("version_delay_ms", 0)));
    return scenario.value("version_exit", 0);
  }
  if (scenario.contains("record")) {
    record.open(scenario["record"].get<std::string>(), std::ios::app | std::ios::binary);
    json args = json::array();
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    record << args.dump() << '\n';
    record.flush();
  }
  if (scenario.value("require_http_endpoints", false) && !has_http_endpoint(argc, argv)) {
    log("ERROR MCP server: no HTTP endpoint configured; this Freerouting cannot serve MCP without one\n");
    return 2;
  }
  if (scenario.contains("stderr_bytes")) {
    std::size_t n = scenario["stderr_bytes"].get<std::size_t>();
    if (n > 0) log(std::string(n - 1, 'x') + "\n");
  } else {
    log(scenario.value("stderr_text", std::string("INFO  Freerouting 2.1.0 (stand-in) started, MCP on stdio\n")));
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    if (record.is_open()) {
      record << line << '\n';
      record.flush();
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    json message = json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("method")) continue;
    std::string method = message["method"];
    if (!message.contains("id")) continue;  // a notification
    json id = message["id"];
    for (const auto& raw : scenario.value("before", json::object()).value(method, json::array()))
      send_line(with_id(raw.get<std::string>(), id));
    if (auto replaced = scenario.value("answer", json::object()); replaced.contains(method)) {
      for (const auto& raw : replaced[method]) send_line(with_id(raw.get<std::string>(), id));
      continue;
    }
    json result = answer(method, message.value("params", json::object()));
    if (result.is_null() && method != "initialize" && method != "tools/list" && method != "tools/call") {
      send_line(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}.dump());
      continue;
    }
    send_line(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump());
  }
  log(scenario.value("stop_text", std::string("INFO  stdin closed, shutting down\n")));
  if (scenario.value("hang_on_stop", false)) std::this_thread::sleep_for(std::chrono::hours(1));
  return 0;
}
