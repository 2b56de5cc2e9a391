#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/platform_facades.h"
#include "platform/portal_bus.h"

namespace vesk {

// One shortcut asked of the desktop portal: its id, what the desktop's settings call it, the
// trigger asked for in the portal's form ("CTRL+space"; empty: the desktop's choice), how
// it is named when the desktop does not describe what it bound, and what it is called in the
// log and in a refusal.
struct PortalShortcutSpec {
  std::string id = "dictate";
  std::string description = "Start and stop dictation";
  std::string preferred_trigger = "CTRL+space";
  std::string shown_trigger = "Ctrl+Space";
  std::string log_name = "Global shortcut";
  std::string purpose = "dictation";
  // The shortcut that switches the dictation language, asked for as `combo` (stored form).
  static PortalShortcutSpec language(const std::string& combo);
};

// A stored combination ("ctrl+alt+l") in the portal's trigger form ("CTRL+ALT+l"); empty
// for what the portal cannot ask for (modifiers alone, or not a combination).
std::string portal_trigger(const std::string& combo);

// A global hotkey through the desktop portal's GlobalShortcuts interface (GNOME, KDE
// Plasma, Hyprland under Wayland): one session, one shortcut bound (by default "dictate"
// with Control+Space as the preferred trigger). The desktop remembers the binding per
// application id, so the user approves it once. `pressed` and `released` run on the portal
// thread; a press while the shortcut is held does not count again.
class PortalShortcut {
 public:
  PortalShortcut(std::shared_ptr<PortalBus> bus, std::function<void()> pressed, std::function<void()> released,
                 PortalShortcutSpec spec = {});
  ~PortalShortcut();
  PortalShortcut(const PortalShortcut&) = delete;
  PortalShortcut& operator=(const PortalShortcut&) = delete;

  // Creates the session and binds the shortcut, without waiting; `on_change` (portal
  // thread) hears when the path becomes ready or unavailable. `parent_window` ("wayland:...",
  // "x11:...", or "") is the window the desktop's dialog belongs to.
  void start(std::function<void(const PortalPath&)> on_change = {}, std::string parent_window = {});
  PortalPath path() const;
  // The hotkey method in one line: the trigger the desktop assigned, or why there is none.
  std::string method_text() const;

  struct Impl;

 private:
  std::shared_ptr<PortalBus> bus_;
  std::shared_ptr<Impl> impl_;
};

// The global hotkey of a Wayland session: the desktop portal's shortcut, and where the portal
// offers none, the X11 grab (`fallback`), which serves X11 (XWayland) windows only. The
// desktop owns the portal shortcut's trigger: it is changed in the desktop's settings.
class PortalGlobalHotkey : public GlobalHotkey, public std::enable_shared_from_this<PortalGlobalHotkey> {
 public:
  using Fallback = std::function<std::shared_ptr<GlobalHotkey>(const std::string& combo, HotkeyEvents events)>;
  PortalGlobalHotkey(std::shared_ptr<PortalBus> bus, std::string combo, HotkeyEvents events, Fallback fallback,
                     PortalShortcutSpec spec = {});
  // Asks the portal for the shortcut without waiting; `on_change` (portal thread) hears what
  // the portal said, `parent_window` names the dialog's parent (PortalShortcut::start).
  void start(std::function<void(const PortalPath&)> on_change = {}, std::string parent_window = {});
  PortalPath portal_path() const;
  void rebind(const std::string& combo) override;
  void grab_escape(bool on) override;
  // The hotkey method in one line, as it is now.
  std::string method_text() const;

 private:
  void portal_changed(const PortalPath& path);
  std::shared_ptr<PortalBus> bus_;
  HotkeyEvents events_;
  Fallback fallback_;
  PortalShortcutSpec spec_;
  mutable std::mutex mu_;
  std::string combo_;
  std::shared_ptr<PortalShortcut> shortcut_;
  std::shared_ptr<GlobalHotkey> x11_;  // the fallback, once the portal has said no
  std::string x11_failure_;
};

}  // namespace vesk
