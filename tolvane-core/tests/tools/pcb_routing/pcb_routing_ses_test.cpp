// plan_specctra_ses_import and apply_specctra_ses served end to end: the
// KiCad stand-in holds the manifest fixture board (its locked via as a live
// item, routing rendered into KiCad's text of the board), the manifest is
// exported from that text, and the kicad-cli stand-in checks the candidate.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "../../../src/tools/pcb_routing/ses_import.hpp"
#include "../../support/cli_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/routing/dsn/routing_export.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_ipc/client.hpp"
#include "tolvane_ipc/document_commands.hpp"
#include "tolvane_ipc_testing/kicad_standin.hpp"

using namespace tolvane;
using namespace tolvane::core;
using namespace cli_test;
using ipc::testing::Fault;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInState;

namespace {

const fs::path kSpecctra = fs::path(TOLVANE_TEST_FIXTURES) / "specctra";

// The coordinates are in tenths of a micrometre, set by (resolution um 10), with y pointing the
// other way from KiCad's. The wire end 220000 -100000 is therefore 22 mm, 10 mm on the board, the
// width 2000 is 0.2 mm and the padstack circle 6000 is a 0.6 mm via. The import test checks these
// numbers in the routed text, so a change here must be carried over there.
const std::string kSession = R"((session s1
  (base_design board)
  (placement
    (resolution um 10)
    (component tolvane_image_J1 (place J1 200000 -100000 front 0))
    (component tolvane_image_U1 (place U1 100000 -80000 front 90))
  )
  (was_is)
  (routes
    (resolution um 10)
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

// Exceptions are switched off, so text that is not JSON gives a discarded value instead of a parse
// error. Looking up a key in that value still throws, which gtest reports as a failure of the
// test.
json parse(const CallToolResult& r) { return json::parse(*r.first_text(), nullptr, false); }

// The fixture board without its locked via, which the stand-in holds as a
// live item and writes into the text itself.
std::string board_without_via() {
  std::string text = tolvane::test::read_text(kSpecctra / "manifest_board.kicad_pcb");
  // The last via block in the file is the one cut out. Its children have to stay on one line each,
  // because the search stops at the first line that ends in a tab and a closing bracket, at
  // whatever depth. If the fixture had no via, erase would throw std::out_of_range.
  const auto via = text.rfind("\t(via\n");
  const auto end = text.find("\t)\n", via);
  // The 3 is the length of the closing tab, bracket and newline, so the whole block goes and no
  // blank line is left behind.
  text.erase(via, end + 3 - via);
  return text;
}

// Each test starts with one open board whose live text, file on disk and exported manifest all
// come from the same snapshot. Tests then disturb one of these, or one argument, and compare the
// live text with the snapshot kept in before. The locked via is the only item at the start, so
// item counts begin at 1.
class SesTools : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.context().options.kicad_cli = standin();
    tools_.context().options.ipc_address = kicad.address();

    spec = kicad.add_board(board.string());
    kicad.with_state([&](StandInState& st) {
      auto* d = st.find(spec);
      // The via is left out of the text because rendering adds the live items to it; with the
      // block kept, the board would show the same via twice.
      d->contents = board_without_via();
      d->contents_render_routing = true;
      // Codes follow the list order: VCC is 1, GND is 2 and +3V3 is 3. The GND code 2 is repeated
      // in the via below, in the expected segment text and in nothing that would follow a
      // reordering by itself.
      int code = 1;
      for (const char* name : {"VCC", "GND", "+3V3"}) {
        kiapi::board::types::Net n;
        n.set_name(name);
        n.mutable_code()->set_value(code++);
        d->nets.push_back(n);
      }
      return 0;
    });
    auto via = ipc::via_message("GND", 2, 15, 15, 0.3, 0.6);
    // The lock matters: the plan refuses a board with an unlocked track on it, while locked
    // routing is counted under preserved_locked_routing.
    via.set_locked(kiapi::common::types::LS_LOCKED);
    kicad.add_item(spec, via);

    ipc::IpcClient client{kicad.address(), "", "tolvane-test"};
    // This snapshot is itself one SaveDocumentToString request, which tests that count those
    // requests have to include.
    auto snapshot = ipc::capture_board_snapshot(client, spec);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
    // half-built fixture.
    ASSERT_TRUE(snapshot) << snapshot.error().describe();
    before = *snapshot;
    // The file gets exactly the text KiCad gave, and the manifest is built from that same text. If
    // the two differed, imports would be refused for a mismatch the test did not ask for.
    write_file(board, before);
    routing::NetRulesByNet rules;
    rules.emplace("+3V3", routing::NetRules{0.3, 0.2, 0.8, 0.4, "Power"});
    // The 0.6 and 0.3 here are the size and drill the import test expects on the new via. The
    // session gives only the 0.6 circle and no drill.
    rules.emplace("GND", routing::NetRules{0.15, 0.2, 0.6, 0.3, "Default"});
    rules.emplace("VCC", routing::NetRules{0.15, 0.2, 0.6, 0.3, "Default"});
    auto exported = routing::build_routing_model(board.string(), before, rules,
                                                 routing::BoardMinTrackWidth{(t / "board.kicad_pro").string(), 200});
    ASSERT_TRUE(exported) << exported.error().describe();
    write_file(manifest, exported->manifest_json);
    write_file(ses, kSession);
  }

