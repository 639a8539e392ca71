#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"

using namespace tolvane::sexp;

namespace {

// A compact picture of a tree: atoms bare, strings in <>, lists in [].
std::string shape(SexpNode n) {
  switch (n.kind()) {
    case SexpKind::Atom: return std::string(n.text());
    case SexpKind::Str: return "<" + std::string(n.text()) + ">";
    case SexpKind::List: {
      std::string out = "[";
      bool first = true;
      for (SexpNode c : n) {
        if (!first) out += ' ';
        first = false;
        out += shape(c);
      }
      return out + "]";
    }
  }
  return {};
}

std::string parse_shape(std::string_view text) {
  auto tree = sexp_parse(text);
  if (!tree) return "ERROR";
  return shape(tree->root());
}

std::string parse_message(std::string_view text) {
  auto tree = sexp_parse(text);
  if (tree) return "parsed";
  const SexpError* e = tree.error().find<SexpError>();
  if (e == nullptr) return "no SexpError";
  const auto* p = e->as<SexpError::Parse>();
  if (p == nullptr || p->offset != 0) return "not Parse at 0";
  return p->message;
}

struct ShapeCase {
  std::string name;
  std::string text;
  std::string shape;
};

class ParseShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ParseShape, Parses) { EXPECT_EQ(parse_shape(GetParam().text), GetParam().shape) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseShape,
    ::testing::Values(
        ShapeCase{"mixed", "(a \"two words\" (b))", "[a <two words> [b]]"},
        ShapeCase{"empty_list", "()", "[]"},
        ShapeCase{"single_list_with_newline", "(kicad_pcb (version 1))\n", "[kicad_pcb [version 1]]"},
        // KiCad reads \x with no hex digit after it as "x".
        ShapeCase{"escapes", "(s \"a\\\"b\\\\c\\nd\\x\")", "[s <a\"b\\c\ndx>]"},
        ShapeCase{"cr_tab_escapes", "\"\\r\\t\"", "<\r\t>"},
        ShapeCase{"empty_string", "(s \"\")", "[s <>]"},
        ShapeCase{"raw_newline_in_string", "\"a\nb\"", "<a\nb>"},
        ShapeCase{"atom_then_string", "(a\"b\")", "[a <b>]"},
        ShapeCase{"atom_then_list", "(a(b)c)", "[a [b] c]"},
        ShapeCase{"comment_chars_are_atoms", "(; #x)", "[; #x]"},
        ShapeCase{"two_top_level", "(a) (b)", "[[a] [b]]"},
        ShapeCase{"stray_close_after_first", "(a) )", "[[a]]"},
        ShapeCase{"unclosed_second", "(a) (b", "[[a]]"},
        ShapeCase{"second_fails_third_dropped", "(a) (b \"x) (c)", "[[a]]"},
        ShapeCase{"trailing_form_feed", "(a)\f", "[a]"},
        ShapeCase{"nbsp_between_top_level", "(a)\xC2\xA0(b)", "[[a] [b]]"},
        ShapeCase{"bom_is_an_atom", "\xEF\xBB\xBF(a)", "[\xEF\xBB\xBF [a]]"},
        ShapeCase{"leading_separators", " \t\r\n(a)", "[a]"},
        ShapeCase{"bare_atom", "hello", "hello"},
        ShapeCase{"multibyte_atom", "(\xC3\xA9t\xC3\xA9 \xE2\x82\xAC)", "[\xC3\xA9t\xC3\xA9 \xE2\x82\xAC]"},
        ShapeCase{"backslash_multibyte", "\"\\\xC3\xA9\"", "<\\\xC3\xA9>"},
        // As KiCad's lexer decodes a string: its control escapes, hex and
        // octal, "x" for \x without a hex digit, the backslash kept before
        // anything else.
        ShapeCase{"kicad_escapes", "\"\\a\\b\\f\\v\\x41\\x4\\xZ\\101\\7\\8\\e\\1234\\x4g\"",
                  "<\a\b\f\vA\x04" "xZA\a\\8\\eS4\x04" "g>"},
        ShapeCase{"form_feed_inside", "(a\fb)", "ERROR"},
        ShapeCase{"nbsp_inside", "(a\xC2\xA0" "b)", "ERROR"},
        ShapeCase{"ideographic_space_inside", "(a\xE3\x80\x80" "b)", "ERROR"},
        ShapeCase{"vertical_tab_inside", "(a\vb)", "ERROR"},
        ShapeCase{"unterminated_string", "(a \"bc)", "ERROR"},
        ShapeCase{"backslash_at_end", "\"abc\\", "ERROR"},
        ShapeCase{"unclosed_inner", "(a (b c)", "ERROR"},
        ShapeCase{"close_first", ")", "ERROR"},
        ShapeCase{"empty", "", "ERROR"},
        ShapeCase{"blank", " \r\n\t", "ERROR"},
        // Each separator, and runs of them longer than a block of sixteen.
        ShapeCase{"each_separator", "(a b\tc\rd\ne)", "[a b c d e]"},
        ShapeCase{"long_separator_runs", "(a\n\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tb" + std::string(40, ' ') + ")",
                  "[a b]"},
        // Atoms and strings that end at the text's end, shorter and longer
        // than a block, and ones whose end falls on a block's edge.
        ShapeCase{"atom_at_end", "abcdefghijklmnopq", "abcdefghijklmnopq"},
        ShapeCase{"atom_of_sixteen_at_end", "(a) abcdefghijklmnop", "[[a] abcdefghijklmnop]"},
        ShapeCase{"long_atoms", "(" + std::string(15, 'x') + " " + std::string(16, 'y') + " " + std::string(33, 'z') + ")",
                  "[" + std::string(15, 'x') + " " + std::string(16, 'y') + " " + std::string(33, 'z') + "]"},
        ShapeCase{"string_at_end", "\"0123456789abcdefg\"", "<0123456789abcdefg>"},
        ShapeCase{"long_string_unterminated", "(a \"" + std::string(40, 'x') + ")", "ERROR"},
        ShapeCase{"escape_across_a_block_edge", "(s \"" + std::string(15, 'x') + "\\\"" + std::string(16, 'y') + "\")",
                  "[s <" + std::string(15, 'x') + "\"" + std::string(16, 'y') + ">]"},
        ShapeCase{"escape_at_a_block_start", "(s \"" + std::string(16, 'x') + "\\n\")",
                  "[s <" + std::string(16, 'x') + "\n>]"},
        ShapeCase{"escaped_quote_then_end", "\"" + std::string(17, 'x') + "\\\"", "ERROR"},
        ShapeCase{"backslash_at_end_after_a_block", "\"" + std::string(16, 'x') + "\\", "ERROR"},
        // A NUL is an atom byte like any other, also as the last byte.
        ShapeCase{"nul_inside_atom", std::string("(a\0b)", 5), std::string("[a\0b]", 5)},
        ShapeCase{"nul_atom_after_first", std::string("(a)\0", 4), std::string("[[a] \0]", 7)},
        ShapeCase{"nul_at_end_of_atom", std::string("ab\0", 3), std::string("ab\0", 3)},
        ShapeCase{"nul_in_string", std::string("\"a\0\"", 4), std::string("<a\0>", 4)},
        // Lead bytes of White_Space characters: cut off by the end, followed
        // by something else, or the whole character.
        ShapeCase{"lead_byte_at_end", "a\xC2", "a\xC2"},
        ShapeCase{"cut_space_at_end", "a\xE2\x80", "a\xE2\x80"},
        ShapeCase{"space_ends_atom_at_end", "a\xE2\x80\x80", "a"},
        ShapeCase{"zero_width_space_is_no_space", "(a\xE2\x80\x8B" "b)", "[a\xE2\x80\x8B" "b]"},
        ShapeCase{"each_multibyte_space_inside", "(a\xC2\x85" "b)", "ERROR"},
        ShapeCase{"ogham_space_inside", "(a\xE1\x9A\x80" "b)", "ERROR"},
        ShapeCase{"narrow_nbsp_inside", "(a\xE2\x80\xAF" "b)", "ERROR"},
        ShapeCase{"math_space_inside", "(a\xE2\x81\x9F" "b)", "ERROR"},
        ShapeCase{"line_separator_after_first", "(a)\xE2\x80\xA8(b)", "[[a] [b]]"},
        // Open lists that outnumber what is left of the text cannot close.
        ShapeCase{"opens_then_atoms", std::string(10, '(') + "a a a a a a", "ERROR"},
        ShapeCase{"opens_then_atoms_after_first", "(a) " + std::string(10, '(') + "a a a a a a", "[[a]]"}),
    [](const auto& info) { return info.param.name; });

TEST(ParseError, QuotesTheRestFromTheFirstNode) {
  EXPECT_EQ(parse_message("  (a (b)"), "Parsing Error: Error { input: \"(a (b)\", code: TakeWhile1 }");
  EXPECT_EQ(parse_message(""), "Parsing Error: Error { input: \"\", code: TakeWhile1 }");
  EXPECT_EQ(parse_message(" \n"), "Parsing Error: Error { input: \"\", code: TakeWhile1 }");
  // The fault is deep inside but the message is the same as for any other.
  EXPECT_EQ(parse_message("(a \"q\\\"\tx\r\n"),
            "Parsing Error: Error { input: \"(a \\\"q\\\\\\\"\\tx\\r\\n\", code: TakeWhile1 }");
  EXPECT_EQ(parse_message(std::string("(\0\x01\xC2\xA0", 5)),
            "Parsing Error: Error { input: \"(\\0\\u{1}\\u{a0}\", code: TakeWhile1 }");
  auto tree = sexp_parse("(a");
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().message(),
            "Parse error at offset 0: Parsing Error: Error { input: \"(a\", code: TakeWhile1 }");
}

TEST(ParseError, CutsLongInputAtACharacterBoundary) {
  std::string text = "(kicad_pcb ";
  while (text.size() < 1000) text += "\xC3\xA9";
  std::string msg = parse_message(text);
  EXPECT_LT(msg.size(), kParseErrorQuoteLimit + 100);
  EXPECT_EQ(msg.rfind("Parsing Error: Error { input: \"(kicad_pcb \xC3\xA9", 0), 0u);
  // Each é is two bytes; the cut never splits one.
  std::string quoted = msg.substr(msg.find('"') + 1);
  quoted = quoted.substr(0, quoted.find('"'));
  EXPECT_LE(quoted.size(), kParseErrorQuoteLimit);
  EXPECT_EQ((quoted.size() - 11) % 2, 0u);
  std::string tail = "... (cut, " + std::to_string(text.size() - quoted.size()) + " more bytes), code: TakeWhile1 }";
  EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail);
}

