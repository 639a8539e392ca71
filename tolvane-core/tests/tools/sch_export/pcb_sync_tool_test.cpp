// update_pcb_from_schematic against the KiCad stand-in and the kicad-cli
// stand-in: a KiCad 7+ hierarchy with one sheet used twice, a project with
// its own footprint library, dry runs, their revisions and applies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "../../support/cli_support.hpp"
#include "../../support/library_support.hpp"
#include "../../support/pcb_sync_support.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "kiapi/common/commands.pb.h"
#include "tolvane_core/board/board_session.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_core/footprint/refresh/library_loading.hpp"
#include "tolvane_core/footprint/refresh/update_items.hpp"
#include "tolvane_core/footprint/sync/library_items.hpp"
#include "../../../src/tools/sch_export/export_tools.hpp"

namespace tolvane::core::test {
namespace {

namespace bt = kiapi::board::types;
namespace cmd = kiapi::common::commands;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInState;
using ::testing::HasSubstr;
using sync::NetComp;
using sync::Placed;

constexpr const char* kCreate = "kiapi.common.commands.CreateItems";
constexpr const char* kUpdate = "kiapi.common.commands.UpdateItems";
constexpr const char* kBegin = "kiapi.common.commands.BeginCommit";
const std::string kHeader = "Conn:PinHeader_1x02_P2.54mm_Vertical";
// These ids appear in two path forms. The schematic's instance paths begin with the root, as in
// /kRoot/kSheetA, while the netlist's sheet paths leave it out, as in /kSheetA/. R1 and R2 share
// the symbol id kR, so only the sheet id tells them apart.
const std::string kRoot = "a0000000-0000-4000-8000-000000000001";
const std::string kSheetA = "a0000000-0000-4000-8000-00000000000a";
const std::string kSheetB = "a0000000-0000-4000-8000-00000000000b";
const std::string kJ1 = "b0000000-0000-4000-8000-000000000001";
const std::string kR = "b0000000-0000-4000-8000-0000000000f0";

// A project with J1 on the root sheet and one amp.kicad_sch placed twice, giving R1 and R2. The
// constructor writes the files and sets the default netlist but does not open the board, so that
// each test can first decide which footprints are already on it.
class Sync : public ::testing::Test {
 protected:
  Sync() {
    const std::string header = read_text(fs::path(TOLVANE_TEST_FIXTURES) / "footprint_refresh" / "PinHeader_1x02.kicad_mod");
    k_.file("p/fp-lib-table", library_test::fp_table(library_test::lib_line("Conn", "${KIPRJMOD}/libs/Conn.pretty")));
    k_.file("p/libs/Conn.pretty/PinHeader_1x02_P2.54mm_Vertical.kicad_mod", header);
    // The same text under a second name: going from one to the other changes the footprint's id
    // and not its pads, so a test that needs a pad to move has to shift it itself.
    k_.file("p/libs/Conn.pretty/Header_Alt.kicad_mod", header);
    board_ = k_.file("p/proj.kicad_pcb", "(kicad_pcb\n\t(version 20241229)\n)\n");
    // One sheet file used by two sheets: its one symbol is R1 in A and R2 in B.
    schematic_ = k_.file("p/proj.kicad_sch",
                         sync::sheet_file(kRoot, {sync::placed_symbol(Placed{"J1", kJ1, {"/" + kRoot}}),
                                                  sync::sheet_item("A", "amp.kicad_sch", kSheetA),
                                                  sync::sheet_item("B", "amp.kicad_sch", kSheetB)}));
    k_.file("p/amp.kicad_sch",
            sync::sheet_file("a0000000-0000-4000-8000-0000000000cc",
                             {sync::placed_symbol(Placed{"R1",
                                                         kR,
                                                         {"/" + kRoot + "/" + kSheetA, "/" + kRoot + "/" + kSheetB},
                                                         "yes",
                                                         "yes",
                                                         "no",
                                                         "proj",
                                                         {"R1", "R2"}})}));
    // Every test starts from the full three-part export; a later call to netlist() replaces it.
    netlist(parts());
  }
  // The order is relied on: tests reach J1, R1 and R2 as elements 0, 1 and 2, and expect the
  // plan's changes in that order too. Only the value of R2 can be varied, which lets a test change
  // one exported field and nothing else.
  static std::vector<NetComp> parts(const std::string& r2_value = "1k") {
    return {NetComp{"J1", "CONN", kHeader, "/", kJ1}, NetComp{"R1", "10k", kHeader, "/" + kSheetA + "/", kR},
            NetComp{"R2", r2_value, kHeader, "/" + kSheetB + "/", kR}};
  }
  // Pad 1 of each part is on GND. Pad 2 joins J1 and R1 on SIG but puts R2 alone on OUT, so the
  // two uses of the one sheet differ in their nets as well as in their paths.
  static std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> nets() {
    return {{"GND", {{"J1", "1"}, {"R1", "1"}, {"R2", "1"}}}, {"SIG", {{"J1", "2"}, {"R1", "2"}}}, {"OUT", {{"R2", "2"}}}};
  }
  // What kicad-cli exports from now on: the nets of the parts it names.
  void netlist(const std::vector<NetComp>& comps) {
    // Nodes of parts that are not in the list are dropped, so that no net refers to a part the
    // export lacks. With J1 alone, GND keeps J1 pad 1, SIG keeps J1 pad 2, and OUT stays as a net
    // without nodes.
    auto kept = nets();
    for (auto& [name, nodes] : kept)
      std::erase_if(nodes, [&](const auto& node) {
        return std::none_of(comps.begin(), comps.end(), [&](const NetComp& c) { return c.reference == node.first; });
      });
    // emplace destroys the scenario in force before it builds the next, so two are never alive
    // together.
    scenario_.emplace(json{{"content", sync::netlist_text(comps, kept)}});
  }
  // Sets spec_, which add_item needs, so a test that adds a track must open the board first.
  // Footprints are added in the order given, which is why J1, when passed here, is found at index
  // 0 later.
  void open(const std::vector<bt::FootprintInstance>& footprints = {}) {
    spec_ = kicad_.add_board(board_.string());
    for (const auto& fp : footprints) kicad_.add_item(spec_, fp);
  }
  // A footprint as an earlier sync would have left it.
  bt::FootprintInstance footprint(const std::string& ref, const std::string& kiid, const std::vector<std::string>& path,
                                  const std::string& value, std::pair<std::string, std::string> pad_nets,
                                  const std::string& lib_id = kHeader) {
    bt::FootprintInstance fp;
    fp.mutable_id()->set_value(kiid);
    fp.mutable_position()->set_x_nm(5'000'000);
    fp.set_layer(bt::BL_F_Cu);
    fp.mutable_reference_field()->mutable_text()->mutable_text()->set_text(ref);
    fp.mutable_value_field()->mutable_text()->mutable_text()->set_text(value);
    for (const auto& id : path) fp.mutable_symbol_path()->add_path()->set_value(id);
    // The pads and drawings come from the library on disk, so lib_id has to resolve through the
    // fp-lib-table beside the board; the constructor has written it by the time a test runs.
    auto entry = footprint::load_library_footprint_entry(lib_id, board_, false);
    EXPECT_NE(entry.definition(), nullptr);
    auto built = footprint::library_footprint_update_items(fp, *entry.definition(), lib_id);
    EXPECT_TRUE(built) << built.error().message();
    int n = 0;
    // Only pads are changed; drawings keep what the library gave them. Pads are counted in stored
    // order: the first takes the first net and any later one the second, so J1 built as fp-j1 gets
    // fp-j1-pad1 on GND and fp-j1-pad2 on SIG when given those nets.
    for (auto& item : *built->mutable_definition()->mutable_items()) {
      bt::Pad pad;
      if (!ipc::any_type_is(item, ipc::message_names::pad) || !pad.ParseFromString(item.value())) continue;
      pad.mutable_id()->set_value(kiid + "-pad" + std::to_string(++n));
      pad.mutable_net()->set_name(n == 1 ? pad_nets.first : pad_nets.second);
      // The pad was parsed into a copy, so it has to be packed back or the new id and net would be
      // lost.
      item = ipc::pack_any(pad, ipc::message_names::pad);
    }
    return *built;
  }
  // Calls the argument reader and the update directly, so that the test can choose the kicad-cli,
  // the IPC address and the session. The schematic argument is always overwritten with schematic_,
  // whereas a board given in args is kept. Refused arguments go through answered(), so they come
  // back as a tool result too.
  Result<CallToolResult> run(json args, const std::string& address = {}) {
    args["schematic"] = schematic_.string();
    if (!args.contains("board")) args["board"] = board_.string();
    LiveBoardContext c;
    c.ipc_address = address.empty() ? kicad_.address() : address;
    c.session = session_in_use_;
    auto request = sch_export::read_update_pcb(args);
    if (!request) return answered(std::unexpected(std::move(request).error()));
    return sch_export::update_pcb_from_schematic_with(*request, cli_test::standin(), c);
  }
  // The error flag is checked on each call because a conflict status alone does not settle it: a
  // conflict found while planning, or a stale revision, is an ordinary answer, while a failed
  // export, an unreachable KiCad or a bad read-back is an error. Text that is not JSON gives a
  // discarded value and does not throw.
  json body(json args = json::object(), bool error = false, const std::string& address = {}) {
    auto r = run(std::move(args), address);
    EXPECT_TRUE(r) << (r ? "" : r.error().describe(": "));
    if (!r) return json();
    EXPECT_EQ(r->is_error, error) << first_text(*r);
    return json::parse(first_text(*r), nullptr, false);
  }
  // Sends no footprint policy, so the apply runs with the default, keep, and fits only plans made
  // with that default. It also expects an answer that is not an error; a test of a failing apply
  // calls body() itself.
  json apply(const json& plan) { return body(json{{"dry_run", false}, {"expected_plan_revision", plan["plan_revision"]}}); }
  std::vector<bt::FootprintInstance> live() {
    return kicad_.with_state([](StandInState& st) {
      std::vector<bt::FootprintInstance> out;
      for (const auto& item : st.documents.at(0).items) {
        bt::FootprintInstance fp;
        if (ipc::any_type_is(item, ipc::message_names::footprint) && fp.ParseFromString(item.value())) out.push_back(fp);
      }
      return out;
    });
  }
  // Gives one number per create request, in the order sent, so the list shows how the additions
  // were split and not just their total.
  std::vector<int> create_sizes() {
    std::vector<int> out;
    for (const auto& q : kicad_.requests()) {
      cmd::CreateItems m;
      if (q.type_name == kCreate && q.message.UnpackTo(&m)) out.push_back(m.items_size());
    }
    return out;
  }
  std::vector<std::string> committed() {
    return kicad_.with_state([](StandInState& st) { return st.committed_messages; });
  }

