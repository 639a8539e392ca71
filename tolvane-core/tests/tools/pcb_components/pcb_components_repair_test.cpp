// repair_corrupted_footprints against the KiCad stand-in: a project with its
// own footprint library, and footprints whose drawing shapes an old KiCad
// turned into anonymous layerless pads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../support/board_support.hpp"
#include "../../support/library_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "tolvane_core/board/board_session.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/digest.hpp"
#include "../../../src/tools/pcb_components/component_tools.hpp"

namespace tolvane::core::test {
namespace {

namespace bt = kiapi::board::types;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInState;
using ::testing::HasSubstr;

constexpr const char* kBeginCommit = "kiapi.common.commands.BeginCommit";
constexpr const char* kUpdateItems = "kiapi.common.commands.UpdateItems";

// Builds a real pad as the board holds it. Id, net and lock state belong to the board rather than
// the library, so the apply test checks that they survive a rebuild. An empty net leaves the net
// message unset.
bt::Pad board_pad(const std::string& number, const std::string& id, const std::string& net) {
  bt::Pad pad;
  pad.mutable_id()->set_value(id);
  pad.set_number(number);
  pad.set_type(static_cast<bt::PadType>(2));
  pad.set_locked(static_cast<kiapi::common::types::LockedState>(2));
  if (!net.empty()) pad.mutable_net()->set_name(net);
  pad.mutable_position()->set_x_nm(1'000'000);
  auto* stack = pad.mutable_pad_stack();
  stack->add_layers(static_cast<bt::BoardLayer>(3));
  return pad;
}

// What an old KiCad left of a drawing: no number, no net, no layers.
bt::Pad phantom_pad(const std::string& id) {
  // The id and position are all that is set. The id matters only for being absent afterwards: the
  // apply test expects the numbered pads' ids and no others.
  bt::Pad pad;
  pad.mutable_id()->set_value(id);
  pad.mutable_position()->set_x_nm(2'000'000);
  return pad;
}

// A plated hole without number or net, with layers and a drill of `drill_nm`.
bt::Pad tiny_drilled_pad(const std::string& id, std::int64_t drill_nm) {
  // The drill size is the only thing that varies, so callers can probe the limit between a phantom
  // and a real hole from both sides.
  bt::Pad pad;
  pad.mutable_id()->set_value(id);
  pad.set_type(static_cast<bt::PadType>(1));
  auto* stack = pad.mutable_pad_stack();
  stack->add_layers(static_cast<bt::BoardLayer>(3));
  stack->add_layers(static_cast<bt::BoardLayer>(34));
  stack->mutable_drill()->mutable_diameter()->set_x_nm(drill_nm);
  stack->mutable_drill()->mutable_diameter()->set_y_nm(drill_nm);
  return pad;
}

// Coordinates are in millimetres and stored as nanometres. The footprint id is derived from the
// reference, so two footprints with the same reference also share an id unless the caller
// overwrites it. Pads keep the order given and the 3D model comes last.
bt::FootprintInstance placed(const std::string& ref, const std::string& entry, double x, double y,
                             const std::vector<bt::Pad>& pads, int layer = 3) {
  bt::FootprintInstance fp;
  fp.mutable_id()->set_value("fp-" + ref);
  fp.mutable_reference_field()->mutable_text()->mutable_text()->set_text(ref);
  fp.mutable_value_field()->mutable_text()->mutable_text()->set_text("BC817");
  fp.mutable_position()->set_x_nm(ipc::mm_to_nm(x));
  fp.mutable_position()->set_y_nm(ipc::mm_to_nm(y));
  fp.set_layer(static_cast<bt::BoardLayer>(layer));
  auto* def = fp.mutable_definition();
  def->mutable_id()->set_library_nickname("Legacy");
  def->mutable_id()->set_entry_name(entry);
  // Definition items are generic Any messages, so each is packed under its type name; readers must
  // check that name before parsing.
  for (const auto& pad : pads) *def->add_items() = ipc::pack_any(pad, ipc::message_names::pad);
  bt::Footprint3DModel model;
  model.set_filename("sot.step");
  *def->add_items() = ipc::pack_any(model, ipc::message_names::model);
  return fp;
}

// Phantoms are interleaved with the numbered pads, so a repair has to pick them by content, not by
// position. Two phantoms match the two drawing shapes expected from the library footprint.
bt::FootprintInstance corrupted(const std::string& ref, double x, double y) {
  return placed(ref, "SOT_Legacy", x, y,
                {board_pad("1", ref + "-p1", "GND"), phantom_pad(ref + "-x1"), board_pad("2", ref + "-p2", "VCC"),
                 phantom_pad(ref + "-x2")});
}

// Same library entry and pad numbers as a corrupted footprint, but without phantoms, so a scan
// must pass over it.
bt::FootprintInstance healthy(const std::string& ref) {
  return placed(ref, "SOT_Legacy", 0, 0, {board_pad("1", ref + "-p1", ""), board_pad("2", ref + "-p2", "")});
}

class Repair : public ::testing::Test {
 protected:
  Repair() {
    // KIPRJMOD is KiCad's variable for the project directory. The table lies beside the board in
    // p, so the nickname Legacy leads to p/libs/Legacy.pretty.
    k_.file("p/fp-lib-table", library_test::fp_table(library_test::lib_line("Legacy", "${KIPRJMOD}/libs/Legacy.pretty")));
    k_.file("p/libs/Legacy.pretty/SOT_Legacy.kicad_mod",
            read_text(fs::path(TOLVANE_TEST_FIXTURES) / "pcb_components" / "SOT_Legacy.kicad_mod"));
    // The file has a header and no footprints, so whatever a plan reports must come from the live
    // board.
    board_ = k_.file("p/main.kicad_pcb", "(kicad_pcb (version 20241229))\n");
  }
  // Footprints are added in the order given, which later index lookups such as live()[1] rely on.
  void open(const std::vector<bt::FootprintInstance>& footprints) {
    spec_ = kicad_.add_board(board_.string());
    for (const auto& fp : footprints) kicad_.add_item(spec_, fp);
  }
  // Adds the board path to the arguments and calls the tool with a new context but the fixture's
  // one session. A refusal also arrives as a held result, with is_error set, so a true result
  // means only that the tool answered.
  Result<CallToolResult> run(json args) {
    args["board"] = board_.string();
    LiveBoardContext c;
    c.ipc_address = kicad_.address();
    c.session = &session_;
    return ::tolvane::test::run_body(pcb_components::read_repair_corrupted_footprints,
                                     pcb_components::repair_corrupted_footprints, args, c);
  }
  // For calls that must not be refused; noop and conflict are ordinary answers here. A failed call
  // is recorded and yields null JSON, and parsing runs without exceptions, so the test goes on to
  // its own expectations.
  json body(json args) {
    auto r = run(std::move(args));
    EXPECT_TRUE(r) << (r ? "" : r.error().describe(": "));
    if (!r) return json();
    EXPECT_FALSE(r->is_error) << first_text(*r);
    return json::parse(first_text(*r), nullptr, false);
  }
  std::vector<bt::FootprintInstance> live() {
    return kicad_.with_state([](StandInState& st) {
      std::vector<bt::FootprintInstance> out;
      for (const auto& item : st.documents.at(0).items) {
        bt::FootprintInstance fp;
        if (fp.ParseFromString(item.value())) out.push_back(fp);
      }
      return out;
    });
  }
  std::vector<std::string> committed() {
    return kicad_.with_state([](StandInState& st) { return st.committed_messages; });
  }

