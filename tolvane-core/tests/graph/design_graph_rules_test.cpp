// The design-graph toolset's paged tables, reference texts and shared rules,
// as tables of inputs and answers.
#include <gtest/gtest.h>

#include "tolvane_core/graph/board_facts.hpp"
#include "tolvane_core/graph/frame.hpp"
#include "tolvane_core/graph/rules.hpp"

using namespace tolvane::core;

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

// ---- reference texts ----

TEST(DesignGraphRules, ReferenceRangesText) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"R3", "R1", "C1", "R2", "R5"}, "C1,R1-R3,R5"},
      {{"R1", "R2"}, "R1,R2"},
      {{"R9", "R11", "R10"}, "R9-R11"},
      {{"R1", "R1", "R2"}, "R1,R1,R2"},
      {{"R01", "R02", "R03"}, "R01,R02,R03"},
      {{"1", "2", "3"}, "1,2,3"},
      {{"R1", "r2", "R3"}, "R1,R3,r2"},
      {{"r1", "R9"}, "R9,r1"},
      {{"R10A", "R10", "R2"}, "R2,R10,R10A"},
      {{"R4294967294", "R4294967295", "R4294967296"}, "R4294967294,R4294967295,R4294967296"},
      {{"U1"}, "U1"},
      {{}, ""},
  };
  for (const auto& [refs, text] : cases) EXPECT_EQ(reference_ranges_text(refs), text);
}

TEST(DesignGraphRules, ReferencePrefixAndSplit) {
  const std::vector<std::pair<std::string, std::string>> prefixes = {
      {"R12", "R"}, {"IC3", "IC"}, {"SW1A", "SW"}, {"u7", "u"}, {"#PWR01", ""}, {"1R", ""}, {"", ""}, {"\xC3\x84" "1", ""}};
  for (const auto& [ref, prefix] : prefixes) EXPECT_EQ(reference_prefix(ref), prefix) << ref;

  auto split = split_reference("R12");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->prefix, "R");
  EXPECT_EQ(split->number, 12u);
  EXPECT_EQ(split_reference("R0")->number, 0u);
  EXPECT_EQ(split_reference("R4294967295")->number, 4294967295u);
  for (const char* bad : {"R012", "R+12", "R1A", "R", "12", "R4294967296", "R99999999999"})
    EXPECT_FALSE(split_reference(bad)) << bad;

  EXPECT_TRUE(natural_reference_less("R2", "R10"));
  EXPECT_TRUE(natural_reference_less("R10", "R10A"));
  EXPECT_TRUE(natural_reference_less("C9", "R1"));
  EXPECT_FALSE(natural_reference_less("R1", "R1"));
}

TEST(DesignGraphRules, DrcNotesAndBoardLookUps) {
  EXPECT_EQ(drc_missing_section_note({}), std::vector<std::string>{});
  EXPECT_EQ(drc_missing_section_note({"unconnected_items", "schematic_parity"}),
            (std::vector<std::string>{"drc: this kicad-cli didn't report unconnected_items",
                                      "drc: this kicad-cli didn't report schematic_parity"}));
  BoardFacts facts;
  EXPECT_FALSE(board_has_net(facts, ""));
  facts.nets["A{slash}B"];
  facts.nets["GND"];
  EXPECT_TRUE(board_has_net(facts, "A/B"));
  EXPECT_FALSE(board_has_net(facts, "A{slash}B"));
  EXPECT_TRUE(board_has_net(facts, "GND"));
  EXPECT_FALSE(board_has_net(facts, "gnd"));
  facts.footprints.push_back(BoardFootprint{.reference = "U1"});
  EXPECT_TRUE(board_has_footprint(facts, "U1"));
  EXPECT_FALSE(board_has_footprint(facts, "u1"));
  EXPECT_FALSE(board_has_footprint(facts, "U"));
}

// ---- field and selection rules ----

TEST(DesignGraphRules, NormalizeFieldName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Manufacturer_Part Number", "manufacturerpartnumber"},
      {"Mfr. P/N", "mfrpn"},
      {"LCSC#", "lcsc#"},
      {"   ", ""},
      {"\xC3\x84-Nr", "\xC3\xA4nr"},                          // Ä-Nr
      {"A\xC2\xA0" "B\xE3\x80\x80" "C\xE2\x80\xAF", "abc"},  // no-break, ideographic, narrow spaces
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},              // each sigma on its own: no final form
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},                      // zero-width space is not white space
  };
  for (const auto& [name, normal] : cases) EXPECT_EQ(normalize_field_name(name), normal) << name;
}

TEST(DesignGraphRules, PartNumberFields) {
  for (const char* name : {"MPN", "P/N", "LCSC", "LCSC Part #", "LCSC Part", "JLCPCB Part", "Mouser No", "DigiKey_PN",
                           "Digi-Key_PN", "MFR PN", "MFR Part Number", "Manufacturer Part Number",
                           "Manufacturer_Part_Number", "Part Number", "Supplier Number", "SKU", "DK", "Farnell #"})
    EXPECT_TRUE(is_part_number_field(name, "C12345")) << name;
  for (const char* name : {"Manufacturer", "MFR", "Supplier", "Supplier PN", "Supplier Part Number", "Vendor PN",
                           "Vendor Part Number", "Part PN", "Value", "Datasheet", "Number", "#", "RS"})
    EXPECT_FALSE(is_part_number_field(name, "C12345")) << name;
  for (const char* value : {"~", "  ", "", " ~ "}) EXPECT_FALSE(is_part_number_field("LCSC Part #", value)) << value;

  EXPECT_FALSE(is_reported_field("Description", "x", {}));
  EXPECT_FALSE(is_reported_field("Footprint", "x", {}));
  EXPECT_TRUE(is_reported_field("description", "x", {}));
  EXPECT_FALSE(is_reported_field("MPN", "x", {"MPN"}));
  EXPECT_FALSE(is_reported_field("Note", " ~", {}));
}

