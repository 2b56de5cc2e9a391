#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vesk {

// A global hotkey on X11: Control+Space grabbed on the root window, on a display connection of
// the listener's own, with the NumLock and CapsLock variants. `on_press` runs on the
// listener's thread at each press (key repeat while held does not count as a new press).
class X11Hotkey {
 public:
  // Connects and grabs; throws with a message the user can act on when the display cannot be
  // opened or another program holds the combination.
  explicit X11Hotkey(std::function<void()> on_press);
  ~X11Hotkey();
  // Runs the listener on a background thread of its own.
  void start();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk
