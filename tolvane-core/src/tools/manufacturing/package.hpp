// The manufacturing package: one folder of verified fabrication files for a
// fab house (Gerber and drill files in `gerbers/`, and for assembly a
// position file and a BOM). Every step that fails becomes a warning and the
// others still run; the verdict says whether the folder may be uploaded. A
// JLCPCB assembly package is built from one stable snapshot of the board
// open in KiCad, never from the saved file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::manufacturing {

// What one package is asked for, read in the order the tool always read it;
// the option refusals come before anything is read or written.
struct PackageRequest {
  std::string board;
  std::string output_dir;
  std::string fab_house;
  bool include_assembly = true;
  std::optional<std::string> schematic;
  std::vector<std::string> gerber_layers;
  std::string position_side;
  std::string position_units;
  std::optional<std::string> corrections_path;
  bool jlcpcb = false;           // fab_house exactly "jlcpcb"
  bool jlcpcb_assembly = false;  // and include_assembly
  std::optional<std::string> bom_fields, bom_labels, bom_group_by;
};
Result<PackageRequest> read_export_manufacturing_package(const json& args);
ToolAnswer export_manufacturing_package(const PackageRequest& request, const ServerContext& ctx);

// The board's file stem, or "board" when it has none or it is not valid text.
std::string package_board_stem(const std::filesystem::path& board);

// The published paths as the result lists them: relative to the package
// folder when beneath it, forward slashes, sorted by byte value, once each.
std::vector<std::string> package_file_list(const std::vector<std::filesystem::path>& published,
                                           const std::filesystem::path& output_dir);

}  // namespace tolvane::core::manufacturing
