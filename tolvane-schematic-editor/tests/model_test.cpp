#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/schematic_writers.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane::schematic;

namespace {

std::string read_fixture(const std::string& name) {
  return tolvane::test::read_text(std::filesystem::path(TOLVANE_TEST_FIXTURES) / name);
}

Schematic model(std::string_view text) {
  auto s = parse_schematic_text("t.kicad_sch", text);
  EXPECT_TRUE(s.has_value()) << text;
  return s ? std::move(*s) : Schematic{};
}

SchematicNode node(std::string_view t) { return *parse_model_node(t); }

// Whether `needle` occurs as a node anywhere in `hay`.
bool contains(const SchematicNode& hay, const SchematicNode& needle) {
  if (hay == needle) return true;
  for (const auto& c : hay.children)
    if (contains(c, needle)) return true;
  return false;
}

TEST(Document, CanonicalFileRoundTripsByteForByte) {
  std::string text = read_fixture("canonical.kicad_sch");
  testing::internal::CaptureStderr();
  Schematic s = model(text);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s.version, 20251024u);
  EXPECT_EQ(s.symbols.size(), 1u);
  EXPECT_EQ(s.sheets.size(), 1u);
  EXPECT_EQ(s.indent_unit, "\t");
  EXPECT_EQ(schematic_to_string(s), text);
  EXPECT_EQ(s.revision.get(), text);
}

TEST(Document, IndentUnitOfTheFileIsKept) {
  const std::string text = "(kicad_sch\n  (version 1)\n  (junction (at 1 2 90) (uuid \"U\")))";
  Schematic s = model(text);
  // Unchanged, the text stays as it was; in a changed item only what changed
  // is written, and what is new goes on a line indented by the file's unit.
  EXPECT_EQ(schematic_to_string(s), text);
  s.junctions[0].x = 3;
  EXPECT_EQ(schematic_to_string(s), "(kicad_sch\n  (version 1)\n  (junction (at 3 2)\n    (diameter 0) (uuid \"U\")))");
}

TEST(Document, SectionOrderAndHeaders) {
  Schematic s = model(
      "(kicad_sch (sheet_instances (path \"/\" (page \"1\"))) (bus (pts (xy 0 0) (xy 1 0))) (wire (pts (xy 0 0) (xy 1 "
      "0)) (uuid \"w\")) (title_block (title \"t\")) (junction (at 1 2) (uuid \"j\")) (lib_symbols) \"q\" "
      "(net_label \"N\" (at 1 2 0) (uuid \"l\")) (generator eeschema) (uuid \"a\") (uuid \"b\") (version 2.9) "
      "(paper A4 portrait))");
  auto tree = schematic_to_tree(s);
  std::vector<std::string> heads;
  for (std::size_t i = 1; i < tree.children.size(); ++i)
    heads.push_back(tree.children[i].is_list() ? std::string(tree.children[i].head()) : tree.children[i].text);
  EXPECT_EQ(heads, (std::vector<std::string>{"version", "generator", "uuid", "paper", "title_block", "lib_symbols",
                                             "junction", "wire", "label", "bus", "q", "sheet_instances"}));
  EXPECT_EQ(tree.children[1], node("(version 2)"));
  EXPECT_EQ(tree.children[2], node("(generator \"eeschema\")"));
  EXPECT_EQ(tree.children[3], node("(uuid \"b\")"));
  EXPECT_EQ(tree.children[4], node("(paper \"A4\" portrait)"));
}

TEST(Document, HeaderValues) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> version;
  };
  std::vector<Case> cases{{"(kicad_sch (version -5))", 0u},
                          {"(kicad_sch (version 1e12))", 4294967295u},
                          {"(kicad_sch (version abc))", std::nullopt},
                          {"(kicad_sch (version 7) (version abc))", 7u}};
  for (const auto& c : cases) EXPECT_EQ(model(c.text).version, c.version) << c.text;
  Schematic p = model("(kicad_sch (paper \"User\" 431.8 279.4))");
  EXPECT_EQ(p.paper, "User");
  EXPECT_EQ(p.paper_extra.size(), 2u);
  EXPECT_EQ(schematic_to_string(model("(kicad_sch)")), "(kicad_sch\n)\n");
  EXPECT_EQ(schematic_to_string(model("atom")), "(kicad_sch\n)\n");
}

