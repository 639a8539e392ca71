#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "../../support/sch_sheet_support.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/schematic/pin_geometry.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_testing/support.hpp"
#include "../../../src/tools/sch_wiring/wiring_tools.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_testing/path_file_system.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tolvane::core::test {
namespace {

namespace fs = std::filesystem;
using namespace tolvane::test::sch;
using tolvane::test::IsolatedState;
using tolvane::test::read_text;
using tolvane::test::TempDir;
using tolvane::test::write_text;

class WiringTest : public ::testing::Test {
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
  std::vector<sexp::Point> junctions() {
    auto tree = sexp::sexp_parse(read_text(path_));
    EXPECT_TRUE(tree);
    return tree ? sexp::read_junctions(tree->root()) : std::vector<sexp::Point>{};
  }
  std::vector<sexp::SegmentItem> wires() {
    auto tree = sexp::sexp_parse(read_text(path_));
    EXPECT_TRUE(tree);
    return tree ? sexp::read_wires(tree->root()) : std::vector<sexp::SegmentItem>{};
  }

  IsolatedState state_;
  TempDir dir_{"tolvane-wiring"};
  fs::path path_ = dir_ / "main.kicad_sch";
  std::optional<tolvane::test::ToolCall> tools_;
};

// A pin end at (x, y): Test:P has one pin at its origin.
std::string pin_at(double x, double y, const char* reference) {
  return placed("Test:P", reference, "P", {.x = x, .y = y});
}

TEST(SnapToGrid, RoundsToTheNearestGridPointHalvesAwayFromZero) {
  struct Case {
    double in, out;
  };
  for (Case c : std::vector<Case>{{2.0, 2.54}, {0.6, 0}, {-0.6, 0}, {1.905, 2.54}, {-1.905, -2.54}, {3.81, 3.81}}) {
    double s = sch_wiring::snap_to_grid(c.in);
    EXPECT_EQ(s, c.out) << c.in;
    EXPECT_FALSE(std::signbit(s) && s == 0) << c.in;
  }
  EXPECT_FALSE(std::signbit(sch_wiring::round4(-0.00004)));
}

TEST_F(WiringTest, AddWireSnapsAndAnswersTheWrittenEnds) {
  std::string s = sheet({});
  EXPECT_EQ(text_of("add_wire", {{"schematic", s}, {"x1", 0.6}, {"y1", 1}, {"x2", 10}, {"y2", 1}}),
            R"({"added_wire":{"x1":0.0,"x2":10.16,"y1":1.27,"y2":1.27}})");
  auto w = wires();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ((std::vector<double>{w[0].x1, w[0].y1, w[0].x2, w[0].y2}), (std::vector<double>{0, 1.27, 10.16, 1.27}));
}

#ifndef _WIN32
// A sheet that is a FIFO (opening one for reading would wait for a writer
// that never comes, and the server serves one request at a time) is refused
// at once, naming it; it stays a FIFO, and the next call is served.
TEST_F(WiringTest, ASheetThatIsAFifoIsRefusedAtOnce) {
  const fs::path fifo = dir_ / "fifo.kicad_sch";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const json answer = refused("add_wire", {{"schematic", fifo.string()}, {"x1", 0}, {"y1", 0}, {"x2", 2.54}, {"y2", 0}});
  const std::string message = answer["message"];
  EXPECT_NE(message.find("not a regular file (a FIFO) at path \"" + fifo.string() + "\""), std::string::npos)
      << message;
  EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
  std::string s = sheet({});
  EXPECT_EQ(tools_->ok("add_wire", {{"schematic", s}, {"x1", 0}, {"y1", 0}, {"x2", 2.54}, {"y2", 0}})["added_wire"]["x2"],
            2.54);
}
#endif

TEST_F(WiringTest, ATPointGetsOneDotAndASecondRunAddsNone) {
  std::string s = sheet({wire(0, 10.16, 20.32, 10.16)});
  json args{{"schematic", s}, {"x1", 5.08}, {"y1", 0}, {"x2", 5.08}, {"y2", 10.16}};
  tools_->ok("add_wire", args);
  EXPECT_EQ(junctions(), (std::vector<sexp::Point>{{5.08, 10.16}}));
  // The wire met in its middle is cut there: its two halves and the new one.
  std::vector<std::vector<double>> ends;
  for (const auto& w : wires()) ends.push_back({w.x1, w.y1, w.x2, w.y2});
  std::sort(ends.begin(), ends.end());
  EXPECT_EQ(ends, (std::vector<std::vector<double>>{
                      {0, 10.16, 5.08, 10.16}, {5.08, 0, 5.08, 10.16}, {5.08, 10.16, 20.32, 10.16}}));
  tools_->ok("add_wire", args);
  EXPECT_EQ(wires().size(), 4u);
  EXPECT_EQ(junctions().size(), 1u);
}

TEST_F(WiringTest, APinPassedOverMidWireGetsADotOneAtTheEndDoesNot) {
  std::string s = sheet({pin_at(10.16, 5.08, "P1"), pin_at(30.48, 0, "P2")});
  tools_->ok("add_wire", {{"schematic", s}, {"x1", 10.16}, {"y1", 0}, {"x2", 10.16}, {"y2", 20.32}});
  EXPECT_EQ(junctions(), (std::vector<sexp::Point>{{10.16, 5.08}}));
  tools_->ok("add_wire", {{"schematic", s}, {"x1", 30.48}, {"y1", 0}, {"x2", 40.64}, {"y2", 0}});
  EXPECT_EQ(junctions().size(), 1u);
}

TEST_F(WiringTest, BatchAddWireDotsATFormedWithinTheBatch) {
  std::string s = sheet({});
  EXPECT_EQ(text_of("batch_add_wire", {{"schematic", s},
                                       {"wires", json::array({{{"x1", 0}, {"y1", 0}, {"x2", 20.32}, {"y2", 0}},
                                                              {{"x1", 10.16}, {"y1", 0}, {"x2", 10.16}, {"y2", 10.16}}})}}),
            R"({"added_wires":2})");
  EXPECT_EQ(junctions(), (std::vector<sexp::Point>{{10.16, 0}}));
}

// A coordinate an item leaves out is 0; every item is a dot, equal ones
// included; a coordinate outside KiCad's range is refused and nothing is
// written.
TEST_F(WiringTest, BatchAddJunctionReadsAMissingCoordinateAsZeroAndAddsEveryItem) {
  std::string s = sheet({});
  const std::string before = read_text(path_);
  json e = refused("batch_add_junction",
                   {{"schematic", s}, {"positions", json::array({{{"x", 1}, {"y", 1e308}}})}});
  EXPECT_EQ(e["error"]["field"], "positions[0].y");
  EXPECT_EQ(e["error"]["kind"], "invalid_argument");
  EXPECT_EQ(read_text(path_), before);

  EXPECT_EQ(text_of("batch_add_junction",
                    {{"schematic", s}, {"positions", json::array({{{"x", 2.54}}, {{"y", 5.08}}, json::object()})}}),
            R"({"added":3})");
  std::vector<sexp::Point> dots = junctions();
  std::sort(dots.begin(), dots.end(), [](const sexp::Point& a, const sexp::Point& b) { return a.x + a.y < b.x + b.y; });
  EXPECT_EQ(dots, (std::vector<sexp::Point>{{0, 0}, {2.54, 0}, {0, 5.08}}));
  EXPECT_EQ(text_of("batch_add_junction",
                    {{"schematic", s}, {"positions", json::array({{{"x", 1}, {"y", 2}}, {{"x", 1}, {"y", 2}}})}}),
            R"({"added":2})");
  EXPECT_EQ(junctions().size(), 5u);
}

TEST_F(WiringTest, JunctionsAndFlagsGoWhereAskedRoundedToFourDecimals) {
  std::string s = sheet({});
  EXPECT_EQ(text_of("add_junction", {{"schematic", s}, {"x", 12.70004}, {"y", -0.00004}}),
            R"({"added_junction":{"x":12.7,"y":0.0}})");
  EXPECT_EQ(text_of("add_junction", {{"schematic", s}, {"x", 25}, {"y", 1.3}}),
            R"({"added_junction":{"x":25.0,"y":1.3}})");
  EXPECT_EQ(text_of("add_no_connect", {{"schematic", s}, {"x", 50.80004}, {"y", 30}}),
            R"({"added_no_connect":{"x":50.8,"y":30.0}})");
  // New items stand where KiCad orders them (by uuid), not in the order made.
  std::vector<sexp::Point> dots = junctions();
  std::sort(dots.begin(), dots.end(), [](const sexp::Point& a, const sexp::Point& b) { return a.x < b.x; });
  EXPECT_EQ(dots, (std::vector<sexp::Point>{{12.7, 0}, {25, 1.3}}));
}

TEST(WiringHandlers, BatchAddNoConnectReportsTheItemsItCouldNotUse) {
  IsolatedState state;
  TempDir dir{"tolvane-wiring"};
  fs::path p = dir / "main.kicad_sch";
  write_text(p, sheet_text({}));
  tolvane::test::ToolCall tools({"sch_wiring"});
  const ServerContext& ctx = tools.context();
  json items = json::array({{{"x", 1.27}, {"y", 2.54}}, {{"x", 5.08}}, {{"x", 3.81}, {"y", 7.62}}});
  auto request = sch_wiring::read_batch_add_no_connect({{"schematic", p.string()}, {"positions", items}});
  ASSERT_TRUE(request);
  auto r = sch_wiring::batch_add_no_connect(*request, ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->first_text(), R"({"added":[{"x":1.27,"y":2.54},{"x":3.81,"y":7.62}],"added_count":2,)"
                              R"("errors":["Position 1: needs numeric x and y"]})");
  auto tree = sexp::sexp_parse(read_text(p));
  ASSERT_TRUE(tree);
  EXPECT_EQ(sexp::read_no_connects(tree->root()).size(), 2u);
  const std::string before = read_text(p);
  auto bad = sch_wiring::read_batch_add_no_connect({{"schematic", p.string()}, {"positions", json::object()}});
  ASSERT_FALSE(bad);
  const Refusal* refusal = refusal_of(bad.error());
  ASSERT_NE(refusal, nullptr);
  const CallToolResult answer = refusal_answer(*refusal);
  EXPECT_TRUE(answer.is_error);
  EXPECT_EQ(*answer.first_text(), "Missing 'positions' array");
  EXPECT_EQ(read_text(p), before);
}

TEST_F(WiringTest, AKiCadEditorLockIsAConflictAndNothingIsWritten) {
  std::string s = sheet({});
  const std::string before = read_text(path_);
  write_text(dir_ / "~main.kicad_sch.lck", "{}");
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"add_wire", {{"schematic", s}, {"x1", 0}, {"y1", 0}, {"x2", 2.54}, {"y2", 0}}},
           {"add_junction", {{"schematic", s}, {"x", 0}, {"y", 0}}},
           {"batch_add_no_connect", {{"schematic", s}, {"positions", json::array()}}}}) {
    json e = refused(name, args);
    EXPECT_EQ(e["error"]["kind"], "conflict") << name;
    EXPECT_EQ(read_text(path_), before) << name;
  }
}

