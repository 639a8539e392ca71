// The project toolset: create, open, save, rename, describe and snapshot
// KiCad projects, and start the viewer. One of the two toolsets loaded at
// start, so these descriptions are the first a client reads. The bodies are
// in tools/project/.
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "project_tools.hpp"

namespace tolvane::core {
namespace {

// The advertised default only documents the behaviour: the value used when a caller leaves the
// flag out comes from the request reader, as in read_rename_project, which passes its own false to
// flag_arg. Change both together, or the schema will promise something the tool does not do.
json flag(const char* description) { return schema::with_default(schema::boolean(description), false); }

}  // namespace

// Each entry ties a name and description to an argument schema and a pair of functions: the reader
// turns the JSON arguments into a typed request, and the body works from that request alone. A new
// argument therefore needs a schema member here, a field in the request struct and a line in its
// reader.
std::vector<ToolDefinition> project_tools() {
  std::vector<ToolDefinition> tools;
  tools.push_back(make_tool(
      "create_project",
      "Create a KiCAD project: the directory and blank .kicad_pro, .kicad_sch and .kicad_pcb files. Refuses to "
      "replace any existing project file.",
      schema::object({{"path", schema::string("Directory to create the project in")},
                     {"name", schema::string("Filename stem")}},
                    {"path", "name"}),
      bind_request(project::read_create_project, project::create_project)));
  // No required list is passed, because a call without a path is valid and asks only for the list
  // of open boards.
  tools.push_back(make_tool(
      "open_project",
      "List PCB documents open in the running KiCad and optionally check whether one project or board is open "
      "over IPC.",
      schema::object({{"path", schema::string(".kicad_pro or .kicad_pcb to check")}}),
      bind_request(project::read_open_project, project::open_project)));
  tools.push_back(make_tool(
      "save_project", "Save the open PCB board file through KiCAD IPC. Requires KiCAD running with IPC enabled.",
      schema::object(json::object()), bind_request(project::read_save_project, project::save_project)));
  // Both flags are optional and read as false, so a call giving only the two names changes files
  // at once. The folder follows only if its name equals the old stem: renaming
  // /work/amp/amp.kicad_pro to "pre" with rename_directory gives /work/pre, while
  // /work/boards/amp.kicad_pro stays in boards. If /work/pre already exists, the files are still
  // renamed but the folder keeps its name.
  tools.push_back(make_tool(
      "rename_project",
      "Rename a KiCAD project: renames the .kicad_pro/.kicad_sch/.kicad_pcb/.kicad_prl files and rewrites internal "
      "references to the old name. Don't rename the files alone: a symbol instance's stale (project \"name\") makes "
      "KiCAD treat the design as unannotated, losing every reference designator. Use dry_run first.",
      schema::object(
          {{"project", schema::string("Existing .kicad_pro")},
           {"new_name", schema::string("Without extension")},
           {"rename_directory", flag("Also rename the containing folder when it matches the old project name.")},
           {"dry_run", flag("Report planned changes without touching anything. Default false.")}},
          {"project", "new_name"}),
      bind_request(project::read_rename_project, project::rename_project)));
  tools.push_back(make_tool(
      "get_project_info",
      "Read a .kicad_pro's project name, schematic and PCB paths, modified time, format version and the generator "
      "versions of its design files. The compatibility kicad_version is null when those files disagree.",
      schema::object({{"path", schema::string(".kicad_pro file")}}, {"path"}),
      bind_request(project::read_project_info, project::get_project_info)));
  // Without a label the request keeps "snapshot", so main.kicad_sch exported at 1700000000 becomes
  // main_snapshot_1700000000.pdf. The board's PDF also takes the schematic's stem, giving
  // main_pcb_snapshot_1700000000.pdf whatever the board file is called.
  tools.push_back(make_tool(
      "snapshot_project",
      "Export the schematic and PCB to timestamped snapshot PDFs, as a checkpoint before major edits.",
      schema::object({{"schematic", schema::string()},
                     {"pcb", schema::string("Path of the .kicad_pcb file to snapshot beside the schematic; none: the "
                                            "schematic alone")},
                     {"output_dir", schema::string()},
                     {"label", schema::string("Included in the filename")}},
                    {"schematic", "output_dir"}),
      bind_request(project::read_snapshot_project, project::snapshot_project)));
  // The schematic is the sole argument, so a caller cannot choose which viewer program is started.
  tools.push_back(make_tool(
      "open_plotwick",
      "Launch the live plotwick, which shows the schematic as SVG and refreshes when the file changes. Use it after "
      "placing components so the user can watch edits. For hierarchical designs, pass the root schematic; the "
      "viewer finds every sheet and shows a selector.",
      schema::object({{"schematic", schema::string("Root .kicad_sch to view")}}, {"schematic"}),
      bind_request(project::read_open_plotwick, project::open_plotwick)));
  return tools;
}

}  // namespace tolvane::core
