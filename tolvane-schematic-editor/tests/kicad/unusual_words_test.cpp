// KiCad's schematic lexer ends a bare word only at ASCII white space, a
// quote or a parenthesis: a vertical tab, a form feed or a no-break space
// inside a label's word is part of its text. In a quoted label it decodes
// \v, \a, \t, hex and octal escapes, reads \x with no hex digit as "x",
// and keeps the backslash before any other byte. Each way the model reads
// a sheet (its text, its tree under the model's rules, and its value) must
// read those labels as KiCad names the nets they make.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_schematic_editor/sexp.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;
namespace sch = tolvane::schematic;

namespace {

std::set<std::string> label_nets(const sch::Schematic& s) {
  std::set<std::string> out;
  for (const auto& l : s.labels) out.insert("/" + l.text);
  return out;
}

class UnusualWords : public ::testing::TestWithParam<kit::Version> {};

TEST_P(UnusualWords, EachModelReadTakesTheWordsAsKiCadNamesTheirNets) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path sheet = dir.path() / "unusual_words.kicad_sch";
  fs::copy_file(fs::path(TOLVANE_TEST_FIXTURES) / "unusual_words.kicad_sch", sheet);
  const std::string text = tolvane::test::read_text(sheet);

  auto netlist = kit::kicadsexpr_netlist(kicad, sheet);
  ASSERT_TRUE(netlist) << netlist.error();
  std::set<std::string> kicad_nets;
  for (const auto& net : netlist->nets)
    if (!net.nodes.empty()) kicad_nets.insert(net.name);
  ASSERT_EQ(kicad_nets.size(), 6u);
  ASSERT_TRUE(kicad_nets.contains("/C\vD"));
  ASSERT_TRUE(kicad_nets.contains("/E\vF"));

  auto model = sch::parse_schematic_text(sheet, text);
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ(label_nets(*model), kicad_nets);

  auto tree = sch::parse_model_tree(text);
  ASSERT_TRUE(tree) << tree.error().message();
  auto from_tree = sch::schematic_from_tree(sheet, *tree);
  ASSERT_TRUE(from_tree) << from_tree.error().message();
  EXPECT_EQ(label_nets(*from_tree), kicad_nets);

  auto node = sch::parse_model_node(text);
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(label_nets(sch::schematic_from_tree(*node, sheet, text)), kicad_nets);
}

INSTANTIATE_TEST_SUITE_P(Versions, UnusualWords, ::testing::ValuesIn(kit::all_versions()),
                         [](const auto& info) { return kit::tag_of(info.param); });

}  // namespace
