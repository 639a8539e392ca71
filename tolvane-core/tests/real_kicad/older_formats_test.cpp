// Edits of schematics in the formats of older KiCads, through the tools,
// judged by KiCad 9 and 10: a KiCad 6 hierarchy, whose root keeps every use's
// reference, value and footprint in its table of part uses, and a KiCad 7
// sheet with bare uuids. What the tool reports as done is what KiCad then
// reads, and the change back gives every file byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"
#include "../support/tool_call.hpp"
#include "kicad_tools_support.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;
using namespace tolvane;
using core::CallToolResult;
using core::json;
using kicad_tools::erc_error_kinds;
using tolvane::test::read_text;

namespace {

const fs::path kFormats = TOLVANE_FORMAT_FIXTURES;
const fs::path kKicad6 = kFormats / "kicad6-sch-20211123" / "hierarchy";
const fs::path kKicad7 = kFormats / "kicad7-sch-20230121" / "bare_uuids";

class OlderFormatEdits : public kicad_tools::FixtureCopies {
 protected:
  tolvane::test::ToolCall tools_{
      {"sch_components", "sch_batch", "sch_wiring", "sch_analysis", "sch_hierarchy", "templates"}};
};

// The error count of KiCad's ERC of the design.
int erc_errors(const kit::Kicad& kicad, const fs::path& root) {
  auto report = kit::erc_report(kicad, root);
  EXPECT_TRUE(report) << report.error();
  return report ? kit::report_counts(*report)["error"] : -1;
}

// The designators KiCad reads, each of which stands once and, where
// `annotated`, carries a number.
std::set<std::string> kicad_references(const kit::Netlist& netlist, bool annotated = true) {
  std::set<std::string> refs;
  for (const kit::NetlistComponent& c : netlist.components) {
    if (annotated) {
      EXPECT_EQ(c.ref.find('?'), std::string::npos) << c.ref;
    }
    EXPECT_TRUE(refs.insert(c.ref).second) << c.ref << " twice";
  }
  return refs;
}

// Value, footprint and reference changes of parts on the root and on the
// sheet used twice: KiCad reads each as the tool reported it, ERC finds no
// more errors than before, and each change's inverse gives both files back.
TEST_P(OlderFormatEdits, KicadSixPartChangesAreWhatKicadReads) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  struct Case {
    const char* what;
    const char* tool;
    const char* file;
    json edit;
    json back;  // null: the change has no single inverse
    std::function<void(const kit::Netlist&)> judge;
  };
  const std::vector<Case> cases = {
      {"root value", "edit_schematic_component", "kicad6_hier.kicad_sch", {{"reference", "R1"}, {"value", "22k"}},
       {{"reference", "R1"}, {"value", "10k"}},
       [](const kit::Netlist& n) {
         ASSERT_TRUE(n.component("R1"));
         EXPECT_EQ(n.component("R1")->value, "22k");
       }},
      {"root footprint", "edit_schematic_component", "kicad6_hier.kicad_sch",
       {{"reference", "R1"}, {"footprint", "Resistor_SMD:R_1206_3216Metric"}},
       {{"reference", "R1"}, {"footprint", "Resistor_SMD:R_0805_2012Metric"}},
       [](const kit::Netlist& n) {
         ASSERT_TRUE(n.component("R1"));
         EXPECT_EQ(n.component("R1")->footprint, "Resistor_SMD:R_1206_3216Metric");
       }},
      {"root rename", "edit_schematic_component", "kicad6_hier.kicad_sch", {{"reference", "R1"}, {"new_reference", "R9"}},
       {{"reference", "R9"}, {"new_reference", "R1"}},
       [](const kit::Netlist& n) {
         EXPECT_TRUE(n.component("R9"));
         EXPECT_FALSE(n.component("R1"));
       }},
      {"reused sheet rename", "edit_schematic_component", "amp.kicad_sch", {{"reference", "R2"}, {"new_reference", "R7"}},
       {{"reference", "R7"}, {"new_reference", "R2"}},
       [](const kit::Netlist& n) {
         ASSERT_TRUE(n.component("R7"));
         EXPECT_EQ(n.component("R7")->sheet_path, "/amp1/");
         ASSERT_TRUE(n.component("R3"));
         EXPECT_EQ(n.component("R3")->sheet_path, "/amp2/");
         EXPECT_FALSE(n.component("R2"));
       }},
      // One value for the part in every use, as KiCad 9 and 10 read it.
      {"reused sheet value", "edit_schematic_component", "amp.kicad_sch", {{"reference", "R2"}, {"value", "12k"}}, nullptr,
       [](const kit::Netlist& n) {
         ASSERT_TRUE(n.component("R2") && n.component("R3"));
         EXPECT_EQ(n.component("R2")->value, "12k");
         EXPECT_EQ(n.component("R3")->value, "12k");
       }},
      {"batch values", "batch_edit_schematic_components", "amp.kicad_sch",
       {{"edits", {{{"reference", "R2"}, {"value", "15k"}, {"footprint", "Resistor_SMD:R_1206_3216Metric"}}}}},
       nullptr,
       [](const kit::Netlist& n) {
         for (const char* r : {"R2", "R3"}) {
           ASSERT_TRUE(n.component(r)) << r;
           EXPECT_EQ(n.component(r)->value, "15k") << r;
           EXPECT_EQ(n.component(r)->footprint, "Resistor_SMD:R_1206_3216Metric") << r;
         }
       }},
      {"batch root value", "batch_edit_schematic_components", "kicad6_hier.kicad_sch",
       {{"edits", {{{"reference", "R1"}, {"value", "47k"}}}}}, {{"edits", {{{"reference", "R1"}, {"value", "10k"}}}}},
       [](const kit::Netlist& n) {
         ASSERT_TRUE(n.component("R1"));
         EXPECT_EQ(n.component("R1")->value, "47k");
       }},
  };
  const fs::path original = copy(kKicad6, "original");
  const int errors_before = erc_errors(kicad, original / "kicad6_hier.kicad_sch");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = copy(kKicad6, c.what);
    const fs::path root = folder / "kicad6_hier.kicad_sch", amp = folder / "amp.kicad_sch";
    const std::string root_before = read_text(root), amp_before = read_text(amp);
    json edit = c.edit;
    edit["schematic"] = (folder / c.file).string();
    json done = tools_.ok(c.tool, edit);
    EXPECT_TRUE(!done.contains("errors") || done["errors"].empty()) << done.dump();
    auto netlist = kit::netlist(kicad, root);
    ASSERT_TRUE(netlist) << netlist.error();
    c.judge(*netlist);
    EXPECT_LE(erc_errors(kicad, root), errors_before);
    for (const fs::path& f : {root, amp}) {
      EXPECT_EQ(read_text(f).find("(uuid \""), std::string::npos) << f;
      EXPECT_NE(read_text(f).find("(version 20211123)"), std::string::npos) << f;
    }
    if (c.back.is_null()) continue;
    json back = c.back;
    back["schematic"] = (folder / c.file).string();
    tools_.ok(c.tool, back);
    EXPECT_EQ(read_text(root), root_before);
    EXPECT_EQ(read_text(amp), amp_before);
  }
}

// The tools that read one sheet of a KiCad 6 hierarchy answer what KiCad
// reads there, from the root's table: both uses of the reused sheet's R read
// the value of the last use's entry, not the sheet's own field.
TEST_P(OlderFormatEdits, KicadSixSheetReadsAreWhatKicadReads) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = copy(kKicad6, "reads");
  auto netlist = kit::netlist(kicad, folder / "kicad6_hier.kicad_sch");
  ASSERT_TRUE(netlist) << netlist.error();
  std::size_t checked = 0;
  for (const char* file : {"kicad6_hier.kicad_sch", "amp.kicad_sch"}) {
    json list = tools_.ok("list_schematic_components", {{"schematic", (folder / file).string()}});
    for (const json& row : list["components"]) {
      const std::string reference = row["reference"];
      SCOPED_TRACE(std::string(file) + " " + reference);
      const kit::NetlistComponent* c = netlist->component(reference);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(row["value"], c->value);
      EXPECT_EQ(row["footprint"], c->footprint);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 3u);
  // The use the sheet's field does not name is found by KiCad's reference.
  for (const char* reference : {"R2", "R3"}) {
    json part = tools_.ok("get_schematic_component", {{"schematic", (folder / "amp.kicad_sch").string()}, {"reference", reference}});
    ASSERT_TRUE(netlist->component(reference));
    EXPECT_EQ(part["value"], netlist->component(reference)->value) << reference;
  }
}