  library_test::KicadConfig k_;
  fs::path board_;
  KiCadStandIn kicad_;
  BoardSession session_;
  ipc::DocumentSpecifier spec_;
};

TEST_F(Repair, DryRunThenApplyRebuildsTheFootprintFromItsLibrary) {
  // The healthy footprint comes first, so the plan must skip it and the repaired one is found at
  // index 1 afterwards.
  open({healthy("U2"), corrupted("U1", 10, 20)});
  json plan = body(json::object());
  EXPECT_EQ(plan["status"], "ready") << plan.dump();
  EXPECT_EQ(plan["candidate_count"], 1);
  EXPECT_EQ(plan["candidates"][0], (json{{"reference", "U1"},
                                         {"footprint", "Legacy:SOT_Legacy"},
                                         {"phantom_pads_removed", 2},
                                         {"drawing_shapes_restored", 2},
                                         {"expected_drawing_shapes", 2}}));
  EXPECT_EQ(plan["diagnostics"], json::array());
  EXPECT_EQ(plan["applied"], false);
  const std::string revision = plan["plan_revision"];
  // A SHA-256 digest written in hex: 256 bits at 4 bits a digit give 64 characters.
  EXPECT_EQ(revision.size(), 64u);
  EXPECT_EQ(kicad_.count(kBeginCommit), 0u) << "a dry run changes nothing";

  json applied = body(json{{"dry_run", false}, {"expected_plan_revision", revision}});
  EXPECT_EQ(applied["status"], "applied") << applied.dump();
  EXPECT_EQ(applied["repaired_count"], 1);
  EXPECT_EQ(applied["applied"], true);
  EXPECT_EQ(applied["plan_revision"], revision);
  EXPECT_EQ(applied["undo"], "Ctrl-Z reverses the complete repair.");
  EXPECT_EQ(committed(), std::vector<std::string>{"Repair legacy-corrupted footprint graphics"});
  // A single update within a single commit is what lets one undo reverse the whole repair.
  EXPECT_EQ(kicad_.count(kUpdateItems), 1u);

  const bt::FootprintInstance fp = live()[1];
  EXPECT_EQ(fp.id().value(), "fp-U1");
  // The placement stays the board's own: 10 mm is 10,000,000 nm.
  EXPECT_EQ(fp.position().x_nm(), 10'000'000);
  std::vector<std::string> ids, nets, kinds;
  for (const auto& item : fp.definition().items()) {
    kinds.emplace_back(ipc::any_type_name(item));
    if (!ipc::any_type_is(item, ipc::message_names::pad)) continue;
    bt::Pad pad;
    pad.ParseFromString(item.value());
    ids.push_back(pad.id().value());
    nets.push_back(pad.net().name());
    // The value 2 is what board_pad set, so it shows that the lock state was carried over from the
    // board.
    EXPECT_EQ(pad.locked(), 2) << "the board pad's lock state";
    EXPECT_GT(pad.pad_stack().layers_size(), 0);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"U1-p1", "U1-p2"}));
  EXPECT_EQ(nets, (std::vector<std::string>{"GND", "VCC"}));
  // The four pads have become two, the two shapes stand in for the phantoms, and the model is
  // still there once.
  EXPECT_EQ(kinds, (std::vector<std::string>{"kiapi.board.types.Pad", "kiapi.board.types.Pad",
                                             "kiapi.board.types.BoardGraphicShape",
                                             "kiapi.board.types.BoardGraphicShape",
                                             "kiapi.board.types.Footprint3DModel"}));

