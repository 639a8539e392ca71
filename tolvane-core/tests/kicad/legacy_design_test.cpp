// A KiCad 5 project (.pro and .sch): every tool that takes a schematic, and
// every tool that finds one from a project or a board, refuses it with one
// text naming the file and its format, and writes nothing; a project that
// keeps its old .sch beside the .kicad_sch of today is read by the latter.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "../support/tool_call.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_sexp/legacy_design.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::core {
namespace {

namespace fs = std::filesystem;

const fs::path kProject = fs::path(TOLVANE_TEST_FIXTURES) / "kicad5-sch-project";
const fs::path kKicad5Board = fs::path(TOLVANE_TEST_FIXTURES) / ".." / ".." / ".." / "tolvane-sexp" / "tests" /
                              "fixtures" / "kicad5-pcb-20171130" / "kicad5.kicad_pcb";
const fs::path kKicad9Schematic = fs::path(TOLVANE_TEST_FIXTURES) / ".." / ".." / ".." / "tolvane-sexp" / "tests" /
                                  "fixtures" / "kicad9-sch-20250114" / "off_grid" / "off_grid.kicad_sch";

// The schematic arguments the pipeline checks.
constexpr const char* kSchematicKeys[] = {"schematic", "schematic_document_path", "document_path"};

// An instance of the schema its validator takes, with every string (paths
// included) `text`: a tool that wrongly went on would write inside the test's
// folder, where the test looks.
json minimal_instance(const json& schema, const std::string& text) {
  if (!schema.is_object()) return text;
  if (schema.contains("const")) return schema["const"];
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array() && !e->empty()) return e->front();
  for (const char* branch : {"anyOf", "oneOf"})
    if (auto b = schema.find(branch); b != schema.end() && b->is_array() && !b->empty())
      return minimal_instance(b->front(), text);
  json type = schema.value("type", json("object"));
  if (type.is_array()) type = type.empty() ? json("object") : type.front();
  const std::string t = type.is_string() ? type.get<std::string>() : "object";
  if (t == "string") return text;
  if (t == "boolean") return false;
  if (t == "integer" || t == "number") {
    double low = 1;
    if (schema.contains("minimum") && schema["minimum"].is_number()) low = std::max(low, schema["minimum"].get<double>());
    if (schema.contains("exclusiveMinimum") && schema["exclusiveMinimum"].is_number())
      low = std::max(low, schema["exclusiveMinimum"].get<double>() + 1);
    if (schema.contains("maximum") && schema["maximum"].is_number()) low = std::min(low, schema["maximum"].get<double>());
    return t == "integer" ? json(static_cast<long long>(low)) : json(low);
  }
  if (t == "array") {
    json out = json::array();
    const std::size_t n = schema.value("minItems", 0u);
    for (std::size_t i = 0; i < n; ++i) out.push_back(minimal_instance(schema.value("items", json::object()), text));
    return out;
  }
  json out = json::object();
  const json properties = schema.value("properties", json::object());
  for (const json& name : schema.value("required", json::array()))
    if (name.is_string())
      out[name.get<std::string>()] = minimal_instance(properties.value(name.get<std::string>(), json::object()), text);
  return out;
}

std::set<fs::path> files_below(const fs::path& folder) {
  std::set<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) out.insert(entry.path());
  return out;
}

class LegacyDesign : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(kProject, project_, fs::copy_options::recursive);
    tools_.context().router->load_all();
  }
  static std::string text_of(const CallToolResult& r) {
    const std::string* text = r.first_text();
    return text ? *text : std::string();
  }
  // The call's answer is the refusal of `file`, and nothing was written.
  void expect_refused(const std::string& tool, const json& args, const std::string& refusal) {
    SCOPED_TRACE(tool + " " + args.dump());
    const std::set<fs::path> before = files_below(dir_.path());
    const CallToolResult r = tools_.call(tool, args);
    EXPECT_TRUE(r.is_error);
    const json answer = json::parse(text_of(r), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << text_of(r);
    EXPECT_EQ(answer.value("message", std::string()), refusal) << text_of(r);
    EXPECT_EQ(answer["error"].value("kind", std::string()), "invalid_argument") << text_of(r);
    EXPECT_EQ(files_below(dir_.path()), before) << "the call wrote a file";
  }
  tolvane::test::TempDir dir_;
  fs::path project_ = dir_.path() / "legacy";
  tolvane::test::ToolCall tools_{{}};
};

// Every tool of every toolset that takes a schematic path: handed the legacy
// root, it answers the one refusal before it reads or writes anything.
TEST_F(LegacyDesign, EveryToolThatTakesASchematicRefusesALegacyOne) {
  const fs::path root = project_ / "legacy.sch";
  const std::string refusal = sexp::legacy_schematic_refusal(root);
  const std::string filler = (dir_.path() / "out" / "x").string();
  std::size_t tools = 0;
  for (const auto& row : toolset_table()) {
    for (const ToolDefinition& tool : toolset_tools(row.name).value_or(std::vector<ToolDefinition>{})) {
      const json properties = tool.input_schema.value("properties", json::object());
      for (const char* key : kSchematicKeys) {
        if (!properties.contains(key)) continue;
        json args = minimal_instance(tool.input_schema, filler);
        args[key] = root.string();
        expect_refused(tool.name, args, refusal);
        ++tools;
      }
    }
  }
  // The schematic tools of all toolsets (115 of them when this was written),
  // and the navigation tools' documents.
  EXPECT_GE(tools, 110u);
}

