// The saved-schematic side of the schematic-to-board update: the hierarchy
// walk, the netlist reading and the placement flags.
#include <gtest/gtest.h>

#include "../support/pcb_sync_support.hpp"
#include "tolvane_testing/support.hpp"
#include "tolvane_core/footprint/sync/schematic_inputs.hpp"

namespace tolvane::core::test {
namespace {

using sync::NetComp;
using sync::Placed;

const std::string kRoot = "11111111-0000-4000-8000-000000000001";
const std::string kSheetA = "22222222-0000-4000-8000-00000000000a";
const std::string kSheetB = "22222222-0000-4000-8000-00000000000b";
const std::string kChild = "33333333-0000-4000-8000-000000000001";
// This stamp belongs to whichever symbol a netlist test gives it to, R1 or H1. It is not tied to
// the part U1 in the Flags tests, whose stamp is uuid(4).
const std::string kU1 = "44444444-0000-4000-8000-000000000001";

// GoogleTest builds a new fixture object for each test, so the files one test writes are not seen
// by the next. Writing the same name again within a test replaces the earlier file, and the tests
// below use that to change one sheet at a time.
class Inputs : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_.path() / name;
    write_text(p, text);
    return p;
  }
  // An unexpected success is recorded as a failure and returns an empty string, so the caller's
  // comparison fails too instead of reading an error that is not there.
  std::string error_of(const fs::path& root) {
    auto r = footprint::load_sync_schematic_hierarchy(root);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().describe(": ");
  }
  tolvane::test::IsolatedState state_;
  tolvane::test::TempDir dir_{"tolvane-sync"};
};

TEST_F(Inputs, ASheetFileUsedTwiceIsListedOnceAfterTheRoot) {
  // Two sheet items with different uuids point to one file. The walk must treat this as reuse, not
  // as a cycle: the file is listed once, and the root comes first.
  const fs::path root = write("proj.kicad_sch", sync::sheet_file(kRoot, {sync::sheet_item("A", "child.kicad_sch", kSheetA),
                                                                      sync::sheet_item("B", "child.kicad_sch", kSheetB)}));
  write("child.kicad_sch", sync::sheet_file(kChild, {}));
  auto files = footprint::load_sync_schematic_hierarchy(root);
  ASSERT_TRUE(files) << files.error().describe(": ");
  // The loader returns resolved paths, so the expected ones are resolved as well. A temporary
  // folder reached through a symbolic link would otherwise compare as different.
  EXPECT_EQ(*files, (std::vector<fs::path>{fs::canonical(root), fs::canonical(dir_.path() / "child.kicad_sch")}));
}

TEST_F(Inputs, CycleMissingSheetAndEditorLockAreRefused) {
  const fs::path root = write("proj.kicad_sch", sync::sheet_file(kRoot, {sync::sheet_item("A", "child.kicad_sch", kSheetA)}));
  // The child points back to the root, which is still being walked. That is what separates a cycle
  // from the harmless repeated use in the test above.
  write("child.kicad_sch", sync::sheet_file(kChild, {sync::sheet_item("Back", "proj.kicad_sch", kSheetB)}));
  EXPECT_EQ(error_of(root), "schematic hierarchy contains a cycle at " + fs::canonical(root).string());

  write("child.kicad_sch", sync::sheet_file(kChild, {sync::sheet_item("Gone", "gone.kicad_sch", kSheetB)}));
  // Only the folder is made canonical here, because fs::canonical fails on a path that does not
  // exist and gone.kicad_sch is missing by design.
  EXPECT_EQ(error_of(root), "hierarchical sheet " + (fs::canonical(dir_.path()) / "gone.kicad_sch").string() +
                                " referenced by " + fs::canonical(dir_.path() / "child.kicad_sch").string() +
                                " does not exist");

  // The text lacks its closing parenthesis and could not be loaded. With the lock file beside it,
  // the lock must be what is reported, and that shows the order of the two tests.
  write("child.kicad_sch", "(kicad_sch\n\t(version 20250114)\n");
  write("~child.kicad_sch.lck", "{}");
  EXPECT_EQ(error_of(root), fs::canonical(dir_.path() / "child.kicad_sch").string() +
                                " is open in the schematic editor; save and close the hierarchy before syncing")
      << "the lock is tested before the file is read";
  fs::remove(dir_.path() / "~child.kicad_sch.lck");
  // With the lock gone, the same broken text is reached and reported. rfind with start 0 can match
  // only at the beginning, so the result 0 means "starts with" and the reason after the path stays
  // open.
  EXPECT_EQ(error_of(root).rfind("cannot load schematic " + fs::canonical(dir_.path() / "child.kicad_sch").string(), 0),
            0u);
}

TEST(SyncNetlist, PartsTheirPathsPadsAndUnassignedSymbols) {
  // The parts cover three shapes of path and footprint. Sheet path and symbol stamp are joined
  // with single slashes: "/A/B/" and "/abc/" give "/A/B/abc", and "/" with a bare stamp gives
  // "/stamp". Footprint names are trimmed, so C1 loses its spaces and R2, left with nothing, goes
  // to the unassigned parts.
  const std::string text = sync::netlist_text(
      {NetComp{"R1", "10k", "Resistor_SMD:R_0603", "/", kU1, "http://r", true},
       NetComp{"R2", "1k", " \t", "/" + kSheetA + "/", "55555555-0000-4000-8000-000000000002"},
       NetComp{"C1", "100n", "  Capacitor_SMD:C_0603  ", "/" + kSheetA + "/" + kSheetB + "/", "/abc/"}},
      {{"GND", {{"R1", "2"}, {"R2", "1"}, {"C1", "2"}}}, {"VCC", {{"R1", "1"}}}});
  auto parsed = footprint::parse_sync_netlist(text);
  ASSERT_TRUE(parsed) << parsed.error().describe(": ");
  ASSERT_EQ(parsed->components.size(), 2u);
  const auto& r1 = parsed->components[0];
  EXPECT_EQ(r1.symbol_path, "/" + kU1);
  EXPECT_EQ(r1.datasheet, "http://r");
  EXPECT_TRUE(r1.dnp);
  // The netlist lists pads under nets, and the reader turns that around for each part: GND
  // contributes pad 2 and VCC pad 1.
  EXPECT_EQ(r1.pad_nets, (footprint::PadNets{{"1", "VCC"}, {"2", "GND"}}));
  const auto& c1 = parsed->components[1];
  EXPECT_EQ(c1.footprint_id, "Capacitor_SMD:C_0603");
  EXPECT_EQ(c1.symbol_path, "/" + kSheetA + "/" + kSheetB + "/abc");
  EXPECT_FALSE(c1.dnp);
  ASSERT_EQ(parsed->unassigned.size(), 1u) << "a white-space footprint is no footprint";
  const std::string hole = sync::netlist_text({NetComp{"H1", "MountingHole", "MountingHole:M3", "/", kU1}},
                                              {{"unconnected-(H1-1-Pad)", {{"H1", ""}}}});
  auto holes = footprint::parse_sync_netlist(hole);
  ASSERT_TRUE(holes) << holes.error().describe(": ");
  EXPECT_TRUE(holes->components.at(0).pad_nets.empty()) << "a pad without a number takes no net";
  EXPECT_EQ(parsed->unassigned[0].reference, "R2");
  EXPECT_EQ(parsed->unassigned[0].symbol_path, "/" + kSheetA + "/55555555-0000-4000-8000-000000000002");
  // The symbol's library name is not set in this test; it comes from the support code that writes
  // the netlist. Changing it there changes this expectation.
  EXPECT_EQ(parsed->unassigned[0].lib_id, "Device:R");
}