// A part placed on the KiCad 6 sheet used twice: KiCad reads it numbered in
// both uses, by the references the tool answered, and the sheet keeps its
// format and its bare uuids.
TEST_P(OlderFormatEdits, APartPlacedOnAKicadSixSheetIsNumberedInEachUse) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = copy(kKicad6, "place");
  const fs::path root = folder / "kicad6_hier.kicad_sch", amp = folder / "amp.kicad_sch";
  json placed = tools_.ok("add_schematic_component", {{"schematic", amp.string()}, {"lib_id", "Device:R"}, {"reference", "R5"},
                                               {"value", "1k"}, {"x", 50.8}, {"y", 50.8}});
  auto netlist = kit::netlist(kicad, root);
  ASSERT_TRUE(netlist) << netlist.error();
  std::set<std::string> refs, placed_refs;
  for (const kit::NetlistComponent& c : netlist->components) {
    EXPECT_EQ(c.ref.find('?'), std::string::npos) << c.ref;
    EXPECT_TRUE(refs.insert(c.ref).second) << c.ref << " twice";
    if (c.value == "1k") placed_refs.insert(c.ref);
  }
  ASSERT_TRUE(netlist->component("R5")) << placed.dump();
  // Each use reads the designator the answer gave it.
  std::set<std::string> answered;
  for (const json& use : placed["instance_references"]) answered.insert(use["reference"].get<std::string>());
  EXPECT_EQ(placed_refs, answered) << placed.dump();
  EXPECT_EQ(placed_refs.size(), 2u);
  EXPECT_EQ(netlist->components.size(), 6u);
  EXPECT_EQ(read_text(amp).find("(uuid \""), std::string::npos);
  EXPECT_NE(read_text(amp).find("(version 20211123)"), std::string::npos);
  EXPECT_EQ(kit::load_problem(kicad, root), std::nullopt);
}

// The tools that name a part's pins and nets on one sheet of a KiCad 6
// hierarchy find each use's part by the reference KiCad reads there, and
// name its nets as KiCad's netlist does.
TEST_P(OlderFormatEdits, KicadSixSheetPinsAndNetsAreWhatKicadReads) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = copy(kKicad6, "pins");
  const fs::path amp = folder / "amp.kicad_sch";
  auto netlist = kit::netlist(kicad, folder / "kicad6_hier.kicad_sch");
  ASSERT_TRUE(netlist) << netlist.error();
  const auto pin_net = netlist->pin_net();
  std::size_t judged = 0;
  for (const char* reference : {"R2", "R3", "U1"}) {
    SCOPED_TRACE(reference);
    json nets = tools_.ok("get_component_nets", {{"schematic", amp.string()}, {"reference", reference}});
    ASSERT_TRUE(nets.contains("pins")) << nets.dump();
    for (const json& pin : nets["pins"]) {
      const std::string key = std::string(reference) + "." + pin["pin"].get<std::string>();
      auto kicad_net = pin_net.find(key);
      if (kicad_net == pin_net.end()) continue;  // a unit the other use places
      EXPECT_EQ(pin.value("net", ""), kicad_net->second) << key << " " << pin.dump();
      ++judged;
    }
    json where = tools_.ok("get_schematic_pin_locations", {{"schematic", amp.string()}, {"reference", reference}});
    EXPECT_FALSE(where.value("pins", json::array()).empty()) << where.dump();
  }
  EXPECT_GE(judged, 4u);
  json batch = tools_.ok("batch_get_schematic_pin_locations", {{"schematic", amp.string()}, {"references", {"R2", "R3"}}});
  for (const json& row : batch["components"]) EXPECT_FALSE(row.contains("error")) << row.dump();
}

// A KiCad 6 sheet copied under a new name: the copy's items get uuids of
// their own, bare as the file writes them, and KiCad reads both copies' parts.
TEST_P(OlderFormatEdits, ACopiedKicadSixSheetHasUuidsOfItsOwn) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = copy(kKicad6, "copy");
  const fs::path root = folder / "kicad6_hier.kicad_sch";
  auto before = kit::netlist(kicad, root);
  ASSERT_TRUE(before) << before.error();
  tools_.ok("duplicate_sheet", {{"schematic", root.string()}, {"source_sheet_name", "amp1"}, {"new_sheet_name", "amp3"},
                         {"new_file", "amp_copy.kicad_sch"}});
  const std::string original = read_text(folder / "amp.kicad_sch"), copied = read_text(folder / "amp_copy.kicad_sch");
  static const std::regex uuid(R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
  std::set<std::string> own;
  for (auto it = std::sregex_iterator(original.begin(), original.end(), uuid); it != std::sregex_iterator(); ++it)
    own.insert(it->str());
  std::size_t fresh = 0;
  for (auto it = std::sregex_iterator(copied.begin(), copied.end(), uuid); it != std::sregex_iterator(); ++it) {
    EXPECT_FALSE(own.contains(it->str())) << it->str();
    ++fresh;
  }
  EXPECT_GT(fresh, 0u);
  EXPECT_EQ(copied.find("(uuid \""), std::string::npos);
  const std::string root_text = read_text(root);
  EXPECT_EQ(root_text.find("(uuid \""), std::string::npos);
  EXPECT_EQ(root_text.find("embedded_fonts"), std::string::npos);
  EXPECT_NE(root_text.find("(version 20211123)"), std::string::npos);
  EXPECT_EQ(kit::load_problem(kicad, root), std::nullopt);
  auto after = kit::netlist(kicad, root);
  ASSERT_TRUE(after) << after.error();
  EXPECT_GT(after->components.size(), before->components.size());
  std::set<std::string> sheets, refs;
  for (const kit::NetlistComponent& c : after->components) {
    sheets.insert(c.sheet_path);
    EXPECT_TRUE(refs.insert(c.ref).second) << c.ref << " twice";
  }
  EXPECT_TRUE(sheets.contains("/amp3/")) << [&] {
    std::string all;
    for (const std::string& s : sheets) all += s + " ";
    return all;
  }();
}

// The page KiCad shows for each sheet use of a design, by its netlist name
// ("/", "/amp1/"): the "Id: N/M" of each page's title block in KiCad's SVG
// export, read where the sheet's name stands beside it.
std::map<std::string, std::string> kicad_pages(const kit::Kicad& kicad, const fs::path& root, const fs::path& into) {
  std::map<std::string, std::string> pages;
  fs::remove_all(into);
  fs::create_directories(into);
  kit::Run r = kit::run_cli(kicad, {"sch", "export", "svg", "-o", into.string(), root.string()});
  EXPECT_TRUE(r.ok()) << r.describe();
  static const std::regex id("<desc>Id: ([^/<]*)/[^<]*</desc>"), sheet("<desc>Sheet: ([^<]*)</desc>");
  for (const fs::directory_entry& e : fs::directory_iterator(into)) {
    const std::string svg = read_text(e.path());
    std::smatch page, name;
    if (std::regex_search(svg, page, id) && std::regex_search(svg, name, sheet)) pages[name[1]] = page[1];
  }
  return pages;
}

// The page get_sheet_hierarchy gives each sheet use below `prefix`, keyed by
// the use's sheet path as KiCad's SVG export names it ("/amp1/leaf/").
void hierarchy_pages(const json& children, const std::string& prefix, std::map<std::string, std::string>& out) {
  for (const json& sheet : children) {
    const std::string use = prefix + sheet.value("name", "") + "/";
    out[use] = sheet["page"].is_string() ? sheet["page"].get<std::string>() : sheet["page"].dump();
    hierarchy_pages(sheet.value("children", json::array()), use, out);
  }
}