  tolvane::test::IsolatedState state_;
  library_test::KicadConfig k_;
  std::optional<cli_test::Scenario> scenario_;
  fs::path board_, schematic_;
  KiCadStandIn kicad_;
  BoardSession session_;
  // run() takes the session through this pointer, so a test can swap in one that has never seen
  // the board without touching session_.
  BoardSession* session_in_use_ = &session_;
  ipc::DocumentSpecifier spec_;
};

TEST_F(Sync, DryRunThenApplyAddsEveryPartInOneCommitAndLeavesNothingToDo) {
  open();
  json plan = body();
  ASSERT_EQ(plan["status"], "ready") << plan.dump();
  EXPECT_EQ(plan["plan_revision"].get<std::string>().size(), 64u);
  EXPECT_EQ(plan["coverage"]["hierarchy_files"], 2) << "the sheet used twice is one file";
  EXPECT_EQ(plan["coverage"]["footprints_added"], (json{{"applied", 0}, {"planned", 3}}));
  EXPECT_EQ(plan["coverage"]["footprint_policy"], "keep");
  ASSERT_EQ(plan["changes"].size(), 3u);
  // The path is the sheet id followed by the symbol id, without the root. Both changes end in kR,
  // so mixing up the sheets would show here and nowhere in the symbol id.
  EXPECT_EQ(plan["changes"][1]["symbol_path"], "/" + kSheetA + "/" + kR);
  EXPECT_EQ(plan["changes"][2]["symbol_path"], "/" + kSheetB + "/" + kR);
  EXPECT_EQ(plan["changes"][1]["pad_nets"], (json{{"1", "GND"}, {"2", "SIG"}}));
  EXPECT_EQ(plan["staging"]["basis"], "empty_board");
  EXPECT_EQ(plan["undo"], nullptr);
  EXPECT_EQ(body()["plan_revision"], plan["plan_revision"]) << "nothing changed, so neither did the revision";
  EXPECT_EQ(kicad_.count(kBegin), 0u) << "a dry run changes nothing";

  json applied = apply(plan);
  ASSERT_EQ(applied["status"], "applied") << applied.dump();
  EXPECT_EQ(applied["coverage"]["footprints_added"], (json{{"applied", 3}, {"planned", 3}}));
  EXPECT_EQ(applied["undo"], "Ctrl-Z reverses the whole schematic-to-PCB update.");
  EXPECT_EQ(applied["diagnostics"], json::array()) << applied.dump();
  EXPECT_EQ(committed(), std::vector<std::string>{"Update PCB from saved schematic"});
  // One request with three items, not three requests with one each.
  EXPECT_EQ(create_sizes(), std::vector<int>{3});
  EXPECT_EQ(kicad_.count(kUpdate), 0u) << "nothing was updated or replaced";
  const auto after = live();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(ipc::footprint_reference(after[1]), "R1");
  // The two ids stand for the sheet and the symbol; a path that also held the root's id would have
  // three.
  EXPECT_EQ(after[1].symbol_path().path_size(), 2);

  // Planning again over the footprints just written shows that they can be matched back to their
  // symbols; otherwise the same three parts would be planned a second time.
  json again = body();
  EXPECT_EQ(again["status"], "noop") << again.dump();
  EXPECT_EQ(again["changes"], json::array());
  // Nothing is added, so nothing is staged, and no item kind KiCad's API
  // does not list is reported.
  EXPECT_EQ(again["staging"], nullptr) << again.dump();
  EXPECT_EQ(again["coverage"]["board_only_preserved"]["planned"], 0);
}

TEST_F(Sync, SeventyAdditionsGoInChunksOf32AndAnUpdateInOneRequest) {
  std::vector<NetComp> comps = parts();
  // The 68 parts made here and the missing R1 and R2 make 70 additions, while J1 is on the board
  // and becomes the one update. The new parts appear in no net. Each id differs in its last twelve
  // digits, which hold the loop's counter.
  for (int i = 0; i < 68; ++i) {
    char uuid[48];
    std::snprintf(uuid, sizeof uuid, "c0000000-0000-4000-8000-%012d", i);
    comps.push_back(NetComp{"D" + std::to_string(i + 1), "LED", kHeader, "/", uuid});
  }
  comps[0].value = "CONN2";  // J1 is on the board already, with the old value
  netlist(comps);
  open({footprint("J1", "fp-j1", {kJ1}, "CONN", {"GND", "SIG"})});
  json plan = body();
  ASSERT_EQ(plan["status"], "ready") << plan.dump();
  EXPECT_EQ(plan["coverage"]["footprints_added"]["planned"], 70);
  EXPECT_EQ(plan["coverage"]["footprints_updated"]["planned"], 1);
  json applied = apply(plan);
  ASSERT_EQ(applied["status"], "applied") << applied.dump();
  // 32 + 32 + 6 = 70. All three requests belong to one commit, as the single begin request below
  // shows.
  EXPECT_EQ(create_sizes(), (std::vector<int>{32, 32, 6}));
  EXPECT_EQ(kicad_.count(kUpdate), 1u);
  EXPECT_EQ(kicad_.count(kBegin), 1u);
  // J1 was on the board before the additions, so it is still the first footprint stored.
  EXPECT_EQ(ipc::footprint_value(live().at(0)), "CONN2");
}

TEST_F(Sync, AddedFootprintsAreStagedInAColumnRightOfTheBoard) {
  open();
  // Lengths are in nanometres: the box starts at x 0, y 20 mm and is 100 by 30 mm, so the board's
  // right edge is at x 100 and its top edge at y 20. The box is filed under the same id as the
  // edge shape added below.
  kicad_.with_state([&](StandInState& st) {
    kiapi::common::types::Box2 box;
    box.mutable_position()->set_x_nm(0);
    box.mutable_position()->set_y_nm(20'000'000);
    box.mutable_size()->set_x_nm(100'000'000);
    box.mutable_size()->set_y_nm(30'000'000);
    st.documents.at(0).boxes["edge"] = box;
    bt::BoardGraphicShape edge;
    edge.mutable_id()->set_value("edge");
    edge.set_layer(bt::BL_Edge_Cuts);
    st.documents.at(0).items.push_back(ipc::pack_any(edge, ipc::message_names::shape));
    return 0;
  });
  json plan = body();
  ASSERT_EQ(plan["status"], "ready") << plan.dump();
  EXPECT_EQ(plan["staging"]["basis"], "complete_geometry");
  // The header's pads and drawings make it about 4.4 by 6.9 mm; each one goes
  // below the last, 5 mm apart, starting at the board's top edge.
  const double y0 = plan["changes"][0]["position"]["y"];
  const double y1 = plan["changes"][1]["position"]["y"];
  const double x0 = plan["changes"][0]["position"]["x"];
  // The board ends at x 100, so with a 5 mm gap the footprint begins at 105. Its position lies
  // inside it, and with a width of about 4.4 mm that stays below 110.
  EXPECT_GT(x0, 105.0);
  EXPECT_LT(x0, 110.0);
  EXPECT_GT(y0, 20.0);
  // The first footprint's top is on y 20, so y0 - 20 is half its height, and the step to the next
  // is a whole height plus the 5 mm gap. With a height of 6.9 mm, y0 is 23.45 and the step is 3.45
  // * 2 + 5 = 11.9.
  EXPECT_NEAR(y1 - y0, (y0 - 20.0) * 2 + 5, 1e-9);
}

TEST_F(Sync, ASchematicValueSavedBetweenDryRunAndApplyIsStale) {
  open();
  json plan = body();
  ASSERT_EQ(plan["status"], "ready");
  // The schematic files on disk stay the same; only the export now gives R2 the value 2k2 in place
  // of 1k. The revision therefore has to depend on what the netlist says, not just on the files.
  netlist(parts("2k2"));
  json stale = apply(plan);
  EXPECT_EQ(stale["status"], "conflict") << stale.dump();
  ASSERT_EQ(stale["diagnostics"].size(), 1u);
  EXPECT_EQ(stale["diagnostics"][0]["code"], "stale_plan_revision");
  EXPECT_EQ(stale["diagnostics"][0]["reference"], nullptr);
  EXPECT_EQ(stale["changes"], json::array());
  EXPECT_EQ(stale["coverage"]["footprints_added"]["planned"], 3) << "the other counts still describe the plan";
  // The stale revision is noticed before a commit is opened, so there is nothing to roll back and
  // the board stays empty.
  EXPECT_EQ(kicad_.count(kBegin), 0u);
  EXPECT_TRUE(live().empty());
}

TEST_F(Sync, AFootprintThatGainedAPadInTheReadBackFailsTheCheck) {
  // The value differs from the one on the board, which gives the sync an update to send; without
  // one the handler below would never run.
  netlist({NetComp{"J1", "CONN2", kHeader, "/", kJ1}});
  open({footprint("J1", "fp-j1", {kJ1}, "CONN", {"", ""})});
  // This KiCad stores an extra pad in every footprint it updates.
  kicad_.set_handler(kUpdate, [](const ipc::testing::StandInRequest& q, StandInState& st) {
    cmd::UpdateItems m;
    q.message.UnpackTo(&m);
    cmd::UpdateItemsResponse r;
    r.set_status(kiapi::common::types::IRS_OK);
    for (const auto& item : m.items()) {
      bt::FootprintInstance fp;
      fp.ParseFromString(item.value());
      bt::Pad extra;
      extra.set_number("3");
      *fp.mutable_definition()->add_items() = ipc::pack_any(extra, ipc::message_names::pad);
      // The changed footprint is stored as well as returned, so a later read of the board finds
      // the third pad too. Index 0 is right because J1 is the only item on this board.
      st.documents.at(0).items.at(0) = ipc::pack_any(fp, ipc::message_names::footprint);
      auto* result = r.add_updated_items();
      result->mutable_status()->set_code(cmd::ISC_OK);
      *result->mutable_item() = st.documents.at(0).items.at(0);
    }
    return ipc::testing::StandInReply::ok(r);
  });
  json plan = body();
  ASSERT_EQ(plan["status"], "ready") << plan.dump();
  // apply() would not do here, since it expects an answer without the error flag.
  json failed = body(json{{"dry_run", false}, {"expected_plan_revision", plan["plan_revision"]}}, true);
  EXPECT_EQ(failed["status"], "conflict");
  ASSERT_EQ(failed["diagnostics"].size(), 1u);
  EXPECT_EQ(failed["diagnostics"][0]["code"], "preflight_conflict");
  EXPECT_THAT(failed["diagnostics"][0]["message"].get<std::string>(),
              HasSubstr("KiCad's board gained pads this sync never sent, so the footprints on it are not the ones "
                        "that were planned \u2014 inspect the board and do not save it: J1: sent 2 pads and"));
}

TEST_F(Sync, AReplacementThatWouldMoveARoutedPadIsAConflict) {
  // The symbol asks for Header_Alt while the board holds the other name, so the two ids differ and
  // the footprint policy decides what happens.
  netlist({NetComp{"J1", "CONN", "Conn:Header_Alt", "/", kJ1}});
  auto placed = footprint("J1", "fp-j1", {kJ1}, "CONN", {"GND", "SIG"});
  for (auto& item : *placed.mutable_definition()->mutable_items()) {
    bt::Pad pad;
    if (!ipc::any_type_is(item, ipc::message_names::pad) || !pad.ParseFromString(item.value()) || pad.number() != "2")
      continue;
    // Pad 2 on the board sits 1 mm away from its place in the library, so taking the library's
    // footprint would move it back by that much. Pad 1 is left where the library has it.
    pad.mutable_position()->set_y_nm(pad.position().y_nm() + 1'000'000);
    item = ipc::pack_any(pad, ipc::message_names::pad);
  }
  open({placed});
  // Puts copper on SIG, the net of pad 2. GND gets none, so pad 1 gives no second diagnostic.
  bt::Track track;
  track.mutable_net()->set_name("SIG");
  kicad_.add_item(spec_, track);

  json keep = body();
  // The library footprint is out of the BOM while its symbol is in it: the
  // kept footprint takes the symbol's BOM state, as KiCad's update gives it,
  // and nothing else.
  EXPECT_EQ(keep["status"], "ready") << keep.dump();
  ASSERT_EQ(keep["changes"].size(), 1u) << keep.dump();
  EXPECT_EQ(keep["changes"][0]["kind"], "update");
  EXPECT_FALSE(keep["changes"][0].contains("exclude_from_bom"));
  // The pads already carry GND and SIG as the netlist wants them, so keeping the footprint leaves
  // the nets alone.
  EXPECT_EQ(keep["coverage"]["pads_reassigned"]["planned"], 0);
  ASSERT_EQ(keep["kept_footprints"].size(), 1u);
  EXPECT_EQ(keep["kept_footprints"][0]["code"], "footprint_id_kept");

  json replace = body(json{{"differing_footprints", "replace"}});
  EXPECT_EQ(replace["status"], "conflict") << replace.dump();
  EXPECT_EQ(replace["coverage"]["footprint_policy"], "replace");
  ASSERT_EQ(replace["diagnostics"].size(), 1u) << replace.dump();
  EXPECT_EQ(replace["diagnostics"][0]["code"], "routed_pad_moved");
  EXPECT_EQ(replace["diagnostics"][0]["message"],
            "replacing J1 with Conn:Header_Alt would move pad 2 (SIG), which routed copper ends on");
  // One conflict empties the whole list of changes, and the count of planned replacements falls to
  // 0 with it.
  EXPECT_EQ(replace["changes"], json::array());
  EXPECT_EQ(replace["coverage"]["footprints_replaced"]["planned"], 0);
}

TEST_F(Sync, PerVariantSettingsBlockAnUpdateThroughKiCad1006Only) {
  netlist({NetComp{"J1", "CONN2", kHeader, "/", kJ1}});
  open({footprint("J1", "fp-j1", {kJ1}, "CONN", {"GND", "SIG"})});
  // The variant is written only to the saved board file. Its uuid is the id of the live footprint,
  // fp-j1, which is what ties the setting in the file to the footprint KiCad reports.
  write_text(board_, "(kicad_pcb\n\t(version 20241229)\n\t(footprint \"" + kHeader +
                         "\"\n\t\t(layer \"F.Cu\")\n\t\t(uuid \"fp-j1\")\n\t\t(variant\n\t\t\t(name \"Lite\")\n"
                         "\t\t\t(dnp yes)\n\t\t)\n\t)\n)\n");
  auto at = [&](unsigned patch) {
    kicad_.with_state([&](StandInState& st) {
      st.version.set_major(10);
      st.version.set_minor(0);
      st.version.set_patch(patch);
      return 0;
    });
    return body();
  };
  json old = at(6);
  EXPECT_EQ(old["status"], "conflict") << old.dump();
  ASSERT_EQ(old["diagnostics"].size(), 1u);
  EXPECT_EQ(old["diagnostics"][0]["code"], "instance_data_not_carried");
  EXPECT_EQ(old["diagnostics"][0]["message"],
            "J1: KiCad's API cannot carry its per-variant settings, so updating it here would drop it (as the saved "
            "board shows it). Update it with KiCad's own Update PCB from Schematic instead.");
  EXPECT_EQ(old["coverage"]["footprints_updated"]["planned"], 0);
  // 10.0.6 is refused and 10.0.7 passes, which pins the limit to a single patch step.
  json current = at(7);
  EXPECT_EQ(current["status"], "ready") << current.dump();
}

// A pad property KiCad 9's API cannot carry blocks the update with the reason
// place_component gives for the same footprint, and says how to go on; a
// KiCad that carries it takes the update, custom pads and all.
TEST_F(Sync, AFootprintKicadsApiCannotCarryIsRefusedAsPlacementRefusesItWithTheWaysOn) {
  k_.file("p/libs/Conn.pretty/Hot.kicad_mod",
          "(footprint \"Hot\" (layer \"F.Cu\") (pad \"1\" smd rect (at 0 0) (size 1.6 1.6) (property pad_prop_heatsink) "
          "(layers \"F.Cu\" \"F.Mask\") (zone_connect 2)) (pad \"2\" smd custom (at 3 0) (size 1 1) (layers \"F.Cu\") "
          "(options (clearance outline) (anchor rect)) (primitives (gr_circle (center 0 0) (end 0.8 0) (width 0) (fill yes)))))");
  netlist({NetComp{"J1", "CONN", "Conn:Hot", "/", kJ1}});
  open();
  auto at = [&](unsigned major, unsigned patch) {
    kicad_.with_state([&](StandInState& st) {
      st.version.set_major(major);
      st.version.set_minor(0);
      st.version.set_patch(patch);
      return 0;
    });
    return body();
  };
  // Kept in one place because the sync's diagnostic and the placement error are both compared with
  // it; if either tool words the reason differently, its check fails.
  const std::string reason =
      "pad '1' has the fabrication property 'pad_prop_heatsink', which KiCad's API carries only from 10.0.7";
  json old = at(9, 8);
  EXPECT_EQ(old["status"], "conflict") << old.dump();
  ASSERT_EQ(old["diagnostics"].size(), 1u) << old.dump();
  EXPECT_EQ(old["diagnostics"][0]["code"], "unsupported_library_footprint");
  EXPECT_EQ(old["diagnostics"][0]["message"],
            "Conn:Hot cannot be placed (needed by J1): " + reason +
                ". Nothing of this update was sent to KiCad. To go on: run KiCad's own Update PCB from Schematic "
                "(Tools > Update PCB from Schematic in the PCB editor), which applies this whole update with that "
                "footprint as the library holds it; or serve KiCad 10.0.7 or newer, whose API carries it.");
  auto placed = footprint::library_footprint_for_live_placement("Conn:Hot", board_, ipc::KiCadVersion{9, 0, 8, "9.0.8"});
  ASSERT_FALSE(placed);
  EXPECT_THAT(placed.error().message(), ::testing::HasSubstr(": " + reason + ". To go on: ")) << "one reason, both tools";

  json current = at(10, 7);
  EXPECT_EQ(current["status"], "ready") << current.dump();
  EXPECT_EQ(current["coverage"]["footprints_added"]["planned"], 1);
}

TEST_F(Sync, ALibraryFootprintThatCannotBeFoundNamesEveryPartThatNeedsIt) {
  std::vector<NetComp> comps = parts();
  // J1 keeps a footprint that resolves, yet the plan below holds no changes at all: one unresolved
  // id stops the good part as well.
  comps[1].footprint = comps[2].footprint = "Conn:Missing";
  netlist(comps);
  open();
  json plan = body();
  EXPECT_EQ(plan["status"], "conflict") << plan.dump();
  ASSERT_EQ(plan["diagnostics"].size(), 1u);
  const json& d = plan["diagnostics"][0];
  EXPECT_EQ(d["code"], "footprint_library_resolution_failed");
  // Two parts lack the same footprint, but there is one diagnostic for the id and not one per
  // part. The parts are listed here, and the single reference field stays null.
  EXPECT_EQ(d["references"], (json{"R1", "R2"}));
  EXPECT_EQ(d["reference"], nullptr);
  EXPECT_EQ(d["footprint_id"], "Conn:Missing");
  // A search backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves open how the library's own reason is worded.
  EXPECT_EQ(d["message"].get<std::string>().rfind("Conn:Missing cannot be placed (needed by R1, R2): ", 0), 0u)
      << d["message"];
  EXPECT_EQ(plan["changes"], json::array());
  EXPECT_EQ(plan["coverage"]["footprints_added"]["planned"], 0);
  EXPECT_EQ(plan["coverage"]["conflicts"]["planned"], 1);
}

TEST_F(Sync, ADrawingKiCadDroppedIsANoteOnAnAppliedUpdate) {
  netlist({NetComp{"J1", "CONN2", kHeader, "/", kJ1}});
  open({footprint("J1", "fp-j1", {kJ1}, "CONN", {"GND", "SIG"})});
  // This KiCad keeps every footprint it updates without its first drawing.
  kicad_.set_handler(kUpdate, [](const ipc::testing::StandInRequest& q, StandInState& st) {
    cmd::UpdateItems m;
    q.message.UnpackTo(&m);
    cmd::UpdateItemsResponse r;
    r.set_status(kiapi::common::types::IRS_OK);
    for (const auto& item : m.items()) {
      bt::FootprintInstance fp;
      fp.ParseFromString(item.value());
      auto* items = fp.mutable_definition()->mutable_items();
      // Stops after the first drawing: deleting shifts the later items down, and one lost drawing
      // is what the counts below expect.
      for (int i = 0; i < items->size(); ++i)
        if (ipc::any_type_is(items->Get(i), ipc::message_names::shape)) {
          items->DeleteSubrange(i, 1);
          break;
        }
      st.documents.at(0).items.at(0) = ipc::pack_any(fp, ipc::message_names::footprint);
      auto* result = r.add_updated_items();
      result->mutable_status()->set_code(cmd::ISC_OK);
      *result->mutable_item() = st.documents.at(0).items.at(0);
    }
    return ipc::testing::StandInReply::ok(r);
  });
  json applied = apply(body());
  // A lost drawing leaves the update applied with a note, in contrast to gained pads, which turn
  // the same kind of read-back into a conflict.
  EXPECT_EQ(applied["status"], "applied") << applied.dump();
  ASSERT_EQ(applied["diagnostics"].size(), 1u) << applied.dump();
  EXPECT_EQ(applied["diagnostics"][0]["code"], "board_readback_differs");
  // (std::regex: GoogleTest's own expressions have no groups on Windows.)
  const std::string message = applied["diagnostics"][0]["message"].get<std::string>();
  std::smatch counts;
  ASSERT_TRUE(std::regex_match(message, counts,
                               std::regex("the board KiCad wrote differs from what was sent — J1: sent 2 pads and "
                                          "([0-9]+) drawings, board now has 2 and ([0-9]+)")))
      << message;
  EXPECT_EQ(std::stoi(counts[2].str()), std::stoi(counts[1].str()) - 1) << message;  // its first drawing dropped
  EXPECT_EQ(applied["coverage"]["footprints_updated"], (json{{"applied", 1}, {"planned", 1}}));
}

TEST_F(Sync, KiCadCliFailingIsAConflictAndLeavesNoTemporaryFile) {
  // The temporary directory is redirected to an empty folder, so whatever the export leaves behind
  // can be listed at the end. The folder is declared before the variable's guard and so outlives
  // it.
  cli_test::TempFolder tmp;
  tolvane::test::ScopedEnv tmpdir(tolvane::test::kTempDirVariable, tmp.path().c_str());
  open();
  scenario_.emplace(json{{"exit_code", 1}, {"stderr", "Failed to load schematic file"}, {"output", "missing"}});
  json out = body(json::object(), true);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  // A failure this early has no plan to describe, so the answer has these three keys and neither
  // changes, staging, undo nor a plan revision.
  EXPECT_EQ(keys, (std::vector<std::string>{"coverage", "diagnostics", "status"}));
  EXPECT_EQ(out["status"], "conflict");
  EXPECT_EQ(out["coverage"]["conflicts"], (json{{"applied", 0}, {"planned", 1}}));
  EXPECT_FALSE(out["coverage"].contains("footprints_replaced"));
  ASSERT_EQ(out["diagnostics"].size(), 1u);
  json diagnostic = out["diagnostics"][0];
  EXPECT_THAT(diagnostic["message"].get<std::string>(), HasSubstr("KiCad netlist export failed: "));
  // The message carries text that varies, so its start is checked above and it is taken out; the
  // remaining fields can then be compared as a whole, which also catches an extra one.
  diagnostic.erase("message");
  EXPECT_EQ(diagnostic, (json{{"code", "preflight_conflict"}, {"reference", nullptr}, {"references", json::array()},
                              {"footprint_id", nullptr}}));
  EXPECT_EQ(cli_test::entries(tmp.path()), std::vector<std::string>{});
  EXPECT_EQ(kicad_.requests().size(), 0u) << "nothing reached KiCad";
}

TEST_F(Sync, UnreachableKiCadForABoardSeenLiveIsTheUnsafeFallbackRefusal) {
  open();
  // This first plan over the working address is what makes session_ remember the board as seen
  // live; the refusal below depends on it.
  ASSERT_EQ(body()["status"], "ready");
  const std::string dead = "ipc://" + (k_.root() / "no-kicad.sock").string();
  json out = body(json::object(), true, dead);
  EXPECT_EQ(out["status"], "conflict");
  ASSERT_EQ(out["diagnostics"].size(), 1u);
  // The diagnostic's message is itself JSON text, so it is parsed a second time to reach the
  // refusal's kind and reason.
  const json refusal = json::parse(out["diagnostics"][0]["message"].get<std::string>(), nullptr, false);
  ASSERT_FALSE(refusal.is_discarded()) << out.dump();
  EXPECT_EQ(refusal["error"]["kind"], "unsafe_file_fallback") << out.dump();
  EXPECT_EQ(refusal["error"]["reason"], "board_previously_observed_live");

  // With a session that has not seen the board, the same dead address gives the plain advice to
  // open the board in KiCad.
  BoardSession fresh;
  session_in_use_ = &fresh;
  json never = body(json::object(), true, dead);
  EXPECT_EQ(never["diagnostics"][0]["message"],
            "KiCad IPC is unreachable. update_pcb_from_schematic is live-IPC-only and never edits the board file "
            "directly. Open the requested board in KiCad and retry.");
}

TEST_F(Sync, AnUnansweredEndCommitIsAnUnknownOutcomeNeverAConflict) {
  open();
  json plan = body();
  ipc::testing::Fault garbage;
  // The commit really is carried out and only its reply is unreadable, so from the caller's side
  // it may or may not have happened. Calling that a conflict would wrongly suggest that the board
  // is unchanged.
  garbage.run_handler = true;
  garbage.garbage_envelope = true;
  kicad_.add_fault("kiapi.common.commands.EndCommit", garbage, 1);
  auto r = run(json{{"dry_run", false}, {"expected_plan_revision", plan["plan_revision"]}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(error_json(*r)["error"]["kind"], "ipc_outcome_unknown") << first_text(*r);
}

// Past the schema only false itself applies: any other dry_run plans, and
// asks for no revision.
TEST_F(Sync, ADryRunThatIsNoBooleanPlansAndChangesNothing) {
  open();
  // Zero and null would count as false in a looser reading, and here that would mean an apply;
  // each of the four has to plan all three parts.
  for (const json& dry_run : {json("no"), json(0), json(nullptr), json::array()}) {
    json plan = body(json{{"dry_run", dry_run}});
    EXPECT_EQ(plan["status"], "ready") << dry_run.dump() << " " << plan.dump();
    EXPECT_EQ(plan["coverage"]["footprints_added"], (json{{"applied", 0}, {"planned", 3}})) << dry_run.dump();
  }
  EXPECT_EQ(kicad_.count(kBegin), 0u) << "a dry run changes nothing";
}

TEST_F(Sync, ArgumentsAndMissingFilesAreRefusedBeforeAnythingRuns) {
  open();
  auto error = [&](json args) {
    auto r = run(std::move(args));
    EXPECT_TRUE(r && r->is_error);
    return r ? error_json(*r) : json();
  };
  json e = error(json{{"dry_run", false}});
  EXPECT_EQ(e["error"]["field"], "expected_plan_revision");
  EXPECT_EQ(e["message"], "Apply requires the plan revision returned by a current dry run.");
  e = error(json{{"differing_footprints", 3}});
  EXPECT_EQ(e["error"]["reason"], "expected \"keep\" or \"replace\", got 3");
  // run() always fills in the schematic from this member, so the missing path has to be set here,
  // while the missing board can go through the arguments. With both absent, the test shows which
  // is reported.
  schematic_ = k_.root() / "p/missing.kicad_sch";
  e = error(json{{"board", (k_.root() / "p/missing.kicad_pcb").string()}});
  EXPECT_EQ(e["error"]["kind"], "file_not_found");
  EXPECT_EQ(e["error"]["path"], schematic_.string()) << "the schematic is named first";
  EXPECT_TRUE(scenario_->runs().empty());
  EXPECT_EQ(kicad_.requests().size(), 0u);
}

}  // namespace
}  // namespace tolvane::core::test
