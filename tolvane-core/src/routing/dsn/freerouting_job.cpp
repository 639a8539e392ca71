/*
 * Routes one board by starting Freerouting as a Java child process, driving it over MCP and
 * turning a .dsn input into a .ses file. route_with_freerouting validates, launches, hands the
 * client to run_freerouting_job, stops the process and then publishes the result. Freerouting is
 * told to write to a hidden temporary file beside the target; the final name is taken only once
 * that text has parsed as a session. The deadline in client.abandon_at is set before the job
 * begins. Captured stderr goes into a log file and, on a failed job, into the error.
 */
#include "tolvane_core/routing/dsn/freerouting_job.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/tool/small_services.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"

namespace tolvane::core::routing {
namespace fs = std::filesystem;
using clock = std::chrono::steady_clock;

namespace {

// Separate from the job's own bound, which is only set once the handshake is done, so a slow JVM
// start does not use up routing time.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

// Lossy on purpose: a path that is not valid UTF-8 must still be printable in a message.
std::string shown(const fs::path& path) { return text::utf8_lossy(platform::path_bytes(path)); }

bool exists_at(const fs::path& path) { return core::path_metadata_ok(path); }

// A failed lookup counts as not regular, so callers need no separate check for a missing path.
bool is_regular_at(const fs::path& path) {
  auto info = platform::file_system().path_info(path);
  return info && info->is_regular();
}

Error os_error(int error) { return Error(platform::os_error_text(error)); }

// For clean-up on paths that already report another error; a failed removal must not replace that
// error.
void remove_quietly(const fs::path& path) { (void)platform::file_system().remove_file(path); }

// A failure after Freerouting wrote its session leaves that file in place
// (it may be the only copy of hours of routing); the message says where.
Error naming_kept_session(Error error, const fs::path& temporary) {
  // The error is returned as it is when there is no file to point to, or when its text already
  // names the path, so the path is not given twice.
  if (!exists_at(temporary) || error.describe().find(shown(temporary)) != std::string::npos) return error;
  return error.context("the routed session Freerouting wrote stays in " + shown(temporary));
}

// The job's bound passed: the request or pause in progress is dropped.
struct JobAbandoned {};

// The attached JobAbandoned value is what was_abandoned looks for, so the wording of the message
// can change freely.
Status abandoned() { return fail("Freerouting MCP job abandoned at its deadline", JobAbandoned{}); }

// Either marker counts, whether the deadline cut off a pause or a request. route_with_freerouting
// uses this to put the timeout message in place of the inner error.
bool was_abandoned(const Error& error) {
  return error.find<JobAbandoned>() != nullptr || error.find<RequestAbandoned>() != nullptr;
}

// Names lead from the tool's input schema inwards. last_required concerns only the final name; the
// names before it must be required in any case.
struct ArgumentPath {
  std::vector<std::string_view> names;
  bool last_required;
};

struct ToolSchemaCheck {
  std::string_view tool;
  std::vector<ArgumentPath> paths;
};

// Mirrors the arguments run_freerouting_job sends, so the two must change together. session_id has
// to exist in the body of enqueue_job but may be optional. create_session is called with an empty
// object and has no entry here.
const std::vector<ToolSchemaCheck>& tool_schema_checks() {
  static const std::vector<ToolSchemaCheck> checks = {
      {"enqueue_job", {{{"body", "session_id"}, false}}},
      {"upload_job_input_from_local_file", {{{"jobId"}, true}, {{"filePath"}, true}}},
      {"update_job_settings", {{{"path", "jobId"}, true}, {{"body"}, true}}},
      {"start_job", {{{"path", "jobId"}, true}}},
      {"get_job_details", {{{"path", "jobId"}, true}}},
      {"download_job_output_to_local_file", {{{"jobId"}, true}, {{"filePath"}, true}}},
  };
  return checks;
}

// A missing or malformed "required" list means that nothing is required, and entries that are not
// strings are skipped.
bool lists_required(const json& schema, std::string_view name) {
  auto it = schema.find("required");
  if (it == schema.end() || !it->is_array()) return false;
  for (const auto& r : *it)
    if (r.is_string() && r.get_ref<const std::string&>() == name) return true;
  return false;
}

using text::ascii_upper;

}  // namespace

// Listed in the order run_freerouting_job calls them; missing_freerouting_tools reports names in
// this order.
const std::vector<std::string_view>& required_freerouting_tools() {
  static const std::vector<std::string_view> names = {
      "create_session", "enqueue_job",     "upload_job_input_from_local_file", "update_job_settings",
      "start_job",      "get_job_details", "download_job_output_to_local_file"};
  return names;
}

// Runs before any directory or process is created and stops at the first problem found.
Status validate_route_specctra_dsn_args(const fs::path& jar, const fs::path& dsn, const fs::path& ses,
                                        const FreeroutingJobSettings& settings) {
  if (!is_regular_at(jar)) return fail("Freerouting JAR does not exist: " + shown(jar));
  if (!is_regular_at(dsn) || !path_has_extension(dsn, "dsn"))
    return fail("DSN input must be an existing .dsn file: " + shown(dsn));
  if (!path_has_extension(ses, "ses")) return fail("SES output must have the .ses extension");
  if (exists_at(ses)) return fail("SES output already exists: " + shown(ses));
  // The diagnostics file is an output too: found only after the routing, it
  // would end a finished job and strand its result in the temporary file.
  if (auto log = freerouting_diagnostics_path(ses); exists_at(log))
    return fail("Freerouting diagnostics output already exists: " + shown(log));
  // Unset optional settings are skipped, here and for the job timeout; only given values are
  // range-checked, with both ends allowed.
  if (settings.max_passes && (*settings.max_passes < 1 || *settings.max_passes > 100))
    return fail("max_passes must be between 1 and 100");
  // Written as a negated range so that a NaN duration, for which every comparison is false, is
  // rejected as well. The overall timeout below uses the same form.
  if (!(settings.poll_interval >= Seconds(2.0) && settings.poll_interval <= Seconds(5.0)))
    return fail("poll interval must be between 2 and 5 seconds");
  if (!(settings.overall_timeout >= Seconds(10.0) && settings.overall_timeout <= Seconds(86400.0)))
    return fail("overall timeout must be between 10 and 86400 seconds");
  if (settings.job_timeout_seconds && (*settings.job_timeout_seconds < 1 || *settings.job_timeout_seconds > 86400))
    return fail("job_timeout_seconds must be between 1 and 86400");
  return ok();
}

FreeroutingCommand freerouting_command(const fs::path& jar) {
  // Only the standard streams carry MCP: Freerouting's HTTP API and its MCP
  // HTTP endpoints stay off, so no other local program (or web page) can
  // drive a server that reads and writes local files, and two runs never
  // compete for ports.
  // The jar goes as an absolute path: a name starting with '-' would be read
  // by the JVM as one of its own options (-XX:OnError=...).
  auto made = platform::file_system().absolute(jar);
  // When no absolute path can be had, the jar path goes through path_operand instead.
  fs::path absolute = made ? *made : platform::utf8_path(core::cli::path_operand(platform::path_bytes(jar)));
  // Order matters: the JVM reads options up to -jar and its file, and passes everything after that
  // to Freerouting.
  return {"java",
          {"-jar", platform::path_bytes(absolute), "--usage_and_diagnostic_data.disable_analytics=true", "--api_server.enabled=false",
           "--mcp_server.enabled=true", "--mcp_server-endpoints=", "--mcp_server.stdio=true", "--gui.enabled=false"}};
}

Result<fs::path> temporary_ses_path(const fs::path& ses) {
  std::string name = platform::path_bytes(ses.filename());
  if (name.empty() || !text::is_valid_utf8(name)) return fail("SES output has no UTF-8 filename");
  std::string hidden = "." + name + ".tolvane-" + sexp::new_uuid_string() + ".tmp.ses";
  // A bare file name has an empty parent, which stands for the current directory.
  fs::path parent = ses.parent_path();
  return (parent.empty() ? fs::path(".") : parent) / platform::utf8_path(hidden);
}

// Swaps only the last extension, so board.ses gives board.freerouting.log. Validation and the
// later log write both use this function and therefore agree on the name.
fs::path freerouting_diagnostics_path(const fs::path& ses) {
  fs::path log = ses;
  log.replace_extension("freerouting.log");
  return log;
}

// Compares the server's advertised input schemas with the arguments this client will send, so an
// incompatible server is refused before a session or job exists on it.
Status check_freerouting_tools(const FreeroutingTools& tools) {
  for (const auto& check : tool_schema_checks()) {
    std::string tool(check.tool);
    auto found = tools.find(tool);
    if (found == tools.end()) return fail("Freerouting MCP is missing required tool '" + tool + "'");
    for (const auto& path : check.paths) {
      std::string dotted;
      for (auto n : path.names) dotted += (dotted.empty() ? "" : ".") + std::string(n);
      const json* schema = &found->second;
      // Goes one schema level deeper per name. For body.session_id the first round needs an object
      // schema that requires and defines body; the second looks inside body, where session_id must
      // be defined but need not be required.
      for (std::size_t i = 0; i < path.names.size(); ++i) {
        const auto name = path.names[i];
        const bool last = i + 1 == path.names.size();
        // Looks up "type" only on an object; otherwise the end iterator is a placeholder and the
        // next condition returns first.
        auto type = schema->is_object() ? schema->find("type") : schema->end();
        if (!schema->is_object() || type == schema->end() || !type->is_string() ||
            type->get_ref<const std::string&>() != "object")
          return fail("Freerouting MCP tool '" + tool + "' has an incompatible input schema at '" + dotted + "'");
        if (!lists_required(*schema, name) && (!last || path.last_required))
          return fail("Freerouting MCP tool '" + tool + "' does not require argument '" + dotted + "'");
        auto props = schema->find("properties");
        if (props == schema->end() || !props->is_object() || !props->contains(std::string(name)))
          return fail("Freerouting MCP tool '" + tool + "' has no argument '" + dotted + "'");
        // The property's own schema becomes the one checked in the next round. After the last name
        // it is not examined, so an argument's own type is not compared.
        schema = &(*props)[std::string(name)];
      }
    }
  }
  return ok();
}

std::vector<std::string> missing_freerouting_tools(const FreeroutingTools& tools) {
  std::vector<std::string> missing;
  for (auto name : required_freerouting_tools())
    if (!tools.contains(std::string(name))) missing.emplace_back(name);
  return missing;
}

// Names all absent tools in one message. In run_freerouting_job it follows the schema check and
// also covers create_session, which has no entry in the schema table.
Status require_freerouting_tools(const FreeroutingTools& tools) {
  auto missing = missing_freerouting_tools(tools);
  if (missing.empty()) return ok();
  const std::string names = text::joined(missing, ", ");
  return fail("Freerouting MCP is missing required tool(s): " + names);
}

// Fanout is always switched off. The other keys are sent only when set, so an unset option is left
// out rather than sent as null: max_passes 20 alone gives fanout disabled plus maxPasses 20.
json freerouting_settings_body(const FreeroutingJobSettings& settings) {
  json body = {{"fanout", {{"enabled", false}}}};
  if (settings.max_passes) body["maxPasses"] = *settings.max_passes;
  if (settings.optimizer_enabled) body["optimizer"] = {{"enabled", *settings.optimizer_enabled}};
  if (settings.job_timeout_seconds) body["jobTimeoutString"] = format_job_timeout(*settings.job_timeout_seconds);
  return body;
}

// The calls depend on each other: the session id is needed to enqueue, the job id for everything
// after, and input and settings must be in place before start_job. Any failing call returns at
// once; the caller stops the process and removes partial output.
Result<FreeroutingJobOutcome> run_freerouting_job(clock::time_point start, FreeroutingMcpClient& client,
                                                  const fs::path& dsn, const fs::path& temporary_ses,
                                                  const FreeroutingJobSettings& settings,
                                                  const FreeroutingRunHooks& hooks) {
  TOLVANE_ASSIGN_OR_RETURN(auto tools, freerouting_list_tools(client));
  TOLVANE_TRY(check_freerouting_tools(tools));
  TOLVANE_TRY(require_freerouting_tools(tools));

  TOLVANE_ASSIGN_OR_RETURN(auto session, freerouting_call_tool(client, "create_session", json::object()));
  TOLVANE_ASSIGN_OR_RETURN(auto session_id, find_string_field(session, {"sessionId", "session_id", "id"}, "session id"));

  TOLVANE_ASSIGN_OR_RETURN(auto job, freerouting_call_tool(client, "enqueue_job", {{"body", {{"session_id", session_id}}}}));
  TOLVANE_ASSIGN_OR_RETURN(auto job_id, find_string_field(job, {"jobId", "job_id", "id"}, "job id"));

  // The server opens the file itself, so it gets an absolute path that does not depend on its
  // working directory.
  TOLVANE_ASSIGN_OR_RETURN(auto dsn_text, absolute_utf8_path(dsn));
  TOLVANE_TRY(freerouting_call_tool(client, "upload_job_input_from_local_file",
                                    {{"jobId", job_id}, {"filePath", dsn_text}}));
  TOLVANE_TRY(freerouting_call_tool(client, "update_job_settings",
                                    {{"path", {{"jobId", job_id}}}, {"body", freerouting_settings_body(settings)}}));
  TOLVANE_TRY(freerouting_call_tool(client, "start_job", {{"path", {{"jobId", job_id}}}}));

  std::uint32_t polls = 0;
  for (;;) {
    TOLVANE_ASSIGN_OR_RETURN(auto details, freerouting_call_tool(client, "get_job_details", {{"path", {{"jobId", job_id}}}}));
    // Stops at the largest value instead of wrapping round to zero.
    if (polls != std::numeric_limits<std::uint32_t>::max()) ++polls;
    TOLVANE_ASSIGN_OR_RETURN(auto state, find_string_field(details, {"state", "status"}, "job state"));
    // Letter case is ignored when comparing, while the error message keeps the server's spelling.
    // A state that is neither completed, failed nor cancelled means keep polling, so the deadline
    // is what ends a job that never reports one of these.
    const std::string upper = ascii_upper(state);
    if (upper == "COMPLETED") break;
    if (upper == "FAILED" || upper == "CANCELLED" || upper == "CANCELED")
      return fail("Freerouting job " + job_id + " ended in state " + state);
    // A supplied pause hook replaces the real sleep; the deadline check after it still applies.
    if (hooks.pause) {
      hooks.pause(settings.poll_interval);
    } else {
      auto wake = clock::now() + std::chrono::duration_cast<clock::duration>(settings.poll_interval);
      // Never sleep past the deadline: with a 5 second interval and 2 seconds left, the wait is 2
      // seconds.
      if (client.abandon_at && *client.abandon_at < wake) wake = *client.abandon_at;
      std::this_thread::sleep_until(wake);
    }
    // Equality counts as expired, because the sleep above may be set to end exactly at the
    // deadline.
    if (client.abandon_at && clock::now() >= *client.abandon_at) return std::unexpected(abandoned().error());
  }

  TOLVANE_ASSIGN_OR_RETURN(auto ses_text, absolute_utf8_path(temporary_ses));
  TOLVANE_TRY(freerouting_call_tool(client, "download_job_output_to_local_file",
                                    {{"jobId", job_id}, {"filePath", ses_text}}));

  // ses_bytes and diagnostics_path are filled in by route_with_freerouting once the files have
  // been checked and written.
  FreeroutingJobOutcome outcome;
  outcome.session_id = session_id;
  outcome.job_id = job_id;
  outcome.server_protocol_version = client.protocol_version();
  // Measured from the caller's start, so it includes listing the tools and setting up the job, not
  // just routing.
  outcome.elapsed_seconds = Seconds(clock::now() - start).count();
  outcome.poll_count = polls;
  return outcome;
}

// Returns at most the last 4000 bytes, moved forward past UTF-8 continuation bytes (binary
// 10xxxxxx) so the text does not begin inside a character. With 5000 bytes kept and 100 dropped
// earlier, start is 1000, giving 4000 bytes shown and 1100 left out. If byte 1000 is the second
// half of a two-byte character, that becomes 3999 and 1101.
StderrTail freerouting_stderr_tail(const StderrCapture& capture) {
  const std::size_t n = capture.tail.size();
  std::size_t start = n > 4000 ? n - 4000 : 0;
  while (start < n && (static_cast<unsigned char>(capture.tail[start]) & 0xC0) == 0x80) ++start;
  return {text::utf8_lossy(std::string_view(capture.tail).substr(start)), start + capture.dropped_bytes, n - start};
}

// Adds the short tail as context; with no stderr the error comes back unchanged.
Error freerouting_stderr_summary(const StderrCapture& capture, Error error) {
  if (capture.tail.empty()) return error;
  auto tail = freerouting_stderr_tail(capture);
  if (tail.left_out > 0)
    return error.context("Freerouting stderr, last " + std::to_string(tail.bytes) + " bytes (" +
                         std::to_string(tail.left_out) + " earlier bytes left out): " + tail.text);
  return error.context("Freerouting stderr: " + tail.text);
}

// Text for the log file: all that was kept, not just the 4000-byte tail, headed by a note when
// earlier bytes were dropped.
std::string freerouting_stderr_text(const StderrCapture& capture) {
  std::string out;
  if (capture.dropped_bytes > 0)
    out = "[first " + std::to_string(capture.dropped_bytes) + " bytes of Freerouting stderr dropped; the last " +
          std::to_string(capture.tail.size()) + " are kept]\n";
  return out + text::utf8_lossy(capture.tail);
}

// On success the .ses file exists and the temporary is gone. On failure the temporary is removed
// if the job itself failed, but mostly kept once the job has completed, since it then holds the
// routed result.
Result<FreeroutingJobOutcome> route_with_freerouting(const fs::path& jar, const fs::path& dsn, const fs::path& ses,
                                                     const FreeroutingJobSettings& settings,
                                                     const FreeroutingRunHooks& hooks) {
  TOLVANE_TRY(validate_route_specctra_dsn_args(jar, dsn, ses, settings));
  if (fs::path folder = ses.parent_path(); !folder.empty())
    if (auto made = platform::file_system().create_directories(folder); !made)
      return std::unexpected(os_error(made.error()).context("create SES output directory " + shown(folder)));
  TOLVANE_ASSIGN_OR_RETURN(auto temporary, temporary_ses_path(ses));
  if (exists_at(temporary)) return fail("temporary SES output already exists: " + shown(temporary));

  auto started = freerouting_mcp_initialize(freerouting_command(jar), kHandshakeTimeout);
  if (!started) {
    // Taken out before the capture is used below, so the stderr summary can wrap the error with
    // any added context.
    Error error = std::move(started.error().error);
    // A Freerouting that ends before answering may be one that will not serve
    // MCP without the HTTP endpoints this run keeps closed.
    if (error.message() == "Freerouting MCP closed stdout before responding")
      error = error.context(
          "Freerouting ended before its MCP handshake; it must serve MCP on its standard streams with its HTTP API "
          "and MCP HTTP endpoints disabled, which Tolvane never opens");
    return std::unexpected(freerouting_stderr_summary(started.error().capture, std::move(error)));
  }
  FreeroutingMcpClient client = std::move(*started);

  const auto start = clock::now();
  const auto bound = hooks.overall_bound ? std::chrono::duration_cast<clock::duration>(*hooks.overall_bound)
                                         : std::chrono::duration_cast<clock::duration>(settings.overall_timeout);
  // Guards the addition against overflowing the clock. If the bound is too large to add, no
  // deadline is set.
  if (start.time_since_epoch() <= clock::duration::max() - bound) client.abandon_at = start + bound;
  auto job = run_freerouting_job(start, client, dsn, temporary, settings, hooks);
  // Hides the internal marker behind a message about the configured limit. Fractions are rounded
  // down, so 90.5 seconds is shown as 90.
  if (!job && was_abandoned(job.error()))
    job = fail("Freerouting MCP job exceeded the overall timeout of " +
               std::to_string(static_cast<long long>(std::floor(settings.overall_timeout.count()))) + " seconds");

  // Stop the process before looking at the job's result or its file: this ends the child on
  // failure as well, and it yields the stderr used below.
  StderrCapture capture = stop_freerouting_process(std::move(client));

  // A failed job's partial output is of no use to anyone.
  if (!job) remove_quietly(temporary);

  // The log is written for failed jobs too, before their error is returned. Without any stderr no
  // log is created and the field stays unset.
  std::optional<std::string> diagnostics;
  if (!capture.tail.empty()) {
    fs::path log = freerouting_diagnostics_path(ses);
    // Checked again because the file may have appeared since validation, and an existing log must
    // not be replaced.
    if (exists_at(log))
      return std::unexpected(
          naming_kept_session(Error("Freerouting diagnostics output already exists: " + shown(log)), temporary));
    if (auto written = sexp::write_document_via_tempfile(log, freerouting_stderr_text(capture)); !written)
      return std::unexpected(
          naming_kept_session(written.error().context("create Freerouting diagnostics " + shown(log)), temporary));
    diagnostics = shown(log);
  }

  if (!job) return std::unexpected(freerouting_stderr_summary(capture, std::move(job.error())));

  // A completed job does not prove that the file was written, so a failed lookup is reported as
  // output that was not created.
  auto info = platform::file_system().path_info(temporary);
  if (!info) return std::unexpected(os_error(info.error()).context("Freerouting did not create " + shown(temporary)));
  if (info->size < 1 || info->size > kMaxSesBytes) {
    // Only an empty file is deleted, as it holds no routing. One that is too large stays, and the
    // error names its path.
    if (info->size < 1) remove_quietly(temporary);
    return std::unexpected(naming_kept_session(Error("Freerouting SES size " + std::to_string(info->size) + " is outside the supported range 1..=" +
                std::to_string(kMaxSesBytes)), temporary));
  }
  auto routed = sexp::read_file_string(temporary);
  if (!routed) return std::unexpected(routed.error().context("read Freerouting SES " + shown(temporary)));
  // The tree serves only as a check; what gets written to the target is the text exactly as it was
  // read.
  auto tree = sexp::sexp_parse(*routed);
  if (!tree) return std::unexpected(naming_kept_session(tree.error().context("parse Freerouting SES output"), temporary));
  if (!tree->root().is_list() || !tree->root().has_head("session")) {
    // Text that parses but has another root is not a routed session, so unlike unparsable output
    // it is not kept.
    remove_quietly(temporary);
    return fail("Freerouting output is not a Specctra SES session");
  }
  // The output was free when the run began; whatever took the name since is
  // kept, and so is the routed session, in the temporary file.
  if (exists_at(ses))
    return std::unexpected(Error("a file appeared at " + shown(ses) + " while Freerouting ran; the routed session "
                                 "stays in " + shown(temporary))
                               .context("create SES output " + shown(ses)));
  // Write the target first and remove the temporary after, so that a failed write still leaves the
  // session on disk.
  if (auto written = sexp::write_document_via_tempfile(ses, *routed); !written)
    return std::unexpected(naming_kept_session(written.error().context("create SES output " + shown(ses)), temporary));
  // The target is already complete here, yet a temporary that cannot be removed is still returned
  // as an error.
  if (auto removed = platform::file_system().remove_file(temporary); !removed)
    return std::unexpected(os_error(removed.error()).context("remove temporary SES " + shown(temporary)));

  FreeroutingJobOutcome outcome = std::move(*job);
  outcome.ses_bytes = info->size;
  outcome.diagnostics_path = diagnostics;
  return outcome;
}

}  // namespace tolvane::core::routing
