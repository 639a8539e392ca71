// KiCad's ERC through kicad-cli: the report, the treatment of its coordinates
// (KiCad before 10.0.7 writes every ERC JSON coordinate at 1/100 of its true
// value, kicad#25582), and the run in a private temporary folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tolvane_core/kicad/cli/drc.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::cli {

enum class ErcCoordinateStatus { corrected, verbatim, withheld };

struct ErcCoordinates {
  ErcCoordinateStatus status = ErcCoordinateStatus::withheld;
  std::optional<std::string> kicad_version;  // as written in the report
  std::optional<double> scale_applied;       // 100.0 when corrected
  std::string reason;
};

struct ErcViolation {
  std::string severity = "error";
  std::string description;
  std::string rule;
  std::vector<ReportItem> items;
  std::optional<std::string> sheet_path;
};

struct ErcReport {
  ErcCoordinates coordinates;
  std::vector<ErcViolation> violations;  // sheet after sheet, in document order
};

// The treatment a report's "kicad_version" calls for (none: not a string).
ErcCoordinates erc_coordinate_treatment(const std::optional<std::string>& kicad_version);
Result<ErcReport> parse_erc_report(const json& document);
std::string describe_json_document_shape(const json& document);

// How the run removes its temporary folder; replaceable so a test can make it fail.
using RemoveFolder = std::function<std::error_code(const std::filesystem::path&)>;

// Runs kicad-cli's ERC with its report in a fresh "tolvane-erc-XXXXXX" folder
// of the system temporary folder, parses it and removes the folder whatever
// happened. `sheets`: what the call parsed of the design before
// (`check_cli_inputs`).
class SheetFileNames;
Result<ErcReport> run_erc_to_temp_report(std::string_view program, const std::filesystem::path& schematic,
                                         const RemoveFolder& remove_folder = {}, SheetFileNames* sheets = nullptr);

}  // namespace tolvane::core::cli

namespace tolvane::core {

// `sheets` is the report's "sheets" member when it is an array, else null.
Result<const json*> require_erc_sheets(const json* sheets, const json& report);
Result<const json*> require_erc_sheet_violations(const json* violations,
                                                       const std::optional<std::string>& sheet_path,
                                                       std::size_t sheet_index);

}  // namespace tolvane::core