// Each hierarchy tool on a copy of the KiCad 6 design, on its root and on the
// sheet it uses twice: the files keep KiCad 6's form (version, bare uuids,
// the sheet fields KiCad 6 names, no per-item instance records), KiCad loads
// the design with every part numbered once, ERC finds no more errors than
// before, every use shows a page of its own, and the change back, where the
// tools have one, gives every file byte for byte. A change the format cannot
// hold is refused naming it, the files untouched.
TEST_P(OlderFormatEdits, KicadSixHierarchyToolsKeepWhatKicadSixHolds) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  using Pages = std::map<std::string, std::string>;
  struct Step {
    const char* tool;
    const char* file;
    json args;
  };
  struct Case {
    const char* what;
    std::vector<Step> before;  // run first, not judged on their own
    Step edit;
    std::optional<Step> back;
    bool refused = false;
    // How KiCad's ERC judges the change: no more errors than before; no
    // more but those of a new use standing unwired (its pins unconnected, its
    // labels dangling); or not at all, for a sheet or pin moved off the wire
    // it stood on.
    enum class Erc { same, unwired_use, unjudged } erc = Erc::same;
    std::function<void(const kit::Netlist&, const Pages&, const std::string& root_text)> judge;
    fs::path fixture = kKicad6;
    const char* root_file = "kicad6_hier.kicad_sch";
  };
  const char* kRoot = "kicad6_hier.kicad_sch";
  const char* kSeven = "kicad7_sheet.kicad_sch";
  const char* kAmp = "amp.kicad_sch";
  const json kLeaf = {{"sheet_file", "leaf.kicad_sch"}, {"sheet_name", "leaf"}, {"x", 152.4}, {"y", 50.8}};
  const std::vector<Case> cases = {
      {"add a new sheet to the root", {},
       {"add_hierarchical_sheet", kRoot, {{"sheet_file", "extra.kicad_sch"}, {"sheet_name", "extra"}, {"x", 180.34}, {"y", 63.5}}},
       Step{"delete_sheet", kRoot, {{"sheet_name", "extra"}}}, false, Case::Erc::same,
       [](const kit::Netlist&, const Pages& pages, const std::string&) {
         EXPECT_EQ(pages, (Pages{{"/", "1"}, {"/amp1/", "2"}, {"/amp2/", "3"}, {"/extra/", "4"}}));
       }},
      {"use the sheet a third time", {},
       {"add_hierarchical_sheet", kRoot, {{"sheet_file", kAmp}, {"sheet_name", "amp3"}, {"x", 180.34}, {"y", 63.5}}},
       Step{"delete_sheet", kRoot, {{"sheet_name", "amp3"}}}, false, Case::Erc::unwired_use,
       [](const kit::Netlist& n, const Pages& pages, const std::string&) {
         EXPECT_EQ(pages.at("/amp3/"), "4");
         std::size_t in_amp3 = 0;
         for (const kit::NetlistComponent& c : n.components) in_amp3 += c.sheet_path == "/amp3/" ? 1 : 0;
         EXPECT_EQ(in_amp3, 2u);
         EXPECT_EQ(n.components.size(), 6u);
       }},
      {"add a sheet to the sheet used twice", {},
       {"add_hierarchical_sheet", kAmp, kLeaf},
       Step{"delete_sheet", kAmp, {{"sheet_name", "leaf"}}}, false, Case::Erc::same,
       [](const kit::Netlist&, const Pages& pages, const std::string&) {
         EXPECT_TRUE(pages.contains("/amp1/leaf/") && pages.contains("/amp2/leaf/"));
         EXPECT_EQ(pages.size(), 5u);
       }},
      {"duplicate a sheet of the sheet used twice", {Step{"add_hierarchical_sheet", kAmp, kLeaf}},
       {"duplicate_sheet", kAmp, {{"source_sheet_name", "leaf"}, {"new_sheet_name", "leaf2"}, {"new_file", "leaf2.kicad_sch"}}},
       Step{"delete_sheet", kAmp, {{"sheet_name", "leaf2"}}}, false, Case::Erc::same,
       [](const kit::Netlist&, const Pages& pages, const std::string&) {
         for (const char* use : {"/amp1/leaf/", "/amp2/leaf/", "/amp1/leaf2/", "/amp2/leaf2/"})
           EXPECT_TRUE(pages.contains(use)) << use;
         EXPECT_EQ(pages.size(), 7u);
       }},
      {"delete a sheet of the sheet used twice", {Step{"add_hierarchical_sheet", kAmp, kLeaf}},
       {"delete_sheet", kAmp, {{"sheet_name", "leaf"}}}, std::nullopt, false, Case::Erc::same,
       [](const kit::Netlist&, const Pages& pages, const std::string& root_text) {
         EXPECT_EQ(pages, (Pages{{"/", "1"}, {"/amp1/", "2"}, {"/amp2/", "3"}}));
         std::size_t entries = 0;
         for (std::size_t at = root_text.find("(path \""); at != std::string::npos; at = root_text.find("(path \"", at + 1))
           ++entries;
         EXPECT_EQ(entries, 8u) << "a stale record";
       }},
      {"renumber the pages below the sheet used twice", {Step{"add_hierarchical_sheet", kAmp, kLeaf}},
       {"renumber_sheet_pages", kRoot, json::object()}, std::nullopt, false, Case::Erc::same,
       [](const kit::Netlist&, const Pages& pages, const std::string&) {
         EXPECT_EQ(pages, (Pages{{"/", "1"}, {"/amp1/", "2"}, {"/amp1/leaf/", "3"}, {"/amp2/", "4"}, {"/amp2/leaf/", "5"}}));
       }},
      {"renumber from the sheet used twice", {}, {"renumber_sheet_pages", kAmp, json::object()}, std::nullopt, true,
       Case::Erc::same, nullptr},
      {"duplicate a use", {},
       {"duplicate_sheet", kRoot, {{"source_sheet_name", "amp2"}, {"new_sheet_name", "amp3"}, {"new_file", "amp_copy.kicad_sch"}}},
       Step{"delete_sheet", kRoot, {{"sheet_name", "amp3"}}}, false, Case::Erc::unwired_use,
       [](const kit::Netlist& n, const Pages& pages, const std::string&) {
         EXPECT_EQ(pages, (Pages{{"/", "1"}, {"/amp1/", "2"}, {"/amp2/", "3"}, {"/amp3/", "4"}}));
         std::size_t copied = 0;
         for (const kit::NetlistComponent& c : n.components) {
           if (c.sheet_path != "/amp3/") continue;
           ++copied;
           // What KiCad read for the part it was copied from.
           if (c.ref.starts_with("R")) {
             EXPECT_EQ(c.value, "470k") << c.ref;
           }
         }
         EXPECT_EQ(copied, 2u);
       }},
      {"delete a use", {}, {"delete_sheet", kRoot, {{"sheet_name", "amp2"}}}, std::nullopt, false, Case::Erc::same,
       [](const kit::Netlist& n, const Pages& pages, const std::string& root_text) {
         EXPECT_EQ(pages, (Pages{{"/", "1"}, {"/amp1/", "2"}}));
         EXPECT_FALSE(n.component("R3"));
         EXPECT_TRUE(n.component("R2"));
         EXPECT_EQ(root_text.find("3f4dd9e7-6ba0-4ea9-a40e-9a6c9962ba3b"), std::string::npos) << "a stale record";
       }},
      {"renumber the pages", {}, {"renumber_sheet_pages", kRoot, json::object()}, std::nullopt, false, Case::Erc::same,
       [](const kit::Netlist&, const Pages& pages, const std::string&) {
         EXPECT_EQ(pages, (Pages{{"/", "1"}, {"/amp1/", "2"}, {"/amp2/", "3"}, {"/extra/", "4"}}));
       }},
      {"rename a use", {}, {"edit_sheet", kRoot, {{"sheet_name", "amp2"}, {"new_name", "ampB"}}},
       Step{"edit_sheet", kRoot, {{"sheet_name", "ampB"}, {"new_name", "amp2"}}}, false, Case::Erc::same,
       [](const kit::Netlist& n, const Pages& pages, const std::string&) {
         EXPECT_EQ(pages.at("/ampB/"), "3");
         ASSERT_TRUE(n.component("R3"));
         EXPECT_EQ(n.component("R3")->sheet_path, "/ampB/");
       }},
      {"point a use at another file", {}, {"edit_sheet", kRoot, {{"sheet_name", "amp2"}, {"new_file", "amp_b.kicad_sch"}}},
       std::nullopt, true, Case::Erc::same, nullptr},
      {"move a use", {}, {"move_sheet", kRoot, {{"sheet_name", "amp2"}, {"x", 180.34}, {"y", 88.9}}},
       Step{"move_sheet", kRoot, {{"sheet_name", "amp2"}, {"x", 127}, {"y", 88.9}}}, false, Case::Erc::unjudged,
       [](const kit::Netlist& n, const Pages& pages, const std::string&) {
         EXPECT_EQ(pages.at("/amp2/"), "3");
         ASSERT_TRUE(n.component("R3"));
         EXPECT_EQ(n.component("R3")->value, "470k");
       }},
      {"add a sheet pin", {},
       {"add_sheet_pin", kRoot,
        {{"sheet_name", "amp1"}, {"pin_name", "OUT"}, {"pin_type", "output"}, {"x", 152.4}, {"y", 71.12}}},
       Step{"delete_sheet_pin", kRoot, {{"sheet_name", "amp1"}, {"pin_name", "OUT"}}}, false, Case::Erc::unjudged, nullptr},
      {"change a sheet pin", {},
       {"edit_sheet_pin", kRoot, {{"sheet_name", "amp1"}, {"pin_name", "IN"}, {"pin_type", "bidirectional"}}},
       Step{"edit_sheet_pin", kRoot, {{"sheet_name", "amp1"}, {"pin_name", "IN"}, {"pin_type", "input"}}}, false,
       Case::Erc::same, nullptr},
      {"import the sheet pins", {Step{"delete_sheet_pin", kRoot, {{"sheet_name", "amp1"}, {"pin_name", "IN"}}}},
       {"import_sheet_pins", kRoot, {{"sheet_name", "amp1"}, {"side", "left"}}}, std::nullopt, false, Case::Erc::unjudged,
       [](const kit::Netlist& n, const Pages&, const std::string&) {
         // The imported pin joins the use's input to the root's wire again.
         const auto nets = n.pin_net();
         ASSERT_TRUE(nets.contains("R1.1") || nets.contains("R1.2"));
       }},
      {"renumber a KiCad 7 design", {}, {"renumber_sheet_pages", kSeven, json::object()}, std::nullopt, false,
       Case::Erc::unjudged,
       [](const kit::Netlist&, const Pages& pages, const std::string&) {
         EXPECT_EQ(pages, (Pages{{"/", "1"}, {"/sub1/", "2"}, {"/sub2/", "3"}}));
       },
       kKicad7, kSeven},
  };
  const fs::path original = copy(kKicad6, "original");
  const int errors_before = erc_errors(kicad, original / kRoot);
  auto kinds_before = erc_error_kinds(kicad, original / kRoot);
  auto call = [&](const fs::path& folder, const Step& step) {
    json args = step.args;
    args["schematic"] = (folder / step.file).string();
    return tools_.call(step.tool, args);
  };
  auto texts = [](const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".kicad_sch") out[e.path().filename().string()] = read_text(e.path());
    return out;
  };
  // Two uses of one sheet in KiCad 7's form, each use's page in its own
  // sheet item; `pages` are theirs in file order.
  auto kicad7_uses = [](std::string text, const char* first, const char* second) {
    std::string items;
    const char* uuids[] = {"5d1e1f0a-3c2b-4e6f-9a7d-1b2c3d4e5f60", "6e2f2a1b-4d3c-4f70-8b8e-2c3d4e5f6071"};
    const char* pages[] = {first, second};
    for (int i = 0; i < 2; ++i) {
      const std::string x = i == 0 ? "152.4" : "180.34", name = "sub" + std::to_string(i + 1);
      items += "\n  (sheet (at " + x + " 50.8) (size 20.32 10.16) (fields_autoplaced)\n"
               "    (stroke (width 0.1524) (type solid))\n    (fill (color 0 0 0 0.0000))\n    (uuid " +
               uuids[i] + ")\n    (property \"Sheetname\" \"" + name + "\" (at " + x +
               " 50.0884 0)\n      (effects (font (size 1.27 1.27)) (justify left bottom))\n    )\n"
               "    (property \"Sheetfile\" \"sub.kicad_sch\" (at " + x +
               " 61.5446 0)\n      (effects (font (size 1.27 1.27)) (justify left top))\n    )\n"
               "    (instances\n      (project \"kicad7_sheet\"\n        (path "
               "\"/ad292b21-b544-4044-aad8-312db81d6dcc\" (page \"" + pages[i] + "\"))\n      )\n    )\n  )\n";
    }
    text.insert(text.find("\n  (sheet_instances"), items);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = copy(c.fixture, c.what);
    const fs::path root = folder / c.root_file;
    const std::string version = read_text(root).substr(read_text(root).find("(version "), 18);
    std::optional<std::string> renumbered;
    if (c.fixture == kKicad6) {
      fs::copy_file(folder / kAmp, folder / "amp_b.kicad_sch");
    } else {
      const std::string text = read_text(root);
      tolvane::test::write_text(folder / "sub.kicad_sch",
                                "(kicad_sch (version 20230121) (generator eeschema)\n\n"
                                "  (uuid 7f303b2c-5e4d-4081-9c9f-3d4e5f607182)\n\n  (paper \"A4\")\n\n"
                                "  (lib_symbols)\n)\n");
      tolvane::test::write_text(root, kicad7_uses(text, "3", "2"));
      renumbered = kicad7_uses(text, "2", "3");
    }
    if (std::string(c.what) == "renumber the pages") {
      // Pages out of order, and a sheet recorded on none.
      std::string text = read_text(root);
      for (auto [from, to] : {std::pair{"(page \"2\")", "(page \"7\")"}, std::pair{"(page \"3\")", "(page \"5\")"}})
        text.replace(text.find(from), std::string(from).size(), to);
      tolvane::test::write_text(root, text);
      ASSERT_FALSE(call(folder, {"add_hierarchical_sheet", kRoot,
                                 {{"sheet_file", "extra.kicad_sch"}, {"sheet_name", "extra"}, {"x", 180.34}, {"y", 63.5}}})
                       .is_error);
    }
    for (const Step& s : c.before) {
      CallToolResult r = call(folder, s);
      ASSERT_FALSE(r.is_error) << s.tool << " -> " << *r.first_text();
    }
    const auto before = texts(folder);
    CallToolResult done = call(folder, c.edit);
    if (c.refused) {
      EXPECT_TRUE(done.is_error) << *done.first_text();
      EXPECT_NE(done.first_text()->find("KiCad 6's format (version 20211123)"), std::string::npos) << *done.first_text();
      EXPECT_EQ(texts(folder), before);
      continue;
    }
    ASSERT_FALSE(done.is_error) << c.edit.tool << " -> " << *done.first_text();
    for (const auto& [name, text] : texts(folder)) {
      SCOPED_TRACE(name);
      EXPECT_NE(text.find(version), std::string::npos);
      EXPECT_EQ(text.find("(uuid \""), std::string::npos);
      if (c.fixture != kKicad6) continue;
      EXPECT_EQ(text.find("\"Sheetname\""), std::string::npos);
      EXPECT_EQ(text.find("\"Sheetfile\""), std::string::npos);
      EXPECT_EQ(text.find("(instances"), std::string::npos);
    }
    // Nothing but the pages changed.
    if (renumbered) {
      EXPECT_EQ(read_text(root), *renumbered);
    }
    EXPECT_EQ(kit::load_problem(kicad, root), std::nullopt);
    auto netlist = kit::netlist(kicad, root);
    ASSERT_TRUE(netlist) << netlist.error();
    std::set<std::string> refs;
    for (const kit::NetlistComponent& part : netlist->components) {
      // The KiCad 7 sheet holds an R? of its own.
      if (c.fixture == kKicad6) {
        EXPECT_EQ(part.ref.find('?'), std::string::npos) << part.ref;
      }
      EXPECT_TRUE(refs.insert(part.ref).second) << part.ref << " twice";
    }
    const Pages pages = kicad_pages(kicad, root, dir_.path() / "svg");
    std::set<std::string> distinct;
    for (const auto& [sheet, page] : pages) EXPECT_TRUE(distinct.insert(page).second) << sheet << " on page " << page;
    EXPECT_EQ(pages.size(), netlist->sheets.size());
    // The hierarchy tools tell each use's page as KiCad reads it.
    Pages told;
    hierarchy_pages(tools_.ok("get_sheet_hierarchy", {{"schematic", root.string()}})["children"], "/", told);
    for (const auto& [use, page] : pages)
      if (use != "/") {
        EXPECT_EQ(told[use], page) << use;
      }
    EXPECT_EQ(told.size() + 1, pages.size());
    const json answer = json::parse(*done.first_text(), nullptr, false);
    if (std::string(c.edit.file) == c.root_file && answer.contains("sheet") && answer["sheet"].contains("page")) {
      const std::string use = "/" + answer["sheet"].value("name", "") + "/";
      if (pages.contains(use)) {
        EXPECT_EQ(answer["sheet"]["page"], pages.at(use)) << use;
      }
    }
    if (c.erc == Case::Erc::same) {
      EXPECT_LE(erc_errors(kicad, root), errors_before);
    } else if (c.erc == Case::Erc::unwired_use) {
      static const std::set<std::string> unwired{"label_dangling", "pin_not_connected", "hier_label_mismatch"};
      for (const auto& [kind, count] : erc_error_kinds(kicad, root))
        if (!unwired.contains(kind)) {
          EXPECT_LE(count, kinds_before[kind]) << kind;
        }
    }
    if (c.judge) c.judge(*netlist, pages, read_text(root));
    if (!c.back) continue;
    CallToolResult back = call(folder, *c.back);
    ASSERT_FALSE(back.is_error) << c.back->tool << " -> " << *back.first_text();
    auto after = texts(folder);
    for (const auto& [name, text] : before) EXPECT_EQ(after[name], text) << name << " not given back";
  }
}

// A KiCad 7 sheet: its R? numbered by annotation, whose records and uuids
// are written bare as KiCad 7 wrote them; KiCad reads the new number.
TEST_P(OlderFormatEdits, AnnotationNumbersAKicadSevenSheet) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = copy(kKicad7, "annotate");
  const fs::path sheet = folder / "kicad7_sheet.kicad_sch";
  json done = tools_.ok("annotate_schematic", {{"schematic", sheet.string()}});
  EXPECT_EQ(done["written"], true) << done.dump();
  EXPECT_EQ(done["outcome"]["status"], "complete") << done.dump();
  auto netlist = kit::netlist(kicad, sheet);
  ASSERT_TRUE(netlist) << netlist.error();
  EXPECT_TRUE(netlist->component("R1"));
  EXPECT_TRUE(netlist->component("R2"));
  EXPECT_FALSE(netlist->component("R?"));
  EXPECT_EQ(read_text(sheet).find("(uuid \""), std::string::npos);
}

// The KiCad 6 sheet used twice, its R cleared in its field and in both uses'
// entries of the root's table, then annotated: KiCad reads a number of its
// own for the part in each use, and the answer says it is complete.
TEST_P(OlderFormatEdits, AnnotationNumbersEachUseOfAKicadSixSheet) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = copy(kKicad6, "annotate6");
  const fs::path root = folder / "kicad6_hier.kicad_sch", amp = folder / "amp.kicad_sch";
  std::string root_text = read_text(root), amp_text = read_text(amp);
  for (const std::string from : {"(reference \"R2\")", "(reference \"R3\")"})
    root_text.replace(root_text.find(from), from.size(), "(reference \"R?\")");
  const std::string field = "(property \"Reference\" \"R2\"";
  amp_text.replace(amp_text.find(field), field.size(), "(property \"Reference\" \"R?\"");
  tolvane::test::write_text(root, root_text);
  tolvane::test::write_text(amp, amp_text);
  json done = tools_.ok("annotate_schematic", {{"schematic", amp.string()}});
  EXPECT_EQ(done["written"], true) << done.dump();
  EXPECT_EQ(done["outcome"]["status"], "complete") << done.dump();
  auto netlist = kit::netlist(kicad, root);
  ASSERT_TRUE(netlist) << netlist.error();
  const std::set<std::string> refs = kicad_references(*netlist);
  EXPECT_EQ(refs, (std::set<std::string>{"R1", "R2", "R3", "U1"}));
  ASSERT_TRUE(netlist->component("R2") && netlist->component("R3"));
  EXPECT_NE(netlist->component("R2")->sheet_path, netlist->component("R3")->sheet_path);
}

