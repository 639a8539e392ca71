// Two projects whose roots are copies (a keyboard's halves: the same root
// uuid, so the one sheet they share has the same instance path in both),
// edited through the tools and judged by each project's KiCad netlist: after
// every edit both designs hold what the edit made, each project's record
// says it, and the readers told a project answer as that project's netlist.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../support/tool_call.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;
using namespace tolvane;
using core::json;

namespace {

constexpr const char* kSharedUse = "/6a1f3c2e-0b7d-4c59-9e21-3d4b5a6c7d8e/c3d2e1f0-5a4b-4c3d-8e2f-1a0b9c8d7e6f";

// Where the projects and the sheet they share are kept.
struct HalvesLayout {
  const char* name;
  std::map<std::string, std::string> project_folders;
  const char* sheet_folder;
  const char* sheet_file;  // the roots' Sheetfile of the shared sheet
};

struct HalvesEdit {
  const char* name;
  std::vector<std::pair<std::string, std::function<json(const fs::path& keys)>>> calls;
  std::set<std::string> designators;  // in both netlists afterwards
};

json on_sheet(const fs::path& keys, json args) {
  args["schematic"] = keys.string();
  return args;
}

const std::vector<HalvesLayout>& halves_layouts() {
  static const std::vector<HalvesLayout> layouts{
      {"one folder", {{"left", "kb"}, {"right", "kb"}}, "kb", "keys.kicad_sch"},
      {"own folders", {{"left", "left"}, {"right", "right"}}, "left", "../left/keys.kicad_sch"}};
  return layouts;
}

class CopiedRootsAgainstKicad : public ::testing::TestWithParam<kit::Version> {
 protected:
  // The two projects and their sheet (`keys`, the sheet's text) under a
  // folder of their own: the sheet's path, and each project's root.
  std::pair<fs::path, std::map<std::string, fs::path>> lay_out(const kit::Kicad& kicad, const HalvesLayout& layout,
                                                               const std::string& keys_text) {
    const fs::path fixture = fs::path(TOLVANE_TEST_FIXTURES) / "copied_roots";
    const fs::path top = dir_.path() / ("case-" + std::to_string(cases_++));
    // A repository's root bounds the search for the projects.
    fs::create_directories(top / ".git");
    const std::string table = "(sym_lib_table (version 7)\n  (lib (name \"Device\") (type \"KiCad\") (uri \"" +
                              (kicad.symbols() / "Device.kicad_sym").string() + "\") (options \"\") (descr \"\")))\n";
    fs::create_directories(top / layout.sheet_folder);
    const fs::path keys = top / layout.sheet_folder / "keys.kicad_sch";
    tolvane::test::write_text(keys, keys_text);
    tolvane::test::write_text(top / layout.sheet_folder / "sym-lib-table", table);
    std::map<std::string, fs::path> roots;
    for (const auto& [project, folder] : layout.project_folders) {
      fs::create_directories(top / folder);
      fs::copy_file(fixture / (project + ".kicad_pro"), top / folder / (project + ".kicad_pro"));
      roots[project] = top / folder / (project + ".kicad_sch");
      std::string root = tolvane::test::read_text(fixture / (project + ".kicad_sch"));
      const std::string as_written = "\"keys.kicad_sch\"";
      root.replace(root.find(as_written), as_written.size(), "\"" + std::string(layout.sheet_file) + "\"");
      tolvane::test::write_text(roots[project], root);
      tolvane::test::write_text(top / folder / "sym-lib-table", table);
    }
    return {keys, roots};
  }

