#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "tolvane_schematic_editor/lib_symbols.hpp"
#include "tolvane_schematic_editor/library.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane::schematic;
namespace fs = std::filesystem;

namespace {

const fs::path kLib = fs::path(TOLVANE_TEST_FIXTURES) / "lib";

SymbolLibraryResolver resolver_of(std::vector<fs::path> paths) {
  return [paths](std::string_view nick) { return nick == "Lib" ? paths : std::vector<fs::path>{}; };
}

const SymbolLibraryResolver kFile = resolver_of({kLib / "Lib.kicad_sym"});

SchematicNode node(std::string_view t) { return *parse_model_node(t); }

std::vector<std::string> child_names(const SchematicNode& n) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < n.children.size(); ++i) {
    const auto& c = n.children[i];
    if (c.is_value()) continue;
    std::string entry(c.head());
    if (auto v = node_value(c); v && (entry == "property" || entry == "symbol")) entry += " " + std::string(*v);
    out.push_back(entry);
  }
  return out;
}

TEST(Library, ResolverPrecedence) {
  auto dir_first = resolver_of({kLib / "Dir.kicad_symdir", kLib / "Lib.kicad_sym"});
  // R is in the directory library and wins; Amp is only in the file.
  EXPECT_NE(load_library_symbol_text(dir_first, "Lib:R")->find("\"DIR\""), std::string::npos);
  EXPECT_TRUE(load_library_symbol_text(dir_first, "Lib:Amp"));
  auto file_first = resolver_of({kLib / "missing.kicad_sym", kLib / "Lib.kicad_sym", kLib / "Dir.kicad_symdir"});
  EXPECT_EQ(load_library_symbol_text(file_first, "Lib:R")->find("\"DIR\""), std::string::npos);
  EXPECT_TRUE(load_library_symbol_text(file_first, "Lib:C"));
  EXPECT_EQ(library_file_path(kLib / "Dir.kicad_symdir", "Amp"), std::nullopt);
  EXPECT_EQ(library_file_path(kLib / "Dir.kicad_symdir" / "notes.txt", "Amp"), kLib / "Dir.kicad_symdir" / "notes.txt");
  EXPECT_TRUE(library_candidate_exists(file_first, "Lib"));
  EXPECT_FALSE(library_candidate_exists(resolver_of({kLib / "none"}), "Lib"));
  EXPECT_FALSE(load_library_symbol_text(kFile, "NoColon"));
  EXPECT_FALSE(load_library_symbol_text(kFile, "Lib:Nope"));
  EXPECT_FALSE(load_library_symbol_node(kFile, "Lib:Broken"));
}

TEST(Library, CutterSkipsQuotedText) {
  std::string text = "(lib (symbol \"Amp2\" (p \"x\")) (symbol \"Amp\" (property \"Value\" \"a ) b (\") (x 1)) (z))";
  EXPECT_EQ(cut_symbol_block(text, "Amp"), "(symbol \"Amp\" (property \"Value\" \"a ) b (\") (x 1))");
  // A head that only appears inside a field text is not a symbol.
  EXPECT_EQ(cut_symbol_block("(lib (property \"n\" \"(symbol \\\"Q\\\" \") (symbol \"Q\" (a)))", "Q"),
            "(symbol \"Q\" (a))");
  EXPECT_EQ(cut_symbol_block("(symbol \"Q\" (a \"unterminated)", "Q"), std::nullopt);
  EXPECT_EQ(cut_symbol_block("(symbol \"Q\" (a (b))", "Q"), std::nullopt);
  auto amp = load_library_symbol_node(kFile, "Lib:Amp");
  ASSERT_TRUE(amp);
  EXPECT_EQ(child_names(*amp), (std::vector<std::string>{"property Reference", "property Value",
                                                          "property Datasheet", "symbol Amp_1_1"}));
}

TEST(Library, RenamingForEmbedding) {
  auto r = load_library_symbol_node(kFile, "Lib:R");
  ASSERT_TRUE(r);
  EXPECT_EQ(node_value(*r), "Lib:R");
  EXPECT_EQ(child_names(*r).back(), "symbol R_1_1");
  auto child = load_library_symbol_text(kFile, "Lib:Child");
  EXPECT_NE(child->find("(extends \"Lib:Base\")"), std::string::npos);
}

