/*
 * Drives the overlay pill as a web page: the constructor opens a popup window on that page, and
 * each change of text, meter, language or words becomes one script call into it. Calls from the
 * page return through a bridge that accepts a single operation and runs the callback on_cancel
 * stored last. Pill and bridge share that callback in a mutex-guarded block, so it can be set or
 * replaced after the window exists. Show and hide go through the macOS helper when there is one,
 * otherwise straight to the window.
 */
#include "platform/webview_overlay.h"

#include <stdexcept>

#include "core/jsstr.h"
#include "core/platform_name.h"
#include "platform/x11_screen.h"

namespace vesk {

std::pair<int, int> _WebviewOverlayPill::_top_center_pos(int width) {
  // Stays empty off Linux or when the X display gives no width; the shared helper receives it
  // either way.
  std::optional<int> screen_width;
  int top = 0;
#if defined(__linux__)
  screen_width = platform::x11_screen_width();
  // Below a panel along the top edge, not over its clock.
  top = platform::x11_work_area_top();
#endif
  return vesk::_top_center_pos(width, screen_width, top);
}

platform::WindowOptions _WebviewOverlayPill::window_options(const std::filesystem::path& page) {
  platform::WindowOptions o;
  o.title = "";
  o.width = PILL_W;
  o.height = PILL_H;
  const auto [x, y] = _top_center_pos(PILL_W);
  o.x = x;
  o.y = y;
  o.page = page;
  o.page_dir = page.parent_path();
  o.transparent = true;
  o.always_on_top = true;
  o.focusable = false;
  o.in_taskbar = false;
  o.drag_anywhere = false;
  o.popup = true;
  // One operation, the cancel button's; the constructor connects it.
  o.exposed = {"cancel_recording"};
  return o;
}

_WebviewOverlayPill::_WebviewOverlayPill(const std::filesystem::path& page,
                                         std::shared_ptr<MacWindowSystem> mac)
    : _window(platform::WebWindow::create([&] {
        auto o = window_options(page);
        // Captures the shared block rather than `this`, so the bridge does not depend on the
        // pill's lifetime. `_cancel` is declared before `_window`, so it is already constructed
        // here.
        o.bridge = [cancel = _cancel](const std::string& name, const Json&) -> Json {
          if (name != "cancel_recording") throw std::runtime_error("unknown operation: " + name);
          std::function<void()> fn;
          {
            std::lock_guard lock(cancel->mu);
            // Copied under the lock but called after it is released, so a callback that itself
            // calls on_cancel cannot deadlock.
            fn = cancel->fn;
          }
          if (fn) fn();
          return nullptr;
        };
        return o;
      }())) {
  if (std::string(PLATFORM) == "darwin" && mac) {
    auto window = _window;
    _mac = std::make_unique<MacOverlayVisibility>(
        std::move(mac), ToolkitVisibility{[window] { window->show(); }, [window] { window->hide(); }});
  }
}

void _WebviewOverlayPill::update(const std::string& text, const std::string& color) {
  if (!_window) return;
  _window->evaluate_script("setOverlay(" + js_str(text) + ", " + js_str(color) + ")");
}

void _WebviewOverlayPill::meter(double seconds, double level) {
  if (!_window) return;
  _window->evaluate_script("setMeter(" + js_number(seconds) + ", " + js_number(level) + ")");
}

void _WebviewOverlayPill::language(const std::string& code) {
  if (!_window) return;
  _window->evaluate_script("setLanguage(" + js_str(code) + ")");
}

void _WebviewOverlayPill::words(const std::string& text) {
  if (!_window) return;
  _window->evaluate_script("setWords(" + js_str(text) + ")");
}

void _WebviewOverlayPill::on_cancel(std::function<void()> cancel) {
  std::lock_guard lock(_cancel->mu);
  _cancel->fn = std::move(cancel);
}

void _WebviewOverlayPill::show() {
  if (_mac) {
    _mac->show();
  } else if (_window) {
    _window->show();
  }
}

void _WebviewOverlayPill::hide() {
  if (_mac) {
    _mac->hide();
  } else if (_window) {
    _window->hide();
  }
}

}  // namespace vesk
