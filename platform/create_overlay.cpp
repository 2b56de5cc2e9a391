// The platform's pill. Built with the platform layer on Linux and macOS, and with the
// native pill on Windows.
#include "overlay/overlay.h"

#if defined(_WIN32)
#include "overlay/win32_overlay.h"
#else
#include "core/logging.h"
#include "core/paths.h"
#include "platform/layer_surface.h"
#include "platform/webview_overlay.h"
#endif

namespace vesk {

std::shared_ptr<OverlayPill> create_overlay() {
#if defined(_WIN32)
  return std::make_shared<_Win32OverlayPill>();
#else
#if defined(__linux__)
  // A pill that took the keyboard focus would take the paste too: where no window can float
  // without it (a Wayland compositor with neither layer shell nor XWayland), there is none,
  // and the settings page alone shows what VESK is doing.
  const platform::FloatingPlace place = platform::floating_place();
  if (place == platform::FloatingPlace::Nowhere) {
    log_vesk().warning("No status pill: this Wayland desktop offers no window that floats without taking the "
                       "keyboard focus (no layer shell, no XWayland)");
    return nullptr;
  }
  log_vesk().info("Status pill: %s", platform::floating_place_name(place));
#endif
  return std::make_shared<_WebviewOverlayPill>(app_paths().ui_dir / "overlay.html");
#endif
}

}  // namespace vesk
