/*
 * Checks the readers that look things up in a parsed s-expression: number literals, a list's
 * children and elements by name or index, property names and values, and the UUID and summary of a
 * schematic item. Most tests parse a short text, keep the tree in a local variable and query its
 * root, so the node handles are used while the tree lives. Absent, unreadable and refused are kept
 * apart throughout: an empty optional says nothing usable is there, an error carries a message or
 * a typed cause.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"

using namespace tolvane::sexp;

namespace {

// For texts that must parse: the tree is taken out of the result even after a failed expectation.
// EXPECT is used because gtest's ASSERT macros return without a value and so do not fit a function
// that returns a tree.
SexpTree parse(std::string_view text) {
  auto tree = sexp_parse(text);
  EXPECT_TRUE(tree) << text;
  return std::move(*tree);
}

// An empty value means the text must be refused, which differs from a number that reads as zero.
struct NumberCase {
  std::string text;
  std::optional<double> value;
};

TEST(Number, DecimalLiteralsOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  // Overflow and underflow still read as numbers: 1e999 gives infinity and 1e-999 gives 0. White
  // space on either side, a decimal comma, hex, digit separators and an exponent without digits
  // are refused, as are near misses of the words, such as "infin".
  std::vector<NumberCase> cases = {
      {"1e3", 1000},     {"-2.5", -2.5},    {"+4", 4},        {"5.", 5},          {".5", 0.5},
      {"1E-2", 0.01},    {"1e+2", 100},     {"inf", inf},     {"-Infinity", -inf}, {"1e999", inf},
      {"-1e999", -inf},  {"1e-999", 0.0},   {"0.1", 0.1},     {"1,5", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {".", std::nullopt}, {"1e", std::nullopt},
      {"0x10", std::nullopt}, {"1_000", std::nullopt}, {"nan(1)", std::nullopt}, {"infin", std::nullopt},
      {"--1", std::nullopt}, {"e5", std::nullopt}};
  for (const auto& c : cases) {
    auto v = parse_sexp_number(c.text);
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v) {
      EXPECT_EQ(*v, *c.value) << c.text;
    }
  }
  // Tested apart from the table because NaN compares unequal to itself, so the EXPECT_EQ above
  // could not pass for it.
  auto n = parse_sexp_number("NaN");
  ASSERT_TRUE(n);
  EXPECT_TRUE(std::isnan(*n));
}

TEST(ChildQueries, OnlyTheFirstNamedChildCounts) {
  // The first (at) has no value, so the value of "at" is absent although (at 1 2) follows. In (pos
  // (q) 3) the element after the head is a list, which does not count as a value. That inner (q)
  // is no direct child of x, so "q" finds (q "7").
  SexpTree t = parse("(x (at) (at 1 2) (pos (q) 3) (n 1e3) (c \"1,5\") (s \" 1\") (q \"7\") (\"at\" z))");
  SexpNode x = t.root();
  EXPECT_FALSE(sexp_child_value(x, "at"));
  EXPECT_FALSE(sexp_child_value(x, "pos"));
  EXPECT_EQ(sexp_child_f64(x, "n"), 1000.0);
  EXPECT_FALSE(sexp_child_f64(x, "c"));
  EXPECT_FALSE(sexp_child_f64(x, "s"));
  EXPECT_EQ(sexp_child_f64(x, "q"), 7.0);
  EXPECT_EQ(sexp_children_named(x, "at").size(), 3u);  // a quoted head matches too
  EXPECT_FALSE(sexp_find_child(x, "AT"));
  auto missing = sexp_child_string(x, "ref");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Missing node: ref");
  EXPECT_EQ(sexp_child_string(x, "at").error().message(), "Missing node: at");
  EXPECT_EQ(*sexp_child_string(x, "q"), "7");
  // Queries on atoms answer absent.
  SexpNode head = *x.begin();
  EXPECT_FALSE(sexp_find_child(head, "x"));
  EXPECT_TRUE(sexp_children_named(head, "x").empty());
}

TEST(ChildQueries, ItemF64ByIndex) {
  // The head counts as element 0, so 10 is at index 1. Index 0 is the word "at", 3 is a list and 4
  // lies past the end; all three answer absent.
  SexpTree t = parse("(at 10 -2.5 (x))");
  EXPECT_EQ(sexp_item_f64(t.root(), 2), -2.5);
  EXPECT_EQ(sexp_item_f64(t.root(), 1), 10.0);
  EXPECT_FALSE(sexp_item_f64(t.root(), 0));
  EXPECT_FALSE(sexp_item_f64(t.root(), 3));
  EXPECT_FALSE(sexp_item_f64(t.root(), 4));
}

TEST(PropertyNameValue, PrivateAndPlainForms) {
  struct Case {
    std::string text;
    // The outer optional says whether a name could be read at all, the inner one whether a value
    // came with it.
    std::optional<std::pair<std::string, std::optional<std::string>>> want;
  };
  // A bare private is a marker and the name follows it; a quoted "private" is itself the name. A
  // list where the name should be leaves nothing to report, while a list where the value should be
  // leaves the name without a value.
  std::vector<Case> cases = {
      {"(property private \"K\" \"V\")", {{"K", "V"}}},
      {"(property \"private\" \"K\")", {{"private", "K"}}},
      {"(property private)", std::nullopt},
      {"(property private (x))", std::nullopt},
      {"(property \"K\")", {{"K", std::nullopt}}},
      {"(property \"K\" (at 1 2))", {{"K", std::nullopt}}},
      {"(property (x) \"V\")", std::nullopt},
      {"(property)", std::nullopt},
  };
  for (const auto& c : cases) {
    SexpTree t = parse(c.text);
    auto got = sexp_property_name_value(t.root());
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->name, c.want->first) << c.text;
    EXPECT_EQ(got->value.has_value(), c.want->second.has_value()) << c.text;
    if (got->value) {
      EXPECT_EQ(*got->value, *c.want->second) << c.text;
    }
  }
}

TEST(ItemUuid, EmptyFailsMissingIsAbsentSpacesKept) {
  auto blank = sexp_item_uuid("(wire (uuid \"  \"))");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "Invalid value: schematic item UUID cannot be empty");
  auto none = sexp_item_uuid("(wire (uuid))");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto spaced = sexp_item_uuid("(wire (uuid \" ab \"))");
  ASSERT_TRUE(spaced && *spaced);
  EXPECT_EQ(**spaced, " ab ");
  EXPECT_FALSE(sexp_item_uuid("(wire"));
}

TEST(ItemSummary, KindUuidTextAndSpan) {
  std::string doc = "(kicad_sch (wire (pts) (uuid \"u1\")) (junction (at 1 2)) ((x)))";
  std::size_t w = doc.find("(wire");
  std::size_t j = doc.find("(junction");
  std::size_t l = doc.find("((x))");
  // The end offset is exclusive: j - 1 is the space before the junction, and the expected text
  // stops at the closing parenthesis ahead of it.
  auto wire = sexp_item_summary(doc, w, j - 1);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->kind, "wire");
  EXPECT_EQ(wire->uuid, "u1");
  EXPECT_EQ(wire->text, "(wire (pts) (uuid \"u1\"))");
  EXPECT_EQ(wire->start, w);
  auto junction = sexp_item_summary(doc, j, l - 1);
  ASSERT_TRUE(junction);
  EXPECT_EQ(junction->kind, "junction");
  EXPECT_FALSE(junction->uuid);
  auto listhead = sexp_item_summary(doc, l, l + 5);
  ASSERT_TRUE(listhead);
  EXPECT_FALSE(listhead->kind);
  // Ten bytes from w are "(wire (pts", which leaves both lists open.
  auto broken = sexp_item_summary(doc, w, w + 10);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find<SexpError>()->as<SexpError::Parse>(), nullptr);
  auto blank = sexp_item_summary("(wire (uuid \"\"))", 0, 16);
  ASSERT_FALSE(blank);
  EXPECT_NE(blank.error().find<SexpError>()->as<SexpError::InvalidValue>(), nullptr);
}

}  // namespace
