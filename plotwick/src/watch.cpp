/*
 * Carries file changes from the folder watcher to a loop that renders the design again. The
 * watcher's callback keeps the schematic files of a notification and sends them through a channel,
 * whose two ends share one locked queue. The loop gathers a burst of messages, walks the hierarchy
 * anew and renders what needs it. It then stores sheets, pictures and watched folders and tells
 * the page, all under the publication lock. It ends when the sending end closes or when its design
 * is no longer the loaded one.
 */
#include <nlohmann/json.hpp>

#include "plotwick/app.hpp"
#include "plotwick/state.hpp"
#include "plotwick/watch.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/path_text.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace tolvane::plotwick {

// ---- the change channel ----

std::pair<ChangeChannel::Sender, ChangeChannel::Receiver> ChangeChannel::open() {
  auto shared = std::make_shared<Shared>();
  return {Sender(shared), Receiver(shared)};
}

ChangeChannel::Sender::~Sender() { close(); }
ChangeChannel::Sender& ChangeChannel::Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

void ChangeChannel::Sender::close() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->sender_gone = true;
  }
  // shared_ is still held here, so the condition variable outlives the call even if the receiver
  // has gone.
  shared_->ready.notify_all();
  shared_.reset();
}

// False means that nobody will read the message: this end is closed or the receiver is gone. The
// flag is tested under the lock that guards the queue, so nothing is queued after the receiver has
// cleared it.
bool ChangeChannel::Sender::send(ChangeMessage message) {
  if (!shared_) return false;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->receiver_gone) return false;
    shared_->queue.push_back(std::move(message));
  }
  shared_->ready.notify_one();
  return true;
}

ChangeChannel::Receiver::~Receiver() { close(); }
ChangeChannel::Receiver& ChangeChannel::Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    close();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

void ChangeChannel::Receiver::close() {
  if (!shared_) return;
  // The guard still has to unlock the mutex inside the shared state, so shared_ is not reset here.
  std::lock_guard lock(shared_->mutex);
  shared_->receiver_gone = true;
  shared_->queue.clear();
}

// With the sender gone, queued messages are still handed out first, and nullopt follows once the
// queue is empty.
std::optional<ChangeMessage> ChangeChannel::Receiver::receive() {
  if (!shared_) return std::nullopt;
  std::unique_lock lock(shared_->mutex);
  shared_->ready.wait(lock, [&] { return !shared_->queue.empty() || shared_->sender_gone; });
  if (shared_->queue.empty()) return std::nullopt;
  ChangeMessage m = std::move(shared_->queue.front());
  shared_->queue.pop_front();
  return m;
}

// The same order with a time limit: a queued message wins over Closed, and TimedOut means that the
// sender is still there but nothing arrived by the deadline.
ChangeChannel::Received ChangeChannel::Receiver::receive_until(Clock::time_point deadline) {
  if (!shared_) return Closed{};
  std::unique_lock lock(shared_->mutex);
  if (!shared_->ready.wait_until(lock, deadline, [&] { return !shared_->queue.empty() || shared_->sender_gone; }))
    return TimedOut{};
  if (shared_->queue.empty()) return Closed{};
  ChangeMessage m = std::move(shared_->queue.front());
  shared_->queue.pop_front();
  return m;
}

// ---- the watcher's callback ----

bool is_relevant_change(const fs::path& path) {
  // Only the last extension counts, so a lock file such as "~top.kicad_sch.lck" is already out
  // here.
  if (path.extension() != ".kicad_sch") return false;
  const std::string name = path.filename().native();
  // A name that is not UTF-8 counts as a change without the prefix test.
  if (!text::is_valid_utf8(name)) return true;
  return !name.starts_with("_autosave-") && !name.starts_with("~");
}

void watcher_callback(ChangeChannel::Sender& sender, Result<platform::WatchEvent> notification) {
  if (!notification) return;
  using Kind = platform::WatchEventKind;
  if (notification->kind != Kind::create && notification->kind != Kind::modify && notification->kind != Kind::remove)
    return;
  ChangeMessage message;
  for (auto& p : notification->paths)
    if (is_relevant_change(p)) message.push_back(std::move(p));
  if (message.empty()) return;
  (void)sender.send(std::move(message));
}

// Gives each folder once, in the order the walk meets it: "/d/top.kicad_sch",
// "/d/sub/amp.kicad_sch" and "/d/psu.kicad_sch" give "/d" and "/d/sub".
std::vector<fs::path> design_folders(const std::vector<SheetEntry>& sheets) {
  std::vector<fs::path> folders;
  std::set<fs::path> seen;
  for (const auto& s : sheets) {
    fs::path file(s.file);
    if (!file.has_filename()) continue;
    fs::path folder = file.parent_path();
    // A bare file name lives in the working folder, which is watched as ".".
    if (folder.empty()) folder = ".";
    if (seen.insert(folder).second) folders.push_back(std::move(folder));
  }
  return folders;
}

// ---- the loop ----

