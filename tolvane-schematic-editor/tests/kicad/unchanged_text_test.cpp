// An unchanged model writes its sheet's own bytes back, over every sheet of
// the fixtures, KiCad's demos and (where TOLVANE_READER_CORPUS names a folder
// of unpacked projects) the corpus; and the model built from the byte-range
// parse the editors keep is the model the text reads as. A save of a sheet
// nobody changed that rewrote a byte would change a file the user did not ask
// to change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;
namespace sch = tolvane::schematic;

namespace {

std::string model_text(const sch::Schematic& s) { return sch::sexp_to_string(sch::schematic_to_tree(s), "\t"); }

// What is wrong with the sheet's model, or empty. A sheet the model refuses
// is another test's business.
std::string problem(const fs::path& file, const std::string& text) {
  auto model = sch::parse_schematic_text(file, text);
  if (!model) return {};
  if (sch::schematic_to_string(*model) != text) return "an unchanged model does not write its text";
  auto plain = tolvane::sexp::sexp_parse(text);
  if (!plain) return {};
  auto from_plain = sch::schematic_from_tree(file, *plain);
  if (!from_plain) return "the model of the byte-range parse refused: " + from_plain.error().diagnostic_for_testing();
  if (model_text(*from_plain) != model_text(*model)) return "the model of the byte-range parse differs";
  return {};
}

void expect_unchanged(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    testing::internal::CaptureStderr();
    const std::string found = problem(file, tolvane::test::read_text(file));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(found, "");
  }
}

TEST(UnchangedText, TheFixturesWriteTheirOwnBytes) {
  auto files = kit::schematic_files(TOLVANE_TEST_FIXTURES);
  auto formats = kit::schematic_files(TOLVANE_FORMAT_FIXTURES);
  files.insert(files.end(), formats.begin(), formats.end());
  ASSERT_GT(files.size(), 5u);
  expect_unchanged(files);
}

TEST(UnchangedText, TheCorpusWritesItsOwnBytes) {
  const char* corpus = std::getenv("TOLVANE_READER_CORPUS");
  if (corpus == nullptr || *corpus == '\0') GTEST_SKIP() << "TOLVANE_READER_CORPUS names no folder of projects";
  const auto files = kit::schematic_files(corpus);
  ASSERT_FALSE(files.empty()) << corpus;
  expect_unchanged(files);
}

class UnchangedDemoText : public ::testing::TestWithParam<kit::Version> {};

TEST_P(UnchangedDemoText, KiCadsDemoSheetsWriteTheirOwnBytes) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const auto files = kit::schematic_files(kicad.demos());
  ASSERT_GT(files.size(), 20u);
  expect_unchanged(files);
}

INSTANTIATE_TEST_SUITE_P(Versions, UnchangedDemoText, ::testing::ValuesIn(kit::all_versions()),
                         [](const auto& info) { return kit::tag_of(info.param); });

}  // namespace
