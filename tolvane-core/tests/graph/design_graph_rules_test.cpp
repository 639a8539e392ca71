// The design graph's reference texts and shared rules, as tables of inputs
// and answers.
#include <gtest/gtest.h>

#include "tolvane_core/graph/board_facts.hpp"
#include "tolvane_core/graph/rules.hpp"

using namespace tolvane::core;

// ---- reference texts ----

TEST(DesignGraphRules, ReferenceRangesText) {
  // A run is joined only from three consecutive numbers on: the first row sorts to C1, R1, R2, R3,
  // R5 and gives R1-R3, while R1,R2 stays a list. A duplicate is kept and breaks the run, as do
  // leading zeros and a missing prefix. 4294967296 is past 32 bits, which leaves two joinable
  // numbers in that row and so no range. Capitals sort before small letters, so R9 comes before
  // r1.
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
  // The prefix is the run of ASCII letters at the front, so SW1A stops at its first digit and a
  // reference opening with # or a digit has none. The last row's two bytes are one non-ASCII
  // letter; its literal is split so that the hex escape can't take in the digit 1.
  const std::vector<std::pair<std::string, std::string>> prefixes = {
      {"R12", "R"}, {"IC3", "IC"}, {"SW1A", "SW"}, {"u7", "u"}, {"#PWR01", ""}, {"1R", ""}, {"", ""}, {"\xC3\x84" "1", ""}};
  for (const auto& [ref, prefix] : prefixes) EXPECT_EQ(reference_prefix(ref), prefix) << ref;

  // Splitting is stricter than taking the prefix: the reference must be letters and then a plain
  // number, with nothing after it.
  auto split = split_reference("R12");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->prefix, "R");
  EXPECT_EQ(split->number, 12u);
  EXPECT_EQ(split_reference("R0")->number, 0u);
  EXPECT_EQ(split_reference("R4294967295")->number, 4294967295u);
  // In turn: leading zero, sign, trailing letter, no number, no prefix, one past the 32-bit limit,
  // and far past it. R0 above shows that a lone zero isn't a leading zero.
  for (const char* bad : {"R012", "R+12", "R1A", "R", "12", "R4294967296", "R99999999999"})
    EXPECT_FALSE(split_reference(bad)) << bad;

  // Numbers compare by value, so 2 comes before 10, and a bare R10 comes before R10A. The last
  // check keeps the order strict, which std::sort needs: nothing is less than itself.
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
  // Subscripting alone adds the key. The stored name keeps KiCad's {slash} escape, but look-ups
  // take the unescaped name, so A/B is found and the escaped spelling isn't.
  facts.nets["A{slash}B"];
  facts.nets["GND"];
  EXPECT_TRUE(board_has_net(facts, "A/B"));
  EXPECT_FALSE(board_has_net(facts, "A{slash}B"));
  EXPECT_TRUE(board_has_net(facts, "GND"));
  EXPECT_FALSE(board_has_net(facts, "gnd"));
  // Footprints match on the whole reference with its case: neither u1 nor the bare U finds U1.
  facts.footprints.push_back(BoardFootprint{.reference = "U1"});
  EXPECT_TRUE(board_has_footprint(facts, "U1"));
  EXPECT_FALSE(board_has_footprint(facts, "u1"));
  EXPECT_FALSE(board_has_footprint(facts, "U"));
}

// ---- field and selection rules ----

TEST(DesignGraphRules, NormalizeFieldName) {
  // Letters are lowercased, and white space, underscores, dots, slashes and hyphens are dropped.
  // The # stays, so LCSC# and LCSC remain different names.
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
  // Acceptance goes by the whole name, not by a word in it: Supplier Number counts, while Supplier
  // PN and Supplier Part Number in the next list don't. A change to the rule has to satisfy both
  // lists.
  for (const char* name : {"MPN", "P/N", "LCSC", "LCSC Part #", "LCSC Part", "JLCPCB Part", "Mouser No", "DigiKey_PN",
                           "Digi-Key_PN", "MFR PN", "MFR Part Number", "Manufacturer Part Number",
                           "Manufacturer_Part_Number", "Part Number", "Supplier Number", "SKU", "DK", "Farnell #"})
    EXPECT_TRUE(is_part_number_field(name, "C12345")) << name;
  for (const char* name : {"Manufacturer", "MFR", "Supplier", "Supplier PN", "Supplier Part Number", "Vendor PN",
                           "Vendor Part Number", "Part PN", "Value", "Datasheet", "Number", "#", "RS"})
    EXPECT_FALSE(is_part_number_field(name, "C12345")) << name;
  // A blank value or a lone tilde, even with spaces round it, means the field isn't filled in, so
  // a good name doesn't help.
  for (const char* value : {"~", "  ", "", " ~ "}) EXPECT_FALSE(is_part_number_field("LCSC Part #", value)) << value;

  // The built-in exclusions are case-sensitive: Description is left out but description is
  // reported. The third argument names further fields to leave out, and an unfilled value drops
  // the field too.
  EXPECT_FALSE(is_reported_field("Description", "x", {}));
  EXPECT_FALSE(is_reported_field("Footprint", "x", {}));
  EXPECT_TRUE(is_reported_field("description", "x", {}));
  EXPECT_FALSE(is_reported_field("MPN", "x", {"MPN"}));
  EXPECT_FALSE(is_reported_field("Note", " ~", {}));
}

