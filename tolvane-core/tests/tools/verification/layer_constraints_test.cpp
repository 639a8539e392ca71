// The custom rules file and set_layer_constraints: the reader that refuses a
// file KiCad would ignore, the shape of Tolvane's own rules, the later rules
// that would override them, and the in-place text edit of the tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../support/board_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "../../../src/tools/verification/custom_rules.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "../../../src/tools/verification/design_rule_tools.hpp"

namespace tolvane::core::test {
namespace {

namespace vr = verification;
using ::testing::HasSubstr;
using ::tolvane::test::ok_answer;
using ::tolvane::test::refused_answer;

// ---- the reader ----

struct ReaderCase {
  // Also becomes the name of the generated test, so it must be unique in its table and use
  // letters, digits and underscores only.
  const char* name;
  const char* text;
  const char* problem;  // empty: sound
};

class RulesReader : public ::testing::TestWithParam<ReaderCase> {};

// The message is compared in full. It is worded as a predicate because the tool puts it straight
// after the file's path in its own refusal.
TEST_P(RulesReader, RefusesWhatKiCadWouldIgnore) {
  const ReaderCase& c = GetParam();
  auto nodes = vr::check_rules_file(c.text);
  if (c.problem[0] == '\0') {
    EXPECT_TRUE(nodes) << nodes.error().message();
  } else {
    ASSERT_FALSE(nodes);
    EXPECT_EQ(nodes.error().message(), c.problem);
  }
}

// One message covers a version that is absent, comes after another item or is written in a form
// the reader does not accept.
constexpr const char* kNoVersion = "does not start with (version 1)";
// Shared with the tool's test further down, which expects the same words inside its longer reason.
constexpr const char* kOutside =
    "has text outside any parenthesised item, such as a # comment after an item on the same line (KiCad reads # as "
    "a comment only at the start of a line)";

// A byte order mark is text outside the items, and so is a # note after an item, while a # that
// begins a line is a comment even inside a list. Within quotes, parentheses, # and an escaped
// quote are plain content. In open_string the backslash escapes what looks like the closing quote,
// so the string runs to the end of the file. The version may be quoted, but 01 or a further
// element is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, RulesReader,
    ::testing::Values(
        ReaderCase{"empty", "", kNoVersion}, ReaderCase{"comments_only", "\n# a note\n  \n\t# another\n", kNoVersion},
        ReaderCase{"byte_order_mark", "\xEF\xBB\xBF(version 1)\n", kOutside},
        ReaderCase{"note_after_item", "(version 1) # note\n", kOutside},
        ReaderCase{"notes_on_own_lines",
                   "# head\n(version 1)\n  # indented\n(rule a\n\t# inside a list\n  (constraint clearance (min "
                   "1mm)))\n",
                   ""},
        ReaderCase{"quoted_paren_and_hash", "(version 1)\n(rule \"a)#\\\"b(\" (constraint clearance (min 1mm)))\n", ""},
        ReaderCase{"quoted_version", "(version \"1\")\n", ""},
        ReaderCase{"version_third_element", "(version 1 2)\n", kNoVersion},
        ReaderCase{"version_leading_zero", "(version 01)\n", kNoVersion},
        ReaderCase{"rule_first", "(rule a)\n(version 1)\n", kNoVersion},
        ReaderCase{"open_string", "(version 1)\n(rule \"a\\\")\n", "has a string without a closing quote"},
        ReaderCase{"stray_close", "(version 1))\n", "has a closing parenthesis without an opening one"},
        ReaderCase{"unclosed", "(version 1)\n(rule a\n", "is missing a closing parenthesis"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the shape of Tolvane's rules ----

struct ShapeCase {
  const char* name;
  const char* rule;
  // The expected minimum in nanometres, or nullopt where the rule must not be recognised as
  // Tolvane's own.
  std::optional<std::int64_t> nm;
};

class LayerRuleShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(LayerRuleShape, IsMatchedExactly) {
  // The version line is needed because check_rules_file refuses a text without it.
  const std::string text = std::string("(version 1)\n") + GetParam().rule + "\n";
  auto nodes = vr::check_rules_file(text);
  ASSERT_TRUE(nodes) << nodes.error().message();
  auto rules = vr::collect_rules(*nodes, text);
  // The version item is not collected, so the rule under test is the single entry.
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, "tolvane:F.Cu:clearance");
  auto value = vr::parse_layer_rule(text, *rules[0].node, "clearance", "F.Cu");
  // Compares presence first, so that the value is read only where one is expected.
  ASSERT_EQ(value.has_value(), GetParam().nm.has_value());
  if (value) {
    EXPECT_EQ(value->nm, *GetParam().nm);
    // Start and end are offsets into the text that enclose the number together with its unit, such
    // as 0.2mm. The tool relies on this range to replace a value without touching the rest of the
    // rule.
    EXPECT_THAT(text.substr(value->start, value->end - value->start), ::testing::EndsWith("mm"));
  }
}

// 0.2mm is read as 200000 nm and 1.5mm as 1500000 nm. The order of the clauses and the quotes
// around names do not matter. A condition, a space before the unit, a quoted value, a second
// constraint or a different layer makes the rule unrecognised, because rewriting its number could
// then lose or misread something added by hand.
INSTANTIATE_TEST_SUITE_P(
    Table, LayerRuleShape,
    ::testing::Values(
        ShapeCase{"written", "(rule \"tolvane:F.Cu:clearance\"\n  (constraint clearance (min 0.2mm))\n  (layer \"F.Cu\"))",
                  200000},
        ShapeCase{"layer_first_bare_name", "(rule tolvane:F.Cu:clearance (layer F.Cu) (constraint clearance (min 1.5mm)))",
                  1500000},
        ShapeCase{"with_condition",
                  "(rule \"tolvane:F.Cu:clearance\" (constraint clearance (min 0.2mm)) (layer \"F.Cu\") (condition "
                  "\"A.NetClass == 'x'\"))",
                  std::nullopt},
        ShapeCase{"unit_apart", "(rule \"tolvane:F.Cu:clearance\" (constraint clearance (min 0.2 mm)) (layer \"F.Cu\"))",
                  std::nullopt},
        ShapeCase{"quoted_value", "(rule \"tolvane:F.Cu:clearance\" (constraint clearance (min \"0.2mm\")) (layer \"F.Cu\"))",
                  std::nullopt},
        ShapeCase{"two_constraints",
                  "(rule \"tolvane:F.Cu:clearance\" (constraint clearance (min 0.2mm)) (constraint clearance (min "
                  "0.3mm)))",
                  std::nullopt},
        ShapeCase{"other_layer", "(rule \"tolvane:F.Cu:clearance\" (constraint clearance (min 0.2mm)) (layer \"B.Cu\"))",
                  std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Later is judged per kind, from the position of Tolvane's own rule. For clearance on F.Cu,
// any_layer follows and has no layer clause, and front names the layer; before comes too early and
// back is for B.Cu. For track width the own rule stands further down, so widths and the width in
// front precede it and front_widths alone follows.
TEST(LaterRules, AreTheLaterRulesOfTheKindThatMayApplyToTheLayer) {
  const std::string text =
      "(version 1)\n"
      "(rule before (constraint clearance (min 1mm)))\n"
      "(rule \"tolvane:F.Cu:clearance\" (constraint clearance (min 0.2mm)) (layer \"F.Cu\"))\n"
      "(rule any_layer (constraint clearance (min 1mm)))\n"
      "(rule back (layer B.Cu) (constraint clearance (min 1mm)))\n"
      "(rule outer (layer outer) (constraint clearance (min 1mm)))\n"
      "(rule front (layer \"F.Cu\") (constraint track_width (min 1mm)) (constraint clearance (min 1mm)))\n"
      "(rule widths (constraint track_width (min 1mm)))\n"
      "(rule \"tolvane:F.Cu:track_width\" (constraint track_width (min 0.25mm)) (layer \"F.Cu\"))\n"
      "(rule front_widths (layer F.Cu) (constraint track_width (min 1mm)))\n";
  auto nodes = vr::check_rules_file(text);
  ASSERT_TRUE(nodes) << nodes.error().message();
  vr::LayerRulesReport report = vr::layer_rules_report(text, *nodes, "F.Cu");
  // Index 0 holds the clearance and index 1 the track width, both in nanometres.
  EXPECT_EQ(report.minimums[0], 200000);
  EXPECT_EQ(report.minimums[1], 250000);
  EXPECT_EQ(report.later_rules, (std::vector<std::string>{"any_layer", "front", "front_widths"}));
  // In1.Cu has no rule of Tolvane's, so there is no position to be later than and the list is
  // empty, even though any_layer names no layer.
  report = vr::layer_rules_report(text, *nodes, "In1.Cu");
  EXPECT_FALSE(report.minimums[0] || report.minimums[1]);
  EXPECT_TRUE(report.later_rules.empty());
}

// ---- set_layer_constraints ----

class LayerConstraints : public ::testing::Test {
 protected:
  void SetUp() override { board_ = folder_.board("demo.kicad_pcb"); }
  // The hooks outlive a test, and some capture its local variables by reference. Clearing them
  // here keeps them from running in the next test.
  void TearDown() override { set_footprint_edit_test_hooks({}); }
  // The rules file is expected beside the board, with the same stem and the extension .kicad_dru.
  fs::path rules_path() const { return folder_.path() / "demo.kicad_dru"; }
  std::string rules_text() const { return read_text(rules_path()); }
  // The body past the schema, on this board and, unless the call names
  // another, on F.Cu.
  ToolAnswer set_rules(json more) {
    // The board is overwritten whatever the case passes, while a layer is filled in only if the
    // key is absent. A wrong value such as the number 5 therefore reaches the reader as given.
    more["board"] = board_.string();
    if (!more.contains("layer")) more["layer"] = "F.Cu";
    // Runs the request reader first and the tool body on what it yields, so both argument refusals
    // and file refusals can be tested through this helper.
    return ::tolvane::test::run_body(vr::read_layer_constraints_request, vr::set_layer_constraints, more,
                                     LiveBoardContext{});
  }

  BoardFolder folder_;
  fs::path board_;
};

TEST_F(LayerConstraints, ANewFileHoldsTheVersionABlankLineAndTheRulesWithCrLf) {
  // The width is passed before the clearance, yet the clearance rule is written first: the order
  // in the file does not follow the call. The width 1 is written as 1mm, without a decimal part.
  json got = ok_answer(set_rules({{"layer", "In2.Cu"}, {"min_trace_width", 1}, {"min_clearance", 0.2}}));
  EXPECT_EQ(rules_text(),
            "(version 1)\r\n\r\n"
            "(rule \"tolvane:In2.Cu:clearance\"\r\n  (constraint clearance (min 0.2mm))\r\n  (layer \"In2.Cu\"))\r\n\r\n"
            "(rule \"tolvane:In2.Cu:track_width\"\r\n  (constraint track_width (min 1mm))\r\n  (layer \"In2.Cu\"))\r\n");
  EXPECT_EQ(got, (json{{"changed", {"clearance", "track_width"}},
                       {"constraints", {{"clearance", 0.2}, {"track_width", 1.0}}},
                       {"layer", "In2.Cu"},
                       {"later_rules", json::array()},
                       {"rules_file", rules_path().string()},
                       {"success", true},
                       {"written", true}}));

  // The same values again: nothing written.
  const std::string before = rules_text();
  // The width is now 1.0 where it was 1. Values are compared as numbers, so this is no change.
  got = ok_answer(set_rules({{"layer", "In2.Cu"}, {"min_clearance", 0.2}, {"min_trace_width", 1.0}}));
  EXPECT_EQ(got["written"], false);
  EXPECT_EQ(got["changed"], json::array());
  EXPECT_EQ(rules_text(), before);

  // A new clearance replaces only its value text.
  got = ok_answer(set_rules({{"layer", "In2.Cu"}, {"min_clearance", 0.15}}));
  EXPECT_EQ(got["changed"], json({"clearance"}));
  std::string expected = before;
  // Replaces the five characters of 0.2mm with 0.15mm, which is longer. The equality below then
  // shows that the text after the value moved along intact.
  expected.replace(expected.find("0.2mm"), 5, "0.15mm");
  EXPECT_EQ(rules_text(), expected);
  // The width was not part of this call; it is reported from the rule already in the file.
  EXPECT_EQ(got["constraints"], (json{{"clearance", 0.15}, {"track_width", 1.0}}));
}

TEST_F(LayerConstraints, AnExistingFileKeepsItsLineEndingsAndEveryOtherByte) {
  for (const std::string le : {"\n", "\r\n"}) {
    // The text ends in a comment and a blank line, so the place where the new rule goes is visible
    // in the result.
    const std::string text = "(version 1)" + le + "(rule mine (constraint hole_size (min 0.3mm)))" + le + le +
                             "# closing note" + le + le;
    write_text(rules_path(), text);
    // 0.0000005 mm is half a nanometre and rounds up to 1 nm, that is 0.000001 mm. The file must
    // show it in plain decimals and not with an exponent.
    json got = ok_answer(set_rules({{"layer", "B.Cu"}, {"min_clearance", 0.0000005}}));
    EXPECT_EQ(got["constraints"]["clearance"], 0.000001);
    // After the comment line, before the trailing blank lines.
    EXPECT_EQ(rules_text(), "(version 1)" + le + "(rule mine (constraint hole_size (min 0.3mm)))" + le + le +
                                "# closing note" + le + le + "(rule \"tolvane:B.Cu:clearance\"" + le +
                                "  (constraint clearance (min 0.000001mm))" + le + "  (layer \"B.Cu\"))" + le + le);
  }
}

// The rules name a copper layer by KiCad's name, given by either name; a
// layer the board's table lacks is refused with its copper layers, and
// nothing is written.
TEST_F(LayerConstraints, ALayerByTheBoardsNameIsWrittenByKicadsName) {
  // In1.Cu carries the board's own name GND, and its type is the word power. B.Cu has an extra
  // hide flag, which must not keep it out of the copper layers.
  write_text(board_, "(kicad_pcb (version 20240108) (layers (0 \"F.Cu\" signal) (1 \"In1.Cu\" power \"GND\") "
                     "(2 \"In2.Cu\" signal) (31 \"B.Cu\" signal hide)))\n");
  json got = ok_answer(set_rules({{"layer", "GND"}, {"min_clearance", 0.2}}));
  EXPECT_EQ(got["layer"], "In1.Cu");
  EXPECT_NE(rules_text().find("(rule \"tolvane:In1.Cu:clearance\""), std::string::npos) << rules_text();
  const std::string before = rules_text();
  // In3.Cu is a valid KiCad name, but this board does not have it. Power resembles the type of
  // In1.Cu, which is not a name for the layer.
  for (const char* layer : {"In3.Cu", "Power"}) {
    json e = refused_answer(set_rules({{"layer", layer}, {"min_clearance", 0.3}}));
    EXPECT_EQ(e["error"]["reason"], "'" + std::string(layer) +
                                        "' is not a copper layer of this board; its copper layers are F.Cu, In1.Cu "
                                        "(\"GND\"), In2.Cu, B.Cu")
        << e.dump();
  }
  // Neither refusal touched the rules file written by the accepted call.
  EXPECT_EQ(rules_text(), before);
}

TEST_F(LayerConstraints, LaterRulesAreListedAndTheOwnValueStillShown) {
  // The file already holds the requested 0.2 mm, followed by a rule without a layer that asks for
  // 0.5 mm.
  write_text(rules_path(),
             "(version 1)\n\n(rule \"tolvane:F.Cu:clearance\"\n  (constraint clearance (min 0.2mm))\n  (layer "
             "\"F.Cu\"))\n\n(rule everywhere (constraint clearance (min 0.5mm)))\n");
  json got = ok_answer(set_rules({{"min_clearance", 0.2}}));
  // Nothing needs writing, yet the later rule is still listed, so a caller learns of it on a
  // repeated call too.
  EXPECT_EQ(got["written"], false);
  EXPECT_EQ(got["later_rules"], json({"everywhere"}));
  // The track width is null because the file has no such rule and the call gave none. The
  // clearance is Tolvane's own 0.2 and not the 0.5 of the later rule.
  EXPECT_EQ(got["constraints"], (json{{"clearance", 0.2}, {"track_width", nullptr}}));
}

struct RefusalCase {
  const char* name;
  // Merged with the fixture's board, and with F.Cu where the case names no layer.
  json args;
  const char* field;
  const char* reason;
};

// The fixture already derives from Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class LayerConstraintArguments : public LayerConstraints, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LayerConstraintArguments, AreRefusedBeforeAnyFileIsLookedAt) {
  // No board file at all: an argument refusal never gets as far as noticing.
  fs::remove(board_);
  json e = refused_answer(set_rules(GetParam().args));
  EXPECT_EQ(e["error"], (json{{"kind", "invalid_argument"}, {"field", GetParam().field}, {"reason", GetParam().reason}}));
  // A refused argument must not leave a rules file behind either.
  EXPECT_FALSE(fs::exists(rules_path()));
}

constexpr const char* kUse = "use F.Cu, B.Cu or In1.Cu to In30.Cu";

// Inner layers run from In1.Cu to In30.Cu and must be spelled exactly, so 0, 31, a leading zero, a
// plus sign and lower case are refused. The width 0.0000004 mm is 0.4 nm and rounds to 0, so the
// check for more than 0 applies after rounding. A null is a wrong value and not an omitted one,
// and one valid value does not excuse a bad one beside it. With neither value given, the error
// names min_clearance.
INSTANTIATE_TEST_SUITE_P(
    Table, LayerConstraintArguments,
    ::testing::Values(
        RefusalCase{"layer_missing", json{{"layer", 5}, {"min_clearance", 0.2}}, "layer", "missing or not a string"},
        RefusalCase{"silks", json{{"layer", "F.SilkS"}, {"min_clearance", 0.2}}, "layer",
                    "\"F.SilkS\" is not a copper layer, and a track-width or clearance rule there does nothing; use "
                    "F.Cu, B.Cu or In1.Cu to In30.Cu"},
        RefusalCase{"display_name", json{{"layer", "F.Silkscreen"}, {"min_clearance", 0.2}}, "layer",
                    "\"F.Silkscreen\" is KiCad's display name for the layer; use its file name, \"F.SilkS\"; and only "
                    "copper layers take these rules: use F.Cu, B.Cu or In1.Cu to In30.Cu"},
        RefusalCase{"in31", json{{"layer", "In31.Cu"}, {"min_clearance", 0.2}}, "layer",
                    "\"In31.Cu\" is not a copper layer name; use F.Cu, B.Cu or In1.Cu to In30.Cu"},
        RefusalCase{"in0", json{{"layer", "In0.Cu"}, {"min_clearance", 0.2}}, "layer",
                    "\"In0.Cu\" is not a copper layer name; use F.Cu, B.Cu or In1.Cu to In30.Cu"},
        RefusalCase{"in01", json{{"layer", "In01.Cu"}, {"min_clearance", 0.2}}, "layer",
                    "\"In01.Cu\" is not a copper layer name; use F.Cu, B.Cu or In1.Cu to In30.Cu"},
        RefusalCase{"in_plus", json{{"layer", "In+1.Cu"}, {"min_clearance", 0.2}}, "layer",
                    "\"In+1.Cu\" is not a copper layer name; use F.Cu, B.Cu or In1.Cu to In30.Cu"},
        RefusalCase{"lower_case", json{{"layer", "f.cu"}, {"min_clearance", 0.2}}, "layer",
                    "\"f.cu\" is not a copper layer name; use F.Cu, B.Cu or In1.Cu to In30.Cu"},
        RefusalCase{"rounds_to_zero", json{{"min_clearance", 0.0000004}}, "min_clearance",
                    "must be greater than 0 mm"},
        RefusalCase{"negative_width", json{{"min_clearance", 0.1}, {"min_trace_width", -1}}, "min_trace_width",
                    "must be greater than 0 mm"},
        RefusalCase{"null_width", json{{"min_trace_width", nullptr}}, "min_trace_width",
                    "must be a number of millimetres"},
        RefusalCase{"neither", json{{"layer", "In30.Cu"}}, "min_clearance",
                    "give min_clearance, min_trace_width or both"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LayerConstraints, TheBoardMustBeAnExistingFile) {
  // A sound rules file is in place, so the last check can show that it was not edited for a board
  // that does not exist.
  write_text(rules_path(), "(version 1)\n");
  fs::remove(board_);
  json e = refused_answer(set_rules({{"min_clearance", 0.2}}));
  EXPECT_EQ(e["error"], (json{{"kind", "file_not_found"}, {"path", board_.string()}}));
  EXPECT_EQ(e["message"], "Board file not found: '" + board_.string() + "'");
  // A folder at the board's path is refused like a missing file, so existence alone is not enough.
  fs::create_directory(board_);
  EXPECT_EQ(refused_answer(set_rules({{"min_clearance", 0.2}}))["error"]["kind"], "file_not_found");
  EXPECT_EQ(rules_text(), "(version 1)\n");
}

TEST_F(LayerConstraints, ARulesPathThatCannotBeReadIsReportedInPlainText) {
  // A folder under the rules file's name exists but cannot be read as text, which is different
  // from having no rules file yet.
  fs::create_directory(rules_path());
  // Uses answered instead of refused_answer because this error is plain text and not a JSON
  // refusal.
  auto r = answered(set_rules({{"min_clearance", 0.2}}));
  ASSERT_TRUE(r && r->is_error);
  // The part after the colon comes from the system and is left open.
  EXPECT_THAT(first_text(*r), ::testing::StartsWith("Cannot read '" + rules_path().string() + "': "));
  EXPECT_TRUE(fs::is_directory(rules_path()));
}

TEST_F(LayerConstraints, FilesItCannotEditSafelyAreLeftUntouched) {
  const std::string name = "\"tolvane:F.Cu:track_width\"";
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::string shown = rules_path().string();
  // The first file is unsound as a whole. The second is sound, but a condition was added to
  // Tolvane's rule. The third has the rule twice, once quoted and once bare, and both spellings
  // count as the same name, so it is not clear which one to edit.
  const std::vector<Case> cases = {
      {"(version 1)\n(rule a) # note\n",
       "the custom-rules file '" + shown + "' " + std::string(kOutside) +
           ". KiCad ignores a file like this entirely, so it was left untouched; fix it by hand first"},
      {"(version 1)\n(rule " + name + " (constraint track_width (min 0.2mm)) (layer \"F.Cu\") (condition \"x\"))\n",
       "the rule " + name + " in '" + shown +
           "' does not have the shape Tolvane writes, so it may have been edited by hand; it was left alone. Change "
           "it in the file, or remove it to let Tolvane write it again"},
      {"(version 1)\n(rule " + name + " (constraint track_width (min 0.2mm)) (layer \"F.Cu\"))\n(rule "
       "tolvane:F.Cu:track_width (constraint track_width (min 0.3mm)) (layer F.Cu))\n",
       "'" + shown + "' has 2 rules named " + name +
           "; KiCad applies the last one, so remove the others by hand first"},
  };
  for (const Case& c : cases) {
    write_text(rules_path(), c.text);
    // The clearance, planned before the width was refused, is not written either.
    json e = refused_answer(set_rules({{"min_trace_width", 0.3}, {"min_clearance", 0.25}}));
    // The caller passes no path for the rules file, so the error is attached to the board, the
    // argument it follows from.
    EXPECT_EQ(e["error"], (json{{"kind", "invalid_argument"}, {"field", "board"}, {"reason", c.reason}}));
    EXPECT_EQ(rules_text(), c.text);
  }
}

TEST_F(LayerConstraints, AFileThatAppearsOrChangesAfterTheReadIsNotOverwritten) {
  const std::string theirs = "(version 1)\n(rule theirs (constraint clearance (min 1mm)))\n";
  // The hook runs between the tool's read and its write. The tool found no file, and one now
  // stands at the target, so the write must give way.
  set_footprint_edit_test_hooks({[&](const fs::path& target) { write_text(target, theirs); }, nullptr});
  json e = refused_answer(set_rules({{"min_clearance", 0.2}}));
  // A conflict lists the path concerned and, unlike an uncertain outcome, means that the tool
  // wrote nothing.
  EXPECT_EQ(e["error"], (json{{"kind", "conflict"}, {"paths", {rules_path().string()}}}));
  EXPECT_EQ(rules_text(), theirs);
  // And once the file exists, a change under the tool's feet.
  const std::string newer = theirs + "(rule newer (constraint clearance (min 2mm)))\n";
  // This time the tool has read a file, and its content changes before the write. Checking that
  // the target exists would not be enough to notice that.
  set_footprint_edit_test_hooks({[&](const fs::path& target) { write_text(target, newer); }, nullptr});
  e = refused_answer(set_rules({{"min_clearance", 0.3}}));
  EXPECT_EQ(e["error"]["kind"], "conflict");
  EXPECT_EQ(rules_text(), newer);
}

TEST_F(LayerConstraints, AReadBackThatFailsIsReportedUncertain) {
  // The first hook stays empty, so the write itself goes ahead; the second makes the read-back
  // fail with the given text.
  set_footprint_edit_test_hooks({nullptr, [](const fs::path&) { return std::optional<std::string>("IO error: gone"); }});
  json e = refused_answer(set_rules({{"min_clearance", 0.2}}));
  // The new text may already be on disk, so the answer says that the outcome is uncertain instead
  // of claiming that nothing was written.
  EXPECT_EQ(e["error"], (json{{"kind", "mutation_outcome_uncertain"},
                              {"operation", "set_layer_constraints"},
                              {"path", rules_path().string()},
                              {"reason", "the file could not be read back: IO error: gone"}}));
}

}  // namespace
}  // namespace tolvane::core::test
