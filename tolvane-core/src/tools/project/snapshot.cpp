// snapshot_project: the saved schematic (and optionally board) as PDFs named
// by label and time. Each PDF is produced in a staging folder and moved into
// place only once it is a non-empty file, so a failed export never leaves a
// partial file under the final name.
#include <chrono>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_core/kicad/cli/runner.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/project/project_tools.hpp"

namespace tolvane::core::project {
namespace fs = std::filesystem;
namespace {

const std::vector<std::string> kBoardLayers = {"F.Cu", "B.Cu", "F.Silkscreen", "B.Silkscreen", "Edge.Cuts"};

// One PDF: exported into the call's staging folder, checked and published
// into the output folder the staging holds.
Status export_pdf(const std::string& program, const cli::ExportStagingDir& staging, const fs::path& final_path,
                  std::string_view label, const std::function<cli::ArgList(const std::string& staged)>& arguments) {
  if (final_path.filename().empty()) return fail(std::string(label) + " output has no file name");
  fs::path staged = staging.path() / final_path.filename();
  cli::KicadCliInvocation run{program, arguments(platform::path_bytes(staged)), cli::kKicadCliTimeout};
  TOLVANE_TRY(cli::run_kicad_cli(run));
  TOLVANE_TRY(cli::publish_staged_artifact(staging, staged, final_path, label));
  return ok();
}

}  // namespace

Result<SnapshotRequest> read_snapshot_project(const json& args) {
  SnapshotRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.output_dir, text_arg(args, "output_dir"));
  TOLVANE_ASSIGN_OR_RETURN(auto label, optional_text_arg(args, "label"));
  if (label) request.label = std::move(*label);
  TOLVANE_ASSIGN_OR_RETURN(request.pcb, optional_text_arg(args, "pcb"));
  return request;
}

ToolAnswer snapshot_project(const SnapshotRequest& request, const ServerContext& ctx) {
  const std::string& schematic = request.schematic;
  const std::string& output_dir = request.output_dir;
  const std::string& label = request.label;
  const std::optional<std::string>& pcb = request.pcb;

  // One staging folder for the call, beside the output folder, which it
  // holds (made where missing, never reached through a link) from the first
  // PDF to the last: a folder swapped for a link meanwhile gets nothing.
  TOLVANE_ASSIGN_OR_RETURN(auto staging, cli::create_folder_export_staging_dir(platform::utf8_path(output_dir)));
  TOLVANE_TRY(staging.output_folder());

  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t time = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  const std::string stem = path_text(platform::utf8_path(schematic).stem());
  const std::string suffix = label + "_" + std::to_string(time) + ".pdf";
  const std::string& program = ctx.options.kicad_cli;

  const fs::path sch_pdf = platform::utf8_path(output_dir) / platform::utf8_path(stem + "_" + suffix);
  TOLVANE_TRY(export_pdf(program, staging, sch_pdf, "schematic PDF", [&](const std::string& staged) {
    return cli::schematic_pdf_args(staged, schematic, false, true);
  }));
  json result = {{"label", label}, {"snapshot", path_text(sch_pdf)}, {"timestamp", time}};

  if (pcb) {
    const fs::path pcb_pdf = platform::utf8_path(output_dir) / platform::utf8_path(stem + "_pcb_" + suffix);
    TOLVANE_TRY(export_pdf(program, staging, pcb_pdf, "PCB PDF", [&](const std::string& staged) {
      return cli::pcb_plot_args("pdf", staged, *pcb, kBoardLayers, false);
    }));
    result["pcb_snapshot"] = path_text(pcb_pdf);
  }
  return json_text_result(result);
}

}  // namespace tolvane::core::project
