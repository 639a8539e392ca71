// The component read-back as the component, power and batch tools write it.
#include <filesystem>

#include <gtest/gtest.h>

#include "tolvane_core/tools/component_answer.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::core::test {
namespace {

// Builds one unit with fixed values apart from its UUID, unit number and x. The references are
// given as U2, U1 on purpose, since the expected rows list them sorted. The rotation and mirror_x
// keep their defaults, which appear in the rows as 0.0 and false.
UnitReadback unit_of(std::string uuid, std::uint32_t number, double x) {
  UnitReadback u;
  u.uuid = std::move(uuid);
  u.unit = number;
  u.lib_id = "Lib:Dual";
  u.x = x;
  u.y = 20;
  u.mirror_y = true;
  u.fields = {{"Reference", "U1"}, {"Value", "TL072"}};
  u.field_placements = {{"Reference", FieldPlacementReadback{1.27, 2.54, 90, true}}};
  u.instance_paths = {{"main", "/a/b"}, {"main", "/a/c"}};
  u.instance_references = {"U2", "U1"};
  return u;
}

// The two units differ in UUID, number and x, so the component's own keys reveal their source: u-1
// and 10.0 can come only from the first unit.
ComponentReadback dual() {
  ComponentReadback r;
  r.schematic = "/p/a.kicad_sch";
  r.reference = "U1";
  r.value = "TL072";
  r.units = {unit_of("u-1", 1, 10), unit_of("u-2", 2, 30.48)};
  r.instances = std::vector<ComponentUse>{{"main", "/a/b", "U1"}, {"main", "/a/c", "U2"}};
  return r;
}

// The rows are compared as text, so key order and number format count: keys are sorted by name,
// and a whole coordinate is written as 10.0 while the unit number stays an integer.
constexpr const char* kUnitRows =
    R"([{"field_placements":{"Reference":{"hide":true,"rotation":90.0,"x":1.27,"y":2.54}},)"
    R"("fields":{"Reference":"U1","Value":"TL072"},"instance_paths":[["main","/a/b"],["main","/a/c"]],)"
    R"("instance_references":["U1","U2"],"lib_id":"Lib:Dual","mirror_x":false,"mirror_y":true,"rotation":0.0,)"
    R"("unit":1,"uuid":"u-1","x":10.0,"y":20.0},)"
    R"({"field_placements":{"Reference":{"hide":true,"rotation":90.0,"x":1.27,"y":2.54}},)"
    R"("fields":{"Reference":"U1","Value":"TL072"},"instance_paths":[["main","/a/b"],["main","/a/c"]],)"
    R"("instance_references":["U1","U2"],"lib_id":"Lib:Dual","mirror_x":false,"mirror_y":true,"rotation":0.0,)"
    R"("unit":2,"uuid":"u-2","x":30.48,"y":20.0}])";

// The fifteen keys come from the first unit; the destination's own keys stay,
// and the uses show only where the sheet is placed more than once. The
// schematic is written as the platform shows its path.
TEST(ComponentAnswer, TheComponentsKeysAreWrittenFromItsFirstUnit) {
  json destination{{"own", 1}};
  component_json(destination, dual());
  EXPECT_EQ(destination.dump(),
            std::string(R"({"datasheet":"","fields":{"Reference":"U1","Value":"TL072"},"footprint":"",)") +
                R"("instances":[{"path":"/a/b","project":"main","reference":"U1"},)" +
                R"({"path":"/a/c","project":"main","reference":"U2"}],"lib_id":"Lib:Dual","mirror_x":false,)" +
                R"("mirror_y":true,"own":1,"reference":"U1","rotation":0.0,"schematic":)" +
                json(platform::display_path(std::filesystem::path("/p/a.kicad_sch"))).dump() + "," +
                R"("unit_count":2,"units":)" + kUnitRows + R"(,"uuid":"u-1","value":"TL072","x":10.0,"y":20.0})");

  // Without uses, the instances key must be absent rather than null or empty. The unit rows do not
  // depend on it and stay the same.
  ComponentReadback once = dual();
  once.instances.reset();
  EXPECT_FALSE(component_record_json(once).contains("instances"));
  EXPECT_EQ(component_unit_rows(once).dump(), kUnitRows);
}

// The number of paths decides whether uses are expected in the row, which is the exact JSON text.
struct PlacedCase {
  std::vector<std::string> paths;
  bool mirrored;
  const char* row;
};

class PlacedRows : public ::testing::TestWithParam<PlacedCase> {};

// The placed symbol's row copies the read-back, with a mirror only when it
// is set and the paths and each use's reference only where there are two or
// more.
TEST_P(PlacedRows, CopyTheReadBackAndTellMirrorsAndUsesOnlyWhenThereAreSome) {
  PlacementReadback placed;
  placed.component.schematic = "/p/a.kicad_sch";
  placed.component.reference = "#PWR01";
  placed.component.value = "GND";
  UnitReadback u;
  u.uuid = "p-1";
  u.lib_id = "power:GND";
  u.x = 1.27;
  u.mirror_x = GetParam().mirrored;
  placed.component.units = {u};
  placed.project = "main";
  placed.instance_paths = GetParam().paths;
  // The per-use references are filled under the same condition that the answer applies, so the
  // single-path case leaves them empty.
  if (placed.instance_paths.size() >= 2) placed.use_references = {{"/a/b", "#PWR01"}, {"/a/c", "#PWR02"}};

  EXPECT_EQ(placed_symbol_result_json(placed).dump(), GetParam().row);
  // Unlike the row, the record lists instance_paths even for a single path; only
  // instance_references waits for a second one. The unit was never set above, so the 1 is its
  // default.
  json record = placement_record_json(placed);
  EXPECT_EQ(record["added"], "power:GND");
  EXPECT_EQ(record["unit"].dump(), "1");
  EXPECT_EQ(record["project"], "main");
  EXPECT_EQ(record["instance_paths"], json(GetParam().paths));
  EXPECT_EQ(record.contains("instance_references"), GetParam().paths.size() >= 2);
}

// With one path and no mirror, the row omits both mirrors and the paths. With two paths and
// mirror_x set, mirror_x and the uses appear, while mirror_y stays out because it is false.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlacedRows,
    ::testing::Values(
        PlacedCase{{"/a"}, false,
                   R"({"footprint":"","lib_id":"power:GND","reference":"#PWR01","rotation":0.0,"unit":1,"uuid":"p-1",)"
                   R"("value":"GND","x":1.27,"y":0.0})"},
        PlacedCase{{"/a/b", "/a/c"}, true,
                   R"({"footprint":"","instance_paths":["/a/b","/a/c"],"instance_references":[{"path":"/a/b",)"
                   R"("reference":"#PWR01"},{"path":"/a/c","reference":"#PWR02"}],"lib_id":"power:GND",)"
                   R"("mirror_x":true,"reference":"#PWR01","rotation":0.0,"unit":1,"uuid":"p-1","value":"GND",)"
                   R"("x":1.27,"y":0.0})"}));

}  // namespace
}  // namespace tolvane::core::test
