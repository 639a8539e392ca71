// The viewer program with its real window, on the X display the test runs
// under (ctest runs this program inside xvfb-run). Each test starts
// build/bin/plotwick with the kicad-cli stand-in, finds its window, reads its
// title, takes screenshots of the display and closes the window as a user
// would. Without a display the window tests are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../plotwick_support.hpp"
#include "x_display.hpp"
#include "tolvane_platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pw_test::content_hash;
using tolvane::test::read_text;
using tolvane::test::write_text;

// The path is fixed when the test is compiled, through a macro given by the build.
constexpr const char* kProgram = PLOTWICK_PROGRAM;

// Channels run from 0 to 255 but are kept as int, so that subtracting two of them can go below
// zero without wrapping.
struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The largest difference in a single channel, not a sum: {26, 26, 46} and {30, 26, 40} are 6
// apart.
int distance(Rgb a, Rgb b) { return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)}); }

// The colour the stand-in fills a sheet with: the low 24 bits of the hash of
// the sheet file's bytes.
Rgb marker_colour(const std::string& sheet_bytes) {
  // The hash is read as one hexadecimal number, of which the last six digits count: a hash ending
  // in 3366cc gives {51, 102, 204}.
  unsigned long long h = std::stoull(content_hash(sheet_bytes), nullptr, 16);
  return {static_cast<int>((h >> 16) & 0xff), static_cast<int>((h >> 8) & 0xff), static_cast<int>(h & 0xff)};
}

// The same colour as the dark look shows it: the page draws sheets through
// "invert(0.85) hue-rotate(180deg)".
Rgb dark_look(Rgb c) {
  // Inverting by 0.85 maps 0 to 0.85 and 255 to 0.15, so the result never reaches full black or
  // white. The weights below then turn the hue by half a circle; each row adds up to 1, so greys
  // stay grey. Traced for {51, 102, 204}: the inverted values are 0.71, 0.57 and 0.29, and the
  // result is {115, 150, 222}.
  auto inv = [](int v) { return 0.85 + (v / 255.0) * (1 - 2 * 0.85); };
  double r = inv(c.r), g = inv(c.g), b = inv(c.b);
  // The hue turn can leave the range from 0 to 1, so values are clamped before rounding. For {0,
  // 255, 255} the red sum is about -0.25 and becomes 0.
  auto out = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return {out(-0.574 * r + 1.430 * g + 0.144 * b), out(0.426 * r + 0.430 * g + 0.144 * b),
          out(0.426 * r + 1.430 * g - 0.856 * b)};
}

// Serves both as the colour an empty page must show and as one that the sheets' colours must keep
// away from.
constexpr Rgb kPageBackground{0x1a, 0x1a, 0x2e};

using pw_x11::XDisplay;

bool have_program(const char* name) { return tolvane::platform::find_program_on_path(name).has_value(); }

// Returns the tool's standard output, or an empty string when it cannot run or exits with an
// error. The lookup is dereferenced unchecked, so the program must be on the path; the fixture's
// SetUp skips the test when one of the tools is missing.
std::string run_tool(const std::string& program, std::vector<std::string> args) {
  tolvane::platform::ProcessSpec spec;
  spec.program = *tolvane::platform::find_program_on_path(program);
  spec.args = std::move(args);
  // A UTF-8 locale lets xprop print the long dash in the window title as it is, which the title
  // check compares byte for byte.
  spec.extra_env = {{"LC_ALL", "C.UTF-8"}};
  spec.timeout = 60s;
  auto out = tolvane::platform::run_process(spec);
  if (!out || out->exit_code != 0) return {};
  return out->stdout_text;
}

