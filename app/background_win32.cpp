// Starting VESK at login on Windows: the user's Run key.
#include <windows.h>

#include <stdexcept>

#include "app/background.h"
#include "core/files.h"
#include "core/win32_error.h"

namespace vesk {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"VESK";

}  // namespace

// Builds the command stored in the Run key: C:\Apps\vesk.exe becomes "C:\Apps\vesk.exe"
// --background, with the quotes included. parse_command_line reads that option again at login.
std::wstring login_start_command(const std::filesystem::path& program) {
  const std::wstring path = program.native();
  // A Windows path holds no quote, so the quotes around it are all that keeps a space from
  // splitting it; anything else would be another command line.
  if (path.empty() || path.find(L'"') != std::wstring::npos) {
    throw std::runtime_error("the program's path \"" + path_to_utf8(program) + "\" cannot be written as a command");
  }
  for (wchar_t c : path) {
    if (c < 0x20) throw std::runtime_error("the program's path holds a control character, which Windows cannot start");
  }
  return L"\"" + path + L"\" --background";
}

// The environment is not consulted; entry stays empty because the registry location is fixed.
LoginStart login_start(const std::function<std::optional<std::string>(const char*)>&) { return LoginStart{}; }

bool LoginStart::is_on() const {
  DWORD size = 0;
  // Passing no data buffer asks only whether a string value exists. Its text is not compared with
  // the current program's path, and a failed query reads as off.
  return RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName, RRF_RT_REG_SZ, nullptr, nullptr, &size) == ERROR_SUCCESS;
}

void LoginStart::set(bool on, const std::filesystem::path& program) const {
  if (on) {
    // Built before the key is opened, so a path that throws leaves the registry untouched and no
    // handle open.
    const std::wstring command = login_start_command(program);
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
      // REG_SZ data is counted in bytes with its terminating null: 30 characters give (30 + 1) * 2
      // = 62 bytes.
      status = RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                              static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
      // Closed before the status is examined, because the throw below would otherwise leak the
      // handle.
      RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS) {
      throw std::runtime_error("Windows did not take VESK into the programs started at login: " +
                               windows_error_text(static_cast<unsigned long>(status)));
    }
    return;
  }
  const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kValueName);
  // A value that is already absent counts as success, so switching off twice does not fail.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    throw std::runtime_error("Windows did not take VESK out of the programs started at login: " +
                             windows_error_text(static_cast<unsigned long>(status)));
  }
}

}  // namespace vesk
