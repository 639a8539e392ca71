// The handler bodies of the sch_export toolset, and the seams their tests use
// to make a clean-up fail or to change a file between a write and its
// read-back.
#pragma once

#include <filesystem>
#include <functional>

#include "tolvane_core/kicad/cli/erc.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::sch_export {

using Body = Result<CallToolResult> (*)(const json&, const ServerContext&);

// Through kicad-cli; every output is staged beside its target and moved into
// place only when complete.
Result<CallToolResult> export_schematic_svg(const json& args, const ServerContext& ctx);
Result<CallToolResult> export_schematic_pdf(const json& args, const ServerContext& ctx);
Result<CallToolResult> generate_netlist(const json& args, const ServerContext& ctx);

// A sheet as PNG, from kicad-cli's SVG export; written through a scratch file
// beside the output.
Result<CallToolResult> render_schematic_png(const json& args, const ServerContext& ctx);

// The baseline of a sheet: `<folder>/.tolvane/baselines/<stem>.png` and `.json`.
struct BaselinePaths {
  std::filesystem::path png;
  std::filesystem::path meta;
};
Result<BaselinePaths> baseline_paths(const std::filesystem::path& schematic);
Result<CallToolResult> set_visual_baseline(const json& args, const ServerContext& ctx);
// The same, publishing the pair with `ops` (a test makes one move fail).
Result<CallToolResult> set_visual_baseline_with(const json& args, const ServerContext& ctx,
                                                const cli::PublishFileOps& ops);
Result<CallToolResult> compare_visual_baseline(const json& args, const ServerContext& ctx);

Result<CallToolResult> run_erc(const json& args, const ServerContext& ctx);
// The same, removing the temporary report folder with `remove_folder`.
Result<CallToolResult> run_erc_with(const json& args, const ServerContext& ctx,
                                    const cli::RemoveFolder& remove_folder);

// Read from the saved sheet alone; kicad-cli is not needed.
Result<CallToolResult> export_netlist_summary(const json& args, const ServerContext& ctx);

Result<CallToolResult> fix_connectivity(const json& args, const ServerContext& ctx);
// Called with the schematic's path just before the write (after planning)
// and just after it (before the read-back).
struct FixConnectivityHooks {
  std::function<void(const std::filesystem::path&)> before_write;
  std::function<void(const std::filesystem::path&)> after_write;
};
Result<CallToolResult> fix_connectivity_with(const json& args, const FixConnectivityHooks& hooks);

// The saved schematic brought onto the board KiCad holds open, plan first;
// `kicad_cli` exports the netlist and `context` reaches KiCad.
Result<CallToolResult> update_pcb_from_schematic(const json& args, const ServerContext& ctx);
Result<CallToolResult> update_pcb_from_schematic_with(const json& args, std::string_view kicad_cli,
                                                      const LiveBoardContext& context);

}  // namespace tolvane::core::sch_export
