#include <windows.h>

#include <string>
#include <system_error>

#include "core/data_folder.h"
#include "core/paths.h"

namespace vesk {

// The folders take the permissions that their parent passes on (the Windows data folder is
// the program's own folder, which its installer made).
void create_private_directories(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  if (fs::is_directory(dir, ec)) return;
  ec.clear();
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    create_private_directories(parent, ec);
    if (ec) return;
  }
  if (!CreateDirectoryW(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    return;
  }
  if (!fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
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
