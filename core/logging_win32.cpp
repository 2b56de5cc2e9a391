#include <windows.h>

#include "core/files.h"
#include "core/logging.h"
#include "core/win32_error.h"

namespace vesk {

// The file's permissions are its folder's (the data folder beside the program).
bool RotatingLogFile::open_file(std::string* reason) {
  // Appending data only: each write goes to the end, also past another writer's. Others may
  // read, rename or delete the file while it is open (a viewer never stops the roll-over).
  HANDLE h = CreateFileW(path_.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (reason) *reason = windows_error_text(GetLastError());
    file_ = nullptr;
    return false;
  }
  file_ = h;
  return true;
}

void RotatingLogFile::close_file() {
  if (file_) CloseHandle(static_cast<HANDLE>(file_));
  file_ = nullptr;
}

bool RotatingLogFile::is_open() const { return file_ != nullptr; }

std::uint64_t RotatingLogFile::file_size() const {
  LARGE_INTEGER size{};
  return GetFileSizeEx(static_cast<HANDLE>(file_), &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

bool RotatingLogFile::append(const std::string& bytes, std::string* reason) {
  size_t off = 0;
  while (off < bytes.size()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(bytes.size() - off > (1u << 30) ? (1u << 30) : bytes.size() - off);
    if (!WriteFile(static_cast<HANDLE>(file_), bytes.data() + off, chunk, &written, nullptr)) {
      *reason = windows_error_text(GetLastError());
      return false;
    }
    off += written;
  }
  return true;
}

// A rename onto an existing file fails on Windows: the earlier backup is replaced in the same
// step instead of being removed first.
bool RotatingLogFile::move_to_backup(const std::filesystem::path& backup, std::string* error) {
  if (!MoveFileExW(path_.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    *error = "cannot rename " + path_to_utf8(path_) + " to " + path_to_utf8(backup) + ": " +
             windows_error_text(GetLastError());
  }
  return error->empty();
}

}  // namespace vesk
