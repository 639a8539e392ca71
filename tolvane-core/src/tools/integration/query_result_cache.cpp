/*
 * Each lookup and each store holds one mutex, and a lookup hands back a copy, so no caller keeps a
 * reference into the map.
 */
#include "tools/integration/query_result_cache.hpp"

namespace tolvane::core::integration {

std::optional<json> QueryResultCache::cached(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // Under the default time-to-live an entry exactly 300 seconds old already counts as expired.
  if (it == entries_.end() || now_() - it->second.stored_at >= time_to_live_) return std::nullopt;
  return it->second.value;
}

void QueryResultCache::store(const std::string& key, json value) {
  const auto now = now_();
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(key, Entry{std::move(value), now});
}

QueryResultCache& query_results() {
  static QueryResultCache cache;
  return cache;
}

}  // namespace tolvane::core::integration
