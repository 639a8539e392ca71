// The native bridge client against a bridge stand-in on loopback: which
// registrations are tried and in what order, the address and record rules,
// the DSN file checks (inside the folder, announced size, a PCB design,
// consumed), and a token that never shows in a note or a log line.
#include <gtest/gtest.h>

#include <cstring>

#include "../support/test_support.hpp"
#include "../support/bridge_standin.hpp"
#include "tolvane_core/routing/bridge/native_bridge.hpp"
#include "tolvane_platform/log.hpp"

namespace tolvane::core::routing {
namespace {

namespace fs = std::filesystem;
using tolvane::testing::BridgeStandIn;
using tolvane::testing::BridgeStandInOptions;

// Both limits must stay below the 1500 ms status delay in ASlowFirstBridgeIsPassedOver, or the
// slow bridge there would answer in time.
constexpr BridgeTimeouts kFast{std::chrono::milliseconds(500), std::chrono::milliseconds(700)};

// Gives each test its own temporary root with a board and a path for the bridge folder. The folder
// is only named here: tests that need it create it, and the first one relies on its absence.
// Member order matters, since folder and board are built from root and env from folder.
class Bridge : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so board already holds its path.
  Bridge() { tolvane::test::write_text(board, "(kicad_pcb)\n"); }

  // Passes no bridge folder; the client finds it through the environment variable set by env.
  // Tests may assign another path to board before calling this.
  NativeBridgeResult run() { return export_via_native_bridge(board, kFast); }
  // Joins the notes so a failed assertion can show them all.
  std::string notes(const NativeBridgeResult& r) {
    std::string out;
    for (const std::string& n : r.notes) out += n + "\n";
    return out;
  }

