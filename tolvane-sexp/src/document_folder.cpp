#include "tolvane_sexp/document_folder.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "io_util.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/write_hooks.hpp"

namespace fs = std::filesystem;

namespace tolvane::sexp {
namespace {

// A call that reads many libraries in folders of their own holds only so
// many of them; the reads past these go by the path, and a write opens its
// folder when it comes (then held as well).
constexpr std::size_t kHeldForReading = 32;

struct Held {
  SharedFolder folder;
  platform::FileId id;
};

}  // namespace

// Threads the call lends its folders to work in them beside the call's own.
struct CallFolders::Scope {
  std::mutex mutex;
  std::map<fs::path, Held> folders;
};

namespace {

using Scope = CallFolders::Scope;

thread_local Scope* t_scope = nullptr;
FolderHeldHook g_folder_held_hook = nullptr;

// The folder as the call named it, whichever working folder it was named
// from: the key under which it is held.
fs::path folder_key(const fs::path& folder) {
  const fs::path named = folder.empty() ? fs::path(".") : folder;
  auto absolute = platform::file_system().absolute(named);
  return (absolute ? *absolute : named).lexically_normal();
}

platform::SysResult<Held> open_now(const fs::path& key) {
  TOLVANE_ASSIGN_OR_RETURN(auto folder, platform::HeldFolder::open(key));
  TOLVANE_ASSIGN_OR_RETURN(auto info, folder.info());
  return Held{std::make_shared<const platform::HeldFolder>(std::move(folder)), info.id};
}

// The handle is kept to the call's end on every system. On Windows it denies
// the folder's rename and removal, so from the call's first use of the
// folder nothing else can be renamed into its place, and what goes there by
// the path still reaches it; a call that renames the folder itself lets go
// of it first (forget_call_folders_under).
Held& keep(const fs::path& key, Held held) {
  Held& kept = t_scope->folders[key] = std::move(held);
  if (g_folder_held_hook != nullptr) g_folder_held_hook(key);
  return kept;
}

}  // namespace

std::unexpected<Error> refuse_swapped_folder(const fs::path& folder) {
  return detail::fail_invalid("the folder " + display_path(folder) +
                              " was swapped for another folder while this call worked in it (its path now reaches "
                              "a different folder than the one the call read), so nothing was written there; look "
                              "at what the path names now and run the call again");
}

namespace {

// The call's folder under `key`, as `now` finds the path: held from now on
// the first time, else checked to be the one held.
Result<SharedFolder> checked(const fs::path& folder, const fs::path& key, Held now) {
  std::lock_guard lock(t_scope->mutex);
  auto it = t_scope->folders.find(key);
  if (it == t_scope->folders.end()) {
    SharedFolder opened = now.folder;
    keep(key, std::move(now));
    return opened;
  }
  if (it->second.id != now.id) return refuse_swapped_folder(folder);
  return it->second.folder;
}

}  // namespace

CallFolders::CallFolders() : outer_(t_scope == nullptr) {
  if (outer_) t_scope = new Scope();
}

CallFolders::~CallFolders() {
  if (outer_) {
    delete t_scope;
    t_scope = nullptr;
  }
}

CallFolders::Scope* CallFolders::current() noexcept { return t_scope; }

CallFolders::Lend::Lend(Scope* folders) noexcept : previous_(t_scope) { t_scope = folders; }

CallFolders::Lend::~Lend() { t_scope = previous_; }

void set_folder_held_hook_for_testing(FolderHeldHook hook) noexcept { g_folder_held_hook = hook; }

Result<SharedFolder> folder_for_write(const fs::path& folder) {
  const fs::path key = folder_key(folder);
  auto now = open_now(key);
  if (!now) return detail::fail_io(now.error(), folder);
  if (t_scope == nullptr) return std::move(now->folder);
  return checked(folder, key, std::move(*now));
}

SharedFolder folder_for_read(const fs::path& folder) {
  if (t_scope == nullptr) return nullptr;
  const fs::path key = folder_key(folder);
  std::lock_guard lock(t_scope->mutex);
  if (auto it = t_scope->folders.find(key); it != t_scope->folders.end()) return it->second.folder;
  if (t_scope->folders.size() >= kHeldForReading) return nullptr;
  auto now = open_now(key);
  if (!now) return nullptr;
  SharedFolder opened = now->folder;
  keep(key, std::move(*now));
  return opened;
}

Result<SharedFolder> folder_for_check(const fs::path& folder) {
  if (t_scope == nullptr) return SharedFolder();
  const fs::path key = folder_key(folder);
  auto now = open_now(key);
  if (!now) return SharedFolder();
  return checked(folder, key, std::move(*now));
}

Result<fs::path> canonical_held_folder(const fs::path& folder) {
  // Neither folder may go unchecked: a path that reaches nothing for a
  // moment (a folder renamed away, another not yet in its place) and then a
  // link would otherwise hand the link's target over as the root of a
  // change, a folder the call never held.
  auto held = folder_for_write(folder);
  if (!held) return std::unexpected(std::move(held).error());
  auto canonical = platform::file_system().canonical(folder);
  if (!canonical) return detail::fail_io(canonical.error(), folder);
  // The canonical path is another key of the call's folders: what it names
  // now must be the folder held under the name the call was given.
  auto resolved = folder_for_write(*canonical);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  auto held_info = (*held)->info();
  auto resolved_info = (*resolved)->info();
  if (held_info && resolved_info && held_info->id != resolved_info->id) return refuse_swapped_folder(folder);
  return *canonical;
}

Result<std::optional<platform::FileInfo>> held_entry_info(const fs::path& path) {
  const fs::path name = path.filename();
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  SharedFolder folder;
  if (!name.empty() && name != "." && name != "..") {
    TOLVANE_ASSIGN_OR_RETURN(auto held, folder_for_check(parent));
    folder = std::move(held);
  }
  auto st = folder ? folder->entry_info(name) : platform::file_system().link_info(path);
  if (st) return std::optional<platform::FileInfo>(std::move(*st));
  if (st.error() == ENOENT) return std::optional<platform::FileInfo>();
  return detail::fail_io(st.error(), path);
}

void forget_call_folders_under(const fs::path& folder) {
  if (t_scope == nullptr) return;
  // The folder may be held under another spelling of its path too (a link
  // on the way, a short name on Windows): what is held as this same folder
  // goes, with everything held below it, since on Windows one handle left
  // open inside keeps the folder from being renamed.
  std::vector<fs::path> roots{folder_key(folder)};
  auto now = open_now(roots.front());
  std::lock_guard lock(t_scope->mutex);
  if (now) {
    for (const auto& [key, held] : t_scope->folders)
      if (held.id == now->id && key != roots.front()) roots.push_back(key);
  }
  std::erase_if(t_scope->folders, [&](const auto& held) {
    return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
      auto [end, rest] = std::mismatch(root.begin(), root.end(), held.first.begin(), held.first.end());
      return end == root.end();
    });
  });
}

}  // namespace tolvane::sexp