// Pixels lie row by row from the top left, three bytes each, without padding. The method at checks
// no bounds, so callers keep x and y inside the picture.
struct Screenshot {
  int width = 0, height = 0;
  std::string rgb;
  Rgb at(int x, int y) const {
    // On a display 1280 wide, the pixel at x 2, y 1 starts at byte (1280 + 2) * 3 = 3846.
    std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    // The cast to unsigned char keeps bytes above 127 positive where char is signed; 0xe9 must
    // read as 233, not as -23.
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
            static_cast<unsigned char>(rgb[i + 2])};
  }
};

// The whole display, as ImageMagick's `import -window root` takes it.
std::optional<Screenshot> screenshot(const fs::path& dir, int width, int height) {
  const fs::path png = dir / "screen.png", raw = dir / "screen.rgb";
  run_tool("import", {"-window", "root", png.string()});
  run_tool("convert", {png.string(), "-depth", "8", "rgb:" + raw.string()});
  std::error_code ec;
  if (!fs::exists(raw, ec)) return std::nullopt;
  Screenshot s{width, height, read_text(raw)};
  // Raw RGB carries no dimensions of its own, so the byte count is the check that it fits the
  // display. It also keeps lookups inside the display within the string.
  if (s.rgb.size() != static_cast<std::size_t>(width) * height * 3) return std::nullopt;
  return s;
}

// The share of the viewing area (the window below its toolbar) drawn in
// `colour`, on a grid of sample points.
double share_of_view(const Screenshot& shot, const XDisplay::Area& window, Rgb colour) {
  // The toolbar's rows are left out, since the sheet is not drawn there and they would lower the
  // share.
  constexpr int kToolbar = 60;
  int hits = 0, samples = 0;
  for (int y = window.y + kToolbar; y < window.y + window.height; y += 8)
    for (int x = window.x; x < window.x + window.width; x += 8) {
      // A window may reach past the display's edge; points out there have no pixel and count
      // neither as hits nor as samples.
      if (x >= shot.width || y >= shot.height) continue;
      ++samples;
      // The tolerance of 12 allows for small differences in how the browser rounds the filtered
      // colour. A window of 1280 by 900 that is fully on screen gives 160 * 105 = 16800 samples,
      // so a share of 0.7 needs 11760 hits.
      hits += distance(shot.at(x, y), colour) <= 12;
    }
  return samples ? static_cast<double>(hits) / samples : 0;
}

