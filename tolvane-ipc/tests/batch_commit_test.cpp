#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support.hpp"
#include "tolvane_ipc/batch_commit.hpp"
#include "tolvane_ipc/blocking_job.hpp"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_ipc/document_commands.hpp"
#include "tolvane_ipc/items.hpp"

namespace tolvane::ipc::test {
namespace {

namespace cmd = kiapi::common::commands;
using testing::StandInReply;
using testing::StandInRequest;
using testing::StandInState;

constexpr const char* kEnd = "kiapi.common.commands.EndCommit";
constexpr const char* kBegin = "kiapi.common.commands.BeginCommit";
constexpr const char* kCreate = "kiapi.common.commands.CreateItems";

AnyItem new_via() { return pack_via(via_message("", 0, 1, 1, 0.3, 0.6)); }

// The board starts with one via, so an item count of 1 means the batch left nothing behind and 2
// means one created via was published.
class Batch : public ::testing::Test {
 protected:
  // Index 0 is valid here because the member initializer of board has already added the document
  // before SetUp runs.
  void SetUp() override {
    standin.with_state([](StandInState& st) {
      st.documents[0].contents_track_items = true;
      return 0;
    });
    standin.add_item(board, kiapi::board::types::Via{});
    // run_batch_commit takes no board argument; it works on the board bound to the client, so
    // without this step the batches below would have no target.
    auto bound = bind_live_board(client, native_absolute("/w/a.kicad_pcb"));
    ASSERT_TRUE(bound) << bound.error().describe();
  }
  std::size_t item_count() {
    return standin.with_state([](StandInState& st) { return st.documents[0].items.size(); });
  }
  // Decodes the whole log in the order of arrival on every call, so the result covers all batches
  // of the test so far. Tests that run a second batch take their copy before it.
  std::vector<cmd::EndCommit> end_commits() {
    std::vector<cmd::EndCommit> out;
    for (const auto& r : standin.requests())
      if (r.type_name == kEnd) {
        cmd::EndCommit e;
        e.ParseFromString(r.message.value());
        out.push_back(e);
      }
    return out;
  }
  // The lambda keeps a pointer to the fixture and reads board when it runs. It sends through the
  // client it is given, not the fixture's member, because the recovering variant works with a
  // client of its own; edits sent through another client would miss its timeouts and window.
  BatchEdits<int> create_one() {
    return [this](const IpcClient& c) -> Result<int> {
      auto made = create_items(c, board, {new_via()});
      if (!made) return fail(made.error());
      return static_cast<int>(made->size());
    };
  }

  KiCadStandIn standin;
  DocumentSpecifier board = standin.add_board(native_absolute("/w/a.kicad_pcb"));
  IpcClient client = client_for(standin);
};

TEST_F(Batch, PublishedBatchReturnsTheEditsValue) {
  auto r = run_batch_commit<int>(client, "Place footprint array", create_one());
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, 1);
  // The seeded via plus the one just created: 1 + 1 = 2, which shows that publishing put the
  // change on the board.
  EXPECT_EQ(item_count(), 2u);
  auto ends = end_commits();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].action(), kCommitPublish);
  EXPECT_EQ(ends[0].message(), "Place footprint array");
  EXPECT_TRUE(document_specifier_eq(ends[0].header().document(), board));
  // A batch that sends nothing still opens and publishes its commit.
  auto idle = run_batch_commit<int>(client, "Nothing", [](const IpcClient&) -> Result<int> { return 0; });
  ASSERT_TRUE(idle);
  // The count covers both batches, one BeginCommit each; the idle batch did not skip its own.
  EXPECT_EQ(standin.count(kBegin), 2u);
}