TEST(DesignGraphRules, PartOnSheet) {
  // A query may be the sheet path, with or without its outer slashes, the sheet file as stored, or
  // that file's base name after either kind of slash, in any case. Parts of a name such as Pow or
  // the folder sub don't match.
  DesignPart p;
  p.sheet_names = "/Power/";
  p.sheetfile = "sub\\power.kicad_sch";
  for (const char* q : {"/Power/", "Power", "power/", "POWER", "power.kicad_sch", "sub\\power.kicad_sch"})
    EXPECT_TRUE(part_on_sheet(p, q)) << q;
  for (const char* q : {"/", "", "Pow", "sub", "/power.kicad_sch"}) EXPECT_FALSE(part_on_sheet(p, q)) << q;
  DesignPart root;
  root.sheet_names = "/";
  // A slash or an empty query means the root sheet, which is why both were refused for the part on
  // /Power/ above.
  EXPECT_TRUE(part_on_sheet(root, "/"));
  EXPECT_TRUE(part_on_sheet(root, ""));
  EXPECT_FALSE(part_on_sheet(root, "board.kicad_sch"));  // no sheet file to compare
  root.sheetfile = "/p/board.kicad_sch";
  EXPECT_TRUE(part_on_sheet(root, "BOARD.kicad_sch"));
}

TEST(DesignGraphRules, PatternsAndNetFilters) {
  // Without a star the pattern may sit anywhere, so b_d is found inside usb_dp. With a star it is
  // tied to both ends: dp* fails because the text doesn't start with dp.
  for (auto [pattern, yes] : {std::pair{"usb*", true}, {"*dp", true}, {"*d*p*", true}, {"dp*", false}, {"b_d", true},
                              {"*", true}, {"usb_dp", true}, {"x", false}})
    EXPECT_EQ(text_matches_pattern("usb_dp", pattern), yes) << pattern;
  // The text before and after the star can't share a character, so a*a needs at least two letters.
  EXPECT_FALSE(text_matches_pattern("a", "a*a"));
  EXPECT_TRUE(text_matches_pattern("aa", "a*a"));

  DesignGraph g;
  auto add_part = [&](std::string ref, std::string sheet, bool dnp) {
    DesignPart p;
    p.reference = std::move(ref);
    p.sheet_names = std::move(sheet);
    p.dnp = dnp;
    // The Lite variant flips the fitting, so each part is fitted in exactly one of the two: U1 in
    // the base design, R1 in Lite.
    p.variants["Lite"].dnp = !dnp;
    // The index is taken before the push, when the size is still the new part's position, and the
    // reference is read before the part is moved away.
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
  // The net is captured by reference, so the renaming further down reaches the later calls.
  auto matches = [&](NetFilters f, std::optional<std::string> variant = std::nullopt) {
    return net_matches_filters(en, f, g, variant);
  };
  EXPECT_TRUE(matches({}));
  EXPECT_TRUE(matches({.name_pattern = "*_en"}));
  EXPECT_TRUE(matches({.name_pattern = "ldo"}));
  EXPECT_FALSE(matches({.name_pattern = "LDO"}));  // the caller lowercases the pattern
  en.name = "/Power/LDO_EN2";
  EXPECT_FALSE(matches({.name_pattern = "*_en"}));
  // A net's class text is a comma-separated list. Each entry is compared whole and without case,
  // so HighCurrent is found but High isn't.
  EXPECT_TRUE(matches({.net_class = "highcurrent"}));
  EXPECT_FALSE(matches({.net_class = "High"}));
  // No pin here has the type no_connect; the match comes from the flag on U1's second pin.
  EXPECT_TRUE(matches({.pin_type = "no_connect"}));
  EXPECT_TRUE(matches({.pin_type = "input"}));
  EXPECT_FALSE(matches({.pin_type = "passive"}));             // R1 is unfitted; U1's passive pin is no-connect
  EXPECT_TRUE(matches({.pin_type = "passive"}, "Lite"));      // fitted in the variant
  EXPECT_FALSE(matches({.pin_type = "input"}, "Lite"));       // U1 is not
  EXPECT_TRUE(matches({.sheet = "power"}));
  // Only R1 is on the root sheet, and it matches although it is unfitted: unlike the pin type, the
  // sheet filter doesn't ask about fitting.
  EXPECT_TRUE(matches({.sheet = "/"}));
  EXPECT_FALSE(matches({.sheet = "io"}));
  // Filters are joined with and: the class fits, the sheet doesn't.
  EXPECT_FALSE(matches({.net_class = "Power", .sheet = "io"}));
  DesignNet classless;
  classless.name = "X";
  // A net without a class isn't taken to be in Default, and one without pins is on no sheet, not
  // even the root.
  EXPECT_FALSE(net_matches_filters(classless, {.net_class = "Default"}, g, std::nullopt));
  EXPECT_FALSE(net_matches_filters(classless, {.sheet = "/"}, g, std::nullopt));

  // The second argument is tried as an ending, the third as the full name. The net name is
  // unescaped first, so /A{slash}B equals /A/B. The leading slash and the tie to the end keep VCC
  // from matching VCC2.
  EXPECT_TRUE(net_name_matches("/Sheet/VCC", "/VCC", "VCC"));
  EXPECT_TRUE(net_name_matches("/A{slash}B", "//A/B", "/A/B"));
  EXPECT_FALSE(net_name_matches("/Sheet/VCC2", "/VCC", "VCC"));
}
