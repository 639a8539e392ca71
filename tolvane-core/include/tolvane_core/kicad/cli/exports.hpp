// Exports through kicad-cli: the netlist (written where the caller asks), and
// the staged exports (schematic SVG, drill, Gerber, board PDF, BOM, position
// file), which kicad-cli writes into a staging folder and which are checked
// and published only when complete.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/kicad/cli/publish.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::cli {

// Writes the schematic's netlist to `output` in the given format (aliases
// mapped, see `netlist_format_name`). Success means only that kicad-cli exited
// with 0; the caller reads the file.
// Refuses a netlist output that is a KiCad design file, or an existing file
// that is not a netlist of one of kicad-cli's formats.
Status check_netlist_output(const std::filesystem::path& output);

// `sheets`: what the call parsed of the design before (`check_cli_inputs`).
class SheetFileNames;
Status netlist_export_args(std::string_view program, const std::filesystem::path& schematic,
                           const std::filesystem::path& output, std::string_view format,
                           SheetFileNames* sheets = nullptr);

struct SchematicSvgOptions {
  bool black_and_white = false;
  std::optional<std::string> theme;
};
// Renders every sheet to SVG into `output_dir`; returns the root sheet's file.
Result<std::filesystem::path> run_schematic_svg_export(std::string_view program,
                                                       const std::filesystem::path& schematic,
                                                       const std::filesystem::path& output_dir,
                                                       const SchematicSvgOptions& options);

// The same, with every file published: kicad-cli writes one SVG per sheet
// instance ("<root stem>.svg", "<root stem>-<sheet name>.svg", ...).
struct SchematicSvgFiles {
  std::filesystem::path root;
  std::vector<std::filesystem::path> files;  // by file name
};
Result<SchematicSvgFiles> run_schematic_svg_export_files(std::string_view program,
                                                         const std::filesystem::path& schematic,
                                                         const std::filesystem::path& output_dir,
                                                         const SchematicSvgOptions& options);
// The root sheet's SVG alone, written at `target` (the file the caller
// named, never a name of kicad-cli's beside it).
Result<SchematicSvgFiles> run_schematic_svg_export_to(std::string_view program, const std::filesystem::path& schematic,
                                                      const std::filesystem::path& target,
                                                      const SchematicSvgOptions& options);

// The exports of several files take the staging of the call (or a nested
// one of it) they are made in, fresh, and publish into the output folder it
// holds: a call that makes several of them holds its folder once.

// Excellon drill files (plated and non-plated apart).
Result<std::vector<std::filesystem::path>> run_drill_export(std::string_view program,
                                                            const std::filesystem::path& board,
                                                            const ExportStagingDir& staging);

// Gerber plot files and the job file; at least one plot file per requested
// layer (at least one when none is requested).
Result<std::vector<std::filesystem::path>> run_gerber_export(std::string_view program,
                                                             const std::filesystem::path& board,
                                                             const ExportStagingDir& staging,
                                                             const std::vector<std::string>& layers);

// The board's layers plotted into one PDF at `output` (label "PCB PDF").
Status run_pcb_pdf_export(std::string_view program, const std::filesystem::path& board,
                          const std::filesystem::path& output, const std::vector<std::string>& layers,
                          bool black_and_white);

Status run_bom_export(std::string_view program, const std::filesystem::path& schematic,
                      const std::filesystem::path& output, const BomOptions& options);

struct PositionOptions {
  std::string format = "csv";
  std::string side = "both";
  std::string units = "mm";
  bool exclude_dnp = false;
};
Status run_position_export(std::string_view program, const std::filesystem::path& board,
                           const std::filesystem::path& output, const PositionOptions& options);

// The BOM or the position file written into a staging folder the call holds,
// as `name`, checked whole and left there for the caller to read or publish
// (publish_staged_artifact); the staged file's path.
Result<std::filesystem::path> stage_bom_export(std::string_view program, const std::filesystem::path& schematic,
                                               const ExportStagingDir& staging, const std::filesystem::path& name,
                                               const BomOptions& options);
Result<std::filesystem::path> stage_position_export(std::string_view program, const std::filesystem::path& board,
                                                    const ExportStagingDir& staging,
                                                    const std::filesystem::path& name,
                                                    const PositionOptions& options);

}  // namespace tolvane::core::cli
