// Field, placement and designator edits of placed components on the saved
// text, and the edit body with its prospective check, commit and read-back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "../../support/refusal_answer.hpp"
#include "../../support/board_support.hpp"
#include "../../support/cli_support.hpp"
#include "../../support/sch_component_fixture.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/schematic/component_commit.hpp"
#include "../../../src/schematic/sheet_tree.hpp"
#include "../../../src/tools/sch_components/component_edit.hpp"
#include "tolvane_core/schematic/field_edits.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/command_builders.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_testing/path_file_system.hpp"

namespace tolvane::core::test {
namespace {

namespace fs = std::filesystem;
using namespace tolvane::test::sch;
using cli_test::read_file;
using cli_test::write_file;

constexpr const char* kUnitA = "a1000000-0000-4000-8000-000000000001";
constexpr const char* kUnitB = "a1000000-0000-4000-8000-000000000002";
constexpr const char* kOther = "a1000000-0000-4000-8000-000000000003";

std::string two_unit_sheet(const std::string& extra_a = "", const std::string& extra_b = "") {
  return sheet_text({wire(0, 0, 30, 0),
                     unit_block({.reference = "R1", .uuid = kUnitA, .x = 50, .y = 50, .unit = 1, .extra = extra_a}),
                     wire(0, 100, 30, 100),
                     unit_block({.reference = "R1", .uuid = kUnitB, .x = 80, .y = 50, .unit = 2, .extra = extra_b}),
                     unit_block({.lib_id = "Device:R", .reference = "R10", .value = "1k", .uuid = kOther, .x = 120})});
}

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The bytes before the first and after the last block of the reference.
void expect_outside_blocks_unchanged(const std::string& before, const std::string& after, std::string_view reference) {
  auto old_spans = symbol_spans_by_reference(before, reference);
  ASSERT_FALSE(old_spans.empty());
  std::string_view head(before.data(), old_spans.front().begin);
  std::string_view tail = std::string_view(before).substr(old_spans.back().end);
  EXPECT_TRUE(std::string_view(after).starts_with(head));
  EXPECT_TRUE(std::string_view(after).ends_with(tail));
}

// ---- text edits ----

TEST(SymbolSpans, FindTheUnitsByTheirEscapedReferenceOnly) {
  std::string sheet = sheet_text({unit_block({.reference = "Q\\\"7", .uuid = kUnitA}),
                                  unit_block({.reference = "R1", .uuid = kUnitB, .x = 80})});
  // The file holds Q\"7 escaped; the reference it stands for is Q"7.
  auto spans = symbol_spans_by_reference(sheet, "Q\"7");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_NE(sheet.substr(spans[0].begin, spans[0].end - spans[0].begin).find(kUnitA), std::string::npos);
  EXPECT_TRUE(symbol_spans_by_reference(sheet, "Q\\\"7").empty());
  // The library definitions carry a Reference too, but no lib_id.
  EXPECT_TRUE(symbol_spans_by_reference(sheet, "U").empty());
}

TEST(PropertyEdit, SetsEveryUnitAndWritesValuesEscaped) {
  std::string sheet = two_unit_sheet();
  auto edited = edit_symbol_properties_text(sheet, "R1", "Value", "say \"hi\"\nnow\\", false);
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ(edited->replaced, 2u);
  EXPECT_EQ(edited->added, 0u);
  EXPECT_EQ(count(edited->text, "(property \"Value\" \"say \\\"hi\\\"\\nnow\\\\\""), 2u);
  EXPECT_EQ(count(edited->text, "(property \"Value\" \"1k\""), 1u);  // R10 untouched
  expect_outside_blocks_unchanged(sheet, edited->text, "R1");

  // A name holding a quote is found by its escaped form.
  std::string quoted = two_unit_sheet(field("My \\\"x\\\"", "1", 0, 0), field("My \\\"x\\\"", "2", 0, 0));
  auto renamed = edit_symbol_properties_text(quoted, "R1", "My \"x\"", "3", false);
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(count(renamed->text, "(property \"My \\\"x\\\"\" \"3\""), 2u);

  EXPECT_EQ(edit_symbol_properties_text(sheet, "R9", "Value", "x", false).error().message(),
            "symbol 'R9' not found in this schematic");
}

TEST(PropertyEdit, APropertyOnOneUnitOnlyIsRefusedOrCreated) {
  std::string sheet = two_unit_sheet(field("MPN", "TL072CP", 50, 50, true));
  EXPECT_EQ(edit_symbol_properties_text(sheet, "R1", "MPN", "TL072ID", false).error().message(),
            "'R1' is missing the shared 'MPN' property on one of its placed units");
  auto created = edit_symbol_properties_text(sheet, "R1", "MPN", "TL072ID", true);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->replaced, 1u);
  EXPECT_EQ(created->added, 1u);
  // The unit without it gets a hidden property at its own position, indented
  // as its other properties, just before its closing parenthesis.
  const std::string added =
      "\n\t\t(property \"MPN\" \"TL072ID\"\n\t\t\t(at 80 50 0)\n\t\t\t(hide yes)\n\t\t\t(effects\n\t\t\t\t(font\n"
      "\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t)\n\t\t\t)\n\t\t)";
  auto spans = symbol_spans_by_reference(created->text, "R1");
  ASSERT_EQ(spans.size(), 2u);
  std::string_view unit_b(created->text.data() + spans[1].begin, spans[1].end - spans[1].begin);
  EXPECT_TRUE(unit_b.ends_with(added + "\n\t)")) << unit_b;
}

TEST(PropertyEdit, ACrLfFileKeepsCrLfInAnAddedProperty) {
  std::string sheet = with_crlf(two_unit_sheet());
  auto created = edit_symbol_properties_text(sheet, "R1", "MPN", "X", true);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->added, 2u);
  EXPECT_EQ(count(created->text, "\r\n\t\t(property \"MPN\" \"X\"\r\n\t\t\t(at 50 50 0)\r\n\t\t\t(hide yes)\r\n"), 1u);
  EXPECT_EQ(count(created->text, "\n") , count(created->text, "\r\n"));  // no bare line feed
  auto lf = edit_symbol_properties_text(two_unit_sheet(), "R1", "MPN", "X", true);
  ASSERT_TRUE(lf);
  EXPECT_EQ(count(lf->text, "\r"), 0u);
}

// ---- field placements ----

