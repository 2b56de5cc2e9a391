/*
 * Converts paths between UTF-16 and UTF-8, reads whole files into memory and replaces files in one
 * step, on the Win32 API. A read ends as missing, not regular, failed or read, and carries bytes
 * only in the last case. A write fills a temporary file beside the target, flushes and closes it,
 * and only then moves it over the target, so these steps must keep their order. The one piece of
 * shared state is the counter that numbers the temporary files.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>

#include "core/files.h"
#include "core/win32_error.h"

namespace vesk {

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  if (wide.empty()) return "";
  // The first call only measures. The explicit length keeps a terminating null out of the count,
  // but a length of 0 is an error to the API, hence the early return above.
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::filesystem::path path_from_utf8(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return std::filesystem::path(wide);
}

FileRead read_regular_file(const std::filesystem::path& path) {
  FileRead r;
  const auto failed = [&](DWORD e) {
    r.outcome = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? FileRead::kMissing : FileRead::kFailed;
    r.reason = windows_error_text(e);
    return r;
  };
  // Asked before opening, because CreateFileW refuses a folder with an access error, which would
  // read as kFailed instead of kNotRegular.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return failed(GetLastError());
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    r.outcome = FileRead::kNotRegular;
    return r;
  }
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed(GetLastError());
  // A device or a pipe under a file's name is not read.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    r.outcome = FileRead::kNotRegular;
    return r;
  }
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD e = GetLastError();
      CloseHandle(h);
      // A read that breaks off midway hands over no partial content.
      r.bytes.clear();
      return failed(e);
    }
    if (n == 0) break;
    r.bytes.append(buf, n);
  }
  CloseHandle(h);
  r.outcome = FileRead::kRead;
  return r;
}

bool write_file_atomic(const std::filesystem::path& path, const std::string& bytes, std::string* error,
                       unsigned /*mode: the folder's permissions apply*/) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp = path;
  // Process id and counter keep writers apart, e.g. "a.json.tmp-4120-0", then "-1". Staying in the
  // target's folder keeps the final move on one volume.
  tmp += ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter.fetch_add(1));
  auto fail = [&](const std::string& what, bool remove_tmp) {
    const DWORD e = GetLastError();
    if (error) *error = what + ": " + windows_error_text(e);
    if (remove_tmp) DeleteFileW(tmp.c_str());
    return false;
  };
  // A file that is marked read-only stays as it is.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return fail("cannot write " + path_to_utf8(path), false);
  }
  HANDLE file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail("cannot create " + path_to_utf8(tmp), false);
  size_t off = 0;
  while (off < bytes.size()) {
    // WriteFile counts in 32 bits, so 2.5 GiB goes out as 1, 1 and 0.5 GiB. Empty input skips the
    // loop and leaves an empty file.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - off, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + off, chunk, &written, nullptr)) {
      const DWORD e = GetLastError();
      CloseHandle(file);
      // CloseHandle may change the last error, which `fail` reads for its text.
      SetLastError(e);
      return fail("cannot write " + path_to_utf8(tmp), true);
    }
    off += written;
  }
  // Flushed before the move, so that the target's name does not come to stand for data still in
  // the cache.
  if (!FlushFileBuffers(file)) {
    const DWORD e = GetLastError();
    CloseHandle(file);
    SetLastError(e);
    return fail("cannot flush " + path_to_utf8(tmp), true);
  }
  // The handle was opened without sharing, so the move would fail while it is open.
  if (!CloseHandle(file)) return fail("cannot close " + path_to_utf8(tmp), true);
  // One step that replaces an existing file, and returns once the change is on the disk.
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail("cannot replace " + path_to_utf8(path), true);
  }
  return true;
}

}  // namespace vesk
