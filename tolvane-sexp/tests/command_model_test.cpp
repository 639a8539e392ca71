/*
 * Checks the life of a schematic command, a set of item insertions, removals and replacements
 * keyed by uuid: listing the items, checking the changes, applying them to a text and undoing
 * them. Most tests build a command with command(), run it through apply_ok() and compare bytes;
 * several then apply the returned inverse to the new text and expect the old one back. Faults come
 * out at three stages with their own errors: in the changes alone, against the text a command is
 * built from, and against the text it is applied to.
 */
#include <gtest/gtest.h>

#include "command_test_support.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_command.hpp"
#include "tolvane_sexp/spans.hpp"

using namespace tolvane;
using namespace tolvane::sexp;
using namespace tolvane::sexp::testing;

namespace {

// No text before and one after make an insertion. The uuid goes into the target and the text
// alike, because a change whose two uuids differ is refused; it is copied, not moved, since the
// text still needs it.
SchematicItemChange insert(std::string uuid, ItemPlacement at = ItemPlacement::automatic()) {
  return {uuid, std::nullopt, "(junction (at 5 5) (uuid \"" + uuid + "\"))", std::move(at)};
}

// The revision is taken from `text`, so applying the command to another text gives a differing
// base revision, which RevisionRules relies on. The last member leaves the command non-strict.
SchematicCommand command(const std::string& text, std::vector<SchematicItemChange> changes, std::string label = "Edit") {
  return SchematicCommand{std::move(label), std::move(changes), text_revision(text), false};
}

// EXPECT stands here because a function that returns a value cannot hold an ASSERT. After a
// failure the caller gets an empty result and its own comparisons run on that.
AppliedSchematicCommand apply_ok(const std::string& text, const SchematicCommand& cmd) {
  auto r = apply_schematic_command("doc.kicad_sch", text, cmd);
  EXPECT_TRUE(r) << (r ? "" : describe(r.error()));
  return r ? std::move(*r) : AppliedSchematicCommand{};
}

}  // namespace