// Runs one viewer as a separate process. Each test asserts started, then ends the viewer by
// closing its window or by a signal, and calls wait to learn its exit status.
class Viewer {
 public:
  Viewer(std::vector<std::string> args, std::map<std::string, std::string> env, const fs::path& stderr_file) {
    tolvane::platform::ProcessSpec spec;
    spec.program = kProgram;
    spec.args = std::move(args);
    spec.extra_env = std::move(env);
    // WebKitGTK draws nothing on Xvfb through its DMA-BUF renderer.
    spec.extra_env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
    auto child = tolvane::platform::spawn_detached(spec, stderr_file);
    // If the start fails, pid_ stays 0, which is what started reports.
    if (child) pid_ = child->pid;
  }
  bool started() const { return pid_ != 0; }
  // Call this only after started has been asserted: kill with a pid of 0 would signal the test's
  // own process group.
  void signal(int signal_number) const { ::kill(static_cast<pid_t>(pid_), signal_number); }
  // The exit status once the program has ended within the limit.
  std::optional<int> wait(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Asks without blocking, every 50 ms, so a viewer that hangs costs the test no more than the
      // limit and shows as nullopt.
      if (auto code = tolvane::platform::try_wait(pid_)) return code;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

 private:
  long pid_ = 0;
};

// Gives each test its own folders for temporary files, locks, screenshots and the design, plus a
// connection to the display. A missing display or tool skips the test instead of failing it.
class PlotwickWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !x_) GTEST_SKIP() << "no X display (ctest runs these under xvfb-run)";
    for (const char* tool : {"import", "convert", "xprop"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  // With a private TMPDIR, a folder found by viewer_temp_folders_left comes from this test and not
  // from a viewer running elsewhere on the machine.
  std::map<std::string, std::string> env() const {
    return {{"TMPDIR", tmp_.path().string()}, {"TOLVANE_STATE_DIR", (state_.path() / "locks").string()}};
  }
  bool viewer_temp_folders_left() const {
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.path().filename().string().starts_with("tolvane-viewer-")) return true;
    return false;
  }
  // Waits until the screen passes `check`.
  bool wait_for_screen(const std::function<bool(const Screenshot&)>& check) {
    // Up to 120 rounds with pauses of 250 ms: 30 seconds of waiting, plus the time the screenshots
    // take. A failed screenshot just uses up a round.
    for (int i = 0; i < 120; ++i) {
      if (auto shot = screenshot(shots_.path(), x_.screen_width(), x_.screen_height()); shot && check(*shot))
        return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }
  // Waits until `colour` fills at least `share` of the viewing area.
  bool wait_for_view(const XDisplay::Area& area, Rgb colour, double share, double* seen = nullptr) {
    double last = 0;
    for (int i = 0; i < 120; ++i) {
      if (auto shot = screenshot(shots_.path(), x_.screen_width(), x_.screen_height())) {
        // The share of the latest screenshot is kept for the failure message. On success seen is
        // left as it was, so its value means something only after a false result.
        last = share_of_view(*shot, area, colour);
        if (last >= share) return true;
      }
      std::this_thread::sleep_for(250ms);
    }
    if (seen) *seen = last;
    return false;
  }

  XDisplay x_;
  tolvane::test::TempDir tmp_{"plotwick-window-tmp"};
  tolvane::test::TempDir state_{"plotwick-window-state"};
  tolvane::test::TempDir shots_{"plotwick-window-shots"};
  tolvane::test::TempDir design_{"plotwick-window-design"};
};

// A sheet text whose marker colour, as the dark look shows it, stands apart
// from every colour in `avoid`.
std::string distinct_sheet(const std::string& tag, const std::vector<Rgb>& avoid) {
  // Tries numbered texts until one hashes to a suitable colour; there is no upper limit. The 60
  // required here is well above the tolerance of 12 in share_of_view: a pixel that matches one
  // colour is at least 48 away from the other, so no pixel counts for both.
  for (int i = 0;; ++i) {
    std::string text = pw_test::sheet_text({}, tag + " " + std::to_string(i));
    Rgb shown = dark_look(marker_colour(text));
    bool apart = true;
    for (Rgb a : avoid) apart = apart && distance(shown, a) >= 60;
    if (apart) return text;
  }
}

TEST_F(PlotwickWindow, ShowsTheDesignFillingTheViewAndFollowsItsEdits) {
  const fs::path top = design_ / "top.kicad_sch";
  const std::string first = distinct_sheet("first", {kPageBackground});
  write_text(top, first);
  const Rgb first_colour = dark_look(marker_colour(first));

  Viewer viewer({"--kicad-cli", pw_test::standin(), top.string()}, env(), tmp_ / "stderr.txt");
  ASSERT_TRUE(viewer.started());
  // The window takes this title once the design is open. Until then it bears the general one, as
  // the test with the hung render shows.
  auto window = x_.wait_for_window("top.kicad_sch — Plotwick");
  ASSERT_TRUE(window) << read_text(tmp_ / "stderr.txt");
  char id[32];
  // The window is named to xprop by its number in hexadecimal, so the title is also read by a tool
  // that shares no code with XDisplay.
  std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(*window));
  EXPECT_NE(run_tool("xprop", {"-id", id, "_NET_WM_NAME"}).find("\"top.kicad_sch — Plotwick\""), std::string::npos);

  const auto area = x_.area(*window);
  EXPECT_EQ(area.width, 1280);
  EXPECT_EQ(area.height, 900);
  double seen = 0;
  EXPECT_TRUE(wait_for_view(area, first_colour, 0.7, &seen)) << "the sheet covers " << seen << " of the view";

  // Saved by an editor: the view follows without a click.
  const std::string second = distinct_sheet("second", {kPageBackground, first_colour});
  write_text(top, second);
  EXPECT_TRUE(wait_for_view(area, dark_look(marker_colour(second)), 0.7, &seen))
      << "the edited sheet covers " << seen << " of the view";

  x_.close(*window);
  auto status = viewer.wait(30s);
  ASSERT_TRUE(status) << "the window did not close";
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(viewer_temp_folders_left());
}

