#include "overlay/mac_overlay.h"

namespace vesk {

MacOverlayVisibility::MacOverlayVisibility(std::shared_ptr<MacWindowSystem> system,
                                           ToolkitVisibility toolkit)
    : system_(std::move(system)), toolkit_(std::move(toolkit)) {}

void MacOverlayVisibility::show() {
  // The overlay lives as long as the process, so the step may refer to it.
  if (!system_->dispatch_main([this] { _mac_show(); })) {
    if (toolkit_.show) toolkit_.show();
  }
}

void MacOverlayVisibility::hide() {
  if (!system_->dispatch_main([this] { _mac_hide(); })) {
    if (toolkit_.hide) toolkit_.hide();
  }
}

void MacOverlayVisibility::_mac_show() {
  if (!nswindow_) {
    try {
      for (const auto& info : system_->app_windows()) {
        if (static_cast<long long>(info.width) == PILL_W &&
            static_cast<long long>(info.height) == PILL_H) {
          nswindow_ = info.window;
          break;
        }
      }
    } catch (...) {
      // A failed walk remembers nothing; this show falls back to the toolkit.
    }
  }
  if (nswindow_) {
    system_->order_front(nswindow_);
  } else if (toolkit_.show) {
    toolkit_.show();
  }
}

void MacOverlayVisibility::_mac_hide() {
  if (nswindow_) {
    system_->order_out(nswindow_);
  } else if (toolkit_.hide) {
    toolkit_.hide();
  }
}

}  // namespace vesk