TEST_F(WiringTest, AMissingFileIsAHandlerErrorNamingTheReadFailure) {
  json e = refused("add_junction", {{"schematic", (dir_ / "none.kicad_sch").string()}, {"x", 0}, {"y", 0}});
  EXPECT_EQ(e["error"]["kind"], "handler_error");
  EXPECT_THAT(e["message"].get<std::string>(), ::testing::StartsWith("Tool error: IO error: "));
}

TEST_F(WiringTest, DeletingOneWireOfATPrunesItsDotAndKeepsEveryOtherByte) {
  const std::string along = wire(0, 0, 20.32, 0), down = wire(10.16, 0, 10.16, 10.16), dot = junction(10.16, 0);
  std::string s = sheet({along, down, dot});
  EXPECT_EQ(text_of("delete_schematic_wire",
                    {{"schematic", s}, {"x1", 10.16}, {"y1", 10.16}, {"x2", 10.16}, {"y2", 0}}),
            "Wire deleted. Removed 1 orphaned junction(s).");
  EXPECT_EQ(read_text(path_), sheet_text({along}));
}

TEST_F(WiringTest, WireDeletionFindsOnlyWhatItIsToldExactly) {
  const std::string a = wire(0, 0, 10.16, 0), b = wire(0, 0, 10.16, 0);
  std::string s = sheet({a, b});
  const std::string before = read_text(path_);
  EXPECT_EQ(text_of("delete_schematic_wire", {{"schematic", s}, {"x1", 0}, {"y1", 0}, {"x2", 10.161}, {"y2", 0}}, true),
            "Cannot locate a wire block matching the requested identity");
  EXPECT_EQ(text_of("delete_schematic_wire", {{"schematic", s}, {"x1", 0}, {"y1", 0}, {"x2", 10.16}}, true),
            "Provide either uuid or all x1/y1/x2/y2 coordinates");
  EXPECT_EQ(read_text(path_), before);
  // Two wires with the same ends: the first in the file goes.
  EXPECT_EQ(text_of("delete_schematic_wire", {{"schematic", s}, {"x1", 0}, {"y1", 0}, {"x2", 10.16}, {"y2", 0}}),
            "Wire deleted.");
  EXPECT_EQ(read_text(path_), sheet_text({b}));
}

