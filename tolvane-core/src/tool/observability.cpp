/*
 * Keeps tallies, a ring of recent records and an optional JSON Lines log of tool calls. record()
 * updates the atomic totals, then the per-tool map, the ring and the file, each under its own
 * mutex and with no two held together. stats() and recent() return copies. Since stats() copies
 * the map before it loads the totals, a call recorded meanwhile can show in the totals and not yet
 * per tool.
 */
#include "tolvane_core/tool/observability.hpp"

#include <cstdio>
#include <system_error>

#include "tolvane_core/tool/outcome.hpp"
#include "tolvane_core/tool/result_records.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::core {
namespace {
constexpr const char* kTarget = "tolvane_core::observability";

// Uncertain calls count as errors and also in their own tally, so the error and uncertain counts
// overlap. Partial and not_found are not errors.
bool counts_as_error(CallStatus s) { return s == CallStatus::Uncertain || s == CallStatus::Error; }


// Shared by the whole process, so ids made in the same nanosecond still differ.
std::atomic<std::uint64_t> g_call_counter{0};
}  // namespace

const char* call_status_text(CallStatus status) {
  switch (status) {
    case CallStatus::Ok: return "ok";
    case CallStatus::Partial: return "partial";
    case CallStatus::Uncertain: return "uncertain";
    case CallStatus::Error: return "error";
    case CallStatus::NotFound: return "not_found";
  }
  return "error";
}

// Keys appear in insertion order, and an unset toolset or error_kind is left out instead of
// written as null.
ordered_json call_record_to_ordered(const CallRecord& r) {
  ordered_json o = ordered_json::object();
  o["call_id"] = r.call_id;
  o["ts"] = r.ts;
  o["tool"] = r.tool;
  if (r.toolset) o["toolset"] = *r.toolset;
  o["dur_ms"] = r.dur_ms;
  o["status"] = call_status_text(r.status);
  if (r.error_kind) o["error_kind"] = *r.error_kind;
  o["args_bytes"] = r.args_bytes;
  o["result_bytes"] = r.result_bytes;
  return o;
}

// Goes through text to turn the ordered object into a plain json value.
json call_record_to_json(const CallRecord& r) { return json::parse(call_record_to_ordered(r).dump()); }

// Cuts off what is below a millisecond: 1.5 s gives 1 * 1000 + 500000000 / 1000000 = 1500. Expects
// a duration that is not negative.
std::uint64_t whole_millis(std::chrono::nanoseconds d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = d - secs;
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

// Joins the nanoseconds within the current second and the counter in hex: 255 and 1 give
// "000000ff00000001". The seconds are left out, so ids do not sort by time. A counter beyond eight
// digits widens the id and is not cut; the buffer holds two full 64-bit values.
std::string new_call_id() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t nanos = 0;
  if (now.count() > 0) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
    nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count());
  }
  std::uint64_t counter = g_call_counter.fetch_add(1);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%08llx%08llx", static_cast<unsigned long long>(nanos),
                static_cast<unsigned long long>(counter));
  return buf;
}

std::uint64_t now_unix_ms() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0 and not a huge wrapped number.
  if (now.count() <= 0) return 0;
  return whole_millis(std::chrono::duration_cast<std::chrono::nanoseconds>(now));
}

std::filesystem::path app_state_dir() { return platform::app_state_dir(); }
std::filesystem::path call_log_path() { return app_state_dir() / "logs" / "calls.jsonl"; }

// Takes error.kind from the first text item that has it as a string. An error without one is
// "handler_error", and a result that is no error has no kind.
std::optional<std::string> error_kind_of_result(const CallToolResult& result) {
  if (!result.is_error) return std::nullopt;
  for (const auto& item : result.content) {
    if (!item.is_text()) continue;
    // This form of parse does not throw: plain text gives a discarded value and the item is
    // skipped.
    json v = json::parse(item.text, nullptr, false);
    if (v.is_discarded() || !v.is_object()) continue;
    auto e = v.find("error");
    if (e == v.end() || !e->is_object()) continue;
    auto k = e->find("kind");
    if (k != e->end() && k->is_string()) return k->get<std::string>();
  }
  return std::string("handler_error");
}

CallStatus call_status_of_result(const CallToolResult& result) {
  // The outcome status goes before is_error. Without one, -1 matches no case and control drops to
  // the flag below the switch.
  switch (outcome_status_of(result).value_or(static_cast<OutcomeStatus>(-1))) {
    case OutcomeStatus::Complete: return CallStatus::Ok;
    case OutcomeStatus::Partial: return CallStatus::Partial;
    case OutcomeStatus::Failed: return CallStatus::Error;
    case OutcomeStatus::Uncertain: return CallStatus::Uncertain;
  }
  return result.is_error ? CallStatus::Error : CallStatus::Ok;
}

std::uint64_t result_text_bytes(const CallToolResult& result) {
  std::uint64_t n = 0;
  for (const auto& c : result.content) n += c.is_text() ? c.text.size() : c.data.size();
  return n;
}

