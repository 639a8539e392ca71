// The native bridge client: registrations found and tried in order, two
// loopback HTTP exchanges per registration, and the DSN file checked and
// consumed. Every problem becomes a note; the token never leaves the
// Authorization header.
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "tolvane_core/routing/bridge/native_bridge.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/path_text.hpp"

namespace tolvane::core::routing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tolvane::specctra_bridge";

Error os_error(int error) { return Error(platform::os_error_text(error)); }

std::string shown(const fs::path& p) { return sexp::display_path(p); }

// The whole file as bytes.
Result<std::string> read_bytes(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(os_error(bytes.error()));
  return std::move(*bytes);
}

// The bytes are checked after the whole file is in memory, so one bad sequence refuses the entire
// text. Both the registration and the DSN come through here, which lets the later parsing and
// white space skipping assume valid UTF-8.
Result<std::string> read_utf8(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return bytes;
  if (!text::is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

// Both sides of each path comparison in this file pass through here first, so that two spellings
// of one location can match.
Result<fs::path> resolve_canonical(const fs::path& path) {
  auto resolved = platform::file_system().canonical(path);
  if (!resolved) return fail(os_error(resolved.error()));
  return *resolved;
}

// Whether `inner` is `outer` or lies below it, component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  // Comparing components keeps /a/bc from counting as below /a/b, which a plain text prefix test
  // would accept. The size test must come first: std::equal reads as many components from the
  // inner path as the outer one has, and would run past the end of a shorter one.
  auto a = sexp::path_components(inner);
  auto b = sexp::path_components(outer);
  return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}

// Carriage return and line feed are the important refusals, since they would end the header line
// early. The cast to unsigned char lets bytes from 0x80 up pass; without it they could compare as
// negative numbers and fail.
bool header_value_sendable(std::string_view value) {
  return std::ranges::all_of(value, [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

std::string http_failure_text(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection: return "could not connect to the bridge";
    case httplib::Error::ConnectionTimeout: return "the connection timed out";
    case httplib::Error::Read: return "no complete answer arrived before the time limit or the connection closed";
    case httplib::Error::Write: return "the request could not be sent";
    case httplib::Error::Canceled: return "the request exceeded its time limit";
    default: return "HTTP client error " + httplib::to_string(error);
  }
}

// Skips leading Unicode white space; the byte offset of the first other character.
std::size_t skip_unicode_whitespace(std::string_view text) {
  // Works on raw bytes and decodes just the lead bytes that can begin a non-ASCII white space
  // character. The text must already be valid UTF-8. If it is all white space the result equals
  // its size, which is still a legal start for substr. A byte order mark begins with 0xef and so
  // stops the scan.
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t len = 0;
    if (c == 0xc2 && i + 1 < text.size()) {
      // After the lead byte 0xc2 the second byte equals the code point itself, so no shifting is
      // needed: c2 a0 is U+00A0.
      cp = static_cast<unsigned char>(text[i + 1]);  // U+0080..U+00BF
      len = 2;
      if (!(cp == 0x85 || cp == 0xa0)) break;
    } else if ((c == 0xe1 || c == 0xe2 || c == 0xe3) && i + 2 < text.size()) {
      // Joins four, six and six bits. For e2 80 89 that is 0x2000, plus 0, plus 9, giving U+2009,
      // which the range below accepts as a space.
      cp = (std::uint32_t(c & 0x0f) << 12) | (std::uint32_t(static_cast<unsigned char>(text[i + 1]) & 0x3f) << 6) |
           (std::uint32_t(static_cast<unsigned char>(text[i + 2]) & 0x3f));
      len = 3;
      bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
                   cp == 0x202f || cp == 0x205f || cp == 0x3000;
      if (!space) break;
    } else {
      break;
    }
    i += len;
  }
  return i;
}

// Runs one request with an overall deadline: past it the client is stopped.
template <typename Request>
httplib::Result with_deadline(httplib::Client& client, std::chrono::milliseconds limit, Request request) {
  // The client's own read and write timeouts limit single waits, so an answer that trickles in
  // could outlast them. The watchdog thread limits the whole request instead. It borrows these
  // locals by reference, so they must outlive it.
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // The predicate covers a request that finishes before the watchdog starts waiting: done is
    // already true, and the wait ends at once without stopping the client.
    if (!done_signal.wait_for(lock, limit, [&] { return done; })) client.stop();
  });
  httplib::Result result = request();
  {
    // The flag is set under the mutex so the change cannot fall between the watchdog's test of it
    // and its going to sleep. Otherwise the wake-up could be lost and the join below would last
    // until the limit.
    std::lock_guard lock(mutex);
    done = true;
  }
  done_signal.notify_one();
  // Joining here keeps the captured locals alive long enough, and also ensures that a late stop()
  // cannot hit the next request made on the same client.
  watchdog.join();
  return result;
}