TEST_F(WiringTest, BatchWireDeletionReportsUnknownUuidsAndCutsEachWireOnce) {
  const std::string a = wire(0, 0, 10.16, 0), b = wire(0, 5.08, 10.16, 5.08);
  std::string s = sheet({a, b});
  const std::string id = a.substr(a.find("(uuid \"") + 7, 36);
  EXPECT_EQ(text_of("batch_delete_schematic_wire", {{"schematic", s}, {"uuids", {id, id, "nope"}}}),
            R"({"deleted":1,"errors":["Wire UUID 'nope' not found"],"junctions_pruned_count":0})");
  EXPECT_EQ(read_text(path_), sheet_text({b}));
  const std::string before = read_text(path_);
  EXPECT_EQ(text_of("batch_delete_schematic_wire", {{"schematic", s}, {"uuids", {"x", "y"}}}, true),
            "No wires deleted: Wire UUID 'x' not found; Wire UUID 'y' not found");
  EXPECT_EQ(read_text(path_), before);
}

TEST_F(WiringTest, SplitRefusesWhereAWireEndsWithoutADot) {
  std::string s = sheet({wire(0, 0, 20.32, 0), wire(10.16, 0, 10.16, 10.16)});
  const std::string before = read_text(path_);
  json e = refused("split_wire_at_point", {{"schematic", s}, {"x", 10.16}, {"y", 0}});
  EXPECT_EQ(e["error"]["kind"], "plan_blocked");
  EXPECT_EQ(e["message"],
            "split_wire_at_point refused: the split would join the wire from (10.16, 0) to (10.16, 10.16), which ends "
            "at (10.16, 0) without a junction. Nothing was written. Split the wire at another point, or add a junction "
            "there first if those wires belong on one net.");
  EXPECT_EQ(read_text(path_), before);
}

TEST_F(WiringTest, SplitWritesADotOnlyWhereNoneStandsAndNothingCrosses) {
  struct Case {
    const char* name;
    std::vector<std::string> others;
    std::size_t dots_after;
  };
  for (const Case& c : std::vector<Case>{{"plain", {}, 1},
                                         {"crossing", {wire(10.16, -5.08, 10.16, 5.08)}, 0},
                                         {"dotted", {junction(10.16, 0), wire(10.16, 0, 10.16, 5.08)}, 1}}) {
    std::vector<std::string> items{wire(0, 0, 20.32, 0)};
    items.insert(items.end(), c.others.begin(), c.others.end());
    std::string s = sheet(items);
    EXPECT_EQ(text_of("split_wire_at_point", {{"schematic", s}, {"x", 10.16}, {"y", 0}}),
              R"({"split_at":{"x":10.16,"y":0.0},"wire_a":{"x1":0.0,"x2":10.16,"y1":0.0,"y2":0.0},)"
              R"("wire_b":{"x1":10.16,"x2":20.32,"y1":0.0,"y2":0.0}})")
        << c.name;
    EXPECT_EQ(junctions().size(), c.dots_after) << c.name;
    EXPECT_EQ(wires().size(), 3u - (c.others.empty() ? 1 : 0)) << c.name;
  }
  std::string s = sheet({wire(0, 0, 20.32, 0)});
  EXPECT_EQ(text_of("split_wire_at_point", {{"schematic", s}, {"x", 0}, {"y", 0}}, true),
            "No wire found passing through that point");
}

TEST_F(WiringTest, NoConnectDeletionMatchesThePositionWithinAMillionthAndDeduplicates) {
  const std::string a = no_connect(50.8, 30.48), b = no_connect(10.16, 20.32);
  std::string s = sheet({a, b});
  EXPECT_EQ(text_of("delete_no_connect", {{"schematic", s}, {"x", 50.8001}, {"y", 30.48}}, true),
            "No-connect not found at that position");
  EXPECT_EQ(text_of("delete_no_connect", {{"schematic", s}, {"x", 50.8000005}, {"y", 30.48}}), "No-connect deleted.");
  EXPECT_EQ(read_text(path_), sheet_text({b}));
  EXPECT_EQ(text_of("batch_delete_no_connect",
                    {{"schematic", s},
                     {"positions", json::array({{{"x", 10.16}, {"y", 20.32}}, {{"x", 10.16}, {"y", 20.32}},
                                                {{"x", 1}, {"y", 2}}})}}),
            R"j({"deleted":1,"errors":["No no-connect at (1, 2)"]})j");
  EXPECT_EQ(read_text(path_), sheet_text({}));
  EXPECT_EQ(text_of("batch_delete_no_connect", {{"schematic", s}, {"positions", json::array({{{"x", 5}}})}}, true),
            R"(No no-connects deleted: Position {"x":5} needs numeric x and y)");
}

TEST_F(WiringTest, ConnectPinsRefusesARouteOverAThirdPartsPinWithOneSummaryReason) {
  std::string s = sheet({pin_at(10.16, 20.32, "P1"), pin_at(30.48, 20.32, "P2"), pin_at(20.32, 20.32, "P3"),
                         junction(25.4, 20.32)});
  const std::string before = read_text(path_);
  json e = refused("connect_pins", {{"schematic", s}, {"ref1", "P1"}, {"pin1", "1"}, {"ref2", "P2"}, {"pin2", "1"}});
  EXPECT_EQ(e["error"]["kind"], "plan_blocked");
  EXPECT_EQ(e["error"]["operation"], "connect_pins");
  EXPECT_EQ(e["error"]["reasons"],
            json::array({"a wire from P1.1 to P2.1 would also join pin P3.1 at (20.32, 20.32), a junction at (25.4, "
                         "20.32)"}));
  EXPECT_THAT(e["message"].get<std::string>(),
              ::testing::EndsWith(". Nothing was written. Connect the pins with connect_to_net, which gives each pin "
                                  "its own net label, or move a part so the path is clear."));
  EXPECT_EQ(read_text(path_), before);
}

TEST_F(WiringTest, ConnectPinsAcceptsACrossingWireAndKeepsEveryOtherByte) {
  std::string s = sheet({wire(20.32, 10.16, 20.32, 30.48), pin_at(10.16, 20.32, "P1"), pin_at(30.48, 40.64, "P2")});
  const std::string before = read_text(path_);
  EXPECT_EQ(text_of("connect_pins", {{"schematic", s}, {"ref1", "P1"}, {"pin1", "1"}, {"ref2", "P2"}, {"pin2", "1"}}),
            R"({"connected":{"from":{"pin":"1","ref":"P1","x":10.16,"y":20.32},)"
            R"("to":{"pin":"1","ref":"P2","x":30.48,"y":40.64}}})");
  const std::string after = read_text(path_);
  const std::size_t anchor = before.find("\t(symbol\n\t\t(lib_id") + 1;
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(after.substr(0, anchor), before.substr(0, anchor));
  EXPECT_EQ(after.substr(after.size() - (before.size() - anchor)), before.substr(anchor));
  const std::string inserted = after.substr(anchor, after.size() - before.size());
  EXPECT_EQ(inserted.find("(junction"), std::string::npos);
  auto w = wires();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ((std::vector<double>{w[1].x1, w[1].y1, w[1].x2, w[1].y2}), (std::vector<double>{10.16, 20.32, 30.48, 20.32}));
  EXPECT_EQ((std::vector<double>{w[2].x1, w[2].y1, w[2].x2, w[2].y2}), (std::vector<double>{30.48, 20.32, 30.48, 40.64}));
}

