// The handler bodies of the sch_export toolset, and the seams their tests use
// to make a clean-up fail or to change a file between a write and its
// read-back.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tolvane_core/kicad/cli/erc.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/footprint/sync/records.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::sch_export {

// The requests are lenient past the schema: a flag that is no boolean, or a
// text that is no string, is the default.
struct SchematicRequest {
  std::string schematic;
};
Result<SchematicRequest> read_schematic_request(const json& args);

struct SchematicSvgRequest {
  std::string schematic;
  std::string output;
  bool black_and_white = false;
  std::optional<std::string> theme;
};
Result<SchematicSvgRequest> read_schematic_svg(const json& args);

struct SchematicPdfRequest {
  std::string schematic;
  std::string output;
  bool black_and_white = false;
  bool all_sheets = true;
};
Result<SchematicPdfRequest> read_schematic_pdf(const json& args);

struct NetlistRequest {
  std::string schematic;
  std::string output;
  std::string format = "kicad";
};
Result<NetlistRequest> read_netlist(const json& args);

// Through kicad-cli; every output is staged beside its target and moved into
// place only when complete.
ToolAnswer export_schematic_svg(const SchematicSvgRequest& request, const ServerContext& ctx);
ToolAnswer export_schematic_pdf(const SchematicPdfRequest& request, const ServerContext& ctx);
ToolAnswer generate_netlist(const NetlistRequest& request, const ServerContext& ctx);

// A sheet as PNG, from kicad-cli's SVG export; written through a scratch file
// beside the output.
struct PngRequest {
  std::string schematic;
  std::uint32_t width_px = 1600;
  bool inline_image = false;
  bool monochrome = false;
  std::optional<std::filesystem::path> output;  // none: beside the schematic
};
Result<PngRequest> read_png(const json& args);
ToolAnswer render_schematic_png(const PngRequest& request, const ServerContext& ctx);

// The baseline of a sheet: `<folder>/.tolvane/baselines/<stem>.png` and `.json`.
struct BaselinePaths {
  std::filesystem::path png;
  std::filesystem::path meta;
};
Result<BaselinePaths> baseline_paths(const std::filesystem::path& schematic);
struct SetBaselineRequest {
  std::string schematic;
  std::uint32_t width_px = 1600;
};
Result<SetBaselineRequest> read_set_baseline(const json& args);
ToolAnswer set_visual_baseline(const SetBaselineRequest& request, const ServerContext& ctx);
// The same, publishing the pair with `ops` (a test makes one move fail).
ToolAnswer set_visual_baseline_with(const SetBaselineRequest& request, const ServerContext& ctx,
                                    const cli::PublishFileOps& ops);
struct CompareBaselineRequest {
  std::string schematic;
  bool inline_diff = false;
};
Result<CompareBaselineRequest> read_compare_baseline(const json& args);
ToolAnswer compare_visual_baseline(const CompareBaselineRequest& request, const ServerContext& ctx);

struct RunErcRequest {
  std::string schematic;
  std::string severity = "warning";  // a severity that is no text is this default
  std::optional<std::filesystem::path> output;  // this tool's answer, as JSON
};
Result<RunErcRequest> read_run_erc(const json& args);
ToolAnswer run_erc(const RunErcRequest& request, const ServerContext& ctx);
// The same, removing the temporary report folder with `remove_folder`.
ToolAnswer run_erc_with(const RunErcRequest& request, const ServerContext& ctx, const cli::RemoveFolder& remove_folder);

// Read from the saved sheet alone; kicad-cli is not needed.
ToolAnswer export_netlist_summary(const SchematicRequest& request, const ServerContext& ctx);

// update_pcb_from_schematic's answer: the status, the plan's revision,
// coverage counts, changes, diagnostics, the footprints kept and left
// unassigned, the staging of new footprints and, once applied, how to undo.
json plan_result_object(const footprint::PcbSyncPlan& plan, const std::string& status, std::size_t hierarchy_files,
                        bool applied);

struct FixConnectivityRequest {
  std::filesystem::path schematic;
  double snap_tolerance = 0.05;  // mm
  bool dry_run = false;
};
// Lenient past the schema: a tolerance that is no number, or a dry_run that
// is no boolean, is the default.
Result<FixConnectivityRequest> read_fix_connectivity(const json& args);
ToolAnswer fix_connectivity(const FixConnectivityRequest& request, const ServerContext& ctx);
// Called with the schematic's path just before the write (after planning)
// and just after it (before the read-back).
struct FixConnectivityHooks {
  std::function<void(const std::filesystem::path&)> before_write;
  std::function<void(const std::filesystem::path&)> after_write;
};
ToolAnswer fix_connectivity_with(const FixConnectivityRequest& request, const FixConnectivityHooks& hooks);

// What an update asks, read before any file is looked at: the refusals of
// the policy and of an apply without its revision come first, as they
// always have. A dry_run that is no boolean is a dry run: only false itself
// applies.
struct UpdatePcbRequest {
  std::string schematic;
  std::string board;
  bool dry_run = true;
  std::optional<std::string> expected_plan_revision;
  footprint::FootprintPolicy policy = footprint::FootprintPolicy::keep;
};
Result<UpdatePcbRequest> read_update_pcb(const json& args);
// The saved schematic brought onto the board KiCad holds open, plan first;
// `kicad_cli` exports the netlist and `context` reaches KiCad.
ToolAnswer update_pcb_from_schematic(const UpdatePcbRequest& request, const ServerContext& ctx);
ToolAnswer update_pcb_from_schematic_with(const UpdatePcbRequest& request, std::string_view kicad_cli,
                                          const LiveBoardContext& context);

}  // namespace tolvane::core::sch_export
