#pragma once

#include <memory>
#include <string>

#include "core/platform_facades.h"

namespace vesk {

// A global hotkey on X11: the combination grabbed on the root window, on a display connection
// of the listener's own, with the NumLock and CapsLock variants. Events run on the listener's
// thread; key repeat while the combination is held is neither a press nor a release.
class X11Hotkey : public GlobalHotkey {
 public:
  // Connects and grabs `combo`; throws with a message the user can act on when the display
  // cannot be opened, there is no such key, or another program holds the combination.
  X11Hotkey(const std::string& combo, HotkeyEvents events);
  ~X11Hotkey() override;
  // Runs the listener on a background thread of its own.
  void start();
  void rebind(const std::string& combo) override;
  void grab_escape(bool on) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk
