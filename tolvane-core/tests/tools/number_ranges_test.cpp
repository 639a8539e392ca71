// Every number a writing tool puts into a KiCad file is refused outside what
// KiCad takes for its kind, with the range's own text and nothing written:
// a sweep of the numeric arguments that were seen to end up in a file as
// something else (or as a file KiCad cannot open) at ±1e300, -1 and 0.
#include <gtest/gtest.h>

#include "../support/board_support.hpp"
#include "../support/sch_sheet_support.hpp"
#include "../support/test_support.hpp"
#include "../support/tool_context.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace tolvane::core::test {
namespace {

namespace fs = std::filesystem;
using sexp::ValueKind;

class NumberRanges : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = tolvane::test::tool_context(
        {"sch_components", "sch_wiring", "sch_batch", "sch_hierarchy", "sch_bus", "pcb_board", "pcb_components",
         "pcb_routing"});
    write_text(sheet_, tolvane::test::sch::sheet_text({}));
    write_text(board_, fixture_text("closed.kicad_pcb"));
    write_text(dir_.path() / "b.kicad_pro", R"({"net_settings": {"classes": []}})");
  }
  std::string folder_bytes() {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.is_regular_file()) all += e.path().filename().string() + "\n" + read_text(e.path()) + "\n";
    return all;
  }

  tolvane::test::TempDir dir_;
  tolvane::test::IsolatedState state_;
  fs::path sheet_ = dir_.path() / "s.kicad_sch";
  fs::path board_ = dir_.path() / "b.kicad_pcb";
  std::shared_ptr<ServerContext> ctx_;
};

TEST_F(NumberRanges, EveryOutOfRangeNumberIsRefusedWithItsRangeAndNothingIsWritten) {
  struct Case {
    const char* tool;
    json args;  // "schematic" or "board" is added
    const char* key;
    ValueKind kind;
    std::vector<double> refused;
  };
  const std::vector<double> huge{1e300, -1e300};
  const std::vector<double> not_positive{1e300, -1e300, -1, 0};
  const std::vector<double> off_right{45, 2200, 4e-7, -89.5, 1e300};
  const json label{{"net", "N"}, {"x", 10}, {"y", 10}};
  const json text{{"text", "T"}, {"x", 10}, {"y", 10}};
  const json bus{{"x1", 0}, {"y1", 0}, {"x2", 10}, {"y2", 0}};
  const json board_text{{"text", "T"}, {"x", 10}, {"y", 10}};
  const json size{{"width", 50}, {"height", 40}};
  // The sheet's size has a schema minimum of its own, which refuses the
  // rest first.
  const std::vector<Case> cases{
      // KiCad's schematic reader takes a label's angle as a whole number of
      // degrees and reads any but 0, 90, 180 and 270 as 0.
      {"add_schematic_net_label", label, "rotation", ValueKind::right_angle, off_right},
      {"rotate_schematic_label", label, "rotation", ValueKind::right_angle, off_right},
      // KiCad holds a text horizontal or vertical: it reads 180 as 0.
      {"add_schematic_text", text, "rotation", ValueKind::text_angle, {45, 2200, 4e-7, 180, 270, -90, 1e300}},
      {"add_schematic_component", {{"lib_id", "Device:R"}, {"x", 10}, {"y", 10}}, "rotation", ValueKind::right_angle,
       off_right},
      {"add_schematic_text", text, "size", ValueKind::text_size, not_positive},
      {"add_schematic_text", text, "thickness", ValueKind::thickness, {1e300, 251}},
      {"add_hierarchical_sheet", {{"sheet_file", "c.kicad_sch"}, {"width", 20}, {"height", 20}}, "width",
       ValueKind::width, {1e300}},
      {"add_hierarchical_sheet", {{"sheet_file", "c.kicad_sch"}, {"width", 20}, {"height", 20}}, "height",
       ValueKind::width, {1e300}},
      {"add_bus", bus, "x1", ValueKind::coordinate, huge},
      {"add_bus", bus, "y2", ValueKind::coordinate, huge},
      {"add_board_text", board_text, "size", ValueKind::text_size, {1e30, -1, 0, 251}},
      {"add_board_text", board_text, "rotation", ValueKind::angle, huge},
      {"set_board_size", size, "width", ValueKind::width, not_positive},
      {"set_board_size", size, "height", ValueKind::width, not_positive},
      {"set_board_size", size, "origin_x", ValueKind::coordinate, huge},
      {"rotate_component", {{"reference", "R1"}, {"rotation", 0}}, "rotation", ValueKind::angle, huge},
      {"create_netclass", {{"name", "HV"}}, "clearance", ValueKind::clearance, {1e300, -1e300, -1}},
      {"create_netclass", {{"name", "HV"}}, "trace_width", ValueKind::width, not_positive},
      {"create_netclass", {{"name", "HV"}}, "via_drill", ValueKind::width, not_positive},
      {"create_netclass", {{"name", "HV"}}, "via_diameter", ValueKind::width, not_positive},
  };
  const std::string before = folder_bytes();
  for (const Case& c : cases) {
    for (double value : c.refused) {
      json args = c.args;
      const bool board = std::string_view(c.tool).find("board") != std::string_view::npos ||
                         std::string_view(c.tool) == "rotate_component" || std::string_view(c.tool) == "create_netclass";
      args[board ? "board" : "schematic"] = (board ? board_ : sheet_).string();
      args[c.key] = value;
      CallToolResult r = serve_tool_call(ctx_, CallToolParams{c.tool, args});
      const std::string answer = r.first_text() ? *r.first_text() : std::string();
      EXPECT_TRUE(r.is_error) << c.tool << " " << args.dump() << " -> " << answer;
      EXPECT_NE(answer.find(std::string("'") + c.key + "' is invalid: " + sexp::value_range(c.kind).refusal),
                std::string::npos)
          << c.tool << " " << c.key << "=" << value << " -> " << answer;
      EXPECT_EQ(folder_bytes(), before) << c.tool << " " << c.key << "=" << value;
    }
  }
}