TEST(DesignGraphRules, PartOnSheet) {
  DesignPart p;
  p.sheet_names = "/Power/";
  p.sheetfile = "sub\\power.kicad_sch";
  for (const char* q : {"/Power/", "Power", "power/", "POWER", "power.kicad_sch", "sub\\power.kicad_sch"})
    EXPECT_TRUE(part_on_sheet(p, q)) << q;
  for (const char* q : {"/", "", "Pow", "sub", "/power.kicad_sch"}) EXPECT_FALSE(part_on_sheet(p, q)) << q;
  DesignPart root;
  root.sheet_names = "/";
  EXPECT_TRUE(part_on_sheet(root, "/"));
  EXPECT_TRUE(part_on_sheet(root, ""));
  EXPECT_FALSE(part_on_sheet(root, "board.kicad_sch"));  // no sheet file to compare
  root.sheetfile = "/p/board.kicad_sch";
  EXPECT_TRUE(part_on_sheet(root, "BOARD.kicad_sch"));
}

TEST(DesignGraphRules, PatternsAndNetFilters) {
  for (auto [pattern, yes] : {std::pair{"usb*", true}, {"*dp", true}, {"*d*p*", true}, {"dp*", false}, {"b_d", true},
                              {"*", true}, {"usb_dp", true}, {"x", false}})
    EXPECT_EQ(text_matches_pattern("usb_dp", pattern), yes) << pattern;
  EXPECT_FALSE(text_matches_pattern("a", "a*a"));
  EXPECT_TRUE(text_matches_pattern("aa", "a*a"));

  DesignGraph g;
  auto add_part = [&](std::string ref, std::string sheet, bool dnp) {
    DesignPart p;
    p.reference = std::move(ref);
    p.sheet_names = std::move(sheet);
    p.dnp = dnp;
    p.variants["Lite"].dnp = !dnp;
    g.part_index[p.reference] = g.parts.size();
    g.parts.push_back(std::move(p));
  };
  add_part("U1", "/Power/", false);
  add_part("R1", "/", true);
  auto pin = [](std::string ref, std::string type, bool nc = false) {
    DesignPin p;
    p.reference = std::move(ref);
    p.pin = "1";
    p.pin_type = std::move(type);
    p.no_connect = nc;
    return p;
  };
  DesignNet en;
  en.name = "/Power/LDO_EN";
  en.net_class = "Power, HighCurrent";
  en.nodes = {pin("U1", "input"), pin("R1", "passive"), pin("U1", "passive", true)};
  auto matches = [&](NetFilters f, std::optional<std::string> variant = std::nullopt) {
    return net_matches_filters(en, f, g, variant);
  };
  EXPECT_TRUE(matches({}));
  EXPECT_TRUE(matches({.name_pattern = "*_en"}));
  EXPECT_TRUE(matches({.name_pattern = "ldo"}));
  EXPECT_FALSE(matches({.name_pattern = "LDO"}));  // the caller lowercases the pattern
  en.name = "/Power/LDO_EN2";
  EXPECT_FALSE(matches({.name_pattern = "*_en"}));
  EXPECT_TRUE(matches({.net_class = "highcurrent"}));
  EXPECT_FALSE(matches({.net_class = "High"}));
  EXPECT_TRUE(matches({.pin_type = "no_connect"}));
  EXPECT_TRUE(matches({.pin_type = "input"}));
  EXPECT_FALSE(matches({.pin_type = "passive"}));             // R1 is unfitted; U1's passive pin is no-connect
  EXPECT_TRUE(matches({.pin_type = "passive"}, "Lite"));      // fitted in the variant
  EXPECT_FALSE(matches({.pin_type = "input"}, "Lite"));       // U1 is not
  EXPECT_TRUE(matches({.sheet = "power"}));
  EXPECT_TRUE(matches({.sheet = "/"}));
  EXPECT_FALSE(matches({.sheet = "io"}));
  EXPECT_FALSE(matches({.net_class = "Power", .sheet = "io"}));
  DesignNet classless;
  classless.name = "X";
  EXPECT_FALSE(net_matches_filters(classless, {.net_class = "Default"}, g, std::nullopt));
  EXPECT_FALSE(net_matches_filters(classless, {.sheet = "/"}, g, std::nullopt));

  EXPECT_TRUE(net_name_matches("/Sheet/VCC", "/VCC", "VCC"));
  EXPECT_TRUE(net_name_matches("/A{slash}B", "//A/B", "/A/B"));
  EXPECT_FALSE(net_name_matches("/Sheet/VCC2", "/VCC", "VCC"));
}
