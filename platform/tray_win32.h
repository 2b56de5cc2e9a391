#pragma once
// The tray icon on Windows: the notification-area icon (Shell_NotifyIcon) and its menu (Show
// VESK, Start or Stop dictation, Quit), on a hidden window with a thread and message loop of
// its own. Built only for Windows.

#include <windows.h>

#include <memory>
#include <string>

#include "platform/tray_actions.h"

namespace vesk::platform {

// The menu's commands, as WM_COMMAND carries them to the tray's window.
enum TrayCommand : UINT { kTrayShow = 1, kTrayToggle = 2, kTrayQuit = 4 };

// The menu as the icon shows it: its labels follow whether a recording runs. The caller
// destroys it.
HMENU build_tray_menu(bool recording);

class TrayIcon {
 public:
  explicit TrayIcon(TrayActions actions);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Once: makes the tray's window and adds the icon. A taskbar that is not there yet (at
  // login) gets the icon when it appears. False (and the reason in *error) when the window
  // cannot be made; the program then runs without a tray icon.
  bool start(std::string* error = nullptr);
  // Any thread: the recording started or stopped; the icon and its tip change.
  void recording_changed();
  // Whether the taskbar has taken the icon.
  bool icon_shown() const;
  // The window that receives the icon's and the menu's messages.
  HWND window() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::platform
