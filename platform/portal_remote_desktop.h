#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/platform_facades.h"
#include "platform/portal_bus.h"

namespace vesk {

// The paste keystroke and the clipboard through the desktop portal's RemoteDesktop session
// (GNOME, KDE Plasma under Wayland): a keyboard device, asked for once with persist mode 2
// (the restore token is kept in `restore_file`, readable by the user only, so later starts
// need no consent), its input sent through libei on the portal's EIS connection, and the
// clipboard through the portal's Clipboard interface on the same session where the desktop
// grants it.
class PortalRemoteDesktop {
 public:
  PortalRemoteDesktop(std::shared_ptr<PortalBus> bus, std::filesystem::path restore_file);
  ~PortalRemoteDesktop();
  PortalRemoteDesktop(const PortalRemoteDesktop&) = delete;
  PortalRemoteDesktop& operator=(const PortalRemoteDesktop&) = delete;

  // Sets the session up without waiting; `on_change` (portal thread) hears when the
  // keyboard becomes ready or unavailable. `parent_window` ("wayland:...", "x11:...", or "")
  // is the window the desktop's dialog belongs to.
  void start(std::function<void(const PortalPath&)> on_change = {}, std::string parent_window = {});
  // Whether an earlier approval was kept (a restore token): the desktop will ask nothing.
  bool has_restore_token() const;
  PortalPath keyboard_path() const;
  bool keyboard_ready() const;
  bool clipboard_ready() const;

  // Presses the modifiers ("ctrl", "ctrl+shift", "cmd"), presses and releases `key` (a
  // letter), releases the modifiers in reverse order, each event in a frame of its own, with
  // the keys the device's keymap gives. Throws when the keyboard is not ready.
  void press_chord(const std::string& modifier, const std::string& key);
  // Offers `text` as the clipboard's content through the portal. Throws when the portal
  // refuses it.
  void set_clipboard_text(const std::string& text);

  // The paste method in one line: what pastes, or why the portal does not.
  std::string method_text() const;

  struct Impl;

 private:
  std::shared_ptr<PortalBus> bus_;
  std::shared_ptr<Impl> impl_;
};

// A Keyboard on the portal's keyboard; until that is ready (or when it is refused) the
// `fallback` keyboard serves (none: the paste fails with the portal's reason).
class PortalKeyboard : public Keyboard {
 public:
  PortalKeyboard(std::shared_ptr<PortalRemoteDesktop> portal, std::shared_ptr<Keyboard> fallback);
  void paste_chord(const std::string& modifier, const std::string& key) override;
  bool can_type() override;

 private:
  std::shared_ptr<PortalRemoteDesktop> portal_;
  std::shared_ptr<Keyboard> fallback_;
};

// A Clipboard through the portal where the desktop granted it, otherwise `fallback`.
class PortalClipboard : public Clipboard {
 public:
  PortalClipboard(std::shared_ptr<PortalRemoteDesktop> portal, std::shared_ptr<Clipboard> fallback);
  void set_text(const std::string& text) override;

 private:
  std::shared_ptr<PortalRemoteDesktop> portal_;
  std::shared_ptr<Clipboard> fallback_;
};

}  // namespace vesk