namespace {

bool is_own_design(ViewerState& state, const fs::path& root) {
  auto loaded = state.root_file.get();
  return loaded && sexp::path_components_equal(*loaded, root);
}

// Both must match, as one file can be placed under several sheet paths.
bool page_listed(const std::vector<SheetEntry>& sheets, const std::string& file, const std::string& path) {
  for (const auto& s : sheets)
    if (s.file == file && s.path == path) return true;
  return false;
}

// Watches the wanted folders that are not watched yet and lets go of the
// others. Failures are ignored: the set still becomes the wanted one, so a
// folder that failed is not tried again until the wanted set changes.
void update_watched_folders(ViewerState& state, const std::vector<fs::path>& wanted_list) {
  std::set<fs::path> wanted(wanted_list.begin(), wanted_list.end());
  state.watcher.with([&](std::unique_ptr<platform::FileWatcher>& watcher) {
    if (!watcher) return;
    state.watched_folders.with([&](std::set<fs::path>& watched) {
      for (const auto& f : wanted_list)
        if (!watched.contains(f)) (void)watcher->watch(f);
      for (const auto& f : watched)
        if (!wanted.contains(f)) (void)watcher->unwatch(f);
      // Replaced last, because both loops compare against what was watched before.
      watched = wanted;
    });
  });
}

// One refresh cycle after a complete burst; false when the loop is to end.
bool refresh_cycle(LoopContext& ctx, const ChangeSet& changes) {
  ViewerState& state = ctx.app->state();
  if (!is_own_design(state, ctx.root)) return false;

  std::vector<SheetEntry> sheets = walk_sheet_tree(ctx.root);
  const SvgMap old_svgs = state.svgs.get();
  const std::set<std::string> chosen = sheets_to_rerender(sheets, changes, old_svgs);
  RenderBatch batch = render_all_sheets(ctx.kicad_cli, ctx.root, sheets, chosen);

  SvgMap svgs;
  // Built from the new sheets, so pages that left the design lose their pictures. If only amp
  // changed and its render fails, "/" and "/psu/" keep their old pictures and "/amp/" has none.
  for (const auto& s : sheets) {
    if (auto it = batch.svgs.find(s.path); it != batch.svgs.end()) svgs[s.path] = it->second;
    else if (chosen.contains(s.file)) continue;  // it failed: no picture until it renders
    else if (auto old = old_svgs.find(s.path); old != old_svgs.end()) svgs[s.path] = old->second;
  }

  std::lock_guard publishing(state.publication);
  // Checked again after rendering, which can take long: a design opened
  // meanwhile must not receive this one's sheets, pictures or events.
  if (!is_own_design(state, ctx.root)) return false;

  bool active_changed = false;
  std::string active_path = state.active_path.get();
  std::string active = state.active_file.with([&](std::optional<fs::path>& current) {
    if (!current || !page_listed(sheets, platform::path_bytes(*current), active_path)) {
      // The page on screen went: the root's page takes its place.
      active_changed =
          !current || platform::path_bytes(*current) != platform::path_bytes(ctx.root) || active_path != "/";
      current = ctx.root;
      active_path = "/";
    }
    return platform::path_bytes(*current);
  });
  state.active_path.set(active_path);

  update_watched_folders(state, design_folders(sheets));
  state.sheets.set(sheets);
  state.svgs.set(svgs);

  Json payload = Json::object();
  payload["sheets"] = sheet_list_json(sheets);
  payload["active_file"] = active;
  payload["active_path"] = active_path;
  ctx.app->emit("sheets-updated", payload);
  auto picture = svgs.find(active_path);
  // A picture that was not drawn again is not sent again: saving psu while amp is on screen
  // updates the list only. A page that failed has no entry in svgs, so only its error goes out.
  if (picture != svgs.end() && (active_changed || chosen.contains(active)))
    ctx.app->emit("schematic-updated", Json(picture->second));
  for (const auto& e : batch.errors) ctx.app->emit("viewer-error", Json("Render failed: " + e));
  return true;
}

}  // namespace

void watch_loop(LoopContext ctx) {
  for (;;) {
    auto first = ctx.receiver.receive();
    if (!first) return;
    ctx.app->emit("change-detected", Json(nullptr));
    ChangeSet changes;
    add_changed_paths(changes, *first);
    const auto start = Clock::now();
    for (;;) {
      // A burst ends after a quiet spell or once it has lasted as long as the cap. With quiet at
      // 200 ms and the cap at 1 s, say, a save every 100 ms leaves no quiet spell, and the cap
      // ends the burst after about 1 s.
      if (Clock::now() - start >= ctx.timing.cap) break;
      auto next = ctx.receiver.receive_until(Clock::now() + ctx.timing.quiet);
      // The sender closed while the burst was being gathered; its changes are dropped without a
      // refresh.
      if (std::holds_alternative<ChangeChannel::Closed>(next)) return;
      if (std::holds_alternative<ChangeChannel::TimedOut>(next)) break;
      add_changed_paths(changes, std::get<ChangeMessage>(next));
    }
    if (!refresh_cycle(ctx, changes)) return;
  }
}

}  // namespace tolvane::plotwick