// Borrows the client, so it must not outlive it. The limit applies to each exchange separately:
// with 10 seconds, the status and export requests of one registration may take up to about 20
// seconds together.
struct Exchange {
  httplib::Client& client;
  std::chrono::milliseconds limit;
  httplib::Headers headers;
};

// One exchange: the body of an answer outside 400..599, or the error under
// the step's contexts.
Result<std::string> exchange(Exchange& ex, const std::string& target, const std::string* body,
                             std::string_view no_answer, std::string_view refused) {
  // A null body selects GET and a non-null one selects POST with JSON, so an empty string would
  // still be posted.
  httplib::Result result = with_deadline(ex.client, ex.limit, [&] {
    return body ? ex.client.Post(target, ex.headers, *body, "application/json") : ex.client.Get(target, ex.headers);
  });
  if (!result) return fail(Error(std::string(no_answer)).caused_by(Error(http_failure_text(result.error()))));
  // Redirects are not followed, so a 302 is not refused here; its body goes on to the strict
  // record reader like that of a 200.
  if (result->status >= 400 && result->status <= 599) {
    return fail(Error(std::string(refused)).caused_by(Error("HTTP status " + std::to_string(result->status))));
  }
  return result->body;
}

// Runs one registration from file to DSN text and stops at the first error, which the caller turns
// into a note before trying the next. The order matters: the registration is validated before
// anything is sent, the status must match before an export is requested, and the reply is checked
// before its file is touched.
Result<NativeDsn> attempt(const fs::path& registration_path, const fs::path& folder, const fs::path& requested,
                          BridgeTimeouts timeouts) {
  auto text = read_utf8(registration_path);
  if (!text) return fail(Error("read " + shown(registration_path)).caused_by(std::move(text).error()));
  auto registration = read_bridge_registration(*text);
  if (!registration) return fail(Error("parse bridge registration").caused_by(std::move(registration).error()));
  TOLVANE_TRY(validate_bridge_registration(*registration));

  // The requests go to the address text as registered, each suffix appended
  // directly; its parsed form only gives the endpoint to connect to.
  auto status_url = parse_url(registration->address + "/v1/status");
  auto export_url = parse_url(registration->address + "/v1/export-specctra-dsn");
  auto endpoint = parse_url(registration->address);
  // Validation already demands a port, but the optional values are tested again here because the
  // lines below dereference them.
  if (!status_url || !export_url || !endpoint || !endpoint->port) {
    return fail(Error("build native bridge HTTP client").caused_by(Error("the address gives no endpoint")));
  }
  auto target = [](const ParsedUrl& url) { return url.path + (url.query ? "?" + *url.query : std::string()); };
  httplib::Client client(endpoint->host, *endpoint->port);
  // Despite its name this yields microseconds, so a limit of 1500 ms is passed on as 1500000
  // microseconds and not cut to a whole second.
  auto seconds = [](std::chrono::milliseconds ms) { return std::chrono::duration_cast<std::chrono::microseconds>(ms); };
  client.set_connection_timeout(seconds(timeouts.connect));
  client.set_read_timeout(seconds(timeouts.request));
  client.set_write_timeout(seconds(timeouts.request));
  // Not following redirects keeps the bearer token at the loopback address that was validated.
  client.set_follow_location(false);
  client.set_keep_alive(false);
  if (!header_value_sendable(registration->token)) {
    // The value would break the request's header; it is never sent, nor shown.
    return fail(Error("query native bridge status")
                    .caused_by(Error("the registration's token cannot be sent in an HTTP header")));
  }
  Exchange ex{client, timeouts.request, {{"Authorization", "Bearer " + registration->token}}};

  TOLVANE_ASSIGN_OR_RETURN(auto status_body, exchange(ex, target(*status_url), nullptr, "query native bridge status", "native bridge status refused"));
  auto status = read_status_response(status_body);
  if (!status) return fail(Error("parse native bridge status").caused_by(std::move(status).error()));
  // The pid ties the answering process to the registration. If a registration is left over and
  // another process now answers on its port, the differing pid ends the attempt before any export
  // is requested.
  if (!status->success || !status->native_specctra_export || status->protocol_version != 1 ||
      status->pid != registration->pid) {
    return fail("native bridge status does not match its registration");
  }

  // The path is sent inside JSON, which has to be UTF-8, while a file system may hold names that
  // are not. Such a board is refused instead of being sent altered.
  const std::string board_text = platform::path_bytes(requested);
  if (!text::is_valid_utf8(board_text)) return fail("board path is not UTF-8: " + shown(requested));
  std::string request = write_export_request(board_text);
  TOLVANE_ASSIGN_OR_RETURN(auto export_body, exchange(ex, target(*export_url), &request, "request native Specctra export",
                              "native Specctra export refused"));
  auto response = read_export_response(export_body);
  if (!response) return fail(Error("parse native Specctra export response").caused_by(std::move(response).error()));
  TOLVANE_TRY(check_export_response(*registration, *response, requested));

  // The DSN and the folder are both made canonical before the containment test, so the test judges
  // the resolved location and not the text the bridge sent. The file is later deleted, so this
  // test also limits what can be removed.
  auto dsn = resolve_canonical(platform::utf8_path(response->dsn_path));
  if (!dsn) return fail(Error("resolve native DSN " + response->dsn_path).caused_by(std::move(dsn).error()));
  auto root = resolve_canonical(folder);
  if (!root) return fail(Error("resolve bridge root " + shown(folder)).caused_by(std::move(root).error()));
  if (!within(*dsn, *root)) return fail("native bridge returned a DSN outside its private directory");
  auto info = platform::file_system().path_info(*dsn);
  if (!info) return fail(Error("inspect native DSN " + shown(*dsn)).caused_by(os_error(info.error())));
  // The size is tested before the file is read, so an oversized one is not loaded into memory. It
  // must also equal the reported count: a file of 4096 bytes is refused if the response said 5000.
  // A file refused here stays on disk.
  if (info->size < 1 || info->size > kMaxNativeDsnBytes || info->size != response->dsn_bytes) {
    return fail("native bridge DSN size does not match its response");
  }
  auto dsn_text = read_utf8(*dsn);
  // Removal comes before the read result is examined, so a file that proves unreadable or not
  // UTF-8 is still consumed. If both steps fail, the read error is the one reported.
  auto removed = platform::file_system().remove_file(*dsn);
  if (!dsn_text) return fail(Error("read native DSN " + shown(*dsn)).caused_by(std::move(dsn_text).error()));
  if (!removed) return fail(Error("remove consumed native DSN " + shown(*dsn)).caused_by(os_error(removed.error())));
  // The leading white space is skipped just for this test; the returned text keeps it. The view
  // points into dsn_text, so it must not be used after the move below.
  std::string_view body = std::string_view(*dsn_text).substr(skip_unicode_whitespace(*dsn_text));
  if (!body.starts_with("(pcb ")) return fail("KiCad native export is not a Specctra PCB");
  return NativeDsn{std::move(*dsn_text), response->pid, response->protocol_version};
}

