// Following a design while its files change: the watcher's callback, the
// change channel and the watch loop with its events.
#include "plotwick/watch.hpp"

#include "plotwick/commands.hpp"
#include "plotwick_support.hpp"

using namespace pw_test;
using namespace tolvane::plotwick;
using tolvane::platform::WatchEvent;
using tolvane::platform::WatchEventKind;

// Each case pairs a path with the expected verdict. The extension is compared with case, so
// top.KICAD_SCH is refused, and it must be the last one, so top.kicad_sch.bak is refused while
// a.b.kicad_sch passes. A bare .kicad_sch has no stem and does not count.
TEST(RelevantChange, OnlySchematicsThatAreNotAutosavesOrLocks) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"/d/top.kicad_sch", true},          {"/d/_autosave-top.kicad_sch", false}, {"/d/~top.kicad_sch", false},
      {"/d/top.KICAD_SCH", false},         {"/d/top.kicad_sch.bak", false},       {"/d/top.kicad_pcb", false},
      {"/d/top.kicad_pro", false},         {"/d/.kicad_sch", false},              {"/d/a.b.kicad_sch", true},
      {"/d/\xff~x.kicad_sch", true},       {"/d/~\xff.kicad_sch", true},  // names that are not text pass
  };
  for (const auto& [path, relevant] : cases) EXPECT_EQ(is_relevant_change(path), relevant) << path;
}

// Feeds the callback by hand, with no real watcher, so the outcome depends on the filter alone.
// The first three calls must send nothing: an error, an event of another kind although its path is
// relevant, and a modify whose two paths are both filtered out. That last one must not turn into
// an empty message.
TEST(WatcherCallback, SendsTheRelevantPathsOfCreateModifyAndRemove) {
  auto [sender, receiver] = ChangeChannel::open();
  watcher_callback(sender, tolvane::fail("watch error"));
  watcher_callback(sender, WatchEvent{WatchEventKind::other, {"/d/top.kicad_sch"}});
  watcher_callback(sender, WatchEvent{WatchEventKind::modify, {"/d/top.kicad_pcb", "/d/~top.kicad_sch"}});
  watcher_callback(sender, WatchEvent{WatchEventKind::modify, {"/d/old.kicad_sch", "/d/x.txt", "/d/new.kicad_sch"}});
  watcher_callback(sender, WatchEvent{WatchEventKind::remove, {"/d/gone.kicad_sch"}});
  watcher_callback(sender, WatchEvent{WatchEventKind::create, {"/d/made.kicad_sch"}});
  // The deadline has already passed, so the loop takes what is queued and then ends at once
  // instead of waiting for more.
  auto deadline = std::chrono::steady_clock::now();
  std::vector<ChangeMessage> got;
  for (;;) {
    auto r = receiver.receive_until(deadline);
    if (!std::holds_alternative<ChangeMessage>(r)) {
      // The sender is still alive here, so an empty queue reads as TimedOut. Closed would mean
      // that the sender had gone.
      EXPECT_TRUE(std::holds_alternative<ChangeChannel::TimedOut>(r));
      break;
    }
    got.push_back(std::get<ChangeMessage>(r));
  }
  // One event gives one message: old and new stay together in their order, and x.txt between them
  // is dropped.
  EXPECT_EQ(got, (std::vector<ChangeMessage>{
                     {"/d/old.kicad_sch", "/d/new.kicad_sch"}, {"/d/gone.kicad_sch"}, {"/d/made.kicad_sch"}}));
}

TEST(ChangeChannelTest, QueuedMessagesOutliveTheSenderAndSendsFailWithoutAReceiver) {
  {
    auto [sender, receiver] = ChangeChannel::open();
    EXPECT_TRUE(sender.send({"/a.kicad_sch"}));
    { auto gone = std::move(sender); }
    // The sender was moved into a scope that has ended, yet the message it had queued is still
    // delivered. The next receive returns nullopt instead of blocking.
    EXPECT_EQ(receiver.receive(), (std::optional<ChangeMessage>{{"/a.kicad_sch"}}));
    EXPECT_EQ(receiver.receive(), std::nullopt);
    // The deadline is an hour away, so a receiver that waited for it although the sender is gone
    // would hang the test.
    EXPECT_TRUE(std::holds_alternative<ChangeChannel::Closed>(
        receiver.receive_until(std::chrono::steady_clock::now() + std::chrono::hours(1))));
  }
  auto [sender, receiver] = ChangeChannel::open();
  { auto gone = std::move(receiver); }
  // With the receiver destroyed, send reports false, which tells a sending thread that nobody
  // listens any more.
  EXPECT_FALSE(sender.send({"/a.kicad_sch"}));
}

