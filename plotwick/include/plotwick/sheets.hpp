// The sheets of a design and their pictures: the hierarchy walk from a root
// schematic, the private copy of the design that kicad-cli renders from, one
// `kicad-cli sch export svg` of the whole design, which draws one page per
// sheet instance (a sheet file placed twice is two pages, each with its own
// references and sheet path, as KiCad plots them), and the choice of the
// sheets a change makes stale.
//
// A sheet file is known by the exact text of the path by which the walk
// reached it (`SheetEntry::file`): the file filters here use that text, never
// a normalised path. A page is known by its instance's sheet path
// (`SheetEntry::path`, "/" for the root, "/amp/" below it): the keys of the
// picture map and the page's selection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tolvane_platform/error.hpp"

namespace tolvane::plotwick {

// Everything the viewer sends to its page keeps its keys in the order written.
using Json = nlohmann::ordered_json;

struct SheetEntry {
  std::string name;
  std::string file;
  std::uint32_t depth = 0;
  // The instance's sheet path as KiCad's title block writes it: "/" for the
  // root, "/<name>/" below it, "/<name>/<name>/" further down.
  std::string path;
  bool operator==(const SheetEntry&) const = default;
};

// {"name", "file", "depth", "path"}, in this order.
Json sheet_entry_json(const SheetEntry& entry);
Json sheet_list_json(const std::vector<SheetEntry>& sheets);

// Sheets nested deeper than this are left out of a walk.
inline constexpr std::uint32_t kMaxSheetDepth = 20;

// The folder a sheet's children are named from: the path without its last
// component (empty for a bare file name), or "." when it has no file name.
std::filesystem::path sheet_folder(const std::filesystem::path& sheet);

// The root and every sheet below it, depth first, each sheet before its
// children and children in file order. Never fails: a sheet that cannot be
// read is listed without children, a child whose file is missing is left out,
// and a sheet that includes itself (directly or further down) is cut off.
// Each file is read under its shared document lock.
std::vector<SheetEntry> walk_sheet_tree(const std::filesystem::path& root);

// Sheet path (`SheetEntry::path`) to SVG text.
using SvgMap = std::map<std::string, std::string>;

struct RenderBatch {
  SvgMap svgs;                      // the pages that rendered in this run
  std::vector<std::string> errors;  // "<name>: <message>" per failed page, in list order
};

// Renders the pages of the list (or, given a filter, those whose file text it
// holds; an empty filter renders nothing and touches nothing) with one
// kicad-cli run of the whole design, from a private copy of it.
RenderBatch render_all_sheets(const std::string& kicad_cli, const std::filesystem::path& root,
                              const std::vector<SheetEntry>& sheets,
                              const std::optional<std::set<std::string>>& filter);

// The file kicad-cli names a page of the design of `root`:
// "<root stem>.svg" for the root, "<root stem>-<name>-<name>.svg" below it.
std::string page_file_name(const std::filesystem::path& root, const SheetEntry& sheet);

// How one `kicad-cli sch export svg` run went: no failure, or its text and
// whether the pictures it left may still be shown (kicad-cli reports some
// sheet problems as a failure after drawing; a run that could not start or
// was cut short left none to trust).
struct SvgExportRun {
  std::optional<std::string> failure;
  bool pictures_usable = true;
};

// One `kicad-cli sch export svg` of a schematic and every sheet below it into
// an output folder.
SvgExportRun export_design_svgs(const std::string& kicad_cli, const std::filesystem::path& schematic,
                                const std::filesystem::path& output_dir);

// The SVG text of one picture of that run, or the error text for its page.
Result<std::string> read_page_svg(const std::filesystem::path& picture, const SvgExportRun& run);

// One `kicad-cli sch export svg` of one sheet into an output folder; the SVG
// text of "<sheet stem>.svg", or the error text for the page.
Result<std::string> export_sheet_svg(const std::string& kicad_cli,
                                                         const std::filesystem::path& sheet,
                                                         const std::filesystem::path& output_dir);

// Copies the design's sheets (each at its place relative to the root's
// folder) and its project file into the staging folder, reading every source
// under its shared document lock, all of them held together. Maps each sheet
// file text to the path to render: the copy, or the sheet itself when it could
// not be copied. Never fails.
std::map<std::string, std::filesystem::path> stage_design_copy(const std::filesystem::path& root,
                                                               const std::vector<SheetEntry>& sheets,
                                                               const std::filesystem::path& staging);

// "tolvane-viewer-<pid>" in the system temporary folder. Creates nothing.
std::filesystem::path viewer_temp_dir();
// Removes, with everything in them, the "tolvane-viewer-<pid>" folders of the
// system temporary folder whose process no longer runs. Never fails.
void remove_stale_viewer_temp_dirs();
// "batch-<n>" in it, n from a process-wide counter taken and advanced in one
// step. Creates nothing.
std::filesystem::path batch_output_dir();
// The number the next batch folder will get.
std::uint64_t next_batch_number_for_testing();
// Makes sure the viewer temporary folder exists and is this user's alone
// before anything is written into it; the reason for the page when it is not.
Status prepare_viewer_temp_dir();
// Removes the viewer temporary folder with everything in it; errors ignored.
void remove_viewer_temp_dir();

// The longest one kicad-cli run may take; then it is killed and its sheet
// reports "kicad-cli timed out after <limit>".
inline constexpr std::chrono::milliseconds kRenderTimeLimit{std::chrono::seconds(600)};
std::chrono::milliseconds render_time_limit();
// Changes the limit for the runs that follow (tests lower it).
void set_render_time_limit_for_testing(std::chrono::milliseconds limit);

// Paths compared component by component.
using ChangeSet = std::set<std::filesystem::path>;

// Adds each path's canonical form (when the file exists), then the path as
// reported.
void add_changed_paths(ChangeSet& changes, const std::vector<std::filesystem::path>& paths);

// The file texts of the sheets that need a new picture: those with a page
// (an instance) without one in `svgs`, and those whose path, as written or
// canonical, is in `changes`.
std::set<std::string> sheets_to_rerender(const std::vector<SheetEntry>& sheets, const ChangeSet& changes,
                                         const SvgMap& svgs);

}  // namespace tolvane::plotwick