// log_path_ is set only once the parent directory is there; left unset, it turns file logging off
// for the life of the object. The file itself is opened by the first record().
Observability::Observability(std::optional<std::filesystem::path> log_path)
    : started_at_ms_(now_unix_ms()) {
  if (log_path) {
    auto parent = log_path->parent_path();
    if (!parent.empty()) {
      if (!platform::file_system().create_directories(parent)) {
        log::warn(kTarget, "[observability] could not create log directory '" + platform::display_path(parent) +
                               "' — JSONL logging disabled");
      } else {
        log_path_ = std::move(log_path);
      }
    }
  }
  // The steady clock keeps uptime right when the wall clock is changed; started_at_ms_ is wall
  // time.
  start_ = std::chrono::steady_clock::now();
}

Observability::~Observability() {
  if (file_ != platform::kNoFile) (void)platform::file_system().close(file_);
}

void Observability::record(CallRecord record) {
  total_calls_.fetch_add(1);
  if (counts_as_error(record.status)) error_calls_.fetch_add(1);
  if (record.status == CallStatus::Partial) partial_calls_.fetch_add(1);
  if (record.status == CallStatus::Uncertain) uncertain_calls_.fetch_add(1);

  {
    std::lock_guard lock(stats_mu_);
    // The first call of a tool creates its entry here.
    ToolStats& s = per_tool_[record.tool];
    s.total += 1;
    s.total_duration_ms += record.dur_ms;
    s.last_status = call_status_text(record.status);
    if (counts_as_error(record.status)) {
      s.errors += 1;
      // A later success leaves last_error in place, while last_status follows every call.
      s.last_error = record.error_kind;
    }
    if (record.status == CallStatus::Partial) s.partial += 1;
    if (record.status == CallStatus::Uncertain) s.uncertain += 1;
  }
  {
    std::lock_guard lock(ring_mu_);
    if (ring_.size() >= kRingCapacity) ring_.pop_front();
    ring_.push_back(record);
  }
  // The path is not changed after construction, so it is read without a lock.
  if (!log_path_) return;
  // Replacement mode keeps a string with invalid UTF-8 from throwing and losing the line. The text
  // is built before the lock to keep the locked part short.
  std::string line = call_record_to_ordered(record).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  line += '\n';
  // Keeps lines of concurrent calls from mixing and lets only one thread open the file.
  std::lock_guard lock(file_mu_);
  if (file_ == platform::kNoFile) {
    auto opened = platform::file_system().open(*log_path_, platform::OpenMode::append);
    if (!opened) {
      log::warn(kTarget, "[observability] JSONL write failed: cannot open " + platform::display_path(*log_path_));
      // file_ stays kNoFile after a failed open, so the next record tries again.
      return;
    }
    file_ = *opened;
  }
  if (!platform::write_all(file_, line)) {
    log::warn(kTarget,
              "[observability] JSONL write failed: write to " + platform::display_path(*log_path_) + " failed");
  }
}

// Newest first, and limit 0 means the whole ring: after calls a, b and c, recent(2) gives c and b.
std::vector<CallRecord> Observability::recent(std::size_t limit) const {
  std::lock_guard lock(ring_mu_);
  std::size_t n = limit == 0 ? ring_.size() : std::min(limit, ring_.size());
  std::vector<CallRecord> out;
  out.reserve(n);
  for (auto it = ring_.rbegin(); it != ring_.rend() && out.size() < n; ++it) out.push_back(*it);
  return out;
}

ServerStats Observability::stats() const {
  ServerStats s;
  {
    std::lock_guard lock(stats_mu_);
    s.per_tool.assign(per_tool_.begin(), per_tool_.end());
  }
  s.uptime_ms = whole_millis(std::chrono::steady_clock::now() - start_);
  s.total_calls = total_calls_.load();
  s.error_calls = error_calls_.load();
  s.partial_calls = partial_calls_.load();
  s.uncertain_calls = uncertain_calls_.load();
  if (log_path_) s.log_path = platform::path_bytes(*log_path_);
  s.started_at_ms = started_at_ms_;
  return s;
}

CallToolResult server_stats_result(const ServerStats& s) {
  ordered_json o = ordered_json::object();
  o["started_at_ms"] = s.started_at_ms;
  o["uptime_ms"] = s.uptime_ms;
  o["total_calls"] = s.total_calls;
  o["error_calls"] = s.error_calls;
  o["partial_calls"] = s.partial_calls;
  o["uncertain_calls"] = s.uncertain_calls;
  if (s.log_path) o["log_path"] = *s.log_path;
  ordered_json per_tool = ordered_json::object();
  for (const auto& [name, t] : s.per_tool) {
    ordered_json e = ordered_json::object();
    e["total"] = t.total;
    e["errors"] = t.errors;
    e["partial"] = t.partial;
    e["uncertain"] = t.uncertain;
    e["total_duration_ms"] = t.total_duration_ms;
    if (t.last_status) e["last_status"] = *t.last_status;
    if (t.last_error) e["last_error"] = *t.last_error;
    per_tool[name] = std::move(e);
  }
  o["per_tool"] = std::move(per_tool);
  std::string text;
  try {
    text = o.dump();
  } catch (const ordered_json::exception&) {
    // A string that is not valid UTF-8 makes the dump throw; the result then carries empty text.
    text.clear();
  }
  return text_result(std::move(text));
}

}  // namespace tolvane::core
