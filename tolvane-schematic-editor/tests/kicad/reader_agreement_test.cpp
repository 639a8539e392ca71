// The model reads sheets and symbol libraries through tolvane-sexp's tree.
// Its former reader is still there: over every sheet and library of the
// fixtures, KiCad's demos and (where TOLVANE_READER_CORPUS names a folder of
// unpacked projects) the corpus, and over each text cut short at a few
// places, the two must give the same values, the same refusals at the same
// bytes, and the same model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_schematic_editor/sexp.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;
namespace sch = tolvane::schematic;

namespace {

std::vector<fs::path> readable_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto ext = it->path().extension();
    if (it->is_regular_file(ec) && (ext == ".kicad_sch" || ext == ".kicad_sym")) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string model_text(const sch::Schematic& s) { return sch::sexp_to_string(sch::schematic_to_tree(s), "\t"); }

// One text read both ways; what differs, or empty.
std::string difference(const fs::path& file, const std::string& text) {
  auto node = sch::parse_sexp(text);
  auto tree = sch::parse_model_tree(text);
  if (node.has_value() != tree.has_value()) {
    return "one reader refused: " + (node ? tree.error().diagnostic() : node.error().diagnostic());
  }
  if (!node) {
    return node.error().diagnostic() == tree.error().diagnostic()
               ? std::string()
               : "refusals differ: " + node.error().diagnostic() + " / " + tree.error().diagnostic();
  }
  if (!(*node == sch::node_of(tree->root()))) return "values differ";
  if (file.extension() != ".kicad_sch") return {};
  auto model = sch::parse_schematic_text(file, text);
  if (!model) return {};
  const std::string read = model_text(*model);
  if (model_text(sch::schematic_from_tree(*node, file, text)) != read) return "models differ";
  if (sch::schematic_to_string(*model) != text) return "an unchanged model does not write its text";
  // The model of a sheet parsed for its byte ranges, from that same parse.
  auto plain = tolvane::sexp::sexp_parse(text);
  if (!plain) return {};
  auto from_plain = sch::schematic_from_tree(file, *plain);
  if (!from_plain) return "the model of the byte-range parse refused: " + from_plain.error().diagnostic();
  if (model_text(*from_plain) != read) return "the model of the byte-range parse differs";
  return {};
}

void expect_agreement(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    const std::string text = tolvane::test::read_text(file);
    testing::internal::CaptureStderr();
    std::string diff = difference(file, text);
    // Cut short inside a string, a list and an atom, wherever they fall.
    for (std::size_t cut : {text.size() / 3, text.size() / 2, text.size() * 5 / 7}) {
      if (!diff.empty()) break;
      diff = difference(file, text.substr(0, cut));
      if (!diff.empty()) diff = "cut at " + std::to_string(cut) + ": " + diff;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(diff, "");
  }
}

TEST(ReaderAgreement, TheFixturesReadAlikeBothWays) {
  auto files = readable_files(TOLVANE_TEST_FIXTURES);
  auto formats = readable_files(TOLVANE_FORMAT_FIXTURES);
  files.insert(files.end(), formats.begin(), formats.end());
  ASSERT_GT(files.size(), 10u);
  expect_agreement(files);
}

TEST(ReaderAgreement, TheCorpusReadsAlikeBothWays) {
  const char* corpus = std::getenv("TOLVANE_READER_CORPUS");
  if (corpus == nullptr || *corpus == '\0') GTEST_SKIP() << "TOLVANE_READER_CORPUS names no folder of projects";
  const auto files = readable_files(corpus);
  ASSERT_FALSE(files.empty()) << corpus;
  expect_agreement(files);
}

class ReaderAgreementDemos : public ::testing::TestWithParam<kit::Version> {};

TEST_P(ReaderAgreementDemos, KiCadsDemosReadAlikeBothWays) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  // Only the sheets and libraries are copied: the demos run to hundreds of
  // megabytes.
  std::vector<fs::path> files;
  for (const auto& found : readable_files(kicad.demos())) {
    const fs::path copy = dir.path() / fs::relative(found, kicad.demos());
    fs::create_directories(copy.parent_path());
    fs::copy_file(found, copy);
    files.push_back(copy);
  }
  ASSERT_GT(files.size(), 20u);
  expect_agreement(files);
}

INSTANTIATE_TEST_SUITE_P(Versions, ReaderAgreementDemos, ::testing::ValuesIn(kit::all_versions()),
                         [](const auto& info) { return kit::tag_of(info.param); });

}  // namespace