TEST(Parser, DeepNestingNeedsNoCallStack) {
  std::string deep(200000, '(');
  deep += std::string(200000, ')');
  auto tree = sexp_parse(deep);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->node_count(), 200000u);
  // Open lists take two slots for one byte each, before and after a first node.
  std::string unbalanced(200000, '(');
  EXPECT_FALSE(sexp_parse(unbalanced));
  auto after_first = sexp_parse("(a) " + unbalanced);
  ASSERT_TRUE(after_first);
  EXPECT_EQ(after_first->root().size(), 1u);
  EXPECT_EQ(after_first->node_count(), 3u);
}

TEST(Parser, OpenListsUpToTheNodeArraysBoundFailInsideIt) {
  // Open lists take two slots for one byte each, so a text of them runs into
  // the node array's bound; an atom or a string before them shifts where the
  // array stands when it grows the last time. Behind a whole first node the
  // open lists are left out, as any node that does not close; closed, the
  // same texts parse whole.
  struct Case {
    std::string prefix;
    std::size_t whole_nodes;  // the nodes of the whole first node; 0: none
  };
  for (const Case& c : std::vector<Case>{{"(", 0}, {"(a", 0}, {"(a b", 0}, {"(\"s\"", 0}, {"a (", 2}, {"(a) (", 3}}) {
    for (std::size_t k = 0; k < 400; ++k) {
      const std::string open = c.prefix + std::string(k, '(');
      auto unclosed = sexp_parse(open);
      if (c.whole_nodes == 0) {
        EXPECT_FALSE(unclosed) << open;
      } else {
        ASSERT_TRUE(unclosed) << open;
        EXPECT_EQ(unclosed->node_count(), c.whole_nodes) << open;
      }
      std::size_t lists = 0;
      for (char ch : open) lists += ch == '(' ? 1 : ch == ')' ? -1 : 0;
      const std::string closed = open + std::string(lists, ')');
      EXPECT_TRUE(sexp_parse(closed)) << closed;
    }
  }
}