// Notes carry the bare file name, not the full path.
std::string registration_label(const fs::path& path) {
  std::string name = platform::path_bytes(path.filename());
  if (name.empty() || !text::is_valid_utf8(name)) return "native bridge registration";
  return name;
}

}  // namespace

// The plain field comparisons come first, so the file system is not consulted for a reply that
// already disagrees with its registration.
Status check_export_response(const Registration& registration, const ExportResponse& response,
                             const fs::path& requested_board) {
  // The extension includes its dot, hence four bytes with the letters at 1 to 3. Setting bit 0x20
  // folds case: 'D' is 0x44 and becomes 0x64, 'd'. The size test must precede the indexing.
  std::string extension = platform::path_bytes(platform::utf8_path(response.dsn_path).extension());
  bool dsn_extension = extension.size() == 4 && text::is_valid_utf8(extension) &&
                       (extension[1] | 0x20) == 'd' && (extension[2] | 0x20) == 's' && (extension[3] | 0x20) == 'n';
  if (!response.success || response.protocol_version != registration.protocol_version ||
      response.pid != registration.pid || !dsn_extension) {
    return fail("native bridge export response is invalid");
  }
  auto active = resolve_canonical(platform::utf8_path(response.board_path));
  if (!active) return fail(Error("resolve active bridge board " + response.board_path).caused_by(std::move(active).error()));
  auto requested = resolve_canonical(requested_board);
  if (!requested) {
    return fail(Error("resolve requested bridge board " + shown(requested_board)).caused_by(std::move(requested).error()));
  }
  if (!sexp::path_components_equal(*active, *requested)) {
    return fail("native bridge board '" + shown(*active) + "' does not match requested board '" + shown(*requested) + "'");
  }
  return ok();
}