  // A new object is built on every call, so a test can change one path without touching the
  // arguments of another call.
  json plan_args() const { return json{{"board", board.string()}, {"ses_path", ses.string()}, {"manifest_path", manifest.string()}}; }
  json apply_args(const fs::path& candidate) const {
    json a = plan_args();
    a["candidate_output_path"] = candidate.string();
    return a;
  }
  std::size_t item_count() {
    return kicad.with_state([&](StandInState& st) { return st.find(spec)->items.size(); });
  }
  // A failed snapshot comes back as readable text instead of being dereferenced, so a comparison
  // with before fails and shows the reason. Each call sends KiCad another SaveDocumentToString,
  // which adds to its count.
  std::string live_text() {
    ipc::IpcClient client{kicad.address(), "", "tolvane-test"};
    auto s = ipc::capture_board_snapshot(client, spec);
    return s ? *s : "<no snapshot: " + s.error().describe() + ">";
  }

  TempFolder t;
  TempFolder tmp;
  EnvGuard tmpdir{tolvane::test::kTempDirVariable, tmp.path().c_str()};
  EnvGuard socket_{"KICAD_API_SOCKET", nullptr};
  EnvGuard token_{"KICAD_API_TOKEN", nullptr};
  KiCadStandIn kicad;
  tolvane::test::ToolCall tools_{{"pcb_routing"}};
  kiapi::common::types::DocumentSpecifier spec;
  const fs::path board = t / "board.kicad_pcb";
  const fs::path manifest = t / "route.dsn.tolvane.json";
  const fs::path ses = t / "route.ses";
  std::string before;
};

// ---- the plan ----

TEST_F(SesTools, PlanReportsWhatAnImportWouldCreateAndChangesNothing) {
  CallToolResult r = tools_.call("plan_specctra_ses_import", plan_args());
  ASSERT_FALSE(r.is_error) << *r.first_text();
  const json body = parse(r);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["method"], "strict_dry_run");
  EXPECT_EQ(body["board"], fs::canonical(board).string());
  EXPECT_EQ(body["session_id"], "s1");
  EXPECT_EQ(body["track_count"], 1);
  EXPECT_EQ(body["via_count"], 1);
  EXPECT_EQ(body["arc_count"], 0);
  EXPECT_EQ(body["arcs"], json::array());
  EXPECT_EQ(body["mutated"], false);
  // The one preserved via is the locked one from the set-up, not the via in the session.
  EXPECT_EQ(body["preserved_locked_routing"], (json{{"tracks", 0}, {"vias", 1}}));
  EXPECT_EQ(body["tracks"][0]["x2_mm"], 22.0);
  EXPECT_EQ(body["track_width_check"]["rules"].size(), 2u);
  EXPECT_EQ(body["track_width_check"]["checked"], "every imported wire is at least its net's minimum width");
  // A second plan must give the same text to the byte, which also shows that the first one left
  // nothing behind that alters the answer.
  EXPECT_EQ(*tools_.call("plan_specctra_ses_import", plan_args()).first_text(), *r.first_text());
  // Both counts being zero shows that the plan did not create items and roll them back, which an
  // unchanged board text alone could not tell apart.
  EXPECT_EQ(kicad.count("kiapi.common.commands.CreateItems"), 0u);
  EXPECT_EQ(kicad.count("kiapi.common.commands.BeginCommit"), 0u);
  EXPECT_EQ(live_text(), before);
}

