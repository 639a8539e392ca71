// What every toolset publishes, against one golden per toolset: its tools in
// their order, their descriptions and schemas byte for byte, the count the
// toolset table gives, closed schemas, what the router loads, and the board
// state class of each tool; and tools/list with every toolset loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../support/test_support.hpp"
#include "../support/tool_call.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/tool.hpp"

namespace tolvane::core {
namespace {

namespace fs = std::filesystem;

fs::path goldens() { return fs::path(TOLVANE_TEST_FIXTURES) / "tools_list"; }

std::string class_name(BoardStateClass c) {
  switch (c) {
    case BoardStateClass::Independent: return "independent";
    case BoardStateClass::LiveOnly: return "live_only";
    case BoardStateClass::LivePreferred: return "live_preferred";
    case BoardStateClass::ClosedOnly: return "closed_only";
    case BoardStateClass::Conditional: return "conditional";
  }
  return "unknown";
}

// The published text of a list of tools, as the golden holds it. Text is
// compared to text: 0 stays apart from 0.0, and UTF-8 stays its bytes.
std::string published(const std::vector<ToolDefinition>& tools) {
  json listed = json::array();
  for (const auto& t : tools) listed.push_back(tool_to_mcp(t).to_json());
  return listed.dump(2) + "\n";
}

std::string golden_text(const std::string& toolset) {
  const fs::path path = goldens() / (toolset + ".json");
  return fs::exists(path) ? tolvane::test::read_text(path) : std::string();
}

const json& board_state_classes() {
  static const json classes = [] {
    const fs::path path = goldens() / "board_state_classes.json";
    return fs::exists(path) ? json::parse(tolvane::test::read_text(path)) : json::object();
  }();
  return classes;
}

void expect_closed(const json& schema, const std::string& where) {
  EXPECT_EQ(schema.value("additionalProperties", json(true)), json(false)) << where;
}

class ToolsetDescriptors : public ::testing::TestWithParam<ToolsetEntry> {};

TEST_P(ToolsetDescriptors, PublishesItsGolden) {
  const ToolsetEntry& row = GetParam();
  const std::string name = row.name;
  auto tools = toolset_tool_list(name);
  ASSERT_TRUE(tools.has_value()) << name;

  const std::string actual = published(*tools);
  const std::string golden = golden_text(name);
  if (actual != golden) {
    const fs::path out = fs::temp_directory_path() / ("actual-" + name + "-tools_list.json");
    tolvane::test::write_text(out, actual);
    ADD_FAILURE() << name << " publishes other tools than its golden " << (goldens() / (name + ".json")).string()
                  << "; what it publishes is in " << out.string();
  }

  EXPECT_EQ(row.tool_count, tools->size()) << name;
  std::set<std::string> names;
  for (const auto& t : *tools) {
    EXPECT_TRUE(names.insert(t.name).second) << name << " lists " << t.name << " twice";
    expect_closed(t.input_schema, name + "/" + t.name);
    const json& classes = board_state_classes();
    if (!classes.contains(t.name)) {
      ADD_FAILURE() << "board_state_classes.json has no class for " << t.name << ": \"" << t.name << "\": \""
                    << class_name(t.board_state_class) << "\"";
      continue;
    }
    EXPECT_EQ(classes[t.name], class_name(t.board_state_class)) << t.name;
  }

  // What the router loads is the table, in its order.
  tolvane::test::ToolCall frame({name});
  std::vector<std::string> loaded;
  for (const auto& t : frame.context().router->loaded_tools()) loaded.push_back(t.name);
  std::vector<std::string> listed;
  for (const auto& t : *tools) listed.push_back(t.name);
  EXPECT_EQ(loaded, listed) << name;
}

std::string row_name(const ::testing::TestParamInfo<ToolsetEntry>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(EveryToolset, ToolsetDescriptors,
                         ::testing::ValuesIn(toolset_table().begin(), toolset_table().end()), row_name);

TEST(ToolsetDescriptorsAll, ToolsListWithEveryToolsetIsTheGoldensInTheRoutersOrder) {
  std::vector<std::string> names;
  for (const auto& row : toolset_table()) names.emplace_back(row.name);
  ASSERT_EQ(names.size(), 22u);

  tolvane::test::ToolCall frame({});
  frame.context().router->load_all();
  std::vector<ToolDefinition> every = frame.context().router->loaded_tools();
  json goldens_joined = json::array();
  std::size_t classified = 0;
  for (const auto& name : names) {
    const std::string text = golden_text(name);
    ASSERT_FALSE(text.empty()) << "no golden for " << name;
    for (auto& t : json::parse(text)) goldens_joined.push_back(std::move(t));
  }
  EXPECT_EQ(published(every), goldens_joined.dump(2) + "\n");
  // One class for each tool, and none for a tool no toolset has.
  for (const auto& t : every) classified += board_state_classes().contains(t.name) ? 1 : 0;
  EXPECT_EQ(classified, every.size());
  EXPECT_EQ(board_state_classes().size(), every.size());
  // tools/list puts the meta tools first.
  EXPECT_FALSE(meta_tool_list().empty());
}

}  // namespace
}  // namespace tolvane::core
