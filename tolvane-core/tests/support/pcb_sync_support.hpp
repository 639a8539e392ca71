// Hand-written inputs of the schematic-to-board update tests: KiCad 9 sheet
// files with placed symbols, and S-expression netlists as kicad-cli writes
// them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "board_support.hpp"

namespace tolvane::core::test::sync {

// Input for placed_symbol, whose block then goes into the items of sheet_file. The yes/no settings
// are strings because they are written into the file exactly as given. `references` lines up with
// `instance_paths` by index, which lets one symbol carry a different reference for each use of its
// sheet.
struct Placed {
  std::string reference;
  std::string uuid;
  std::vector<std::string> instance_paths;  // one (path ...) per entry
  std::string in_bom = "yes";
  std::string on_board = "yes";
  std::string dnp = "no";
  std::string project = "proj";
  std::vector<std::string> references = {};  // per instance path; `reference` when empty
};

// Builds one symbol block, indented to sit directly in a sheet file. Strings go in unescaped, so a
// quote or backslash must already be in its file form. The Reference property takes `reference`
// even where the instance records differ from it.
inline std::string placed_symbol(const Placed& p) {
  std::string out = "\t(symbol\n\t\t(lib_id \"Device:R\")\n\t\t(at 100 50 0)\n\t\t(unit 1)\n\t\t(exclude_from_sim no)\n";
  out += "\t\t(in_bom " + p.in_bom + ")\n\t\t(on_board " + p.on_board + ")\n\t\t(dnp " + p.dnp + ")\n";
  out += "\t\t(uuid \"" + p.uuid + "\")\n";
  out += "\t\t(property \"Reference\" \"" + p.reference + "\"\n\t\t\t(at 100 48 0)\n\t\t)\n";
  out += "\t\t(instances\n\t\t\t(project \"" + p.project + "\"\n";
  for (std::size_t i = 0; i < p.instance_paths.size(); ++i) {
    // The fallback works per index, not just for an empty list: with two paths and references
    // {"R1"}, the first path gets R1 and the second gets p.reference.
    const std::string& reference = i < p.references.size() ? p.references[i] : p.reference;
    out += "\t\t\t\t(path \"" + p.instance_paths[i] + "\"\n\t\t\t\t\t(reference \"" + reference +
           "\")\n\t\t\t\t\t(unit 1)\n\t\t\t\t)\n";
  }
  out += "\t\t\t)\n\t\t)\n\t)\n";
  return out;
}

// A sheet block for the items of sheet_file. `uuid` is the sheet symbol's own id, distinct from
// the file's id that sheet_file takes.
inline std::string sheet_item(const std::string& name, const std::string& file, const std::string& uuid) {
  return "\t(sheet\n\t\t(at 20 20)\n\t\t(size 30 20)\n\t\t(uuid \"" + uuid + "\")\n\t\t(property \"Sheetname\" \"" + name +
         "\"\n\t\t\t(at 20 19 0)\n\t\t)\n\t\t(property \"Sheetfile\" \"" + file + "\"\n\t\t\t(at 20 41 0)\n\t\t)\n\t)\n";
}

// Joins the items in the order given, with nothing added between them, so each must be a complete
// block ending in a line break, as placed_symbol and sheet_item return.
inline std::string sheet_file(const std::string& uuid, const std::vector<std::string>& items) {
  std::string out = "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(generator_version \"9.0\")\n";
  out += "\t(uuid \"" + uuid + "\")\n\t(paper \"A4\")\n\t(lib_symbols)\n";
  for (const auto& item : items) out += item;
  return out + "\t(sheet_instances\n\t\t(path \"/\"\n\t\t\t(page \"1\")\n\t\t)\n\t)\n\t(embedded_fonts no)\n)\n";
}

struct NetComp {
  std::string reference;
  std::string value;
  std::string footprint;
  std::string sheet_tstamps;  // "/" at the root
  std::string tstamp;
  std::string datasheet = "";
  bool dnp_property = false;
};

// Components and nets are written independently: a node may name a reference that no component
// has, and the text still comes out. The sheetpath names are "/" for all components, so
// `sheet_tstamps` alone tells which sheet a component is on.
inline std::string netlist_text(const std::vector<NetComp>& comps,
                                const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>& nets) {
  std::string out = "(export\n\t(version \"E\")\n\t(design\n\t\t(source \"proj.kicad_sch\")\n\t\t(tool \"Eeschema 9.0.3\"))\n";
  out += "\t(components\n";
  for (const auto& c : comps) {
    out += "\t\t(comp\n\t\t\t(ref \"" + c.reference + "\")\n\t\t\t(value \"" + c.value + "\")\n";
    out += "\t\t\t(footprint \"" + c.footprint + "\")\n";
    out += "\t\t\t(fields\n\t\t\t\t(field\n\t\t\t\t\t(name \"Datasheet\") \"" + c.datasheet + "\"))\n";
    out += "\t\t\t(libsource\n\t\t\t\t(lib \"Device\")\n\t\t\t\t(part \"R\")\n\t\t\t\t(description \"Resistor\"))\n";
    // The dnp mark is a property with a name and no value; its presence is the signal, so false
    // writes nothing.
    if (c.dnp_property) out += "\t\t\t(property\n\t\t\t\t(name \"dnp\"))\n";
    out += "\t\t\t(sheetpath\n\t\t\t\t(names \"/\")\n\t\t\t\t(tstamps \"" + c.sheet_tstamps + "\"))\n";
    out += "\t\t\t(tstamps \"" + c.tstamp + "\"))\n";
  }
  out += "\t)\n\t(nets\n";
  int code = 0;
  for (const auto& [name, nodes] : nets) {
    // Codes follow the order of `nets`, starting at 1.
    out += "\t\t(net\n\t\t\t(code \"" + std::to_string(++code) + "\")\n\t\t\t(name \"" + name + "\")\n";
    for (const auto& [ref, pin] : nodes)
      out += "\t\t\t(node\n\t\t\t\t(ref \"" + ref + "\")\n\t\t\t\t(pin \"" + pin + "\")\n\t\t\t\t(pintype \"passive\"))\n";
    out += "\t\t)\n";
  }
  return out + "\t)\n)\n";
}

}  // namespace tolvane::core::test::sync
