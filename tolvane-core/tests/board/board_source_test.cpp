// Board source selection and the live-board guard against the KiCad stand-in:
// every source (auto, live, saved) over every state KiCad and its lock file
// can be in, and what a saved-file writer may do in each.
#include <cerrno>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/board_support.hpp"
#include "../support/refusal_answer.hpp"
#include "tolvane_core/tools/board_answer.hpp"
#include "tolvane_core/board/board_source.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/argument_glossary.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_ipc/client.hpp"

namespace tolvane::core::test {
namespace {

using ipc::testing::Fault;
using ipc::testing::KiCadStandIn;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using DecisionKind = BoardSourceDecision::Kind;

// The request whose answer tells whether the board is open. Most setups below work by scripting a
// fault on it.
constexpr const char* kOpenDocuments = "kiapi.common.commands.GetOpenDocuments";

// A job that sends nothing and succeeds, so the outcome depends only on whether the board could be
// bound.
Status no_requests(const ipc::IpcClient&, const ipc::DocumentSpecifier&) { return ok(); }

// Builds the failed inspection by hand instead of changing file permissions, so the error text is
// the same on every platform and the message tests can compare it word for word. The lock path is
// left as given, not made canonical.
sexp::KicadLockState unreadable_lock(const fs::path& board) {
  sexp::KicadLockState state;
  state.kind = sexp::KicadLockState::Kind::unreadable;
  state.lock_path = BoardFolder::lock_of(board);
  state.error = EACCES;
  state.error_text = "Permission denied (os error 13)";
  return state;
}

Fault status_fault(int status) {
  Fault f;
  f.status = status;
  f.error_message = "scripted";
  return f;
}

// One board in a folder of its own, a board session of its own and a lock
// inspector that a test can make fail.
class BoardRig {
 public:
  // The session's inspector captures this rig, so the session depends on the members declared
  // before it. The board path in turn needs the folder to exist first.
  BoardRig() : board_(folder_.board("a.kicad_pcb")), session_(inspector()) {}

  const fs::path& board() const { return board_; }
  BoardFolder& folder() { return folder_; }
  BoardSession& session() { return session_; }
  void create_lock() const { write_text(BoardFolder::lock_of(board_), "kicad"); }
  void remove_lock() const { fs::remove(BoardFolder::lock_of(board_)); }
  void make_lock_unreadable() { unreadable_ = true; }
  // Counts the calls made through the session and through every context of this rig, as all of
  // them share one counter.
  int lock_inspections() const { return inspections_; }

  // Every context points at the rig's one session, so a board seen live through one address is
  // still remembered when a later context uses another. The rig must outlive the contexts it hands
  // out.
  LiveBoardContext context(std::string address) {
    LiveBoardContext c;
    c.ipc_address = std::move(address);
    c.session = &session_;
    c.inspect_lock = inspector();
    return c;
  }

