// The command line, the dispatcher and the page's commands.
#include "plotwick/commands.hpp"

#include "plotwick_support.hpp"

#include <cerrno>
#include <set>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/utf8_path.hpp"

using namespace pw_test;
using namespace tolvane::plotwick;

TEST(CommandLine, ArgumentsAreReadLeftToRight) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> startup;
    std::string kicad_cli;
  };
  // In the "-odd" row the option takes "-odd" as its value despite the dash, and reading goes on
  // at "t.kicad_sch", which becomes the startup file. With two files given, or the option given
  // twice, the later one wins.
  const std::vector<Case> cases{
      {{}, std::nullopt, "kicad-cli"},
      {{"a.kicad_sch", "b.kicad_sch"}, "b.kicad_sch", "kicad-cli"},
      {{"--verbose", "top.kicad_sch"}, "top.kicad_sch", "kicad-cli"},
      {{"-x", "word"}, "word", "kicad-cli"},  // other options take no value
      {{"top.kicad_sch", "--kicad-cli"}, "top.kicad_sch", "kicad-cli"},
      {{"--kicad-cli", "/opt/k/kicad-cli", "--kicad-cli"}, std::nullopt, "kicad-cli"},  // dropped again
      {{"--kicad-cli", ""}, std::nullopt, "kicad-cli"},
      {{"--kicad-cli", "-odd", "t.kicad_sch"}, "t.kicad_sch", "-odd"},
      {{"--kicad-cli", "/a", "--kicad-cli", "/b"}, std::nullopt, "/b"},
      {{""}, "", "kicad-cli"},
  };
  // With PATH naming a folder that is not there, a kicad-cli on the machine's own PATH cannot
  // replace the expected fallback name.
  tolvane::test::ScopedEnv no_path("PATH", "/nonexistent");
  for (const auto& c : cases) {
    CommandLine line = parse_command_line(c.args);
    EXPECT_EQ(line.startup_file, c.startup) << ::testing::PrintToString(c.args);
    EXPECT_EQ(choose_kicad_cli(line.kicad_cli), c.kicad_cli) << ::testing::PrintToString(c.args);
  }
  // Help anywhere, except as the value of --kicad-cli.
  const std::vector<std::pair<std::vector<std::string>, bool>> help{
      {{"--help"}, true}, {{"top.kicad_sch", "-h"}, true}, {{"--kicad-cli", "--help"}, false}, {{"-help"}, false}};
  // In the third row "--help" is used up as the value of --kicad-cli. "-help" matches neither
  // spelling and is passed over like other unknown options.
  for (const auto& [args, wanted] : help)
    EXPECT_EQ(parse_command_line(args).help, wanted) << ::testing::PrintToString(args);
  // Making the state only remembers the startup file. No root file is set and no sheets are listed
  // until a design is opened.
  auto state = make_viewer_state(parse_command_line({"--kicad-cli", "/k/kicad-cli", "top.kicad_sch"}));
  EXPECT_EQ(state->kicad_cli.get(), "/k/kicad-cli");
  EXPECT_EQ(state->startup_file.get(), "top.kicad_sch");
  EXPECT_FALSE(state->root_file.get());
  EXPECT_TRUE(state->sheets.get().empty());
}

// The first request hands the startup file over, so a page that asks again gets null, as does a
// viewer started without one.
TEST(StartupFile, AnsweredOnceThenNull) {
  RecordingApp app(standin(), "");
  EXPECT_EQ(dispatch_viewer_command(app, "get_startup_file", Json::object())->dump(), "\"\"");
  EXPECT_EQ(dispatch_viewer_command(app, "get_startup_file", Json::object())->dump(), "null");
  RecordingApp none;
  EXPECT_EQ(get_startup_file(none.state()).dump(), "null");
}

