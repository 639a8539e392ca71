// open_plotwick: starts the viewer as a process of its own that outlives the
// call, watches it for a moment and reports either that it runs or why it
// stopped. The viewer never shares the server's standard input or output
// (they carry the MCP stream): its input is the null device, its output is
// discarded and its standard error goes to a private file that the server
// follows, so its complaints reach the log and, after an early exit, the
// client.
#include <atomic>
#include <cstdio>
#include <thread>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/kicad/chosen_kicad.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/kicad/cli/runner.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_platform/remove_tree.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/project/project_tools.hpp"

namespace tolvane::core::project {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kTailLines = 20;
constexpr std::size_t kLineChars = 500;
constexpr const char* kViewerLogTarget = "plotwick";
constexpr std::chrono::milliseconds kPollStep{10};
constexpr std::chrono::milliseconds kFollowStep{200};
constexpr std::chrono::milliseconds kReleaseWait{3000};
constexpr std::chrono::milliseconds kReleaseStep{50};

// The first `limit` characters (code points) of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == limit) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

// Reads what the file gained since `offset`.
std::string read_from(const fs::path& file, std::uint64_t& offset) {
  auto& files = platform::file_system();
  auto opened = files.open(file, platform::OpenMode::read);
  if (!opened) return {};
  std::string out;
  char buffer[16384];
  if (files.seek(*opened, offset)) {
    for (;;) {
      auto n = files.read(*opened, buffer, sizeof buffer);
      if (!n || *n == 0) break;
      out.append(buffer, *n);
    }
  }
  (void)files.close(*opened);
  offset += out.size();
  return out;
}

// Removes the private stderr folder once the viewer is gone. Windows removes
// no file that is still open, and the viewer's stderr can stay open a while
// after the viewer ends: a program it started has inherited it, or (under
// Wine) an ended process's handles close a moment after its end is reported.
// So a failed removal is tried again for a few seconds, and a folder that
// still cannot go is named in the log rather than left without a word.
void remove_stderr_folder(const fs::path& dir) {
  const auto until = std::chrono::steady_clock::now() + kReleaseWait;
  std::error_code ec;
  for (;;) {
    ec.clear();
    platform::remove_tree(dir, ec);
    if (!ec || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(kReleaseStep);
  }
  if (ec) log::warn(kLogTarget, "Could not remove the viewer's stderr folder " + path_text(dir) + ": " + ec.message());
}

// Follows a running viewer's standard error into the log until it exits,
// then removes the private folder of the file.
void follow_until_exit(long pid, fs::path stderr_dir, fs::path stderr_file, std::uint64_t offset, StderrTail tail,
                       std::shared_ptr<std::atomic<bool>> done) {
  for (;;) {
    bool exited = platform::try_wait(pid).has_value();
    tail.feed(read_from(stderr_file, offset), false);
    if (exited) break;
    std::this_thread::sleep_for(kFollowStep);
  }
  tail.finish(false);
  remove_stderr_folder(stderr_dir);
  if (done) done->store(true);
}

}  // namespace

std::string exit_status_text(std::uint32_t code) {
  if (code & 0x80000000u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", code);
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(code);
}

void StderrTail::feed(std::string_view bytes, bool keep) {
  partial_.append(bytes);
  std::size_t start = 0;
  for (std::size_t nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n', start)) {
    take_line(std::string_view(partial_).substr(start, nl - start), keep);
    start = nl + 1;
  }
  partial_.erase(0, start);
}

void StderrTail::finish(bool keep) {
  if (!partial_.empty()) take_line(partial_, keep);
  partial_.clear();
}

void StderrTail::take_line(std::string_view raw, bool keep) {
  std::string line = cli::decode_utf8_lossy(raw);
  std::string_view trimmed = text::trim_unicode(line);
  if (trimmed.empty()) return;
  // Only trailing white space goes (a carriage return before the line feed
  // among it); leading indentation is the viewer's own.
  line.resize(static_cast<std::size_t>(trimmed.data() + trimmed.size() - line.data()));
  log::warn(kViewerLogTarget, line);
  if (!keep) return;
  if (lines_.size() == kTailLines) lines_.erase(lines_.begin());
  lines_.push_back(first_chars(line, kLineChars));
}

std::string StderrTail::joined() const {
  const std::string out = text::joined(lines_, "\n");
  return out;
}

ViewerLaunchOptions default_viewer_launch_options() {
  ViewerLaunchOptions options;
  // Only beside the server's own executable: a viewer found in the working
  // folder (often a user's project) could be any program planted there.
  if (auto exe = platform::executable_path())
    options.candidates.push_back(exe->parent_path() / platform::utf8_path(platform::program_file_name("plotwick")));
  options.stderr_dir = platform::temp_dir();
  return options;
}

CallToolResult launch_viewer(const std::string& schematic, const std::string& kicad_cli,
                             const ViewerLaunchOptions& options) {
  if (!metadata_readable(platform::utf8_path(schematic))) return error_text_result("File not found: " + schematic);
  std::optional<fs::path> viewer;
  for (const auto& c : options.candidates) {
    if (metadata_readable(c)) {
      viewer = c;
      break;
    }
  }
  if (!viewer)
    return error_text_result("Plotwick binary (" + platform::program_file_name("plotwick") +
                             ") not found. It should be in the same directory as " +
                             platform::program_file_name("tolvane") + ".");
  const std::string shown = path_text(*viewer);
  log::info(kLogTarget, "[BETA] Launching plotwick: " + shown + " " + schematic);

  platform::ProcessSpec spec;
  spec.program = *viewer;
  if (!kicad_cli.empty()) spec.args = {"--kicad-cli", kicad_cli};
  spec.args.push_back(schematic);

  // A folder of its own, so the file the child writes cannot be a link that
  // someone else planted under a guessable name.
  auto dir = cli::create_unique_dir(options.stderr_dir, "tolvane-plotwick-");
  if (!dir) return error_text_result("Failed to launch viewer: " + dir.error().describe());
  const fs::path stderr_dir = dir->release();
  const fs::path stderr_file = stderr_dir / "stderr.log";
  auto child = platform::spawn_detached(spec, stderr_file);
  if (!child) {
    std::error_code ec;
    platform::remove_tree(stderr_dir, ec);
    return error_text_result("Failed to launch viewer: " + child.error().describe());
  }

  StderrTail tail;
  std::uint64_t offset = 0;
  const auto deadline = std::chrono::steady_clock::now() + options.watch;
  std::optional<int> exit_code;
  for (;;) {
    exit_code = platform::try_wait(child->pid);
    if (exit_code) break;
    tail.feed(read_from(stderr_file, offset), true);
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollStep);
  }

  if (!exit_code) {
    std::thread(follow_until_exit, child->pid, stderr_dir, stderr_file, offset, std::move(tail), options.watcher_done)
        .detach();
    return json_text_result(
        {{"launched", true},
         {"note", "Plotwick opened. It will auto-refresh as you make changes to the schematic file."},
         {"schematic", schematic},
         {"viewer",
          text::is_valid_utf8(platform::path_bytes(*viewer)) ? platform::path_bytes(*viewer) : std::string()}});
  }

  // The child is gone, so the file holds all that it wrote.
  tail.feed(read_from(stderr_file, offset), true);
  tail.finish(true);
  remove_stderr_folder(stderr_dir);
  if (options.watcher_done) options.watcher_done->store(true);

  const std::string status = exit_status_text(static_cast<std::uint32_t>(*exit_code));
  const std::string lines = tail.joined();
  if (lines.empty()) return error_text_result("Plotwick exited during startup (" + status + ") with no stderr output.");
  return error_text_result("Plotwick exited during startup (" + status + "). Its stderr ended with:\n" + lines);
}

std::string viewer_kicad_cli(std::string_view configured, const KicadInstallRoots& roots) {
  if (auto program = resolve_chosen_kicad(configured, roots, nullptr).program) return platform::path_bytes(*program);
  return std::string(configured);
}

Result<PlotwickRequest> read_open_plotwick(const json& args) {
  PlotwickRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  return request;
}

ToolAnswer open_plotwick(const PlotwickRequest& request, const ServerContext& ctx) {
  return launch_viewer(request.schematic, viewer_kicad_cli(ctx.options.kicad_cli, kicad_install_roots()),
                       default_viewer_launch_options());
}

}  // namespace tolvane::core::project
