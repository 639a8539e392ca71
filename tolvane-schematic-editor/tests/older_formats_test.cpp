// The model on files in the formats of KiCad 6 and 7: an edit writes only
// what it changes, in the file's own form (bare uuids stay bare), so an edit
// and its inverse give back the file byte for byte; and a KiCad 6 design's
// root table says what each use of a part reads, and takes the second write
// of a change of one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "tolvane_schematic_editor/design_instances.hpp"
#include "tolvane_schematic_editor/lib_symbols.hpp"
#include "tolvane_schematic_editor/library.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_sexp/symbol_instances_table.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane::schematic;
namespace fs = std::filesystem;
namespace sexp = tolvane::sexp;

// Named, not anonymous: the unity build puts this file beside others.
namespace older_formats {

const fs::path kFormats = TOLVANE_FORMAT_FIXTURES;
const fs::path kKicad6 = kFormats / "kicad6-sch-20211123" / "hierarchy";
const fs::path kKicad7 = kFormats / "kicad7-sch-20230121" / "bare_uuids";
const fs::path kKicad10Library = kFormats / "kicad10-sym-20251024" / "Parts10.kicad_sym";

// The design below `root`, each of its files read and parsed here.
SchResult<std::optional<DesignInstances>> design_below(const fs::path& root) {
  return read_design_instances(root, {}, std::make_shared<ParsedSchematicFiles>());
}

constexpr std::string_view kRoot = "3bebd297-d161-4f38-acae-d6c1c648aa41";
constexpr std::string_view kAmp1 = "e4425e35-9392-4da4-93b7-dfb360d17d9e";
constexpr std::string_view kAmp2 = "3f4dd9e7-6ba0-4ea9-a40e-9a6c9962ba3b";
constexpr std::string_view kAmpR = "c81b83cf-09da-4b61-b9af-ff29ad8d5e91";
constexpr std::string_view kAmpU = "8c3a25cb-c869-406b-b825-554af15c6c9e";
constexpr std::string_view kRootR = "50236af1-763b-4977-b316-da67b6c8956a";
constexpr std::string_view kKicad7R1 = "c8d47a2a-634e-4096-b526-f5b9d51f126a";

std::string slurp(const fs::path& p) { return tolvane::test::read_text(p); }

std::string sheet_path(std::string_view sheet) { return "/" + std::string(sheet); }

SchematicSymbol* symbol_of(Schematic& s, std::string_view uuid) {
  for (auto& sym : s.symbols)
    if (sym.uuid == uuid) return &sym;
  return nullptr;
}

SymbolProperty* field_of(SchematicSymbol& s, std::string_view name) {
  for (auto& p : s.properties)
    if (p.name == name) return &p;
  return nullptr;
}

// The text after one edit of the part through the model, saved as a save
// writes it.
std::string edited(const fs::path& path, const std::string& text, std::string_view uuid,
                   const std::function<void(SchematicSymbol&)>& edit) {
  auto model = parse_schematic_text(path, text);
  EXPECT_TRUE(model) << model.error().message();
  if (!model) return {};
  SchematicSymbol* s = symbol_of(*model, uuid);
  EXPECT_NE(s, nullptr) << uuid;
  if (!s) return {};
  edit(*s);
  return schematic_to_string(*model);
}

TEST(OlderFormatEdits, AnEditAndItsInverseGiveBackTheFileAndUuidsStayBare) {
  struct Case {
    const char* what;
    fs::path file;
    std::string_view uuid;
    std::function<void(SchematicSymbol&)> edit, inverse;
  };
  const std::vector<Case> cases = {
      {"KiCad 7: rotate 90 and back", kKicad7 / "kicad7_sheet.kicad_sch", kKicad7R1,
       [](SchematicSymbol& s) { rotate_symbol(s, 90); }, [](SchematicSymbol& s) { rotate_symbol(s, 0); }},
      {"KiCad 7: move and back", kKicad7 / "kicad7_sheet.kicad_sch", kKicad7R1,
       [](SchematicSymbol& s) { translate_symbol(s, 2.54, -1.27); },
       [](SchematicSymbol& s) { translate_symbol(s, -2.54, 1.27); }},
      {"KiCad 7: set the value and back", kKicad7 / "kicad7_sheet.kicad_sch", kKicad7R1,
       [](SchematicSymbol& s) { field_of(s, "Value")->value = "12k"; },
       [](SchematicSymbol& s) { field_of(s, "Value")->value = "10k"; }},
      {"KiCad 7: mirror and back", kKicad7 / "kicad7_sheet.kicad_sch", kKicad7R1,
       [](SchematicSymbol& s) { s.mirror = "x"; }, [](SchematicSymbol& s) { s.mirror = std::nullopt; }},
      {"KiCad 6: rotate 90 and back", kKicad6 / "amp.kicad_sch", kAmpR,
       [](SchematicSymbol& s) { rotate_symbol(s, 90); }, [](SchematicSymbol& s) { rotate_symbol(s, 0); }},
      {"KiCad 6: move and back", kKicad6 / "amp.kicad_sch", kAmpU,
       [](SchematicSymbol& s) { translate_symbol(s, -1.27, 5.08); },
       [](SchematicSymbol& s) { translate_symbol(s, 1.27, -5.08); }},
      {"KiCad 6: set the value and back", kKicad6 / "kicad6_hier.kicad_sch", kRootR,
       [](SchematicSymbol& s) { field_of(s, "Value")->value = "12k"; },
       [](SchematicSymbol& s) { field_of(s, "Value")->value = "10k"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string original = slurp(c.file);
    const std::string once = edited(c.file, original, c.uuid, c.edit);
    ASSERT_NE(once, original);
    // The edited part keeps its bare uuid, and so does every other item.
    EXPECT_EQ(once.find("(uuid \""), std::string::npos);
    EXPECT_EQ(sexp::uuid_clauses(once).size(), sexp::uuid_clauses(original).size());
    EXPECT_TRUE(sexp::find_uuid_clause(once, c.uuid)->bare);
    const std::string back = edited(c.file, once, c.uuid, c.inverse);
    EXPECT_EQ(back, original);
  }
}

// The write of one root child as the component tools make it: the child's
// own bytes where the model reads them unchanged, else only what changed.
TEST(OlderFormatEdits, ARewrittenChildKeepsTheFilesForm) {
  const fs::path file = kKicad7 / "kicad7_sheet.kicad_sch";
  const std::string original = slurp(file);
  auto model = parse_schematic_text(file, original);
  ASSERT_TRUE(model);
  SchematicSymbol* s = symbol_of(*model, kKicad7R1);
  ASSERT_NE(s, nullptr);
  auto tree = sexp::sexp_parse(original);
  ASSERT_TRUE(tree);
  std::optional<RootSpan> span;
  for (sexp::SexpNode n : tree->root()) {
    if (n.is_list() && n.has_head("symbol") && n.source_text().find(kKicad7R1) != std::string_view::npos)
      span = RootSpan{n.span().start, n.span().end};
  }
  ASSERT_TRUE(span);
  const std::string before(original.substr(span->begin, span->end - span->begin));
  EXPECT_EQ(rewritten_root_child(original, *span, symbol_to_node(*s), model->indent_unit, model->version), before);
  rotate_symbol(*s, 90);
  const std::string turned = rewritten_root_child(original, *span, symbol_to_node(*s), model->indent_unit, model->version);
  EXPECT_NE(turned.find("(uuid " + std::string(kKicad7R1) + ")"), std::string::npos) << turned;
  EXPECT_NE(turned.find("(at 101.6 76.2 90)"), std::string::npos) << turned;
  // Nothing but positions changed: the lines without an (at …) are the same.
  auto without_at = [](std::string t) {
    std::string out;
    std::istringstream in(t);
    for (std::string line; std::getline(in, line);)
      if (line.find("(at ") == std::string::npos) out += line + "\n";
    return out;
  };
  EXPECT_EQ(without_at(turned), without_at(before));
}

// What KiCad 9 and 10 were seen to read for the fixture (the real-KiCad
// program checks each against their netlists).
TEST(DesignInstances, WhatEachUseOfAPartReads) {
  auto design = design_below(kKicad6 / "kicad6_hier.kicad_sch");
  ASSERT_TRUE(design) << design.error().message();
  ASSERT_TRUE(design->has_value());
  const DesignInstances& d = **design;
  ASSERT_EQ(d.sheets.size(), 3u);
  EXPECT_EQ(d.sheets[0].path, "/");
  EXPECT_EQ(d.sheets[0].instance_path, "/" + std::string(kRoot));
  EXPECT_EQ(d.sheets[1].path, sheet_path(kAmp1));  // at y 63.5, above amp2
  EXPECT_EQ(d.sheets[1].names, "/amp1/");
  EXPECT_EQ(d.sheets[1].instance_path, "/" + std::string(kRoot) + "/" + std::string(kAmp1));
  EXPECT_EQ(d.sheets[2].path, sheet_path(kAmp2));
  EXPECT_EQ(d.sheets[2].names, "/amp2/");
  EXPECT_EQ(uses_of_file(d.sheets, kKicad6 / "amp.kicad_sch").size(), 2u);

  auto amp = parse_schematic_text(kKicad6 / "amp.kicad_sch", slurp(kKicad6 / "amp.kicad_sch"));
  ASSERT_TRUE(amp);
  const PartFields r = part_fields(*symbol_of(*amp, kAmpR));
  EXPECT_EQ(r.reference, "R2");
  EXPECT_EQ(r.value, "330k");
  EXPECT_EQ(d.reading(r, sheet_path(kAmp1)), (PartReading{"R2", 1, "470k", "Resistor_SMD:R_0603_1608Metric", true}));
  EXPECT_EQ(d.reading(r, sheet_path(kAmp2)), (PartReading{"R3", 1, "470k", "Resistor_SMD:R_0603_1608Metric", true}));
  const PartFields u = part_fields(*symbol_of(*amp, kAmpU));
  EXPECT_EQ(d.reading(u, sheet_path(kAmp1)).unit, 1u);
  EXPECT_EQ(d.reading(u, sheet_path(kAmp2)).unit, 2u);
  EXPECT_EQ(d.readings(u, kKicad6 / "amp.kicad_sch").size(), 2u);

  // Without entries a use reads the part's own fields.
  PartFields lone = r;
  lone.uuid = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(d.reading(lone, sheet_path(kAmp1)), (PartReading{"R2", 1, "330k", "Resistor_SMD:R_0805_2012Metric", false}));

  // A design of KiCad 7 has no table.
  auto seven = design_below(kKicad7 / "kicad7_sheet.kicad_sch");
  ASSERT_TRUE(seven);
  EXPECT_FALSE(seven->has_value());
}

class PartFieldChanges : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"kicad6_hier.kicad_sch", "amp.kicad_sch", "kicad6_hier.kicad_pro"})
      fs::copy_file(kKicad6 / name, folder_.path() / name);
    auto design = design_below(root());
    ASSERT_TRUE(design && design->has_value());
    design_ = std::move(**design);
  }
  fs::path root() const { return folder_.path() / "kicad6_hier.kicad_sch"; }
  fs::path amp() const { return folder_.path() / "amp.kicad_sch"; }
  tolvane::test::TempDir folder_{"tolvane-kicad6"};
  DesignInstances design_;
};

