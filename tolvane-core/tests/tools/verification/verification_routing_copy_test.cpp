// copy_routing_pattern on a KiCad 9 board (tab-indented, nets by number) and
// on a board whose tracks name their nets: what is selected, how the copies
// move, net mapping (a name with a quote and a parenthesis cannot break out
// of its string), fresh identifiers, and the refusals that keep a board KiCad
// holds, or one changed meanwhile, as it is.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "../../../src/tools/verification/routing_copy.hpp"
#include "../../support/cli_support.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_ipc_testing/kicad_standin.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/tool/binding.hpp"

using namespace tolvane;
using namespace tolvane::core;
using namespace cli_test;
using ipc::testing::KiCadStandIn;

namespace {

json copy_parse(const CallToolResult& r) { return json::parse(*r.first_text(), nullptr, false); }

const char* kKicad9Board = R"((kicad_pcb
	(version 20241229)
	(generator "pcbnew")
	(generator_version "9.0")
	(net 0 "")
	(net 1 "GND")
	(net 2 "GND2")
	(segment
		(start 10 10)
		(end 12.5 10)
		(width 0.25)
		(layer "F.Cu")
		(net 1)
		(uuid "aaaaaaaa-0000-4000-8000-000000000001")
	)
	(segment
		(start 30 30)
		(end 11 11)
		(width 0.25)
		(layer "F.Cu")
		(net 1)
		(uuid "aaaaaaaa-0000-4000-8000-000000000002")
	)
	(via
		(at 11 12)
		(size 0.6)
		(drill 0.3)
		(layers "F.Cu" "B.Cu")
		(net 2)
		(uuid "aaaaaaaa-0000-4000-8000-000000000003")
	)
	(arc
		(start 10 10)
		(mid 11 11)
		(end 12 10)
		(width 0.25)
		(layer "F.Cu")
		(net 1)
		(uuid "aaaaaaaa-0000-4000-8000-000000000004")
	)
)
)";

class RoutingCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.context().options.ipc_address = "ipc://" + (t / "no-kicad.sock").string();
  }
  json args(double x1, double y1, double x2, double y2, double dx, double dy, json net_map = nullptr) {
    json a{{"board", board}, {"src_x1", x1}, {"src_y1", y1}, {"src_x2", x2},
           {"src_y2", y2}, {"dest_x", dx}, {"dest_y", dy}};
    if (!net_map.is_null()) a["net_map"] = std::move(net_map);
    return a;
  }
  // The copies: the items after the last source item of the original text.
  std::string appended(const std::string& original) {
    std::string now = read_file(board_);
    const std::size_t close = original.rfind(')');
    EXPECT_EQ(now.substr(0, close), original.substr(0, close));
    return now.substr(close, now.size() - (original.size() - close) - close);
  }

  TempFolder t;
  EnvGuard socket_{"KICAD_API_SOCKET", nullptr};
  EnvGuard token_{"KICAD_API_TOKEN", nullptr};
  tolvane::test::ToolCall tools_{{"verification"}};
  const fs::path board_ = t / "main.kicad_pcb";
  const std::string board = board_.string();
};

