/*
 * Pins how schematic items are read from nodes, changed and written back. Most tests parse a short
 * text, run a reader or an operation on it, and compare the written node with a second parsed
 * text, so the layout of the text does not matter but the order of children does. Together the
 * expectations fix the defaults for absent parts, the field named when a required part is
 * unreadable, and the rule that children an item does not understand are kept.
 */
#include <gtest/gtest.h>

#include "tolvane_schematic_editor/schematic.hpp"

using namespace tolvane::schematic;

namespace {

// A text that does not parse is recorded as a failure, and the test goes on with an empty node
// rather than reading an absent result.
SchematicNode node(std::string_view t) {
  auto r = parse_model_node(t);
  EXPECT_TRUE(r.has_value()) << t;
  return r ? *r : SchematicNode{};
}

SchematicSymbol symbol(std::string_view t) {
  auto s = symbol_from_node(node(t));
  EXPECT_TRUE(s.has_value()) << t;
  return s ? *s : SchematicSymbol{};
}

// The fallback text makes a comparison fail with a readable message when the error is of another
// kind.
std::string missing_field(const SchematicError& e) {
  const auto* m = e.as<SchematicError::MissingField>();
  return m ? m->field : "<not MissingField>";
}

// Gives the first `at` of property `i`, or a default position when it has none. That `at` must be
// readable, because the result is dereferenced unchecked.
SchematicPosition field_at(const SchematicSymbol& s, std::size_t i = 0) {
  for (const auto& c : s.properties[i].children)
    if (c.is_list_named("at")) return *position_from_node(c);
  return {};
}

// ---- placed symbols ----

TEST(Symbol, ReadDefaultsAndWriteOrder) {
  // An unreadable `in_bom` falls back to yes, the absent `unit`, `on_board` and `dnp` are filled
  // in, and an autoplaced flag of no is left out on writing.
  auto s = symbol("(symbol (lib_id \"Device:R\") (at 1 2) (in_bom maybe) (fields_autoplaced no))");
  EXPECT_EQ(symbol_to_node(s), node("(symbol (lib_id \"Device:R\") (at 1 2) (unit 1) (in_bom yes) (on_board yes) "
                                    "(dnp no))"));
  // KiCad reads the bare form older files write as yes; the model writes it
  // as KiCad 9 does.
  EXPECT_EQ(symbol_to_node(symbol("(symbol (lib_id \"Device:R\") (at 1 2) (fields_autoplaced))")),
            node("(symbol (lib_id \"Device:R\") (at 1 2) (unit 1) (in_bom yes) (on_board yes) (dnp no) "
                 "(fields_autoplaced yes))"));
  // Unlike `in_bom`, this flag has no default: an unreadable word leaves it unset, which stays
  // distinct from an explicit no.
  EXPECT_EQ(symbol("(symbol (lib_id \"a:b\") (at 1 2) (exclude_from_sim maybe))").exclude_from_sim, std::nullopt);
  EXPECT_EQ(symbol("(symbol (lib_id \"a:b\") (at 1 2) (exclude_from_sim no))").exclude_from_sim, false);
  // 4294967295 is the largest 32-bit unsigned value and is kept. One more falls back to unit 1
  // instead of wrapping to 0, as do a negative number, a word and a bare sign. A unit of 0 is
  // valid.
  std::vector<std::pair<std::string, std::uint32_t>> units{{"0", 0},  {"-1", 1}, {"two", 1}, {"+", 1},
                                                           {"+3", 3}, {"4294967296", 1}, {"4294967295", 4294967295u}};
  for (const auto& [text, want] : units)
    EXPECT_EQ(symbol("(symbol (lib_id \"a:b\") (at 1 2) (unit " + text + "))").unit, want) << text;
  EXPECT_EQ(symbol("(symbol (lib_id \"a:b\") (at 1 2) (unit))").unit, 1u);
}

TEST(Symbol, MissingParts) {
  // The last case lacks both required parts and reports `lib_id`, so that one is checked before
  // `at`. An `at` with a single coordinate counts as missing.
  std::vector<std::pair<std::string, std::string>> cases{
      {"(symbol (lib_id \"a:b\") (at 1))", "at"},
      {"(symbol (lib_id) (at 1 2))", "lib_id"},
      {"(symbol (uuid \"u\"))", "lib_id"},
  };
  for (const auto& [text, field] : cases) {
    auto r = symbol_from_node(node(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(missing_field(r.error()), field) << text;
    EXPECT_EQ(r.error().message(), "Missing required field '" + field + "'");
  }
  // With repeated fields the first one is read. The second `lib_id` and the second `at` go to
  // `other_children`.
  auto first = symbol("(symbol (lib_id \"a:b\") (lib_id \"c:d\") (at 1 2) (at 3 4))");
  EXPECT_EQ(first.lib_id, "a:b");
  EXPECT_EQ(first.at.x, 1);
  // The repeats are kept, not read and not lost.
  EXPECT_EQ(first.other_children.size(), 2u);
}

TEST(Symbol, Properties) {
  // The bare `hide` stays an atom in its place between the two lists, so writing the property
  // gives the same order back.
  auto p = property_from_node(node("(property \"Reference\" \"R1\" (at 1 2 0) hide (effects (font)))"));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->children.size(), 3u);
  EXPECT_EQ(p->children[1], SchematicNode::atom("hide"));
  EXPECT_EQ(property_to_node(*p), node("(property \"Reference\" \"R1\" (at 1 2 0) hide (effects (font)))"));
  // Only the unquoted word `private` is a flag, and the name then follows it. The quoted form
  // below is an ordinary property whose name happens to be private.
  auto priv = property_from_node(node("(property private \"Sim\" \"x\")"));
  ASSERT_TRUE(priv);
  EXPECT_TRUE(priv->is_private);
  EXPECT_EQ(priv->name, "Sim");
  EXPECT_EQ(property_to_node(*priv), node("(property private \"Sim\" \"x\")"));
  auto quoted = property_from_node(node("(property \"private\" \"Sim\")"));
  ASSERT_TRUE(quoted);
  EXPECT_FALSE(quoted->is_private);
  EXPECT_EQ(quoted->name, "private");
  // Name and value must come directly after the head or the flag. In the fourth text two strings
  // do follow, but the list before them is not skipped.
  for (auto bad : {"(property private)", "(property \"Name\")", "(property)", "(property private (x) \"a\" \"b\")",
                   "(property \"N\" (at 1 2))"})
    EXPECT_FALSE(property_from_node(node(bad))) << bad;
  EXPECT_EQ(property_to_node(new_symbol_property("MPN", "123")), node("(property \"MPN\" \"123\")"));
}

TEST(Symbol, InstanceRecords) {
  auto s = symbol("(symbol (lib_id \"a:b\") (at 1 2))");
  // The first call has to create the `instances` list. The same project and path then replace that
  // entry, while a new path joins the project already there.
  set_symbol_instance(s, "demo", "/r", "R1", 1);
  EXPECT_EQ(s.other_children.back(),
            node("(instances (project \"demo\" (path \"/r\" (reference \"R1\") (unit 1))))"));
  set_symbol_instance(s, "demo", "/r", "R7", 2);
  set_symbol_instance(s, "demo", "/r/s", "R8", 1);
  EXPECT_EQ(s.other_children.back(),
            node("(instances (project \"demo\" (path \"/r\" (reference \"R7\") (unit 2)) (path \"/r/s\" (reference "
                 "\"R8\") (unit 1))))"));
  // Records are gathered across both `instances` lists. An unreadable unit or an absent project
  // name leaves that member unset and does not drop the record.
  auto old = symbol(
      "(symbol (lib_id \"a:b\") (at 1 2) (instances (project \"p\" (path \"/a\" (reference \"R1\") (unit 1) (value "
      "\"x\") (footprint \"y\")))) (instances (project \"q\" (path \"/b\" (reference \"R2\") (unit x))) (project "
      "(path \"/c\"))))");
  auto records = symbol_instances(old);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].project, "q");
  EXPECT_EQ(records[1].unit, std::nullopt);
  EXPECT_EQ(records[2].project, std::nullopt);
  // This reader is stricter than `symbol_instances`: it gives two of the three records.
  EXPECT_EQ(collect_symbol_instances(old).size(), 2u);
  // The path entry is rewritten whole, so its old `value` and `footprint` disappear. Index 0 is
  // the first `instances` list, the one holding project `p`.
  set_symbol_instance(old, "p", "/a", "R9", 3);
  EXPECT_EQ(old.other_children[0],
            node("(instances (project \"p\" (path \"/a\" (reference \"R9\") (unit 3))))"));
}