TEST_F(SesTools, PathTypesAreTheirExtensionsInAnyCase) {
  auto kind_of = [&](json args) { return parse(tools_.call("plan_specctra_ses_import", std::move(args)))["error"]["kind"]; };
  json upper = plan_args();
  upper["board"] = (t / "COPY.KICAD_PCB").string();
  write_file(t / "COPY.KICAD_PCB", before);
  write_file(t / "ROUTE.SES", kSession);
  upper["ses_path"] = (t / "ROUTE.SES").string();
  EXPECT_EQ(kind_of(upper), "handler_error");  // past every argument check, to KiCad
  json bak = plan_args();
  bak["board"] = board.string() + ".bak";
  EXPECT_EQ(parse(tools_.call("plan_specctra_ses_import", bak))["message"],
            "Invalid 'board': must have the .kicad_pcb extension");
  // To std::filesystem a name that is only .ses is a stem with no extension. The manifest path is
  // wrong as well, so the expected message also pins the order of the checks: the session path is
  // judged before the manifest.
  json dot_only = plan_args();
  dot_only["ses_path"] = (t / ".ses").string();
  dot_only["manifest_path"] = (t / "nothing-here").string();
  EXPECT_EQ(parse(tools_.call("plan_specctra_ses_import", dot_only))["message"],
            "Invalid 'ses_path': must have the .ses extension");
  // The folder exists, so a plain existence test would accept it; the tool has to ask for a file.
  json folder = plan_args();
  folder["manifest_path"] = t.path().string();
  EXPECT_EQ(parse(tools_.call("plan_specctra_ses_import", folder))["message"],
            "Invalid 'manifest_path': must name an existing reverse-manifest JSON file");
  // Beyond the set-up's own snapshot, KiCad was asked for no board text.
  EXPECT_EQ(kicad.count("kiapi.common.commands.SaveDocumentToString"), 1u);
}

TEST_F(SesTools, ABoardKiCadDoesNotHoldIsRefusedAsAHandlerError) {
  // The copy has the same text as the open board, so the refusal can only come from its path.
  write_file(t / "other.kicad_pcb", before);
  json args = plan_args();
  args["board"] = (t / "other.kicad_pcb").string();
  const json body = parse(tools_.call("plan_specctra_ses_import", args));
  EXPECT_EQ(body["error"]["kind"], "handler_error");
  EXPECT_TRUE(body["message"].get<std::string>().starts_with("Specctra SES import refused: ")) << body.dump();
}

TEST_F(SesTools, ABoardChangedWhilePlannedIsRefused) {
  Fault f;
  // The handler still answers, and the edit is made after it. The first snapshot is therefore the
  // original text and a later one has an extra newline, as if someone had edited the board in
  // between.
  f.run_handler = true;
  f.after = [](StandInState& st) { st.documents.front().contents += "\n"; };
  kicad.add_fault("kiapi.common.commands.SaveDocumentToString", f);
  const json body = parse(tools_.call("plan_specctra_ses_import", plan_args()));
  EXPECT_EQ(body["error"]["kind"], "handler_error");
  EXPECT_EQ(body["message"],
            "Specctra SES import refused: KiCad board changed while the SES import was planned; retry from a stable "
            "editor revision");
}

// ---- the import ----

