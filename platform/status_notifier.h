#pragma once

// The tray icon where the desktop shows StatusNotifierItem icons (KDE Plasma, GNOME with its
// AppIndicator extension, the bars of wlroots desktops): the item and its menu (Show VESK,
// Start or Stop dictation, Quit) on the session bus through GIO, registered with the
// desktop's StatusNotifierWatcher whenever one is there (also when it comes later, as after a
// restart of the shell). The item carries its own images of the three phases (drawn with
// cairo), so that it shows also where no icon named "vesk" is installed (a build folder), and
// changes them as a dictation goes on.

#include <memory>
#include <string>
#include <vector>

#include "platform/tray_actions.h"

namespace vesk::platform {

// One image of the icon as the item offers it: ARGB32, non-premultiplied, each pixel's four
// bytes in network order (alpha first).
struct TrayPixmap {
  int width = 0, height = 0;
  std::vector<unsigned char> argb;
};
// The icon of a phase in a few sizes, the smallest first.
std::vector<TrayPixmap> tray_pixmaps(TrayPhase phase);

class StatusNotifier {
 public:
  explicit StatusNotifier(TrayActions actions);
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  // Main thread, once: connects to the session bus and offers the item. False (and the reason
  // in *error) when there is no session bus; the program then runs without a tray icon.
  bool start(std::string* error = nullptr);
  // Any thread: a recording started or stopped, or a dictation's phase moved on: the menu's
  // label, the tooltip and (when the phase is another) the icon change.
  void changed();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::platform
