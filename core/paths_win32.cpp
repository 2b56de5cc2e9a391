#include <windows.h>

#include <string>
#include <system_error>

#include "core/data_folder.h"
#include "core/paths.h"

namespace vesk {

// The folders take the permissions that their parent passes on (the Windows data folder is
// the program's own folder, which its installer made).
void create_private_directory(const fs::path& dir, std::error_code& ec) {
  if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
  }
}

fs::path executable_path() {
  // The name is cut to the buffer when it is longer; paths reach at most 32767 characters.
  std::wstring name(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return fs::path();
    if (n < name.size()) {
      name.resize(n);
      return fs::path(name);
    }
    if (name.size() > 32767) return fs::path();
    name.resize(name.size() * 2);
  }
}

}  // namespace vesk