TEST(Dispatch, UnknownCommandsAndBadArgumentsAreRefusedBeforeAnyHandler) {
  RecordingApp app;
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // A null value counts as present but of the wrong type, while null in place of the whole
  // argument object counts as an object without members. The last two rows need no arguments, so
  // they get as far as the missing design.
  const std::vector<Case> cases{
      {"open_schematics", Json::object(), "unknown command 'open_schematics'"},
      {"open_schematic", Json::object(), "command open_schematic: missing argument 'path'"},
      {"open_schematic", Json{{"path", 3}}, "command open_schematic: argument 'path' must be a string"},
      {"select_sheet", nullptr, "command select_sheet: missing argument 'file'"},
      {"select_sheet", Json{{"file", nullptr}}, "command select_sheet: argument 'file' must be a string"},
      {"select_sheet", Json{{"file", "a.kicad_sch"}, {"path", 1}}, "command select_sheet: argument 'path' must be a string"},
      {"refresh", Json::object(), "No schematic loaded"},
      {"open_in_kicad", Json::object(), "No schematic loaded"},
  };
  for (const auto& c : cases) {
    auto answer = dispatch_viewer_command(app, c.command, c.args);
    ASSERT_FALSE(answer) << c.command;
    EXPECT_EQ(answer.error().message(), c.error);
  }
  // Opening a design titles the window, so an empty list shows that none of the refused commands
  // got that far.
  EXPECT_TRUE(app.titles().empty());
}

namespace {

// Gives each test a design of its own: three sheets in two folders, with amp in a subfolder so
// that relative names and a second watched folder come into play.
class Commands : public ::testing::Test {
 protected:
  ViewerEnvironment env_;
  tolvane::test::TempDir design_{"plotwick-design"};
  fs::path top() { return design_ / "top.kicad_sch"; }
  fs::path amp() { return design_ / "sub" / "amp.kicad_sch"; }
  // Sheets are matched by their exact text. The walk joins the folder with the name as the parent
  // sheet writes it, "sub/amp.kicad_sch", and this does the same.
  std::string amp_file() { return (design_ / "sub/amp.kicad_sch").string(); }  // as the walk spells it
  // The walk lists these as "/", "/amp/" and "/psu/", in that order. The tests below rely on the
  // count of three and on those paths.
  void write_design() {
    write_sheet(top(), {{"amp", "sub/amp.kicad_sch"}, {"psu", "psu.kicad_sch"}});
    write_sheet(amp(), {});
    write_sheet(design_ / "psu.kicad_sch", {});
  }
};

}  // namespace

TEST_F(Commands, OpenSchematicAnswersInKeyOrderTitlesTheWindowAndStoresTheDesign) {
  Scenario scenario;
  write_design();
  RecordingApp app;
  auto answer = dispatch_viewer_command(app, "open_schematic", Json{{"path", top().string()}});
  ASSERT_TRUE(answer) << answer.error().message();
  std::vector<std::string> keys;
  // The keys are collected by iteration because their order is part of the answer. A container
  // that sorted its keys would put "active_file" first.
  for (const auto& [k, v] : answer->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"svg", "sheets", "active_file", "active_path", "render_errors"}));
  EXPECT_NE((*answer)["svg"].get<std::string>().find(file_marker(top())), std::string::npos);
  EXPECT_EQ((*answer)["active_file"], top().string());
  EXPECT_EQ((*answer)["active_path"], "/");
  // The page on screen must be named with the same text as its entry in the list, since
  // select_sheet compares such names as they are.
  EXPECT_EQ((*answer)["sheets"][0]["file"], (*answer)["active_file"]);
  EXPECT_EQ((*answer)["sheets"].size(), 3u);
  EXPECT_EQ((*answer)["render_errors"], Json::array());
  EXPECT_EQ(app.titles(), std::vector<std::string>{"top.kicad_sch — Plotwick"});

  ViewerState& s = app.state();
  EXPECT_EQ(s.root_file.get(), top());
  EXPECT_EQ(s.active_file.get(), top());
  EXPECT_EQ(s.svgs.get().size(), 3u);
  // Three sheets but two folders: top and psu share the design's own folder, which is watched
  // once.
  EXPECT_EQ(s.watched_folders.get(), (std::set<fs::path>{design_.path(), design_ / "sub"}));
  EXPECT_TRUE(s.watcher.with([](auto& w) { return w != nullptr; }));
}