TEST(Document, SkipLinesNameTheItemAndTheMissingPart) {
  testing::internal::CaptureStderr();
  Schematic s = model(
      "(kicad_sch (label (uuid \"u\")) (wire (uuid \"w\")) (wire (pts (xy 1 abc) (xy 2 2))) (wire (pts (xy 5 5))) "
      "(junction (at abc 2)) (sheet (at 1 1) (size 1)) (symbol (at 1 1)))");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[tolvane-schematic-editor] skipping label: Missing required field 'label text'\n"
            "[tolvane-schematic-editor] skipping wire: Missing required field 'pts'\n"
            "[tolvane-schematic-editor] skipping wire: Missing required field 'wire start point'\n"
            "[tolvane-schematic-editor] skipping wire: Missing required field 'wire end point'\n"
            "[tolvane-schematic-editor] skipping junction: Missing required field 'at'\n"
            "[tolvane-schematic-editor] skipping sheet: Missing required field 'size height'\n"
            "[tolvane-schematic-editor] skipping symbol: Missing required field 'lib_id'\n");
  EXPECT_TRUE(s.labels.empty());
  EXPECT_TRUE(s.wires.empty());
  EXPECT_TRUE(s.junctions.empty());
  EXPECT_EQ(s.kept_nodes.size(), 7u);
}

// Saving through the model must never drop what the readers did not
// understand: every odd node of the fixture is still in the written text.
TEST(Document, NothingUnreadIsLostOnWrite) {
  namespace fs = std::filesystem;
  tolvane::test::IsolatedState state;
  tolvane::test::TempDir dir("tolvane-keep");
  fs::path file = dir / "keep.kicad_sch";
  std::ofstream(file, std::ios::binary) << read_fixture("preservation.kicad_sch");
  testing::internal::CaptureStderr();
  auto loaded = read_schematic_document(file);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(save_schematic(*loaded));
  std::string written = tolvane::test::read_text(file);
  SchematicNode out = *parse_model_node(written);
  for (std::string_view keep : {
           "(future_list (nested \"keep me\" (deeper 1)))",
           "(pts (xy 0 0) (xy 10 0) (xy 20 0))",
           "(extra_wire_child 7)",
           "(wire (pts (xy 1 abc) (xy 2 2)) (uuid \"9a000000-0000-4000-8000-000000000003\"))",
           "(wire (pts (xy 5 5)) (uuid \"9a000000-0000-4000-8000-000000000004\"))",
           "(junction (at abc 2) (diameter 0.9144) (uuid \"9a000000-0000-4000-8000-000000000005\"))",
           "(label (uuid \"9a000000-0000-4000-8000-000000000006\"))",
           "(at 3 4 0)",
           "(foo 1)",
           "(property \"Reference\" \"R1\" (at 12 10 0) hide (effects (font (size 1.27 1.27))))",
           "(property \"Broken\")",
           "(mystery_flag yes)",
           "(pin \"1\" (uuid \"9a000000-0000-4000-8000-000000000009\"))",
           "(symbol (at 1 1) (uuid \"9a000000-0000-4000-8000-000000000010\"))",
           "(pin \"NOAT\" input (uuid \"9a000000-0000-4000-8000-000000000012\"))",
           "(pin_extra 3)",
           "(path \"/nopage\")",
           "(variant \"A\")",
           "(odd_child 1)",
           "(version abc)",
           "(paper \"User\" 431.8 279.4)",
       })
    EXPECT_TRUE(contains(out, node(keep))) << keep << "\n--- written:\n" << written;
  EXPECT_TRUE(contains(out, SchematicNode::quoted("stray text")));
  EXPECT_TRUE(contains(out, node("(version 20251024)")));
  // Reading the written text again and writing it once more changes nothing.
  testing::internal::CaptureStderr();
  EXPECT_EQ(schematic_to_string(model(written)), written);
  testing::internal::GetCapturedStderr();
}

