// run_drc and get_drc_violations against the kicad-cli stand-in and, for the
// live synchronisation, the KiCad stand-in: the verification tool table, the
// flags and the report-destination check that come before any work, the
// save-and-prove of the open board, the after-check proof, the summaries and
// the report publication.
#include <algorithm>
#include <gtest/gtest.h>

#include <fstream>

#include "tolvane_core/board/drc.hpp"
#include "../../support/cli_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/board/board_session.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_ipc_testing/kicad_standin.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_sexp/parser.hpp"

using namespace tolvane;
using namespace tolvane::core;
using namespace cli_test;
using ipc::testing::Fault;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInState;

namespace {

// A report kicad-cli did not write is named in the error.
// The report kicad-cli did not write, in a private folder of the temporary folder.
std::string drc_report_missing() {
  // The rest of the private folder's name is not fixed, so the text stops at its prefix and
  // callers compare with starts_with.
  return "DRC output file not found: kicad-cli finished without writing " +
         tolvane::test::shown_path(fs::temp_directory_path() / "tolvane-drc-");
}

// The version and generator entries occur twice with the same values: after one tab in the board's
// header and after two tabs in the footprint. Tests that edit this text rely on that indentation
// to pick one or the other.
const char* kBoard =
    "(kicad_pcb\n\t(version 20241229)\n\t(generator \"pcbnew\")\n\t(footprint \"R_0603\"\n\t\t(version "
    "20241229)\n\t\t(generator \"pcbnew\")\n\t\t(layer \"F.Cu\")\n\t\t(uuid "
    "\"7d1c2a1e-0000-4000-8000-000000000001\")\n\t\t(pad \"1\" smd rect\n\t\t\t(uuid "
    "\"7d1c2a1e-0000-4000-8000-000000000011\")\n\t\t)\n\t)\n)\n";

// Changes the first occurrence and leaves later ones. A pattern that is not found records a test
// failure and returns the text unchanged, so a stale pattern cannot pass for an edit that made no
// difference.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Parsing does not throw: text that is not JSON gives a discarded value, and the comparisons that
// follow fail instead. The result must hold a text item, because first_text is dereferenced
// unchecked.
json parse(const CallToolResult& r) { return json::parse(*r.first_text(), nullptr, false); }

class DrcTools : public ::testing::Test {
 protected:
  void SetUp() override { write_file(board_, kBoard); }
  // Static because the initialiser of tools_ calls it while the fixture is still being
  // constructed.
  static ServerOptions with_standin() {
    ServerOptions options;
    options.kicad_cli = standin();
    return options;
  }
  // run_drc as its table row runs it, past the schema, with a failure that is no refusal kept as it is.
  ToolAnswer run_drc_body(const json& args) { return tools_.handle("run_drc", args); }
  // The board open in the KiCad stand-in, saved to its file as KiCad saves it.
  void open_in_kicad(KiCadStandIn& kicad, const std::string& text = kBoard) {
    auto spec = kicad.add_board(board);
    kicad.with_state([&](StandInState& st) {
      auto* d = st.find(spec);
      d->contents = text;
      d->save_writes_file = true;
    });
    tools_.context().options.ipc_address = kicad.address();
  }
  // The live snapshot, once the save is done, shows `text`.
  static void snapshot_shows(KiCadStandIn& kicad, std::string text) {
    Fault f;
    f.run_handler = true;
    f.before = [text](StandInState& st) { st.documents.front().contents = text; };
    kicad.add_fault("kiapi.common.commands.SaveDocumentToString", f);
  }

  TempFolder t;
  TempFolder tmp;
  // Declared after tmp, whose path it takes, and before tools_, so the tools are constructed with
  // the redirected temporary folder in place. Destruction runs in reverse, which restores the
  // variable before the folder object goes.
  EnvGuard tmpdir{tolvane::test::kTempDirVariable, tmp.path().c_str()};
  // Guards this variable and the next one, so that settings of the shell running the tests do not
  // decide which KiCad the tools talk to.
  EnvGuard socket_{"KICAD_API_SOCKET", nullptr};
  EnvGuard token_{"KICAD_API_TOKEN", nullptr};
  tolvane::test::ToolCall tools_{{"verification", "pcb_export"}, with_standin()};
  const fs::path board_ = t / "main.kicad_pcb";
  const std::string board = board_.string();
};

// ---- the schema ----

TEST_F(DrcTools, RunDrcSchemaRefusesBeforeAnyRun) {
  Scenario sc;
  // An argument the schema does not know, here project_dir, refuses the call even though the board
  // itself is valid.
  EXPECT_EQ(tools_.refused("run_drc", {{"board", board}, {"project_dir", "x"}})["error"]["kind"], "invalid_argument");
  // A null for the required board is reported as missing, not as a wrong type.
  EXPECT_EQ(tools_.refused("run_drc", {{"board", nullptr}})["message"], "Argument 'board' is invalid: missing");
  EXPECT_TRUE(sc.runs().empty());
}

// ---- refusals before any work ----

TEST_F(DrcTools, FlagsThatAreNotBooleansAreRefusedSyncFirst) {
  Scenario s;
  // Past the schema, as a client it did not stop would reach the tool's request reader.
  for (const char* tool : {"run_drc", "get_drc_violations"}) {
    const auto read = [&](const json& a) { return tools_.handle(tool, a); };
    // Both flags are wrong here, one a string and one null. The expected message names
    // sync_live_board, which fixes the order in which they are read.
    auto both = read({{"board", board}, {"sync_live_board", "true"}, {"refill_zones", nullptr}});
    ASSERT_TRUE(both && both->is_error) << tool;
    json e = parse(*both);
    EXPECT_EQ(e["message"], "sync_live_board must be a boolean; no work was applied.");
    EXPECT_EQ(e["error"], (json{{"kind", "invalid_argument"}, {"field", "sync_live_board"},
                                {"reason", "must be a boolean"}}));
    // The number 1 does not pass for true.
    auto refill = read({{"board", board}, {"refill_zones", 1}});
    ASSERT_TRUE(refill && refill->is_error) << tool;
    EXPECT_EQ(parse(*refill)["message"], "refill_zones must be a boolean; no work was applied.");
    // Through the server the schema refuses them first; the readers keep their own text for callers past it.
    EXPECT_TRUE(tools_.refused(tool, {{"board", board}, {"refill_zones", 1}})["error"]["kind"] == "invalid_argument");
  }
  EXPECT_TRUE(s.runs().empty());
}

TEST_F(DrcTools, AReportThatCouldReplaceTheBoardOrIsNoFileIsRefusedBeforeAnything) {
  if (!tolvane::test::symlinks_available()) GTEST_SKIP() << tolvane::test::kNoSymlinks;
  fs::create_directories(t / "sub");
  fs::create_directories(t / "real");
  // The link points back to the folder that holds the board, so real/link/main.kicad_pcb is the
  // board under a different spelling.
  fs::create_symlink(t.path(), t / "real" / "link");
  write_file(t / "plain.txt", "x");
  KiCadStandIn kicad;
  open_in_kicad(kicad);
  Scenario s;
  // The first four entries reach the board itself: by its own path, through \"..\", through \".\"
  // and through the link. The fifth is a folder. The last two lie below a regular file, one
  // directly under the board and one two levels under plain.txt, so the ancestor check has to look
  // further than the immediate parent.
  const std::vector<std::string> destinations{
      board,
      (t / "sub" / ".." / "main.kicad_pcb").string(),
      (t / "." / "main.kicad_pcb").string(),
      (t / "real" / "link" / "main.kicad_pcb").string(),
      (t / "sub").string(),
      (board_ / "report.json").string(),
      (t / "plain.txt" / "deeper" / "report.json").string(),
  };
  for (const char* tool : {"run_drc", "get_drc_violations"})
    for (const auto& output : destinations) {
      // Synchronisation and refill are both requested, so the zero counts after the loop show that
      // the destination check comes before either of them.
      json e = tools_.refused(tool, {{"board", board}, {"output", output}, {"sync_live_board", true}, {"refill_zones", true}});
      // The message quotes the path as the caller spelled it, not in resolved form.
      EXPECT_EQ(e["message"], "Choose a writable report file path in place of " + output +
                                  ". No refill, save or CLI DRC was started.")
          << output;
      EXPECT_EQ(e["error"]["field"], "output");
      EXPECT_EQ(e["error"]["reason"],
                "destination '" + output + "' aliases the source board, is a directory or has a non-directory ancestor");
    }
  EXPECT_TRUE(s.runs().empty());
  EXPECT_EQ(kicad.count("kiapi.common.commands.SaveDocument"), 0u);
  EXPECT_EQ(kicad.count("kiapi.board.commands.RefillZones"), 0u);
  EXPECT_EQ(read_file(board_), kBoard);
  // A link to the board's folder that does not resolve to the board itself is fine.
  EXPECT_FALSE(board::report_destination_refused(t / "real" / "link" / "new" / "r.json", board_));
  // Sharing the board's folder and stem is no reason for refusal; main.json is a different file
  // from main.kicad_pcb.
  EXPECT_FALSE(board::report_destination_refused(t / "main.json", board_));
}

// ---- the live synchronisation ----

TEST_F(DrcTools, KicadDownIsUnreachableLoggedAndNothingSaved) {
  // Nothing listens at this socket path in the test's own folder, so the connection fails without
  // depending on the machine.
  tools_.context().options.ipc_address = "ipc://" + (t / "no-kicad.sock").string();
  Scenario s;
  LogCapture logs;
  json e = tools_.refused("run_drc", {{"board", board}, {"sync_live_board", true}});
  EXPECT_EQ(e["error"]["kind"], "editor_unavailable");
  EXPECT_EQ(e["error"]["editor"], "pcb");
  const std::string message = e["message"];
  // The start and the end of the message are fixed, while the connection error between them may
  // vary by platform.
  EXPECT_TRUE(message.starts_with("Cannot synchronize the requested board: ")) << message;
  EXPECT_TRUE(message.ends_with(". CLI DRC was not started; open that board with IPC enabled and retry."));
  EXPECT_NE(logs.sink.find("KiCad IPC unreachable, so the live board was not consulted"), std::string::npos)
      << logs.sink;
  EXPECT_TRUE(s.runs().empty());
  EXPECT_EQ(read_file(board_), kBoard);
}

TEST_F(DrcTools, AnotherBoardOpenIsABindingFailureAndNothingIsRemembered) {
  KiCadStandIn kicad;
  // KiCad is reachable but holds a different board, which must give wrong_document and not the
  // editor_unavailable of an unreachable KiCad.
  kicad.add_board((t / "other.kicad_pcb").string());
  tools_.context().options.ipc_address = kicad.address();
  const fs::path alone = t / "alone" / "main.kicad_pcb";
  // The requested board exists on disk, so the refusal can only come from KiCad not having it
  // open.
  write_file(alone, kBoard);
  Scenario s;
  json e = tools_.refused("get_drc_violations", {{"board", alone.string()}, {"sync_live_board", true}});
  EXPECT_EQ(e["error"]["kind"], "wrong_document") << e.dump();
  EXPECT_TRUE(e["message"].get<std::string>().ends_with(". Tolvane did not read or modify another board."));
  EXPECT_FALSE(board_session().contains(alone));
  EXPECT_EQ(kicad.count("kiapi.common.commands.SaveDocument"), 0u);
  EXPECT_TRUE(s.runs().empty());
}

TEST_F(DrcTools, ASnapshotDifferingOnlyInFootprintVersionOrGeneratorIsSynced) {
  KiCadStandIn kicad;
  open_in_kicad(kicad);
  // The two leading tabs select the footprint's entries and leave the header's alone. The snapshot
  // then differs in version, generator and an added generator_version, and these direct children
  // of a footprint do not count as a difference.
  snapshot_shows(kicad, replaced(replaced(kBoard, "\t\t(version 20241229)", "\t\t(version 20250114)"),
                                 "\t\t(generator \"pcbnew\")", "\t\t(generator \"kicad\") (generator_version \"9.0\")"));
  Scenario s;
  json r = tools_.ok("run_drc", {{"board", board}, {"sync_live_board", true}});
  EXPECT_EQ(r["live_board_synced"], true);
  EXPECT_EQ(r["zones_refilled"], false);
  // Without a refill the source is null, so a client can tell it from a refill by \"ipc\" or
  // \"kicad_cli\".
  EXPECT_TRUE(r["zone_refill_source"].is_null());
  EXPECT_EQ(kicad.count("kiapi.common.commands.SaveDocument"), 1u);
  EXPECT_EQ(kicad.count("kiapi.board.commands.RefillZones"), 0u);
  EXPECT_TRUE(board_session().contains(board_));
  ASSERT_EQ(s.runs().size(), 1u);
  EXPECT_EQ(std::ranges::count(s.runs()[0], "--refill-zones"), 0);
}

TEST_F(DrcTools, ADifferenceOutsideFootprintsOrInQuotingIsUnverified) {
  // The header's version counts although the footprint's does not. The other two change a quoted
  // string to a bare word with the same letters, which is also a difference.
  const std::vector<std::string> live{
      replaced(kBoard, "\t(version 20241229)\n\t(generator", "\t(version 20250114)\n\t(generator"),
      replaced(kBoard, "(generator \"pcbnew\")\n\t(footprint", "(generator pcbnew)\n\t(footprint"),
      replaced(kBoard, "(layer \"F.Cu\")", "(layer F.Cu)"),
  };
  for (const auto& text : live) {
    KiCadStandIn kicad;
    open_in_kicad(kicad);
    snapshot_shows(kicad, text);
    Scenario s;
    json e = tools_.refused("run_drc", {{"board", board}, {"sync_live_board", true}});
    // Comparing the whole error object also fails the test if a field is added or dropped.
    EXPECT_EQ(e["error"], (json{{"kind", "mutation_outcome_uncertain"},
                                {"operation", "synchronize_drc_source"},
                                {"path", board},
                                {"reason", "saved PCB does not match the observed live document"}}));
    EXPECT_TRUE(e["message"].get<std::string>().starts_with(
        "synchronize_drc_source: saved PCB does not match the observed live document. The operation was not "
        "accepted as verified."));
    // A mismatch stops the tool before kicad-cli runs, so no findings are reported for a board
    // that was not proven to be the live one.
    EXPECT_TRUE(s.runs().empty());
  }
}

TEST_F(DrcTools, SameBoardTreeSeesKindsAndOnlyDropsFootprintMetadata) {
  // Parses both texts and compares the trees from their roots, so line breaks and indentation have
  // no influence.
  auto same = [](const std::string& a, const std::string& b) {
    auto ta = sexp::sexp_parse(a), tb = sexp::sexp_parse(b);
    EXPECT_TRUE(ta && tb);
    return board::same_board_tree(ta->root(), tb->root());
  };
  // The version is present on one side alone, which shows that the entry is dropped and not merely
  // compared loosely.
  EXPECT_TRUE(same("(kicad_pcb (footprint \"A\" (version 1) (at 0 0)))", "(kicad_pcb\n(footprint \"A\" (at 0 0)))"));
  EXPECT_TRUE(same("(kicad_pcb (footprint \"A\" (generator x)))", "(kicad_pcb (footprint \"A\" (generator \"y\")))"));
  EXPECT_FALSE(same("(kicad_pcb (footprint \"A\" (at 0 0)))", "(kicad_pcb (footprint \"A\" (at 0 1)))"));
  EXPECT_FALSE(same("(kicad_pcb (x \"a\"))", "(kicad_pcb (x a))"));
  // The exemption belongs to footprints: a version inside gr_text is kept and compared.
  EXPECT_FALSE(same("(kicad_pcb (gr_text (version 1)))", "(kicad_pcb (gr_text))"));
  // It also reaches one level only: a version inside a pad of the footprint still counts.
  EXPECT_FALSE(same("(kicad_pcb (footprint \"A\" (pad (version 1))))", "(kicad_pcb (footprint \"A\" (pad)))"));
  // A tree that is a prefix of the other is not the same, so the number of children matters too.
  EXPECT_FALSE(same("(kicad_pcb (a) (b))", "(kicad_pcb (a))"));
}

TEST_F(DrcTools, RefillWithSyncGoesThroughKicadAndWithoutItThroughKicadCli) {
  {
    KiCadStandIn kicad;
    open_in_kicad(kicad);
    Scenario s;
    json r = tools_.ok("get_drc_violations", {{"board", board}, {"sync_live_board", true}, {"refill_zones", true}});
    EXPECT_EQ(r["zone_refill_source"], "ipc");
    EXPECT_EQ(r["zones_refilled"], true);
    EXPECT_EQ(kicad.count("kiapi.board.commands.RefillZones"), 1u);
    ASSERT_EQ(s.runs().size(), 1u);
    // KiCad has already refilled and saved the zones, so kicad-cli is not told to refill them
    // again.
    EXPECT_EQ(std::ranges::count(s.runs()[0], "--refill-zones"), 0);
  }
  Scenario s;
  json r = tools_.ok("run_drc", {{"board", board}, {"refill_zones", true}});
  EXPECT_EQ(r["zone_refill_source"], "kicad_cli");
  EXPECT_EQ(r["live_board_synced"], false);
  ASSERT_EQ(s.runs().size(), 1u);
  EXPECT_EQ(std::ranges::count(s.runs()[0], "--refill-zones"), 1);
  // The refill requested from kicad-cli leaves the board file's bytes as they were, in contrast to
  // the route through KiCad, which saves.
  EXPECT_EQ(read_file(board_), kBoard);
}

// ---- the engine after the check ----

TEST_F(DrcTools, ABoardChangedDuringTheCheckOrAFailedCheckAfterASaveIsUncertain) {
  KiCadStandIn kicad;
  open_in_kicad(kicad);
  {
    Scenario s(json{{"rewrite", {{"path", board}, {"content", std::string(kBoard) + " "}}}});
    json e = tools_.refused("run_drc", {{"board", board}, {"sync_live_board", true}});
    EXPECT_EQ(e["error"]["operation"], "verify_drc_source");
    EXPECT_EQ(e["error"]["reason"], "saved PCB changed during CLI DRC");
  }
  // Puts back the text the rewrite replaced, so the next case starts from the original file.
  write_file(board_, kBoard);
  {
    Scenario s(json{{"output", "missing"}});
    json e = tools_.refused("get_drc_violations", {{"board", board}, {"sync_live_board", true}});
    // The board was already saved when the check failed, so the answer names the step as
    // drc_after_save instead of passing on a plain failure.
    EXPECT_EQ(e["error"]["operation"], "drc_after_save");
    EXPECT_TRUE(e["error"]["reason"].get<std::string>().starts_with(drc_report_missing())) << e.dump();
  }
  // Without a synchronisation the same failure is the tool's own failure.
  Scenario s(json{{"output", "missing"}});
  auto r = run_drc_body({{"board", board}});
  // A failure that is no refusal comes back as the error side of the result, so there is no JSON
  // answer to parse here.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(drc_report_missing())) << r.error().message();
}

// ---- the summaries ----

TEST_F(DrcTools, RunDrcCountsFiltersAndLimits) {
  Scenario s(json{{"report", "drc_mixed.json"}});
  json r = tools_.ok("run_drc", {{"board", board}});
  // The six findings are five design rule violations and one unconnected item. The default filter
  // \"warning\" leaves five, three errors and two warnings, and one finding falls below it.
  EXPECT_EQ(r["total_violations"], 6);
  EXPECT_EQ(r["design_rule_violations"], 5);
  EXPECT_EQ(r["unconnected_items"], 1);
  // Null means that the report had no such category, which differs from a count of 0;
  // categories_not_reported names it as well.
  EXPECT_TRUE(r["schematic_parity"].is_null());
  EXPECT_EQ(r["categories_not_reported"], json::array({"schematic_parity"}));
  EXPECT_EQ(r["filtered_count"], 5);
  EXPECT_EQ(r["errors"], 3);
  EXPECT_EQ(r["warnings"], 2);
  EXPECT_EQ(r["severity_filter"], "warning");
  EXPECT_EQ(r["shown"], 5);
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["source"], "saved_file");
  std::vector<std::string> rules;
  for (const auto& v : r["violations"]) rules.push_back(v["rule"]);
  // The order is that of the answer: design rule findings first, the unconnected item last.
  EXPECT_EQ(rules, (std::vector<std::string>{"clearance", "courtyards_overlap", "track_width", "text_height",
                                             "unconnected_items"}));
  EXPECT_EQ(r["violations"][0]["pos"], (json{{"x", 1}, {"y", 2}}));
  EXPECT_EQ(r["violations"][2]["severity"], "error");
  // A finding without a position shows null and not a point at 0, 0.
  EXPECT_TRUE(r["violations"][1]["pos"].is_null());
  EXPECT_FALSE(r.contains("ownership_diagnostic"));

