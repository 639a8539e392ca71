// Net labels, net stubs and power symbols of the sch_wiring toolset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../../support/sch_sheet_support.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/schematic/label_blocks.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_sexp/write_hooks.hpp"
#include "tolvane_testing/support.hpp"
#include "../../../src/tools/sch_wiring/wiring_tools.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_testing/path_file_system.hpp"

namespace tolvane::core::test {
namespace {

namespace fs = std::filesystem;
using namespace tolvane::test::sch;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tolvane::test::IsolatedState;
using tolvane::test::read_text;
using tolvane::test::ScopedEnv;
using tolvane::test::TempDir;
using tolvane::test::write_text;

// The sheet is named after the project its placed symbols record ("conn"),
// so the instance check of a placement finds them consistent.
class LabelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.emplace(std::initializer_list<std::string_view>{"sch_wiring"});
  }
  std::string text_of(const std::string& name, json args, bool error = false) {
    CallToolResult r = tools_->call(name, args);
    EXPECT_EQ(r.is_error, error) << name << " " << args.dump() << " -> " << *r.first_text();
    return *r.first_text();
  }
  json refused(const std::string& name, json args) {
    return json::parse(text_of(name, std::move(args), true), nullptr, false);
  }
  std::string sheet(const std::vector<std::string>& items) {
    write_text(path_, sheet_text(items));
    return path_.string();
  }
  // The label lists of the file, as "<head> <text> <at> <justify>".
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    const std::string text = read_text(path_);
    for (const LabelBlock& b : find_label_blocks(text)) {
      auto block = find_balanced_sexp_block(text, b.start);
      auto t = sexp::sexp_parse(text.substr(block->begin, block->end - block->begin));
      sexp::SexpNode n = t->root();
      std::string row = std::string(b.kind) + " " + b.text;
      for (sexp::SexpNode c : n)
        if (c.is_list() && c.has_head("at")) row += " " + std::string(c.source_text());
      for (sexp::SexpNode c : n)
        if (c.is_list() && c.has_head("effects"))
          for (sexp::SexpNode e : c)
            if (e.is_list() && e.has_head("justify")) row += " " + std::string(e.source_text());
      out.push_back(row);
    }
    return out;
  }

  IsolatedState state_;
  TempDir dir_{"tolvane-labels"};
  fs::path path_ = dir_ / "conn.kicad_sch";
  std::optional<tolvane::test::ToolCall> tools_;
};

// A pin end at (x, y): Test:P has one pin at its origin facing left; turned
// by 180 degrees it faces right.
std::string pin_at(double x, double y, const char* reference, double angle = 0) {
  return placed("Test:P", reference, "P", {.x = x, .y = y, .angle = angle});
}

// A net label as KiCad 9 writes it, with the position text given.
std::string label_at(std::string_view text, const std::string& at_text, bool with_effects = true) {
  std::string out = "\t(label \"" + std::string(text) + "\"\n\t\t(at " + at_text + ")\n";
  if (with_effects) out += effects("\t\t", "left bottom");
  return out + "\t\t(uuid \"" + next_uuid() + "\")\n\t)\n";
}

// ---- labels -------------------------------------------------------------

TEST_F(LabelTest, AddedLabelsRoundTheirPositionAndJustifyByTheirAngle) {
  std::string s = sheet({});
  EXPECT_EQ(text_of("add_schematic_net_label", {{"schematic", s}, {"net", "VCC"}, {"x", 12.34567}, {"y", -0.00001}}),
            R"({"added_label":"VCC","type":"net_label","x":12.3457,"y":0.0})");
  struct Case {
    const char* type;
    double rotation;
    const char* row;
  };
  const std::vector<Case> cases{
      {"net_label", 270, "label N270 (at 0 0 270) (justify right bottom)"},
      // Written as KiCad writes the angles it reads them as.
      {"net_label", -90, "label N-90 (at 0 0 270) (justify right bottom)"},
      {"net_label", 450, "label N450 (at 0 0 90) (justify left bottom)"},
      {"global_label", 180, "global_label N180 (at 0 0 180) (justify right)"},
      {"hierarchical_label", 90, "hierarchical_label N90 (at 0 0 90) (justify left)"},
  };
  for (const Case& c : cases) {
    sheet({});
    std::string net = "N" + sexp::shortest_decimal(c.rotation);
    tools_->ok("add_schematic_net_label",
       {{"schematic", s}, {"net", net}, {"x", 0}, {"y", 0}, {"rotation", c.rotation}, {"label_type", c.type}});
    EXPECT_EQ(labels(), (std::vector<std::string>{c.row})) << c.type << " " << c.rotation;
  }
  sheet({});
  tools_->ok("add_schematic_net_label", {{"schematic", s}, {"net", "G"}, {"x", 0}, {"y", 0}, {"label_type", "global_label"}});
  EXPECT_THAT(read_text(path_), HasSubstr("(shape input)"));
}

