#include <gtest/gtest.h>

#include <stdexcept>

#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/spans.hpp"

using namespace tolvane::sexp;

TEST(FindListStarts, SkipsStringsAndRequiresAWholeName) {
  const std::string text =
      "(kicad_sch (wire (pts)) (text \"(wire x\\\" (wire y\") (wires) ( wire) (wire) (wire";
  std::vector<std::size_t> starts = find_list_starts(text, "wire");
  std::vector<std::size_t> expected = {text.find("(wire (pts"), text.find("(wire)"), text.rfind("(wire")};
  EXPECT_EQ(starts, expected);
}

TEST(EnclosingListSpan, InnermostListOfTheNameWins) {
  const std::string text = "(kicad_sch (wire (pts (xy 1 2) (xy 3 4))) (wire (pts (xy 5 6))))";
  std::size_t xy = text.find("(xy 3");
  std::size_t wire = text.find("(wire");
  std::size_t pts = text.find("(pts");
  EXPECT_EQ(enclosing_list_span(text, "wire", xy), (Span{wire, text.find(")))") + 3}));
  EXPECT_EQ(enclosing_list_span(text, "pts", xy), (Span{pts, text.find(")))") + 2}));
  std::size_t close = text.find(")))") + 2;
  EXPECT_EQ(enclosing_list_span(text, "wire", close), (Span{wire, close + 1})) << "the closing parenthesis is inside";
  EXPECT_EQ(enclosing_list_span(text, "wire", wire), (Span{wire, close + 1})) << "the opening one too";
  EXPECT_EQ(enclosing_list_span(text, "wire", close + 1), std::nullopt) << "just after is outside";
  EXPECT_EQ(enclosing_list_span("(wire (pts", "wire", 3), std::nullopt) << "never closes";
}

TEST(ListSpanAt, MatchesTheParenthesisOutsideStrings) {
  const std::string text = "(lib (name \"a)\\\"(\") (uri x)) (lib (name b)";
  std::size_t second = text.rfind("(lib");
  EXPECT_EQ(list_span_at(text, 0), (Span{0, text.find(") (lib") + 1}));
  EXPECT_EQ(list_span_at(text, second), std::nullopt) << "never closes";
  EXPECT_EQ(list_span_at(text, 1), std::nullopt) << "no list opens there";
  EXPECT_EQ(list_span_at(text, text.size()), std::nullopt);
}

TEST(ChildListSpans, DirectChildrenOnly) {
  const std::string text = "(kicad_sch (version 1) \"(fake)\" (uuid \"a)\") (wire (pts (xy 0 0))))";
  auto spans = child_list_spans(text, "kicad_sch");
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(text.substr(spans[0].begin, spans[0].end - spans[0].begin), "(version 1)");
  EXPECT_EQ(text.substr(spans[1].begin, spans[1].end - spans[1].begin), "(uuid \"a)\")");
  EXPECT_EQ(text.substr(spans[2].begin, spans[2].end - spans[2].begin), "(wire (pts (xy 0 0)))");
  EXPECT_TRUE(child_list_spans(text, "board").empty());
  EXPECT_TRUE(child_list_spans("(kicad_sch (version 1)", "kicad_sch").empty());
}

TEST(ItemRemovalSpan, TakesTheItemsLine) {
  const std::string crlf = "(kicad_sch\r\n\t(junction (at 1 2))\r\n\t(wire)\r\n)";
  auto span = item_removal_span(crlf, crlf.find("(junction"));
  ASSERT_TRUE(span);
  EXPECT_EQ(span->begin, crlf.find("\r\n"));
  EXPECT_EQ(span->end, crlf.find("))") + 2);
  std::string removed = crlf;
  removed.erase(span->begin, span->end - span->begin);
  EXPECT_EQ(removed, "(kicad_sch\r\n\t(wire)\r\n)");

  EXPECT_EQ(item_removal_span("(a) (b)", 0), (Span{0, 3}));
  EXPECT_EQ(item_removal_span("(a) (b)", 1), (Span{3, 7})) << "only the blank before it";
  EXPECT_EQ(item_removal_span("(a (b)", 0), std::nullopt);
  EXPECT_EQ(item_removal_span("abc", 0), std::nullopt);
}

TEST(ApplyEdits, BackToFrontWithStableTies) {
  EXPECT_EQ(apply_edits("abcd", {{"X", 2, 2}, {"Y", 2, 2}}), "abYXcd");
  EXPECT_EQ(apply_edits("abcd", {{"1", 0, 1}, {"!", 4, 4}, {"", 2, 3}}), "1bd!");
  EXPECT_EQ(apply_edits("abcd", {}), "abcd");
}

TEST(ApplyEdits, BrokenPreconditionsStopWithTheirMessages) {
  struct Case {
    std::string text;
    Edit edit;
    std::string message;
  };
  std::vector<Case> cases = {
      {"abcd", {"", 3, 2}, "Edit start > end"},
      {"abcd", {"", 2, 5}, "Edit end out of bounds"},
      {"a\xC3\xA9z", {"", 2, 3}, "start of range should be a character boundary"},
      {"a\xC3\xA9z", {"", 1, 2}, "end of range should be a character boundary"},
  };
  for (const Case& c : cases) {
    try {
      apply_edits(c.text, {c.edit});
      ADD_FAILURE() << "no stop for " << c.message;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(NewUuidString, IsAVersion4UuidInLowerCase) {
  for (int i = 0; i < 32; ++i) {
    std::string u = new_uuid_string();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    EXPECT_EQ(u[18], '-');
    EXPECT_EQ(u[23], '-');
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
  EXPECT_NE(new_uuid_string(), new_uuid_string());
}
