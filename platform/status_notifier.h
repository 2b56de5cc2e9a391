#pragma once

// The tray icon where the desktop shows StatusNotifierItem icons (KDE Plasma, GNOME with its
// AppIndicator extension, the bars of wlroots desktops): the item and its menu (Show VESK,
// Start or Stop dictation, Quit) on the session bus through GIO, registered with the
// desktop's StatusNotifierWatcher whenever one is there (also when it comes later, as after a
// restart of the shell).

#include <memory>
#include <string>

#include "platform/tray_actions.h"

namespace vesk::platform {

class StatusNotifier {
 public:
  explicit StatusNotifier(TrayActions actions);
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  // Main thread, once: connects to the session bus and offers the item. False (and the reason
  // in *error) when there is no session bus; the program then runs without a tray icon.
  bool start(std::string* error = nullptr);
  // Any thread: the recording started or stopped, so the menu's label changes.
  void recording_changed();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::platform