// Moves and turns of parts on sheets with bare uuids, and their inverses:
// KiCad loads each edited sheet, the file keeps its version and bare uuids,
// and the edit back gives the file byte for byte.
TEST_P(OlderFormatEdits, MovesAndTurnsBackGiveTheFile) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  struct Case {
    const char* what;
    fs::path fixture;
    const char* file;
    const char* tool;
    json edit, back;
  };
  const std::vector<Case> cases = {
      {"kicad7 turn", kKicad7, "kicad7_sheet.kicad_sch", "rotate_schematic_component",
       {{"reference", "R1"}, {"rotation", 90}}, {{"reference", "R1"}, {"rotation", 0}}},
      {"kicad7 move", kKicad7, "kicad7_sheet.kicad_sch", "move_schematic_component",
       {{"reference", "R1"}, {"x", 152.4}, {"y", 127}}, {{"reference", "R1"}, {"x", 101.6}, {"y", 76.2}}},
      {"kicad6 turn", kKicad6, "amp.kicad_sch", "rotate_schematic_component",
       {{"reference", "R2"}, {"rotation", 90}}, {{"reference", "R2"}, {"rotation", 0}}},
      {"kicad6 move", kKicad6, "kicad6_hier.kicad_sch", "move_schematic_component",
       {{"reference", "R1"}, {"x", 60.96}, {"y", 127}}, {{"reference", "R1"}, {"x", 101.6}, {"y", 76.2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = copy(c.fixture, c.what);
    const fs::path sheet = folder / c.file;
    const std::string before = read_text(sheet);
    const auto version = before.substr(before.find("(version "), 18);
    json edit = c.edit, back = c.back;
    edit["schematic"] = back["schematic"] = sheet.string();
    tools_.ok(c.tool, edit);
    const std::string edited = read_text(sheet);
    EXPECT_NE(edited, before);
    EXPECT_EQ(edited.find("(uuid \""), std::string::npos);
    EXPECT_NE(edited.find(version), std::string::npos);
    EXPECT_EQ(kit::load_problem(kicad, sheet), std::nullopt);
    tools_.ok(c.tool, back);
    EXPECT_EQ(read_text(sheet), before);
  }
}

// The demos KiCad 9 ships in KiCad 7's format (bare uuids, records in each
// part): their R designators cleared to "R?" and annotated, KiCad reads a
// number of its own for every part; a value change and a turn, each with its
// inverse, give the sheet back byte for byte.
TEST_P(OlderFormatEdits, KicadSevenDemosAnnotateAndEditBack) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  TOLVANE_KICAD_OR_SKIP(host, kit::Version::kicad9);
  std::size_t judged = 0;
  for (const char* demo : {"simulation/laser_driver", "simulation/sallen_key", "simulation/rectifier"}) {
    SCOPED_TRACE(demo);
    fs::create_directories(dir_.path() / "demos" / "simulation");
    const fs::path folder = kit::copy_demo(host, demo, dir_.path() / "demos");
    const fs::path root = *kit::root_schematic(folder);
    const std::string original = read_text(root);
    if (original.find("(version 2023") == std::string::npos) continue;  // re-saved by a later KiCad
    auto before = kit::netlist(kicad, root);
    ASSERT_TRUE(before) << before.error();
    std::size_t resistors = 0;
    for (const kit::NetlistComponent& c : before->components) resistors += c.ref.starts_with("R") ? 1 : 0;
    ASSERT_GT(resistors, 0u);

    // A value and back, a turn and back.
    const kit::NetlistComponent* part = nullptr;
    for (const kit::NetlistComponent& c : before->components)
      if (c.ref.starts_with("R") && !part) part = &c;
    const std::string reference = part->ref, value = part->value;
    tools_.ok("edit_schematic_component", {{"schematic", root.string()}, {"reference", reference}, {"value", "4k7"}});
    auto changed = kit::netlist(kicad, root);
    ASSERT_TRUE(changed) << changed.error();
    ASSERT_TRUE(changed->component(reference));
    EXPECT_EQ(changed->component(reference)->value, "4k7");
    tools_.ok("edit_schematic_component", {{"schematic", root.string()}, {"reference", reference}, {"value", value}});
    EXPECT_EQ(read_text(root), original);
    json shown = tools_.ok("get_schematic_component", {{"schematic", root.string()}, {"reference", reference}});
    const double rotation = shown["rotation"].get<double>();
    tools_.ok("rotate_schematic_component",
       {{"schematic", root.string()}, {"reference", reference}, {"rotation", std::fmod(rotation + 90, 360)}});
    EXPECT_EQ(kit::load_problem(kicad, root), std::nullopt);
    tools_.ok("rotate_schematic_component", {{"schematic", root.string()}, {"reference", reference}, {"rotation", rotation}});
    EXPECT_EQ(read_text(root), original);

    // Annotation of the cleared designators.
    const std::string cleared = std::regex_replace(
        original, std::regex("\\((reference|property \"Reference\") \"R[0-9]+\""), "($1 \"R?\"");
    tolvane::test::write_text(root, cleared);
    json done = tools_.ok("annotate_schematic", {{"schematic", root.string()}});
    EXPECT_EQ(done["written"], true) << done.dump();
    EXPECT_EQ(done["outcome"]["status"], "complete") << done.dump();
    auto after = kit::netlist(kicad, root);
    ASSERT_TRUE(after) << after.error();
    std::set<std::string> refs;
    std::size_t numbered = 0;
    for (const kit::NetlistComponent& c : after->components) {
      EXPECT_EQ(c.ref.find('?'), std::string::npos) << c.ref;
      EXPECT_TRUE(refs.insert(c.ref).second) << c.ref << " twice";
      numbered += c.ref.starts_with("R") ? 1 : 0;
    }
    EXPECT_EQ(numbered, resistors);
    EXPECT_EQ(read_text(root).find("(uuid \""), std::string::npos);
    ++judged;
  }
  EXPECT_GE(judged, 2u);
}

// Items added to a KiCad 7 sheet are written with bare uuids, as the file
// writes its own, and a wire is found by its bare uuid: KiCad loads both.
TEST_P(OlderFormatEdits, ItemsOfAKicadSevenSheetKeepItsForm) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = copy(kKicad7, "items");
  const fs::path sheet = folder / "kicad7_sheet.kicad_sch";
  tools_.ok("add_schematic_text", {{"schematic", sheet.string()}, {"text", "note"}, {"x", 120}, {"y", 100}});
  const std::string with_text = read_text(sheet);
  EXPECT_EQ(with_text.find("(uuid \""), std::string::npos);
  EXPECT_NE(with_text.find("(text \"note\""), std::string::npos);
  EXPECT_EQ(kit::load_problem(kicad, sheet), std::nullopt);
  // Its answer is a plain sentence.
  const CallToolResult deleted =
      tools_.call("delete_schematic_wire", {{"schematic", sheet.string()}, {"uuid", "cad3da16-df5f-4582-93a6-a4ad44b70903"}});
  EXPECT_FALSE(deleted.is_error) << *deleted.first_text();
  EXPECT_EQ(read_text(sheet).find("cad3da16-df5f-4582-93a6-a4ad44b70903"), std::string::npos);
  EXPECT_EQ(kit::load_problem(kicad, sheet), std::nullopt);
}