// `from` with each pair's first text (found once) replaced by its second.
std::string with_replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [from, to] : pairs) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at == std::string::npos) continue;
    EXPECT_EQ(text.find(from, at + 1), std::string::npos) << "more than once: " << from;
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST_F(PartFieldChanges, UseRecordsNumberAReusedSheetAndRecordANewPart) {
  // Numbering the reused sheet's R anew in each use: two entries change.
  std::vector<PartUseRecord> numbered = {
      {amp(), std::string(kAmpR), sheet_path(kAmp1), "R10", 1, {}, {}},
      {amp(), std::string(kAmpR), sheet_path(kAmp2), "R11", 1, {}, {}},
  };
  auto write = plan_use_records(design_, numbered);
  ASSERT_TRUE(write) << write.error().message();
  ASSERT_TRUE(*write);
  EXPECT_EQ((*write)->path, root());
  EXPECT_EQ((*write)->replacement,
            with_replaced(slurp(root()), {{"(reference \"R2\")", "(reference \"R10\")"}, {"(reference \"R3\")", "(reference \"R11\")"}}));

  // A part just placed in the sheet gets an entry in each use.
  const std::string fresh = "00000000-1111-4222-8333-444444444444";
  std::vector<PartUseRecord> placed = {
      {amp(), fresh, sheet_path(kAmp1), "R12", 1, "1k", "Resistor_SMD:R_0603_1608Metric"},
      {amp(), fresh, sheet_path(kAmp2), "R13", 1, "1k", "Resistor_SMD:R_0603_1608Metric"},
  };
  auto added = plan_use_records(design_, placed);
  ASSERT_TRUE(added && *added) << (added ? "" : added.error().message());
  auto tree = tolvane::sexp::sexp_parse((*added)->replacement);
  std::map<std::string, std::string> refs;
  for (const auto& e : tolvane::sexp::read_symbol_instances_table(tree->root())) refs[e.path] = e.reference.value_or("");
  EXPECT_EQ(refs.size(), 7u);
  EXPECT_EQ(refs[part_use_path(sheet_path(kAmp1), fresh)], "R12");
  EXPECT_EQ(refs[part_use_path(sheet_path(kAmp2), fresh)], "R13");

  // What the table says already is no write; a use of another file is refused.
  auto same = plan_use_records(design_, {{amp(), std::string(kAmpR), sheet_path(kAmp1), "R2", 1, {}, {}}});
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  auto stray = plan_use_records(design_, {{amp(), std::string(kAmpR), "/", "R2", 1, {}, {}}});
  ASSERT_FALSE(stray);
  EXPECT_NE(stray.error().message().find("is no use of"), std::string::npos);
}

