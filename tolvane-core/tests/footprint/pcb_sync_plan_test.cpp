// The plan of the schematic-to-board update, from hand-built schematic parts
// and board readings: one table row per conflict and kept notice, the
// counts, the fingerprint and the JSON of the results.
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "../support/board_support.hpp"
#include "tolvane_core/footprint/sync/plan.hpp"
#include "../../src/tools/sch_export/export_tools.hpp"

namespace tolvane::core::test {
namespace {


// Makes a schematic part whose default footprint and value equal those of placed(), so a part and
// a footprint with the same reference and path need no change until a test alters one of them. The
// initialisation is positional and its strings come in another order than the parameters; swapping
// two of them would still compile.
footprint::SyncComponent part(const std::string& ref, const std::string& path, footprint::PadNets nets = {},
                              const std::string& footprint = "L:R", const std::string& value = "10k") {
  return footprint::SyncComponent{ref, value, footprint, path, "", "", std::move(nets), false};
}

// Makes a board footprint. A path of nullopt means it is not linked to a symbol, which leaves the
// reference as the way to match it.
footprint::BoardFootprint placed(const std::string& kiid, const std::string& ref, std::optional<std::string> path,
                                 footprint::PadNets nets = {}, const std::string& footprint = "L:R",
                                 const std::string& value = "10k") {
  footprint::BoardFootprint f;
  f.kiid = kiid;
  f.reference = ref;
  f.value = value;
  f.footprint_id = footprint;
  f.layer = "F.Cu";
  f.symbol_path = std::move(path);
  f.pad_nets = nets;
  // The pads are 1 and 2 whatever pad_nets says, so a part that connects pad 3 runs into a pad the
  // footprint does not have.
  f.pads = {"1", "2"};
  return f;
}

// Gathers what plan_pcb_sync takes, starting from an empty schematic and board. Because plan() is
// const, a test can plan, alter one input and plan again to see the effect of that input alone.
struct Inputs {
  std::vector<footprint::SyncComponent> parts;
  std::vector<footprint::SkippedInstance> skipped;
  std::vector<footprint::UnassignedSymbol> unassigned;
  footprint::BoardReading board;
  // With keep, a differing footprint id becomes a notice; tests that want a replacement or the
  // conflict set replace themselves.
  footprint::FootprintPolicy policy = footprint::FootprintPolicy::keep;
  footprint::PcbSyncPlan plan() const {
    // The netlist text is the same in each call, so a changed revision must come from the other
    // inputs.
    return footprint::plan_pcb_sync("(export (components) (nets))", parts, skipped, unassigned, board, policy);
  }
};

// Keeps order and repeats, so comparing the result with an expected list also catches a code
// raised twice.
std::vector<std::string> codes(const std::vector<footprint::SyncDiagnostic>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.code);
  return out;
}

// One table row: setup edits an empty Inputs, and the two lists give the exact codes expected. An
// empty list is a check too, as it demands that nothing was raised there.
struct CodeCase {
  const char* name;
  std::function<void(Inputs&)> setup;
  std::vector<std::string> diagnostics;
  std::vector<std::string> kept;
  std::string message = {};  // of the first diagnostic or notice, when set
};

class PlanCodes : public ::testing::TestWithParam<CodeCase> {};

// Compares both code lists in full, then the first message if the row gives one. Rows with a
// diagnostic also check that a conflicting plan is never partly usable: its status is conflict, it
// has no changes, and its conflict count equals the number of diagnostics.
TEST_P(PlanCodes, RaisesExactlyItsCode) {
  Inputs in;
  GetParam().setup(in);
  const footprint::PcbSyncPlan plan = in.plan();
  EXPECT_EQ(codes(plan.diagnostics), GetParam().diagnostics);
  EXPECT_EQ(codes(plan.kept_footprints), GetParam().kept);
  if (!GetParam().message.empty()) {
    // Diagnostics come before notices. With both lists empty, at(0) throws, so a row that expects
    // a message fails instead of reading past the end.
    const auto& first = plan.diagnostics.empty() ? plan.kept_footprints.at(0) : plan.diagnostics.at(0);
    EXPECT_EQ(first.message, GetParam().message);
  }
  if (!plan.diagnostics.empty()) {
    EXPECT_EQ(plan.status, footprint::PlanStatus::conflict);
    EXPECT_TRUE(plan.changes.empty());
    EXPECT_EQ(plan.conflicts.planned, plan.diagnostics.size());
  }
}

// The row names become the test names through the last argument, so they must be unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, PlanCodes,
    ::testing::Values(
        CodeCase{"duplicate_board_reference",
                 [](Inputs& in) {
                   // The link of k1 to /a does not settle the matter: k2 carries the same
                   // reference, and the schematic uses it.
                   in.parts = {part("R1", "/a")};
                   in.board.footprints = {placed("k1", "R1", "/a"), placed("k2", "R1", std::nullopt)};
                 },
                 {"duplicate_board_reference"}, {}, "board contains duplicate reference R1"},
        CodeCase{"duplicate_reference_the_schematic_does_not_name",
                 [](Inputs& in) {
                   // X1 appears twice, but the schematic asks only for R2, so the repeat is left
                   // alone. Compare reference_only_rename_ambiguous, where the unlinked footprint
                   // has the same id and value as the new part.
                   in.parts = {part("R2", "/b")};
                   in.board.footprints = {placed("k1", "X1", std::nullopt, {}, "L:X"),
                                          placed("k2", "X1", std::nullopt, {}, "L:X")};
                 },
                 {}, {}},
        CodeCase{"duplicate_board_identity",
                 [](Inputs& in) {
                   // The references differ and only the path /a repeats, so the identity code is
                   // raised and the reference code is not.
                   in.parts = {part("R7", "/a")};
                   in.board.footprints = {placed("k1", "R1", "/a"), placed("k2", "R7", "/a")};
                 },
                 {"duplicate_board_identity"}, {}, "board contains duplicate schematic identity /a"},
        CodeCase{"duplicate_skipped_identity",
                 [](Inputs& in) { in.skipped = {{"R5", "/s"}, {"R6", "/s"}}; }, {"duplicate_skipped_identity"}, {}},
        CodeCase{"on_board_exclusion_conflict",
                 [](Inputs& in) {
                   // The board footprint has no path, so R5 is recognised as an excluded part by
                   // its reference alone.
                   in.skipped = {{"R5", "/s"}};
                   in.board.footprints = {placed("k1", "R5", std::nullopt)};
                 },
                 {"on_board_exclusion_conflict"}, {}, "R5 is marked on_board=no but already exists on the board"},
        CodeCase{"duplicate_schematic_reference",
                 [](Inputs& in) { in.parts = {part("R1", "/a"), part("R1", "/b")}; },
                 {"duplicate_schematic_reference"}, {}},
        CodeCase{"duplicate_schematic_identity",
                 [](Inputs& in) { in.parts = {part("R1", "/a"), part("R2", "/a")}; },
                 {"duplicate_schematic_identity"}, {}},
        CodeCase{"reference_identity_conflict",
                 [](Inputs& in) {
                   // Two parts claim k1: R1 by reference and R2 by its path /old. Choosing either
                   // would contradict the other, hence a conflict and not the notice of the next
                   // row.
                   in.parts = {part("R1", "/new"), part("R2", "/old")};
                   in.board.footprints = {placed("k1", "R1", "/old")};
                 },
                 {"reference_identity_conflict"}, {}},
        CodeCase{"reference_identity_kept",
                 [](Inputs& in) {
                   // Here no part owns /gone, so nobody else claims k1. It stays as it is and the
                   // part R1 is reported instead of added.
                   in.parts = {part("R1", "/new")};
                   in.board.footprints = {placed("k1", "R1", "/gone")};
                 },
                 {}, {"reference_identity_kept"},
                 "kept board footprints R1: each reference belongs to another schematic identity on the board, so "
                 "the schematic part was not added"},
        CodeCase{"reference_rename_collision",
                 [](Inputs& in) {
                   // The path /a says that R3 is now R4, but k2 already holds R4, and carrying out
                   // the rename would leave two footprints with one reference.
                   in.parts = {part("R4", "/a")};
                   in.board.footprints = {placed("k1", "R3", "/a"), placed("k2", "R4", std::nullopt)};
                 },
                 {"reference_rename_collision"}, {},
                 "cannot rename R3 to R4 because that reference belongs to board footprint k2"},
        CodeCase{"footprint_id_changed",
                 [](Inputs& in) {
                   // Footprint id and reference change together, from L:R to L:New and from R3 to
                   // R4. That is a conflict even under replace, while a changed id without a
                   // rename gives a ReplaceChange in the Plan tests.
                   in.parts = {part("R4", "/a", {}, "L:New")};
                   in.board.footprints = {placed("k1", "R3", "/a")};
                   in.policy = footprint::FootprintPolicy::replace;
                 },
                 {"footprint_id_changed"}, {},
                 "R4 uses L:R on the board but L:New in the schematic, and is renamed from R3; update its footprint "
                 "in KiCad first"},
        CodeCase{"footprint_id_kept",
                 [](Inputs& in) {
                   in.parts = {part("R1", "/a", {}, "L:New")};
                   in.board.footprints = {placed("k1", "R1", "/a")};
                 },
                 {}, {"footprint_id_kept"}, "kept board footprint L:R for R1; the schematic names L:New"},
        CodeCase{"footprint_id_kept_with_a_new_value",
                 [](Inputs& in) {
                   // A new value next to the differing id must not add a second notice or turn the
                   // notice into a conflict.
                   in.parts = {part("R1", "/a", {}, "L:New", "22k")};
                   in.board.footprints = {placed("k1", "R1", "/a")};
                 },
                 {}, {"footprint_id_kept"}},
        CodeCase{"routed_pad_net_change",
                 [](Inputs& in) {
                   // Pad 2 would leave GND, which has an entry in routed_nets. The same move
                   // without that entry is an ordinary update in the first Plan test.
                   in.parts = {part("R1", "/a", {{"2", "VCC"}})};
                   in.board.footprints = {placed("k1", "R1", "/a", {{"2", "GND"}})};
                   in.board.routed_nets = {{"GND", 1}};
                 },
                 {"routed_pad_net_change"}, {}, "R1 pad 2 would change from 'GND' to 'VCC' while routed copper uses that net"},
        CodeCase{"reference_only_rename_ambiguous",
                 [](Inputs& in) {
                   // Neither side has a link to go by: R9 is not on the board, and R3 is unlinked
                   // with the same id and value. Adding R9 could therefore duplicate a renamed
                   // part.
                   in.parts = {part("R9", "/a")};
                   in.board.footprints = {placed("k1", "R3", std::nullopt)};
                 },
                 {"reference_only_rename_ambiguous"}, {},
                 "R9 has no stable board identity and could be a rename of R3; link or resolve the identity in KiCad"},
        CodeCase{"footprint_pad_missing",
                 [](Inputs& in) {
                   // Pad 1 exists and pads 3 and 4 do not, so one diagnostic lists both and leaves
                   // pad 1 out.
                   in.parts = {part("R1", "/a", {{"1", "A"}, {"3", "B"}, {"4", "C"}})};
                   in.board.footprints = {placed("k1", "R1", "/a")};
                 },
                 {"footprint_pad_missing"}, {}, "the schematic connects R1 pads 3, 4, which footprint L:R does not have"}),
    [](const ::testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.name); });