  // \"Error\" with a capital is not recognised as \"error\". It filters nothing, gives all six
  // findings as \"info\" does, and is echoed back as written.
  for (const char* everything : {"info", "Error"}) {
    json all = tools_.ok("run_drc", {{"board", board}, {"severity", everything}});
    EXPECT_EQ(all["filtered_count"], 6) << everything;
    EXPECT_EQ(all["severity_filter"], everything);
  }
  json errors = tools_.ok("run_drc", {{"board", board}, {"severity", "error"}});
  EXPECT_EQ(errors["filtered_count"], 3);
  // Errors and warnings are counted after the filter, so the two warnings disappear from the count
  // too.
  EXPECT_EQ(errors["warnings"], 0);

  struct Limit { json limit; int shown; bool truncated; };
  // With five findings left by the filter, 0 shows none and counts as truncated, and -1 lifts the
  // limit. 5.0 is taken as 5, which equals the number of findings and so cuts nothing. 2 shows two
  // and reports the cut.
  for (const auto& c : std::vector<Limit>{{0, 0, true}, {-1, 5, false}, {5.0, 5, false}, {5, 5, false}, {2, 2, true}}) {
    json l = tools_.ok("run_drc", {{"board", board}, {"limit", c.limit}});
    EXPECT_EQ(l["shown"], c.shown) << c.limit;
    EXPECT_EQ(l["truncated"], c.truncated) << c.limit;
    EXPECT_EQ(l["violations"].size(), static_cast<std::size_t>(c.shown));
  }
}