struct PlacementCase {
  const char* name;
  std::string hide_line;  // in the Value field of both units, after its (at ...)
  FieldPlacement request;
  std::optional<std::uint32_t> unit;
  std::string want_value_field;  // of unit 1, after the edit
  std::size_t changed;
};

std::string value_field(std::string_view text, std::string_view uuid) {
  std::size_t at = text.find(uuid);
  std::size_t start = text.find("(property \"Value\"", at);
  std::size_t end = text.find("(property \"Footprint\"", start);
  return std::string(text.substr(start, end - start));
}

TEST(FieldPlacementEdit, MovesTurnsHidesAndShowsTheFieldText) {
  const std::string effects_tail = "\t\t\t(effects\n\t\t\t\t(font\n\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t)\n\t\t\t)\n\t\t)\n\t\t";
  const std::vector<PlacementCase> cases = {
      {"rotation only keeps x and y", "", {"Value", {}, {}, 90.0, {}}, {},
       "(property \"Value\" \"TL072\"\n\t\t\t(at 52 52 90)\n" + effects_tail, 2},
      {"x on unit 1 only", "", {"Value", 12.3457, {}, {}, {}}, 1u,
       "(property \"Value\" \"TL072\"\n\t\t\t(at 12.3457 52 0)\n" + effects_tail, 1},
      {"hide a shown field", "", {"Value", {}, {}, {}, true}, {},
       "(property \"Value\" \"TL072\"\n\t\t\t(at 52 52 0)\n\t\t\t(hide yes)\n" + effects_tail, 2},
      {"hide a hidden field: nothing changes", "\t\t\t(hide yes)\n", {"Value", {}, {}, {}, true}, {},
       "(property \"Value\" \"TL072\"\n\t\t\t(at 52 52 0)\n\t\t\t(hide yes)\n" + effects_tail, 2},
      {"show a hidden field: the list and its line go", "\t\t\t(hide yes)\n", {"Value", {}, {}, {}, false}, {},
       "(property \"Value\" \"TL072\"\n\t\t\t(at 52 52 0)\n" + effects_tail, 2},
      {"show a shown field: nothing changes", "", {"Value", {}, {}, {}, false}, {},
       "(property \"Value\" \"TL072\"\n\t\t\t(at 52 52 0)\n" + effects_tail, 2},
  };
  for (const PlacementCase& c : cases) {
    std::string sheet = two_unit_sheet();
    if (!c.hide_line.empty()) {
      for (std::string at : {"(at 52 52 0)\n", "(at 82 52 0)\n"}) {
        std::size_t p = sheet.find(at);
        sheet.insert(p + at.size(), c.hide_line);
      }
    }
    auto edited = edit_field_placement_text(sheet, "R1", c.request, c.unit);
    ASSERT_TRUE(edited) << c.name << ": " << edited.error().message;
    EXPECT_EQ(edited->changed, c.changed) << c.name;
    EXPECT_EQ(value_field(edited->text, kUnitA), c.want_value_field) << c.name;
    expect_outside_blocks_unchanged(sheet, edited->text, "R1");
  }
}

// A sheet of an older format in the compact layout its KiCad writes: a
// field hidden in its effects, the bare word of KiCad 6 and 7 or KiCad 8's
// (hide yes), one shown with its effects and one without any, and KiCad 6's
// field numbers.
std::string older_sheet(std::uint32_t version, std::string_view hidden) {
  const bool numbered = version <= 20211123;
  const auto id = [&](int n) { return numbered ? " (id " + std::to_string(n) + ")" : std::string(); };
  return "(kicad_sch (version " + std::to_string(version) + ") (generator eeschema)\n\n"
         "  (symbol (lib_id \"Device:R\") (at 50 50 0) (unit 1)\n    (in_bom yes) (on_board yes)\n"
         "    (uuid a1000000-0000-4000-8000-000000000009)\n"
         "    (property \"Reference\" \"R1\"" + id(0) + " (at 52 48 0))\n"
         "    (property \"Value\" \"10k\"" + id(1) + " (at 52 52 0)\n"
         "      (effects (font (size 1.27 1.27)) (justify left))\n    )\n"
         "    (property \"Footprint\" \"\"" + id(2) + " (at 50 50 0)\n"
         "      (effects (font (size 1.27 1.27)) " + std::string(hidden) + ")\n    )\n  )\n)\n";
}

// Each format hides a field as its own KiCad does, shows it again by taking
// out whichever form hides it, and numbers a field it adds where KiCad 6
// needs the number: an edit and its inverse give back the sheet.
TEST(FieldPlacementEdit, HidesShowsAndAddsAFieldAsTheSheetsFormatDoes) {
  struct Case {
    std::uint32_t version;
    std::string hidden;       // the Footprint's flag as the format writes it
    std::string value_hidden;  // the Value's effects once hidden
    std::string reference_hidden;  // the Reference, which had no effects, once hidden
    std::string added;        // a field added, on its unit's lines
  };
  const std::vector<Case> cases = {
      {20211123, "hide", "(effects (font (size 1.27 1.27)) (justify left) hide)",
       "(property \"Reference\" \"R1\" (id 0) (at 52 48 0) (effects (font (size 1.27 1.27)) hide))",
       "\n    (property \"MPN\" \"X\" (id 4) (at 50 50 0)\n      (effects (font (size 1.27 1.27)) hide)\n    )"},
      {20230121, "hide", "(effects (font (size 1.27 1.27)) (justify left) hide)",
       "(property \"Reference\" \"R1\" (at 52 48 0) (effects (font (size 1.27 1.27)) hide))",
       "\n    (property \"MPN\" \"X\" (at 50 50 0)\n      (effects (font (size 1.27 1.27)) hide)\n    )"},
      {20231120, "(hide yes)", "(effects (font (size 1.27 1.27)) (justify left) (hide yes))",
       "(property \"Reference\" \"R1\" (at 52 48 0) (effects (font (size 1.27 1.27)) (hide yes)))",
       "\n    (property \"MPN\" \"X\" (at 50 50 0)\n      (effects (font (size 1.27 1.27)) (hide yes))\n    )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string sheet = older_sheet(c.version, c.hidden);
    auto value = edit_field_placement_text(sheet, "R1", {"Value", {}, {}, {}, true}, {});
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(count(value->text, c.value_hidden), 1u) << value->text;
    auto back = edit_field_placement_text(value->text, "R1", {"Value", {}, {}, {}, false}, {});
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->text, sheet);
    auto reference = edit_field_placement_text(sheet, "R1", {"Reference", {}, {}, {}, true}, {});
    ASSERT_TRUE(reference) << reference.error().message;
    EXPECT_EQ(count(reference->text, c.reference_hidden), 1u) << reference->text;
    auto shown = edit_field_placement_text(sheet, "R1", {"Footprint", {}, {}, {}, false}, {});
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(count(shown->text, "(effects (font (size 1.27 1.27)))\n"), 1u) << shown->text;
    EXPECT_EQ(count(shown->text, "hide"), 0u) << shown->text;
    auto hidden_again = edit_field_placement_text(shown->text, "R1", {"Footprint", {}, {}, {}, true}, {});
    ASSERT_TRUE(hidden_again);
    EXPECT_EQ(hidden_again->text, sheet);
    auto added = edit_symbol_properties_text(sheet, "R1", "MPN", "X", true);
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(count(added->text, c.added + "\n  )\n"), 1u) << added->text;
  }
}

