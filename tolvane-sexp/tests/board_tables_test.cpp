/*
 * Checks the readers that work directly on a board's tree: layer rows, net declarations and
 * clauses, layer names, and the tilde overbars of older boards. Each test parses a short text or a
 * fixture, hands the root or one of its lists to a reader and compares the result with a literal.
 * The net tests follow one path, from choosing between numbered and name-only clauses, through
 * resolving a name and writing its clause, to reading that clause back. No state passes between
 * tests.
 */
#include <gtest/gtest.h>

#include "board_test_util.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/query.hpp"

using namespace tolvane::sexp;
using tolvane::sexp::testing::parse_fixture;
using tolvane::sexp::testing::parse_text;

namespace {

// A missing type is read as user, but an empty one that is present stays empty. A list in the
// type's place also reads as user and still holds that place, so in (4 In1.Cu (x) "u") the last
// word is the user name and not the type. A row without a readable number or a name is refused.
TEST(LayerDefinition, RowsAndRefusals) {
  struct Case {
    std::string text;
    std::optional<BoardLayerDefinition> want;
  };
  // Numbers are cut toward zero, so 3.7 gives 3 and -3.7 gives -3. Values beyond an int are held
  // at its limits and nan becomes 0. The lowest int is spelled -2147483647 - 1 because 2147483648
  // does not fit an int before the minus applies.
  std::vector<Case> cases = {
      {"(0 \"F.Cu\" signal)", BoardLayerDefinition{"F.Cu", "signal", std::nullopt, 0}},
      {"(9 \"F.Adhes\" user \"F.Adhesive\")", BoardLayerDefinition{"F.Adhes", "user", "F.Adhesive", 9}},
      {"(4 In1.Cu)", BoardLayerDefinition{"In1.Cu", "user", std::nullopt, 4}},
      {"(4 In1.Cu \"\")", BoardLayerDefinition{"In1.Cu", "", std::nullopt, 4}},
      {"(4 In1.Cu (x) \"u\")", BoardLayerDefinition{"In1.Cu", "user", "u", 4}},
      {"(3.7 X)", BoardLayerDefinition{"X", "user", std::nullopt, 3}},
      {"(-3.7 X)", BoardLayerDefinition{"X", "user", std::nullopt, -3}},
      {"(1e12 X)", BoardLayerDefinition{"X", "user", std::nullopt, 2147483647}},
      {"(-inf X)", BoardLayerDefinition{"X", "user", std::nullopt, -2147483647 - 1}},
      {"(nan X)", BoardLayerDefinition{"X", "user", std::nullopt, 0}},
      {"(x \"bad\")", std::nullopt},
      {"(5)", std::nullopt},
      {"(5 (x))", std::nullopt},
      {"((5) X)", std::nullopt},
      {"()", std::nullopt},
  };
  for (const auto& c : cases) {
    SexpTree t = parse_text(c.text);
    EXPECT_EQ(read_board_layer_definition(t.root()), c.want) << c.text;
  }
  // A lone word makes a root that is not a list, which must be refused as well.
  SexpTree atom = parse_text("layers");
  EXPECT_FALSE(read_board_layer_definition(atom.root()));
}

TEST(LayerTable, FromTheBoardRoot) {
  SexpTree t = parse_text("(kicad_pcb (layers (0 \"F.Cu\" signal) (2 \"B.Cu\" signal) "
                          "(25 \"F.SilkS\" user \"F.Silkscreen\") (x \"bad\")))");
  auto table = board_layer_table(t.root());
  // Of the four rows the one numbered x is dropped by itself; it does not cost the board its other
  // three.
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[2].user_name, "F.Silkscreen");
  EXPECT_EQ(board_copper_layer_count(t.root()), 2u);
  auto copper = copper_layer_names(table);
  ASSERT_EQ(copper.size(), 2u);
  EXPECT_EQ(copper[1]->name, "B.Cu");
  SexpTree none = parse_text("(kicad_pcb (version 1))");
  // This count answers 0 when there is no table, where read_board_layer_table gives a reason
  // instead.
  EXPECT_EQ(board_copper_layer_count(none.root()), 0u);
  SexpTree fx = parse_fixture("mixed_nets.kicad_pcb");
  // An odd number of copper rows is reported as it stands here, though read_board_layer_table
  // refuses one.
  EXPECT_EQ(board_copper_layer_count(fx.root()), 3u);
}

TEST(NetTable, NumberedDeclarationsOnly) {
  // A bare name (KiCad 5's `(net 2 C)`) declares a net like a quoted one.
  SexpTree t = parse_text("(b (net 0 \"\") (net 1 \"A\") (net 1 \"B\") (net 2 C) (net \"3\" \"D\") (net \"E\") (x 4 \"F\"))");
  NetNameTable nets = net_names_by_number(sexp_children_named(t.root(), "net"));
  // The later declaration of number 1 replaces A with B. A quoted "3" is a name and not a number,
  // so that net makes no entry.
  EXPECT_EQ(nets, (NetNameTable{{"0", ""}, {"1", "B"}, {"2", "C"}}));
}

