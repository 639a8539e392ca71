// The Freerouting session reader and the import plan, against a manifest
// exported from the manifest fixture board (two footprints, three nets, one
// locked via) and hand-written sessions.
#include <gtest/gtest.h>

#include <filesystem>

#include "../support/test_support.hpp"
#include "tolvane_core/routing/dsn/routing_export.hpp"
#include "tolvane_core/routing/dsn/routing_manifest.hpp"
#include "tolvane_core/routing/ses/ses_plan.hpp"
#include "tolvane_sexp/digest.hpp"

namespace tolvane::core::routing {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(TOLVANE_TEST_FIXTURES) / "specctra";

// Replaces the first match only. "(resolution um 10)" occurs twice in the session, so the cases
// that edit it include the start of the following line to choose between placement and routes. A
// missing pattern is recorded as a failure and the text is returned unedited.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A session of the fixture board: both components where the manifest has
// them, the first via padstack, and one wire and one via on GND.
const std::string kSession = R"((session s1
  (base_design board)
  (placement
    (resolution um 10)
    (component tolvane_image_J1
      (place J1 200000 -100000 front 0)
    )
    (component tolvane_image_U1
      (place U1 100000 -80000 front 90)
    )
  )
  (was_is)
  (routes
    (resolution um 10)
    (parser
      (host_cad "KiCad's Pcbnew")
      (host_version "9.0")
    )
    (library_out
      (padstack tolvane_via_0001
        (shape (circle F.Cu 6000 0 0))
        (shape (circle B.Cu 6000 0 0))
        (attach off)
      )
    )
    (network_out
      (net GND
        (wire (path F.Cu 2000 200000 -100000 220000 -100000))
        (via tolvane_via_0001 220000 -100000)
      )
    )
  )
))";

// Has to repeat the net list of kSession exactly, indentation included, because with_nets finds it
// by plain text search.
const std::string kGndNet = R"((net GND
        (wire (path F.Cu 2000 200000 -100000 220000 -100000))
        (via tolvane_via_0001 220000 -100000)
      ))";

// The session with the GND net's list replaced by `nets`.
std::string with_nets(std::string_view nets) { return replaced(kSession, kGndNet, nets); }

// Board text, manifest text and the board file start out in agreement. Tests then edit the
// members, and the plan helpers pass the edited texts on, so a test can break one side while the
// other stays as exported. GoogleTest builds a new fixture for each test, so edits do not carry
// over.
class SesFixture : public ::testing::Test {
 protected:
  SesFixture() {
    // The plan canonicalizes the board path, which fails for a file that is not there. The content
    // to check is passed separately as text, so later edits to board_text need not be written
    // back.
    tolvane::test::write_text(board_path, board_text);
    manifest_text = export_manifest(board_text);
  }

  // The first number is the track width in millimetres, the third the via size and the fourth the
  // drill. The board minimum is in micrometres: 200 is 0.2 mm. It lifts the 0.15 mm of GND and VCC
  // to 0.2 mm, while +3V3 keeps its own 0.3 mm.
  std::string export_manifest(const std::string& text) {
    routing::NetRulesByNet rules;
    rules.emplace("+3V3", NetRules{0.3, 0.2, 0.8, 0.4, "Power"});
    rules.emplace("GND", NetRules{0.15, 0.2, 0.6, 0.3, "Default"});
    rules.emplace("VCC", NetRules{0.15, 0.2, 0.6, 0.3, "Default"});
    auto exported = routing::build_routing_model(board_path.string(), text, rules,
                                                 BoardMinTrackWidth{(dir / "board.kicad_pro").string(), 200});
    EXPECT_TRUE(exported) << exported.error().describe();
    return exported ? exported->manifest_json : std::string();
  }

  // Parsed from manifest_text on each call, so a test's edits are seen. Unknown keys are refused
  // here, as in the plan.
  routing::Manifest manifest() const {
    auto m = routing::parse_manifest(manifest_text, sexp::UnknownKeys::Refuse);
    EXPECT_TRUE(m) << m.error().describe();
    return *m;
  }