// One turn of a symbol at (100, 50) whose field starts at (110, 50); `fx` and `fy` are where the
// field must end.
struct TurnCase {
  std::string name;
  std::optional<double> from;
  double to;
  std::optional<std::string> mirror;
  double fx, fy;
};

// The field starts 10 to the right of the origin. Since y grows downwards, a quarter turn takes it
// to (100, 40), above the symbol. One mirror axis reverses the turn and gives (100, 60); two
// cancel out and give (100, 40) again. From 90 to 450 is a full turn, and an absent angle counts
// as 0, so neither moves the field.
TEST(Symbol, RotateMovesFieldsAboutTheOrigin) {
  std::vector<TurnCase> cases{
      {"0 to 90", 0.0, 90, std::nullopt, 100, 40},
      {"mirror y", 0.0, 90, "y", 100, 60},
      {"mirror xy", 0.0, 90, "xy", 100, 40},
      {"90 to 450 moves nothing", 90.0, 450, std::nullopt, 110, 50},
      {"none to 0 moves nothing", std::nullopt, 0, std::nullopt, 110, 50},
  };
  for (const auto& c : cases) {
    auto s = symbol("(symbol (lib_id \"a:b\") (at 100 50) (property \"Reference\" \"R1\" (at 110 50 0)))");
    s.at.angle = c.from;
    s.mirror = c.mirror;
    rotate_symbol(s, c.to);
    // The angle is stored as given, so 450 is not reduced to 90.
    EXPECT_EQ(s.at.angle, c.to) << c.name;
    // Positions are compared with a tolerance because a rotation may leave rounding errors; the
    // field's own angle must stay exactly 0.
    EXPECT_NEAR(field_at(s).x, c.fx, 1e-9) << c.name;
    EXPECT_NEAR(field_at(s).y, c.fy, 1e-9) << c.name;
    EXPECT_EQ(field_at(s).angle, 0.0) << c.name;
  }
  // Turning to 0 moves nothing but still sets the angle, so an `at` that had none is written with
  // one. Child 2 is the `at`, after the head and `lib_id`.
  auto s = symbol("(symbol (lib_id \"a:b\") (at 1 2) (property \"R\" \"1\" (at 1 2)))");
  rotate_symbol(s, 0);
  EXPECT_EQ(symbol_to_node(s).children[2], node("(at 1 2 0)"));
}

