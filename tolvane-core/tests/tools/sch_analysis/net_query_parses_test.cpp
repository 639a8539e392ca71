// How often the net queries parse what they read. A sheet's nets are named
// in its design: a call on a sub-sheet reads the root (to prove the sheet's
// project, to walk the design for the names, and in KiCad 6's format for the
// root's table of part uses), and each of those documents is parsed once a
// call, by whichever reader. A refusal that names a short's nets reads the
// design the same way.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "../../support/document_parses.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_sexp/parse_counts.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::core::test {
namespace {

namespace fs = std::filesystem;
using tolvane::test::IsolatedState;
using tolvane::test::TempDir;

enum class Design { SixRoot, SixSheet, Flat, NineSheet, NineLabelled };

struct Case {
  const char* what;
  Design design;
  const char* toolset;
  const char* tool;
  json args;
  // The documents read: the sheet alone on a flat sheet; on a sub-sheet the
  // root too, and on KiCad 6's root the sheet it places.
  std::size_t documents;
  bool refused = false;
};

fs::path copy_design(Design design, const fs::path& into) {
  const bool six = design == Design::SixRoot || design == Design::SixSheet;
  const fs::path source = six ? fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad6-sch-20211123" / "hierarchy"
                          : design == Design::NineLabelled
                              ? fs::path(TOLVANE_TEST_FIXTURES) / "net_naming" / "slashed_sheet_name"
                              : fs::path(TOLVANE_TEST_FIXTURES) / "unannotated_parts" /
                                    (design == Design::Flat ? "alone" : "reused");
  fs::copy(source, into, fs::copy_options::recursive);
  switch (design) {
    case Design::SixRoot: return into / "kicad6_hier.kicad_sch";
    case Design::SixSheet: return into / "amp.kicad_sch";
    case Design::Flat: return into / "unann.kicad_sch";
    case Design::NineSheet: return into / "sub.kicad_sch";
    case Design::NineLabelled: return into / "keys.kicad_sch";
  }
  return {};
}

TEST(NetQueryParses, EachDocumentOfTheDesignIsParsedOnceACall) {
  const json none = json::object();
  const json r2 = {{"reference", "R2"}};
  const json r2_pin = {{"reference", "R2"}, {"pin_number", "1"}};
  const json mid = {{"net", "MID"}};
  const Case cases[] = {
      // The parts and nets of a sheet, asked by reference or by net.
      {"a part's nets on the root", Design::SixRoot, "sch_analysis", "get_component_nets", {{"reference", "R1"}}, 2},
      {"a part's nets on the sheet", Design::SixSheet, "sch_analysis", "get_component_nets", r2, 2},
      {"a part's nets on a flat sheet", Design::Flat, "sch_analysis", "get_component_nets", {{"reference", "R5"}}, 1},
      {"a part's nets on a sheet used twice", Design::NineSheet, "sch_analysis", "get_component_nets",
       {{"reference", "R?"}}, 2},
      {"a part's nets on a labelled sub-sheet", Design::NineLabelled, "sch_analysis", "get_component_nets",
       {{"reference", "R1"}}, 2},
      {"a net's parts on the sheet", Design::SixSheet, "sch_analysis", "get_net_components", mid, 2},
      {"a net's pins on the sheet", Design::SixSheet, "sch_analysis", "get_net_connections", mid, 2},
      {"a net's reach on the sheet", Design::SixSheet, "sch_analysis", "get_net_connectivity", mid, 2},
      {"a pin on the sheet", Design::SixSheet, "sch_analysis", "get_pin_connections", r2_pin, 2},
      {"a pin's net on the sheet", Design::SixSheet, "sch_analysis", "get_pin_net_name", r2_pin, 2},
      {"a pin's net on the root", Design::SixRoot, "sch_analysis", "get_pin_net_name",
       {{"reference", "R1"}, {"pin_number", "1"}}, 2},
      {"what a part reaches on the root", Design::SixRoot, "sch_analysis", "get_connected_items",
       {{"reference", "R1"}}, 2},
      {"what a part reaches on the sheet", Design::SixSheet, "sch_analysis", "get_connected_items", r2, 2},
      {"what a part reaches on a flat sheet", Design::Flat, "sch_analysis", "get_connected_items",
       {{"reference", "R5"}}, 1},
      // The sheet's nets named at once.
      {"the nets of the root", Design::SixRoot, "sch_analysis", "list_schematic_nets", none, 2},
      {"the nets of the sheet", Design::SixSheet, "sch_analysis", "list_schematic_nets", none, 2},
      {"the nets of a sheet used twice", Design::NineSheet, "sch_analysis", "list_schematic_nets", none, 2},
      {"a trace on the sheet", Design::SixSheet, "sch_analysis", "trace_from_point", {{"x", 76.2}, {"y", 76.2}}, 2},
      {"the summary of the sheet", Design::SixSheet, "sch_export", "export_netlist_summary", none, 2},
      {"the summary of a sheet used twice", Design::NineSheet, "sch_export", "export_netlist_summary", none, 2},
      {"stubs to a bus on the sheet", Design::SixSheet, "sch_bus", "connect_pins_to_bus",
       {{"bus_x", 30.48}, {"connections", {{{"reference", "R2"}, {"pin_number", "1"}, {"net", "D0"}}}}}, 2},
      // A wire refused for the short it would make names the nets as KiCad
      // does.
      {"a short refused on the sheet", Design::SixSheet, "sch_wiring", "connect_pins",
       {{"ref1", "R2"}, {"pin1", "1"}, {"ref2", "U1"}, {"pin2", "1"}}, 2, true},
      {"a short of a batch refused on the sheet", Design::SixSheet, "sch_batch", "batch_connect_pins",
       {{"connections", {{{"ref1", "R2"}, {"pin1", "1"}, {"ref2", "U1"}, {"pin2", "1"}}}}}, 2, true},
      {"a short refused on a labelled sub-sheet", Design::NineLabelled, "sch_wiring", "connect_pins",
       {{"ref1", "R1"}, {"pin1", "1"}, {"ref2", "R1"}, {"pin2", "2"}}, 2, true},
      {"a label's short refused on a labelled sub-sheet", Design::NineLabelled, "sch_batch", "batch_connect_to_net",
       {{"net_name", "L"}, {"pins", {{{"reference", "R1"}, {"pin_number", "1"}}}}}, 2, true},
  };
  IsolatedState state;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("tolvane-net-parses");
    json args = c.args;
    args["schematic"] = copy_design(c.design, dir / "design").string();
    tolvane::test::ToolCall tools({c.toolset});
    sexp::ParseRecorder recorder(sexp::ParseRecorder::Reach::EveryThread);
    const tolvane::test::ToolCall::Answer answer = tools.answer(c.tool, args);
    EXPECT_EQ(answer.is_error, c.refused) << answer.text;
    // A refusal here is that of a short, which names the nets as KiCad does.
    if (c.refused) {
      EXPECT_NE(answer.text.find("would join net"), std::string::npos) << answer.text;
    }
    const tolvane::test::DocumentParses n = tolvane::test::document_parses(recorder);
    EXPECT_EQ(n.documents, c.documents) << tolvane::test::document_parse_lines(recorder);
    EXPECT_EQ(n.repeats, 0u) << tolvane::test::document_parse_lines(recorder);
  }
}

}  // namespace
}  // namespace tolvane::core::test