  // Goes straight to the reader and skips the plan's checks of revision, board path and locked
  // routing. A failure seen through it is thus about the session.
  Result<SesSession> read(const std::string& ses) const { return read_ses_session(ses, board_path, manifest()); }
  // Success gets a marker string of its own, so accepted and refused inputs can be compared in the
  // same way.
  std::string read_error(const std::string& ses) const {
    auto r = read(ses);
    return r ? "<no error>" : r.error().describe();
  }
  Result<SesImportPlan> plan(const std::string& ses = kSession) const {
    return parse_ses_plan(board_path, board_text, manifest_text, ses);
  }
  std::string plan_error(const std::string& ses = kSession) const {
    auto r = plan(ses);
    return r ? "<no error>" : r.error().describe();
  }

  // Declared first because board_path is built from it and members are initialized in the order of
  // declaration.
  tolvane::test::TempDir dir{"ses-plan"};
  fs::path board_path = dir / "board.kicad_pcb";
  std::string board_text = tolvane::test::read_text(kFixtures / "manifest_board.kicad_pcb");
  std::string manifest_text;
};

// ---- the reader ----

TEST_F(SesFixture, ReadsWiresAndViasIntoTheBoardFrame) {
  // Ten steps make a micrometre: 200000 steps are 20000 micrometres or 20 mm, and the width of
  // 2000 is 0.2 mm. The session's y of -100000 becomes +10 mm, since y points down on the board.
  auto s = read(kSession);
  ASSERT_TRUE(s) << s.error().describe();
  EXPECT_EQ(s->session_id, "s1");
  ASSERT_EQ(s->routes.tracks.size(), 1u);
  const SesTrackRow& t = s->routes.tracks[0];
  EXPECT_EQ(t.net_name, "GND");
  EXPECT_EQ(t.layer, "F.Cu");
  EXPECT_DOUBLE_EQ(t.width_mm, 0.2);
  EXPECT_DOUBLE_EQ(t.x1_mm, 20.0);
  EXPECT_DOUBLE_EQ(t.y1_mm, 10.0);
  EXPECT_DOUBLE_EQ(t.x2_mm, 22.0);
  ASSERT_EQ(s->routes.vias.size(), 1u);
  const SesViaRow& v = s->routes.vias[0];
  EXPECT_EQ(v.padstack_name, "tolvane_via_0001");
  // The session's padstack gives circles of 6000 steps, which is the 0.6 mm size, and no hole. The
  // drill therefore has to come from the manifest.
  EXPECT_DOUBLE_EQ(v.drill_mm, 0.3);
  EXPECT_DOUBLE_EQ(v.size_mm, 0.6);
  EXPECT_DOUBLE_EQ(v.y_mm, 10.0);
  EXPECT_EQ(v.net_name, "GND");
  EXPECT_DOUBLE_EQ(v.x_mm, 22.0);
}

TEST_F(SesFixture, RouteCoordinatesNeedNotBeWholeMicrometresAndYIsNegated) {
  // 1005 steps are 100.5 micrometres, or 0.1005 mm, and must not be rounded. The positive y of
  // 20000 becomes -2 mm.
  auto s = read(with_nets("(net GND (wire (path F.Cu 2000 1005 20000 3000 20000)))"));
  ASSERT_TRUE(s) << s.error().describe();
  ASSERT_EQ(s->routes.tracks.size(), 1u);
  EXPECT_DOUBLE_EQ(s->routes.tracks[0].x1_mm, 0.1005);
  EXPECT_DOUBLE_EQ(s->routes.tracks[0].y1_mm, -2.0);
}