TEST_F(SesTools, ImportCreatesEverythingInOneUndoStepAndChecksTheCandidate) {
  Scenario sc(json{{"report", "drc_empty.json"}});
  // The folder out does not exist yet, so this import also has to create it.
  const fs::path candidate = t / "out" / "routed.kicad_pcb";
  CallToolResult r = tools_.call("apply_specctra_ses", apply_args(candidate));
  ASSERT_FALSE(r.is_error) << *r.first_text();
  const json body = parse(r);
  EXPECT_EQ(body["method"], "strict_atomic_kicad_ipc_import");
  EXPECT_EQ(body["undo_description"], "Import Freerouting SES");
  EXPECT_EQ(body["source_overwritten"], false);
  EXPECT_EQ(body["candidate_output_path"], candidate.string());
  // The sum is checked apart from the fixed total, so the counts have to agree with one another: 1
  // track + 0 arcs + 1 via = 2.
  EXPECT_EQ(body["created_count"], body["track_count"].get<int>() + body["arc_count"].get<int>() +
                                       body["via_count"].get<int>());
  EXPECT_EQ(body["created_count"], 2);
  EXPECT_EQ(body["ipc_readback"], "exact_count_match");
  EXPECT_EQ(body["drc"], (json{{"clean", true}, {"violations", 0}, {"unconnected_items", 0},
                               {"schematic_parity_violations", 0}}));
  EXPECT_EQ(kicad.with_state([](StandInState& st) { return st.committed_messages; }),
            std::vector<std::string>{"Import Freerouting SES"});
  // Three items are the locked via from the set-up, the imported track and the imported via.
  EXPECT_EQ(item_count(), 3u);
  const std::string routed = read_file(candidate);
  // The candidate holds the board as it stands in KiCad after the commit, the old locked via
  // included.
  EXPECT_EQ(routed, live_text());
  EXPECT_NE(routed.find("\t(segment\n\t\t(start 20 10)\n\t\t(end 22 10)\n\t\t(width 0.2)\n\t\t(layer \"F.Cu\")\n\t\t(net 2)"),
            std::string::npos)
      << routed;
  EXPECT_NE(routed.find("(at 22 10)\n\t\t(size 0.6)\n\t\t(drill 0.3)"), std::string::npos) << routed;
  EXPECT_TRUE(fs::exists(t / "out" / "routed.drc.json"));
  EXPECT_EQ(read_file(board), before);  // the source is never written

  // The same candidate again: both outputs exist now, the candidate named first.
  const json again = parse(tools_.call("apply_specctra_ses", apply_args(candidate)));
  EXPECT_EQ(again["error"]["kind"], "conflict");
  EXPECT_EQ(again["error"]["paths"], (json{candidate.string(), (t / "out" / "routed.drc.json").string()}));
  EXPECT_EQ(again["message"], "Specctra import is non-destructive; candidate or DRC output already exists: " +
                                  candidate.string() + ", " + (t / "out" / "routed.drc.json").string());
  // A new candidate: the board no longer matches the manifest, and the new
  // unlocked routing is what the plan meets first.
  const json later = parse(tools_.call("apply_specctra_ses", apply_args(t / "second.kicad_pcb")));
  EXPECT_EQ(later["message"], "Specctra SES import refused or rolled back: live board contains an existing track "
                              "segment that is not locked");
  EXPECT_EQ(item_count(), 3u);
}

TEST_F(SesTools, AFailingDrcRollsTheImportBack) {
  Scenario sc(json{{"exit_code", 3}, {"output", "missing"}, {"stderr", "Failed to load board"}});
  const fs::path candidate = t / "routed.kicad_pcb";
  const json body = parse(tools_.call("apply_specctra_ses", apply_args(candidate)));
  EXPECT_EQ(body["error"]["kind"], "handler_error");
  EXPECT_TRUE(body["message"].get<std::string>().starts_with("Specctra SES import refused or rolled back: "))
      << body.dump();
  EXPECT_EQ(kicad.with_state([](StandInState& st) { return st.committed_messages; }),
            (std::vector<std::string>{"Import Freerouting SES", "Rollback failed Freerouting SES import"}));
  EXPECT_EQ(item_count(), 1u);
  EXPECT_EQ(live_text(), before);
  EXPECT_FALSE(fs::exists(candidate));
  EXPECT_FALSE(fs::exists(t / "routed.drc.json"));
}

TEST_F(SesTools, AShortReadBackAfterTheCommitRollsTheImportBack) {
  // The sixth item read (the vias after the commit) misses the new via,
  // which KiCad still holds.
  auto hidden = std::make_shared<std::optional<ipc::testing::AnyItem>>();
  Fault f;
  f.run_handler = true;
  f.before = [hidden](StandInState& st) {
    // The import adds the track and then the via, so the last item is the new via. Taking it away
    // for this one answer leaves the locked via, hence 1 via read against the 2 expected.
    auto& items = st.documents.front().items;
    hidden->emplace(items.back());
    items.pop_back();
  };
  f.after = [hidden](StandInState& st) { st.documents.front().items.push_back(**hidden); };
  // Five default faults let the first five item reads through unchanged, each used once, so that f
  // meets the sixth. If the import gains or loses a GetItems request, this count has to move with
  // it.
  for (int i = 0; i < 5; ++i) kicad.add_fault("kiapi.common.commands.GetItems", Fault{}, 1);
  kicad.add_fault("kiapi.common.commands.GetItems", f, 1);
  const fs::path candidate = t / "routed.kicad_pcb";
  const json body = parse(tools_.call("apply_specctra_ses", apply_args(candidate)));
  EXPECT_EQ(body["message"],
            "Specctra SES import refused or rolled back: post-commit IPC read-back mismatch: expected 1 tracks/0 "
            "arcs/2 vias, read 1 tracks/0 arcs/1 vias");
  EXPECT_EQ(kicad.with_state([](StandInState& st) { return st.committed_messages; }),
            (std::vector<std::string>{"Import Freerouting SES", "Rollback failed Freerouting SES import"}));
  // The via that was hidden from the read-back must be gone as well, so the rollback cannot rely
  // on the short list it read.
  EXPECT_EQ(live_text(), before);
  EXPECT_FALSE(fs::exists(candidate));
}