TEST_F(WiringTest, PinLookUpFailuresAreHandlerErrorsAndAPointConnectionRounds) {
  std::string s = sheet({pin_at(10.16, 20.32, "P1")});
  json e = refused("connect_pins", {{"schematic", s}, {"ref1", "Q9"}, {"pin1", "1"}, {"ref2", "P1"}, {"pin2", "1"}});
  EXPECT_EQ(e["message"], "Tool error: Component 'Q9' not found");
  e = refused("connect_pins", {{"schematic", s}, {"ref1", "P1"}, {"pin1", "7"}, {"ref2", "P1"}, {"pin2", "1"}});
  EXPECT_EQ(e["message"], "Tool error: Pin '7' not found on 'P1' (unit 1)");
  EXPECT_EQ(text_of("add_schematic_connection",
                    {{"schematic", s}, {"x1", 12.345678}, {"y1", -0.00001}, {"x2", 12.345678}, {"y2", 5.08}}),
            R"({"connected":{"from":[12.3457,0.0],"to":[12.3457,5.08]}})");
}

// Two nets that carry different names stay apart: every way of wiring them
// together is refused, names both nets, and writes nothing; a named net may
// still be wired to an unnamed one.
TEST_F(WiringTest, EveryWiringToolRefusesToJoinTwoDifferentlyNamedNets) {
  const std::vector<std::string> items = {pin_at(10.16, 0, "P1"), label("A", 10.16, 0), pin_at(10.16, 5.08, "P2"),
                                          label("B", 10.16, 5.08), pin_at(20.32, 0, "P3")};
  struct Case {
    const char* tool;
    json args;
  };
  const std::vector<Case> cases = {
      {"add_wire", {{"x1", 10.16}, {"y1", 0}, {"x2", 10.16}, {"y2", 5.08}}},
      {"batch_add_wire",
       {{"wires", json::array({json{{"x1", 10.16}, {"y1", 0}, {"x2", 10.16}, {"y2", 2.54}},
                               json{{"x1", 10.16}, {"y1", 2.54}, {"x2", 10.16}, {"y2", 5.08}}})}}},
      {"add_schematic_connection", {{"x1", 10.16}, {"y1", 0}, {"x2", 10.16}, {"y2", 5.08}}},
      {"connect_pins", {{"ref1", "P1"}, {"pin1", "1"}, {"ref2", "P2"}, {"pin2", "1"}}},
      {"connect_to_net", {{"reference", "P2"}, {"pin_number", "1"}, {"net", "A"}}},
  };
  for (const Case& c : cases) {
    json args = c.args;
    args["schematic"] = sheet(items);
    const std::string before = read_text(path_);
    json e = refused(c.tool, args);
    EXPECT_EQ(e["error"]["kind"], "plan_blocked") << c.tool;
    const std::string message = e["message"].get<std::string>();
    EXPECT_NE(message.find("net 'A' and net 'B'"), std::string::npos) << c.tool << ": " << message;
    EXPECT_NE(message.find("Nothing was written."), std::string::npos) << c.tool;
    EXPECT_EQ(read_text(path_), before) << c.tool;
  }
  // A pin of no named net may join A, and so may a wire end in the air.
  std::string s = sheet(items);
  tools_->ok("connect_pins", {{"schematic", s}, {"ref1", "P1"}, {"pin1", "1"}, {"ref2", "P3"}, {"pin2", "1"}});
  tools_->ok("add_wire", {{"schematic", s}, {"x1", 10.16}, {"y1", 5.08}, {"x2", 10.16}, {"y2", 12.7}});
}

// Both wire tools take a slanted wire and write it as given (on the grid):
// KiCad reads it, joining nothing along its length.
TEST_F(WiringTest, BothWireToolsWriteASlantedWireAsGiven) {
  for (const char* tool : {"add_wire", "batch_add_wire"}) {
    std::string s = sheet({pin_at(10.16, 0, "P1")});
    const json slanted{{"x1", 0}, {"y1", 0}, {"x2", 2.54}, {"y2", 2.54}};
    json args = std::string(tool) == "add_wire" ? slanted : json{{"wires", json::array({slanted})}};
    args["schematic"] = s;
    tools_->ok(tool, args);
    auto tree = sexp::sexp_parse(read_text(path_));
    ASSERT_TRUE(tree);
    const auto wires = sexp::read_wires(tree->root());
    ASSERT_EQ(wires.size(), 1u) << tool;
    EXPECT_EQ(std::vector<double>({wires[0].x1, wires[0].y1, wires[0].x2, wires[0].y2}),
              std::vector<double>({0, 0, 2.54, 2.54}))
        << tool;
  }
}

// A wire that ends on another's middle cuts it there, and the cut wire keeps
// its UUID on one piece, as KiCad's editor does: a later deletion by that
// UUID still finds a wire, and the other piece has a UUID of its own.
TEST_F(WiringTest, ACutWireKeepsItsUuidOnOnePiece) {
  const std::string along = wire(0, 0, 20.32, 0);
  const std::string id = along.substr(along.find("(uuid \"") + 7, 36);
  for (const char* tool : {"add_wire", "batch_add_wire"}) {
    std::string s = sheet({along});
    const json end{{"x1", 10.16}, {"y1", 0}, {"x2", 10.16}, {"y2", 10.16}};
    json args = std::string(tool) == "add_wire" ? end : json{{"wires", json::array({end})}};
    args["schematic"] = s;
    tools_->ok(tool, args);
    std::vector<std::string> ids;
    std::size_t pieces_on_the_cut_line = 0;
    for (const sexp::SegmentItem& w : wires()) {
      ASSERT_TRUE(w.uuid) << tool;
      ids.push_back(*w.uuid);
      pieces_on_the_cut_line += w.y1 == 0 && w.y2 == 0;
    }
    EXPECT_EQ(pieces_on_the_cut_line, 2u) << tool;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1) << tool;
    EXPECT_EQ(std::unordered_set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << tool;
    const json deleted = tools_->ok("batch_delete_schematic_wire", {{"schematic", s}, {"uuids", {id}}});
    EXPECT_EQ(deleted["deleted"], 1) << tool << " " << deleted.dump();
  }
}