// The session writes a place in its own steps, a tenth of a micrometre: a
// component the DSN placed to the nanometre comes back within half a step,
// and one a step away has moved.
TEST_F(SesFixture, APlaceIsTheManifestsWithinHalfASessionStep) {
  // 200000.4 and 199999.6 are 0.4 of a step away and pass; 200001 is a full step away and does
  // not.
  for (const auto& [place, read_as] : std::vector<std::pair<const char*, const char*>>{
           {"(place J1 200000.4", "<no error>"},
           {"(place J1 199999.6", "<no error>"},
           {"(place J1 200001", "SES changes placement of component 'J1'"}}) {
    EXPECT_EQ(read_error(replaced(kSession, "(place J1 200000", place)), read_as) << place;
  }
}

TEST_F(SesFixture, DesignMayBeNamedAfterTheSession) {
  // The accepted names are the board file's name without its extension and the session's own id.
  EXPECT_EQ(read_error(replaced(kSession, "(base_design board)", "(base_design s1)")), "<no error>");
  EXPECT_EQ(read_error(replaced(kSession, "(base_design board)", "(base_design other)")),
            "SES base_design 'other' matches neither board 'board' nor session 's1'");
}

struct Refusal {
  const char* from;
  const char* to;
  const char* message;
};

// Takes WithParamInterface beside SesFixture and not TestWithParam, because SesFixture is already
// a test class and TestWithParam would bring in a second Test base.
class SesRefusals : public SesFixture, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SesRefusals, NamesWhatIsWrong) {
  EXPECT_EQ(read_error(replaced(kSession, GetParam().from, GetParam().to)), GetParam().message);
}

// Each row is one edit of the good session with the full message it must give. J1 at 200010 is ten
// steps off, well past the half step allowed. 450.5 degrees is 90.5 after a full turn, so it
// differs from 90 even when angles wrap. A circle of 6010 steps is 601 micrometres against the
// manifest's 600. The was_is list must be present once and empty. Renaming the padstack to
// tolvane_pad_0002 picks one that the manifest knows, but not as a usable via.
INSTANTIATE_TEST_SUITE_P(
    Session, SesRefusals,
    ::testing::Values(
        Refusal{"(was_is)", "(was_is word)", "unexpected SES value inside 'was_is'"},
        Refusal{"(was_is)", "(was_is (pins a b))", "unsupported SES field 'pins' inside 'was_is'"},
        Refusal{"(was_is)", "", "SES 'session' must contain exactly one 'was_is', got 0"},
        Refusal{"(resolution um 10)\n    (component", "(resolution mil 10)\n    (component",
                "only SES resolution unit 'um' is supported"},
        Refusal{"(resolution um 10)\n    (parser", "(resolution um 2.5)\n    (parser",
                "SES resolution must be a positive integer"},
        Refusal{"(resolution um 10)\n    (parser", "(resolution um 0)\n    (parser",
                "SES resolution must be a positive integer"},
        Refusal{"(place J1 200000", "(place J1 200010", "SES changes placement of component 'J1'"},
        Refusal{"front 90", "front 450.5", "SES changes placement of component 'U1'"},
        Refusal{"(component tolvane_image_U1", "(component tolvane_image_X", "SES image for 'U1' changed from 'tolvane_image_U1' to 'tolvane_image_X'"},
        Refusal{"(place U1 100000 -80000 front 90)", "", "SES placement omits component(s): U1"},
        Refusal{"(shape (circle B.Cu 6000 0 0))", "(shape (circle B.Cu 6010 0 0))",
                "SES via padstack 'tolvane_via_0001' geometry differs from the manifest"},
        Refusal{"(shape (circle B.Cu 6000 0 0))", "",
                "SES via padstack 'tolvane_via_0001' does not cover every expected copper layer"},
        Refusal{"(attach off)", "(attach on)", "SES via padstack 'tolvane_via_0001' has unsupported attach mode"},
        Refusal{"(padstack tolvane_via_0001", "(padstack tolvane_pad_0002",
                "manifest via padstack 'tolvane_pad_0002' is not a supported round through via"},
        Refusal{"(net GND\n", "(net NOPE\n", "SES route refers to unknown net 'NOPE'"},
        Refusal{"(path F.Cu", "(path In1.Cu", "SES path uses unknown layer 'In1.Cu'"},
        Refusal{"(via tolvane_via_0001 220000 -100000)", "(via tolvane_via_0001 220000 -100000 (type fixed))",
                "SES via has unsupported type"},
        Refusal{"(via tolvane_via_0001 220000 -100000)", "(via tolvane_via_9 220000 -100000)",
                "SES via uses unknown padstack 'tolvane_via_9'"},
        Refusal{"(session s1", "(pcb s1", "expected (session ...), got Some(\"pcb\")"},
        Refusal{"(host_version \"9.0\")", "(host_version)", "SES 'host_version' expects 1 direct value(s), got 0"}));