TEST(Symbol, MoveTo) {
  auto m = symbol("(symbol (lib_id \"a:b\") (at 10 10) (property \"R\" \"1\" (at 12.7 7.62 90) (at bad 1)))");
  // The symbol moves by (10.32, 20), and its field by the same amount: 12.7 becomes 23.02 and 7.62
  // becomes 27.62. The field keeps its angle, and an `at` that cannot be read is left as it was.
  move_symbol_to(m, 20.32, 30);
  EXPECT_EQ(m.properties[0].children[0], node("(at 23.02 27.62 90)"));
  EXPECT_EQ(m.properties[0].children[1], node("(at bad 1)"));
  EXPECT_EQ(m.at.x, 20.32);
}

TEST(Symbol, BoxAndAccessors) {
  Schematic sch;
  sch.symbols.push_back(symbol("(symbol (lib_id \"a:b\") (at 0 0) (property \"reference\" \"x\"))"));
  sch.symbols.push_back(symbol("(symbol (lib_id \"a:b\") (at 10 10) (property \"Reference\" \"R2\"))"));
  sch.symbols.push_back(symbol("(symbol (lib_id \"a:b\") (at 11 5))"));
  // The corners may come in either order, and the edges belong to the box: (0, 0) and (10, 10) are
  // found, while (11, 5) lies outside in x.
  EXPECT_EQ(symbols_in_box(sch, 10, 10, 0, 0).size(), 2u);
  EXPECT_EQ(symbols_in_box(sch, 0, 0, 10, 10).size(), 2u);
  // Property names are matched with their case, so `reference` is not the reference.
  EXPECT_EQ(symbol_reference(sch.symbols[0]), std::nullopt);
  EXPECT_EQ(symbol_reference(sch.symbols[1]), "R2");
}

