// A placed footprint's definition items as typed lists, its pad nets, and the
// properties a refresh must preserve.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_ipc_testing/kicad_standin.hpp"
#include "tolvane_core/footprint/refresh/definition_items.hpp"

using namespace tolvane;
using namespace tolvane::core::footprint;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

namespace bt = kiapi::board::types;
namespace names = ipc::message_names;

// An empty id or net leaves that submessage unset, so the pad carries no id at all instead of an
// empty one. PadNetMap.ById relies on this for its pad "3".
bt::Pad pad(const std::string& id, const std::string& number, const std::string& net) {
  bt::Pad p;
  if (!id.empty()) p.mutable_id()->set_value(id);
  p.set_number(number);
  if (!net.empty()) p.mutable_net()->set_name(net);
  return p;
}

bt::Field field(const std::string& name, const std::string& text) {
  bt::Field f;
  f.set_name(name);
  f.mutable_text()->mutable_text()->set_text(text);
  return f;
}

bt::FootprintInstance with_items(std::vector<ipc::AnyItem> items) {
  bt::FootprintInstance fp;
  for (auto& item : items) *fp.mutable_definition()->add_items() = std::move(item);
  return fp;
}

// A missing definition is a success with empty lists, not an error. The pad net map is empty here
// too, just as it is after a failed decode, so callers who must tell the two apart need
// decode_definition_items.
TEST(DefinitionItems, NoDefinitionGivesEmptyLists) {
  auto lists = decode_definition_items(bt::FootprintInstance{});
  ASSERT_TRUE(lists);
  EXPECT_TRUE(lists->pads.empty() && lists->field_items.empty() && lists->text_items.empty());
  EXPECT_EQ(lists->other_count, 0u);
  EXPECT_TRUE(pad_net_map(bt::FootprintInstance{}).empty());
}

TEST(DefinitionItems, TypesAreSortedAndOthersCounted) {
  bt::BoardText text;
  text.mutable_text()->set_text("note");
  bt::Group group;
  group.set_name("g");
  bt::Footprint3DModel model;
  model.set_filename("a.step");
  // A type whose name merely begins like a known one is another type.
  ipc::AnyItem lookalike = ipc::pack_any(pad("p9", "9", ""), "kiapi.board.types.PadX");
  // The order matters: the second MPN field sits at index 4, which the byte comparison below looks
  // up in the definition.
  auto fp = with_items({ipc::pack_any(field("MPN", "X1"), names::field), ipc::pack_any(pad("p1", "1", "GND"), names::pad),
                        ipc::pack_any(text, names::text), ipc::pack_any(group, names::group),
                        ipc::pack_any(field("MPN", "X2"), names::field), ipc::pack_any(model, names::model),
                        ipc::pack_any(bt::BoardGraphicShape{}, names::shape), ipc::pack_any(bt::Zone{}, names::zone),
                        ipc::pack_any(bt::ReferencePoint{}, names::reference_point), lookalike});
  auto lists = decode_definition_items(fp);
  ASSERT_TRUE(lists) << lists.error().message();
  ASSERT_EQ(lists->field_items.size(), 2u);  // both kept, exactly as received
  // Comparing serialized bytes shows that the second field's packed item comes through untouched,
  // in the order received, and is not merged with the first of the same name.
  EXPECT_EQ(lists->field_items[1].SerializeAsString(), fp.definition().items(4).SerializeAsString());
  // Names are listed once each: two fields called MPN give two field_items but one entry here.
  EXPECT_THAT(lists->field_names, ElementsAre("MPN"));
  ASSERT_EQ(lists->pads.size(), 1u);
  EXPECT_EQ(lists->pads[0].number(), "1");
  ASSERT_EQ(lists->texts.size(), 1u);
  EXPECT_EQ(lists->texts[0].text().text(), "note");
  // Texts come back in two forms: decoded in texts, and still packed in text_items with the type
  // URL they arrived with.
  ASSERT_EQ(lists->text_items.size(), 1u);
  EXPECT_EQ(lists->text_items[0].type_url(), "type.googleapis.com/kiapi.board.types.BoardText");
  EXPECT_EQ(lists->models.size(), 1u);
  EXPECT_EQ(lists->graphic_shapes.size(), 1u);
  EXPECT_EQ(lists->zones.size(), 1u);
  EXPECT_EQ(lists->reference_points.size(), 1u);
  // Of the ten items, the group and the PadX lookalike land here. A match by name prefix would
  // have tried to read PadX as a pad and left a count of 1.
  EXPECT_EQ(lists->other_count, 2u);
}

