// A sheet kept in a folder of its own and used by two projects side by side
// (alpha uses it as sheet "keys", beta as "matrix"): the per-file tools read
// it by the records of the projects that use it, a new part gets a record in
// each of them and none for a project named after the file, and a reader
// that must name one design's nets says which projects it cannot choose
// between. The designators are those of the projects' KiCad netlists (alpha:
// R1, R2; beta: R7, R8).
#include <gtest/gtest.h>

#include <set>

#include "../../support/library_support.hpp"
#include "../../support/test_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"

using namespace tolvane;
using namespace tolvane::core;

namespace {

namespace fs = std::filesystem;
using tolvane::test::read_text;
using tolvane::test::write_text;

constexpr const char* kAlphaUse = "/4249fabb-4f1a-59d3-af51-983cab8a5b24/f2101c2b-567b-50f9-b705-82f9e738e8fd";
constexpr const char* kBetaUse = "/791e4fca-a6b6-5386-a584-7607c20fca6b/9eb92e65-b803-5706-8fe1-e8fb10ffd4df";

std::string text_of(const CallToolResult& r) { return r.first_text() ? *r.first_text() : std::string(); }

fs::path format_fixtures() { return fs::path(TOLVANE_FORMAT_FIXTURES); }

class SharedSheet : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(format_fixtures() / "kicad9-sch-20250114" / "shared_sheet", dir_.path(), fs::copy_options::recursive);
    // The library the new part comes from, beside the shared sheet.
    for (const char* folder : {"shared", "alpha"}) {
      fs::copy(library_test::library_fixtures() / "Device.kicad_sym", dir_.path() / folder / "Device.kicad_sym");
      write_text(dir_.path() / folder / "sym-lib-table",
                 library_test::sym_table(library_test::lib_line("Device", "${KIPRJMOD}/Device.kicad_sym")));
    }
  }
  json answer(const std::string& name, const json& args, bool error) {
    CallToolResult r = tools_.call(name, args);
    EXPECT_EQ(r.is_error, error) << name << " " << args.dump() << " -> " << text_of(r);
    return json::parse(text_of(r), nullptr, false);
  }
  std::string text(const std::string& name, const json& args, bool error) {
    CallToolResult r = tools_.call(name, args);
    EXPECT_EQ(r.is_error, error) << name << " " << args.dump() << " -> " << text_of(r);
    return text_of(r);
  }
  fs::path keys() const { return dir_.path() / "shared" / "keys.kicad_sch"; }

  tolvane::test::TempDir dir_;
  tolvane::test::IsolatedState state_;
  library_test::KicadConfig kicad_;
  tolvane::test::ToolCall tools_{"sch_components", "sch_analysis"};
};

