#pragma once

namespace vesk {

// "darwin", "win32" or "linux": selects every platform branch and is reported to the page
// and the web service.
#if defined(__APPLE__)
inline constexpr const char* PLATFORM = "darwin";
#elif defined(_WIN32)
inline constexpr const char* PLATFORM = "win32";
#else
inline constexpr const char* PLATFORM = "linux";
#endif

// The line end of the text files the program writes for people to read (the settings file,
// the log): CR LF on Windows, where editors expect it, LF elsewhere.
#if defined(_WIN32)
inline constexpr const char* LINE_END = "\r\n";
#else
inline constexpr const char* LINE_END = "\n";
#endif

inline constexpr const char* VERSION = VESK_VERSION;

}  // namespace vesk