  // Repaired, the board has nothing left to do.
  json again = body(json::object());
  EXPECT_EQ(again["status"], "noop");
  // With no candidates the revision is the digest of the board path alone.
  EXPECT_EQ(again["plan_revision"], sexp::sha256_hex(board_.string()));
}

TEST_F(Repair, FootprintMovedSinceTheDryRunIsAStalePlan) {
  open({corrupted("U1", 10, 20)});
  const std::string revision = body(json::object())["plan_revision"];
  kicad_.with_state([](StandInState& st) {
    bt::FootprintInstance fp;
    fp.ParseFromString(st.documents[0].items[0].value());
    fp.mutable_position()->set_x_nm(11'000'000);
    st.documents[0].items[0] = ipc::pack_any(fp, ipc::message_names::footprint);
  });
  json stale = body(json{{"dry_run", false}, {"expected_plan_revision", revision}});
  EXPECT_EQ(stale["status"], "conflict");
  EXPECT_NE(stale["plan_revision"], revision);
  EXPECT_EQ(stale["diagnostics"], json::array({json{{"code", "stale_plan_revision"},
                                                    {"message",
                                                     "The live board or footprint library changed; rerun dry run "
                                                     "and apply its new plan revision."}}}));
  EXPECT_EQ(kicad_.count(kBeginCommit), 0u);
  // Revisions are compared byte for byte.
  const std::string upper = tolvane::text::ascii_upper(stale["plan_revision"].get<std::string>());
  // The conflict answer's own revision is used, which is current, so letter case is the only
  // reason left to reject it.
  EXPECT_EQ(body(json{{"dry_run", false}, {"expected_plan_revision", upper}})["status"], "conflict");
  EXPECT_EQ(kicad_.count(kBeginCommit), 0u);
}

