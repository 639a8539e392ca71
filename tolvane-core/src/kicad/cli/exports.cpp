/*
 * Runs kicad-cli's exports, for the most part into a staging folder whose files are verified
 * before they are published to their destination. PDF, BOM and position files share
 * run_single_file_export, while the stage_ functions stop after verification and leave publishing
 * to their caller. SVG, drill and Gerber exports list the staging folder to learn which files were
 * written. The netlist export is the exception: kicad-cli writes it directly to the output path.
 */
#include "tolvane_core/kicad/cli/exports.hpp"

#include <algorithm>
#include <functional>

#include "tolvane_core/kicad/cli/outputs.hpp"
#include "tolvane_core/kicad/cli/runner.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/document_kind.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::cli {
namespace {

// Sorted by file name, byte by byte (all entries share one folder).
void sort_by_name(std::vector<fs::path>& paths) {
  std::sort(paths.begin(), paths.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
}

// Reduces a run to success or failure under the common timeout. `sheets` is handed on to the
// runner and stays null for exports that do not pass it.
Status run_cli(std::string_view program, ArgList args, SheetFileNames* sheets = nullptr) {
  KicadCliInvocation invocation{std::string(program), std::move(args), kKicadCliTimeout};
  invocation.sheets = sheets;
  TOLVANE_TRY(run_kicad_cli(invocation));
  return ok();
}

// Unicode text of a file-name part, invalid bytes replaced.
std::string lossy(const fs::path& p) { return decode_utf8_lossy(platform::path_bytes(p)); }

// One file of kicad-cli's into `staging` under `name`, checked whole; the
// staged file's path.
Result<fs::path> stage_single_file(std::string_view program, const fs::path& design, const ExportStagingDir& staging,
                                   const fs::path& name, std::string_view label, std::string_view no_name_message,
                                   const std::function<ArgList(std::string_view staged, std::string_view design)>& build) {
  TOLVANE_ASSIGN_OR_RETURN(auto design_arg, path_text(design, "design file path"));
  // These names would point at the staging folder itself or at its parent instead of a file inside
  // it.
  if (name.empty() || name == "." || name == "..") return fail(std::string(no_name_message));
  // Only the last part of `name` is used: "out/bom.csv" is staged as "bom.csv".
  fs::path staged = staging.path() / name.filename();
  TOLVANE_ASSIGN_OR_RETURN(auto staged_arg, path_text(staged, std::string(label) + " output path"));
  TOLVANE_TRY(run_cli(program, build(staged_arg, design_arg)));
  // A successful exit of kicad-cli is not enough; the caller gets the path only once the file has
  // passed this check.
  TOLVANE_TRY(verify_export_output(staged, label));
  return staged;
}

// Stages one file beside the checks it needs and publishes it under the name of `output`.
Status run_single_file_export(std::string_view program, const fs::path& design, const fs::path& output,
                              std::string_view label, std::string_view no_name_message,
                              const std::function<ArgList(std::string_view staged, std::string_view design)>& build) {
  // stage_single_file converts this path again; testing it here makes a bad path fail before a
  // staging folder is created.
  TOLVANE_TRY(path_text(design, "design file path"));
  TOLVANE_ASSIGN_OR_RETURN(auto staging, create_export_staging_dir(output));
  TOLVANE_ASSIGN_OR_RETURN(auto staged, stage_single_file(program, design, staging, output.filename(), label, no_name_message, build));
  // The last step, so a failed run or check returns before anything is published.
  TOLVANE_TRY(publish_staged_artifact(staging, staged, output, label));
  return ok();
}

}  // namespace

// One list serves all netlist formats; the extension is not matched against the chosen format.
Status check_netlist_output(const fs::path& output) {
  return cli::check_output(output, {".net", ".xml", ".frp", ".cir", ".lib", ".sp", ".spice", ".asc", ".txt", ".d356", ".ipc"});
}

// Starts kicad-cli with `output` as its target, without staging or a check of the result here. The
// extension and both paths are tested first, so a bad one fails before the program runs.
Status netlist_export_args(std::string_view program, const fs::path& schematic, const fs::path& output,
                           std::string_view format, SheetFileNames* sheets) {
  TOLVANE_TRY(check_netlist_output(output));
  TOLVANE_ASSIGN_OR_RETURN(auto schematic_arg, path_text(schematic, "schematic path"));
  TOLVANE_ASSIGN_OR_RETURN(auto output_arg, path_text(output, "netlist output path"));
  return run_cli(program, netlist_args(output_arg, schematic_arg, format), sheets);
}

// Publishes the files of all sheets but returns only the path of the root sheet's SVG.
Result<fs::path> run_schematic_svg_export(std::string_view program, const fs::path& schematic,
                                          const fs::path& output_dir, const SchematicSvgOptions& options) {
  TOLVANE_ASSIGN_OR_RETURN(auto files, run_schematic_svg_export_files(program, schematic, output_dir, options));
  return std::move(files.root);
}

namespace {

// Works in two modes. With `root_target` null, every SVG is published to `output_dir`; with it
// set, only the root sheet is published, at exactly that path, and `output_dir` is not used.
Result<SchematicSvgFiles> schematic_svg_export(std::string_view program, const fs::path& schematic,
                                              const fs::path& output_dir, const fs::path* root_target,
                                              const SchematicSvgOptions& options) {
  constexpr std::string_view kLabel = "schematic SVG";
  TOLVANE_ASSIGN_OR_RETURN(auto schematic_arg, path_text(schematic, "schematic path"));
  // The staging folder is created from the place that will be published to: the target file in one
  // mode, the output folder in the other.
  TOLVANE_ASSIGN_OR_RETURN(auto staging, root_target ? create_export_staging_dir(*root_target) : create_folder_export_staging_dir(output_dir));
  TOLVANE_ASSIGN_OR_RETURN(auto staging_arg, path_text(staging.path(), "staging folder path"));
  TOLVANE_TRY(run_cli(program, schematic_svg_args(staging_arg, schematic_arg, options.black_and_white,
                                                  options.theme)));
  std::vector<fs::path> svgs;
  auto names = staging.folder().list();
  if (!names)
    return fail(io_error("cannot list " + platform::display_path(staging.path()),
                         std::error_code(names.error(), std::generic_category())));
  for (const auto& name : *names) {
    fs::path entry = staging.path() / platform::utf8_path(name);
    if (entry.extension() == ".svg") svgs.push_back(std::move(entry));
  }
  sort_by_name(svgs);
  // The root sheet's SVG is expected under the schematic's stem: "amp.kicad_sch" gives "amp.svg".
  std::string root_name = schematic.has_filename() ? lossy(schematic.stem()) + ".svg" : std::string(".svg");
  // Checked in both modes, so an export that wrote other sheets but not the root fails before
  // publishing.
  TOLVANE_TRY(verify_export_output(staging.path() / platform::utf8_path(root_name), kLabel));
  if (root_target) {
    // Every sheet came out whole, or kicad-cli failed part-way and its root
    // is not trusted either.
    for (const auto& svg : svgs) {
      TOLVANE_TRY(verify_export_output(svg, kLabel));
    }
    TOLVANE_TRY(publish_staged_artifact(staging, staging.path() / platform::utf8_path(root_name), *root_target, kLabel));
    return SchematicSvgFiles{*root_target, {*root_target}};
  }
  // Unlike the single-target mode, this hands over the whole sorted list; apart from the root, the
  // files have had no verify_export_output call in this function.
  TOLVANE_ASSIGN_OR_RETURN(auto published, publish_staged_files(staging, svgs, kLabel));
  return SchematicSvgFiles{output_dir / platform::utf8_path(root_name), std::move(published)};
}

}  // namespace

// The null target selects the folder mode.
Result<SchematicSvgFiles> run_schematic_svg_export_files(std::string_view program, const fs::path& schematic,
                                                         const fs::path& output_dir,
                                                         const SchematicSvgOptions& options) {
  return schematic_svg_export(program, schematic, output_dir, nullptr, options);
}

// The extension is checked before any work starts. `target` is passed by address, which is fine
// because the call finishes before this function returns.
Result<SchematicSvgFiles> run_schematic_svg_export_to(std::string_view program, const fs::path& schematic,
                                                      const fs::path& target, const SchematicSvgOptions& options) {
  TOLVANE_TRY(check_output(target, {".svg"}));
  return schematic_svg_export(program, schematic, target.parent_path(), &target, options);
}

// Picks up every .drl file in `into`, so any that were there before the run are published as well.
Result<std::vector<fs::path>> run_drill_export(std::string_view program, const fs::path& board,
                                               const ExportStagingDir& into) {
  constexpr std::string_view kLabel = "drill";
  TOLVANE_ASSIGN_OR_RETURN(auto board_arg, path_text(board, "board path"));
  TOLVANE_ASSIGN_OR_RETURN(auto staging_arg, path_text(into.path(), "staging folder path"));
  TOLVANE_TRY(run_cli(program, drill_args(staging_arg, board_arg)));
  std::vector<fs::path> drills;
  // A failed listing is not reported by itself; it leaves `drills` empty and ends in the error
  // below.
  if (auto names = into.folder().list())
    for (const auto& name : *names)
      if (fs::path entry = into.path() / platform::utf8_path(name); entry.extension() == ".drl")
        drills.push_back(std::move(entry));
  sort_by_name(drills);
  if (drills.empty())
    return fail("drill export reported success but produced no .drl files in " +
                platform::display_path(into.path()));
  // All files are verified before the first is published, so one bad drill file holds back the
  // whole set.
  for (const auto& d : drills) {
    TOLVANE_TRY(verify_export_output(d, kLabel));
  }
  return publish_staged_files(into, drills, kLabel);
}

// Takes the plots and the job file from `into` by name and extension, so drill files in the same
// folder are passed over.
Result<std::vector<fs::path>> run_gerber_export(std::string_view program, const fs::path& board,
                                                const ExportStagingDir& into, const std::vector<std::string>& layers) {
  constexpr std::string_view kLabel = "Gerber";
  TOLVANE_ASSIGN_OR_RETURN(auto board_arg, path_text(board, "board path"));
  TOLVANE_ASSIGN_OR_RETURN(auto staging_arg, path_text(into.path(), "staging folder path"));
  // kicad-cli takes the layers as one comma-separated argument, such as "F.Cu,B.Cu".
  TOLVANE_TRY(run_cli(program, gerber_export_args(staging_arg, board_arg, text::joined(layers, ","))));

  std::string stem = lossy(board.stem());
  auto names = into.folder().list();
  if (!names)
    return fail(Error("Gerber export reported success but output directory " + platform::display_path(into.path()) +
                      " is missing")
                    .caused_by(io_error("cannot list " + platform::display_path(into.path()),
                                        std::error_code(names.error(), std::generic_category()))));
  std::vector<fs::path> kept;
  for (const auto& name : *names) {
    const fs::path p = into.path() / platform::utf8_path(name);
    std::string ext = platform::path_bytes(p.extension());
    if (!ext.empty()) ext.erase(0, 1);
    // For the board stem "amp", "amp-F_Cu.gtl" and "amp-job.gbrjob" are kept and "amp.drl" is
    // dropped. The empty test must stand before ext[0] is looked at.
    if (!lossy(p.filename()).starts_with(stem) || ext.empty() || (ext[0] != 'g' && ext[0] != 'G')) continue;
    // A matching file that fails the check ends the export; it is not merely left out.
    TOLVANE_TRY(verify_export_output(p, kLabel));
    kept.push_back(p);
  }
  sort_by_name(kept);
  // The .gbrjob file describes the set and is no plot, so it must not make up for a missing layer.
  size_t plots = static_cast<size_t>(std::count_if(kept.begin(), kept.end(),
                                                   [](const fs::path& p) { return p.extension() != ".gbrjob"; }));
  // With three layers, three plots and a job file pass, but two plots and a job file fail. An
  // empty layer list still requires one plot.
  if (plots < std::max<size_t>(layers.size(), 1))
    return fail("Gerber export reported success but produced " + std::to_string(plots) +
                " non-empty plot file(s) for " + std::to_string(layers.size()) + " requested layer(s) in " +
                platform::display_path(into.path()));
  // The job file is published along with the plots, although it was not counted.
  return publish_staged_files(into, kept, kLabel);
}

namespace {

// The returned function refers to `o` without copying it, so the options must outlive it. The
// callers here use it up within a single call.
std::function<ArgList(std::string_view, std::string_view)> position_arguments(const PositionOptions& o) {
  return [&o](std::string_view staged, std::string_view design) {
    return position_export_args(staged, design, o.format, o.side, o.units, o.exclude_dnp);
  };
}

// Holds `options` by reference too, with the same limit on its lifetime.
std::function<ArgList(std::string_view, std::string_view)> bom_arguments(const BomOptions& options) {
  return [&options](std::string_view staged, std::string_view design) {
    return bom_export_args(staged, design, options);
  };
}

}  // namespace

// The lambda may capture by reference because run_single_file_export calls it before returning.
Status run_pcb_pdf_export(std::string_view program, const fs::path& board, const fs::path& output,
                          const std::vector<std::string>& layers, bool black_and_white) {
  return run_single_file_export(program, board, output, "PCB PDF", "PCB PDF output has no file name",
                                [&](std::string_view staged, std::string_view design) {
                                  return pcb_plot_args("pdf", staged, design, layers, black_and_white);
                                });
}

Status run_bom_export(std::string_view program, const fs::path& schematic, const fs::path& output,
                      const BomOptions& options) {
  return run_single_file_export(program, schematic, output, "BOM", "BOM output has no file name",
                                bom_arguments(options));
}

Status run_position_export(std::string_view program, const fs::path& board, const fs::path& output,
                           const PositionOptions& o) {
  return run_single_file_export(program, board, output, "position file", "position output has no file name",
                                position_arguments(o));
}

// Returns the verified file's path inside `staging`; nothing reaches a final destination until the
// caller publishes it.
Result<fs::path> stage_position_export(std::string_view program, const fs::path& board,
                                       const ExportStagingDir& staging, const fs::path& name,
                                       const PositionOptions& options) {
  return stage_single_file(program, board, staging, name, "position file", "position output has no file name",
                           position_arguments(options));
}

// The BOM counterpart, so a caller can stage several outputs in one folder before publishing. Two
// outputs need different file names, since both land directly in `staging`.
Result<fs::path> stage_bom_export(std::string_view program, const fs::path& schematic,
                                  const ExportStagingDir& staging, const fs::path& name, const BomOptions& options) {
  return stage_single_file(program, schematic, staging, name, "BOM", "BOM output has no file name",
                           bom_arguments(options));
}

}  // namespace tolvane::core::cli
