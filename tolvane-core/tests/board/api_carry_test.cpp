// The scan of footprint data that KiCad's IPC API cannot carry.
#include <gtest/gtest.h>

#include "tolvane_core/board/api_carry.hpp"

namespace tolvane::core {
namespace {

using Phrases = std::vector<std::string>;

// Holds odd shapes the scan must cope with: a class with no name and one holding only a nested
// list add no component class, while the bare B counts like the quoted A. The second footprint has
// no uuid, and the text item merely has the word footprint as its string, so neither gets an
// entry.
constexpr const char* kBoard = R"((kicad_pcb
	(version 20241229)
	(net 0 "")
	(footprint "L:Full"
		(uuid "u-full")
		(component_classes
			(class "A")
			(class)
			(class (nested))
			(class B)
		)
		(variant "v1")
		(group "" (members "x"))
		(point (at 0 0))
		(point (at 1 0))
		(pad "1" smd rect (property pad_prop_heatsink))
		(pad "2" smd rect (net 1 "x"))
	)
	(footprint "L:NoUuid"
		(property "Reference" "R1")
	)
	(footprint "L:Plain"
		(uuid u-plain)
		(pad "1" smd rect)
	)
	(gr_text "footprint" (uuid "u-text"))
)
)";

TEST(ApiCarry, ScansEachFootprintOnce) {
  ApiCarryScan scan = scan_api_carry_data(kBoard);
  ASSERT_EQ(scan.size(), 2u);
  ASSERT_TRUE(scan.contains("u-full"));
  ASSERT_TRUE(scan.contains("u-plain"));
  const FootprintCarryData& full = scan.at("u-full");
  EXPECT_EQ(full.component_classes, (Phrases{"A", "B"}));
  EXPECT_EQ(full.variant_count, 1u);
  EXPECT_EQ(full.group_count, 1u);
  EXPECT_EQ(full.point_count, 2u);
  EXPECT_EQ(full.pads_with_property, 1u);
  EXPECT_TRUE(full.text.starts_with("(footprint \"L:Full\""));
  EXPECT_TRUE(full.text.ends_with("(net 1 \"x\"))\n\t)"));

  EXPECT_EQ(api_carry_loss_phrase(full, false, true),
            (Phrases{"its component class (A, B)", "its per-variant settings", "the groups inside it", "its points",
                     "its pads' fabrication properties"}));
  // The two flags decide what is reported: with both false the groups, points and pad properties
  // drop out, with both true the variants, points and pad properties do. The component class stays
  // in all three calls.
  EXPECT_EQ(api_carry_loss_phrase(full, false, false), (Phrases{"its component class (A, B)", "its per-variant settings"}));
  EXPECT_EQ(api_carry_loss_phrase(full, true, true), (Phrases{"its component class (A, B)", "the groups inside it"}));
  EXPECT_TRUE(api_carry_loss_phrase(scan.at("u-plain"), false, true).empty());
}

TEST(ApiCarry, ALaterFootprintWithTheSameUuidWins) {
  ApiCarryScan scan =
      scan_api_carry_data("(kicad_pcb (footprint \"a\" (uuid \"same\")) (footprint \"b\" (uuid \"same\") (group g)))");
  // Entries are keyed by uuid, so the second footprint replaces the first. The group count of 1
  // proves it, since the first has no group.
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_EQ(scan.at("same").group_count, 1u);
  EXPECT_TRUE(scan_api_carry_data("not a board").empty());
}

}  // namespace
}  // namespace tolvane::core