TEST(NetClauses, FormFollowsVersionOrExistingNamedClause) {
  struct Case {
    std::string version;
    std::string extra;
    bool named;
  };
  // Names start with version 20260101. A plus sign or quotes around the digits are accepted, while
  // a letter, a lone plus or too many digits count as no such version. Below that version one
  // name-only clause anywhere is enough: (net "GND") switches the board to names, (net 1 "GND")
  // does not.
  std::vector<Case> cases = {
      {"20260101", "", true},  {"20260100", "", false}, {"+20260101", "", true}, {"\"20260101\"", "", true},
      {"-1", "", false},       {"2026a101", "", false}, {"+", "", false},        {"99999999999999999999", "", false},
      {"\"\"", "", false},     {"(x)", "", false},      {"20240108", "(pad (net \"GND\"))", true},
      {"20240108", "(pad (net 1 \"GND\"))", false},
  };
  for (const auto& c : cases) {
    SexpTree t = parse_text("(kicad_pcb (version " + c.version + ") " + c.extra + ")");
    EXPECT_EQ(board_uses_net_names(t.root()), c.named) << c.version << " " << c.extra;
  }
  SexpTree nov = parse_text("(kicad_pcb)");
  EXPECT_FALSE(board_uses_net_names(nov.root()));
}

TEST(NetClauses, ResolveAndWrite) {
  SexpTree numbered = parse_text("(kicad_pcb (version 20241229) (net 0 \"\") (net 3 \"GND\") (segment (net 3)))");
  NetClause gnd = resolve_net_clause(numbered.root(), "GND");
  EXPECT_EQ(gnd.kind, NetClause::Kind::Numbered);
  EXPECT_EQ(gnd.number, "3");
  EXPECT_EQ(zone_net_clause(gnd), "(net 3) (net_name \"GND\")");
  EXPECT_EQ(layers_clause(gnd, "F.Cu"), "(layer \"F.Cu\")");
  EXPECT_EQ(resolve_net_clause(numbered.root(), "VCC").kind, NetClause::Kind::Undeclared);

  // This board declares no nets, yet GND resolves, because the name-only form needs no number to
  // write.
  SexpTree named = parse_text("(kicad_pcb (version 20260101) (segment (net \"GND\")))");
  NetClause n = resolve_net_clause(named.root(), "GND");
  EXPECT_EQ(n.kind, NetClause::Kind::NameOnly);
  EXPECT_EQ(zone_net_clause(n), "(net \"GND\")");
  EXPECT_EQ(layers_clause(n, "F.Cu"), "(layers \"F.Cu\")");
  // The quote and the backslash each get a backslash in front, so the five characters of this name
  // are written as seven.
  NetClause quoted{NetClause::Kind::NameOnly, "", "a\"b\\c"};
  EXPECT_EQ(zone_net_clause(quoted), "(net \"a\\\"b\\\\c\")");
  // The written clause reads back as the same name.
  SexpTree back = parse_text(zone_net_clause(quoted));
  EXPECT_EQ(net_name_of(back.root()), "a\"b\\c");

  // A name-only clause never answers a number lookup, even for the same name.
  SexpTree mixed = parse_text("(b (seg (net \"GND\")) (net 4 \"GND\"))");
  EXPECT_EQ(net_number_by_name(mixed.root(), "GND"), "4");
}

TEST(NetClauses, NetTableNamesElseNumbers) {
  SexpTree names = parse_text("(b (net 0 \"\") (net 1 \"GND\") (segment (net 1)) (pad (net \"VCC\")) (z (net (x))))");
  EXPECT_EQ(board_net_table(names.root()), (std::unordered_set<std::string>{"GND", "VCC"}));
  // Numbers stand in only when no clause has a name. Net 0 is left out, and 4 counts once though
  // two items use it.
  SexpTree nums = parse_text("(b (segment (net 0)) (segment (net 4)) (via (net 4)))");
  EXPECT_EQ(board_net_table(nums.root()), (std::unordered_set<std::string>{"4"}));
  EXPECT_EQ(board_net_count(nums.root()), 1u);
  SexpTree fx = parse_fixture("mixed_nets.kicad_pcb");
  EXPECT_EQ(board_net_table(fx.root()), (std::unordered_set<std::string>{"GND", "+3V3", "/SDA"}));
}