TEST_F(Commands, OpenSchematicFailuresLeaveTheLoadedDesignAlone) {
  write_design();
  RecordingApp app;
  {
    // This scenario lasts only for the block, so the design opens successfully before the failing
    // one below takes over.
    Scenario ok;
    ASSERT_TRUE(open_schematic(app, top().string()));
  }
  // A file that is not there is refused with a message of its own, without any word of a render.
  auto missing = open_schematic(app, (design_ / "nope.kicad_sch").string());
  EXPECT_EQ(missing.error().message(), "File not found: " + (design_ / "nope.kicad_sch").string());

  // The run fails: every page's render error, joined.
  Scenario failing(nlohmann::json{{"exit_code", 1}, {"output", "missing"}, {"stderr", "boom"}});
  // This design has two pages, its root and amp. One failed run leaves both without a picture, so
  // the message names each of them in the walk's order, joined with "; ".
  write_sheet(design_ / "other.kicad_sch", {{"amp", "sub/amp.kicad_sch"}});
  auto failed = open_schematic(app, (design_ / "other.kicad_sch").string());
  EXPECT_EQ(failed.error().message(),
            "Failed to render root schematic: other: " + ran_text() + "boom; amp: " + ran_text() + "boom");
  // Here the program itself cannot be started, so the message carries the system's error instead
  // of what a run wrote.
  RecordingApp no_cli((design_ / "missing-cli").string());
  EXPECT_EQ(open_schematic(no_cli, amp().string()).error().message(),
            "Failed to render root schematic: amp: Failed to run kicad-cli (" + (design_ / "missing-cli").string() +
                "): No such file or directory (os error 2)");

  // Three opens failed after the first one succeeded. One title, the old root and its three sheets
  // show that none of them touched the stored design.
  EXPECT_EQ(app.titles().size(), 1u);
  EXPECT_EQ(app.state().root_file.get(), top());
  EXPECT_EQ(app.state().sheets.get().size(), 3u);
}

// A page kicad-cli did not draw (its run failed after drawing the others).
TEST_F(Commands, ASubSheetThatFailsIsReportedAndCannotBeSelected) {
  write_design();
  const std::string psu_picture = "<svg " + file_marker(design_ / "psu.kicad_sch") + "/>";
  // The run ends with code 2 yet leaves pictures for the root and psu. The pages are judged one by
  // one: amp alone gets the run's error, and the design still opens with all three sheets listed.
  Scenario scenario(nlohmann::json{{"exit_code", 2},
                                   {"stderr", "bad amp\n"},
                                   {"files", {{"{stem}.svg", "<svg " + file_marker(top()) + "/>"}, {"top-psu.svg", psu_picture}}}});
  RecordingApp app;
  auto opened = open_schematic(app, top().string());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->render_errors, std::vector<std::string>{"amp: " + ran_text() + "bad amp\n"});
  EXPECT_EQ(opened->sheets.size(), 3u);

  // The sheet is known but has no picture, which gives a different message from an unknown sheet.
  // The refusal must leave the page on screen as it was, which the next check confirms.
  EXPECT_EQ(select_sheet(app.state(), amp_file()).error().message(), "This sheet failed to render — see the earlier error");
  EXPECT_EQ(app.state().active_file.get(), top());
  const std::string psu = (design_ / "psu.kicad_sch").string();
  // Only the file is given here; the stored sheet path "/psu/" is found from the list.
  auto shown = select_sheet(app.state(), psu);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, psu_picture);
  EXPECT_EQ(app.state().active_file.get(), fs::path(psu));
  EXPECT_EQ(app.state().active_path.get(), "/psu/");
  // Another spelling of a loaded sheet is not that sheet, nor is a sheet
  // path it does not have.
  EXPECT_EQ(select_sheet(app.state(), amp().string() + "/").error().message(),
            "'" + amp().string() + "/' is not a known sheet in the current design");
  EXPECT_EQ(select_sheet(app.state(), psu, "/amp/").error().message(),
            "'" + psu + "' at '/amp/' is not a known sheet in the current design");
  // Without a loaded design the list of sheets is empty, so the same file is now unknown.
  RecordingApp fresh;
  EXPECT_EQ(select_sheet(fresh.state(), psu).error().message(), "'" + psu + "' is not a known sheet in the current design");
}