TEST_F(LabelTest, DeletionMatchesTextExactlyAndPositionWithinAMillionth) {
  const std::string vcc = label("VCC", 100, 50), other = label("GND", 10, 20);
  std::string s = sheet({vcc, other});
  const std::string before = read_text(path_);
  auto del = [&](const char* net, double x, double y) {
    return json{{"schematic", s}, {"net", net}, {"x", x}, {"y", y}};
  };
  EXPECT_EQ(text_of("delete_schematic_net_label", del("vcc", 100, 50), true), "No label named 'vcc' in this schematic");
  EXPECT_EQ(text_of("delete_schematic_net_label", del("VCC", 100.00001, 50), true),
            "No label 'VCC' at (100.00001, 50). Found 1 label(s) named 'VCC': label at (100, 50)");
  EXPECT_EQ(read_text(path_), before);
  EXPECT_EQ(text_of("delete_schematic_net_label", del("VCC", 100.0000005, 50)),
            R"({"at":{"x":100.0000005,"y":50.0},"deleted_label":"VCC","type":"label"})");
  EXPECT_EQ(read_text(path_), sheet_text({other}));

  s = sheet({label("VCC", 100, 50), global_label("VCC", 100, 50)});
  const std::string shared = read_text(path_);
  EXPECT_EQ(text_of("delete_schematic_net_label", del("VCC", 100, 50), true),
            "2 labels named 'VCC' share position (100, 50) \u2014 delete by uuid is not supported yet; remove the "
            "duplicates in eeschema");
  EXPECT_EQ(read_text(path_), shared);
}

TEST_F(LabelTest, RotationRewritesThePositionAndTheJustifyOfTheLabelsOwnLists) {
  std::string s = sheet({label_at("VCC", "100.0000 50.0000 0")});
  EXPECT_EQ(text_of("rotate_schematic_label", {{"schematic", s}, {"net", "VCC"}, {"x", 100}, {"y", 50}, {"rotation", 90}}),
            R"({"justify":"left","rotated_label":"VCC","rotation":90.0,"type":"label"})");
  EXPECT_EQ(labels(), (std::vector<std::string>{"label VCC (at 100 50 90) (justify left bottom)"}));
  tools_->ok("rotate_schematic_label", {{"schematic", s}, {"net", "VCC"}, {"x", 100.0000004}, {"y", 50}, {"rotation", -90}});
  // Written at the sheet's resolution, and at the angle KiCad reads, as KiCad keeps it.
  EXPECT_EQ(labels(), (std::vector<std::string>{"label VCC (at 100 50 270) (justify right bottom)"}));

  s = sheet({global_label("G", 30, 40), hierarchical_label("H", 10, 20)});
  tools_->ok("rotate_schematic_label", {{"schematic", s}, {"net", "G"}, {"x", 30}, {"y", 40}, {"rotation", 180}});
  tools_->ok("rotate_schematic_label", {{"schematic", s}, {"net", "H"}, {"x", 10}, {"y", 20}, {"rotation", 0}});
  EXPECT_EQ(labels(), (std::vector<std::string>{"global_label G (at 30 40 180) (justify right)",
                                                "hierarchical_label H (at 10 20 0) (justify left)"}));
  // The global label's Intersheetrefs property keeps its own justify.
  EXPECT_THAT(read_text(path_), HasSubstr("\t\t\t\t(justify left)\n"));
}