// Puts one part of each kind into a single plan, so the counts also show that the cases do not
// disturb each other. Five parts give three updates and one addition; R7 matches in full and gives
// nothing.
TEST(Plan, MatchesByIdentityThenReferenceAndCountsWhatItChanges) {
  Inputs in;
  in.parts = {part("R4", "/a", {{"1", "N1"}}),   // renamed from R3, found by identity
              part("R5", "/b"),                 // on the board by reference only: linked by an update
              part("R6", "/c", {{"2", "VCC"}}), // moves a pad from GND, which has no copper
              part("R7", "/d"),                 // unchanged
              part("R8", "/e")};                // new
  // k5 has the right reference, id and value but no path, so writing the link is its whole update.
  in.board.footprints = {placed("k3", "R3", "/a", {{"1", "N1"}}), placed("k5", "R5", std::nullopt),
                         placed("k6", "R6", "/c", {{"2", "GND"}}), placed("k7", "R7", "/d"),
                         placed("kb", "B1", std::nullopt, {}, "L:Logo", "logo")};
  in.unassigned = {{"U1", "x", "/u", std::nullopt}};
  const auto plan = in.plan();
  ASSERT_TRUE(plan.diagnostics.empty()) << plan.diagnostics.at(0).message;
  EXPECT_EQ(plan.status, footprint::PlanStatus::ready);
  // An ASSERT, because the lines below index the list. The changes follow the order of the parts,
  // with R7 passed over; std::get throws if a change is of another kind.
  ASSERT_EQ(plan.changes.size(), 4u);
  EXPECT_EQ(std::get<footprint::UpdateChange>(plan.changes[0]).reference, "R4");
  EXPECT_EQ(std::get<footprint::UpdateChange>(plan.changes[0]).kiid, "k3");
  EXPECT_EQ(std::get<footprint::UpdateChange>(plan.changes[1]).kiid, "k5");
  EXPECT_EQ(std::get<footprint::UpdateChange>(plan.changes[2]).kiid, "k6");
  EXPECT_EQ(std::get<footprint::AddChange>(plan.changes[3]).reference, "R8");
  EXPECT_EQ(plan.footprints_updated.planned, 3u);
  EXPECT_EQ(plan.footprints_added.planned, 1u);
  // R6 pad 2 goes from GND to VCC and counts; R4 pad 1 is on N1 on both sides and does not.
  EXPECT_EQ(plan.pads_reassigned.planned, 1u);
  EXPECT_EQ(plan.board_only_preserved.planned, 1u) << "B1 is claimed by nobody";
  EXPECT_EQ(plan.unassigned_footprint.planned, 1u);
  ASSERT_EQ(plan.unassigned_footprints.size(), 1u);
  EXPECT_EQ(plan.unassigned_footprints[0].board_state, footprint::UnassignedBoardState::absent);

  // The second half keeps the board and reduces the schematic to R7 with another id. The
  // footprints no part claims any more give no change, so the replacement stands alone.
  in.policy = footprint::FootprintPolicy::replace;
  in.parts = {part("R7", "/d", {}, "L:R2")};
  const auto replaced = in.plan();
  ASSERT_EQ(replaced.changes.size(), 1u);
  const auto& r = std::get<footprint::ReplaceChange>(replaced.changes[0]);
  EXPECT_EQ(r.board_footprint_id, "L:R");
  EXPECT_EQ(r.footprint_id, "L:R2");
  EXPECT_EQ(replaced.footprints_replaced.planned, 1u);
}