  tolvane::test::TempDir root{"bridge"};
  fs::path folder = root / "native-bridge";
  fs::path board = root / "project" / "board.kicad_pcb";
  tolvane::test::ScopedEnv env{"TOLVANE_BRIDGE_DIR", folder.string().c_str()};
};

TEST_F(Bridge, NoFolderOrNoRegistrationGivesOneNote) {
  auto missing = run();
  EXPECT_FALSE(missing.dsn);
  EXPECT_EQ(missing.notes, std::vector<std::string>{"no enabled KiCad 10 native bridge registration was found"});
  // The folder now exists, but neither name counts: bridge.json lacks the hyphen and Bridge-1.json
  // starts with a capital. The note is the same as for a missing folder.
  fs::create_directories(folder);
  tolvane::test::write_text(folder / "bridge.json", "{}");
  tolvane::test::write_text(folder / "Bridge-1.json", "{}");
  auto empty = run();
  EXPECT_EQ(empty.notes, std::vector<std::string>{"no enabled KiCad 10 native bridge registration was found"});
}

TEST_F(Bridge, RegistrationsAreTriedInNameOrder) {
  fs::create_directories(folder);
  // Written with b before a, so the expected order cannot come from the order of creation.
  for (const char* name : {"bridge-b.json", "bridge-a.json", "Bridge-c.json", "bridge-d.txt"}) {
    tolvane::test::write_text(folder / name, "{}");
  }
  auto listed = list_bridge_registrations(folder);
  ASSERT_TRUE(listed);
  // Only names of the form bridge-*.json in lower case are listed; the capital and the .txt file
  // drop out without a note.
  EXPECT_EQ(*listed, (std::vector<fs::path>{folder / "bridge-a.json", folder / "bridge-b.json"}));
  auto r = run();
  ASSERT_EQ(r.notes.size(), 2u) << notes(r);
  // "{}" parses as JSON but lacks the first required field. The second note shows that a bad
  // registration does not end the search.
  EXPECT_TRUE(r.notes[0].starts_with("bridge-a.json: parse bridge registration: missing field `protocol_version`"))
      << r.notes[0];
  EXPECT_TRUE(r.notes[1].starts_with("bridge-b.json: ")) << r.notes[1];

  // A board that cannot be resolved reads no registration at all.
  board = root / "missing.kicad_pcb";
  // Both registrations are still in the folder, so a single note proves that the board is resolved
  // before they are read.
  auto unresolved = run();
  ASSERT_EQ(unresolved.notes.size(), 1u);
  EXPECT_TRUE(unresolved.notes[0].starts_with("resolve requested board failed: ")) << unresolved.notes[0];
}

TEST(BridgeRecords, RegistrationRules) {
  const std::string token32(32, 't');
  // The defaults are a token of the least accepted length and a positive start time, so a call
  // with only an address tests the address alone.
  auto check = [&](std::string address, std::string token = std::string(32, 't'), double started = 1.5) {
    Registration r{1, 42, std::move(address), std::move(token), started};
    auto s = validate_bridge_registration(r);
    return s ? std::string("ok") : s.error().describe();
  };
  const std::string loopback = "native bridge address is not a plain IPv4 loopback endpoint";
  EXPECT_EQ(check("http://127.0.0.1:5000"), "ok");
  EXPECT_EQ(check("http://127.0.0.1:5000/"), "ok");
  EXPECT_EQ(check("http://127.1:5000"), "ok");
  EXPECT_EQ(check("http://0x7f.0.0.1:5000"), "ok");
  EXPECT_EQ(check("HTTP://127.0.0.1:5000"), "ok");
  // A name is refused even if it would resolve to the loopback address; only an IPv4 literal
  // passes.
  EXPECT_EQ(check("http://localhost:5000"), loopback);
  EXPECT_EQ(check("https://127.0.0.1:5000"), loopback);
  // 80 is the default port of http, and it is refused just like the address without a port below.
  EXPECT_EQ(check("http://127.0.0.1:80"), loopback);
  EXPECT_EQ(check("http://127.0.0.1"), loopback);
  EXPECT_EQ(check("http://127.0.0.1:5000/bridge"), loopback);
  // Even an empty query or fragment is refused, while a lone final slash is accepted above.
  EXPECT_EQ(check("http://127.0.0.1:5000/?"), loopback);
  EXPECT_EQ(check("http://127.0.0.1:5000/#"), loopback);
  EXPECT_EQ(check("http://me@127.0.0.1:5000"), loopback);
  EXPECT_EQ(check("http://[::1]:5000"), loopback);
  // These four fail in the parser and so carry its message, not the loopback one: 256 does not fit
  // into one part of an IPv4 address, 70000 is above 65535, and the last two have no scheme.
  EXPECT_EQ(check("http://127.0.0.256:5000"), "parse native bridge address: invalid IPv4 address");
  EXPECT_EQ(check("http://127.0.0.1:70000"), "parse native bridge address: invalid port number");
  EXPECT_EQ(check("127.0.0.1:5000"), "parse native bridge address: relative URL without a base");
  EXPECT_EQ(check("/v1"), "parse native bridge address: relative URL without a base");
  const std::string invalid = "native bridge registration is invalid or incompatible";
  // One byte short of the 32 that pass.
  EXPECT_EQ(check("http://127.0.0.1:5000", std::string(31, 't')), invalid);
  // Bytes, not characters: sixteen two-byte characters make 32 bytes.
  std::string wide;
  for (int i = 0; i < 16; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(check("http://127.0.0.1:5000", wide), "ok");
  // The start time must be above zero; zero itself is refused.
  EXPECT_EQ(check("http://127.0.0.1:5000", token32, 0), invalid);
  EXPECT_EQ(check("http://127.0.0.1:5000", token32, -1), invalid);
  EXPECT_EQ(check("http://127.0.0.1:5000", token32, 1765000000), "ok");

  auto read = [](std::string_view text) {
    auto r = read_bridge_registration(text);
    return r ? std::string("ok") : r.error().describe();
  };
  // The one-character token would fail the 32-byte rule, yet reading accepts it. Reading checks
  // only the shape of the record, and validate_bridge_registration applies the rules afterwards.
  const std::string good =
      R"({"protocol_version":1,"pid":42,"address":"http://127.0.0.1:1","token":"x","started_at_unix":2})";
  EXPECT_EQ(read(good), "ok");
  // White space after the object is allowed, any other text is not.
  EXPECT_EQ(read(good + " \n"), "ok");
  EXPECT_TRUE(read(good + "x").starts_with("trailing characters")) << read(good + "x");
  std::string extra = good;
  // Position 1 is just after the opening brace, so the extra member comes first and the text stays
  // valid JSON.
  extra.insert(1, "\"note\":\"hi\",");
  EXPECT_TRUE(read(extra).starts_with("unknown field `note`, expected one of `protocol_version`, `pid`, `address`, "
                                      "`token`, `started_at_unix`"))
      << read(extra);
  std::string string_pid = good;
  // The first "42" in the text is the pid. As a string, and as 42.5 below, it is refused instead
  // of being converted.
  string_pid.replace(string_pid.find("42"), 2, "\"42\"");
  EXPECT_TRUE(read(string_pid).starts_with("invalid type")) << read(string_pid);
  std::string fraction_pid = good;
  fraction_pid.replace(fraction_pid.find("42"), 2, "42.5");
  EXPECT_TRUE(read(fraction_pid).starts_with("invalid type")) << read(fraction_pid);

  // Backslashes and quotes in the path must be escaped, or a Windows path would break the request.
  EXPECT_EQ(write_export_request("C:\\b \"x\".kicad_pcb"), R"({"expected_board":"C:\\b \"x\".kicad_pcb"})");
}

TEST_F(Bridge, AWorkingBridgeDeliversItsDsnAndTheFileIsConsumed) {
  fs::create_directories(folder);
  BridgeStandInOptions o;
  // White space before "(pcb" is accepted and stays in the text that is returned.
  o.dsn_text = "\n \t(pcb board.kicad_pcb\n)\n";
  BridgeStandIn bridge(folder, o);
  bridge.write_registration("bridge-1.json", bridge.address() + "/");
  auto r = run();
  ASSERT_TRUE(r.dsn) << notes(r);
  EXPECT_EQ(r.dsn->text, o.dsn_text);
  EXPECT_EQ(r.dsn->pid, 4711u);
  EXPECT_EQ(r.dsn->protocol_version, 1u);
  EXPECT_TRUE(r.notes.empty()) << notes(r);
  ASSERT_TRUE(bridge.last_dsn());
  // The client removes the file once it has read it; last_dsn() still gives the path where it was.
  EXPECT_FALSE(fs::exists(*bridge.last_dsn()));
  auto seen = bridge.requests();
  // Exactly two requests: the status is asked first, and the export only after it has been
  // accepted.
  ASSERT_EQ(seen.size(), 2u);
  // The address's final slash is kept: the status goes to //v1/status.
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "//v1/status");
  EXPECT_EQ(seen[0].authorization, "Bearer " + o.token);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "//v1/export-specctra-dsn");
  // The board is sent in its canonical form, with links resolved, so the expected value must be
  // built the same way.
  EXPECT_EQ(seen[1].body, write_export_request(fs::canonical(board).string()));
}