// An end asked on a connection point of the sheet that stands off the grid
// (as an older design's parts and their wires do) is written on that point,
// equal to it in KiCad's 0.1 um unit; every other end goes to the grid as
// before. The kept point is seen by the junction upkeep as any other.
TEST_F(WiringTest, AnEndOnAConnectionPointOffTheGridIsKeptAnyOtherSnaps) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    sexp::Point asked, written;
    std::vector<sexp::Point> dots;
  };
  const double snapped_x = sch_wiring::snap_to_grid(10.795);
  const std::vector<Case> cases = {
      {"a pin end", {pin_at(10.795, 5.08, "P1")}, {10.795, 5.08}, {10.795, 5.08}, {}},
      {"a pin end within half a unit", {pin_at(10.795, 5.08, "P1")}, {10.79504, 5.07996}, {10.795, 5.08}, {}},
      {"a wire end", {wire(20.955, 0, 20.955, 5.08)}, {20.955, 5.08}, {20.955, 5.08}, {}},
      {"a label", {label("L", 31.115, 5.08)}, {31.115, 5.08}, {31.115, 5.08}, {}},
      {"a sheet pin", {sheet_with_pins(41.275, 10.16, {{41.275, 12.7}})}, {41.275, 12.7}, {41.275, 12.7}, {}},
      {"a junction", {junction(51.435, 5.08)}, {51.435, 5.08}, {51.435, 5.08}, {{51.435, 5.08}}},
      {"a bus entry's wire side",
       {bus(60.96, 0, 60.96, 10.16), bus_entry(60.96, 5.08, -3.175, 2.54)},
       {57.785, 7.62},
       {57.785, 7.62},
       {}},
      {"a pin end on a wire's middle, dotted and the wire cut",
       {wire(20.955, 0, 20.955, 10.16), pin_at(20.955, 5.08, "P1")},
       {20.955, 5.08},
       {20.955, 5.08},
       {{20.955, 5.08}}},
      {"1 um beside a pin end", {pin_at(10.795, 5.08, "P1")}, {10.796, 5.08}, {sch_wiring::snap_to_grid(10.796), 5.08}, {}},
      {"a no-connect marker", {no_connect(10.795, 5.08)}, {10.795, 5.08}, {snapped_x, 5.08}, {}},
      {"a free point", {}, {10.795, 5.08}, {snapped_x, 5.08}, {}},
      {"a wire's middle", {wire(20.955, 0, 20.955, 10.16)}, {20.955, 5.08}, {sch_wiring::snap_to_grid(20.955), 5.08}, {}},
  };
  for (const char* tool : {"add_wire", "batch_add_wire"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tool) + ": " + c.name);
      std::string s = sheet(c.items);
      const json ends{{"x1", c.asked.x}, {"y1", c.asked.y}, {"x2", 0}, {"y2", 25.4}};
      const bool single = std::string(tool) == "add_wire";
      json args = single ? ends : json{{"wires", json::array({ends})}};
      args["schematic"] = s;
      const json answer = tools_->ok(tool, args);
      if (single) {
        EXPECT_EQ(answer["added_wire"], (json{{"x1", c.written.x}, {"y1", c.written.y}, {"x2", 0.0}, {"y2", 25.4}}));
      }
      std::size_t found = 0;
      for (const sexp::SegmentItem& w : wires())
        if (w.x2 == 0 && w.y2 == 25.4) {
          ++found;
          EXPECT_EQ(w.x1, c.written.x);
          EXPECT_EQ(w.y1, c.written.y);
        }
      EXPECT_EQ(found, 1u);
      EXPECT_EQ(junctions(), c.dots);
      if (c.dots.size() == 1 && c.items.size() == 2) {
        EXPECT_EQ(wires().size(), 3u) << "the wire under the pin is cut";
      }
    }
  }
}

// A wire asked straight from a pin off the grid stays straight: its free end
// keeps the pin's coordinate on the axis the two share, the other snaps. In a
// batch, an end asked where an earlier wire of the batch ends is written where
// that one was, so a chain from the pin stays joined.
TEST_F(WiringTest, AStraightWireFromAnOffGridPinStaysStraightAndAChainStaysJoined) {
  const double y = 5.715;  // half a grid step off
  std::string s = sheet({pin_at(10.795, y, "P1")});
  const json straight = tools_->ok("add_wire", {{"schematic", s}, {"x1", 10.795}, {"y1", y}, {"x2", 20.0}, {"y2", y}});
  EXPECT_EQ(straight["added_wire"],
            (json{{"x1", 10.795}, {"y1", y}, {"x2", sch_wiring::snap_to_grid(20.0)}, {"y2", y}}));

  s = sheet({pin_at(10.795, y, "P1")});
  tools_->ok("batch_add_wire", {{"schematic", s},
                        {"wires", json::array({json{{"x1", 10.795}, {"y1", y}, {"x2", 20.0}, {"y2", y}},
                                               json{{"x1", 20.0}, {"y1", y}, {"x2", 20.0}, {"y2", 30.0}},
                                               json{{"x1", 20.0}, {"y1", 30.0}, {"x2", 40.0}, {"y2", 30.0}}})}});
  const double gx = sch_wiring::snap_to_grid(20.0), gy = sch_wiring::snap_to_grid(30.0);
  std::vector<std::array<double, 4>> written;
  for (const sexp::SegmentItem& w : wires()) written.push_back({w.x1, w.y1, w.x2, w.y2});
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::array<double, 4>>{{10.795, y, gx, y},
                                                         {gx, y, gx, gy},
                                                         {gx, gy, sch_wiring::snap_to_grid(40.0), gy}}));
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

TEST_F(WiringTest, AWriteWhoseReadBackDiffersIsUncertainNotAConflict) {
  std::string s = sheet({});
  OverwrittenAfterRename files;
  files.target = path_;
  files.replacement = "(kicad_sch)\n";
  json e;
  {
    platform::ScopedFileSystem scope(files);
    e = refused("add_wire", {{"schematic", s}, {"x1", 0}, {"y1", 0}, {"x2", 2.54}, {"y2", 0}});
  }
  EXPECT_EQ(e["error"]["kind"], "mutation_outcome_uncertain");
  EXPECT_EQ(e["error"]["operation"], "add_wire");
}


// A writing tool edits only a file of its own kind, by name and first token:
// a sheet's text under another name, a board, or a board named as a sheet is
// refused and left as it was.
TEST_F(WiringTest, AFileOfAnotherKindIsRefusedAndLeftAsItWas) {
  const std::string sheet_body = sheet_text({});
  const std::string board = "(kicad_pcb\n\t(version 20241229)\n\t(generator \"pcbnew\")\n)\n";
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"notes.txt", sheet_body}, {"data.json", sheet_body}, {"board.kicad_pcb", board},
           {"other.kicad_sch", board}}) {
    const fs::path p = dir_ / name;
    write_text(p, text);
    json e = refused("add_wire", {{"schematic", p.string()}, {"x1", 0}, {"y1", 0}, {"x2", 2.54}, {"y2", 0}});
    EXPECT_EQ(e["error"]["kind"], "invalid_argument") << name << " " << e.dump();
    EXPECT_EQ(read_text(p), text) << name;
  }
}