// KiCad's own update keeps a footprint whose id differs and still brings the
// part's value, fields and pad nets to it.
TEST(Plan, AKeptFootprintStillTakesThePartsOtherChanges) {
  Inputs in;
  // R1 differs from the board in value (10k to 22k), in pad 1 (N2 to N1) and in id; R2 differs in
  // id alone. So one update is due, but both belong in the notice.
  in.parts = {part("R1", "/a", {{"1", "N1"}}, "Resistor_THT:R", "22k"), part("R2", "/b", {}, "Resistor_THT:R")};
  in.board.footprints = {placed("k1", "R1", "/a", {{"1", "N2"}}, "footprints:R"),
                         placed("k2", "R2", "/b", {}, "footprints:R")};
  const auto plan = in.plan();
  ASSERT_TRUE(plan.diagnostics.empty()) << plan.diagnostics.at(0).message;
  EXPECT_EQ(plan.status, footprint::PlanStatus::ready);
  ASSERT_EQ(plan.changes.size(), 1u);
  const auto& update = std::get<footprint::UpdateChange>(plan.changes[0]);
  EXPECT_EQ(update.kiid, "k1");
  EXPECT_EQ(update.value, "22k");
  EXPECT_EQ(plan.pads_reassigned.planned, 1u);
  // Both footprints go from the same board id to the same schematic id, so they share one notice,
  // while the count below is of footprints and gives 2.
  ASSERT_EQ(plan.kept_footprints.size(), 1u);
  EXPECT_EQ(plan.kept_footprints[0].message, "kept board footprint footprints:R for R1, R2; the schematic names Resistor_THT:R");
  EXPECT_EQ(plan.kept_footprint.planned, 2u);
}