TEST(Library, InheritanceFlattening) {
  auto flat = flatten_library_symbol(kFile, "Lib:Child");
  ASSERT_TRUE(flat);
  EXPECT_EQ(child_names(*flat),
            (std::vector<std::string>{"property Value", "property Footprint", "in_bom", "on_board",
                                      "property Reference", "property ki_keywords", "symbol Child_0_1",
                                      "symbol Child_1_1", "embedded_fonts"}));
  EXPECT_EQ(*find_child(*flat, "in_bom"), node("(in_bom no)"));
  auto grand = flatten_library_symbol(kFile, "Lib:GrandChild");
  ASSERT_TRUE(grand);
  EXPECT_EQ(child_names(*grand),
            (std::vector<std::string>{"property Description", "property Value", "property Footprint", "in_bom",
                                      "on_board", "property Reference", "property ki_keywords",
                                      "symbol GrandChild_0_1", "symbol GrandChild_1_1", "embedded_fonts"}));
  auto self = flatten_library_symbol(kFile, "Lib:Self");
  ASSERT_TRUE(self);
  EXPECT_EQ(child_names(*self), std::vector<std::string>{"property Reference"});
}

TEST(Library, UnitCounts) {
  std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases{
      {"Lib:U", 3u},     {"Lib:Common", 1u}, {"Lib:Two", 2u},         {"Lib:Child", 1u},
      {"Lib:Self", 1u},  {"Lib:Amp2", 1u},   {"Lib:Missing", std::nullopt},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(library_symbol_unit_count(kFile, id), want) << id;
  EXPECT_EQ(parse_unit_number("LM358_2_1"), 2u);
  EXPECT_EQ(parse_unit_number("_3_1"), 3u);
  EXPECT_EQ(parse_unit_number("A_+4_1"), 4u);
  for (auto bad : {"A_1", "A_x_1", "A_1_y", "A_-1_1", "A_4294967296_1"}) EXPECT_EQ(parse_unit_number(bad), std::nullopt);
}

TEST(Library, EmbeddingAndEmbeddedReaders) {
  auto sch = parse_schematic_text("t.kicad_sch", "(kicad_sch (version 1) (title_block))");
  ASSERT_TRUE(sch);
  EXPECT_FALSE(embed_lib_symbol(*sch, "Lib:Missing", kFile));
  EXPECT_EQ(sch->kept_nodes.size(), 1u);
  ASSERT_TRUE(embed_lib_symbol(*sch, "Lib:Base", kFile));
  ASSERT_TRUE(sch->kept_nodes[0].is_list_named("lib_symbols"));
  // Already embedded: answered without any library.
  EXPECT_TRUE(embed_lib_symbol(*sch, "Lib:Base", resolver_of({})));
  ASSERT_TRUE(embed_lib_symbol(*sch, "Lib:Amp", kFile));
  EXPECT_EQ(sch->kept_nodes[0].children.size(), 3u);
  auto defaults = lib_symbol_default_fields(*sch, "Lib:Amp");
  EXPECT_EQ(defaults.reference, "A");
  EXPECT_EQ(defaults.datasheet, "~");
  EXPECT_EQ(defaults.description, "");
  auto place = lib_symbol_attributes(*sch, "Lib:Base");
  EXPECT_EQ(place.reference_at, (SchematicPosition{2.032, 0, 90.0}));
  EXPECT_EQ(place.value_at, (SchematicPosition{0, 0, 0.0}));
  EXPECT_EQ(place.reference_justify.horizontal, TextJustify::Horizontal::Left);
  ASSERT_TRUE(embed_lib_symbol(*sch, "Lib:R", kFile));
  auto custom = lib_symbol_properties(*sch, "Lib:R");
  ASSERT_EQ(custom.size(), 1u);
  EXPECT_EQ(custom[0].name, "MPN");
  sch->kept_nodes.push_back(node("(lib_symbols (symbol \"Lib:Late\"))"));
  EXPECT_TRUE(embed_lib_symbol(*sch, "Lib:Late", resolver_of({})));
  EXPECT_EQ(find_embedded_lib_symbol(sch->kept_nodes, "Lib:Late"), nullptr);
  for (auto name : {"Reference", "Datasheet", "ki_fp_filters", "Description"}) EXPECT_FALSE(is_custom_field_name(name));
  for (auto name : {"MPN", "k", "ki", "Ref"}) EXPECT_TRUE(is_custom_field_name(name));
  auto text = library_symbol_to_string(kFile, "Lib:R");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("(symbol\n  \"Lib:R\"\n  (property \"Reference\" \"R\")\n"));
}

