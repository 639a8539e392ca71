/*
 * Fans a notification text out to subscribers that each read from their own bounded queue. A
 * sender does not wait for room: a full queue refuses the item. Once a reader calls
 * close_receiver, the next offer through the list drops its queue. The list lock is taken before a
 * queue's lock.
 */
#include "tolvane_core/tool/notifications.hpp"

#include <algorithm>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/server_context.hpp"

namespace tolvane::core {

NotificationQueue::Offer NotificationQueue::offer(const std::string& item) {
  {
    std::lock_guard lock(mu_);
    // Closed is tested before Full so that an abandoned full queue is still reported as Closed and
    // can be removed.
    if (closed_) return Offer::Closed;
    if (items_.size() >= capacity_) return Offer::Full;
    items_.push_back(item);
  }
  // Notifying after the lock is released lets the woken reader take the mutex at once.
  cv_.notify_one();
  return Offer::Queued;
}

std::optional<std::string> NotificationQueue::try_pop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  std::string out = std::move(items_.front());
  items_.pop_front();
  return out;
}

std::optional<std::string> NotificationQueue::pop_wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
  // Items queued before closing are still handed out; nullopt means a timeout, or closed and
  // drained.
  if (items_.empty()) return std::nullopt;
  std::string out = std::move(items_.front());
  items_.pop_front();
  return out;
}

void NotificationQueue::close_receiver() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool NotificationQueue::receiver_closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t NotificationQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void SubscriberList::subscribe(NotificationSubscriber subscriber) {
  std::unique_lock lock(mu_);
  subscribers_.push_back(std::move(subscriber));
}

void SubscriberList::offer(const std::string& item) {
  std::unique_lock lock(mu_);
  // Full keeps the subscriber, which just misses this item.
  std::erase_if(subscribers_, [&](const NotificationSubscriber& s) {
    return s->offer(item) == NotificationQueue::Offer::Closed;
  });
}

std::size_t SubscriberList::size() const {
  std::shared_lock lock(mu_);
  return subscribers_.size();
}

// size() also counts closed queues that no offer has removed yet; this does not.
std::size_t SubscriberList::open_count_for_testing() const {
  std::shared_lock lock(mu_);
  std::size_t open = 0;
  for (const auto& s : subscribers_) open += s->receiver_closed() ? 0 : 1;
  return open;
}

std::string tools_list_changed_text() {
  ordered_json n = ordered_json::object();
  n["jsonrpc"] = "2.0";
  n["method"] = "notifications/tools/list_changed";
  return n.dump();
}

void notify_tools_changed(ServerContext& context) {
  const std::string text = tools_list_changed_text();
  context.event_stream_subscribers.offer(text);
  context.line_subscribers.offer(text);
}

}  // namespace tolvane::core
