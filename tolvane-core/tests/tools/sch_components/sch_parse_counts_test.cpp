// How often a component edit and an annotation parse what they read: each
// document once, and an edited item once by the tree reader, so that a large
// sheet costs one parse per call. The schematic model's reads of a part's
// items are counted apart: the model takes them from those trees.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "../../support/cli_support.hpp"
#include "../../support/sch_component_fixture.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_sexp/parse_counts.hpp"

namespace tolvane::core::test {
namespace {

namespace fs = std::filesystem;
using namespace tolvane::test::sch;
using sexp::ParseReader;
using sexp::ParseRecorder;
using sexp::ParseSpan;

constexpr const char* kUnitA = "a1000000-0000-4000-8000-000000000001";
constexpr const char* kUnitB = "a1000000-0000-4000-8000-000000000002";
constexpr const char* kOther = "a1000000-0000-4000-8000-000000000003";

struct Counts {
  std::size_t documents = 0;     // whole documents, by either reader
  std::size_t tree_items = 0;    // single items, by the tree reader
  std::size_t model_items = 0;   // single items, by the model's reader
  std::size_t tree_repeats = 0;  // texts the tree reader parsed twice
  std::size_t document_repeats = 0;
  std::size_t model_documents = 0;
};

Counts counts_of(const ParseRecorder& recorder) {
  Counts out;
  std::map<std::string, int> tree_seen, documents_seen;
  for (const sexp::ParseRecord& r : recorder.parses_for_testing()) {
    if (r.span == ParseSpan::Document) {
      ++out.documents;
      if (r.reader == ParseReader::Model) ++out.model_documents;
      if (documents_seen[r.digest]++) ++out.document_repeats;
    } else if (r.reader == ParseReader::Sexp) {
      ++out.tree_items;
    } else if (r.span == ParseSpan::Item) {
      ++out.model_items;
    }
    if (r.reader == ParseReader::Sexp && tree_seen[r.digest]++) ++out.tree_repeats;
  }
  return out;
}

TEST(ParsesPerCall, AComponentEditParsesTheSheetOnceAndEachEditedUnitOnce) {
  tolvane::test::TempDir dir;
  const fs::path sheet = dir.path() / "main.kicad_sch";
  cli_test::write_file(sheet, sheet_text({unit_block({.reference = "U1", .uuid = kUnitA, .unit = 1}),
                                          unit_block({.reference = "U1", .uuid = kUnitB, .x = 80, .unit = 2}),
                                          unit_block({.lib_id = "Device:R", .reference = "R10", .value = "1k",
                                                      .uuid = kOther, .x = 120})}));
  tolvane::test::ToolCall tools({"sch_components"});
  struct Case {
    const char* what;
    json args;
    std::size_t units;
  };
  // A part of several units may have units on other sheets: the design's
  // sheets are listed from the tree the edit parsed, not read again.
  const Case cases[] = {
      {"a value", {{"reference", "R10"}, {"value", "2k2"}}, 1},
      {"a value of a part of two units", {{"reference", "U1"}, {"value", "TL074"}}, 2},
      {"a field added", {{"reference", "U1"}, {"fields", {{"MPN", "TL074CD"}}}}, 2},
      {"a rename", {{"reference", "U1"}, {"new_reference", "U2"}}, 2},
      {"a field moved", {{"reference", "R10"}, {"field_placements", {{"Value", {{"x", 130}, {"y", 40}}}}}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json args = c.args;
    args["schematic"] = sheet.string();
    ParseRecorder recorder(ParseRecorder::Reach::EveryThread);
    tools.ok("edit_schematic_component", args);
    const Counts n = counts_of(recorder);
    EXPECT_EQ(n.documents - n.model_documents, 1u) << "the sheet, once, by the tree reader";
    EXPECT_EQ(n.model_documents, 0u);
    // Each edited unit's new text, once; the units as read come from the
    // sheet's tree.
    EXPECT_EQ(n.tree_items, c.units);
    EXPECT_EQ(n.tree_repeats, 0u);
    // The model's values of the units as read and as edited come from those
    // trees, never from a read of their texts again.
    EXPECT_EQ(n.model_items, 0u);
  }
}

TEST(ParsesPerCall, AnAnnotationParsesEachDocumentOnceAndProvesTheWrittenTextOnce) {
  struct Case {
    const char* folder;
    const char* sheet;
    std::size_t documents;  // read, and the written text's proof
    std::size_t model_documents;
  };
  // A sheet alone; a sheet its root places twice, whose root the ownership
  // proof and the walk of the design's sheets read once between them.
  const Case cases[] = {
      {"alone", "unann.kicad_sch", 2, 0},
      {"reused", "sub.kicad_sch", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    tolvane::test::TempDir dir;
    const fs::path folder = dir.path() / c.folder;
    fs::copy(fs::path(TOLVANE_TEST_FIXTURES) / "unannotated_parts" / c.folder, folder, fs::copy_options::recursive);
    tolvane::test::ToolCall tools({"sch_components"});
    ParseRecorder recorder(ParseRecorder::Reach::EveryThread);
    const json answer = tools.ok("annotate_schematic", {{"schematic", (folder / c.sheet).string()}});
    EXPECT_EQ(answer["written"], true);
    const Counts n = counts_of(recorder);
    EXPECT_EQ(n.documents, c.documents);
    EXPECT_EQ(n.model_documents, c.model_documents);
    EXPECT_EQ(n.document_repeats, 0u) << "a document parsed twice";
    EXPECT_EQ(n.tree_repeats, 0u);
  }
}

// A sheet of a KiCad 6 design: the tree the call reads its parts from gives
// the design's table too, for an annotation and for an edit.
TEST(ParsesPerCall, ACallOnAKicad6SheetParsesTheSheetOnce) {
  struct Case {
    const char* tool;
    json args;
  };
  const Case cases[] = {
      {"annotate_schematic", {{"dry_run", true}}},
      {"edit_schematic_component", {{"reference", "U1"}, {"value", "TL072"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    tolvane::test::TempDir dir;
    const fs::path design = dir.path() / "six";
    fs::copy(fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad6-sch-20211123" / "hierarchy", design,
             fs::copy_options::recursive);
    const fs::path sheet = design / "amp.kicad_sch";
    const std::size_t bytes = cli_test::read_file(sheet).size();
    tolvane::test::ToolCall tools({"sch_components"});
    json args = c.args;
    args["schematic"] = sheet.string();
    ParseRecorder recorder(ParseRecorder::Reach::EveryThread);
    tools.ok(c.tool, args);
    std::size_t parses = 0;
    for (const sexp::ParseRecord& r : recorder.parses_for_testing())
      if (r.reader == ParseReader::Sexp && r.span == ParseSpan::Document && r.bytes == bytes) ++parses;
    EXPECT_EQ(parses, 1u) << "the sheet as read, by the tree reader";
  }
}

}  // namespace
}  // namespace tolvane::core::test