// "~", KiCad 9's mark of an empty field, reaches the footprint empty, as
// KiCad 9's update leaves it; KiCad 10 writes an older file's mark as a field
// with no text at all, and keeps a "~" of its own files as the text.
TEST(SyncNetlist, AnEmptyFieldMarkIsEmptyUpToKicad9) {
  // The tool name is the one thing that varies between the runs, so a difference in the fields can
  // come from nothing else.
  auto netlist = [](const std::string& tool) {
    return "(export (version \"E\")\n  (design (source \"x.kicad_sch\") (tool \"" + tool + "\"))\n  (components\n"
           "    (comp (ref \"R1\")\n      (value \"10k\")\n      (footprint \"L:R\")\n"
           "      (fields\n        (field (name \"Footprint\") \"L:R\")\n        (field (name \"Datasheet\") \"~\")\n"
           "        (field (name \"Description\") \"Resistor\")\n        (field (name \"Tolerance\") \"~\")\n"
           "        (field\n          (name \"Power\"))\n        (field (name \"MPN\") \"RC0402\"))\n"
           "      (sheetpath (names \"/\") (tstamps \"/\"))\n      (tstamps \"" + kU1 + "\")))\n"
           "  (nets))\n";
  };
  // The major version must be compared as a number: as text, "10" sorts before "9" and the last
  // case would be treated as an old file. The suffixes after the version must not disturb the
  // reading either.
  for (const auto& [tool, mark] : std::vector<std::pair<std::string, std::string>>{
           {"Eeschema 9.0.8+1", ""}, {"Eeschema 8.0.4", ""}, {"Eeschema 10.0.7+dfsg-1", "~"}}) {
    auto parsed = footprint::parse_sync_netlist(netlist(tool));
    ASSERT_TRUE(parsed) << parsed.error().describe(": ");
    ASSERT_EQ(parsed->components.size(), 1u);
    const auto& r1 = parsed->components[0];
    EXPECT_EQ(r1.datasheet, mark) << tool;
    EXPECT_EQ(r1.description, "Resistor") << tool;
    // Footprint, Datasheet and Description have members of their own and are not repeated among
    // the fields. Power has no text at all and is empty under each version, unlike the "~" of
    // Tolerance, which depends on it.
    EXPECT_EQ(r1.fields, (footprint::SymbolFields{{"Tolerance", mark}, {"Power", ""}, {"MPN", "RC0402"}})) << tool;
  }
}

TEST(SyncNetlist, InconsistentNetlistsAreRefused) {
  const NetComp r1{"R1", "10k", "L:R", "/", kU1};
  // Value and stamp differ from r1 and just the reference is the same, so the reference alone
  // decides what counts as a duplicate.
  const NetComp r1_again{"R1", "1k", "L:R", "/", "66666666-0000-4000-8000-000000000001"};
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {sync::netlist_text({r1}, {{"A", {{"R1", "1"}}}, {"B", {{"R1", "1"}}}}), "component R1 pad 1 appears in more than one net"},
      {sync::netlist_text({r1}, {{"A", {{"R1", "1"}, {"R1", "1"}}}}), "component R1 pad 1 appears in more than one net"},
      {sync::netlist_text({r1}, {{"A", {{"U9", "1"}}}}), "net A refers to unknown component U9"},
      {sync::netlist_text({r1, r1_again}, {}), "KiCad netlist contains duplicate component reference R1"},
      {sync::netlist_text({}, {}), "KiCad netlist contains zero components"},
      {"(export (version \"E\"))", "KiCad netlist has no components section"},
      {"(export (components (comp (ref \"R1\") (value \"1\") (tstamps \"x\"))))",
       "KiCad netlist component has no sheet timestamp"},
      {"(export (components (comp (value \"1\"))))", "KiCad netlist node is missing ref"},
      {"(export (components", "invalid KiCad netlist S-expression"},
  };
  // Repeating a pad within one net is refused with the same message as placing it in two nets. An
  // empty components section and a missing one are told apart.
  for (const auto& c : cases) {
    auto parsed = footprint::parse_sync_netlist(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.error) << c.text;
  }
  // A missing nets section is accepted, unlike a missing components section: parts without
  // connections are still parts, with no pad nets.
  auto no_nets = footprint::parse_sync_netlist(
      "(export (components (comp (ref \"R1\") (value \"1\") (footprint \"L:R\") "
      "(sheetpath (tstamps \"/\")) (tstamps \"u\"))))");
  ASSERT_TRUE(no_nets);
  EXPECT_TRUE(no_nets->components.at(0).pad_nets.empty());
}