TEST_F(RoutingCopy, CopiesSegmentsByStartAndViasByPositionOnAKicad9Board) {
  write_file(board_, kKicad9Board);
  // The box's corner (10, 10) lands on (12.5, 13): a segment starting on the
  // edge and the via inside are copied; a segment ending inside, and the arc,
  // are not.
  json r = tools_.ok("copy_routing_pattern", args(10, 10, 11, 12, 12.5, 13));
  EXPECT_EQ(r, (json{{"copied", 2}, {"dx", 2.5}, {"dy", 3.0}}));
  const std::string copies = appended(kKicad9Board);
  EXPECT_EQ(std::count(copies.begin(), copies.end(), '\n'), 16) << copies;
  EXPECT_NE(copies.find("\t(segment\n\t\t(start 12.5 13)\n\t\t(end 15 13)\n\t\t(width 0.25)\n\t\t(layer \"F.Cu\")\n\t\t(net 1)\n"),
            std::string::npos)
      << copies;
  EXPECT_NE(copies.find("\t(via\n\t\t(at 13.5 15)\n\t\t(size 0.6)\n\t\t(drill 0.3)\n"), std::string::npos) << copies;
  EXPECT_EQ(copies.find("(arc"), std::string::npos);
  // Every copy has a new identifier; the board still parses, with each one once.
  auto tree = sexp::sexp_parse(read_file(board_));
  ASSERT_TRUE(tree);
  std::set<std::string> ids;
  std::size_t items = 0;
  for (auto item : tree->root()) {
    auto uuid = item.is_list() ? sexp::sexp_find_child(item, "uuid") : std::nullopt;
    if (!uuid) continue;
    ++items;
    ids.insert(std::string(uuid->element(1)->text()));
  }
  EXPECT_EQ(items, 6u);
  EXPECT_EQ(ids.size(), 6u);
  const std::regex v4("\"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\"");
  EXPECT_EQ(std::distance(std::sregex_iterator(copies.begin(), copies.end(), v4), std::sregex_iterator()), 2);

  // A second copy appends a second set.
  EXPECT_EQ(tools_.ok("copy_routing_pattern", args(10, 10, 11, 12, 10, 10))["copied"], 2);
}

TEST_F(RoutingCopy, EmptyOrReversedRegionWritesNothing) {
  write_file(board_, kKicad9Board);
  const json none{{"copied", 0}, {"note", "No routing elements found in the specified source region"}};
  EXPECT_EQ(tools_.ok("copy_routing_pattern", args(11, 10, 10, 12, 0, 0)), none);
  EXPECT_EQ(tools_.ok("copy_routing_pattern", args(100, 100, 200, 200, 0, 0)), none);
  EXPECT_EQ(read_file(board_), kKicad9Board);
}

TEST_F(RoutingCopy, NumberedNetsAreMappedThroughTheNetList) {
  write_file(board_, kKicad9Board);
  json r = tools_.ok("copy_routing_pattern", args(10, 10, 11, 12, 50, 50, {{"GND", "GND2"}, {"unused", 7}}));
  EXPECT_EQ(r["copied"], 2);
  const std::string copies = appended(kKicad9Board);
  // The segment on GND (1) moves to GND2 (2); the via keeps its net.
  EXPECT_EQ(copies.find("(net 1)"), std::string::npos) << copies;
  EXPECT_NE(copies.find("(layer \"F.Cu\")\n\t\t(net 2)"), std::string::npos) << copies;

  // A destination the board does not declare cannot be given a number.
  write_file(board_, kKicad9Board);
  CallToolResult refused = tools_.call("copy_routing_pattern", args(10, 10, 11, 12, 10, 10, {{"GND", "VCC"}}));
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(copy_parse(refused)["error"]["field"], "net_map");
  EXPECT_EQ(read_file(board_), kKicad9Board);
}

TEST_F(RoutingCopy, NamedNetsAreQuotedSoNoNameBreaksTheBoard) {
  const std::string named =
      "(kicad_pcb\n\t(version 20250114)\n\t(generator \"pcbnew\")\n\t(segment\n\t\t(start 1 1)\n\t\t(end 2 1)\n"
      "\t\t(width 0.1)\n\t\t(layer \"F.Cu\")\n\t\t(net \"A\\\"B)\")\n\t\t(uuid \"u1\")\n\t)\n\t(segment\n\t\t(start 1.5 "
      "1)\n\t\t(end 2 2)\n\t\t(width 0.1)\n\t\t(layer \"B.Cu\")\n\t\t(net \"KEEP\")\n\t\t(uuid \"u2\")\n\t)\n)\n";
  write_file(board_, named);
  const std::string evil = "X\") (via (at 0 0)) (net \"Y";
  json r = tools_.ok("copy_routing_pattern", args(1, 1, 1.5, 1, 1.1, 1.2, {{"A\"B)", evil}}));
  EXPECT_EQ(r["copied"], 2);
  auto tree = sexp::sexp_parse(read_file(board_));
  ASSERT_TRUE(tree);
  std::vector<std::string> nets;
  std::size_t vias = 0;
  for (auto item : tree->root()) {
    if (item.is_list() && item.has_head("via")) ++vias;
    if (!item.is_list() || !item.has_head("segment")) continue;
    nets.emplace_back(sexp::sexp_find_child(item, "net")->element(1)->text());
  }
  EXPECT_EQ(nets, (std::vector<std::string>{"A\"B)", "KEEP", evil, "KEEP"}));
  EXPECT_EQ(vias, 0u);
  // 1 + 0.1 and 1 + 0.2 in the shortest form that reads back as the sum.
  const std::string copies = appended(named);
  EXPECT_NE(copies.find("(start 1.1 1.2)"), std::string::npos) << copies;
  EXPECT_NE(copies.find("(start 1.6 1.2)"), std::string::npos) << copies;
}