  // Told the project, the readers answer each designator of its KiCad
  // netlist with that netlist's nets, and refuse those it lacks.
  void expect_readers_answer_as(const kit::Kicad& kicad, const fs::path& keys,
                                const std::map<std::string, fs::path>& roots, const std::set<std::string>& none) {
    for (const auto& [project, root] : roots) {
      SCOPED_TRACE(project);
      auto netlist = kit::netlist(kicad, root);
      ASSERT_TRUE(netlist) << netlist.error();
      const std::map<std::string, std::string> nets = netlist->pin_net();
      for (const kit::NetlistComponent& c : netlist->components) {
        json pins = tools_.ok("get_component_nets", on_sheet(keys, {{"reference", c.ref}, {"project", project}}));
        ASSERT_EQ(pins["pins"].size(), 2u) << c.ref << " " << pins.dump();
        for (const json& pin : pins["pins"]) {
          const std::string key = c.ref + "." + pin["pin"].get<std::string>();
          ASSERT_TRUE(nets.contains(key)) << key;
          EXPECT_EQ(pin["net"], nets.at(key)) << key;
          json one = tools_.ok("get_pin_net_name", on_sheet(keys, {{"reference", c.ref},
                                                                   {"pin_number", pin["pin"]},
                                                                   {"project", root.parent_path().string() + "/" +
                                                                                   project + ".kicad_pro"}}));
          EXPECT_EQ(one["net"], nets.at(key)) << key;
        }
      }
      for (const std::string& reference : none)
        tools_.refused("get_component_nets", on_sheet(keys, {{"reference", reference}, {"project", project}}));
    }
  }

  int cases_ = 0;
  tolvane::test::TempDir dir_;
  tolvane::test::IsolatedState state_;
  tolvane::test::ToolCall tools_ = tolvane::test::ToolCall({"sch_components", "sch_analysis", "sch_batch"});
};

// Each (project, reference) of every record at the shared use, per symbol.
std::vector<std::map<std::string, std::string>> records_at_use(const std::string& text) {
  std::vector<std::map<std::string, std::string>> out;
  for (std::size_t s = text.find("\n\t(symbol\n"); s != std::string::npos; s = text.find("\n\t(symbol\n", s + 1)) {
    const std::size_t end = text.find("\n\t)", s + 1);
    std::map<std::string, std::string> records;
    for (std::size_t p = text.find("(project \"", s); p != std::string::npos && p < end;
         p = text.find("(project \"", p + 1)) {
      const std::string project = text.substr(p + 10, text.find('"', p + 10) - p - 10);
      const std::size_t path = text.find("(path \"", p);
      if (text.compare(path + 7, std::string(kSharedUse).size(), kSharedUse) != 0) continue;
      const std::size_t r = text.find("(reference \"", path) + 12;
      records[project] = text.substr(r, text.find('"', r) - r);
    }
    out.push_back(std::move(records));
  }
  return out;
}

TEST_P(CopiedRootsAgainstKicad, EveryEditReachesBothDesignsAndEachProjectReadsItsOwn) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const std::string keys_text =
      tolvane::test::read_text(fs::path(TOLVANE_TEST_FIXTURES) / "copied_roots" / "keys.kicad_sch");
  const auto part = [](const char* reference, double x) {
    return [=](const fs::path& keys) {
      return on_sheet(keys, {{"lib_id", "Device:R"}, {"x", x}, {"y", 101.6}, {"reference", reference}});
    };
  };
  const std::vector<HalvesEdit> edits{
      {"add a numbered part", {{"add_schematic_component", part("R3", 114.3)}}, {"R1", "R2", "R3"}},
      {"add a part and annotate it",
       {{"add_schematic_component", part("R?", 114.3)},
        {"annotate_schematic", [](const fs::path& keys) { return on_sheet(keys, {{"project", "left"}}); }}},
       {"R1", "R2", "R3"}},
      {"add a part and annotate it through the copy",
       {{"add_schematic_component", part("R?", 114.3)},
        {"annotate_schematic", [](const fs::path& keys) { return on_sheet(keys, {{"project", "right"}}); }}},
       {"R1", "R2", "R3"}},
      {"place a batch",
       {{"batch_place_components",
         [](const fs::path& keys) {
           return on_sheet(keys, {{"components", json::array({{{"lib_id", "Device:R"}, {"x", 114.3}, {"y", 101.6},
                                                          {"reference", "R4"}}})}});
         }}},
       {"R1", "R2", "R4"}},
      {"rename a part",
       {{"edit_schematic_component",
         [](const fs::path& keys) { return on_sheet(keys, {{"reference", "R2"}, {"new_reference", "R9"}}); }}},
       {"R1", "R9"}},
      {"delete a part",
       {{"delete_schematic_component", [](const fs::path& keys) { return on_sheet(keys, {{"reference", "R2"}}); }}},
       {"R1"}},
      {"delete a batch",
       {{"batch_delete_schematic_components",
         [](const fs::path& keys) { return on_sheet(keys, {{"references", json::array({"R1"})}}); }}},
       {"R2"}},
  };
  for (const HalvesLayout& layout : halves_layouts())
    for (const HalvesEdit& edit : edits) {
      SCOPED_TRACE(std::string(layout.name) + ": " + edit.name);
      const auto [keys, roots] = lay_out(kicad, layout, keys_text);
      for (const auto& [tool, args] : edit.calls) tools_.ok(tool, args(keys));

      // Each part keeps one record per project at the shared use, and the
      // two agree, as KiCad shows the last of them in both designs.
      for (const auto& records : records_at_use(tolvane::test::read_text(keys))) {
        ASSERT_EQ(records.size(), 2u) << tolvane::test::read_text(keys);
        EXPECT_EQ(records.at("left"), records.at("right"));
      }
      for (const auto& [project, root] : roots) {
        SCOPED_TRACE(project);
        auto netlist = kit::netlist(kicad, root);
        ASSERT_TRUE(netlist) << netlist.error();
        std::set<std::string> designators;
        for (const kit::NetlistComponent& c : netlist->components) designators.insert(c.ref);
        EXPECT_EQ(designators, edit.designators);
      }
      // A designator neither netlist holds is no part of the project's.
      expect_readers_answer_as(kicad, keys, roots, {"R8"});
    }
}

// The records a copied root leaves: none yet of the copy (the sheet was
// only ever annotated in the left half), or the copy's own written after
// the other's with other designators, which KiCad shows in both halves, as
// it reads a use by its path. Told either project, the readers answer as
// its netlist, and refuse the designators its netlist lacks.
TEST_P(CopiedRootsAgainstKicad, EachProjectReadsTheDesignatorsItsNetlistShows) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const std::string keys_text =
      tolvane::test::read_text(fs::path(TOLVANE_TEST_FIXTURES) / "copied_roots" / "keys.kicad_sch");
  const std::string right_record = "\t\t\t(project \"right\"\n";
  std::string left_only = keys_text;
  for (std::size_t at = left_only.find(right_record); at != std::string::npos; at = left_only.find(right_record)) {
    const std::size_t end = left_only.find("\n\t\t\t)\n", at);
    left_only.erase(at, end + 6 - at);
  }
  std::string diverged = keys_text;
  for (std::size_t at = diverged.find(right_record); at != std::string::npos;
       at = diverged.find(right_record, at + 1)) {
    const std::size_t reference = diverged.find("(reference \"R", at) + 13;
    diverged.insert(reference, "1");
  }
  struct Records {
    const char* name;
    std::string text;
    std::set<std::string> shown;  // in both netlists
    std::set<std::string> none;
  };
  const std::vector<Records> cases{{"the left's only", left_only, {"R1", "R2"}, {"R11"}},
                                   {"the right's last and other", diverged, {"R11", "R12"}, {"R1", "R2"}}};
  for (const HalvesLayout& layout : halves_layouts())
    for (const Records& records : cases) {
      SCOPED_TRACE(std::string(layout.name) + ": " + records.name);
      const auto [keys, roots] = lay_out(kicad, layout, records.text);
      for (const auto& [project, root] : roots) {
        auto netlist = kit::netlist(kicad, root);
        ASSERT_TRUE(netlist) << netlist.error();
        std::set<std::string> designators;
        for (const kit::NetlistComponent& c : netlist->components) designators.insert(c.ref);
        EXPECT_EQ(designators, records.shown) << project;
      }
      expect_readers_answer_as(kicad, keys, roots, records.none);

      // A part added there is in both designs, and read in each.
      tools_.ok("add_schematic_component",
                on_sheet(keys, {{"lib_id", "Device:R"}, {"x", 114.3}, {"y", 101.6}, {"reference", "R5"}}));
      for (const auto& [project, root] : roots) {
        auto netlist = kit::netlist(kicad, root);
        ASSERT_TRUE(netlist) << netlist.error();
        EXPECT_TRUE(netlist->component("R5")) << project;
        EXPECT_EQ(netlist->components.size(), 3u) << project;
      }
      expect_readers_answer_as(kicad, keys, roots, records.none);
    }
}

