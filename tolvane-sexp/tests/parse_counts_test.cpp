// The parse recorder: one record per parse of the thread that made it, with
// the text's size and digest, and nothing kept where no recorder is alive.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tolvane_sexp/digest.hpp"
#include "tolvane_sexp/parse_counts.hpp"
#include "tolvane_sexp/parser.hpp"

using namespace tolvane::sexp;

namespace {

constexpr std::string_view kSheet = "(kicad_sch (version 20231120) (generator \"eeschema\"))";
constexpr std::string_view kItem = "(wire (pts (xy 0 0) (xy 1 0)))";

TEST(ParseCounts, EachEntryOfTheReaderIsOneRecordWithItsTextsDigest) {
  ParseRecorder recorder;
  ASSERT_TRUE(sexp_parse(kSheet).has_value());
  ASSERT_TRUE(sexp_parse_owned(std::string(kItem)).has_value());
  SexpReadRules rules;
  rules.first_node_only = true;
  ASSERT_TRUE(sexp_parse_with(std::string(kSheet), rules).has_value());
  // A text that does not parse was still read.
  EXPECT_FALSE(sexp_parse("(kicad_pcb (unclosed").has_value());

  ASSERT_EQ(recorder.parses_for_testing().size(), 4u);
  const auto& p = recorder.parses_for_testing();
  EXPECT_EQ(p[0].reader, ParseReader::Sexp);
  EXPECT_EQ(p[0].span, ParseSpan::Document);
  EXPECT_EQ(p[0].bytes, kSheet.size());
  EXPECT_EQ(p[0].digest, sha256_hex(kSheet));
  EXPECT_EQ(p[1].span, ParseSpan::Item);
  EXPECT_EQ(p[1].bytes, kItem.size());
  EXPECT_EQ(p[2].digest, p[0].digest);
  EXPECT_EQ(p[3].span, ParseSpan::Document);
  EXPECT_EQ(recorder.documents(), 3u);
  EXPECT_EQ(recorder.repeats(), 1u);

  recorder.clear();
  EXPECT_TRUE(recorder.parses_for_testing().empty());
}

TEST(ParseCounts, NothingIsKeptWithoutARecorderNorForAnotherThread) {
  ASSERT_TRUE(sexp_parse(kSheet).has_value());  // no recorder: nowhere to go
  ParseRecorder recorder;
  std::thread other([] { (void)sexp_parse(kItem); });
  other.join();
  EXPECT_TRUE(recorder.parses_for_testing().empty());
  {
    // An inner recorder takes the records while it lives.
    ParseRecorder inner;
    ASSERT_TRUE(sexp_parse(kItem).has_value());
    EXPECT_EQ(inner.parses_for_testing().size(), 1u);
  }
  ASSERT_TRUE(sexp_parse(kSheet).has_value());
  ASSERT_EQ(recorder.parses_for_testing().size(), 1u);
  EXPECT_EQ(recorder.parses_for_testing()[0].bytes, kSheet.size());
}

TEST(ParseCounts, ARecorderThatReachesEveryThreadSeesAJobsParses) {
  ParseRecorder every(ParseRecorder::Reach::EveryThread);
  std::thread job([] { (void)sexp_parse(kItem); });
  job.join();
  std::thread own([] {
    // A thread with a recorder of its own keeps its parses there.
    ParseRecorder mine;
    (void)sexp_parse(kSheet);
    EXPECT_EQ(mine.parses_for_testing().size(), 1u);
  });
  own.join();
  ASSERT_TRUE(sexp_parse(kSheet).has_value());
  ASSERT_EQ(every.parses_for_testing().size(), 2u);
  EXPECT_EQ(every.parses_for_testing()[0].bytes, kItem.size());
  EXPECT_EQ(every.parses_for_testing()[1].bytes, kSheet.size());
  {
    // Only one reaches every thread at a time; a second one reaches its own.
    ParseRecorder second(ParseRecorder::Reach::EveryThread);
    std::thread other([] { (void)sexp_parse(kItem); });
    other.join();
    EXPECT_TRUE(second.parses_for_testing().empty());
  }
  EXPECT_EQ(every.parses_for_testing().size(), 3u);
}

TEST(ParseCounts, AReadInsideAnotherCountedReadIsPartOfIt) {
  ParseRecorder recorder;
  {
    CountedRead outer(ParseReader::Model);
    outer.note(kSheet);
    ASSERT_TRUE(sexp_parse(kItem).has_value());
    outer.note(kItem);  // a second note of the same read is ignored
  }
  ASSERT_TRUE(sexp_parse(kItem).has_value());
  ASSERT_EQ(recorder.parses_for_testing().size(), 2u);
  EXPECT_EQ(recorder.parses_for_testing()[0].reader, ParseReader::Model);
  EXPECT_EQ(recorder.parses_for_testing()[0].bytes, kSheet.size());
  EXPECT_EQ(recorder.parses_for_testing()[1].reader, ParseReader::Sexp);
  EXPECT_EQ(recorder.parses_for_testing()[1].span, ParseSpan::Item);
}

TEST(ParseCounts, ADocumentIsAKiCadRootListPastLeadingSeparators) {
  EXPECT_EQ(span_of_text(" \r\n\t(kicad_pcb (version 20240108))"), ParseSpan::Document);
  EXPECT_EQ(span_of_text("(kicad_symbol_lib)"), ParseSpan::Document);
  EXPECT_EQ(span_of_text("(symbol (lib_id \"R\"))"), ParseSpan::Item);
  EXPECT_EQ(span_of_text("(kicad"), ParseSpan::Item);
  EXPECT_EQ(span_of_text(""), ParseSpan::Item);
}

}  // namespace