TEST_F(SharedSheet, TheProjectsInSightThatUseTheSheetAreItsProjects) {
  auto tree = sexp::sexp_parse(read_text(keys()));
  ASSERT_TRUE(tree);
  SheetProject both = sheet_project(keys(), tree->root());
  EXPECT_EQ(both.shared_by, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(both.instance_paths, (std::vector<std::string>{kAlphaUse, kBetaUse}));

  // One project left in sight is the sheet's project, read through its
  // design; one whose root no longer places the sheet is not.
  fs::remove_all(dir_.path() / "beta");
  SheetProject alpha = sheet_project(keys(), tree->root());
  EXPECT_TRUE(alpha.shared_by.empty());
  EXPECT_FALSE(alpha.alone);
  EXPECT_EQ(alpha.name, "alpha");
  EXPECT_EQ(alpha.instance_paths, (std::vector<std::string>{kAlphaUse}));
  std::string root = read_text(dir_.path() / "alpha" / "alpha.kicad_sch");
  const std::size_t at = root.find("../shared/keys.kicad_sch");
  ASSERT_NE(at, std::string::npos);
  write_text(dir_.path() / "alpha" / "alpha.kicad_sch", root.replace(at, 24, "../shared/none.kicad_sch"));
  EXPECT_TRUE(sheet_project(keys(), tree->root()).alone);
}

// Where the projects that use a sheet are found: the sheet kept at `sheet`
// (a folder below the test's), alpha and beta at the folders given; `git`
// marks the repository's root, "" for none. The projects found, by name.
TEST(SharedSheetLayouts, TheProjectsAreFoundAboveTheSheetAndBelowThoseFoldersAsFarAsTheRepositoryGoes) {
  struct Case {
    const char* what;
    const char* sheet;
    const char* alpha;
    const char* beta;
    const char* git;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases{
      {"side by side", "shared", "alpha", "beta", "", {"alpha", "beta"}},
      {"<name>/<variant>/", "common", "alpha/rev-a", "beta/v2", "", {"alpha", "beta"}},
      {"three levels below", "common", "boards/alpha/rev-a", "boards/beta/rev-b", ".", {"alpha", "beta"}},
      {"four levels below", "common", "x/boards/alpha/rev-a", "beta", ".", {"beta"}},
      {"one folder", "both", "both", "both", "", {"alpha", "beta"}},
      {"above the sheet", "lib/sheets/shared", "alpha", "lib", ".", {"alpha", "beta"}},
      {"past the repository's root", "repo/common", "alpha", "repo/beta", "repo", {"beta"}},
      {"three folders up without a repository", "a/b/c/common", "alpha", "a/b/c/beta", "", {"beta"}},
  };
  const fs::path fixture = format_fixtures() / "kicad9-sch-20250114" / "shared_sheet";
  for (const Case& c : cases) {
    tolvane::test::TempDir dir;
    tolvane::test::IsolatedState state;
    const fs::path top = dir.path() / "top";
    if (*c.git) fs::create_directories(top / c.git / ".git");
    fs::create_directories(top / c.sheet);
    const fs::path keys = top / c.sheet / "keys.kicad_sch";
    fs::copy_file(fixture / "shared" / "keys.kicad_sch", keys);
    for (const auto& [project, folder] : {std::pair{std::string("alpha"), c.alpha}, std::pair{std::string("beta"), c.beta}}) {
      fs::create_directories(top / folder);
      fs::copy_file(fixture / project / (project + ".kicad_pro"), top / folder / (project + ".kicad_pro"));
      std::string root = read_text(fixture / project / (project + ".kicad_sch"));
      const std::string as_written = "../shared/keys.kicad_sch";
      const std::string sheet_file =
          platform::path_bytes(fs::relative(keys, top / folder).generic_string());
      root.replace(root.find(as_written), as_written.size(), sheet_file);
      write_text(top / folder / (project + ".kicad_sch"), root);
    }
    auto tree = sexp::sexp_parse(read_text(keys));
    ASSERT_TRUE(tree);
    const SheetProject project = sheet_project(keys, tree->root());
    std::vector<std::string> found = project.shared_by;
    if (found.empty() && !project.alone) found = {project.name};
    EXPECT_EQ(found, c.found) << c.what;
  }
}

TEST_F(SharedSheet, AReaderTakesOneOfTheProjectsByNameOrByItsFile) {
  auto tree = sexp::sexp_parse(read_text(keys()));
  ASSERT_TRUE(tree);
  const SheetProject both = sheet_project(keys(), tree->root());
  const fs::path beta_file = dir_.path() / "beta" / "beta.kicad_pro";
  for (const std::string& asked : {std::string("beta"), beta_file.string(), (dir_.path() / "beta" / "beta.kicad_sch").string()}) {
    auto beta = sheet_project_named(both, keys(), asked);
    ASSERT_TRUE(beta) << asked << ": " << beta.error().message();
    EXPECT_EQ(beta->name, "beta");
    EXPECT_FALSE(beta->alone);
    EXPECT_EQ(beta->instance_paths, (std::vector<std::string>{kBetaUse}));
  }
  auto other = sheet_project_named(both, keys(), "gamma");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "'gamma' is not one of the projects that use '" + platform::display_path(keys()) +
                               "': 'alpha', 'beta'.");
  // Two projects of one name are told apart by their files.
  fs::create_directories(dir_.path() / "beta2");
  for (const char* ext : {".kicad_pro", ".kicad_sch"})
    fs::copy_file(dir_.path() / "beta" / (std::string("beta") + ext), dir_.path() / "beta2" / (std::string("beta") + ext));
  const SheetProject three = sheet_project(keys(), tree->root());
  EXPECT_EQ(three.shared_by, (std::vector<std::string>{"alpha", "beta"}));
  ASSERT_EQ(three.sharing.size(), 3u);
  auto named = sheet_project_named(three, keys(), "beta");
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().message().find("names several projects"), std::string::npos) << named.error().message();
  auto by_file = sheet_project_named(three, keys(), beta_file.string());
  ASSERT_TRUE(by_file) << by_file.error().message();
  EXPECT_EQ(by_file->root_schematic, dir_.path() / "beta" / "beta.kicad_sch");
}

