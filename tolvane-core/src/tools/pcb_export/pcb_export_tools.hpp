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
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/board/drc.hpp"
#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/kicad/cli/exports.hpp"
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

// Each export's request, read once at its table. Past the schema the
// readers are lenient where the bodies always were: a flag that is no boolean
// is its default, an optional text that is no string is not given, and a
// layer that is no text is left out (the Gerber layers excepted, which refuse
// it). Paths stay as the client wrote them: they are echoed in the answers.

// A board and the one file an export writes.
struct BoardOutputRequest {
  std::string board;
  std::string output;
};
Result<BoardOutputRequest> read_board_output(const json& args);

struct GerberRequest {
  std::string board;
  std::string output_dir;
  std::vector<std::string> layers;  // none: the board's fabrication layers
  bool drill_file = true;
};
Result<GerberRequest> read_gerber(const json& args);

// A board plot to PDF or SVG.
struct PlotRequest {
  std::string board;
  std::string output;
  std::vector<std::string> layers;  // none: every layer the board enables
  bool black_and_white = false;
};
Result<PlotRequest> read_plot(const json& args);

struct BomRequest {
  std::string schematic;
  std::string output;
  std::string format = "csv";  // the only one; any other is refused
  cli::BomOptions options;
};
Result<BomRequest> read_bom(const json& args);

// The options are checked as they are read (`check_position_file_options`).
struct PositionFileRequest {
  std::string board;
  std::string output;
  cli::PositionOptions options;
};
Result<PositionFileRequest> read_position_file(const json& args);

struct BoardNetlistRequest {
  std::string board;  // a board or a schematic, standing for its project
  std::string output;
  std::string format = "kicad";
};
Result<BoardNetlistRequest> read_board_netlist(const json& args);

struct DxfRequest {
  std::string board;
  std::string output_dir;
  std::vector<std::string> layers;
};
Result<DxfRequest> read_dxf(const json& args);

struct Export3dRequest {
  std::string board;
  std::string output;
  std::string format = "step";
  bool include_unspecified = false;
};
Result<Export3dRequest> read_3d(const json& args);

struct OdbRequest {
  std::string board;
  std::string output;
  std::string units = "mm";
  std::string compression = "zip";
};
Result<OdbRequest> read_odb(const json& args);

struct Ipc2581Request {
  std::string board;
  std::string output;
  std::string units = "mm";
  bool compress = false;
};
Result<Ipc2581Request> read_ipc2581(const json& args);

// Staged beside their target, verified and only then moved into place.
ToolAnswer export_gerber(const GerberRequest& request, const ServerContext& ctx);
ToolAnswer export_pdf(const PlotRequest& request, const ServerContext& ctx);
ToolAnswer export_bom(const BomRequest& request, const ServerContext& ctx);
ToolAnswer export_position_file(const PositionFileRequest& request, const ServerContext& ctx);

// kicad-cli writes the requested path itself.
ToolAnswer export_svg(const PlotRequest& request, const ServerContext& ctx);
ToolAnswer export_netlist(const BoardNetlistRequest& request, const ServerContext& ctx);
ToolAnswer export_dxf(const DxfRequest& request, const ServerContext& ctx);
ToolAnswer export_3d(const Export3dRequest& request, const ServerContext& ctx);
ToolAnswer export_odb(const OdbRequest& request, const ServerContext& ctx);
ToolAnswer export_gencad(const BoardOutputRequest& request, const ServerContext& ctx);
ToolAnswer export_ipc2581(const Ipc2581Request& request, const ServerContext& ctx);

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

// The paths as the client named them, each checked for its extension, the
// manifest's apart from the DSN's, and the mode one of 'prefer', 'require'
// or 'disable'.
struct SpecctraDsnRequest {
  std::string board;
  std::string output;
  std::string manifest_output_path;  // not given: default_manifest_path(output)
  std::string native_bridge_mode = "disable";
};
Result<SpecctraDsnRequest> read_specctra_dsn(const json& args);
ToolAnswer export_specctra_dsn(const SpecctraDsnRequest& request, const ServerContext& ctx);
// The same with the bridge's HTTP time limits given (tests shorten them).
ToolAnswer export_specctra_dsn_with(const SpecctraDsnRequest& request, const ServerContext& ctx,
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
struct RefillZonesRequest {
  std::string board;  // as the client named it
};
Result<RefillZonesRequest> read_refill_zones(const json& args);
ToolAnswer refill_zones(const RefillZonesRequest& request, const ServerContext& ctx);

}  // namespace tolvane::core::pcb_export