TEST_F(Repair, OneUnrepairableFootprintBlocksEvenAnApply) {
  bt::FootprintInstance orphan = corrupted("U3", 30, 30);
  // The project table lists only Legacy, so this nickname cannot be resolved.
  orphan.mutable_definition()->mutable_id()->set_library_nickname("Missing");
  open({corrupted("U1", 10, 20), orphan});
  json plan = body(json::object());
  EXPECT_EQ(plan["status"], "conflict");
  EXPECT_EQ(plan["candidate_count"], 1) << "the repairable one is still listed";
  ASSERT_EQ(plan["diagnostics"].size(), 1u);
  EXPECT_EQ(plan["diagnostics"][0]["reference"], "U3");
  EXPECT_EQ(plan["diagnostics"][0]["code"], "library_resolution_failed");
  // The revision is the plan's own, so the refusal comes from the blocking diagnostic and not from
  // staleness. U1 alone could be repaired, yet it is not touched either.
  json apply = body(json{{"dry_run", false}, {"expected_plan_revision", plan["plan_revision"]}});
  EXPECT_EQ(apply["status"], "conflict");
  EXPECT_EQ(apply["applied"], false);
  EXPECT_EQ(kicad_.count(kBeginCommit), 0u);
}

TEST_F(Repair, SignatureMustMatchTheLibraryExactly) {
  struct Case {
    const char* name;
    bt::FootprintInstance footprint;
    const char* code;  // nullptr: a candidate
  };
  // The phantoms still fit; only the repeated number 2 differs, so repeats count in the
  // comparison.
  auto extra_pad = corrupted("U1", 0, 0);
  *extra_pad.mutable_definition()->add_items() = ipc::pack_any(board_pad("2", "dup", ""), ipc::message_names::pad);
  auto one_phantom = placed("U1", "SOT_Legacy", 0, 0, {board_pad("1", "a", ""), board_pad("2", "b", ""), phantom_pad("x")});
  // Tests the limit at exactly 1000 nm, and with a negative size too.
  auto drilled_phantoms = placed("U1", "SOT_Legacy", 0, 0, {board_pad("1", "a", ""), board_pad("2", "b", ""),
                                                             tiny_drilled_pad("x", 1000), tiny_drilled_pad("y", -1000)});
  // The two true phantoms already account for both shapes. The 1001 nm hole is then left over as a
  // pad the library does not have.
  auto drilled_hole = placed("U1", "SOT_Legacy", 0, 0, {board_pad("1", "a", ""), board_pad("2", "b", ""),
                                                         phantom_pad("x"), phantom_pad("y"), tiny_drilled_pad("z", 1001)});
  // Identical to a repairable footprint except for its layer, so the side alone causes the
  // diagnostic.
  auto back = corrupted("U1", 0, 0);
  back.set_layer(static_cast<bt::BoardLayer>(34));
  const std::vector<Case> cases = {
      {"pads 1, 2, 2 against 1, 2", extra_pad, "signature_mismatch"},
      {"one phantom for two missing shapes", one_phantom, "signature_mismatch"},
      {"plated holes of 1000 nm are phantoms", drilled_phantoms, nullptr},
      {"a hole of 1001 nm is a real pad", drilled_hole, "signature_mismatch"},
      {"a back-side footprint is not rebuilt from a front-side library", back, "back_side_footprint"},
  };
  for (const Case& c : cases) {
    KiCadStandIn kicad;
    auto spec = kicad.add_board(board_.string());
    kicad.add_item(spec, c.footprint);
    LiveBoardContext ctx;
    ctx.ipc_address = kicad.address();
    ctx.session = &session_;
    auto r =
        ::tolvane::test::run_body(pcb_components::read_repair_corrupted_footprints,
                                  pcb_components::repair_corrupted_footprints, json{{"board", board_.string()}}, ctx);
    ASSERT_TRUE(r) << c.name;
    json b = json::parse(first_text(*r));
    if (c.code == nullptr) {
      EXPECT_EQ(b["status"], "ready") << c.name << " " << b.dump();
    } else {
      EXPECT_EQ(b["status"], "conflict") << c.name;
      EXPECT_EQ(b["diagnostics"][0]["code"], c.code) << c.name << " " << b.dump();
    }
  }
}