// A sheet file placed twice: each page is its own instance's, selected by
// its sheet path; without a path, the file's first.
TEST_F(Commands, EachInstanceOfASheetIsItsOwnPage) {
  Scenario scenario;
  // One file under two names gives three pages but only two files. The name in the parent sheet is
  // what tells the instances apart, as "/left/" and "/right/".
  write_sheet(top(), {{"left", "sub/amp.kicad_sch"}, {"right", "sub/amp.kicad_sch"}});
  write_sheet(amp(), {});
  RecordingApp app;
  auto opened = dispatch_viewer_command(app, "open_schematic", Json{{"path", top().string()}});
  ASSERT_TRUE(opened) << opened.error().message();
  // Index 0 is the root and index 1 is "/left/", so the second instance stands at index 2.
  EXPECT_EQ((*opened)["sheets"][2]["path"], "/right/");
  // Without its watcher the design gets no live cycle that could replace pictures while the test
  // compares them.
  app.state().watcher.set(nullptr);
  auto right = dispatch_viewer_command(app, "select_sheet", Json{{"file", amp_file()}, {"path", "/right/"}});
  ASSERT_TRUE(right) << right.error().message();
  EXPECT_NE(right->get<std::string>().find("data-sheet-path=\"/right/\""), std::string::npos);
  EXPECT_EQ(app.state().active_path.get(), "/right/");
  // Refresh takes no argument: it must draw the instance on screen, which the file name alone
  // could not settle because "/left/" uses the same file.
  auto again = refresh(app.state());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->find("data-sheet-path=\"/right/\""), std::string::npos);
  // Leaving the path out goes back to the first instance, even though "/right/" was on screen just
  // before.
  auto first = select_sheet(app.state(), amp_file());
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("data-sheet-path=\"/left/\""), std::string::npos);
}

TEST_F(Commands, RefreshRendersTheSheetOnScreenAgain) {
  Scenario scenario;
  write_design();
  RecordingApp app;
  ASSERT_TRUE(open_schematic(app, top().string()));
  app.state().watcher.set(nullptr);  // no live cycle: this test edits the files itself
  const std::string psu = (design_ / "psu.kicad_sch").string();
  ASSERT_TRUE(select_sheet(app.state(), psu));
  // The file is changed after the design was opened, so the refresh has something new to read for
  // the page on screen.
  write_sheet(design_ / "psu.kicad_sch", {}, "edited");
  auto fresh = refresh(app.state());
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_NE(fresh->find(file_marker(design_ / "psu.kicad_sch")), std::string::npos);
  // The picture returned must also be the one stored under the page's sheet path, or selecting the
  // sheet later would show the old one.
  EXPECT_EQ(app.state().svgs.get()["/psu/"], *fresh);
  // Drawn from the root of the private copy, as the page of its instance.
  auto last = scenario.runs().back();
  // Each recorded run is its list of arguments: the fifth is the output folder and the last is the
  // input. The input is the root sheet even though psu is on screen.
  EXPECT_EQ(fs::path(last[4]).filename(), "out");
  EXPECT_EQ(fs::path(last.back()).filename(), "top.kicad_sch");
  EXPECT_EQ(fs::path(last.back()).parent_path().filename(), "src");

  // The run fails: the export's own text, and the old picture stays.
  Scenario failing(nlohmann::json{{"exit_code", 3}, {"output", "missing"}, {"stderr", "Failed to load schematic file\n"}});
  // The message starts with the page's name, without the words that a failed opening puts in
  // front. The stored picture is compared with the earlier one to show that the failure did not
  // remove it.
  EXPECT_EQ(refresh(app.state()).error().message(), "psu: " + ran_text() + "Failed to load schematic file\n");
  EXPECT_EQ(app.state().svgs.get()["/psu/"], *fresh);
}

TEST_F(Commands, ARefreshThatOutlivesItsDesignKeepsNothing) {
  Scenario scenario;
  write_design();
  write_sheet(design_ / "b" / "second.kicad_sch", {});
  RecordingApp app;
  ASSERT_TRUE(open_schematic(app, top().string()));
  // Runs on "top" now take three seconds, while the second design's input is not slowed. That
  // keeps the refresh under way while the other design is opened.
  scenario.set(nlohmann::json{{"per_input", {{"top", {{"delay_ms", 3000}}}}}});
  std::optional<tolvane::Result<std::string>> slow;
  // The thread writes its answer into slow by reference, so slow may be read only after the join.
  std::thread refreshing([&] { slow = refresh(app.state()); });
  // Waiting for the second recorded run makes sure that the refresh has begun on the first design
  // before the second one is opened.
  ASSERT_TRUE(eventually([&] { return scenario.runs().size() >= 2; }));  // the open, then this run
  ASSERT_TRUE(open_schematic(app, (design_ / "b" / "second.kicad_sch").string()));
  refreshing.join();
  EXPECT_EQ(slow->error().message(), "'" + top().string() + "' is no longer part of the loaded design");
  EXPECT_EQ(app.state().svgs.get().count("/"), 1u);  // the second design's root page, not the old one
  // The first design had three pages; a single picture shows that none of them stayed or came back
  // with the late refresh.
  EXPECT_EQ(app.state().svgs.get().size(), 1u);
}

