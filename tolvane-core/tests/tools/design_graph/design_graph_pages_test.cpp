// The design-graph toolset's detail tables, paged within the answer's text
// budget, as tables of inputs and answers.
#include <gtest/gtest.h>

#include <tuple>

#include "../../../src/tools/design_graph/pages.hpp"

using namespace tolvane::core;
using namespace tolvane::core::design_graph;

namespace {

// A row of exactly `bytes` bytes of compact JSON: a string of bytes - 2.
json row_of(std::size_t bytes) { return json(std::string(bytes - 2, 'x')); }

json paged(json answer, std::size_t total, std::size_t offset, const std::function<json(std::size_t)>& row,
           std::vector<std::size_t>* built = nullptr) {
  auto status = page_rows(answer, "lines", total, offset, [&](std::size_t i) -> tolvane::Result<json> {
    if (built) built->push_back(i);
    return row(i);
  });
  EXPECT_TRUE(status);
  return answer;
}

}  // namespace

// ---- pagers ----

TEST(DesignGraphPagers, TenItemsPagedFourAtATime) {
  // {"lines":[]} is 12 bytes; the estimate starts at 2 ("{}") + 5 + 31 = 38.
  // Rows of 1489 bytes: 38 + 4 * 1490 = 5998 fits, a fifth row would not.
  std::vector<std::size_t> built;
  json first = paged(json::object(), 10, 0, [](std::size_t) { return row_of(1489); }, &built);
  EXPECT_EQ(first["lines"].size(), 4u);
  EXPECT_EQ(first["next_offset"], 4);
  EXPECT_EQ(built, (std::vector<std::size_t>{0, 1, 2, 3, 4}));  // the fifth is built, measured, dropped

  json next = paged(json::object(), 10, 4, [](std::size_t i) { return json(std::to_string(i)); });
  EXPECT_EQ(next["lines"], json::array({"4", "5", "6", "7", "8", "9"}));
  EXPECT_FALSE(next.contains("next_offset"));

  // One byte more per row and the fourth no longer fits.
  json tighter = paged(json::object(), 10, 0, [](std::size_t) { return row_of(1490); });
  EXPECT_EQ(tighter["lines"].size(), 3u);
  EXPECT_EQ(tighter["next_offset"], 3);
}

TEST(DesignGraphPagers, OversizedRowsTravelAlone) {
  json first = paged(json::object(), 3, 0, [](std::size_t) { return row_of(7000); });
  EXPECT_EQ(first["lines"].size(), 1u);
  EXPECT_EQ(first["next_offset"], 1);
  json last = paged(json::object(), 3, 2, [](std::size_t) { return row_of(7000); });
  EXPECT_EQ(last["lines"].size(), 1u);
  EXPECT_FALSE(last.contains("next_offset"));

  // An answer already over the budget still gets one row per page.
  json big{{"counts", std::string(6500, 'c')}};
  json page = paged(big, 5, 0, [](std::size_t i) { return json(i); });
  EXPECT_EQ(page["lines"], json::array({0}));
  EXPECT_EQ(page["next_offset"], 1);
}

TEST(DesignGraphPagers, OffsetAtOrPastTheEnd) {
  for (std::size_t offset : {3u, 4u, 100u}) {
    std::vector<std::size_t> built;
    json page = paged(json{{"next_offset", 9}}, 3, offset, [](std::size_t i) { return json(i); }, &built);
    EXPECT_EQ(page["lines"], json::array()) << offset;
    EXPECT_FALSE(page.contains("next_offset")) << offset;
    EXPECT_TRUE(built.empty());
  }
  json fits = paged(json::object(), 3, 0, [](std::size_t i) { return json(i); });
  EXPECT_EQ(fits["lines"], json::array({0, 1, 2}));
  EXPECT_FALSE(fits.contains("next_offset"));
}