// Ended by a signal, the viewer removes its temporary folder; one left by a
// viewer that is gone is removed by the next one at its start.
TEST_F(PlotwickWindow, EndedByASignalItLeavesNoTemporaryFolder) {
  const fs::path top = design_ / "top.kicad_sch";
  const std::string sheet = distinct_sheet("signal", {kPageBackground});
  write_text(top, sheet);
  // The child exits at once and is reaped, which leaves a process number that belongs to no
  // running process. A folder named after it looks like one left by a viewer that has ended.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  for (int signal_number : {SIGTERM, SIGINT}) {
    // Made anew in each round, because the viewer of the round before has removed it at its start.
    const fs::path left = tmp_ / ("tolvane-viewer-" + std::to_string(gone));
    fs::create_directories(left / "batch-0");
    Viewer viewer({"--kicad-cli", pw_test::standin(), top.string()}, env(), tmp_ / "stderr.txt");
    ASSERT_TRUE(viewer.started());
    auto window = x_.wait_for_window("top.kicad_sch — Plotwick");
    ASSERT_TRUE(window) << read_text(tmp_ / "stderr.txt");
    EXPECT_FALSE(fs::exists(left)) << "the folder of a viewer that is gone";
    EXPECT_TRUE(wait_for_view(x_.area(*window), dark_look(marker_colour(sheet)), 0.7)) << "the sheet is drawn";
    // Proves that the folder exists while the viewer runs; without this, the check after the
    // signal would also pass for a viewer that never made one.
    EXPECT_TRUE(viewer_temp_folders_left()) << "the sheet was drawn through the viewer's own folder";
    viewer.signal(signal_number);
    auto status = viewer.wait(30s);
    ASSERT_TRUE(status) << "signal " << signal_number << " did not end it";
    // A status of 0 means the program caught the signal and went through its own ending.
    EXPECT_EQ(*status, 0);
    EXPECT_FALSE(viewer_temp_folders_left()) << "signal " << signal_number;
  }
}

TEST_F(PlotwickWindow, StartsWithoutASchematicShowingTheEmptyPage) {
  Viewer viewer({"--kicad-cli", pw_test::standin()}, env(), tmp_ / "stderr.txt");
  ASSERT_TRUE(viewer.started());
  auto window = x_.wait_for_window("Plotwick — Tolvane");
  ASSERT_TRUE(window) << read_text(tmp_ / "stderr.txt");
  double seen = 0;
  // The page's own background, not GTK's: the embedded page has loaded.
  EXPECT_TRUE(wait_for_view(x_.area(*window), kPageBackground, 0.9, &seen)) << seen;
  x_.close(*window);
  auto status = viewer.wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

TEST_F(PlotwickWindow, AHungRenderNeverKeepsTheWindowFromDrawingOrClosing) {
  const fs::path top = design_ / "top.kicad_sch";
  pw_test::write_sheet(top, {});
  pw_test::Scenario scenario(nlohmann::json{{"delay_ms", 20000}});
  auto environment = env();
  environment["KICAD_CLI_STANDIN_SCENARIO"] = (scenario.dir / "scenario.json").string();
  Viewer viewer({"--kicad-cli", pw_test::standin(), top.string()}, environment, tmp_ / "stderr.txt");
  ASSERT_TRUE(viewer.started());
  // The general title is still shown, because the design is not open before its render is done.
  auto window = x_.wait_for_window("Plotwick — Tolvane");
  ASSERT_TRUE(window) << read_text(tmp_ / "stderr.txt");
  // Waits until kicad-cli has really been started for the sheet, so that the window is closed in
  // the middle of a render and not before it.
  ASSERT_TRUE(pw_test::eventually([&] { return scenario.ran_for("top.kicad_sch"); }));
  double seen = 0;
  EXPECT_TRUE(wait_for_view(x_.area(*window), kPageBackground, 0.5, &seen)) << seen;
  const auto asked = std::chrono::steady_clock::now();
  x_.close(*window);
  auto status = viewer.wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << "closing waited for kicad-cli";
}

// The share of the viewing area's left edge drawn in `colour`.
double share_of_left_edge(const Screenshot& shot, const XDisplay::Area& window, Rgb colour) {
  int hits = 0, samples = 0;
  for (int y = window.y + 60; y < window.y + window.height - 4; y += 2, ++samples)
    hits += distance(shot.at(window.x + 1, y), colour) <= 16;
  return samples ? static_cast<double>(hits) / samples : 0;
}

TEST_F(PlotwickWindow, ADroppedSchematicIsOpenedAndNothingElseIsEverShown) {
  const fs::path top = design_ / "top.kicad_sch", other = design_ / "other.kicad_sch", notes = design_ / "notes.txt";
  const std::string top_text = distinct_sheet("top", {kPageBackground});
  const Rgb top_colour = dark_look(marker_colour(top_text));
  // Kept apart from the first sheet and the background, so the three states of the view cannot be
  // mistaken for one another.
  const std::string other_text = distinct_sheet("other", {kPageBackground, top_colour});
  write_text(top, top_text);
  write_text(other, other_text);
  // Were the page to navigate to this file, the view would turn bright green and lose the sheet's
  // colour.
  write_text(notes, "<html><body style='background:#00ff00'>not a schematic</body></html>");
  Viewer viewer({"--kicad-cli", pw_test::standin(), top.string()}, env(), tmp_ / "stderr.txt");
  ASSERT_TRUE(viewer.started());
  auto window = x_.wait_for_window("top.kicad_sch — Plotwick");
  ASSERT_TRUE(window) << read_text(tmp_ / "stderr.txt");
  const auto area = x_.area(*window);
  ASSERT_TRUE(wait_for_view(area, top_colour, 0.7));
  // The drag takes positions on the display, so the centre is worked out from the window's corner
  // there.
  const int cx = area.x + area.width / 2, cy = area.y + area.height / 2;
  constexpr Rgb kAccent{0xe9, 0x45, 0x60};

  // Entering and moving over the window puts up the drop outline.
  ASSERT_TRUE(x_.drag_over(*window, cx, cy));
  EXPECT_TRUE(wait_for_screen([&](const Screenshot& s) { return share_of_left_edge(s, area, kAccent) > 0.2; }));
  // A file that is no schematic is neither opened nor shown.
  ASSERT_TRUE(x_.drop("file://" + notes.string() + "\r\n"));
  // The outline must go away after a refused drop too.
  EXPECT_TRUE(wait_for_screen([&](const Screenshot& s) { return share_of_left_edge(s, area, kAccent) < 0.05; }));
  // Leaves time for a wrong navigation or opening to appear before the view and the title are
  // checked again.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(wait_for_view(area, top_colour, 0.7));
  EXPECT_EQ(x_.title(*window), "top.kicad_sch — Plotwick");

  // Of several files, the schematic is opened.
  ASSERT_TRUE(x_.drag_over(*window, cx, cy));
  // The list separates its entries by CR LF. The text file comes first, so taking just the first
  // entry would fail here. A drop ends the drag, which is why drag_over has to come again before
  // it.
  ASSERT_TRUE(x_.drop("file://" + notes.string() + "\r\nfile://" + other.string() + "\r\n"));
  EXPECT_TRUE(x_.wait_for_window("other.kicad_sch — Plotwick"));
  double seen = 0;
  EXPECT_TRUE(wait_for_view(area, dark_look(marker_colour(other_text)), 0.7, &seen)) << seen;

  x_.close(*window);
  auto status = viewer.wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

TEST_F(PlotwickWindow, ALinkInsideASheetNeverLeadsAwayFromThePage) {
  const fs::path top = design_ / "top.kicad_sch";
  pw_test::write_sheet(top, {});
  // A sheet that is one big link to somewhere else: another address of the
  // page's own scheme, which WebKit would open (and show as an error page).
  const Rgb fill{0x33, 0x66, 0xcc};
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"297mm\" "
      "height=\"210mm\" viewBox=\"0 0 297 210\"><a href=\"plotwick://app/elsewhere\" "
      "xlink:href=\"plotwick://app/elsewhere\"><rect x=\"0\" y=\"0\" width=\"297\" height=\"210\" "
      "fill=\"#3366cc\"/></a></svg>";
  pw_test::Scenario scenario(nlohmann::json{{"files", {{"{stem}.svg", svg}}}});
  auto environment = env();
  environment["KICAD_CLI_STANDIN_SCENARIO"] = (scenario.dir / "scenario.json").string();
  Viewer viewer({"--kicad-cli", pw_test::standin(), top.string()}, environment, tmp_ / "stderr.txt");
  ASSERT_TRUE(viewer.started());
  auto window = x_.wait_for_window("top.kicad_sch — Plotwick");
  ASSERT_TRUE(window) << read_text(tmp_ / "stderr.txt");
  const auto area = x_.area(*window);
  double seen = 0;
  // The picture must be up before the click, or the click would land on a page without the link.
  ASSERT_TRUE(wait_for_view(area, dark_look(fill), 0.7, &seen)) << seen;

  // The rectangle fills the whole sheet, so the middle of the window lies on the link.
  x_.click(area.x + area.width / 2, area.y + area.height / 2);
  // Three seconds give a navigation time to replace the page; an immediate look could still find
  // the old picture.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(wait_for_view(area, dark_look(fill), 0.7, &seen)) << "the view left the page: " << seen;

  x_.close(*window);
  auto status = viewer.wait(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

// Checks help alone and after a path, so the option must work in either place. A display number
// without a server and the forced X11 backend would make any attempt to open a window fail.
TEST(WindowBuild, HelpNeedsNoDisplay) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"top.kicad_sch", "-h"}}) {
    tolvane::platform::ProcessSpec spec;
    spec.program = kProgram;
    spec.args = args;
    spec.extra_env = {{"GDK_BACKEND", "x11"}, {"DISPLAY", ":65000"}};
    spec.timeout = 60s;
    auto out = tolvane::platform::run_process(spec);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->exit_code, 0) << out->stderr_text;
    // The whole output is compared, and standard error must stay empty, so toolkit warnings would
    // fail the test as well.
    EXPECT_EQ(out->stdout_text, tolvane::plotwick::usage_text());
    EXPECT_EQ(out->stderr_text, "");
  }
}

// Uses the same unreachable display, but without the help option, so the program has to try
// building its window. Both the status and the start of the message are fixed, for callers to rely
// on.
TEST(WindowBuild, ExitsWith101WhenTheWindowCannotBeBuilt) {
  tolvane::platform::ProcessSpec spec;
  spec.program = kProgram;
  spec.extra_env = {{"GDK_BACKEND", "x11"}, {"DISPLAY", ":65000"}};
  spec.timeout = 60s;
  auto out = tolvane::platform::run_process(spec);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, 101);
  EXPECT_TRUE(out->stderr_text.starts_with("error while building plotwick")) << out->stderr_text;
}

}  // namespace
