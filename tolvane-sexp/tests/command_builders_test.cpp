/*
 * Checks the functions that build a SchematicCommand from a document's text: delete, insert,
 * replace, property patch and update from an edited text. Building leaves the text as it is; the
 * command lists item changes, and apply_schematic_command turns text and command into a new text
 * and an inverse command. A test looks at the command's changes or at the exact message of a
 * refusal, and several then apply the command and compare the resulting text. The two steps refuse
 * different things, so some bad input fails on building and some on applying.
 */
#include <gtest/gtest.h>

#include "command_test_support.hpp"
#include "tolvane_sexp/command_builders.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/text_format.hpp"

using namespace tolvane;
using namespace tolvane::sexp;
using namespace tolvane::sexp::testing;

namespace {

// Prefers the text of a SexpError found in the error, so that a test can compare it exactly; an
// error without one gives its own message.
std::string message_of(const Error& e) {
  const SexpError* s = e.find<SexpError>();
  return s ? s->message() : e.message();
}

// A refusal comes back as "<failed: ...>" text instead of stopping the test, so a comparison with
// an expected document fails and prints the cause.
std::string apply_text(const std::string& text, const SchematicCommand& cmd) {
  auto r = apply_schematic_command("doc.kicad_sch", text, cmd);
  return r ? r->new_text : "<failed: " + message_of(r.error()) + ">";
}

// The inverse is applied to the new text, not to the text the command was built from, so a result
// equal to the input proves the round trip byte for byte.
std::string undo_of(const std::string& text, const SchematicCommand& cmd) {
  auto r = apply_schematic_command("doc.kicad_sch", text, cmd);
  if (!r) return "<failed: " + message_of(r.error()) + ">";
  return apply_text(r->new_text, r->inverse);
}

}  // namespace

TEST(CommandBuilders, DeleteRecordsUndoPlacements) {
  auto cmd = delete_items_command(kDoc, {"wa", "wb"}, "Delete wires");
  ASSERT_TRUE(cmd) << message_of(cmd.error());
  // The item after wb is jd, and the item after wa is wb. As wb is deleted too, it cannot serve as
  // wa's anchor on undo, and wa's placement moves on to jd.
  ASSERT_EQ(cmd->changes.size(), 2u);
  EXPECT_EQ(cmd->changes[0].uuid, "wb") << "reverse document order";
  EXPECT_EQ(cmd->changes[1].uuid, "wa");
  EXPECT_EQ(cmd->changes[0].placement, ItemPlacement::before_item("jd"));
  EXPECT_EQ(cmd->changes[1].placement, ItemPlacement::before_item("jd")) << "a deleted neighbour is no anchor";
  EXPECT_FALSE(cmd->strict_revision);
  // With one anchor for both wires, the placements do not tell which comes first; comparing the
  // whole text shows that the undo keeps their order as well.
  EXPECT_EQ(undo_of(kDoc, *cmd), kDoc) << "the inverse puts A and B back in order";

  auto last = delete_items_command(kDoc, {"lb"}, "Delete");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->changes[0].placement, ItemPlacement::automatic()) << "only sheet_instances follows";
  // Nothing follows b in this document, unlike lb, which has sheet_instances behind it, so the
  // undo placement is the end and not the automatic one.
  std::string plain = "(kicad_sch\n\t(wire (uuid \"a\"))\n\t(wire (uuid \"b\"))\n)\n";
  auto end = delete_items_command(plain, {"b"}, "Delete");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->changes[0].placement, ItemPlacement::at_end());
  EXPECT_EQ(undo_of(plain, *end), plain);

  struct Case {
    std::vector<std::string> uuids;
    std::string message;
  };
  // In the last case wa exists, yet the one unknown UUID refuses the whole command: there is no
  // partial delete.
  std::vector<Case> cases{{{}, "Invalid value: delete command needs at least one item UUID"},
                          {{"wa", "wa"}, "Invalid value: delete command contains a duplicate item UUID"},
                          {{"wa", "nope"}, "Missing node: schematic item nope"}};
  for (const auto& c : cases) {
    auto r = delete_items_command(kDoc, c.uuids, "Delete");
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()), c.message);
  }
}

TEST(CommandBuilders, InsertAndReplace) {
  auto ins = insert_item_command(kDoc, "\n\n   (junction (at 1 1) (uuid \"n1\"))  \n", ItemPlacement::before_item("jd"), "Add");
  ASSERT_TRUE(ins) << message_of(ins.error());
  EXPECT_EQ(ins->changes[0].after, "(junction (at 1 1) (uuid \"n1\"))") << "the text is trimmed";
  // The tab before the new item and the line break after it come from applying, since the trimmed
  // text has neither.
  EXPECT_NE(apply_text(kDoc, *ins).find("\t(junction (at 1 1) (uuid \"n1\"))\n\t(junction (at 10 0)"), std::string::npos);

  auto exists = insert_item_command(kDoc, "(wire (uuid \"wa\"))", ItemPlacement::automatic(), "Add");
  ASSERT_FALSE(exists);
  EXPECT_EQ(message_of(exists.error()), "Invalid value: schematic item wa already exists");
  auto no_uuid = insert_item_command(kDoc, "(junction (at 1 1))", ItemPlacement::automatic(), "Add");
  ASSERT_FALSE(no_uuid);
  EXPECT_EQ(message_of(no_uuid.error()), "Missing node: inserted schematic item UUID");
  auto blank_uuid = insert_item_command(kDoc, "(junction (uuid \"\"))", ItemPlacement::automatic(), "Add");
  // Either step may refuse the empty UUID; what counts is that building and applying together do
  // not let it in.
  EXPECT_FALSE(blank_uuid && apply_schematic_command("doc.kicad_sch", kDoc, *blank_uuid));
  // An anchor the sheet lacks.
  auto no_anchor = insert_item_command(kDoc, "(junction (uuid \"n\"))", ItemPlacement::before_item("nope"), "Add");
  // Building does not look up the anchor, so a command is returned; the lookup, and with it the
  // refusal, comes on applying.
  ASSERT_TRUE(no_anchor) << message_of(no_anchor.error());
  auto before_nothing = apply_schematic_command("doc.kicad_sch", kDoc, *no_anchor);
  ASSERT_FALSE(before_nothing);
  EXPECT_TRUE(has_error<SexpError::MissingNode>(before_nothing.error(), "Missing node: schematic item nope"))
      << message_of(before_nothing.error());

  auto rep = replace_item_command(kDoc, "jd", " (junction (at 11 0) (uuid \"jd\"))", "Move");
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->changes[0].after, " (junction (at 11 0) (uuid \"jd\"))") << "not trimmed";
  // A replacement has to carry its target's UUID, so a replace cannot swap jd for an item of
  // another identity.
  auto wrong = replace_item_command(kDoc, "jd", "(junction (uuid \"jx\"))", "Move");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(message_of(wrong.error()), "Invalid value: replacement UUID jx does not match target jd");
  auto gone = replace_item_command(kDoc, "zz", "(junction (uuid \"zz\"))", "Move");
  ASSERT_FALSE(gone);
  EXPECT_EQ(message_of(gone.error()), "Missing node: schematic item zz");
}

TEST(CommandBuilders, RequireItemUuid) {
  EXPECT_FALSE(require_item_uuid("   "));
  EXPECT_FALSE(require_item_uuid(""));
  EXPECT_EQ(message_of(require_item_uuid("\t").error()), "Invalid value: schematic item UUID cannot be empty");
  // Blank input is refused, but an accepted UUID comes back with its spaces: the check does not
  // trim.
  EXPECT_EQ(require_item_uuid(" ab ").value(), " ab ");
}

TEST(CommandBuilders, PropertyPatch) {
  // The properties differ in the form of their value. Datasheet has a bare ~ there and a quoted
  // "Arial" deeper down, which must not be taken for the value; Footprint has a name and nothing
  // after it.
  const std::string doc =
      "(kicad_sch\n"
      "\t(symbol (lib_id \"Device:R\") (at 1 2 0) (uuid \"s1\")\n"
      "\t\t(property \"Reference\" \"R1\" (at 1 1 0) (effects (font (size 1.27 1.27))))\n"
      "\t\t(property \"Value\" \"\" (at 1 3 0))\n"
      "\t\t(property \"Datasheet\" ~ (effects (font (face \"Arial\"))))\n"
      "\t\t(property \"Footprint\")\n"
      "\t\t(property \"Quo\\\"te\" \"x\")\n"
      "\t)\n"
      ")\n";
  struct Case {
    std::string property;
    std::string value;
    std::string expected_line;  // or the error message
    bool ok = true;
  };
  // The first value holds a quote, a backslash, a line break and a tab, and each is written as a
  // two-character escape. Names match by case, so "reference" does not find "Reference".
  std::vector<Case> cases{
      {"Reference", "R\"2\\\n\t", "(property \"Reference\" \"R\\\"2\\\\\\n\\t\" (at 1 1 0) (effects (font (size 1.27 1.27))))"},
      {"Value", "10k", "(property \"Value\" \"10k\" (at 1 3 0))"},
      {"Quo\"te", "y", "(property \"Quo\\\"te\" \"y\")"},
      {"reference", "x", "Missing node: property reference on item s1", false},
      {"Footprint", "x", "Invalid value: property Footprint on item s1 has no quoted value", false},
      {"Datasheet", "x", "Invalid value: property Datasheet on item s1 has no quoted value", false},
  };
  for (const auto& c : cases) {
    auto cmd = property_patch_command(doc, "s1", c.property, c.value, "Set field");
    if (!c.ok) {
      ASSERT_FALSE(cmd) << c.property;
      EXPECT_EQ(message_of(cmd.error()), c.expected_line);
      continue;
    }
    ASSERT_TRUE(cmd) << c.property << ": " << message_of(cmd.error());
    std::string after = apply_text(doc, *cmd);
    EXPECT_NE(after.find(c.expected_line), std::string::npos) << c.property << "\n" << after;
    // The expected document is the original with one stretch swapped, from the property's opening
    // parenthesis to the end of its line, so a shifted indent or a touched neighbour fails the
    // comparison.
    std::string expected = doc;
    // The name is searched for in its quoted and escaped form, because the quote inside Quo"te has
    // a backslash before it in the document.
    std::size_t line = expected.find("(property " + quote_sexp_string(c.property));
    expected.replace(line, expected.find('\n', line) - line, c.expected_line);
    EXPECT_EQ(after, expected) << c.property << ": nothing else changes";
    auto tree = sexp_parse(after);
    ASSERT_TRUE(tree);
    auto sym = read_placed_symbols(tree->root());
    ASSERT_EQ(sym.size(), 1u);
    if (c.property == "Reference") {
      EXPECT_EQ(sym[0].reference, c.value) << "reads back unescaped";
    }
  }
  // The item's first element is a list and not a word: it can be found by its UUID, but it has no
  // type.
  auto untyped = property_patch_command("(kicad_sch ((x) (uuid \"q\")))", "q", "Value", "x", "Set");
  ASSERT_FALSE(untyped);
  EXPECT_EQ(message_of(untyped.error()), "Missing node: item q type");
}

TEST(CommandBuilders, UpdateFromProspectiveText) {
  // Two edits, one in jd and one in la. The counts 9 and 10 are the lengths of the texts replaced,
  // so nothing beyond the coordinates moves.
  std::string prospective = kDoc;
  prospective.replace(prospective.find("(at 10 0)"), 9, "(at 10 1)");
  prospective.replace(prospective.find("(at 1 1 0)"), 10, "(at 1 2 0)");
  auto one = item_update_command(kDoc, prospective, "jd", "Move junction");
  ASSERT_TRUE(one) << message_of(one.error());
  EXPECT_EQ(one->changes[0].before, item_of(kDoc, "jd"));
  EXPECT_EQ(one->changes[0].after, item_of(prospective, "jd"));
  auto many = schematic_item_command(kDoc, prospective, {"jd", "la"}, "Move");
  ASSERT_TRUE(many) << message_of(many.error());
  // Naming both edited items carries over both edits, so applying the command to the old text
  // gives the prospective text exactly.
  EXPECT_EQ(apply_text(kDoc, *many), prospective);
  auto missing = schematic_item_command(kDoc, prospective, {"jd", "nope"}, "Move");
  ASSERT_FALSE(missing);
  EXPECT_EQ(message_of(missing.error()), "Missing node: schematic item nope");
  auto dup = schematic_item_command(kDoc, prospective, {"jd", "jd"}, "Move");
  ASSERT_FALSE(dup);
  EXPECT_EQ(message_of(dup.error()), "Invalid value: duplicate schematic command target jd");
}

TEST(CommandBuilders, EscapeAndQuotedSpans) {
  // Five characters are escaped: backslash, quote, line feed, tab and carriage return. Each
  // becomes a backslash and one more character.
  EXPECT_EQ(escape_sexp_string("a\\b\"c\nd\te\rf"), "a\\\\b\\\"c\\nd\\te\\rf");
  std::string t = "(p \"ab\" \"c\\\"d\" \"\" \"open";
  // Spans leave out the quotes and count raw bytes: "ab" opens at offset 3 and gives 4 to 6. The
  // escaped quote in the second string does not end it, and its backslash stays in the span.
  auto spans = quoted_string_spans(t);
  ASSERT_EQ(spans.size(), 3u) << "an unclosed string records nothing";
  EXPECT_EQ(t.substr(spans[0].begin, spans[0].end - spans[0].begin), "ab");
  EXPECT_EQ(t.substr(spans[1].begin, spans[1].end - spans[1].begin), "c\\\"d");
  EXPECT_EQ(spans[2].begin, spans[2].end);
}
