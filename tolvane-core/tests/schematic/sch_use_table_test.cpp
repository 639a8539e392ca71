// The save of a placement on a sheet of a KiCad 6 design and its read-back:
// the root's text with its table's records, made without a parse of the
// model's text, and the read of the written file, which parses only what
// the write did not prove.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parse_counts.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::core::test {
namespace {
namespace six_root_save {

namespace fs = std::filesystem;
using tolvane::test::read_text;
using tolvane::test::TempDir;
using tolvane::test::write_text;

constexpr const char* kRoot = "kicad6_hier.kicad_sch";

fs::path copy_hierarchy(const TempDir& dir) {
  const fs::path design = dir / "six";
  fs::copy(fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad6-sch-20211123" / "hierarchy", design,
           fs::copy_options::recursive);
  return design;
}

std::string with_crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A part placed on the root (a dot added to its model, and the records of
// a new part's use) is saved with the records where the root's table holds
// them when it is planned on the model's text parsed, or else left to that
// plan.
TEST(Kicad6RootSave, TheTableRecordsStandWhereThePlanOnTheTextParsedPutsThem) {
  struct Case {
    const char* what;
    std::function<std::string(std::string)> root;
    bool made;  // false: the caller plans on the text parsed
  };
  const Case cases[] = {
      {"as KiCad 6 wrote it", [](std::string t) { return t; }, true},
      {"with Windows line ends", with_crlf, true},
      {"with a second table", [](std::string t) {
         t.insert(t.rfind(')'), "  (symbol_instances\n    (path \"/x\" (reference \"R9\") (unit 1))\n  )\n");
         return t;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("tolvane-root-save");
    const fs::path design = copy_hierarchy(dir);
    const fs::path root = design / kRoot;
    write_text(root, c.root(read_text(root)));
    auto text = sexp::read_document(root);
    ASSERT_TRUE(text);
    std::optional<sexp::SexpTree> tree;
    auto model = read_sheet_model(root, *text, tree);
    ASSERT_TRUE(model && tree);
    auto held = std::make_shared<schematic::ParsedSchematicFiles>();
    ASSERT_TRUE(schematic_instance_context(root, *model, *held));
    auto table = use_table_design(*model, tree, held);
    ASSERT_TRUE(table && *table);
    schematic::add_junction_item(*model, 12.7, 12.7);
    const std::vector<schematic::PartUseRecord> records = {
        {root, "a1000000-0000-4000-8000-0000000000a1", "/", "R9", 1, "10k", "Resistor_SMD:R_0603_1608Metric"}};

    const std::optional<std::string> made = saved_root_text(*model, *table, tree, records);
    if (!c.made) {
      EXPECT_FALSE(made);
      continue;
    }
    ASSERT_TRUE(made);
    schematic::DesignInstances now = **table;
    now.root_text = schematic::schematic_to_string(*model);
    auto parsed = sexp::sexp_parse(now.root_text);
    ASSERT_TRUE(parsed);
    auto planned = schematic::plan_use_records(now, records, parsed->root());
    ASSERT_TRUE(planned && *planned);
    EXPECT_EQ(*made, (*planned)->replacement);
  }
}

// The file read back after a write: where it holds the text the write
// proved, the model comes from that text's tree and nothing is parsed;
// where it holds other text, that text is read.
TEST(Kicad6RootSave, AReadBackParsesOnlyTheTextTheWriteDidNotProve) {
  struct Case {
    const char* what;
    bool changed_after;  // the file no longer holds the proven text
    std::size_t documents;
  };
  const Case cases[] = {
      {"the file holds the proven text", false, 0},
      {"the file was changed after the write", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("tolvane-read-back");
    const fs::path root = copy_hierarchy(dir) / kRoot;
    const std::string proven_text = read_text(root);
    auto proven = sexp::sexp_parse(proven_text);
    ASSERT_TRUE(proven);
    std::string on_disk = proven_text;
    if (c.changed_after) on_disk.replace(on_disk.find("(paper \"A4\")"), 12, "(paper \"A3\")");
    write_text(root, on_disk);

    sexp::ParseRecorder recorder;
    auto back = read_back_sheet(root, std::move(*proven));
    ASSERT_TRUE(back);
    EXPECT_EQ(recorder.documents(), c.documents);
    EXPECT_EQ(back->model.revision.get(), on_disk);
    ASSERT_TRUE(back->tree);
    EXPECT_EQ(back->tree->text(), on_disk);
  }
}

}  // namespace six_root_save
}  // namespace
}  // namespace tolvane::core::test
