// Call log, call records and session statistics: every finished tool call is
// counted, folded into per-tool statistics, kept in a ring of the last 100
// calls and appended as one line to calls.jsonl.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/fileio.hpp"

namespace tolvane::core {

enum class CallStatus { Ok, Partial, Uncertain, Error, NotFound };
const char* call_status_text(CallStatus status);

struct CallRecord {
  std::string call_id;
  std::uint64_t ts = 0;
  std::string tool;
  std::optional<std::string> toolset;
  std::uint64_t dur_ms = 0;
  CallStatus status = CallStatus::Ok;
  std::optional<std::string> error_kind;
  std::uint64_t args_bytes = 0;
  std::uint64_t result_bytes = 0;
};

// The record in declaration order, as a call-log line holds it.
ordered_json call_record_to_ordered(const CallRecord& record);
// The record as a JSON value (keys sorted).
json call_record_to_json(const CallRecord& record);

struct ToolStats {
  std::uint64_t total = 0, errors = 0, partial = 0, uncertain = 0, total_duration_ms = 0;
  std::optional<std::string> last_status;
  std::optional<std::string> last_error;
};

struct ServerStats {
  std::uint64_t started_at_ms = 0, uptime_ms = 0;
  std::uint64_t total_calls = 0, error_calls = 0, partial_calls = 0, uncertain_calls = 0;
  std::optional<std::string> log_path;
  std::vector<std::pair<std::string, ToolStats>> per_tool;
};

std::string new_call_id();
// Whole milliseconds of a duration: whole seconds x 1000 plus nanoseconds / 1e6.
std::uint64_t whole_millis(std::chrono::nanoseconds d);
std::uint64_t now_unix_ms();
std::filesystem::path app_state_dir();
std::filesystem::path call_log_path();

class Observability {
 public:
  explicit Observability(std::optional<std::filesystem::path> log_path);
  ~Observability();

  void record(CallRecord record);
  std::vector<CallRecord> recent(std::size_t limit) const;
  ServerStats stats() const;

  static constexpr std::size_t kRingCapacity = 100;

 private:
  std::optional<std::filesystem::path> log_path_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t started_at_ms_;
  std::atomic<std::uint64_t> total_calls_{0}, error_calls_{0}, partial_calls_{0}, uncertain_calls_{0};
  mutable std::mutex stats_mu_;
  std::unordered_map<std::string, ToolStats> per_tool_;
  mutable std::mutex ring_mu_;
  std::deque<CallRecord> ring_;
  std::mutex file_mu_;
  // The log opened for appending, at the first call it records.
  platform::FileHandle file_ = platform::kNoFile;
};

}  // namespace tolvane::core
