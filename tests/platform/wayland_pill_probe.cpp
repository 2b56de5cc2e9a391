// The pill on its own, for the Wayland tests: shows it with a text until the process is ended.
// argv[1]: the overlay page. Prints whether GTK talks Wayland.
#include <cstdio>

#include "platform/layer_surface.h"
#include "platform/main_loop.h"
#include "platform/webview_overlay.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OVERLAY_PAGE\n", argv[0]);
    return 2;
  }
  vesk::platform::init();
  std::printf("wayland=%d\n", vesk::platform::on_wayland_display() ? 1 : 0);
  std::fflush(stdout);
  vesk::_WebviewOverlayPill pill(argv[1]);
  pill.update("Recording...", "red");
  pill.show();
  vesk::platform::run_main_loop();
  return 0;
}