TEST_F(Batch, FailureMidwayIsDroppedAndTheBoardIsUnchanged) {
  // Taken before the batch so that the final comparison covers the board's text and not just the
  // number of items.
  const std::string before = snapshot_bound_board(client).value();
  BatchEdits<int> edits = [this](const IpcClient& c) -> Result<int> {
    // This create succeeds and leaves a change pending in the commit. Without it, the drop would
    // have nothing to undo and the test would prove little.
    TOLVANE_TRY(create_items(c, board, {new_via()}));
    AnyItem junk;
    junk.set_type_url("type.googleapis.com/kiapi.board.types.Nothing");
    auto second = create_items(c, board, {junk});
    if (!second) return fail(second.error());
    return 2;
  };
  auto r = run_batch_commit<int>(client, "Route", edits);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("KiCad batch failed; changes dropped")) << r.error().describe();
  // The drop was acknowledged, so the result is certain: an ordinary failure, not an unknown
  // outcome, and the caller may treat the board as untouched.
  EXPECT_EQ(classify_ipc_error(r.error()).kind, IpcFailureClass::Kind::Other);
  EXPECT_EQ(item_count(), 1u);
  EXPECT_EQ(snapshot_bound_board(client).value(), before);
  auto ends = end_commits();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].action(), kCommitDrop);
  // The batch was called "Route", but that text belongs to a published commit; a drop carries no
  // message.
  EXPECT_TRUE(ends[0].message().empty());
}

TEST_F(Batch, BeginFailuresRunNothing) {
  // The fault is used up by the first call, so the two later calls reach the handlers installed
  // below.
  standin.add_fault(kBegin, status_fault(kiapi::common::AS_BAD_REQUEST, "no"));
  // Shared by all three calls, so a single check at the end shows that none of them ran the edits.
  bool ran = false;
  BatchEdits<int> edits = [&](const IpcClient&) -> Result<int> {
    ran = true;
    return 1;
  };
  EXPECT_FALSE(run_batch_commit<int>(client, "m", edits));
  cmd::BeginCommitResponse empty_id;
  // Calling the mutable accessor marks the id as present while its value stays empty. That is a
  // different case from the default response further down, where the field is absent, and each has
  // its own message.
  empty_id.mutable_id();
  standin.set_handler(kBegin, [empty_id](const StandInRequest&, StandInState&) { return StandInReply::ok(empty_id); });
  EXPECT_EQ(run_batch_commit<int>(client, "m", edits).error().message(), "KiCad returned an empty commit identifier");
  standin.set_handler(kBegin, [](const StandInRequest&, StandInState&) {
    return StandInReply::ok(cmd::BeginCommitResponse{});
  });
  EXPECT_EQ(run_batch_commit<int>(client, "m", edits).error().message(),
            "KiCad returned BeginCommit without a commit identifier");
  EXPECT_FALSE(ran);
  // Without an identifier there is no commit to name, so no EndCommit may be sent.
  EXPECT_EQ(standin.count(kEnd), 0u);
}

// A commit left open would refuse every later commit of the process and keep
// its changes off the board; KiCad applies none of them before the commit
// ends, so the drop leaves the board as before the batch.
TEST_F(Batch, UnknownOutcomesDropTheCommitSoNoneStaysOpen) {
  // Nothing is sent from these edits; the made-up error alone must steer the batch into the
  // unknown-outcome path.
  BatchEdits<int> edits = [](const IpcClient&) -> Result<int> {
    return fail(ipc_error(IpcOutcomeUnknown{"CreateItems", "NNG recv failed after send"}));
  };
  auto r = run_batch_commit<int>(client, "m", edits);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("batch outcome unknown for commit "));
  EXPECT_NE(r.error().message().find("the commit was dropped"), std::string::npos) << r.error().message();
  // Even with the drop confirmed, the kind stays OutcomeUnknown, so the cause reported by the
  // edits is not hidden by the clean-up.
  EXPECT_EQ(classify_ipc_error(r.error()).kind, IpcFailureClass::Kind::OutcomeUnknown);
  EXPECT_EQ(standin.count(kEnd), 1u);
  EXPECT_EQ(standin.with_state([](StandInState& st) { return st.dropped_commits; }), 1);
  EXPECT_TRUE(run_batch_commit<int>(client, "m", create_one())) << "the next commit is taken";
}

