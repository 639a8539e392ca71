// Tool-list change notifications: the subscriber lists through which
// notifications/tools/list_changed reaches the transports, and the offer rule.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace tolvane::core {

// A bounded queue of notification texts between the notifier (any thread)
// and one transport (the receiver).
class NotificationQueue {
 public:
  explicit NotificationQueue(std::size_t capacity) : capacity_(capacity) {}

  enum class Offer { Queued, Full, Closed };
  Offer offer(const std::string& item);

  std::optional<std::string> try_pop();
  // Waits up to `timeout` for an item; none on time-out or when closed and empty.
  std::optional<std::string> pop_wait(std::chrono::milliseconds timeout);

  // The receiving end is gone: later offers find it closed.
  void close_receiver();
  bool receiver_closed() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

using NotificationSubscriber = std::shared_ptr<NotificationQueue>;

class SubscriberList {
 public:
  void subscribe(NotificationSubscriber subscriber);
  // Offers a copy to every subscriber without waiting. A subscriber whose
  // receiver is gone is removed; one whose queue is full misses this item but
  // stays subscribed, so a slow client is never cut off for good.
  void offer(const std::string& item);
  std::size_t size() const;
  // Subscribers whose receiving end is still there.
  std::size_t open_count_for_testing() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<NotificationSubscriber> subscribers_;
};

inline constexpr std::size_t kLineQueueCapacity = 16;
inline constexpr std::size_t kEventStreamQueueCapacity = 32;

// {"jsonrpc":"2.0","method":"notifications/tools/list_changed"}
std::string tools_list_changed_text();

struct ServerContext;
// Offers the notification to the event streams first, then to the line
// transports. Reports nothing.
void notify_tools_changed(ServerContext& context);

}  // namespace tolvane::core