TEST(Suggestions, ScoringTable) {
  struct Case {
    std::string q, c;
    std::optional<unsigned> score;
  };
  std::vector<Case> cases{
      {"OA", "Op_Amp", 1u},          {"R_Small", "R_Small_US", 1u}, {"LED_Small", "LED_Small_Filled", 1u},
      {"LED_Small", "LD_Small", 1u}, {"C_Pol", "CP_Small", 5u},     {"Q_NPN_BCE", "Q_NPN_EBC", 2u},
      {"r", "R", 1u},                {"led", "LED", std::nullopt},  {"abcd", "wxyz", std::nullopt},
      {"abcd", "abxy", 2u},          {"abcd", "axyz", 3u},          {"R_S", "Rx_Sy", 1u},
  };
  for (const auto& c : cases) EXPECT_EQ(score_symbol_suggestion(c.q, c.c), c.score) << c.q << " vs " << c.c;
  // OpAmp_Dual has initials OD, not OA; it is scored by distance instead.
  EXPECT_NE(score_symbol_suggestion("OA", "OpAmp_Dual"), 1u);
}

TEST(Suggestions, FromLibraries) {
  auto both = resolver_of({kLib / "Dir.kicad_symdir", kLib / "Lib.kicad_sym"});
  auto s = suggest_library_symbols("Lib:Am", 3, both);
  // Units (Amp_1_1) are no symbols of the library and are never offered.
  EXPECT_EQ(s, (std::vector<std::string>{"Lib:Amp", "Lib:Amp2", "Lib:C"}));
  auto r = suggest_library_symbols("Lib:R", 10, resolver_of({kLib / "Dir.kicad_symdir"}));
  // Equal scores come out in byte order.
  EXPECT_EQ(r, (std::vector<std::string>{"Lib:C", "Lib:R"}));
  auto once = suggest_library_symbols("Lib:R", 10, both);
  EXPECT_EQ(std::count(once.begin(), once.end(), "Lib:R"), 1);
  EXPECT_TRUE(suggest_library_symbols("NoColon", 3, both).empty());
}

// ---- refreshing embedded symbols ----

std::string schematic_with(const std::string& embedded) {
  return "(kicad_sch\n\t(version 20251024)\n\t(lib_symbols\n\t\t" + embedded + "\n\t)\n)\n";
}

TEST(Refresh, OutcomesAndPinGuard) {
  std::string lib_text = *library_symbol_to_string(kFile, "Lib:R");
  using K = LibSymbolRefresh::Kind;
  // Same tree, other white space and line ends.
  std::string embedded = lib_text;
  embedded.pop_back();
  for (std::size_t at = embedded.find('\n'); at != std::string::npos; at = embedded.find('\n', at + 4))
    embedded.replace(at, 1, "\r\n  ");
  std::string text = schematic_with(embedded);
  auto r = refresh_lib_symbols(text, {"Lib:R", "Lib:Nope", "Lib:Missing"}, false, kFile);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].kind, K::Unchanged);
  EXPECT_EQ(r[1].kind, K::NotEmbedded);
  EXPECT_EQ(r[2].kind, K::NotEmbedded);

  std::string moved = schematic_with(
      "(symbol \"Lib:R\" (symbol \"R_1_1\" (pin passive line (at 0 1.27 270) (number \"1\")) (pin (at 0 -3.81 90) "
      "(number \"2\")) (pin (at 5 5 0) (number \"4\"))))");
  std::string before = moved;
  r = refresh_lib_symbols(moved, {"Lib:R"}, false, kFile);
  EXPECT_EQ(r[0].kind, K::PinsMoved);
  EXPECT_EQ(r[0].messages, (std::vector<std::string>{"pin 1 moved from (0, 1.27) to (0, 3.81)",
                                                     "pin 4 at (5, 5) was removed"}));
  EXPECT_EQ(moved, before);
  r = refresh_lib_symbols(moved, {"Lib:R"}, true, kFile);
  EXPECT_EQ(r[0].kind, K::Updated);
  EXPECT_NE(moved.find("\"RC0603\""), std::string::npos);
  EXPECT_EQ(moved.find("\r"), std::string::npos);
}

TEST(Refresh, TwoSymbolsAndUnparsableSides) {
  std::string text =
      "(kicad_sch (lib_symbols (symbol \"Lib:Amp\" (old 1)) (symbol \"Lib:U\" (property \"x\" \"a ( b\") (old 2))) "
      "(junction (at 1 2)))";
  auto r = refresh_lib_symbols(text, {"Lib:Amp", "Lib:U"}, false, kFile);
  EXPECT_EQ(r[0].kind, LibSymbolRefresh::Kind::Updated);
  EXPECT_EQ(r[1].kind, LibSymbolRefresh::Kind::Updated);
  auto parsed = parse_model_node(text);
  ASSERT_TRUE(parsed) << text;
  EXPECT_EQ(*find_child(*parsed, "lib_symbols"),
            list_node("lib_symbols", {*flatten_library_symbol(kFile, "Lib:Amp"), *flatten_library_symbol(kFile, "Lib:U")}));
  EXPECT_NE(find_child(*parsed, "junction"), nullptr);
  // A library side that does not parse is never spliced in.
  std::string broken = schematic_with("(symbol \"Lib:Broken\" (keep 1))");
  std::string kept = broken;
  r = refresh_lib_symbols(broken, {"Lib:Broken"}, true, kFile);
  EXPECT_EQ(r[0].kind, LibSymbolRefresh::Kind::LibraryMissing);
  EXPECT_EQ(broken, kept);
}