TEST(CommandModel, ListsTopLevelItems) {
  auto items = schematic_top_level_items(kDoc);
  ASSERT_TRUE(items);
  std::vector<std::string> kinds;
  for (const auto& i : *items) kinds.push_back(i.kind.value_or("?") + ":" + i.uuid.value_or("-"));
  // Only the root's own children count: the path list inside sheet_instances is not listed, and
  // the two labels sharing a line are two items.
  EXPECT_EQ(kinds, (std::vector<std::string>{"version:-", "generator:-", "uuid:-", "paper:-", "lib_symbols:-",
                                             "wire:wa", "wire:wb", "junction:jd", "label:la", "label:lb",
                                             "sheet_instances:-"}));
  // Index 5 is the first wire, after the five header lists. start and end are byte offsets into
  // the document with end exclusive, so that range must hold the item's text.
  EXPECT_EQ((*items)[5].text, "(wire (pts (xy 0 0) (xy 10 0)) (uuid \"wa\"))");
  EXPECT_EQ(kDoc.substr((*items)[5].start, (*items)[5].end - (*items)[5].start), (*items)[5].text);

  auto none = schematic_top_level_items("(kicad_pcb (a))");
  ASSERT_FALSE(none);
  EXPECT_TRUE(has_error<SexpError::MissingNode>(none.error(), "Missing node: kicad_sch"));
  // A blank uuid leaves that item without an address; the listing goes on.
  auto blank = schematic_top_level_items("(kicad_sch (wire (uuid \"  \")) (junction (uuid \"j\")))");
  ASSERT_TRUE(blank) << describe(blank.error());
  ASSERT_EQ(blank->size(), 2u);
  EXPECT_FALSE((*blank)[0].uuid);
  EXPECT_EQ((*blank)[1].uuid, "j");
  auto missing = find_item_by_uuid(*items, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(has_error<SexpError::MissingNode>(missing.error(), "Missing node: schematic item nope"));
}

// The listing reads the summaries off one parse of the whole text when it
// can, or off the tree of it a caller holds; they must be the ones that
// summarising each item's own text gives.
TEST(CommandModel, ListingMatchesItemByItemSummaries) {
  // Between them these hold escaped quotes, a quoted list name, an unquoted uuid, a list that
  // opens with another list, loose atoms, a second root and a kicad_sch nested in another list.
  // The listing has to succeed on each.
  const std::vector<std::string> docs{
      kDoc,
      "(kicad_sch (wire (uuid \"  \")) (junction (uuid \"j\")))",
      "(kicad_sch (text \"a\\\"b\" (uuid \"q\\\"u\")) (\"wire\" (uuid u2)) (x) ((y) (uuid z)) atom (uuid \"r\"))",
      "(kicad_sch (wire (uuid \"w\"))) (kicad_sch (junction (uuid \"other\")))",
      "(kicad_sch (wire (uuid \"w\")) (junction (at 1 2) (uuid \"j\")) trailing-atom)\n(extra)",
      "(other (kicad_sch (wire (uuid \"inner\"))))",
  };
  for (const std::string& doc : docs) {
    std::vector<SexpItemSummary> expected;
    // The reference cuts out each child list and summarises it alone. BlankUuid::Absent makes a
    // blank uuid count as none, which is what the listing reports for the second text.
    for (const Span& s : child_list_spans(doc, "kicad_sch")) {
      auto item = sexp_item_summary(doc, s.begin, s.end, BlankUuid::Absent);
      ASSERT_TRUE(item) << doc;
      expected.push_back(*item);
    }
    auto tree = sexp_parse(doc);
    ASSERT_TRUE(tree) << doc;
    for (const bool from_tree : {false, true}) {
      auto listed = from_tree ? schematic_top_level_items(doc, tree->root()) : schematic_top_level_items(doc);
      ASSERT_TRUE(listed) << doc << ": " << describe(listed.error());
      ASSERT_EQ(listed->size(), expected.size()) << doc;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*listed)[i].uuid, expected[i].uuid) << doc << " item " << i;
        EXPECT_EQ((*listed)[i].kind, expected[i].kind) << doc << " item " << i;
        EXPECT_EQ((*listed)[i].text, expected[i].text) << doc << " item " << i;
        EXPECT_EQ((*listed)[i].start, expected[i].start) << doc << " item " << i;
      }
    }
  }
  // An item whose own text does not parse fails the whole listing.
  auto broken = schematic_top_level_items("(kicad_sch (wire (uuid \"w\")) (bad \"x\\\"))");
  // The backslash escapes the last quote, so the string runs on over both closing parentheses and
  // neither the item nor the root is closed.
  EXPECT_FALSE(broken);
}

TEST(CommandModel, LineIndent) {
  std::string text = "a\n\t\t(x) (y)\n  \n";
  EXPECT_EQ(line_indent_before(text, text.find("(x)")), "\t\t");
  EXPECT_EQ(line_indent_before(text, text.find("(y)")), "\t\t") << "text on the line ends the indentation";
  EXPECT_EQ(line_indent_before(text, 0), "");
  EXPECT_EQ(line_indent_before(text, text.size() - 1), "  ");
}

TEST(CommandModel, ValidationMessages) {
  struct Case {
    std::string name;
    std::vector<SchematicItemChange> changes;
    std::string message;
  };
  std::string wa = item_of(kDoc, "wa");
  // The members are target uuid, text before, text after and placement. No document is passed, so
  // a fault has to show in the changes themselves; in the duplicate case it is the second use of
  // wa.
  std::vector<Case> cases{
      {"empty", {}, "Invalid value: schematic command must contain at least one item change"},
      {"duplicate", {{"wa", wa, std::nullopt, {}}, {"wa", wa, wa, {}}},
       "Invalid value: duplicate schematic command target wa"},
      {"neither text", {{"zz", std::nullopt, std::nullopt, {}}},
       "Invalid value: schematic item zz is absent before and after the command"},
      {"before of another item", {{"wb", wa, std::nullopt, {}}},
       "Invalid value: replacement UUID wa does not match target wb"},
      {"after without uuid", {{"wa", wa, "(wire (pts))", {}}}, "Missing node: replacement UUID for wa"},
      {"after of another item", {{"n1", std::nullopt, wa, {}}},
       "Invalid value: replacement UUID wa does not match target n1"},
  };
  for (const auto& c : cases) {
    auto r = validate_schematic_command(c.changes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().find<SexpError>()->message(), c.message) << c.name;
  }
  auto parse = validate_schematic_command({{"wa", "(wire (uuid \"wa\")", std::nullopt, {}}});
  ASSERT_FALSE(parse);
  EXPECT_TRUE(has_error<SexpError::Parse>(parse.error())) << "a parse error of an item text passes through";
}

TEST(CommandModel, BuildTimeChecks) {
  std::string wa = item_of(kDoc, "wa");
  struct Case {
    std::string name;
    std::vector<SchematicItemChange> changes;
    std::string message;
  };
  // Each text here carries its target's uuid, so the changes agree with themselves and only
  // looking them up in kDoc shows the fault. The stale one names wa but lacks its pts list, so its
  // bytes differ from the item's.
  std::vector<Case> cases{
      {"exists", {{"wa", std::nullopt, wa, {}}}, "Invalid value: schematic item wa already exists"},
      {"stale", {{"wa", "(wire (uuid \"wa\"))", std::nullopt, {}}},
       "Invalid value: schematic item wa does not match its prepared revision"},
      {"missing", {{"gone", "(wire (uuid \"gone\"))", std::nullopt, {}}}, "Missing node: schematic item gone"},
  };
  for (const auto& c : cases) {
    auto r = command_from_changes(kDoc, "Edit", c.changes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().find<SexpError>()->message(), c.message) << c.name;
  }
  auto good = command_from_changes(kDoc, "Edit", {{"wa", wa, std::nullopt, {}}});
  ASSERT_TRUE(good);
  EXPECT_EQ(good->prepared_revision, text_revision(kDoc));
  EXPECT_FALSE(good->strict_revision);
}

// A revision pairs the 64-bit FNV-1a hash with the byte count. The empty text gives the hash's
// starting value, as no byte is mixed in, and length 0; foobar gives length 6.
TEST(CommandModel, TextRevisionIsFnv1a) {
  EXPECT_EQ(text_revision(""), (TextRevision{14695981039346656037ull, 0}));
  EXPECT_EQ(text_revision("a"), (TextRevision{0xaf63dc4c8601ec8cull, 1}));
  EXPECT_EQ(text_revision("foobar"), (TextRevision{0x85944171f73967e8ull, 6}));
}

TEST(CommandModel, Placements) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<SchematicItemChange> changes;
    std::string expected;
    bool restores = true;  // a root on one line gains a line break for good
  };
  std::string j1 = "(junction (at 5 5) (uuid \"n1\"))";
  std::string j2 = "(junction (at 5 5) (uuid \"n2\"))";
  // An automatic placement goes before sheet_instances if there is one, else to the end. The
  // indentation follows that of an item with a uuid; without one it is a single tab, even where
  // other lines use two blanks. The end is before the line holding the root's closing parenthesis,
  // so an item sharing that line comes after the new one; if the root opens on that line too, a
  // line feed is put in after its last item instead. The line break added is a bare line feed in
  // CRLF text as well.
  std::vector<Case> cases{
      {"auto before sheet_instances",
       "(kicad_sch\n  (wire (uuid \"w\"))\n  (sheet_instances (path \"/\"))\n)\n",
       {insert("n1")},
       "(kicad_sch\n  (wire (uuid \"w\"))\n  " + j1 + "\n  (sheet_instances (path \"/\"))\n)\n"},
      {"two autos: the later change first",
       "(kicad_sch\n  (wire (uuid \"w\"))\n  (sheet_instances (path \"/\"))\n)\n",
       {insert("n1"), insert("n2")},
       "(kicad_sch\n  (wire (uuid \"w\"))\n  " + j2 + "\n  " + j1 + "\n  (sheet_instances (path \"/\"))\n)\n"},
      {"auto without trailer goes to the end", "(kicad_sch\n    (wire (uuid \"w\"))\n)\n",
       {insert("n1")}, "(kicad_sch\n    (wire (uuid \"w\"))\n    " + j1 + "\n)\n"},
      {"at end without uuids: one tab", "(kicad_sch\n  (version 1)\n)", {insert("n1", ItemPlacement::at_end())},
       "(kicad_sch\n  (version 1)\n\t" + j1 + "\n)"},
      {"at end, root on one line", "(kicad_sch (version 1))", {insert("n1", ItemPlacement::at_end())},
       "(kicad_sch (version 1)\n\t" + j1 + "\n)", false},
      {"at end, root on one line after a line feed", "\n(kicad_sch (wire (uuid \"w\")))",
       {insert("n1", ItemPlacement::at_end())}, "\n(kicad_sch (wire (uuid \"w\"))\n" + j1 + "\n)", false},
      {"at end, root paren shares the last item's line", "(kicad_sch\n  (wire (uuid \"w\")))",
       {insert("n1", ItemPlacement::at_end())}, "(kicad_sch\n  " + j1 + "\n  (wire (uuid \"w\")))"},
      {"before an item in CRLF text", "(kicad_sch\r\n\t(wire (uuid \"w\"))\r\n)\r\n",
       {insert("n1", ItemPlacement::before_item("w"))}, "(kicad_sch\r\n\t" + j1 + "\n\t(wire (uuid \"w\"))\r\n)\r\n"},
  };
  for (const auto& c : cases) {
    auto applied = apply_ok(c.text, command(c.text, c.changes));
    EXPECT_EQ(applied.new_text, c.expected) << c.name;
    EXPECT_TRUE(applied.changed) << c.name;
    // The inverse must apply in each case, even where it cannot give the first bytes back. A root
    // on one line gains a break before the item and one after it, and removing the item's line
    // takes only one of them away.
    auto back = apply_ok(applied.new_text, applied.inverse);
    if (c.restores) {
      EXPECT_EQ(back.new_text, c.text) << c.name << ": the inverse removes what was inserted";
    }
  }
}

TEST(CommandModel, RemovalSpans) {
  struct Case {
    std::string name;
    std::string text;
    std::string uuid;
    std::string expected;
  };
  // An item alone on its line takes its indentation, trailing blanks and line break with it. On a
  // shared line it takes its own bytes only: removing a keeps the tab before it and the blank
  // after it. In the last case the root's parenthesis follows b, so b goes with its indentation,
  // but the line feed before it stays.
  std::vector<Case> cases{
      {"own line", "(kicad_sch\n\t(a (uuid \"a\"))\n\t(b (uuid \"b\"))\n)\n", "a", "(kicad_sch\n\t(b (uuid \"b\"))\n)\n"},
      {"own line with CRLF", "(kicad_sch\r\n\t(a (uuid \"a\"))  \r\n\t(b (uuid \"b\"))\r\n)\r\n", "a",
       "(kicad_sch\r\n\t(b (uuid \"b\"))\r\n)\r\n"},
      {"shared line, first", "(kicad_sch\n\t(a (uuid \"a\")) (b (uuid \"b\"))\n)\n", "a",
       "(kicad_sch\n\t (b (uuid \"b\"))\n)\n"},
      {"shared line, second", "(kicad_sch\n\t(a (uuid \"a\")) (b (uuid \"b\"))\n)\n", "b",
       "(kicad_sch\n\t(a (uuid \"a\")) \n)\n"},
      {"no line feed after it", "(kicad_sch\n\t(a (uuid \"a\"))\n\t(b (uuid \"b\")))", "b",
       "(kicad_sch\n\t(a (uuid \"a\"))\n)"},
  };
  for (const auto& c : cases) {
    std::string before = item_of(c.text, c.uuid);
    auto applied = apply_ok(c.text, command(c.text, {{c.uuid, before, std::nullopt, {}}}));
    EXPECT_EQ(applied.new_text, c.expected) << c.name;
  }
}

TEST(CommandModel, InverseRestoresTheOriginalBytes) {
  std::string wa = item_of(kDoc, "wa"), wb = item_of(kDoc, "wb"), jd = item_of(kDoc, "jd");
  std::string moved = "(wire (pts (xy 0 0) (xy 10 5)) (uuid \"wa\"))";
  // A removal inserts nothing, so its placement can only serve the undo. Both wires name jd
  // because wa's next neighbour, wb, goes in the same command and would not be there as an anchor.
  // They are listed last one first, in keeping with Placements, where the later of two insertions
  // at one spot comes out first.
  std::vector<std::vector<SchematicItemChange>> commands{
      {{"wb", wb, std::nullopt, ItemPlacement::before_item("jd")},
       {"wa", wa, std::nullopt, ItemPlacement::before_item("jd")}},
      {{"wa", wa, moved, {}}, {"jd", jd, std::nullopt, ItemPlacement::before_item("la")}, insert("n1")},
  };
  for (const auto& changes : commands) {
    auto applied = apply_ok(kDoc, command(kDoc, changes, "Move wires"));
    // Without this, a command that did nothing would pass the round trip below.
    EXPECT_NE(applied.new_text, kDoc);
    EXPECT_EQ(applied.inverse.label, "Undo Move wires");
    EXPECT_EQ(applied.inverse.prepared_revision, applied.revision_after);
    EXPECT_EQ(applied.revision_before, text_revision(kDoc));
    auto back = apply_ok(applied.new_text, applied.inverse);
    EXPECT_EQ(back.new_text, kDoc);
    EXPECT_EQ(back.inverse.label, "Move wires");
  }
}

TEST(CommandModel, InverseLabels) {
  // The prefix is "Undo " with its capital and its blank. A label that has it loses it, so undoing
  // an undo does not pile prefixes up; other labels gain it, among them the bare word Undo, which
  // has no blank after it.
  std::vector<std::pair<std::string, std::string>> cases{
      {"Undo Renumber sheets", "Renumber sheets"}, {"Renumber sheets", "Undo Renumber sheets"},
      {"Undo", "Undo Undo"}, {"Undone work", "Undo Undone work"}, {"undo x", "Undo undo x"}};
  std::string wa = item_of(kDoc, "wa");
  for (const auto& [label, inverse] : cases) {
    auto applied = apply_ok(kDoc, command(kDoc, {{"wa", wa, wa, {}}}, label));
    EXPECT_EQ(applied.inverse.label, inverse) << label;
  }
}

TEST(CommandModel, SameTextChangesNothing) {
  std::string wa = item_of(kDoc, "wa");
  auto applied = apply_ok(kDoc, command(kDoc, {{"wa", wa, wa, {}}}));
  EXPECT_FALSE(applied.changed);
  EXPECT_EQ(applied.new_text, kDoc);
}

TEST(CommandModel, ApplyTimeConflicts) {
  std::string wa = item_of(kDoc, "wa");
  std::string other = "(wire (pts (xy 9 9) (xy 10 0)) (uuid \"wa\"))";
  struct Case {
    std::string name;
    SchematicItemChange change;
    std::string reason;
  };
  // command() skips the checks of command_from_changes, so these reach the apply step, as they
  // would if the document had been edited after the command was built. There the same
  // disagreements come back as ItemConflict, with the path and a reason.
  std::vector<Case> cases{
      {"inserted", {"wa", std::nullopt, wa, {}}, "target UUID was inserted"},
      {"deleted", {"zz", "(wire (uuid \"zz\"))", std::nullopt, {}}, "target item was deleted"},
      {"modified", {"wa", other, std::nullopt, {}}, "target item was modified"},
  };
  for (const auto& c : cases) {
    auto r = apply_schematic_command("doc.kicad_sch", kDoc, command(kDoc, {c.change}));
    ASSERT_FALSE(r) << c.name;
    const SexpError* e = r.error().find<SexpError>();
    ASSERT_TRUE(e && e->as<SexpError::ItemConflict>()) << c.name;
    EXPECT_EQ(e->as<SexpError::ItemConflict>()->reason, c.reason);
    EXPECT_EQ(e->message(), "item conflict in doc.kicad_sch: " + c.change.uuid + ": " + c.reason);
  }
  auto neither = apply_schematic_command("doc.kicad_sch", kDoc, command(kDoc, {{"zz", std::nullopt, std::nullopt, {}}}));
  ASSERT_FALSE(neither);
  EXPECT_TRUE(has_error<SexpError::InvalidValue>(neither.error(),
                                                 "Invalid value: item zz cannot be absent before and after a command"));
  auto anchor = apply_schematic_command("doc.kicad_sch", kDoc, command(kDoc, {insert("n1", ItemPlacement::before_item("q"))}));
  ASSERT_FALSE(anchor);
  EXPECT_TRUE(has_error<SexpError::MissingNode>(anchor.error(), "Missing node: schematic item q"));
}

TEST(CommandModel, RevisionRules) {
  std::string wa = item_of(kDoc, "wa");
  std::string edited = kDoc;
  // 12 is the length of (paper "A4"). The new text is as long as the old one, so the length in the
  // revision stays equal and only the hash tells the two apart.
  edited.replace(edited.find("(paper \"A4\")"), 12, "(paper \"A3\")");
  SchematicCommand cmd = command(kDoc, {{"wa", wa, std::nullopt, {}}});
  auto loose = apply_ok(edited, cmd);
  EXPECT_TRUE(loose.base_revision_differs) << "unrelated edits do not stop a non-strict command";
  EXPECT_EQ(item_of(loose.new_text, "wa"), "<missing>");
  cmd.strict_revision = true;
  auto strict = apply_schematic_command("doc.kicad_sch", edited, cmd);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(has_error<SexpError::Conflict>(strict.error(), "write conflict: doc.kicad_sch changed since it was read"));
  EXPECT_FALSE(apply_ok(kDoc, cmd).base_revision_differs);
}

TEST(CommandModel, OverlappingChangesAreRefused) {
  std::string wa = item_of(kDoc, "wa"), la = item_of(kDoc, "la"), lb = item_of(kDoc, "lb");
  // An item inserted before one the command removes.
  auto r = apply_schematic_command("doc.kicad_sch", kDoc,
                                   command(kDoc, {{"wa", wa, std::nullopt, {}}, insert("n1", ItemPlacement::before_item("wa"))}));
  // The insertion would land at the start of wa, where the removal takes bytes away, so the two
  // claim the same place and the whole command is refused.
  ASSERT_FALSE(r);
  EXPECT_TRUE(has_error<SexpError::InvalidValue>(r.error())) << describe(r.error());
  // A changed item keeps its first bytes, so an item may go before it in the
  // same command, in either order of the changes; undo gives the text back.
  const std::string n1 = "(junction (at 5 5) (uuid \"n1\"))";
  struct BeforeChanged {
    std::vector<SchematicItemChange> changes;
    std::string after;
  };
  for (const BeforeChanged& c : std::vector<BeforeChanged>{
           {{insert("n1", ItemPlacement::before_item("wa")), {"wa", wa, "(wire (uuid \"wa\"))", {}}},
            "(wire (uuid \"wa\"))"},
           {{{"la", la, "(label \"Z\" (uuid \"la\"))", {}}, insert("n1", ItemPlacement::before_item("la"))},
            "(label \"Z\" (uuid \"la\"))"}}) {
    auto applied = apply_ok(kDoc, command(kDoc, c.changes));
    const std::size_t at = applied.new_text.find(n1);
    ASSERT_NE(at, std::string::npos) << applied.new_text;
    // The next parenthesis after the inserted item has to open the replaced one, which shows that
    // no other item stands between them.
    EXPECT_EQ(applied.new_text.find(c.after), applied.new_text.find('(', at + n1.size())) << applied.new_text;
    EXPECT_EQ(apply_ok(applied.new_text, applied.inverse).new_text, kDoc);
  }
  // Neighbours on one line are not an overlap.
  auto both = apply_ok(kDoc, command(kDoc, {{"la", la, std::nullopt, {}}, {"lb", lb, std::nullopt, {}}}));
  EXPECT_EQ(both.new_text.find("(label"), std::string::npos);
  // What is left of the line is its tab and the blank that stood between the two labels.
  EXPECT_NE(both.new_text.find("(uuid \"jd\"))\n\t \n\t(sheet_instances"), std::string::npos)
      << "items sharing a line take only their own bytes";
}