TEST(DefinitionItems, AnUndecodableItemFailsTheWholeWalk) {
  ipc::AnyItem broken = ipc::pack_any(pad("p1", "1", "GND"), names::pad);
  // Cutting two bytes off the end leaves the last encoded field incomplete, so the body no longer
  // parses as a Pad.
  broken.set_value(broken.value().substr(0, broken.value().size() - 2));
  // The type is recognised by the name after the last slash, so an unfamiliar URL prefix still
  // counts as a Pad. The expected message quotes the full URL first and the bare type name later.
  broken.set_type_url("example.com/x/kiapi.board.types.Pad");
  // A readable pad comes first, to show that one bad item costs the whole result and not just
  // itself.
  auto fp = with_items({ipc::pack_any(pad("p0", "0", "VCC"), names::pad), broken});
  auto lists = decode_definition_items(fp);
  ASSERT_FALSE(lists);
  EXPECT_EQ(lists.error().message(),
            "KiCad sent an unreadable example.com/x/kiapi.board.types.Pad: Failed to decode protobuf Any body: cannot "
            "parse kiapi.board.types.Pad: invalid protobuf encoding");
  // The map has no error channel: p0 with VCC was readable, yet a failed walk gives an empty map,
  // not a partial one.
  EXPECT_TRUE(pad_net_map(fp).empty());
}

TEST(PadNetMap, ById) {
  // Three rules in one list: the later of two pads with id "a" wins, so SIG replaces GND; pad "b"
  // without a net is kept with an empty name; the pad without an id is left out, since there is no
  // key for it.
  auto fp = with_items({ipc::pack_any(pad("a", "1", "GND"), names::pad), ipc::pack_any(pad("b", "2", ""), names::pad),
                        ipc::pack_any(pad("", "3", "VCC"), names::pad), ipc::pack_any(pad("a", "1", "SIG"), names::pad)});
  EXPECT_EQ(pad_net_map(fp), (PadNetMap{{"a", "SIG"}, {"b", ""}}));
}

// Decoding what KiCad holds: a footprint stored by the stand-in (which keeps
// items in its own form) and read back over IPC.
TEST(DefinitionItems, FootprintReadFromTheStandIn) {
  ipc::testing::KiCadStandIn standin;
  auto board = standin.add_board("board.kicad_pcb");
  bt::FootprintInstance fp;
  fp.mutable_orientation()->set_value_degrees(270);
  bt::BoardText text;
  // Out of range on purpose: the read-back below expects 450 - 360 = 90.
  text.mutable_text()->mutable_attributes()->mutable_angle()->set_value_degrees(450);
  for (const ipc::AnyItem& item :
       {ipc::pack_any(pad("p1", "1", "GND"), names::pad), ipc::pack_any(field("MPN", "X1"), names::field),
        ipc::pack_any(text, names::text), ipc::pack_any(bt::Group{}, names::group)})
    *fp.mutable_definition()->add_items() = item;
  standin.add_item(board, fp);

  ipc::IpcClient client(standin.address(), "", "test");
  auto read = ipc::get_items_of_type(client, board, ipc::object_type::footprint);
  ASSERT_TRUE(read) << read.error().describe();
  ASSERT_EQ(read->size(), 1u);
  auto decoded = ipc::decode_any<bt::FootprintInstance>(read->front());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->orientation().value_degrees(), -90);
  auto lists = decode_definition_items(*decoded);
  ASSERT_TRUE(lists) << lists.error().message();
  ASSERT_EQ(lists->pads.size(), 1u);
  EXPECT_EQ(lists->pads[0].net().name(), "GND");
  EXPECT_THAT(lists->field_names, ElementsAre("MPN"));
  ASSERT_EQ(lists->texts.size(), 1u);
  EXPECT_EQ(lists->texts[0].text().attributes().angle().value_degrees(), 90);
  EXPECT_EQ(lists->other_count, 1u);
  EXPECT_EQ(pad_net_map(*decoded), (PadNetMap{{"p1", "GND"}}));

  // The sent copy still says 270 while the decoded one says -90, so the flags must compare the
  // direction and not the raw number.
  bt::FootprintInstance sent = fp;
  Preserved p = preserved_flags(sent, *decoded);
  EXPECT_TRUE(p.rotation);  // 270 read back as -90
  EXPECT_TRUE(p.pad_nets);
}

