#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/support/xvfb.h"

typedef struct _GDBusConnection GDBusConnection;

namespace vesk::test {

// A private desktop-portal set-up: its own session bus (dbus-daemon), the real
// xdg-desktop-portal on it with the permission store it starts on demand, and the test
// backend (tests/support/portal_test_backend.cpp) where a desktop's consent dialogs would be,
// with a libeis receiver that records the keys it gets. Everything lives in a private folder
// (XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_DATA_DIRS) under the desktop name "vesktest".
class PortalDesktop {
 public:
  struct Options {
    bool portal = true;                  // false: a bus without any desktop portal
    bool global_shortcuts = true;        // the backend serves GlobalShortcuts
    bool refuse_remote_desktop = false;  // the remote desktop dialog is declined
    bool desktop_entry = true;           // vesk.desktop is installed where the portal looks
    std::string keymap = {};             // "LAYOUT[:VARIANT]": the EIS keyboard sends this keymap
    // The system's session services ("org.gnome.Terminal") that the bus may start.
    std::vector<std::string> services = {};
  };

  explicit PortalDesktop(Options options);
  ~PortalDesktop();
  PortalDesktop(const PortalDesktop&) = delete;
  PortalDesktop& operator=(const PortalDesktop&) = delete;

  // The bus address for the program's PortalBus.
  const std::string& address() const { return address_; }

  // ---- what the backend offers the tests ----
  void activate(const std::string& shortcut_id);
  void deactivate(const std::string& shortcut_id);
  // A held shortcut's key repeat: a release and a press with the same time stamp.
  void repeat(const std::string& shortcut_id);
  // The desktop ends every session of `kind` ("shortcuts" or "remote").
  void end_sessions(const std::string& kind);
  // The key events the libeis receiver got: "29 down", "47 up", "frame", ...
  std::vector<std::string> keys();
  // How many consent dialogs the desktop would have shown.
  unsigned consents();
  // The requests that may show a dialog, in order, each with the parent window it named:
  // "BindShortcuts PARENT", "Start PARENT".
  std::vector<std::string> requests();
  struct Bound {
    std::string app_id, id, trigger;
    bool operator==(const Bound&) const = default;
  };
  std::vector<Bound> shortcuts();
  // Reads the clipboard as a pasting application would (the selection owner writes it).
  std::string read_clipboard(const std::string& mime_type);

 private:
  TempDir root_;
  std::string address_;
  std::unique_ptr<ChildProcess> bus_, backend_, portal_;
  GDBusConnection* conn_ = nullptr;
};

// Polls `done` every 20 ms until it holds or `timeout` passes; returns its last value.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace vesk::test