TEST_F(Batch, PublishFailureDropsOnceWithTheSameId) {
  // One fault hits one request: the publish is refused and the drop that follows gets through.
  standin.add_fault(kEnd, status_fault(kiapi::common::AS_BAD_REQUEST, "refused"));
  auto r = run_batch_commit<int>(client, "Set board size", create_one());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to publish KiCad commit; changes dropped"));
  auto ends = end_commits();
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].action(), kCommitPublish);
  EXPECT_EQ(ends[1].action(), kCommitDrop);
  // A drop with another id would leave the real commit open, so both requests must name the same
  // one.
  EXPECT_EQ(ends[0].id().value(), ends[1].id().value());
  EXPECT_EQ(item_count(), 1u);

  // Publish and drop both refused: the change may stand.
  standin.add_fault(kEnd, status_fault(kiapi::common::AS_BAD_REQUEST, "refused"), 2);
  auto both = run_batch_commit<int>(client, "m", create_one());
  ASSERT_FALSE(both);
  EXPECT_EQ(classify_ipc_error(both.error()).kind, IpcFailureClass::Kind::OutcomeUnknown);
  EXPECT_NE(both.error().message().find("publish failed; rollback also failed (KiCad IPC error: refused (AS_BAD_REQUEST))"),
            std::string::npos)
      << both.error().message();
}

TEST_F(Batch, FatalErrorInTheEditsDropsThenContinues) {
  // Creates a via first so that the exception leaves a pending change, then throws; the result of
  // the create does not matter here.
  BatchEdits<int> boom = [this](const IpcClient& c) -> Result<int> {
    (void)create_items(c, board, {new_via()});
    throw std::logic_error("bug");
  };
  // With the drop accepted, the exception reaches the caller unchanged, after the board was put
  // back.
  EXPECT_THROW((void)run_batch_commit<int>(client, "m", boom), std::logic_error);
  EXPECT_EQ(item_count(), 1u);
  // Checked before the second run, whose own EndCommit would raise the count to 2.
  ASSERT_EQ(end_commits().size(), 1u);
  // When the drop is refused too, the exception is turned into an error result, because the caller
  // must learn that the change may still be there.
  standin.add_fault(kEnd, status_fault(kiapi::common::AS_BAD_REQUEST, "refused"));
  auto r = run_batch_commit<int>(client, "m", boom);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("batch panicked and rollback failed"), std::string::npos);
}

TEST_F(Batch, LateReplyInsideTheWindowIsRecovered) {
  // The create is carried out but answered after 300 ms. That is longer than the 100 ms the batch
  // allows and well inside its 3 s, so the reply is missed at first and still caught.
  Fault late;
  late.delay = 300ms;
  late.run_handler = true;
  standin.add_fault(kCreate, late);
  auto r = run_batch_commit_with_recovery<int>(client, board, "Update PCB from saved schematic", 100ms, 3s,
                                               create_one());
  ASSERT_FALSE(r);
  // Looks for the typed detail inside the error; the commit id it holds is compared below with the
  // one in the drop.
  const auto* recovered = r.error().find<IpcBatchRecovered>();
  ASSERT_NE(recovered, nullptr) << r.error().describe();
  EXPECT_EQ(classify_ipc_error(r.error()).kind, IpcFailureClass::Kind::BatchRecovered);
  EXPECT_EQ(item_count(), 1u);  // KiCad applied it late; the drop undid it
  auto ends = end_commits();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].action(), kCommitDrop);
  EXPECT_EQ(ends[0].id().value(), recovered->commit_id);
  // The caller's client never got the window.
  EXPECT_FALSE(client.recovery().with([](std::optional<RecoveryWindow>& w) { return w.has_value(); }).value());
}

TEST_F(Batch, LateReplyWhoseDropLeavesTheChangeIsUnknown) {
  Fault late;
  late.delay = 300ms;
  late.run_handler = true;
  standin.add_fault(kCreate, late);
  // A KiCad that acknowledges the drop but keeps the item.
  standin.set_handler(kEnd, [](const StandInRequest&, StandInState& st) {
    // Closes the commit without restoring the items, so the via created late stays on the board
    // and the snapshot after the drop differs from the one before.
    st.open_commit.reset();
    return StandInReply::ok(cmd::EndCommitResponse{});
  });
  auto r = run_batch_commit_with_recovery<int>(client, board, "m", 100ms, 3s, create_one());
  ASSERT_FALSE(r);
  EXPECT_EQ(classify_ipc_error(r.error()).kind, IpcFailureClass::Kind::OutcomeUnknown);
  EXPECT_NE(r.error().message().find("recovery could not be confirmed (live snapshot differs after rollback)"),
            std::string::npos)
      << r.error().message();
  // The late reply stays attached to the error, so a caller can still see what started the
  // recovery.
  EXPECT_NE(r.error().find<LateReply>(), nullptr);
}

