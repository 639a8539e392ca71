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
#include "../../support/tool_context.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_core/tool/server_context.hpp"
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
    ctx_ = ::tolvane::test::tool_context({"sch_components", "sch_analysis"});
    fs::copy(format_fixtures() / "kicad9-sch-20250114" / "shared_sheet", dir_.path(), fs::copy_options::recursive);
    // The library the new part comes from, beside the shared sheet.
    for (const char* folder : {"shared", "alpha"}) {
      fs::copy(library_test::library_fixtures() / "Device.kicad_sym", dir_.path() / folder / "Device.kicad_sym");
      write_text(dir_.path() / folder / "sym-lib-table",
                 library_test::sym_table(library_test::lib_line("Device", "${KIPRJMOD}/Device.kicad_sym")));
    }
  }
  CallToolResult call(const std::string& name, json args) {
    return serve_tool_call(ctx_, CallToolParams{name, std::move(args)});
  }
  json answer(const std::string& name, const json& args, bool error) {
    CallToolResult r = call(name, args);
    EXPECT_EQ(r.is_error, error) << name << " " << args.dump() << " -> " << text_of(r);
    return json::parse(text_of(r), nullptr, false);
  }
  std::string text(const std::string& name, const json& args, bool error) {
    CallToolResult r = call(name, args);
    EXPECT_EQ(r.is_error, error) << name << " " << args.dump() << " -> " << text_of(r);
    return text_of(r);
  }
  fs::path keys() const { return dir_.path() / "shared" / "keys.kicad_sch"; }

  tolvane::test::TempDir dir_;
  tolvane::test::IsolatedState state_;
  library_test::KicadConfig kicad_;
  std::shared_ptr<ServerContext> ctx_;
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
           {"get_net_connections", {{"net", "K"}}}}) {
    json a = args;
    a["schematic"] = keys().string();
    const std::string refusal = text(tool, a, true);
    EXPECT_NE(refusal.find("shared by the projects 'alpha', 'beta'"), std::string::npos) << tool << ": " << refusal;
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