// The refusals of the tools that find the schematic themselves, and of the
// names a user may give the project by: one text, naming the file.
TEST_F(LegacyDesign, ToolsThatFindTheSchematicRefuseIt) {
  const fs::path sch = project_ / "legacy.sch";
  const fs::path pro = project_ / "legacy.pro";
  const fs::path kicad_pro = project_ / "legacy.kicad_pro";
  const fs::path board = project_ / "legacy.kicad_pcb";
  fs::copy_file(kKicad5Board, board);
  tolvane::test::write_text(kicad_pro, "{\n  \"meta\": {\n    \"filename\": \"legacy.kicad_pro\",\n    \"version\": 1\n  }\n}\n");
  const fs::path renamed = project_ / "renamed.kicad_sch";
  fs::copy_file(sch, renamed);
  const std::string schematic = sexp::legacy_schematic_refusal(sch);
  const std::string project_file = sexp::legacy_project_refusal(pro);
  const std::string output = (dir_.path() / "out.net").string();
  struct Case {
    const char* tool;
    json args;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"get_project_info", {{"path", pro.string()}}, project_file},
      {"open_project", {{"path", pro.string()}}, project_file},
      {"get_project_info", {{"path", kicad_pro.string()}}, schematic},
      {"rename_project", {{"project", pro.string()}, {"new_name", "other"}}, project_file},
      {"rename_project", {{"project", kicad_pro.string()}, {"new_name", "other"}}, schematic},
      {"export_netlist", {{"board", board.string()}, {"output", output}}, schematic},
      {"list_schematic_components", {{"schematic", (project_ / "legacy.kicad_sch").string()}}, schematic},
      {"list_schematic_components", {{"schematic", kicad_pro.string()}}, schematic},
      {"run_erc", {{"schematic", pro.string()}}, project_file},
      {"get_sheet_hierarchy", {{"schematic", (project_ / "LEGACY.SCH").string()}},
       sexp::legacy_schematic_refusal(project_ / "LEGACY.SCH")},
      // A legacy schematic renamed is known by its text.
      {"list_schematic_components", {{"schematic", renamed.string()}}, sexp::legacy_schematic_refusal(renamed)},
  };
  for (const Case& c : cases) expect_refused(c.tool, c.args, c.refusal);
}

TEST_F(LegacyDesign, RefusalTextsNameTheFileTheFormatAndTheWayToConvert) {
  const fs::path sch = project_ / "legacy.sch";
  const std::string shown = sexp::display_path(sch);
  EXPECT_EQ(sexp::legacy_schematic_refusal(sch),
            "'" + shown +
                "' is a KiCad 5 legacy schematic (.sch), a format tolvane does not read. Open its project in KiCad "
                "6 or later and save it: KiCad converts the schematic to .kicad_sch. Then retry with the .kicad_sch "
                "file. Nothing was written.");
  const fs::path pro = project_ / "legacy.pro";
  EXPECT_EQ(sexp::legacy_project_refusal(pro),
            "'" + sexp::display_path(pro) +
                "' is a KiCad 5 project file (.pro), a format tolvane does not read. Open it in KiCad 6 or later and "
                "save it: KiCad converts the project to .kicad_pro and its schematic to .kicad_sch. Then retry with "
                "the .kicad_pro file. Nothing was written.");
  EXPECT_TRUE(sexp::is_legacy_schematic_file(sch));
  EXPECT_FALSE(sexp::is_legacy_schematic_file(project_ / "missing.kicad_sch"));
  EXPECT_EQ(sexp::legacy_project_schematic(project_ / "legacy.kicad_pcb"), sch);
  EXPECT_EQ(sexp::legacy_project_schematic(project_ / "power.kicad_pcb"), project_ / "power.sch");
  EXPECT_EQ(sexp::legacy_project_schematic(project_ / "other.kicad_pcb"), std::nullopt);
}

// A project converted in KiCad 7 that still keeps its KiCad 5 files under the
// same stem (as published projects often do) is read by its .kicad_sch.
TEST_F(LegacyDesign, AProjectKeepingItsOldSchBesideItsKicadSchIsReadByTheKicadSch) {
  const fs::path folder = dir_.path() / "both";
  fs::create_directories(folder);
  const fs::path root = folder / "both.kicad_sch";
  fs::copy_file(kKicad9Schematic, root);
  fs::copy_file(project_ / "legacy.sch", folder / "both.sch");
  fs::copy_file(project_ / "legacy.pro", folder / "both.pro");
  tolvane::test::write_text(folder / "both.kicad_pro",
                            "{\n  \"meta\": {\n    \"filename\": \"both.kicad_pro\",\n    \"version\": 1\n  }\n}\n");
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
           {"list_schematic_components", {{"schematic", root.string()}}},
           {"get_project_info", {{"path", (folder / "both.kicad_pro").string()}}}}) {
    const CallToolResult r = tools_.call(tool, args);
    EXPECT_FALSE(r.is_error) << tool << " " << text_of(r);
  }
  const json info = json::parse(text_of(tools_.call("get_project_info", {{"path", (folder / "both.kicad_pro").string()}})));
  EXPECT_EQ(info["schematic_exists"], true) << info.dump();
}

}  // namespace
}  // namespace tolvane::core