TEST(SharedSheets, TheProjectsASheetsRecordsName) {
  const fs::path keys = kFormats / "kicad9-sch-20250114" / "shared_sheet" / "shared" / "keys.kicad_sch";
  auto sheet = parse_schematic_text(keys, slurp(keys));
  ASSERT_TRUE(sheet) << sheet.error().message();
  ASSERT_FALSE(sheet->symbols.empty());
  // Each part holds one record per project, in the file's order.
  for (const SchematicSymbol& s : sheet->symbols) {
    std::vector<std::string> projects;
    for (const SymbolInstance& r : symbol_instances(s)) projects.push_back(r.project.value_or(""));
    EXPECT_EQ(projects, (std::vector<std::string>{"alpha", "beta"})) << s.uuid;
  }
  const std::vector<SymbolInstance> first = symbol_instances(sheet->symbols.front());
  EXPECT_EQ(first.front().reference, "R1");
  EXPECT_NE(first[0].path, first[1].path);

  // A root of one of them names its own project only.
  const fs::path alpha = kFormats / "kicad9-sch-20250114" / "shared_sheet" / "alpha" / "alpha.kicad_sch";
  auto root = parse_schematic_text(alpha, slurp(alpha));
  ASSERT_TRUE(root);
  ASSERT_FALSE(root->sheets.empty());
  for (const Sheet& s : root->sheets)
    for (const SheetInstance& r : s.instances) EXPECT_EQ(r.project, "alpha");
}

