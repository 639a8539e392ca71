// The pcb_export toolset: fabrication and review files made by kicad-cli from
// a saved board (and, for the BOM and the netlist, a schematic). The bodies
// are in tools/pcb_export/; the DRC report runs the engine of board/drc.hpp,
// the one tool here that may save the board open in KiCad (only when asked to
// synchronise). The Specctra DSN export and the zone refill work from the
// board open in KiCad, over IPC.
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "pcb_export_tools.hpp"

namespace tolvane::core {

// Builds the toolset's list, in which an entry joins a name, a description, an input schema and a
// handler that bind_request makes from a reader and an exporter. The reader turns JSON arguments
// into a typed request; the exporter turns that request and the server context into the answer.
// Schema and reader are written separately, so argument names, defaults and permitted values given
// here have to be kept in step with what the reader looks up and falls back to. In an object
// schema the second brace list names the required arguments.
std::vector<ToolDefinition> pcb_export_tools() {
  using namespace schema;
  std::vector<ToolDefinition> tools;
  // Appends to tools through a reference, so the list keeps the order of the calls below. The
  // schema arrives by value and is moved on, which leaves a schema the caller holds by name
  // intact.
  auto add = [&](const char* name, const char* description, json input, ToolHandler handler) {
    tools.push_back(make_tool(name, description, std::move(input), std::move(handler)));
  };
  // The item type is the same for each layer list; only the description differs, because leaving
  // the list out means something different from tool to tool.
  auto layer_names = [](const char* description) { return array_of(string(), description); };
  // Both paths are required, and the caller supplies the output's schema so that it can describe
  // the expected file.
  auto board_and_output = [](json output) {
    return object({{"board", string()}, {"output", std::move(output)}}, {"board", "output"});
  };

  // Omitted and empty layers are one case: read_gerber turns a missing list into an empty one, and
  // export_gerber then derives the defaults from the board file. The drill default of true is
  // repeated as the fallback in read_gerber, so change both together.
  add("export_gerber",
      "Export Gerber production files using kicad-cli. By default selects enabled copper layers, masks, silkscreens "
      "and Edge.Cuts, not documentation layers.",
      object({{"board", string()},
              {"output_dir", string()},
              {"layers", layer_names("Exact layer names. Omit or pass empty to auto-select the default set.")},
              {"drill_file", with_default(boolean("Also write an Excellon drill file"), true)}},
             {"board", "output_dir"}),
      bind_request(pcb_export::read_gerber, pcb_export::export_gerber));
  // Shared by the PDF and SVG tools, so a key added here appears in both and needs support in
  // read_plot, their common reader. The false default for black_and_white matches that reader's
  // fallback.
  const json plot_schema = object({{"board", string()},
                                   {"output", string()},
                                   {"layers", layer_names("Empty = all visible layers")},
                                   {"black_and_white", with_default(boolean("Plot in black and white instead of "
                                                                            "the colour theme"),
                                                                    false)}},
                                  {"board", "output"});
  // The schema does not state a file extension; export_pdf itself checks the output against ".pdf"
  // before it runs the plot.
  add("export_pdf", "Export the PCB layout to a PDF file using kicad-cli.", plot_schema,
      bind_request(pcb_export::read_plot, pcb_export::export_pdf));
  // Differs from the PDF tool only in the exporter, which checks for ".svg" instead.
  add("export_svg", "Export the PCB layout to an SVG file using kicad-cli.", plot_schema,
      bind_request(pcb_export::read_plot, pcb_export::export_svg));
  // The format is a plain string whose choices stand only in its description, so unlike an
  // enumeration the schema itself does not limit the value.
  add("export_3d", "Export the PCB as a 3D model (STEP or VRML) using kicad-cli.",
      object({{"board", string()},
              {"output", string(".step or .wrl")},
              {"format", with_default(string("'step' or 'vrml'"), "step")},
              {"include_unspecified",
               with_default(boolean("Include footprints with unspecified 3D models"), false)}},
             {"board", "output"}),
      bind_request(pcb_export::read_3d, pcb_export::export_3d));
  // Takes a schematic instead of a board. The fields, labels and group_by arguments carry no
  // schema default because leaving each out has its own meaning, told in its description. Grouping
  // by 'Value,Footprint' puts parts that agree in both into one row, while parts that share only
  // the value stay apart.
  add("export_bom", "Generate a Bill of Materials (BOM) CSV from the schematic's component data.",
      object({{"schematic", string()},
              {"output", string()},
              {"format", with_default(enumeration({"csv"}, "'csv': comma-separated values, one heading row"), "csv")},
              {"fields", string("Ordered, comma-separated columns; any schematic field name works. Omit for "
                                "Reference,Value,Footprint,QUANTITY,DNP.")},
              {"labels", string("Comma-separated headings matching 'fields'. Omit to use the field names.")},
              {"group_by", string("Comma-separated fields whose matching references collapse into one row, e.g. "
                                  "'Value,Footprint'. Omit for one row per symbol.")},
              {"exclude_dnp", with_default(boolean("Leave out symbols marked Do Not Populate"), true)}},
             {"schematic", "output"}),
      bind_request(pcb_export::read_bom, pcb_export::export_bom));
  // The key stays "board" even when the file is a schematic, so callers send a .kicad_sch path
  // under that name too.
  add("export_netlist", "Export the PCB netlist to a file in KiCAD or IPC-D-356 format.",
      object({{"board", string("A .kicad_pcb, or .kicad_sch for a schematic netlist")},
              {"output", string()},
              {"format", with_default(string("'kicad' or 'ipc' (IPC-D-356)"), "kicad")}},
             {"board", "output"}),
      bind_request(pcb_export::read_board_netlist, pcb_export::export_netlist));
  // The three modes and the "disable" default are repeated in read_specctra_dsn, and
  // try_native_bridge acts on them, so a new mode needs all three places. The manifest's default
  // is given only in words because it depends on the output: "job.dsn" leads to
  // "job.dsn.tolvane.json". The supported board profile is also reported by
  // specctra_export_capabilities and should change with this text.
  add("export_specctra_dsn",
      "Export a Specctra DSN routing job from the board open in KiCad, and write a manifest beside it for later SES "
      "import. Supports only: two copper layers, front-side SMD or through-hole footprints, circle, rectangle, "
      "rounded-rectangle and oval pads, one closed outline of lines and arcs, no existing tracks, vias or zones. "
      "Refuses unsupported geometry, custom DRC rules or incomplete effective routing rules.",
      object({{"board", string()},
              {"output", string("New .dsn; an existing file is never replaced")},
              {"manifest_output_path",
               string("New JSON path, default <output>.tolvane.json; an existing file is never replaced")},
              {"native_bridge_mode",
               with_default(enumeration({"prefer", "require", "disable"},
                                        "KiCad 10 native export. 'disable' uses the built-in exporter only; "
                                        "'prefer' uses the enabled, authenticated ActionPlugin bridge and falls "
                                        "back to the built-in exporter; 'require' uses the bridge and refuses the "
                                        "fallback."),
                            "disable")}},
             {"board", "output"}),
      bind_request(pcb_export::read_specctra_dsn, pcb_export::export_specctra_dsn));
  // The units keep their "mm" default whatever the format is, though by their description they
  // matter only for CSV.
  add("export_position_file",
      "Generate a pick-and-place position file for SMT assembly. KiCad omits footprints marked "
      "exclude_from_pos_files.",
      object({{"board", string()},
              {"output", string()},
              {"format", with_default(enumeration({"csv", "gerber"}, "'csv': a table of reference, value, package, "
                                                                     "position, rotation and side; 'gerber': a "
                                                                     "Gerber X3 placement file"),
                                      "csv")},
              {"side", with_default(enumeration({"front", "back", "both"},
                                                "Which side's footprints: 'front', 'back' or 'both' in one file"),
                                    "both")},
              {"units",
               with_default(enumeration({"mm", "in"}, "For CSV; Gerber output has format-defined units"), "mm")}},
             {"board", "output"}),
      bind_request(pcb_export::read_position_file, pcb_export::export_position_file));
  // Layers are required here, unlike in the Gerber and plot tools, where leaving them out selects
  // a set. As one file is made per layer, the target is a folder: 'Edge.Cuts' and 'F.Cu' give two
  // files.
  add("export_dxf",
      "Export the PCB to DXF using kicad-cli, one file per requested layer, for mechanical CAD.",
      object({{"board", string()}, {"output_dir", string()}, {"layers", layer_names("e.g. ['Edge.Cuts', 'F.Cu']")}},
             {"board", "output_dir", "layers"}),
      bind_request(pcb_export::read_dxf, pcb_export::export_dxf));
  // Needs nothing beyond the two paths, so the shared schema helper is enough.
  add("export_gencad",
      "Export the PCB in GenCAD format using kicad-cli, for CAM and test-fixture tools that accept it.",
      board_and_output(string(".cad file")), bind_request(pcb_export::read_board_output, pcb_export::export_gencad));
  // Compression is a yes-or-no flag here and is off by default.
  add("export_ipc2581",
      "Export the PCB in IPC-2581 using kicad-cli: a unified format many manufacturers accept instead of a Gerber, "
      "drill, BOM and pick-and-place bundle.",
      object({{"board", string()},
              {"output", string(".xml file")},
              {"units", with_default(string("'mm' or 'in'"), "mm")},
              {"compress", with_default(boolean("Zip the output"), false)}},
             {"board", "output"}),
      bind_request(pcb_export::read_ipc2581, pcb_export::export_ipc2581));
  // Compression is a choice of three here and defaults to 'zip', so a call that leaves it out asks
  // for a packed result, the reverse of the IPC-2581 default.
  add("export_odb",
      "Export the PCB in ODB++ using kicad-cli: a unified format many fab houses accept instead of a Gerber and "
      "drill bundle.",
      object({{"board", string()},
              {"output", string()},
              {"units", with_default(string("'mm' or 'in'"), "mm")},
              {"compression", with_default(string("'zip', 'none' or 'tgz'"), "zip")}},
             {"board", "output"}),
      bind_request(pcb_export::read_odb, pcb_export::export_odb));
  // Takes no output path because no file is made: the fill stays in the editor, and the answer
  // reports "saved" as false.
  add("refill_zones",
      "Refill all copper pour zones. KiCad refills the complete board; there is no per-zone selection. Needs KiCad "
      "running with IPC enabled.",
      object({{"board", string()}}, {"board"}), bind_request(pcb_export::read_refill_zones, pcb_export::refill_zones));
  // Only the board is required. Here refill_zones is a flag that shares its name with the tool
  // above, and sync_live_board decides whether its fill is saved or serves this check alone. Both
  // default to false, so a plain call does not ask for the open board to be saved.
  add("get_drc_violations",
      "Run DRC on the PCB and return the violations. For interactive work prefer `run_drc`: same kicad-cli check, "
      "with error and warning counts.",
      object({{"board", string()},
              {"output", string("Path to write the JSON report")},
              {"sync_live_board",
               with_default(boolean("Save the board open in KiCad (refilling first if refill_zones is set) and "
                                    "check that saved file. Finish other edits first."),
                            false)},
              {"refill_zones",
               with_default(boolean("Refill before checking. With sync_live_board the fill is saved; otherwise it "
                                    "only affects this check."),
                            false)},
              {"severity", with_default(string("Minimum severity: 'error', 'warning' or 'info'"), "warning")}},
             {"board"}),
      bind_request(pcb_export::read_get_drc_violations, pcb_export::get_drc_violations));
  return tools;
}

}  // namespace tolvane::core
