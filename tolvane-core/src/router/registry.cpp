// The toolset table and the registry of each toolset's tools, built once.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tools/toolsets.hpp"

namespace tolvane::core {
namespace {

// Row order carries meaning: list_toolboxes and the router's loaded_tools follow it, and a tool
// defined by two toolsets belongs to the earlier row. Each name needs an equal key in builders(),
// or building the registry aborts the process. The last field is the tool count that the meta
// tools report, written by hand, so it has to change together with the toolset's tools.
constexpr ToolsetEntry kTable[] = {
    {"project", "Create, open, save, rename, snapshot KiCAD projects, and launch the live plotwick", "project", 7},
    {"editor_navigation",
     "Observe and semantically navigate exact KiCad editor, document, sheet, selection, and cross-probe context",
     "project", 5},
    {"sch_components", "Add, edit, move, rotate, and delete schematic symbols", "schematic", 18},
    {"sch_wiring", "Wires, net labels, power symbols, junctions, no-connects, pin-to-pin connections", "schematic", 20},
    {"sch_bus", "Buses, bus entries, and fanning a group of pins out onto a bus", "schematic", 4},
    {"sch_analysis", "Net connectivity, pin queries, trace paths, overlap/orphan detection", "schematic", 15},
    {"sch_batch", "Bulk add, edit, delete, and move schematic elements in one call", "schematic", 12},
    {"sch_export", "Export schematic to SVG/PDF/PNG/netlist, run ERC, and synchronize a live PCB", "schematic", 10},
    {"sch_hierarchy",
     "Sheet files and hierarchical sheets: create a schematic file and set its page size, "
     "add/edit/move/delete/duplicate a sheet, hierarchy and page-numbering queries, "
     "import/add/edit/delete sheet pins, pin/label sync validation",
     "schematic", 14},
    {"pcb_board", "Board outline, layers, zones, mounting holes, board text, SVG logo import", "pcb", 14},
    {"pcb_components",
     "Place, move, rotate, flip, align, duplicate, refresh from library and repair PCB footprints; inspect pads; "
     "inspect and edit a placed footprint's graphics",
     "pcb", 20},
    {"pcb_routing", "Traces, vias, copper pours, net classes, differential pairs, and strict Specctra SES import",
     "pcb", 17},
    {"placement",
     "Placement quality and automation: score with named deductions, plan decoupling rows and BGA fanouts, first "
     "placement, force-directed refinement",
     "pcb", 5},
    {"pcb_export", "Gerber, PDF, SVG, 3D model, BOM, Specctra DSN, pick-and-place, DRC, DXF/GenCAD/IPC-2581/ODB++",
     "pcb", 14},
    {"library",
     "Search, register, and author symbol and footprint libraries \xE2\x80\x94 create symbols and footprints, edit "
     "pads, footprint drawings, metadata and 3D models",
     "library", 17},
    {"integration", "JLCPCB parts database, local Freerouting MCP routing, datasheet URLs", "integration", 9},
    {"verification", "DRC, design rules, layer constraints, clearance checks, KiCAD UI control (ERC is in sch_export)",
     "verification", 10},
    {"config",
     "User preferences, project rules, design rules, fab constraints \xE2\x80\x94 call load_user_config at session "
     "start",
     "config", 7},
    {"design_graph",
     "Design-wide answers from KiCad's own netlist, board and checks: graph status, rail tracing, component "
     "context, net, part and BOM queries, the power tree, board facts, DRC and ERC findings, and sheet notes",
     "review", 9},
    {"design_review", "AI-powered design audits: decoupling, connections, power rails, DFM, BOM health", "review", 6},
    {"templates", "Reference circuit library: USB-C, LDO, buck converter, STM32, I2C, LED \xE2\x80\x94 verified "
                  "component values",
     "templates", 4},
    {"manufacturing", "Design-to-fab pipeline: export Gerber+BOM+positions package, validate for fab house, estimate "
                      "cost",
     "manufacturing", 3},
};

using Builder = std::vector<ToolDefinition> (*)();

// Maps each table name to the function that makes its tools. Only function pointers are stored, so
// no tool is built until a builder is called. A key without a table row can be reached through
// toolset_tool_list but does not enter the registry.
const std::unordered_map<std::string, Builder>& builders() {
  static const std::unordered_map<std::string, Builder> map = {
      {"project", project_tools},
      {"editor_navigation", editor_navigation_tools},
      {"sch_components", sch_components_tools},
      {"sch_wiring", sch_wiring_tools},
      {"sch_bus", sch_bus_tools},
      {"sch_analysis", sch_analysis_tools},
      {"sch_batch", sch_batch_tools},
      {"sch_export", sch_export_tools},
      {"sch_hierarchy", sch_hierarchy_tools},
      {"pcb_board", pcb_board_tools},
      {"pcb_components", pcb_components_tools},
      {"pcb_routing", pcb_routing_tools},
      {"placement", placement_tools},
      {"pcb_export", pcb_export_tools},
      {"library", library_tools},
      {"integration", integration_tools},
      {"verification", verification_tools},
      {"config", config_tools},
      {"design_graph", design_graph_tools},
      {"design_review", design_review_tools},
      {"templates", templates_tools},
      {"manufacturing", manufacturing_tools},
  };
  return map;
}

using Registry = std::unordered_map<std::string, std::vector<ToolDefinition>>;

// Toolsets registered at run time beside the table. mu guards lists, which unlike the registry can
// change after its creation. The ordered map makes searches go through the toolsets by name, so
// their result does not depend on the order of registration.
struct ExtraToolsets {
  std::mutex mu;
  std::map<std::string, std::vector<ToolDefinition>> lists;
};

// Created on first use, so it is ready even when called while other static objects are being
// initialized. The caller must lock mu before touching lists.
ExtraToolsets& extra_toolsets() {
  static ExtraToolsets extras;
  return extras;
}

// Runs every builder once, on the first call; threads arriving meanwhile wait for the static to be
// initialized. Afterwards the map is only read, so readers need no lock. A builder must not call
// registry() itself, directly or through toolset_tools or find_toolset_of_tool, because
// re-entering the initialization of a static is undefined behaviour.
const Registry& registry() {
  static const Registry reg = [] {
    Registry r;
    r.reserve(std::size(kTable));
    for (const auto& row : kTable) {
      // Asks the builder directly; toolset_tools would lead back into this initialization.
      auto list = toolset_tool_list(row.name);
      if (!list) {
        // A row without a builder is a programming error. Stopping at the first use of the
        // registry shows it at once, whichever toolset was asked for.
        std::fprintf(stderr, "no tool builder for '%s'\n", row.name);
        std::abort();
      }
      r[row.name] = std::move(*list);
    }
    return r;
  }();
  return reg;
}

// Each tool of the table's toolsets by name, with the first toolset in table
// order that defines it: a call names its toolset in its record every time.
const std::unordered_map<std::string, std::string>& table_toolset_of_tool() {
  // Built on first use, which also builds the registry if nothing has done so yet.
  static const std::unordered_map<std::string, std::string> index = [] {
    std::unordered_map<std::string, std::string> out;
    const Registry& reg = registry();
    // Walks kTable instead of reg, whose unordered map has no dependable order. try_emplace leaves
    // an existing entry alone, so for a tool in both sch_wiring and sch_batch the earlier row,
    // sch_wiring, is kept.
    for (const auto& row : kTable)
      if (auto it = reg.find(row.name); it != reg.end())
        for (const auto& tool : it->second) out.try_emplace(tool.name, row.name);
    return out;
  }();
  return index;
}

}  // namespace

// The span views a static array and stays valid for the life of the program.
std::span<const ToolsetEntry> toolset_table() { return {kTable, std::size(kTable)}; }

// Runs the builder afresh on every call and caches nothing; toolset_tools serves the stored copy.
// Extras are not looked up here, so their names give nullopt.
std::optional<std::vector<ToolDefinition>> toolset_tool_list(const std::string& name) {
  auto it = builders().find(name);
  if (it == builders().end()) return std::nullopt;
  return it->second();
}

// Looks in the registry first, so an extra registered under a table name is not seen here. The
// router's loaded_tools calls this with both its locks held, which makes extras.mu the last lock
// in the order: code holding it must not call into the router.
std::optional<std::vector<ToolDefinition>> toolset_tools(const std::string& name) {
  const auto& reg = registry();
  auto it = reg.find(name);
  if (it != reg.end()) return it->second;
  auto& extras = extra_toolsets();
  std::lock_guard lock(extras.mu);
  auto e = extras.lists.find(name);
  if (e == extras.lists.end()) return std::nullopt;
  // The copy is made before the guard is released, so a later registration under the same name
  // cannot change what the caller holds.
  return e->second;
}

// Replaces an earlier list of the same name. It only registers: the tools become callable once a
// router loads the toolset.
void register_extra_toolset_for_testing(const std::string& name, std::vector<ToolDefinition> tools) {
  auto& extras = extra_toolsets();
  std::lock_guard lock(extras.mu);
  extras.lists.insert_or_assign(name, std::move(tools));
}

// Finds the owning toolset whether or not it is loaded. Table toolsets are answered from the index
// without a lock, and win over an extra that defines the same tool name; extras are searched one
// by one.
std::optional<std::string> find_toolset_of_tool(const std::string& tool_name) {
  const auto& index = table_toolset_of_tool();
  if (auto it = index.find(tool_name); it != index.end()) return it->second;
  auto& extras = extra_toolsets();
  std::lock_guard lock(extras.mu);
  for (const auto& [name, tools] : extras.lists)
    for (const auto& tool : tools)
      if (tool.name == tool_name) return name;
  return std::nullopt;
}

}  // namespace tolvane::core
