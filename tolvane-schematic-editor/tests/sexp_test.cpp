/*
 * Checks how schematic text is read into nodes and written back, and the helpers that work on
 * nodes: lookups, numbers, positions and text justification. Tests mostly make their nodes with
 * parse and compare them with hand-built nodes or with the parse of an expected text, which proves
 * equal structure but says nothing of layout. The writer tests therefore compare exact strings.
 * Failing input goes to parse_model_node directly, because parse treats a refusal as a test
 * failure.
 */
#include <gtest/gtest.h>

#include "tolvane_schematic_editor/position.hpp"
#include "tolvane_schematic_editor/sexp.hpp"

using namespace tolvane::schematic;

namespace {

// Reads the first node of the text and ignores what follows it. A refusal is recorded as a failure
// and an empty node returned, so the test carries on; ASSERT_TRUE could not be used here, as it
// needs a function returning void.
SchematicNode parse(std::string_view t) {
  auto r = parse_model_node(t);
  EXPECT_TRUE(r.has_value()) << t;
  return r ? *r : SchematicNode{};
}

struct ErrorCase {
  std::string text;
  // Offset in bytes from the start of the text, counted from 0.
  std::size_t pos;
  std::string msg;
};

TEST(SexpReader, ErrorPositionsAndTexts) {
  // An unclosed list or string is reported where the text ends, not where it was opened: "(a b"
  // gives 4, its length. A stray parenthesis is reported at its own place, so "  )" gives 2.
  std::vector<ErrorCase> cases{
      {"", 0, "Unexpected end of input"},
      {" \t\n\r ", 5, "Unexpected end of input"},
      {"(a b", 4, "Unclosed parenthesis"},
      {"(a (b)", 6, "Unclosed parenthesis"},
      {")", 0, "Unexpected character: ')'"},
      {"  )", 2, "Unexpected character: ')'"},
      {"\"abc", 4, "Unterminated string"},
      {"\"ab\\", 4, "Unterminated escape"},
      {"(kicad_sch (version 20251024)", 29, "Unclosed parenthesis"},
  };
  for (const auto& c : cases) {
    auto r = parse_model_node(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    const auto* p = r.error().as<SchematicError::Parse>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pos, c.pos) << c.text;
    EXPECT_EQ(p->msg, c.msg) << c.text;
  }
  auto r = parse_model_node("(kicad_sch (version 20251024)");
  EXPECT_EQ(r.error().message(), "Parse error at byte 29: Unclosed parenthesis");
}

// The model's rules on top of the tree reader's: only ASCII white space ends
// a bare word, as KiCad's schematic lexer reads one, and lists nest at most
// kMaxNestingDepth deep, the lists the text stands inside counted.
TEST(SexpReader, TheModelsRules) {
  // The literal is split after \xa0 because a hex escape would otherwise swallow the D as another
  // digit. The vertical tab and the no-break space stay inside their words, \v in a quoted string
  // is decoded, and the unknown escape \q keeps its backslash.
  const SchematicNode words = parse("(l A\vB C\xc2\xa0" "D \"E\\vF\" \"G\\qH\")");
  EXPECT_EQ(words, list_node("l", {SchematicNode::atom("A\vB"), SchematicNode::atom("C\xc2\xa0" "D"),
                                   SchematicNode::quoted("E\vF"), SchematicNode::quoted("G\\qH")}));
  EXPECT_EQ(parse("(a (b \"c\\\"d\") () e)\n(f)"),
            list_node("a", {list_node("b", {SchematicNode::quoted("c\"d")}), SchematicNode::list(),
                            SchematicNode::atom("e")}));
  struct DepthCase {
    std::size_t lists, around;
    bool reads;
  };
  // What counts is the sum of both numbers: 511 lists inside 1 make 512 and are read, while 512
  // inside 1 make 513 and are refused.
  for (const DepthCase& c : std::vector<DepthCase>{{512, 0, true}, {513, 0, false}, {600, 0, false},
                                                   {511, 1, true}, {512, 1, false}, {100000, 0, false}}) {
    const std::string text = std::string(c.lists, '(') + std::string(c.lists, ')');
    std::size_t end = 0;
    auto r = parse_model_node(text, c.around, &end);
    ASSERT_EQ(r.has_value(), c.reads) << c.lists << " in " << c.around;
    if (r) {
      EXPECT_EQ(end, text.size());
      continue;
    }
    const auto* p = r.error().as<SchematicError::Parse>();
    ASSERT_NE(p, nullptr);
    // The text is nothing but parentheses, so the offset equals the number of lists already open
    // in it. The error points at the first one too many: offset 512 with nothing around, 511
    // inside one list.
    EXPECT_EQ(p->pos, kMaxNestingDepth - c.around) << c.lists << " in " << c.around;
    EXPECT_EQ(p->msg, "Nesting deeper than 512 levels");
  }
  // Where the first node ends, past what went before it.
  std::size_t end = 0;
  ASSERT_TRUE(parse_model_node("  (a (b)) (c)", 0, &end));
  // Two spaces and the seven bytes of "(a (b))" make 9; the space and the list after it are not
  // counted.
  EXPECT_EQ(end, 9u);
}

TEST(SexpReader, ValuesAndTrailingText) {
  // The second list is unclosed, yet no error arises, because reading stops after the first node.
  EXPECT_EQ(parse("(a) (b"), list_node("a", {}));
  EXPECT_EQ(parse("abc def"), SchematicNode::atom("abc"));
  // A form feed does not end a bare word either, so it becomes part of the list's name.
  EXPECT_EQ(parse("(x\f)"), list_node("x\f", {}));
  // Quotes and parentheses separate values without any space between them.
  auto n = parse("(a\"b\"(c)d)");
  ASSERT_EQ(n.children.size(), 4u);
  EXPECT_EQ(n.children[1], SchematicNode::quoted("b"));
  EXPECT_EQ(n.children[2], list_node("c", {}));
  EXPECT_EQ(n.children[3], SchematicNode::atom("d"));
  // Quoted and bare values differ even with the same text, so the writer can keep the quotes.
  EXPECT_NE(parse("a"), parse("\"a\""));
}

TEST(SexpReader, DeepNestingIsRefusedNotACrash) {
  // The text is both too deep and unclosed, so the check below asks for a parse error without
  // fixing its wording.
  std::string deep(100000, '(');
  auto r = parse_model_node(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().as<SchematicError::Parse>(), nullptr);
}

TEST(SexpText, EscapesRoundTrip) {
  auto n = parse("\"a\\tb\"");
  EXPECT_EQ(n.text, "a\tb");
  EXPECT_EQ(sexp_to_string(n, "\t"), "\"a\\tb\"\n");
  auto m = parse("\"c\\qd\"");
  EXPECT_EQ(m.text, "c\\qd");
  // The kept backslash is itself escaped on writing. The output differs from the input text but
  // reads back as the same value, c\qd.
  EXPECT_EQ(sexp_to_string(m, "\t"), "\"c\\\\qd\"\n");
  // KiCad's lexer decodes \v: the text holds the character, and what the
  // writer makes of it reads back as that text.
  auto v = parse("\"e\\vf\"");
  EXPECT_EQ(v.text, "e\vf");
  EXPECT_EQ(parse(sexp_to_string(v, "\t")), v);
}

TEST(SexpWriter, Layout) {
  std::string out;
  // As KiCad lays lists out: a list closes on a line of its own only after a list.
  write_sexp_node(parse("(a (b) c)"), out, 1, "  ");
  // The level given is that of the node itself: at level 1 a child list is indented by two units,
  // four spaces here. The node's own first line gets no indent, which is left to the caller.
  EXPECT_EQ(out, "(a\n    (b) c)");
  out.clear();
  write_sexp_node(parse("(a c (b))"), out, 1, "  ");
  EXPECT_EQ(out, "(a c\n    (b)\n  )");
  out.clear();
  write_sexp_node(parse("((x) y)"), out, 1, "  ");
  EXPECT_EQ(out, "((x) y)");
  EXPECT_EQ(sexp_to_string(parse("()"), "\t"), "()\n");
  // The outermost list of a document is laid out differently from a nested one: the atom b, coming
  // after a list, gets its own line, whereas c stayed on the line of (b) above.
  EXPECT_EQ(sexp_to_string(parse("(a () b)"), "\t"), "(a\n\t()\n\tb\n)\n");
  EXPECT_EQ(sexp_to_string(SchematicNode::atom("x"), "\t"), "x\n");
  EXPECT_EQ(sexp_to_string(parse("(kicad_sch)"), "\t"), "(kicad_sch\n)\n");
  auto doc = parse(
      "(kicad_sch (version 20251024) (lib_symbols (symbol \"R\" (pin_names (offset 0)))) (junction (at 1 2) "
      "(uuid \"u\")))");
  EXPECT_EQ(sexp_to_string(doc, "\t"),
            "(kicad_sch\n\t(version 20251024)\n\t(lib_symbols\n\t\t(symbol \"R\"\n\t\t\t(pin_names\n\t\t\t\t(offset "
            "0)\n\t\t\t)\n\t\t)\n\t)\n\t(junction\n\t\t(at 1 2)\n\t\t(uuid \"u\")\n\t)\n)\n");
  // An empty unit removes the indentation but keeps the line breaks.
  EXPECT_EQ(sexp_to_string(doc, ""), "(kicad_sch\n(version 20251024)\n(lib_symbols\n(symbol \"R\"\n(pin_names\n(offset "
                                     "0)\n)\n)\n)\n(junction\n(at 1 2)\n(uuid \"u\")\n)\n)\n");
}

TEST(SexpWriter, CanonicalTextRoundTripsByteForByte) {
  for (std::string unit : {"\t", "  ", " \t"}) {
    std::string t = "(kicad_sch\n" + unit + "(version 20251024)\n" + unit + "(wire\n" + unit + unit + "(pts\n" + unit +
                    unit + unit + "(xy 1.27 -2.54) (xy 3 4)\n" + unit + unit + ")\n" + unit + ")\n)\n";
    // Points share a line as KiCad writes them.
    EXPECT_EQ(detect_indent_unit(t), unit);
    // Holds because the text is already in the writer's own layout, and it needs the right unit: a
    // wrong guess would change the indented lines.
    EXPECT_EQ(sexp_to_string(parse(t), detect_indent_unit(t)), t);
  }
}

TEST(SexpText, IndentDetection) {
  struct Case {
    std::string text, unit;
  };
  // The unit comes from the first indented line that has content, so lines of white space are
  // skipped. An indent that starts with a tab counts as one tab, even with spaces after it; a text
  // without any indented content falls back to a tab.
  std::vector<Case> cases{
      {"(a\n  (b))", "  "},       {"(a\n\t  (b))", "\t"},        {"(a\n \t(b))", " \t"},
      {"(a (b))", "\t"},          {"(a\n   \n  (b))", "  "},     {"(a\r\n    (b)\r\n)", "    "},
      {"(a\n\n  \t\n)", "\t"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_indent_unit(c.text), c.unit) << c.text;
}

TEST(SexpQuery, Queries) {
  EXPECT_EQ(node_bool(parse("(hide yes)")), true);
  EXPECT_EQ(node_bool(parse("(hide \"no\")")), false);
  // The words must match exactly, and anything else is "unknown" rather than false.
  EXPECT_EQ(node_bool(parse("(hide Yes)")), std::nullopt);
  EXPECT_EQ(node_bool(parse("(hide)")), std::nullopt);
  auto a = parse("(a (b 1) (b 2))");
  EXPECT_EQ(*find_child(a, "b"), parse("(b 1)"));
  EXPECT_EQ(children_named(a, "b").size(), 2u);
  // The first b decides: its value is no number, and the search does not go on to (b 2).
  EXPECT_EQ(child_number(parse("(a (b x) (b 2))"), "b"), std::nullopt);
  EXPECT_EQ(node_values(parse("(at 1 (x) \"2\")")), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(node_value(parse("((x) y)")), "y");
}

TEST(Numbers, Reading) {
  // Infinity and NaN are accepted, so a value from parse_number is not necessarily finite.
  for (auto t : {"1", "-1.5", "+2", "1.", ".5", "1e3", "1E-2", "inf", "-Infinity", "NaN"})
    EXPECT_TRUE(parse_number(t).has_value()) << t;
  // The whole text must be the number: surrounding spaces, hexadecimal and an exponent without
  // digits are refused.
  for (auto t : {"", " 1", "1 ", "0x10", "e5", "1e", "+", "-", ".", "abc", "1.2.3"})
    EXPECT_FALSE(parse_number(t).has_value()) << t;
}

TEST(Positions, ReadAndWrite) {
  EXPECT_EQ(at_node(*position_from_node(parse("(at 10 20)"))), parse("(at 10 20)"));
  // An angle of 0 that was written stays distinct from a missing one, so writing a position back
  // does not add or drop it.
  EXPECT_EQ(at_node(*position_from_node(parse("(at 10 20 0)"))), parse("(at 10 20 0)"));
  EXPECT_FALSE(position_from_node(parse("(at 10)")));
  EXPECT_FALSE(position_from_node(parse("(at ten 20)")));
  // An unreadable angle is dropped and the position kept, whereas an unreadable coordinate refuses
  // the whole position.
  EXPECT_EQ(position_from_node(parse("(at 10 20 abc)"))->angle, std::nullopt);
  EXPECT_EQ(position_from_node(parse("(at 10 20 90 5)"))->angle, 90.0);
}

TEST(Justify, Table) {
  using H = TextJustify::Horizontal;
  auto j = text_justify_from_node(parse("(property \"R\" \"1\" (effects (justify left right)))"));
  // Of two tokens for the same axis the later one wins.
  EXPECT_EQ(j.horizontal, H::Right);
  auto m = text_justify_from_node(parse("(property \"R\" \"1\" (effects (justify mirror)))"));
  EXPECT_EQ(m, (TextJustify{H::Center, TextJustify::Vertical::Center, true}));
  // Centre is the default and has no token, so mirror alone is written.
  EXPECT_EQ(justify_tokens(m), std::vector<std::string>{"mirror"});
  EXPECT_TRUE(justify_tokens(TextJustify{}).empty());
  EXPECT_EQ(justify_tokens(text_justify_from_node(parse("(p (effects (justify bottom right top)))"))),
            (std::vector<std::string>{"right", "top"}));
  // Angles are taken modulo 360: from 0 up to but not including 180 gives left, the rest right. So
  // 450 counts as 90 and -90 as 270, and 179.9999 is not rounded up.
  for (double a : {0.0, 90.0, 179.99, 360.0, 450.0, -360.0, 179.9999}) EXPECT_EQ(label_justify_token(a), "left") << a;
  for (double a : {180.0, 270.0, -90.0, -180.0, 540.0}) EXPECT_EQ(label_justify_token(a), "right") << a;
}

TEST(Justify, EffectsRewrite) {
  // The old justify is removed and the new one added at the end, after hide. The angle 0 gives
  // left, and the flag gives bottom.
  auto e = set_effects_justify(parse("(effects (font (size 1.27 1.27)) (justify right bottom) hide)"), 0, true);
  EXPECT_EQ(e, parse("(effects (font (size 1.27 1.27)) hide (justify left bottom))"));
  auto two = set_effects_justify(parse("(effects (justify left) (justify right))"), 180, false);
  EXPECT_EQ(two, parse("(effects (justify right))"));
  // A node that is not a list has nothing to keep, so a fresh effects node with the default font
  // is returned.
  EXPECT_EQ(set_effects_justify(SchematicNode::atom("x"), 90, false), label_effects(90, false));
  EXPECT_EQ(label_effects(270, true), parse("(effects (font (size 1.27 1.27)) (justify right bottom))"));
}

}  // namespace
