// update_footprints_from_library against the KiCad stand-in: a project with
// its own footprint library, a dry run, its revision, and the apply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../support/board_support.hpp"
#include "../../support/library_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "tolvane_core/board/board_session.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "kiapi/common/commands.pb.h"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_core/footprint/refresh/definition_items.hpp"
#include "tolvane_core/footprint/refresh/library_loading.hpp"
#include "../../../src/tools/pcb_components/refresh.hpp"
#include "tolvane_core/footprint/refresh/update_items.hpp"

namespace tolvane::core::test {
namespace {

namespace bt = kiapi::board::types;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInState;
using ::testing::HasSubstr;

constexpr const char* kBeginCommit = "kiapi.common.commands.BeginCommit";
constexpr const char* kEntry = "PinHeader_1x02_P2.54mm_Vertical";

class Refresh : public ::testing::Test {
 protected:
  Refresh() {
    k_.file("p/fp-lib-table", library_test::fp_table(library_test::lib_line("Conn", "${KIPRJMOD}/libs/Conn.pretty")));
    library_ = k_.file("p/libs/Conn.pretty/" + std::string(kEntry) + ".kicad_mod", fixture_text());
    board_ = k_.file("p/main.kicad_pcb", "(kicad_pcb (version 20241229))\n");
  }
  static std::string fixture_text() {
    return read_text(fs::path(TOLVANE_TEST_FIXTURES) / "footprint_refresh" / "PinHeader_1x02.kicad_mod");
  }
  // A footprint as the library would place it, with nets on its pads.
  bt::FootprintInstance footprint(const std::string& ref, const std::string& id, std::int64_t x_nm) {
    // This first instance holds only what belongs to the placement: id, position, layer, reference
    // and value. The pads and other drawn items come from the library definition further down.
    bt::FootprintInstance fp;
    fp.mutable_id()->set_value(id);
    fp.mutable_position()->set_x_nm(x_nm);
    fp.set_layer(bt::BL_F_Cu);
    fp.mutable_reference_field()->mutable_text()->mutable_text()->set_text(ref);
    fp.mutable_value_field()->mutable_text()->mutable_text()->set_text("CONN");
    auto entry = footprint::load_library_footprint_entry(std::string("Conn:") + kEntry, board_, false);
    EXPECT_NE(entry.definition(), nullptr);
    // The production function that builds an update is used here to build the starting footprint
    // too, so the board begins with the library's own pads and the tests need no second
    // description of them.
    auto built = footprint::library_footprint_update_items(fp, *entry.definition(), std::string("Conn:") + kEntry);
    EXPECT_TRUE(built) << built.error().message();
    auto& items = *built->mutable_definition()->mutable_items();
    int n = 0;
    for (auto& item : items) {
      bt::Pad pad;
      // The definition mixes several item kinds, each packed in an Any. The type is checked before
      // parsing, because bytes of another message type may parse as a pad without an error. Since
      // n grows for pads only, the first pad of fp-j1 becomes fp-j1-pad1 on GND and the next
      // fp-j1-pad2 on SIG.
      if (!ipc::any_type_is(item, ipc::message_names::pad) || !pad.ParseFromString(item.value())) continue;
      pad.mutable_id()->set_value(id + "-pad" + std::to_string(++n));
      pad.mutable_net()->set_name(n == 1 ? "GND" : "SIG");
      // The pad was unpacked into a copy, so without packing it again the new id and net would be
      // lost.
      item = ipc::pack_any(pad, ipc::message_names::pad);
    }
    return *built;
  }
  void open(const std::vector<bt::FootprintInstance>& footprints) {
    spec_ = kicad_.add_board(board_.string());
    for (const auto& fp : footprints) kicad_.add_item(spec_, fp);
  }
  // Fills in the fixture's board unless the test names one, as the missing-file case does. The
  // outer Result tells whether the call itself worked; a refusal by the tool arrives inside it as
  // an answer with is_error set.
  Result<CallToolResult> run(json args) {
    if (!args.contains("board")) args["board"] = board_.string();
    LiveBoardContext c;
    c.ipc_address = kicad_.address();
    c.session = &session_;
    return tolvane::test::run_body(pcb_components::read_refresh_request, pcb_components::update_footprints_from_library,
                                   args, c);
  }
  // The error argument is the is_error value the test expects, so a conflict that counts as a
  // normal answer passes with the default. Text that is not JSON gives a discarded value instead
  // of an exception, and the caller's own checks then fail.
  json body(json args, bool error = false) {
    auto r = run(std::move(args));
    EXPECT_TRUE(r) << (r ? "" : r.error().describe(": "));
    if (!r) return json();
    EXPECT_EQ(r->is_error, error) << first_text(*r);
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
  fs::path library_, board_;
  KiCadStandIn kicad_;
  // One session serves every call of a test, so what it remembers about a board carries over from
  // one call to the next. The preflight test depends on this.
  BoardSession session_;
  ipc::DocumentSpecifier spec_;
};

// Walks the whole cycle: a dry run hands out a revision, the apply must present it, and a third
// plan shows that the refresh has converged.
TEST_F(Refresh, DryRunThenApplyInOneCommitThenNothingLeft) {
  auto drifted = footprint("J1", "fp-j1", 0);
  open({drifted, footprint("J2", "fp-j2", 10'000'000)});
  json plan = body(json::object());
  EXPECT_EQ(plan["status"], "ready") << plan.dump();
  const std::string revision = plan["plan_revision"];
  EXPECT_EQ(revision.size(), 64u);
  // The revision has to be repeatable, because an apply is accepted only with the revision of the
  // plan as it stands at that moment.
  EXPECT_EQ(body(json::object())["plan_revision"], revision) << "an unchanged board gives the same revision";
  ASSERT_EQ(plan["changes"].size(), 2u);
  const json& row = plan["changes"][0];
  EXPECT_EQ(row["reference"], "J1");
  EXPECT_EQ(row["library_id"], std::string("Conn:") + kEntry);
  // Both footprints were built from the same library entry, with the same pads and with nets on
  // them, so the plan has no pad to add and no net to drop.
  EXPECT_EQ(row["pads_added"], json::array());
  EXPECT_EQ(row["nets_dropped"], json::array());
  EXPECT_EQ(row["preserved"]["pad_nets"], true);
  EXPECT_EQ(plan["coverage"]["selected"], (json{{"planned", 2}, {"applied", 0}}));
  EXPECT_EQ(plan["coverage"]["transport"], "live_kicad_ipc");
  EXPECT_EQ(plan["undo"], nullptr);
  EXPECT_EQ(kicad_.count(kBeginCommit), 0u) << "a dry run changes nothing";

  json applied = body(json{{"dry_run", false}, {"expected_plan_revision", revision}});
  EXPECT_EQ(applied["status"], "applied") << applied.dump();
  EXPECT_EQ(applied["diagnostics"], json::array());
  EXPECT_EQ(applied["coverage"]["changed"], (json{{"planned", 2}, {"applied", 2}}));
  EXPECT_EQ(applied["undo"], "One undo in KiCad (Ctrl+Z) reverses the whole refresh.");
  // Comparing the whole list shows that two footprints were changed under a single commit; one
  // commit for each would give two messages.
  EXPECT_EQ(committed(), std::vector<std::string>{"Update footprints from library"});

  const auto after = live();
  ASSERT_EQ(after.size(), 2u);
  // The definition is replaced as a whole, yet the footprint id, the pad ids and the nets set up
  // by footprint() must survive. Otherwise tracks and selections that refer to them would lose
  // their target.
  EXPECT_EQ(after[0].id().value(), "fp-j1");
  auto pads = footprint::decode_definition_items(after[0]);
  ASSERT_TRUE(pads);
  ASSERT_EQ(pads->pads.size(), 2u);
  EXPECT_EQ(pads->pads[0].id().value(), "fp-j1-pad1");
  EXPECT_EQ(pads->pads[0].net().name(), "GND");
  EXPECT_EQ(pads->zones.size(), 1u) << "the library's keepout came with the refresh";

  json again = body(json::object());
  EXPECT_EQ(again["status"], "noop") << again.dump();
  EXPECT_EQ(again["coverage"]["unchanged"]["planned"], 2);
  // An empty plan has a revision of its own and may be applied with it. The answer is noop again,
  // and the list of commits stays at the one from before.
  EXPECT_EQ(body(json{{"dry_run", false}, {"expected_plan_revision", again["plan_revision"]}})["status"], "noop");
  EXPECT_EQ(committed().size(), 1u) << "a plan that changes nothing commits nothing";
}

// Each step changes one input and compares with the revision taken just before it, so every
// inequality can be traced to that single change.
TEST_F(Refresh, RevisionSealsTheLibraryTheFootprintAndItsSavedText) {
  // The same UUID is the live footprint's id and, later, the uuid in the saved board. That match
  // is what ties the saved text to the footprint.
  const std::string kiid = "3f0c1b2a-5d6e-4f70-8192-a3b4c5d6e701";
  open({footprint("J1", kiid, 0)});
  const std::string first = body(json::object())["plan_revision"];
  // Only a line break is added, so the footprint means the same as before. The revision still
  // changes, because it depends on the text of the library file.
  write_text(library_, fixture_text() + "\n");
  const std::string library_changed = body(json::object())["plan_revision"];
  EXPECT_NE(library_changed, first);
  write_text(board_, "(kicad_pcb (version 20241229)\n\t(footprint \"Conn:X\" (layer \"F.Cu\") (uuid \"" + kiid + "\"))\n)\n");
  const std::string saved_changed = body(json::object())["plan_revision"];
  EXPECT_NE(saved_changed, library_changed);
  kicad_.with_state([](StandInState& st) {
    bt::FootprintInstance fp;
    fp.ParseFromString(st.documents.at(0).items.at(0).value());
    fp.mutable_position()->set_x_nm(1);
    st.documents.at(0).items.at(0) = ipc::pack_any(fp, ipc::message_names::footprint);
    return 0;
  });
  EXPECT_NE(body(json::object())["plan_revision"], saved_changed);
  // J1 is the only footprint, so both requests select the same one. The revisions differ all the
  // same: the filter is part of what is sealed.
  EXPECT_NE(body(json{{"references", {"J1"}}})["plan_revision"], body(json::object())["plan_revision"]);
}

TEST_F(Refresh, ApiLevelEntersTheRevision) {
  open({footprint("J1", "fp-j1", 0)});
  auto at = [&](unsigned patch) {
    kicad_.with_state([&](StandInState& st) {
      st.version.set_major(10);
      st.version.set_minor(0);
      st.version.set_patch(patch);
      return 0;
    });
    json plan = body(json::object());
    EXPECT_EQ(plan["status"], "ready") << plan.dump();
    return plan["plan_revision"].get<std::string>();
  };
  const std::string older = at(6);
  // Repeating patch 6 shows that setting the version does not disturb the revision by itself; the
  // difference at patch 7 then comes from the number.
  EXPECT_EQ(at(6), older);
  EXPECT_NE(at(7), older);
}

TEST_F(Refresh, StaleRevisionIsRefusedAndNothingIsSent) {
  open({footprint("J1", "fp-j1", 0)});
  std::string revision = body(json::object())["plan_revision"];
  // Changes the last character to one that is sure to differ, a '0' to '1' and anything else to
  // '0', so the value keeps its length and is wrong in one place only.
  revision.back() = revision.back() == '0' ? '1' : '0';
  json stale = body(json{{"dry_run", false}, {"expected_plan_revision", revision}});
  EXPECT_EQ(stale["status"], "conflict");
  ASSERT_EQ(stale["diagnostics"].size(), 1u);
  EXPECT_EQ(stale["diagnostics"][0]["code"], "stale_plan_revision");
  // The conflict concerns the plan as a whole, so no footprint is named, and the list of changes
  // stays empty.
  EXPECT_EQ(stale["diagnostics"][0]["reference"], nullptr);
  EXPECT_EQ(stale["changes"], json::array());
  EXPECT_EQ(kicad_.count(kBeginCommit), 0u);
}

TEST_F(Refresh, MissingAndDoubledReferencesGiveTwoDiagnostics) {
  // J1 stands on the board twice and J2 once. With J9, which is absent, the request covers each
  // outcome of a lookup: none, several and exactly one.
  open({footprint("J1", "fp-a", 0), footprint("J1", "fp-b", 5'000'000), footprint("J2", "fp-c", 0)});
  json plan = body(json{{"references", {"J9", "J1", "J2"}}});
  EXPECT_EQ(plan["status"], "conflict");
  ASSERT_EQ(plan["diagnostics"].size(), 2u);
  EXPECT_EQ(plan["diagnostics"][0],
            (json{{"code", "reference_not_found"},
                  {"message", "no footprint on the board has the reference 'J9'"},
                  {"reference", "J9"}}));
  EXPECT_EQ(plan["diagnostics"][1]["code"], "reference_ambiguous");
  EXPECT_EQ(plan["diagnostics"][1]["message"], "2 footprints on the board have the reference 'J1'");
  // A conflict over references still has a revision, since the board could be read. J2 alone was
  // resolved, which gives one selected footprint.
  EXPECT_EQ(plan["plan_revision"].get<std::string>().size(), 64u);
  EXPECT_EQ(plan["coverage"]["selected"]["planned"], 1);
}

TEST_F(Refresh, ReadBackDifferencesAreReportedAfterTheCommit) {
  open({footprint("J1", "fp-j1", 0)});
  const std::string revision = body(json::object())["plan_revision"];
  // A KiCad that renumbers a pad and moves it to another net when storing it.
  kicad_.set_handler("kiapi.common.commands.UpdateItems", [](const ipc::testing::StandInRequest& req, StandInState& st) {
    kiapi::common::commands::UpdateItems update;
    req.message.UnpackTo(&update);
    kiapi::common::commands::UpdateItemsResponse reply;
    reply.set_status(kiapi::common::types::IRS_OK);
    for (const auto& item : update.items()) {
      bt::FootprintInstance fp;
      fp.ParseFromString(item.value());
      for (auto& packed : *fp.mutable_definition()->mutable_items()) {
        bt::Pad pad;
        if (!ipc::any_type_is(packed, ipc::message_names::pad) || !pad.ParseFromString(packed.value())) continue;
        // Only pad 1 is altered, and its id stays. The expected message therefore speaks of one
        // pad under two numbers, not of a lost pad and a new one.
        if (pad.number() != "1") continue;
        pad.set_number("3");
        pad.mutable_net()->set_name("VCC");
        packed = ipc::pack_any(pad, ipc::message_names::pad);
      }
      // The stored footprint is replaced under its id, so the board and the answer agree on the
      // altered pad.
      for (auto& stored : st.documents.at(0).items) {
        bt::FootprintInstance old;
        if (old.ParseFromString(stored.value()) && old.id().value() == fp.id().value())
          stored = ipc::pack_any(fp, ipc::message_names::footprint);
      }
      auto* result = reply.add_updated_items();
      *result->mutable_item() = ipc::pack_any(fp, ipc::message_names::footprint);
      // Both the overall status and the item's status report success. The difference can be
      // noticed only by comparing the returned footprint with the one sent.
      result->mutable_status()->set_code(kiapi::common::commands::ISC_OK);
    }
    return ipc::testing::StandInReply::ok(reply);
  });
  json applied = body(json{{"dry_run", false}, {"expected_plan_revision", revision}});
  // By the time the difference is seen the commit is in, so the status stays applied and the
  // finding is a diagnostic beside it.
  EXPECT_EQ(applied["status"], "applied") << applied.dump();
  ASSERT_EQ(applied["diagnostics"].size(), 1u) << applied.dump();
  EXPECT_EQ(applied["diagnostics"][0]["code"], "board_readback_differs");
  EXPECT_EQ(applied["diagnostics"][0]["message"],
            "J1: the footprint KiCad holds differs from what was sent: pad '1' is pad '3' on net 'VCC'. The commit "
            "has been applied; check the footprint before relying on it.");
  EXPECT_EQ(applied["changes"][0]["preserved"]["pad_nets"], false);
}

TEST_F(Refresh, UnknownCommitOutcomeIsNeverAConflict) {
  open({footprint("J1", "fp-j1", 0)});
  const std::string revision = body(json::object())["plan_revision"];
  ipc::testing::Fault garbage;
  garbage.run_handler = true;
  garbage.garbage_envelope = true;
  kicad_.add_fault("kiapi.common.commands.EndCommit", garbage, 1);
  auto r = run(json{{"dry_run", false}, {"expected_plan_revision", revision}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(error_json(*r)["error"]["kind"], "ipc_outcome_unknown") << first_text(*r);
}

TEST_F(Refresh, PreflightConflictsWhenKiCadCannotBeUsed) {
  kicad_.stop();
  json never = body(json::object(), true);
  EXPECT_EQ(never["status"], "conflict");
  // Without a board to read there is no plan to seal, so the revision is null here, unlike the
  // conflict over references. The answer is also flagged as an error.
  EXPECT_EQ(never["plan_revision"], nullptr);
  EXPECT_EQ(never["coverage"]["conflicts"], (json{{"planned", 0}, {"applied", 0}}));
  ASSERT_EQ(never["diagnostics"].size(), 1u);
  EXPECT_EQ(never["diagnostics"][0],
            (json{{"code", "preflight_conflict"},
                  {"message",
                   "KiCad IPC is unreachable. update_footprints_from_library is live-IPC-only and never edits the "
                   "board file directly. Open the requested board in KiCad and retry."},
                  {"reference", nullptr}}));
  // The same request now gets another refusal, because the shared session knows that the board was
  // open in KiCad. The refusal is packed as JSON text inside the diagnostic's message, hence the
  // second parse.
  session_.remember_live_board(board_);
  json seen = body(json::object(), true);
  const json refusal = json::parse(seen["diagnostics"][0]["message"].get<std::string>(), nullptr, false);
  EXPECT_EQ(refusal["error"]["reason"], "board_previously_observed_live") << seen.dump();
}

TEST_F(Refresh, ArgumentsAreRefusedInOrderBeforeKiCadIsContacted) {
  auto refusal = [&](json args) {
    auto r = run(std::move(args));
    EXPECT_TRUE(r && r->is_error);
    return r ? error_json(*r) : json();
  };
  EXPECT_EQ(refusal(json{{"dry_run", false}})["message"],
            "Argument 'expected_plan_revision' is invalid: required when dry_run is false");
  EXPECT_EQ(refusal(json{{"dry_run", "no"}})["error"]["field"], "dry_run");
  // Strict past the schema: a dry_run of another kind is refused, never read
  // as a dry run or as an apply; null is as if none was given.
  for (const json& dry_run : {json("no"), json(0), json::array()}) {
    json e = refusal(json{{"dry_run", dry_run}});
    EXPECT_EQ(e["message"], "Argument 'dry_run' is invalid: must be a boolean") << dry_run.dump();
    EXPECT_EQ(e["error"], (json{{"field", "dry_run"}, {"kind", "invalid_argument"}, {"reason", "must be a boolean"}}));
  }
  // The null passes the dry_run check, and the next argument in line is the one refused, which
  // shows that checking went on.
  EXPECT_EQ(refusal(json{{"dry_run", nullptr}, {"expected_plan_revision", 5}})["message"],
            "Argument 'expected_plan_revision' is invalid: must be a string");
  // Both filters are faulty here and only references is reported, so it is checked first. The next
  // call leaves it out to reach the fault in library_ids.
  json both = refusal(json{{"references", json::array()}, {"library_ids", {"Conn:X", ""}}});
  EXPECT_EQ(both["error"]["field"], "references");
  EXPECT_EQ(both["error"]["reason"], "must not be empty: an empty filter would select nothing");
  EXPECT_EQ(refusal(json{{"library_ids", {"Conn:X", ""}}})["error"]["reason"], "must hold only non-empty strings");
  // A path that does not exist is refused from the file system alone, which keeps the count of
  // received requests below at zero.
  json missing = refusal(json{{"board", (board_.parent_path() / "gone.kicad_pcb").string()}});
  EXPECT_EQ(missing["error"]["kind"], "file_not_found");
  EXPECT_EQ(kicad_.received().size(), 0u) << "KiCad was never contacted";
}

}  // namespace
}  // namespace tolvane::core::test