TEST(FieldPlacementEdit, RefusesWhatItCannotEditSafely) {
  std::string four = two_unit_sheet();
  four.replace(four.find("(at 52 52 0)"), 12, "(at 52 52 0 7)");
  auto refused = edit_field_placement_text(four, "R1", {"Value", 1.0, {}, {}, {}}, 1u);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().missing);
  EXPECT_EQ(refused.error().message,
            "'Value' placement on 'R1' has 4 values in `(at 52 52 0 7)`; expected x, y and an optional rotation");

  std::string word = two_unit_sheet();
  word.replace(word.find("(at 52 52 0)"), 12, "(at 52 up)");
  EXPECT_EQ(edit_field_placement_text(word, "R1", {"Value", 1.0, {}, {}, {}}, {}).error().message,
            "'Value' placement on 'R1' has a non-numeric y 'up' in `(at 52 up)`");

  auto no_unit = edit_field_placement_text(two_unit_sheet(), "R10", {"Value", {}, {}, 90.0, {}}, 2u);
  ASSERT_FALSE(no_unit);
  EXPECT_TRUE(no_unit.error().missing);
  EXPECT_EQ(no_unit.error().message, "'R10' has no placed unit 2");
  auto no_field = edit_field_placement_text(two_unit_sheet(), "R1", {"MPN", {}, {}, 90.0, {}}, {});
  EXPECT_TRUE(no_field.error().missing);
  EXPECT_EQ(no_field.error().message, "'R1' has no 'MPN' property on one of its placed units");
}

TEST(InstanceRename, RewritesTheInstancesOfTheRenamedUnitsOnly) {
  std::string sheet = two_unit_sheet();
  auto property = edit_symbol_properties_text(sheet, "R1", "Reference", "R10", false);
  ASSERT_TRUE(property);
  // R10 already existed elsewhere; only blocks bearing R10 are searched, and
  // the old R10's instances hold no (reference "R1").
  auto renamed = rename_instance_references(property->text, "R1", "R10");
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->replaced, 2u);
  EXPECT_EQ(count(renamed->text, "(reference \"R1\")"), 0u);
  EXPECT_EQ(count(renamed->text, "(reference \"R10\")"), 3u);

  std::string two_blanks = property->text;
  while (two_blanks.find("(reference \"R1\")") != std::string::npos)
    two_blanks.replace(two_blanks.find("(reference \"R1\")"), 16, "(reference  \"R1\")");
  EXPECT_EQ(rename_instance_references(two_blanks, "R1", "R10").error().message(),
            "'R10' has no (reference \"R1\") in its instances path \u2014 the property was renamed but the netlist "
            "still reads the old designator");
  EXPECT_EQ(rename_instance_references(sheet, "R1", "R77").error().message(), "symbol 'R1' not found after the rename");

  // Designators holding a quote are found and written escaped, as the file holds them.
  std::string quoted = sheet_text({unit_block({.reference = "Q\\\"1", .uuid = kUnitA})});
  auto q = edit_symbol_properties_text(quoted, "Q\"1", "Reference", "Q\"2", false);
  ASSERT_TRUE(q) << q.error().message();
  auto qr = rename_instance_references(q->text, "Q\"1", "Q\"2");
  ASSERT_TRUE(qr) << qr.error().message();
  EXPECT_EQ(qr->replaced, 1u);
  EXPECT_EQ(count(qr->text, "(reference \"Q\\\"2\")"), 1u);
  EXPECT_TRUE(sexp::sexp_parse(qr->text).has_value());
}

// ---- the edits on the units cut out ----

// What an edit made of a text: the text, or its refusal.
using TextEdit = std::function<std::pair<std::string, std::string>(std::string_view)>;

template <typename Edited>
std::pair<std::string, std::string> edit_outcome(const Edited& edited, std::string counts) {
  if (!edited) {
    if constexpr (std::is_same_v<std::decay_t<decltype(edited.error())>, Error>) return {"", edited.error().message()};
    else return {"", edited.error().message + (edited.error().missing ? " (missing)" : "")};
  }
  return {edited->text, counts};
}

// The spans of the top-level items with those UUIDs, in the order given
// (empty when one is missing).
std::vector<sexp::Span> item_spans(std::string_view text, std::initializer_list<const char*> uuids) {
  std::vector<sexp::Span> out;
  auto items = sexp::schematic_top_level_items(text);
  if (!items) return out;
  for (const char* uuid : uuids) {
    auto item = sexp::find_item_by_uuid(*items, uuid);
    if (!item) return {};
    out.push_back({item->start, item->end});
  }
  return out;
}

