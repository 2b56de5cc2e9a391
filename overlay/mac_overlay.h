#pragma once

// The macOS side of the web-view pill. AppKit is reached only through MacWindowSystem, so the
// rules (which native window is the pill, what runs on the main thread, the fallbacks) are the
// same code with the real AppKit and with a test double.

#include <functional>
#include <memory>
#include <vector>

namespace vesk {

class MacWindowSystem {
 public:
  using NativeWindow = void*;  // an NSWindow
  struct WindowInfo {
    NativeWindow window;
    double width;   // frame size in points
    double height;
  };
  virtual ~MacWindowSystem() = default;
  // The application's windows in AppKit's order. May throw.
  virtual std::vector<WindowInfo> app_windows() = 0;
  // orderFront: / orderOut: with a nil sender (neither activates the application).
  virtual void order_front(NativeWindow w) = 0;
  virtual void order_out(NativeWindow w) = 0;
  // Queues `step` on the main thread; false when the main-thread dispatch cannot be reached.
  virtual bool dispatch_main(std::function<void()> step) = 0;
};

// The toolkit's own show and hide of the pill's window.
struct ToolkitVisibility {
  std::function<void()> show;
  std::function<void()> hide;
};

class MacOverlayVisibility {
 public:
  static constexpr int PILL_W = 260;
  static constexpr int PILL_H = 44;

  MacOverlayVisibility(std::shared_ptr<MacWindowSystem> system, ToolkitVisibility toolkit);

  // Any thread: dispatch _mac_show / _mac_hide to the main thread and return; when the
  // dispatch cannot be reached, the toolkit's show / hide runs on the caller's thread.
  void show();
  void hide();

  // Main thread only.
  void _mac_show();
  void _mac_hide();

  // Main thread only: the remembered native window (nullptr until the first show finds it).
  MacWindowSystem::NativeWindow _nswindow() const { return nswindow_; }

 private:
  std::shared_ptr<MacWindowSystem> system_;
  ToolkitVisibility toolkit_;
  MacWindowSystem::NativeWindow nswindow_ = nullptr;
};

}  // namespace vesk
