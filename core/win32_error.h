#pragma once

// Windows only: the system's own words for an error code (GetLastError), as UTF-8.

#include <string>

namespace vesk {

// "Access is denied" for ERROR_ACCESS_DENIED: the message without its final full stop and
// line end, as strerror gives them on Linux; "error N" when the system has no text for it.
// WinHTTP's codes read from winhttp.dll once it is loaded.
std::string windows_error_text(unsigned long code);

}  // namespace vesk