// ---- labels ----

TEST(Label, RoundTripsAndKinds) {
  std::string full =
      "(label \"VCC\" (at 10 20 0) (fields_autoplaced yes) (effects (font (size 1.27 1.27)) (justify left bottom)) "
      "(uuid \"U\"))";
  EXPECT_EQ(label_to_node(*label_from_node(node(full))), node(full));
  // A `net_label` is read as a label too, but is written under the name `label`.
  EXPECT_EQ(label_to_node(*label_from_node(node("(net_label \"VCC\" (at 10 20 0) (uuid \"U\"))"))),
            node("(label \"VCC\" (at 10 20 0) (uuid \"U\"))"));
  // An absent shape becomes `bidirectional`, and the shape is written ahead of the position. The
  // property without a value is not readable as one, yet it is still written back.
  auto g = global_label_from_node(node("(global_label \"G\" (at 1 2) (property \"P\" \"v\") (property \"bad\"))"));
  ASSERT_TRUE(g);
  EXPECT_EQ(global_label_to_node(*g),
            node("(global_label \"G\" (shape bidirectional) (at 1 2) (property \"P\" \"v\") (property "
                 "\"bad\"))"));
  auto h = hierarchical_label_from_node(node("(hierarchical_label \"H\" (at 1 2) (shape input) (uuid \"U\"))"));
  EXPECT_EQ(hierarchical_label_to_node(*h), node("(hierarchical_label \"H\" (shape input) (at 1 2) (uuid \"U\"))"));
  // A plain label has no shape of its own, so the `shape` here is a kept child. It is written
  // before the uuid, while the unknown `foo` and the property follow it.
  auto n = label_from_node(node("(label \"N\" (shape input) (foo 1) (at 1 2) (property \"P\" \"v\") (uuid \"U\"))"));
  EXPECT_EQ(label_to_node(*n), node("(label \"N\" (at 1 2) (shape input) (uuid \"U\") (foo 1) (property \"P\" \"v\"))"));
  // The text is checked before the position, so `(global_label)`, which lacks both, reports its
  // text. The field name carries the kind of label.
  std::vector<std::pair<std::string, std::string>> bad{{"(label (at 1 2))", "label text"},
                                                       {"(label \"A\" (at 10))", "at"},
                                                       {"(global_label)", "global_label text"},
                                                       {"(hierarchical_label \"x\")", "at"}};
  for (const auto& [text, field] : bad) {
    const auto parsed = node(text);
    const std::string_view head = parsed.head();
    auto e = head == "label" ? label_from_node(node(text)).error()
             : head == "global_label" ? global_label_from_node(node(text)).error()
                                      : hierarchical_label_from_node(node(text)).error();
    EXPECT_EQ(missing_field(e), field) << text;
  }
}

TEST(Label, Turning) {
  auto l = *label_from_node(node("(label \"A\" (at 1 2) (effects (font (size 2 2)) (justify left bottom)))"));
  // At 180 the horizontal justification flips to right, while `bottom` and the font size stay.
  set_label_angle(l, 180);
  EXPECT_EQ(*l.effects, node("(effects (font (size 2 2)) (justify right bottom))"));
  // 450 is stored unreduced but justifies as 90 does, which is left.
  set_label_angle(l, 450);
  EXPECT_EQ(l.at.angle, 450.0);
  EXPECT_EQ(*l.effects, node("(effects (font (size 2 2)) (justify left bottom))"));
  auto g = new_global_label("G", "input", 1, 2);
  set_global_label_angle(g, 90);
  EXPECT_EQ(*g.effects, node("(effects (font (size 1.27 1.27)) (justify left))"));
  // A new label gets a generated uuid, so the expected text has to be built from the label itself.
  auto fresh = new_label("X", 1, 2);
  EXPECT_EQ(label_to_node(fresh), node("(label \"X\" (at 1 2) (uuid \"" + fresh.uuid + "\"))"));
}

// ---- wires, junctions, no-connects, texts ----