class Flags : public Inputs {
 protected:
  // Parts R1 (root), R2 and R3 (in sheet A), and symbol-less U1.
  footprint::SyncNetlist netlist() {
    // R1 starts out with its dnp property set, so a test can see the schematic's flag override it.
    // U1 has an empty footprint and therefore lands among the unassigned parts instead of the
    // components.
    auto parsed = footprint::parse_sync_netlist(sync::netlist_text(
        {NetComp{"R1", "1", "L:R", "/", uuid(1), "", true}, NetComp{"R2", "2", "L:R", "/" + kSheetA + "/", uuid(2)},
         NetComp{"R3", "3", "L:R", "/" + kSheetA + "/", uuid(3)}, NetComp{"U1", "x", "", "/", uuid(4)}},
        {}));
    EXPECT_TRUE(parsed);
    return *parsed;
  }
  // The prefix ends in eleven zeros, so n must be a single digit to complete the last group of
  // twelve.
  static std::string uuid(int n) { return "77777777-0000-4000-8000-00000000000" + std::to_string(n); }
  // The symbols are written into the root file, even those of sheet A; the instance path given
  // with each symbol says where it belongs. The netlist is changed in place, so a test needs a
  // fresh one for each call.
  Status read(std::vector<Placed> root_symbols, footprint::SyncNetlist& n) {
    std::vector<std::string> items;
    for (const auto& p : root_symbols) items.push_back(sync::placed_symbol(p));
    const fs::path root = write("proj.kicad_sch", sync::sheet_file(kRoot, items));
    return footprint::read_schematic_symbol_instances({root}, n);
  }
};

TEST_F(Flags, BomAndBoardFlagsDropSkipAndSetDnp) {
  // The flags after the paths are, in order, in the BOM, on the board and DNP. R3 is not on the
  // board and must leave the components; U1 is merely out of the BOM and must stay where it was.
  footprint::SyncNetlist n = netlist();
  // R1's instance path "/" stands for the root sheet; R2's real path starts
  // with the root UUID, which the netlist leaves out, so only its reference
  // links it.
  auto ok = read({Placed{"R1", uuid(1), {"/"}, "yes", "yes", "no"},
                  Placed{"R2", uuid(2), {"/" + kRoot + "/" + kSheetA}, "yes", "yes", "yes"},
                  Placed{"R3", uuid(3), {"/" + kRoot + "/" + kSheetA}, "yes", "no"},
                  Placed{"U1", uuid(4), {"/"}, "no", "yes"}},
                 n);
  ASSERT_TRUE(ok) << ok.error().describe(": ");
  ASSERT_EQ(n.components.size(), 2u);
  EXPECT_EQ(n.components[0].reference, "R1");
  EXPECT_FALSE(n.components[0].dnp) << "the symbol's own flag replaces the netlist's dnp property";
  EXPECT_EQ(n.components[1].reference, "R2");
  EXPECT_TRUE(n.components[1].dnp) << "matched through the reference fallback";
  ASSERT_EQ(n.skipped.size(), 1u);
  EXPECT_EQ(n.skipped[0].reference, "R3");
  // The path of a skipped part is the symbol's own and begins with the root uuid. The netlist's
  // path for R3 starts at the sheet, so the two cannot be compared as they are.
  EXPECT_EQ(n.skipped[0].symbol_path, "/" + kRoot + "/" + kSheetA + "/" + uuid(3));
  ASSERT_EQ(n.unassigned.size(), 1u) << "a part left out of the BOM is still on the board";
  EXPECT_EQ(n.unassigned[0].reference, "U1");
}