TEST_F(LabelTest, RotationGivesALabelWithoutEffectsOneBeforeItsUuidOnALineOfItsOwn) {
  const std::string bare = label_at("A", "1 2 0", false);
  std::string s = sheet({bare});
  tools_->ok("rotate_schematic_label", {{"schematic", s}, {"net", "A"}, {"x", 1}, {"y", 2}, {"rotation", 90}});
  std::string expected = bare;
  expected.replace(expected.find("(at 1 2 0)"), 10, "(at 1 2 90)");
  expected.insert(expected.find("(uuid"), "(effects (font (size 1.27 1.27)) (justify left bottom))\n\t\t");
  EXPECT_EQ(read_text(path_), sheet_text({expected}));

  // Effects without a justify get one appended inside them.
  const std::string plain = "\t(label \"B\"\n\t\t(at 1 2 0)\n\t\t(effects\n\t\t\t(font\n\t\t\t\t(size 1.27 1.27)\n"
                            "\t\t\t)\n\t\t)\n\t\t(uuid \"" + next_uuid() + "\")\n\t)\n";
  s = sheet({plain});
  tools_->ok("rotate_schematic_label", {{"schematic", s}, {"net", "B"}, {"x", 1}, {"y", 2}, {"rotation", 180}});
  expected = plain;
  expected.replace(expected.find("(at 1 2 0)"), 10, "(at 1 2 180)");
  expected.insert(expected.find("\t\t)\n\t\t(uuid") + 2, " (justify right bottom)");
  EXPECT_EQ(read_text(path_), sheet_text({expected}));
}

TEST_F(LabelTest, ALabelWhoseTextHoldsPositionWordsKeepsItsText) {
  const std::string tricky = "\t(label \"N (at 9 9 0) (justify right) (effects\"\n\t\t(at 5 6 0)\n\t\t(uuid \"" +
                             next_uuid() + "\")\n\t)\n";
  std::string s = sheet({tricky});
  const std::string net = "N (at 9 9 0) (justify right) (effects";
  tools_->ok("rotate_schematic_label", {{"schematic", s}, {"net", net}, {"x", 5}, {"y", 6}, {"rotation", 270}});
  tools_->ok("move_labels_by_offset", {{"schematic", s}, {"net", net}, {"dx", 1}, {"dy", 1}});
  EXPECT_EQ(labels(), (std::vector<std::string>{"label " + net + " (at 6 7 270) (justify right bottom)"}));
}

TEST_F(LabelTest, RotationNotFoundMessagesListTheLabelsOfThatName) {
  std::string s = sheet({label("VCC", 100, 50), global_label("VCC", 30, 40)});
  const std::string before = read_text(path_);
  EXPECT_EQ(text_of("rotate_schematic_label",
                    {{"schematic", s}, {"net", "VCC"}, {"x", 10}, {"y", 20}, {"rotation", 0}}, true),
            "No label 'VCC' at (10, 20). Found: label at (100, 50); global_label at (30, 40)");
  EXPECT_EQ(text_of("rotate_schematic_label",
                    {{"schematic", s}, {"net", "X"}, {"x", 10}, {"y", 20}, {"rotation", 0}}, true),
            "No label named 'X' in this schematic");
  EXPECT_EQ(read_text(path_), before);
}