TEST(Markers, ReadAndWrite) {
  std::string wire = "(wire (pts (xy 10 20) (xy 30 20)) (stroke (width 0) (type default)) (uuid \"U\"))";
  EXPECT_EQ(wire_to_node(*wire_from_node(node(wire))), node(wire));
  // Points between the first and the last survive, and so does a child the model does not know.
  std::string three = "(wire (pts (xy 0 0) (xy 1 0) (xy 2 0)) (uuid \"U\") (later 1))";
  EXPECT_EQ(wire_to_node(*wire_from_node(node(three))), node(three));
  // A junction has no angle, so the 90 is dropped, and an absent diameter is written as 0.
  EXPECT_EQ(junction_to_node(*junction_from_node(node("(junction (at 1 2 90) (uuid \"U\"))"))),
            node("(junction (at 1 2) (diameter 0) (uuid \"U\"))"));
  std::string j = "(junction (at 1 2) (diameter 0.9144) (color 0 0 0 0) (uuid \"U\"))";
  EXPECT_EQ(junction_to_node(*junction_from_node(node(j))), node(j));
  // An item read without a uuid is written without one; none is made up.
  EXPECT_EQ(no_connect_to_node(*no_connect_from_node(node("(no_connect (at 3 4))"))),
            node("(no_connect (at 3 4))"));
  EXPECT_EQ(text_to_node(*text_from_node(node("(text \"note\" (at 1 2 90) (uuid \"U\"))"))),
            node("(text \"note\" (at 1 2 90) (uuid \"U\"))"));
  EXPECT_EQ(text_to_node(*text_from_node(node("(text \"note\" (exclude_from_sim no) (at 1 2) (uuid \"U\"))"))),
            node("(text \"note\" (at 1 2) (uuid \"U\") (exclude_from_sim no))"));
}

TEST(Markers, UnreadableCoordinatesAreRefused) {
  // A point needs two readable numbers. A wire with a single point has a start and no end, so its
  // error names the end point.
  std::vector<std::pair<std::string, std::string>> wires{
      {"(wire (uuid \"U\"))", "pts"},
      {"(wire (pts (xy 1 abc) (xy 2 2)))", "wire start point"},
      {"(wire (pts (xy 5 5)))", "wire end point"},
      {"(wire (pts (xy 5 5) (xy 6)))", "wire end point"},
  };
  for (const auto& [text, field] : wires) EXPECT_EQ(missing_field(wire_from_node(node(text)).error()), field) << text;
  EXPECT_EQ(missing_field(junction_from_node(node("(junction (at abc 2))")).error()), "at");
  EXPECT_EQ(missing_field(junction_from_node(node("(junction (uuid \"U\"))")).error()), "at");
  EXPECT_EQ(missing_field(no_connect_from_node(node("(no_connect (at 1))")).error()), "at");
  EXPECT_EQ(missing_field(text_from_node(node("(text (at 1 2))")).error()), "text content");
  EXPECT_EQ(missing_field(text_from_node(node("(text \"a\" (at 1))")).error()), "at");
}

// ---- sheets ----

constexpr const char* kSheet =
    "(sheet (at 10 10) (size 20 10) (exclude_from_sim no) (fields_autoplaced yes) (stroke (width 0)) "
    "(property \"Sheet name\" \"old\" (at 10 9.5 0)) (property \"Sheetfile\" \"child.kicad_sch\") "
    "(pin \"A\" (at 10 15 180) (uuid \"p1\")) (pin \"A\" output (at 10 16 180) (uuid \"p2\") (effects (font))) "
    "(pin (at 1 1)) (pin \"B\" input) (uuid \"S\") "
    "(instances (project \"A\" (path \"/1\" (page \"1\"))) (project \"B\" (path \"/2\" (page \"2\"))) "
    "(project \"A\" (path \"/3\" (page \"3\")) (path \"/4\"))))";

TEST(Sheet, ReadAndWrite) {
  auto s = sheet_from_node(node(kSheet));
  ASSERT_TRUE(s);
  // Four pins are in the text, but one has no name and one has no position. Those two are kept as
  // plain nodes and written ahead of the uuid.
  EXPECT_EQ(s->pins.size(), 2u);
  EXPECT_EQ(s->pins[0].shape, "passive");
  // There is one record for each `project` list, so project A counts twice. Writing joins its
  // paths under one `project`, including `/4`, which has no page.
  EXPECT_EQ(s->instances.size(), 3u);
  EXPECT_EQ(sheet_name(*s), "old");
  EXPECT_EQ(sheet_file(*s), "child.kicad_sch");
  auto out = sheet_to_node(*s);
  EXPECT_EQ(out,
            node("(sheet (at 10 10) (size 20 10) (fields_autoplaced yes) (exclude_from_sim no) (stroke (width 0)) "
                 "(pin (at 1 1)) (pin \"B\" input) (uuid \"S\") (property \"Sheet name\" \"old\" (at 10 9.5 0)) "
                 "(property \"Sheetfile\" \"child.kicad_sch\") (pin \"A\" passive (at 10 15 180) (uuid \"p1\")) "
                 "(pin \"A\" output (at 10 16 180) (effects (font)) (uuid \"p2\")) "
                 "(instances (project \"A\" (path \"/1\" (page \"1\")) (path \"/3\" (page \"3\")) (path \"/4\")) "
                 "(project \"B\" (path \"/2\" (page \"2\")))))"));
}

TEST(Sheet, MissingParts) {
  // The position is checked before the size. A size that is present but incomplete names the width
  // or the height, and an absent one is reported as `size`.
  std::vector<std::pair<std::string, std::string>> cases{
      {"(sheet (at 1 1) (size 1))", "size height"},
      {"(sheet (at 1 1) (size x 1))", "size width"},
      {"(sheet (at 1 1))", "size"},
      {"(sheet)", "at"},
      {"(sheet (at 1) (size 1 1))", "at"},
  };
  for (const auto& [text, field] : cases) EXPECT_EQ(missing_field(sheet_from_node(node(text)).error()), field);
  // Sizes are rounded on writing: 25.400049 becomes 25.4, and the tiny negative height becomes 0
  // without a minus sign.
  auto s = sheet_from_node(node("(sheet (at 0 0) (size 25.400049 -0.00001))"));
  EXPECT_EQ(sheet_to_node(*s).children[2], node("(size 25.4 0)"));
  EXPECT_TRUE(sheet_to_node(*s) == node("(sheet (at 0 0) (size 25.4 0))"));
}

TEST(Sheet, Operations) {
  auto s = *sheet_from_node(node(kSheet));
  // The vector holds a copy taken before the edits below, so it still has the old name.
  std::vector<Sheet> sheets{s};
  EXPECT_EQ(find_sheet_by_name(sheets, "old"), &sheets[0]);
  // The new name goes into an added `Sheetname` property. The older `Sheet name` stays in front
  // with its old value, and `sheet_name` prefers the new one.
  set_sheet_name(s, "new");
  EXPECT_EQ(sheet_name(s), "new");
  EXPECT_EQ(s.properties.back().name, "Sheetname");
  EXPECT_EQ(s.properties.front().value, "old");
  // Pins and property fields follow the sheet by (10, 20): the pin goes from (10, 15) to (20, 35).
  move_sheet_to(s, 20, 30);
  EXPECT_EQ(s.pins[0].at, (SchematicPosition{20, 35, 180.0}));
  EXPECT_EQ(s.properties[0].children[0], node("(at 20 29.5 0)"));
  // Both pins are called A and one call removes the two, which is why the second call finds
  // nothing.
  EXPECT_TRUE(remove_sheet_pin(s, "A"));
  EXPECT_TRUE(s.pins.empty());
  EXPECT_FALSE(remove_sheet_pin(s, "A"));
  // Adding path `/9` leaves the project's page at 1, since the lookup takes the first path.
  // Setting `/1` replaces its page, and the answer becomes 5.
  set_sheet_instance_page(s, "A", "/9", "9");
  EXPECT_EQ(sheet_page_for_project(s, "A"), "1");
  set_sheet_instance_page(s, "A", "/1", "5");
  EXPECT_EQ(sheet_page_for_project(s, "A"), "5");
  EXPECT_EQ(sheet_page_for_project(s, "Z"), std::nullopt);
  std::vector<Sheet> unnamed{*sheet_from_node(node("(sheet (at 0 0) (size 1 1) (uuid \"u\"))"))};
  EXPECT_EQ(find_sheet_by_name(unnamed, ""), &unnamed[0]);
  EXPECT_EQ(find_sheet_by_uuid(unnamed, "u"), &unnamed[0]);
}

}  // namespace