// The KiCad 6 sheet used twice as an older writer left it, its R carrying
// records of its own as KiCad 7 writes them: KiCad reads each use's entry of
// the root's table where there is one, whatever the part's records say, and
// the part's own record of a use where the table has none; the tools that
// read the sheet answer what KiCad reads.
TEST_P(OlderFormatEdits, KicadSixReadsATablesEntryBeforeAPartsOwnRecord) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const std::string own =
      "    (instances\n      (project \"kicad6_hier\"\n"
      "        (path \"/3bebd297-d161-4f38-acae-d6c1c648aa41/e4425e35-9392-4da4-93b7-dfb360d17d9e\" (reference \"R77\") (unit 1))\n"
      "        (path \"/3bebd297-d161-4f38-acae-d6c1c648aa41/3f4dd9e7-6ba0-4ea9-a40e-9a6c9962ba3b\" (reference \"R78\") (unit 1))\n"
      "      )\n    )\n";
  const std::string pins = "    (pin \"2\" (uuid af1c5f5b-53a1-40da-bcfc-9ceb55f6c01b))\n";
  struct Case {
    const char* what;
    bool entries;  // the table keeps the R's two entries
    std::set<std::string> kicad;
  };
  for (const Case& c : {Case{"with the table's entries", true, {"R2", "R3"}},
                        Case{"without them", false, {"R77", "R78"}}}) {
    SCOPED_TRACE(c.what);
    const fs::path folder = copy(kKicad6, c.entries ? "own records kept" : "own records alone");
    const fs::path root = folder / "kicad6_hier.kicad_sch", amp = folder / "amp.kicad_sch";
    std::string amp_text = read_text(amp);
    amp_text.insert(amp_text.find(pins) + pins.size(), own);
    tolvane::test::write_text(amp, amp_text);
    if (!c.entries) {
      std::string root_text = read_text(root);
      for (const char* reference : {"(reference \"R2\")", "(reference \"R3\")"}) {
        const std::size_t at = root_text.rfind("    (path \"", root_text.find(reference));
        root_text.erase(at, root_text.find("\n    )\n", at) + 7 - at);
      }
      tolvane::test::write_text(root, root_text);
    }
    auto netlist = kit::netlist(kicad, root);
    ASSERT_TRUE(netlist) << netlist.error();
    std::set<std::string> resistors;
    for (const kit::NetlistComponent& part : netlist->components)
      if (part.lib == "Device" && part.part == "R" && part.sheet_path != "/") resistors.insert(part.ref);
    EXPECT_EQ(resistors, c.kicad);
    for (const std::string& reference : c.kicad) {
      json found = tools_.ok("get_schematic_component", {{"schematic", amp.string()}, {"reference", reference}});
      EXPECT_EQ(found.value("uuid", ""), "c81b83cf-09da-4b61-b9af-ff29ad8d5e91") << reference << found.dump();
    }
  }
}

// A part placed on the KiCad 6 sheet used twice, and a template's parts on
// its root, then annotated: the dry run plans what the run then writes,
// nothing is planned twice, a run with duplicates resolved renames nothing
// numbered, and KiCad lists every part once, under the number planned for
// it, from files that hold KiCad 6's form.
TEST_P(OlderFormatEdits, AnnotationOfKicadSixPartsJustPlacedIsWhatKicadReads) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = copy(kKicad6, "annotate placed");
  const fs::path root = folder / "kicad6_hier.kicad_sch", amp = folder / "amp.kicad_sch";
  tools_.ok("add_schematic_component", {{"schematic", amp.string()}, {"lib_id", "Device:C"}, {"x", 50.8}, {"y", 50.8}});
  json applied = tools_.ok("apply_template", {{"schematic", root.string()}, {"template_id", "led_indicator"},
                                       {"position_x", 180}, {"position_y", 30}});
  std::set<std::string> placed;
  for (const json& row : applied["components_placed"]) placed.insert(row["reference"].get<std::string>());
  std::map<std::string, std::string> planned;  // "<uuid> <path>" -> designator
  for (const fs::path& sheet : {amp, root}) {
    SCOPED_TRACE(sheet.filename().string());
    json dry = tools_.ok("annotate_schematic", {{"schematic", sheet.string()}, {"dry_run", true}});
    json done = tools_.ok("annotate_schematic", {{"schematic", sheet.string()}});
    EXPECT_EQ(done["assigned"], dry["assigned"]);
    EXPECT_EQ(done["outcome"]["status"], "complete") << done.dump();
    for (const json& a : done["assigned"]) {
      const std::string key = a["uuid"].get<std::string>() + " " + a["path"].get<std::string>();
      EXPECT_TRUE(planned.emplace(key, a["to"].get<std::string>()).second) << "planned twice: " << key;
    }
    json again = tools_.ok("annotate_schematic", {{"schematic", sheet.string()}, {"resolve_duplicates", true}, {"dry_run", true}});
    EXPECT_EQ(again["assigned"], json::array()) << again.dump();
  }
  EXPECT_EQ(planned.size(), 2u) << "the C in each use; the template's parts came numbered";
  auto netlist = kit::netlist(kicad, root);
  ASSERT_TRUE(netlist) << netlist.error();
  const std::set<std::string> refs = kicad_references(*netlist);
  for (const auto& [use, designator] : planned) EXPECT_TRUE(refs.contains(designator)) << use << " " << designator;
  for (const std::string& reference : placed) EXPECT_TRUE(refs.contains(reference)) << reference;
  EXPECT_EQ(kit::load_problem(kicad, root), std::nullopt);
  for (const fs::path& f : {root, amp}) {
    const std::string text = read_text(f);
    EXPECT_EQ(text.find("(instances"), std::string::npos) << f;
    EXPECT_EQ(text.find("(hide yes)"), std::string::npos) << f;
    EXPECT_NE(text.find("(version 20211123)"), std::string::npos) << f;
  }
}