TEST(UnitsExcerpt, EachEditMakesOfTheUnitsWhatItMakesOfTheWholeSheet) {
  auto value = [](std::string name, std::string v, bool create) -> TextEdit {
    return [=](std::string_view t) {
      auto e = edit_symbol_properties_text(t, "R1", name, v, create);
      return edit_outcome(e, e ? std::to_string(e->replaced) + "/" + std::to_string(e->added) : "");
    };
  };
  auto placement = [](FieldPlacement request, std::optional<std::uint32_t> unit) -> TextEdit {
    return [=](std::string_view t) {
      auto e = edit_field_placement_text(t, "R1", request, unit);
      return edit_outcome(e, e ? std::to_string(e->changed) : "");
    };
  };
  const TextEdit rename = [](std::string_view t) {
    auto p = edit_symbol_properties_text(t, "R1", "Reference", "R7", false);
    if (!p) return std::pair<std::string, std::string>{"", p.error().message()};
    auto e = rename_instance_references(p->text, "R1", "R7");
    return edit_outcome(e, e ? std::to_string(e->replaced) : "");
  };
  const std::string hidden_value = "(at 52 52 0)\n\t\t\t(hide yes)\n";
  auto hide_value = [&](std::string sheet) {
    for (std::string at : {"(at 52 52 0)\n", "(at 82 52 0)\n"}) sheet.replace(sheet.find(at), at.size(), hidden_value);
    return sheet;
  };
  struct Case {
    const char* name;
    std::string sheet;
    TextEdit edit;
  };
  const std::vector<Case> cases = {
      {"a value on both units", two_unit_sheet(), value("Value", "say \"hi\"", false)},
      {"a property on one unit refused", two_unit_sheet(field("MPN", "A", 50, 50, true)), value("MPN", "B", false)},
      {"a property on one unit created on the other", two_unit_sheet(field("MPN", "A", 50, 50, true)),
       value("MPN", "B", true)},
      {"created in a CR LF sheet", with_crlf(two_unit_sheet()), value("MPN", "X", true)},
      {"a field moved on unit 2", two_unit_sheet(), placement({"Value", 1.5, 2.0, 90.0, {}}, 2u)},
      {"a field hidden in a CR LF sheet", with_crlf(two_unit_sheet()), placement({"Value", {}, {}, {}, true}, {})},
      {"a hidden field shown", hide_value(two_unit_sheet()), placement({"Value", {}, {}, {}, false}, {})},
      {"no such unit", two_unit_sheet(), placement({"Value", {}, {}, 90.0, {}}, 3u)},
      {"no such field", two_unit_sheet(), placement({"MPN", {}, {}, 90.0, {}}, {})},
      {"a rename with its instances", two_unit_sheet(), rename},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<sexp::Span> units = item_spans(c.sheet, {kUnitB, kUnitA});
    ASSERT_EQ(units.size(), 2u);
    auto excerpt = units_excerpt(c.sheet, units, {"R1", "R7"});
    ASSERT_TRUE(excerpt);
    EXPECT_LT(excerpt->text.size(), c.sheet.size() / 2);
    const auto whole = c.edit(c.sheet);
    auto cut = c.edit(excerpt->text);
    EXPECT_EQ(cut.second, whole.second);
    if (whole.first.empty()) {
      EXPECT_TRUE(cut.first.empty());
      continue;
    }
    auto joined = sheet_with_units(c.sheet, *excerpt, cut.first);
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, whole.first);
    EXPECT_NE(*joined, c.sheet);
  }

  // What the excerpt cannot stand for.
  const std::string sheet = two_unit_sheet();
  const std::vector<sexp::Span> both = item_spans(sheet, {kUnitA, kUnitB});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_FALSE(units_excerpt(sheet, both, {"R1", "R10"})) << "R10 stands outside the units";
  const std::string r7 = "(property \"Reference\" \"R7\"";
  EXPECT_FALSE(units_excerpt(sheet + r7, both, {"R1", "R7"})) << "R7 ends the text";
  EXPECT_TRUE(units_excerpt(sheet + r7.substr(0, r7.size() - 1), both, {"R1", "R7"})) << "R7 cut short";
  auto opened_by = [&](const std::string& line) {
    std::vector<sexp::Span> spans = both;
    for (sexp::Span& span : spans) span = {span.begin + line.size(), span.end + line.size()};
    return units_excerpt(line + sheet, spans, {"R7", "R1"});
  };
  EXPECT_FALSE(opened_by(r7 + "\n")) << "R7 opens the text";
  EXPECT_TRUE(opened_by("(property \"Reference\" \"R77\"\n")) << "R77 is not R7";
  EXPECT_FALSE(units_excerpt(sheet, {both[0]}, {"R1"})) << "one unit of R1 is left out";
  EXPECT_FALSE(units_excerpt(sheet, {both[0], both[0]}, {"R1"})) << "overlapping units";
  std::string shared_line = sheet;
  shared_line.insert(both[0].begin, "(junction (at 1 1) (uuid \"j\")) ");
  const std::vector<sexp::Span> shifted = item_spans(shared_line, {kUnitA, kUnitB});
  ASSERT_EQ(shifted.size(), 2u);
  EXPECT_FALSE(units_excerpt(shared_line, shifted, {"R1"})) << "a unit shares its line with another item";
  // Edits that change the excerpt outside its units are not joined.
  auto excerpt = units_excerpt(sheet, both, {"R1"});
  ASSERT_TRUE(excerpt);
  EXPECT_FALSE(sheet_with_units(sheet, *excerpt, excerpt->text + " "));
  EXPECT_FALSE(sheet_with_units(sheet, *excerpt, "x" + excerpt->text));
  EXPECT_EQ(sheet_with_units(sheet, *excerpt, excerpt->text), sheet);
}

// ---- the edit body ----

struct EditFixture : ::testing::Test {
  tolvane::test::TempDir dir;
  fs::path sheet = dir.path() / "main.kicad_sch";
  tolvane::test::ToolCall tools{{"sch_components"}};

  void SetUp() override { write_file(sheet, two_unit_sheet()); }
  // The body's answer to the request read of `args`, a refusal answered as
  // the binder answers it.
  Result<CallToolResult> edit(json args) {
    args["schematic"] = sheet.string();
    auto request = read_component_edit_request(args);
    Result<CallToolResult> r = request ? edit_schematic_component_body(*request, tools.context())
                                       : Result<CallToolResult>(std::unexpected(request.error()));
    if (!r && refusal_of(r.error())) return tolvane::test::answer_of(r.error());
    return r;
  }
  json answer(json args) {
    auto r = edit(std::move(args));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return json();
    EXPECT_FALSE(r->is_error) << first_text(*r);
    return json::parse(first_text(*r));
  }
};

