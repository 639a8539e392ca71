// The fields the schematic-to-board update writes onto a footprint message:
// a Datasheet or Description the footprint lacks is made as KiCad makes it
// for a new footprint (hidden, on the Fab layer of its side, at its origin),
// and one it has keeps its own look and takes the text.
#include <gtest/gtest.h>

#include "kiapi/board/types.pb.h"
#include "tolvane_core/footprint/sync/library_items.hpp"

namespace tolvane::core::test {
namespace {

namespace bt = kiapi::board::types;

// Builds a footprint that carries a Value field but no datasheet or description field, so the sync
// code has to create both. The value is stored on the instance and again in its definition. Its
// text sits 1,170,000 nm from the origin in y, so a new field that borrowed the value's position
// would fail the position check.
bt::FootprintInstance footprint_at(std::int64_t x, std::int64_t y, bt::BoardLayer side) {
  bt::FootprintInstance fp;
  fp.mutable_position()->set_x_nm(x);
  fp.mutable_position()->set_y_nm(y);
  fp.mutable_orientation()->set_value_degrees(0);
  fp.set_layer(side);
  auto& value = *fp.mutable_value_field();
  value.set_name("Value");
  value.set_visible(true);
  // The value text takes the Fab layer of its own side: BL_B_Cu gives BL_B_Fab, anything else
  // BL_F_Fab.
  value.mutable_text()->set_layer(side == bt::BL_B_Cu ? bt::BL_B_Fab : bt::BL_F_Fab);
  value.mutable_text()->mutable_text()->set_text("10k");
  value.mutable_text()->mutable_text()->mutable_position()->set_x_nm(x);
  value.mutable_text()->mutable_text()->mutable_position()->set_y_nm(y + 1'170'000);
  // Differs on purpose from the 1,270,000 nm expected of a new field, so a size copied from the
  // value would be noticed.
  value.mutable_text()->mutable_text()->mutable_attributes()->mutable_size()->set_x_nm(1'000'000);
  *fp.mutable_definition()->mutable_value_field() = value;
  return fp;
}

// Compares one created field with the complete set of defaults. The checks are EXPECT, not ASSERT,
// so one run reports each property that is off, labelled with the field's name.
void expect_kicad_default(const bt::Field& field, const std::string& name, const std::string& text, std::int64_t x,
                          std::int64_t y, bt::BoardLayer layer, bool mirrored) {
  EXPECT_EQ(field.name(), name);
  EXPECT_FALSE(field.visible()) << name;
  EXPECT_EQ(field.text().layer(), layer) << name;
  const auto& body = field.text().text();
  EXPECT_EQ(body.text(), text) << name;
  EXPECT_EQ(body.position().x_nm(), x) << name;
  EXPECT_EQ(body.position().y_nm(), y) << name << ": at the footprint's origin, not the value's place";
  EXPECT_EQ(body.attributes().size().x_nm(), 1'270'000) << name;
  EXPECT_EQ(body.attributes().size().y_nm(), 1'270'000) << name;
  EXPECT_EQ(body.attributes().stroke_width().value_nm(), 150'000) << name;
  EXPECT_EQ(body.attributes().mirrored(), mirrored) << name;
}

// Covers both sides, since layer and mirroring depend on them. Each pass builds a fresh footprint;
// reusing the first one would test an existing field instead of a created one.
TEST(SyncFields, AMissingDatasheetOrDescriptionIsKiCadsHiddenFabField) {
  for (const bt::BoardLayer side : {bt::BL_F_Cu, bt::BL_B_Cu}) {
    const bool back = side == bt::BL_B_Cu;
    const bt::BoardLayer fab = back ? bt::BL_B_Fab : bt::BL_F_Fab;
    bt::FootprintInstance fp = footprint_at(5'000'000, 7'000'000, side);
    // The empty datasheet text is deliberate: the field must still be created, with its name and
    // look, and hold "".
    ASSERT_TRUE(footprint::set_datasheet_and_description(fp, "", "Resistor"));
    expect_kicad_default(fp.datasheet_field(), "Datasheet", "", 5'000'000, 7'000'000, fab, back);
    expect_kicad_default(fp.description_field(), "Description", "Resistor", 5'000'000, 7'000'000, fab, back);
    expect_kicad_default(fp.definition().datasheet_field(), "Datasheet", "", 5'000'000, 7'000'000, fab, back);
    EXPECT_EQ(fp.value_field().text().text().text(), "10k") << "the value is left as it was";
  }
}

// The held field departs from the new-field defaults in visibility, layer and text width, so
// rebuilding it instead of changing its text would fail at least one check below.
TEST(SyncFields, ADatasheetTheFootprintHasKeepsItsLookAndTakesTheText) {
  bt::FootprintInstance fp = footprint_at(0, 0, bt::BL_F_Cu);
  auto& held = *fp.mutable_datasheet_field();
  held.set_name("Datasheet");
  held.set_visible(true);
  held.mutable_text()->set_layer(bt::BL_F_SilkS);
  held.mutable_text()->mutable_text()->set_text("old");
  held.mutable_text()->mutable_text()->mutable_attributes()->mutable_size()->set_x_nm(2'000'000);
  *fp.mutable_definition()->mutable_datasheet_field() = held;
  ASSERT_TRUE(footprint::set_datasheet_and_description(fp, "http://d", ""));
  EXPECT_EQ(fp.datasheet_field().text().text().text(), "http://d");
  EXPECT_TRUE(fp.datasheet_field().visible());
  EXPECT_EQ(fp.datasheet_field().text().layer(), bt::BL_F_SilkS);
  EXPECT_EQ(fp.datasheet_field().text().text().attributes().size().x_nm(), 2'000'000);
  // The definition holds its own copy of the field, so it must take the new text too or the two
  // copies would disagree.
  EXPECT_EQ(fp.definition().datasheet_field().text().text().text(), "http://d");
}

}  // namespace
}  // namespace tolvane::core::test
