// Following a design while it is edited: the watcher's callback keeps the
// schematic files among its notifications and queues them on a change
// channel; the design's watch loop collects each burst of changes until the
// files have been quiet for 600 ms (or 5 s have passed), walks the design
// again, renders the sheets that changed or have no picture, brings the state
// up to date and tells the page through four events:
//   "change-detected"   null, as a burst begins
//   "sheets-updated"    {"sheets", "active_file", "active_path"}, at the end of every cycle
//   "schematic-updated" the active sheet's new SVG text, when it changed
//   "viewer-error"      "Render failed: <error>", once per failed sheet
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "plotwick/sheets.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_platform/file_watcher.hpp"

namespace tolvane::plotwick {

class AppHandle;

// The relevant paths of one watcher notification; never empty.
using ChangeMessage = std::vector<std::filesystem::path>;

// An unbounded first-in first-out queue with one sending and one receiving
// end. It closes when the sending end goes (messages already queued are still
// received first); a send fails once the receiving end has gone.
class ChangeChannel {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<ChangeMessage> queue;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    // Never blocks; false when the receiver has gone.
    bool send(ChangeMessage message);

   private:
    void close();
    std::shared_ptr<Shared> shared_;
  };

  struct Closed {};
  struct TimedOut {};
  using Received = std::variant<ChangeMessage, TimedOut, Closed>;

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver();
    // Waits without a time limit; none once the channel is closed and empty.
    std::optional<ChangeMessage> receive();
    // Waits until the deadline (a steady clock, so a change of the system
    // time neither shortens nor stretches the wait).
    Received receive_until(std::chrono::steady_clock::time_point deadline);

   private:
    void close();
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> open();
};

// A schematic file worth a refresh: extension exactly "kicad_sch", and a
// name that starts neither with "_autosave-" nor with "~" (KiCad's autosave
// and lock files). A name that is not valid text passes the name tests.
bool is_relevant_change(const std::filesystem::path& path);

// The watcher's callback: errors and events other than create, modify and
// remove are dropped; otherwise the relevant paths, when there are any, go on
// the channel (and are dropped when the loop has ended).
void watcher_callback(ChangeChannel::Sender& sender, Result<platform::WatchEvent> notification);

// The folders the watcher of a design watches: the distinct parent folders of
// its sheets' files, in walk order ("." for a bare file name).
std::vector<std::filesystem::path> design_folders(const std::vector<SheetEntry>& sheets);

struct WatchTiming {
  std::chrono::milliseconds quiet{600};
  std::chrono::milliseconds cap{5000};
};

struct LoopContext {
  ChangeChannel::Receiver receiver;
  AppHandle* app = nullptr;
  std::filesystem::path root;  // the design it serves, as opened
  std::string kicad_cli;       // as it was when the loop started
  WatchTiming timing;
};

// The body of a design's loop thread. Returns when the channel closes (its
// watcher was dropped) or the loaded design is no longer its own.
void watch_loop(LoopContext context);

}  // namespace tolvane::plotwick