// KiCad reads a label's and a sheet pin's shape and a symbol's mirror as bare
// keywords and refuses a file where one is quoted; the model writes them
// bare, so "in put" or "a)b" would come back as other words or other lists.
TEST(Document, AKeywordGivenAsAQuotedStringIsRefusedOnReading) {
  struct Case { const char* item; const char* refusal; };
  for (const Case& c : std::vector<Case>{
           {"(global_label \"A\" (shape \"in put\") (at 1 2 180) (uuid \"g\"))", "global_label shape"},
           {"(hierarchical_label \"A\" (shape \"a)b\") (at 1 2 0))", "hierarchical_label shape"},
           {"(label \"A\" (at 1 2 0) (shape \"\"))", "label shape"},
           {"(symbol (lib_id \"a\") (at 1 2 0) (mirror \"x y\") (unit 1))", "symbol mirror"},
           {"(sheet (at 1 2) (size 3 4) (pin \"P\" \"in(put\" (at 1 2 0)))", "sheet pin shape"},
           {"(sheet (at 1 2) (size 3 4) (pin \"P\" (at 1 2 0)))", "a sheet pin lacks its name and shape keyword"},
           {"(no_connect (at 1 2) (uuid (xy 3 4)) (stroke (width 0)) (uuid \"n\"))", "a uuid does not hold exactly one value"},
           {"(uuid)", "a uuid does not hold exactly one value"},
           {"(symbol (lib_id \"a\") (at 1 2 0) (exclude_from_sim (effects)) (exclude_from_sim no))",
            "symbol exclude_from_sim holds no value where KiCad reads one"},
           {"(symbol (lib_id \"a\") (at 1 2 0) (in_bom true))", "symbol in_bom is true where KiCad reads yes or no"},
           {"(symbol (lib_id \"a\") (lib_name) (at 1 2 0) (lib_name \"b\"))", "symbol lib_name holds no value"},
           {"(label \"A\" (shape) (at 1 2 0) (shape input))", "label shape holds no value"},
           {"(symbol (lib_id \"a\") (at 1 2 0) (pin \"1\" (uuid \"a\" \"b\")))", "a uuid does not hold exactly one value"},
       }) {
    SCOPED_TRACE(c.item);
    const std::string text = std::string("(kicad_sch (version 20250114)\n  ") + c.item + ")";
    auto s = parse_schematic_text("t.kicad_sch", text);
    ASSERT_FALSE(s.has_value());
    const auto* parse = s.error().as<SchematicError::Parse>();
    ASSERT_NE(parse, nullptr) << s.error().message();
    EXPECT_EQ(parse->pos, text.find(c.item));
    EXPECT_NE(parse->msg.find(c.refusal), std::string::npos) << parse->msg;
    EXPECT_NE(parse->msg.find("KiCad cannot load this file"), std::string::npos) << parse->msg;
    // An edit made on the parsed tree instead of the model sees it too, and
    // leaves the file to the model's refusal.
    auto tree = tolvane::sexp::sexp_parse(text);
    ASSERT_TRUE(tree);
    EXPECT_FALSE(model_reads_like_tree(tree->root()));
  }
  // The bare keywords read, as KiCad writes them.
  const std::string fine =
      "(kicad_sch (global_label \"A\" (shape input) (at 1 2 0)) (symbol (lib_id \"a\") (at 1 2 0) (mirror x))"
      " (sheet (at 1 2) (size 3 4) (pin \"P\" output (at 1 2 0))))";
  model(fine);
  EXPECT_TRUE(model_reads_like_tree(tolvane::sexp::sexp_parse(fine)->root()));
  // Where the two readers might take different lists of a name, the tree
  // vouches for none of them: every list of the name is held to the rule,
  // and a quoted head counts as the word.
  for (const std::string item : {"(symbol (lib_id \"a\") (at 1 2 0) (mirror x) (mirror \"x y\"))",
                                 "(symbol (lib_id \"a\") (at 1 2 0) (\"mirror\" \"x\"))",
                                 "(\"label\" \"A\" (shape \"in put\") (at 1 2 0))",
                                 "(sheet (at 1 2) (size 3 4) (pin \"P\" output) (\"pin\" \"Q\"))"}) {
    SCOPED_TRACE(item);
    auto tree = tolvane::sexp::sexp_parse("(kicad_sch " + item + ")");
    ASSERT_TRUE(tree);
    EXPECT_FALSE(model_reads_like_tree(tree->root()));
    EXPECT_FALSE(model_reads_child_like_tree(*tree->root().element(1)));
  }
  // Lists nested deeper than the model reads are refused by the model, and
  // the tree does not vouch for them.
  const std::string deep = "(kicad_sch (version 20250114) " + std::string(600, '(') + "a" + std::string(600, ')') + ")";
  EXPECT_FALSE(parse_schematic_text("t.kicad_sch", deep).has_value());
  EXPECT_FALSE(model_reads_like_tree(tolvane::sexp::sexp_parse(deep)->root()));
  // The margin's edge: a chain of lists in a child vouched for up to 503
  // deep, the child itself 1 deep, and a shallow child beside a deep one.
  for (std::size_t k : {std::size_t{503}, std::size_t{504}}) {
    SCOPED_TRACE(k);
    const std::string chain = "(kicad_sch (version 20250114) (a) " + std::string(k, '(') + "a" + std::string(k, ')') + ")";
    auto tree = tolvane::sexp::sexp_parse(chain);
    ASSERT_TRUE(tree);
    EXPECT_EQ(model_reads_like_tree(tree->root()), k == 503);
    EXPECT_EQ(model_reads_child_like_tree(*tree->root().element(3)), k == 503);
    EXPECT_TRUE(model_reads_child_like_tree(*tree->root().element(2)));
  }
  // A uuid anywhere that does not hold exactly one value.
  for (const std::string item : {"(wire (pts (xy 0 0) (xy 1 1)) (uuid))", "(wire (uuid (a)))",
                                 "(symbol (lib_id \"a\") (at 1 2 0) (property \"R\" \"1\" (x (uuid 1 2))))"}) {
    SCOPED_TRACE(item);
    auto tree = tolvane::sexp::sexp_parse("(kicad_sch (version 20250114) " + item + ")");
    ASSERT_TRUE(tree);
    EXPECT_FALSE(model_reads_like_tree(tree->root()));
    EXPECT_FALSE(model_reads_child_like_tree(*tree->root().element(2)));
  }
}