TEST(Parser, DenseTextsOfEveryKindParseWhole) {
  // More nodes to the byte than KiCad's texts have: the node array grows
  // while it is filled, and every node is still there.
  std::string atoms = "(";
  for (int i = 0; i < 100000; ++i) atoms += "a ";
  atoms += ")";
  auto flat = sexp_parse(atoms);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->root().size(), 100000u);
  EXPECT_EQ(flat->node_count(), 100001u);
  EXPECT_EQ(flat->root().span(), (ByteSpan{0, atoms.size()}));
  std::string lists = "(";
  for (int i = 0; i < 50000; ++i) lists += "()";
  lists += ")";
  auto nested = sexp_parse_owned(lists);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->root().size(), 50000u);
  SexpNode last = *nested->root().element(49999);
  EXPECT_EQ(last.span(), (ByteSpan{lists.size() - 3, lists.size() - 1}));
  // Many top-level nodes of one byte each, the wrapper's slots included.
  std::string tops;
  for (int i = 0; i < 100000; ++i) tops += "a\n";
  auto wrapped = sexp_parse(tops);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->root().size(), 100000u);
  EXPECT_EQ(wrapped->node_count(), 100001u);
}

TEST(Parser, NestingDepthOfANode) {
  auto tree = sexp_parse("(r (a (b (c))) (d) x)");
  ASSERT_TRUE(tree);
  SexpNode root = tree->root();
  EXPECT_TRUE(root.nests_deeper_than(3));
  EXPECT_FALSE(root.nests_deeper_than(4));
  SexpNode a = *root.element(1);
  EXPECT_TRUE(a.nests_deeper_than(2));
  EXPECT_FALSE(a.nests_deeper_than(3));
  // The tree nests deeper elsewhere: the node's own lists decide.
  SexpNode d = *root.element(2);
  EXPECT_TRUE(d.nests_deeper_than(0));
  EXPECT_FALSE(d.nests_deeper_than(1));
  EXPECT_FALSE(root.element(3)->nests_deeper_than(0)) << "an atom";
  // A wrapper is a level of its own.
  auto wrapped = sexp_parse("(a) ((b))");
  ASSERT_TRUE(wrapped);
  EXPECT_TRUE(wrapped->root().nests_deeper_than(2));
  EXPECT_FALSE(wrapped->root().nests_deeper_than(3));
  EXPECT_FALSE(wrapped->root().element(0)->nests_deeper_than(1));
  // A later node that fails leaves none of its depth behind: the wrapper of
  // the one node kept is two deep.
  auto cut = sexp_parse("(a) ((((b)");
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->root().nests_deeper_than(1));
  EXPECT_FALSE(cut->root().nests_deeper_than(2));
  std::string deep = std::string(200000, '(') + std::string(200000, ')');
  auto chain = sexp_parse(deep);
  ASSERT_TRUE(chain);
  EXPECT_TRUE(chain->root().nests_deeper_than(199999));
  EXPECT_FALSE(chain->root().nests_deeper_than(200000));
}

TEST(Parser, ListsHeadedByABareAtom) {
  const std::string text = "(uuid (a (uuid 1) (\"uuid\" 2) (uuids 3) (uuid) () (b (uuid (c)))) uuid)";
  auto tree = sexp_parse(text);
  ASSERT_TRUE(tree);
  std::vector<std::string> found;
  for (SexpNode n : tree->root().lists_headed("uuid")) found.emplace_back(n.source_text());
  EXPECT_EQ(found, (std::vector<std::string>{text, "(uuid 1)", "(uuid)", "(uuid (c))"}));
  found.clear();
  for (SexpNode n : tree->root().element(1)->lists_headed("b")) found.emplace_back(n.source_text());
  EXPECT_EQ(found, (std::vector<std::string>{"(b (uuid (c)))"}));
  EXPECT_TRUE(tree->root().element(2)->lists_headed("uuid").empty()) << "an atom holds no list";
}

TEST(Parser, HeadIsTheTextOfElementZero) {
  auto tree = sexp_parse("(r (net 1) (\"net\" 2) (\"\" 3) (nets 4) (met 5) ((net) 6) () (\"n\\\"t\" 7))");
  ASSERT_TRUE(tree);
  std::vector<bool> net, empty, escaped;
  for (SexpNode c : tree->root()) {
    net.push_back(c.has_head("net"));
    empty.push_back(c.has_head(""));
    escaped.push_back(c.has_head("n\"t"));
  }
  EXPECT_EQ(net, (std::vector<bool>{false, true, true, false, false, false, false, false, false}));
  EXPECT_EQ(empty, (std::vector<bool>{false, false, false, true, false, false, false, false, false}));
  EXPECT_EQ(escaped, (std::vector<bool>{false, false, false, false, false, false, false, false, true}));
}

