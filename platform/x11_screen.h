#pragma once

#include <optional>

namespace vesk::platform {

// The width in pixels of the default screen of the X display `display_name` (DISPLAY when
// null), as the X server reports it; nothing when the display cannot be opened.
std::optional<int> x11_screen_width(const char* display_name = nullptr);

// Where the desktop's work area begins from the top of the screen, in pixels: the height of
// a panel along the top edge (GNOME's top bar), from the window manager's _NET_WORKAREA of the
// current desktop; 0 when it tells none.
int x11_work_area_top(const char* display_name = nullptr);

}  // namespace vesk::platform