// The tools that write into a sheet, one after another on one copy of the
// KiCad 6 hierarchy: KiCad loads what they leave, reads the parts they
// placed, and its netlist lists no designator twice.
TEST_P(OlderFormatEdits, KicadSixSheetsAfterEveryWriterLoad) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = copy(kKicad6, "writers");
  const std::string root = (folder / "kicad6_hier.kicad_sch").string(), amp = (folder / "amp.kicad_sch").string();
  const std::vector<std::pair<const char*, json>> steps = {
      {"add_schematic_component", {{"schematic", amp}, {"lib_id", "Device:C"}, {"x", 50.8}, {"y", 50.8}}},
      {"add_power_symbol", {{"schematic", root}, {"power_net", "GND"}, {"x", 101.6}, {"y", 106.68}}},
      {"batch_place_components", {{"schematic", root}, {"components", {{{"lib_id", "Device:R"}, {"x", 30.48}, {"y", 30.48}}}}}},
      {"apply_template", {{"schematic", root}, {"template_id", "led_indicator"}, {"position_x", 180}, {"position_y", 30}}},
      {"add_schematic_net_label", {{"schematic", root}, {"net", "GLOB1"}, {"x", 76.2}, {"y", 60.96}, {"label_type", "global_label"}}},
      {"add_schematic_text", {{"schematic", root}, {"text", "note"}, {"x", 120}, {"y", 120}}},
      {"edit_schematic_component",
       {{"schematic", root}, {"reference", "R1"}, {"fields", {{"MPN", "RC0805"}}}, {"field_placements", {{"Value", {{"hide", true}}}}}}},
      {"update_symbols_from_library", {{"schematic", root}}},
      {"connect_to_net", {{"schematic", root}, {"reference", "R1"}, {"pin_number", "2"}, {"net", "NET_A"}}},
      {"annotate_schematic", {{"schematic", amp}}},
      {"annotate_schematic", {{"schematic", root}}},
  };
  for (const auto& [tool, args] : steps) tools_.ok(tool, args);
  EXPECT_EQ(kit::load_problem(kicad, folder / "kicad6_hier.kicad_sch"), std::nullopt);
  auto netlist = kit::netlist(kicad, folder / "kicad6_hier.kicad_sch");
  ASSERT_TRUE(netlist) << netlist.error();
  (void)kicad_references(*netlist);
  EXPECT_EQ(netlist->components.size(), 4u + 2u + 1u + 2u) << "the C in each use, an R, the template's LED and R";
  ASSERT_TRUE(netlist->component("R1"));
  EXPECT_EQ(netlist->component("R1")->fields.count("MPN"), 1u);
}

// The KiCad 6 sheet's R with its Reference field cleared to "R?", the root's
// table still giving it R2 and R3: edits asked by those designators change
// the part KiCad reads under them, and a rename of one use onto the other's
// designator is refused, so KiCad lists each designator once.
TEST_P(OlderFormatEdits, KicadSixPartsAreEditedByTheDesignatorsKicadReads) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = copy(kKicad6, "field cleared");
  const fs::path root = folder / "kicad6_hier.kicad_sch", amp = folder / "amp.kicad_sch";
  std::string amp_text = read_text(amp);
  amp_text.replace(amp_text.find("(property \"Reference\" \"R2\""), 26, "(property \"Reference\" \"R?\"");
  tolvane::test::write_text(amp, amp_text);
  tools_.ok("edit_schematic_component", {{"schematic", amp.string()}, {"reference", "R2"}, {"value", "1k"}});
  tools_.ok("move_schematic_component", {{"schematic", amp.string()}, {"reference", "R3"}, {"x", 88.9}, {"y", 101.6}});
  tools_.ok("edit_schematic_component", {{"schematic", amp.string()}, {"reference", "R3"}, {"new_reference", "R9"}});
  const json onto_other = {{"schematic", amp.string()}, {"reference", "R9"}, {"new_reference", "R2"}};
  CallToolResult twice = tools_.call("edit_schematic_component", onto_other);
  EXPECT_TRUE(twice.is_error) << *twice.first_text();
  EXPECT_EQ(kit::load_problem(kicad, root), std::nullopt);
  auto netlist = kit::netlist(kicad, root);
  ASSERT_TRUE(netlist) << netlist.error();
  (void)kicad_references(*netlist, false);
  ASSERT_TRUE(netlist->component("R2") && netlist->component("R9"));
  EXPECT_EQ(netlist->component("R2")->value, "1k");
  EXPECT_EQ(netlist->component("R9")->value, "1k");
  EXPECT_EQ(netlist->component("R9")->sheet_path, "/amp2/");
  EXPECT_FALSE(netlist->component("R3"));
}