TEST_F(EditFixture, RenamesBothUnitsAndTheirInstances) {
  const std::string before = read_file(sheet);
  json a = answer({{"reference", "R1"}, {"new_reference", "R2"}});
  EXPECT_EQ(a["changes"], json({"Reference \u2192 R2 (2 unit(s))", "instances reference \u2192 R2 (2)"}));
  EXPECT_EQ(a["reference"], "R2");
  EXPECT_EQ(a["requested_reference"], "R1");
  EXPECT_EQ(a["unit_count"], 2);
  std::string after = read_file(sheet);
  EXPECT_EQ(count(after, "(property \"Reference\" \"R2\""), 2u);
  EXPECT_EQ(count(after, "(reference \"R2\")"), 2u);
  EXPECT_EQ(count(after, "\"R1\""), 0u);
  expect_outside_blocks_unchanged(before, after, "R1");
}

TEST_F(EditFixture, ARenameOntoAnotherPartIsRefusedUnwritten) {
  const std::string before = read_file(sheet);
  auto r = edit({{"reference", "R1"}, {"new_reference", "R10"}});
  ASSERT_TRUE(r);
  json e = error_json(*r);
  EXPECT_EQ(e["error"]["kind"], "plan_blocked");
  EXPECT_THAT(e["message"].get<std::string>(), ::testing::StartsWith("Not written: Device:R '1k' unit 1 at (120, 50) already holds 'R10'"));
  // The advice names the argument the designator came in.
  EXPECT_THAT(e["message"].get<std::string>(),
              ::testing::EndsWith("Give new_reference a designator no other part holds, or 'R?' and number it with "
                                  "annotate_schematic."));
  EXPECT_EQ(read_file(sheet), before);
}

// A two-unit part renamed onto another two-unit part meets it unit by unit:
// the part is one reason, naming both its units.
TEST_F(EditFixture, ARenameOntoAPartOfSeveralUnitsGivesThePartOnce) {
  constexpr const char* kFourth = "a1000000-0000-4000-8000-000000000004";
  write_file(sheet, sheet_text({unit_block({.reference = "U1", .uuid = kUnitA, .x = 50, .unit = 1}),
                                unit_block({.reference = "U1", .uuid = kUnitB, .x = 80, .unit = 2}),
                                unit_block({.reference = "U2", .uuid = kOther, .x = 120, .unit = 1}),
                                unit_block({.reference = "U2", .uuid = kFourth, .x = 150, .unit = 2})}));
  const std::string before = read_file(sheet);
  auto r = edit({{"reference", "U1"}, {"new_reference", "U2"}});
  ASSERT_TRUE(r);
  json e = error_json(*r);
  EXPECT_EQ(e["error"]["kind"], "plan_blocked");
  EXPECT_EQ(e["error"]["reasons"], json({"Amp:Dual 'TL072' units 1, 2 at (120, 50), (150, 50) already holds 'U2'"}))
      << e.dump();
  EXPECT_EQ(read_file(sheet), before);
}

TEST_F(EditFixture, ARenameMayJoinAnotherUnitOfTheSameSymbol) {
  // U5 unit 2 stands alone; U4 is unit 1 of the same symbol, so U4 may take U5.
  write_file(sheet, sheet_text({unit_block({.reference = "U5", .uuid = kUnitB, .x = 80, .unit = 2}),
                                unit_block({.reference = "U4", .uuid = kUnitA, .unit = 1}),
                                unit_block({.lib_id = "Device:R", .reference = "R10", .value = "1k", .uuid = kOther})}));
  json joined = answer({{"reference", "U4"}, {"new_reference", "U5"}});
  EXPECT_EQ(joined["reference"], "U5");
  EXPECT_EQ(count(read_file(sheet), "(reference \"U5\")"), 2u);
  // An unannotated designator never collides, even with a part that holds it.
  json unannotated = answer({{"reference", "R10"}, {"new_reference", "U?"}});
  EXPECT_EQ(unannotated["reference"], "U?");
}

TEST_F(EditFixture, SetsFieldsAndPlacementsInOneCommitAndReportsFieldErrors) {
  json a = answer({{"reference", "R1"},
                   {"value", "TL074"},
                   {"fields", {{"MPN", "TL074CD"}, {"Value", "x"}, {"Count", 4}}},
                   {"field_placements", {{"Value", {{"x", 12.34567}, {"y", 40}}}, {"Footprint", {{"hide", false}}}}},
                   {"unit", 2}});
  EXPECT_EQ(a["changes"], json({"Value \u2192 TL074 (2 unit(s))", "MPN \u2192 TL074CD (0 updated, 2 added)",
                                "Footprint placement (1 unit(s))", "Value placement (1 unit(s))"}));
  EXPECT_EQ(a["errors"], json({"Count: field values must be strings",
                               "Value: set this through the 'value' parameter, not 'fields'"}));
  EXPECT_FALSE(a.contains("requested_reference"));
  ASSERT_EQ(a["units"].size(), 2u);
  const json& unit2 = a["units"][1];
  EXPECT_EQ(unit2["fields"]["MPN"], "TL074CD");
  EXPECT_EQ(unit2["field_placements"]["Value"]["x"], 12.3457);
  EXPECT_EQ(unit2["field_placements"]["Footprint"]["hide"], false);
  EXPECT_EQ(a["units"][0]["field_placements"]["Value"]["x"], 52.0);
  EXPECT_EQ(a["units"][0]["field_placements"]["Footprint"]["hide"], true);
}

