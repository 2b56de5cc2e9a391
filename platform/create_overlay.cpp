// The platform's pill. Built with the platform layer on Linux and macOS, and with the
// native pill on Windows.
#include "overlay/overlay.h"

#if defined(_WIN32)
#include "overlay/win32_overlay.h"
#else
#include "core/paths.h"
#include "platform/webview_overlay.h"
#endif

namespace vesk {

std::shared_ptr<OverlayPill> create_overlay() {
#if defined(_WIN32)
  return std::make_shared<_Win32OverlayPill>();
#else
  return std::make_shared<_WebviewOverlayPill>(app_paths().ui_dir / "overlay.html");
#endif
}

}  // namespace vesk
