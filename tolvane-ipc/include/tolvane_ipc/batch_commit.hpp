// One change to a live board reaches KiCad as one undo step: BeginCommit, the
// item commands, then EndCommit publishing or dropping it. The runner decides
// for every way a change can fail whether the commit is dropped, recovered
// (after a late reply, by proving the board text unchanged) or left alone
// because its outcome is unknown; it never drops blindly after an unknown
// outcome, because KiCad may already have applied the change.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "tolvane_ipc/client.hpp"
#include "tolvane_ipc/documents.hpp"

namespace tolvane::ipc {

inline constexpr int kCommitPublish = 1;  // CMA_COMMIT
inline constexpr int kCommitDrop = 2;     // CMA_DROP

Result<std::string> begin_commit(const IpcClient& client);
Status end_commit(const IpcClient& client, const std::string& commit_id, int action, const std::string& message);
Status publish_commit(const IpcClient& client, const std::string& commit_id, const std::string& message);
Status drop_commit(const IpcClient& client, const std::string& commit_id);

// The remaining time of the client's recovery window: none without a window
// or before the first late reply; "shared recovery deadline exhausted" once
// it has passed.
Result<std::optional<std::chrono::nanoseconds>> recovery_time_remaining(const IpcClient& client);
Result<std::string> capture_recovery_snapshot(const IpcClient& client, const DocumentSpecifier& board);
// Drops the commit and proves the board text equal to the pre-batch snapshot.
Status recover_batch(const IpcClient& client, const std::string& commit_id);

namespace batch_detail {
// The runner's outcome texts, shared by every instance.
Error edits_failed(const IpcClient& client, const std::string& commit_id, Error error);
Error publish_failed(const IpcClient& client, const std::string& commit_id, Error error);
// A fatal error in the edits: drop; none when the drop went through.
std::optional<Error> edits_panicked(const IpcClient& client, const std::string& commit_id);
Result<IpcClient> open_recovery_window(const IpcClient& client, const DocumentSpecifier& expected,
                                       std::chrono::nanoseconds base, std::chrono::nanoseconds allowance);
}  // namespace batch_detail

template <typename T>
using BatchEdits = std::function<Result<T>(const IpcClient&)>;

// Runs `edits` inside one commit published under `message`; the edits' value
// reaches the caller only once the commit is published.
template <typename T>
Result<T> run_batch_commit(const IpcClient& client, const std::string& message, const BatchEdits<T>& edits) {
  TOLVANE_ASSIGN_OR_RETURN(auto id, begin_commit(client));
  std::optional<Result<T>> outcome;
  try {
    outcome.emplace(edits(client));
  } catch (...) {
    auto pending = std::current_exception();
    if (auto unknown = batch_detail::edits_panicked(client, id)) return fail(std::move(*unknown));
    std::rethrow_exception(pending);
  }
  if (!*outcome) return fail(batch_detail::edits_failed(client, id, std::move(*outcome).error()));
  if (auto published = publish_commit(client, id, message); !published)
    return fail(batch_detail::publish_failed(client, id, std::move(published).error()));
  return std::move(**outcome);
}

// The recovery-capable form: checks that the bound board is `expected`,
// snapshots its text and runs the batch on a copy of the client whose
// requests recognise late replies; the caller's client is left unchanged.
template <typename T>
Result<T> run_batch_commit_with_recovery(const IpcClient& client, const DocumentSpecifier& expected,
                                         const std::string& message, std::chrono::nanoseconds base,
                                         std::chrono::nanoseconds allowance, const BatchEdits<T>& edits) {
  TOLVANE_ASSIGN_OR_RETURN(auto copy, batch_detail::open_recovery_window(client, expected, base, allowance));
  return run_batch_commit<T>(copy, message, edits);
}

}  // namespace tolvane::ipc
