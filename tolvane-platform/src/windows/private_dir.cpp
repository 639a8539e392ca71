/*
 * Makes sure a folder exists that grants access to the current user alone, creating it or taking
 * over one that is already there. The user's identifier is looked up first, so a failure there
 * leaves the disk untouched. The folder is then created or found, opened once, and checked through
 * that handle for its kind and owner. The access list is replaced last, so an entry that fails a
 * check keeps the list it had.
 */
#include "tolvane_platform/private_dir.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "windows/win32.hpp"

namespace tolvane::platform {
namespace {

// The security identifier of the user this process runs as.
std::unique_ptr<char[]> current_user(PSID& sid) {
  win32::Handle token;
  HANDLE t = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t)) return nullptr;
  token.reset(t);
  DWORD size = 0;
  // Called without a buffer just to learn the size, since identifiers vary in length; its failure
  // is expected, and a size still at 0 is the real error.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return nullptr;
  auto buffer = std::make_unique<char[]>(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) return nullptr;
  // The identifier lies inside the buffer, so the caller must keep the returned buffer for as long
  // as it uses `sid`.
  sid = reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid;
  return buffer;
}

// A protected access list that grants this user full control and nobody
// else anything, inherited by everything created inside.
Status make_private(HANDLE folder, PSID user, const std::string& shown) {
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = static_cast<LPWSTR>(user);
  PACL acl = nullptr;
  // With no old list to merge, the new one holds this single entry.
  if (SetEntriesInAclW(1, &access, nullptr, &acl) != ERROR_SUCCESS) return fail("cannot make " + shown + " private");
  // Without the protected flag, entries inheritable from the parent folder would be added to the
  // list.
  DWORD rc = SetSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, acl, nullptr);
  LocalFree(acl);
  if (rc != ERROR_SUCCESS) return fail("cannot make " + shown + " private: " + os_error_text(win32::errno_of(rc)));
  return ok();
}

}  // namespace

Status ensure_private_dir(const std::filesystem::path& folder) {
  const std::string shown = display_path(folder);
  PSID user = nullptr;
  auto user_buffer = current_user(user);
  if (!user_buffer) return fail("cannot tell which user this process runs as");
  const std::wstring name = win32::api_path(folder);
  if (!CreateDirectoryW(name.c_str(), nullptr)) {
    const DWORD error = GetLastError();
    // A plain file or a link of that name also gives this error; the checks below sort them out.
    if (error != ERROR_ALREADY_EXISTS) return fail("cannot create " + shown + ": " + os_error_text(win32::errno_of(error)));
  }
  // Checked and changed through one handle that does not follow links, so
  // the entry cannot be swapped between the check and the change.
  win32::Handle h(CreateFileW(name.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return fail("cannot open " + shown + ": " + os_error_text(win32::last_errno()));
  auto info = file_system().handle_info(reinterpret_cast<FileHandle>(h.get()));
  if (!info) return fail("cannot inspect " + shown + ": " + os_error_text(info.error()));
  if (info->is_symlink()) return fail(shown + " is a symbolic link, not a private folder");
  if (!info->is_directory()) return fail(shown + " exists and is not a folder");
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                             &descriptor);
  if (rc != ERROR_SUCCESS) return fail("cannot inspect " + shown + ": " + os_error_text(win32::errno_of(rc)));
  // `owner` points into the descriptor, so it is compared before that is freed.
  const bool mine = owner && EqualSid(owner, user);
  LocalFree(descriptor);
  if (!mine) return fail(shown + " belongs to another user");
  return make_private(h.get(), user, shown);
}

}  // namespace tolvane::platform