TEST_F(DrcTools, GetDrcViolationsFiltersAfterCountingAndReplacesAnExistingReport) {
  Scenario s(json{{"report", "drc_mixed.json"}});
  const fs::path output = t / "reports" / "deep" / "drc.json";
  // Neither reports nor deep exists yet; publishing the report creates both folders.
  json r = tools_.ok("get_drc_violations", {{"board", board}, {"severity", "error"}, {"output", output.string()}});
  EXPECT_EQ(r["total"], 6);
  EXPECT_EQ(r["filtered_count"], 3);
  EXPECT_EQ(r["violations"].size(), 3u);
  EXPECT_EQ(r["severity_filter"], "error");
  EXPECT_FALSE(r.contains("shown"));
  json written = json::parse(read_file(output));
  // The filter shapes the answer alone: the written report keeps its five violations although the
  // call asked for errors.
  EXPECT_EQ(written["violations"].size(), 5u);
  EXPECT_TRUE(written["schematic_parity"].is_null());

  // An earlier report is replaced; a file of the user's under that name is not.
  const std::string earlier = read_file(output) + "\n";
  // The added newline keeps the file a valid report but makes its bytes differ from a fresh one,
  // so the replacement can be observed.
  write_file(output, earlier);
  tools_.ok("get_drc_violations", {{"board", board}, {"output", output.string()}});
  EXPECT_NE(read_file(output), earlier);
  EXPECT_EQ(json::parse(read_file(output))["violations"].size(), 5u);
  write_file(output, "an older report");
  auto kept = tools_.call("get_drc_violations", {{"board", board}, {"output", output.string()}});
  EXPECT_TRUE(kept.is_error);
  EXPECT_EQ(read_file(output), "an older report");
  // No partial or temporary file stays beside the report, and the next check says the same of the
  // temporary folder.
  EXPECT_EQ(entries(output.parent_path()), std::vector<std::string>{"drc.json"});
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{});
}