// How often `token` stands in `text`.
std::size_t count_of(std::string_view text, std::string_view token) {
  std::size_t n = 0;
  for (std::size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1)) ++n;
  return n;
}

// A symbol of KiCad 10's libraries embedded into sheets of each older format:
// what the format does not know is left out or spelt as that format spells
// it (judged against the corpus's sheets of each format), and a sheet of the
// library's own format gets the library's symbol as it stands.
TEST(OlderFormatEdits, ALibrarySymbolOfANewerKicadIsEmbeddedInTheSheetsForm) {
  const SymbolLibraryResolver resolver = [](std::string_view nickname) {
    return nickname == "Parts10" ? std::vector<fs::path>{kKicad10Library} : std::vector<fs::path>{};
  };
  struct Case {
    std::uint32_t version;
    // Each token and how often it stands in the embedded text.
    std::vector<std::pair<std::string_view, std::size_t>> tokens;
  };
  const std::vector<Case> cases = {
      {20211123,  // KiCad 6: numbered fields, ki_description, the bare hide
       {{"(id 0)", 1}, {"(id 3)", 1}, {"(id 4)", 1}, {"(id 5)", 1}, {"\"ki_description\"", 1}, {"\"Description\"", 0},
        {"(hide yes)", 0}, {" hide)", 5}, {"(length 1.27) hide", 1}, {"show_name", 0}, {"do_not_autoplace", 0}, {"exclude_from_sim", 0},
        {"in_pos_files", 0}, {"duplicate_pin_numbers_are_jumpers", 0}, {"embedded_fonts", 0}}},
      {20230121,  // KiCad 7: fields by name alone
       {{"(id ", 0}, {"\"ki_description\"", 1}, {"(hide yes)", 0}, {" hide)", 5}, {"(length 1.27) hide", 1},
        {"exclude_from_sim", 0},
        {"show_name", 0}, {"embedded_fonts", 0}}},
      {20231120,  // KiCad 8: (hide yes) in a field's effects, the bare word on pins
       {{"(id ", 0}, {"\"Description\"", 1}, {"(hide yes)", 4}, {" hide)", 1}, {"(length 1.27) hide", 1},
        {"(exclude_from_sim no)", 1},
        {"show_name", 0}, {"do_not_autoplace", 0}, {"in_pos_files", 0}, {"embedded_fonts", 0}}},
      {20250114,  // KiCad 9: the fields' flags, not KiCad 10's own attributes
       {{"(show_name no)", 6}, {"(hide yes)", 6}, {"(embedded_fonts no)", 1}, {"in_pos_files", 0},
        {"duplicate_pin_numbers_are_jumpers", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto text = library_symbol_to_string(resolver, "Parts10:Trim", c.version);
    ASSERT_TRUE(text);
    ASSERT_TRUE(sexp::sexp_parse(*text)) << *text;
    for (const auto& [token, n] : c.tokens) EXPECT_EQ(count_of(*text, token), n) << token << " in\n" << *text;
  }
  EXPECT_EQ(library_symbol_to_string(resolver, "Parts10:Trim", 20260306u), library_symbol_to_string(resolver, "Parts10:Trim"));
}

// A part placed into a KiCad 6 sheet through the model, with fields made as
// the placing tools make them (KiCad 9's (hide yes) beside the effects) and
// KiCad 8's attributes: the sheet gets it in KiCad 6's form, its fields
// numbered, and the part read back says the same.
TEST(OlderFormatEdits, APartPlacedIntoAKicadSixSheetTakesItsForm) {
  const fs::path file = kKicad6 / "amp.kicad_sch";
  auto model = parse_schematic_text(file, slurp(file));
  ASSERT_TRUE(model);
  SchematicSymbol part;
  part.lib_id = "Device:R";
  part.at = {50.8, 50.8, 0.0};
  part.uuid = "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
  part.exclude_from_sim = false;
  part.dnp = false;
  part.fields_autoplaced = true;
  const TextJustify centred;
  part.properties.push_back(new_symbol_property("Reference", "R?", 52.07, 50.8, 90, false, centred));
  part.properties.push_back(new_symbol_property("Value", "1k", 49.53, 50.8, 90, false, centred));
  part.properties.push_back(new_symbol_property("Footprint", "", 50.8, 50.8, 0, true, centred));
  part.properties.push_back(new_symbol_property("Datasheet", "~", 50.8, 50.8, 0, true, centred));
  part.properties.push_back(new_symbol_property("MPN", "RC0805", 50.8, 50.8, 0, true, centred));
  add_symbol_item(*model, part);
  const std::string text = schematic_to_string(*model);
  auto tree = sexp::sexp_parse(text);
  ASSERT_TRUE(tree);
  std::optional<std::string> placed;
  for (sexp::SexpNode n : tree->root())
    if (n.has_head("symbol") && n.source_text().find(part.uuid) != std::string_view::npos) placed = n.source_text();
  ASSERT_TRUE(placed) << text;
  for (const auto& [token, n] : std::vector<std::pair<std::string_view, std::size_t>>{
           {"(id 0)", 1}, {"(id 1)", 1}, {"(id 2)", 1}, {"(id 3)", 1}, {"(id 4)", 1}, {"(hide yes)", 0},
           {" hide)", 3}, {"exclude_from_sim", 0}, {"(dnp", 0}, {"(fields_autoplaced)", 1}, {"(instances", 0}})
    EXPECT_EQ(count_of(*placed, token), n) << token << " in\n" << *placed;
  auto back = parse_schematic_text(file, text);
  ASSERT_TRUE(back);
  SchematicSymbol* read = symbol_of(*back, part.uuid);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(symbol_reference(*read), "R?");
  EXPECT_EQ(symbol_value(*read), "1k");
}

}  // namespace older_formats