TEST(Refresh, LibraryTextThatDoesNotParseIsNeverSplicedEvenWhenMovesAreAllowed) {
  tolvane::test::TempDir dir;
  // A balanced block, so it is cut out of the file, but nested deeper than
  // the reader takes: its text cannot become a symbol.
  const std::string deep = "(symbol \"Deep\" " + std::string(600, '(') + std::string(600, ')') + ")";
  tolvane::test::write_text(dir.path() / "Lib.kicad_sym",
                            "(kicad_symbol_lib\n\t(version 20241209)\n\t" + deep +
                                "\n\t(symbol \"Plain\"\n\t\t(property \"Reference\" \"P\")\n\t)\n)\n");
  const auto resolver = resolver_of({dir.path() / "Lib.kicad_sym"});
  std::string text = schematic_with("(symbol \"Lib:Deep\" (keep 1))\n\t\t(symbol \"Lib:Plain\" (old 1))");
  const std::string embedded_deep = "(symbol \"Lib:Deep\" (keep 1))";
  auto r = refresh_lib_symbols(text, {"Lib:Deep", "Lib:Plain"}, true, resolver);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].kind, LibSymbolRefresh::Kind::LibraryMissing);
  EXPECT_EQ(r[1].kind, LibSymbolRefresh::Kind::Updated);
  EXPECT_NE(text.find(embedded_deep), std::string::npos) << "the embedded definition stays byte for byte";
  EXPECT_EQ(text.find(std::string(20, '(')), std::string::npos) << "nothing of the library text was spliced";
  auto parsed = parse_model_node(text);
  ASSERT_TRUE(parsed) << text;
}

// ---- placing library fields ----

TEST(Placement, FieldTransform) {
  struct Case {
    FieldOffset offset;
    SymbolPlacement at;
    double x, y, a;
  };
  std::vector<Case> cases{
      {{0, 2.54, 0}, {100, 50, 90}, 97.46, 50, 0},  {{0, 2.54, 0}, {100, 50, 0}, 100, 47.46, 0},
      {{0, 2.54, 0}, {100, 50, 0, true}, 100, 52.54, 0}, {{1.27, 0, 0}, {100, 50, 90}, 100, 48.73, 0},
      {{0, 0, -90}, {0, 0, 0}, 0, 0, 90},          {{0, 0, 180}, {0, 0, 0}, 0, 0, 0},
      {{0, 0, 270}, {0, 0, 0}, 0, 0, 90},
  };
  for (const auto& c : cases) {
    auto [x, y, a] = rotate_point_degrees(std::nullopt, c.offset, c.at);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(a, c.a);
    EXPECT_FALSE(std::signbit(x));
  }
  auto [ex, ey, ea] = rotate_point_degrees(FieldOffset{1, 0, 0}, FieldOffset{0, 2.54, 0}, {0, 0, 0});
  EXPECT_EQ(ex, 1);
  EXPECT_EQ(ey, 0);
  EXPECT_EQ(ea, 0);
}

TEST(Placement, LibraryPropertyPlaced) {
  auto lib = *property_from_node(
      node("(property \"Reference\" \"U\" (at 0 2.54 0) (id 0) (effects (font (size 1 1)) hide (hide yes)) (show_name))"));
  auto placed = place_library_property(lib, {100, 50, 0});
  EXPECT_EQ(property_to_node(placed), node("(property \"Reference\" \"U\" (at 100 47.46 0) (hide yes) (effects (font "
                                           "(size 1 1))) (show_name))"));
  auto shown = place_library_property(*property_from_node(node("(property \"V\" \"x\" (hide no))")), {1, 2, 0});
  EXPECT_EQ(property_to_node(shown), node("(property \"V\" \"x\" (at 1 2 0))"));
  auto fresh = new_symbol_property("Value", "10k", 1.00005, 2, 90, true,
                                   TextJustify{TextJustify::Horizontal::Left, TextJustify::Vertical::Center, false});
  EXPECT_EQ(property_to_node(fresh), node("(property \"Value\" \"10k\" (at 1.0001 2 90) (hide yes) (effects (font "
                                          "(size 1.27 1.27)) (justify left)))"));
}

}  // namespace