// The override is used as given, with no test for an absolute path and no subfolder added. The
// other sources are tried in turn, and a relative value is passed over for the next one. An
// XDG_DATA_HOME of /d gives /d/tolvane/native-bridge.
std::optional<fs::path> bridge_directory() {
  if (auto dir = platform::env("TOLVANE_BRIDGE_DIR")) return platform::utf8_path(*dir);
  // The local application-data folder: LOCALAPPDATA on Windows; its XDG
  // counterpart elsewhere.
  fs::path local;
  if (auto v = platform::env_nonempty("LOCALAPPDATA"); v && platform::utf8_path(*v).is_absolute()) {
    local = platform::utf8_path(*v);
  } else if (auto x = platform::env_nonempty("XDG_DATA_HOME"); x && platform::utf8_path(*x).is_absolute()) {
    local = platform::utf8_path(*x);
  } else if (auto home = platform::home_dir()) {
    local = *home / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return local / "tolvane" / "native-bridge";
}

Result<std::vector<fs::path>> list_bridge_registrations(const fs::path& folder) {
  auto info = platform::file_system().path_info(folder);
  // A folder that cannot be inspected counts as having no registrations, not as a failure. A
  // folder that exists but cannot be listed is an error.
  if (!info || !info->is_directory()) return std::vector<fs::path>{};
  auto names = platform::file_system().list_directory(folder);
  if (!names) return fail(Error("read native bridge directory " + shown(folder)).caused_by(os_error(names.error())));
  std::vector<std::string> kept;
  for (std::string& name : *names) {
    if (text::is_valid_utf8(name) && name.starts_with("bridge-") && name.ends_with(".json")) kept.push_back(std::move(name));
  }
  // Sorting makes the order of attempts independent of the order the directory was listed in. It
  // compares text, so bridge-10.json comes before bridge-9.json.
  std::ranges::sort(kept);
  std::vector<fs::path> out;
  out.reserve(kept.size());
  for (const std::string& name : kept) out.push_back(folder / platform::utf8_path(name));
  return out;
}

// On failure dsn stays unset and the notes say why. On success the notes of registrations that
// failed earlier are still returned.
NativeBridgeResult export_via_native_bridge(const fs::path& requested_board, BridgeTimeouts timeouts) {
  NativeBridgeResult result;
  auto note = [&](std::string text) {
    log::debug(kLogTarget, "native bridge note", {log::field("note", text)});
    // The text is moved only after the log call has used it.
    result.notes.push_back(std::move(text));
  };
  auto folder = bridge_directory();
  if (!folder) {
    note("native bridge registration directory is unavailable");
    return result;
  }
  auto registrations = list_bridge_registrations(*folder);
  if (!registrations) {
    note("native bridge discovery failed: " + registrations.error().describe());
    return result;
  }
  if (registrations->empty()) {
    note("no enabled KiCad 10 native bridge registration was found");
    return result;
  }
  // Resolved once, before any bridge is contacted, because a board that cannot be resolved would
  // fail with each registration.
  auto requested = resolve_canonical(requested_board);
  if (!requested) {
    note("resolve requested board failed: " + requested.error().describe());
    return result;
  }
  // Attempts run one after another and the first DSN wins, so a registration that hangs delays
  // those after it by its time limits.
  for (const fs::path& registration : *registrations) {
    auto dsn = attempt(registration, *folder, *requested, timeouts);
    if (dsn) {
      log::debug(kLogTarget, "native bridge delivered a DSN",
                          {log::field("registration", registration_label(registration)),
                           log::field("pid", std::to_string(dsn->pid))});
      result.dsn = std::move(*dsn);
      return result;
    }
    note(registration_label(registration) + ": " + dsn.error().describe());
  }
  return result;
}

}  // namespace tolvane::core::routing