 private:
  KicadLockInspector inspector() {
    // Reads the unreadable flag at the time of the call, so make_lock_unreadable also affects the
    // session and contexts that already exist. A copied rig would leave its inspectors pointing at
    // the first one.
    return [this](const fs::path& document) {
      ++inspections_;
      return unreadable_ ? unreadable_lock(document) : sexp::inspect_kicad_lock(document);
    };
  }
  BoardFolder folder_;
  fs::path board_;
  bool unreadable_ = false;
  int inspections_ = 0;
  BoardSession session_;
};

// ---- the argument ----

// The argument as the board-reading tools read it.
Result<BoardSource> board_source_of(const json& args) {
  // A missing argument and an explicit null both become auto here. The name is checked against the
  // allowed words first, so the conversion below gets only a known one.
  auto name = choice_arg(args, "board_source", kBoardSourceNames, "auto");
  if (!name) return std::unexpected(std::move(name).error());
  return board_source_named(*name);
}

TEST(BoardSourceArgument, ReadsExactWordsAndRefusesTheRest) {
  EXPECT_EQ(board_source_of(json::object()), BoardSource::Auto);
  EXPECT_EQ(board_source_of(json{{"board_source", nullptr}}), BoardSource::Auto);
  EXPECT_EQ(board_source_of(json{{"board_source", "live"}}), BoardSource::Live);
  EXPECT_EQ(board_source_of(json{{"board_source", "saved"}}), BoardSource::Saved);
  // Words are compared exactly: neither a capital letter nor a leading space is forgiven, and the
  // message quotes the bad value unchanged.
  for (const char* bad : {"Auto", " auto", ""}) {
    auto parsed = board_source_of(json{{"board_source", bad}});
    ASSERT_FALSE(parsed) << bad;
    json e = error_json(parsed.error());
    EXPECT_EQ(e["error"]["field"], "board_source");
    EXPECT_EQ(e["message"], std::string("Argument 'board_source' is invalid: must be 'auto', 'live' or 'saved'; got '") +
                                bad + "'");
  }
  // A value of the wrong type gets a reason of its own that asks for a string, instead of being
  // turned into text and compared with the words.
  for (json bad : {json(true), json(1), json::array(), json::object()}) {
    auto parsed = board_source_of(json{{"board_source", bad}});
    ASSERT_FALSE(parsed);
    EXPECT_EQ(error_json(parsed.error())["error"]["reason"], "must be a string: 'auto', 'live' or 'saved'");
  }
  json schema = board_source_schema();
  // The expected enum is built from the same list the argument reader uses, so the schema cannot
  // offer a word that the reader refuses, or leave one out.
  json names = json::array();
  for (std::string_view name : kBoardSourceNames) names.push_back(name);
  EXPECT_EQ(schema["enum"], names);
  EXPECT_EQ(schema["default"], "auto");
}

// ---- the selection table ----

struct SourceCase {
  // One row: how KiCad and the lock are set up, which source is asked for, and what must come out.
  // Only the text fields that belong to the expected kind are checked, and the others stay empty.
  std::string name;
  std::function<std::string(BoardRig&, KiCadStandIn&)> setup;  // returns the address to use
  BoardSource source;
  DecisionKind kind;
  std::string code;          // Saved: the reason code
  std::string error_kind;    // Refused: the tool error's kind
  std::string error_reason;  // Refused: its `reason`, when it has one to check
};

std::string kicad_down(BoardRig& rig, KiCadStandIn&) { return rig.folder().dead_address(); }
std::string kicad_down_with_lock(BoardRig& rig, KiCadStandIn&) {
  rig.create_lock();
  return rig.folder().dead_address();
}
// No lock file is created. The inspector alone reports that it could not look, which must not be
// taken as proof that there is no lock.
std::string kicad_down_unreadable_lock(BoardRig& rig, KiCadStandIn&) {
  rig.make_lock_unreadable();
  return rig.folder().dead_address();
}
std::string board_open(BoardRig& rig, KiCadStandIn& s) {
  s.add_board(rig.board().string());
  return s.address();
}
// KiCad answers and lists a different board. This is positive proof that it does not hold the
// requested one, unlike the setups where it cannot be reached or gives no list.
std::string other_board_open(BoardRig& rig, KiCadStandIn& s) {
  s.add_board(rig.folder().board("other.kicad_pcb").string());
  rig.create_lock();  // never looked at: KiCad itself said it does not hold the board
  return s.address();
}
std::string no_pcb_editor(BoardRig&, KiCadStandIn& s) {
  s.add_fault(kOpenDocuments, status_fault(kiapi::common::AS_UNHANDLED), -1);
  return s.address();
}
std::string unimplemented_with_lock(BoardRig& rig, KiCadStandIn& s) {
  rig.create_lock();
  s.add_fault(kOpenDocuments, status_fault(kiapi::common::AS_UNIMPLEMENTED), -1);
  return s.address();
}
// Bound once live without a lock; KiCad has gone since.
std::string seen_live_then_down(BoardRig& rig, KiCadStandIn&) {
  KiCadStandIn earlier;
  earlier.add_board(rig.board().string());
  auto first = attempt_live_board(rig.context(earlier.address()), rig.board(), no_requests);
  EXPECT_EQ(first.kind, LiveBoardOutcome::Kind::Live);
  return rig.folder().dead_address();
}
std::string seen_live_then_closed(BoardRig& rig, KiCadStandIn& s) {
  s.add_board(rig.board().string());
  EXPECT_EQ(attempt_live_board(rig.context(s.address()), rig.board(), no_requests).kind, LiveBoardOutcome::Kind::Live);
  // KiCad stays reachable but lists no open board any more. Without the earlier observation this
  // would count as not open. With it, auto must refuse, since the editor may have held changes
  // that the file lacks.
  s.with_state([](ipc::testing::StandInState& st) {
    st.documents.clear();
    return 0;
  });
  return s.address();
}
std::string seen_live_then_unhandled(BoardRig& rig, KiCadStandIn& s) {
  // Puts the observation straight into the session, without a first connection, because the
  // endpoint already fails on the request that would bind the board.
  rig.session().remember_live_board(rig.board());
  s.add_fault(kOpenDocuments, status_fault(kiapi::common::AS_UNHANDLED), -1);
  return s.address();
}
// Seen while KiCad held its lock; KiCad then closed cleanly and took it away.
std::string seen_with_lock_then_closed_cleanly(BoardRig& rig, KiCadStandIn&) {
  // The lock must exist when the board is remembered: that ties the observation to the lock. Once
  // the lock is gone the observation lapses, so the row expects the plain unreachable code and no
  // refusal.
  rig.create_lock();
  rig.session().remember_live_board(rig.board());
  rig.remove_lock();
  return rig.folder().dead_address();
}
// A busy KiCad has not said whether it holds the board, so even auto refuses here instead of
// reading the saved file.
std::string kicad_busy(BoardRig&, KiCadStandIn& s) {
  s.add_fault(kOpenDocuments, status_fault(kiapi::common::AS_BUSY), -1);
  return s.address();
}

class BoardSourceTable : public ::testing::TestWithParam<SourceCase> {};

TEST_P(BoardSourceTable, DecidesAndExplains) {
  const SourceCase& c = GetParam();
  BoardRig rig;
  KiCadStandIn standin;
  std::string address = c.setup(rig, standin);
  // The job returns a fixed text, so finding it in the data shows that the job ran and that its
  // result was passed through.
  auto read = resolve_board_source_for<std::string>(
      rig.context(address), rig.board(), "layer list", c.source,
      [](const ipc::IpcClient&, const ipc::DocumentSpecifier&) -> Result<std::string> { return std::string("live data"); });
  // Must stop the test on a mismatch: the switch below follows the expected kind and dereferences
  // the reason or refusal, which a different decision need not have set.
  ASSERT_EQ(read.decision.kind, c.kind) << c.name;
  switch (c.kind) {
    case DecisionKind::Live: EXPECT_EQ(read.data, "live data"); break;
    case DecisionKind::Saved: EXPECT_EQ(read.decision.reason->code, c.code) << read.decision.reason->message; break;
    case DecisionKind::Refused: {
      json e = error_json(*read.decision.refusal);
      EXPECT_EQ(e["error"]["kind"], c.error_kind) << e.dump();
      if (!c.error_reason.empty()) {
        EXPECT_EQ(e["error"]["reason"], c.error_reason) << e.dump();
      }
      break;
    }
    case DecisionKind::Failed: break;
  }
  if (c.kind != DecisionKind::Live) {
    // Any decision other than live comes without data. For a saved one the caller has to read the
    // file itself.
    EXPECT_FALSE(read.data);
  }
}

using BS = BoardSource;
using DK = DecisionKind;
// Rows differ in one condition at a time. With KiCad down, a lock changes only the reason code
// under auto, while live is refused with or without it. An explicit saved request goes through
// even after a live observation, but under a code of its own, so the answer still shows that the
// file may be behind the editor.
INSTANTIATE_TEST_SUITE_P(
    Selection, BoardSourceTable,
    ::testing::Values(
        SourceCase{"down_auto", kicad_down, BS::Auto, DK::Saved, "kicad_ipc_unreachable", "", ""},
        SourceCase{"down_live", kicad_down, BS::Live, DK::Refused, "", "editor_unavailable", ""},
        SourceCase{"down_saved", kicad_down, BS::Saved, DK::Saved, "explicitly_requested", "", ""},
        SourceCase{"down_lock_auto", kicad_down_with_lock, BS::Auto, DK::Saved,
                   "kicad_ipc_unreachable_with_editor_lock", "", ""},
        SourceCase{"down_lock_live", kicad_down_with_lock, BS::Live, DK::Refused, "", "editor_unavailable", ""},
        SourceCase{"down_lock_saved", kicad_down_with_lock, BS::Saved, DK::Saved, "explicitly_requested", "", ""},
        SourceCase{"down_unreadable_auto", kicad_down_unreadable_lock, BS::Auto, DK::Saved,
                   "kicad_ipc_unreachable_with_uninspectable_lock", "", ""},
        SourceCase{"open_auto", board_open, BS::Auto, DK::Live, "", "", ""},
        SourceCase{"open_live", board_open, BS::Live, DK::Live, "", "", ""},
        SourceCase{"open_saved", board_open, BS::Saved, DK::Saved, "explicitly_requested", "", ""},
        SourceCase{"other_auto", other_board_open, BS::Auto, DK::Saved, "board_not_open_in_kicad", "", ""},
        SourceCase{"other_live", other_board_open, BS::Live, DK::Refused, "", "wrong_document", ""},
        SourceCase{"unhandled_auto", no_pcb_editor, BS::Auto, DK::Saved, "no_pcb_editor_at_endpoint", "", ""},
        SourceCase{"unhandled_live", no_pcb_editor, BS::Live, DK::Refused, "", "editor_unavailable", ""},
        SourceCase{"unimplemented_lock_auto", unimplemented_with_lock, BS::Auto, DK::Saved,
                   "open_documents_unimplemented_at_endpoint_with_editor_lock", "", ""},
        SourceCase{"seen_down_auto", seen_live_then_down, BS::Auto, DK::Refused, "", "unsafe_file_fallback",
                   "board_previously_observed_live"},
        SourceCase{"seen_down_live", seen_live_then_down, BS::Live, DK::Refused, "", "unsafe_file_fallback",
                   "board_previously_observed_live"},
        SourceCase{"seen_down_saved", seen_live_then_down, BS::Saved, DK::Saved,
                   "explicitly_requested_after_live_observation", "", ""},
        SourceCase{"seen_closed_auto", seen_live_then_closed, BS::Auto, DK::Refused, "", "unsafe_file_fallback",
                   "board_previously_observed_live"},
        SourceCase{"seen_unhandled_auto", seen_live_then_unhandled, BS::Auto, DK::Refused, "",
                   "unsafe_file_fallback", "board_previously_observed_live"},
        SourceCase{"seen_with_lock_gone_auto", seen_with_lock_then_closed_cleanly, BS::Auto, DK::Saved,
                   "kicad_ipc_unreachable", "", ""},
        SourceCase{"busy_auto", kicad_busy, BS::Auto, DK::Refused, "", "editor_unavailable", ""}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

TEST(BoardSourceTexts, FallbackMessagesSayWhatTheLockShowed) {
  BoardRig rig;
  auto ctx = rig.context(rig.folder().dead_address());
  auto absent = resolve_board_source(ctx, rig.board(), "layer list", BS::Auto, no_requests);
  // The sentence claims only what was looked at: no answer from KiCad and no lock beside the
  // board. It does not claim that the board is closed.
  EXPECT_EQ(absent.reason->message,
            "KiCad IPC is unreachable, and no exact-board sibling lock was present, so Tolvane read the saved board "
            "file.");
  // The evidence repeats the reason's code and message, so a reader of the result learns why the
  // saved file was used and that unsaved changes are not in it.
  json evidence = saved_board_source_evidence(*absent.reason);
  EXPECT_EQ(evidence, json({{"board_state", "saved_board"},
                            {"excludes_unsaved_editor_state", true},
                            {"reason", "kicad_ipc_unreachable"},
                            {"detail", absent.reason->message}}));

  rig.create_lock();
  const std::string lock = BoardFolder::lock_of(rig.board()).string();
  auto present = resolve_board_source(ctx, rig.board(), "layer list", BS::Auto, no_requests);
  // For a real lock file the message shows the canonical path, so the expected text must be
  // canonical too. It would otherwise differ where the temporary folder is reached through a link.
  EXPECT_EQ(present.reason->message, "KiCad IPC is unreachable, and the sibling lock '" + fs::canonical(lock).string() +
                                         "' is present; its contents cannot prove whether an editor still holds "
                                         "newer unsaved state.");
  rig.make_lock_unreadable();
  auto hidden = resolve_board_source(rig.context(rig.folder().dead_address()), rig.board(), "layer list", BS::Auto,
                                     no_requests);
  // Here the path stays as the inspector gave it, since the state was built by hand. The system's
  // own error text appears in brackets.
  EXPECT_EQ(hidden.reason->message, "KiCad IPC is unreachable, and the sibling lock '" + lock +
                                        "' could not be inspected (Permission denied (os error 13)), so its absence "
                                        "cannot be established.");

  json result = json::object();
  insert_source_evidence(result, json{{"layers", "ipc"}}, live_board_source_evidence());
  EXPECT_EQ(result["source_evidence"]["detail"], "KiCad answered for the exact requested board over its IPC API.");
  // Live evidence keeps the reason key with a null value, so both kinds of evidence can be read in
  // the same way.
  EXPECT_EQ(result["source_evidence"]["reason"], nullptr);
}

TEST(BoardSourceTexts, NotOpenNeverInspectsTheLockAndLiveRefusalsNameTheReading) {
  BoardRig rig;
  KiCadStandIn standin;
  other_board_open(rig, standin);
  // The setup has left a lock beside the board, so looking at it would be possible. The unchanged
  // count proves that KiCad's own list of boards settled the question.
  const int before = rig.lock_inspections();
  auto saved = resolve_board_source(rig.context(standin.address()), rig.board(), "layer list", BS::Auto, no_requests);
  EXPECT_EQ(rig.lock_inspections(), before);
  EXPECT_THAT(saved.reason->message, StartsWith("KiCad is reachable and requested board '"));
  EXPECT_THAT(saved.reason->message, HasSubstr("is not open in KiCad (open boards: "));
  EXPECT_THAT(saved.reason->message, testing::EndsWith(", so it holds no unsaved state for it."));

  auto live = resolve_board_source(rig.context(rig.folder().dead_address()), rig.board(), "board extents", BS::Live,
                                   no_requests);
  EXPECT_THAT(error_json(*live.refusal)["message"].get<std::string>(),
              StartsWith("board_source='live' requires the exact board open in a reachable KiCad, and the board "
                         "extents did not reach one: Cannot connect to KiCad IPC at "));

  KiCadStandIn unhandled;
  // The lock from the first setup is still there, so this observation holds. It turns what would
  // be a saved read under auto into a refusal, and the message gives both the earlier sighting and
  // the command that is not implemented.
  rig.session().remember_live_board(rig.board());
  unhandled.add_fault(kOpenDocuments, status_fault(kiapi::common::AS_UNIMPLEMENTED), -1);
  auto seen = resolve_board_source(rig.context(unhandled.address()), rig.board(), "layer list", BS::Auto, no_requests);
  EXPECT_THAT(error_json(*seen.refusal)["message"].get<std::string>(),
              StartsWith("Tolvane previously reached KiCad with this board open, and KiCad now does not implement "
                         "the command that names its open documents, so whether a PCB editor holds this board was "
                         "never established. The saved board file may be older"));
}

TEST(BoardSourceTexts, AJobThatFailsAfterBindingIsRefusedAndTheBoardStaysRemembered) {
  BoardRig rig;
  KiCadStandIn standin;
  standin.add_board(rig.board().string());
  // The fault is on a request that the job itself sends, so listing the open documents still works
  // and the board is bound before anything fails.
  standin.add_fault("kiapi.common.commands.GetTitleBlockInfo", status_fault(kiapi::common::AS_BUSY));
  auto decision = resolve_board_source(
      rig.context(standin.address()), rig.board(), "layer list", BS::Auto,
      [](const ipc::IpcClient& client, const ipc::DocumentSpecifier& board) -> Status {
        auto info = ipc::get_title_block_info(client, board);
        if (!info) return std::unexpected(info.error());
        return ok();
      });
  ASSERT_EQ(decision.kind, DK::Refused);
  json e = error_json(*decision.refusal);
  EXPECT_EQ(e["error"]["kind"], "editor_unavailable");
  EXPECT_THAT(e["message"].get<std::string>(), StartsWith("KiCad did not complete the layer list for this board: "));
  // Binding alone is enough to remember the board. KiCad did hold it, so a later call must not
  // fall back to the file as if the board had never been open.
  EXPECT_TRUE(rig.session().contains(rig.board()));
}

// An exception from the job must not reach the caller as an exception. It becomes the failed kind
// with a prefixed message, kept apart from a refusal, which is an answer about KiCad's state.
TEST(BoardSourceTexts, AJobThatThrowsFailsTheCall) {
  BoardRig rig;
  KiCadStandIn standin;
  standin.add_board(rig.board().string());
  auto decision = resolve_board_source(rig.context(standin.address()), rig.board(), "layer list", BS::Auto,
                                       [](const ipc::IpcClient&, const ipc::DocumentSpecifier&) -> Status {
                                         throw std::runtime_error("worker died");
                                       });
  ASSERT_EQ(decision.kind, DK::Failed);
  EXPECT_EQ(decision.error->message(), "Thread error: worker died");
}

// ---- the board session ----

TEST(BoardSession, KeysAreCanonicalAndLockSeenEntriesExpire) {
  BoardRig rig;
  BoardSession& session = rig.session();
  // No lock exists yet, so this observation is not tied to one. The steps below rely on that when
  // a lock is created and removed again.
  session.remember_live_board(rig.board());
  const fs::path relative = fs::relative(rig.board());
  // A board on another drive than the working folder has no relative form.
  if (!relative.empty()) { EXPECT_TRUE(session.contains(relative)); }
  if (tolvane::test::symlinks_available()) {
    // The link and the board are one file, so a board seen live under one name must be recognized
    // under the other.
    fs::create_symlink(rig.board(), rig.folder().path() / "link.kicad_pcb");
    EXPECT_TRUE(session.contains(rig.folder().path() / "link.kicad_pcb"));
  }
  // A file that does not exist cannot be resolved, so its path is only made absolute against the
  // working folder instead of failing.
  EXPECT_EQ(normalize_board_path("missing.kicad_pcb"), fs::current_path() / "missing.kicad_pcb");

  // Seen without a lock: remembered even after a lock comes and goes.
  rig.create_lock();
  rig.remove_lock();
  EXPECT_TRUE(session.observed_live(rig.board()));

  // Seen with a lock: remembered while it stays (or cannot be looked at), forgotten once it is gone.
  rig.create_lock();
  session.remember_live_board(rig.board());
  EXPECT_TRUE(session.observed_live(rig.board()));
  rig.make_lock_unreadable();
  EXPECT_TRUE(session.observed_live(rig.board()));
  // A fresh rig, because the first one was already seen without a lock. Here the only observation
  // is made with one, so removing the lock shows the expiry by itself.
  BoardRig plain;
  plain.create_lock();
  plain.session().remember_live_board(plain.board());
  plain.remove_lock();
  EXPECT_FALSE(plain.session().observed_live(plain.board()));
  // Once observed_live has answered no, the entry itself is gone as well.
  EXPECT_FALSE(plain.session().contains(plain.board()));
}

// ---- the guard ----

struct GuardCase {
  // Each row is checked twice: once for the full admission decision, and once for a writer that
  // can only change the saved file. The first may answer that the board is live, which the second
  // has to treat as a refusal.
  std::string name;
  std::function<std::string(BoardRig&, KiCadStandIn&)> setup;
  BoardWriteDecision::Kind admission;
  std::string authority;      // ClosedBoard: its kind
  std::string refusal;        // Refused: the tool error's reason, or the start of a plain text
  bool writer_may_go_ahead;   // resolve_live_board
  std::string writer_refusal; // ... otherwise: the reason, or the start of a plain text
};

// The lock stays in place here, so the observation has not lapsed either. Of the two grounds for
// refusing, the row expects the lock to be the one reported.
std::string seen_live_with_lock_then_down(BoardRig& rig, KiCadStandIn&) {
  rig.create_lock();
  rig.session().remember_live_board(rig.board());
  return rig.folder().dead_address();
}
std::string undecodable(BoardRig& rig, KiCadStandIn& s) {
  // The board really is open and the handler runs, but the reply is garbage. A reply that cannot
  // be read must not be taken as a list without this board.
  s.add_board(rig.board().string());
  Fault f;
  f.garbage_payload = true;
  f.run_handler = true;
  s.add_fault(kOpenDocuments, f, -1);
  return s.address();
}
// Leaves no lock behind, so the refusal in this row can come only from KiCad's answer.
std::string unimplemented(BoardRig&, KiCadStandIn& s) {
  s.add_fault(kOpenDocuments, status_fault(kiapi::common::AS_UNIMPLEMENTED), -1);
  return s.address();
}
std::string not_ready(BoardRig&, KiCadStandIn& s) {
  s.add_fault(kOpenDocuments, status_fault(kiapi::common::AS_NOT_READY), -1);
  return s.address();
}

class GuardTable : public ::testing::TestWithParam<GuardCase> {};

// Refusals come as JSON with a reason or as plain text, and this gives one string to compare for
// both. Parsing is told not to throw: plain text then gives a value that is no object, and the
// text itself is returned.
std::string refusal_key(const CallToolResult& result) {
  json e = json::parse(first_text(result), nullptr, false);
  if (e.is_object() && e.contains("error")) return e["error"]["reason"].get<std::string>();
  return first_text(result);
}

TEST_P(GuardTable, AdmitsAWriteOnlyWhenKiCadShowedItDoesNotHoldTheBoard) {
  const GuardCase& c = GetParam();
  {
    BoardRig rig;
    KiCadStandIn standin;
    std::string address = c.setup(rig, standin);
    auto ctx = rig.context(address);
    // The attempt runs first and its outcome is handed to the admission, which weighs it together
    // with the lock and the session of the same context.
    BoardWriteDecision d =
        admit_closed_board_edit(ctx, rig.board(), "board text", attempt_live_board(ctx, rig.board(), no_requests));
    ASSERT_EQ(d.kind, c.admission) << c.name;
    if (d.kind == BoardWriteDecision::Kind::ClosedBoard) {
      EXPECT_EQ(closed_board_authority(*d.authority)["kind"], c.authority);
    }
    if (d.kind == BoardWriteDecision::Kind::Refused) {
      const CallToolResult answer = ::tolvane::test::answer_of(*d.refusal);
      EXPECT_TRUE(answer.is_error);
      EXPECT_THAT(refusal_key(answer), StartsWith(c.refusal)) << first_text(answer);
    }
  }
  BoardRig rig;
  KiCadStandIn standin;
  std::string address = c.setup(rig, standin);
  // This writer has no way to edit through KiCad, so a board that is open there stops it, where
  // the admission above would have answered live.
  Status writer = resolve_live_board(rig.context(address), rig.board(), "design rule");
  EXPECT_EQ(writer.has_value(), c.writer_may_go_ahead) << c.name;
  if (!writer) {
    // A refusal, never a job that did not complete.
    const CallToolResult answer = ::tolvane::test::answer_of(writer.error());
    EXPECT_TRUE(answer.is_error);
    EXPECT_THAT(refusal_key(answer), StartsWith(c.writer_refusal)) << first_text(answer);
  }
}

using WK = BoardWriteDecision::Kind;
const std::string kRejected = "KiCAD rejected the ";
// Only two situations allow a write: KiCad is unreachable with no lock and no earlier sighting, or
// KiCad answers and lists other boards. In the second a lock does not matter, as the setup of
// other_open creates one. Everything else is refused, including each answer that leaves the
// question open.
INSTANTIATE_TEST_SUITE_P(
    Guard, GuardTable,
    ::testing::Values(
        GuardCase{"down", kicad_down, WK::ClosedBoard, "transport_unreachable", "", true, ""},
        GuardCase{"down_lock", kicad_down_with_lock, WK::Refused, "", "kicad_lock_present", false,
                  "kicad_lock_present"},
        GuardCase{"down_unreadable", kicad_down_unreadable_lock, WK::Refused, "", "kicad_lock_unreadable", false,
                  "kicad_lock_unreadable"},
        GuardCase{"other_open", other_board_open, WK::ClosedBoard, "board_not_open", "", true, ""},
        GuardCase{"open", board_open, WK::Live, "", "", false, "KiCAD currently holds this board open, and a design rule"},
        GuardCase{"seen_lock_down", seen_live_with_lock_then_down, WK::Refused, "", "kicad_lock_present", false,
                  "kicad_lock_present"},
        GuardCase{"seen_down", seen_live_then_down, WK::Refused, "", "board_previously_observed_live", false,
                  "board_previously_observed_live"},
        GuardCase{"seen_closed", seen_live_then_closed, WK::Refused, "", "board_previously_observed_live", false,
                  "board_previously_observed_live"},
        // KiCad answered without showing that it does not hold the board: no write.
        GuardCase{"unimplemented", unimplemented, WK::Refused, "", kRejected, false, kRejected + "design rule"},
        GuardCase{"unhandled", no_pcb_editor, WK::Refused, "", kRejected, false, kRejected},
        GuardCase{"busy", kicad_busy, WK::Refused, "", kRejected, false, kRejected},
        GuardCase{"not_ready", not_ready, WK::Refused, "", kRejected, false, kRejected},
        GuardCase{"undecodable", undecodable, WK::Refused, "", kRejected, false, kRejected}),
    [](const ::testing::TestParamInfo<GuardCase>& info) { return info.param.name; });

TEST(GuardTexts, AuthorityRecordsAndNotes) {
  BoardAuthority down{BoardAuthority::Kind::transport_unreachable, {}};
  EXPECT_EQ(closed_board_authority(down),
            json({{"kind", "transport_unreachable"},
                  {"message", "KiCad IPC is unreachable and no exact-board sibling lock was present."}}));
  EXPECT_THAT(closed_board_edit_note(down),
              StartsWith("KiCad IPC was unreachable, so Tolvane could not contact a live editor; no exact-board "
                         "sibling lock was present. This board has not been observed live"));
  EXPECT_EQ(ipc_reachability_phrase(down), "KiCad IPC is unreachable.");

  BoardRig rig;
  KiCadStandIn standin;
  auto ctx = rig.context(other_board_open(rig, standin));
  // The setup created a lock. It is taken away here so that the refusal further down rests on the
  // lock made just before it.
  rig.remove_lock();
  auto d = admit_closed_board_edit(ctx, rig.board(), "board text", attempt_live_board(ctx, rig.board(), no_requests));
  ASSERT_EQ(d.kind, WK::ClosedBoard);
  EXPECT_THAT(closed_board_edit_note(*d.authority), StartsWith("KiCad was reachable, and requested board '"));
  EXPECT_THAT(closed_board_edit_note(*d.authority),
              testing::EndsWith("Reload the file in KiCad before editing it there."));
  EXPECT_THAT(ipc_reachability_phrase(*d.authority), StartsWith("KiCad is reachable but requested board '"));
  // An allowed closed-board edit does not make the board "seen live".
  EXPECT_FALSE(rig.session().contains(rig.board()));

  rig.create_lock();
  // This check looks at the lock alone: the context still points at a KiCad that has just shown it
  // does not hold the board, and the refusal comes all the same.
  auto refusal = kicad_lock_refusal(ctx, rig.board());
  ASSERT_TRUE(refusal);
  json e = error_json(::tolvane::test::answer_of(*refusal));
  // The path field names the board, which is what the caller asked about, while the message names
  // the lock file that has to be dealt with.
  EXPECT_EQ(e["error"]["path"], rig.board().string());
  EXPECT_THAT(e["message"].get<std::string>(),
              StartsWith("KiCad sibling lock '" + fs::canonical(BoardFolder::lock_of(rig.board())).string() +
                         "' is present; its contents cannot prove whether an editor still owns newer in-memory "
                         "state. The saved board file may be older than unsaved editor state, so Tolvane did not "
                         "modify it."));
  // The lock outlives a restart of this server, so the advice is to remove
  // the lock, naming it, and never to restart Tolvane.
  EXPECT_THAT(e["message"].get<std::string>(),
              testing::EndsWith(" If KiCad is no longer running (a crash leaves its lock behind), delete '" +
                                fs::canonical(BoardFolder::lock_of(rig.board())).string() +
                                "' only after confirming that the saved file is authoritative."));
  EXPECT_EQ(e["message"].get<std::string>().find("restart Tolvane"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::core::test