// As KiCad's own update: a field the symbol has that the footprint lacks or
// holds with another text is an update (kept footprint or not); a field only
// the footprint has is left on it and is no change.
TEST(Plan, AFieldTheSymbolChangedIsAnUpdate) {
  // These two helpers set the fields on top of part() and placed(), which take no fields
  // themselves.
  auto with_fields = [](footprint::SyncComponent c, footprint::SymbolFields fields) {
    c.fields = std::move(fields);
    return c;
  };
  auto board_fields = [](footprint::BoardFootprint f, std::map<std::string, std::string> fields) {
    f.fields = std::move(fields);
    return f;
  };
  struct Case {
    const char* name;
    footprint::SymbolFields symbol;
    std::map<std::string, std::string> footprint;
    bool update;
  };
  // The comparison runs from the symbol to the footprint. An empty text on the symbol counts as a
  // value: "" against "X1" is an update, whereas a field the symbol does not have at all leaves
  // the footprint's own text alone.
  const std::vector<Case> cases = {
      {"same", {{"MPN", "X1"}}, {{"MPN", "X1"}}, false},
      {"added on the symbol", {{"MPN", "X1"}, {"Sim.Pins", "1=K 2=A"}}, {{"MPN", "X1"}}, true},
      {"changed on the symbol", {{"MPN", "X2"}}, {{"MPN", "X1"}}, true},
      {"only on the footprint", {}, {{"MPN", "X1"}}, false},
      {"emptied on the symbol", {{"MPN", ""}}, {{"MPN", "X1"}}, true},
  };
  for (const auto& c : cases) {
    // The first id equals the part's and the second makes it a kept footprint. The outcome has to
    // be the same for both.
    for (const std::string board_id : {"L:R", "footprints:R"}) {
      Inputs in;
      in.parts = {with_fields(part("R1", "/a"), c.symbol)};
      in.board.footprints = {board_fields(placed("k1", "R1", "/a", {}, board_id), c.footprint)};
      const auto plan = in.plan();
      ASSERT_TRUE(plan.diagnostics.empty()) << c.name;
      EXPECT_EQ(plan.status, c.update ? footprint::PlanStatus::ready : footprint::PlanStatus::noop)
          << c.name << " " << board_id;
      ASSERT_EQ(plan.changes.size(), c.update ? 1u : 0u) << c.name << " " << board_id;
      if (!c.update) continue;
      const auto& update = std::get<footprint::UpdateChange>(plan.changes[0]);
      // An update carries all of the symbol's fields, not just those that differ: in the second
      // row MPN is unchanged, yet it is listed beside Sim.Pins.
      EXPECT_EQ(update.fields, c.symbol) << c.name;
      EXPECT_EQ(sch_export::plan_result_object(plan, "ready", 1, false)["changes"][0]["fields"].size(), c.symbol.size())
          << c.name;
    }
  }
}

