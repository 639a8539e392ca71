/*
 * Tests the text side of the IPC client: which parts of an endpoint are hidden for display, how a
 * socket address is chosen, and how errors are worded and classified. The address tests point
 * TMPDIR at a fresh folder and set the KICAD_API variables through a scoped helper, so detection
 * sees just the files each test creates. The error tests build error values directly, without a
 * connection, then check the exact text and which error in a cause chain decides the
 * classification.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tolvane_testing/support.hpp"
#include "test_support.hpp"
#include "tolvane_ipc/endpoint.hpp"
#include "tolvane_platform/paths.hpp"

namespace tolvane::ipc::test {
namespace {

TEST(Endpoint, RedactionRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ipc:///tmp/kicad/api.sock", "ipc:///tmp/kicad/api.sock"},
      {"ipc://D:\\k\\api.sock?x=1#y", "ipc://D:\\k\\api.sock [query/fragment redacted]"},
      {"tcp://name@host:5000", "tcp://[redacted]@host:5000"},
      {"a://b/c@d", "a://[redacted]@d"},
      {"ipc://x?", "ipc://x [query/fragment redacted]"},
      {"ipc://x#frag?q", "ipc://x [query/fragment redacted]"},
      {"tcp://u:p@h?t=1", "tcp://[redacted]@h [query/fragment redacted]"},
      {"user@host", "user@host"},
      {"path?q", "path [query/fragment redacted]"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_endpoint(in), out) << in;
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  // A value of nullopt unsets the variable, which differs from setting it to an empty string. The
  // name is kept as a bare pointer, so it must outlive the object; the string literals used here
  // do.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv may stop being valid
    // once the environment changes.
    if (const char* old = std::getenv(name)) old_ = old;
    tolvane::test::set_env_var(name, value ? value->c_str() : nullptr);
  }
  ~ScopedEnv() {
    // A variable that was unset before is unset again, not left empty. Nested objects for the same
    // name unwind in reverse order, so the outermost one restores the original state.
    tolvane::test::set_env_var(name_, old_ ? old_->c_str() : nullptr);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Endpoint, DetectionFindsTheSocketUnderTheTemporaryFolder) {
  auto tmp = testing::make_temp_folder("tvk");
  ScopedEnv tmpdir("TMPDIR", tmp.string());
  ASSERT_EQ(default_socket_candidates().size(), 1u);
  EXPECT_EQ(default_socket_candidates()[0], tmp / "kicad" / "api.sock");
  // The kicad folder does not exist yet, and that gives no result instead of an error.
  EXPECT_EQ(detect_kicad_socket(), std::nullopt);

  std::filesystem::create_directories(tmp / "kicad");
  // Ordinary one-byte files are enough here, so detection goes by the file name and does not need
  // a listener behind it.
  std::ofstream(tmp / "kicad" / "api-77.sock").put('x');
  std::ofstream(tmp / "kicad" / "api-5.sock").put('x');
  std::ofstream(tmp / "kicad" / "api-x.sock").put('x');
  // Without a plain api.sock the lowest numbered instance is chosen, 5 before 77. The name
  // api-x.sock has no number and is also left out of the full list below.
  EXPECT_EQ(detect_kicad_socket(), "ipc://" + (tmp / "kicad" / "api-5.sock").string());

  std::ofstream(tmp / "kicad" / "api.sock").put('x');
  EXPECT_EQ(detect_kicad_socket(), "ipc://" + (tmp / "kicad" / "api.sock").string());
  // Every KiCad listening there, the first instance's socket first.
  const std::string at = "ipc://" + (tmp / "kicad").string() + "/";
  EXPECT_EQ(detect_kicad_sockets(), (std::vector<std::string>{at + "api.sock", at + "api-5.sock", at + "api-77.sock"}));
  std::filesystem::remove_all(tmp);
}

TEST(Endpoint, ClientFromEnvironment) {
  auto tmp = testing::make_temp_folder("tvk");
  ScopedEnv tmpdir("TMPDIR", tmp.string());
  std::filesystem::create_directories(tmp / "kicad");
  std::ofstream(tmp / "kicad" / "api.sock").put('x');
  const std::string detected = "ipc://" + (tmp / "kicad" / "api.sock").string();
  {
    ScopedEnv socket("KICAD_API_SOCKET", "ipc://from-env");
    ScopedEnv token("KICAD_API_TOKEN", std::nullopt);
    EXPECT_EQ(client_from_env(std::string("ipc://arg")).socket_address(), "ipc://arg");
    // An empty argument counts as no argument, so the environment variable is used next.
    EXPECT_EQ(client_from_env(std::string_view("")).socket_address(), "ipc://from-env");
    EXPECT_EQ(client_from_env(std::string()).token(), "");
    EXPECT_EQ(client_from_env(std::string()).client_name(),
              "tolvane-" + std::to_string(platform::process_id()));
  }
  {
    ScopedEnv socket("KICAD_API_SOCKET", std::nullopt);
    ScopedEnv token("KICAD_API_TOKEN", "secret");
    EXPECT_EQ(detect_socket_if_enabled(), std::nullopt);  // detection is off at start
    EXPECT_EQ(client_from_env(std::string()).socket_address(), "");
    EXPECT_EQ(client_from_env(std::string()).token(), "secret");
    // No step here turns detection off again, and the next block relies on it still being on.
    enable_socket_auto_detection();
    EXPECT_EQ(client_from_env(std::string()).socket_address(), detected);
  }
  {
    // An empty KICAD_API_SOCKET is taken as it is, even with detection on.
    ScopedEnv socket("KICAD_API_SOCKET", "");
    EXPECT_EQ(client_from_env(std::string()).socket_address(), "");
    // These bytes are not valid UTF-8. Such a value is treated like an unset variable, so
    // detection supplies the address, whereas the empty string just above suppressed it.
    ScopedEnv bad("KICAD_API_SOCKET", "\xff\xfe");
    EXPECT_EQ(client_from_env(std::string()).socket_address(), detected);
  }
  std::filesystem::remove_all(tmp);
}

TEST(Errors, TextsOfTheVocabulary) {
  using B = DocumentBindingError;
  EXPECT_EQ((B{B::WrongDocument{"r", {"a", "b"}}}.text()),
            "requested board 'r' is not open in KiCad (open boards: a, b)");
  // An empty list still prints its parentheses, so the sentence keeps its shape.
  EXPECT_EQ((B{B::WrongDocument{"r", {}}}.text()), "requested board 'r' is not open in KiCad (open boards: )");
  // Candidates are joined with "; " here, while the open boards above are joined with ", ".
  EXPECT_EQ((B{B::AmbiguousDocument{"r", {"a", "b"}}}.text()),
            "requested board 'r' cannot be resolved uniquely (a; b)");
  EXPECT_EQ((B{B::NoOpenDocuments{"r"}}.text()),
            "requested board 'r' is not open because KiCad reports no PCB documents");
  EXPECT_EQ((B{B::UnresolvedDocumentIdentities{"r", {"x", "y"}}}.text()),
            "KiCad's open documents cannot be compared safely with requested board 'r' (x; y)");
  EXPECT_EQ((B{B::StaleDocument{"r", "p", {"a"}}}.text()),
            "requested board 'r' was bound to 'p', but that document is no longer uniquely open "
            "(open boards: a)");
  // The text shows the message and the code name; the numeric code 7 does not appear in it.
  EXPECT_EQ((ApiStatusError{7, "AS_BUSY", "AsBusy"}.text()), "KiCad IPC error: AsBusy (AS_BUSY)");
  EXPECT_EQ(IpcBatchRecovered{"c1"}.text(),
            "KiCad batch c1 aborted after a late reply; rollback confirmed and exact live snapshot "
            "restored");
  // The limit is 2147483647 nanometres, the largest signed 32-bit value, written in millimetres at
  // 1000000 nanometres each.
  EXPECT_EQ((PolygonEditError{PolygonEditError::OutOfRange{3, "x"}}.text()),
            "points[3].x is outside KiCad's coordinate range of ±2147.483647 mm on the board");
  EXPECT_EQ((FootprintLookupError{FootprintLookupError::Ambiguous{"R1", 2}}.text()),
            "Footprint reference 'R1' is ambiguous: KiCad returned 2 matches");
  EXPECT_EQ((IpcSelectionMutationError{IpcSelectionMutationError::Kind::InvalidRequest,
                                       IpcSelectionMutation::remove, {"k"}, {}, {}, "why"}
                 .text()),
            "cannot verify remove selection mutation: why");
}

TEST(Errors, ClassificationPrecedence) {
  using K = IpcFailureClass::Kind;
  Error transport = transport_failure("Cannot connect", IpcTransportClass::no_listener);
  Error binding = ipc_error(DocumentBindingError{DocumentBindingError::NoOpenDocuments{"b"}});
  struct Case {
    std::string name;
    Error error;
    K kind;
  };
  // An unknown outcome wins over a transport failure or a recovered batch, and a binding error
  // wins over a transport failure. Added context and outer errors do not hide the deciding error,
  // because the whole cause chain is searched. A late reply or an API status alone stays Other.
  const std::vector<Case> cases = {
      {"transport", transport, K::Unreachable},
      {"outcome over transport",
       ipc_error(IpcOutcomeUnknown{"c", "r"}).caused_by(transport), K::OutcomeUnknown},
      {"context over binding", binding.context("KiCad batch failed; changes dropped"), K::DocumentBinding},
      {"binding over transport", Error("x").caused_by(Error(binding).caused_by(transport)), K::DocumentBinding},
      {"recovered", ipc_error(IpcBatchRecovered{"c"}).caused_by(ipc_error(LateReply{})), K::BatchRecovered},
      {"outcome over recovered", ipc_error(IpcOutcomeUnknown{"c", "r"}).caused_by(ipc_error(IpcBatchRecovered{"c"})),
       K::OutcomeUnknown},
      {"late reply", ipc_error(LateReply{}), K::Other},
      {"status", ipc_error(ApiStatusError{7, "AS_BUSY", "AsBusy"}), K::Other},
      {"plain", Error("boom"), K::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_ipc_error(c.error).kind, c.kind) << c.name;

  auto late = classify_ipc_error(ipc_error(LateReply{}));
  EXPECT_EQ(late.text, "KiCad answered after the operation timeout");
  auto ctx = classify_ipc_error(binding.context("KiCad batch failed; changes dropped"));
  // Context is put in front of the original text with ": " between them, and the typed binding
  // error stays reachable beside the text.
  EXPECT_TRUE(ctx.text.starts_with("KiCad batch failed; changes dropped: requested board 'b'"));
  ASSERT_TRUE(ctx.binding);
  EXPECT_TRUE(std::holds_alternative<DocumentBindingError::NoOpenDocuments>(ctx.binding->value));
  EXPECT_EQ(classify_ipc_error(transport).text,
            "Cannot connect: KiCad IPC transport unreachable");
}

}  // namespace
}  // namespace tolvane::ipc::test
