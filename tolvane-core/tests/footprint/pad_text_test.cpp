// The pad text operations: setting, replacing and removing one kind of pad
// child, the two pad property readers, the property warnings and the token
// scanner.
#include <gtest/gtest.h>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/footprint/pad_properties.hpp"
#include "tolvane_core/footprint/pad_text.hpp"
#include "tolvane_core/kicad/chosen_kicad.hpp"

using namespace tolvane::core::footprint;

namespace {

// Every child stands on its own line behind two tabs, so the expected texts below also show what
// happens to the white space around an edit.
const std::string kPad =
    "(pad \"1\" smd rect\n\t\t(at 0 0)\n\t\t(size 1 1)\n\t\t(layers \"F.Cu\")\n\t\t(uuid \"u\")\n\t)";

TEST(PadText, RewritePadItem) {
  // The pad holds the same child twice, the second one behind a line break and a tab, to show how
  // duplicates and their leading white space are treated.
  const std::string two = "(pad \"1\" smd rect (at 0 0) (zone_connect 0) (size 1 1)\n\t(zone_connect 2) (uuid \"u\"))";
  // The new text takes the place of the first zone_connect and the second is dropped together with
  // the white space before it, which leaves a single space before uuid. The uuid anchor is not
  // used, since there was a child to replace.
  EXPECT_EQ(rewrite_pad_item(two, "zone_connect", "(zone_connect 2)", {"uuid"}),
            "(pad \"1\" smd rect (at 0 0) (zone_connect 2) (size 1 1) (uuid \"u\"))");
  // With nullopt both duplicates go; removing just the first would leave the second in force.
  EXPECT_EQ(rewrite_pad_item(two, "zone_connect", std::nullopt, {}),
            "(pad \"1\" smd rect (at 0 0) (size 1 1) (uuid \"u\"))");
  // Removing a child that is not there must return the text unchanged, byte for byte.
  EXPECT_EQ(rewrite_pad_item(kPad, "zone_connect", std::nullopt, {"uuid"}), kPad);
  // The last argument lists the children the new one must stand before. The pad has no
  // thermal_gap, so uuid is the anchor, and the new child copies its line break and tabs.
  EXPECT_EQ(rewrite_pad_item(kPad, "zone_connect", "(zone_connect 1)", {"thermal_gap", "uuid"}),
            "(pad \"1\" smd rect\n\t\t(at 0 0)\n\t\t(size 1 1)\n\t\t(layers \"F.Cu\")\n\t\t(zone_connect 1)\n\t\t(uuid "
            "\"u\")\n\t)");
  // No listed child: after the last one, on its layout.
  EXPECT_EQ(rewrite_pad_item(kPad, "zone_connect", "(zone_connect 1)", {"teardrops"}),
            "(pad \"1\" smd rect\n\t\t(at 0 0)\n\t\t(size 1 1)\n\t\t(layers \"F.Cu\")\n\t\t(uuid \"u\")\n\t\t(zone_connect "
            "1)\n\t)");
  // A pad without children offers no layout to copy, so a single space is put before the new
  // child.
  EXPECT_EQ(rewrite_pad_item("(pad \"1\" smd rect)", "zone_connect", "(zone_connect 1)", {}),
            "(pad \"1\" smd rect (zone_connect 1))");
  // Both listed children are present and the new one goes after size, the later of the two, not
  // straight after at.
  EXPECT_EQ(insert_pad_child_after(kPad, "(drill 1)", {"at", "size"}),
            "(pad \"1\" smd rect\n\t\t(at 0 0)\n\t\t(size 1 1)\n\t\t(drill 1)\n\t\t(layers \"F.Cu\")\n\t\t(uuid \"u\")\n\t)");
  // Unlike rewrite_pad_item, which falls back to the end of the pad, this insert leaves the text
  // alone when no listed child is found.
  EXPECT_EQ(insert_pad_child_after(kPad, "(drill 1)", {"drill"}), kPad);
}

TEST(PadText, ZoneConnectAndFabricationProperty) {
  struct Zone {
    const char* pad;
    ZoneConnectMode mode;
  };
  // Inherited means that the child is absent; a zone_connect without a value is Other. With two
  // children the first decides, so 1 followed by 2 is Thermal. The value is matched as text, which
  // is why 02 is Other and not Solid.
  for (const Zone& z : std::vector<Zone>{{"(pad 1 smd rect (at 0 0))", ZoneConnectMode::Inherited},
                                         {"(pad 1 smd rect (zone_connect 0))", ZoneConnectMode::None},
                                         {"(pad 1 smd rect (zone_connect 1) (zone_connect 2))", ZoneConnectMode::Thermal},
                                         {"(pad 1 smd rect (zone_connect 2))", ZoneConnectMode::Solid},
                                         {"(pad 1 smd rect (zone_connect 3))", ZoneConnectMode::Other},
                                         {"(pad 1 smd rect (zone_connect 02))", ZoneConnectMode::Other},
                                         {"(pad 1 smd rect (zone_connect))", ZoneConnectMode::Other}}) {
    EXPECT_EQ(read_pad_zone_connect(z.pad), z.mode) << z.pad;
  }
  // Of two known properties the later one wins, so heatsink followed by bga reads as bga.
  EXPECT_EQ(read_pad_fabrication_property("(pad 1 smd rect (property pad_prop_heatsink) (property pad_prop_bga))"),
            "bga");
  // An unknown property is passed over and does not clear the known one before it. When nothing
  // known is left, as in the next check, the answer is "none".
  EXPECT_EQ(read_pad_fabrication_property("(pad 1 smd rect (property pad_prop_bga) (property pad_prop_future))"),
            "bga");
  EXPECT_EQ(read_pad_fabrication_property("(pad 1 smd rect (property pad_prop_future))"), "none");
  EXPECT_EQ(pad_property_token("castellated"), "pad_prop_castellated");
  // "none" is what the reader answers for a pad without a known property, not a token that can be
  // written, so it maps to nothing, just like an unknown name.
  EXPECT_EQ(pad_property_token("none"), std::nullopt);
  EXPECT_EQ(pad_property_token("bogus"), std::nullopt);
}

TEST(PadText, PropertyWarnings) {
  struct Warning {
    const char* name;
    const char* type;
    bool round;
    std::optional<std::string_view> text;
  };
  // Two pressfit rows differ in the round flag alone: a plated pad warns when its hole is not
  // round and is accepted when it is. The heatsink rows differ in the pad type alone, and just the
  // unplated one warns.
  for (const Warning& w : std::vector<Warning>{
           {"castellated", "smd", false, "('castellated' pads are normally PTH)"},
           {"pressfit", "thru_hole", false, "('press-fit' pads are normally PTH with round holes)"},
           {"pressfit", "thru_hole", true, std::nullopt},
           {"heatsink", "thru_hole", true, std::nullopt},
           {"heatsink", "np_thru_hole", true, "('heatsink' pads are normally plated)"},
           {"bga", "thru_hole", true, "('BGA' property is for SMD pads)"},
           {"fiducial_loc", "np_thru_hole", false, "('fiducial' pads are normally plated)"},
           {"mechanical", "np_thru_hole", true, "('mechanical' pads are normally PTH)"},
           {"none", "np_thru_hole", false, std::nullopt}}) {
    EXPECT_EQ(pad_property_warnings(w.name, w.type, w.round), w.text) << w.name << " " << w.type;
  }
}

TEST(PadText, SkipToToken) {
  const std::string quoted = "  \"a\\\"b\" x";
  // The arguments are the text, the end of the search and its start. The answer is a half-open
  // range that includes the quotes: here it runs from 2 to 8, because the escaped quote at 5 does
  // not close the string.
  auto token = skip_to_sexp_token(quoted, quoted.size(), 0);
  ASSERT_TRUE(token);
  EXPECT_EQ(quoted.substr(token->begin, token->end - token->begin), "\"a\\\"b\"");
  // A closing bracket where a token should start means that the list has no more tokens; a string
  // that is never closed gives no token either.
  EXPECT_EQ(skip_to_sexp_token("  )", 3, 0), std::nullopt);
  EXPECT_EQ(skip_to_sexp_token("  \"open", 7, 0), std::nullopt);
  // A bare token ends at "(" as well as at ")" and white space.
  const std::string bare = " rect(at 0 0)";
  auto atom = skip_to_sexp_token(bare, bare.size(), 0);
  ASSERT_TRUE(atom);
  EXPECT_EQ(bare.substr(atom->begin, atom->end - atom->begin), "rect");
}

// The KiCad served judges: KiCad 9 drops pressfit, KiCad 10 keeps it, and
// with no KiCad found new files are KiCad 9's.
TEST(PadProperties, APropertyTheKicadServedDropsIsRefusedNamingIt) {
  using tolvane::core::ChosenKicad;
  // An empty major stands for no KiCad found, and the version text is then empty too.
  struct Case {
    std::optional<int> major;
    const char* text;
    const char* name;
    const char* refused;  // a part of the refusal; none: taken
  } cases[] = {
      {9, "9.0.8", "pressfit", "KiCad 9.0.8, the KiCad tolvane serves, drops the fabrication property 'pressfit'"},
      {9, "9.0.8", "castellated", nullptr},
      {10, "10.0.7", "pressfit", nullptr},
      {std::nullopt, "", "pressfit", "No KiCad was found, so files are written for KiCad 9, which drops"},
      {9, "9.0.8", "none", nullptr},
  };
  for (const auto& c : cases) {
    ChosenKicad kicad;
    kicad.major = c.major;
    kicad.version_text = c.text;
    // The choice is global state that fabrication_property_kept reads, so it has to be set before
    // the call in every round.
    tolvane::core::set_chosen_kicad_for_testing(kicad);
    auto kept = fabrication_property_kept(c.name);
    // The negation turns kept into "was refused", so one check covers both the rows that expect a
    // refusal and those that expect the property to be taken.
    ASSERT_EQ(!kept, c.refused != nullptr) << c.text << " " << c.name;
    if (kept) continue;
    // refusal_of gives a pointer, which is null for an error that is not a refusal; the check must
    // come before the next line dereferences it.
    ASSERT_NE(tolvane::core::refusal_of(kept.error()), nullptr);
    const std::string text = *tolvane::core::refusal_answer(*tolvane::core::refusal_of(kept.error())).first_text();
    EXPECT_NE(text.find(c.refused), std::string::npos) << text;
    // The answer also carries the version as a JSON field. Without a KiCad there is no version
    // text, so the field must name the fallback "9" and not be empty.
    EXPECT_NE(text.find("\"kicad_version\":\"" + std::string(c.major ? c.text : "9") + "\""), std::string::npos) << text;
  }
  // The last row leaves KiCad 9.0.8 chosen, and later tests in the same process would see it
  // without this reset.
  tolvane::core::set_chosen_kicad_for_testing(tolvane::core::ChosenKicad{});  // the unit tests' own: none found
}

}  // namespace