TEST(DesignGraphPagers, BudgetCountsCompactTextWithSortedKeys) {
  EXPECT_EQ(json_compact_text(json{{"b", 1}, {"a", json::array({1, "x"})}}), std::string(R"({"a":[1,"x"],"b":1})").size());
  EXPECT_EQ(json_compact_text(json("\xCE\xA9")), 4u);  // bytes, not characters

  // Object rows are measured with their keys sorted and no blanks:
  // {"a":"<n x>","b":1} is n + 14 bytes. The answer {"k":"vvvv"} is 12.
  // Estimate: 12 + 5 + 31 = 48, rows of 1488 + 1: four rows reach 48 + 5956 = 6004.
  json answer{{"k", "vvvv"}};
  json page = paged(answer, 10, 0, [](std::size_t) { return json{{"b", 1}, {"a", std::string(1474, 'x')}}; });
  EXPECT_EQ(page["lines"].size(), 3u);
  // Take away 4 bytes from the answer and the fourth row fits.
  json shorter = paged(json{{"k", ""}}, 10, 0, [](std::size_t) { return json{{"b", 1}, {"a", std::string(1474, 'x')}}; });
  EXPECT_EQ(shorter["lines"].size(), 4u);
}

TEST(DesignGraphPagers, FailingRowBuilderEndsThePage) {
  json answer = json::object();
  auto status = page_rows(answer, "nets", 2, 0, [](std::size_t) -> tolvane::Result<json> {
    return tolvane::fail("no part R9");
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "no part R9");
}

TEST(DesignGraphPagers, ComponentLinesAndNetRows) {
  std::vector<ComponentLine> lines(2);
  lines[0].references = {"C3", "C1", "C2", "C7"};
  lines[0].value = "100n";
  lines[0].footprint = "C_0402";
  lines[0].part_numbers = {{"MPN", "GRM155"}};
  lines[1].references = {"H1"};
  lines[1].value = "MountingHole";
  lines[1].dnp = true;
  ComponentLineColumns columns;
  columns.dnp = true;
  columns.off_board = true;
  columns.off_board_references = {"H1"};
  columns.part_number_columns = {"MPN", "LCSC"};
  json answer = json::object();
  page_component_lines(answer, 0, lines, columns);
  EXPECT_EQ(answer["lines"], json::parse(R"([[4,"C1-C3,C7","100n","C_0402",false,null,"GRM155",null],
                                             [1,"H1","MountingHole",null,true,"H1",null,null]])"));

  DesignGraph g;
  for (auto [ref, value, dnp] : {std::tuple{"R7", "10k", true}, std::tuple{"U1", "", false}}) {
    DesignPart p;
    p.reference = ref;
    p.value = value;
    p.dnp = dnp;
    g.part_index[p.reference] = g.parts.size();
    g.parts.push_back(p);
  }
  auto pin = [](std::string ref, std::string number) {
    DesignPin p;
    p.reference = std::move(ref);
    p.pin = std::move(number);
    p.pin_type = "passive";
    return p;
  };
  DesignNet small;
  small.name = "EN";
  small.net_class = "Default";
  small.nodes = {pin("R7", "2"), pin("U1", "7")};
  DesignNet wide;
  wide.name = "GND";
  for (int i = 1; i <= 41; ++i) wide.nodes.push_back(pin("U1", std::to_string(i)));
  DesignNet forty = wide;
  forty.name = "VCC";
  forty.nodes.pop_back();
  g.nets = {small, wide, forty};
  json nets = json::object();
  ASSERT_TRUE(net_rows_page(nets, 0, g, {0, 1, 2}, std::nullopt));
  ASSERT_EQ(nets["nets"].size(), 3u);
  EXPECT_EQ(nets["nets"][0],
            (json{{"name", "EN"}, {"class", "Default"}, {"pins", 2}, {"members", {"R7.2 = 10k (DNP)", "U1.7"}}}));
  EXPECT_EQ(nets["nets"][1], (json{{"name", "GND"}, {"class", nullptr}, {"pins", 41}}));
  EXPECT_EQ(nets["nets"][2]["members"].size(), 40u);

  // A pin of a part the graph lacks is a broken invariant, not a row.
  g.nets[0].nodes.push_back(pin("X9", "1"));
  json broken = json::object();
  EXPECT_FALSE(net_rows_page(broken, 0, g, {0}, std::nullopt));
}