// KiCad holds coordinates as 32-bit nanometres: a value beyond that is
// refused, never written as (0, 0) or as a 30-digit number.
TEST_F(WiringTest, ACoordinateOutsideKiCadsRangeIsAnInvalidArgument) {
  std::string s = sheet({});
  const std::string before = read_text(path_);
  for (double v : {1e308, 1.23e29, -2147.5}) {
    json e = refused("add_wire", {{"schematic", s}, {"x1", 0}, {"y1", 0}, {"x2", v}, {"y2", 0}});
    EXPECT_EQ(e["error"]["kind"], "invalid_argument") << v;
    EXPECT_EQ(e["error"]["field"], "x2") << v;
    json b = refused("batch_add_wire",
                     {{"schematic", s}, {"wires", json::array({{{"x1", 0}, {"y1", v}, {"x2", 0}, {"y2", 0}}})}});
    EXPECT_EQ(b["error"]["field"], "wires[0].y1") << v;
    json j = refused("add_junction", {{"schematic", s}, {"x", 0}, {"y", v}});
    EXPECT_EQ(j["error"]["field"], "y") << v;
  }
  EXPECT_EQ(read_text(path_), before);
  tools_->ok("add_wire", {{"schematic", s}, {"x1", -2146.3}, {"y1", 0}, {"x2", 2146.3}, {"y2", 0}});
}

// A segment of no length, as asked or once its ends are snapped, is refused
// by every tool that adds one, naming the argument, and the sheet is left as
// it was; a batch of buses reports it among the segments it could not use.
TEST_F(WiringTest, ASegmentOfNoLengthIsRefusedByEveryToolThatAddsOne) {
  std::string s = sheet({});
  const std::string before = read_text(path_);
  tolvane::test::ToolCall bus_tools{std::initializer_list<std::string_view>{"sch_bus"}};
  struct Case {
    const char* tool;
    json args;
    const char* field;
    const char* problem;
  };
  const json at_one_point = {{"x1", 2.54}, {"y1", 5.08}, {"x2", 2.54}, {"y2", 5.08}};
  // 0.3 and 0.4 mm both go to the grid point 0.
  const json snapped_together = {{"x1", 0.3}, {"y1", 0}, {"x2", 0.4}, {"y2", 0}};
  auto with_sheet = [&](json ends) {
    ends["schematic"] = s;
    return ends;
  };
  const std::vector<Case> cases = {
      {"add_wire", with_sheet(at_one_point), "x2", "ends where it starts, at (2.54, 5.08)"},
      {"add_wire", with_sheet(snapped_together), "x2", "both ends land on (0, 0) once snapped"},
      {"batch_add_wire",
       {{"schematic", s},
        {"wires", json::array({{{"x1", 0}, {"y1", 0}, {"x2", 10.16}, {"y2", 0}}, snapped_together})}},
       "wires[1]",
       "both ends land on (0, 0) once snapped"},
      {"add_bus", with_sheet(at_one_point), "x2", "ends where it starts, at (2.54, 5.08)"},
  };
  for (const Case& c : cases) {
    tolvane::test::ToolCall& call = std::string_view(c.tool).find("bus") != std::string_view::npos ? bus_tools : *tools_;
    CallToolResult r = call.call(c.tool, c.args);
    ASSERT_TRUE(r.is_error) << c.tool << " " << c.args.dump() << " -> " << *r.first_text();
    json e = json::parse(*r.first_text());
    EXPECT_EQ(e["error"]["field"], c.field) << c.tool;
    EXPECT_THAT(e["message"].get<std::string>(), ::testing::HasSubstr(c.problem)) << c.tool;
    EXPECT_EQ(read_text(path_), before) << c.tool;
  }
  json batch = bus_tools.ok(
      "batch_add_bus",
      {{"schematic", s}, {"buses", json::array({at_one_point, {{"x1", 0}, {"y1", 0}, {"x2", 0}, {"y2", 10.16}}})}});
  EXPECT_EQ(batch["added_count"], 1);
  ASSERT_EQ(batch["errors"].size(), 1u);
  EXPECT_THAT(batch["errors"][0].get<std::string>(), ::testing::StartsWith("Segment 0: ends where it starts"));
}

// A batch above the bound is refused, naming it, before the sheet is read.
TEST_F(WiringTest, ABatchAboveTheBoundIsRefusedNamingIt) {
  std::string s = sheet({});
  const std::string before = read_text(path_);
  json many = json::array();
  for (int i = 0; i <= 10'000; ++i) many.push_back({{"x1", 0}, {"y1", 0}, {"x2", 2.54}, {"y2", 0}});
  json e = refused("batch_add_wire", {{"schematic", s}, {"wires", many}});
  EXPECT_EQ(e["error"]["kind"], "invalid_argument");
  EXPECT_EQ(e["error"]["field"], "wires");
  EXPECT_EQ(e["error"]["reason"], "holds 10001 wires; at most 10000 are added in one call, so split the batch");
  EXPECT_EQ(read_text(path_), before);
}

// A dot or flag goes where it is asked, a second one on one that stands there
// included, one at a time or in a batch: the batch adds a flag where one
// stands and adds a point it names twice twice, as the single tool would.
TEST_F(WiringTest, MarkersAreAddedWhereOneStandsSinglyAndInABatch) {
  std::string s = sheet({});
  tools_->ok("add_junction", {{"schematic", s}, {"x", 2.54}, {"y", 2.54}});
  tools_->ok("add_no_connect", {{"schematic", s}, {"x", 5.08}, {"y", 5.08}});
  EXPECT_EQ(text_of("add_junction", {{"schematic", s}, {"x", 2.54}, {"y", 2.54}}),
            R"({"added_junction":{"x":2.54,"y":2.54}})");
  EXPECT_EQ(text_of("add_no_connect", {{"schematic", s}, {"x", 5.08}, {"y", 5.08}}),
            R"({"added_no_connect":{"x":5.08,"y":5.08}})");
  EXPECT_EQ(junctions().size(), 2u);
  {
    auto twice = sexp::sexp_parse(read_text(path_));
    ASSERT_TRUE(twice);
    const auto flags = sexp::read_no_connects(twice->root());
    ASSERT_EQ(flags.size(), 2u);
  }
  EXPECT_EQ(text_of("batch_add_no_connect",
                    {{"schematic", s},
                     {"positions", json::array({{{"x", 5.08}, {"y", 5.08}}, {{"x", 7.62}, {"y", 5.08}},
                                                {{"x", 7.62}, {"y", 5.08}}})}}),
            R"({"added":[{"x":5.08,"y":5.08},{"x":7.62,"y":5.08},{"x":7.62,"y":5.08}],"added_count":3,"errors":[]})");
  auto tree = sexp::sexp_parse(read_text(path_));
  ASSERT_TRUE(tree);
  const auto flags = sexp::read_no_connects(tree->root());
  ASSERT_EQ(flags.size(), 5u);
  EXPECT_EQ(std::count_if(flags.begin(), flags.end(), [](const sexp::Point& p) { return p.x == 5.08 && p.y == 5.08; }),
            3);
  EXPECT_EQ(std::count_if(flags.begin(), flags.end(), [](const sexp::Point& p) { return p.x == 7.62 && p.y == 5.08; }),
            2);
  EXPECT_EQ(junctions().size(), 2u);
}

// KiCad reads a line of at most 1,000,000 bytes; a text that would make a
// longer one is refused, as is a NUL character, which no KiCad file holds.
TEST_F(WiringTest, ATextKiCadCannotReadBackIsRefused) {
  std::string s = sheet({});
  const std::string before = read_text(path_);
  json e = refused("add_schematic_net_label",
                   {{"schematic", s}, {"net", std::string(1'000'100, 'N')}, {"x", 0}, {"y", 0}});
  EXPECT_EQ(e["error"]["kind"], "invalid_argument") << e.dump().substr(0, 300);
  json nul = refused("add_schematic_net_label", {{"schematic", s}, {"net", std::string("A\0B", 3)}, {"x", 0}, {"y", 0}});
  EXPECT_EQ(nul["error"]["kind"], "invalid_argument");
  EXPECT_EQ(nul["error"]["field"], "net");
  EXPECT_EQ(read_text(path_), before);
}

// A sheet reached through a link is edited where the link points: the link
// stays a link, and its target holds the change.
TEST_F(WiringTest, AnEditThroughALinkChangesItsTargetAndKeepsTheLink) {
  sheet({});
  const fs::path link = dir_ / "alias.kicad_sch";
  fs::create_symlink(path_, link);
  tools_->ok("add_wire", {{"schematic", link.string()}, {"x1", 0}, {"y1", 0}, {"x2", 2.54}, {"y2", 0}});
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), path_);
  EXPECT_EQ(wires().size(), 1u);
}

