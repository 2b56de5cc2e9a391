/*
 * Opens a short-lived connection just to read the width, and reports a width of zero or less as
 * nothing.
 */
#include "platform/x11_screen.h"

#include <X11/Xlib.h>

namespace vesk::platform {

std::optional<int> x11_screen_width(const char* display_name) {
  Display* display = XOpenDisplay(display_name);
  if (!display) return std::nullopt;
  const int width = DisplayWidth(display, DefaultScreen(display));
  XCloseDisplay(display);
  if (width <= 0) return std::nullopt;
  return width;
}

}  // namespace vesk::platform