TEST_F(SesTools, ExistingOutputsAreNeverReplaced) {
  const fs::path candidate = t / "routed.kicad_pcb";
  // Only the report exists and the candidate does not, so one taken output is enough for a
  // conflict, and only that one is named in paths.
  write_file(t / "routed.drc.json", "{}");
  const std::size_t seen = kicad.received().size();
  json body = parse(tools_.call("apply_specctra_ses", apply_args(candidate)));
  EXPECT_EQ(body["error"]["kind"], "conflict");
  EXPECT_EQ(body["error"]["paths"], (json{(t / "routed.drc.json").string()}));
  EXPECT_EQ(read_file(t / "routed.drc.json"), "{}");
  // No new message reached KiCad, so the outputs are checked before the tool contacts it.
  EXPECT_EQ(kicad.received().size(), seen);
}

// The candidate's missing folders are made only for an import KiCad has
// committed, and go again with its rollback: a refused call leaves the disk
// as it found it, whatever refused it.
TEST_F(SesTools, ARefusedImportMakesNoFolder) {
  write_file(t / "bad.ses", "(session");
  write_file(t / "file.txt", "");
  // The "no KiCad" case overwrites the address in the shared options, so the real one is kept here
  // and put back at the start of each round.
  const std::string address = kicad.address();
  struct Case {
    const char* name;
    std::function<void(json&)> arrange;
    std::string message;  // in the answer
    // Two missing levels by default, so a folder left behind by any case shows up as a under the
    // test folder. Only the case that needs a file in the way gives its own path.
    fs::path candidate = fs::path("a") / "b" / "routed.kicad_pcb";
  };
  const std::string refused = "Specctra SES import refused or rolled back: ";
  const std::vector<Case> cases = {
      {"ses extension", [&](json& a) { a["ses_path"] = (t / "route.txt").string(); },
       "Invalid 'ses_path': must have the .ses extension"},
      {"no manifest", [&](json& a) { a["manifest_path"] = (t / "none.json").string(); },
       "Invalid 'manifest_path': must name an existing reverse-manifest JSON file"},
      {"manifest a folder", [&](json& a) { a["manifest_path"] = t.path().string(); },
       "Invalid 'manifest_path': must name an existing reverse-manifest JSON file"},
      {"no board file", [&](json& a) { a["board"] = (t / "gone.kicad_pcb").string(); }, "resolve board "},
      {"no KiCad",
       [&](json&) { tools_.context().options.ipc_address = "ipc://" + (tmp / "no-kicad.sock").string(); },
       "Cannot connect to KiCad IPC"},
      {"unreadable session", [&](json& a) { a["ses_path"] = (t / "bad.ses").string(); }, refused},
      {"a folder under a file", [](json&) {}, "Not a directory", fs::path("file.txt") / "b" / "routed.kicad_pcb"},
      {"a failing DRC", [](json&) {}, refused},
      {"two boards open", [&](json&) { kicad.add_board((t / "second.kicad_pcb").string()); }, refused},
  };
  for (const Case& c : cases) {
    // The scenario lives for one round only, so the failing kicad-cli does not carry over to the
    // next case.
    std::optional<Scenario> drc;
    // The name is a char pointer, and the string_view makes this compare the text and not the
    // addresses.
    if (std::string_view(c.name) == "a failing DRC") drc.emplace(json{{"exit_code", 3}, {"output", "missing"}});
    tools_.context().options.ipc_address = address;
    json args = apply_args(t / c.candidate);
    // This has to come after the address is reset and the arguments are built, since a case may
    // replace either.
    c.arrange(args);
    const std::string answer = *tools_.call("apply_specctra_ses", args).first_text();
    EXPECT_NE(answer.find(c.message), std::string::npos) << c.name << ": " << answer;
    EXPECT_FALSE(fs::exists(t / "a")) << c.name;
    EXPECT_TRUE(fs::is_regular_file(t / "file.txt")) << c.name;
    EXPECT_EQ(live_text(), before) << c.name;
  }
  // Only the failing DRC reached the commit, and undid it.
  EXPECT_EQ(kicad.with_state([](StandInState& st) { return st.committed_messages; }),
            (std::vector<std::string>{"Import Freerouting SES", "Rollback failed Freerouting SES import"}));
}