TEST_F(EditFixture, NothingChangedAnswersWithoutWriting) {
  const std::string before = read_file(sheet);
  auto r = edit({{"reference", "R1"}, {"fields", {{"Reference", "R3"}}}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(first_text(*r), "No fields were updated on 'R1': Reference: set this through the 'reference' parameter, not 'fields'");
  auto position = edit({{"reference", "R1"}, {"field_placements", {{"Value", {{"x", 1}}}}}});
  EXPECT_THAT(first_text(*position), ::testing::HasSubstr("has 2 placed units, so a field position needs 'unit'"));
  auto zero = edit({{"reference", "R1"}, {"field_placements", {{"Value", {{"x", 1}}}}}, {"unit", 0}});
  EXPECT_EQ(error_json(*zero)["error"]["kind"], "invalid_argument");
  EXPECT_EQ(read_file(sheet), before);
  // Only schematic and reference: the component as it stands, empty changes.
  json same = answer({{"reference", "R1"}});
  EXPECT_EQ(same["changes"], json::array());
  EXPECT_EQ(same["value"], "TL072");
  EXPECT_EQ(read_file(sheet), before);
}

// A sheet used twice: one symbol, one instance path per use, each with its
// own reference; the symbol shows the first.
// The two uses of main.kicad_sch that place_main_twice gives it.
const std::string kUsesRoot = "/5c0e0000-0000-4000-8000-00000000f000";
const std::string kFirstUse = kUsesRoot + "/5c0e0000-0000-4000-8000-00000000a001";
const std::string kSecondUse = kUsesRoot + "/5c0e0000-0000-4000-8000-00000000aaaa";

std::string shared_sheet_unit(const std::string& uuid, const std::string& second_path_reference) {
  std::string unit = unit_block({.lib_id = "Device:R", .reference = "R1", .value = "1k", .uuid = uuid});
  const std::string own = "(path \"/5c0e0000-0000-4000-8000-000000000000\"";
  unit.replace(unit.find(own), own.size(), "(path \"" + kFirstUse + "\"");
  const std::string first_path_end = "(unit 1)\n\t\t\t\t)\n";
  unit.insert(unit.find(first_path_end) + first_path_end.size(),
              "\t\t\t\t(path \"" + kSecondUse + "\"\n\t\t\t\t\t(reference \"" + second_path_reference +
                  "\")\n\t\t\t\t\t(unit 1)\n\t\t\t\t)\n");
  return unit;
}

// A project whose root places main.kicad_sch twice, as kFirstUse and kSecondUse.
void place_main_twice(const fs::path& folder) {
  auto sheet_of_main = [](const std::string& use, double y) {
    std::string sheet = sheet_with_pins(50, y, {});
    const std::string file = "\"sub.kicad_sch\"", name = "\"Sub\"";
    sheet.replace(sheet.find(file), file.size(), "\"main.kicad_sch\"");
    sheet.replace(sheet.find(name), name.size(), "\"Use" + std::to_string(static_cast<int>(y)) + "\"");
    const std::size_t at = sheet.find("(uuid \"") + 7;
    sheet.replace(at, sheet.find('"', at) - at, use.substr(use.rfind('/') + 1));
    return sheet;
  };
  std::string root = sheet_text({sheet_of_main(kFirstUse, 5), sheet_of_main(kSecondUse, 40)});
  const std::string uuid = "(uuid \"5c0e0000-0000-4000-8000-000000000000\")";
  root.replace(root.find(uuid), uuid.size(), "(uuid \"" + kUsesRoot.substr(1) + "\")");
  write_file(folder / "design.kicad_pro", "{}\n");
  write_file(folder / "design.kicad_sch", root);
}

TEST_F(EditFixture, APartOfASheetUsedTwiceIsFoundByEitherReferenceAndEditedOnce) {
  place_main_twice(dir.path());
  write_file(sheet, sheet_text({shared_sheet_unit(kUnitA, "R201")}));
  json a = answer({{"reference", "R201"}, {"value", "2k2"}});
  EXPECT_EQ(a["reference"], "R1");
  EXPECT_EQ(a["requested_reference"], "R201");
  EXPECT_EQ(a["value"], "2k2");
  ASSERT_EQ(a["instances"].size(), 2u) << a.dump();
  std::set<std::string> shown;
  for (const json& i : a["instances"]) shown.insert(i["reference"].get<std::string>());
  EXPECT_EQ(shown, (std::set<std::string>{"R1", "R201"}));
  EXPECT_EQ(count(read_file(sheet), "\"2k2\""), 1u);

  // A rename of one use renames that use's instance record alone.
  json renamed = answer({{"reference", "R201"}, {"new_reference", "R205"}});
  EXPECT_EQ(renamed["changes"], json({"instances reference \u2192 R205 (1)"}));
  std::string after = read_file(sheet);
  EXPECT_EQ(count(after, "(reference \"R205\")"), 1u);
  EXPECT_EQ(count(after, "(reference \"R1\")"), 1u);
  EXPECT_EQ(count(after, "(property \"Reference\" \"R1\""), 1u);
  // The shown one renames the property with its own record.
  answer({{"reference", "R1"}, {"new_reference", "R3"}});
  after = read_file(sheet);
  EXPECT_EQ(count(after, "(property \"Reference\" \"R3\""), 1u);
  EXPECT_EQ(count(after, "(reference \"R3\")"), 1u);
  EXPECT_EQ(count(after, "(reference \"R205\")"), 1u);
}

// The readers and the deletion find a part of a sheet used twice by the
// reference of either use; deleting it takes it out of both.
TEST_F(EditFixture, ReadersAndDeletionFindAPartOfASheetUsedTwiceByEitherReference) {
  place_main_twice(dir.path());
  write_file(sheet, sheet_text({shared_sheet_unit(kUnitA, "R201")}));
  auto call = [&](const char* tool, const std::string& reference) {
    return tools.call(tool, json{{"schematic", sheet.string()}, {"reference", reference}});
  };
  for (const char* reference : {"R1", "R201"}) {
    CallToolResult got = call("get_schematic_component", reference);
    ASSERT_FALSE(got.is_error) << reference << ": " << first_text(got);
    EXPECT_EQ(json::parse(first_text(got))["uuid"], kUnitA);
    CallToolResult pins = call("get_schematic_pin_locations", reference);
    ASSERT_FALSE(pins.is_error) << reference << ": " << first_text(pins);
    EXPECT_EQ(json::parse(first_text(pins))["pins"].size(), 2u);
  }
  EXPECT_TRUE(call("get_schematic_component", "R202").is_error);
  CallToolResult batch = tools.call("batch_get_schematic_pin_locations",
                                    json{{"schematic", sheet.string()}, {"references", {"R201", "R1", "R202"}}});
  ASSERT_FALSE(batch.is_error) << first_text(batch);
  const json rows = json::parse(first_text(batch))["components"];
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0]["pins"].size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["pins"], rows[1]["pins"]) << rows.dump();
  EXPECT_TRUE(rows[2].contains("error")) << rows.dump();
  CallToolResult deleted = call("delete_schematic_component", "R201");
  ASSERT_FALSE(deleted.is_error) << first_text(deleted);
  const json gone = json::parse(first_text(deleted));
  EXPECT_EQ(gone["deleted_units"], 1);
  std::set<std::string> uses;
  for (const json& i : gone["instances"]) uses.insert(i["reference"].get<std::string>());
  EXPECT_EQ(uses, (std::set<std::string>{"R1", "R201"})) << gone.dump();
  EXPECT_EQ(count(read_file(sheet), kUnitA), 0u);
}

