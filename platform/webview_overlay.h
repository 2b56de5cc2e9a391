#pragma once

// The pill on Linux and macOS: a tiny transparent web-view window showing ui/overlay.html.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "overlay/mac_overlay.h"
#include "overlay/overlay.h"
#include "platform/web_window.h"

namespace vesk {

class _WebviewOverlayPill : public OverlayPill {
 public:
  static constexpr int PILL_W = 260;
  static constexpr int PILL_H = 44;

  // Main thread. `page` is the overlay page (UI_DIR/overlay.html). On macOS, `mac` reaches
  // AppKit for show and hide; elsewhere it is not used.
  explicit _WebviewOverlayPill(const std::filesystem::path& page,
                               std::shared_ptr<MacWindowSystem> mac = nullptr);

  void update(const std::string& text, const std::string& color) override;
  void show() override;
  void hide() override;
  void meter(double seconds, double level) override;
  void language(const std::string& code) override;
  void words(const std::string& text) override;
  void on_cancel(std::function<void()> cancel) override;
  bool has_focus() const override { return _window && _window->has_focus(); }

  // The top-left corner of a `width`-wide window at the top centre of this machine's screen.
  static std::pair<int, int> _top_center_pos(int width);

  // The options the pill's window is created with.
  static platform::WindowOptions window_options(const std::filesystem::path& page);

  const std::shared_ptr<platform::WebWindow>& window() const { return _window; }

 private:
  // The cancel button's action; shared with the window's page bridge.
  struct CancelAction {
    std::mutex mu;
    std::function<void()> fn;
  };
  std::shared_ptr<CancelAction> _cancel = std::make_shared<CancelAction>();
  std::shared_ptr<platform::WebWindow> _window;
  std::unique_ptr<MacOverlayVisibility> _mac;  // macOS only
};

}  // namespace vesk
