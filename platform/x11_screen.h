#pragma once

#include <optional>

namespace vesk::platform {

// The width in pixels of the default screen of the X display `display_name` (DISPLAY when
// null), as the X server reports it; nothing when the display cannot be opened.
std::optional<int> x11_screen_width(const char* display_name = nullptr);

}  // namespace vesk::platform