// A single bare number is a net number and a single quoted word a name; with two fields each
// reader takes its own, and an empty clause gives neither.
TEST(NetClauses, NumberAndNameOfOneClause) {
  SexpTree t = parse_text("(x (net 5) (net 5 \"VCC\") (net \"VCC\") (net))");
  auto nets = sexp_children_named(t.root(), "net");
  EXPECT_FALSE(net_name_of(nets[0]));
  EXPECT_EQ(net_number_of(nets[0]), "5");
  EXPECT_EQ(net_name_of(nets[1]), "VCC");
  EXPECT_EQ(net_number_of(nets[1]), "5");
  EXPECT_EQ(net_name_of(nets[2]), "VCC");
  EXPECT_FALSE(net_number_of(nets[2]));
  EXPECT_FALSE(net_name_of(nets[3]));
  EXPECT_FALSE(net_number_of(nets[3]));
}

TEST(LayerNames, CanonicalBoardLayers) {
  for (std::string_view ok : {"F.Cu", "B.Cu", "In1.Cu", "In30.Cu", "User.1", "User.45", "Edge.Cuts", "Margin",
                              "Rescue", "F.CrtYd", "Eco2.User", "In+5.Cu"}) {
    EXPECT_TRUE(is_board_layer_name(ok)) << ok;
  }
  // The bounds are 1 to 30 for In and 1 to 45 for User, without leading zeros. The long number
  // must fail and not wrap into that range. Display names such as F.Silkscreen are not accepted.
  for (std::string_view bad : {"In31.Cu", "User.46", "In0.Cu", "User.0", "In01.Cu", "User.07", "In.Cu", "User.",
                               "In+.Cu", "In-1.Cu", "Edge.cuts", "F.Silkscreen", "f.cu", "In99999999999.Cu", ""}) {
    EXPECT_FALSE(is_board_layer_name(bad)) << bad;
  }
  // Here the ending .Cu decides, so even a bare .Cu passes.
  EXPECT_TRUE(is_copper_layer_name("In7.Cu"));
  EXPECT_TRUE(is_copper_layer_name(".Cu"));
  EXPECT_FALSE(is_copper_layer_name("Cu"));
  EXPECT_FALSE(is_copper_layer_name("F.Cux"));
}

TEST(CollectAtomTexts, SkipsHeadAndLists) {
  SexpTree t = parse_text("(private_layers \"F.Fab\" (x) Dwgs.User)");
  // The second argument is the element to start from; 1 leaves out the head.
  EXPECT_EQ(collect_atom_texts(t.root(), 1), (std::vector<std::string_view>{"F.Fab", "Dwgs.User"}));
  SexpTree one = parse_text("(private_layers)");
  EXPECT_TRUE(collect_atom_texts(one.root(), 1).empty());
}

}  // namespace

namespace {

// The names as pcbnew 9 and 10 read them from a board of format 20171130
// whose table declares each (the same in both).
TEST(OldOverbars, NamesAsPcbnewReadsThem) {
  // A single tilde switches the bar on or off and a doubled one is a literal tilde: A~B~C bars
  // only B, and ~A~~B~ keeps one tilde inside its bar. An open bar ends at a space, a closing
  // bracket or the end of the name, but not at a slash, so ~A/B is barred whole. Names already in
  // braces stay as they are.
  const std::pair<const char*, const char*> cases[] = {
      {"~BOOTSEL", "~{BOOTSEL}"}, {"/~BOOTSEL", "/~{BOOTSEL}"}, {"/MCU/~RESET", "/MCU/~{RESET}"},
      {"~CS~_B", "~{CS}_B"},      {"A~B~C", "A~{B}C"},          {"~~X", "~X"},
      {"X~~", "X~"},              {"~", "~"},                   {"~~", "~"},
      {"~{X}", "~{X}"},           {"~A B", "~{A} B"},           {"~A)B", "~{A})B"},
      {"~A}B", "~{A}}B"},         {"~A/B", "~{A/B}"},           {"~A~~B~", "~{A~B}"},
      {"~A~", "~{A}"},            {"A~", "A~{}"},               {"/~{OK}", "/~{OK}"},
      {"~~{X}", "~~{X}"},         {"E~", "E~{}"},               {"GND", "GND"},
  };
  for (const auto& [written, read] : cases) EXPECT_EQ(tilde_overbars_as_braces(written), read) << written;
}

// pcbnew converts boards before 20210606 only (20210605 and 20210606 seen).
TEST(OldOverbars, BoardsBeforeTheBraceNotation) {
  const std::pair<const char*, bool> cases[] = {
      {"(kicad_pcb (version 4))", true},        {"(kicad_pcb (version 20171130))", true},
      {"(kicad_pcb (version 20210605))", true}, {"(kicad_pcb (version 20210606))", false},
      {"(kicad_pcb (version 20241229))", false}, {"(kicad_pcb)", false},
  };
  for (const auto& [text, old] : cases) EXPECT_EQ(board_marks_overbars_by_tildes(parse_text(text).root()), old) << text;
}

}  // namespace
