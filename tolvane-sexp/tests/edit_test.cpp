/*
 * Checks the scanners that find lists in raw S-expression text, the span an item's removal takes,
 * the application of byte-range edits and the making of uuids. Hand-made texts pin down the edge
 * cases; the list scanners and apply_edits are also run on random texts against slow, plain
 * reference versions written here, which define the right answer. The random generators have fixed
 * seeds, so a failure comes back on the next run. Spans are half-open byte ranges throughout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>

#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/spans.hpp"

using namespace tolvane::sexp;

TEST(FindListStarts, SkipsStringsAndRequiresAWholeName) {
  const std::string text =
      "(kicad_sch (wire (pts)) (text \"(wire x\\\" (wire y\") (wires) ( wire) (wire) (wire";
  std::vector<std::size_t> starts = find_list_starts(text, "wire");
  // The three hits are the first wire, the complete (wire) and the one cut off by the end of the
  // text. Both in the string are passed over, the second although an escaped quote precedes it, as
  // are (wires) and ( wire).
  std::vector<std::size_t> expected = {text.find("(wire (pts"), text.find("(wire)"), text.rfind("(wire")};
  EXPECT_EQ(starts, expected);
  EXPECT_EQ(first_list_start(text, "wire"), expected.front());
  EXPECT_EQ(first_list_start(text.substr(text.find("(text")), "wire"), text.find("(wire)") - text.find("(text"))
      << "past the string";
  EXPECT_EQ(first_list_start(text, "wirex"), std::nullopt);
}

TEST(FindListStarts, FindsTheNameAtEveryOffsetOfABlock) {
  // The "(" and the name's first byte on either side of a block's edge, a
  // cut name and a lone "(" at the text's end.
  for (std::size_t k = 0; k < 40; ++k) {
    const std::string pad(k, ' ');
    const std::string text = pad + "(wire)" + pad + "(w" + pad + "(\"wire\" x) (wire";
    EXPECT_EQ(find_list_starts(text, "wire"), (std::vector<std::size_t>{k, text.rfind("(wire")})) << k;
    EXPECT_TRUE(find_list_starts(pad + "(", "wire").empty()) << k;
    EXPECT_TRUE(find_list_starts(pad + "(w", "wire").empty()) << k;
    // The quoted part is four bytes long, so the list after it opens at k + 4.
    EXPECT_EQ(first_list_start(pad + "\"(w\"(w", "w"), k + 4) << k;
  }
}

TEST(EnclosingListSpan, InnermostListOfTheNameWins) {
  const std::string text = "(kicad_sch (wire (pts (xy 1 2) (xy 3 4))) (wire (pts (xy 5 6))))";
  std::size_t xy = text.find("(xy 3");
  std::size_t wire = text.find("(wire");
  std::size_t pts = text.find("(pts");
  // The first ")))" closes the xy, the pts and the wire in that order. The wire's span therefore
  // ends 3 bytes after its start and the pts one 2 bytes after.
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

namespace {

// The scanners' rules one byte at a time, as the reference for the fast ones.
std::size_t reference_skip_string(std::string_view t, std::size_t q) {
  for (std::size_t i = q + 1; i < t.size(); ++i) {
    // The byte after a backslash is skipped whatever it is, so \" does not end the string. A
    // backslash at the very end moves past the text, and the text's size is returned.
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return t.size();
}

// `open` must be the offset of a "(": the depth is then 1 before a ")" can be met, and the
// unsigned counter cannot go below zero.
std::optional<std::size_t> reference_close(std::string_view t, std::size_t open) {
  std::size_t depth = 0;
  for (std::size_t i = open; i < t.size();) {
    if (t[i] == '"') {
      i = reference_skip_string(t, i);
      continue;
    }
    if (t[i] == '(') ++depth;
    else if (t[i] == ')' && --depth == 0) return i;
    ++i;
  }
  return std::nullopt;
}

// Nested lists of names, atoms and strings holding parentheses, quotes and
// backslashes, long enough to cross many sixteen-byte blocks at every depth.
std::string scanner_text(std::mt19937& rng) {
  // The lone quote, the lone backslash and the unpaired parentheses make texts whose strings and
  // lists may never close, so the scanners' failing answers are compared too.
  static const char* kBits[] = {"(wire ", "(pts ", "(xy 1 2)", ")", ")", "\"a(b)\"", "\"q\\\"(\"", "\"\\\\\"",
                                " ", "\t", "\n", "x", "(wire)", "((", "))", "\"", "\\", "(wires ", "abcdefghijklmnop"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kBits) - 1);
  std::string out = "(kicad_sch ";
  for (int i = 0; i < 400; ++i) out += kBits[pick(rng)];
  return out;
}

}  // namespace

TEST(Scanners, FindWhatAByteByByteScanFinds) {
  std::mt19937 rng(2026);
  for (int round = 0; round < 60; ++round) {
    const std::string text = scanner_text(rng);
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size();) {
      if (text[i] == '"') {
        i = reference_skip_string(text, i);
        continue;
      }
      // The name counts only if a blank, a line break, a parenthesis or the end of the text
      // follows its 5 bytes; a quote directly after it does not count.
      if (text.compare(i, 5, "(wire") == 0 &&
          (i + 5 == text.size() || std::string_view(" \t\n\r()").find(text[i + 5]) != std::string_view::npos))
        starts.push_back(i);
      ++i;
    }
    ASSERT_EQ(find_list_starts(text, "wire"), starts) << text;
    // A "(" within a string is tried as well. The reference takes it as lying outside strings and
    // scans on from there, and list_span_at has to do the same.
    for (std::size_t open = 0; open < text.size(); ++open) {
      if (text[open] != '(') continue;
      auto close = reference_close(text, open);
      ASSERT_EQ(list_span_at(text, open), close ? std::optional<Span>(Span{open, *close + 1}) : std::nullopt)
          << "at " << open << " of " << text;
    }
    // 7 shares no factor with 16, so the sampled offsets reach each position within a sixteen-byte
    // block.
    for (std::size_t at = 0; at < text.size(); at += 7) {
      std::optional<Span> expected;
      // The starts ascend, so walking them backwards meets the innermost list first. One that
      // never closes, or closes before `at`, is passed over for the next one out.
      for (auto it = starts.rbegin(); it != starts.rend() && !expected; ++it) {
        if (*it > at) continue;
        if (auto close = reference_close(text, *it); close && *close >= at) expected = Span{*it, *close + 1};
      }
      ASSERT_EQ(enclosing_list_span(text, "wire", at), expected) << "at " << at << " of " << text;
    }
  }
}

TEST(ItemRemovalSpan, TakesTheItemsLine) {
  const std::string crlf = "(kicad_sch\r\n\t(junction (at 1 2))\r\n\t(wire)\r\n)";
  auto span = item_removal_span(crlf, crlf.find("(junction"));
  ASSERT_TRUE(span);
  // The span takes the line break before the item and leaves the one after it, so the line
  // disappears whole and the next keeps its own indentation.
  EXPECT_EQ(span->begin, crlf.find("\r\n"));
  EXPECT_EQ(span->end, crlf.find("))") + 2);
  std::string removed = crlf;
  removed.erase(span->begin, span->end - span->begin);
  EXPECT_EQ(removed, "(kicad_sch\r\n\t(wire)\r\n)");

  EXPECT_EQ(item_removal_span("(a) (b)", 0), (Span{0, 3}));
  // Offset 1 is not a parenthesis, so the next list is taken, the one opening at 4.
  EXPECT_EQ(item_removal_span("(a) (b)", 1), (Span{3, 7})) << "only the blank before it";
  EXPECT_EQ(item_removal_span("(a (b)", 0), std::nullopt);
  EXPECT_EQ(item_removal_span("abc", 0), std::nullopt);
}

TEST(ApplyEdits, BackToFrontWithStableTies) {
  // Both edits insert at 2. X goes in first and gives abXcd, then Y goes in at the same offset and
  // lands before it.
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
  // In the last two texts é takes bytes 1 and 2, so offset 2 falls inside the character and may
  // neither start nor end a range.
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

namespace {

// The edits replaced in place from the back to the front, one at a time: the
// reference the one-pass application must match, byte for byte and error for
// error, overlaps included.
std::string apply_edits_reference(std::string text, std::vector<Edit> edits) {
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start > b.start; });
  for (const Edit& e : edits) {
    if (e.start > e.end) throw std::logic_error("Edit start > end");
    // The limit is the size of the text as changed so far. On abcdef, inserting yyyy at 6 comes
    // first and makes ten bytes, so replacing [5,7) with x is then allowed and gives abcdexyyy;
    // alone, that same edit would be out of bounds.
    if (e.end > text.size()) throw std::logic_error("Edit end out of bounds");
    replace_byte_range(text, e.start, e.end, e.replacement);
  }
  return text;
}

// The text, or "error: " and the message.
std::string outcome(std::string (*apply)(std::string, std::vector<Edit>), const std::string& text,
                    const std::vector<Edit>& edits) {
  try {
    return apply(text, edits);
  } catch (const std::logic_error& e) {
    return std::string("error: ") + e.what();
  }
}

std::string describe(const std::string& text, const std::vector<Edit>& edits) {
  std::string out = "text \"" + text + "\" edits";
  for (const Edit& e : edits)
    out += " [" + std::to_string(e.start) + "," + std::to_string(e.end) + ")=\"" + e.replacement + "\"";
  return out;
}

}  // namespace

TEST(ApplyEdits, OnePassMatchesInPlaceReplacement) {
  // Hand-picked sets: ties, touching ranges, overlaps, boundaries that only
  // the text after an earlier replacement has, and broken preconditions.
  struct Case {
    std::string text;
    std::vector<Edit> edits;
  };
  // The literal is split because c, d, e and f are hex digits and would be read as part of the
  // escape before them. By bytes, é is 2 to 3 and € is 6 to 8, 11 in all.
  const std::string mixed = "ab\xC3\xA9" "cd\xE2\x82\xAC" "ef";  // a b é c d € e f
  std::vector<Case> cases{
      {"abcdef", {}},
      {"abcdef", {{"X", 1, 3}, {"Y", 3, 3}, {"Z", 3, 5}}},
      {"abcdef", {{"", 1, 4}, {"I", 1, 1}}},
      {"abcdef", {{"I", 1, 1}, {"", 1, 4}}},
      {"abcdef", {{"1", 2, 2}, {"2", 2, 2}, {"3", 2, 2}}},
      {"abcdef", {{"long", 0, 6}, {"x", 2, 3}}},
      {"abcdef", {{"x", 4, 2}}},
      {"abcdef", {{"x", 5, 7}}},
      {"abcdef", {{"x", 5, 7}, {"yyyy", 6, 6}}},
      {"abcdef", {{"x", 2, 4}, {"y", 3, 8}}},
      {mixed, {{"", 3, 3}}},
      {mixed, {{"", 2, 4}}},
      {mixed, {{"Q", 2, 4}, {"", 4, 5}}},
      {mixed, {{"", 0, 4}, {"\xC3\xA9", 4, 4}}},
      {mixed, {{"", 1, 2}, {"", 2, 3}}},
      {mixed, {{"", 7, 9}, {"", 9, 10}}},
      {mixed, {{"z", 0, 1}, {"", 9, 11}}},
  };
  // And many random sets over a text with multi-byte characters.
  std::mt19937 rng(20260417);
  const std::vector<std::string> pieces{"a", "(", ")", "\n", "\xC3\xA9", "\xE2\x82\xAC", " "};
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (int n = std::uniform_int_distribution<int>(0, 24)(rng); n > 0; --n)
      text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    std::vector<Edit> edits;
    for (int n = std::uniform_int_distribution<int>(0, 6)(rng); n > 0; --n) {
      std::size_t a = std::uniform_int_distribution<std::size_t>(0, text.size() + (round % 7 == 0))(rng);
      std::size_t len = std::uniform_int_distribution<std::size_t>(0, 4)(rng);
      // Two kinds of round make a start beyond its end. In each 11th, an empty range has its end
      // moved back by one unless it starts at 0. In each 7th the start may be one past the text,
      // and the end is held to its size: with 5 bytes, [6,5).
      std::size_t b = round % 11 == 0 && len == 0 ? (a == 0 ? 0 : a - 1) : std::min(a + len, text.size());
      std::string rep;
      for (int k = std::uniform_int_distribution<int>(0, 3)(rng); k > 0; --k)
        rep += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
      edits.push_back({rep, a, b});
    }
    cases.push_back({text, edits});
  }
  std::size_t errors = 0, overlapping = 0;
  for (const Case& c : cases) {
    std::string expected = outcome(&apply_edits_reference, c.text, c.edits);
    std::string actual = outcome(&apply_edits, c.text, c.edits);
    errors += expected.starts_with("error: ");
    // Ranges that only touch do not count, but an insertion strictly inside another edit's range
    // does.
    for (std::size_t i = 0; i < c.edits.size(); ++i)
      for (std::size_t k = 0; k < i; ++k)
        overlapping += c.edits[i].start < c.edits[k].end && c.edits[k].start < c.edits[i].end;
    ASSERT_EQ(actual, expected) << describe(c.text, c.edits);
    // The copy made from a view of the text, alike.
    std::string copied = outcome(
        +[](std::string text, std::vector<Edit> edits) { return apply_edits_to_copy(text, std::move(edits)); },
        c.text, c.edits);
    ASSERT_EQ(copied, expected) << describe(c.text, c.edits);
  }
  // The random sets reach both the refusals and the overlaps.
  EXPECT_GT(errors, 100u);
  EXPECT_GT(overlapping, 100u);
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
    // This digit carries the variant, whose two top bits are 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
  EXPECT_NE(new_uuid_string(), new_uuid_string());
}