#ifndef _WIN32
// A link put at the report's path while kicad-cli runs (the stand-in puts
// it there itself) never gets the report: the file it names keeps its
// bytes, the link stays, and the refusal names the report.
TEST_F(DrcTools, ALinkPutAtTheReportDuringTheRunIsNeverWrittenThrough) {
  const fs::path output = t / "reports" / "drc.json", victim = t / "elsewhere" / "victim.json";
  // The target looks like an earlier DRC report, a kind of file the tool may replace. Its content
  // therefore does not protect it; refusing the link does.
  write_file(victim, "{\"$schema\": \"https://schemas.kicad.org/drc.v1.json\"}\n");
  const std::string named = read_file(victim);
  for (int run = 0; run < 10; ++run)
    for (const char* tool : {"run_drc", "get_drc_violations"}) {
      SCOPED_TRACE(std::string(tool) + " " + std::to_string(run));
      // Removes the link left by the round before, not the file it points to. In the first round
      // there is nothing to remove, which is no error.
      fs::remove(output);
      Scenario s(json{{"report", "drc_mixed.json"}, {"link", {{"path", output.string()}, {"target", victim.string()}}}});
      auto r = tools_.call(tool, {{"board", board}, {"output", output.string()}});
      EXPECT_NE(r.first_text()->find(output.string()), std::string::npos) << *r.first_text();
      EXPECT_NE(r.first_text()->find("symbolic link"), std::string::npos) << *r.first_text();
      EXPECT_EQ(read_file(victim), named);
      EXPECT_TRUE(fs::is_symlink(output));
      EXPECT_EQ(entries(output.parent_path()), std::vector<std::string>{"drc.json"});
    }
}
#endif