// An item with a second uuid keeps it, and a save of what a save wrote is
// byte for byte the same, whatever kind of item carries it.
TEST(Document, TwoUuidChildrenSaveIdempotently) {
  const std::string a = "\"aa000000-0000-4000-8000-000000000001\"";
  const std::string b = "\"bb000000-0000-4000-8000-000000000002\"";
  const std::string two = "(uuid " + a + ") (uuid " + b + ")";
  const std::vector<std::string> items = {
      "(uuid " + a + ") (uuid " + b + ")",
      "(wire (pts (xy 0 0) (xy 10 0)) (stroke (width 0) (type default)) " + two + ")",
      "(junction (at 1 2) (diameter 0) (color 0 0 0 0) " + two + ")",
      "(no_connect (at 3 4) " + two + ")",
      "(text \"T\" (at 1 1 0) (effects (font (size 1.27 1.27))) " + two + ")",
      "(label \"L\" (at 1 1 0) (effects (font (size 1.27 1.27))) " + two + ")",
      "(global_label \"G\" (shape input) (at 1 1 0) (effects (font (size 1.27 1.27))) " + two + ")",
      "(hierarchical_label \"H\" (shape input) (at 1 1 0) (effects (font (size 1.27 1.27))) " + two + ")",
      "(symbol (lib_id \"Device:R\") (at 1 1 0) (unit 1) " + two +
          " (property \"Reference\" \"R1\" (at 1 1 0)) (pin \"1\" " + two + "))",
      "(sheet (at 1 1) (size 10 10) " + two +
          " (property \"Sheetname\" \"S\" (at 1 1 0)) (property \"Sheetfile\" \"s.kicad_sch\" (at 1 1 0))"
          " (pin \"P\" input (at 1 2 180) " + two + "))",
      // A repeated instances list, after a full and after an empty first one.
      "(sheet (at 1 1) (size 10 10) (uuid " + a + ") (property \"Sheetname\" \"S\" (at 1 1 0))"
          " (instances (project \"p\" (path \"/a\" (page \"2\"))))"
          " (instances (project \"q\" (path \"/b\" (page \"3\")) (odd 1)) (uuid " + b + ")))",
      "(sheet (at 1 1) (size 10 10) (uuid " + a + ") (instances)"
          " (instances (project \"q\" (path \"/b\" (page \"3\"))) (uuid " + b + ")))",
      // A header list whose value does not read, after the one that does.
      "(uuid " + a + ") (paper \"A4\") (paper (size 1.27 1.27)) (generator \"x\") (generator (y)) (uuid " + b + ")",
  };
  for (const auto& item : items) {
    SCOPED_TRACE(item);
    testing::internal::CaptureStderr();
    std::string first = schematic_to_string(model("(kicad_sch (version 20250114) " + item + ")"));
    std::string second = schematic_to_string(model(first));
    std::string third = schematic_to_string(model(second));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(second, first);
    EXPECT_EQ(third, first);
    EXPECT_NE(first.find(b), std::string::npos) << first;
  }
  // The header field keeps the list it was read from: a repeat whose value
  // does not read stays where it stands (a fuzzed file had them swap, and
  // swap back on the next save).
  const std::string headers =
      "(kicad_sch (version 20250114)\n  (paper \"A4\")\n  (paper (size 1.27 1.27))\n  (generator (x))\n)\n";
  // So does an item whose head follows white space after its parenthesis.
  const std::string spaced =
      "(kicad_sch (version 20250114)\n  ( odd_item 1)\n  (uuid \"b1c2d3e4-f5a6-5b7c-8d9e-0f1a2b3c4d5e\")\n)\n";
  testing::internal::CaptureStderr();
  EXPECT_EQ(schematic_to_string(model(headers)), headers);
  EXPECT_EQ(schematic_to_string(model(spaced)), spaced);
  testing::internal::GetCapturedStderr();
}

TEST(Document, AddOperations) {
  Schematic s = model("(kicad_sch)");
  std::size_t j = add_junction_item(s, 1, 2);
  ASSERT_EQ(j, 0u);
  const std::string first_uuid = s.junctions[j].uuid;
  EXPECT_EQ(first_uuid.size(), 36u);
  EXPECT_EQ(first_uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(first_uuid[19]), std::string::npos);
  EXPECT_EQ(add_wire_item(s, 0, 0, 1, 0), 0u);
  EXPECT_EQ(add_wire_item(s, 1, 0, 2, 0), 1u);
  EXPECT_EQ(s.wires[1].start.x, 1);
  EXPECT_EQ(add_label_item(s, "A", 1, 1), 0u);
  add_hierarchical_label_item(s, "H", "input", 2, 2);
  add_global_label_item(s, "G", "output", 3, 3);
  add_no_connect_item(s, 4, 4);
  std::string out = schematic_to_string(s);
  EXPECT_NE(out.find("(diameter 0)"), std::string::npos);
  auto back = model(out);
  EXPECT_EQ(back.junctions.size(), 1u);
  EXPECT_EQ(back.hierarchical_labels[0].shape, "input");
  EXPECT_EQ(back.global_labels[0].shape, "output");
  // The second add grows the list; the first item is still reached by its index.
  std::size_t second = add_junction_item(s, 0, 0);
  EXPECT_EQ(second, 1u);
  EXPECT_NE(s.junctions[second].uuid, s.junctions[j].uuid);
  EXPECT_EQ(s.junctions[j].uuid, first_uuid);
  EXPECT_EQ(add_no_connect_item(s, 5, 5), 1u);
}

}  // namespace

