// What an assistant learns from tools/list alone: every argument of every
// tool, nested members of objects and list items included, has a type and a
// description, unless its name and type already say everything there is to
// know about it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/tool.hpp"

namespace tolvane::core {
namespace {

// Names whose meaning, unit and accepted values are plain from the name and
// the type alone, wherever they appear.
const std::set<std::string>& plain_names() {
  static const std::set<std::string> names = {"dry_run", "uuid", "uuids"};
  return names;
}

// Walks one property schema, collecting "tool.path" of each member without a
// type or without a description.
void walk(const json& schema, const std::string& path, std::vector<std::string>& untyped,
          std::vector<std::string>& undescribed, const std::string& name) {
  if (!schema.is_object()) return;
  // A reference takes the type of the definition it names, which is walked
  // with the others.
  if (!schema.contains("type") && !schema.contains("enum") && !schema.contains("anyOf") &&
      !schema.contains("oneOf") && !schema.contains("$ref"))
    untyped.push_back(path);
  const auto description = schema.find("description");
  const bool described =
      description != schema.end() && description->is_string() && !description->get<std::string>().empty();
  if (!described && !plain_names().contains(name)) undescribed.push_back(path);
  if (auto props = schema.find("properties"); props != schema.end() && props->is_object())
    for (const auto& [member, sub] : props->items()) walk(sub, path + "." + member, untyped, undescribed, member);
  if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
    if (auto props = items->find("properties"); props != items->end() && props->is_object())
      for (const auto& [member, sub] : props->items())
        walk(sub, path + "[]." + member, untyped, undescribed, member);
  }
}

std::vector<McpTool> every_tool() {
  std::vector<McpTool> tools = meta_tool_list();
  for (const auto& row : toolset_table()) {
    auto listed = toolset_tool_list(row.name);
    if (!listed) continue;
    for (const auto& t : *listed) tools.push_back(tool_to_mcp(t));
  }
  return tools;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "\n  " + n;
  return out;
}

TEST(ArgumentDescriptions, EveryArgumentIsTypedAndDescribed) {
  std::vector<std::string> untyped, undescribed;
  std::size_t arguments = 0;
  for (const auto& tool : every_tool()) {
    ASSERT_EQ(tool.input_schema.value("type", ""), "object") << tool.name;
    const auto props = tool.input_schema.find("properties");
    if (props == tool.input_schema.end()) continue;
    for (const auto& [name, sub] : props->items()) {
      ++arguments;
      walk(sub, tool.name + "." + name, untyped, undescribed, name);
    }
    // The members of shared definitions are arguments too, wherever they are
    // referred to.
    if (auto defs = tool.input_schema.find("$defs"); defs != tool.input_schema.end())
      for (const auto& [def, sub] : defs->items()) {
        std::vector<std::string> ignored;
        walk(sub, tool.name + ".$defs." + def, untyped, ignored, def);
        if (auto members = sub.find("properties"); members != sub.end())
          for (const auto& [name, member] : members->items())
            walk(member, tool.name + ".$defs." + def + "." + name, untyped, undescribed, name);
        if (auto items = sub.find("items"); items != sub.end() && items->contains("properties"))
          for (const auto& [name, member] : items->at("properties").items())
            walk(member, tool.name + ".$defs." + def + "[]." + name, untyped, undescribed, name);
      }
  }
  EXPECT_GT(arguments, 900u);
  EXPECT_TRUE(untyped.empty()) << untyped.size() << " without a type:" << joined(untyped);
  EXPECT_TRUE(undescribed.empty()) << undescribed.size() << " without a description:" << joined(undescribed);
}

// The shared words are read in the tool's frame, and a table's own words win.
TEST(ArgumentDescriptions, SharedWordsFollowTheToolsFrame) {
  std::map<std::string, json> by_name;
  for (const auto& tool : every_tool()) by_name[tool.name] = tool.input_schema["properties"];
  auto text = [&](const char* tool, const char* argument) {
    return by_name.at(tool).at(argument).value("description", "");
  };
  EXPECT_EQ(text("add_junction", "x"), "X in mm on the sheet (page origin at the top left)");
  EXPECT_EQ(text("add_junction", "y"), "Y in mm on the sheet; Y points down the sheet");
  EXPECT_EQ(text("add_via", "y"), "Y in mm on the board; Y points down");
  EXPECT_EQ(by_name.at("batch_add_junction").at("positions").at("items").at("properties").at("y").value(
                "description", ""),
            "Y in mm on the sheet; Y points down the sheet");
  EXPECT_EQ(text("add_bus_entry", "x"), "X of the wire-side end");
  EXPECT_TRUE(text("add_via", "net_name").starts_with("Net name as the board names it")) << text("add_via", "net_name");
}

// A description says something: never the bare name again, never a lone
// word such as "Preferred".
TEST(ArgumentDescriptions, SayMoreThanTheName) {
  std::vector<std::string> empty_words;
  for (const auto& tool : every_tool()) {
    const auto props = tool.input_schema.find("properties");
    if (props == tool.input_schema.end()) continue;
    for (const auto& [name, sub] : props->items()) {
      const std::string text = sub.value("description", "");
      if (text.empty()) continue;
      if (text.find(' ') == std::string::npos) empty_words.push_back(tool.name + "." + name + ": " + text);
    }
  }
  EXPECT_TRUE(empty_words.empty()) << joined(empty_words);
}

}  // namespace
}  // namespace tolvane::core
