#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/portal_bus.h"

namespace vesk {

// The global hotkey through the desktop portal's GlobalShortcuts interface (GNOME, KDE
// Plasma, Hyprland under Wayland): one session, the shortcut "dictate" bound with
// Control+Space as the preferred trigger. The desktop remembers the binding per
// application id, so the user approves it once. `pressed` and `released` run on the portal
// thread; a press while the shortcut is held does not count again.
class PortalShortcut {
 public:
  static constexpr const char* kShortcutId = "dictate";
  static constexpr const char* kPreferredTrigger = "CTRL+space";

  PortalShortcut(std::shared_ptr<PortalBus> bus, std::function<void()> pressed, std::function<void()> released);
  ~PortalShortcut();
  PortalShortcut(const PortalShortcut&) = delete;
  PortalShortcut& operator=(const PortalShortcut&) = delete;

  // Creates the session and binds the shortcut, without waiting; `on_change` (portal
  // thread) hears when the path becomes ready or unavailable.
  void start(std::function<void(const PortalPath&)> on_change = {});
  PortalPath path() const;
  // The hotkey method in one line: the trigger the desktop assigned, or why there is none.
  std::string method_text() const;

  struct Impl;

 private:
  std::shared_ptr<PortalBus> bus_;
  std::shared_ptr<Impl> impl_;
};

// The program's one portal shortcut, made when start-up registers the hotkey; the About tab
// asks it what it is from another thread.
class PortalShortcutSlot {
 public:
  void start(std::shared_ptr<PortalBus> bus, std::function<void()> pressed, std::function<void()> released,
             std::function<void(const PortalPath&)> on_change);
  // The shortcut's method line; empty before the start.
  std::string method_text() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<PortalShortcut> shortcut_;
};

}  // namespace vesk