TEST_F(LabelTest, MovesShiftEveryLabelOfTheNetAndKeepTheAngleWord) {
  std::string s = sheet({label_at("VCC", "100 50 90"), global_label("VCC", 10, 10), label_at("vcc", "1 1 0"),
                         label_at("VCC ", "2 2 0"), label_at("VCC", "20 20")});
  EXPECT_EQ(text_of("move_labels_by_offset", {{"schematic", s}, {"net", "VCC"}, {"dx", 1}, {"dy", -0.5}}),
            R"({"moved_labels":3,"net":"VCC"})");
  EXPECT_EQ(labels(), (std::vector<std::string>{"label VCC (at 101 49.5 90) (justify left bottom)",
                                                "label vcc (at 1 1 0) (justify left bottom)",
                                                "label VCC  (at 2 2 0) (justify left bottom)",
                                                "label VCC (at 21 19.5 0) (justify left bottom)",
                                                "global_label VCC (at 11 9.5 0) (justify left)"}));
  tools_->ok("move_labels_by_offset", {{"schematic", s}, {"net", "vcc"}, {"dx", 0.001}, {"dy", 0}});
  EXPECT_EQ(labels()[1], "label vcc (at 1.001 1 0) (justify left bottom)");
  const std::string before = read_text(path_);
  EXPECT_EQ(text_of("move_labels_by_offset", {{"schematic", s}, {"net", "X"}, {"dx", 1}, {"dy", 1}}, true),
            "No label named 'X' in this schematic");
  EXPECT_EQ(read_text(path_), before);
}

TEST_F(LabelTest, BatchRotationCountsOnlyWhatItRotatedAndNamesEachRefusedItem) {
  std::string s = sheet({label("A", 1, 1), label("C", 3, 3)});
  json items = json::array({{{"net", "A"}, {"x", 1}, {"y", 1}, {"rotation", 180}},
                            {{"net", "B"}, {"x", 2}, {"y", 2}, {"rotation", 180}},
                            {{"net", "C"}, {"x", 3}, {"y", 3}, {"rotation", 90}}});
  EXPECT_EQ(text_of("batch_rotate_labels", {{"schematic", s}, {"labels", items}}),
            R"({"errors":[{"index":1,"message":"No label named 'B' in this schematic"}],"rotated":2})");
  EXPECT_EQ(labels(), (std::vector<std::string>{"label A (at 1 1 180) (justify right bottom)",
                                                "label C (at 3 3 90) (justify left bottom)"}));

  tolvane::test::ToolCall tools({"sch_wiring"});
  auto missing_x_request = sch_wiring::read_batch_rotate_labels(
      {{"schematic", s}, {"labels", json::array({{{"net", "A"}, {"y", 1}, {"rotation", 0}}})}});
  ASSERT_TRUE(missing_x_request);
  auto missing_x = sch_wiring::batch_rotate_labels(*missing_x_request, tools.context());
  ASSERT_TRUE(missing_x);
  EXPECT_EQ(*missing_x->first_text(),
            R"({"errors":[{"index":0,"message":"Argument 'x' is invalid: missing or not a number"}],"rotated":0})");
  // An empty batch reads nothing, so a missing file is no failure.
  EXPECT_EQ(text_of("batch_rotate_labels", {{"schematic", (dir_ / "none.kicad_sch").string()}, {"labels", json::array()}}),
            R"({"errors":[],"rotated":0})");
  json e = refused("batch_rotate_labels",
                   {{"schematic", (dir_ / "none.kicad_sch").string()}, {"labels", json::array({items[0]})}});
  EXPECT_EQ(e["error"]["kind"], "handler_error");
}

// Another writer replaces the sheet right after our rename put it in place.
class OverwrittenAfterRename : public tolvane::test::PathFileSystem {
 public:
  fs::path target;
  std::string replacement;
  platform::SysResult<void> rename(const fs::path& from, const fs::path& to) override {
    auto r = FileSystem::rename(from, to);
    if (r && to == target) write_text(to, replacement);
    return r;
  }
};

TEST_F(LabelTest, ALabelEditWhoseReadBackDiffersIsUncertain) {
  struct Case {
    const char* tool;
    json args;
  };
  for (const Case& c : std::vector<Case>{
           {"delete_schematic_net_label", {{"net", "A"}, {"x", 1}, {"y", 1}}},
           {"rotate_schematic_label", {{"net", "A"}, {"x", 1}, {"y", 1}, {"rotation", 90}}},
           {"move_labels_by_offset", {{"net", "A"}, {"dx", 1}, {"dy", 1}}},
           {"batch_rotate_labels", {{"labels", json::array({{{"net", "A"}, {"x", 1}, {"y", 1}, {"rotation", 90}}})}}},
       }) {
    json args = c.args;
    args["schematic"] = sheet({label("A", 1, 1)});
    OverwrittenAfterRename files;
    files.target = path_;
    files.replacement = "(kicad_sch)\n";
    json e;
    {
      platform::ScopedFileSystem scope(files);
      e = refused(c.tool, args);
    }
    EXPECT_EQ(e["error"]["kind"], "mutation_outcome_uncertain") << c.tool << " " << e.dump();
  }
}