// KiCad's update places a part the BOM leaves out (a mounting hole, a logo)
// and marks its footprint so; on_board no alone sets a part aside.
TEST_F(Flags, APartLeftOutOfTheBomIsPlacedExcludedFromIt) {
  footprint::SyncNetlist n = netlist();
  auto ok = read({Placed{"R1", uuid(1), {"/"}, "no", "yes", "no"},
                  Placed{"R2", uuid(2), {"/" + kRoot + "/" + kSheetA}, "yes", "yes", "no"},
                  Placed{"R3", uuid(3), {"/" + kRoot + "/" + kSheetA}, "no", "no"}},
                 n);
  ASSERT_TRUE(ok) << ok.error().describe(": ");
  // R3 is out of both the BOM and the board, and the board flag decides: it is set aside. R1 is
  // out of the BOM alone and stays, carrying the mark.
  ASSERT_EQ(n.components.size(), 2u);
  EXPECT_EQ(n.components[0].reference, "R1");
  EXPECT_TRUE(n.components[0].exclude_from_bom);
  EXPECT_FALSE(n.components[1].exclude_from_bom);
  ASSERT_EQ(n.skipped.size(), 1u);
  EXPECT_EQ(n.skipped[0].reference, "R3");
}

// A sheet file shared with another project keeps that project's instances
// under its own root: they are not this design's parts, whatever their flags.
TEST_F(Flags, AnotherProjectsInstancesAreNotThisDesigns) {
  footprint::SyncNetlist n = netlist();
  // This root differs from kRoot, which is what marks the instances as foreign. The foreign R1 has
  // opposite flags, so counting it would clash with this design's R1 and be refused as
  // inconsistent units.
  const std::string other_root = "/66666666-0000-4000-8000-000000000006";
  auto ok = read({Placed{"R1", uuid(1), {"/"}, "yes", "yes", "no"},
                  Placed{"R1", "99999999-0000-4000-8000-000000000001", {other_root}, "no", "no", "yes"},
                  Placed{"R?", "99999999-0000-4000-8000-000000000002", {other_root + "/abc"}, "no", "no"}},
                 n);
  ASSERT_TRUE(ok) << ok.error().describe(": ");
  ASSERT_FALSE(n.components.empty());
  EXPECT_EQ(n.components[0].reference, "R1");
  EXPECT_FALSE(n.components[0].exclude_from_bom);
  EXPECT_TRUE(n.skipped.empty());
}

TEST_F(Flags, RootInstancePathTakesTheRootUuidAndUnitsMustAgree) {
  footprint::SyncNetlist n = netlist();
  // R9 is in no netlist part, so its path must be built from the symbol alone: the instance path
  // "/" is replaced by the root's uuid, and the symbol's own uuid follows.
  ASSERT_TRUE(read({Placed{"R9", "88888888-0000-4000-8000-000000000009", {"/"}, "yes", "no"}}, n));
  ASSERT_EQ(n.skipped.size(), 1u) << "a skipped symbol without a netlist part is still recorded";
  EXPECT_EQ(n.skipped[0].symbol_path, "/" + kRoot + "/88888888-0000-4000-8000-000000000009");

  footprint::SyncNetlist m = netlist();
  // Two symbols with one reference are taken as units of the same part. They differ in DNP alone,
  // and that is enough to refuse, since one footprint cannot carry both answers.
  auto mixed = read({Placed{"R1", uuid(1), {"/"}, "yes", "yes", "no"},
                     Placed{"R1", "99999999-0000-4000-8000-000000000001", {"/"}, "yes", "yes", "yes"}},
                    m);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(), "multi-unit reference R1 has inconsistent board/BOM/DNP flags");
}

}  // namespace
}  // namespace tolvane::core::test