// A moved point is written as KiCad writes it, to the nanometre and in the
// shortest form: 150.23 + 15.5 is 165.73000000000002 as a double.
TEST_F(RoutingCopy, MovedPointsAreWrittenInKicadsDecimalForm) {
  const std::string board =
      "(kicad_pcb\n\t(version 20250114)\n\t(generator \"pcbnew\")\n\t(segment\n\t\t(start 150.23 0.1)\n"
      "\t\t(end 150.5 0.2)\n\t\t(width 0.2)\n\t\t(layer \"F.Cu\")\n\t\t(net \"A\")\n\t\t(uuid \"u1\")\n\t)\n)\n";
  write_file(board_, board);
  json r = tools_.ok("copy_routing_pattern", args(150, 0, 151, 1, 165.5, 0.2));
  EXPECT_EQ(r["copied"], 1);
  const std::string copies = appended(board);
  EXPECT_NE(copies.find("(start 165.73 0.3)"), std::string::npos) << copies;
  EXPECT_NE(copies.find("(end 166 0.4)"), std::string::npos) << copies;
}

TEST_F(RoutingCopy, BoardChangedBetweenReadAndWriteIsAConflict) {
  write_file(board_, kKicad9Board);
  const std::string newer = std::string(kKicad9Board) + "\n";
  // As its table row answers it: the refusal as its value.
  auto request = verification::read_routing_copy_request(args(10, 10, 11, 12, 0, 0));
  ASSERT_TRUE(request);
  auto r = answered(verification::copy_routing_pattern_with(*request, live_board_context(tools_.context()),
                                                            [&] { write_file(board_, newer); }));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(copy_parse(*r)["error"], (json{{"kind", "conflict"}, {"paths", {board}}}));
  EXPECT_EQ(read_file(board_), newer);
}

TEST_F(RoutingCopy, BoardHeldByKicadIsRefusedAndUntouched) {
  write_file(board_, kKicad9Board);
  KiCadStandIn kicad;
  kicad.add_board(board);
  tools_.context().options.ipc_address = kicad.address();
  CallToolResult r = tools_.call("copy_routing_pattern", args(10, 10, 11, 12, 0, 0));
  EXPECT_TRUE(r.is_error);
  EXPECT_NE(r.first_text()->find("KiCAD currently holds this board open, and a routing pattern written"),
            std::string::npos)
      << *r.first_text();
  EXPECT_EQ(read_file(board_), kKicad9Board);
}

TEST_F(RoutingCopy, CoordinateThatIsNotANumberIsRefused) {
  write_file(board_, kKicad9Board);
  json a = args(10, 10, 11, 12, 0, 0);
  a["src_y2"] = "12";
  auto r = ::tolvane::test::run_body(verification::read_routing_copy_request, verification::copy_routing_pattern, a,
                                     live_board_context(tools_.context()));
  ASSERT_TRUE(r);
  EXPECT_EQ(copy_parse(*r)["message"], "Argument 'src_y2' is invalid: missing or not a number");
}

}  // namespace