// Baseline for the flag tests. Its values are set so that each edit in EachPropertyOnItsOwn makes
// a real difference; exclude_from_bill_of_materials is true, for instance, so that clearing the
// attributes shows up. Those edits also use positions: path element 1 is "s2" and item 1 is pad
// "b".
bt::FootprintInstance placed() {
  bt::FootprintInstance fp;
  fp.mutable_id()->set_value("fp-1");
  fp.mutable_position()->set_x_nm(1000);
  fp.mutable_position()->set_y_nm(-2000);
  fp.mutable_orientation()->set_value_degrees(90);
  fp.set_layer(bt::BL_F_Cu);
  fp.set_locked(kiapi::common::types::LS_UNLOCKED);
  fp.mutable_symbol_path()->add_path()->set_value("s1");
  fp.mutable_symbol_path()->add_path()->set_value("s2");
  fp.set_symbol_sheet_name("Root");
  fp.set_symbol_sheet_filename("root.kicad_sch");
  fp.mutable_attributes()->set_exclude_from_bill_of_materials(true);
  *fp.mutable_definition()->add_items() = ipc::pack_any(pad("a", "1", "GND"), names::pad);
  *fp.mutable_definition()->add_items() = ipc::pack_any(pad("b", "2", "VCC"), names::pad);
  return fp;
}

TEST(PreservedFlags, AnUnchangedFootprintKeepsEverything) {
  // One true per flag. A flag added to Preserved needs its own entry in this list and in the
  // expected value of EachPropertyOnItsOwn.
  const Preserved all{true, true, true, true, true, true, true, true};
  EXPECT_EQ(preserved_flags(placed(), placed()), all);
  // Properties absent on both sides count as preserved.
  EXPECT_EQ(preserved_flags(bt::FootprintInstance{}, bt::FootprintInstance{}), all);
}

TEST(PreservedFlags, Rotation) {
  struct Case {
    std::optional<double> old_deg, new_deg;
    bool same;
  };
  // Angles are compared around the circle with a small tolerance, and an absent orientation counts
  // as 0. 359.999995 against 0 is a gap of 0.000005 and passes; 359.9999 against 0 is a gap of
  // 0.0001 and fails, so the tolerance lies between those two.
  for (const Case& c : std::vector<Case>{{359.999995, 0, true},
                                         {0, 359.999995, true},
                                         {10, 370, true},
                                         {-180, 180, true},
                                         {std::nullopt, 0, true},
                                         {0, std::nullopt, true},
                                         {std::nullopt, 360, true},
                                         {90, 90.001, false},
                                         {0, 359.9999, false},
                                         {std::nullopt, 1, false}}) {
    bt::FootprintInstance a, b;
    // Calling mutable_orientation would create the message, so it is skipped for nullopt to keep
    // the orientation truly absent.
    if (c.old_deg) a.mutable_orientation()->set_value_degrees(*c.old_deg);
    if (c.new_deg) b.mutable_orientation()->set_value_degrees(*c.new_deg);
    EXPECT_EQ(preserved_flags(a, b).rotation, c.same)
        << (c.old_deg ? std::to_string(*c.old_deg) : "absent") << " vs "
        << (c.new_deg ? std::to_string(*c.new_deg) : "absent");
  }
}

