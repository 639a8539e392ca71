// The schematic model against KiCad's own demo sheets: every one KiCad ships
// reads, and saving what a save wrote gives the same bytes; a keyword KiCad
// reads bare, given as a quoted string, is a file KiCad refuses and so is
// the model's reader.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;

namespace {

std::string demo_sheet_text(const fs::path& p) {
  return tolvane::test::read_text(p);
}

// The parameter is the KiCad version a test runs against.
class DemoSheets : public ::testing::TestWithParam<kit::Version> {};

TEST_P(DemoSheets, EveryDemoSheetReadsAndASecondSaveIsTheFirst) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const auto sheets = kit::schematic_files(kicad.demos());
  // Without this an empty demo folder would let the loop pass without checking a sheet.
  ASSERT_GT(sheets.size(), 20u);
  for (const auto& sheet : sheets) {
    SCOPED_TRACE(sheet.string());
    // Capturing keeps the readers' messages out of the test log. It has to end before the
    // assertions, because a failing one leaves the function.
    testing::internal::CaptureStderr();
    auto first = tolvane::schematic::parse_schematic_text(sheet, demo_sheet_text(sheet));
    // A failed first read leaves `saved` empty and the second read still runs, so `first` is
    // asserted first to report the real cause.
    std::string saved = first ? tolvane::schematic::schematic_to_string(*first) : std::string();
    auto second = tolvane::schematic::parse_schematic_text(sheet, saved);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(tolvane::schematic::schematic_to_string(*second), saved);
  }
}

TEST_P(DemoSheets, AQuotedShapeIsRefusedByKiCadAndByTheReader) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  // The sheet is overwritten below, so the test works on a copy.
  const fs::path project = kit::copy_demo(kicad, "pic_programmer", dir.path());
  fs::path sheet;
  std::string text;
  for (const auto& s : kit::schematic_files(project)) {
    text = demo_sheet_text(s);
    if (text.find("(shape input)") != std::string::npos) {
      sheet = s;
      break;
    }
  }
  ASSERT_FALSE(sheet.empty()) << "no sheet of pic_programmer has an input label";
  // The unchanged sheet must load, so that the refusal further down can only come from the added
  // quotes.
  ASSERT_EQ(kit::load_problem(kicad, sheet), std::nullopt);
  // 13 is the length of `(shape input)`.
  text.replace(text.find("(shape input)"), 13, "(shape \"input\")");
  // The temporary stream closes at the end of this statement, so the text is written out before
  // KiCad opens the file.
  std::ofstream(sheet, std::ios::binary) << text;
  EXPECT_NE(kit::load_problem(kicad, sheet), std::nullopt) << "KiCad loads a quoted shape";
  auto read = tolvane::schematic::parse_schematic_text(sheet, text);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("quoted string \"input\""), std::string::npos) << read.error().message();
}

INSTANTIATE_TEST_SUITE_P(Versions, DemoSheets, TOLVANE_KICAD_VERSIONS);

}  // namespace