TEST_F(Bridge, ASlowFirstBridgeIsPassedOver) {
  fs::create_directories(folder);
  BridgeStandInOptions slow;
  // Longer than both limits in kFast, so the first bridge cannot answer in time.
  slow.status_delay = std::chrono::milliseconds(1500);
  BridgeStandIn first(folder, slow);
  BridgeStandInOptions fine;
  fine.dsn_text = "(pcb second\n)\n";
  BridgeStandIn second(folder, fine);
  first.write_registration("bridge-1.json");
  second.write_registration("bridge-2.json");
  auto r = run();
  ASSERT_TRUE(r.dsn) << notes(r);
  EXPECT_EQ(r.dsn->text, fine.dsn_text);
  // The note about the first bridge is kept although the export succeeded, so notes being present
  // does not mean failure.
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_TRUE(r.notes[0].starts_with("bridge-1.json: query native bridge status: ")) << r.notes[0];
}

// One way to bend a good bridge and what the client must make of it.
struct AnswerCase {
  const char* name;
  // A plain function pointer takes only lambdas without captures, so both folders are passed in as
  // arguments.
  void (*bend)(BridgeStandInOptions&, const fs::path& folder, const fs::path& outside);
  // Null marks the row that must succeed.
  const char* note;  // after "bridge-1.json: "
  bool dsn_left;     // the DSN file is still there afterwards
};