TEST_F(Repair, ArgumentsAreRefusedBeforeKiCadIsAsked) {
  open({corrupted("U1", 10, 20)});
  // Uses run() rather than body(), because body() would count a refusal as a test failure.
  auto no_revision = run(json{{"dry_run", false}});
  ASSERT_TRUE(no_revision);
  json e = error_json(*no_revision);
  EXPECT_EQ(e["error"]["kind"], "invalid_argument");
  EXPECT_EQ(e["error"]["field"], "expected_plan_revision");
  EXPECT_EQ(e["message"], "Apply requires the plan revision returned by a current dry run.");

  EXPECT_EQ(error_json(*run(json{{"references", "U1"}}))["error"]["field"], "references");
  // Items are counted from zero, so the empty string after U1 is item 1.
  json empty = error_json(*run(json{{"references", {"U1", ""}}}));
  EXPECT_EQ(empty["message"], "Argument 'references' item 1 must be a non-empty string");
  json twice = error_json(*run(json{{"references", {"U1", "U1"}}}));
  EXPECT_EQ(twice["message"], "Argument 'references' contains duplicate 'U1'");
  EXPECT_TRUE(kicad_.received().empty());
}

TEST_F(Repair, RequestedReferencesNarrowTheScan) {
  open({healthy("U2"), corrupted("U1", 10, 20)});
  // The corrupted U1 is on the board but was not asked for, so it neither becomes a candidate nor
  // blocks.
  json healthy_only = body(json{{"references", {"U2"}}});
  EXPECT_EQ(healthy_only["status"], "noop");
  // U1 is still counted as a candidate, but the unknown U9 turns the whole plan into a conflict.
  json missing = body(json{{"references", {"U1", "U9"}}});
  EXPECT_EQ(missing["status"], "conflict");
  EXPECT_EQ(missing["candidate_count"], 1);
  EXPECT_EQ(missing["diagnostics"][0],
            (json{{"reference", "U9"},
                  {"code", "reference_not_found"},
                  {"message", "the requested footprint reference is not present on the open board"}}));
}

// Once the commit is published the repair stands, whatever its read-back says.
TEST_F(Repair, FailedReadBackAfterTheCommitIsAnUnknownOutcome) {
  open({corrupted("U1", 10, 20)});
  // The dry run must finish before the faults are queued, or its own reads would use them up.
  const std::string revision = body(json::object())["plan_revision"];
  ipc::testing::Fault busy;
  busy.status = kiapi::common::AS_BUSY;
  busy.error_message = "scripted";
  // Faults are consumed in order: two default ones let the planning reads pass, and the busy one
  // hits the third read, after the commit.
  kicad_.add_fault("kiapi.common.commands.GetItems", ipc::testing::Fault{}, 2);  // the plan's own reads
  kicad_.add_fault("kiapi.common.commands.GetItems", busy, 1);
  auto r = run(json{{"dry_run", false}, {"expected_plan_revision", revision}});
  ASSERT_TRUE(r);
  json e = error_json(*r);
  EXPECT_EQ(e["error"]["kind"], "ipc_outcome_unknown") << e.dump();
  EXPECT_THAT(e["message"].get<std::string>(), HasSubstr("use Ctrl-Z"));
  // The commit message is recorded although the call reported an error, which is why the answer
  // points to undo instead of claiming that nothing happened.
  EXPECT_EQ(committed(), std::vector<std::string>{"Repair legacy-corrupted footprint graphics"});
}

// Summaries are found by reference: with two holders one footprint could be
// rebuilt at the other's place, so neither is repaired.
TEST_F(Repair, CorruptedFootprintWhoseReferenceIsSharedIsNotRepaired) {
  bt::FootprintInstance twin = corrupted("U1", 40, 40);
  // A separate id makes the twin a distinct footprint, so the reference is all the two share.
  twin.mutable_id()->set_value("fp-U1-twin");
  open({corrupted("U1", 10, 20), twin});
  json plan = body(json::object());
  EXPECT_EQ(plan["status"], "conflict");
  EXPECT_EQ(plan["candidate_count"], 0);
  // One diagnostic for each holder of the reference.
  ASSERT_EQ(plan["diagnostics"].size(), 2u);
  EXPECT_EQ(plan["diagnostics"][0]["code"], "ambiguous_reference");
}

TEST_F(Repair, BoardKiCadDoesNotHoldIsNeverEditedOnDisk) {
  // KiCad answers but holds another board from the same directory, so the refusal is about the
  // board and not about the connection.
  kicad_.add_board((board_.parent_path() / "other.kicad_pcb").string());
  auto r = run(json::object());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_THAT(first_text(*r), ::testing::StartsWith("KiCad is reachable but requested board '"));
  EXPECT_THAT(first_text(*r), HasSubstr("repair_corrupted_footprints is live-IPC-only and never edits the board file "
                                        "directly. Open the requested board in KiCad and retry."));
}

}  // namespace
}  // namespace tolvane::core::test