// The report's move into place fails.
class ReportNotWritable : public platform::FileSystem {
 public:
  platform::SysResult<void> move_entry(const platform::HeldFolder& from, const fs::path& from_name,
                                       const platform::HeldFolder& to, const fs::path& to_name) override {
    // Keyed on the final name alone, so other moves still reach the real file system and the
    // failure stays confined to publication.
    if (to_name == "report.json") return std::unexpected(EACCES);
    return FileSystem::move_entry(from, from_name, to, to_name);
  }
};

// Both tools that run a DRC refuse alike.
TEST_F(DrcTools, AReportWriteFailureFailsOrAfterASyncTellsNotToRepeat) {
  // The file must be called report.json, the name for which ReportNotWritable fails the move.
  const std::string output = (t / "out" / "report.json").string();
  ReportNotWritable files;
  Scenario s;
  KiCadStandIn kicad;
  open_in_kicad(kicad);
  for (const char* tool : {"run_drc", "get_drc_violations"}) {
    SCOPED_TRACE(tool);
    {
      // The replacement file system is in force for this one call and is withdrawn at the end of
      // the block.
      platform::ScopedFileSystem scope(files);
      auto r = tools_.handle(tool, {{"board", board}, {"output", output}});
      // Nothing was saved in this call, so the write error is passed on as an ordinary failure.
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with("could not write report to ")) << r.error().describe();
    }
    json e;
    {
      platform::ScopedFileSystem scope(files);
      // The same failure after a synchronisation becomes a refusal with its own message, because
      // the board has already been saved and a blind retry would save it again.
      e = tools_.refused(tool, {{"board", board}, {"output", output}, {"sync_live_board", true}});
    }
    EXPECT_EQ(e["board"], board);
    EXPECT_EQ(e["error"]["kind"], "handler_error");
    EXPECT_TRUE(e["error"]["reason"].get<std::string>().starts_with("could not write DRC report to " + output +
                                                                    ": could not write report to "));
    EXPECT_EQ(e["message"],
              "Board synchronization and CLI DRC completed, but optional report publication failed. Do not repeat "
              "refill/save blindly; correct the output destination and recover the report from the already-saved "
              "board.");
    // The evidence tells the client what was already done to the board, even though the report is
    // lost.
    EXPECT_EQ(e["source_evidence"], (json{{"source", "saved_file"}, {"live_board_synced", true},
                                          {"zones_refilled", false}, {"zone_refill_source", nullptr}}));
  }
}