TEST_F(EditFixture, AnInstanceRecordNamingAnotherReferenceIsStillRefused) {
  // One instance path naming a reference the symbol does not show.
  std::string stale = unit_block({.lib_id = "Device:R", .reference = "R1", .value = "1k", .uuid = kUnitA});
  stale.replace(stale.find("(reference \"R1\")"), 16, "(reference \"R9\")");
  write_file(sheet, sheet_text({stale}));
  auto r = edit({{"reference", "R1"}, {"value", "1"}});
  ASSERT_TRUE(r);
  json e = error_json(*r);
  EXPECT_EQ(e["error"]["kind"], "stale_target");
  EXPECT_THAT(e["message"].get<std::string>(), ::testing::HasSubstr("has an instance path naming R9"));
}

TEST_F(EditFixture, AMissingComponentIsAStaleTarget) {
  auto r = edit({{"reference", "R7"}, {"value", "1"}});
  ASSERT_TRUE(r);
  json e = error_json(*r);
  EXPECT_EQ(e["error"]["kind"], "stale_target");
  EXPECT_EQ(e["message"], "cannot safely resolve " + sheet.string() + ": component R7 is not present");
}

// ---- the commit ----

// The changes found where items were edited in place are those of the
// command built from the two texts' item lists, wherever they are found; they
// are not found wherever the prospective text is not the sheet with the
// listed items alone changed.
TEST(InPlaceChanges, AreTheChangesOfTheTwoTextsItemLists) {
  const std::string base =
      "(kicad_sch\n"
      "\t(version 20250114)\n"
      "\t(generator \"eeschema\")\n"
      "\t(uuid \"root\")\n"
      "\t(paper \"A4\")\n"
      "\t(lib_symbols)\n"
      "\t(wire (pts (xy 0 0) (xy 10 0)) (uuid \"wa\"))\n"
      "\t(wire (pts (xy 10 0) (xy 20 0)) (uuid \"wb\"))\n"
      "\t(junction (at 10 0) (uuid \"jd\"))\n"
      "\t(label \"X\" (at 1 1 0) (uuid \"la\")) (label \"Y\" (at 2 2 0) (uuid \"lb\"))\n"
      "\t(sheet_instances\n"
      "\t\t(path \"/\" (page \"1\"))\n"
      "\t)\n"
      ")\n";
  auto edited = [&](std::vector<std::pair<std::string, std::string>> swaps) {
    std::string t = base;
    for (const auto& [from, to] : swaps) t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* name;
    std::string prospective;
    std::vector<std::string> uuids;
    bool found;
  };
  const std::vector<Case> cases = {
      {"one item", edited({{"(at 10 0)", "(at 10 1)"}}), {"jd"}, true},
      {"two items, listed out of text order", edited({{"(at 10 0)", "(at 10 1)"}, {"\"X\"", "\"XY\""}}),
       {"la", "jd"}, true},
      {"two items on one line", edited({{"\"X\"", "\"Z\""}, {"\"Y\"", "\"W\""}}), {"la", "lb"}, true},
      {"nothing changed", base, {"jd"}, true},
      {"an item longer and shorter", edited({{"(at 1 1 0)", "(at 100.5 1 0)"}, {"(at 2 2 0)", "(at 2 2)"}}),
       {"la", "lb"}, true},
      {"parentheses inside a string", edited({{"\"X\"", "\"a(b\\\")\""}}), {"la"}, true},
      {"a change outside the items", edited({{"(at 10 0)", "(at 10 1)"}, {"(xy 20 0)", "(xy 21 0)"}}), {"jd"},
       false},
      {"a list added after the item", edited({{"(uuid \"jd\"))", "(uuid \"jd\")) (junction (at 5 5))"}}), {"jd"},
       false},
      {"the item's UUID changed", edited({{"(uuid \"jd\")", "(uuid \"je\")"}}), {"jd"}, false},
      {"the item's new text unclosed", edited({{"(junction (at 10 0) (uuid \"jd\"))", "(junction (at 10 0"}}),
       {"jd"}, false},
      {"the same item twice", edited({{"(at 10 0)", "(at 10 1)"}}), {"jd", "jd"}, false},
      {"no item", base, {}, false},
      {"an item the sheet lacks", base, {"nope"}, false},
  };
  auto tree = read_sheet_tree("doc.kicad_sch", base);
  ASSERT_TRUE(tree);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in_place = in_place_changes(*tree, c.prospective, c.uuids);
    ASSERT_EQ(in_place.has_value(), c.found);
    if (!c.found) continue;
    auto listed = sexp::schematic_item_command(base, c.prospective, c.uuids, "Edit");
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(in_place->changes, listed->changes);
    ASSERT_EQ(in_place->trees.size(), c.uuids.size());
    auto applied = sexp::apply_schematic_command("doc.kicad_sch", base, *listed);
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(applied->new_text, c.prospective);
  }
}

// Each case runs both ways of committing: the command built from the item
// lists of both texts, and the one found where the units were edited in
// place (the same command), proven from the changed units alone.
struct CommitFixture : EditFixture, ::testing::WithParamInterface<bool> {
  std::string text;
  std::string edited;
  std::optional<sexp::SchematicCommand> command;
  std::vector<ComponentExpectation> expectations;

  void SetUp() override {
    EditFixture::SetUp();
    text = read_file(sheet);
    auto value = edit_symbol_properties_text(text, "R1", "Value", "TL074", false);
    ASSERT_TRUE(value);
    edited = value->text;
    build_command();
    auto found = component_mutation_readback(sheet, text, "R1");
    ASSERT_TRUE(found);
    expectations = {component_expectation(*found, {{"Value", "TL074"}})};
  }
  void build_command() {
    auto built = sexp::schematic_item_command(text, edited, {kUnitA, kUnitB}, "Edit R1");
    ASSERT_TRUE(built) << built.error().message();
    command = *built;
    if (!GetParam()) return;
    auto tree = read_sheet_tree(sheet, text);
    ASSERT_TRUE(tree);
    auto in_place = in_place_changes(*tree, edited, {kUnitA, kUnitB});
    ASSERT_TRUE(in_place);
    EXPECT_EQ((sexp::SchematicCommand{"Edit R1", in_place->changes, sexp::text_revision(text), false}), *command);
  }
  Result<std::vector<ComponentReadback>> commit(const std::vector<ComponentExpectation>& wanted) {
    return GetParam() ? commit_in_place_with_readback(sheet, text, *command, edited, wanted, "edit_schematic_component")
                      : commit_with_readback(sheet, text, *command, wanted, "edit_schematic_component");
  }
};

