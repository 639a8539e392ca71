// The sch_hierarchy toolset: its argument checks, and the
// sheet tree (shared children, cycles, the depth limit, missing and broken
// files, the page of a project).
#include <gtest/gtest.h>

#include "../../support/sch_hierarchy_support.hpp"
#include "../../support/test_support.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/schematic/sheet_hierarchy.hpp"
#include "tolvane_core/tools/toolsets.hpp"

using namespace tolvane;
using namespace tolvane::core;
namespace fs = std::filesystem;
namespace h = tolvane::test::hierarchy;

namespace {

using Hierarchy = h::ToolTest;
using h::kRoot;
using h::spec;

TEST_F(Hierarchy, ToolsAreListedOnlyOnceTheToolsetIsLoaded) {
  tolvane::test::ToolCall bare{std::initializer_list<std::string_view>{}};
  CallToolResult r = bare.call("get_sheet_hierarchy", {{"schematic", "x"}});
  ASSERT_TRUE(r.is_error);
  EXPECT_EQ(json::parse(*r.first_text())["error"]["kind"], "toolset_not_loaded");
}

TEST_F(Hierarchy, ArgumentsAreCheckedBeforeAnyHandler) {
  struct Case {
    const char* tool;
    json args;
    const char* field;  // nullptr: the arguments pass
  };
  const std::vector<Case> cases = {
      {"create_schematic", {{"path", "x.kicad_sch"}, {"size", "a4"}}, "size"},
      {"create_schematic", {{"path", "x.kicad_sch"}, {"size", "A6"}}, "size"},
      {"create_schematic", {{"path", "x.kicad_sch"}, {"size", nullptr}}, "size"},
      {"add_hierarchical_sheet", {{"schematic", "p"}, {"sheet_file", "c"}, {"width", 0}}, "width"},
      {"add_hierarchical_sheet", {{"schematic", "p"}, {"sheet_file", "c"}, {"height", -10}}, "height"},
      {"add_hierarchical_sheet", {{"schematic", "p"}, {"sheet_file", "c"}, {"width", 0.01}, {"x", -5}}, nullptr},
      {"move_sheet", {{"schematic", "p"}, {"sheet_name", "s"}}, "x"},
      {"add_sheet_pin", json::object(), "schematic"},
      {"add_sheet_pin",
       {{"schematic", "p"}, {"sheet_name", "s"}, {"pin_name", "A"}, {"pin_type", "tri-state"}, {"x", 1}, {"y", 2}},
       "pin_type"},
      {"edit_sheet_pin", {{"schematic", "p"}, {"sheet_name", "s"}, {"pin_name", "A"}, {"side", "Right"}}, "side"},
      {"edit_sheet", {{"schematic", "p"}, {"sheet_name", "s"}}, nullptr},
      {"delete_sheet", {{"schematic", "p"}, {"sheet_name", "s"}, {"dry_run", true}}, "dry_run"},
  };
  for (const Case& c : cases) {
    CallToolResult r = tools_->call(c.tool, c.args);
    ASSERT_TRUE(r.is_error) << c.tool << " " << c.args.dump();
    json answer = json::parse(*r.first_text(), nullptr, false);
    if (c.field) {
      EXPECT_EQ(answer["error"]["kind"], "invalid_argument") << c.tool << " " << c.args.dump() << " " << answer;
      EXPECT_EQ(answer["error"]["field"], c.field) << c.tool << " " << c.args.dump() << " " << answer;
    } else {
      // Passed the check and reached the handler, which refuses the missing file.
      const std::string kind =
          answer.is_object() && answer.contains("error") ? answer["error"].value("kind", "") : std::string();
      EXPECT_NE(kind, "invalid_argument") << c.tool << " " << *r.first_text();
    }
  }
}

// ---- the sheet tree ----

TEST_F(Hierarchy, TwoSheetsOfOneChildBothShowItsTree) {
  h::SheetSpec a = spec("A", "amp.kicad_sch", 1);
  a.pins = {{"IN", 50, 60, "180"}};
  a.instances = {{"demo", "/" + kRoot, "2"}};
  h::SheetSpec b = spec("B", "amp.kicad_sch", 2);
  b.x = 150;
  b.instances = {{"other", "/" + kRoot, "7"}};
  std::string root = write("demo.kicad_sch", h::schematic(kRoot, {h::sheet(a), h::sheet(b)}));
  write("amp.kicad_sch", h::schematic(h::uuid_of(9), {h::sheet(spec("Leaf", "leaf.kicad_sch", 3))}));
  write("leaf.kicad_sch", h::schematic(h::uuid_of(10), {}));

  json tree = tools_->ok("get_sheet_hierarchy", {{"schematic", root}});
  EXPECT_EQ(tree["file"], root);
  EXPECT_FALSE(tree.contains("error"));
  ASSERT_EQ(tree["children"].size(), 2u);
  const json& first = tree["children"][0];
  EXPECT_EQ(first["name"], "A");
  EXPECT_EQ(first["file"], "amp.kicad_sch");
  EXPECT_EQ(first["uuid"], h::uuid_of(1));
  EXPECT_EQ(first["x"], 50);
  EXPECT_EQ(first["width"], 80);
  EXPECT_EQ(first["page"], "2");
  EXPECT_EQ(first["pins"], json::parse(R"([{"name":"IN","pin_type":"input","x":50,"y":60}])"));
  // The second sheet records a page only for another project: the file stem decides.
  EXPECT_TRUE(tree["children"][1]["page"].is_null());
  EXPECT_EQ(first["children"], tree["children"][1]["children"]);
  ASSERT_EQ(first["children"].size(), 1u);
  EXPECT_EQ(first["children"][0]["name"], "Leaf");
  EXPECT_EQ(first["children"][0]["children"], json::array());
  EXPECT_FALSE(first.contains("error"));

  json other = tools_->ok("get_sheet_hierarchy", {{"schematic", root}, {"project_name", "other"}});
  EXPECT_EQ(other["children"][1]["page"], "7");
  EXPECT_TRUE(other["children"][0]["page"].is_null());
}

TEST_F(Hierarchy, ASheetOfItsOwnFileIsACycle) {
  std::string root = write("self.kicad_sch", h::schematic(kRoot, {h::sheet(spec("Me", "self.kicad_sch", 1)),
                                                                 h::sheet(spec("Gone", "gone.kicad_sch", 2))}));
  json tree = tools_->ok("get_sheet_hierarchy", {{"schematic", root}});
  ASSERT_EQ(tree["children"].size(), 2u);
  EXPECT_EQ(tree["children"][0]["error"], "cycle detected \u2014 this file is already an ancestor in this tree");
  EXPECT_EQ(tree["children"][0]["children"], json::array());
  // The walk goes on after the cycle.
  EXPECT_EQ(tree["children"][1]["error"], "child file not found on disk");
  EXPECT_EQ(tree["children"][1]["children"], json::array());
}

TEST_F(Hierarchy, TwoSpellingsOfOneFileAreOneAncestor) {
  fs::create_directories(dir_ / "sub");
  // The child points back at the root through "../", a second spelling of it.
  std::string root = write("top.kicad_sch", h::schematic(kRoot, {h::sheet(spec("S", "sub/s.kicad_sch", 1))}));
  write("sub/s.kicad_sch", h::schematic(h::uuid_of(5), {h::sheet(spec("Back", "../top.kicad_sch", 2))}));
  json tree = tools_->ok("get_sheet_hierarchy", {{"schematic", root}});
  EXPECT_EQ(tree["children"][0]["children"][0]["error"],
            "cycle detected \u2014 this file is already an ancestor in this tree");
}

TEST_F(Hierarchy, AChainOf22FilesStopsBelowDepth20) {
  std::string root;
  for (int i = 0; i < 22; ++i) {
    std::string name = "c" + std::to_string(i) + ".kicad_sch";
    std::string next = "c" + std::to_string(i + 1) + ".kicad_sch";
    std::vector<std::string> items;
    if (i < 21) items.push_back(h::sheet(spec("S" + std::to_string(i), next, 100 + i)));
    std::string p = write(name, h::schematic(h::uuid_of(i + 1), items));
    if (i == 0) root = p;
  }
  json tree = tools_->ok("get_sheet_hierarchy", {{"schematic", root}});
  // The entry of the sheet in file k is k levels down; files 0 to 20 are walked.
  const json* entry = &tree["children"][0];
  for (int k = 0; k < 20; ++k) {
    ASSERT_FALSE(entry->contains("error")) << "file " << k << ": " << *entry;
    entry = &(*entry)["children"][0];
  }
  // The sheet in file 20 points at file 21, which lies at depth 21.
  EXPECT_EQ((*entry)["name"], "S20");
  EXPECT_EQ((*entry)["error"], "max hierarchy depth exceeded \u2014 possible reference cycle");
  EXPECT_EQ((*entry)["children"], json::array());
}

TEST_F(Hierarchy, BrokenFilesAreWrittenIntoTheTree) {
  std::string broken = write("broken.kicad_sch", "(kicad_sch (version 20250114)\n");
  json tree = tools_->ok("get_sheet_hierarchy", {{"schematic", broken}});
  EXPECT_EQ(tree["file"], broken);
  EXPECT_EQ(tree["children"], json::array());
  ASSERT_TRUE(tree["error"].is_string());
  EXPECT_NE(tree["error"].get<std::string>().find("Parse error"), std::string::npos) << tree;

  fs::create_directories(dir_ / "folder.kicad_sch");
  std::string root = write("root.kicad_sch", h::schematic(kRoot, {h::sheet(spec("Bad", "broken.kicad_sch", 1)),
                                                                 h::sheet(spec("Dir", "folder.kicad_sch", 2)),
                                                                 h::sheet(spec("Empty", "", 3))}));
  tree = tools_->ok("get_sheet_hierarchy", {{"schematic", root}});
  ASSERT_EQ(tree["children"].size(), 3u);
  EXPECT_NE(tree["children"][0]["error"].get<std::string>().find("Parse error"), std::string::npos);
  // A folder exists, so it is walked, and fails to read as a schematic.
  EXPECT_TRUE(tree["children"][1]["error"].is_string());
  EXPECT_TRUE(tree["children"][2]["error"].is_string());
  EXPECT_EQ(tree["children"][2]["file"], "");
}

TEST_F(Hierarchy, AMissingRootIsAPlainTextRefusal) {
  std::string missing = (dir_ / "nope.kicad_sch").string();
  CallToolResult r = tools_->call("get_sheet_hierarchy", {{"schematic", missing}});
  ASSERT_TRUE(r.is_error);
  EXPECT_EQ(*r.first_text(), "Schematic '" + missing + "' not found");
}

TEST_F(Hierarchy, TheWalkLeavesTheAncestorSetAsItFoundIt) {
  std::string root = write("r.kicad_sch", h::schematic(kRoot, {h::sheet(spec("Me", "r.kicad_sch", 1))}));
  std::set<fs::path> ancestors = {"/somewhere/else.kicad_sch"};
  SheetHierarchy node = walk_sheet_hierarchy(root, "r", 0, ancestors);
  EXPECT_EQ(ancestors, std::set<fs::path>{"/somewhere/else.kicad_sch"});
  ASSERT_EQ(node.children.size(), 1u);
  EXPECT_EQ(node.children[0].error, "cycle detected \u2014 this file is already an ancestor in this tree");
}

}  // namespace