// ---- net stubs ----------------------------------------------------------

TEST_F(LabelTest, AutoStubTriesOutwardThenSquareAndRefusesWithAReasonEach) {
  // P1 faces right; a pin of another part stands at each stub end.
  std::string s = sheet({pin_at(10.16, 10.16, "P1", 180), pin_at(12.7, 10.16, "P2"), pin_at(10.16, 7.62, "P3"),
                         pin_at(10.16, 12.7, "P4")});
  const std::string before = read_text(path_);
  json e = refused("connect_to_net", {{"schematic", s}, {"reference", "P1"}, {"pin_number", "1"}, {"net", "SIG"}});
  EXPECT_EQ(e["error"]["kind"], "plan_blocked");
  EXPECT_EQ(e["error"]["reasons"],
            json::array({"a stub right from P1.1 to (12.7, 10.16) would also join pin P2.1 at (12.7, 10.16)",
                         "a stub up from P1.1 to (10.16, 7.62) would also join pin P3.1 at (10.16, 7.62)",
                         "a stub down from P1.1 to (10.16, 12.7) would also join pin P4.1 at (10.16, 12.7)"}));
  EXPECT_THAT(e["message"].get<std::string>(),
              ::testing::EndsWith(". Nothing was written. Try a longer or shorter stub_length, another direction, "
                                  "or move the part."));
  e = refused("connect_to_net",
              {{"schematic", s}, {"reference", "P1"}, {"pin_number", "1"}, {"net", "SIG"}, {"direction", "up"}});
  EXPECT_EQ(e["error"]["reasons"].size(), 1u);
  EXPECT_EQ(read_text(path_), before);

  // With the stub end above clear, auto takes "up" and reports it.
  s = sheet({pin_at(10.16, 10.16, "P1", 180), pin_at(12.7, 10.16, "P2")});
  EXPECT_EQ(text_of("connect_to_net", {{"schematic", s}, {"reference", "P1"}, {"pin_number", "1"}, {"net", "SIG"}}),
            R"({"connected":"SIG","direction":"up","label":{"rotation":0.0,"x":10.16,"y":7.62},)"
            R"("wire":{"x1":10.16,"x2":10.16,"y1":10.16,"y2":7.62}})");
}

// A wire already leaving the pin is no place for the stub: it would lie over
// that wire (two wires over one span), so the next direction is taken.
TEST_F(LabelTest, AStubNeverLiesOverAWireAlreadyThere) {
  std::string s = sheet({pin_at(10.16, 10.16, "P1"), wire(10.16, 10.16, 2.54, 10.16)});
  json r = tools_->ok("connect_to_net", {{"schematic", s}, {"reference", "P1"}, {"pin_number", "1"}, {"net", "SIG"}});
  EXPECT_NE(r["direction"], "left") << r.dump();
  EXPECT_NE(r["wire"]["y1"], r["wire"]["y2"]) << r.dump();
  json e = refused("connect_to_net",
                   {{"schematic", s}, {"reference", "P1"}, {"pin_number", "1"}, {"net", "SIG"}, {"direction", "left"}});
  EXPECT_EQ(e["error"]["reasons"],
            json::array({"a stub left from P1.1 to (7.62, 10.16) would lie over a wire already there"}));
}

