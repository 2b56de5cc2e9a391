/*
 * Looks up the system's message for an error code, converts it from UTF-16 to UTF-8 and trims its
 * end, falling back to the bare number.
 */
#include "core/win32_error.h"

#include <windows.h>

namespace vesk {

std::string windows_error_text(unsigned long code) {
  wchar_t* text = nullptr;
  // WinHTTP's codes (12001 to 12199) have their words in winhttp.dll, not in the system's table.
  HMODULE winhttp = code > 12000 && code < 12200 ? GetModuleHandleW(L"winhttp.dll") : nullptr;
  // FormatMessageW allocates the buffer itself, hence the LocalFree below. Inserts stay as
  // written, since no arguments are passed for them.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS | (winhttp ? FORMAT_MESSAGE_FROM_HMODULE : 0),
                                 winhttp, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0 && text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (size > 0) {
      out.resize(static_cast<size_t>(size));
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), size, nullptr, nullptr);
    }
  }
  if (text) LocalFree(text);
  // "Access is denied.\r\n" loses the line feed, the carriage return and then the full stop.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  return out.empty() ? "error " + std::to_string(code) : out;
}

}  // namespace vesk