namespace {

// Opens a small design through the real watch loop and records the events the app emits. Members
// are destroyed in reverse order, so app_ goes first, while the design folder, the scenario and
// the environment it works with still exist.
class Live : public ::testing::Test {
 protected:
  ViewerEnvironment env_;
  Scenario scenario_;
  tolvane::test::TempDir design_{"plotwick-design"};
  RecordingApp app_;

  fs::path top() { return design_ / "top.kicad_sch"; }
  std::string amp_file() { return (design_ / "sub/amp.kicad_sch").string(); }
  // Builds a root with two children, one of them in a subfolder, so the design spans two folders.
  // The files are written before the design is opened, so they are not changes that the watch has
  // to report.
  void open_design() {
    write_sheet(top(), {{"amp", "sub/amp.kicad_sch"}, {"psu", "psu.kicad_sch"}});
    write_sheet(design_ / "sub" / "amp.kicad_sch", {});
    write_sheet(design_ / "psu.kicad_sch", {});
    auto opened = open_schematic(app_, top().string());
    ASSERT_TRUE(opened) << opened.error().message();
  }
  // After a cycle, enough time for another burst to have started and ended,
  // had anything been left to report.
  void settle() { std::this_thread::sleep_for(1500ms); }
  // Later matches overwrite earlier ones, so this gives the newest payload of that name, or a
  // default Json when no such event came.
  Json last(const std::string& name) {
    Json out;
    for (const auto& e : app_.events())
      if (e.name == name) out = e.payload;
    return out;
  }
};

}  // namespace

TEST_F(Live, ThreeWritesOfOneSaveGiveOneCycle) {
  open_design();
  for (const char* note : {"one", "two", "three"}) write_sheet(top(), {{"amp", "sub/amp.kicad_sch"}, {"psu", "psu.kicad_sch"}}, note);
  ASSERT_TRUE(app_.wait_for("sheets-updated"));
  settle();
  // The list is compared whole, after settle, so a second cycle started by the second or third
  // write would show up as extra names.
  EXPECT_EQ(app_.names(), (std::vector<std::string>{"change-detected", "sheets-updated", "schematic-updated"}));
  Json updated = last("sheets-updated");
  // Checks the order of the keys in the text: the ten characters are the opening brace, the quoted
  // word sheets and the colon.
  EXPECT_EQ(updated.dump().substr(0, 10), "{\"sheets\":");
  EXPECT_EQ(updated["active_file"], top().string());
  EXPECT_EQ(updated["sheets"].size(), 3u);
  EXPECT_NE(last("schematic-updated").get<std::string>().find(file_marker(top())), std::string::npos);
  EXPECT_NE(app_.state().svgs.get()["/"].find(file_marker(top())), std::string::npos);
}

// The root is the active sheet here, so an edit of psu must refresh its stored picture and the
// sheet list without a schematic-updated event.
TEST_F(Live, ASheetOffScreenIsRenderedAgainWithoutReplacingThePicture) {
  open_design();
  const std::string before_amp = app_.state().svgs.get()["/amp/"];
  const std::string before_top = app_.state().svgs.get()["/"];
  write_sheet(design_ / "psu.kicad_sch", {}, "edited");
  ASSERT_TRUE(app_.wait_for("sheets-updated"));
  settle();
  EXPECT_EQ(app_.names(), (std::vector<std::string>{"change-detected", "sheets-updated"}));
  auto svgs = app_.state().svgs.get();
  EXPECT_NE(svgs["/psu/"].find(file_marker(design_ / "psu.kicad_sch")), std::string::npos);
  EXPECT_EQ(svgs["/amp/"], before_amp);  // unchanged sheets keep their pictures
  EXPECT_EQ(svgs["/"], before_top);
}