INSTANTIATE_TEST_SUITE_P(BothWays, CommitFixture, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "InPlace" : "FromItemLists"; });

TEST_P(CommitFixture, AnotherItemChangedMeanwhileSurvivesTheCommit) {
  // Someone adds a wire after our read; the commit applies to the file as it is.
  std::string theirs = text;
  theirs.insert(theirs.find("\t(sheet_instances"), wire(200, 200, 210, 200));
  write_file(sheet, theirs);
  auto committed = commit(expectations);
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_EQ((*committed)[0].value, "TL074");
  std::string after = read_file(sheet);
  EXPECT_NE(after.find("(xy 200 200) (xy 210 200)"), std::string::npos);
  EXPECT_EQ(count(after, "(property \"Value\" \"TL074\""), 2u);
}

TEST_P(CommitFixture, ATargetUnitChangedMeanwhileRefusesTheCommit) {
  std::string theirs = text;
  theirs.replace(theirs.find("(at 50 50 0)"), 12, "(at 51 50 0)");
  write_file(sheet, theirs);
  auto committed = commit(expectations);
  ASSERT_FALSE(committed);
  // A failure the pipeline shapes by its cause, not a refusal answered as it is.
  EXPECT_EQ(refusal_of(committed.error()), nullptr);
  EXPECT_THAT(committed.error().message(), ::testing::StartsWith("item conflict in " + sheet.string() + ": "));
  EXPECT_THAT(committed.error().message(), ::testing::EndsWith(std::string(kUnitA) + ": target item was modified"));
  EXPECT_EQ(read_file(sheet), theirs);
}

TEST_P(CommitFixture, AProspectiveMismatchWritesNothing) {
  auto wrong = expectations;
  wrong[0].units[1].fields["Value"] = "LM358";
  auto committed = commit(wrong);
  ASSERT_FALSE(committed);
  EXPECT_EQ(error_json(tolvane::test::answer_of(committed.error()))["error"]["kind"], "stale_target");
  EXPECT_EQ(read_file(sheet), text);

  auto placed = with_field_placements(expectations[0], {{"Value", 1.0, {}, {}, {}}}, true, 2);
  auto mismatch = commit({placed});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(error_json(tolvane::test::answer_of(mismatch.error()))["message"],
            "cannot safely resolve " + sheet.string() +
                ": prospective placement of 'Value' on unit 2 differs from what was requested");
  EXPECT_EQ(read_file(sheet), text);
}

TEST_P(CommitFixture, AUnitEditedIntoWhatKicadRefusesWritesNothing) {
  // A quoted mirror keyword: KiCad refuses the file, so the prospective text
  // is left to the model, which says why.
  edited.replace(edited.find("(at 50 50 0)"), 12, "(at 50 50 0) (mirror \"x\")");
  build_command();
  auto committed = commit(expectations);
  ASSERT_FALSE(committed);
  EXPECT_THAT(error_json(tolvane::test::answer_of(committed.error()))["message"].get<std::string>(),
              ::testing::StartsWith("cannot safely resolve " + sheet.string() +
                                    ": prospective schematic is not readable: "));
  EXPECT_EQ(read_file(sheet), text);
}

TEST_P(CommitFixture, AReadBackThatDoesNotProveTheEditIsUncertain) {
  // A concurrent writer gives another item the UUID of an edited unit: the
  // commit applies, but the unit read back can no longer be told from that
  // item, so nothing is proven.
  std::string theirs = text;
  std::string dup = wire(300, 300, 310, 300);
  dup.replace(dup.find("(uuid \"") + 7, 36, kUnitA);
  theirs.insert(theirs.find("\t(sheet_instances"), dup);
  write_file(sheet, theirs);
  auto committed = commit(expectations);
  ASSERT_FALSE(committed);
  json e = error_json(tolvane::test::answer_of(committed.error()));
  EXPECT_EQ(e["error"]["kind"], "mutation_outcome_uncertain");
  EXPECT_EQ(e["error"]["operation"], "edit_schematic_component");
  EXPECT_THAT(e["error"]["reason"].get<std::string>(), ::testing::HasSubstr("schematic UUID " + std::string(kUnitA)));
}

TEST_P(CommitFixture, AnotherItemsRepeatedUuidStopsNoEdit) {
  // KiCad reads two wires sharing a UUID: the edit of a part elsewhere is
  // made and proven, and the wires stay as they were.
  std::string dup = wire(300, 300, 310, 300);
  const std::string first_wire_uuid = text.substr(text.find("(uuid \"", text.find("(wire")) + 7, 36);
  dup.replace(dup.find("(uuid \"") + 7, 36, first_wire_uuid);
  text.insert(text.find("\t(sheet_instances"), dup);
  edited.insert(edited.find("\t(sheet_instances"), dup);
  write_file(sheet, text);
  build_command();
  auto committed = commit(expectations);
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(read_file(sheet), edited);
}

// Another writer replaces the sheet right after our rename put it in place.
class OverwrittenAfterRename : public tolvane::test::PathFileSystem {
 public:
  fs::path target;
  std::string replacement;
  platform::SysResult<void> rename(const fs::path& from, const fs::path& to) override {
    auto r = FileSystem::rename(from, to);
    if (r && to == target) write_file(to, replacement);
    return r;
  }
};

TEST_P(CommitFixture, AWriteWhoseReadBackDiffersIsUncertainNotAWriteConflict) {
  OverwrittenAfterRename files;
  files.target = sheet;
  files.replacement = text;
  Result<std::vector<ComponentReadback>> committed;
  {
    platform::ScopedFileSystem scope(files);
    committed = commit(expectations);
  }
  ASSERT_FALSE(committed);
  json e = error_json(tolvane::test::answer_of(committed.error()));
  EXPECT_EQ(e["error"]["kind"], "mutation_outcome_uncertain");
  EXPECT_THAT(e["error"]["reason"].get<std::string>(), ::testing::StartsWith("the file was replaced but reads back different text"));
}

}  // namespace
}  // namespace tolvane::core::test