// The BOM mark follows the symbol both ways, as KiCad's own update sets and
// clears the footprint's attribute.
TEST(Plan, TheBomMarkFollowsTheSymbol) {
  // Runs all four combinations. Equal marks need no change; unequal ones need exactly one update,
  // which carries the symbol's mark.
  for (const bool symbol : {false, true})
    for (const bool footprint : {false, true}) {
      Inputs in;
      in.parts = {part("R1", "/a")};
      in.parts[0].exclude_from_bom = symbol;
      in.board.footprints = {placed("k1", "R1", "/a")};
      in.board.footprints[0].exclude_from_bom = footprint;
      const auto plan = in.plan();
      ASSERT_EQ(plan.changes.size(), symbol == footprint ? 0u : 1u) << symbol << footprint;
      if (symbol == footprint) continue;
      EXPECT_EQ(std::get<footprint::UpdateChange>(plan.changes[0]).exclude_from_bom, symbol);
      const json change = sch_export::plan_result_object(plan, "ready", 1, false)["changes"][0];
      // The JSON has the key only when the mark is set. Clearing it (symbol false, footprint true)
      // thus shows as an update without the key, and a reader must not take that to mean the mark
      // is untouched.
      EXPECT_EQ(change.contains("exclude_from_bom"), symbol);
    }
}

// The repeated R2 is the single conflict. R1 could be added on its own, but a conflict cancels the
// whole plan, so additions count 0, while the skipped and unassigned parts are still counted as
// they were given.
TEST(Plan, AnyDiagnosticZeroesTheChangeCountsAndKeepsTheRest) {
  Inputs in;
  in.parts = {part("R1", "/a"), part("R2", "/b"), part("R2", "/c")};
  in.skipped = {{"R9", "/s"}};
  in.unassigned = {{"U1", "x", "/u", "Lib:U"}};
  const auto plan = in.plan();
  EXPECT_EQ(plan.status, footprint::PlanStatus::conflict);
  EXPECT_TRUE(plan.changes.empty());
  EXPECT_EQ(plan.footprints_added.planned, 0u);
  EXPECT_EQ(plan.skipped_by_flag.planned, 1u);
  EXPECT_EQ(plan.unassigned_footprint.planned, 1u);
  EXPECT_EQ(plan.conflicts.planned, 1u);
  json out = sch_export::plan_result_object(plan, "conflict", 2, false);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(out["coverage"]["footprints_added"], (json{{"applied", 0}, {"planned", 0}}));
  EXPECT_EQ(out["coverage"]["skipped_by_flag"]["planned"], 1);
  EXPECT_EQ(out["coverage"]["hierarchy_files"], 2);
}