namespace {

// A `kicad` on PATH that writes its arguments down.
struct FakeKicad {
  // Declared before path on purpose: members are initialised in this order, and the new PATH is
  // built from this folder.
  tolvane::test::TempDir bin{"plotwick-kicad"};
  tolvane::test::ScopedEnv path;
  // The fake's folder comes first, so its kicad is found before an installed one. The system
  // folders stay on PATH because the script itself needs dirname and mv.
  FakeKicad() : path("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str()) {
    // The script writes to args.tmp and renames it when done, so whoever waits for args never
    // reads a half-written list.
    write_text(bin / "kicad",
               "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$(dirname \"$0\")/args.tmp\"\n"
               "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args\"\n");
    // The script has to be executable, or it could not be started as a program.
    fs::permissions(bin / "kicad", fs::perms::owner_all);
  }
  // The arguments of its run: the count first, then each one.
  std::string args() {
    // The program runs on its own after the command has answered, so its file is awaited before it
    // is read. For one argument the text is "1", a line break, the path and another line break.
    eventually([&] { return fs::exists(bin / "args"); });
    return read_text(bin / "args");
  }
};

}  // namespace

TEST_F(Commands, OpenInKicadOpensTheProjectUnlessKicadHoldsIt) {
  Scenario scenario;
  write_design();
  RecordingApp app;
  ASSERT_TRUE(open_schematic(app, top().string()));
  // The amp sheet is put on screen first, so that opening the project instead shows that the
  // project takes precedence over the current sheet.
  ASSERT_TRUE(select_sheet(app.state(), amp_file()));
  write_text(design_ / "top.kicad_pro", "{}\n");
  write_text(design_ / "~top.kicad_sch.lck", "");  // the root sheet's lock does not stand in the way
  {
    FakeKicad kicad;
    auto answer = dispatch_viewer_command(app, "open_in_kicad", Json::object());
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->dump(), "null");
    // The leading 1 shows that the project path arrived as a single argument and that nothing else
    // was passed.
    EXPECT_EQ(kicad.args(), "1\n" + (design_ / "top.kicad_pro").string() + "\n");
  }
  {
    FakeKicad kicad;
    // A lock file is named after the file it guards: "~", the file's name, then ".lck", in the
    // same folder.
    write_text(design_ / "~top.kicad_pro.lck", "");
    EXPECT_EQ(open_in_kicad(app.state()).error().message(),
              "'top.kicad_pro' is already open in another KiCAD window — switch to that window instead of opening a "
              "new one.");
    // A kicad started by mistake would write its file a little later, so the test waits before
    // checking that there is none.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(kicad.bin / "args"));
  }
  // Without a project: the sheet on screen, with its own lock file tested.
  fs::remove(design_ / "top.kicad_pro");
  {
    FakeKicad kicad;
    // The lock now lies in amp's own folder, not in the root's. Once it is removed, the same call
    // starts kicad with the sheet itself.
    write_text(design_ / "sub" / "~amp.kicad_sch.lck", "");
    EXPECT_EQ(open_in_kicad(app.state()).error().message(),
              "'amp.kicad_sch' is already open in another KiCAD window — switch to that window instead of opening a "
              "new one.");
    fs::remove(design_ / "sub" / "~amp.kicad_sch.lck");
    ASSERT_TRUE(open_in_kicad(app.state()));
    EXPECT_EQ(kicad.args(), "1\n" + amp_file() + "\n");
  }
  // With no kicad to be found on PATH, the launch fails and the system's own error text is passed
  // on.
  tolvane::test::ScopedEnv no_kicad("PATH", "/nonexistent");
  EXPECT_EQ(open_in_kicad(app.state()).error().message(), "Failed to launch KiCAD: No such file or directory (os error 2)");
}

TEST_F(Commands, ShuttingDownStopsTheWatcherAndRemovesTheTemporaryFolder) {
  Scenario scenario;
  write_design();
  RecordingApp app;
  ASSERT_TRUE(open_schematic(app, top().string()));
  // The folder must exist beforehand, or its absence after the shutdown would prove nothing.
  ASSERT_TRUE(fs::is_directory(viewer_temp_dir()));
  shut_down_viewer(app.state());
  EXPECT_FALSE(fs::exists(viewer_temp_dir()));
  EXPECT_TRUE(app.wait_loops_ended(1));  // the design's loop ends with its watcher
  EXPECT_TRUE(app.state().watcher.with([](auto& w) { return w == nullptr; }));
}