// ---- the kicad-cli stand-in's DRC ----

TEST_F(DrcTools, StandinDrcFiltersBySeverityFlagsAndSignalsViolations) {
  Scenario s(json{{"report", "drc_mixed.json"}});
  const fs::path out = t / "r.json";
  auto run = [&](std::vector<std::string> extra) {
    std::string cmd = standin() + " pcb drc --output " + out.string() + " --format json";
    for (const auto& e : extra) cmd += " " + e;
#ifdef _WIN32
    cmd += " " + board + " 2>NUL";
    return std::system(cmd.c_str());  // cmd.exe's status is the program's exit status itself
#else
    cmd += " " + board + " 2>/dev/null";
    const int status = std::system(cmd.c_str());
    return (status >> 8) & 0xff;  // the exit status, as a shell reports it
#endif
  };
  // Findings alone do not change the exit status; that takes --exit-code-violations, which gives 5
  // below.
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(json::parse(read_file(out))["violations"].size(), 5u);
  EXPECT_EQ(run({"--severity-error", "--exit-code-violations"}), 5);
  json errors = json::parse(read_file(out));
  EXPECT_EQ(errors["violations"].size(), 2u);  // the finding without a severity is an error
  EXPECT_EQ(errors["unconnected_items"].size(), 1u);
  // The mixed report holds no exclusions, so this filter leaves nothing and the status is 0
  // despite the flag.
  EXPECT_EQ(run({"--severity-exclusions", "--exit-code-violations"}), 0);
  // An unknown unit is a usage error with status 2, distinct from the 5 for findings.
  EXPECT_EQ(run({"--units", "furlong"}), 2);
}

}  // namespace