TEST_F(Bridge, BadAnswersAreRefused) {
  // dsn_left shows when the file is consumed: only after its path and size have been accepted, and
  // then whatever its text holds. SizeOffByOne keeps the file, while Capitals and NoSpace lose it.
  // DotDot starts with the folder's path but leads to its parent, so the path has to be resolved
  // before it is compared. An empty file is reported as a size fault.
  const AnswerCase cases[] = {
      {"WrongPid", [](BridgeStandInOptions& o, const fs::path&, const fs::path&) { o.status_pid = 1; },
       "native bridge status does not match its registration", false},
      {"NoNativeExport", [](BridgeStandInOptions& o, const fs::path&, const fs::path&) { o.native_specctra_export = false; },
       "native bridge status does not match its registration", false},
      {"StatusRefused", [](BridgeStandInOptions& o, const fs::path&, const fs::path&) { o.status_code = 503; },
       "native bridge status refused: HTTP status 503", false},
      {"Outside", [](BridgeStandInOptions& o, const fs::path&, const fs::path& out) { o.dsn_path = out / "x.dsn"; },
       "native bridge returned a DSN outside its private directory", true},
      {"DotDot", [](BridgeStandInOptions& o, const fs::path& f, const fs::path&) { o.dsn_path = f / ".." / "y.dsn"; },
       "native bridge returned a DSN outside its private directory", true},
      {"SizeOffByOne", [](BridgeStandInOptions& o, const fs::path&, const fs::path&) { o.dsn_bytes_delta = 1; },
       "native bridge DSN size does not match its response", true},
      {"Empty", [](BridgeStandInOptions& o, const fs::path&, const fs::path&) { o.dsn_text.clear(); },
       "native bridge DSN size does not match its response", true},
      {"Capitals", [](BridgeStandInOptions& o, const fs::path&, const fs::path&) { o.dsn_text = "(PCB x)\n"; },
       "KiCad native export is not a Specctra PCB", false},
      {"NoSpace", [](BridgeStandInOptions& o, const fs::path&, const fs::path&) { o.dsn_text = "(pcbx)\n"; },
       "KiCad native export is not a Specctra PCB", false},
      {"TextExtension", [](BridgeStandInOptions& o, const fs::path& f, const fs::path&) { o.dsn_path = f / "x.txt"; },
       "native bridge export response is invalid", true},
      {"CapitalExtension", [](BridgeStandInOptions& o, const fs::path& f, const fs::path&) { o.dsn_path = f / "x.DSN"; },
       nullptr, false},
      {"OtherBoard", [](BridgeStandInOptions& o, const fs::path&, const fs::path& out) { o.board_path = (out / "other.kicad_pcb").string(); },
       "native bridge board '", true},
      {"ExtraMember", [](BridgeStandInOptions& o, const fs::path&, const fs::path&) {
         // An unknown member is refused even though the body claims success.
         o.export_body = R"({"success":true,"protocol_version":1,"pid":4711,"error":"x"})"; },
       "parse native Specctra export response: unknown field `error`", true},
  };
  fs::path outside = root / "outside";
  fs::create_directories(outside);
  // OtherBoard points at this file. It has to exist, so that the row tests a different board and
  // not one that cannot be found.
  tolvane::test::write_text(outside / "other.kicad_pcb", "(kicad_pcb)\n");
  for (const AnswerCase& c : cases) {
    // Clears the registration and DSN of the previous row, which could otherwise be tried or
    // counted in this one.
    fs::remove_all(folder);
    fs::create_directories(folder);
    BridgeStandInOptions o;
    c.bend(o, folder, outside);
    BridgeStandIn bridge(folder, o);
    bridge.write_registration("bridge-1.json");
    auto r = run();
    auto dsn = bridge.last_dsn();
    if (c.note == nullptr) {
      EXPECT_TRUE(r.dsn) << c.name << ": " << notes(r);
      continue;
    }
    EXPECT_FALSE(r.dsn) << c.name;
    ASSERT_EQ(r.notes.size(), 1u) << c.name << ": " << notes(r);
    // Compared as a prefix, because some messages go on with details such as the paths of the
    // boards.
    EXPECT_TRUE(r.notes[0].starts_with(std::string("bridge-1.json: ") + c.note)) << c.name << ": " << r.notes[0];
    // Empty when no DSN was written, as when the status is already refused; dsn_left then has no
    // meaning.
    if (dsn) {
      EXPECT_EQ(fs::exists(*dsn), c.dsn_left) << c.name;
    }
  }
}