// The right half's root, copied once, has since gained a part of its own
// (R3): a part added on the shared sheet takes a designator free in both
// designs, and a designator the right's root holds is refused.
TEST_P(CopiedRootsAgainstKicad, APartAddedTakesADesignatorFreeInBothDesigns) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const std::string keys_text =
      tolvane::test::read_text(fs::path(TOLVANE_TEST_FIXTURES) / "copied_roots" / "keys.kicad_sch");
  const std::size_t library = keys_text.find("\t(lib_symbols\n");
  const std::string library_text = keys_text.substr(library, keys_text.find("\n\t)\n", library) + 4 - library);
  const std::size_t first = keys_text.find("\n\t(symbol\n") + 1;
  std::string part = keys_text.substr(first, keys_text.find("\n\t)\n", first) + 4 - first);
  part.replace(part.find("\"R1\""), 4, "\"R3\"");
  for (const char* uuid : {"534ba9bb", "73c8c7b1", "31c305db"}) part.replace(part.find(uuid), 8, "77777777");
  const std::size_t records = part.find("\t\t(instances\n");
  part.replace(records, part.find("\n\t\t)\n", records) + 5 - records,
               "\t\t(instances\n\t\t\t(project \"right\"\n\t\t\t\t(path \"/6a1f3c2e-0b7d-4c59-9e21-3d4b5a6c7d8e\"\n"
               "\t\t\t\t\t(reference \"R3\")\n\t\t\t\t\t(unit 1)\n\t\t\t\t)\n\t\t\t)\n\t\t)\n");
  for (const HalvesLayout& layout : halves_layouts()) {
    SCOPED_TRACE(layout.name);
    const auto [keys, roots] = lay_out(kicad, layout, keys_text);
    std::string right = tolvane::test::read_text(roots.at("right"));
    right.insert(right.find("\t(sheet_instances"), part);
    right.insert(right.find("\t(paper \"A4\")\n") + 14, library_text);
    tolvane::test::write_text(roots.at("right"), right);
    auto before = kit::netlist(kicad, roots.at("right"));
    ASSERT_TRUE(before) << before.error();
    ASSERT_TRUE(before->component("R3"));

    const std::string held = tools_.refused_text(
        "add_schematic_component",
        on_sheet(keys, {{"lib_id", "Device:R"}, {"x", 114.3}, {"y", 101.6}, {"reference", "R3"}}));
    EXPECT_NE(held.find("right.kicad_sch"), std::string::npos) << held;
    tools_.ok("add_schematic_component",
              on_sheet(keys, {{"lib_id", "Device:R"}, {"x", 114.3}, {"y", 101.6}, {"reference", "R?"}}));
    tools_.ok("annotate_schematic", on_sheet(keys, {{"project", "left"}}));
    for (const auto& [project, root] : roots) {
      auto netlist = kit::netlist(kicad, root);
      ASSERT_TRUE(netlist) << netlist.error();
      std::set<std::string> designators;
      for (const kit::NetlistComponent& c : netlist->components) designators.insert(c.ref);
      const std::set<std::string> expected =
          project == "left" ? std::set<std::string>{"R1", "R2", "R4"} : std::set<std::string>{"R1", "R2", "R3", "R4"};
      EXPECT_EQ(designators, expected) << project;
    }
  }
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(Versions, CopiedRootsAgainstKicad, TOLVANE_KICAD_VERSIONS);
