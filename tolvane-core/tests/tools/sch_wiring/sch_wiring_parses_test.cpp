// How often a call that adds wires parses its sheet. A sheet of many
// megabytes costs seconds per parse, so each call reads and parses it once:
// the ends' snap, the check of named shorts and the edit on the text share
// one tree. Where the text holds what the tree cannot vouch the model reads
// alike, the model takes the same text, read once, through its own reader.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../../support/sch_sheet_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_sexp/parse_counts.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::core::test {
namespace {

namespace fs = std::filesystem;
using namespace tolvane::test::sch;
using tolvane::test::IsolatedState;
using tolvane::test::read_text;
using tolvane::test::TempDir;
using tolvane::test::write_text;

std::size_t documents_by(const sexp::ParseRecorder& recorder, sexp::ParseReader reader) {
  std::size_t n = 0;
  for (const sexp::ParseRecord& r : recorder.parses_for_testing())
    if (r.reader == reader && r.span == sexp::ParseSpan::Document) ++n;
  return n;
}

// The parses of whole documents whose bytes were parsed before in the call.
std::size_t document_repeats(const sexp::ParseRecorder& recorder) {
  std::set<std::string> seen;
  std::size_t n = 0;
  for (const sexp::ParseRecord& r : recorder.parses_for_testing())
    if (r.span == sexp::ParseSpan::Document && !seen.insert(r.digest).second) ++n;
  return n;
}

// A label whose head is quoted names nothing to the model, which keeps it as
// written; the tree cannot tell that from a label with a shape KiCad
// refuses, so the model decides.
const char* const kQuotedHead = "\t(\"label\" \"Q\" (shape \"in put\") (at 200 200 0))\n";

TEST(WiringParses, EachCallParsesItsSheetOnce) {
  struct Case {
    const char* what;
    const char* tool;
    bool quoted_head;  // the model's way
    json wires;        // one wire for add_wire, a list for batch_add_wire
    bool refused = false;
    std::size_t model_documents = 0;
  };
  const json off_grid = {{"x1", 25.41}, {"y1", 30.2}, {"x2", 38.1}, {"y2", 30.2}};
  const json free_wire = {{"x1", 25.4}, {"y1", 25.4}, {"x2", 38.1}, {"y2", 25.4}};
  // From one pin's end to the other's: two nets of different names.
  const json short_wire = {{"x1", 0}, {"y1", 50.8}, {"x2", 20.32}, {"y2", 50.8}};
  const json chain = json::array({free_wire, {{"x1", 38.1}, {"y1", 25.4}, {"x2", 38.1}, {"y2", 38.1}}});
  const std::vector<Case> cases = {
      {"a wire on the text", "add_wire", false, free_wire},
      {"an end off the grid, snapped on the same tree", "add_wire", false, off_grid},
      {"a wire that joins two named nets", "add_wire", false, short_wire, true},
      {"a wire through the model", "add_wire", true, off_grid, false, 1},
      {"a batch on the text", "batch_add_wire", false, chain},
      {"a batch through the model", "batch_add_wire", true, chain, false, 1},
  };
  IsolatedState state;
  TempDir dir("tolvane-wiring-parses");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> items = {wire(0, 10.16, 20.32, 10.16), label("A", 0, 50.8), label("B", 20.32, 50.8)};
    if (c.quoted_head) items.push_back(kQuotedHead);
    const fs::path sheet = dir / "main.kicad_sch";
    write_text(sheet, sheet_text(items));
    const std::string before = read_text(sheet);
    tolvane::test::ToolCall tools({"sch_wiring"});
    json args = {{"schematic", sheet.string()}};
    if (c.wires.is_array()) {
      args["wires"] = c.wires;
    } else {
      args.update(c.wires);
    }
    sexp::ParseRecorder recorder(sexp::ParseRecorder::Reach::EveryThread);
    if (c.refused) {
      tools.refused(c.tool, args);
      EXPECT_EQ(read_text(sheet), before);
    } else {
      tools.ok(c.tool, args);
      EXPECT_NE(read_text(sheet), before);
    }
    EXPECT_EQ(documents_by(recorder, sexp::ParseReader::Sexp), 1u);
    EXPECT_EQ(documents_by(recorder, sexp::ParseReader::Model), c.model_documents);
    // The model's read is of the bytes the tree holds: the one document
    // parsed twice, and only on the model's way.
    EXPECT_EQ(document_repeats(recorder), c.model_documents);
  }
}

// A sheet of a KiCad 6 design names its parts by its root's table of part
// uses. On the root that table comes from the root's tree the call parsed,
// and the design's sheets are listed parsing each file once, though the root
// uses its sheet twice.
TEST(WiringParses, AKicad6RootGivesItsTableFromTheTreeTheCallParsed) {
  IsolatedState state;
  TempDir dir("tolvane-wiring-parses-six");
  const fs::path design = dir / "six";
  fs::copy(fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad6-sch-20211123" / "hierarchy", design,
           fs::copy_options::recursive);
  const fs::path root = design / "kicad6_hier.kicad_sch";
  const std::size_t root_bytes = read_text(root).size();
  const std::size_t sheet_bytes = read_text(design / "amp.kicad_sch").size();
  ASSERT_NE(root_bytes, sheet_bytes);
  tolvane::test::ToolCall tools({"sch_wiring"});
  sexp::ParseRecorder recorder(sexp::ParseRecorder::Reach::EveryThread);
  tools.ok("connect_to_net",
           {{"schematic", root.string()}, {"reference", "R1"}, {"pin_number", "2"}, {"net", "NEWNET"}});
  const auto documents_of = [&](sexp::ParseReader reader, std::size_t bytes) {
    std::size_t n = 0;
    for (const sexp::ParseRecord& r : recorder.parses_for_testing())
      if (r.reader == reader && r.span == sexp::ParseSpan::Document && r.bytes == bytes) ++n;
    return n;
  };
  EXPECT_EQ(documents_of(sexp::ParseReader::Sexp, root_bytes), 1u) << "the root, by the tree reader";
  EXPECT_EQ(documents_of(sexp::ParseReader::Model, root_bytes), 0u) << "the model takes the root's tree";
  EXPECT_EQ(documents_of(sexp::ParseReader::Sexp, sheet_bytes), 1u) << "the sheet used twice, by the tree reader";
  EXPECT_EQ(documents_of(sexp::ParseReader::Model, sheet_bytes), 0u);
}

}  // namespace
}  // namespace tolvane::core::test