namespace {

// A sheet as KiCad 9 writes one: items by kind, then by uuid.
const std::string kKicad9Sheet =
    "(kicad_sch\n"
    "\t(version 20250114)\n"
    "\t(generator \"eeschema\")\n"
    "\t(generator_version \"9.0\")\n"
    "\t(uuid \"00000000-0000-4000-8000-0000000000aa\")\n"
    "\t(paper \"A4\")\n"
    "\t(lib_symbols\n"
    "\t\t(symbol \"Device:R\"\n"
    "\t\t\t(in_bom yes)\n"
    "\t\t)\n"
    "\t)\n"
    "\t(junction\n"
    "\t\t(at 10.16 10.16)\n"
    "\t\t(diameter 0)\n"
    "\t\t(color 0 0 0 0)\n"
    "\t\t(uuid \"20000000-0000-4000-8000-000000000000\")\n"
    "\t)\n"
    "\t(junction\n"
    "\t\t(at 20.32 10.16)\n"
    "\t\t(diameter 0)\n"
    "\t\t(color 0 0 0 0)\n"
    "\t\t(uuid \"40000000-0000-4000-8000-000000000000\")\n"
    "\t)\n"
    "\t(wire\n"
    "\t\t(pts\n"
    "\t\t\t(xy 10.16 10.16) (xy 20.32 10.16)\n"
    "\t\t)\n"
    "\t\t(stroke\n"
    "\t\t\t(width 0)\n"
    "\t\t\t(type default)\n"
    "\t\t)\n"
    "\t\t(uuid \"30000000-0000-4000-8000-000000000000\")\n"
    "\t)\n"
    "\t(symbol\n"
    "\t\t(lib_id \"Device:R\")\n"
    "\t\t(at 50.8 50.8 0)\n"
    "\t\t(unit 1)\n"
    "\t\t(exclude_from_sim no)\n"
    "\t\t(in_bom yes)\n"
    "\t\t(on_board yes)\n"
    "\t\t(dnp no)\n"
    "\t\t(uuid \"50000000-0000-4000-8000-000000000000\")\n"
    "\t\t(property \"Reference\" \"R1\"\n"
    "\t\t\t(at 53.34 49.53 0)\n"
    "\t\t\t(effects\n"
    "\t\t\t\t(font\n"
    "\t\t\t\t\t(size 1.27 1.27)\n"
    "\t\t\t\t)\n"
    "\t\t\t)\n"
    "\t\t)\n"
    "\t\t(pin \"1\"\n"
    "\t\t\t(uuid \"51000000-0000-4000-8000-000000000000\")\n"
    "\t\t)\n"
    "\t)\n"
    "\t(sheet_instances\n"
    "\t\t(path \"/\"\n"
    "\t\t\t(page \"1\")\n"
    "\t\t)\n"
    "\t)\n"
    "\t(embedded_fonts no)\n"
    ")\n";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string junction_lines(std::string_view x, std::string_view uuid) {
  return "\t(junction\n\t\t(at " + std::string(x) + " 10.16)\n\t\t(diameter 0)\n\t\t(color 0 0 0 0)\n\t\t(uuid \"" +
         std::string(uuid) + "\")\n\t)\n";
}

TEST(SurgicalSave, OnlyWhatTheEditMeansChanges) {
  struct Case {
    std::string what;
    std::function<void(Schematic&)> edit;
    std::function<std::string(std::string)> expected;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Schematic&) {}, [](std::string t) { return t; }},
      {"a moved symbol changes its positions only",
       [](Schematic& s) { translate_symbol(s.symbols[0], 2.54, 0); },
       [](std::string t) {
         t = replaced(t, "(at 50.8 50.8 0)", "(at 53.34 50.8 0)");
         return replaced(t, "(at 53.34 49.53 0)", "(at 55.88 49.53 0)");
       }},
      {"a removed junction goes with its lines",
       [](Schematic& s) { s.junctions.erase(s.junctions.begin()); },
       [](std::string t) { return replaced(t, junction_lines("10.16", "20000000-0000-4000-8000-000000000000"), ""); }},
      {"a new junction lands among the junctions by its uuid",
       [](Schematic& s) {
         std::size_t j = add_junction_item(s, 15.24, 10.16);
         s.junctions[j].uuid = "30000000-0000-4000-8000-000000000000";
       },
       [](std::string t) {
         const std::string second = junction_lines("20.32", "40000000-0000-4000-8000-000000000000");
         return replaced(t, second, junction_lines("15.24", "30000000-0000-4000-8000-000000000000") + second);
       }},
      {"a new no-connect after the junctions, before the wires",
       [](Schematic& s) {
         std::size_t n = add_no_connect_item(s, 20.32, 20.32);
         s.no_connects[n].uuid = "10000000-0000-4000-8000-000000000000";
       },
       [](std::string t) {
         return replaced(t, "\t(wire\n",
                         "\t(no_connect\n\t\t(at 20.32 20.32)\n\t\t(uuid \"10000000-0000-4000-8000-000000000000\")\n"
                         "\t)\n\t(wire\n");
       }},
      {"a symbol added to the library list",
       [](Schematic& s) {
         for (auto& k : s.kept_nodes)
           if (k.is_list_named("lib_symbols")) k.children.push_back(*parse_model_node("(symbol \"Device:C\" (in_bom yes))"));
       },
       [](std::string t) {
         return replaced(t, "\t\t\t(in_bom yes)\n\t\t)\n",
                         "\t\t\t(in_bom yes)\n\t\t)\n\t\t(symbol \"Device:C\"\n\t\t\t(in_bom yes)\n\t\t)\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Schematic s = model(kKicad9Sheet);
    c.edit(s);
    EXPECT_EQ(schematic_to_string(s), c.expected(kKicad9Sheet));
  }
}

TEST(SurgicalSave, LineEndsOfTheFileAndCopiedItems) {
  // A file with carriage returns gets them on the lines written anew.
  std::string crlf;
  for (char c : kKicad9Sheet) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  Schematic s = model(crlf);
  std::size_t n = add_no_connect_item(s, 1, 2);
  std::string out = schematic_to_string(s);
  EXPECT_NE(out.find("\t(no_connect\r\n\t\t(at 1 2)\r\n\t\t(uuid \"" + s.no_connects[n].uuid + "\")\r\n\t)\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("\n\t(no_connect\n"), std::string::npos);

  // A copy of an item carries its original's place; both are written.
  Schematic t = model(kKicad9Sheet);
  SchematicSymbol copy = t.symbols[0];
  copy.uuid = "60000000-0000-4000-8000-000000000000";
  translate_symbol(copy, 0, 10.16);
  t.symbols.insert(t.symbols.begin(), copy);
  Schematic back = model(schematic_to_string(t));
  ASSERT_EQ(back.symbols.size(), 2u);
  EXPECT_EQ(back.symbols[0].uuid, "50000000-0000-4000-8000-000000000000");
  EXPECT_EQ(back.symbols[1].uuid, "60000000-0000-4000-8000-000000000000");
  EXPECT_EQ(back.symbols[0].at.y, 50.8);
  EXPECT_EQ(back.symbols[1].at.y, 60.96);
}

// New root items placed in one pass with the removal of others (the dots a
// junction upkeep takes out) give the text that removing those first and
// inserting after gives: the leaving items take no part in the order.
TEST(SurgicalSave, InsertionsBesideLeavingItemsMatchRemovingThemFirst) {
  const std::string j2 = junction_lines("10.16", "20000000-0000-4000-8000-000000000000");
  const std::string j4 = junction_lines("20.32", "40000000-0000-4000-8000-000000000000");
  const std::string j9 = junction_lines("30.48", "90000000-0000-4000-8000-000000000000");
  // Dots out of uuid order: the first one holds the running order up.
  const std::string unordered = replaced(kKicad9Sheet, j2, j9 + j2);
  auto dot = [](std::string_view x, std::string_view uuid) {
    return "(junction (at " + std::string(x) + " 10.16) (diameter 0) (color 0 0 0 0) (uuid \"" + std::string(uuid) +
           "\"))";
  };
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> leaving;
    std::string items;
    bool order_moves;  // the leaving items move the offset of the first new one
  };
  const std::vector<Case> cases = {
      {"nothing leaves", kKicad9Sheet, {}, dot("15.24", "30000000-0000-4000-8000-000000000000"), false},
      {"a new dot in the place of the first, leaving one", kKicad9Sheet, {j2},
       dot("15.24", "10000000-0000-4000-8000-000000000000"), false},
      {"a new dot after the last, leaving one", kKicad9Sheet, {j4},
       dot("15.24", "50000000-0000-4000-8000-000000000000"), true},
      {"every dot leaves, two come", kKicad9Sheet, {j2, j4},
       dot("15.24", "30000000-0000-4000-8000-000000000000") + dot("5.08", "10000000-0000-4000-8000-000000000000"),
       false},
      {"the leaving dot held the order up", unordered, {j9}, dot("15.24", "30000000-0000-4000-8000-000000000000"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string removed_first = c.text;
    std::vector<tolvane::sexp::Edit> edits;
    std::vector<std::size_t> starts;
    for (const std::string& item : c.leaving) {
      const std::size_t at = c.text.find(item);
      ASSERT_NE(at, std::string::npos);
      edits.push_back(tolvane::sexp::Edit{{}, at, at + item.size()});
      starts.push_back(at + 1);  // its "(" after the indent
      removed_first = replaced(removed_first, item, "");
    }
    // The same items put into the text the leaving ones had left already.
    auto plain = root_item_insertions(removed_first, c.items);
    ASSERT_TRUE(plain);
    std::vector<tolvane::sexp::Edit> plain_edits;
    for (RootInsertion& i : *plain) plain_edits.push_back(tolvane::sexp::Edit{i.text, i.at, i.at});
    const std::string expected = tolvane::sexp::apply_edits(removed_first, plain_edits);
    auto insertions = root_item_insertions(c.text, c.items, starts);
    ASSERT_TRUE(insertions);
    for (RootInsertion& i : *insertions) edits.push_back(tolvane::sexp::Edit{i.text, i.at, i.at});
    EXPECT_EQ(tolvane::sexp::apply_edits(c.text, edits), expected);
    auto ignoring = root_item_insertions(c.text, c.items);
    ASSERT_TRUE(ignoring);
    EXPECT_EQ(ignoring->front().at != insertions->front().at, c.order_moves);
  }
}

// A new dot in junction_text's layout is written without the model: its
// insertions must be those of the same dot in another layout, which the
// model reads and writes, at any coordinates, indent and line end.
TEST(SurgicalSave, DotsInTheWritersLayoutAreWrittenAsTheModelWritesThem) {
  auto with = [](std::string text, std::string_view unit, bool crlf) {
    std::string out;
    for (char c : text) {
      if (c == '\t') out += unit;
      else if (c == '\n' && crlf) out += "\r\n";
      else out += c;
    }
    return out;
  };
  const std::vector<std::string> sheets = {
      kKicad9Sheet,          with(kKicad9Sheet, "  ", false), with(kKicad9Sheet, "\t", true),
      with(kKicad9Sheet, std::string(16, ' '), true),
      // Past the indent the quick way vouches for: the model writes it.
      with(kKicad9Sheet, std::string(17, ' '), false), with(kKicad9Sheet, std::string(40, ' '), false)};
  std::vector<double> values = {0, -0.0, 0.0001, -0.0001, 1.27, -1.27, 2.54, 10.16, 12.7, 100, -250.19, 1e-5,
                                123456789.1234, -987654321.0001, 1e15, -1e15, 4.2e17};
  for (int i = 1; i < 400; ++i) values.push_back(i * 1.27 + (i % 7) * 0.0001 - 200);
  // The one-line form of a dot junction_text wrote, which only the model reads.
  auto one_line = [](const std::string& dot) {
    std::string out;
    bool blank = false;
    for (char c : dot) {
      const bool b = c == ' ' || c == '\n';
      if (b && !blank && !out.empty() && out.back() != '(') out += ' ';
      if (!b) {
        if (c == ')' && !out.empty() && out.back() == ' ') out.pop_back();
        out += c;
      }
      blank = b;
    }
    return out;
  };
  for (const std::string& sheet : sheets) {
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
      std::string quick, model;
      // Three dots in one call: their order among themselves is their uuids'.
      for (std::size_t k = 0; k < 3; ++k) {
        const std::string dot = tolvane::sexp::junction_text(values[(i + k) % values.size()], values[i + 1]);
        quick += dot;
        model += " " + one_line(dot);
      }
      SCOPED_TRACE(quick);
      auto fast = root_item_insertions(sheet, quick);
      auto slow = root_item_insertions(sheet, model);
      ASSERT_TRUE(fast);
      ASSERT_TRUE(slow);
      ASSERT_EQ(fast->size(), slow->size());
      for (std::size_t k = 0; k < fast->size(); ++k) {
        EXPECT_EQ((*fast)[k].at, (*slow)[k].at);
        EXPECT_EQ((*fast)[k].text, (*slow)[k].text);
      }
      // The root's close, as a parse knows it, gives the same places.
      auto told = root_item_insertions(sheet, quick, {}, sheet.rfind(')'));
      ASSERT_TRUE(told);
      ASSERT_EQ(told->size(), fast->size());
      for (std::size_t k = 0; k < fast->size(); ++k) EXPECT_EQ((*told)[k].at, (*fast)[k].at);
    }
  }
}

// New items are put into a sheet only where each reads as one list, as the
// model reads a root child: inside the root, whose list counts toward the
// nesting limit.
TEST(SurgicalSave, NewItemsThatDoNotReadAsListsAreNotPlaced) {
  const std::string label = "(label \"a)b\" (at 1 2 0) (uuid \"40000000-0000-4000-8000-000000000000\"))";
  auto nested = [](std::size_t lists) {
    return "(text " + std::string(lists - 1, '(') + "x" + std::string(lists - 1, ')') + ")";
  };
  struct Case {
    const char* what;
    std::string items;
    bool placed;
  };
  const std::vector<Case> cases = {
      {"a label whose text holds a parenthesis", label, true},
      {"two items", label + "\n" + label, true},
      {"511 lists deep, the root around them", nested(511), true},
      {"512 lists deep", nested(512), false},
      {"a stray close after an item", label + ")", false},
      {"a word", "junction", false},
      {"a quoted text", "\"(junction)\"", false},
      {"a list that never closes", "(label \"a\" (at 1 2 0)", false},
      {"a string that never ends", "(label \"a)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto insertions = root_item_insertions(kKicad9Sheet, c.items);
    EXPECT_EQ(insertions.has_value(), c.placed);
    if (insertions) {
      EXPECT_NE(insertions->front().text.find(c.items.substr(0, 5)), std::string::npos);
    }
  }
}

TEST(SurgicalSave, SavesInARowWriteEachNewItemOnce) {
  namespace fs = std::filesystem;
  tolvane::test::IsolatedState state;
  tolvane::test::TempDir dir("tolvane-surgical");
  fs::path file = dir / "s.kicad_sch";
  std::ofstream(file, std::ios::binary) << kKicad9Sheet;
  auto s = read_schematic_document(file);
  ASSERT_TRUE(s);
  add_junction_item(*s, 1, 1);
  ASSERT_TRUE(save_schematic(*s));
  add_junction_item(*s, 2, 2);
  s->junctions.erase(s->junctions.begin());
  translate_symbol(s->symbols[0], 2.54, 0);
  ASSERT_TRUE(save_schematic(*s));
  const std::string saved = tolvane::test::read_text(file);
  Schematic back = model(saved);
  EXPECT_EQ(back.junctions.size(), 3u);
  EXPECT_EQ(back.symbols.size(), 1u);
  EXPECT_EQ(back.symbols[0].at.x, 53.34);
  EXPECT_EQ(saved, s->revision.get());
  // And once more with nothing changed: the same text.
  EXPECT_EQ(schematic_to_string(*s), saved);
}

// An item written anew into an older file holds to what its format knows:
// KiCad 6 has no dnp, KiCad 7 no exclude_from_sim, no embedded fonts and no
// (hide yes).
TEST(SurgicalSave, WhatIsWrittenHoldsToTheFilesFormat) {
  const std::string kicad6 =
      "(kicad_sch (version 20211123) (generator eeschema)\n"
      "  (lib_symbols)\n"
      "  (symbol (lib_id \"Device:R\") (at 50.8 50.8 0) (unit 1)\n"
      "    (in_bom yes) (on_board yes)\n"
      "    (uuid 5a000000-0000-4000-8000-000000000000)\n"
      "    (property \"Reference\" \"R1\" (id 0) (at 53.34 49.53 0)\n"
      "      (effects (font (size 1.27 1.27)) hide)\n"
      "    )\n"
      "  )\n"
      ")\n";
  Schematic s = model(kicad6);
  translate_symbol(s.symbols[0], 2.54, 0);
  std::string moved = schematic_to_string(s);
  EXPECT_EQ(moved.find("dnp"), std::string::npos) << moved;
  EXPECT_EQ(moved.find("exclude_from_sim"), std::string::npos) << moved;
  EXPECT_NE(moved.find("(at 53.34 50.8 0)"), std::string::npos) << moved;

  // A library symbol as KiCad 9's libraries hold it, embedded into a KiCad 7 sheet.
  Schematic t = model("(kicad_sch (version 20230121) (generator eeschema)\n  (lib_symbols)\n)\n");
  for (auto& k : t.kept_nodes)
    if (k.is_list_named("lib_symbols"))
      k.children.push_back(*parse_model_node(
          "(symbol \"Device:R\" (pin_numbers (hide yes)) (pin_names (offset 0) (hide yes)) (exclude_from_sim no) "
          "(in_bom yes) (property \"Datasheet\" \"~\" (at 0 0 0) (effects (font (size 1.27 1.27)) (hide yes))) "
          "(embedded_fonts no))"));
  std::string embedded = schematic_to_string(t);
  for (std::string_view gone : {"exclude_from_sim", "embedded_fonts", "(hide yes)"})
    EXPECT_EQ(embedded.find(gone), std::string::npos) << gone << "\n" << embedded;
  Schematic back = model(embedded);
  const SchematicNode* lib = nullptr;
  for (const auto& k : back.kept_nodes)
    if (k.is_list_named("lib_symbols")) lib = &k;
  ASSERT_NE(lib, nullptr);
  EXPECT_TRUE(contains(*lib, node("(pin_numbers hide)")));
  EXPECT_TRUE(contains(*lib, node("(pin_names (offset 0) hide)")));
  EXPECT_TRUE(contains(*lib, node("(effects (font (size 1.27 1.27)) hide)")));
}

}  // namespace