TEST_F(Live, TheActiveSubSheetRemovedBringsTheRootBackAndNewFoldersAreWatched) {
  open_design();
  ASSERT_TRUE(select_sheet(app_.state(), amp_file()));
  // The new sheet is written before the root refers to it, so the cycle that the root's write
  // starts finds the file in place.
  write_sheet(design_ / "new" / "fan.kicad_sch", {});
  write_sheet(top(), {{"psu", "psu.kicad_sch"}, {"fan", "new/fan.kicad_sch"}});
  ASSERT_TRUE(app_.wait_for("schematic-updated"));
  Json updated = last("sheets-updated");
  EXPECT_EQ(updated["active_file"], top().string());
  EXPECT_EQ(updated["active_path"], "/");
  // The root, psu and fan make three; amp is no longer referred to, although its file still
  // exists.
  EXPECT_EQ(updated["sheets"].size(), 3u);
  EXPECT_EQ(updated["sheets"][2]["name"], "fan");
  EXPECT_NE(last("schematic-updated").get<std::string>().find(file_marker(top())), std::string::npos);

  ViewerState& s = app_.state();
  EXPECT_EQ(s.active_file.get(), top());
  EXPECT_EQ(s.active_path.get(), "/");
  EXPECT_EQ(s.svgs.get().count("/amp/"), 0u);
  EXPECT_EQ(s.svgs.get().count("/fan/"), 1u);
  // The sub folder has left the set because no remaining sheet lies in it, and the folder of fan
  // has joined it.
  EXPECT_EQ(s.watched_folders.get(), (std::set<fs::path>{design_.path(), design_ / "new"}));

  // The new folder is watched: a change there is followed.
  app_.clear_events();
  // The events of the first cycle have been cleared, so the wait below can be met only by a cycle
  // that follows this write.
  write_sheet(design_ / "new" / "fan.kicad_sch", {}, "turned");
  ASSERT_TRUE(app_.wait_for("sheets-updated"));
  EXPECT_NE(s.svgs.get()["/fan/"].find(file_marker(design_ / "new" / "fan.kicad_sch")),
            std::string::npos);
}

TEST_F(Live, FilesThatAreNotSchematicSheetsCauseNothing) {
  open_design();
  for (const char* name : {"_autosave-top.kicad_sch", "~top.kicad_sch", "top.KICAD_SCH", "top.kicad_sch.bak",
                           "top.kicad_pcb", "top.kicad_pro"})
    write_text(design_ / name, "x");
  settle();
  EXPECT_TRUE(app_.events().empty());
  // A real edit at the end shows that the loop was alive all along, so the empty event list above
  // was not the silence of a dead watcher.
  write_sheet(top(), {{"amp", "sub/amp.kicad_sch"}, {"psu", "psu.kicad_sch"}}, "real");
  EXPECT_TRUE(app_.wait_for("sheets-updated"));
}

TEST_F(Live, AnActiveSheetThatFailsReportsAndLosesItsPicture) {
  open_design();
  // Set after the design has opened, so the first render succeeds and a picture of the root exists
  // for the failure to remove.
  scenario_.set(nlohmann::json{{"per_input", {{"top", {{"exit_code", 1}, {"output", "missing"}, {"stderr", "broken"}}}}}});
  write_sheet(top(), {{"amp", "sub/amp.kicad_sch"}, {"psu", "psu.kicad_sch"}}, "broken");
  ASSERT_TRUE(app_.wait_for("viewer-error"));
  // The sheet list is still published; viewer-error takes the place of schematic-updated.
  EXPECT_EQ(app_.names(), (std::vector<std::string>{"change-detected", "sheets-updated", "viewer-error"}));
  EXPECT_EQ(last("viewer-error"), "Render failed: top: " + ran_text() + "broken");
  // The entry is erased, so the outdated picture cannot pass for the current state of the file.
  EXPECT_EQ(app_.state().svgs.get().count("/"), 0u);
}

TEST_F(Live, ACycleThatOutlivesItsDesignPublishesNothing) {
  open_design();
  // Counted before the edit, so that a higher count below proves the cycle has reached its render.
  const std::size_t runs_before = scenario_.runs().size();
  // Three seconds keep the first design's render running while the second design is opened.
  scenario_.set(nlohmann::json{{"per_input", {{"top", {{"delay_ms", 3000}}}}}});
  write_sheet(top(), {{"amp", "sub/amp.kicad_sch"}, {"psu", "psu.kicad_sch"}}, "slow");
  ASSERT_TRUE(app_.wait_for("change-detected"));
  ASSERT_TRUE(eventually([&] { return scenario_.runs().size() > runs_before; }));  // the cycle renders

  tolvane::test::TempDir other{"plotwick-other"};
  write_sheet(other / "board.kicad_sch", {});
  ASSERT_TRUE(open_schematic(app_, (other / "board.kicad_sch").string()));
  // The checks wait for the first design's loop to end; before that, it could still publish
  // something after they had passed.
  ASSERT_TRUE(app_.wait_loops_ended(1));

  // The one event dates from before the switch. The finished render adds none, and the state below
  // holds the second design alone.
  EXPECT_EQ(app_.names(), std::vector<std::string>{"change-detected"});
  ViewerState& s = app_.state();
  EXPECT_EQ(s.root_file.get(), other / "board.kicad_sch");
  EXPECT_EQ(s.sheets.get().size(), 1u);
  EXPECT_EQ(s.svgs.get().size(), 1u);
  EXPECT_EQ(s.active_file.get(), other / "board.kicad_sch");
  EXPECT_EQ(s.watched_folders.get(), std::set<fs::path>{other.path()});
}
