// Is the KiCad desktop application running, does its IPC API answer, and
// starting it. Process detection reads the system's process table through a
// lister that tests replace; every probe builds its own IPC client.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_platform/process_table.hpp"

namespace tolvane::core {
struct ServerContext;
struct ServerOptions;
}

namespace tolvane::core::verification {

using ProcessLister = std::function<std::vector<platform::ProcessEntry>()>;

// One name as a task list shows it: quotes and folders dropped, letter case
// and a ".exe" ignored; true for kicad, pcbnew and eeschema (kicad-cli is a
// batch tool, not the editor).
bool is_kicad_program_name(std::string_view name);
// The listed processes that are one of those programs, by their short name or
// their executable's name, in the lister's order. A lister that fails lists
// nothing.
std::vector<platform::ProcessEntry> kicad_processes(const ProcessLister& lister);

struct KicadUiOptions {
  ProcessLister list_processes = platform::list_processes;
  // Where the private folder for a started KiCad's error output goes.
  std::filesystem::path stderr_dir;
  // The pause before each readiness probe.
  std::chrono::milliseconds probe_interval{500};
};
KicadUiOptions default_kicad_ui_options();

// How long a check waits: a whole number of seconds from 1 to 300.
struct KicadUiCheckRequest {
  long long timeout_seconds = 5;
};
Result<KicadUiCheckRequest> read_kicad_ui_check(const json& args);

// A launch: the project to open, and whether and how long to wait for IPC. A
// flag, time-out or project of another kind is the default.
struct KicadUiLaunchRequest {
  std::optional<std::string> project;
  bool wait_ready = true;
  long long timeout_seconds = 30;
};
Result<KicadUiLaunchRequest> read_kicad_ui_launch(const json& args);

ToolAnswer check_kicad_ui_with(const KicadUiCheckRequest& request, const ServerOptions& config,
                               const KicadUiOptions& options);
ToolAnswer launch_kicad_ui_with(const KicadUiLaunchRequest& request, const ServerOptions& config,
                                const KicadUiOptions& options);

ToolAnswer check_kicad_ui(const KicadUiCheckRequest& request, const ServerContext& context);
ToolAnswer launch_kicad_ui(const KicadUiLaunchRequest& request, const ServerContext& context);

}  // namespace tolvane::core::verification
