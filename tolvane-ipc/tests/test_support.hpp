#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include "tolvane_ipc/client.hpp"
#include "tolvane_ipc_testing/kicad_standin.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::ipc::test {

using namespace std::chrono_literals;
using testing::Fault;
using testing::KiCadStandIn;
// Boards named by their POSIX form (/w/a.kicad_pcb), absolute on this machine.
using tolvane::test::native_absolute;

inline IpcClient client_for(const KiCadStandIn& standin) {
  return IpcClient(standin.address(), "", "tolvane-test");
}

// A client whose exchanges run inside a recovery window with short bounds.
inline IpcClient windowed_client(const KiCadStandIn& standin, std::chrono::milliseconds base,
                                 std::chrono::milliseconds allowance) {
  IpcClient c = client_for(standin);
  RecoveryWindow w;
  w.base_receive_timeout = base;
  w.late_reply_allowance = allowance;
  (void)c.set_recovery_window(std::move(w));
  return c;
}

// Poisons the lock the way a holder does: by ending with an exception while
// holding it. The exception comes back out of `with` and is dropped here.
template <typename T>
void poison_by_throwing(Guarded<T>& guarded) {
  try {
    (void)guarded.with([](T&) -> bool { throw std::runtime_error("half-written"); });
  } catch (const std::runtime_error&) {
  }
}

inline Fault status_fault(int status, std::string message = {}) {
  Fault f;
  f.status = status;
  f.error_message = std::move(message);
  return f;
}

}  // namespace tolvane::ipc::test
