// The pcb_export tools that work from the board open in KiCad, against the
// KiCad stand-in and the native bridge stand-in: export_specctra_dsn (its
// argument rules, the refusals before KiCad is asked, the built-in and the
// native road, files that are never replaced) and refill_zones (its result,
// its refusals and an outcome it cannot prove).
#include <gtest/gtest.h>

#include "../../../src/tools/pcb_export/pcb_export_tools.hpp"
#include "../../support/bridge_standin.hpp"
#include "../../support/cli_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/test_support.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/routing/dsn/routing_export.hpp"
#include "tolvane_core/board/board_session.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_ipc/client.hpp"
#include "tolvane_ipc_testing/kicad_standin.hpp"
#include "tolvane_platform/paths.hpp"
#include "../../support/tool_call.hpp"

using namespace tolvane;
using namespace tolvane::core;
using ipc::testing::Fault;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInState;
using tolvane::testing::BridgeStandIn;
using tolvane::testing::BridgeStandInOptions;

namespace {

namespace fs = std::filesystem;
namespace proj = kiapi::common::project;

// The limits of 500 ms and 2000 ms reach the export through run_dsn alone. A call made through
// tools_ goes by the tool table and does not get them, so the tests that want a bridge asked go
// through run_dsn or export_dsn, and a bridge that stays silent cannot hold them up for long.
constexpr routing::BridgeTimeouts kFastBridge{std::chrono::milliseconds(500), std::chrono::milliseconds(2000)};

// Lengths are in nanometres: a width_nm of 250'000 is a 0.25 mm track. The clearance (0.2 mm) and
// the via are the same for each class made here, so two classes from this helper differ in name
// and track width only.
proj::NetClass net_class(std::string name, std::int64_t width_nm) {
  proj::NetClass c;
  c.set_name(std::move(name));
  auto* b = c.mutable_board();
  b->mutable_track_width()->set_value_nm(width_nm);
  b->mutable_clearance()->set_value_nm(200'000);
  auto* stack = b->mutable_via_stack();
  // X and y carry the same diameter, which makes the 0.3 mm drill round. With the 0.6 mm pads set
  // below, the ring of copper around the hole is (0.6 - 0.3) / 2 = 0.15 mm wide.
  stack->mutable_drill()->mutable_diameter()->set_x_nm(300'000);
  stack->mutable_drill()->mutable_diameter()->set_y_nm(300'000);
  // Two entries of equal size, for a board with two copper layers. A fixture with more copper
  // layers would need this count looked at again.
  for (int i = 0; i < 2; ++i) {
    auto* layer = stack->add_copper_layers();
    layer->mutable_size()->set_x_nm(600'000);
    layer->mutable_size()->set_y_nm(600'000);
  }
  return c;
}

// The false turns exceptions off: text that is not JSON gives a discarded value instead of
// throwing. The result must hold a text, since first_text() is dereferenced unchecked. Plain-text
// refusals, such as those of the require mode, are therefore compared through first_text() and not
// through here.
json parse(const CallToolResult& r) { return json::parse(*r.first_text(), nullptr, false); }

// A two-layer board open in the KiCad stand-in, saved beside its project file.
class LiveExportTools : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.context().options.ipc_address = kicad_.address();
    tolvane::test::write_text(board_, snapshot_);
    // The export takes the board's minimum track width from this file and is refused without it,
    // so each board a test wants to get as far as KiCad needs one beside it. The 0.2 is in
    // millimetres.
    tolvane::test::write_text(dir_ / "board.kicad_pro",
                              R"({"board":{"design_settings":{"rules":{"min_track_width":0.2}}}})");
    kicad_.add_board("board.kicad_pcb", std::pair<std::string, std::string>{"board", dir_.path().string()});
    // with_state hands back whatever the lambda returns. Where a test only changes the state, as
    // here, the returned 0 has no meaning; other tests use the same call to read a counter such as
    // refills.
    kicad_.with_state([&](StandInState& st) {
      auto& doc = st.documents[0];
      doc.contents = snapshot_;
      // Codes start at 1 because KiCad keeps net 0 for "no net". They follow the order of nets_,
      // so by default VCC is 1, GND is 2 and +3V3 is 3.
      int code = 1;
      for (const std::string& name : nets_) {
        kiapi::board::types::Net n;
        n.set_name(name);
        n.mutable_code()->set_value(code++);
        doc.nets.push_back(n);
        doc.net_classes[name] = net_class("Default", 250'000);
      }
      return 0;
    });
  }

  // The DSN export with short bridge time limits, its request read as its
  // table row reads it.
  Result<CallToolResult> run_dsn(const json& args) {
    // Reading and exporting are kept apart as the tool table keeps them. A request that cannot be
    // read becomes an answer through answered(), while a failure of the export itself comes back
    // as a failed Result. AFileThatAppearsBeforeTheWriteIsLeftAlone depends on seeing that failed
    // Result.
    auto request = pcb_export::read_specctra_dsn(args);
    if (!request) return answered(std::unexpected(std::move(request).error()));
    return pcb_export::export_specctra_dsn_with(*request, tools_.context(), kFastBridge);
  }
  // For calls that must give an answer, be it a success or a refusal. A failed Result is recorded
  // as a test failure and replaced by an empty answer; a test that expects the call itself to fail
  // uses run_dsn instead.
  CallToolResult export_dsn(json args) {
    auto r = run_dsn(args);
    EXPECT_TRUE(r) << r.error().describe();
    return r ? *r : CallToolResult{};
  }
  // An empty mode leaves native_bridge_mode out of the arguments altogether, which is how a test
  // reaches the tool's default. The result then reports the mode as "disable".
  json dsn_args(const std::string& mode) const {
    json args{{"board", board_.string()}, {"output", output_.string()}};
    if (!mode.empty()) args["native_bridge_mode"] = mode;
    return args;
  }
  // What the built-in exporter gives for the board as it is.
  std::string built_in_dsn() {
    ipc::IpcClient client{kicad_.address(), "", "tolvane-test"};
    // The 200 goes with the min_track_width of 0.2 in SetUp's project file, as 0.2 mm is 200
    // micrometres. The tests compare this text with the tool's output character by character, so
    // change the two together.
    auto e = routing::capture_live_routing_export_with_revision(client, board_, routing::BoardMinTrackWidth{"p", 200});
    EXPECT_TRUE(e) << e.error().describe();
    return e ? e->exported.dsn_text : std::string();
  }
  std::size_t kicad_requests() const { return kicad_.received().size(); }

  tolvane::test::IsolatedState state_;
  // Members are initialised in the order they are declared, and board_, output_, bridge_folder_
  // and bridge_env_ are built from dir_. It has to stay above them.
  tolvane::test::TempDir dir_{"live-pcb-export"};
  fs::path board_ = dir_ / "board.kicad_pcb";
  // The "out" folder is not made by SetUp. Several tests use that: when a refused call leaves no
  // such folder, the call stopped before it prepared any output.
  fs::path output_ = dir_ / "out" / "route.dsn";
  // Only the name is fixed here, and bridge_env_ points the bridge search at it. A test that does
  // not create the folder therefore runs with no bridge registration to be found.
  fs::path bridge_folder_ = dir_ / "native-bridge";
  tolvane::test::ScopedEnv bridge_env_{"TOLVANE_BRIDGE_DIR", bridge_folder_.string().c_str()};
  // The text of the open board. It is read when the fixture is constructed, before SetUp, which
  // lets NativeExportTools swap in another board first. Tests also compare the file on disk with
  // it to show that an export or a refill changed nothing there.
  std::string snapshot_ =
      tolvane::test::read_text(fs::path(TOLVANE_TEST_FIXTURES) / "specctra" / "manifest_board.kicad_pcb");
  std::vector<std::string> nets_{"VCC", "GND", "+3V3"};
  // Declared before tools_, so it is destroyed after it: the tools never outlive the KiCad they
  // were pointed at in SetUp.
  KiCadStandIn kicad_;
  tolvane::test::ToolCall tools_{{"pcb_export"}};
};

// ---- export_specctra_dsn ----

// What `java` on PATH is: none (and no JAR either), a program that runs no
// Freerouting (it ends at once, so Freerouting's server closes its output
// before it answers), or the Freerouting stand-in.
enum class JavaHere { none, ends_at_once, freerouting };

// Every variable the Freerouting search reads: a JAR in a KiCad content
// folder and that `java` on PATH.
struct FreeroutingHere {
  // Holds the environment for as long as the object lives. PATH is replaced by the bin folder
  // rather than extended, so a Java installed on the machine cannot be found, and the KiCad 9 and
  // KiCad 8 variables are unset so that no other content folder offers a JAR.
  FreeroutingHere(const fs::path& root, JavaHere java)
      : jar_folder(root / "3rdparty"), bin(root / "bin"),
        k10("KICAD10_3RD_PARTY", java != JavaHere::none ? jar_folder.string().c_str() : nullptr),
        k9("KICAD9_3RD_PARTY", nullptr),
        k8("KICAD8_3RD_PARTY", nullptr),
        home("HOME", (root / "home").string().c_str()),
        profile("USERPROFILE", nullptr),
        path("PATH", bin.string().c_str()),
        scenario("FREEROUTING_STANDIN_SCENARIO", nullptr) {
    // Both folders are made even for JavaHere::none. That case then has a PATH naming an empty
    // folder and no KiCad content folder variable at all.
    fs::create_directories(jar_folder);
    fs::create_directories(bin);
    if (java == JavaHere::none) return;
    // The content is just the two letters PK. The freerouting case still comes out as ready with
    // it, so what makes the difference between the cases is the program called java and not this
    // archive.
    tolvane::test::write_text(jar_folder / "freerouting-2.1.0.jar", "PK");
    const fs::path program = bin / platform::program_file_name("java");
    if (java == JavaHere::freerouting) {
      fs::copy_file(fs::path(TOLVANE_BIN_DIR) / platform::program_file_name("freerouting-standin"), program);
    } else {
      // A script with nothing after its interpreter line ends at once without output. A freshly
      // written text file is not executable, hence the permissions set next; without them the case
      // would test a Java that cannot be started instead of one that ends early.
      tolvane::test::write_text(program, "#!/bin/sh\n");
      fs::permissions(program, fs::perms::owner_all);
    }
  }
  // Declared above the environment guards because k10 and path are initialised from these two.
  // Swapping the declarations would make the guards read paths that are not constructed yet,
  // whatever order the constructor lists them in.
  fs::path jar_folder, bin;
  tolvane::test::ScopedEnv k10, k9, k8, home, profile, path, scenario;
};

// The flag is what check_freerouting reports as ready, in either order of
// asking: a JAR beside a Java that starts no Freerouting is not enough.
TEST_F(LiveExportTools, TheFreeroutingFlagSaysWhatTheFreeroutingCheckSays) {
  struct Case {
    const char* name;
    JavaHere java;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"none", JavaHere::none, false},
      {"ends_at_once", JavaHere::ends_at_once, false},
      {"freerouting", JavaHere::freerouting, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes a new ToolCall on the integration toolset for each question, so the answer does not
    // come from a context that an earlier question has used.
    auto check = [] {
      tolvane::test::ToolCall plain{"integration"};
      return plain.ok("check_freerouting");
    };
    {
      // The inner block ends before the second FreeroutingHere is made, so the first one's
      // environment is undone by then. The two orders also use folders of their own, flag-first
      // and check-first, so neither can find a JAR or program that the other put down.
      FreeroutingHere here(dir_ / "flag-first" / c.name, c.java);
      const json flags = pcb_export::specctra_export_capabilities();
      EXPECT_EQ(flags["freerouting_bridge_available"], c.ready);
      EXPECT_EQ(flags["ses_import_available"], true) << "the SES import needs nothing outside tolvane";
      EXPECT_EQ(check()["ready"], c.ready);
    }
    FreeroutingHere here(dir_ / "check-first" / c.name, c.java);
    EXPECT_EQ(check()["ready"], c.ready);
    EXPECT_EQ(pcb_export::specctra_export_capabilities()["freerouting_bridge_available"], c.ready);
  }
}

// A working bridge is registered and Freerouting is in place, so this shows the default leaving a
// usable bridge alone. With no bridge there, the empty request list at the end would prove
// nothing.
TEST_F(LiveExportTools, TheBuiltInExportWritesTheDsnAndItsManifestAndNeverLooksAtABridge) {
  FreeroutingHere here(dir_ / "freerouting", JavaHere::freerouting);
  fs::create_directories(bridge_folder_);
  BridgeStandIn bridge(bridge_folder_);
  bridge.write_registration("bridge-1.json");
  // This reference capture takes two snapshots of the board, and the tool's own export takes two
  // more. Together they are the 4 SaveDocumentToString commands counted below. The request total
  // is noted after it, so the later comparison measures the tool call alone.
  const std::string expected_dsn = built_in_dsn();
  const std::size_t before = kicad_requests();

  json r = tools_.ok("export_specctra_dsn", dsn_args(""));
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["method"], "kicad_ipc_snapshot");
  EXPECT_EQ(r["native_bridge_mode"], "disable");
  EXPECT_TRUE(r["native_bridge_pid"].is_null());
  EXPECT_TRUE(r["native_bridge_protocol_version"].is_null());
  EXPECT_EQ(r["native_bridge_diagnostics"], json::array());
  EXPECT_EQ(r["board"], fs::canonical(board_).string());
  EXPECT_EQ(r["output"], output_.string());
  EXPECT_EQ(r["manifest_output_path"], output_.string() + ".tolvane.json");
  // A SHA-256 digest is 256 bits, and at 4 bits per hexadecimal digit that is 64 characters.
  EXPECT_EQ(r["source_sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(r["component_count"], 2);
  EXPECT_EQ(r["net_count"], 3);
  EXPECT_EQ(r["capabilities"], (json{{"dsn_export_available", true},
                                     {"freerouting_bridge_available", true},
                                     {"ses_import_available", true},
                                     {"source_revision_bound", true},
                                     {"supported_profile",
                                      "two_layer_front_side_circle_rect_no_existing_routing_or_zones"}}));
  // The answer names the file but does not carry its text, so the DSN is checked by reading the
  // file.
  EXPECT_EQ(r.count("dsn_text"), 0u);
  EXPECT_EQ(tolvane::test::read_text(output_), expected_dsn);
  const std::string manifest = tolvane::test::read_text(output_.string() + ".tolvane.json");
  EXPECT_NE(manifest.find("\"schema_version\": 2"), std::string::npos) << manifest;
  // Two snapshots around the net classes, and nothing saved in KiCad.
  EXPECT_EQ(kicad_.count("kiapi.common.commands.SaveDocumentToString"), 4u);
  EXPECT_EQ(kicad_.count("kiapi.common.commands.SaveDocument"), 0u);
  EXPECT_GT(kicad_requests(), before);
  EXPECT_TRUE(bridge.requests().empty());
  EXPECT_EQ(tolvane::test::read_text(board_), snapshot_);
}

// Each refused case must leave the KiCad request total as it was, which shows that the argument
// rules run first. The manifest rule is covered too: a manifest path equal to the DSN path would
// have both written to one name.
TEST_F(LiveExportTools, ArgumentRulesComeBeforeAnythingIsRead) {
  struct Case {
    json args;
    const char* field;  // empty: accepted
    const char* reason;
  };
  const std::string dsn = output_.string();
  // The name ".kicad_pcb" is refused although it ends in the right letters: for a path, a leading
  // dot starts the name, so the file has no extension. The first row differs in letter case only
  // and must get past the rules.
  const Case cases[] = {
      {{{"board", (dir_ / "board.KiCad_PCB").string()}, {"output", (dir_ / "route.DSN").string()}}, "", ""},
      {{{"board", (dir_ / ".kicad_pcb").string()}, {"output", dsn}}, "board", "must have the .kicad_pcb extension"},
      {{{"board", (dir_ / "board.kicad_sch").string()}, {"output", dsn}}, "board", "must have the .kicad_pcb extension"},
      {{{"board", board_.string()}, {"output", (dir_ / "route.ses").string()}}, "output", "must have the .dsn extension"},
      {{{"board", board_.string()}, {"output", (dir_ / "route").string()}}, "output", "must have the .dsn extension"},
      {{{"board", board_.string()}, {"output", dsn}, {"manifest_output_path", dsn}},
       "manifest_output_path", "must not name the DSN output path"},
      {{{"board", board_.string()}, {"output", dsn}, {"native_bridge_mode", "Prefer"}},
       "native_bridge_mode", "must be 'prefer', 'require', or 'disable'"},
  };
  for (const Case& c : cases) {
    // Taken anew for each case and not once for the loop, since the accepted first case may have
    // asked KiCad and so moved the total.
    const std::size_t asked = kicad_requests();
    // The body itself, so that the mode check stands without the schema.
    auto r = tolvane::test::run_body(pcb_export::read_specctra_dsn, pcb_export::export_specctra_dsn, c.args,
                                     tools_.context());
    if (std::string(c.field).empty()) {
      // Past the argument rules: the upper-case names reach board resolution
      // (where names ignore letter case, as on Windows, they name the open
      // board, and KiCad is asked).
      ASSERT_FALSE(r && r->is_error && parse(*r)["error"]["kind"] == "invalid_argument") << c.args.dump();
      continue;
    }
    EXPECT_EQ(kicad_requests(), asked) << c.args.dump();
    ASSERT_TRUE(r) << c.args.dump();
    json e = parse(*r);
    EXPECT_EQ(e["error"]["kind"], "invalid_argument") << c.args.dump();
    EXPECT_EQ(e["error"]["field"], c.field) << c.args.dump();
    EXPECT_EQ(e["error"]["reason"], c.reason) << c.args.dump();
  }
  // The accepted case writes, if it writes at all, directly into dir_ and not into "out". The
  // folder being absent therefore still speaks for the refused cases.
  EXPECT_FALSE(fs::exists(output_.parent_path()));
}

// Both names are taken, so the answer has to list both in one go, the DSN first and the manifest
// second, and a caller learns of the two conflicts from a single call.
TEST_F(LiveExportTools, ExistingOutputsAreAConflictOutputFirstAndKicadIsNotAsked) {
  fs::create_directories(output_.parent_path());
  const fs::path manifest = dir_ / "out" / "m.json";
  tolvane::test::write_text(manifest, "mine");
  tolvane::test::write_text(output_, "theirs");
  json e = tools_.refused("export_specctra_dsn", {{"board", board_.string()},
                                           {"output", output_.string()},
                                           {"manifest_output_path", manifest.string()}});
  EXPECT_EQ(e["error"]["kind"], "conflict");
  EXPECT_EQ(e["error"]["paths"], (json{output_.string(), manifest.string()}));
  EXPECT_EQ(e["message"], "Specctra export is non-destructive; remove or choose new output paths: " +
                              output_.string() + ", " + manifest.string());
  EXPECT_EQ(kicad_requests(), 0u);
  EXPECT_EQ(tolvane::test::read_text(output_), "theirs");
  EXPECT_EQ(tolvane::test::read_text(manifest), "mine");
}

TEST_F(LiveExportTools, CustomRulesBesideTheBoardRefuseEvenWhenEmpty) {
  tolvane::test::write_text(dir_ / "board.kicad_dru", "");
  json e = tools_.refused("export_specctra_dsn", dsn_args(""));
  // The refusal names the rules file by the board's resolved path. The expected text goes through
  // canonical() as well, because the temporary folder may itself be reached through a link.
  const std::string rules = (fs::canonical(dir_.path()) / "board.kicad_dru").string();
  EXPECT_EQ(e["error"]["kind"], "handler_error");
  EXPECT_EQ(e["error"]["reason"], "custom DRC rules are outside the first supported routing profile: " + rules);
  EXPECT_EQ(e["message"],
            "Specctra export refused: custom DRC rules are outside the first supported routing profile (" + rules + ")");
  EXPECT_EQ(kicad_requests(), 0u);
  EXPECT_FALSE(fs::exists(output_));
}

TEST_F(LiveExportTools, RefusalsOfTheBoardAndOfKicadWriteNothing) {
  // No project file: no minimum width, so no export.
  fs::remove(dir_ / "board.kicad_pro");
  // The total of 0 requests below shows that the project file is looked for before KiCad is asked.
  json e = tools_.refused("export_specctra_dsn", dsn_args(""));
  EXPECT_EQ(e["error"]["kind"], "handler_error");
  EXPECT_TRUE(e["message"].get<std::string>().starts_with("Specctra export refused: No project file at ")) << e;
  EXPECT_EQ(kicad_requests(), 0u);

  // A board KiCad does not have open.
  tolvane::test::write_text(dir_ / "board.kicad_pro", R"({"board":{"design_settings":{"rules":{"min_track_width":0.2}}}})");
  tolvane::test::write_text(dir_ / "other.kicad_pcb", snapshot_);
  tolvane::test::write_text(dir_ / "other.kicad_pro", R"({"board":{"design_settings":{"rules":{"min_track_width":0.2}}}})");
  json other = tools_.refused("export_specctra_dsn", {{"board", (dir_ / "other.kicad_pcb").string()}, {"output", output_.string()}});
  EXPECT_EQ(other["error"]["kind"], "handler_error");
  EXPECT_TRUE(other["message"].get<std::string>().starts_with("Specctra export refused: ")) << other;

  // A missing board file cannot be resolved: the call itself fails.
  CallToolResult missing = tools_.call("export_specctra_dsn", {{"board", (dir_ / "gone.kicad_pcb").string()}, {"output", output_.string()}});
  ASSERT_TRUE(missing.is_error);
  EXPECT_EQ(parse(missing)["error"]["kind"], "handler_error");
  EXPECT_NE(parse(missing)["message"].get<std::string>().find("resolve board " + (dir_ / "gone.kicad_pcb").string()),
            std::string::npos);
  // Holds for the three refusals together: none of them got as far as making the output folder.
  EXPECT_FALSE(fs::exists(output_.parent_path()));
}

// The answer is a sentence and not JSON, so it is compared as text. The bridge folder named by
// TOLVANE_BRIDGE_DIR was never created, and a missing folder is reported like one without a
// registration.
TEST_F(LiveExportTools, RequireWithoutABridgeIsAPlainTextRefusal) {
  CallToolResult r = export_dsn(dsn_args("require"));
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(*r.first_text(), "KiCad 10 native Specctra bridge was required but unavailable: no enabled KiCad 10 native "
                             "bridge registration was found");
  EXPECT_FALSE(fs::exists(output_));
  {
    // With the variable unset and no local application-data folder at all.
    tolvane::test::ScopedEnv no_dir("TOLVANE_BRIDGE_DIR", nullptr);
    tolvane::test::ScopedEnv no_local("LOCALAPPDATA", nullptr);
    tolvane::test::ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
    tolvane::test::ScopedEnv no_home("HOME", nullptr);
    // With these variables unset a platform may still have another way to find a folder. The
    // second message is checked only where bridge_directory() really comes back empty.
    if (!routing::bridge_directory()) {
      CallToolResult none = export_dsn(dsn_args("require"));
      EXPECT_EQ(*none.first_text(), "KiCad 10 native Specctra bridge was required but unavailable: native bridge "
                                    "registration directory is unavailable");
    }
  }
  EXPECT_FALSE(fs::exists(output_));
}

// Falling back is a success, but it must not be silent: the result keeps the mode as asked for,
// names the built-in method and gives the reason as a diagnostic.
TEST_F(LiveExportTools, PreferWithAnEmptyFolderExportsBuiltInWithTheNote) {
  fs::create_directories(bridge_folder_);
  json r = parse(export_dsn(dsn_args("prefer")));
  EXPECT_EQ(r["method"], "kicad_ipc_snapshot");
  EXPECT_EQ(r["native_bridge_mode"], "prefer");
  EXPECT_EQ(r["native_bridge_diagnostics"], json{"no enabled KiCad 10 native bridge registration was found"});
  EXPECT_EQ(tolvane::test::read_text(output_), built_in_dsn());
}

// A board of round and rectangular pads only, the shapes that KiCad's own
// DSN is read back with.
class NativeExportTools : public LiveExportTools {
 protected:
  void SetUp() override {
    snapshot_ = tolvane::test::read_text(fs::path(TOLVANE_TEST_FIXTURES) / "specctra" / "demo.kicad_pcb");
    nets_ = {"GND", "VCC"};
    LiveExportTools::SetUp();
  }
};

TEST_F(NativeExportTools, KicadsOwnDsnIsWrittenOnceProvenEqual) {
  fs::create_directories(bridge_folder_);
  // KiCad's exporter writes the same design with its own line breaks.
  const std::string native = built_in_dsn() + "\n";
  BridgeStandInOptions options;
  options.dsn_text = native;
  BridgeStandIn bridge(bridge_folder_, options);
  bridge.write_registration("bridge-1.json");
  for (const char* mode : {"prefer", "require"}) {
    // The previous round left its DSN and manifest behind, and existing outputs are a conflict.
    // Clearing the folder lets the second mode export to the same path.
    fs::remove_all(output_.parent_path());
    json r = parse(export_dsn(dsn_args(mode)));
    EXPECT_EQ(r["method"], "kicad10_native_actionplugin") << mode << r;
    EXPECT_EQ(r["native_bridge_pid"], 4711);
    EXPECT_EQ(r["native_bridge_protocol_version"], 1);
    EXPECT_EQ(r["native_bridge_diagnostics"], json::array());
    // The native text is the built-in text plus one line break. Equality with it shows that the
    // bridge's bytes were written as they came and not the built-in exporter's version of the same
    // design.
    EXPECT_EQ(tolvane::test::read_text(output_), native);
    EXPECT_TRUE(fs::exists(output_.string() + ".tolvane.json"));
    ASSERT_TRUE(bridge.last_dsn());
    EXPECT_FALSE(fs::exists(*bridge.last_dsn())) << "the bridge's DSN is consumed";
  }
}

TEST_F(NativeExportTools, ANativeDsnThatDiffersFallsBackOnlyWhenPreferred) {
  fs::create_directories(bridge_folder_);
  std::string native = built_in_dsn();
  // The first "(layer B.Cu", 11 characters long, becomes "(layer Bottom". The text remains well
  // formed, but one place now names a different layer, so it no longer describes the same design.
  const auto at = native.find("(layer B.Cu");
  ASSERT_NE(at, std::string::npos) << native;
  native.replace(at, 11, "(layer Bottom");
  BridgeStandInOptions options;
  options.dsn_text = native;
  BridgeStandIn bridge(bridge_folder_, options);
  bridge.write_registration("bridge-1.json");

  // The require call goes first because it must write nothing, which leaves the output path free
  // for the prefer call that follows.
  CallToolResult required = export_dsn(dsn_args("require"));
  EXPECT_TRUE(required.is_error);
  EXPECT_TRUE(required.first_text()->starts_with(
      "KiCad native Specctra export was required but its semantic validation failed: "))
      << *required.first_text();
  EXPECT_FALSE(fs::exists(output_));

  json r = parse(export_dsn(dsn_args("prefer")));
  EXPECT_EQ(r["method"], "kicad_ipc_snapshot") << r;
  EXPECT_TRUE(r["native_bridge_pid"].is_null());
  // The size is asserted before the element is read, and one entry is expected: the reason why the
  // native text was dropped.
  ASSERT_EQ(r["native_bridge_diagnostics"].size(), 1u);
  EXPECT_TRUE(r["native_bridge_diagnostics"][0].get<std::string>().starts_with(
      "KiCad's native DSN failed semantic validation, so the built-in exporter's DSN was written instead: "));
  EXPECT_EQ(tolvane::test::read_text(output_), built_in_dsn());
}

// The mode is prefer, yet there is no fallback here. A board that changed during the call is
// reported as a conflict and not answered with a built-in DSN, since the caller should retry once
// the board is stable.
TEST_F(LiveExportTools, ABoardChangedDuringTheNativeExportIsAConflict) {
  fs::create_directories(bridge_folder_);
  BridgeStandInOptions options;
  // Taken before the callback can move anything, so it describes the board as it was when the call
  // began.
  options.dsn_text = built_in_dsn();
  options.on_export = [this] {
    kicad_.with_state([](StandInState& st) {
      auto& contents = st.documents[0].contents;
      contents.replace(contents.find("(at 20 10)"), 10, "(at 21 10)");
      return 0;
    });
  };
  BridgeStandIn bridge(bridge_folder_, options);
  bridge.write_registration("bridge-1.json");
  CallToolResult r = export_dsn(dsn_args("prefer"));
  ASSERT_TRUE(r.is_error);
  json e = parse(r);
  EXPECT_EQ(e["error"]["kind"], "conflict");
  EXPECT_EQ(e["error"]["paths"], json{fs::canonical(board_).string()});
  EXPECT_EQ(e["message"], "KiCad board changed during native Specctra export; retry from a stable editor revision");
  EXPECT_FALSE(fs::exists(output_));
  // The bridge did produce a DSN, and it is cleared away on a refusal just as it is on success.
  ASSERT_TRUE(bridge.last_dsn());
  EXPECT_FALSE(fs::exists(*bridge.last_dsn()));
}

TEST_F(LiveExportTools, AManifestThatCannotBeWrittenTakesTheNewDsnAway) {
  // The name has 300 + 5 = 305 characters, more than the 255 that common file systems allow for
  // one name. Creating the manifest therefore fails at a point where the DSN has already been
  // written.
  const fs::path manifest = dir_ / "out" / (std::string(300, 'm') + ".json");
  CallToolResult r = tools_.call("export_specctra_dsn", {{"board", board_.string()},
                                                  {"output", output_.string()},
                                                  {"manifest_output_path", manifest.string()}});
  ASSERT_TRUE(r.is_error);
  json e = parse(r);
  EXPECT_EQ(e["error"]["kind"], "handler_error");
  EXPECT_EQ(e["message"], "Tool error: create manifest " + manifest.string()) << e;
  EXPECT_FALSE(fs::exists(output_));
  // An empty folder shows more than the missing DSN: no partly written or temporary file was left
  // beside it either.
  EXPECT_TRUE(fs::is_empty(output_.parent_path()));
}

TEST_F(LiveExportTools, AFileThatAppearsBeforeTheWriteIsLeftAlone) {
  fs::create_directories(bridge_folder_);
  const fs::path manifest = output_.string() + ".tolvane.json";
  // Captured by reference and filled in before each export, so one bridge and one callback serve
  // both halves of the test with a different name taken each time.
  fs::path taken;
  BridgeStandInOptions options;
  options.dsn_text = built_in_dsn();
  // Names already taken at the start are refused as a conflict before KiCad is asked. Creating the
  // file while the bridge exports puts it after that check and before the write, which is the
  // moment this test is about.
  options.on_export = [&] {
    fs::create_directories(taken.parent_path());
    tolvane::test::write_text(taken, "another program's file");
  };
  BridgeStandIn bridge(bridge_folder_, options);
  bridge.write_registration("bridge-1.json");

  // The DSN's name is taken: nothing of this call is written, and the call fails.
  taken = output_;
  auto dsn = run_dsn(dsn_args("prefer"));
  ASSERT_FALSE(dsn);
  EXPECT_EQ(dsn.error().message(), "create DSN " + output_.string());
  EXPECT_EQ(tolvane::test::read_text(output_), "another program's file");
  EXPECT_FALSE(fs::exists(manifest));

  // The manifest's name is taken: the new DSN goes again, their file stays.
  fs::remove_all(output_.parent_path());
  // The folder was cleared first, or the file left from the first half would be reported as a
  // conflict before the bridge was ever asked.
  taken = manifest;
  auto m = run_dsn(dsn_args("prefer"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "create manifest " + manifest.string());
  EXPECT_FALSE(fs::exists(output_));
  EXPECT_EQ(tolvane::test::read_text(manifest), "another program's file");
}

TEST_F(LiveExportTools, CapabilitiesFollowTheToolsThisBuildOffers) {
  // A tool whose body has not landed answers "not available in this build".
  auto offered = [&](std::vector<ToolDefinition> tools, const std::string& name, json args) {
    for (const ToolDefinition& t : tools) {
      if (t.name != name) continue;
      // The handler is really called, with paths to files that do not exist. Failing for that
      // reason still counts as offered; only an error with the "not available in this build"
      // wording counts as absent.
      auto r = (*t.handler)(args, tools_.shared());
      return !(r && r->is_error && r->first_text()->find("is not available in this build") != std::string::npos);
    }
    ADD_FAILURE() << name << " is in no table";
    return false;
  };
  const json ses_args{{"board", board_.string()}, {"ses_path", (dir_ / "a.ses").string()},
                      {"manifest_path", (dir_ / "m.json").string()},
                      {"candidate_output_path", (dir_ / "c.kicad_pcb").string()}};
  // One flag stands for both SES tools, so it is compared with each of them. If just one were
  // offered, one of the two checks would fail.
  EXPECT_EQ(pcb_export::kSesImportAvailable, offered(pcb_routing_tools(), "apply_specctra_ses", ses_args));
  EXPECT_EQ(pcb_export::kSesImportAvailable,
            offered(pcb_routing_tools(), "plan_specctra_ses_import", ses_args));
  EXPECT_EQ(pcb_export::kFreeroutingBridgeAvailable,
            offered(integration_tools(), "route_specctra_dsn",
                    {{"dsn_path", (dir_ / "missing.dsn").string()}}));
}

// ---- refill_zones ----

TEST_F(LiveExportTools, RefillAsksKicadToRefillEverythingAndSavesNothing) {
  json r = tools_.ok("refill_zones", {{"board", board_.string()}});
  EXPECT_EQ(r, (json{{"board", board_.string()}, {"method", "ipc"}, {"saved", false}, {"success", true},
                     {"zones_refilled", true}}));
  EXPECT_EQ(kicad_.with_state([](StandInState& st) { return st.documents[0].refills; }), 1);
  EXPECT_EQ(kicad_.count("kiapi.common.commands.SaveDocument"), 0u);
  EXPECT_EQ(tolvane::test::read_text(board_), snapshot_);
  // A successful refill leaves the board recorded in the session. The refusal tests check the
  // opposite, that a board KiCad did not confirm is not recorded.
  EXPECT_TRUE(board_session().contains(board_));
}

TEST_F(LiveExportTools, RefillRefusalsSayNothingWasRefilled) {
  // What the two unavailable cases share. The message must say that no zone was refilled and what
  // to do next, and must not bring up the DRC of the command line. The context text only tells the
  // cases apart in a failure.
  auto expect_unavailable = [&](const json& e, const std::string& context) {
    EXPECT_EQ(e["error"]["kind"], "editor_unavailable") << context << e;
    EXPECT_EQ(e["error"]["editor"], "pcb");
    const std::string message = e["message"];
    EXPECT_TRUE(message.starts_with("Cannot refill zones on the requested board: ")) << message;
    EXPECT_TRUE(message.ends_with(". No zone was refilled; open that board in KiCad with IPC enabled and retry."))
        << message;
    EXPECT_EQ(message.find("CLI DRC"), std::string::npos) << message;
  };
  {
    cli_test::LogCapture logs;
    tools_.context().options.ipc_address = "ipc://" + (dir_ / "no-kicad.sock").string();
    expect_unavailable(tools_.refused("refill_zones", {{"board", board_.string()}}), "down");
    EXPECT_NE(logs.sink.find("KiCad IPC unreachable, so the live board was not consulted"), std::string::npos);
    EXPECT_FALSE(board_session().contains(board_));
  }
  tools_.context().options.ipc_address = kicad_.address();
  {
    cli_test::LogCapture logs;
    Fault unhandled;
    unhandled.status = kiapi::common::AS_UNHANDLED;
    unhandled.error_message = "no handler for this document type";
    // Here KiCad is reached but answers that it does not handle the request. The kind of error is
    // the same as for a KiCad that is down; the difference shows in the reason, which carries
    // KiCad's words, and in the log, which must not call KiCad unreachable.
    kicad_.add_fault("kiapi.common.commands.GetOpenDocuments", unhandled);
    json e = tools_.refused("refill_zones", {{"board", board_.string()}});
    expect_unavailable(e, "unhandled");
    EXPECT_NE(e["error"]["reason"].get<std::string>().find("no handler for this document type"), std::string::npos)
        << e;
    EXPECT_EQ(logs.sink.find("KiCad IPC unreachable"), std::string::npos);
  }
  json other = tools_.refused("refill_zones", {{"board", (dir_ / "other.kicad_pcb").string()}});
  EXPECT_EQ(other["error"]["kind"], "wrong_document") << other;
  EXPECT_TRUE(other["message"].get<std::string>().ends_with("Tolvane did not read or modify another board."));
  EXPECT_EQ(kicad_.count("kiapi.board.commands.RefillZones"), 0u);
}

TEST_F(LiveExportTools, ARefillKicadNeverFinishesIsUncertainAndAShortOneIsAwaited) {
  pcb_export::ZoneRefillJob job{board_.string(), kicad_.address()};
  // Short, so that the stuck case ends after 300 ms. It still has to leave room for the first
  // case, which must get through its 3 busy requests within the same limit.
  job.ready_limit = std::chrono::milliseconds(300);

  kicad_.with_state([](StandInState& st) { return st.refill_busy_requests = 3; });
  auto quick = pcb_export::refill_zones_job(job);
  // A Done outcome has two meanings: without a result the refill went through, and with one that
  // result is the error to answer. The test for null has to come before either is read.
  auto* done = std::get_if<pcb_export::ZoneRefillOutcome::Done>(&quick.value);
  ASSERT_NE(done, nullptr);
  EXPECT_FALSE(done->result) << *done->result->first_text();

  // Far more busy requests than can be asked in 300 ms, so the wait is sure to run out. The refill
  // was already sent by then, which is why the outcome is uncertain and not a refusal.
  kicad_.with_state([](StandInState& st) { return st.refill_busy_requests = 1'000'000; });
  auto stuck = pcb_export::refill_zones_job(job);
  done = std::get_if<pcb_export::ZoneRefillOutcome::Done>(&stuck.value);
  ASSERT_NE(done, nullptr);
  ASSERT_TRUE(done->result);
  json e = parse(*done->result);
  EXPECT_EQ(e["error"]["kind"], "mutation_outcome_uncertain");
  EXPECT_EQ(e["error"]["operation"], "refill_zones");
  EXPECT_EQ(e["error"]["path"], board_.string());
  EXPECT_TRUE(e["message"].get<std::string>().starts_with("refill_zones: board readiness could not be established"))
      << e;
  // One refill per job. The job that ran out of time did reach KiCad, and it was not sent a second
  // time.
  EXPECT_EQ(kicad_.with_state([](StandInState& st) { return st.documents[0].refills; }), 2);
}

TEST_F(LiveExportTools, ABindingAnsweredUnimplementedIsARefusalOfItsOwn) {
  Fault unimplemented;
  unimplemented.status = kiapi::common::AS_UNIMPLEMENTED;
  kicad_.add_fault("kiapi.common.commands.GetOpenDocuments", unimplemented);
  // AS_UNIMPLEMENTED comes back as Refused with its own flag, where a refill that was sent comes
  // back as Done. Nothing is recorded in the board session, as the board was never confirmed.
  auto outcome = pcb_export::refill_zones_job({board_.string(), kicad_.address()});
  auto* r = std::get_if<pcb_export::ZoneRefillOutcome::Refused>(&outcome.value);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->unimplemented);
  EXPECT_FALSE(board_session().contains(board_));
}

}  // namespace
