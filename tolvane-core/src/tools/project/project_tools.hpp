// The bodies of the project toolset's tools and the pieces they are built
// from: the blank project texts, project-name checks, the JSON string scanner
// used to rename a project inside its JSON files, and the viewer launcher.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_sexp/kicad_format.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_ipc/errors.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::project {

inline constexpr const char* kLogTarget = "tolvane_core::tools::project";

// ---- blank project texts ----

// The project file of a new project: a fixed 13-line JSON layout whose
// meta.filename names "<name>.kicad_pro" (JSON-escaped).
std::string blank_project_file_text(std::string_view name);
// An empty A4 landscape schematic with a fresh UUID (the shared schematic
// writer's), in the given format.
std::string blank_schematic_text(const sexp::KicadFileFormat& format);
// An empty two-layer board in the given format: its layer numbers and its
// net form are that format's.
std::string blank_board_text(const sexp::KicadFileFormat& format);

// Why a project name cannot be used as the stem of the project's files, or
// none when it can. A name holds no path separator, drive colon, character
// that Windows file names refuse or control character, and is not empty,
// "." or "..".
std::optional<std::string> project_name_problem(std::string_view name);
// 255 bytes less ".kicad_sch" and ".<pid>.<counter>.kicad_tmp" at their longest.
inline constexpr std::size_t kMaxProjectNameBytes = 255 - 10 - 39;

// ---- JSON string members ----

// One string value of a JSON text: where its quoted token lies, its decoded
// text and the member path leading to it ("meta", "filename").
struct JsonStringSpan {
  std::size_t start = 0;  // the opening quote
  std::size_t end = 0;    // one past the closing quote
  std::string value;
  std::vector<std::string> path;  // object keys; array positions as decimal text
};

// Every string value (not member names) of a JSON text in text order; an
// error for text that is not one well-formed JSON value.
Result<std::vector<JsonStringSpan>> json_string_spans(std::string_view text);

// A JSON string token for the text, quotes included.
std::string json_quote(std::string_view text);

// ---- project renaming ----

// The rewrite of one project file's text: the new text and how many
// references to the old name it replaced.
struct NameRewrite {
  std::string text;
  std::size_t count = 0;
};

// Schematics and boards: every (project "<old>") becomes (project "<new>"),
// the names in KiCad's escaped form. Other files (the .kicad_pro and
// .kicad_prl JSON): only the meta.filename member naming "<old>.<kind>" is
// rewritten; strings that merely equal the old name (a net, a net class)
// stay. A JSON file that does not parse is an error.
Result<NameRewrite> rewrite_project_name(const std::filesystem::path& file, std::string_view text,
                                         std::string_view old_name, std::string_view new_name);

// ---- KiCad reachability ----

// The sentence open_project answers with, chosen from the ping's outcome and,
// when KiCad answered, whether a board was requested and found open.
std::string reachability_message(const ipc::IpcPingOutcome& ping, bool requested, bool bound);

// ---- viewer launch ----

struct ViewerLaunchOptions {
  // The viewer locations tried in order; the first that exists is started.
  std::vector<std::filesystem::path> candidates;
  std::chrono::milliseconds watch{1000};
  // Where the viewer's standard error is collected while it runs.
  std::filesystem::path stderr_dir;
  // Set once nothing of the launch follows the viewer any more (tests wait
  // for it before they end).
  std::shared_ptr<std::atomic<bool>> watcher_done;
};

// The viewer beside the server's own executable, and never one in the working
// folder; stderr under the system temporary folder.
ViewerLaunchOptions default_viewer_launch_options();

// "exit code: <n>", in hexadecimal when the top bit is set.
std::string exit_status_text(std::uint32_t code);

// The last 20 non-blank lines (each cut to 500 characters) of a viewer's
// standard error; every non-blank line is logged at WARN under "plotwick".
class StderrTail {
 public:
  // Feeds raw bytes; complete lines are taken, a partial one is kept.
  void feed(std::string_view bytes, bool keep);
  // Ends the stream: a partial last line counts as a line.
  void finish(bool keep);
  std::string joined() const;

 private:
  void take_line(std::string_view raw, bool keep);
  std::string partial_;
  std::vector<std::string> lines_;
};

CallToolResult launch_viewer(const std::string& schematic, const std::string& kicad_cli,
                             const ViewerLaunchOptions& options);

// The kicad-cli the viewer is started with: the program the `kicad_cli`
// setting chooses with these roots (the viewer would look a bare name up on
// PATH alone, missing KiCad's install folders), else the setting as it is.
std::string viewer_kicad_cli(std::string_view configured, const KicadInstallRoots& roots);

// ---- the requests, each read once at the tool's row ----

struct CreateProjectRequest {
  std::string path;  // the folder
  std::string name;  // the file name stem
};
Result<CreateProjectRequest> read_create_project(const json& args);

// The project or board asked about, and the board it names; none: only the
// list of open boards is asked for. A path that is given must be a non-empty
// .kicad_pro or .kicad_pcb path.
struct OpenProjectRequest {
  std::optional<std::string> path;
  std::optional<std::filesystem::path> board;
};
Result<OpenProjectRequest> read_open_project(const json& args);

struct SaveProjectRequest {};
Result<SaveProjectRequest> read_save_project(const json& args);

struct RenameProjectRequest {
  std::string project;
  std::string new_name;
  bool rename_directory = false;
  bool dry_run = false;
};
Result<RenameProjectRequest> read_rename_project(const json& args);

struct ProjectInfoRequest {
  std::string path;
};
Result<ProjectInfoRequest> read_project_info(const json& args);

// A label or a board that is no text is not given.
struct SnapshotRequest {
  std::string schematic;
  std::string output_dir;
  std::string label = "snapshot";
  std::optional<std::string> pcb;
};
Result<SnapshotRequest> read_snapshot_project(const json& args);

struct PlotwickRequest {
  std::string schematic;
};
Result<PlotwickRequest> read_open_plotwick(const json& args);

// ---- tool bodies ----

ToolAnswer create_project(const CreateProjectRequest& request, const ServerContext& ctx);
ToolAnswer open_project(const OpenProjectRequest& request, const ServerContext& ctx);
ToolAnswer save_project(const SaveProjectRequest& request, const ServerContext& ctx);
ToolAnswer rename_project(const RenameProjectRequest& request, const ServerContext& ctx);
ToolAnswer get_project_info(const ProjectInfoRequest& request, const ServerContext& ctx);
ToolAnswer snapshot_project(const SnapshotRequest& request, const ServerContext& ctx);
ToolAnswer open_plotwick(const PlotwickRequest& request, const ServerContext& ctx);

// The path as UTF-8 text for results; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);
// Whether stat(2) succeeds on the path (a dangling link or an unreadable
// folder on the way counts as absent).
bool metadata_readable(const std::filesystem::path& p);
// Whether anything (a file, a folder, a link, even a dangling one) is there.
Result<bool> entry_exists(const std::filesystem::path& path);

}  // namespace tolvane::core::project
