// The answers of the parts-cache queries, kept for a while so that a client
// asking the same thing again is not made to wait for SQLite. Every call may
// read and store at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tolvane_core/tool/json.hpp"

namespace tolvane::core::integration {

class QueryResultCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kTimeToLive{300};

  // `now` is the clock entries are dated by (a test's own clock).
  explicit QueryResultCache(std::chrono::seconds time_to_live = kTimeToLive,
                            std::function<Clock::time_point()> now = Clock::now)
      : time_to_live_(time_to_live), now_(std::move(now)) {}

  // A copy of the value stored under exactly this key less than the
  // time-to-live ago. Never changes the cache.
  std::optional<json> cached(const std::string& key) const;
  // Stores the value now, replacing what the key held. Entries are only ever
  // replaced: an expired one stays until its key is stored again.
  void store(const std::string& key, json value);

 private:
  struct Entry {
    json value;
    Clock::time_point stored_at;
  };
  std::chrono::seconds time_to_live_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The one cache of this process, which every parts query shares.
QueryResultCache& query_results();

}  // namespace tolvane::core::integration