TEST(Parser, SpansAndSourceTextPointIntoTheDocument) {
  std::string text = "  (kicad_pcb (net 1 \"a\\\"b\") x)\n";
  auto tree = sexp_parse(text);
  ASSERT_TRUE(tree);
  SexpNode root = tree->root();
  EXPECT_EQ(root.span(), (ByteSpan{2, 30}));
  auto net = sexp_find_child(root, "net");
  ASSERT_TRUE(net);
  EXPECT_EQ(net->source_text(), "(net 1 \"a\\\"b\")");
  SexpNode name = *net->element(2);
  EXPECT_EQ(name.text(), "a\"b");
  EXPECT_EQ(name.source_text(), "\"a\\\"b\"");
  EXPECT_EQ(net->element(1)->span(), (ByteSpan{18, 19}));
  // The tree keeps its own text; handles survive moving the tree.
  SexpTree moved = std::move(*tree);
  EXPECT_EQ(net->element(2)->text(), "a\"b");
  EXPECT_EQ(moved.text(), text);
}

TEST(Parser, WrapperRootSpansAllTopLevelNodes) {
  auto tree = sexp_parse(" (a) (b) )");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->root().span(), (ByteSpan{1, 8}));
  EXPECT_EQ(tree->root().size(), 2u);
  EXPECT_EQ(tree->node_count(), 5u);
}

// A failed parse says what stopped it and where, as a reader going byte by
// byte from the start meets it, and where the last element of the outermost
// list that read whole ends; the message callers have always seen stays.
struct FailureCase {
  std::string text;
  bool ascii;  // ascii_separators_only, first_node_only and a depth limit of 3
  ParseFailure kind;
  std::size_t at;
  std::size_t complete_until;
};

TEST(ParseFailurePlace, SaysWhatStoppedTheParseAndWhere) {
  const std::vector<FailureCase> cases{
      {"", true, ParseFailure::EndOfInput, 0, 0},
      {" \t\n", true, ParseFailure::EndOfInput, 3, 0},
      {"(a (b c) d", true, ParseFailure::UnclosedList, 10, 10},
      {"(a (b c", false, ParseFailure::UnclosedList, 7, 2},
      {"  )", true, ParseFailure::UnexpectedClose, 2, 0},
      {"(a (b)) )", false, ParseFailure::Unreadable, 0, 0},  // parses: nothing failed
      {"(a \"bc", true, ParseFailure::UnterminatedString, 6, 2},
      {"(a \"b\\", true, ParseFailure::UnterminatedEscape, 6, 2},
      {"(a (((x))))", true, ParseFailure::TooDeep, 5, 2},
      {"(a \v b)", false, ParseFailure::StraySpace, 3, 2},
      {"(a b\xc2\xa0" "c)", false, ParseFailure::StraySpace, 4, 4},
      // The slot bound stops the tree's walk early; the place is still where
      // the text goes wrong.
      {std::string(40, '(') + "\"x", false, ParseFailure::UnterminatedString, 42, 0},
  };
  for (const auto& c : cases) {
    SexpReadRules rules;
    if (c.ascii) {
      rules.first_node_only = true;
      rules.ascii_separators_only = true;
      rules.max_depth = 3;
    }
    auto tree = sexp_parse_with(c.text, rules);
    if (c.kind == ParseFailure::Unreadable) {
      EXPECT_TRUE(tree) << c.text;
      continue;
    }
    ASSERT_FALSE(tree) << c.text;
    const auto* p = tree.error().find<SexpError>()->as<SexpError::Parse>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->offset, 0u) << c.text;
    EXPECT_TRUE(p->message.starts_with("Parsing Error: Error { input: ")) << p->message;
    EXPECT_EQ(p->kind, c.kind) << c.text;
    EXPECT_EQ(p->at, c.at) << c.text;
    EXPECT_EQ(p->complete_until, c.complete_until) << c.text;
  }
}

// As KiCad's schematic lexer reads: only ASCII white space ends a word, and
// lists stand no deeper than the limit, which a list at the limit reaches.
TEST(Parser, AsciiSeparatorsKeepOtherSpacesInTheWord) {
  SexpReadRules rules;
  rules.ascii_separators_only = true;
  rules.max_depth = 3;
  auto tree = sexp_parse_with("(a\vb c\xc2\xa0" "d e\f (x (y)) \"q\\qr\")", rules);
  ASSERT_TRUE(tree);
  EXPECT_EQ(shape(tree->root()), "[a\vb c\xc2\xa0" "d e\f [x [y]] <q\\qr>]");
  EXPECT_EQ(parse_shape("(a\vb)"), "ERROR");
}

}  // namespace