TEST_F(SesFixture, RootWithoutAHeadWord) {
  // A bare word has no head to report, and neither does a text with two lists at the top level,
  // hence None in both messages. The unclosed list fails earlier, in the parser.
  EXPECT_EQ(read_error("session"), "expected (session ...), got None");
  EXPECT_EQ(read_error(kSession + "\n(more)"), "expected (session ...), got None");
  EXPECT_TRUE(read_error("(session s1").starts_with("parse Specctra SES: ")) << read_error("(session s1");
}

TEST_F(SesFixture, PathsNeedCompletePointPairs) {
  const char* msg = "SES path for net 'GND' does not contain complete point pairs";
  // One point makes no segment. The next case has a point and a half, and the last has two equal
  // points, which gets a message of its own.
  EXPECT_EQ(read_error(with_nets("(net GND (wire (path F.Cu 2000 1 2)))")), msg);
  EXPECT_EQ(read_error(with_nets("(net GND (wire (path F.Cu 2000 1 2 3)))")), msg);
  EXPECT_EQ(read_error(with_nets("(net GND (wire (path F.Cu 2000 1 2 1 2)))")),
            "SES path for net 'GND' contains a zero-length segment");
}

TEST_F(SesFixture, ARepeatedSegmentIsDroppedAndCountedButNeverShared) {
  // The path runs 1 mm out and back. The way back is the same segment with its ends swapped, so it
  // is dropped and counted. The expectation below has the same reversed pair split over two nets,
  // where dropping one would hide a short, so it is an error.
  auto s = read(with_nets("(net GND (wire (path F.Cu 2000 0 0 10000 0 0 0)))"));
  ASSERT_TRUE(s) << s.error().describe();
  EXPECT_EQ(s->routes.tracks.size(), 1u);
  EXPECT_EQ(s->routes.repeated_segments_skipped, 1u);
  EXPECT_EQ(read_error(with_nets("(net GND (wire (path F.Cu 2000 0 0 10000 0))) "
                                 "(net VCC (wire (path F.Cu 2000 10000 0 0 0)))")),
            "SES puts one segment on both net 'GND' and net 'VCC'");
}

TEST_F(SesFixture, WidthsAreHeldToTheNetsFloorWithinAMillionthOfAMicrometre) {
  // The floor is 2000 steps. 1999.999999 falls short by a millionth of a step, a ten-millionth of
  // a micrometre, and passes. 1999.9999 falls short by a hundred-thousandth of a micrometre and is
  // refused, though both widths print as 0.2000 mm.
  EXPECT_EQ(read_error(with_nets("(net GND (wire (path F.Cu 1999.999999 0 0 10000 0)))")), "<no error>");
  EXPECT_EQ(read_error(with_nets("(net GND (wire (path F.Cu 1999.9999 0 0 10000 0)))")),
            "SES path on net 'GND' layer F.Cu is 0.2000 mm wide, narrower than the board's 0.2000 mm minimum "
            "track width (KiCad netclass 'Default' asks for 0.1500 mm), set in " +
                (dir / "board.kicad_pro").string() +
                " (Freerouting narrows wires through fanout or automatic neckdown)");
  // Here the netclass width of 0.3 mm is above the board minimum, so it sets the floor, and the
  // message names the class without pointing to the project file.
  EXPECT_EQ(read_error(with_nets("(net +3V3 (wire (qarc B.Cu 2500 10000 0 0 10000 0 0)))")),
            "SES qarc on net '+3V3' layer B.Cu is 0.2500 mm wide, narrower than the 0.3000 mm track width of KiCad "
            "netclass 'Power' (Freerouting narrows wires through fanout or automatic neckdown)");
}