// A via whose drill is as wide as its pad or wider is refused naming the pad,
// with the drill it must exceed, and nothing is sent or written.
TEST_F(NumberRanges, AViaWhoseDrillFillsItsPadIsRefused) {
  struct Case {
    const char* tool;
    json args;  // "board" is added
    const char* message;
  };
  const std::vector<Case> cases{
      {"add_via", {{"net_name", "GND"}, {"x", 10}, {"y", 10}, {"drill", 1.2}, {"pad_size", 0.8}},
       "Argument 'pad_size' is invalid: must be more than the drill's 1.2 mm, or the via has no copper ring"},
      {"add_via", {{"net_name", "GND"}, {"x", 10}, {"y", 10}, {"drill", 0.8}},
       "Argument 'pad_size' is invalid: must be more than the drill's 0.8 mm, or the via has no copper ring"},
      {"add_via", {{"net_name", "GND"}, {"x", 10}, {"y", 10}, {"drill", 0.8000004}, {"pad_size", 0.8}},
       "Argument 'pad_size' is invalid: must be more than the drill's 0.8 mm, or the via has no copper ring"},
      {"route_copper",
       {{"vias", json::array({{{"net", "GND"}, {"x", 10}, {"y", 10}, {"drill", 1.2}, {"pad_size", 0.8}}})}},
       "vias[0]: 'pad_size' must be more than the drill's 1.2 mm, or the via has no copper ring"},
  };
  const std::string before = folder_bytes();
  for (const Case& c : cases) {
    json args = c.args;
    args["board"] = board_.string();
    CallToolResult r = serve_tool_call(ctx_, CallToolParams{c.tool, args});
    const std::string answer = r.first_text() ? *r.first_text() : std::string();
    EXPECT_TRUE(r.is_error) << c.tool << " " << args.dump() << " -> " << answer;
    EXPECT_NE(answer.find(c.message), std::string::npos) << c.tool << " " << args.dump() << " -> " << answer;
  }
  EXPECT_EQ(folder_bytes(), before);
}

// A batch of label turns lists an angle KiCad would not keep among its
// errors, with the range's text, and turns nothing.
TEST_F(NumberRanges, ABatchOfLabelTurnsRefusesAnAngleKicadWouldNotKeep) {
  const std::string before = folder_bytes();
  const json args{{"schematic", sheet_.string()},
                  {"labels", json::array({{{"net", "N"}, {"x", 10}, {"y", 10}, {"rotation", 45}}})}};
  CallToolResult r = serve_tool_call(ctx_, CallToolParams{"batch_rotate_labels", args});
  const json answer = json::parse(r.first_text() ? *r.first_text() : std::string("null"), nullptr, false);
  ASSERT_TRUE(answer.is_object()) << (r.first_text() ? *r.first_text() : "");
  EXPECT_EQ(answer["rotated"], 0);
  ASSERT_EQ(answer["errors"].size(), 1u) << answer.dump();
  EXPECT_NE(answer["errors"][0]["message"].get<std::string>().find(
                std::string("'rotation' is invalid: ") + sexp::value_range(ValueKind::right_angle).refusal),
            std::string::npos)
      << answer.dump();
  EXPECT_EQ(folder_bytes(), before);
}

}  // namespace
}  // namespace tolvane::core::test