TEST(PreservedFlags, EachPropertyOnItsOwn) {
  using Edit = std::function<void(bt::FootprintInstance&)>;
  struct Case {
    std::string name;
    Edit edit;
    // A pointer to member lets the shared loop below read and clear whichever flag the case names.
    bool Preserved::*flag;
  };
  // Several edits may map to one flag: symbol_path covers the path elements, their number and the
  // sheet name, while instance_overrides covers do_not_populate and the bill of materials
  // exclusion.
  const std::vector<Case> cases = {
      {"moved", [](auto& f) { f.mutable_position()->set_x_nm(1001); }, &Preserved::position},
      {"no position", [](auto& f) { f.clear_position(); }, &Preserved::position},
      {"flipped", [](auto& f) { f.set_layer(bt::BL_B_Cu); }, &Preserved::layer},
      {"locked", [](auto& f) { f.set_locked(kiapi::common::types::LS_LOCKED); }, &Preserved::locked},
      {"new id", [](auto& f) { f.mutable_id()->set_value("fp-2"); }, &Preserved::kiid},
      {"id gone", [](auto& f) { f.clear_id(); }, &Preserved::kiid},
      {"path element", [](auto& f) { f.mutable_symbol_path()->mutable_path(1)->set_value("s3"); },
       &Preserved::symbol_path},
      {"path shorter", [](auto& f) { f.mutable_symbol_path()->mutable_path()->RemoveLast(); }, &Preserved::symbol_path},
      {"path gone", [](auto& f) { f.clear_symbol_path(); }, &Preserved::symbol_path},
      {"sheet name", [](auto& f) { f.set_symbol_sheet_name("Other"); }, &Preserved::symbol_path},
      {"pad lost its net", [](auto& f) { f.mutable_definition()->mutable_items(1)->PackFrom(pad("b", "2", "")); },
       &Preserved::pad_nets},
      {"dnp", [](auto& f) { f.mutable_attributes()->set_do_not_populate(true); }, &Preserved::instance_overrides},
      {"bom", [](auto& f) { f.clear_attributes(); }, &Preserved::instance_overrides},
  };
  for (const Case& c : cases) {
    // Edits change the footprint in place, so each case starts from a fresh copy.
    bt::FootprintInstance changed = placed();
    c.edit(changed);
    Preserved p = preserved_flags(placed(), changed);
    EXPECT_FALSE(p.*c.flag) << c.name;
    Preserved expected{true, true, true, true, true, true, true, true};
    expected.*c.flag = false;
    // The whole struct is compared, so an edit that also upsets one of the other seven flags fails
    // here.
    EXPECT_EQ(p, expected) << c.name;
  }
}

TEST(PreservedFlags, WhatIsNotCompared) {
  bt::FootprintInstance a, b;
  // The sheet filename belongs to symbol_path even when neither footprint has a path element.
  b.set_symbol_sheet_filename("other.kicad_sch");  // both paths absent, yet the files differ
  EXPECT_FALSE(preserved_flags(a, b).symbol_path);

  bt::FootprintInstance changed = placed();
  // The footprint filters, and the three attributes set next, may differ without clearing
  // instance_overrides or symbol_path.
  changed.set_symbol_footprint_filters("R_*");
  changed.mutable_attributes()->set_allow_soldermask_bridges(true);
  changed.mutable_attributes()->set_exempt_from_courtyard_requirement(true);
  changed.mutable_attributes()->set_mounting_style(bt::FMS_SMD);
  EXPECT_TRUE(preserved_flags(placed(), changed).instance_overrides);
  EXPECT_TRUE(preserved_flags(placed(), changed).symbol_path);

  bt::FootprintInstance no_pads = placed();
  no_pads.mutable_definition()->clear_items();
  // Every net of the old footprint went with its pads: not preserved.
  EXPECT_FALSE(preserved_flags(placed(), no_pads).pad_nets);
  bt::FootprintInstance unconnected = placed();
  for (auto& item : *unconnected.mutable_definition()->mutable_items()) {
    bt::Pad p;
    // An Any holds serialized bytes, so the pad is unpacked into a copy, changed and packed again;
    // editing p alone would leave the item as it was. UnpackTo returns false for an item of
    // another type, which is then left alone.
    if (item.UnpackTo(&p)) {
      p.clear_net();
      item.PackFrom(p);
    }
  }
  EXPECT_TRUE(preserved_flags(unconnected, no_pads).pad_nets);  // no net to lose
  bt::FootprintInstance other_pad = placed();
  other_pad.mutable_definition()->mutable_items(0)->PackFrom(pad("c", "1", "SIG"));  // pad 'a' gone: ignored
  // Old pads are a=GND and b=VCC, new ones c=SIG and b=VCC. Pad b is on both sides and agrees, so
  // the flag holds. The no_pads case differs because there no old pad is left while nets existed.
  EXPECT_TRUE(preserved_flags(placed(), other_pad).pad_nets);
}

}  // namespace
