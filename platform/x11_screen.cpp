/*
 * Answers two geometry questions about an X display's default screen, each over a short-lived
 * connection closed before returning. Failure shows up as an empty width or a zero offset, never
 * as an exception of its own.
 */
#include "platform/x11_screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <vector>

namespace vesk::platform {

std::optional<int> x11_screen_width(const char* display_name) {
  Display* display = XOpenDisplay(display_name);
  if (!display) return std::nullopt;
  const int width = DisplayWidth(display, DefaultScreen(display));
  XCloseDisplay(display);
  if (width <= 0) return std::nullopt;
  return width;
}

int x11_work_area_top(const char* display_name) {
  Display* display = XOpenDisplay(display_name);
  if (!display) return 0;
  const Window root = DefaultRootWindow(display);
  const int height = DisplayHeight(display, DefaultScreen(display));
  auto cardinals = [&](const char* name) {
    std::vector<long> out;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // True means look up only: a name nobody has interned yields None, and the list stays empty.
    const Atom atom = XInternAtom(display, name, True);
    if (atom != None &&
        XGetWindowProperty(display, root, atom, 0, 1024, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        type == XA_CARDINAL && format == 32 && data) {
      // Xlib delivers format 32 items as C longs, even where long is 64 bits wide.
      const auto* v = reinterpret_cast<const long*>(data);
      out.assign(v, v + count);
    }
    if (data) XFree(data);
    return out;
  };
  const std::vector<long> area = cardinals("_NET_WORKAREA");
  const std::vector<long> current = cardinals("_NET_CURRENT_DESKTOP");
  XCloseDisplay(display);
  size_t desktop = current.empty() ? 0 : static_cast<size_t>(std::max(0L, current[0]));
  // Each desktop has four values: x, y, width, height. Desktop 2 needs 12 entries and reads its
  // top at index 9; with fewer, the first desktop's is used.
  if ((desktop + 1) * 4 > area.size()) desktop = 0;
  if (area.size() < 4) return 0;
  const long top = area[desktop * 4 + 1];
  // A work area that starts below the middle of the screen is no panel's.
  if (top <= 0 || top >= height / 2) return 0;
  return static_cast<int>(top);
}

}  // namespace vesk::platform