// Writers that race on one sheet, each with its own server state, lose none
// of each other's acknowledged wires; one that gives up says `conflict`.
TEST_F(WiringTest, ConcurrentWritersLoseNoAcknowledgedWrite) {
  std::string s = sheet({});
  constexpr int kWriters = 6, kEach = 8;
  std::vector<std::vector<double>> acknowledged(kWriters);
  std::vector<std::vector<json>> refusals(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      tolvane::test::ToolCall tools({"sch_wiring"});
      for (int i = 0; i < kEach; ++i) {
        const double y = 2.54 * (w * kEach + i);
        CallToolResult r = tools.call("add_wire", {{"schematic", s}, {"x1", 0}, {"y1", y}, {"x2", 2.54}, {"y2", y}});
        if (!r.is_error) {
          acknowledged[w].push_back(y);
        } else {
          refusals[w].push_back(json::parse(*r.first_text(), nullptr, false));
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  std::vector<double> present;
  for (const auto& wire : wires()) present.push_back(wire.y1);
  std::size_t count = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (double y : acknowledged[w]) EXPECT_THAT(present, ::testing::Contains(::testing::DoubleNear(y, 1e-9))) << y;
    for (const auto& refusal : refusals[w]) EXPECT_EQ(refusal["error"]["kind"], "conflict") << refusal.dump();
    count += acknowledged[w].size();
  }
  EXPECT_EQ(present.size(), count);
}


// A sheet that another program holds open where the system cannot replace an
// open file (Windows: the platform layer says EBUSY once it has waited) is
// a `conflict` naming the sheet, and the sheet keeps its text.
class HeldOpenByAnotherProgram : public tolvane::test::PathFileSystem {
 public:
  fs::path target;
  platform::SysResult<void> rename(const fs::path& from, const fs::path& to) override {
    if (to == target) return std::unexpected<int>(EBUSY);
    return FileSystem::rename(from, to);
  }
};

TEST_F(WiringTest, ASheetHeldOpenByAnotherProgramIsAConflict) {
  std::string s = sheet({});
  const std::string before = read_text(path_);
  HeldOpenByAnotherProgram files;
  files.target = path_;
  json e;
  {
    platform::ScopedFileSystem scope(files);
    e = refused("add_wire", {{"schematic", s}, {"x1", 0}, {"y1", 0}, {"x2", 2.54}, {"y2", 0}});
  }
  EXPECT_EQ(e["error"]["kind"], "conflict") << e.dump();
  EXPECT_EQ(e["error"]["paths"], json::array({path_.string()})) << e.dump();
  EXPECT_EQ(read_text(path_), before);
}

// A sheet after add_wire, for comparing the two ways of adding it: the
// uuids the edit made masked; the children kept from the sheet before, in
// file order; then every root child, sorted. New items stand among their
// kind by their random uuids, so where each lands differs from run to run;
// the place is the save's, which both ways share.
std::string wire_add_outcome(const std::string& before, std::string after) {
  const std::string mask(36, '#');
  // The uuids written before, in a set: a sheet of thousands of wires is
  // not searched once per uuid.
  std::unordered_set<std::string> old_ids;
  for (std::size_t at = 0; (at = before.find("(uuid \"", at)) != std::string::npos;) {
    at += 7;
    old_ids.insert(before.substr(at, 36));
  }
  for (std::size_t at = 0; (at = after.find("(uuid \"", at)) != std::string::npos;) {
    at += 7;
    if (!old_ids.contains(after.substr(at, 36))) after.replace(at, 36, mask);
  }
  auto tree = sexp::sexp_parse(after);
  if (!tree) return "does not parse: " + after;
  std::vector<std::string> children;
  std::string out = std::to_string(after.size()) + " bytes";
  bool head = true;
  for (sexp::SexpNode c : tree->root()) {
    if (std::exchange(head, false)) continue;
    children.emplace_back(c.source_text());
    if (children.back().find(mask) == std::string::npos) out += "\n" + children.back();
  }
  std::sort(children.begin(), children.end());
  out += "\n-- every child:";
  for (const std::string& c : children) out += "\n" + c;
  return out;
}

std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// add_wire on the text and add_wire through the model leave the same file
// and give the same answer, wherever the wire meets something; and a text
// the tree cannot vouch for is left to the model, which refuses it as before.
TEST(AddWireInText, WritesWhatTheModelPathWrites) {
  const std::string bent_wire =
      "\t(wire\n\t\t(pts\n\t\t\t(xy 0 50.8) (xy 10.16 50.8) (xy 10.16 60.96)\n\t\t)\n" + stroke("\t\t") +
      "\t\t(uuid \"" + next_uuid() + "\")\n\t)\n";
  const std::string bare_wire = "\t(wire (pts (xy 0 40.64) (xy 20.32 40.64)))\n";
  const std::string quoted_shape =
      "\t(label \"A\" (shape \"in put\") (at 0 0 0) (effects (font (size 1.27 1.27))) (uuid \"" + next_uuid() + "\"))\n";
  struct Case {
    const char* what;
    std::vector<std::string> items;
    std::array<double, 4> ends;  // as the client gives them
    bool crlf = false;
    bool in_text = true;  // whether the text way decides it
  };
  // Past a megabyte the sheet's checks run on threads of their own.
  auto past_a_megabyte = [](std::vector<std::string> items) {
    for (int k = 0; k < 9000; ++k) {
      const double x = 101.6 + 25.4 * (k % 90), y = 101.6 + 2.54 * (k / 90);
      items.push_back(wire(x, y, x + 20.32, y));
    }
    return items;
  };
  const std::vector<Case> cases{
      {"a wire on an empty sheet", {}, {0, 0, 10.16, 0}},
      {"ends off the grid, snapped", {}, {0.6, 1, 10, 1}},
      {"zero length after snapping", {}, {1, 1, 1.2, 1.1}},
      {"an end on a wire's middle: a dot, the wire cut", {wire(0, 10.16, 20.32, 10.16)}, {5.08, 0, 5.08, 10.16}},
      {"the middle over a wire's end: the new wire cut", {wire(5.08, 0, 5.08, 10.16)}, {0, 10.16, 20.32, 10.16}},
      {"both ends on the middles of two wires side by side: both cut",
       {wire(0, 0, 20.32, 0), wire(0, 5.08, 20.32, 5.08)},
       {10.16, 0, 10.16, 5.08}},
      {"a wire cut twice, by an old T and the new one",
       {wire(0, 0, 30.48, 0), wire(10.16, -10.16, 10.16, 0)},
       {20.32, 0, 20.32, 10.16}},
      {"over a pin: a dot there", {pin_at(10.16, 5.08, "P1"), pin_at(30.48, 0, "P2")}, {10.16, 0, 10.16, 20.32}},
      // Only the parts near the wire are read for their pins: these stand
      // farther from it than their pins do.
      {"over the far pin of a turned, mirrored part",
       {placed("Amp:Dual", "U1", "Dual", {.x = 50.8, .y = 50.8, .angle = 90, .mirror = "x"})},
       {50.8, 55.88, 50.8, 60.96}},
      {"over a pin of a second unit, parts far off beside it",
       {placed("Amp:Dual", "U2", "Dual", {.x = 50.8, .y = 50.8, .angle = 180, .unit = 2}),
        pin_at(203.2, 203.2, "P1"), placed("Amp:Dual", "U3", "Dual", {.x = -101.6, .y = 50.8})},
       {55.88, 53.34, 60.96, 53.34}},
      {"over a dot already there: cut, no second dot",
       {wire(0, 10.16, 20.32, 10.16), junction(10.16, 10.16), wire(10.16, 10.16, 10.16, 20.32)},
       {10.16, 0, 10.16, 10.16}},
      {"along an existing wire", {wire(0, 0, 20.32, 0)}, {10.16, 0, 30.48, 0}},
      {"an old T without a dot far away gets one", {wire(0, 10.16, 20.32, 10.16), wire(5.08, 0, 5.08, 10.16)},
       {50.8, 50.8, 60.96, 50.8}},
      {"a wire of three points is left whole", {bent_wire}, {5.08, 40.64, 5.08, 60.96}},
      {"a wire without stroke or uuid cut", {bare_wire}, {10.16, 30.48, 10.16, 40.64}},
      {"line ends CR LF", {wire(0, 10.16, 20.32, 10.16)}, {5.08, 0, 5.08, 10.16}, true},
      {"a label shape KiCad refuses: the model's refusal", {quoted_shape}, {0, 0, 10.16, 0}, false, false},
      {"a wire cut on a sheet past a megabyte", past_a_megabyte({wire(0, 10.16, 20.32, 10.16)}),
       {5.08, 0, 5.08, 10.16}},
      {"a label shape KiCad refuses on a sheet past a megabyte", past_a_megabyte({quoted_shape}), {0, 0, 10.16, 0},
       false, false},
  };
  IsolatedState state;
  TempDir dir("tolvane-wire-text");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = sheet_text(c.items);
    if (c.crlf) text = with_crlf(text);
    if (c.items.size() > 1000) {
      ASSERT_GT(text.size(), std::size_t{1} << 20);
    }
    const fs::path fast = dir / "fast.kicad_sch", model = dir / "model.kicad_sch";
    write_text(fast, text);
    write_text(model, text);
    std::array<double, 4> v{};
    for (int i = 0; i < 4; ++i) v[i] = sch_wiring::snap_to_grid(c.ends[i]);
    auto in_text = sch_wiring::add_wire_in_text(sch_wiring::WiringSheet(fast), v);
    auto through_model = sch_wiring::add_wire_through_model(sch_wiring::WiringSheet(model), v);
    ASSERT_EQ(in_text.has_value(), c.in_text);
    if (!c.in_text) {
      EXPECT_FALSE(through_model) << "the model path refuses";
      EXPECT_EQ(read_text(model), text);
      continue;
    }
    ASSERT_TRUE(*in_text) << in_text->error().describe();
    ASSERT_TRUE(through_model) << through_model.error().describe();
    EXPECT_EQ(*(*in_text)->first_text(), *through_model->first_text());
    EXPECT_EQ(wire_add_outcome(text, read_text(fast)), wire_add_outcome(text, read_text(model)));
    EXPECT_NE(read_text(fast), text);
  }
}


// A batch on the text writes what the batch through the model writes, on
// the batch sheet above with two wires more: one whose ends cut wires the
// batch has cut already, and one that ends on that new wire's middle.
TEST(AddWireInText, ABatchWritesWhatTheModelPathWrites) {
  const std::string text = batch_wiring_sheet();
  std::vector<std::array<double, 4>> added = batch_wiring_wires();
  added.push_back({2.54, 20.32, 2.54, 30.48});
  added.push_back({0, 25.4, 2.54, 25.4});
  IsolatedState state;
  TempDir dir("tolvane-wire-batch");
  const fs::path fast = dir / "fast.kicad_sch", model = dir / "model.kicad_sch";
  write_text(fast, text);
  write_text(model, text);
  auto in_text = sch_wiring::add_wires_in_text(sch_wiring::WiringSheet(fast), added, "batch_add_wire");
  auto through_model = sch_wiring::batch_add_wire_through_model(sch_wiring::WiringSheet(model), added);
  ASSERT_TRUE(in_text);
  ASSERT_TRUE(*in_text) << in_text->error().describe();
  ASSERT_TRUE(through_model) << through_model.error().describe();
  EXPECT_EQ(wire_add_outcome(text, read_text(fast)), wire_add_outcome(text, read_text(model)));
}

}  // namespace
}  // namespace tolvane::core::test
