// The parts of the process interface that are the same on every system.
#include "tolvane_platform/process.hpp"

#include <cstdio>
#include <utility>

namespace tolvane::platform {

PipedChild::PipedChild(PipedChild&& other) noexcept { *this = std::move(other); }

PipedChild& PipedChild::operator=(PipedChild&& other) noexcept {
  if (this != &other) {
    // What this object holds is released before its fields are overwritten, or it would be lost.
    // Each field taken is then reset in other, so that other's destructor doesn't release the same
    // child.
    release();
    pid_ = std::exchange(other.pid_, 0);
    reaped_ = std::exchange(other.reaped_, false);
    exit_code_ = std::exchange(other.exit_code_, -1);
    slot_ = std::exchange(other.slot_, -1);
    guard_ = std::exchange(other.guard_, 0);
    life_ = std::exchange(other.life_, -1);
    in_ = std::exchange(other.in_, kNoStream);
    out_ = std::exchange(other.out_, kNoStream);
    err_ = std::exchange(other.err_, kNoStream);
  }
  return *this;
}

PipedChild::~PipedChild() { release(); }

// The caller takes over the handle: the member becomes kNoStream, so a second call gives
// kNoStream.
StreamHandle PipedChild::take_stdin() noexcept { return std::exchange(in_, kNoStream); }
StreamHandle PipedChild::take_stdout() noexcept { return std::exchange(out_, kNoStream); }
StreamHandle PipedChild::take_stderr() noexcept { return std::exchange(err_, kNoStream); }

// Whole seconds get no fraction: 2000 gives "2s". Otherwise 1500 is first written "1.500s", then
// zeros before the "s" are erased to leave "1.5s".
std::string format_time_limit(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03llds", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  std::string s(buf);
  while (s.size() > 2 && s[s.size() - 2] == '0') s.erase(s.size() - 2, 1);
  return s;
}

}  // namespace tolvane::platform
