#include <gtest/gtest.h>

#include <cmath>

#include "tolvane_core/kicad/cli/erc.hpp"
#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/tool/small_services.hpp"
#include "tolvane_schematic_editor/symbol.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_testing/support.hpp"

namespace {

using namespace tolvane;
using namespace tolvane::core;

TEST(SmallServices, PointWithinSegmentInterior) {
  struct Case {
    double px, py, x1, y1, x2, y2;
    bool inside;
  };
  const double nan = std::nan("");
  for (auto c : {
           Case{5, 0, 0, 0, 10, 0, true},
           Case{0, 0, 0, 0, 10, 0, false},        // an end
           Case{10, 0, 0, 0, 10, 0, false},       // the other end
           Case{5, 0.0005, 0, 0, 10, 0, true},    // within the tolerance beside it
           Case{5, 0.002, 0, 0, 10, 0, false},    // beyond it
           Case{10.0005, 0, 0, 0, 10, 0, false},  // near the end
           Case{10.5, 0, 0, 0, 10, 0, false},     // beyond the end
           Case{0, 5, 0, 10, 0, 0, true},         // vertical, either direction
           Case{0, -0.5, 0, 10, 0, 0, false},
           Case{5, 5, 0, 0, 10, 10, false},       // diagonal
           Case{1, 1, 0, 0, 10, 10, false},
           Case{0.0002, 0, 0, 0, 0.0005, 0, false},  // shorter than the tolerance
           Case{nan, 0, 0, 0, 10, 0, false},
       })
    EXPECT_EQ(point_within_segment_interior(c.px, c.py, c.x1, c.y1, c.x2, c.y2, 0.001), c.inside)
        << c.px << "," << c.py << " on " << c.x1 << "," << c.y1 << "-" << c.x2 << "," << c.y2;
}

TEST(SmallServices, NamedItemPosition) {
  auto read = [](const char* text) {
    auto tree = sexp::sexp_parse(text);
    EXPECT_TRUE(tree);
    return named_item_position(tree->root());
  };
  auto pin = read("(pin \"IN\" input (at 10 20 180) (uuid \"u\"))");
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->text, "IN");
  EXPECT_EQ(pin->x, 10);
  EXPECT_EQ(pin->y, 20);
  auto label = read("(label VCC (effects) (at 1.27 -2.54) (at 9 9))");
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text, "VCC");
  EXPECT_DOUBLE_EQ(label->y, -2.54);
  EXPECT_FALSE(read("(pin (x) (at 1 2))"));
  EXPECT_FALSE(read("(pin \"IN\" (at 1))"));
  EXPECT_FALSE(read("(pin \"IN\" (at 1 y))"));
  EXPECT_FALSE(read("(pin \"IN\")"));
}

TEST(SmallServices, PathServices) {
  tolvane::test::TempDir dir;
  tolvane::test::write_text(dir / "f.txt", "x");
  EXPECT_TRUE(path_metadata_ok(dir.path()));
  EXPECT_TRUE(path_metadata_ok(dir / "f.txt"));
  EXPECT_FALSE(path_metadata_ok(dir / "missing" / "f.txt"));
  EXPECT_EQ(path_to_utf8_str("a/b.kicad_pcb").value(), json("a/b.kicad_pcb"));
#ifndef _WIN32
  // Only a Linux path holds bytes that are not UTF-8 (a Windows one is UTF-16).
  auto bad = path_to_utf8_str("a/\xFF.kicad_pcb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
#endif
}

TEST(SmallServices, ShorthandFieldAssignment) {
  auto value = shorthand_field_assignment(json({{"value", "10k"}}), "Value", "value");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->field, "Value");
  EXPECT_EQ(value->value, "10k");
  EXPECT_FALSE(value->create_if_missing);
  for (const json& edit : {json({{"value", 10}}), json({{"value", nullptr}}), json::object(), json("value")})
    EXPECT_FALSE(shorthand_field_assignment(edit, "Value", "value")) << edit.dump();
}

TEST(SmallServices, GroupDescriptionWithNet) {
  SchematicConnectivity named;
  PointKey root{100, 200};
  named.net_names[root] = "GND";
  EXPECT_EQ(group_description_with_net(named, root, "D"), "D (net GND)");
  EXPECT_EQ(group_description_with_net(SchematicConnectivity{}, root, "D"), "D (unnamed net)");
  EXPECT_FALSE(group_description_with_net(named, root, std::nullopt));
}

TEST(SmallServices, NewSchematicSymbol) {
  auto a = new_schematic_symbol("Device:R", 10, 20);
  auto b = new_schematic_symbol("Device:R", 10, 20);
  EXPECT_EQ(a.lib_id, "Device:R");
  EXPECT_EQ(a.at.x, 10);
  EXPECT_FALSE(a.at.angle);
  EXPECT_EQ(a.unit, 1u);
  EXPECT_TRUE(a.in_bom && a.on_board && !a.dnp);
  EXPECT_EQ(a.uuid.size(), 36u);
  EXPECT_NE(a.uuid, b.uuid);
}

TEST(SmallServices, NotFoundMessages) {
  json empty = json::object();
  EXPECT_EQ(require_erc_sheets(nullptr, empty).error().message(),
            "ERC report has no 'sheets' array; kicad-cli did not produce an ERC report (the document is an empty "
            "object)");
  json array = json::array();
  EXPECT_EQ(*require_erc_sheets(&array, empty), &array);
  EXPECT_EQ(require_erc_sheet_violations(nullptr, std::nullopt, 0).error().message(),
            "ERC report sheet #0 has no 'violations' array, so its result is unknown");
  EXPECT_EQ(require_erc_sheet_violations(nullptr, "/power/", 3).error().message(),
            "ERC report sheet '/power/' has no 'violations' array, so its result is unknown");
  EXPECT_EQ(require_live_net<int>(std::nullopt, "GND").error().message(), "live board has no net 'GND'");
  EXPECT_EQ(require_live_net<int>(4, "GND").value(), 4);
  EXPECT_EQ(ses_qarc_unknown_layer_error<int>(std::nullopt, "In1.Cu").error().message(),
            "SES qarc uses unknown layer 'In1.Cu'");
  EXPECT_EQ(ses_path_unknown_layer_error<int>(std::nullopt, "In1.Cu").error().message(),
            "SES path uses unknown layer 'In1.Cu'");
  EXPECT_EQ(require_found_offset(std::nullopt, "footprint root layer is unterminated").error().message(),
            "footprint root layer is unterminated");
  EXPECT_EQ(require_found_offset(7, "x").value(), 7u);
}

}  // namespace
