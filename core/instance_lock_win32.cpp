// The instance lock on Windows: a named mutex in the session's namespace ("Local\"), held by
// the running program for its whole life. The mutex is never waited on: the lock is held while
// the object exists, which is while the running program keeps its handle open; the system
// closes that handle when the process ends, however it ends. So the lock belongs to the
// process, not to the thread that took it.

#include <windows.h>

#include <map>
#include <mutex>

#include "core/files.h"
#include "core/instance_lock.h"
#include "core/sha256.h"
#include "core/win32_error.h"
#include "core/win32_user.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// The folder's name as the system resolves it (case as on the disk, short names, links), so
// that two spellings of one folder give one name; its absolute name when it cannot be opened.
std::wstring resolved_name(const fs::path& dir) {
  HANDLE h = CreateFileW(dir.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    wchar_t name[32768];
    const DWORD n = GetFinalPathNameByHandleW(h, name, sizeof name / sizeof name[0], FILE_NAME_NORMALIZED);
    CloseHandle(h);
    if (n > 0 && n < sizeof name / sizeof name[0]) return std::wstring(name, n);
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  if (ec) absolute = dir;
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename() && absolute.has_parent_path()) absolute = absolute.parent_path();  // "dir\"
  return absolute.native();
}

}  // namespace

InstancePlace instance_place(const fs::path& app_dir, const std::optional<std::string>& /*runtime_dir*/) {
  // Named after the folder, so that separate installs do not exclude each other.
  const std::string folder = sha256_hex(path_to_utf8(fs::path(resolved_name(app_dir)))).substr(0, 16);
  const std::wstring base = L"vesk-" + fs::path(folder).native();
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  InstancePlace place;
  place.dir = app_dir;
  // Pipe names are one namespace for the whole machine: the session and the user's SID keep
  // the pipes of the users (and sessions) of one install apart. The pipe's DACL lets only
  // this user open it.
  place.socket = L"\\\\.\\pipe\\" + base + L"-" + std::to_wstring(session) + L"-" + this_user_sid();
  // The session's own namespace: other users' programs run in sessions of their own.
  place.lock = L"Local\\" + base;
  return place;
}

InstancePlace usable_instance_place(const fs::path& app_dir, const std::optional<std::string>& runtime_dir,
                                    std::string* /*note*/) {
  return instance_place(app_dir, runtime_dir);  // kernel objects: there is no folder to make
}

InstanceLockResult acquire_instance_lock(const fs::path& lock_name, std::string* error) {
  static std::mutex mu;
  static std::map<fs::path, HANDLE> held;  // open for the life of the process
  std::lock_guard lock(mu);
  if (held.count(lock_name)) return InstanceLockResult::Acquired;
  try {
    OwnerOnlySecurity security;
    HANDLE h = CreateMutexW(security.attributes(), FALSE, lock_name.c_str());
    const DWORD e = GetLastError();
    if (h && e == ERROR_ALREADY_EXISTS) {
      CloseHandle(h);
      return InstanceLockResult::HeldElsewhere;
    }
    if (!h) {
      // A mutex of that name that we may not open exists: it is held, though not by us.
      if (e == ERROR_ACCESS_DENIED) return InstanceLockResult::HeldElsewhere;
      if (error) *error = "cannot make the lock " + path_to_utf8(lock_name) + ": " + windows_error_text(e);
      return InstanceLockResult::Failed;
    }
    held[lock_name] = h;
    return InstanceLockResult::Acquired;
  } catch (const std::exception& e) {
    if (error) *error = "cannot make the lock " + path_to_utf8(lock_name) + ": " + e.what();
    return InstanceLockResult::Failed;
  }
}

bool instance_lock_held(const fs::path& lock_name) {
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, lock_name.c_str());
  if (h) {
    CloseHandle(h);
    return true;
  }
  return GetLastError() == ERROR_ACCESS_DENIED;
}

}  // namespace vesk