TEST_F(Batch, EndCommitWhoseAnswerNeverComesIsUnknownAndNotRolledBack) {
  Fault lost;
  // 700 ms is longer than the 100 ms and 200 ms given to the client taken together, so the answer
  // cannot arrive in time, while the handler still publishes the commit.
  lost.delay = 700ms;
  lost.run_handler = true;
  standin.add_fault(kEnd, lost);
  IpcClient windowed = windowed_client(standin, 100ms, 200ms);
  // The binding belongs to a client, so this second one needs its own before it can run a batch.
  ASSERT_TRUE(bind_live_board(windowed, native_absolute("/w/a.kicad_pcb")));
  auto r = run_batch_commit<int>(windowed, "m", create_one());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("publish outcome unknown for commit ")) << r.error().describe();
  EXPECT_EQ(classify_ipc_error(r.error()).kind, IpcFailureClass::Kind::OutcomeUnknown);
  // The drop that would end a still-open commit comes after the shared
  // deadline and is not sent; the publish itself went through.
  EXPECT_EQ(standin.count(kEnd), 1u);
  EXPECT_EQ(standin.with_state([](StandInState& st) { return st.dropped_commits; }), 0);
}

TEST_F(Batch, PrologueRefusesAnotherBoardAndRecoverNeedsAWindow) {
  // Differs from the bound board in the file name alone, which is enough for the check before the
  // batch to refuse it.
  DocumentSpecifier other = board;
  other.set_board_filename(native_absolute("/w/b.kicad_pcb"));
  auto r = run_batch_commit_with_recovery<int>(client, other, "m", 30s, 30s, create_one());
  EXPECT_EQ(r.error().message(), "recovery target changed before batch");
  EXPECT_EQ(recover_batch(client, "x").error().message(), "no batch recovery window");
  // The refusal comes before anything is opened, so there is no commit to clean up.
  EXPECT_EQ(standin.count(kBegin), 0u);
}

TEST(BlockingJob, RunsOffTheCallingThreadAndReturnsItsResultOrItsException) {
  const auto caller = std::this_thread::get_id();
  auto r = run_blocking_job([caller]() -> Result<bool> { return std::this_thread::get_id() != caller; });
  EXPECT_TRUE(r.value());
  // The exception is thrown on the job's thread and must surface in the caller with its type
  // intact, not end the process.
  EXPECT_THROW(run_blocking_job([]() -> int { throw std::runtime_error("lost"); }), std::runtime_error);
  // A plain int is enough because the call returns after the job has finished, so the read below
  // does not race with it.
  int ran = 0;
  run_blocking_job([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

// A job waiting for another (a job inside a job, or calls at once) is never
// queued behind it: each one starts when it is given.
TEST(BlockingJob, JobsDoNotWaitForEachOther) {
  // With one worker and a queue, the outer job would hold the worker while waiting for the inner
  // one, and neither would finish.
  EXPECT_EQ(run_blocking_job([] { return run_blocking_job([] { return 7; }); }), 7);
  std::promise<void> second_ran;
  std::thread other([&] { run_blocking_job([&] { second_ran.set_value(); }); });
  auto first = std::async(std::launch::async, [&] {
    // The first job waits for a job given by another thread. The 10 s limit turns a queueing
    // mistake into a failed check instead of a test that hangs.
    return run_blocking_job([&] { return second_ran.get_future().wait_for(10s) == std::future_status::ready; });
  });
  EXPECT_TRUE(first.get());
  // A std::thread must be joined before it is destroyed, and this one also uses second_ran, which
  // lives in this scope.
  other.join();
  // Many at once, each waiting for all: none is left behind another.
  constexpr int kAtOnce = 12;
  std::atomic<int> arrived{0};
  std::vector<std::future<bool>> all;
  for (int i = 0; i < kAtOnce; ++i)
    all.push_back(std::async(std::launch::async, [&] {
      // Each job reports its arrival and then holds its thread until all 12 are there. With a
      // limit of, say, 8 threads, arrived would stop at 8, the jobs would run into the 10 s limit,
      // and the comparison would give false.
      return run_blocking_job([&] {
        ++arrived;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (arrived.load() < kAtOnce && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        return arrived.load() == kAtOnce;
      });
    }));
  for (auto& f : all) EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace tolvane::ipc::test
