// The document model's reader tells the parse recorder of each parse once:
// a whole sheet as one document (its root children are part of it), an item
// parsed alone as one item, and a read of chosen root children as such.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_schematic_editor/sexp.hpp"
#include "tolvane_sexp/digest.hpp"
#include "tolvane_sexp/parse_counts.hpp"
#include "tolvane_sexp/parser.hpp"

using namespace tolvane;

namespace {

constexpr std::string_view kSheet =
    "(kicad_sch (version 20231120) (generator \"eeschema\")\n"
    "  (uuid \"0c9b7c5e-7a31-4c4f-9a43-3a1b5a2f8e10\")\n"
    "  (paper \"A4\")\n"
    "  (wire (pts (xy 0 0) (xy 2.54 0)) (stroke (width 0) (type default))\n"
    "    (uuid \"5d0f5a39-6f0e-4a53-9a3e-0f7b0a5a1c21\"))\n"
    ")\n";

TEST(ModelParseCounts, ASheetIsOneDocumentAndAnItemOneItem) {
  sexp::ParseRecorder recorder;
  ASSERT_TRUE(schematic::parse_schematic_text("a.kicad_sch", kSheet).has_value());
  ASSERT_EQ(recorder.parses_for_testing().size(), 1u);
  EXPECT_EQ(recorder.parses_for_testing()[0].reader, sexp::ParseReader::Model);
  EXPECT_EQ(recorder.parses_for_testing()[0].span, sexp::ParseSpan::Document);
  EXPECT_EQ(recorder.parses_for_testing()[0].bytes, kSheet.size());
  EXPECT_EQ(recorder.parses_for_testing()[0].digest, sexp::sha256_hex(kSheet));

  const std::string_view item = "(wire (pts (xy 0 0) (xy 1 0)))";
  ASSERT_TRUE(schematic::parse_model_node("  " + std::string(item) + " (junction)").has_value());
  ASSERT_EQ(recorder.parses_for_testing().size(), 2u);
  EXPECT_EQ(recorder.parses_for_testing()[1].span, sexp::ParseSpan::Item);
  EXPECT_EQ(recorder.parses_for_testing()[1].bytes, item.size());  // the bytes it took, no more
  EXPECT_EQ(recorder.parses_for_testing()[1].digest, sexp::sha256_hex(item));
}

TEST(ModelParseCounts, AReadOfRootChildrenIsOneRecordBesideTheTreesParse) {
  auto tree = sexp::sexp_parse(kSheet);
  ASSERT_TRUE(tree.has_value());
  sexp::ParseRecorder recorder;
  const std::array<std::uint32_t, 1> wire{5};
  auto part = schematic::read_root_children("a.kicad_sch", kSheet, tree->root(), wire);
  ASSERT_TRUE(part.has_value());
  ASSERT_EQ(recorder.parses_for_testing().size(), 1u);
  EXPECT_EQ(recorder.parses_for_testing()[0].reader, sexp::ParseReader::Model);
  EXPECT_EQ(recorder.parses_for_testing()[0].span, sexp::ParseSpan::RootChildren);
}

}  // namespace
