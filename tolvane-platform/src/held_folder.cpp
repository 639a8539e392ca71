// What a held folder is on every system; what it holds open and how it is
// closed are in posix/ and windows/.
#include "tolvane_platform/held_folder.hpp"

#include <utility>

namespace fs = std::filesystem;

namespace tolvane::platform {

HeldFolder::~HeldFolder() { close(); }

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoFile)), path_(std::move(other.path_)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNoFile);
    path_ = std::move(other.path_);
  }
  return *this;
}

SysResult<void> FileSystem::move_entry(const HeldFolder& from, const fs::path& from_name, const HeldFolder& to,
                                       const fs::path& to_name) {
  return platform::move_entry(from, from_name, to, to_name);
}

}  // namespace tolvane::platform
