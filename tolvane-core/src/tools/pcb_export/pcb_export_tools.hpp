// The handler bodies of the pcb_export toolset. Each runs kicad-cli once (the
// Gerber tool twice, with its drill files) with the paths exactly as the
// client sent them, and answers with the arguments it acted on; kicad-cli's
// own output text is never part of a result.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/board/drc.hpp"
#include "tolvane_core/routing/bridge/native_bridge.hpp"
#include "tolvane_core/board/board_session.hpp"
#include "tolvane_ipc/document_commands.hpp"
#include "tolvane_ipc/errors.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::pcb_export {

// get_drc_violations: the DRC run of board/drc.hpp, answered with every finding
// at or above the requested severity.
struct GetDrcViolationsRequest {
  board::DrcRequest drc;
  std::string severity;  // the findings listed reach its rank ("error", "warning", else all)
};
Result<GetDrcViolationsRequest> read_get_drc_violations(const json& args);
ToolAnswer get_drc_violations(const GetDrcViolationsRequest& request, const ServerContext& ctx);

// Staged beside their target, verified and only then moved into place.
Result<CallToolResult> export_gerber(const json& args, const ServerContext& ctx);
Result<CallToolResult> export_pdf(const json& args, const ServerContext& ctx);
Result<CallToolResult> export_bom(const json& args, const ServerContext& ctx);
Result<CallToolResult> export_position_file(const json& args, const ServerContext& ctx);

// kicad-cli writes the requested path itself.
Result<CallToolResult> export_svg(const json& args, const ServerContext& ctx);
Result<CallToolResult> export_netlist(const json& args, const ServerContext& ctx);
Result<CallToolResult> export_dxf(const json& args, const ServerContext& ctx);
Result<CallToolResult> export_3d(const json& args, const ServerContext& ctx);
Result<CallToolResult> export_odb(const json& args, const ServerContext& ctx);
Result<CallToolResult> export_gencad(const json& args, const ServerContext& ctx);
Result<CallToolResult> export_ipc2581(const json& args, const ServerContext& ctx);

// ---- Specctra DSN export (from the board open in KiCad) ----

// What this build offers beside the DSN export: the SES import tools of
// pcb_routing and the Freerouting run of route_specctra_dsn. A test holds
// these against the tool tables, so a tool that lands flips its flag.
inline constexpr bool kSesImportAvailable = true;
inline constexpr bool kFreeroutingBridgeAvailable = true;
// The flags of an export: the SES import as the build has it (it needs
// nothing outside tolvane); the Freerouting run only where check_freerouting
// would report it ready (the JAR found, Java started, Freerouting's MCP server
// answering with the job tools).
json specctra_export_capabilities();

// The output path's whole text followed by ".tolvane.json".
std::string default_manifest_path(std::string_view output);

// Creates the folders, then the DSN and then the manifest, each only when it
// does not exist yet; a manifest that cannot be written takes the DSN of the
// same call away again.
Status write_specctra_outputs(const std::filesystem::path& output, std::string_view dsn_text,
                              const std::filesystem::path& manifest, std::string_view manifest_text);

Result<CallToolResult> export_specctra_dsn(const json& args, const ServerContext& ctx);
// The same with the bridge's HTTP time limits given (tests shorten them).
Result<CallToolResult> export_specctra_dsn_with(const json& args, const ServerContext& ctx,
                                                routing::BridgeTimeouts bridge_timeouts);

// ---- zone refill ----

struct ZoneRefillJob {
  std::string board;        // as the client named it
  std::string ipc_address;  // empty: the client's environment and auto-detection
  BoardSession* session = &board_session();
  // Each readiness wait, before and after the refill.
  std::chrono::nanoseconds ready_limit = ipc::kBoardReadyLimit;
};

struct ZoneRefillOutcome {
  // Binding failed for another reason than the two refusals.
  struct IpcFailure {
    ipc::IpcFailureClass failure;
  };
  // Binding answered AS_UNHANDLED or AS_UNIMPLEMENTED; the text has every cause.
  struct Refused {
    bool unimplemented = false;
    std::string text;
  };
  // Bound and remembered; none when the refill was requested and KiCad
  // answered again, else the uncertainty result.
  struct Done {
    std::optional<CallToolResult> result;
  };
  std::variant<IpcFailure, Refused, Done> value;
};

// Blocking: run it as a job. Never retries and never saves.
ZoneRefillOutcome refill_zones_job(ZoneRefillJob job);
// A board that KiCad did not bind: the board-target error for a binding
// failure, else editor_unavailable saying that nothing was refilled.
Error refill_refusal(const ipc::IpcFailureClass& failure);
Result<CallToolResult> refill_zones(const json& args, const ServerContext& ctx);

}  // namespace tolvane::core::pcb_export