TEST_F(SharedSheet, TheListingShowsEveryProjectsDesignators) {
  json list = answer("list_schematic_components", {{"schematic", keys().string()}}, false);
  EXPECT_EQ(list["shared_by_projects"], (json{"alpha", "beta"}));
  std::vector<std::pair<std::string, json>> rows;
  for (const json& c : list["components"]) rows.emplace_back(c["reference"], c["instances"]);
  const auto use = [](const char* project, const char* path, const char* reference) {
    return json{{"instance_path", path}, {"project", project}, {"reference", reference}, {"unit", 1}};
  };
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, json>>{
                      {"R1", json{use("alpha", kAlphaUse, "R1"), use("beta", kBetaUse, "R7")}},
                      {"R2", json{use("alpha", kAlphaUse, "R2"), use("beta", kBetaUse, "R8")}}}))
      << list.dump();
}

TEST_F(SharedSheet, NetReadersNameTheProjectsTheyCannotChooseBetween) {
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
           {"get_component_nets", {{"reference", "R1"}}},
           {"get_pin_net_name", {{"reference", "R7"}, {"pin_number", "1"}}},
           {"get_net_connections", {{"net", "K"}}},
           {"get_connected_items", {{"reference", "R1"}}}}) {
    json a = args;
    a["schematic"] = keys().string();
    const std::string refusal = text(tool, a, true);
    EXPECT_NE(refusal.find("shared by the projects 'alpha', 'beta'"), std::string::npos) << tool << ": " << refusal;
    // Told the project, each answers in its design.
    a["project"] = tool == "get_pin_net_name" ? "beta" : "alpha";
    text(tool, a, false);
    a["project"] = "gamma";
    EXPECT_NE(text(tool, a, true).find("'gamma' is not one of the projects"), std::string::npos) << tool;
  }
  // With beta gone, the nets are alpha's, as its KiCad netlist names them.
  fs::remove_all(dir_.path() / "beta");
  json nets = answer("get_component_nets", {{"schematic", keys().string()}, {"reference", "R1"}}, false);
  std::set<std::string> names;
  for (const json& pin : nets["pins"]) names.insert(pin["net"]);
  EXPECT_EQ(names, (std::set<std::string>{"/KEY", "Net-(R1-Pad2)"})) << nets.dump();
}

TEST_F(SharedSheet, ANewPartIsRecordedInEachProjectAndAnnotatedInTheOneNamed) {
  json placed = answer("add_schematic_component",
                       {{"schematic", keys().string()}, {"lib_id", "Device:R"}, {"x", 152.4}, {"y", 76.2}}, false);
  auto tree = sexp::sexp_parse(read_text(keys()));
  ASSERT_TRUE(tree);
  std::set<std::pair<std::string, std::string>> records;
  for (sexp::SexpNode symbol : sexp::sexp_children_named(tree->root(), "symbol")) {
    if (sexp::sexp_child_value(symbol, "uuid") != placed["uuid"].get<std::string>()) continue;
    for (const SymbolInstanceRecord& r : symbol_instance_records(symbol))
      records.emplace(std::string(r.project), std::string(r.path) + " " + std::string(r.reference));
  }
  EXPECT_EQ(records, (std::set<std::pair<std::string, std::string>>{{"alpha", std::string(kAlphaUse) + " R?"},
                                                                    {"beta", std::string(kBetaUse) + " R?"}}))
      << placed.dump();

  // Not told which project, annotation cannot choose; told, it numbers
  // that project's record alone, clear of the numbers of its other sheets.
  const std::string refusal = text("annotate_schematic", {{"schematic", keys().string()}}, true);
  EXPECT_NE(refusal.find(R"([\"alpha\", \"beta\"])"), std::string::npos) << refusal;
  EXPECT_EQ(refusal.find("keys\\\""), std::string::npos) << refusal;
  // alpha's root holds R3: the number is the design's, and not given again.
  answer("add_schematic_component",
         {{"schematic", (dir_.path() / "alpha" / "alpha.kicad_sch").string()}, {"lib_id", "Device:R"}, {"x", 50.8},
          {"y", 50.8}, {"reference", "R3"}},
         false);
  json done = answer("annotate_schematic", {{"schematic", keys().string()}, {"project", "alpha"}}, false);
  EXPECT_EQ(done["written"], true) << done.dump();
  json list = answer("list_schematic_components", {{"schematic", keys().string()}}, false);
  std::set<std::string> uses;
  for (const json& c : list["components"])
    for (const json& u : c["instances"]) uses.insert(u["project"].get<std::string>() + ":" + u["reference"].get<std::string>());
  EXPECT_EQ(uses, (std::set<std::string>{"alpha:R1", "alpha:R2", "alpha:R4", "beta:R7", "beta:R8", "beta:R?"}))
      << list.dump();
}

}  // namespace
