#include <gtest/gtest.h>

#include "board_test_util.hpp"
#include "tolvane_sexp/board_net_form.hpp"
#include "tolvane_sexp/kicad_format.hpp"

using namespace tolvane::sexp;
using tolvane::sexp::testing::parse_text;

namespace {

TEST(KicadFileFormat, StampsOfTheReleases) {
  struct Case {
    FormatFileKind kind;
    int major;
    std::uint32_t version;
    std::string_view generator_version;
  };
  const std::vector<Case> cases = {
      {FormatFileKind::schematic, 9, 20250114, "9.0"},      {FormatFileKind::schematic, 10, 20260306, "10.0"},
      {FormatFileKind::board, 9, 20241229, "9.0"},          {FormatFileKind::board, 10, 20260206, "10.0"},
      {FormatFileKind::symbol_library, 9, 20241209, "9.0"}, {FormatFileKind::symbol_library, 10, 20251024, "10.0"},
      {FormatFileKind::footprint, 9, 20241229, "9.0"},      {FormatFileKind::footprint, 8, 20240108, "8.0"},
      {FormatFileKind::schematic, 6, 20211123, ""},         {FormatFileKind::design_rules, 9, 1, ""},
      // Beyond the table: the newest known, which that KiCad reads; before it, the oldest.
      {FormatFileKind::schematic, 11, 20260306, "10.0"},    {FormatFileKind::schematic, 5, 20211123, ""},
  };
  for (const auto& c : cases) {
    const KicadFileFormat f = kicad_file_format(c.kind, c.major);
    EXPECT_EQ(f.version, c.version) << static_cast<int>(c.kind) << " " << c.major;
    EXPECT_EQ(f.generator_version, c.generator_version) << static_cast<int>(c.kind) << " " << c.major;
  }
  EXPECT_EQ(format_header_lines(kicad_file_format(FormatFileKind::symbol_library, 9), "\r\n"),
            "\t(version 20241209)\r\n\t(generator \"tolvane\")\r\n\t(generator_version \"9.0\")\r\n");
  EXPECT_EQ(format_header_lines(kicad_file_format(FormatFileKind::schematic, 7)),
            "\t(version 20230121)\n\t(generator \"tolvane\")\n");
}

TEST(KicadFileFormat, WhichReleaseReadsAVersion) {
  EXPECT_EQ(kicad_major_of_version(FormatFileKind::schematic, 20250114), 9);
  // A development version between two releases counts as the older release's.
  EXPECT_EQ(kicad_major_of_version(FormatFileKind::schematic, 20250610), 9);
  EXPECT_EQ(kicad_major_of_version(FormatFileKind::schematic, 20200101), std::nullopt);
}

TEST(KicadFileFormat, OlderBoardFormatsByTheirKicad) {
  const std::vector<std::pair<std::uint32_t, std::optional<std::string>>> cases = {
      {1, std::nullopt},
      {3, "KiCad 4"},
      {4, "KiCad 4"},
      {20171130, "KiCad 5"},
      {20200829, "a KiCad 6 development build"},
      {20211013, "a KiCad 6 development build"},
      {20211014, std::nullopt},
      {20241229, std::nullopt},
  };
  for (const auto& [version, name] : cases) EXPECT_EQ(older_pcb_format_name(version), name) << version;
}

TEST(KicadFileFormat, ConstructsByVersion) {
  struct Case {
    FormatFileKind kind;
    std::uint32_t version;
    FormatConstruct construct;
    bool known;
  };
  using C = FormatConstruct;
  using K = FormatFileKind;
  const std::vector<Case> cases = {
      {K::symbol_library, 20241209, C::in_pos_files, false},
      {K::symbol_library, 20251024, C::in_pos_files, true},
      {K::symbol_library, 20241209, C::duplicate_pin_numbers_are_jumpers, false},
      {K::symbol_library, 20241209, C::embedded_fonts, true},
      {K::symbol_library, 20231120, C::embedded_fonts, false},
      {K::schematic, 20211123, C::symbol_dnp, false},
      {K::schematic, 20230121, C::symbol_dnp, true},
      {K::schematic, 20230121, C::exclude_from_sim, false},
      {K::schematic, 20231120, C::exclude_from_sim, true},
      {K::schematic, 20250114, C::sheet_attributes, true},
      {K::schematic, 20241209, C::sheet_attributes, false},
      {K::schematic, 20250114, C::in_pos_files, false},
      {K::board, 20221018, C::uuid_item_ids, false},
      {K::board, 20240108, C::uuid_item_ids, true},
      {K::board, 20260206, C::symbol_dnp, false},
      {K::footprint, 20241229, C::generator_version, true},
      {K::footprint, 20221018, C::generator_version, false},
      {K::board, 20241229, C::pad_jumpers, false},
      {K::board, 20260206, C::pad_jumpers, true},
      {K::footprint, 20260206, C::pad_drill_stack, true},
      {K::board, 20241229, C::pressfit_pads, false},
      {K::schematic, 20260306, C::board_points, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_knows(c.kind, c.version, c.construct), c.known)
        << static_cast<int>(c.kind) << " " << c.version << " " << static_cast<int>(c.construct);
}

TEST(KicadFileFormat, FormatsByName) {
  EXPECT_EQ(kicad_format_name(FormatFileKind::board, 20260206), "KiCad 10's format (version 20260206)");
  EXPECT_EQ(kicad_format_name(FormatFileKind::board, 20250324),
            "the format of a KiCad 10 development build (version 20250324)");
  EXPECT_EQ(kicad_format_name(FormatFileKind::board, 20270101), "a format newer than KiCad 10's (version 20270101)");
  EXPECT_EQ(kicad_format_name(FormatFileKind::board, 20171130), "KiCad 5's format (version 20171130)");
  EXPECT_EQ(kicad_format_name(FormatFileKind::schematic, 20260306), "KiCad 10's format (version 20260306)");
  EXPECT_EQ(kicad_format_name(FormatFileKind::schematic, 2), "the format (version 2)");
}

TEST(KicadFileFormat, DocumentVersionFromTheHeader) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n)", 20250114},
      {"(kicad_symbol_lib (version 20241209) (generator kicad_symbol_editor))", 20241209},
      {"(footprint \"R (x)\" (version 20241229) (layer \"F.Cu\"))", 20241229},
      {"(version 1)\n\n(rule \"a\" (condition \"A.Type == 'pad'\"))\n", 1},
      // Only the root's own version counts, not one of a nested list.
      {"(kicad_sch (lib_symbols (symbol \"x\" (version 3))) (version 20231120))", 20231120},
      {"(kicad_sch (lib_symbols (symbol \"x\" (version 3))))", std::nullopt},
      {"(kicad_sch (generator \"(version 5)\"))", std::nullopt},
      {"(kicad_sch (version x))", std::nullopt},
      {"(kicad_sch (version -1))", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(document_format_version(c.text), c.want) << c.text;
}

TEST(BoardNetForm, FormOfABoardAndTheClausesItWrites) {
  const std::string numbered = "(kicad_pcb (version 20241229) (net 0 \"\") (net 3 \"GND\"))";
  const std::string named_by_version = "(kicad_pcb (version 20260206) (footprint \"x\" (pad \"1\" smd)))";
  const std::string named_by_clause = "(kicad_pcb (version 20240108) (segment (net \"GND\")))";
  for (const auto& [text, form] : {std::pair{numbered, BoardNetForm::numbered},
                                   std::pair{named_by_version, BoardNetForm::named},
                                   std::pair{named_by_clause, BoardNetForm::named}}) {
    EXPECT_EQ(board_net_form(parse_text(text).root()), form) << text;
  }
  EXPECT_EQ(board_net_form_of_version(20241229), BoardNetForm::numbered);
  EXPECT_EQ(board_net_form_of_version(20260206), BoardNetForm::named);

  const NetClause gnd = resolve_net_clause(parse_text(numbered).root(), "GND");
  EXPECT_EQ(net_reference_text(gnd, NetHolder::pad), "(net 3 \"GND\")");
  EXPECT_EQ(net_reference_text(gnd, NetHolder::track), "(net 3)");
  EXPECT_EQ(net_reference_text(gnd, NetHolder::zone), "(net 3) (net_name \"GND\")");
  const NetClause named = resolve_net_clause(parse_text(named_by_version).root(), "A\"B\n");
  for (NetHolder h : {NetHolder::pad, NetHolder::track, NetHolder::zone})
    EXPECT_EQ(net_reference_text(named, h), "(net \"A\\\"B\\n\")");
  EXPECT_EQ(net_reference_text(resolve_net_clause(parse_text(numbered).root(), "VCC"), NetHolder::pad),
            std::nullopt);
  EXPECT_EQ(net_declaration_text(BoardNetForm::numbered, 4, "VCC"), "(net 4 \"VCC\")");
  EXPECT_EQ(net_declaration_text(BoardNetForm::named, 4, "VCC"), std::nullopt);
}

}  // namespace