TEST_F(LabelTest, ALeftStubPutsItsLabelAtOneEightyAndAGlobalLabelIsAnInput) {
  std::string s = sheet({pin_at(10.16, 10.16, "P1")});
  EXPECT_EQ(text_of("connect_to_net", {{"schematic", s}, {"pin_x", 10.16}, {"pin_y", 10.16}, {"net", "SIG"}}),
            R"({"connected":"SIG","direction":"left","label":{"rotation":180.0,"x":7.62,"y":10.16},)"
            R"("wire":{"x1":10.16,"x2":7.62,"y1":10.16,"y2":10.16}})");
  EXPECT_EQ(labels(), (std::vector<std::string>{"label SIG (at 7.62 10.16 180) (justify right bottom)"}));

  s = sheet({pin_at(10.16, 10.16, "P1")});
  tools_->ok("connect_to_net", {{"schematic", s}, {"reference", "P1"}, {"pin_number", "1"}, {"net", "RAIL"},
                        {"direction", "down"}, {"label_type", "global_label"}});
  EXPECT_EQ(labels(), (std::vector<std::string>{"global_label RAIL (at 10.16 12.7 0) (justify left)"}));
  EXPECT_THAT(read_text(path_), HasSubstr("(shape input)"));
}

TEST_F(LabelTest, AZeroStubIsALabelOnThePinAndNamedSoWhenBlocked) {
  // A wire of another net runs through the pin's end.
  std::string s = sheet({pin_at(10.16, 10.16, "P1"), wire(5.08, 10.16, 15.24, 10.16), label("GND", 5.08, 10.16)});
  json e = refused("connect_to_net", {{"schematic", s}, {"pin_x", 10.16}, {"pin_y", 10.16}, {"net", "SIG"},
                                      {"stub_length", 0}});
  ASSERT_EQ(e["error"]["reasons"].size(), 1u) << e.dump();
  EXPECT_THAT(e["error"]["reasons"][0].get<std::string>(),
              StartsWith("a label on the pin at (10.16, 10.16) would also join "));

  s = sheet({pin_at(10.16, 10.16, "P1")});
  EXPECT_EQ(text_of("connect_to_net", {{"schematic", s}, {"pin_x", 10.16}, {"pin_y", 10.16}, {"net", "SIG"},
                                       {"stub_length", 0}}),
            R"({"connected":"SIG","direction":"left","label":{"rotation":180.0,"x":10.16,"y":10.16},)"
            R"("wire":{"x1":10.16,"x2":10.16,"y1":10.16,"y2":10.16}})");
}

TEST_F(LabelTest, StubPinArgumentsAreCheckedBeforeAnythingIsPlanned) {
  std::string s = sheet({pin_at(10.16, 10.16, "P1")});
  const std::string before = read_text(path_);
  EXPECT_EQ(text_of("connect_to_net", {{"schematic", s}, {"reference", "P1"}, {"net", "S"}}, true),
            "'reference' and 'pin_number' must be given together");
  EXPECT_EQ(text_of("connect_to_net", {{"schematic", s}, {"reference", "Q1"}, {"pin_number", "1"}, {"net", "S"}}, true),
            "Component 'Q1' not found");
  json e = refused("connect_to_net", {{"schematic", s}, {"pin_x", 1}, {"net", "S"}});
  EXPECT_EQ(e["error"]["field"], "pin_y");
  EXPECT_EQ(e["message"], "Missing 'pin_y': give either 'reference' + 'pin_number' or 'pin_x' + 'pin_y'");
  e = refused("connect_to_net", {{"schematic", s}, {"pin_x", 10.123456}, {"pin_y", 10.16}, {"net", "S"}});
  EXPECT_EQ(e["error"]["field"], "pin_x");
  EXPECT_EQ(e["message"], "No pin ends at (10.1235, 10.16). Nothing was written. Name the pin with 'reference' + "
                          "'pin_number', or give a pin's endpoint.");
  EXPECT_EQ(read_text(path_), before);
}

std::string g_other_writer;
void other_writer_before_save(const fs::path& document) { write_text(document, g_other_writer); }

