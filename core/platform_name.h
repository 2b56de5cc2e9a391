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

inline constexpr const char* VERSION = VESK_VERSION;

}  // namespace vesk