TEST_F(SesFixture, QuarterArcsGetTheirMidpoint) {
  // After the width come start, end and centre. With the centre at the origin and a radius of
  // 10000 steps, or 1 mm, the midpoint lies at 45 degrees: the root of 0.5 on both axes, with y
  // negated for the board.
  auto s = read(with_nets("(net GND (wire (qarc F.Cu 2000 10000 0 0 10000 0 0)))"));
  ASSERT_TRUE(s) << s.error().describe();
  ASSERT_EQ(s->routes.arcs.size(), 1u);
  const SesArcRow& a = s->routes.arcs[0];
  EXPECT_DOUBLE_EQ(a.start_x_mm, 1.0);
  EXPECT_NEAR(a.mid_x_mm, std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(a.mid_y_mm, -std::sqrt(0.5), 1e-12);
  EXPECT_DOUBLE_EQ(a.end_y_mm, -1.0);
  const char* bad = "SES qarc for net 'GND' is not a finite quarter-circle";
  // Three ways to miss a quarter circle: radii of 10000 and 10100, a half turn from 10000 to
  // -10000, and a radius of zero.
  EXPECT_EQ(read_error(with_nets("(net GND (wire (qarc F.Cu 2000 10000 0 0 10100 0 0)))")), bad);
  EXPECT_EQ(read_error(with_nets("(net GND (wire (qarc F.Cu 2000 10000 0 -10000 0 0 0)))")), bad);
  EXPECT_EQ(read_error(with_nets("(net GND (wire (qarc F.Cu 2000 0 0 0 0 0 0)))")), bad);
  EXPECT_EQ(read_error(with_nets("(net GND (wire (qarc In1.Cu 2000 10000 0 0 10000 0 0)))")),
            "SES qarc uses unknown layer 'In1.Cu'");
  // A repeated arc is an error, whereas a repeated straight segment on the same net is dropped and
  // counted.
  EXPECT_EQ(read_error(with_nets("(net GND (wire (qarc F.Cu 2000 10000 0 0 10000 0 0)) "
                                 "(wire (qarc F.Cu 2000 10000 0 0 10000 0 0)))")),
            "SES repeats an arc on net 'GND'");
}

TEST_F(SesFixture, ViasKeepToTheirNet) {
  // A via may name its net again, but the name has to agree with the list around it. The type
  // protect is accepted, while fixed is among the refusals above.
  EXPECT_EQ(read_error(with_nets("(net VCC (via tolvane_via_0001 0 0 (net GND)))")),
            "SES via net does not match enclosing net 'VCC'");
  EXPECT_EQ(read_error(with_nets("(net VCC (via tolvane_via_0001 0 0 (net VCC) (type protect)))")), "<no error>");
  EXPECT_EQ(read_error(with_nets("(net VCC (via tolvane_via_0001 0 0) (via tolvane_via_0001 0 0))")),
            "SES repeats a via on net 'VCC'");
  // Two nets at one point pass the reader: vias are compared for repeats within a net only, unlike
  // segments.
  EXPECT_EQ(read_error(with_nets("(net VCC (via tolvane_via_0001 0 0)) (net GND (via tolvane_via_0001 0 0))")),
            "<no error>");
}

TEST_F(SesFixture, ASessionWithNothingRoutedIsRefused) {
  EXPECT_EQ(read_error(with_nets("")), "SES contains no route primitives");
}

// ---- the plan ----

TEST_F(SesFixture, PlansTheSessionWithTheWidthRulesOfEachNetclass) {
  // The locked via counted here is the one on the board, separate from the single via the session
  // brings. Three nets give two width rows, one per netclass: GND and VCC share Default, whose
  // 0.15 mm is raised to the board's 0.2 mm.
  auto p = plan();
  ASSERT_TRUE(p) << p.error().describe();
  EXPECT_EQ(p->source_sha256, sexp::sha256_hex(board_text));
  EXPECT_EQ(p->board_path, board_path.string());
  EXPECT_EQ(p->session_id, "s1");
  EXPECT_EQ(p->tracks.size(), 1u);
  EXPECT_EQ(p->vias.size(), 1u);
  EXPECT_EQ(p->locked_track_count, 0u);
  EXPECT_EQ(p->locked_via_count, 1u);
  ASSERT_EQ(p->width_rows.size(), 2u);
  EXPECT_EQ(p->width_rows[0].kicad_netclass, "Default");
  EXPECT_DOUBLE_EQ(p->width_rows[0].class_width_mm, 0.15);
  EXPECT_DOUBLE_EQ(p->width_rows[0].board_minimum_mm, 0.2);
  EXPECT_DOUBLE_EQ(p->width_rows[0].minimum_width_mm, 0.2);
  EXPECT_EQ(p->width_rows[0].net_count, 2u);
  EXPECT_EQ(p->width_rows[1].kicad_netclass, "Power");
  EXPECT_EQ(p->width_rows[1].net_count, 1u);
}

TEST_F(SesFixture, TheSchemaVersionIsCheckedBeforeAnythingElse) {
  // Four things are wrong at once: the schema, the resolution, the board text and the session.
  // Only the message about the schema may come out, so moving that check behind another one fails
  // this test.
  manifest_text = replaced(manifest_text, "\"schema_version\": 2", "\"schema_version\": 1");
  manifest_text = replaced(manifest_text, "\"resolution\": 10", "\"resolution\": 100");
  board_text = "(kicad_pcb (arc))";
  EXPECT_EQ(plan_error("(pcb)"), "unsupported Specctra manifest schema 1");
}

TEST_F(SesFixture, OnlyTheManifestsOwnCoordinateSystem) {
  manifest_text = replaced(manifest_text, "\"resolution\": 10", "\"resolution\": 100");
  EXPECT_EQ(plan_error(), "unsupported manifest coordinate system: um resolution 100");
}

TEST_F(SesFixture, TheBoardKeepsOnlyItsLockedRouting) {
  const std::string locked_via = "(locked yes)\n\t\t(net 2)";
  // Kept aside because each case edits the member that the plan reads and has to start from the
  // unedited board.
  const std::string original = board_text;
  // This edit also changes the board's hash, yet the message is about the lock. The routing checks
  // therefore have to run before the revision is compared.
  board_text = replaced(original, locked_via, "(locked no)\n\t\t(net 2)");
  EXPECT_EQ(plan_error(), "live board contains an existing via that is not locked");
  // Left open on purpose: each case adds its own locked entry, or none, then the net and the
  // closing bracket. A segment without a locked entry counts as unlocked.
  const std::string segment = "\t(segment\n\t\t(start 1 1)\n\t\t(end 2 1)\n\t\t(width 0.2)\n\t\t(layer \"F.Cu\")\n\t\t";
  board_text = replaced(original, "\t(via\n", segment + "(locked no)\n\t\t(net 2)\n\t)\n\t(via\n");
  EXPECT_EQ(plan_error(), "live board contains an existing track segment that is not locked");
  board_text = replaced(original, "\t(via\n", segment + "(net 2)\n\t)\n\t(via\n");
  EXPECT_EQ(plan_error(), "live board contains an existing track segment that is not locked");
  // A locked segment is allowed as such, but the manifest was exported without it, so the two
  // inventories differ.
  board_text = replaced(original, "\t(via\n", segment + "(locked yes)\n\t\t(net 2)\n\t)\n\t(via\n");
  EXPECT_EQ(plan_error(), "manifest locked-routing inventory does not match the live board snapshot");
  board_text = original;
  // The same mismatch from the other side, with the board restored and the manifest edited.
  manifest_text = replaced(manifest_text, "\"existing_routing\": true", "\"existing_routing\": false");
  EXPECT_EQ(plan_error(), "manifest locked-routing inventory does not match the live board snapshot");
}

TEST_F(SesFixture, TheBoardIsNamedByItsCanonicalPath) {
  // The directory has to exist, because canonicalizing "sub/.." follows it on disk.
  fs::create_directories(dir / "sub");
  auto through_parent = parse_ses_plan(dir / "sub" / ".." / "board.kicad_pcb", board_text, manifest_text, kSession);
  EXPECT_TRUE(through_parent) << through_parent.error().describe();
  tolvane::test::TempDir other{"ses-copy"};
  // The copy has the same bytes and so the same hash; the path alone makes it a different board.
  tolvane::test::write_text(other / "board.kicad_pcb", board_text);
  auto copy = parse_ses_plan(other / "board.kicad_pcb", board_text, manifest_text, kSession);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().describe(), "manifest board '" + fs::canonical(board_path).string() +
                                         "' does not match requested board '" +
                                         fs::canonical(other / "board.kicad_pcb").string() + "'");
  // The board text is valid, so only the missing file can cause the error, which names the path as
  // it was given.
  auto missing = parse_ses_plan(dir / "gone.kicad_pcb", board_text, manifest_text, kSession);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().describe().starts_with("canonicalize " + (dir / "gone.kicad_pcb").string() + ": "))
      << missing.error().describe();
}