// The save loses to the other writer; the tool reads its sheet again and plans
// the stub around the other writer's pin, which stays.
TEST_F(LabelTest, AChangeAfterThePlanningReadIsKeptAndTheStubPlannedAgainAroundIt) {
  std::string s = sheet({pin_at(10.16, 10.16, "P1")});
  // The other writer puts a pin of its own at the planned stub end.
  g_other_writer = sheet_text({pin_at(10.16, 10.16, "P1"), pin_at(7.62, 10.16, "P9")});
  sexp::set_conditional_write_hook_for_testing(other_writer_before_save);
  CallToolResult r = tools_->call("connect_to_net", {{"schematic", s}, {"reference", "P1"}, {"pin_number", "1"}, {"net", "S"}});
  sexp::set_conditional_write_hook_for_testing(nullptr);
  ASSERT_FALSE(r.is_error) << *r.first_text();
  const json placed = json::parse(*r.first_text());
  EXPECT_NE(placed["wire"], (json{{"x1", 10.16}, {"x2", 7.62}, {"y1", 10.16}, {"y2", 10.16}})) << placed.dump();
  EXPECT_NE(read_text(path_).find("\"P9\""), std::string::npos);
}

// ---- power symbols ------------------------------------------------------

class PowerTest : public LabelTest {
 protected:
  ScopedEnv symbols_{"KICAD10_SYMBOL_DIR", (fs::path(TOLVANE_TEST_FIXTURES) / "sch_wiring").string().c_str()};
};

std::size_t g_writes = 0;
void count_write(const fs::path&) { ++g_writes; }

TEST_F(PowerTest, APowerSymbolStandsAtOneOfKicadsFourAnglesOrIsRefused) {
  std::string s = sheet({});
  for (auto [asked, stored] : {std::pair{-90.0, 270.0}, {360.0, 0.0}, {630.0, 270.0}}) {
    json r = tools_->ok("add_power_symbol", {{"schematic", s}, {"power_net", "VCC"}, {"x", 10}, {"y", 10}, {"rotation", asked}});
    EXPECT_EQ(r["rotation"], stored) << asked;
  }
  const std::string before = read_text(path_);
  for (double asked : {45.0, -1.0, 1e300}) {
    json e = refused("add_power_symbol", {{"schematic", s}, {"power_net", "VCC"}, {"x", 0}, {"y", 0}, {"rotation", asked}});
    EXPECT_EQ(e["message"], "Argument 'rotation' is invalid: must be a multiple of 90 degrees within \u00b13600: KiCad "
                            "stores this angle as 0, 90, 180 or 270 only")
        << asked;
    EXPECT_EQ(read_text(path_), before) << asked;
  }
}

TEST_F(PowerTest, APowerSymbolIsNumberedSnappedAndReadBack) {
  std::string s = sheet({placed("power:GND", "#PWR01", "GND", {.x = 50, .y = 50})});
  json r = tools_->ok("add_power_symbol", {{"schematic", s}, {"power_net", "VCC"}, {"x", 10.0}, {"y", -0.6}});
  EXPECT_EQ(r["reference"], "#PWR02");
  EXPECT_EQ(r["value"], "VCC");
  EXPECT_EQ(r["added_power"], "VCC");
  EXPECT_EQ(r["lib_id"], "power:VCC");
  EXPECT_EQ(r["footprint"], "");
  EXPECT_EQ(r["x"], 10.16);
  EXPECT_EQ(r["y"], 0.0);
  EXPECT_EQ(r["rotation"], 0.0);
  EXPECT_EQ(r["unit"], 1);
  EXPECT_EQ(r["junctions_added"], json::array());
  EXPECT_FALSE(r.contains("instance_paths"));
  EXPECT_FALSE(r.contains("mirror_x"));
  const std::string text = read_text(path_);
  EXPECT_THAT(text, HasSubstr("(symbol \"power:VCC\""));
  // The library's Value sits 3.556 mm above the origin (Y up).
  EXPECT_THAT(text, HasSubstr("(property \"Value\" \"VCC\"\n\t\t\t(at 10.16 -3.556 0)"));
}