TEST_F(SesTools, ImportRequiresExactlyOneOpenBoard) {
  kicad.add_board((t / "second.kicad_pcb").string());
  const json body = parse(tools_.call("apply_specctra_ses", apply_args(t / "routed.kicad_pcb")));
  EXPECT_EQ(body["error"]["kind"], "handler_error");
  const std::string message = body["message"];
  EXPECT_TRUE(message.starts_with("Specctra SES import refused or rolled back: atomic SES import requires exactly "
                                  "one PCB open in KiCad, got 2 ("))
      << message;
  EXPECT_NE(message.find("second.kicad_pcb"), std::string::npos) << message;
  EXPECT_EQ(kicad.count("kiapi.common.commands.CreateItems"), 0u);
  EXPECT_FALSE(fs::exists(t / "routed.kicad_pcb"));
}

TEST_F(SesTools, AnEditBeforeTheCommitCreatesNothing) {
  // The third snapshot (after the items were built) shows an edit in KiCad.
  Fault f;
  f.run_handler = true;
  // The edit is made before the handler runs, so this very snapshot already contains it.
  f.before = [](StandInState& st) { st.documents.front().contents += "\n"; };
  // The set-up took the first snapshot and this default fault lets the second through, which
  // leaves the third for f.
  kicad.add_fault("kiapi.common.commands.SaveDocumentToString", Fault{}, 1);
  kicad.add_fault("kiapi.common.commands.SaveDocumentToString", f, 1);
  const json body = parse(tools_.call("apply_specctra_ses", apply_args(t / "routed.kicad_pcb")));
  EXPECT_EQ(body["message"],
            "Specctra SES import refused or rolled back: KiCad board changed while route items were prepared; retry "
            "from a stable editor revision");
  // The refusal comes before a commit is opened, so there is nothing to roll back.
  EXPECT_EQ(kicad.count("kiapi.common.commands.BeginCommit"), 0u);
}

// ---- the created items ----

TEST(CreatedRouteItems, EveryItemIsRoutingWithAKiidOfItsOwn) {
  using pcb_routing::read_created_route_items;
  auto track = ipc::track_segment_message("GND", 2, "F.Cu", 0.2, 0, 0, 1, 0);
  auto via = ipc::via_message("GND", 2, 1, 0, 0.3, 0.6);
  // The message is taken by value, so track and via themselves stay without an id and can serve as
  // the items that lack one.
  auto named = [](auto message, const char* id) {
    message.mutable_id()->set_value(id);
    return message;
  };
  auto ids = read_created_route_items({ipc::pack_track(named(track, "a")), ipc::pack_via(named(via, "b"))});
  ASSERT_TRUE(ids) << ids.error().describe();
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b"}));
  auto message_of = [](const Result<std::vector<std::string>>& r) { return r ? std::string("<ok>") : r.error().describe(); };
  // An id that was not set and an id set to an empty string are told apart and have messages of
  // their own. The index counts from 0, so the via in second place is item 1.
  EXPECT_EQ(message_of(read_created_route_items({ipc::pack_track(named(track, "a")), ipc::pack_via(via)})),
            "KiCad returned created route item 1 without a KIID");
  EXPECT_EQ(message_of(read_created_route_items({ipc::pack_via(named(via, ""))})),
            "KiCad returned created route item 0 with an empty KIID");
  // The track and the via share an id here, so ids have to be unique across kinds and not just
  // within one.
  EXPECT_EQ(message_of(read_created_route_items({ipc::pack_track(named(track, "a")), ipc::pack_via(named(via, "a"))})),
            "KiCad returned duplicate KIIDs for created route items");
  // A zone is a valid board item but not routing, so it is rejected by its type and the message
  // quotes the type URL.
  kiapi::board::types::Zone zone;
  const auto packed = ipc::pack_any(zone, ipc::message_names::zone);
  EXPECT_EQ(message_of(read_created_route_items({packed})),
            "KiCad returned unexpected created item type '" + packed.type_url() + "' at index 0");
}

}  // namespace