TEST(Plan, KeptGroupsNameEightReferencesAndCountAll) {
  Inputs in;
  // Part and footprint get the same path, such as /R3, so each pair matches by identity and
  // differs in its id alone.
  for (int i = 1; i <= 12; ++i) {
    const std::string ref = "R" + std::to_string(i);
    in.parts.push_back(part(ref, "/" + ref, {}, "L:New"));
    in.board.footprints.push_back(placed("k" + ref, ref, "/" + ref));
  }
  const auto plan = in.plan();
  // All twelve share the id pair L:R and L:New and fall into one group. The message names eight
  // and gives the rest as 12 - 8 = 4.
  ASSERT_EQ(plan.kept_footprints.size(), 1u);
  EXPECT_EQ(plan.kept_footprints[0].message,
            "kept board footprint L:R for R1, R2, R3, R4, R5, R6, R7, R8 and 4 more; the schematic names L:New");
  // Only the message is shortened; the list keeps all twelve. The single reference stays unset
  // here because the notice stands for several footprints.
  EXPECT_EQ(plan.kept_footprints[0].references.size(), 12u);
  EXPECT_EQ(plan.kept_footprints[0].reference, std::nullopt);
  EXPECT_EQ(plan.kept_footprints[0].footprint_id, "L:R");
  EXPECT_EQ(plan.kept_footprint.planned, 12u);
  // Notices alone do not make a plan ready: with no change to carry out, it is a noop.
  EXPECT_EQ(plan.status, footprint::PlanStatus::noop);
}

TEST(Plan, FingerprintIgnoresTheOrderKiCadListsFootprintsIn) {
  Inputs in;
  in.parts = {part("R1", "/a", {{"1", "A"}})};
  in.board.footprints = {placed("k2", "R2", "/x", {{"1", "B"}}), placed("k1", "R1", "/a", {{"1", "A"}})};
  in.board.routed_nets = {{"A", 3}};
  const std::string first = in.plan().revision;
  EXPECT_EQ(first.size(), 64u);
  // Swaps the two footprints and touches nothing else, so the content is equal and the revision
  // must be too.
  std::swap(in.board.footprints[0], in.board.footprints[1]);
  EXPECT_EQ(in.plan().revision, first);
  // R1 pad 1 is on net A on both sides, so the planned changes are the same with 3 or 4. The
  // revision still has to differ, which shows that it covers the board reading and not just the
  // changes.
  in.board.routed_nets["A"] = 4;
  EXPECT_NE(in.plan().revision, first);
}

// Pins the exact text, since any shift in key order or number format would alter a revision made
// from it. Keys keep a fixed order that starts with kind, not name order. Pads are sorted as text,
// so "10" comes before "2" although the input lists "2" first, and 110 is written as 110.0.
TEST(PlanJson, RevisionTextKeepsFieldOrderAndPadOrder) {
  footprint::AddChange add{"R1", "10k", "L:R", "/a", false, {{"2", "B"}, {"10", "A"}}, {110, 25.5}, "", "d"};
  EXPECT_EQ(footprint::revision_changes_text({add}),
            "[{\"kind\":\"add\",\"reference\":\"R1\",\"value\":\"10k\",\"footprint_id\":\"L:R\",\"symbol_path\":\"/a\","
            "\"dnp\":false,\"pad_nets\":{\"10\":\"A\",\"2\":\"B\"},\"position\":{\"x\":110.0,\"y\":25.5},"
            "\"datasheet\":\"\",\"description\":\"d\"}]");
}