// The KiCad 6 root's R with its Reference field cleared to "R?", the root's
// table still giving it R1, which KiCad reads: every tool that takes a
// reference reaches the part by R1, and what a tool wrote is what KiCad then
// reads; "R?", which KiCad reads for no part, finds nothing, and the answer
// names R1 rather than a part or a net KiCad does not have. A check of every
// part names the part R1 too.
TEST_P(OlderFormatEdits, EveryToolTakesTheDesignatorsKicadReads) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  using Check = std::function<void(const kit::Netlist&, const json&)>;
  struct Case {
    const char* tool;
    json args;  // on the root; "R1" stands for the reference asked
    Check check;
  };
  const auto pin_net = [](const kit::Netlist& n, const std::string& pin) {
    const auto nets = n.pin_net();
    auto it = nets.find(pin);
    return it == nets.end() ? std::string() : it->second;
  };
  const Check moved = [&](const kit::Netlist& n, const json&) {
    ASSERT_TRUE(n.component("R1"));
    EXPECT_NE(pin_net(n, "R1.1"), "/VIN");
  };
  const Check gone = [](const kit::Netlist& n, const json&) { EXPECT_FALSE(n.component("R1")); };
  const Check read = [&](const kit::Netlist& n, const json& answer) {
    ASSERT_TRUE(n.component("R1"));
    EXPECT_EQ(pin_net(n, "R1.1"), "/VIN");
    EXPECT_EQ(answer.dump().find("R?"), std::string::npos) << answer.dump();
  };
  const std::vector<Case> cases = {
      {"edit_schematic_component", {{"reference", "R1"}, {"value", "22k"}},
       [](const kit::Netlist& n, const json&) {
         ASSERT_TRUE(n.component("R1"));
         EXPECT_EQ(n.component("R1")->value, "22k");
       }},
      {"batch_edit_schematic_components", {{"edits", {{{"reference", "R1"}, {"value", "47k"}}}}},
       [](const kit::Netlist& n, const json&) {
         ASSERT_TRUE(n.component("R1"));
         EXPECT_EQ(n.component("R1")->value, "47k");
       }},
      {"add_component_annotation", {{"reference", "R1"}, {"key", "MPN"}, {"value", "RC0805"}},
       [](const kit::Netlist& n, const json&) {
         ASSERT_TRUE(n.component("R1"));
         EXPECT_EQ(n.component("R1")->fields.count("MPN") ? n.component("R1")->fields.at("MPN") : "", "RC0805");
       }},
      {"group_components", {{"references", {"R1"}}, {"group_name", "input"}},
       [](const kit::Netlist& n, const json&) {
         ASSERT_TRUE(n.component("R1"));
         EXPECT_EQ(n.component("R1")->fields.count("Group") ? n.component("R1")->fields.at("Group") : "", "input");
       }},
      {"replace_component", {{"reference", "R1"}, {"new_lib_id", "Device:R_Small"}},
       [](const kit::Netlist& n, const json&) {
         ASSERT_TRUE(n.component("R1"));
         EXPECT_EQ(n.component("R1")->part, "R_Small");
       }},
      {"connect_to_net", {{"reference", "R1"}, {"pin_number", "2"}, {"net", "MID"}},
       [&](const kit::Netlist& n, const json&) { EXPECT_EQ(pin_net(n, "R1.2"), "/MID"); }},
      {"batch_connect_to_net", {{"net_name", "MID"}, {"pins", {{{"reference", "R1"}, {"pin_number", "2"}}}}},
       [&](const kit::Netlist& n, const json&) { EXPECT_EQ(pin_net(n, "R1.2"), "/MID"); }},
      {"connect_pins_to_bus", {{"bus_x", 88.9}, {"connections", {{{"reference", "R1"}, {"pin_number", "2"}, {"net", "MID"}}}}},
       [&](const kit::Netlist& n, const json&) { EXPECT_EQ(pin_net(n, "R1.2"), "/MID"); }},
      {"move_schematic_component", {{"reference", "R1"}, {"x", 60.96}, {"y", 127}}, moved},
      {"rotate_schematic_component", {{"reference", "R1"}, {"rotation", 90}}, moved},
      {"bulk_move_schematic_components", {{"references", {"R1"}}, {"dx", 25.4}, {"dy", 25.4}}, moved},
      {"delete_schematic_component", {{"reference", "R1"}}, gone},
      {"batch_delete_schematic_components", {{"references", {"R1"}}}, gone},
      {"update_symbols_from_library", {{"references", {"R1"}}, {"dry_run", true}}, read},
      {"reset_schematic_field_positions", {{"references", {"R1"}}, {"dry_run", true}}, read},
      {"get_schematic_component", {{"reference", "R1"}}, read},
      {"get_schematic_pin_locations", {{"reference", "R1"}}, read},
      {"batch_get_schematic_pin_locations", {{"references", {"R1"}}}, read},
      {"validate_component_connections", {{"references", {"R1"}}}, read},
      {"get_component_nets", {{"reference", "R1"}}, read},
      {"get_connected_items", {{"reference", "R1"}}, read},
      {"get_pin_connections", {{"reference", "R1"}, {"pin_number", "1"}}, read},
      {"get_pin_net_name", {{"reference", "R1"}, {"pin_number", "1"}},
       [&](const kit::Netlist& n, const json& answer) {
         EXPECT_EQ(answer.value("net_name", answer.value("net", "")), pin_net(n, "R1.1")) << answer.dump();
       }},
  };
  kicad_tools::ToolRig rig(kicad, {"sch_components", "sch_batch", "sch_wiring", "sch_analysis", "sch_bus"});
  int copies = 0;
  for (const Case& c : cases) {
    for (const char* asked : {"R1", "R?"}) {
      SCOPED_TRACE(std::string(c.tool) + " by " + asked);
      const fs::path folder = copy(kKicad6, "cleared " + std::to_string(copies++));
      const fs::path root = folder / "kicad6_hier.kicad_sch";
      std::string root_text = read_text(root);
      root_text.replace(root_text.find("(property \"Reference\" \"R1\""), 26, "(property \"Reference\" \"R?\"");
      tolvane::test::write_text(root, root_text);
      json args = json::parse(std::regex_replace(c.args.dump(), std::regex("\"R1\""), "\"" + std::string(asked) + "\""));
      args["schematic"] = root.string();
      CallToolResult r = rig.call(c.tool, args);
      const std::string answer = *r.first_text();
      const json body = json::parse(answer, nullptr, false);
      const auto listed = [&](const char* key) {
        return body.is_object() && body.contains(key) && body[key].is_array() && !body[key].empty();
      };
      // The batch reads answer each part in its row.
      const bool row_refused = listed("components") && body["components"][0].contains("error");
      const bool refused = r.is_error || listed("errors") || listed("not_found") || row_refused;
      if (std::string(asked) == "R1") {
        EXPECT_FALSE(refused) << answer;
        EXPECT_EQ(answer.find("not found"), std::string::npos) << answer;
        auto netlist = kit::netlist(kicad, root);
        ASSERT_TRUE(netlist) << netlist.error();
        c.check(*netlist, body.is_discarded() ? json(answer) : body);
      } else {
        EXPECT_TRUE(refused) << answer;
        EXPECT_NE(answer.find("R1"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("R?-"), std::string::npos) << answer;
        EXPECT_EQ(read_text(root), root_text);
      }
    }
  }

  // The sheet's check of every part names R1's open pins as KiCad does.
  const fs::path folder = copy(kKicad6, "cleared, open");
  const fs::path root = folder / "kicad6_hier.kicad_sch";
  std::string root_text = read_text(root);
  root_text.replace(root_text.find("(property \"Reference\" \"R1\""), 26, "(property \"Reference\" \"R?\"");
  tolvane::test::write_text(root, root_text);
  rig.ok("bulk_move_schematic_components",
         {{"schematic", root.string()}, {"references", {"R1"}}, {"dx", -25.4}, {"dy", 0}});
  auto netlist = kit::netlist(kicad, root);
  ASSERT_TRUE(netlist) << netlist.error();
  EXPECT_TRUE(pin_net(*netlist, "R1.1").starts_with("unconnected-(R1-")) << pin_net(*netlist, "R1.1");
  json open = rig.ok("validate_component_connections", {{"schematic", root.string()}});
  std::set<std::string> named;
  for (const json& pin : open["unconnected_pins"]) named.insert(pin["reference"].get<std::string>());
  EXPECT_EQ(named, (std::set<std::string>{"R1"})) << open.dump();
}

// A KiCad 9 sheet used twice whose R shows R203 in one use and R303 in the
// other, and two unannotated resistors on a sheet of their own: a rename of
// one use onto the other's designator, a part placed on the root under a
// designator the sheet shows, a part placed or renamed under an empty one, and
// a wire between "the" R?'s two pins are refused, and KiCad's netlist lists no
// designator twice.
TEST_P(OlderFormatEdits, ADesignatorStandsOnceInTheDesign) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = copy(fs::path(TOLVANE_TEST_FIXTURES) / "unannotated_parts" / "reused", "held once");
  const fs::path root = folder / "two.kicad_sch", sub = folder / "sub.kicad_sch";
  std::string sub_text = read_text(sub);
  for (const auto& [path, reference] : {std::pair{std::string("b1\" (reference \"R?\")"), "b1\" (reference \"R203\")"},
                                        std::pair{std::string("b2\" (reference \"R?\")"), "b2\" (reference \"R303\")"}})
    sub_text.replace(sub_text.find(path), path.size(), reference);
  sub_text.replace(sub_text.find("(property \"Reference\" \"R?\""), 26, "(property \"Reference\" \"R203\"");
  tolvane::test::write_text(sub, sub_text);
  std::vector<fs::path> watched = {root, sub};
  const auto texts_of = [&] {
    std::string all;
    for (const fs::path& f : watched) all += read_text(f);
    return all;
  };
  const auto refused = [&](const char* tool, const json& args, const char* why) {
    const std::string before = texts_of();
    CallToolResult r = tools_.call(tool, args);
    EXPECT_TRUE(r.is_error) << tool << " " << *r.first_text();
    EXPECT_NE(r.first_text()->find(why), std::string::npos) << *r.first_text();
    EXPECT_EQ(texts_of(), before) << tool;
  };
  refused("edit_schematic_component", {{"schematic", sub.string()}, {"reference", "R203"}, {"new_reference", "R303"}},
          "'R303' already names a part in");
  refused("add_schematic_component",
          {{"schematic", root.string()}, {"lib_id", "Device:R"}, {"reference", "R303"}, {"x", 101.6}, {"y", 50.8}},
          "'R303' already names a part in");
  refused("add_schematic_component",
          {{"schematic", root.string()}, {"lib_id", "Device:R"}, {"reference", ""}, {"x", 101.6}, {"y", 50.8}},
          "Argument 'reference' is invalid: must not be empty");
  refused("edit_schematic_component", {{"schematic", sub.string()}, {"reference", "R203"}, {"new_reference", " "}},
          "Argument 'new_reference' is invalid: must not be empty");
  auto netlist = kit::netlist(kicad, root);
  ASSERT_TRUE(netlist) << netlist.error();
  const std::set<std::string> refs = kicad_references(*netlist, false);
  EXPECT_EQ(refs, (std::set<std::string>{"R203", "R303"}));

  const fs::path alone = copy(fs::path(TOLVANE_TEST_FIXTURES) / "unannotated_parts" / "alone", "two R?");
  const fs::path sheet = alone / "unann.kicad_sch";
  watched = {sheet};
  refused("connect_pins", {{"schematic", sheet.string()}, {"ref1", "R?"}, {"pin1", "1"}, {"ref2", "R?"}, {"pin2", "2"}},
          "more than one schematic item identifies the target");
  auto wired = kit::netlist(kicad, sheet);
  ASSERT_TRUE(wired) << wired.error();
  for (const kit::NetlistNet& net : wired->nets) {
    std::set<std::string> tags;
    for (const kit::NetlistNode& n : net.nodes) EXPECT_TRUE(tags.insert(n.ref + "." + n.pin).second) << net.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, OlderFormatEdits, TOLVANE_KICAD_VERSIONS);

}  // namespace
