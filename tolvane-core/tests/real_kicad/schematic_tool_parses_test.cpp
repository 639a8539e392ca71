// How often each schematic tool reads and parses what it reads: each tool
// called once as it succeeds and once as it refuses (an unknown reference, a
// missing pin, a sheet or net the design lacks), with a read recorder and a
// parse recorder, on fresh copies of a KiCad 6 hierarchy (its root, and its
// sheet the root uses twice), a flat KiCad 9 sheet and a KiCad demo's
// hierarchy (its root, and a sheet of it), with KiCad's own kicad-cli behind
// the tools that run it. A call reads each document's bytes from the disk
// once; where it writes the document, the write's guard reads it once more
// before the new file goes into place and the read-back reads the bytes
// written once. A call parses each document (a file's bytes) once, by either
// reader, and a write proves the text it wrote once: no document's bytes are
// parsed twice in a call.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "../support/document_parses.hpp"
#include "../support/document_reads.hpp"
#include "kicad_tools_support.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_sexp/parse_counts.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::core::test::schematic_tool_parses {
namespace {

namespace fs = std::filesystem;
using tolvane::test::IsolatedState;
using tolvane::test::TempDir;
using kicad_tools::ToolRig;
namespace kit = tolvane::test::kicad;

// What a design gives the calls: the sheet called on, a part or two on it, a
// label's net and place, a wire, a no-connect, a sheet and its pin, a free
// point.
struct Bag {
  const char* name;
  const char* source;  // the design's folder: "k6", "flat" or "demo"
  const char* file;    // the sheet called on
  const char* board;   // the board file beside it, or ""
  const char* ref;
  // May be the same part as ref, as in the k6-root row, where a call that takes two parts then
  // names R1 twice.
  const char* ref2;
  const char* lib_id;
  const char* net;  // a label's name
  double lx, ly;    // that label
  // The wire's ends, in rising order in each row: move_region builds its box from them by adding 1
  // mm on each side.
  double wx1, wy1, wx2, wy2;
  const char* wire_uuid;
  // Strictly between the wire's ends, but not always the exact centre: flat9 has 57.15 on a wire
  // from 54.61 to 60.96.
  double mx, my;  // a point in a wire's middle
  // Rows that give no marker leave this at 0, 0. delete_no_connect is still called there, and its
  // reads and parses are measured whatever it answers.
  double ncx, ncy;
  const char* sheet;  // a sheet on this file, or a name it lacks
  const char* sheet_pin;
  double sx, sy;  // the sheet's corner
  double fx, fy;  // a free point
};

using Args = std::function<json(const Bag&, const fs::path& dir)>;
// Holds functions, not ready arguments, because output paths depend on the temporary folder, which
// measure makes anew for each call. Neither function sets "schematic"; measure adds it.
struct Call {
  const char* toolset;
  const char* tool;
  Args args;
  Args refusal;  // arguments the tool refuses (an unknown reference, a missing pin, ...), or none
};

// A reference, a net, a sheet and an item no design here has.
constexpr const char* kNoRef = "ZZ99";
constexpr const char* kNoNet = "NO_SUCH_NET";
constexpr const char* kNoSheet = "no_such_sheet";
// Keeps the shape of a real uuid, so the refused calls differ from the good ones only in naming no
// item.
constexpr const char* kNoUuid = "00000000-0000-4000-8000-00000000dead";

json pt(double x, double y) { return {{"x", x}, {"y", y}}; }

// Builds one row per tool, grouped by toolset. Each row runs against a fresh copy of the design,
// so none depends on an edit that another made to the files. A tool is measured only if it has a
// row here, and its refusal only if the row gives one.
std::vector<Call> calls() {
  std::vector<Call> c;
  // The toolset is stored with the tool because measure names just that one when it sets up the
  // tools.
  auto add = [&](const char* ts, const char* tool, Args a, Args refusal = nullptr) {
    c.push_back({ts, tool, std::move(a), std::move(refusal)});
  };
  auto none = [](const Bag&, const fs::path&) { return json::object(); };
  auto no_ref = [](const Bag&, const fs::path&) { return json{{"reference", kNoRef}}; };
  auto no_refs = [](const Bag&, const fs::path&) { return json{{"references", {kNoRef}}}; };
  auto no_net = [](const Bag&, const fs::path&) { return json{{"net", kNoNet}}; };
  // Keeps a real reference and gets only the pin wrong, a different refusal from no_ref, where the
  // part itself is unknown.
  auto no_pin = [](const Bag& b, const fs::path&) { return json{{"reference", b.ref}, {"pin_number", "999"}}; };
  auto no_sheet = [](const Bag&, const fs::path&) { return json{{"sheet_name", kNoSheet}}; };
  // A refusal for tools that look for something at a point: a wire to split, a no-connect marker
  // or a net to trace.
  auto free_point = [](const Bag& b, const fs::path&) { return pt(b.fx, b.fy); };
  // sch_components
  add("sch_components", "add_schematic_component",
      [](const Bag& b, const fs::path&) { return json{{"lib_id", b.lib_id}, {"x", b.fx}, {"y", b.fy}}; },
      [](const Bag& b, const fs::path&) { return json{{"lib_id", "Device:NO_SUCH_PART"}, {"x", b.fx}, {"y", b.fy}}; });
  add("sch_components", "delete_schematic_component",
      [](const Bag& b, const fs::path&) { return json{{"reference", b.ref}}; }, no_ref);
  add("sch_components", "edit_schematic_component",
      [](const Bag& b, const fs::path&) { return json{{"reference", b.ref}, {"value", "47k"}}; },
      [](const Bag&, const fs::path&) { return json{{"reference", kNoRef}, {"value", "47k"}}; });
  add("sch_components", "get_schematic_component",
      [](const Bag& b, const fs::path&) { return json{{"reference", b.ref}}; }, no_ref);
  add("sch_components", "annotate_schematic", none);
  add("sch_components", "list_schematic_components", none);
  add("sch_components", "move_schematic_component", [](const Bag& b, const fs::path&) {
    // The good and the refused call aim at the same free point, so only the reference differs
    // between them.
    return json{{"reference", b.ref}, {"x", b.fx}, {"y", b.fy}};
  }, [](const Bag& b, const fs::path&) { return json{{"reference", kNoRef}, {"x", b.fx}, {"y", b.fy}}; });
  add("sch_components", "rotate_schematic_component",
      [](const Bag& b, const fs::path&) { return json{{"reference", b.ref}, {"rotation", 90}}; },
      [](const Bag&, const fs::path&) { return json{{"reference", kNoRef}, {"rotation", 90}}; });
  add("sch_components", "move_region", [](const Bag& b, const fs::path&) {
    // The box is the wire's extent with 1 mm added on each side, because a vertical or horizontal
    // wire alone would give a box of no width or height. In k6-root the wire from 67.31 to 72.39
    // at x 101.6 gives x from 100.6 to 102.6 and y from 66.31 to 73.39.
    return json{{"x1", b.wx1 - 1}, {"y1", b.wy1 - 1}, {"x2", b.wx2 + 1}, {"y2", b.wy2 + 1}, {"dx", 2.54}, {"dy", 0}};
  });
  add("sch_components", "get_schematic_pin_locations",
      [](const Bag& b, const fs::path&) { return json{{"reference", b.ref}}; }, no_ref);
  add("sch_components", "batch_get_schematic_pin_locations",
      [](const Bag& b, const fs::path&) { return json{{"references", {b.ref, b.ref2}}}; }, no_refs);
  add("sch_components", "add_component_annotation", [](const Bag& b, const fs::path&) {
    return json{{"reference", b.ref}, {"key", "Note"}, {"value", "checked"}};
  }, [](const Bag&, const fs::path&) { return json{{"reference", kNoRef}, {"key", "Note"}, {"value", "checked"}}; });
  add("sch_components", "group_components", [](const Bag& b, const fs::path&) {
    return json{{"references", {b.ref, b.ref2}}, {"group_name", "G1"}};
  }, [](const Bag&, const fs::path&) { return json{{"references", {kNoRef}}, {"group_name", "G1"}}; });
  add("sch_components", "replace_component",
      [](const Bag& b, const fs::path&) { return json{{"reference", b.ref}, {"new_lib_id", b.lib_id}}; },
      [](const Bag& b, const fs::path&) { return json{{"reference", kNoRef}, {"new_lib_id", b.lib_id}}; });
  add("sch_components", "update_symbols_from_library",
      [](const Bag& b, const fs::path&) { return json{{"references", {b.ref}}, {"dry_run", true}}; },
      [](const Bag&, const fs::path&) { return json{{"references", {kNoRef}}, {"dry_run", true}}; });
  add("sch_components", "reset_schematic_field_positions",
      [](const Bag& b, const fs::path&) { return json{{"references", {b.ref}}}; }, no_refs);
  add("sch_components", "get_schematic_view", none);
  // sch_wiring
  add("sch_wiring", "add_wire", [](const Bag& b, const fs::path&) {
    // The good wire runs 5.08 mm to the right of the free point. The refused one starts and ends
    // on that point, so it has no length.
    return json{{"x1", b.fx}, {"y1", b.fy}, {"x2", b.fx + 5.08}, {"y2", b.fy}};
  }, [](const Bag& b, const fs::path&) { return json{{"x1", b.fx}, {"y1", b.fy}, {"x2", b.fx}, {"y2", b.fy}}; });
  add("sch_wiring", "batch_add_wire", [](const Bag& b, const fs::path&) {
    // Of the three opening braces after the key, the first is the list, the second its one object
    // and the third that object's first pair. With one brace fewer the tool would get a bare
    // object instead of a list. The other batch rows follow the same pattern.
    return json{{"wires", {{{"x1", b.fx}, {"y1", b.fy}, {"x2", b.fx}, {"y2", b.fy + 5.08}}}}};
  });
  add("sch_wiring", "add_power_symbol",
      [](const Bag& b, const fs::path&) { return json{{"power_net", "+5V"}, {"x", b.fx}, {"y", b.fy}}; });
  add("sch_wiring", "connect_to_net",
      [](const Bag& b, const fs::path&) { return json{{"reference", b.ref}, {"pin_number", "1"}, {"net", "NEWNET"}}; },
      [](const Bag& b, const fs::path&) {
        return json{{"reference", b.ref}, {"pin_number", "999"}, {"net", "NEWNET"}};
      });
  add("sch_wiring", "connect_pins", [](const Bag& b, const fs::path&) {
    // Pin 1 of one part goes to pin 2 of the other. Where ref and ref2 are the same part, as in
    // k6-root, this joins two pins of R1.
    return json{{"ref1", b.ref}, {"pin1", "1"}, {"ref2", b.ref2}, {"pin2", "2"}};
  }, [](const Bag& b, const fs::path&) {
    return json{{"ref1", kNoRef}, {"pin1", "1"}, {"ref2", b.ref2}, {"pin2", "2"}};
  });
  add("sch_wiring", "delete_schematic_wire",
      [](const Bag& b, const fs::path&) { return json{{"uuid", b.wire_uuid}}; },
      [](const Bag&, const fs::path&) { return json{{"uuid", kNoUuid}}; });
  add("sch_wiring", "batch_delete_schematic_wire",
      [](const Bag& b, const fs::path&) { return json{{"uuids", {b.wire_uuid}}}; },
      [](const Bag&, const fs::path&) { return json{{"uuids", {kNoUuid}}}; });
  // The good point lies inside the row's wire, since a point at one of its ends would leave
  // nothing to split.
  add("sch_wiring", "split_wire_at_point",
      [](const Bag& b, const fs::path&) { return json{{"x", b.mx}, {"y", b.my}}; }, free_point);
  add("sch_wiring", "add_schematic_net_label",
      [](const Bag& b, const fs::path&) { return json{{"net", "NEWNET"}, {"x", b.fx}, {"y", b.fy}}; });
  // A label is given by its net and its place together, since one net may have several labels. The
  // refusal gets both wrong.
  add("sch_wiring", "delete_schematic_net_label",
      [](const Bag& b, const fs::path&) { return json{{"net", b.net}, {"x", b.lx}, {"y", b.ly}}; },
      [](const Bag& b, const fs::path&) { return json{{"net", kNoNet}, {"x", b.fx}, {"y", b.fy}}; });
  add("sch_wiring", "rotate_schematic_label", [](const Bag& b, const fs::path&) {
    return json{{"net", b.net}, {"x", b.lx}, {"y", b.ly}, {"rotation", 90}};
  }, [](const Bag& b, const fs::path&) { return json{{"net", kNoNet}, {"x", b.fx}, {"y", b.fy}, {"rotation", 90}}; });
  add("sch_wiring", "move_labels_by_offset",
      [](const Bag& b, const fs::path&) { return json{{"net", b.net}, {"dx", 2.54}, {"dy", 0}}; },
      [](const Bag&, const fs::path&) { return json{{"net", kNoNet}, {"dx", 2.54}, {"dy", 0}}; });
  add("sch_wiring", "batch_rotate_labels", [](const Bag& b, const fs::path&) {
    return json{{"labels", {{{"net", b.net}, {"x", b.lx}, {"y", b.ly}, {"rotation", 180}}}}};
  }, [](const Bag& b, const fs::path&) {
    return json{{"labels", {{{"net", kNoNet}, {"x", b.fx}, {"y", b.fy}, {"rotation", 180}}}}};
  });
  add("sch_wiring", "add_no_connect", [](const Bag& b, const fs::path&) { return pt(b.wx1, b.wy1); });
  add("sch_wiring", "delete_no_connect", [](const Bag& b, const fs::path&) { return pt(b.ncx, b.ncy); }, free_point);
  // Both lists hold one position. json::array says outright that it is a list, where braces around
  // a single json value could be taken for the value itself.
  add("sch_wiring", "batch_delete_no_connect",
      [](const Bag& b, const fs::path&) { return json{{"positions", json::array({pt(b.ncx, b.ncy)})}}; },
      [](const Bag& b, const fs::path&) { return json{{"positions", json::array({pt(b.fx, b.fy)})}}; });
  add("sch_wiring", "batch_add_no_connect",
      [](const Bag& b, const fs::path&) { return json{{"positions", json::array({pt(b.wx1, b.wy1)})}}; });
  add("sch_wiring", "add_junction", [](const Bag& b, const fs::path&) { return pt(b.mx, b.my); });
  add("sch_wiring", "batch_add_junction",
      [](const Bag& b, const fs::path&) { return json{{"positions", json::array({pt(b.mx, b.my)})}}; });
  add("sch_wiring", "add_schematic_connection", [](const Bag& b, const fs::path&) {
    return json{{"x1", b.fx}, {"y1", b.fy}, {"x2", b.fx + 5.08}, {"y2", b.fy}};
  });
  // sch_batch
  add("sch_batch", "batch_connect_to_net", [](const Bag& b, const fs::path&) {
    return json{{"net", "NEWNET"}, {"pins", {{{"reference", b.ref}, {"pin_number", "1"}}}}};
  }, [](const Bag& b, const fs::path&) {
    return json{{"net", "NEWNET"}, {"pins", {{{"reference", b.ref}, {"pin_number", "999"}}}}};
  });
  add("sch_batch", "batch_place_components", [](const Bag& b, const fs::path&) {
    return json{{"components", {{{"lib_id", b.lib_id}, {"x", b.fx}, {"y", b.fy}}}}};
  }, [](const Bag& b, const fs::path&) {
    return json{{"components", {{{"lib_id", "Device:NO_SUCH_PART"}, {"x", b.fx}, {"y", b.fy}}}}};
  });
  add("sch_batch", "batch_connect_pins", [](const Bag& b, const fs::path&) {
    return json{{"connections", {{{"ref1", b.ref}, {"pin1", "1"}, {"ref2", b.ref2}, {"pin2", "2"}}}}};
  }, [](const Bag& b, const fs::path&) {
    return json{{"connections", {{{"ref1", kNoRef}, {"pin1", "1"}, {"ref2", b.ref2}, {"pin2", "2"}}}}};
  });
  add("sch_batch", "batch_delete", [](const Bag& b, const fs::path&) { return json{{"references", {b.ref}}}; },
      no_refs);
  add("sch_batch", "batch_delete_schematic_components",
      [](const Bag& b, const fs::path&) { return json{{"references", {b.ref}}}; }, no_refs);
  add("sch_batch", "bulk_move_schematic_components",
      [](const Bag& b, const fs::path&) { return json{{"references", {b.ref}}, {"dx", 2.54}, {"dy", 0}}; },
      [](const Bag&, const fs::path&) { return json{{"references", {kNoRef}}, {"dx", 2.54}, {"dy", 0}}; });
  add("sch_batch", "batch_edit_schematic_components",
      [](const Bag& b, const fs::path&) { return json{{"edits", {{{"reference", b.ref}, {"value", "47k"}}}}}; },
      [](const Bag&, const fs::path&) { return json{{"edits", {{{"reference", kNoRef}, {"value", "47k"}}}}}; });
  add("sch_batch", "connect_passthrough",
      [](const Bag& b, const fs::path&) { return json{{"net_name", "NEWNET"}, {"x", b.fx}, {"y", b.fy}}; });
  add("sch_batch", "add_schematic_text",
      [](const Bag& b, const fs::path&) { return json{{"text", "note"}, {"x", b.fx}, {"y", b.fy}}; });
  add("sch_batch", "get_schematic_layout", none);
  add("sch_batch", "validate_wire_connections", none);
  add("sch_batch", "validate_component_connections",
      [](const Bag& b, const fs::path&) { return json{{"references", {b.ref}}}; }, no_refs);
  // sch_bus
  add("sch_bus", "add_bus", [](const Bag& b, const fs::path&) {
    return json{{"x1", b.fx}, {"y1", b.fy}, {"x2", b.fx + 10.16}, {"y2", b.fy}};
  });
  add("sch_bus", "batch_add_bus", [](const Bag& b, const fs::path&) {
    return json{{"buses", {{{"x1", b.fx}, {"y1", b.fy}, {"x2", b.fx}, {"y2", b.fy + 10.16}}}}};
  });
  add("sch_bus", "add_bus_entry", [](const Bag& b, const fs::path&) { return pt(b.fx, b.fy); });
  add("sch_bus", "connect_pins_to_bus", [](const Bag& b, const fs::path&) {
    return json{{"bus_x", b.fx}, {"connections", {{{"reference", b.ref}, {"pin_number", "1"}, {"net", "D0"}}}}};
  }, [](const Bag& b, const fs::path&) {
    return json{{"bus_x", b.fx}, {"connections", {{{"reference", b.ref}, {"pin_number", "999"}, {"net", "D0"}}}}};
  });
  // sch_analysis
  add("sch_analysis", "list_schematic_wires", none);
  add("sch_analysis", "list_schematic_nets", none);
  add("sch_analysis", "list_schematic_labels", none);
  add("sch_analysis", "get_net_connections",
      [](const Bag& b, const fs::path&) { return json{{"net", b.net}}; }, no_net);
  add("sch_analysis", "get_net_connectivity",
      [](const Bag& b, const fs::path&) { return json{{"net", b.net}}; }, no_net);
  add("sch_analysis", "get_pin_connections",
      [](const Bag& b, const fs::path&) { return json{{"reference", b.ref}, {"pin_number", "1"}}; }, no_pin);
  add("sch_analysis", "get_pin_net_name",
      [](const Bag& b, const fs::path&) { return json{{"reference", b.ref}, {"pin_number", "1"}}; }, no_pin);
  add("sch_analysis", "get_component_nets",
      [](const Bag& b, const fs::path&) { return json{{"reference", b.ref}}; }, no_ref);
  add("sch_analysis", "get_net_components",
      [](const Bag& b, const fs::path&) { return json{{"net", b.net}}; }, no_net);
  add("sch_analysis", "trace_from_point", [](const Bag& b, const fs::path&) { return pt(b.wx1, b.wy1); }, free_point);
  add("sch_analysis", "find_orphan_items", none);
  add("sch_analysis", "find_shorted_nets", none);
  add("sch_analysis", "find_single_pin_nets", none);
  add("sch_analysis", "get_connected_items",
      [](const Bag& b, const fs::path&) { return json{{"reference", b.ref}}; }, no_ref);
  add("sch_analysis", "check_schematic_overlaps", none);
  // sch_export
  add("sch_export", "export_schematic_svg",
      [](const Bag&, const fs::path& d) { return json{{"output", (d / "svg").string()}}; });
  // The output paths in this group lie beside the design folder, not in it, as does the snapshot's
  // further down. The read recorder is given the design folder, so these outputs stay apart from
  // the documents it counts.
  add("sch_export", "render_schematic_png",
      [](const Bag&, const fs::path& d) { return json{{"output", (d / "sheet.png").string()}}; });
  add("sch_export", "set_visual_baseline", none);
  add("sch_export", "compare_visual_baseline", none);
  add("sch_export", "export_schematic_pdf",
      [](const Bag&, const fs::path& d) { return json{{"output", (d / "out.pdf").string()}}; });
  add("sch_export", "generate_netlist",
      [](const Bag&, const fs::path& d) { return json{{"output", (d / "out.net").string()}}; });
  add("sch_export", "export_netlist_summary", none);
  add("sch_export", "run_erc",
      [](const Bag&, const fs::path& d) { return json{{"output", (d / "erc.rpt").string()}}; });
  add("sch_export", "fix_connectivity", none);
  add("sch_export", "update_pcb_from_schematic", [](const Bag& b, const fs::path& d) {
    // The first character decides: a row with an empty board name gets none.kicad_pcb in the
    // design's folder, so the call always has a board path to work on.
    return json{{"board", (d / "design" / (*b.board ? b.board : "none.kicad_pcb")).string()}};
  });
  // sch_hierarchy
  add("sch_hierarchy", "set_schematic_page", [](const Bag&, const fs::path&) { return json{{"size", "A3"}}; });
  add("sch_hierarchy", "add_hierarchical_sheet", [](const Bag& b, const fs::path&) {
    return json{{"sheet_file", "fresh.kicad_sch"}, {"sheet_name", "fresh"}, {"x", b.fx}, {"y", b.fy},
                {"width", 25.4}, {"height", 15.24}};
  });
  // In a row whose sheet field names no sheet on the file, such as flat9 with "nosheet", the good
  // arguments name a missing sheet too. The test holds that call to the same limits.
  add("sch_hierarchy", "edit_sheet",
      [](const Bag& b, const fs::path&) { return json{{"sheet_name", b.sheet}, {"new_name", "renamed"}}; },
      [](const Bag&, const fs::path&) { return json{{"sheet_name", kNoSheet}, {"new_name", "renamed"}}; });
  add("sch_hierarchy", "move_sheet", [](const Bag& b, const fs::path&) {
    // Shifts the sheet 2.54 mm along x from the corner the row gives: in k6-root from 127 to
    // 129.54.
    return json{{"sheet_name", b.sheet}, {"x", b.sx + 2.54}, {"y", b.sy}};
  }, [](const Bag& b, const fs::path&) { return json{{"sheet_name", kNoSheet}, {"x", b.sx + 2.54}, {"y", b.sy}}; });
  add("sch_hierarchy", "delete_sheet",
      [](const Bag& b, const fs::path&) { return json{{"sheet_name", b.sheet}}; }, no_sheet);
  add("sch_hierarchy", "duplicate_sheet", [](const Bag& b, const fs::path&) {
    return json{{"source_sheet_name", b.sheet}, {"new_sheet_name", "dup"}, {"new_file", "dup.kicad_sch"}};
  }, [](const Bag&, const fs::path&) {
    return json{{"source_sheet_name", kNoSheet}, {"new_sheet_name", "dup"}, {"new_file", "dup.kicad_sch"}};
  });
  add("sch_hierarchy", "get_sheet_hierarchy", none);
  add("sch_hierarchy", "renumber_sheet_pages", none);
  add("sch_hierarchy", "import_sheet_pins",
      [](const Bag& b, const fs::path&) { return json{{"sheet_name", b.sheet}}; }, no_sheet);
  add("sch_hierarchy", "add_sheet_pin", [](const Bag& b, const fs::path&) {
    // The pin sits on the sheet's left edge, so its x is the corner's x, and 2.54 mm below the
    // corner: 127, 66.04 in k6-root.
    return json{{"sheet_name", b.sheet}, {"pin_name", "EXTRA"}, {"pin_type", "input"}, {"side", "left"},
                {"x", b.sx}, {"y", b.sy + 2.54}};
  });
  add("sch_hierarchy", "edit_sheet_pin", [](const Bag& b, const fs::path&) {
    return json{{"sheet_name", b.sheet}, {"pin_name", b.sheet_pin}, {"pin_type", "output"}};
  }, [](const Bag& b, const fs::path&) {
    // The sheet is the row's own and only the pin name is wrong, so where the sheet exists the
    // refusal concerns the pin.
    return json{{"sheet_name", b.sheet}, {"pin_name", "NO_PIN"}, {"pin_type", "output"}};
  });
  add("sch_hierarchy", "delete_sheet_pin",
      [](const Bag& b, const fs::path&) { return json{{"sheet_name", b.sheet}, {"pin_name", b.sheet_pin}}; },
      [](const Bag& b, const fs::path&) { return json{{"sheet_name", b.sheet}, {"pin_name", "NO_PIN"}}; });
  add("sch_hierarchy", "validate_sheet_pins", none);
  // design_graph
  add("design_graph", "design_graph_status", none);
  add("design_graph", "trace_rail", [](const Bag& b, const fs::path&) { return json{{"net", b.net}}; }, no_net);
  add("design_graph", "get_component_context",
      [](const Bag& b, const fs::path&) { return json{{"reference", b.ref}}; }, no_ref);
  add("design_graph", "query_nets", none);
  add("design_graph", "query_components", none);
  add("design_graph", "power_tree", none);
  add("design_graph", "query_board", none);
  add("design_graph", "query_checks", none);
  add("design_graph", "query_sheets", none);
  // design_review
  add("design_review", "audit_decoupling", none);
  add("design_review", "audit_connections", none);
  add("design_review", "audit_power_rails", none);
  add("design_review", "run_design_review", none);
  add("design_review", "check_bom_health", none);
  // project (always loaded)
  add("project", "snapshot_project",
      [](const Bag&, const fs::path& d) { return json{{"output_dir", (d / "snap").string()}}; });
  return c;
}

// The values are positional, so a row must follow Bag's order, and a field put into the middle of
// Bag shifts all values after it. Names, uuids and places have to agree with the design's files:
// if a fixture changes and its rows do not, a good call can turn into a refusal, and the tool's
// success path is then no longer measured.
const Bag kBags[] = {
    {"k6-root", "k6", "kicad6_hier.kicad_sch", "", "R1", "R1", "Device:R", "VIN", 101.6, 67.31, 101.6, 67.31, 101.6,
     72.39, "9d0c6b1e-2f4a-4c57-8e21-6a3b5c7d9e01", 101.6, 69.85, 0, 0, "amp1", "IN", 127, 63.5, 30.48, 30.48},
    {"k6-sheet", "k6", "amp.kicad_sch", "", "R2", "U1", "Device:R", "MID", 91.44, 83.82, 76.2, 76.2, 88.9, 76.2,
     "727895c3-502f-48ff-a672-b99cc6704009", 82.55, 76.2, 0, 0, "amp1", "IN", 127, 63.5, 30.48, 30.48},
    {"flat9", "flat", "unann.kicad_sch", "", "R5", "R7", "T:R", "NEWNET", 0, 0, 76.2, 54.61, 76.2, 60.96,
     "7a3c0f00-0000-4000-8000-000000000001", 76.2, 57.15, 45.72, 88.9, "nosheet", "IN", 0, 0, 30.48, 30.48},
    {"demo-root", "demo", "complex_hierarchy.kicad_sch", "complex_hierarchy.kicad_pcb", "C101", "C102",
     "complex_hierarchy:C", "12Vext", 54.61, 63.5, 229.87, 57.15, 229.87, 58.42,
     "034634e9-549f-4ce5-b63e-bf0169cac132", 229.87, 57.785, 223.52, 77.47, "ampli_ht_vertical", "VOUT", 71.12,
     111.76, 20.32, 20.32},
    {"demo-sheet", "demo", "ampli_ht.kicad_sch", "complex_hierarchy.kicad_pcb", "R201", "R202",
     "complex_hierarchy:R", "PIEZO_IN", 44.45, 50.8, 86.36, 50.8, 91.44, 50.8, "0055142f-54a8-4d7f-98fa-6c503283a4b3",
     88.9, 50.8, 0, 0, "nosheet", "IN", 0, 0, 20.32, 20.32},
};

// A design named as its rows name it, in a failure's message.
void PrintTo(const Bag& b, std::ostream* os) { *os << b.name; }

// Any source other than "k6" gives the flat design. "demo" must not be asked for here: measure
// tests for it first and takes that design from KiCad's demos.
fs::path source_of(const Bag& b) {
  const std::string s = b.source;
  if (s == "k6") return fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad6-sch-20211123" / "hierarchy";
  return fs::path(TOLVANE_TEST_FIXTURES) / "unannotated_parts" / "alone";
}

class SchematicToolParses : public ::testing::TestWithParam<Bag> {};

// What one call read and parsed, on a fresh copy of the design.
struct CallFigures {
  tolvane::test::DocumentParses parses;
  // Used only in a failure's message; the test decides on parses.
  std::string parse_lines;
  std::map<fs::path, tolvane::test::DocumentReadCount> reads;
};

// Makes one tool call on a fresh copy of the design and returns what the recorders saw. The order
// matters: the copy, the permissions and the tool rig come first and the recorders after them, so
// that reads and parses of the setup are not counted as the call's.
CallFigures measure(const kit::Kicad& kicad, const Bag& b, const Call& call, const Args& args_of) {
  TempDir dir("tolvane-tool-parses");
  const fs::path design = dir / "design";
  // The demo is copied under its own name inside the temporary folder. The rename brings it to the
  // same place as the other designs, on which the board path in calls relies.
  if (std::string(b.source) == "demo") fs::rename(kit::copy_demo(kicad, "complex_hierarchy", dir.path()), design);
  else fs::copy(source_of(b), design, fs::copy_options::recursive);
  // A copied file keeps the permissions of its source, and a source may be read-only, which would
  // make an edit fail for a reason that has nothing to do with the tool. Owner write is added to
  // the permissions there are; nothing is taken away.
  for (const auto& entry : fs::recursive_directory_iterator(design))
    fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
  ToolRig tools(kicad, {call.toolset});
  // The argument functions get the temporary folder, not the design's: outputs go beside the
  // design, and the board path adds "design" itself.
  json args = args_of(b, dir.path());
  args["schematic"] = (design / b.file).string();
  CallFigures out;
  // Records from here until stop, so it outlasts the parse recorder, which ends with the block
  // below.
  tolvane::test::DocumentReadRecorder reads(design);
  {
    // Reaches every thread because a tool may parse on another thread than the one that calls it,
    // and such a parse must count as well.
    sexp::ParseRecorder recorder(sexp::ParseRecorder::Reach::EveryThread);
    (void)tools.answer(call.tool, args);
    // Both summaries are taken while the recorder is still alive, as it ends with this block. The
    // tool's answer is discarded: whether the call succeeds or is refused, the limits on reads and
    // parses are the same.
    out.parses = tolvane::test::document_parses(recorder);
    out.parse_lines = tolvane::test::document_parse_lines(recorder);
  }
  // Recording ends before the counts are taken, so nothing that happens later can add to them.
  reads.stop();
  out.reads = reads.counts();
  return out;
}

// Each document the call read more often than a call reads one: once before
// the edit, once more by the write guard where the call wrote it, and the
// bytes written once by the read-back.
std::string read_faults(const CallFigures& f) {
  // Gathers one line for each document over its limit and stays empty when there is none. Only
  // upper bounds are tested, so a document read less often passes, as does a new file that had no
  // earlier bytes to read.
  std::string out;
  for (const auto& [path, c] : f.reads) {
    // A document the call left alone may be read once and has no written bytes to read; a written
    // one may be read twice before and once after. So 2 and 1 pass for a written document, while 3
    // before or 2 after is reported.
    const int before_allowed = c.written ? 2 : 1;
    const int written_allowed = c.written ? 1 : 0;
    if (c.reads_before <= before_allowed && c.reads_written <= written_allowed) continue;
    out += "  " + path.filename().string() + ": read " + std::to_string(c.reads_before) + " times as it was" +
           (c.written ? " (written)" : "") + ", " + std::to_string(c.reads_written) + " times as written\n";
  }
  return out;
}

// Walks the whole table for one design, making the good call of each tool before its refused one.
// Failures are added without ending the test, so one run lists all the calls that go over the
// limits.
TEST_P(SchematicToolParses, EachToolReadsAndParsesEachDocumentOnceACall) {
  TOLVANE_KICAD_OR_SKIP(kicad, kit::Version::kicad9);
  const Bag& b = GetParam();
  // Lives for the whole walk, unlike the design copies, so the calls made on one design share this
  // state.
  IsolatedState state;
  // The calls' log lines are kept from the output: a run that passes prints
  // nothing.
  std::string logged;
  log::capture_into_for_testing(&logged);
  // Declared after logged and so destroyed before it: the log never holds a pointer to a string
  // that is gone, even when the test ends early.
  struct Restore {
    ~Restore() { log::capture_into_for_testing(nullptr); }
  } restore;
  for (const Call& call : calls()) {
    for (const bool refused : {false, true}) {
      const Args& args = refused ? call.refusal : call.args;
      // A row without a refusal holds an empty function, which tests false, so that tool is called
      // only once.
      if (!args) continue;
      const std::string name = std::string(call.tool) + (refused ? " (refused)" : "");
      // Tells tool, kind of call and design in a failure's message, as in "add_wire
      // (refused)@k6-root".
      const std::string key = name + "@" + b.name;
      const CallFigures f = measure(kicad, b, call, args);
      // A repeat is a parse of bytes that the call had parsed before. The message adds the
      // recorder's lines, so that the second parse can be found.
      if (f.parses.repeats > 0)
        ADD_FAILURE() << key << ": " << f.parses.documents << " documents, " << f.parses.repeats << " repeats:\n"
                      << f.parse_lines;
      const std::string faults = read_faults(f);
      if (!faults.empty()) ADD_FAILURE() << key << ": a document read more often than a call reads one:\n" << faults;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Designs, SchematicToolParses, ::testing::ValuesIn(kBags),
                         [](const ::testing::TestParamInfo<Bag>& info) {
                           // gtest accepts only letters, digits and underscores in a parameter's
                           // name, so each '-' is replaced: k6-root becomes k6_root. Names must
                           // stay distinct after that, as gtest does not allow duplicates.
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace tolvane::core::test::schematic_tool_parses