TEST_F(SesFixture, OneChangedCharacterChangesTheRevision) {
  // Taken before the edit, since this is the hash the manifest recorded at export.
  const std::string expected = sexp::sha256_hex(board_text);
  board_text = replaced(board_text, "(paper \"A4\")", "(paper \"A3\")");
  EXPECT_EQ(plan_error(), "live board revision does not match routing manifest (expected " + expected + ", got " +
                              sexp::sha256_hex(board_text) + ")");
}

TEST_F(SesFixture, TheManifestMustBeConsistent) {
  const std::string original = manifest_text;
  // Both layers now claim index 0. The pattern spans a line break and its indent, so it depends on
  // the manifest's printed layout. These cases leave the board alone, which keeps its revision and
  // locked routing matching.
  manifest_text = replaced(original, "\"dsn_name\": \"B.Cu\",\n      \"index\": 1", "\"dsn_name\": \"B.Cu\",\n      \"index\": 0");
  EXPECT_EQ(plan_error(), "manifest contains an invalid or duplicate layer mapping");
  // The first match is in a pin of U1, which now names a net that the manifest does not list.
  manifest_text = replaced(original, "\"net\": \"+3V3\"", "\"net\": \"+5V\"");
  EXPECT_EQ(plan_error(), "manifest contains invalid pin mapping for U1");
  manifest_text = replaced(original, "\"dsn_pin\": \"U1-1@1\"", "\"dsn_pin\": \"U1-1@0\"");
  EXPECT_EQ(plan_error(), "manifest contains invalid pin mapping for U1");
  manifest_text = replaced(original, "\"kicad_class_name\": \"Power\"", "\"kicad_class_name\": \"\"");
  EXPECT_EQ(plan_error(), "manifest net '+3V3' is incomplete");
  // An extra key is stopped while the manifest is being parsed, before its contents are judged,
  // hence the different prefix.
  manifest_text = replaced(original, "\"resolution\": 10,", "\"resolution\": 10, \"extra\": 1,");
  EXPECT_TRUE(plan_error().starts_with("parse Specctra reverse manifest: unknown field `extra`")) << plan_error();
}

TEST_F(SesFixture, TheSessionIsReadLast) {
  // The same message the reader gives when called directly: the plan passes it on without a
  // prefix, once its own checks have succeeded.
  EXPECT_EQ(plan_error(with_nets("")), "SES contains no route primitives");
}

}  // namespace
}  // namespace tolvane::core::routing