// The answer lists each change with the fields the revision digests, its keys
// in name order; a coordinate that is no number is null.
TEST(PlanJson, TheAnswerListsEachChangeWithTheFieldsTheRevisionDigests) {
  footprint::AddChange add{"R1", "10k", "L:R", "/a", false, {{"2", "B"}, {"10", "A"}}, {110, 25.5}, "", "d"};
  // Set after the positional initialisation. The test above leaves both unset, and neither key
  // appears in its text.
  add.fields = {{"MPN", "X1"}, {"Sim.Pins", "1=K 2=A"}};
  add.exclude_from_bom = true;
  // 0.1 + 0.2 has no short decimal form as a double, so the row expects 0.30000000000000004 and
  // would reveal rounding on the way to the JSON.
  footprint::UpdateChange update{
      "k1", "C1", "1u", "/b", true, {{"1", "GND"}}, {{1.5, -2}, 0.1 + 0.2, "B.Cu", true}, "ds", ""};
  footprint::ReplaceChange replace{"k2", "U1", "L:Old", "L:New", "X", "/c", false, {},
                                   {{std::nan(""), 3}, -45.5, "F.Cu", false}};
  replace.fields = {{"Value", "X"}};
  struct Case {
    footprint::PlannedFootprintChange change;
    const char* row;
  };
  // The rows also fix what is left out. An empty field list and an unset BOM mark drop their keys,
  // while an empty pad_nets is still written as {} and an empty description as "".
  const std::vector<Case> cases = {
      {add,
       R"({"datasheet":"","description":"d","dnp":false,"exclude_from_bom":true,"fields":{"MPN":"X1",)"
       R"("Sim.Pins":"1=K 2=A"},"footprint_id":"L:R","kind":"add","pad_nets":{"10":"A","2":"B"},)"
       R"("position":{"x":110.0,"y":25.5},"reference":"R1","symbol_path":"/a","value":"10k"})"},
      {update,
       R"({"datasheet":"ds","description":"","dnp":true,"kiid":"k1","kind":"update","pad_nets":{"1":"GND"},)"
       R"("preserve":{"layer":"B.Cu","locked":true,"position":{"x":1.5,"y":-2.0},"rotation":0.30000000000000004},)"
       R"("reference":"C1","symbol_path":"/b","value":"1u"})"},
      {replace,
       R"({"board_footprint_id":"L:Old","dnp":false,"fields":{"Value":"X"},"footprint_id":"L:New","kiid":"k2",)"
       R"("kind":"replace","pad_nets":{},"preserve":{"layer":"F.Cu","locked":false,"position":{"x":null,"y":3.0},)"
       R"("rotation":-45.5},"reference":"U1","symbol_path":"/c","value":"X"})"},
  };
  for (const Case& c : cases) {
    footprint::PcbSyncPlan plan;
    // Each plan holds a single change, so the dumped array is the row between brackets and can be
    // compared as text, key order included.
    plan.changes = {c.change};
    EXPECT_EQ(sch_export::plan_result_object(plan, "ready", 1, false)["changes"].dump(),
              std::string("[") + c.row + "]");
  }
}

// The basis depends on two facts: whether anything was measured and whether an item class could
// not be listed. The four calls cover each pairing.
TEST(PlanJson, StagingBasisFollowsMeasurementAndListing) {
  footprint::PcbSyncPlan plan;
  auto basis = [&](bool measured, bool refused) {
    // Starts from a fresh staging on each call; otherwise the refusal added by one call would
    // carry over into the next.
    plan.staging = footprint::BoardStaging{};
    plan.staging->measured = measured;
    if (refused) plan.staging->unavailable.push_back({"tables", "AS_BAD_REQUEST", "no", std::nullopt});
    return sch_export::plan_result_object(plan, "noop", 1, false)["staging"]["basis"].get<std::string>();
  };
  EXPECT_EQ(basis(true, false), "complete_geometry");
  EXPECT_EQ(basis(true, true), "partial_geometry");
  EXPECT_EQ(basis(false, false), "empty_board");
  EXPECT_EQ(basis(false, true), "no_measured_geometry");
  // Reads the plan as the last basis() call left it, with one refused class. A call without a
  // refusal placed after it would leave no entry to read.
  json entry = sch_export::plan_result_object(plan, "noop", 1, false)["staging"]["unavailable_item_classes"][0];
  // An entry with a status from the API is reported as refused, with its status and message passed
  // through.
  EXPECT_EQ(entry, (json{{"class", "tables"}, {"reason", "refused"}, {"kiapi_status", "AS_BAD_REQUEST"}, {"message", "no"}}));
}

}  // namespace
}  // namespace tolvane::core::test