TEST_F(Bridge, ALinkOutOfTheFolderIsJudgedByWhereItLeads) {
  // Creating links may not be permitted, on Windows for example, so the test is skipped there.
  if (!tolvane::test::symlinks_available()) GTEST_SKIP() << tolvane::test::kNoSymlinks;
  fs::create_directories(folder);
  fs::path outside = root / "elsewhere";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, folder / "link");
  BridgeStandInOptions o;
  // By its text this path lies inside the folder; only following the link shows that it does not.
  o.dsn_path = folder / "link" / "x.dsn";
  BridgeStandIn bridge(folder, o);
  bridge.write_registration("bridge-1.json");
  auto r = run();
  EXPECT_FALSE(r.dsn);
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0], "bridge-1.json: native bridge returned a DSN outside its private directory");
  // A refused file must stay: the client may not delete anything outside its own folder.
  EXPECT_TRUE(fs::exists(outside / "x.dsn"));
}

TEST_F(Bridge, TheTokenAppearsInNoNoteAndNoLogLine) {
  fs::create_directories(folder);
  BridgeStandInOptions o;
  // Long enough to pass the 32-byte rule, so each bridge is really contacted or tried. The search
  // below uses only its first part, which also finds a token that was cut short.
  o.token = "S3CR3T-token-0123456789abcdefghijkl";
  o.status_pid = 9;  // the status fails, so the failure is reported
  BridgeStandIn failing(folder, o);
  BridgeStandInOptions o2 = o;
  // Back to the default pid, so this bridge passes the status check and fails later, on the text
  // of its DSN.
  o2.status_pid.reset();
  o2.dsn_text = "(PCB x)";
  BridgeStandIn refused(folder, o2);
  BridgeStandIn working(folder, BridgeStandInOptions{.token = o.token});
  failing.write_registration("bridge-1.json");
  refused.write_registration("bridge-2.json");
  // A token the header cannot carry is refused before anything is sent.
  tolvane::test::write_text(folder / "bridge-3.json",
                            R"({"protocol_version":1,"pid":4711,"address":")" + working.address() +
                                R"(","token":"S3CR3T-token-0123456789abcdefghij\nX","started_at_unix":1})");
  // Last by name, so the three failing registrations are all tried before this one succeeds.
  working.write_registration("bridge-4.json");
  std::string log;
  log::capture_into_for_testing(&log);
  // At trace level even the most detailed lines are captured and searched.
  log::init(log::parse_filter_lenient("trace"), false);
  auto r = run();
  // The logger holds a pointer to a local string, so the capture must end before the assertions: a
  // failed ASSERT leaves the function and would let later lines go to a destroyed string. The
  // level is put back for the same reason.
  log::capture_into_for_testing(nullptr);
  log::init(log::parse_filter_lenient("info"), false);
  ASSERT_TRUE(r.dsn) << notes(r);
  ASSERT_EQ(r.notes.size(), 3u) << notes(r);
  // In the raw string above, \n is a JSON escape, so the parsed token holds a real line break,
  // which a header value cannot contain.
  EXPECT_TRUE(r.notes[2].starts_with("bridge-3.json: query native bridge status: ")) << r.notes[2];
  // Without this, an empty capture would pass the search below and prove nothing.
  EXPECT_FALSE(log.empty());
  for (const std::string& text : {log, notes(r), r.dsn->text}) {
    EXPECT_EQ(text.find("S3CR3T"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tolvane::core::routing