// A power symbol asked at a pin end off the grid stands on it, its pin (its
// origin) there; at any other point off the grid it goes to the grid.
TEST_F(PowerTest, APowerSymbolAtAPinEndOffTheGridStandsThere) {
  struct Case {
    const char* name;
    double x, y, written_x, written_y;
  };
  for (const Case& c : std::vector<Case>{
           {"the pin end", 10.795, 20.32, 10.795, 20.32},
           {"within half a unit of it", 10.79503, 20.32004, 10.795, 20.32},
           {"a point 1 um beside it", 10.796, 20.32, sch_wiring::snap_to_grid(10.796), 20.32},
           {"a free point", 30.795, 20.32, sch_wiring::snap_to_grid(30.795), 20.32},
       }) {
    std::string s = sheet({placed("Test:P", "P1", "P", {.x = 10.795, .y = 20.32})});
    json r = tools_->ok("add_power_symbol", {{"schematic", s}, {"power_net", "GND"}, {"x", c.x}, {"y", c.y}});
    EXPECT_EQ(r["x"], c.written_x) << c.name;
    EXPECT_EQ(r["y"], c.written_y) << c.name;
    auto tree = sexp::sexp_parse(read_text(path_));
    ASSERT_TRUE(tree);
    bool written = false;
    for (const sexp::PlacedSymbolItem& p : sexp::read_placed_symbols(tree->root()))
      written = written || (p.lib_id == "power:GND" && p.x == c.written_x && p.y == c.written_y);
    EXPECT_TRUE(written) << c.name;
  }
}

// The junction is written with the symbol: one write, so no interruption
// leaves the symbol in the file without the junction its pin needs.
TEST_F(PowerTest, APinLandingMidWireGetsOneJunctionInTheSameWrite) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::size_t junctions_added;
    std::size_t writes;
  };
  for (const Case& c : std::vector<Case>{
           {"mid-wire", {wire(0, 20.32, 20.32, 20.32)}, 1, 1},
           {"dotted", {wire(0, 20.32, 20.32, 20.32), junction(10.16, 20.32)}, 0, 1},
           {"wire end", {wire(10.16, 20.32, 20.32, 20.32)}, 0, 1},
       }) {
    std::string s = sheet(c.items);
    g_writes = 0;
    sexp::set_conditional_write_hook_for_testing(count_write);
    json r = tools_->ok("add_power_symbol", {{"schematic", s}, {"power_net", "GND"}, {"x", 10.16}, {"y", 20.32}});
    sexp::set_conditional_write_hook_for_testing(nullptr);
    EXPECT_EQ(r["reference"], "#PWR01") << c.name;
    EXPECT_EQ(r["junctions_added"].size(), c.junctions_added) << c.name;
    if (c.junctions_added) {
      EXPECT_EQ(r["junctions_added"][0], (json{{"x", 10.16}, {"y", 20.32}})) << c.name;
    }
    EXPECT_EQ(g_writes, c.writes) << c.name;
    auto tree = sexp::sexp_parse(read_text(path_));
    ASSERT_TRUE(tree);
    EXPECT_EQ(sexp::read_junctions(tree->root()).size(), c.name == std::string("mid-wire") ? 1u : c.items.size() - 1)
        << c.name;
  }
}

TEST_F(PowerTest, AMissingPowerSymbolLeavesTheFileByteIdentical) {
  std::string s = sheet({});
  const std::string before = read_text(path_);
  EXPECT_THAT(text_of("add_power_symbol", {{"schematic", s}, {"power_net", "NOPE"}, {"x", 0}, {"y", 0}}, true),
              StartsWith("Library symbol 'power:NOPE' not found in library 'power'."));
  EXPECT_EQ(read_text(path_), before);
}

TEST_F(PowerTest, AnUnprovenWriteIsUncertainSoARetryDoesNotPlaceASecondSymbol) {
  std::string s = sheet({});
  OverwrittenAfterRename files;
  files.target = path_;
  files.replacement = "(kicad_sch)\n";
  json e;
  {
    platform::ScopedFileSystem scope(files);
    e = refused("add_power_symbol", {{"schematic", s}, {"power_net", "GND"}, {"x", 0}, {"y", 0}});
  }
  EXPECT_EQ(e["error"]["kind"], "mutation_outcome_uncertain") << e.dump();
  EXPECT_EQ(e["error"]["operation"], "add_power_symbol");
}

}  // namespace
}  // namespace tolvane::core::test
