// The argument lists of kicad-cli's sub-commands. Each element is one argument
// of the child, unchanged (no shell, no quoting); every list starts with the
// sub-command words and ends with the input document. No builder touches a
// file or starts a process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/kicad/cli/runner.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core::cli {

using ArgList = std::vector<std::string>;

// What not every kicad-cli accepts: KiCad 10's kicad-cli added these, and
// KiCad 9's refuses them ("Unknown argument: --refill-zones", no such export).
enum class CliFeature { drc_refill_zones, export_stpz, export_u3d, export_3dpdf };

// Fails before anything runs when the installed kicad-cli is known and lacks
// the feature: "kicad-cli 9.0.8 cannot <what>: <how> came with KiCad 10's
// kicad-cli". An unknown version is let through; kicad-cli then says itself
// what it refuses.
Status require_cli_feature(CliFeature feature, const std::optional<KicadCliVersion>& version);

ArgList gerber_export_args(std::string_view output_dir, std::string_view board,
                           std::string_view layer_selection);

ArgList position_export_args(std::string_view output, std::string_view board, std::string_view format,
                             std::string_view side, std::string_view units, bool exclude_dnp);

// Fails with "Unsupported 3D format: '<name>'. Supported: ..." for an unknown
// name, and with `require_cli_feature`'s refusal for a format the installed
// kicad-cli (when known) does not export.
Result<ArgList> pcb_3d_export_args(std::string_view output, std::string_view board,
                                   std::string_view format, bool include_unspecified,
                                   const std::optional<KicadCliVersion>& version = std::nullopt);

ArgList schematic_pdf_args(std::string_view output, std::string_view schematic, bool black_and_white,
                           bool all_sheets);

ArgList schematic_svg_args(std::string_view output_dir, std::string_view schematic,
                           bool black_and_white, const std::optional<std::string>& theme);

ArgList pcb_plot_args(std::string_view plot_format, std::string_view output, std::string_view board,
                      const std::vector<std::string>& layers, bool black_and_white);

struct BomOptions {
  std::optional<std::string> fields;
  std::optional<std::string> labels;
  std::optional<std::string> group_by;
  bool exclude_dnp = false;
  std::optional<std::string> ref_range_delimiter;
};
ArgList bom_export_args(std::string_view output, std::string_view schematic, const BomOptions& options);

// With the schematic parity check unless `schematic_parity` is false (a
// board whose schematic KiCad's check cannot read).
ArgList drc_args(std::string_view report, std::string_view board, bool refill_zones, bool schematic_parity = true);

ArgList erc_args(std::string_view report, std::string_view schematic);

ArgList netlist_args(std::string_view output, std::string_view schematic, std::string_view format);

ArgList drill_args(std::string_view output_dir, std::string_view board);

// The drill output folder always ends in a separator, which kicad-cli needs to
// take it as a folder. An empty text stays empty.
std::string drill_output_dir_arg(std::string_view output_dir);

// The netlist format name given to kicad-cli: lower-cased, with the short
// aliases mapped; an unknown name is passed on for kicad-cli to refuse.
std::string netlist_format_name(std::string_view format);

// A path as a command-line operand: one that starts with '-' gets "./" in
// front, so kicad-cli (or java) never reads a file name as an option.
std::string path_operand(std::string_view path);

// The format names accept any case, as the text rules map it (one character
// may become several: "ß" upper-cases to "SS").
using tolvane::text::unicode_lower;
using tolvane::text::unicode_upper;

}  // namespace tolvane::core::cli