namespace {
// A KiCad installation tree that exists only for the file system's
// questions: the folders and programs of a standard Windows install.
class InstallTree final : public tolvane::platform::FileSystem {
 public:
  std::set<fs::path> folders, files;
  // Enters the program and each folder above it, stopping below the drive's root, which is its own
  // parent. "/KiCad/10.0/bin/kicad" adds "/KiCad/10.0/bin", "/KiCad/10.0" and "/KiCad".
  void add_program(const fs::path& program) {
    files.insert(program);
    for (fs::path p = program.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path()) folders.insert(p);
  }
  // Answers from the two sets alone; a path in neither is reported as not existing, whatever the
  // real disk holds.
  tolvane::platform::SysResult<tolvane::platform::FileInfo> path_info(const fs::path& p) override {
    tolvane::platform::FileInfo info;
    if (folders.contains(p)) info.kind = tolvane::platform::FileKind::directory;
    else if (files.contains(p)) info.kind = tolvane::platform::FileKind::regular;
    else return std::unexpected(ENOENT);
    return info;
  }
};
}  // namespace

// Started alone on a standard install, where neither kicad-cli nor kicad is
// on PATH, plotwick finds both in KiCad's own folders, as tolvane does.
TEST(KicadSearch, KicadCliAndKicadAreFoundInTheInstallFolders) {
  tolvane::test::ScopedEnv no_path("PATH", "/nonexistent");
  using tolvane::platform::program_file_name;
#ifdef _WIN32
  const fs::path drive = tolvane::platform::utf8_path("C:\\");
#else
  const fs::path drive = "/";
#endif
  const fs::path program_files = drive / "Program Files" / "KiCad";
  const fs::path own = drive / "KiCad";
  InstallTree tree;
  tree.add_program(program_files / "9.0" / "bin" / program_file_name("kicad-cli"));
  tree.add_program(program_files / "9.0" / "bin" / program_file_name("kicad"));
  tree.add_program(own / "10.0" / "bin" / program_file_name("kicad-cli"));
  tree.add_program(own / "10.0" / "bin" / program_file_name("kicad"));
  // From here to the end of the test, file system questions go to the tree, so a KiCad installed
  // on the machine cannot affect the results.
  tolvane::platform::ScopedFileSystem installed(tree);
  // Program Files stands first in both lists, yet it holds only 9.0. That 10.0 is still found
  // first shows that the version counts before the order of the folders.
  const tolvane::core::InstallSearch search{nullptr, {program_files, own}, {program_files, own}};
  const auto roots = tolvane::core::discover_kicad_install(search);

  // Every 10.0 folder comes before any 9.0 one.
  const fs::path cli = own / "10.0" / "bin" / program_file_name("kicad-cli");
  EXPECT_EQ(choose_kicad_cli(std::nullopt, roots), tolvane::platform::path_bytes(cli));
  EXPECT_EQ(choose_kicad_cli(std::string(), roots), tolvane::platform::path_bytes(cli));
  EXPECT_EQ(choose_kicad_cli(std::string("/given/kicad-cli"), roots), "/given/kicad-cli");
  // Without any install folders and with nothing on PATH, the bare name is left.
  EXPECT_EQ(choose_kicad_cli(std::nullopt, {}), "kicad-cli");

  // KiCad beside the kicad-cli that renders, else the first installed one.
  EXPECT_EQ(kicad_program(tolvane::platform::path_bytes(cli), roots), own / "10.0" / "bin" / program_file_name("kicad"));
  const fs::path nine_cli = program_files / "9.0" / "bin" / program_file_name("kicad-cli");
  // The kicad in the same 9.0 folder is preferred to the newer 10.0 one, so the design opens in
  // the version that also draws it.
  EXPECT_EQ(kicad_program(tolvane::platform::path_bytes(nine_cli), roots),
            program_files / "9.0" / "bin" / program_file_name("kicad"));
  // A bare program name has no folder to look beside, so the first installed kicad is taken, and
  // without install folders only the name "kicad" remains.
  EXPECT_EQ(kicad_program("kicad-cli", roots), own / "10.0" / "bin" / program_file_name("kicad"));
  EXPECT_EQ(kicad_program("kicad-cli", {}), fs::path("kicad"));
}
