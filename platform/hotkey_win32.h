#pragma once
// The global hotkey on Windows. Built only for Windows.

#include <memory>
#include <optional>
#include <string>

#include "core/platform_facades.h"

namespace vesk {

// The virtual-key code of a key named as the settings file names it (X keysym names: "space",
// "F9", "a", "Return", "Prior", "KP_1", "minus"); nothing for a key Windows has no code for.
std::optional<unsigned> windows_virtual_key(const std::string& key);

// A global hotkey through RegisterHotKey, on a message-only window with a thread and message
// loop of its own. A held key does not repeat the press (MOD_NOREPEAT); the release is seen by
// watching the key's state from the press on, on the same thread. Escape is registered only
// while it is taken. A chord of modifiers alone ("ctrl+alt"), which Windows cannot register,
// is watched through a low-level keyboard hook on the same thread; it takes no key from the
// other programs. Events run on the hotkey's thread, once start() has been called.
class Win32Hotkey : public GlobalHotkey {
 public:
  // Registers `combo`; throws with a message the user can act on when the combination is not
  // one Windows can register or another program holds it.
  Win32Hotkey(const std::string& combo, HotkeyEvents events);
  ~Win32Hotkey() override;
  Win32Hotkey(const Win32Hotkey&) = delete;
  Win32Hotkey& operator=(const Win32Hotkey&) = delete;
  // From now on the events are reported.
  void start();
  void rebind(const std::string& combo) override;
  void grab_escape(bool on) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk
