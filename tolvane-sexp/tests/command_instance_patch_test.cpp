/*
 * Checks how a placed symbol gains an instance entry, which gives its reference and unit for one
 * project and sheet path. The text patch adds the missing part at the deepest level that already
 * exists: a whole instances list, a project block or a path block. The document-level builder goes
 * through the top-level items, passes over symbols that need nothing and returns one command for
 * the rest, or no command if there is no work. The helpers for closing parentheses and the symbol
 * queries, on which such edits depend, are tested by themselves.
 */
#include <gtest/gtest.h>

#include "command_test_support.hpp"
#include "tolvane_sexp/instance_patch.hpp"
#include "tolvane_sexp/parser.hpp"

using namespace tolvane;
using namespace tolvane::sexp;
using namespace tolvane::sexp::testing;

namespace {

// Takes the SexpError's own text where the error holds one, so that messages can be compared
// exactly.
std::string patch_message_of(const Error& e) {
  const SexpError* s = e.find<SexpError>();
  return s ? s->message() : e.message();
}

}  // namespace

TEST(InstancePatch, SymbolTextGolden) {
  struct Case {
    std::string name;
    std::string symbol;
    std::string expected;
  };
  // A symbol's text starts at its parenthesis, without the indent before it, so the indent shows
  // on its closing line. With two-space steps that line has 2 spaces, and the new lines stand at
  // 4, 6, 8 and 10. A symbol on one line has no such indent: the new list starts at the margin and
  // steps by tabs.
  std::vector<Case> cases{
      {"tabs, no instances",
       "(symbol\n\t\t(lib_id \"Device:R\")\n\t\t(uuid \"s1\")\n\t)",
       "(symbol\n\t\t(lib_id \"Device:R\")\n\t\t(uuid \"s1\")\n"
       "\t\t(instances\n\t\t\t(project \"demo\"\n\t\t\t\t(path \"/a/b\"\n\t\t\t\t\t(reference \"R1\")\n"
       "\t\t\t\t\t(unit 2)\n\t\t\t\t)\n\t\t\t)\n\t\t)\n\t)"},
      {"two-space steps",
       "(symbol\n    (lib_id \"Device:R\")\n  )",
       "(symbol\n    (lib_id \"Device:R\")\n    (instances\n      (project \"demo\"\n        (path \"/a/b\"\n"
       "          (reference \"R1\")\n          (unit 2)\n        )\n      )\n    )\n  )"},
      {"one line: empty H, paren moves to its own line",
       "(symbol (lib_id \"Device:R\") (uuid \"s1\"))",
       "(symbol (lib_id \"Device:R\") (uuid \"s1\")\n(instances\n\t(project \"demo\"\n\t\t(path \"/a/b\"\n"
       "\t\t\t(reference \"R1\")\n\t\t\t(unit 2)\n\t\t)\n\t)\n)\n)"},
      {"another project gains a project block",
       "(symbol\n\t\t(lib_id \"Device:R\")\n\t\t(instances\n\t\t\t(project \"other\"\n\t\t\t\t(path \"/x\"\n"
       "\t\t\t\t\t(reference \"R9\")\n\t\t\t\t\t(unit 1)\n\t\t\t\t)\n\t\t\t)\n\t\t)\n\t)",
       "(symbol\n\t\t(lib_id \"Device:R\")\n\t\t(instances\n\t\t\t(project \"other\"\n\t\t\t\t(path \"/x\"\n"
       "\t\t\t\t\t(reference \"R9\")\n\t\t\t\t\t(unit 1)\n\t\t\t\t)\n\t\t\t)\n"
       "\t\t\t(project \"demo\"\n\t\t\t\t(path \"/a/b\"\n\t\t\t\t\t(reference \"R1\")\n\t\t\t\t\t(unit 2)\n\t\t\t\t)\n"
       "\t\t\t)\n\t\t)\n\t)"},
      {"same project gains a path block",
       "(symbol\n  (lib_id \"Device:R\")\n  (instances\n    (project \"demo\"\n      (path \"/x\"\n"
       "        (reference \"R9\")\n        (unit 1)\n      )\n    )\n  )\n)",
       "(symbol\n  (lib_id \"Device:R\")\n  (instances\n    (project \"demo\"\n      (path \"/x\"\n"
       "        (reference \"R9\")\n        (unit 1)\n      )\n      (path \"/a/b\"\n        (reference \"R1\")\n"
       "        (unit 2)\n      )\n    )\n  )\n)"},
  };
  for (const auto& c : cases) {
    // The arguments are the same for each case, so the differences in the result come from the
    // symbol's layout and the entries it already has.
    auto r = patch_symbol_instance_text(c.symbol, "demo", "/a/b", "R1", 2);
    ASSERT_TRUE(r) << c.name << ": " << patch_message_of(r.error());
    EXPECT_EQ(*r, c.expected) << c.name;
    // Parsing the result guards the golden texts too: a parenthesis missing from both sides would
    // pass the comparison.
    EXPECT_TRUE(sexp_parse(*r)) << c.name;
  }
}

TEST(InstancePatch, ClosingParenHelpers) {
  // Where the closing parenthesis has a line to itself, the point is the start of that line,
  // offset 9, and not the parenthesis at 11; new lines then go in ahead of its indent. Otherwise
  // the point is the parenthesis itself, offset 6.
  EXPECT_EQ(closing_paren_insert_point("(a\n  (b)\n  )").value(), 9u);
  EXPECT_EQ(closing_paren_insert_point("(a (b))").value(), 6u);
  EXPECT_EQ(patch_message_of(closing_paren_insert_point("(a").error()),
            "Invalid value: S-expression block has no closing parenthesis");
  // The indent is the text from the given offset to the closing parenthesis: two spaces here,
  // nothing for "(a)". In "(a b)" a b stands between them, so there is no indent to take.
  EXPECT_EQ(closing_paren_indent("(a\n  )", 3).value(), "  ");
  EXPECT_EQ(closing_paren_indent("(a)", 2).value(), "");
  EXPECT_EQ(patch_message_of(closing_paren_indent("(a b)", 2).error()),
            "Invalid value: S-expression closing parenthesis is not on its own line");
}

TEST(InstancePatch, CommandOverADocument) {
  // Each symbol is a case of its own: s1 has a unit and a reference, s2 has an unreadable unit and
  // no reference, s3 already has the entry, and nolib has no lib_id. The symbol inside lib_symbols
  // is not a top-level item.
  const std::string doc =
      "(kicad_sch\n"
      "\t(lib_symbols\n"
      "\t\t(symbol \"Device:R\" (lib_id \"x\") (uuid \"lib\"))\n"
      "\t)\n"
      "\t(symbol\n\t\t(lib_id \"Device:R\")\n\t\t(unit 2)\n\t\t(uuid \"s1\")\n"
      "\t\t(property \"Reference\" \"R1\")\n\t)\n"
      "\t(symbol\n\t\t(lib_id \"Device:R\")\n\t\t(unit word)\n\t\t(uuid \"s2\")\n\t)\n"
      "\t(symbol\n\t\t(lib_id \"Device:R\")\n\t\t(uuid \"s3\")\n"
      "\t\t(instances\n\t\t\t(project \"p\\\"q\"\n\t\t\t\t(path \"/a\\\\b\"\n\t\t\t\t\t(reference \"R3\")\n"
      "\t\t\t\t\t(unit 1)\n\t\t\t\t)\n\t\t\t)\n\t\t)\n\t)\n"
      "\t(symbol (uuid \"nolib\"))\n"
      ")\n";
  // These are the plain forms of the names. They must match the escaped ones in s3 and be escaped
  // again when written into s1 and s2.
  const std::string project = "p\"q", path = "/a\\b";
  auto items = schematic_top_level_items(doc);
  ASSERT_TRUE(items);
  auto cmd = instance_patch_command(doc, *items, project, path, "Link duplicated child symbols");
  ASSERT_TRUE(cmd) << patch_message_of(cmd.error());
  // The result has two layers: an error, or success with or without a command. An empty success
  // means nothing needs patching, hence the double dereference further down.
  ASSERT_TRUE(cmd->has_value());
  ASSERT_EQ((*cmd)->changes.size(), 2u) << "s3 already has the entry; library and lib_id-less symbols are skipped";
  EXPECT_EQ((*cmd)->changes[0].uuid, "s1");
  EXPECT_EQ((*cmd)->changes[1].uuid, "s2");
  EXPECT_NE((*cmd)->changes[0].after->find("(project \"p\\\"q\"\n\t\t\t\t(path \"/a\\\\b\"\n\t\t\t\t\t(reference \"R1\")\n"
                                           "\t\t\t\t\t(unit 2)"),
            std::string::npos)
      << *(*cmd)->changes[0].after;
  EXPECT_NE((*cmd)->changes[1].after->find("(reference \"\")\n\t\t\t\t\t(unit 1)"), std::string::npos)
      << "no Reference gives an empty one; an unreadable unit gives 1";

  auto applied = apply_schematic_command("doc.kicad_sch", doc, **cmd);
  ASSERT_TRUE(applied) << patch_message_of(applied.error());
  auto items_after = schematic_top_level_items(applied->new_text);
  ASSERT_TRUE(items_after);
  // The items are read again from the new text, since the old ones describe the document before
  // the patch.
  auto again = instance_patch_command(applied->new_text, *items_after, project, path, "Link");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value()) << "every symbol has it now";
  EXPECT_EQ(apply_schematic_command("doc.kicad_sch", applied->new_text, applied->inverse)->new_text, doc);

  // The symbol needs an entry but has no UUID. A change names its item by UUID, so the builder
  // reports an error instead of skipping the symbol.
  const std::string unnamed = "(kicad_sch (symbol (lib_id \"x\") (at 0 0 0)))";
  auto unnamed_items = schematic_top_level_items(unnamed);
  ASSERT_TRUE(unnamed_items);
  auto anonymous = instance_patch_command(unnamed, *unnamed_items, "p", "/", "Link");
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(patch_message_of(anonymous.error()), "Missing node: placed symbol UUID for instance patch");
}

TEST(InstancePatch, SymbolQueries) {
  auto tree = sexp_parse(
      "(symbol (property \"Reference\") (property \"Reference\" \"R2\") (property \"Value\" \"1k\")"
      " (instances (project \"a\\\"b\" (path \"/x\"))) (instances (project \"c\" (path \"/y\"))))");
  ASSERT_TRUE(tree);
  SexpNode s = tree->root();
  // The first Reference has no value, and the search does not go on to the second one with R2.
  EXPECT_EQ(symbol_property_value(s, "Reference"), std::nullopt) << "the first match decides";
  EXPECT_EQ(symbol_property_value(s, "Value"), "1k");
  EXPECT_TRUE(symbol_has_instance(s, "a\"b", "/x")) << "compared unescaped";
  // Project and path have to match together: /y exists, but under project c.
  EXPECT_FALSE(symbol_has_instance(s, "a\"b", "/y"));
  EXPECT_FALSE(symbol_has_instance(s, "c", "/y")) << "only the first instances list counts";
}
